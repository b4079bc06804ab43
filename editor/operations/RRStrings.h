#pragma once
// The buffers of texts handed to an action library for the duration of one
// call: one list for the run, each buffer added before the call and removed
// after it (also when the call fails).

#include <QByteArray>
#include <QMutex>

#include <list>

struct TRRItem
{
    QByteArray Text; // zero-terminated
};

class TRRList
{
public:
    // The list of the run (made at first use, freed at exit).
    static TRRList &Instance();
    // A buffer holding text with a terminating zero; valid until Remove.
    TRRItem *Add(const QByteArray &text);
    void Remove(TRRItem *item);
    int Count() const;

private:
    mutable QMutex m_lock;
    std::list<TRRItem> m_items;
};

// Holds a buffer for the scope of one call.
class TRRHold
{
public:
    explicit TRRHold(const QByteArray &text) : m_item(TRRList::Instance().Add(text)) {}
    ~TRRHold() { TRRList::Instance().Remove(m_item); }
    TRRHold(const TRRHold &) = delete;
    TRRHold &operator=(const TRRHold &) = delete;
    const char *Data() const { return m_item->Text.constData(); }

private:
    TRRItem *m_item;
};
