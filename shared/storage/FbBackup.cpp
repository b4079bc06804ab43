/*
 * Backs up and restores a Firebird database by running Firebird's gbak tool as a child process.
 * Run starts the tool from an argument list with a user and, for a server, a password in its
 * environment, then boils its merged output down to a short message. Backup has the tool write
 * under a free name beside the target and renames the file into place only after the tool
 * succeeded. Restore refuses an existing database, restores into a free name (embedded) or the
 * named server database, and checks the schema version of the result through
 * SchemaUpgrade::ReadVersion. On any failing step, Restore removes or drops what it made.
 */
#include "FbBackup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryFile>

namespace FbBackup {

namespace {

// Fixed path of the tool; Tool checks that it is executable before Backup or Restore runs it.
const QString kTool = QStringLiteral("/usr/bin/gbak");

// Runs the tool from an argument list (no shell). A server's password reaches
// it through its environment, never its command line, which others can read.
bool Run(const TStorageSettings &storage, const QStringList &arguments, QString &output)
{
    QProcess p;
    p.setProgram(kTool);
    QStringList args = arguments;
    // A blank or all-space user falls back to SYSDBA, the same default TStorageSettings gives.
    args << QStringLiteral("-user") << (storage.User.trimmed().isEmpty() ? QStringLiteral("SYSDBA") : storage.User.trimmed());
    p.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Any ISC_PASSWORD inherited from this process is taken out first, so the embedded engine, or
    // a server with no password in the settings, never gets one from the parent's environment.
    env.remove(QStringLiteral("ISC_PASSWORD"));
    if (!FbStorage::IsEmbedded(storage) && !storage.Password.isEmpty())
        env.insert(QStringLiteral("ISC_PASSWORD"), storage.Password);
    p.setProcessEnvironment(env);
    // Output and errors arrive as one stream, so error messages end up in the text kept below;
    // standard input is the null device, so the tool never waits for an answer.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted()) {
        output = p.errorString();
        return false;
    }
    // No time limit: a large backup or restore may run long, and this call blocks until the tool
    // ends.
    p.waitForFinished(-1);
    QStringList lines;
    // Empty lines are dropped, a leading "gbak:" is stripped and the closing "Exiting before
    // completion" line is skipped, leaving the lines that say what happened.
    for (const QString &line : QString::fromLocal8Bit(p.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString l = line.trimmed();
        if (l.startsWith(QLatin1String("gbak:")))
            l = l.mid(5).trimmed();
        if (!l.isEmpty() && !l.startsWith(QLatin1String("Exiting before completion")))
            lines << l;
    }
    output = lines.mid(std::max<qsizetype>(0, lines.size() - 6)).join(QLatin1String("; "));
    // Success only when the tool exited normally with code 0; a crash or a non-zero code is a
    // failure whatever the output says.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A name next to path that nothing uses yet (the tool makes the file itself).
QString FreeNameBeside(const QString &path, const QString &suffix)
{
    // The six X become random characters, e.g. "/srv/cards.fbk.k3Qz9a.part". Opening the file
    // proves the name unused, and auto-removal deletes it again when reserve goes out of scope.
    QTemporaryFile reserve(path + QStringLiteral(".XXXXXX") + suffix);
    reserve.setAutoRemove(true);
    if (!reserve.open())
        return QString();
    return reserve.fileName(); // removed when reserve goes
}

QString Seconds(const QElapsedTimer &t)
{
    // Milliseconds shown as seconds with one decimal: 12345 ms gives "12.3".
    return QString::number(t.elapsed() / 1000.0, 'f', 1);
}

} // namespace

QString Tool(QString *error)
{
    if (QFileInfo(kTool).isExecutable())
        return kTool;
    // error may be null; only then is no message written.
    if (error)
        *error = QStringLiteral("Firebird's backup tool %1 is missing (Debian package firebird3.0-utils)").arg(kTool);
    return QString();
}

bool Backup(const TStorageSettings &storage, const QString &file, const SchemaUpgrade::TLog &log, QString *error)
{
    if (Tool(error).isEmpty())
        return false;
    const QString target = QFileInfo(file).absoluteFilePath();
    const QString db = FbStorage::DatabasePath(storage);
    // exists() follows links, so a dangling symbolic link reports false; isSymLink catches it, so
    // nothing is ever written through an existing name.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        *error = QStringLiteral("\"%1\" exists: a backup never replaces a file; name a new one").arg(target);
        return false;
    }
    // Only an embedded database file can be checked here; a server path is left to the tool.
    if (FbStorage::IsEmbedded(storage) && !QFileInfo::exists(db)) {
        *error = QStringLiteral("The database \"%1\" does not exist").arg(db);
        return false;
    }
    // Backup makes no folders: the target's folder must already be there.
    if (!QFileInfo(QFileInfo(target).absolutePath()).isDir()) {
        *error = QStringLiteral("The folder of \"%1\" does not exist").arg(target);
        return false;
    }
    // Written under another name and renamed when complete: a backup that
    // stops half-way never looks like a whole one.
    const QString part = FreeNameBeside(target, QStringLiteral(".part"));
    if (part.isEmpty()) {
        *error = QStringLiteral("Cannot write in the folder of \"%1\"").arg(target);
        return false;
    }
    if (log)
        log(QStringLiteral("Backing up %1 to %2").arg(db, target));
    QElapsedTimer t;
    t.start();
    QString output;
    // -g: the backup reads without collecting garbage, so it costs serving sessions less.
    if (!Run(storage, {QStringLiteral("-b"), QStringLiteral("-g"), db, part}, output)) {
        // A failed run may leave a partial file under the .part name; it is removed so nothing
        // half-written stays.
        QFile::remove(part);
        *error = QStringLiteral("The backup of \"%1\" failed: %2").arg(db, output);
        return false;
    }
    // MoveIntoPlace fails when the target name appeared meanwhile; the finished backup under .part
    // is then removed rather than left under its temporary name.
    if (!FbStorage::MoveIntoPlace(part, target, error)) {
        QFile::remove(part);
        return false;
    }
    // The size is shown in MB with one decimal: 3,145,728 bytes gives "3.0".
    if (log)
        log(QStringLiteral("Backup of %1 written to %2 (%3 MB, %4 s)")
                .arg(db, target)
                .arg(QFileInfo(target).size() / (1024.0 * 1024.0), 0, 'f', 1)
                .arg(Seconds(t)));
    return true;
}

bool Restore(const TStorageSettings &storage, const TSchema &schema, const QString &file, const SchemaUpgrade::TLog &log,
             QString *error)
{
    if (Tool(error).isEmpty())
        return false;
    const QString source = QFileInfo(file).absoluteFilePath();
    const QFileInfo info(source);
    // isFile rejects folders and missing paths alike; isReadable requires that this process may
    // read it.
    if (!info.isFile() || !info.isReadable()) {
        *error = QStringLiteral("Cannot read the backup \"%1\"").arg(source);
        return false;
    }
    // An empty file is refused before the tool runs, with a plainer message than the tool would
    // give.
    if (info.size() == 0) {
        *error = QStringLiteral("\"%1\" is empty, not a backup; nothing was restored").arg(source);
        return false;
    }
    const QString target = FbStorage::DatabasePath(storage);
    const bool embedded = FbStorage::IsEmbedded(storage);
    // into starts as a copy of the settings. For an embedded database only its DatabaseName
    // changes; for a server it names the target itself, so the tool, the version check and discard
    // all go through into.
    TStorageSettings into = storage;
    if (embedded) {
        // Same dangling-link check as in Backup.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
            *error = QStringLiteral("The database \"%1\" exists: a restore never replaces a database. Stop the server "
                                    "and move it away, or restore into another one")
                         .arg(target);
            return false;
        }
        // Unlike Backup, the folder of an embedded database is created when missing.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            *error = QStringLiteral("Cannot create the folder of \"%1\"").arg(target);
            return false;
        }
        // Restored under another name and renamed once checked.
        into.DatabaseName = FreeNameBeside(target, QStringLiteral(".restoring"));
        if (into.DatabaseName.isEmpty()) {
            *error = QStringLiteral("Cannot write in the folder of \"%1\"").arg(target);
            return false;
        }
    } else {
        // A server database cannot be looked for as a file, so a connection is tried; if it opens,
        // the database exists and is refused. The reason for a failure is ignored: any failure to
        // open counts as absent.
        QSqlDatabase db;
        QString ignored;
        const QString probe = QStringLiteral("restore_probe");
        const bool exists = FbStorage::OpenConnection(storage, probe, db, &ignored);
        // The local handle is dropped before CloseConnection, so removeDatabase does not find the
        // connection still in use.
        db = QSqlDatabase();
        FbStorage::CloseConnection(probe);
        if (exists) {
            *error = QStringLiteral("The database \"%1\" exists: a restore never replaces a database").arg(target);
            return false;
        }
    }
    if (log)
        log(QStringLiteral("Restoring %1 into %2").arg(source, target));
    QElapsedTimer t;
    t.start();
    // discard undoes the restore: it removes the embedded file under its temporary name, or drops
    // the server database that into names.
    auto discard = [&] {
        if (embedded)
            QFile::remove(into.DatabaseName);
        else
            FbStorage::DropDatabase(into, nullptr);
    };
    QString output;
    // User and password come from the original settings, the target path from into. When the
    // output says "already exists", discard is skipped, so a server database that was there before
    // is never dropped.
    if (!Run(storage, {QStringLiteral("-c"), source, FbStorage::DatabasePath(into)}, output)) {
        // The tool refuses an existing database before it writes anything.
        if (!output.contains(QLatin1String("already exists")))
            discard();
        // The tool's words for the usual cases are no help to an administrator.
        QString why = output;
        // Two truncation messages and one not-a-backup message get plain wording; any other output
        // is passed on as the tool wrote it.
        if (output.contains(QLatin1String("Backup incomplete")) || output.contains(QLatin1String("Done with volume")))
            why = QStringLiteral("the file ends before the backup does (it is truncated)");
        else if (output.contains(QLatin1String("expected backup description record")))
            why = QStringLiteral("it is not a backup");
        *error = QStringLiteral("\"%1\" cannot be restored, nothing was created: %2").arg(source, why);
        return false;
    }
    // Only a backup of this schema, and not of a newer program, becomes the database.
    int version = 0;
    {
        // The restored database is opened under its own connection name. A failure to open it or
        // to read its version is reported as not a backup of this schema, replacing the open
        // error.
        QSqlDatabase db;
        const QString check = QStringLiteral("restore_check");
        bool ok = FbStorage::OpenConnection(into, check, db, error) && SchemaUpgrade::ReadVersion(db, schema, version, error);
        // A file at version 7 with schema.Latest() at 5 is refused; an older version than the
        // latest passes this check.
        if (ok && version > schema.Latest()) {
            *error = QStringLiteral("\"%1\" holds schema version %2, newer than this program's %3; nothing was restored")
                         .arg(source)
                         .arg(version)
                         .arg(schema.Latest());
            ok = false;
        } else if (!ok) {
            *error = QStringLiteral("\"%1\" is not a backup of a %2; nothing was restored").arg(source, schema.Title);
        }
        // The connection is closed and removed before discard runs, so this process holds no
        // attachment to the database it then removes or drops.
        db.close();
        db = QSqlDatabase();
        FbStorage::CloseConnection(check);
        if (!ok) {
            discard();
            return false;
        }
    }
    // Only the embedded file needs renaming; a server database was restored under its final name.
    if (embedded && !FbStorage::MoveIntoPlace(into.DatabaseName, target, error)) {
        discard();
        return false;
    }
    if (log)
        log(QStringLiteral("Restored %1 into %2 at schema version %3 (%4 s)").arg(source, target).arg(version).arg(Seconds(t)));
    return true;
}

} // namespace FbBackup
