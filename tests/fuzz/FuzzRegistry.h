/*
 * Gives the fuzzers one shared provider registry, built once, holding an echo provider named P,
 * three methods, a log-on handler and an access hook. Each handler returns or throws according to
 * what it receives, so decoded requests can reach record fetching, applying updates, calls with
 * every argument kind, each kind of thrown error, and the log-on and access checks. Replies are
 * then encoded from those results.
 */
#pragma once
// A registry whose provider and methods echo what they get, so fuzzed
// requests reach every part of dispatch and reply encoding.

#include "FuzzCheck.h"
#include "RemoteServer.h"

#include <QCborArray>

#include <stdexcept>

class TEchoProvider : public IProvider
{
public:
    explicit TEchoProvider(TProviderRegistry &registry) : m_registry(registry) {}

    TParamList GetParams(TSession &) override { return {TParam{"P", ftInteger, ptInput, 1}}; }

    // Makes one row per request parameter, each holding that parameter encoded alone. More is set
    // only on a paged first request (cursor 0), which then gets a fresh cursor id.
    TRecordsReply GetRecords(TSession &, const TRecordsRequest &q) override
    {
        TRecordsReply r;
        r.Fields = {TFieldDef{"ID", ftLargeint}};
        QCborArray rows;
        for (const TParam &p : q.Params)
            rows.append(QCborArray{EncodeParams({p})});
        r.Rows = QCborValue(rows).toCbor();
        r.Count = int(rows.size());
        r.More = q.PacketRecords > 0 && q.Cursor == 0;
        r.Cursor = r.More ? m_registry.NewCursorId() : 0;
        return r;
    }

    // Every delta row comes back as an error. Committed holds when maxErrors is negative or not
    // exceeded: 3 rows commit with -1 or 3, but not with 2.
    TApplyReply ApplyUpdates(TSession &, const QList<TDeltaRow> &delta, int maxErrors) override
    {
        TApplyReply r;
        for (const TDeltaRow &row : delta)
            r.Errors << TReconcileError{row.RowId, row.Status, QStringLiteral("echo"), row.OldValues};
        r.ErrorCount = int(r.Errors.size());
        r.Committed = maxErrors < 0 || r.ErrorCount <= maxErrors;
        return r;
    }

private:
    TProviderRegistry &m_registry;
};

inline TProviderRegistry &FuzzRegistry()
{
    // The lambda runs on the first call only; later calls return the same registry.
    static TProviderRegistry *registry = [] {
        auto *r = new TProviderRegistry;
        r->RegisterProvider(QStringLiteral("P"), std::make_shared<TEchoProvider>(*r));
        r->RegisterMethod(QStringLiteral("Echo"), {ArgInOut(TArgKind::Variant)},
                          [](TSession &, QVariantList &a) { return a[0]; });
        r->RegisterMethod(QStringLiteral("Kinds"),
                          {ArgIn(TArgKind::Int), ArgIn(TArgKind::Int64), ArgIn(TArgKind::Bool), ArgIn(TArgKind::Double),
                           ArgIn(TArgKind::String), ArgIn(TArgKind::Date), ArgInOut(TArgKind::DateTime), ArgIn(TArgKind::Array)},
                          [](TSession &, QVariantList &a) {
                              // Copies the Date argument into the in-out DateTime slot and returns
                              // the Int64 argument plus the Int argument.
                              a[6] = a[5];
                              return QVariant(a[1].toLongLong() + a[0].toInt());
                          });
        r->RegisterMethod(QStringLiteral("Throw"), {ArgIn(TArgKind::Int)}, [](TSession &, QVariantList &a) -> QVariant {
            // An argument of 0 throws the remote error type, 1 throws a standard exception, and
            // anything else throws a bare int.
            switch (a[0].toInt()) {
            case 0: throw ERemoteError(reAccessDenied, QStringLiteral("denied"));
            case 1: throw std::runtime_error("failed");
            default: throw 1;
            }
        });
        r->SetLogonHandler([](TSession &, const QString &user, const QString &) {
            // Only the user named u can log on.
            if (user != QLatin1String("u"))
                throw ERemoteError(reAccessDenied, QStringLiteral("no"));
            return TLogonInfo{1, user, user, 0};
        });
        r->SetAccessHook([](TSession &s, TRemoteOp op, const QString &) {
            // Applying updates needs a logged-on session; every other operation passes.
            if (!s.LoggedOn() && op == TRemoteOp::Apply)
                throw ERemoteError(reNotLoggedOn, QStringLiteral("log on"));
        });
        return r;
    }();
    return *registry;
}
