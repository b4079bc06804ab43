/*
 * Sets up, creates, opens and drops Firebird databases, renames finished files into place and
 * cancels statements that run too long. DatabasePath and IsEmbedded decide from the settings
 * whether a file is used through the engine in this process or a server is reached. For a file,
 * PrepareEmbedded lays out the private configuration folder and sets the environment before the
 * first connection. CreateDatabase makes the database through the engine's C interface, then runs
 * the schema script, split by SplitScript, over a Qt connection from OpenConnection; connections
 * are registered by name and released with CloseConnection. TStatementTimer's watcher thread
 * cancels the connection's statement once a limit passes.
 */
#include "FbStorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace FbStorage {

QString StatusText(const ISC_STATUS *status)
{
    QString text;
    char buf[512];
    const ISC_STATUS *p = status;
    // fb_interpret writes one message into buf and advances p to the next part of the status
    // vector; the loop stops when it returns 0, so an error with its cause reads "first; second".
    while (fb_interpret(buf, sizeof(buf), &p) > 0) {
        if (!text.isEmpty())
            text += QLatin1String("; ");
        text += QString::fromLocal8Bit(buf);
    }
    return text;
}

namespace {

// Folder of the system's Firebird 3 files that PrepareEmbedded links into the private folder.
const char *const kFirebirdLib = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

bool LinkOrCopy(const QString &from, const QString &to, QString *error)
{
    // An existing target, or a dangling link, is kept as it is, so later starts reuse earlier
    // links; otherwise a symbolic link is tried first and a copy only when linking fails.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
        return true;
    if (QFile::link(from, to) || QFile::copy(from, to))
        return true;
    if (error)
        *error = QStringLiteral("Cannot link \"%1\" to \"%2\"").arg(from, to);
    return false;
}

} // namespace

QString DatabasePath(const TStorageSettings &s)
{
    // The name is trimmed. An empty one falls back to the root: Root "/opt/cards/" gives
    // "/opt/cards/Data/CARDS.FDB", which relies on Root's trailing '/'.
    if (!s.DatabaseName.trimmed().isEmpty())
        return s.DatabaseName.trimmed();
    return s.Root + QStringLiteral("Data/CARDS.FDB");
}

bool IsEmbedded(const TStorageSettings &s)
{
    // "/srv/cards.fdb" starts with '/' and is a file; "dbhost:/srv/cards.fdb" holds a ':' and
    // names a server; "cards.fdb" holds none and is a file.
    const QString path = DatabasePath(s);
    // A server: "host:path", "host/port:path" or "inet://host/path"; a file: "/path".
    return path.startsWith(QLatin1Char('/')) || !path.contains(QLatin1Char(':'));
}

bool PrepareEmbedded(const QString &root, QString *error)
{
    const QString dir = root + QStringLiteral("Data/firebird");
    // mkpath also makes Data/firebird itself, and succeeds when both already exist.
    if (!QDir().mkpath(dir + QStringLiteral("/lock"))) {
        if (error)
            *error = QStringLiteral("Cannot create \"%1\"").arg(dir);
        return false;
    }
    const QString lib = QString::fromLatin1(kFirebirdLib);
    if (!LinkOrCopy(lib + QStringLiteral("/plugins"), dir + QStringLiteral("/plugins"), error) ||
        !LinkOrCopy(lib + QStringLiteral("/intl"), dir + QStringLiteral("/intl"), error) ||
        !LinkOrCopy(lib + QStringLiteral("/firebird.msg"), dir + QStringLiteral("/firebird.msg"), error) ||
        !LinkOrCopy(lib + QStringLiteral("/plugins.conf"), dir + QStringLiteral("/plugins.conf"), error))
        return false;
    QFile conf(dir + QStringLiteral("/firebird.conf"));
    // Truncate rewrites firebird.conf on every call, so its contents always match the lines below.
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = QStringLiteral("Cannot write \"%1\"").arg(conf.fileName());
        return false;
    }
    // The engine in this process only; a server name in the database path goes remote.
    conf.write("Providers = Engine12, Remote\n"
               "ServerMode = SuperClassic\n"
               "UdfAccess = None\n"
               "ExternalFileAccess = None\n");
    conf.close();
    qputenv("FIREBIRD", QFile::encodeName(dir));
    qputenv("FIREBIRD_LOCK", QFile::encodeName(dir + QStringLiteral("/lock")));
    // The lock folder doubles as the engine's temporary folder.
    qputenv("FIREBIRD_TMP", QFile::encodeName(dir + QStringLiteral("/lock")));
    return true;
}

