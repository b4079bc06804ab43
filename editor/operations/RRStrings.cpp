#include "RRStrings.h"

TRRList &TRRList::Instance()
{
    static TRRList list;
    return list;
}

TRRItem *TRRList::Add(const QByteArray &text)
{
    QMutexLocker lock(&m_lock);
    m_items.push_back(TRRItem{text});
    // QByteArray keeps a zero after its data; the explicit one survives copies too.
    m_items.back().Text.append('\0');
    return &m_items.back();
}

void TRRList::Remove(TRRItem *item)
{
    QMutexLocker lock(&m_lock);
    m_items.remove_if([item](const TRRItem &i) { return &i == item; });
}

int TRRList::Count() const
{
    QMutexLocker lock(&m_lock);
    return int(m_items.size());
}
