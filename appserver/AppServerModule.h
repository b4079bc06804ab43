#pragma once
// The application server: storage, providers of the catalogue, sessions with
// log-on and rights checked here, and the remote methods.

#include "FbStorage.h"
#include "RemoteServer.h"
#include "SqlProvider.h"
#include "cfg_Authorization.h"

#include <QSet>

class TLogFile;

class TAppServerModule
{
public:
    TAppServerModule(const TStorageSettings &storage, TLogFile *log);
    ~TAppServerModule();

    // Creates the database when it is missing; false with LastError.
    bool OpenStorage();
    // Registers providers, methods and hooks; call once before serving.
    void Register();
    TProviderRegistry &Registry() { return m_registry; }
    // With Global_Connection_Enabled, log-ons are checked by the users server
    // and take their rights from it; call before serving.
    void SetAuthorization(const TAuthorizationSettings &settings) { m_auth = settings; }
    QString LastError() const { return m_lastError; }
    const TStorageSettings &Storage() const { return m_storage; }

    // Passwords are kept as slow salted hashes of the client's digest.
    static QString HashDigest(const QString &digest);
    static bool VerifyDigest(const QString &stored, const QString &digest);

    // Folds the search totals' change rows (SEARCH_COUNTS) into one row per group.
    bool CompactSearchCounts(QSqlDatabase db);

    static constexpr int kAppServerVersion = 504004;
    static constexpr int kSchemaMajor = 5;
    static constexpr int kSchemaMinor = 4;

private:
    QSqlDatabase Connection(TSession &session);
    void RequireRight(TSession &session, const TProviderDef &def, const QString &right);
    static bool HoldsAny(const QSet<QString> &rights, const QString &alternatives);
    void CheckAccess(TSession &session, TRemoteOp op, const QString &name);
    TLogonInfo LogOn(TSession &session, const QString &user, const QString &digest);
    // The log-on checked by the users server; the user is copied into USERS.
    TLogonInfo GlobalLogOn(TSession &session, const QString &user, const QString &digest);
    void CopyGlobalUser(TSession &session, const TLogonInfo &user, const QDate &expires);
    // The session user's own password, old digest for new; clears "must change password".
    bool ChangePassword(TSession &session, qint64 userId, const QString &oldDigest, const QString &newDigest);
    // A wrong password of this session: waits longer each time, then refuses.
    [[noreturn]] void RefusePassword(TSession &session, const QString &what);
    void RegisterMethods();
    QSet<QString> LoadRights(QSqlDatabase db, qint64 userId);
    // Owners or cards in the groups of the session's search filter (all when none).
    qint64 SearchCount(TSession &session, int kind, const QString &filterKey);

    static constexpr int kCountOwners = 1; // SEARCH_COUNTS.KIND
    static constexpr int kCountCards = 2;
    static constexpr int kCompactCountsAfter = 1000;
    // Seconds a CS_Get_Data_By_Query statement may run (SERVER_SETTINGS QUERY_TIME_LIMIT overrides).
    static constexpr int kQueryTimeLimit = 30;

    TStorageSettings m_storage;
    TAuthorizationSettings m_auth;
    TLogFile *m_log;
    TProviderRegistry m_registry;
    QHash<QString, std::shared_ptr<TProviderDef>> m_defs; // by lower-case name
    QHash<QString, std::shared_ptr<TSqlProvider>> m_providers; // by lower-case name
    QString m_lastError;
};
