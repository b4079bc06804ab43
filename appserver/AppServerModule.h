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

    // New sessions are refused while the database's disk has less free space
    // (the engine cannot attach safely on a full disk). Before serving.
    void SetMinFreeDisk(qint64 bytes) { m_minFreeDisk = bytes; }
    // The password of the query user on a Firebird server (the embedded engine takes none).
    void SetQueryPassword(const QString &password) { m_queryPassword = password; }
    // Cancels the statements of every session (the server is stopping).
    void CancelRunningWork();

    // Passwords are kept as slow salted hashes of the client's digest.
    static QString HashDigest(const QString &digest);
    static bool VerifyDigest(const QString &stored, const QString &digest);
    // Whether a stored hash was made with other parameters than new ones get.
    static bool NeedsRehash(const QString &stored);
    // Log-on lock-out: failures of one name, failures from one address, and
    // how long either is then locked out. Before serving.
    void SetLogonLimits(int nameFailures, int addressFailures, int lockoutSeconds);

    // Folds the search totals' change rows (SEARCH_COUNTS) into one row per group.
    bool CompactSearchCounts(QSqlDatabase db);

    // A new key of the object type (its generator and the installation's prefix).
    static qint64 NextObjectKey(QSqlDatabase db, int type);

    static constexpr int kAppServerVersion = 504004;
    static constexpr int kSchemaMajor = 5;
    static constexpr int kSchemaMinor = 4;

private:
    // The session's database connection, attached at first need; a session
    // that has not logged on keeps it only for the request (and its cursors).
    QSqlDatabase Connection(TSession &session);
    void ReleaseConnection(TSession &session);
    void EndOfRequest(TSession &session);
    QString DiskFullText() const;
    void RequireRight(TSession &session, const TProviderDef &def, const QString &right);
    static bool HoldsAny(const QSet<QString> &rights, const QString &alternatives);
    void CheckAccess(TSession &session, TRemoteOp op, const QString &name);
    TLogonInfo LogOn(TSession &session, const QString &user, const QString &digest);
    // The log-on checked by the users server; the user is copied into USERS.
    TLogonInfo GlobalLogOn(TSession &session, const QString &user, const QString &digest);
    void CopyGlobalUser(TSession &session, const TLogonInfo &user, const QDate &expires);
    // The session user's own password, old digest for new; clears "must change password".
    bool ChangePassword(TSession &session, qint64 userId, const QString &oldDigest, const QString &newDigest);
    // A wrong password: counted against the name and the address, then refused.
    [[noreturn]] void RefusePassword(TSession &session, const QString &userName, const QString &what);
    // Refuses a log-on of a name or from an address locked out after failed log-ons.
    void CheckLockout(TSession &session, const QString &userName);
    void RegisterMethods();
    // CS_Change_Card_Params and CS_Change_People_Params.
    void RegisterGroupChangeMethods();
    // Account information, manual postings and level transfers.
    void RegisterLedgerMethods();
    // Card ranges, numbers and card creation.
    void RegisterCardMethods();

    // Live rows that refer to the record (text of each reference, count), in one snapshot.
    // References from skipTables (a record's own nested lists) are left out.
    static QList<QPair<QString, qint64>> LiveReferences(QSqlDatabase db, int objectType, qint64 key,
                                                        const QStringList &skipTables = {});
    // The rules of reference dictionaries around an apply (central site, read-only
    // right, one undeletable main department).
    void CheckDictionaryApply(TSession &session, const TProviderDef &def, QSqlDatabase &db, bool before);
    // Per row: the group type's rights, no soft delete while live rows refer to the record.
    void CheckDictionaryRow(TSession &session, const TProviderDef &def, TUpdateStatus status, const QVariant &key,
                            const QVariantMap &stored, const QVariantMap &newValues);
    QSet<QString> LoadRights(QSqlDatabase db, qint64 userId);
    // CS_Get_Account_Used and the property values of owners and cards.
    void RegisterAccountAndPropertyMethods();
    // The class of an account type stays while accounts of the type exist.
    void CheckAccountTypeRow(TSession &session, const TProviderDef &def, TUpdateStatus status, const QVariant &key,
                             const QVariantMap &stored, const QVariantMap &newValues);
    // A sealed contract keeps its signature time and its document.
    void CheckContractRow(TSession &session, const TProviderDef &def, TUpdateStatus status, const QVariant &key,
                          const QVariantMap &stored, const QVariantMap &newValues);
    // Owners or cards in the groups of the session's search filter (all when none).
    qint64 SearchCount(TSession &session, int kind, const QString &filterKey);

    static constexpr int kCountOwners = 1; // SEARCH_COUNTS.KIND
    static constexpr int kCountCards = 2;
    static constexpr int kCompactCountsAfter = 1000;
    // Seconds a CS_Get_Data_By_Query statement may run (SERVER_SETTINGS QUERY_TIME_LIMIT overrides).
    static constexpr int kQueryTimeLimit = 30;

    struct TLogonGuard;

    TStorageSettings m_storage;
    TAuthorizationSettings m_auth;
    qint64 m_minFreeDisk = 64 * 1024 * 1024;
    QString m_queryPassword;
    TLogFile *m_log;
    std::unique_ptr<TLogonGuard> m_guard;
    TProviderRegistry m_registry;
    QHash<QString, std::shared_ptr<TProviderDef>> m_defs; // by lower-case name
    QHash<QString, std::shared_ptr<TSqlProvider>> m_providers; // by lower-case name
    QString m_lastError;
};
