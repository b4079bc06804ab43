/*
 * Builds the registry that the protocol tests run against. TItemsProvider serves item rows
 * filtered by MinId, keeps cursors as offsets in the session, and applies deltas all-or-nothing
 * under a mutex. SetUpRegistry registers two such providers, the log-on and access hooks, the
 * session hooks and the test methods. TTestState is captured by reference in those hooks and
 * methods, so it must outlive the registry's use of them. Its counters and semaphores let tests
 * watch sessions start and end, and steer calls that wait on each other or on the test.
 */
#pragma once
// A small application server for the protocol tests: an in-memory "Items"
// provider with packets, cursors and applies in one transaction, a public
// provider readable before log-on, and a few methods.

#include "RemoteServer.h"

#include <QCborArray>
#include <QDate>
#include <QDateTime>
#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <stdexcept>

struct TItem
{
    qint64 Id = 0;
    QString Name;
    QDate Born;
};

inline TFieldDefs ItemFields()
{
    TFieldDef id{"ID", ftLargeint};
    id.InKey = true;
    id.Required = true;
    // ID is the first column, the key and required; RowIds depends on that order.
    return {id, TFieldDef{"NAME", ftString, 40}, TFieldDef{"BORN", ftDate}};
}

// Ids of the rows of a records reply.
inline QList<qint64> RowIds(const TRecordsReply &reply)
{
    QList<qint64> ids;
    // Each row of the packet is a CBOR array, and its first element is taken as the id.
    for (const QCborValue &row : QCborValue::fromCbor(reply.Rows).toArray())
        ids << row.toArray().at(0).toInteger();
    return ids;
}

class TItemsProvider : public IProvider
{
public:
    explicit TItemsProvider(TProviderRegistry &registry, int count) : m_registry(registry)
    {
        for (int i = 1; i <= count; ++i)
            m_items << TItem{i, QStringLiteral("Item %1").arg(i), QDate(2000, 1, 1).addDays(i)};
    }

    // Counted on every CloseCursor so that tests can see when the server closed a cursor.
    std::atomic<int> ClosedCursors{0};

    // Returns a copy made under the mutex, so callers iterate without holding the lock.
    QList<TItem> Items()
    {
        QMutexLocker lock(&m_lock);
        return m_items;
    }

    TParamList GetParams(TSession &) override { return {TParam{"MinId", ftLargeint, ptInput, QVariant()}}; }

    TRecordsReply GetRecords(TSession &session, const TRecordsRequest &q) override
    {
        qint64 minId = 0;
        // The name is matched case-insensitively, and a null value leaves the filter at 0.
        for (const TParam &p : q.Params)
            if (p.Name.compare(QLatin1String("MinId"), Qt::CaseInsensitive) == 0 && p.Value.isValid())
                minId = p.Value.toLongLong();
        int offset = 0;
        // take removes the saved offset. It is stored again only when more rows remain, so a
        // finished cursor leaves nothing in the session.
        if (q.Cursor != 0)
            offset = std::any_cast<int>(session.Data.take(CursorKey(q.Cursor)));
        QList<TItem> rows;
        for (const TItem &i : Items())
            if (i.Id >= minId)
                rows << i;
        const int rest = int(rows.size()) - offset;
        // Example: with 10 items and packets of 4, offsets 0, 4 and 8 send 4, 4 and 2 rows. The
        // first reply gets a new cursor id and the second reuses it.
        const int count = q.PacketRecords < 0 ? rest : qMin(q.PacketRecords, rest);
        QCborArray out;
        for (int i = offset; i < offset + count; ++i)
            out.append(QCborArray{rows[i].Id, rows[i].Name, EncodeValue(rows[i].Born, ftDate)});
        TRecordsReply reply;
        reply.Fields = ItemFields();
        reply.Rows = QCborValue(out).toCbor();
        reply.Count = count;
        reply.More = offset + count < rows.size();
        if (reply.More) {
            reply.Cursor = q.Cursor != 0 ? q.Cursor : m_registry.NewCursorId();
            session.Data.insert(CursorKey(reply.Cursor), offset + count);
        }
        return reply;
    }

    void CloseCursor(TSession &session, qint64 cursor) override
    {
        session.Data.remove(CursorKey(cursor));
        ++ClosedCursors;
    }

