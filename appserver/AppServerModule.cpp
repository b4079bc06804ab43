/*
 * Runs the application server's database side: opening the Firebird storage, giving each session a
 * named connection opened on first need, checking log-ons either against the local USERS table or
 * through a users server, and enforcing rights on providers, rows and remote methods. Register
 * wires the SQL providers and the log-on, access, request-end, session and cancel hooks into
 * m_registry, then registers the remote methods. The registry then calls CheckAccess before each
 * operation and LogOn at log-on, and it calls EndOfRequest and the session-end hook to give
 * attachments back. Sessions carry their state in session.Data: "rights", the search filters under
 * "filter.people" and "filter.cards" (with a ".where" variant), and open lists under "cursor:"
 * keys. Failed log-ons are counted in a guard shared by all connections, and Firebird attachment
 * handles are kept in a process-wide map guarded by a mutex so a stop can cancel running
 * statements.
 */
#include "AppServerModule.h"
#include "SearchFilter.h"
#include "ServerUtils.h"

#include "DataPacket.h"
#include "QueryRunner.h"
#include "ObjectTypes.h"
#include "Log_File.h"
#include "CardSchema.h"
#include "PasswordHash.h"
#include "usr_GetRights.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlField>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QStorageInfo>
#include <QSemaphore>
#include <QThread>

#include <ibase.h>

#include <mutex>

// The schema scripts live in a resource of this static library.
static void InitAppServerResources()
{
    // Q_INIT_RESOURCE declares an extern function, so it must run from a plain function outside
    // any namespace; the constructor calls this so the "appserver" resource is registered before
    // the schema scripts are read from it.
    Q_INIT_RESOURCE(appserver);
}

namespace {

// What a session may call before it has logged on.
const QStringList kBeforeLogonMethods = {QStringLiteral("CS_Open_Database"), QStringLiteral("CS_Get_AppServer_Version"),
                                         QStringLiteral("CS_Check_Version"), QStringLiteral("CS_Check_Database_Type")};

// Each session gets its own Qt connection name built from its id, e.g. session 17 uses
// "cs_session_17"; distinct ids therefore never share a QSqlDatabase entry in Qt's connection
// registry.
QString ConnectionName(const TSession &s)
{
    return QStringLiteral("cs_session_%1").arg(s.Id());
}

// The groups of the session's search filter under key ("filter.people", "filter.cards"); empty: all.
QList<qint64> FilterGroups(const TSession &s, const QString &key)
{
    // A missing key gives an empty list, which callers read as no group restriction. The by-value
    // any_cast throws std::bad_any_cast if something other than QList<qint64> sits under the key;
    // CS_Set_Search_Filter stores exactly that type there.
    auto it = s.Data.constFind(key);
    return it == s.Data.constEnd() ? QList<qint64>() : std::any_cast<QList<qint64>>(it.value());
}

// The search dialog's filter, when the last one set was of that kind.
const SearchFilter::TWhere *FilterWhere(const TSession &s, const QString &key)
{
    // The pointer form of any_cast returns nullptr on a type mismatch instead of throwing. The
    // pointer refers into session.Data, so it stays valid only until that key is replaced or
    // removed.
    auto it = s.Data.constFind(key + QStringLiteral(".where"));
    return it == s.Data.constEnd() ? nullptr : std::any_cast<SearchFilter::TWhere>(&it.value());
}

// "?" marks as the provider's named extra values, numbered after those already there.
QString NamedMarks(const QString &sql, QVariantList &values, const QVariantList &own)
{
    // Each '?' character becomes a named mark numbered from the current count of values, and own
    // is appended in the same order, so mark and value indexes line up. Example: values already
    // holds 2 entries and sql is "A = ? AND B = ?"; the result is "A = :Extra2__ AND B =
    // :Extra3__" and values grows to 4.
    QString out;
    // About eight extra characters per value is reserved, since each mark grows from one character
    // to ":ExtraN__".
    out.reserve(sql.size() + own.size() * 8);
    int next = int(values.size());
    for (QChar c : sql) {
        if (c == QLatin1Char('?'))
            out += QStringLiteral(":Extra%1__").arg(next++);
        else
            out += c;
    }
    values << own;
    return out;
}

} // namespace

TAppServerModule::TAppServerModule(const TStorageSettings &storage, TLogFile *log)
    : m_storage(storage), m_log(log), m_guard(std::make_unique<TLogonGuard>())
{
    // Called here so the resource exists before OpenStorage reads the schema from it.
    InitAppServerResources();
    // A failed start is not thrown: it is kept in m_lastError, which makes OpenStorage return
    // false before anything is attached.
    if (!PasswordHash::Init())
        m_lastError = QStringLiteral("The password hashing library could not start");
}

TAppServerModule::~TAppServerModule() = default;

namespace {

// What an unknown user's password is checked against, so unknown and known
// names cost the same.
const QString &DummyHash()
{
    // The function-local static is built once, on first call, in a thread-safe way. Going through
    // HashDigest gives it the same hashing parameters as stored hashes, so checking a password
    // against it costs what checking a real one does.
    static const QString hash = TAppServerModule::HashDigest(QStringLiteral("00000000000000000000000000000000"));
    return hash;
}

} // namespace

QString TAppServerModule::HashDigest(const QString &digest)
{
    // An empty result from the hashing library counts as failure and becomes a server error for
    // the client rather than an empty stored hash.
    const QString hash = PasswordHash::Hash(digest);
    if (hash.isEmpty())
        throw ERemoteError(reServer, QStringLiteral("Out of memory while hashing a password"));
    return hash;
}

bool TAppServerModule::VerifyDigest(const QString &stored, const QString &digest)
{
    return PasswordHash::Verify(stored, digest);
}

bool TAppServerModule::NeedsRehash(const QString &stored)
{
    // LogOn asks this after a successful check, while the plain digest is still at hand, so old
    // hashes can be rewritten.
    return PasswordHash::NeedsRehash(stored);
}

// Failed log-ons by user name and by address, across connections: after too
// many within the window, log-ons of that name (or from that address) are
// refused for a while without looking at the password.
struct TAppServerModule::TLogonGuard
{
    // The counter for one user name or one address. Failures counts within the window that began
    // at First (epoch milliseconds); LockedUntil is the epoch millisecond until which log-ons are
    // refused, 0 when the entry was never locked.
    struct TEntry
    {
        int Failures = 0;
        qint64 First = 0;
        qint64 LockedUntil = 0;
    };

    // Defaults: 5 failures per name or 30 per address within 15 minutes lock that name or address
    // for 5 minutes. SetLogonLimits changes the counts and the lockout but not the window.
    int NameFailures = 5;
    int AddressFailures = 30;
    qint64 WindowMs = 15 * 60 * 1000;
    qint64 LockoutMs = 5 * 60 * 1000;
    // Upper bound on the size of each map, enforced by pruning in Count before a key is added.
    static constexpr int kMaxEntries = 10000;

    // One mutex guards both maps; every public method of the guard takes it for its whole body.
    QMutex Lock;
    QHash<QString, TEntry> Names, Addresses;

    static qint64 Now() { return QDateTime::currentMSecsSinceEpoch(); }

    // Milliseconds until the name and address may try again; 0: now.
    qint64 Wait(const QString &name, const QString &address)
    {
        QMutexLocker lock(&Lock);
        const qint64 now = Now();
        // QHash::value returns a zeroed entry for an unknown key, so unknown names and addresses
        // give a negative wait that the max clamps to 0. Names are upper-cased, so "admin" and
        // "ADMIN" share a counter. Example: the name is locked until now + 120000 and the address
        // is not locked, so the result is 120000.
        return std::max({Names.value(name.toUpper()).LockedUntil - now, Addresses.value(address).LockedUntil - now, qint64(0)});
    }

    void Failed(const QString &name, const QString &address)
    {
        QMutexLocker lock(&Lock);
        const qint64 now = Now();
        // Both counters grow on every failure, so one address trying many names is caught by the
        // address limit even when no single name reaches its own.
        Count(Names, name.toUpper(), NameFailures, now);
        Count(Addresses, address, AddressFailures, now);
    }

    void Succeeded(const QString &name)
    {
        QMutexLocker lock(&Lock);
        // Only the name's entry is cleared; failures already counted against the address stay
        // until its window runs out.
        Names.remove(name.toUpper());
    }

private:
    // When the map is full, the first pass drops entries that are unlocked and whose window has
    // passed. If it is still full, the second pass drops every unlocked entry, even ones inside
    // their window.
    void Count(QHash<QString, TEntry> &entries, const QString &key, int limit, qint64 now)
    {
        if (entries.size() >= kMaxEntries) // guessed names cannot grow it without bound
            entries.removeIf([&](const auto &it) { return it.value().LockedUntil <= now && now - it.value().First > WindowMs; });
        if (entries.size() >= kMaxEntries)
            entries.removeIf([&](const auto &it) { return it.value().LockedUntil <= now; });
        // operator[] inserts a zeroed entry for a new key; its First of 0 makes now - First larger
        // than the window, so counting starts fresh at now.
        TEntry &e = entries[key];
        if (now - e.First > WindowMs) {
            e.Failures = 0;
            e.First = now;
        }
        // Example with limit 5: the fifth failure inside the window sets LockedUntil to now +
        // LockoutMs and restarts the count, so a further lock needs another five failures after
        // that.
        if (++e.Failures >= limit) {
            e.LockedUntil = now + LockoutMs;
            e.Failures = 0;
            e.First = now;
        }
    }
};

void TAppServerModule::SetLogonLimits(int nameFailures, int addressFailures, int lockoutSeconds)
{
    // Values below 1 are raised to 1, so a limit of 0 locks after the first failure and a lockout
    // of 0 seconds becomes 1000 ms.
    m_guard->NameFailures = std::max(1, nameFailures);
    m_guard->AddressFailures = std::max(1, addressFailures);
    m_guard->LockoutMs = qint64(std::max(1, lockoutSeconds)) * 1000;
}

bool TAppServerModule::OpenStorage()
{
    // Holds the error from the constructor (hashing library start), so nothing is created or
    // upgraded after that failed.
    if (!m_lastError.isEmpty())
        return false;
    // Created when missing, upgraded when older; a newer one is refused untouched.
    if (!SchemaUpgrade::Prepare(m_storage, CardSchema::Definition(), [this](const QString &line) { WriteLog(m_log, 1, line); },
                                &m_lastError))
        return false;
    WriteLog(m_log, 1, QStringLiteral("Database %1 opened").arg(FbStorage::DatabasePath(m_storage)));
    return true;
}

namespace {

// Attachments of the sessions, so a stop can cancel what they run.
std::mutex g_attachLock;
// Session id to Firebird attachment handle. Connection adds an entry and ReleaseConnection removes
// it, and CancelRunningWork walks the map; all access is under g_attachLock.
QHash<qint64, isc_db_handle> g_attachments;

void ForgetAttachment(qint64 session)
{
    std::lock_guard lock(g_attachLock);
    g_attachments.remove(session);
}

} // namespace

QString TAppServerModule::DiskFullText() const
{
    // The check runs only for embedded storage with a positive threshold; an empty string means
    // there is enough room or no check applies.
    if (!FbStorage::IsEmbedded(m_storage) || m_minFreeDisk <= 0)
        return QString();
    // The database and the engine's lock files share the folder below the root.
    for (const QString &dir : {QFileInfo(FbStorage::DatabasePath(m_storage)).absolutePath(),
                               m_storage.Root + QStringLiteral("Data/firebird/lock")}) {
        // A folder that QStorageInfo cannot read (invalid) is skipped rather than treated as full.
        // The first folder below the threshold gives the message, with its free space in whole
        // megabytes, e.g. 52,428,799 bytes free shows as 49 MB.
        const QStorageInfo disk(dir);
        if (disk.isValid() && disk.bytesAvailable() < m_minFreeDisk)
            return QStringLiteral("The server's disk is full (%1 MB free); new sessions are refused until space is freed")
                .arg(disk.bytesAvailable() / (1024 * 1024));
    }
    return QString();
}

