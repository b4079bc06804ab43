#pragma once
#include <stdexcept>
// Serves a provider declaration from the database: selects with bound
// parameters in packets over a cursor kept by the session, nested lists per
// master row, and applies in one transaction that find rows by key and by the
// original values of what they change.

#include "ProviderDefs.h"
#include "RemoteServer.h"

#include <QSqlDatabase>

#include <functional>

// A select with one more condition joined to its own WHERE (or as its WHERE).
QString SqlWithCondition(const QString &select, const QString &condition);

// A nested list's select ordered by expressions over its own columns: ordered
// by a plain indexed column, the optimizer walks that whole index to find one
// master's few rows.
QString SortedInMemory(const QString &select, const QString &orderBy);

// A password digest as clients send it: 32 upper-case hexadecimal digits.
bool IsPasswordDigest(const QString &text);

// Thrown by a row check: that row comes back as a reconcile error with the
// text, as a conflict does, instead of failing the whole apply.
class ERowRefused : public std::runtime_error
{
public:
    explicit ERowRefused(const QString &text) : std::runtime_error(text.toStdString()) {}
};

struct TSqlProviderEnv
{
    // The database connection of the session's thread.
    std::function<QSqlDatabase(TSession &)> Connection;
    // Throws ERemoteError(reAccessDenied) when the session's user may not change
    // rows of the declaration; right may list alternatives joined by '|'.
    std::function<void(TSession &, const TProviderDef &, const QString &right)> RequireRight;
    // Adjusts the parameters of a fetch (values the session decides, not the client).
    std::function<void(TSession &, const TProviderDef &, TParamList &)> AdjustParams;
    // Refuses a changed row the session may not touch (another user's own rows).
    // The row as stored now (empty for an insert) and its new values, by field name.
    std::function<void(TSession &, const TProviderDef &, TUpdateStatus, const QVariant &key, const QVariantMap &stored,
                       const QVariantMap &newValues)>
        CheckRow;
    // Checks of a whole apply in its transaction: before the first row and
    // after the last, before the commit; an error rolls everything back.
    std::function<void(TSession &, const TProviderDef &, QSqlDatabase &db, bool before)> CheckApply;
    // Whether the session's user holds one of the rights ("a|b").
    std::function<bool(TSession &, const QString &rights)> Holds;
    // The stored form of a secret a client posts (a salted slow hash).
    std::function<QString(const QString &)> HashSecret;
    // Extra condition and its values for a provider (the search filter), may be empty.
    std::function<QString(TSession &, const TProviderDef &, QVariantList &values)> ExtraWhere;
};

class TSqlProvider : public IProvider
{
public:
    TSqlProvider(std::shared_ptr<TProviderDef> def, TSqlProviderEnv env);

    const TProviderDef &Def() const { return *m_def; }
    static TFieldDefs FieldDefsOf(const TProviderDef &def);

    TParamList GetParams(TSession &session) override;
    TRecordsReply GetRecords(TSession &session, const TRecordsRequest &request) override;
    TApplyReply ApplyUpdates(TSession &session, const QList<TDeltaRow> &delta, int maxErrors) override;
    void CloseCursor(TSession &session, qint64 cursor) override;

private:
    TParamList RequestParams(TSession &session, const TRecordsRequest &request) const;
    // The rows of one master row's nested list (on-demand lists).
    TRecordsReply GetNestedRows(TSession &session, const TRecordsRequest &request);
    // Reads the cursor's next packet while the session is idle.
    void ReadAhead(TSession &session, qint64 cursor, int packetRecords);

    std::shared_ptr<TProviderDef> m_def;
    TSqlProviderEnv m_env;
};
