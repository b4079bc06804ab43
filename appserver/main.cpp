// cs_server: the card system's application server.

#include "AppServerModule.h"
#include "CardSchema.h"
#include "FbBackup.h"
#include "DemoData.h"
#include "Log_File.h"
#include "PlatformUtils.h"
#include "QueryRunner.h"
#include "ServiceUnit.h"
#include "SharedUtils.h"
#include "cfg_Authorization.h"
#include "cfg_CardSystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/resource.h>

namespace {

// Up to the hard limit the system sets (the usual soft 1,024 ends a server at a few hundred connections).
void RaiseDescriptorLimit()
{
    // Raises only the soft limit, and only when it can be read and is below the hard one; if
    // setrlimit fails, the old limit stays and the server starts anyway.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char **argv)
{
    // Runs before the application object is built, so it comes ahead of anything Qt sets up for
    // the process.
    Platform::InitProcessEnvironment();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cs_server"));
    // A query worker started by the server itself: nothing else of the program runs.
    if (argc == 2 && std::strcmp(argv[1], QueryRunner::kWorkerSwitch) == 0)
        return QueryRunner::WorkerMain();
    // --register / --unregister: the service unit of this installation, nothing else.
    if (const std::optional<int> rc =
            ServiceUnit::HandleRegistration(QStringLiteral("cs_server"), app.arguments(), InstallRoot()))
        return *rc;

    // Options are parsed only after the query-worker and registration checks have returned.
    // Registration therefore sees the default install root, not --root.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Card system application server"));
    parser.addHelpOption();
    const QCommandLineOption rootOpt(QStringLiteral("root"), QStringLiteral("Install root (default: parent of the program's folder)."),
                                     QStringLiteral("dir"));
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("TCP port (default: Port of the client settings, 211)."),
                                     QStringLiteral("n"));
    // With the default, only clients on this machine can connect; another address has to be given
    // to serve the network.
    const QCommandLineOption listenOpt(QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                       QStringLiteral("addr"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption demoOpt(QStringLiteral("demo"),
                                     QStringLiteral("Fill the database with demo data and N owners, print the demo users' passwords once, and exit."),
                                     QStringLiteral("n"));
    const QCommandLineOption initOpt(QStringLiteral("init"), QStringLiteral("Create the database when it is missing, then exit."));
    const QCommandLineOption passwordsOpt(QStringLiteral("demo-passwords"),
                                          QStringLiteral("Give the demo users new passwords, print them once, and exit."));
    const QCommandLineOption clientConfigOpt(
        QStringLiteral("write-client-config"),
        QStringLiteral("Once listening, write the address and port into the client settings of Config.xml, so the "
                       "programs of this installation find the server."));
    // These defaults are strings and are checked later by the number lambda against each option's
    // range; a default outside that range would still be refused there.
    const QCommandLineOption maxConnOpt(QStringLiteral("max-connections"),
                                        QStringLiteral("Connections served at once; more are refused (default 500)."),
                                        QStringLiteral("n"), QStringLiteral("500"));
    const QCommandLineOption perAddressOpt(QStringLiteral("max-per-address"),
                                           QStringLiteral("Connections served at once from one address (default 64)."),
                                           QStringLiteral("n"), QStringLiteral("64"));
    const QCommandLineOption logonTimeoutOpt(QStringLiteral("logon-timeout"),
                                             QStringLiteral("Seconds a connection may wait between requests before it has "
                                                            "logged on (default 300)."),
                                             QStringLiteral("s"), QStringLiteral("300"));
    const QCommandLineOption frameTimeoutOpt(QStringLiteral("frame-timeout"),
                                             QStringLiteral("Seconds a request may take to arrive before log-on (default 30)."),
                                             QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption minFreeOpt(QStringLiteral("min-free-disk"),
                                        QStringLiteral("Megabytes the database's disk must have free for a new session "
                                                       "(default 64)."),
                                        QStringLiteral("mb"), QStringLiteral("64"));
    const QCommandLineOption queryPasswordOpt(QStringLiteral("query-password-file"),
                                              QStringLiteral("File holding the password of the database user CS_QUERY on a "
                                                             "Firebird server (the embedded engine needs none)."),
                                              QStringLiteral("file"));
    const QCommandLineOption backupOpt(QStringLiteral("backup"),
                                       QStringLiteral("Write a backup of the database into a new file (also while servers "
                                                      "run on it), then exit."),
                                       QStringLiteral("file"));
    const QCommandLineOption restoreOpt(QStringLiteral("restore"),
                                        QStringLiteral("Restore a backup into the database of the settings, which must not "
                                                       "exist, then exit."),
                                        QStringLiteral("file"));
    // Every option must be listed here; process() below ends the program itself on --help or on an
    // unknown option.
    parser.addOptions({rootOpt, portOpt, listenOpt, demoOpt, initOpt, passwordsOpt, clientConfigOpt, maxConnOpt,
                       perAddressOpt, logonTimeoutOpt, frameTimeoutOpt, minFreeOpt, queryPasswordOpt, backupOpt, restoreOpt});
    parser.process(app);
    // Exit codes follow one rule throughout: 2 for a bad command line, 1 for a failed run, 0 for
    // success.
    const bool archive = parser.isSet(backupOpt) || parser.isSet(restoreOpt);
    // Backup and restore may not be combined with each other or with the demo, init or password
    // runs. --root and the connection settings from Config.xml still apply to them.
    if (archive && (parser.isSet(demoOpt) || parser.isSet(initOpt) || parser.isSet(passwordsOpt) ||
                    (parser.isSet(backupOpt) && parser.isSet(restoreOpt)))) {
        std::fprintf(stderr, "cs_server: --backup and --restore go alone (with --root)\n");
        return 2;
    }
    // Serving: the stop signals go to a thread of their own, set up before the
    // database engine starts its threads (a one-off run keeps them as they are).
    std::optional<Platform::TStopSignals> stopSignals;
    // Only a serving run gets stop signals. Each one-off run returns before the Serve call at the
    // end, so stopSignals is always engaged when it is used there.
    if (!parser.isSet(demoOpt) && !parser.isSet(initOpt) && !parser.isSet(passwordsOpt) && !archive)
        stopSignals.emplace();

    // This must come before the InstallRoot call below, because every path that follows is built
    // from it.
    if (parser.isSet(rootOpt))
        SetInstallRoot(QDir(parser.value(rootOpt)).absolutePath());
    const QString root = InstallRoot();
    // The root is joined without a separator, so these paths depend on InstallRoot ending in one.
    const QString configFile = root + QStringLiteral("Config/Config.xml");
    QString error;
    // An unreadable or bad file is only reported. The run continues with whatever
    // CardSystemSettings already holds.
    if (!cfg_CardSystem::LoadConfig(configFile, &error))
        std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
    const TCardSystemSettings &cfg = cfg_CardSystem::CardSystemSettings;

    QDir().mkpath(root + QStringLiteral("Logs"));
    TLogFile log(root + QStringLiteral("Logs/CS_Server.log"), cfg.App_Server.Log_Size * 1024, cfg.App_Server.Log_Level, 1,
                 cfg.App_Server.Log_Count, false);
    // Names and texts from peers reach the log: no entry may forge another line.
    log.SetOneLinePerEntry(true);

    TStorageSettings storage;
    storage.Root = root;
    storage.DatabaseName = cfg.App_Server.InterBase.Database_Name;
    // An empty user name in the settings falls back to SYSDBA; the password is taken as given,
    // even if empty.
    storage.User = cfg.App_Server.InterBase.DB_User_Name.isEmpty() ? QStringLiteral("SYSDBA")
                                                                   : cfg.App_Server.InterBase.DB_User_Name;
    storage.Password = cfg.App_Server.InterBase.DB_Password;

    if (archive) {
        // The database as it is: a backup comes before any upgrade, a restore makes a new one.
        const auto both = [&log](const QString &line) {
            WriteLog(&log, 1, line);
            std::printf("%s\n", qPrintable(line));
            std::fflush(stdout);
        };
        // The embedded engine is prepared first, and a failure there skips the backup or restore.
        // A restore also gets the schema definition because it creates a new database.
        const bool ok = (!FbStorage::IsEmbedded(storage) || FbStorage::PrepareEmbedded(root, &error)) &&
                        (parser.isSet(backupOpt)
                             ? FbBackup::Backup(storage, parser.value(backupOpt), both, &error)
                             : FbBackup::Restore(storage, CardSchema::Definition(), parser.value(restoreOpt), both, &error));
        if (!ok) {
            std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
            WriteLog(&log, 1, error);
            return 1;
        }
        return 0;
    }

    TAppServerModule module(storage, &log);
    // Global_Connection_Enabled: users and rights come from the users server.
    {
        // A file that cannot be read was reported with the card-system settings.
        const QString cardSystemError = error;
        if (!cfg_Authorization::LoadConfig(configFile, &error) && error != cardSystemError)
            std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
    }
    module.SetAuthorization(cfg_Authorization::AuthorizationSettings);
    if (cfg_Authorization::AuthorizationSettings.Global_Connection_Enabled)
        WriteLog(&log, 1, QStringLiteral("Users are checked by the users server at %1:%2, object %3")
                              .arg(cfg_Authorization::AuthorizationSettings.Auth_Server_Address)
                              .arg(cfg_Authorization::AuthorizationSettings.Auth_Server_Port)
                              .arg(cfg_Authorization::AuthorizationSettings.Object_ID));
    // Opening the storage comes before init, demo, passwords and serving alike, and a failure ends
    // every one of them with exit code 1.
    if (!module.OpenStorage()) {
        std::fprintf(stderr, "cs_server: %s\n", qPrintable(module.LastError()));
        WriteLog(&log, 1, module.LastError());
        return 1;
    }

    // For --init, opening the storage above is the whole job; its help text says a missing
    // database is created.
    if (parser.isSet(initOpt))
        return 0;

    if (parser.isSet(demoOpt)) {
        bool ok = false;
        // Zero owners is accepted; a negative count or text that is not a number is a usage error.
        const qint64 owners = parser.value(demoOpt).toLongLong(&ok);
        if (!ok || owners < 0) {
            std::fprintf(stderr, "cs_server: --demo takes a number of owners\n");
            return 2;
        }
        if (!DemoData::Fill(module, owners, &error)) {
            std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }

    if (parser.isSet(passwordsOpt)) {
        if (!DemoData::NewPasswords(module, &error)) {
            std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }

    int port = cfg.App_Server_Client.Port;
    if (parser.isSet(portOpt)) {
        bool ok = false;
        port = parser.value(portOpt).toInt(&ok);
        // Port 0 passes this check. That is why the log line, the client settings and the printed
        // line below use server.Port() rather than port.
        if (!ok || port < 0 || port > 65535) {
            std::fprintf(stderr, "cs_server: bad port \"%s\"\n", qPrintable(parser.value(portOpt)));
            return 2;
        }
    }
    // QHostAddress parses only numeric IPv4 or IPv6 text; a host name gives a null address and is
    // refused.
    const QHostAddress address(parser.value(listenOpt));
    if (address.isNull()) {
        std::fprintf(stderr, "cs_server: bad address \"%s\"\n", qPrintable(parser.value(listenOpt)));
        return 2;
    }

    // On success it leaves the value in out; otherwise it names the option's first name. For
    // example, --logon-timeout 0 prints "--logon-timeout takes a number from 1 to 86400".
    auto number = [&](const QCommandLineOption &opt, qint64 min, qint64 max, qint64 &out) {
        bool ok = false;
        out = parser.value(opt).toLongLong(&ok);
        if (ok && out >= min && out <= max)
            return true;
        std::fprintf(stderr, "cs_server: --%s takes a number from %lld to %lld\n", qPrintable(opt.names().constFirst()),
                     min, max);
        return false;
    };
    qint64 maxConn = 0, perAddress = 0, logonTimeout = 0, frameTimeout = 0, minFree = 0;
    // Evaluation stops at the first bad option, so only that one is reported before exiting with
    // 2.
    if (!number(maxConnOpt, 1, 100000, maxConn) || !number(perAddressOpt, 1, 100000, perAddress) ||
        !number(logonTimeoutOpt, 1, 86400, logonTimeout) || !number(frameTimeoutOpt, 1, 3600, frameTimeout) ||
        !number(minFreeOpt, 0, qint64(1) << 40, minFree))
        return 2;
    module.SetMinFreeDisk(minFree * 1024 * 1024);
    if (parser.isSet(queryPasswordOpt)) {
        QFile f(parser.value(queryPasswordOpt));
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cs_server: cannot read \"%s\"\n", qPrintable(f.fileName()));
            return 2;
        }
        // Only the first line of the file is used, and it is trimmed, so a trailing newline or
        // spaces are not part of the password.
        module.SetQueryPassword(QString::fromUtf8(f.readLine()).trimmed());
    }
    // Each connection costs descriptors: take what the system allows.
    RaiseDescriptorLimit();

    // Registration fills the module's registry, which has to happen before the server below is
    // given that registry.
    module.Register();
    TRemoteServer server(module.Registry(), &log);
    TServerLimits limits;
    limits.MaxConnections = int(maxConn);
    limits.MaxPerAddress = int(perAddress);
    // Seconds become milliseconds here. The largest allowed value, 86,400 s, gives 86,400,000 ms,
    // which fits in an int.
    limits.LogonIdleMs = int(logonTimeout * 1000);
    limits.FrameMs = int(frameTimeout * 1000);
    // Before log-on a single request may be at most 256 × 1024 = 262,144 bytes.
    limits.MaxFrameBeforeLogon = 256 * 1024;
    server.SetLimits(limits);
    if (!server.Start(address, quint16(port))) {
        std::fprintf(stderr, "cs_server: %s\n", qPrintable(server.LastError()));
        WriteLog(&log, 1, server.LastError());
        return 1;
    }
    // This records the port actually bound, which differs from the requested one when port 0 was
    // asked for.
    WriteLog(&log, 1, QStringLiteral("Listening on %1:%2").arg(address.toString()).arg(server.Port()));
    if (parser.isSet(clientConfigOpt)) {
        // Load-modify-save of the file: the other sections stay as they are.
        TCardSystemSettings &settings = cfg_CardSystem::CardSystemSettings;
        // The file is read again just before saving, so only the client section changes. A load
        // error here is not reported, and the save still goes ahead.
        cfg_CardSystem::LoadConfig(configFile);
        settings.App_Server_Client.Connection_Type = 0;
        settings.App_Server_Client.Address = address.toString();
        settings.App_Server_Client.Port = server.Port();
        if (!cfg_CardSystem::SaveConfig(configFile, &error)) {
            std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
            WriteLog(&log, 1, error);
        }
    }
    // This goes to stdout and is flushed, so a process that launched the server can tell when it
    // is accepting connections.
    std::printf("cs_server listening on %s:%d\n", qPrintable(address.toString()), int(server.Port()));
    std::fflush(stdout);

    // This blocks until a stop signal arrives, and only then is the server stopped.
    stopSignals->Serve();
    if (!server.Stop()) {
        // A session still inside the engine: the process ends without waiting
        // for it; its transaction rolls back.
        WriteLog(&log, 1, QStringLiteral("Stopped; work still running was left to roll back"));
        // _Exit skips destructors and does not flush C stdio buffers, so pending output is flushed
        // by hand first.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    WriteLog(&log, 1, QStringLiteral("Stopped"));
    return 0;
}