// Returns the session's open connection if its named connection is already open; otherwise checks
// disk space, opens a new attachment under the session's name and records its engine handle for
// cancelling.
QSqlDatabase TAppServerModule::Connection(TSession &session)
{
    const QString name = ConnectionName(session);
    if (QSqlDatabase::contains(name)) {
        // The false argument makes QSqlDatabase::database look the connection up without trying to
        // open it; a closed one falls through to a fresh open.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isOpen())
            return db;
    }
    // A full disk can crash the engine while it attaches: new sessions wait for space.
    const QString full = DiskFullText();
    if (!full.isEmpty()) {
        WriteLog(m_log, 1, full);
        throw ERemoteError(reServer, full);
    }
    QSqlDatabase db;
    QString error;
    if (!FbStorage::OpenConnection(m_storage, name, db, &error))
        throw ERemoteError(reServer, error);
    // The driver's handle is a QVariant; it is recorded only when it holds an isc_db_handle, as
    // Firebird and InterBase drivers give. Otherwise CancelRunningWork cannot reach this session's
    // attachment and only QueryRunner::CancelAll applies.
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    if (h.isValid() && h.metaType() == QMetaType::fromType<isc_db_handle>()) {
        std::lock_guard lock(g_attachLock);
        // insert replaces any handle already recorded for the same session id.
        g_attachments.insert(session.Id(), *static_cast<const isc_db_handle *>(h.constData()));
    }
    return db;
}

void TAppServerModule::ReleaseConnection(TSession &session)
{
    // The handle leaves the map before the connection closes, so once closing starts a cancel
    // walking the map under the lock does not touch it.
    ForgetAttachment(session.Id());
    FbStorage::CloseConnection(ConnectionName(session));
}

// Called after each request. A logged-on session keeps its connection between requests, and so
// does one with an open list (any session.Data key beginning with "cursor:"). Any other session is
// detached, and the next request attaches again through Connection.
void TAppServerModule::EndOfRequest(TSession &session)
{
    // Before log-on nobody holds an attachment between requests, unless a
    // list is still being read from it.
    if (session.LoggedOn())
        return;
    for (auto it = session.Data.constBegin(); it != session.Data.constEnd(); ++it)
        if (it.key().startsWith(QLatin1String("cursor:")))
            return;
    // Cleared before the connection is closed.
    session.Idle = nullptr;
    ReleaseConnection(session);
}

void TAppServerModule::CancelRunningWork()
{
    // Queries run by QueryRunner are cancelled first; they run outside the session attachments
    // recorded here.
    QueryRunner::CancelAll();
    std::lock_guard lock(g_attachLock);
    for (auto it = g_attachments.begin(); it != g_attachments.end(); ++it) {
        ISC_STATUS_ARRAY status{};
        // fb_cancel_raise asks the engine to abort whatever statement is running on that
        // attachment, which fails with a cancel error. The status vector is not inspected, so a
        // failed cancel on one attachment does not stop the loop. The lock is held throughout, so
        // no entry is removed and closed while the loop runs.
        fb_cancel_operation(status, &it.value(), fb_cancel_raise);
    }
}

// Alternatives are separated by '|'; a blank string means no right is needed. Example:
// "CARD_SYSTEM_0025|CARD_SYSTEM_0026" with rights {CARD_SYSTEM_0026} gives true. Each part is
// trimmed but compared case-sensitively with the rights set.
bool TAppServerModule::HoldsAny(const QSet<QString> &rights, const QString &alternatives)
{
    if (alternatives.trimmed().isEmpty())
        return true;
    for (const QString &r : alternatives.split(QLatin1Char('|'), Qt::SkipEmptyParts))
        if (rights.contains(r.trimmed()))
            return true;
    return false;
}

namespace {
// A user's own settings (desktop layout and the like) are saved even in view-only mode.
bool OwnSettings(const TProviderDef &def)
{
    // Provider names are compared without regard to case, as everywhere in this module.
    return def.Name.compare(QLatin1String("StoredParamsDSP"), Qt::CaseInsensitive) == 0;
}
} // namespace

// The provider hook for per-operation rights. View-only is checked first, so a view-only user is
// refused even when he holds the asked right, except on the own-settings provider. right may list
// alternatives as HoldsAny reads them.
void TAppServerModule::RequireRight(TSession &session, const TProviderDef &def, const QString &right)
{
    const QSet<QString> rights = SessionRights(session);
    if (rights.contains(kRightViewOnly) && !OwnSettings(def))
        Denied(QStringLiteral("Access is denied: the user may only view data"));
    if (!HoldsAny(rights, right))
        Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(right));
}

void TAppServerModule::CheckAccess(TSession &session, TRemoteOp op, const QString &name)
{
    // Provider definitions are keyed by lower-cased name; for a method name or an unknown provider
    // def is null.
    const auto def = m_defs.value(name.toLower());
    // Before log-on only two things pass: reads (Params or Records) of providers marked
    // BeforeLogon, and calls of the four methods in kBeforeLogonMethods.
    const bool beforeLogon = ((op == TRemoteOp::Params || op == TRemoteOp::Records) && def && def->BeforeLogon) ||
                             (op == TRemoteOp::Call && kBeforeLogonMethods.contains(name, Qt::CaseInsensitive));
    if (!session.LoggedOn()) {
        if (beforeLogon)
            return;
        throw ERemoteError(reNotLoggedOn, QStringLiteral("Log on first"));
    }
    // Until a forced password change is done the session stays where it was before log-on.
    if (session.User().Flags & usrFlags::MustChangePassword) {
        if (beforeLogon || (op == TRemoteOp::Call && name.compare(QLatin1String("CS_Change_Password"), Qt::CaseInsensitive) == 0))
            return;
        Denied(QStringLiteral("You are to change your password!"));
    }
    const QSet<QString> rights = SessionRights(session);
    switch (op) {
    case TRemoteOp::Params:
    case TRemoteOp::Records:
        // A read of a provider needs its ReadRight (a blank right passes); an unknown provider
        // name is not refused here.
        if (def && !HoldsAny(rights, def->ReadRight))
            Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(def->ReadRight));
        break;
    case TRemoteOp::Apply:
        // Apply only checks view-only here; the rights per row come through the RequireRight and
        // CheckRow hooks that Register gives the providers.
        if (rights.contains(kRightViewOnly) && !(def && OwnSettings(*def)))
            Denied(QStringLiteral("Access is denied: the user may only view data"));
        break;
    case TRemoteOp::Call: {
        // Methods that read what a right guards need that right here too.
        static const QHash<QString, QString> methodRights = {
            {QStringLiteral("cs_set_search_filter"), QStringLiteral("CARD_SYSTEM_0025|CARD_SYSTEM_0026")},
            {QStringLiteral("cs_get_people_search_records_count"), QStringLiteral("CARD_SYSTEM_0025")},
            {QStringLiteral("cs_get_card_search_records_count"), QStringLiteral("CARD_SYSTEM_0026")}};
        // Methods missing from the table get an empty right, which HoldsAny accepts, so such
        // methods check any rights inside their own body.
        const QString right = methodRights.value(name.toLower());
        if (!HoldsAny(rights, right))
            Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(right));
        break;
    }
    default:
        break;
    }
}

// Walks from the user up the PARENT_ID chain and unites the RIGHT_KEY rows of every level.
// Example: user 12 in group 5, group 5 in group 2, group 2 with PARENT_ID -1: the rights of 12, 5
// and 2. The walk stops at an id of 0 or less, and the seen set ends it if the chain loops.
QSet<QString> TAppServerModule::LoadRights(QSqlDatabase db, qint64 userId)
{
    // A user holds the rights given to him and to every group above him.
    QSet<QString> rights;
    QSet<qint64> seen;
    qint64 id = userId;
    while (id > 0 && !seen.contains(id)) {
        seen.insert(id);
        QSqlQuery r = Exec(db, QStringLiteral("SELECT RIGHT_KEY FROM USER_RIGHTS WHERE USER_ID = ?"), {id});
        while (r.next())
            rights.insert(r.value(0).toString().trimmed());
        QSqlQuery p = Exec(db, QStringLiteral("SELECT PARENT_ID FROM USERS WHERE USER_ID = ?"), {id});
        // A missing row or a NULL PARENT_ID gives 0, which ends the walk.
        id = p.next() ? p.value(0).toLongLong() : 0;
    }
    return rights;
}

namespace {

// The address of a peer "address:port".
QString PeerAddressOf(const TSession &s)
{
    return s.Peer().section(QLatin1Char(':'), 0, -2);
}

} // namespace

// Every refusal gives the client the same text, so it cannot tell an unknown name from a wrong
// password; what happened goes only to the log at level 2.
void TAppServerModule::RefusePassword(TSession &session, const QString &userName, const QString &what)
{
    // Counted by name and address across connections; a short wait slows
    // whoever guesses on one connection.
    m_guard->Failed(userName.trimmed(), PeerAddressOf(session));
    // The second of sleep holds the session's own thread, so one connection can try at most about
    // one password per second.
    QThread::msleep(1000);
    WriteLog(m_log, 2, what);
    Denied(QStringLiteral("The password is incorrect!"));
}

void TAppServerModule::CheckLockout(TSession &session, const QString &userName)
{
    // Checked before any database access or hashing, so a locked name or address costs the server
    // almost nothing.
    const qint64 wait = m_guard->Wait(userName.trimmed(), PeerAddressOf(session));
    if (wait <= 0)
        return;
    WriteLog(m_log, 2, QStringLiteral("Log-on of \"%1\" from %2 refused: locked out after failed log-ons").arg(userName.left(40), session.Peer()));
    QThread::msleep(1000);
    // The wait is rounded up to whole minutes: 61000 ms gives (61000 + 59999) / 60000 = 2, and 1
    // ms gives 1.
    Denied(QStringLiteral("Too many failed log-ons; try again in %1 min").arg((wait + 59999) / 60000));
}

TLogonInfo TAppServerModule::LogOn(TSession &session, const QString &user, const QString &digest)
{
    // The lockout applies to both kinds of log-on.
    CheckLockout(session, user);
    // With the users server enabled, the local USERS table is not asked for the password at all.
    if (m_auth.Global_Connection_Enabled)
        return GlobalLogOn(session, user, digest);
    QSqlDatabase db = Connection(session);
    // IIF turns a deleted user's name into NULL so it matches nothing; groups are excluded, and
    // names are compared upper-cased. The input is trimmed and cut to 60 characters before
    // binding.
    QSqlQuery q = Exec(db,
                       QStringLiteral("SELECT U.USER_ID, U.USER_NAME, U.FULL_NAME, U.FLAGS, U.EXPIRED_DATE, S.USER_PASSWORD "
                                      "FROM USERS U LEFT JOIN USER_SECRETS S ON S.USER_ID = U.USER_ID "
                                      "WHERE IIF(U.DELETED = 0, UPPER(U.USER_NAME), NULL) = UPPER(?) AND U.IS_GROUP = 0"),
                       {user.trimmed().left(60)});
    // Only the first matching row is read.
    const bool found = q.next();
    const QString stored = found ? q.value(5).toString() : QString();
    // An unknown name costs what a known one costs.
    const bool good = VerifyDigest(stored.isEmpty() ? DummyHash() : stored, digest) && !stored.isEmpty();
    if (!good)
        RefusePassword(session, user, QStringLiteral("Failed log-on of \"%1\" from %2").arg(user.left(40), session.Peer()));
    const qint64 flags = q.value(3).toLongLong();
    // A shut-down account is refused even with the right password.
    if (flags & usrFlags::ShutDown)
        Denied(QStringLiteral("Your account is shut down!"));
    const QDate expired = q.value(4).toDate();
    // An invalid or NULL EXPIRED_DATE means no expiry. The comparison is strict, so the account
    // still works on its expiry day; NeverExpires overrides the date.
    if (!(flags & usrFlags::NeverExpires) && expired.isValid() && QDate::currentDate() > expired)
        Denied(QStringLiteral("Your account is expired!"));
    TLogonInfo info;
    info.UserId = q.value(0).toLongLong();
    info.UserName = q.value(1).toString();
    info.FullName = q.value(2).toString();
    info.Flags = flags;
    // Releases the SELECT's result set before a statement of its own runs on the same connection.
    q.finish();
    // Hashes of older parameters are renewed while the password is at hand.
    if (NeedsRehash(stored)) {
        QSqlQuery u(db);
        // The WHERE on the old hash keeps a hash written meanwhile by another session. The result
        // of exec is not checked, so the log-on goes on whether or not the rewrite happened.
        u.prepare(QStringLiteral("UPDATE USER_SECRETS SET USER_PASSWORD = ? WHERE USER_ID = ? AND USER_PASSWORD = ?"));
        u.addBindValue(HashDigest(digest));
        u.addBindValue(info.UserId);
        u.addBindValue(stored);
        u.exec();
    }
    // Stored as a QSet<QString> under "rights", where the rights checks of later requests read it.
    session.Data.insert(QStringLiteral("rights"), LoadRights(db, info.UserId));
    m_guard->Succeeded(user);
    WriteLog(m_log, 2, QStringLiteral("User %1 logged on from %2").arg(info.UserId).arg(session.Peer()));
    return info;
}

