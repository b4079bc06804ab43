/*
 * Keeps one owner-search callback for the whole program in a function-local static; ChooseOwner
 * forwards to it, or shows an error and returns false while none is installed.
 */
#include "OwnerChooser.h"

#include "Localization.h"
#include "SharedDialogs.h"

namespace {

TChooseOwnerHandler &Handler()
{
    static TChooseOwnerHandler handler;
    return handler;
}

} // namespace

void SetChooseOwnerHandler(TChooseOwnerHandler handler)
{
    Handler() = std::move(handler);
}

bool ChooseOwner(QWidget *parent, QString &login)
{
    if (!Handler()) {
        ShowMessageBox(TranslateText("The owner search is not available here."), mbOK, miError);
        return false;
    }
    return Handler()(parent, login);
}