QStringList SplitScript(const QString &script)
{
    QStringList out;
    QString current;
    // A statement ends at a line holding only ";;" (surrounding spaces allowed). Empty statements
    // are dropped and a last one without ";;" is kept: "A\n;;\n;;\nB" gives "A" and "B", each
    // trimmed.
    for (const QString &line : script.split(QLatin1Char('\n'))) {
        if (line.trimmed() == QLatin1String(";;")) {
            if (!current.trimmed().isEmpty())
                out << current.trimmed();
            current.clear();
        } else {
            current += line + QLatin1Char('\n');
        }
    }
    if (!current.trimmed().isEmpty())
        out << current.trimmed();
    return out;
}

bool CreateDatabase(const TStorageSettings &s, const QString &schemaSql, QString *error)
{
    const QString path = DatabasePath(s);
    // mkpath's result is not checked; a missing folder shows up as the CREATE DATABASE error
    // below.
    if (IsEmbedded(s))
        QDir().mkpath(QFileInfo(path).absolutePath());
    // CREATE DATABASE runs without an attachment; the path is quoted with doubled quotes.
    QString escaped = path;
    // Each ' is doubled inside the quoted literals, e.g. a'b becomes a''b; the user and password
    // get the same treatment.
    escaped.replace(QLatin1Char('\''), QLatin1String("''"));
    QString user = s.User;
    user.replace(QLatin1Char('\''), QLatin1String("''"));
    QString sql = QStringLiteral("CREATE DATABASE '%1' USER '%2'").arg(escaped, user);
    if (!IsEmbedded(s) && !s.Password.isEmpty()) {
        QString pw = s.Password;
        pw.replace(QLatin1Char('\''), QLatin1String("''"));
        sql += QStringLiteral(" PASSWORD '%1'").arg(pw);
    }
    sql += QStringLiteral(" PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8");
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    const QByteArray utf8 = sql.toUtf8();
    // Both handles start at 0 and the statement runs in dialect 3; on success db is left attached
    // to the new database. That attachment is detached at once, and the schema runs over a Qt
    // connection instead.
    if (isc_dsql_execute_immediate(status, &db, &tr, 0, utf8.constData(), 3, nullptr)) {
        if (error)
            *error = QStringLiteral("Cannot create the database \"%1\": %2").arg(path, StatusText(status));
        return false;
    }
    isc_detach_database(status, &db);

    const QString name = QStringLiteral("cs_create");
    {
        QSqlDatabase conn;
        if (!OpenConnection(s, name, conn, error))
            return false;
        for (const QString &stmt : SplitScript(schemaSql)) {
            QSqlQuery q(conn);
            // The first failing statement stops the script; it is reported with its first 200
            // characters, and the database stays created for the caller to remove.
            if (!q.exec(stmt)) {
                if (error)
                    *error = QStringLiteral("Schema statement failed: %1\n%2").arg(q.lastError().text(), stmt.left(200));
                conn.close();
                CloseConnection(name);
                return false;
            }
        }
        // conn is closed and leaves scope before CloseConnection, so no handle to the connection
        // remains when it is removed.
        conn.close();
    }
    CloseConnection(name);
    return true;
}

bool OpenConnection(const TStorageSettings &s, const QString &connectionName, QSqlDatabase &db, QString *error)
{
    // A registered name is reused: an open connection is handed back as it is, with the settings
    // not applied, and a closed one is reopened with the current settings.
    if (QSqlDatabase::contains(connectionName)) {
        db = QSqlDatabase::database(connectionName, false);
        if (db.isOpen())
            return true;
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), connectionName);
    }
    db.setDatabaseName(DatabasePath(s));
    db.setUserName(s.User);
    if (!IsEmbedded(s))
        db.setPassword(s.Password);
    // The connection's character set is UTF8, matching the default CreateDatabase gives each
    // database.
    db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    if (!db.open()) {
        if (error)
            *error = QStringLiteral("Cannot open the database \"%1\": %2").arg(DatabasePath(s), db.lastError().text());
        return false;
    }
    return true;
}