namespace {

// A client of the users server for one log-on on the session's thread: it
// registers, checks and withdraws, so no connection is kept that could go stale.
std::unique_ptr<TusrGetRigts> UsersClient(const TAuthorizationSettings &auth)
{
    try {
        // A new client is built for each log-on; any std::exception from building it becomes a
        // server error naming the address and port.
        return std::make_unique<TusrGetRigts>(auth.Auth_Server_Address, TusrGetRigts::ApplicationText(), auth.Auth_Server_Port);
    } catch (const std::exception &e) {
        throw ERemoteError(reServer, QStringLiteral("The users server at %1:%2 cannot be reached.\r\n%3")
                                         .arg(auth.Auth_Server_Address)
                                         .arg(auth.Auth_Server_Port)
                                         .arg(QString::fromUtf8(e.what())));
    }
}

} // namespace

TLogonInfo TAppServerModule::GlobalLogOn(TSession &session, const QString &user, const QString &digest)
{
    // Anything but a digest could shift the fields of the command it travels in.
    const QString name = user.trimmed();
    // The digest is normalised to upper case before IsPasswordDigest judges it. An empty name or a
    // malformed digest is refused like a wrong password, and it counts against the name and
    // address.
    const QString sentDigest = digest.trimmed().toUpper();
    if (name.isEmpty() || !IsPasswordDigest(sentDigest))
        RefusePassword(session, name, QStringLiteral("Failed log-on of \"%1\" from %2").arg(user.left(40), session.Peer()));

    const std::unique_ptr<TusrGetRigts> users = UsersClient(m_auth);
    TusrGetRigts &client = *users;
    auto failed = [](const std::exception &e) {
        return ERemoteError(reServer, QStringLiteral("The users server could not check the log-on: ") + QString::fromUtf8(e.what()));
    };
    TUserName found;
    try {
        // false with Answered() true means the users server rejected the password and the failure
        // is counted. false without an answer is a communication failure: it is raised as
        // EusrError, caught below and reported as a server error, and it does not count against
        // the user.
        if (!client.USR_CheckUserPassword(name, sentDigest)) {
            if (!client.Answered())
                throw EusrError(QStringLiteral("The users server did not answer the password check"));
            RefusePassword(session, name, QStringLiteral("Failed log-on of \"%1\" from %2").arg(name.left(40), session.Peer()));
        }
        found = client.UserName();
    } catch (const EusrError &e) {
        throw failed(e);
    }
    // The ID becomes USER_ID of the local copy in CopyGlobalUser, so a value below 1 is refused as
    // a server error, not as a wrong password.
    if (found.User_ID < 1)
        throw ERemoteError(reServer, QStringLiteral("The users server named the user \"%1\" with the ID %2, which cannot be used")
                                         .arg(name.left(40))
                                         .arg(found.User_ID));
    if (found.Flags & usrFlags::ShutDown)
        Denied(QStringLiteral("Your account is shut down!"));
    if (!(found.Flags & usrFlags::NeverExpires) && found.Date.isValid() && QDate::currentDate() > found.Date)
        Denied(QStringLiteral("Your account is expired!"));
    QSet<QString> rights;
    try {
        if (!client.USR_GetRights(found.User_ID, m_auth.Object_ID))
            throw EusrError(QStringLiteral("The users server did not answer the rights request"));
        QString text = client.Rights();
        // CR is turned into LF so CRLF, CR and LF line ends all split the same way. Example:
        // "a\r\nB\r\n" gives {"A", "B"}; blank lines are dropped and each right is trimmed and
        // upper-cased.
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (!line.trimmed().isEmpty())
                rights.insert(line.trimmed().toUpper());
    } catch (const EusrError &e) {
        throw failed(e);
    }

    TLogonInfo info;
    info.UserId = found.User_ID;
    // An empty name from the users server falls back to the name typed at log-on.
    info.UserName = found.Name.trimmed().isEmpty() ? name : found.Name;
    info.FullName = found.FullName;
    info.Flags = found.Flags;
    // The local row is refreshed before the rights are stored, so if it cannot be written the
    // log-on fails and the session holds no rights.
    CopyGlobalUser(session, info, found.Date);
    session.Data.insert(QStringLiteral("rights"), rights);
    m_guard->Succeeded(name);
    WriteLog(m_log, 2, QStringLiteral("User %1 logged on through the users server from %2").arg(info.UserId).arg(session.Peer()));
    return info;
}

void TAppServerModule::CopyGlobalUser(TSession &session, const TLogonInfo &user, const QDate &expires)
{
    // The users server's ID is the key here too; the password stays with the users server.
    QSqlDatabase db = Connection(session);
    // A null QVariant typed as QDate makes the driver bind a NULL date rather than an untyped
    // value.
    const QVariant expiry = expires.isValid() ? QVariant(expires) : QVariant(QMetaType(QMetaType::QDate));
    // FULL_NAME is shorter than the users server's; a long one is cut rather than refusing the log-on.
    const QVariantList values = {user.UserName, user.FullName.left(150), user.Flags, expiry, user.UserId};
    auto update = [&] {
        QSqlQuery u = Exec(db,
                           QStringLiteral("UPDATE USERS SET USER_NAME = ?, FULL_NAME = ?, FLAGS = ?, EXPIRED_DATE = ?, "
                                          "DELETED = 0 WHERE USER_ID = ?"),
                           values);
        // No row affected means this ID has no local row yet, so an insert follows.
        return u.numRowsAffected() > 0;
    };
    try {
        if (!db.transaction())
            throw ERemoteError(reServer, db.lastError().text());
        try {
            if (!update()) {
                try {
                    // A new copy is a plain user (IS_GROUP 0, live) with PARENT_ID -1, i.e. below
                    // no group.
                    Exec(db,
                         QStringLiteral("INSERT INTO USERS (USER_NAME, FULL_NAME, FLAGS, EXPIRED_DATE, USER_ID, PARENT_ID, "
                                        "IS_GROUP, DELETED) VALUES (?, ?, ?, ?, ?, -1, 0, 0)"),
                         values);
                } catch (const ERemoteError &) {
                    // Another session added him meanwhile.
                    db.rollback();
                    // The failed insert spoiled the transaction, so a new one is started and the
                    // update tried again. If that still finds no row, or no transaction starts,
                    // the insert's error is rethrown.
                    if (!db.transaction() || !update())
                        throw;
                }
            }
            if (!db.commit())
                throw ERemoteError(reServer, db.lastError().text());
        } catch (...) {
            // Any exception, including the rethrow from the inner handler, rolls back before
            // leaving.
            db.rollback();
            throw;
        }
    } catch (const ERemoteError &e) {
        // Only ERemoteError is wrapped with the user's name and ID; other exception types pass
        // through unchanged.
        throw ERemoteError(reServer, QStringLiteral("Cannot add or refresh user \"%1\" [ID: %2]\r\rError:\r%3")
                                         .arg(user.UserName)
                                         .arg(user.UserId)
                                         .arg(e.Message()));
    }
}

bool TAppServerModule::ChangePassword(TSession &session, qint64 userId, const QString &oldDigest, const QString &newDigest)
{
    // Only the logged-on user's own password; before log-on UserId gives 0, which no valid userId
    // matches.
    if (!session.LoggedOn() || userId != session.UserId().value_or(0))
        Denied(QStringLiteral("Access is denied: only your own password can be changed"));
    // Stored as the hash of what the client would send at log-on: 32 upper-case hex digits.
    const QString digest = newDigest.trimmed().toUpper();
    if (!IsPasswordDigest(digest))
        throw ERemoteError(reBadArguments, QStringLiteral("The new password must be sent as a 32-digit hexadecimal digest"));

    QSqlDatabase db = Connection(session);
    // One transaction covers the read and both updates, so a refusal or error leaves no partial
    // change.
    if (!db.transaction())
        throw ERemoteError(reServer, db.lastError().text());
    QString stored;
    qint64 flags = 0;
    try {
        QSqlQuery q = Exec(db, QStringLiteral("SELECT S.USER_PASSWORD, U.FLAGS FROM USERS U "
                                              "LEFT JOIN USER_SECRETS S ON S.USER_ID = U.USER_ID WHERE U.USER_ID = ? AND U.DELETED = 0"),
                           {userId});
        // A missing or deleted user is reported as access denied.
        if (!q.next())
            throw ERemoteError(reAccessDenied, QStringLiteral("Access is denied: the user no longer exists"));
        stored = q.value(0).toString();
        flags = q.value(1).toLongLong();
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!VerifyDigest(stored, oldDigest)) {
        // The transaction is rolled back before RefusePassword counts the failure against the
        // session's user name and address and waits a second.
        db.rollback();
        RefusePassword(session, session.User().UserName,
                       QStringLiteral("Refused password change of user %1 from %2").arg(userId).arg(session.Peer()));
    }
    try {
        // Hashed inside the try, so a hashing failure rolls back too.
        const QString hash = HashDigest(digest);
        // Compared with what was just read, so a change made meanwhile by another session is not overwritten.
        QSqlQuery u = Exec(db,
                           QStringLiteral("UPDATE USER_SECRETS SET USER_PASSWORD = ? WHERE USER_ID = ? AND USER_PASSWORD = ?"),
                           {hash, userId, stored});
        // Only the MustChangePassword bit is cleared; the WHERE on the old flags catches a change
        // of other bits made meanwhile.
        QSqlQuery f = Exec(db, QStringLiteral("UPDATE USERS SET FLAGS = ? WHERE USER_ID = ? AND FLAGS = ?"),
                           {flags & ~usrFlags::MustChangePassword, userId, flags});
        // Each update must hit exactly one row. Otherwise another session changed the hash or the
        // flags after the read, and everything is rolled back rather than overwriting it.
        if (u.numRowsAffected() != 1 || f.numRowsAffected() != 1)
            throw ERemoteError(reServer, QStringLiteral("The user was changed by another session meanwhile; log on again"));
        u.finish();
        f.finish();
        if (!db.commit())
            throw ERemoteError(reServer, db.lastError().text());
    } catch (...) {
        db.rollback();
        throw;
    }
    // The session's cached user is updated too, so CheckAccess stops restricting this session
    // without a new log-on.
    TLogonInfo user = session.User();
    user.Flags = flags & ~usrFlags::MustChangePassword;
    session.SetUser(user);
    WriteLog(m_log, 2, QStringLiteral("User %1 changed the password from %2").arg(userId).arg(session.Peer()));
    return true;
}

qint64 TAppServerModule::SearchCount(TSession &session, int kind, const QString &filterKey)
{
    QSqlDatabase db = Connection(session);
    // A slot filter from the search dialog, when present, is counted by a query built from it with
    // its own bound values.
    if (const SearchFilter::TWhere *where = FilterWhere(session, filterKey)) {
        QSqlQuery q = Exec(db,
                           SearchFilter::CountSql(kind == kCountOwners ? SearchFilter::TTarget::Owners : SearchFilter::TTarget::Cards,
                                                  *where),
                           where->Values);
        if (!q.next())
            throw ERemoteError(reServer, QStringLiteral("The search total cannot be read"));
        return q.value(0).toLongLong();
    }
    const QList<qint64> groups = FilterGroups(session, filterKey);
    // Without a slot filter the total comes from SEARCH_COUNTS: the sum of DELTA rows of this
    // kind, COALESCE giving 0 when none match. COUNT(*) tells how many counter rows there are, to
    // decide on folding them.
    QString sql = QStringLiteral("SELECT COALESCE(SUM(DELTA), 0), COUNT(*) FROM SEARCH_COUNTS WHERE KIND = ?");
    QVariantList values{kind};
    if (!groups.isEmpty()) {
        QStringList marks;
        for (qint64 g : groups) {
            marks << QStringLiteral("?");
            values << g;
        }
        // Example: groups [3, 7] make "... WHERE KIND = ? AND GROUP_ID IN (?, ?)" with values
        // [kind, 3, 7].
        sql += QStringLiteral(" AND GROUP_ID IN (") + marks.join(QLatin1String(", ")) + QLatin1Char(')');
    }
    qint64 total = 0, rows = 0;
    {
        QSqlQuery q = Exec(db, sql, values);
        if (!q.next())
            throw ERemoteError(reServer, QStringLiteral("The search total cannot be read"));
        total = q.value(0).toLongLong();
        rows = q.value(1).toLongLong();
    }
    // Folding runs after the total is read and cannot change it; a failed fold is only logged.
    if (rows > kCompactCountsAfter)
        CompactSearchCounts(db);
    return total;
}

