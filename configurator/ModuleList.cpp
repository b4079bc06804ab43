/*
 * Creates the five module pages in the order the selector shows them and owns them. Each is added
 * as not yet loaded, and the destructor deletes every frame.
 */
#include "ModuleList.h"

#include "AccessSystemFrameUnit.h"
#include "AuthorizationUnit.h"
#include "CardSystemFrameUnit.h"
#include "CoreFrameUnit.h"
#include "TransportFrameUnit.h"

TModuleList::TModuleList()
{
    // The order of the list.
    Add(new TAuthorization_FRM);
    Add(new TCore_FRM);
    Add(new TAccessSystem_FRM);
    Add(new TTransport_FRM);
    Add(new TCardSystem_FRM);
}

TModuleList::~TModuleList()
{
    for (TModuleItem &item : m_items)
        delete item.Frame;
}

void TModuleList::Add(TBase_FRM *frame)
{
    m_items.append(TModuleItem{frame, false});
}
