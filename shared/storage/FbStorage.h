#pragma once
// Storage of the servers: Firebird, embedded below the install root by default (a private configuration and lock folder, nothing in /etc
// changes) or a Firebird server when the database name names a host.

#include <QSqlDatabase>
#include <QString>

#include <ibase.h>

#include <memory>

struct TStorageSettings
{
    QString Root;         // install root, with a trailing '/'
    QString DatabaseName; // empty: <root>/Data/CARDS.FDB; "host:path": a Firebird server
    QString User = QStringLiteral("SYSDBA");
    QString Password;     // not used by the embedded engine
};

namespace FbStorage {

// The messages of a status vector of the engine's C interface, joined by "; ".
QString StatusText(const ISC_STATUS *status);

// The file or "host:path" the settings name.
QString DatabasePath(const TStorageSettings &s);
bool IsEmbedded(const TStorageSettings &s);

// Lays out <root>/Data/firebird (configuration, plug-in links, lock folder)
// and points the client library at it. Must run before the first connection.
bool PrepareEmbedded(const QString &root, QString *error);

// Creates a database and runs the schema script in it (statements separated
// by lines holding only ";;").
bool CreateDatabase(const TStorageSettings &s, const QString &schemaSql, QString *error);

// A connection of this thread under the given name (opened when new).
bool OpenConnection(const TStorageSettings &s, const QString &connectionName, QSqlDatabase &db, QString *error);
void CloseConnection(const QString &connectionName);

// Stops the statement running on a connection once it has run longer than a
// limit (Firebird 3 has no statement time-out of its own); the statement then
// fails with a cancel error.
class TStatementTimer
{
public:
    TStatementTimer(QSqlDatabase db, int milliseconds);
    ~TStatementTimer();
    TStatementTimer(const TStatementTimer &) = delete;
    TStatementTimer &operator=(const TStatementTimer &) = delete;
    bool Fired() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> d;
};

QStringList SplitScript(const QString &script);

// Renames a finished file into place; fails, leaving both, when to exists.
bool MoveIntoPlace(const QString &from, const QString &to, QString *error);

// Drops a database (one this program made and that must not stay).
bool DropDatabase(const TStorageSettings &s, QString *error);

} // namespace FbStorage