bool TAppServerModule::CompactSearchCounts(QSqlDatabase db)
{
    // Runs in its own transaction; false when it could not start, fold or commit.
    if (!db.transaction())
        return false;
    QSqlQuery q(db);
    const bool folded = q.exec(QStringLiteral("EXECUTE PROCEDURE COMPACT_SEARCH_COUNTS"));
    if (folded && db.commit())
        return true;
    // Another session folding at the same time wins; the rows stay valid as they are.
    WriteLog(m_log, 1, QStringLiteral("Search totals not folded: %1").arg((folded ? db.lastError() : q.lastError()).text()));
    db.rollback();
    return false;
}

void TAppServerModule::Register()
{
    // One environment of callbacks is shared by every SQL provider registered below.
    TSqlProviderEnv env;
    // The search providers show what the session's search filter lets through.
    env.ExtraWhere = [](TSession &s, const TProviderDef &d, QVariantList &values) -> QString {
        QString key, column;
        if (d.Name.compare(QLatin1String("PeopleSearchDSP"), Qt::CaseInsensitive) == 0) {
            key = QStringLiteral("filter.people");
            column = QStringLiteral("P.GROUP_ID");
        } else if (d.Name.compare(QLatin1String("CardSearchDSP"), Qt::CaseInsensitive) == 0) {
            key = QStringLiteral("filter.cards");
            column = QStringLiteral("C.GROUP_ID");
        } else if (d.Name.compare(QLatin1String("UsersForLogonDSP"), Qt::CaseInsensitive) == 0 && !s.LoggedOn()) {
            return QStringLiteral("DELETED = 0"); // the log-on dialog offers live users only
        } else {
            return QString();
        }
        if (const SearchFilter::TWhere *where = FilterWhere(s, key))
            return NamedMarks(where->Sql, values, where->Values);
        const QList<qint64> groups = FilterGroups(s, key);
        if (groups.isEmpty())
            return QString();
        QStringList marks;
        for (int i = 0; i < groups.size(); ++i) {
            marks << QStringLiteral(":Extra%1__").arg(i);
            values << groups[i];
        }
        return column + QStringLiteral(" IN (") + marks.join(QLatin1String(", ")) + QLatin1Char(')');
    };
    // Providers reach the database only through the session's named connection.
    env.Connection = [this](TSession &s) { return Connection(s); };
    env.RequireRight = [this](TSession &s, const TProviderDef &d, const QString &right) { RequireRight(s, d, right); };
    env.Holds = [](TSession &s, const QString &rights) { return HoldsAny(SessionRights(s), rights); };
    env.HashSecret = [](const QString &digest) { return HashDigest(digest); };
    // Parameters naming the user are the session's, whatever the client sent.
    env.AdjustParams = [](TSession &s, const TProviderDef &, TParamList &params) {
        for (TParam &p : params)
            if (p.Name.compare(QLatin1String("User_ID"), Qt::CaseInsensitive) == 0)
                p.Value = s.UserId().value_or(0);
    };
    // The users list is changed only in the session user's own row.
    env.CheckApply = [this](TSession &s, const TProviderDef &d, QSqlDatabase &db, bool before) {
        // Runs before and after a provider applies its changes; it only acts on dictionary
        // providers.
        CheckDictionaryApply(s, d, db, before);
    };
    // Each changed row passes these checks in turn, and the first that refuses stops the row.
    env.CheckRow = [this](TSession &s, const TProviderDef &d, TUpdateStatus status, const QVariant &key,
                          const QVariantMap &stored, const QVariantMap &newValues) {
        CheckDictionaryRow(s, d, status, key, stored, newValues);
        CheckAccountTypeRow(s, d, status, key, stored, newValues);
        // A telephone number belongs to one live contact, whatever two operators save at once.
        if (d.Name.compare(QLatin1String("PeopleContactsQ"), Qt::CaseInsensitive) == 0 && status != usDeleted) {
            // A field's value after the change: the new one when sent, otherwise the stored one.
            auto value = [&](const char *f) {
                const QString name = QString::fromLatin1(f);
                return newValues.contains(name) ? newValues.value(name) : stored.value(name);
            };
            const QString digits = value("CONTACT_VALUE_A").toString();
            // Empty numbers and rows marked deleted are not checked. For a row without CONTACT_ID
            // the row key stands in, so the row does not match itself.
            if (!digits.isEmpty() && value("DELETED").toInt() == 0 &&
                Exec(Connection(s), QStringLiteral("SELECT FIRST 1 1 FROM CONTACTS WHERE CONTACT_VALUE_A = ? AND CONTACT_ID <> ?"
                                                   " AND DELETED = 0"),
                     {digits, value("CONTACT_ID").isNull() ? key : value("CONTACT_ID")})
                    .next())
                throw ERemoteError(reBadArguments,
                                   QStringLiteral("Номер телефона \"%1\" уже зарегистрирован в систем!").arg(digits.left(40)));
        }
        CheckContractRow(s, d, status, key, stored, newValues);
        if (d.Name.compare(QLatin1String("UsersForLogonDSP"), Qt::CaseInsensitive) == 0) {
            // Only a modification of the user's own row passes; inserts and deletes are refused
            // here.
            if (status != usModified || key.toLongLong() != s.UserId().value_or(-1))
                Denied(QStringLiteral("Access is denied: only your own user record can be changed"));
            // What the account may do is the administrator's, not the user's own.
            for (const char *field : {"FLAGS", "EXPIRED_DATE", "DELETED", "IS_GROUP", "PARENT_ID"})
                if (newValues.contains(QLatin1String(field)))
                    Denied(QStringLiteral("Access is denied: %1 of a user is not changed here").arg(QLatin1String(field)));
        }
        // Stored parameters: the user's own rows or the system-wide ones, never
        // another user's; the stored row decides, and a row never moves to another user.
        if (d.Name.compare(QLatin1String("StoredParamsDSP"), Qt::CaseInsensitive) == 0) {
            // A missing or NULL owner counts as owned, as a system-wide row.
            auto owned = [&](const QVariant &owner) {
                return !owner.isValid() || owner.isNull() || owner.toLongLong() == s.UserId().value_or(-1);
            };
            // Example for user 12: changing a row whose stored USER_ID is 15 is refused, and so is
            // sending USER_ID 15 for a row of his own.
            if ((status != usInserted && !owned(stored.value(QStringLiteral("USER_ID")))) ||
                (newValues.contains(QStringLiteral("USER_ID")) && !owned(newValues.value(QStringLiteral("USER_ID")))))
                Denied(QStringLiteral("Access is denied: parameters of another user"));
            // System-wide rows (the installation's department among them) are the administrator's.
            const auto systemWide = [](const QVariant &owner) { return !owner.isValid() || owner.isNull(); };
            // For existing rows the stored owner decides whether a row is system-wide; for inserts
            // the sent owner does.
            const bool touchesSystem = (status != usInserted && systemWide(stored.value(QStringLiteral("USER_ID")))) ||
                                       (status == usInserted && systemWide(newValues.value(QStringLiteral("USER_ID"))));
            const QSet<QString> rights = SessionRights(s);
            // System-wide rows need CARD_SYSTEM_0097, and view-only takes that away even from a
            // holder.
            if (touchesSystem && (!rights.contains(QStringLiteral("CARD_SYSTEM_0097")) || rights.contains(kRightViewOnly)))
                Denied(QStringLiteral("Access is denied: system parameters need the right CARD_SYSTEM_0097"));
        }
    };
    // Each provider is kept under its lower-cased name, for CheckAccess and the hooks, and
    // registered with the registry under its own name.
    for (const auto &def : ProviderCatalogue()) {
        m_defs.insert(def->Name.toLower(), def);
        auto provider = std::make_shared<TSqlProvider>(def, env);
        m_providers.insert(def->Name.toLower(), provider);
        m_registry.RegisterProvider(def->Name, provider);
    }
    // Every log-on goes through LogOn, which picks local or users-server checking.
    m_registry.SetLogonHandler([this](TSession &s, const QString &u, const QString &d) { return LogOn(s, u, d); });
    m_registry.SetAccessHook([this](TSession &s, TRemoteOp op, const QString &name) { CheckAccess(s, op, name); });
    // No attachment before it is needed: a connection that has not logged on costs little.
    m_registry.SetSessionHooks([](TSession &) {},
                               [this](TSession &s) {
                                   // Data is cleared first so the cursors held there release their
                                   // queries before the connection they use closes.
                                   s.Data.clear(); // open cursors go before their connection
                                   ReleaseConnection(s);
                               });
    // After each request sessions that are not logged on give their attachment back.
    m_registry.SetRequestEndHook([this](TSession &s) { EndOfRequest(s); });
    m_registry.SetCancelHook([this] { CancelRunningWork(); });
    RegisterMethods();
}