    // Rows are found by key; a NAME of "bad" fails the row. All or nothing
    // when the errors go over maxErrors.
    TApplyReply ApplyUpdates(TSession &, const QList<TDeltaRow> &delta, int maxErrors) override
    {
        QMutexLocker lock(&m_lock);
        // Changes go to a copy, and m_items is replaced only when the loop ends.
        QList<TItem> items = m_items;
        TApplyReply reply;
        for (const TDeltaRow &row : delta) {
            QString error;
            // Inserts take the id from NewValues and every other status from OldValues. The search
            // keeps the last item with that id.
            const qint64 id = (row.Status == usInserted ? row.NewValues : row.OldValues).value(QLatin1String("ID")).toInteger();
            const QString name = row.NewValues.value(QLatin1String("NAME")).toString();
            qsizetype at = -1;
            for (qsizetype i = 0; i < items.size(); ++i)
                if (items[i].Id == id)
                    at = i;
            // The "bad" name is checked first, so it fails a row whatever its status.
            if (name == QLatin1String("bad"))
                error = QStringLiteral("NAME may not be \"bad\"");
            else if (row.Status == usInserted && at >= 0)
                error = QStringLiteral("key %1 exists").arg(id);
            else if (row.Status != usInserted && at < 0)
                error = QStringLiteral("row %1 not found").arg(id);
            if (!error.isEmpty()) {
                TReconcileError e{row.RowId, row.Status, error, {}};
                if (at >= 0)
                    e.CurrentValues = QCborMap{{QStringLiteral("ID"), items[at].Id}, {QStringLiteral("NAME"), items[at].Name}};
                reply.Errors << e;
                ++reply.ErrorCount;
                // Over the limit, the copy is dropped and m_items stays unchanged. At or under the
                // limit, failed rows are skipped and the rest are committed.
                if (maxErrors >= 0 && reply.ErrorCount > maxErrors)
                    return reply; // nothing kept
                continue;
            }
            if (row.Status == usInserted)
                items << TItem{id, name, QDate()};
            else if (row.Status == usModified)
                items[at].Name = name;
            else if (row.Status == usDeleted)
                items.removeAt(at);
        }
        m_items = items;
        reply.Committed = true;
        return reply;
    }

private:
    // Each open cursor has one session entry keyed by its id.
    static QString CursorKey(qint64 cursor) { return QStringLiteral("cursor:%1").arg(cursor); }

    TProviderRegistry &m_registry;
    QMutex m_lock;
    QList<TItem> m_items;
};

// What the hooks and methods saw, for the tests to check.
struct TTestState
{
    // Holds the ItemsDSP provider so that tests can read its Items() and ClosedCursors.
    std::shared_ptr<TItemsProvider> Items;
    std::atomic<int> SessionsStarted{0};
    std::atomic<int> SessionsEnded{0};
    std::atomic<int> Arrived{0}; // "Meet": two sessions wait for each other
    QSemaphore Meeting;
    QSemaphore Release;      // "Block" waits for the test
    // Read by the session start hook; setting it makes new sessions fail.
    bool FailSessionStart = false;
};

constexpr const char *kUser = "alice";
constexpr const char *kDigest = "0123456789abcdef-secret";

