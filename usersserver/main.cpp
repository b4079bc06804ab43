// users_server: users, passwords, rights and the holding structure, served
// over the message protocol with NTLM; administration from the command line.

#include "FbBackup.h"
#include "Log_File.h"
#include "UsersCommands.h"
#include "PlatformUtils.h"
#include "ServiceUnit.h"
#include "SharedUtils.h"
#include "UsersAdmin.h"
#include "UsersServer.h"
#include "UsersSettings.h"
#include "UsersStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <optional>

// Runs one of four modes: archive (backup or restore), --init, an administration option, or
// serving. Bad command lines handled here return 2; failures to prepare, archive, read the NTLM
// file or start return 1.
int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("users_server"));
    // --register / --unregister: the service unit of this installation, nothing else.
    if (const std::optional<int> rc =
            ServiceUnit::HandleRegistration(QStringLiteral("users_server"), app.arguments(), InstallRoot()))
        return *rc;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Users server: users, passwords, rights and the holding structure over the message protocol "
                       "with NTLM.\nWithout an administration option it serves; with one it does that on the database, "
                       "prints what it did, and exits."));
    parser.addHelpOption();
    // A relative directory is made absolute against the current folder at the SetInstallRoot call
    // below.
    const QCommandLineOption rootOpt(QStringLiteral("root"), QStringLiteral("Install root (default: parent of the program's folder)."),
                                     QStringLiteral("dir"));
    // The value is only checked after the database is prepared, so a bad port is reported after
    // any creation or upgrade.
    const QCommandLineOption portOpt(QStringLiteral("port"),
                                     QStringLiteral("TCP port (default: Auth_Server_Port of the Authorization settings, 9191; 0: any free port, printed)."),
                                     QStringLiteral("n"));
    // Having a default value, parser.value(listenOpt) gives an address even when the option is
    // absent.
    const QCommandLineOption listenOpt(QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                       QStringLiteral("addr"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption ntlmOpt(QStringLiteral("ntlm-user-file"),
                                     QStringLiteral("Credentials file (DOMAIN:user:password lines) the NTLM handshake is checked "
                                                    "against (default: NTLM_User_File of the Users_Server settings)."),
                                     QStringLiteral("file"));
    const QCommandLineOption timeoutOpt(QStringLiteral("request-timeout"),
                                        QStringLiteral("Seconds a request that has begun may take to arrive whole (default 30)."),
                                        QStringLiteral("s"));
    const QCommandLineOption initOpt(QStringLiteral("init"), QStringLiteral("Create the database when it is missing, then exit."));
    const QCommandLineOption backupOpt(QStringLiteral("backup"),
                                       QStringLiteral("Write a backup of the database into a new file (also while the server runs), then exit."),
                                       QStringLiteral("file"));
    const QCommandLineOption restoreOpt(QStringLiteral("restore"),
                                        QStringLiteral("Restore a backup into the database of the settings, which must not exist, then exit."),
                                        QStringLiteral("file"));
    parser.addOptions({rootOpt, portOpt, listenOpt, ntlmOpt, timeoutOpt, initOpt, backupOpt, restoreOpt});
    // Given the parser before process() runs, because process() rejects any option that was not
    // added by then.
    TUsersAdmin admin(parser);
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Everything is carried by options, so any positional argument ends the run with 2.
    if (!parser.positionalArguments().isEmpty()) {
        err << "users_server: unexpected argument \"" << parser.positionalArguments().constFirst() << "\" (see --help)\n";
        return 2;
    }
    // A nonzero result from the administration check becomes the exit code as it is.
    if (const int bad = admin.Check(err))
        return bad;

    // A server takes SIGTERM and SIGINT on one thread of its own: delivered to
    // any thread, they would interrupt the database engine's waits, and the
    // engine then never finishes its shutdown at exit. Blocked here, before
    // the engine starts its threads, so that they all inherit the mask.
    const bool archive = parser.isSet(backupOpt) || parser.isSet(restoreOpt);
    // Archive modes must stand alone. For example, "--backup a.fbk --init" or "--backup a
    // --restore b" exits with 2 before anything touches the database.
    if (archive && (admin.Requested() || parser.isSet(initOpt) || (parser.isSet(backupOpt) && parser.isSet(restoreOpt)))) {
        err << "users_server: --backup and --restore go alone (with --root)\n";
        return 2;
    }
    // Serving only when no mode option is given. Only then are the stop signals blocked, and this
    // happens before the root, settings and database are touched.
    const bool serving = !admin.Requested() && !parser.isSet(initOpt) && !archive;
    std::optional<Platform::TStopSignals> stopSignals;
    if (serving)
        stopSignals.emplace();

    // Must precede the first InstallRoot() call, which every path below builds on.
    if (parser.isSet(rootOpt))
        SetInstallRoot(QDir(parser.value(rootOpt)).absolutePath());
    const QString root = InstallRoot();
    QString error;
    TUsersServerSettings settings;
    // A failed load is printed but does not stop the run; it continues with whatever the settings
    // object holds.
    if (!UsersSettings::Load(root + QStringLiteral("Config/Config.xml"), settings, &error))
        err << "users_server: " << error << "\n";
    err.flush();

    QDir().mkpath(root + QStringLiteral("Logs"));
    // The size setting is multiplied by 1024, e.g. 512 gives 524288.
    TLogFile log(root + QStringLiteral("Logs/Users_Server.log"), settings.Log_Size * 1024, settings.Log_Level, 1, settings.Log_Count, false);

    // Unless the settings name a database, this is <root>/Data/USERS.FDB.
    const TStorageSettings storage = TUsersStore::WithDefaultDatabase(settings.Storage(root));
    const auto logLine = [&log](const QString &line) { LogLine(&log, 1, line); };
    if (archive) {
        // The database as it is: a backup comes before any upgrade, a restore makes a new one.
        const auto both = [&](const QString &line) {
            logLine(line);
            out << line << "\n";
            out.flush();
        };
        // The embedded engine is set up only for an embedded database. The && short-circuits, so a
        // failed setup skips the backup or restore and leaves its text in error. A restore is
        // given the schema to build the new database with.
        const bool ok = (!FbStorage::IsEmbedded(storage) || FbStorage::PrepareEmbedded(root, &error)) &&
                        (parser.isSet(backupOpt) ? FbBackup::Backup(storage, parser.value(backupOpt), both, &error)
                                                 : FbBackup::Restore(storage, TUsersStore::Schema(), parser.value(restoreOpt), both, &error));
        if (!ok) {
            err << "users_server: " << error << "\n";
            logLine(error);
            return 1;
        }
        return 0;
    }
    // Creates a missing database, upgrades an older one and refuses a newer one. --init,
    // administration and serving all pass through it.
    if (!TUsersStore::Prepare(storage, logLine, &error)) {
        err << "users_server: " << error << "\n";
        LogLine(&log, 1, error);
        return 1;
    }
    if (parser.isSet(initOpt))
        return 0;

    if (admin.Requested()) {
        // The administration run uses its own connection name on this thread only, and ends the
        // process with the run's result.
        TUsersStore store(storage, QStringLiteral("users_admin"));
        return admin.Run(store, &log, out, err);
    }

    // The settings port is used unless --port overrides it. Text such as "abc", or 70000, exits
    // with 2; 0 is accepted.
    int port = settings.Port;
    if (parser.isSet(portOpt)) {
        bool ok = false;
        port = parser.value(portOpt).toInt(&ok);
        if (!ok || port < 0 || port > 65535) {
            err << "users_server: bad port \"" << parser.value(portOpt) << "\"\n";
            return 2;
        }
    }
    TUsersServerOptions options;
    if (parser.isSet(timeoutOpt)) {
        bool ok = false;
        const int seconds = parser.value(timeoutOpt).toInt(&ok);
        // The timeout is converted to milliseconds: 30 becomes 30000.
        if (!ok || seconds < 1 || seconds > 3600) {
            err << "users_server: --request-timeout takes 1 to 3600 seconds\n";
            return 2;
        }
        options.RequestTimeoutMs = seconds * 1000;
    }

    // The NTLM acceptor reads the credentials it checks from this variable.
    const QString ntlmFile = parser.isSet(ntlmOpt) ? QFileInfo(parser.value(ntlmOpt)).absoluteFilePath() : settings.NtlmUserFilePath(root);
    if (!ntlmFile.isEmpty()) {
        // An unreadable file stops the server before it listens, instead of failing each handshake
        // later.
        if (!QFileInfo(ntlmFile).isReadable()) {
            err << "users_server: cannot read the NTLM user file \"" << ntlmFile << "\"\n";
            LogLine(&log, 1, QStringLiteral("Cannot read the NTLM user file \"%1\"").arg(ntlmFile));
            return 1;
        }
        // This replaces any NTLM_USER_FILE the process inherited.
        qputenv("NTLM_USER_FILE", QFile::encodeName(ntlmFile));
    } else if (qEnvironmentVariableIsEmpty("NTLM_USER_FILE")) {
        // Logged only when there is neither a file from the settings or option nor an inherited
        // variable.
        LogLine(&log, 1, QStringLiteral("No NTLM user file is set: handshakes are checked by winbind where the machine has it"));
    }

    TUsersServer server(storage, &log, options);
    // The port was already checked to lie within 0..65535, so the cast keeps its value. With 0,
    // server.Port() reports the port actually bound.
    if (!server.Start(parser.value(listenOpt), quint16(port))) {
        err << "users_server: " << server.LastError() << "\n";
        LogLine(&log, 1, server.LastError());
        return 1;
    }
    LogLine(&log, 1, QStringLiteral("Listening on %1:%2, database %3").arg(parser.value(listenOpt)).arg(server.Port()).arg(FbStorage::DatabasePath(storage)));
    out << "users_server listening on " << parser.value(listenOpt) << ":" << server.Port() << "\n";
    out.flush();

    // stopSignals is always set on this path, because every non-serving mode has returned above.
    // Serve waits for SIGTERM or SIGINT, and only then is the server stopped.
    stopSignals->Serve();
    server.Stop();
    LogLine(&log, 1, QStringLiteral("Stopped"));
    return 0;
}