namespace {

// What refers to a record of each object type: the foreign keys of the schema
// and the link columns that have none. Rows marked deleted do not count where
// the referring table has DELETED. Owned lists (levels of an account type,
// periods of a time scheme, ...) count too: the operator is asked either way.
struct TReference
{
    int Type;
    const char *Table;
    const char *Column;
    // When true only rows with DELETED = 0 are counted; when false every row of the table counts.
    bool HasDeleted;
    // The text shown to the operator for this kind of reference, in CS_Check_For_Delete rows and
    // in refusals to mark a record deleted.
    const char *Message;
};

// Entries for one object type need not be adjacent; LiveReferences scans the whole array and keeps
// its order.
constexpr TReference kReferences[] = {
    {otCountry, "CITIES", "COUNTRY_ID", true, "Cities of this country"},
    {otCountry, "ADDRESSES", "COUNTRY", true, "Addresses in this country"},
    {otAddressType, "ADDRESSES", "ADDRESS_TYPE", true, "Addresses of this type"},
    {otContactType, "CONTACTS", "CONTACT_TYPE", true, "Contacts of this type"},
    {otTransferReason, "TRANSACTIONS", "TRANSFER_REASON_ID", false, "Operations with this reason"},
    {otProperty, "PROPERTY_VALUES", "PROPERTY_ID", true, "Values of this property"},
    {otProperty, "GROUP_LINKS", "PROPERTY_ID", true, "Groups with this property"},
    {otProperty, "PEOPLE_PROPERTIES", "PROPERTY_ID", true, "Owners with this property"},
    {otProperty, "CARD_PROPERTIES", "PROPERTY_ID", true, "Cards with this property"},
    {otPropertyValue, "GROUP_LINKS", "PROPERTY_VALUE_ID", true, "Groups with this value"},
    {otPropertyValue, "PEOPLE_PROPERTIES", "PROPERTY_VALUE_ID", true, "Owners with this value"},
    {otPropertyValue, "CARD_PROPERTIES", "PROPERTY_VALUE_ID", true, "Cards with this value"},
    {otDivision, "DIVISION_LINKS", "DIVISION_ID", true, "Links of this department"},
    {otDivision, "DIVISION_LINKS", "TARGET_ID", true, "Departments linked to this one"},
    {otDivision, "CARDS_RANGES", "DIVISION_ID", true, "Card ranges of this department"},
    {otDivision, "PEOPLE", "DIVISION_ID", false, "Owners of this department"},
    {otDivision, "CARDS", "DIVISION_ID", true, "Cards of this department"},
    {otDivision, "TRANSACTIONS", "DIVISION_ID", false, "Operations in this department"},
    {otGroup, "GROUPS", "PARENT_ID", true, "Subgroups of this group"},
    {otGroup, "GROUP_LINKS", "GROUP_ID", true, "Property values of this group"},
    {otGroup, "PEOPLE", "GROUP_ID", false, "Owners in this group"},
    {otGroup, "CARDS", "GROUP_ID", true, "Cards in this group"},
    {otPeople, "CARDS", "PEOPLE_ID", true, "Cards of this owner"},
    {otPeople, "CARDS", "OWNER_ID", true, "Cards held by this person"},
    {otPeople, "PEOPLE_ACCOUNTS", "PEOPLE_ID", true, "Accounts of this owner"},
    {otPeople, "PEOPLE_PROPERTIES", "PEOPLE_ID", true, "Property values of this owner"},
    {otPeople, "ADDRESSES", "PEOPLE_ID", true, "Addresses of this owner"},
    {otPeople, "CONTACTS", "PEOPLE_ID", true, "Contacts of this owner"},
    {otPeople, "RELATIVES", "PEOPLE_ID", true, "Relatives of this owner"},
    {otPeople, "RELATIVES", "LINK_ID", true, "Owners who name this person a relative"},
    {otPeople, "DOCUMENTS", "PEOPLE_ID", true, "Documents of this owner"},
    {otPeople, "CONTRACTS", "PEOPLE_ID", true, "Contracts of this owner"},
    {otPeople, "CONTRACT_PEOPLES", "LINK_ID", true, "Contracts covering this person"},
    {otAddress, "CONTRACT_ADDRESSES", "ADDRESS_ID", true, "Contracts covering this address"},
    {otContact, "CONTRACT_CONTACTS", "CONTACT_ID", true, "Contracts covering this contact"},
    {otAccountType, "ACCOUNT_LEVELS", "ACCOUNT_TYPE_ID", true, "Levels of this account type"},
    {otAccountType, "ACCOUNT_LEVELS", "THRESHOLD_ACCOUNT_TYPE_ID", true, "Levels with this threshold account type"},
    {otAccountType, "ACCOUNT_LEVELS", "AMOUNT_ACCOUNT_TYPE_ID", true, "Levels with this writing-off account type"},
    {otAccountType, "ACCOUNT_TYPE_CLIENTS", "ACCOUNT_TYPE_ID", false, "Classifiers of this account type"},
    {otAccountType, "PEOPLE_ACCOUNTS", "ACCOUNT_TYPE_ID", true, "Accounts of this type"},
    {otAccountLevel, "PEOPLE_ACCOUNTS", "ACCOUNT_LEVEL_ID", true, "Accounts at this level"},
    {otTime, "TIME_PERIODS", "TIME_ID", true, "Periods of this time scheme"},
    {otTime, "SCHEME_PARAMS", "TIME_ID", true, "Bonus scheme rates in this time scheme"},
    {otScheme, "SCHEME_PARAMS", "SCHEME_ID", true, "Rates of this bonus scheme"},
    {otScheme, "SCHEME_OPERATIONS", "SCHEME_ID", true, "Promotions of this bonus scheme"},
    {otScheme, "ACCOUNT_LEVELS", "SCHEME_ID", true, "Account levels with this bonus scheme"},
    {otPeopleAccount, "TRANSACTIONS", "ACCOUNT_ID", false, "Operations on this account"},
    {otTransaction, "TRANSACTIONS", "TRANSACTION_LINK", false, "Operations linked to this one"},
    {otCardsRange, "CARDS", "CARDS_RANGE_ID", true, "Cards of this range"},
    {otClient, "OPERATION_PARAMS", "CLIENT_ID", true, "Operations of this classifier"},
    {otClient, "ACCOUNT_TYPE_CLIENTS", "CLIENT_ID", false, "Account types of this classifier"},
    {otClient, "TRANSACTIONS", "CLIENT_ID", false, "Transactions of this classifier"},
    {otSchedule, "OPERATION_PARAMS", "SCHEDULE_ID", true, "Operations on this schedule"},
    {otOperationParam, "SCHEME_OPERATIONS", "OPERATION_PARAM_ID", true, "Bonus schemes with this promotion"},
    {otContractType, "CONTRACTS", "CONTRACT_TYPE", true, "Contracts of this type"},
    {otRelativeType, "RELATIVES", "RELATIVE_TYPE", true, "Relatives of this type"},
    {otDocumentType, "DOCUMENTS", "DOCUMENT_TYPE", true, "Documents of this type"},
    {otDocument, "CONTRACT_DOCUMENTS", "DOCUMENT_ID", true, "Contracts covering this document"},
    {otContract, "CONTRACT_PEOPLES", "CONTRACT_ID", true, "Persons covered by this contract"},
    {otContract, "CONTRACT_CONTACTS", "CONTRACT_ID", true, "Contacts covered by this contract"},
    {otContract, "CONTRACT_ADDRESSES", "CONTRACT_ID", true, "Addresses covered by this contract"},
    {otContract, "CONTRACT_DOCUMENTS", "CONTRACT_ID", true, "Documents covered by this contract"},
    {otContract, "CONTRACT_CARDS", "CONTRACT_ID", true, "Cards covered by this contract"},
    {otTable, "TABLE_FIELDS", "TABLE_ID", true, "Fields of this table"},
    {otCity, "STREETS", "CITY_ID", true, "Streets of this city"},
    {otCity, "ADDRESSES", "CITY", true, "Addresses in this city"},
    {otStreet, "ADDRESSES", "STREET", true, "Addresses in this street"},
    {otUnpayType, "PEOPLE", "UNPAY_TYPE_ID", false, "Owners with this non-payment type"},
};

// The windows whose scripts and parameters run CS_Get_Data_By_Query: schemes, imports, actions.
const QString kQueryRights = QStringLiteral("CARD_SYSTEM_0021|CARD_SYSTEM_0040|CARD_SYSTEM_0047");

// Whoever may read owners through a provider may look one up by number.
const QString kReadOwnersRights = QStringLiteral("CARD_SYSTEM_0025|CARD_SYSTEM_0027|CARD_SYSTEM_0028|CARD_SYSTEM_0029");

} // namespace

qint64 TAppServerModule::NextObjectKey(QSqlDatabase db, int type)
{
    QSqlQuery p = Exec(db, QStringLiteral("SELECT INT_VALUE FROM SERVER_SETTINGS WHERE NAME = 'KEY_PREFIX'"));
    // A missing KEY_PREFIX setting gives prefix 1.
    const qint64 prefix = p.next() ? p.value(0).toLongLong() : 1;
    // The type is a checked integer; sequence names cannot be bound.
    QSqlQuery q(db);
    // The type goes into the statement's text, e.g. type 12 gives "SELECT GEN_ID(GEN_OBJ_12, 1)
    // FROM RDB$DATABASE"; the caller has limited it to 1..9999. Any failure, such as no sequence
    // for the type, is reported as an unknown type.
    if (!q.exec(QStringLiteral("SELECT GEN_ID(GEN_OBJ_%1, 1) FROM RDB$DATABASE").arg(type)) || !q.next())
        throw ERemoteError(reBadArguments, QStringLiteral("Unknown object type %1").arg(type));
    return ComposeObjectKey(type, q.value(0).toLongLong(), prefix);
}

