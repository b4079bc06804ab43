#pragma once
// The modules of the settings tool, in the order the list shows them.

#include "BaseFrameUnit.h"

#include <QList>

struct TModuleItem
{
    TBase_FRM *Frame = nullptr;
    // Only modules whose settings were read are saved: a module that could not
    // read its sections must not write the defaults over them.
    bool Loaded = false;
};

class TModuleList
{
public:
    TModuleList();
    ~TModuleList();
    TModuleList(const TModuleList &) = delete;
    TModuleList &operator=(const TModuleList &) = delete;

    int Count() const { return int(m_items.size()); }
    TModuleItem &Item(int index) { return m_items[index]; }
    const TModuleItem &Item(int index) const { return m_items[index]; }
    void Add(TBase_FRM *frame);

private:
    QList<TModuleItem> m_items;
};