void CloseConnection(const QString &connectionName)
{
    {
        // The copy lives in its own scope, so it is gone before removeDatabase, which complains
        // while any QSqlDatabase still refers to the connection. An unknown name gives an invalid
        // handle, and the name is then only removed.
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

// Shared by the timer and its watcher thread: Mutex guards Finished, which the destructor sets.
// Fired is atomic, so Fired() reads it without the lock. Handle is the attachment the watcher
// cancels.
struct TStatementTimer::TImpl
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    std::atomic<bool> Fired{false};
    isc_db_handle Handle = 0;
    std::thread Watch;
};

TStatementTimer::TStatementTimer(QSqlDatabase db, int milliseconds) : d(std::make_unique<TImpl>())
{
    // The QIBASE driver hands out its isc_db_handle in a QVariant. When there is none, when it has
    // another type or when the limit is 0 or less, no thread starts and the timer never fires.
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    if (!h.isValid() || h.metaType() != QMetaType::fromType<isc_db_handle>() || milliseconds <= 0)
        return;
    d->Handle = *static_cast<const isc_db_handle *>(h.constData());
    // The thread keeps a raw pointer to TImpl, which stays valid because the destructor joins the
    // thread before d is released. wait_for returns true when Finished was set within the limit,
    // and the thread then ends without cancelling.
    d->Watch = std::thread([impl = d.get(), milliseconds] {
        std::unique_lock lock(impl->Mutex);
        if (impl->Done.wait_for(lock, std::chrono::milliseconds(milliseconds), [impl] { return impl->Finished; }))
            return;
        ISC_STATUS_ARRAY status{};
        // The flag is set before the cancel, so a statement that fails from it already finds
        // Fired() true.
        impl->Fired = true;
        fb_cancel_operation(status, &impl->Handle, fb_cancel_raise);
    });
}

TStatementTimer::~TStatementTimer()
{
    {
        // Finished is set under the lock, so the watcher's predicate sees it even when the notify
        // comes before the watcher waits; the watcher then returns at once instead of waiting out
        // the limit.
        std::lock_guard lock(d->Mutex);
        d->Finished = true;
    }
    d->Done.notify_all();
    if (d->Watch.joinable())
        d->Watch.join();
}

bool TStatementTimer::Fired() const
{
    // True only when the limit ran out before the timer was destroyed.
    return d->Fired;
}

// A hard link gives the file its new name, and the old name is then unlinked, whose result is not
// checked. Both names must be on one file system for link() to work, which holds for the names
// made beside their targets. When to is taken, strerror gives the errno text, such as "File
// exists".
bool MoveIntoPlace(const QString &from, const QString &to, QString *error)
{
    // link() never replaces: whatever appeared under the name meanwhile stays.
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (error)
            *error = QStringLiteral("Cannot rename \"%1\" to \"%2\": %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::unlink(QFile::encodeName(from).constData());
    return true;
}

bool DropDatabase(const TStorageSettings &s, QString *error)
{
    const QByteArray path = DatabasePath(s).toUtf8();
    const QByteArray user = s.User.toUtf8();
    const QByteArray password = s.Password.toUtf8();
    QByteArray dpb;
    // The parameter buffer is a version byte followed by entries of tag, one length byte and
    // value: user SYSDBA gives the tag, 6, then "SYSDBA". One byte holds at most 255, so longer
    // values are cut to 255 bytes.
    dpb.append(char(isc_dpb_version1));
    auto add = [&dpb](char tag, const QByteArray &value) {
        dpb.append(tag);
        dpb.append(char(std::min<qsizetype>(value.size(), 255)));
        dpb.append(value.left(255));
    };
    add(char(isc_dpb_user_name), user);
    if (!IsEmbedded(s) && !password.isEmpty())
        add(char(isc_dpb_password), password);
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    // The drop runs only after the attachment succeeded, and it removes the database and releases
    // db; when either call fails, an attachment that was made is detached again.
    if (isc_attach_database(status, 0, path.constData(), &db, short(dpb.size()), dpb.constData()) ||
        isc_drop_database(status, &db)) {
        if (error)
            *error = QStringLiteral("Cannot drop \"%1\": %2").arg(DatabasePath(s), StatusText(status));
        if (db)
            isc_detach_database(status, &db);
        return false;
    }
    return true;
}

} // namespace FbStorage