void TAppServerModule::RegisterMethods()
{
    // These groups are registered before the methods below.
    RegisterLedgerMethods();
    RegisterCardMethods();
    RegisterGroupChangeMethods();
    // 0 before log-on.
    auto user = [](TSession &s) { return s.UserId().value_or(0); };
    m_registry.RegisterMethod(QStringLiteral("CS_Open_Database"), {}, [this](TSession &s, QVariantList &) {
        // Only attaches (with the disk check); listed among the methods allowed before log-on.
        Connection(s);
        return QVariant();
    });
    m_registry.RegisterMethod(QStringLiteral("CS_Get_AppServer_Version"), {},
                              [](TSession &, QVariantList &) { return QVariant(kAppServerVersion); });
    m_registry.RegisterMethod(QStringLiteral("CS_Check_Version"), {ArgIn(TArgKind::Int), ArgIn(TArgKind::Int)},
                              [this](TSession &s, QVariantList &a) {
                                  QSqlQuery q = Exec(Connection(s), QStringLiteral("SELECT MAJOR, MINOR FROM SCHEMA_VERSION"));
                                  // True only when the first row of SCHEMA_VERSION matches both
                                  // numbers; an empty table gives false.
                                  return QVariant(q.next() && q.value(0).toInt() == a[0].toInt() &&
                                                  q.value(1).toInt() == a[1].toInt());
                              });
    m_registry.RegisterMethod(QStringLiteral("CS_Check_Database_Type"), {ArgInOut(TArgKind::String)},
                              [](TSession &, QVariantList &a) {
                                  // The string argument is in/out: its value is replaced for the
                                  // client.
                                  a[0] = QStringLiteral("Firebird");
                                  return QVariant(0);
                              });
    m_registry.RegisterMethod(QStringLiteral("CS_Get_Security_Right"), {ArgIn(TArgKind::Int64), ArgIn(TArgKind::String)},
                              [user](TSession &s, QVariantList &a) {
                                  // Only the session's own rights are told.
                                  if (a[0].toLongLong() != user(s))
                                      Denied(QStringLiteral("Access is denied: rights of another user"));
                                  return QVariant(SessionRights(s).contains(a[1].toString().trimmed()));
                              });
    m_registry.RegisterMethod(QStringLiteral("CS_Change_Password"),
                              {ArgIn(TArgKind::Int), ArgIn(TArgKind::String), ArgIn(TArgKind::String)},
                              [this](TSession &s, QVariantList &a) {
                                  // With log-ons checked by the users server, passwords are kept there.
                                  if (m_auth.Global_Connection_Enabled)
                                      Denied(QStringLiteral("Passwords are changed on the users server"));
                                  // The ID is read as int and compared in ChangePassword with the
                                  // session's user.
                                  return QVariant(ChangePassword(s, a[0].toInt(), a[1].toString(), a[2].toString()));
                              });
    m_registry.RegisterMethod(QStringLiteral("CS_Check_Monitor_Client_ID"), {}, [this](TSession &s, QVariantList &) {
        QSqlQuery q = Exec(Connection(s), QStringLiteral("SELECT INT_VALUE FROM SERVER_SETTINGS WHERE NAME = 'MONITOR_CLIENT_ID'"));
        // 0 when the setting is missing.
        return QVariant(q.next() ? q.value(0).toInt() : 0);
    });
    m_registry.RegisterMethod(QStringLiteral("CS_Get_System_Date"), {},
                              [](TSession &, QVariantList &) { return QVariant(QDateTime::currentDateTime()); });
    m_registry.RegisterMethod(QStringLiteral("CS_Get_Next_ID"), {ArgIn(TArgKind::Int)}, [this](TSession &s, QVariantList &a) {
        const int type = a[0].toInt();
        // Bounding the type keeps the sequence name built in NextObjectKey to a known integer
        // range.
        if (type <= 0 || type > 9999)
            throw ERemoteError(reBadArguments, QStringLiteral("Unknown object type %1").arg(type));
        return QVariant(NextObjectKey(Connection(s), type));
    });
    m_registry.RegisterMethod(
        QStringLiteral("CS_Set_Search_Filter"), {ArgIn(TArgKind::Bool), ArgIn(TArgKind::Bool), ArgIn(TArgKind::Variant, true)},
        [](TSession &s, QVariantList &a) {
            // a[0] and a[1] say whether the filter is for owners, for cards, or both.
            const QStringList keys{QStringLiteral("filter.people"), QStringLiteral("filter.cards")};
            // The search dialog's filter: 28 slots, parsed here, bound when the search runs.
            if (SearchFilter::IsSlotFilter(a[2].toList())) {
                const QVariantList filter = a[2].toList();
                for (int i = 0; i < 2; ++i) {
                    if (!a[i].toBool())
                        continue;
                    const auto target = i == 0 ? SearchFilter::TTarget::Owners : SearchFilter::TTarget::Cards;
                    // The parsed filter is kept per target; the group list is set to empty so only
                    // the slot filter restricts the search.
                    s.Data.insert(keys[i] + QStringLiteral(".where"), SearchFilter::Build(filter, target));
                    // An empty group list means no restriction by groups.
                    s.Data.insert(keys[i], QList<qint64>());
                }
                return QVariant();
            }
            // [[filter name, "id,id,..."]]: the groups the search may show; none: all of them.
            QList<qint64> groups;
            // Every item is checked before anything is stored, so a bad item leaves the previous
            // filter untouched.
            for (const QVariant &item : a[2].toList()) {
                const QVariantList pair = item.toList();
                if (pair.size() != 2)
                    throw ERemoteError(reBadArguments, QStringLiteral("A search filter item is a pair of name and value"));
                const QString name = pair[0].toString().trimmed().toUpper();
                // Both names add to one shared list of groups, used for whichever targets are
                // flagged. Example: [["people_group", "3, 7"], ["CARD_GROUP", "9"]] with only a[0]
                // true sets filter.people to [3, 7, 9].
                if (name != QLatin1String("PEOPLE_GROUP") && name != QLatin1String("CARD_GROUP"))
                    throw ERemoteError(reBadArguments, QStringLiteral("Unknown search filter %1").arg(name.left(40)));
                for (const QString &part : pair[1].toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                    bool ok = false;
                    // Parts are trimmed, so "3, 7" parses; duplicates are kept.
                    const qint64 id = part.trimmed().toLongLong(&ok);
                    if (!ok)
                        throw ERemoteError(reBadArguments, QStringLiteral("Bad group \"%1\" in the search filter").arg(part.left(40)));
                    groups << id;
                }
            }
            // The limit bounds the IN lists that SearchCount and the providers build from the
            // list.
            if (groups.size() > 1000)
                throw ERemoteError(reBadArguments, QStringLiteral("Too many groups in the search filter"));
            for (int i = 0; i < 2; ++i)
                if (a[i].toBool()) {
                    s.Data.insert(keys[i], groups);
                    // A slot filter set earlier is dropped so the group list takes effect.
                    s.Data.remove(keys[i] + QStringLiteral(".where"));
                }
            return QVariant();
        });
    // A filter of groups only is counted from the kept counters.
    m_registry.RegisterMethod(QStringLiteral("CS_Get_People_Search_Records_Count"), {}, [this](TSession &s, QVariantList &) {
        // The qint64 total is returned as int.
        return QVariant(int(SearchCount(s, kCountOwners, QStringLiteral("filter.people"))));
    });
    m_registry.RegisterMethod(QStringLiteral("CS_Get_Card_Search_Records_Count"), {}, [this](TSession &s, QVariantList &) {
        return QVariant(int(SearchCount(s, kCountCards, QStringLiteral("filter.cards"))));
    });
    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_Field_List"), {ArgIn(TArgKind::String), ArgInOut(TArgKind::Variant)},
        [this](TSession &s, QVariantList &a) {
            // Table names are matched upper-cased. System table names are padded, hence TRIM; an
            // unknown table gives an empty list.
            QSqlQuery q = Exec(Connection(s),
                               QStringLiteral("SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ? "
                                              "ORDER BY RDB$FIELD_POSITION"),
                               {a[0].toString().trimmed().toUpper()});
            QVariantList names;
            while (q.next())
                names << q.value(0).toString();
            a[1] = names;
            return QVariant();
        });
    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_Data_By_Query"), {ArgIn(TArgKind::String), ArgInOut(TArgKind::Variant)},
        [this](TSession &s, QVariantList &a) {
            // Cleared first, so any failure leaves a null out value.
            a[1] = QVariant();
            // Only whoever opens a window that runs such queries (schemes, imports, actions).
            if (!HoldsAny(SessionRights(s), kQueryRights))
                Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(kQueryRights));
            TQueryLimits limits;
            // The default of kQueryTimeLimit seconds; a positive QUERY_TIME_LIMIT setting replaces
            // it, capped at 3600 s. Example: 7200 gives 3,600,000 ms; 0 or a missing setting keeps
            // the default.
            limits.Milliseconds = kQueryTimeLimit * 1000;
            {
                QSqlQuery t = Exec(Connection(s), QStringLiteral("SELECT INT_VALUE FROM SERVER_SETTINGS WHERE NAME = 'QUERY_TIME_LIMIT'"));
                if (t.next() && t.value(0).toLongLong() > 0)
                    limits.Milliseconds = int(std::min<qint64>(t.value(0).toLongLong(), 3600) * 1000);
            }
            // As the query user of its own, whose grants the engine enforces, never committed.
            // A data packet: the field list and the rows, both as CBOR bytes.
            a[1] = QueryRunner::RunPacket(m_storage, m_queryPassword, a[0].toString().trimmed(), limits);
            return QVariant(true);
        });
    // Out: a data packet {field list, rows} of Message and Count, one row for
    // each kind of live reference; null when there is none (result true).
    m_registry.RegisterMethod(
        QStringLiteral("CS_Check_For_Delete"), {ArgIn(TArgKind::Int), ArgIn(TArgKind::Int64), ArgInOut(TArgKind::Variant)},
        [this](TSession &s, QVariantList &a) {
            // Cleared first so the out value is null when there are no references or on failure.
            a[2] = QVariant();
            const int type = a[0].toInt();
            if (!FindObjectType(type))
                throw ERemoteError(reBadArguments, QStringLiteral("Unknown object type %1").arg(type));
            // The result true means nothing refers to the record; false comes with the packet of
            // reasons.
            const QList<QPair<QString, qint64>> refs = LiveReferences(Connection(s), type, a[1].toLongLong());
            if (refs.isEmpty())
                return QVariant(true);
            TFieldDefs defs;
            TFieldDef message;
            message.Name = QStringLiteral("Message");
            message.DataType = ftString;
            // Longer than any Message in kReferences.
            message.Size = 100;
            TFieldDef count;
            count.Name = QStringLiteral("Count");
            count.DataType = ftLargeint;
            defs << message << count;
            TPacketWriter w;
            w.BeginRows();
            for (const auto &[message, n] : refs) {
                w.BeginRow();
                w.Value(message, ftString);
                w.Value(n, ftLargeint);
                w.EndRow();
            }
            w.EndRows();
            // Two byte arrays: the CBOR of the field definitions, then the rows the writer built.
            a[2] = QVariantList{EncodeFieldDefs(defs).toCborValue().toCbor(), w.Bytes()};
            return QVariant(false);
        });
    // Out: one row per field of the owner, each [field type, field name,
    // display label, value, display text]; the positions are those the editor
    // reads (1 name, 3 value, 4 text). Row 0 is PEOPLE_ID; lists of the owner's
    // details show the rows after it. Null and false when no owner has the number.
    // A telephone number (its digits) already registered for another live contact.
    m_registry.RegisterMethod(
        QStringLiteral("CS_Check_Contact"),
        {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Int), ArgIn(TArgKind::Int), ArgIn(TArgKind::String)},
        [this](TSession &s, QVariantList &a) {
            // The same rights as reading owners through a provider.
            if (!HoldsAny(SessionRights(s), kReadOwnersRights))
                Denied(QStringLiteral("Access is denied: the user may not read owners"));
            // Only the digits are taken, 1 to 40 of them; anything else is refused before the
            // database is asked.
            const QString digits = a[3].toString();
            if (digits.isEmpty() || digits.size() > 40 ||
                std::any_of(digits.begin(), digits.end(), [](QChar c) { return !c.isDigit(); }))
                throw ERemoteError(reBadArguments, QStringLiteral("A telephone number is checked by its digits only"));
            QSqlQuery q = Exec(Connection(s),
                               QStringLiteral("SELECT FIRST 1 1 FROM CONTACTS WHERE CONTACT_VALUE_A = ? AND CONTACT_ID <> ?"
                                              " AND DELETED = 0"),
                               {digits, a[0].toLongLong()});
            // True when another live contact (any CONTACT_ID other than a[0]) already has these
            // digits.
            return QVariant(q.next());
        });
    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_People_Info"), {ArgIn(TArgKind::String), ArgInOut(TArgKind::Variant)},
        [this](TSession &s, QVariantList &a) {
            a[1] = QVariant();
            if (!HoldsAny(SessionRights(s), kReadOwnersRights))
                Denied(QStringLiteral("Access is denied: the user may not read owners"));
            // Longer than the column (VARCHAR(20)): no owner has it, and binding it would fail.
            const QString login = a[0].toString().trimmed();
            // An empty number answers false without a query.
            if (login.isEmpty() || login.size() > 20)
                return QVariant(false);
            QSqlQuery q = Exec(Connection(s),
                               QStringLiteral("SELECT PEOPLE_ID, LOGIN, L_NAME, F_NAME, M_NAME, FULL_NAME, BIRTHDAY "
                                              "FROM PEOPLE WHERE LOGIN = ?"),
                               {login});
            // Only the first owner with this number is read.
            if (!q.next())
                return QVariant(false);
            struct TInfoField
            {
                const char *Name;
                TFieldType Type;
                const char *Label;
            };
            // The order matches the SELECT, so index i is both the column and the row; PEOPLE_ID
            // comes first as row 0.
            static constexpr TInfoField fields[] = {
                {"PEOPLE_ID", ftLargeint, "Owner ID"}, {"LOGIN", ftString, "Number"},
                {"L_NAME", ftString, "Surname"},       {"F_NAME", ftString, "Name"},
                {"M_NAME", ftString, "Patronymic"},    {"FULL_NAME", ftString, "Full name"},
                {"BIRTHDAY", ftDate, "Date of birth"},
            };
            QVariantList rows;
            for (int i = 0; i < int(std::size(fields)); ++i) {
                const TInfoField &f = fields[i];
                const QVariant value = NormalizeValue(q.value(i), f.Type, nullptr);
                // Dates are shown as dd.MM.yyyy; an invalid value gives an empty text. Example
                // row: [ftString as int, "LOGIN", "Number", "0042", "Number: 0042"].
                const QString text = !value.isValid() ? QString()
                                     : f.Type == ftDate ? value.toDate().toString(QStringLiteral("dd.MM.yyyy"))
                                                        : value.toString();
                rows << QVariant(QVariantList{int(f.Type), QString::fromLatin1(f.Name), QString::fromLatin1(f.Label), value,
                                              QString::fromLatin1(f.Label) + QStringLiteral(": ") + text});
            }
            a[1] = rows;
            return QVariant(true);
        });
    // Registered last, after the methods above.
    RegisterAccountAndPropertyMethods();
}

QList<QPair<QString, qint64>> TAppServerModule::LiveReferences(QSqlDatabase db, int objectType, qint64 key,
                                                                const QStringList &skipTables)
{
    // Names come from the list above only; the key is bound. One statement,
    // so every count sees the same snapshot.
    QStringList counts;
    QVariantList values;
    QList<const TReference *> refs;
    // skipTables is matched without regard to case; each reference kept adds one subquery and one
    // bound copy of the key.
    for (const TReference &r : kReferences) {
        if (r.Type != objectType || skipTables.contains(QLatin1String(r.Table), Qt::CaseInsensitive))
            continue;
        // Example for otCity: "SELECT (SELECT COUNT(*) FROM STREETS WHERE CITY_ID = ? AND DELETED
        // = 0), (SELECT COUNT(*) FROM ADDRESSES WHERE CITY = ? AND DELETED = 0) FROM RDB$DATABASE"
        // with the key bound twice.
        counts << QStringLiteral("(SELECT COUNT(*) FROM %1 WHERE %2 = ?%3)")
                      .arg(QLatin1String(r.Table), QLatin1String(r.Column),
                           r.HasDeleted ? QLatin1String(" AND DELETED = 0") : QLatin1String());
        values << key;
        // Pointers into the static array stay valid for the life of the program.
        refs << &r;
    }
    QList<QPair<QString, qint64>> out;
    // A type with no references, or with all of them skipped, gives an empty list without a query.
    if (refs.isEmpty())
        return out;
    QSqlQuery q = Exec(db, QStringLiteral("SELECT ") + counts.join(QLatin1String(", ")) + QStringLiteral(" FROM RDB$DATABASE"),
                       values);
    if (!q.next())
        throw ERemoteError(reServer, QStringLiteral("The reference check gave no answer"));
    for (int i = 0; i < refs.size(); ++i) {
        const qint64 n = q.value(i).toLongLong();
        // Only positive counts are returned, in the order of kReferences.
        if (n > 0)
            out << qMakePair(QString::fromLatin1(refs[i]->Message), n);
    }
    return out;
}

void TAppServerModule::CheckDictionaryApply(TSession &session, const TProviderDef &def, QSqlDatabase &db, bool before)
{
    // Runs only for dictionary providers; before is true ahead of applying and false after.
    if (!def.Dictionary)
        return;
    const bool divisions = def.Name.compare(QLatin1String("DivisionsDSP"), Qt::CaseInsensitive) == 0;
    if (before) {
        // Holding the provider's read-only right refuses the change outright, even together with
        // write rights.
        if (!def.ReadOnlyRight.isEmpty() && HoldsAny(SessionRights(session), def.ReadOnlyRight))
            Denied(QStringLiteral("Access is denied: the right %1 allows only viewing this dictionary").arg(def.ReadOnlyRight));
        // Before any department is main (a new installation) the departments may be entered.
        QSqlQuery q = Exec(db, QStringLiteral(
                                   "SELECT (SELECT COUNT(*) FROM STORED_PARAMS P JOIN DIVISIONS D ON D.DIVISION_ID = P.INTEGER_VALUE"
                                   " WHERE P.SECTION_NAME = 'GLOBAL' AND P.PARAM_NAME = 'DIVISION ID' AND P.USER_ID IS NULL"
                                   " AND D.MAIN = 1 AND D.DELETED = 0),"
                                   " (SELECT COUNT(*) FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0) FROM RDB$DATABASE"));
        if (!q.next())
            throw ERemoteError(reServer, QStringLiteral("The central-site check gave no answer"));
        const bool central = q.value(0).toLongLong() > 0;
        const bool noMain = q.value(1).toLongLong() == 0;
        // Changes are accepted only where the system-wide GLOBAL / DIVISION ID parameter names a
        // live main department. The departments dictionary alone is also open while no live main
        // department exists, so a new installation can create it.
        if (!central && !(divisions && noMain))
            Denied(QStringLiteral("Dictionaries can be changed only at the central site: the department of this "
                                  "installation is not the main department"));
        return;
    }
    // After departments are written: no main department may be marked deleted, and when any
    // department exists exactly one must be the live main one. Example: three departments, none
    // main, gives the error; an empty table passes.
    if (divisions) {
        QSqlQuery q = Exec(db, QStringLiteral("SELECT (SELECT COUNT(*) FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0),"
                                              " (SELECT COUNT(*) FROM DIVISIONS WHERE MAIN = 1 AND DELETED <> 0),"
                                              " (SELECT COUNT(*) FROM DIVISIONS) FROM RDB$DATABASE"));
        if (!q.next())
            throw ERemoteError(reServer, QStringLiteral("The main department check gave no answer"));
        // A deleted main department is refused even when another live main one exists.
        if (q.value(1).toLongLong() > 0)
            throw ERemoteError(reServer, QStringLiteral("The main department cannot be deleted"));
        if (q.value(2).toLongLong() > 0 && q.value(0).toLongLong() != 1)
            throw ERemoteError(reServer, QStringLiteral("Exactly one department must be the main one"));
    }
}