// Items (10 rows) and Public (3 rows, readable before log-on), the methods
// and hooks; log-on: alice with kDigest.
inline void SetUpRegistry(TProviderRegistry &registry, TTestState &state)
{
    // Both providers take the registry to get cursor ids from it.
    state.Items = std::make_shared<TItemsProvider>(registry, 10);
    registry.RegisterProvider(QStringLiteral("ItemsDSP"), state.Items);
    registry.RegisterProvider(QStringLiteral("PublicDSP"), std::make_shared<TItemsProvider>(registry, 3));

    registry.SetLogonHandler([](TSession &, const QString &user, const QString &digest) {
        if (user != QLatin1String(kUser) || digest != QLatin1String(kDigest))
            throw ERemoteError(reAccessDenied, QStringLiteral("Wrong user name or password"));
        return TLogonInfo{7, user, QStringLiteral("Alice Example"), 5};
    });
    // A logged-on session passes every check. Otherwise only a Call of Version, or Records or
    // Params of PublicDSP, passes, with names compared case-insensitively.
    registry.SetAccessHook([](TSession &session, TRemoteOp op, const QString &name) {
        if (session.LoggedOn())
            return;
        const bool open = (op == TRemoteOp::Call && name.compare(QLatin1String("Version"), Qt::CaseInsensitive) == 0) ||
                          ((op == TRemoteOp::Records || op == TRemoteOp::Params) &&
                           name.compare(QLatin1String("PublicDSP"), Qt::CaseInsensitive) == 0);
        if (!open)
            throw ERemoteError(reNotLoggedOn, QStringLiteral("Log on first"));
    });
    registry.SetSessionHooks(
        [&state](TSession &session) {
            if (state.FailSessionStart)
                throw std::runtime_error("database is down");
            // Stored for SameThread, which compares it with the thread of a later call.
            session.Data.insert(QStringLiteral("thread"), QThread::currentThread());
            ++state.SessionsStarted;
        },
        [&state](TSession &) { ++state.SessionsEnded; });

    registry.RegisterMethod(QStringLiteral("Version"), {}, [](TSession &, QVariantList &) { return QVariant(504004); });
    registry.RegisterMethod(QStringLiteral("WhoAmI"), {}, [](TSession &s, QVariantList &) {
        // Returns -1 when the session has no user id.
        return QVariant(s.UserId().value_or(-1));
    });
    // Key + 1 as result; the text reversed and key - 1 written back; dates echoed one day later.
    registry.RegisterMethod(QStringLiteral("Mirror"),
                            {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Date), ArgIn(TArgKind::DateTime),
                             ArgInOut(TArgKind::String), ArgInOut(TArgKind::Int64), ArgInOut(TArgKind::Variant)},
                            [](TSession &, QVariantList &a) {
                                // Example: key 5 and text "abc" return 6, with "cba" in a[3] and 4
                                // in a[4].
                                const qint64 key = a[0].toLongLong();
                                QString text = a[3].toString();
                                std::reverse(text.begin(), text.end());
                                a[1] = a[1].toDate().addDays(1);
                                a[2] = a[2].toDateTime().addDays(1);
                                a[3] = text;
                                a[4] = key - 1;
                                // Replaces the in-out variant with a list holding a time, raw
                                // bytes including a zero byte, a bool and a double.
                                a[5] = QVariantList{QTime(12, 34, 56, 789), QByteArray("\x00\x01", 2), true, 2.5};
                                return QVariant(key + 1);
                            });
    registry.RegisterMethod(QStringLiteral("Sum"), {ArgIn(TArgKind::Array), ArgIn(TArgKind::Int), ArgIn(TArgKind::Bool),
                                                    ArgIn(TArgKind::Double), ArgIn(TArgKind::String, true)},
                            [](TSession &, QVariantList &a) {
                                // Example: array [1, 2], 3, true and 0.5 give 3 + 0.5 + 1 + 1 + 2
                                // = 7.5. The String argument is never read.
                                double sum = a[1].toInt() + a[3].toDouble() + (a[2].toBool() ? 1 : 0);
                                for (const QVariant &v : a[0].toList())
                                    sum += v.toDouble();
                                return QVariant(sum);
                            });
    registry.RegisterMethod(QStringLiteral("Fail"), {ArgIn(TArgKind::Int)}, [](TSession &, QVariantList &a) -> QVariant {
        // 0 throws a remote error, 1 throws a std::exception, and any other value throws a type
        // that is not an exception.
        switch (a[0].toInt()) {
        case 0: throw ERemoteError(reAccessDenied, QStringLiteral("no right to fail"));
        case 1: throw std::runtime_error("table is locked");
        default: throw 42;
        }
    });
    registry.RegisterMethod(QStringLiteral("SameThread"), {}, [](TSession &s, QVariantList &) {
        return QVariant(std::any_cast<QThread *>(s.Data.value(QStringLiteral("thread"))) == QThread::currentThread());
    });
    // Returns only when another session meets it at the same time.
    registry.RegisterMethod(QStringLiteral("Meet"), {}, [&state](TSession &, QVariantList &) {
        // Each odd arrival waits up to 30 s for a partner, and each even arrival releases one
        // waiter. A caller with no partner gets false after the timeout.
        if (++state.Arrived % 2 == 0) {
            state.Meeting.release();
            return QVariant(true);
        }
        return QVariant(state.Meeting.tryAcquire(1, 30000));
    });
    registry.RegisterMethod(QStringLiteral("Block"), {}, [&state](TSession &, QVariantList &) {
        // Has no timeout: the call blocks until the test releases the semaphore.
        state.Release.acquire();
        return QVariant(true);
    });
}
