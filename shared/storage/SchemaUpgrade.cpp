/*
 * Brings a database's tables to the latest version a TSchema describes. ReadVersion reads the
 * highest value in the schema's version table. Upgrade opens a named connection and lets
 * UpgradeOpen run the first script on an empty server database; UpgradeOpen then applies the step
 * for version + 1, each in its own transaction, until the latest version is reached. The version
 * row is locked for each step, so servers starting together wait for each other instead of running
 * a step twice. For an embedded database, Prepare first lays out the engine's private folder; a
 * missing file is built complete under a ".new" name and renamed into place before upgrading.
 */
#include "SchemaUpgrade.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace SchemaUpgrade {

namespace {

// Connection name that Upgrade registers and removes again on every call.
const QString kConnection = QStringLiteral("schema_upgrade");

QString ErrorText(const QSqlQuery &q)
{
    const QSqlError e = q.lastError();
    // The engine's own message when there is one, otherwise Qt's full text.
    return e.databaseText().isEmpty() ? e.text() : e.databaseText();
}

bool HasTable(QSqlDatabase db, const QString &table, bool &has, QString *error)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"))) {
        *error = ErrorText(q);
        return false;
    }
    // Unquoted names are stored upper case in RDB$RELATIONS, so "schema_version" is looked for as
    // "SCHEMA_VERSION".
    q.addBindValue(table.toUpper());
    if (!q.exec() || !q.next()) {
        *error = ErrorText(q);
        return false;
    }
    has = q.value(0).toInt() > 0;
    return true;
}

bool IsEmpty(QSqlDatabase db, bool &empty, QString *error)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Counts user tables and views (system flag 0 or unset); any such relation makes empty false.
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0")) || !q.next()) {
        *error = ErrorText(q);
        return false;
    }
    empty = q.value(0).toInt() == 0;
    return true;
}

bool RunScript(QSqlDatabase db, const QString &script, QString *error)
{
    // Statements run in order inside whatever transaction the caller opened; the first failure
    // stops the script and reports the engine's text with the statement's first 200 characters.
    for (const QString &stmt : FbStorage::SplitScript(script)) {
        QSqlQuery q(db);
        if (!q.exec(stmt)) {
            *error = QStringLiteral("%1\n%2").arg(ErrorText(q), stmt.left(200));
            return false;
        }
    }
    return true;
}

// Takes the version row for this transaction, so that two servers starting
// at once on one database never run the same step twice. False: another
// process moved the version meanwhile (or holds it); read it again.
bool LockVersion(QSqlDatabase db, const TSchema &schema, int version)
{
    QSqlQuery q(db);
    // The no-op update matches only while the table still holds version; with exactly one row
    // affected, this transaction holds that row until it commits or rolls back. Any other count,
    // including several matching rows, is a refusal.
    if (!q.prepare(QStringLiteral("UPDATE %1 SET VERSION = VERSION WHERE VERSION = ?").arg(schema.VersionTable)))
        return false;
    q.addBindValue(version);
    return q.exec() && q.numRowsAffected() == 1;
}