void TAppServerModule::CheckDictionaryRow(TSession &session, const TProviderDef &def, TUpdateStatus status,
                                          const QVariant &key, const QVariantMap &stored, const QVariantMap &newValues)
{
    if (!def.Dictionary)
        return;
    // Card groups and owner groups share a table; each kind has its own rights.
    if (def.Name.compare(QLatin1String("GroupsDSP"), Qt::CaseInsensitive) == 0) {
        const QSet<QString> rights = SessionRights(session);
        QList<int> types;
        // Both the stored and the new group type are checked, so changing a group from type 1 to
        // type 2 needs the rights of both kinds.
        for (const QVariant &v : {stored.value(QStringLiteral("GROUP_TYPE")), newValues.value(QStringLiteral("GROUP_TYPE"))})
            if (v.isValid() && !v.isNull())
                types << v.toInt();
        for (int type : types) {
            const QString right = QLatin1String(type == 1 ? "CARD_SYSTEM_0015" : "CARD_SYSTEM_0043");
            const QString readOnly = QLatin1String(type == 1 ? "CARD_SYSTEM_0016" : "CARD_SYSTEM_0044");
            // Type 1 uses CARD_SYSTEM_0015 and its view-only CARD_SYSTEM_0016, type 2 the
            // 0043/0044 pair; any other type is refused.
            if ((type != 1 && type != 2) || !rights.contains(right))
                Denied(QStringLiteral("Access is denied: groups of type %1 need the right %2").arg(type).arg(right));
            if (rights.contains(readOnly))
                Denied(QStringLiteral("Access is denied: the right %1 allows only viewing these groups").arg(readOnly));
        }
        // A group never moves below itself.
        const QVariant parent = newValues.value(QStringLiteral("PARENT_ID"));
        // Walks up from the proposed parent, at most 1000 levels. Example: moving group 4 under 9
        // while 9's parent is 4: p is 9, then 4, which is the key, so the move is refused. The
        // walk ends at a NULL parent or a missing row.
        if (status == usModified && parent.isValid() && !parent.isNull()) {
            QSqlDatabase db = Connection(session);
            qint64 p = parent.toLongLong();
            for (int depth = 0; p > 0 && depth < 1000; ++depth) {
                if (p == key.toLongLong())
                    throw ERowRefused(QStringLiteral("A group cannot be moved below itself"));
                QSqlQuery q = Exec(db, QStringLiteral("SELECT PARENT_ID FROM GROUPS WHERE GROUP_ID = ?"), {p});
                p = q.next() && !q.value(0).isNull() ? q.value(0).toLongLong() : 0;
            }
        }
    }
    // Marking deleted: nothing live may refer to the record.
    const QVariant deleted = newValues.value(QStringLiteral("DELETED"));
    // Only the change to DELETED = 1 from some other value is checked, and only for providers with
    // an object type.
    if (status == usModified && def.ObjectType > 0 && deleted.isValid() && deleted.toInt() == 1 &&
        stored.value(QStringLiteral("DELETED")).toInt() != 1) {
        // The record's own lists (a department's links, a classifier's account types) go with it.
        QStringList own;
        // Child tables of this provider are skipped, since their rows go with the record.
        for (const TNestedDef &n : def.Nested)
            own << n.Child->Table;
        const QList<QPair<QString, qint64>> refs = LiveReferences(Connection(session), def.ObjectType, key.toLongLong(), own);
        if (!refs.isEmpty()) {
            QStringList parts;
            for (const auto &[message, n] : refs)
                parts << QStringLiteral("%1: %2").arg(message).arg(n);
            // Example: "The record cannot be deleted while other records refer to it (Cities of
            // this country: 3; Addresses in this country: 12)".
            throw ERowRefused(QStringLiteral("The record cannot be deleted while other records refer to it (%1)")
                                             .arg(parts.join(QStringLiteral("; "))));
        }
    }
}

// ---------------------------------------------------------------- account types in use, properties of owners and cards

namespace {

// Where the property values of owners or of cards live, and who may read and change them.
struct TPropertyTarget
{
    const char *Table;      // the values of each owner or card
    const char *KeyColumn;  // the owner's or card's key there
    const char *BaseTable;  // the owners or cards themselves (aliased B, keyed by KeyColumn)
    const char *Division;   // the department of a row of BaseTable B (owner's; a free card's own)
    int Bit;                // PROPERTY_TYPE bit of the properties that apply
    const char *ReadRights; // viewing
    const char *WriteRight; // changing
    // Used in messages; a plural is made by appending "s".
    const char *Noun;
};

const TPropertyTarget kOwnerProperties{.Table = "PEOPLE_PROPERTIES",
                                       .KeyColumn = "PEOPLE_ID",
                                       .BaseTable = "PEOPLE",
                                       .Division = "B.DIVISION_ID",
                                       .Bit = 4,
                                       .ReadRights = "CARD_SYSTEM_0035|CARD_SYSTEM_0036",
                                       .WriteRight = "CARD_SYSTEM_0036",
                                       .Noun = "owner"};
// A card's department is its owner's when the card has an owner row, otherwise the card's own
// DIVISION_ID; the expression is pasted into CheckTargets' SQL.
const TPropertyTarget kCardProperties{
    .Table = "CARD_PROPERTIES",
    .KeyColumn = "CARD_CODE",
    .BaseTable = "CARDS",
    .Division = "COALESCE((SELECT P.DIVISION_ID FROM PEOPLE P WHERE P.PEOPLE_ID = B.PEOPLE_ID), B.DIVISION_ID)",
    .Bit = 1,
    .ReadRights = "CARD_SYSTEM_0045|CARD_SYSTEM_0046",
    .WriteRight = "CARD_SYSTEM_0046",
    .Noun = "card"};

// Keys per statement: Firebird takes at most 1,500 values in one IN list.
constexpr int kKeysPerStatement = 500;

bool IsNullVariant(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// The keys of a variant array of whole numbers, each once, in the order given.
QList<qint64> KeyList(const QVariant &arg, const char *noun)
{
    QList<qint64> keys;
    if (IsNullVariant(arg))
        return keys;
    if (arg.typeId() != QMetaType::QVariantList)
        throw ERemoteError(reBadArguments, QStringLiteral("The %1 keys must be an array").arg(QLatin1String(noun)));
    QSet<qint64> seen;
    for (const QVariant &v : arg.toList()) {
        if (!IsIntegerVariant(v))
            throw ERemoteError(reBadArguments,
                               QStringLiteral("Each %1 key must be a whole number").arg(QLatin1String(noun)));
        if (!seen.contains(v.toLongLong())) {
            seen.insert(v.toLongLong());
            keys << v.toLongLong();
        }
    }
    return keys;
}

QString Marks(qsizetype n)
{
    // n = 3 gives "?, ?, ?"; n = 0 gives an empty string.
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1String(", "));
}

QVariantList Values(const QList<qint64> &keys)
{
    QVariantList out;
    for (qint64 k : keys)
        out << k;
    return out;
}

// The rights of the department kind hold only where the installation has a department.
void RequireTargetRight(bool holds, const QString &needed, qint64 division)
{
    // The right is checked first; then a department of 0 or less refuses, since no key can belong
    // to it.
    if (!holds)
        Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(needed));
    if (division <= 0)
        Denied(QStringLiteral("Access is denied: this installation has no department"));
}

// Every key names an owner (a card) of the installation's department.
void CheckTargets(QSqlDatabase db, const TPropertyTarget &t, const QList<qint64> &keys, qint64 division)
{
    // Keys go in chunks of kKeysPerStatement: 1,200 keys make statements of 500, 500 and 200; no
    // keys run no statement.
    for (qsizetype at = 0; at < keys.size(); at += kKeysPerStatement) {
        const QList<qint64> part = keys.mid(at, kKeysPerStatement);
        QSqlQuery q = Exec(db,
                           QStringLiteral("SELECT B.%1, %2 FROM %3 B WHERE B.%1 IN (%4)")
                               .arg(QLatin1String(t.KeyColumn), QLatin1String(t.Division), QLatin1String(t.BaseTable),
                                    Marks(part.size())),
                           Values(part));
        QSet<qint64> found;
        while (q.next()) {
            found.insert(q.value(0).toLongLong());
            // A row with no department, or another one, is refused; the first such row found gives
            // the message.
            if (q.value(1).isNull() || q.value(1).toLongLong() != division)
                Denied(QStringLiteral("Access is denied: the %1 %2 belongs to another department")
                           .arg(QLatin1String(t.Noun))
                           .arg(q.value(0).toLongLong()));
        }
        // A key with no row in the base table is a bad argument, not an access refusal.
        for (qint64 k : part)
            if (!found.contains(k))
                throw ERemoteError(reBadArguments,
                                   QStringLiteral("There is no %1 %2").arg(QLatin1String(t.Noun)).arg(k));
    }
}

// Per property that applies: the value all the keys share, null where they
// differ, -1 where none has one.
QVariant ReadTargetProperties(QSqlDatabase db, const TPropertyTarget &t, const QList<qint64> &keys)
{
    QVariantList out;
    if (keys.isEmpty())
        return out;
    // Only live rows that have a value are counted; the counts from all chunks are added up.
    QHash<qint64, QHash<qint64, qint64>> counts; // property -> value -> how many keys have it
    for (qsizetype at = 0; at < keys.size(); at += kKeysPerStatement) {
        const QList<qint64> part = keys.mid(at, kKeysPerStatement);
        QSqlQuery q = Exec(
            db,
            QStringLiteral("SELECT PROPERTY_ID, PROPERTY_VALUE_ID, COUNT(*) FROM %1 WHERE DELETED = 0 "
                           "AND PROPERTY_VALUE_ID IS NOT NULL AND %2 IN (%3) GROUP BY PROPERTY_ID, PROPERTY_VALUE_ID")
                .arg(QLatin1String(t.Table), QLatin1String(t.KeyColumn), Marks(part.size())),
            Values(part));
        while (q.next())
            counts[q.value(0).toLongLong()][q.value(1).toLongLong()] += q.value(2).toLongLong();
    }
    // Every live property whose PROPERTY_TYPE has the target's bit gets an entry, ordered by NAME,
    // whether or not any key has a value.
    QSqlQuery p =
        Exec(db,
             QStringLiteral("SELECT PROPERTY_ID FROM PROPERTIES WHERE DELETED = 0 AND BIN_AND(PROPERTY_TYPE, ?) <> 0 "
                            "ORDER BY NAME"),
             {t.Bit});
    while (p.next()) {
        const qint64 property = p.value(0).toLongLong();
        const QHash<qint64, qint64> values = counts.value(property);
        QVariant shared;
        // Example with 3 keys: {10: 3} gives 10; {10: 2} gives null, since one key has no value;
        // {10: 2, 11: 1} gives null; no counts give -1.
        if (values.isEmpty())
            shared = qint64(-1);
        else if (values.size() == 1 && values.begin().value() == keys.size())
            shared = values.begin().key();
        out << QVariant(QVariantList{property, shared});
    }
    return out;
}

struct TPropertyChange
{
    qint64 Property;
    // A value ID, or -1 to remove the property's value.
    qint64 Value; // -1: none
};

// The pairs of a property set that change something; anything a dialog of
// this kind cannot have sent is refused.
QList<TPropertyChange> PropertyChanges(QSqlDatabase db, const TPropertyTarget &t, const QVariant &set)
{
    QList<TPropertyChange> out;
    if (IsNullVariant(set))
        return out;
    if (set.typeId() != QMetaType::QVariantList)
        throw ERemoteError(reBadArguments, QStringLiteral("The property values must be an array of pairs"));
    QSet<qint64> seen;
    for (const QVariant &item : set.toList()) {
        const QVariantList pair = item.toList();
        // toList of a non-list gives an empty list, but the typeId check refuses such an item
        // first.
        if (item.typeId() != QMetaType::QVariantList || pair.size() != 2 || !IsIntegerVariant(pair[0]) ||
            (!IsNullVariant(pair[1]) && !IsIntegerVariant(pair[1])))
            throw ERemoteError(reBadArguments, QStringLiteral("A property value is a pair of whole numbers"));
        const qint64 property = pair[0].toLongLong();
        if (seen.contains(property))
            throw ERemoteError(reBadArguments, QStringLiteral("The property %1 is given twice").arg(property));
        seen.insert(property);
        QSqlQuery p =
            Exec(db, QStringLiteral("SELECT PROPERTY_TYPE, DELETED FROM PROPERTIES WHERE PROPERTY_ID = ?"), {property});
        // The property must exist, be live, and carry the target's bit.
        if (!p.next() || p.value(1).toInt() != 0 || !(p.value(0).toLongLong() & t.Bit))
            throw ERemoteError(
                reBadArguments,
                QStringLiteral("The property %1 does not apply to %2s").arg(property).arg(QLatin1String(t.Noun)));
        // A null value leaves the property as it is, but the property itself has still been
        // checked.
        if (IsNullVariant(pair[1]))
            continue; // left as it is
        const qint64 value = pair[1].toLongLong();
        // Any value other than -1 must be a live value of that very property. Example: [[7, null],
        // [8, -1], [9, 21]] gives the changes (8, -1) and (9, 21) when 21 is a live value of
        // property 9.
        if (value != -1) {
            QSqlQuery v = Exec(db,
                               QStringLiteral("SELECT COUNT(*) FROM PROPERTY_VALUES WHERE PROPERTY_VALUE_ID = ? AND "
                                              "PROPERTY_ID = ? AND DELETED = 0"),
                               {value, property});
            if (!v.next() || v.value(0).toLongLong() == 0)
                throw ERemoteError(
                    reBadArguments,
                    QStringLiteral("The value %1 is not a value of the property %2").arg(value).arg(property));
        }
        out << TPropertyChange{property, value};
    }
    return out;
}

void WriteTargetProperties(QSqlDatabase db, const TPropertyTarget &t, const QList<qint64> &keys,
                           const QList<TPropertyChange> &changes)
{
    // One timestamp is used for every row the call writes.
    const QDateTime now = QDateTime::currentDateTime();
    const QString table = QLatin1String(t.Table), key = QLatin1String(t.KeyColumn);
    for (const TPropertyChange &c : changes)
        for (qsizetype at = 0; at < keys.size(); at += kKeysPerStatement) {
            const QList<qint64> part = keys.mid(at, kKeysPerStatement);
            const QString in = Marks(part.size());
            if (c.Value == -1) {
                // Removing marks live rows deleted instead of deleting them.
                Exec(db,
                     QStringLiteral("UPDATE %1 SET DELETED = 1, UPDATE_DATE = ? WHERE PROPERTY_ID = ? AND DELETED = 0 "
                                    "AND %2 IN (%3)")
                         .arg(table, key, in),
                     QVariantList{now, c.Property} + Values(part));
                continue;
            }
            // Rows that hold another value (or none) take it; keys without a row get one.
            Exec(db,
                 QStringLiteral(
                     "UPDATE %1 SET PROPERTY_VALUE_ID = ?, DELETED = 0, UPDATE_DATE = ? WHERE PROPERTY_ID = ? "
                     "AND (DELETED <> 0 OR PROPERTY_VALUE_ID IS DISTINCT FROM ?) AND %2 IN (%3)")
                     .arg(table, key, in),
                 QVariantList{c.Value, now, c.Property, c.Value} + Values(part));
            // Keys with no row at all for the property, live or deleted, get one; a deleted row
            // was already revived by the UPDATE above, so no second row is made. The CASTs tell
            // the engine the types of the marks in the select list. Example for keys [5, 6]:
            // values [property, value, now, 5, 6, property].
            Exec(db,
                 QStringLiteral(
                     "INSERT INTO %1 (%2, PROPERTY_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE) "
                     "SELECT B.%2, CAST(? AS BIGINT), CAST(? AS BIGINT), 0, CAST(? AS TIMESTAMP) FROM %4 B "
                     "WHERE B.%2 IN (%3) AND NOT EXISTS (SELECT 1 FROM %1 X WHERE X.%2 = B.%2 AND X.PROPERTY_ID = ?)")
                     .arg(table, key, in, QLatin1String(t.BaseTable)),
                 QVariantList{c.Property, c.Value, now} + Values(part) + QVariantList{c.Property});
        }
}

// Runs work in one transaction of the session's connection: committed when it
// returns, rolled back when it throws (or always, for reading).
template <class TWork> auto InTransaction(QSqlDatabase db, bool commit, TWork work)
{
    if (!db.transaction())
        throw ERemoteError(reServer, db.lastError().text());
    try {
        auto result = work();
        if (commit ? !db.commit() : !db.rollback())
            throw ERemoteError(reServer, db.lastError().text());
        return result;
    } catch (...) {
        db.rollback();
        throw;
    }
}

} // namespace

void TAppServerModule::RegisterAccountAndPropertyMethods()
{
    // Reading only: view-only users may ask too.
    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_Account_Used"), {ArgIn(TArgKind::Int64)}, [this](TSession &s, QVariantList &a) {
            if (!HoldsAny(SessionRights(s), QStringLiteral("CARD_SYSTEM_0023")))
                Denied(QStringLiteral("Access is denied: the right CARD_SYSTEM_0023 is missing"));
            // The select from the one-row RDB$DATABASE gives 1 when any account has the type and 0
            // otherwise.
            QSqlQuery q = Exec(Connection(s),
                               QStringLiteral("SELECT COUNT(*) FROM RDB$DATABASE WHERE EXISTS "
                                              "(SELECT 1 FROM PEOPLE_ACCOUNTS WHERE ACCOUNT_TYPE_ID = ?)"),
                               {a[0].toLongLong()});
            return QVariant(q.next() && q.value(0).toLongLong() > 0);
        });
    // Registers CS_Get_Properties_For_Peoples, CS_Set_Properties_For_Peoples and the same pair for
    // Cards.
    for (const TPropertyTarget *t : {&kOwnerProperties, &kCardProperties}) {
        const QString kind = t == &kOwnerProperties ? QStringLiteral("Peoples") : QStringLiteral("Cards");
        m_registry.RegisterMethod(QStringLiteral("CS_Get_Properties_For_") + kind, {ArgIn(TArgKind::Variant, true)},
                                  [this, t](TSession &s, QVariantList &a) {
                                      const QList<qint64> keys = KeyList(a[0], t->Noun);
                                      QSqlDatabase db = Connection(s);
                                      // Reading runs in a transaction that is rolled back, so all
                                      // checks and reads see one snapshot; any of the read rights
                                      // is enough.
                                      return InTransaction(db, false, [&] {
                                          const qint64 division = InstallationDivision(db);
                                          const QString needed = QLatin1String(t->ReadRights);
                                          RequireTargetRight(HoldsAny(SessionRights(s), needed), needed, division);
                                          CheckTargets(db, *t, keys, division);
                                          return ReadTargetProperties(db, *t, keys);
                                      });
                                  });
        m_registry.RegisterMethod(QStringLiteral("CS_Set_Properties_For_") + kind,
                                  {ArgIn(TArgKind::Variant, true), ArgIn(TArgKind::Variant, true)},
                                  [this, t](TSession &s, QVariantList &a) {
                                      const QList<qint64> keys = KeyList(a[0], t->Noun);
                                      const QSet<QString> rights = SessionRights(s);
                                      // View-only is refused before attaching.
                                      if (rights.contains(kRightViewOnly))
                                          Denied(QStringLiteral("Access is denied: the user may only view data"));
                                      QSqlDatabase db = Connection(s);
                                      // Department, right, property changes and targets are all
                                      // checked before the first write, and any failure rolls back
                                      // every chunk. The single write right is needed exactly, not
                                      // as alternatives.
                                      const int changed = InTransaction(db, true, [&] {
                                          const qint64 division = InstallationDivision(db);
                                          const QString needed = QLatin1String(t->WriteRight);
                                          RequireTargetRight(rights.contains(needed), needed, division);
                                          const QList<TPropertyChange> changes = PropertyChanges(db, *t, a[1]);
                                          CheckTargets(db, *t, keys, division);
                                          WriteTargetProperties(db, *t, keys, changes);
                                          return int(changes.size());
                                      });
                                      // changed counts property changes, not rows; nothing is
                                      // logged when nothing was asked to change or there were no
                                      // keys.
                                      if (changed > 0 && !keys.isEmpty())
                                          WriteLog(m_log, 2,
                                                   QStringLiteral("User %1 set %2 properties of %3 %4s")
                                                       .arg(s.UserId().value_or(0))
                                                       .arg(changed)
                                                       .arg(keys.size())
                                                       .arg(QLatin1String(t->Noun)));
                                      return QVariant(true);
                                  });
    }
}

void TAppServerModule::CheckAccountTypeRow(TSession &session, const TProviderDef &def, TUpdateStatus status,
                                           const QVariant &key, const QVariantMap &stored, const QVariantMap &newValues)
{
    // Only modifications through AccountTypesDSP are checked.
    if (status != usModified || def.Name.compare(QLatin1String("AccountTypesDSP"), Qt::CaseInsensitive) != 0)
        return;
    // The class of a type that accounts already have stays.
    const QVariant newClass = newValues.value(QStringLiteral("ACCOUNT_CLASS"));
    // A class not sent, or sent equal to the stored one (compared as integers, NULL as 0), passes
    // without a query.
    if (!newValues.contains(QStringLiteral("ACCOUNT_CLASS")) ||
        newClass.toLongLong() == stored.value(QStringLiteral("ACCOUNT_CLASS")).toLongLong())
        return;
    // Any PEOPLE_ACCOUNTS row of the type counts, whether or not it is marked deleted.
    QSqlQuery q = Exec(Connection(session),
                       QStringLiteral("SELECT COUNT(*) FROM RDB$DATABASE WHERE EXISTS "
                                      "(SELECT 1 FROM PEOPLE_ACCOUNTS WHERE ACCOUNT_TYPE_ID = ?)"),
                       {key.toLongLong()});
    if (q.next() && q.value(0).toLongLong() > 0)
        throw ERowRefused(QStringLiteral("The class of an account type that accounts already have cannot change"));
}

void TAppServerModule::CheckContractRow(TSession &session, const TProviderDef &def, TUpdateStatus status,
                                        const QVariant &key, const QVariantMap &stored, const QVariantMap &newValues)
{
    if (def.Name.compare(QLatin1String("PeopleContractsQ"), Qt::CaseInsensitive) != 0)
        return;
    const auto isNull = [](const QVariant &v) { return !v.isValid() || v.isNull(); };
    const QString signatureField = QStringLiteral("SIGNATURE"), bodyField = QStringLiteral("DOC_BODY");
    const QVariant signature = newValues.value(signatureField), body = newValues.value(bodyField);
    const bool touches = newValues.contains(signatureField) || newValues.contains(bodyField);
    bool sealed = false;
    // A contract is sealed once it has a signature or a document. Inserted rows have nothing
    // stored, so they are never treated as sealed.
    if (status == usModified || status == usDeleted) {
        sealed = !isNull(stored.value(signatureField));
        if (!sealed) {
            // The document is a blob: the stored row's values leave it out.
            QSqlQuery q = Exec(Connection(session),
                               QStringLiteral("SELECT COUNT(*) FROM CONTRACTS WHERE CONTRACT_ID = ? AND DOC_BODY IS NOT NULL"),
                               {key.toLongLong()});
            sealed = q.next() && q.value(0).toLongLong() > 0;
        }
    }
    // A sealed contract cannot be deleted and cannot have its signature or document sent, even
    // unchanged.
    if (sealed && (touches || status == usDeleted))
        throw ERowRefused(QStringLiteral("The contract is sealed already: its signature and document cannot change"));
    // Sealing stores the signature time and the document together.
    if (touches && (!isNull(signature) || !isNull(body)) && (isNull(signature) || isNull(body)))
        throw ERowRefused(QStringLiteral("A contract is sealed with its signature time and its document together"));
}