// One step in one transaction: it is there whole or not at all.
bool RunStep(QSqlDatabase db, const TSchema &schema, const TSchemaStep &step, int from, bool &retry, QString *error)
{
    // retry becomes true only when the lock is refused; a failing script or version update is an
    // error of its own.
    retry = false;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    // The lock comes before the script, so a step never runs on a version another process has
    // moved meanwhile.
    if (!LockVersion(db, schema, from)) {
        db.rollback();
        retry = true;
        return false;
    }
    QString failure;
    if (!RunScript(db, step.Script, &failure)) {
        db.rollback();
        *error = failure;
        return false;
    }
    QSqlQuery q(db);
    // Every row of the version table gets the step's version, so ReadVersion's MAX returns it
    // after the commit.
    if (!q.prepare(QStringLiteral("UPDATE %1 SET VERSION = ?").arg(schema.VersionTable))) {
        *error = ErrorText(q);
        db.rollback();
        return false;
    }
    q.addBindValue(step.Version);
    if (!q.exec()) {
        *error = ErrorText(q);
        db.rollback();
        return false;
    }
    // The query is finished before the commit, releasing its statement within the transaction.
    q.finish();
    if (!db.commit()) {
        *error = db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

bool UpgradeOpen(QSqlDatabase db, const TStorageSettings &storage, const TSchema &schema, const TLog &log, QString *error)
{
    const QString path = FbStorage::DatabasePath(storage);
    bool has = false;
    if (!HasTable(db, schema.VersionTable, has, error))
        return false;
    if (!has) {
        bool empty = false;
        if (!IsEmpty(db, empty, error))
            return false;
        // Embedded databases are made complete before they get their name;
        // an empty one is a database made on a server for us.
        if (!empty || FbStorage::IsEmbedded(storage)) {
            *error = QStringLiteral("\"%1\" is not a %2: it has no schema version").arg(path, schema.Title);
            return false;
        }
        if (log)
            log(QStringLiteral("Creating the tables of the %1 in the empty database %2").arg(schema.Title, path));
        QString failure;
        if (!RunScript(db, schema.FirstScript, &failure)) {
            *error = QStringLiteral("Creating the tables of the %1 failed: %2").arg(schema.Title, failure);
            return false;
        }
    }
    const int latest = schema.Latest();
    // attempts counts only refused locks; successful steps do not use it up. At version 3 with
    // latest 5, step 4 runs, the loop reads 4, runs step 5, reads 5 and returns true.
    for (int attempts = 0;;) {
        int version = 0;
        if (!ReadVersion(db, schema, version, error))
            return false;
        if (version > latest) {
            *error = QStringLiteral("The %1 \"%2\" has schema version %3, newer than this program's %4: it was left "
                                    "untouched; run a newer program on it")
                         .arg(schema.Title, path)
                         .arg(version)
                         .arg(latest);
            return false;
        }
        if (version == latest)
            return true;
        const TSchemaStep *step = nullptr;
        // When two steps claim the same version, the last one in Steps wins; a gap in the numbers
        // stops the upgrade with the error below.
        for (const TSchemaStep &s : schema.Steps)
            if (s.Version == version + 1)
                step = &s;
        if (!step) {
            *error = QStringLiteral("The %1 \"%2\" has schema version %3, which this program has no upgrade from")
                         .arg(schema.Title, path)
                         .arg(version);
            return false;
        }
        if (log)
            log(QStringLiteral("Upgrading the %1 %2 to version %3: %4").arg(schema.Title, path).arg(step->Version).arg(step->Name));
        QElapsedTimer t;
        t.start();
        bool retry = false;
        QString failure;
        if (RunStep(db, schema, *step, version, retry, &failure)) {
            if (log)
                log(QStringLiteral("The %1 is at version %2 (%3 s)").arg(schema.Title).arg(step->Version).arg(t.elapsed() / 1000.0, 0, 'f', 1));
            continue;
        }
        // At most 99 waits of 200 ms, about 20 seconds, before the held lock is reported. Each
        // retry reads the version again, so a step that another server finished is not run a
        // second time.
        if (retry && ++attempts < 100) {
            // Another server is running this step: wait for it and read again.
            QThread::msleep(200);
            continue;
        }
        *error = QStringLiteral("Upgrade step %1 (%2) of the %3 \"%4\" failed; the database stays at version %5: %6")
                     .arg(step->Version)
                     .arg(step->Name, schema.Title, path)
                     .arg(version)
                     .arg(retry ? QStringLiteral("its version is held by another process") : failure);
        if (log)
            log(*error);
        return false;
    }
}

} // namespace

bool ReadVersion(QSqlDatabase db, const TSchema &schema, int &version, QString *error)
{
    bool has = false;
    if (!HasTable(db, schema.VersionTable, has, error))
        return false;
    if (!has) {
        *error = QStringLiteral("\"%1\" is not a %2: it has no schema version").arg(db.databaseName(), schema.Title);
        return false;
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // An empty version table gives a NULL maximum, which counts as having no version.
    if (!q.exec(QStringLiteral("SELECT MAX(VERSION) FROM %1").arg(schema.VersionTable)) || !q.next() || q.isNull(0)) {
        *error = QStringLiteral("\"%1\" has no schema version: %2").arg(db.databaseName(), ErrorText(q));
        return false;
    }
    version = q.value(0).toInt();
    return true;
}

// The inner scope ends db before CloseConnection; a failed open still reaches CloseConnection,
// which removes the name OpenConnection registered.
bool Upgrade(const TStorageSettings &storage, const TSchema &schema, const TLog &log, QString *error)
{
    bool ok = false;
    {
        QSqlDatabase db;
        if (FbStorage::OpenConnection(storage, kConnection, db, error)) {
            ok = UpgradeOpen(db, storage, schema, log, error);
            db.close();
        }
    }
    FbStorage::CloseConnection(kConnection);
    return ok;
}

bool Prepare(const TStorageSettings &storage, const TSchema &schema, const TLog &log, QString *error)
{
    // A server database is never created here: an empty one gets its tables in UpgradeOpen, and a
    // missing one fails to open.
    if (!FbStorage::IsEmbedded(storage))
        return Upgrade(storage, schema, log, error);
    // The private folder and its environment are set before this process opens any connection.
    if (!FbStorage::PrepareEmbedded(storage.Root, error))
        return false;
    const QString path = FbStorage::DatabasePath(storage);
    if (!QFileInfo::exists(path)) {
        // Made and brought to the latest version under another name, so a
        // start that fails half-way never leaves a database without its tables.
        if (log)
            log(QStringLiteral("Creating the %1 %2").arg(schema.Title, path));
        TStorageSettings fresh = storage;
        fresh.DatabaseName = path + QStringLiteral(".new");
        // Any file left under the ".new" name is removed first, since CREATE DATABASE refuses an
        // existing file.
        QFile::remove(fresh.DatabaseName);
        // The fresh database gets FirstScript, then every step through Upgrade; if either fails
        // the file is removed, and nothing appears under the real name.
        if (!FbStorage::CreateDatabase(fresh, schema.FirstScript, error) || !Upgrade(fresh, schema, log, error)) {
            QFile::remove(fresh.DatabaseName);
            return false;
        }
        // MoveIntoPlace refuses when the real name appeared meanwhile, and the fresh file is then
        // removed.
        if (!FbStorage::MoveIntoPlace(fresh.DatabaseName, path, error)) {
            QFile::remove(fresh.DatabaseName);
            return false;
        }
    }
    // For a database that already existed, this applies any missing steps; for one just renamed
    // into place, it only reads a version that is already the latest.
    return Upgrade(storage, schema, log, error);
}

} // namespace SchemaUpgrade
