// cs_server: the card system's application server.

#include "AppServerModule.h"
#include "DemoData.h"
#include "Log_File.h"
#include "PlatformUtils.h"
#include "SharedUtils.h"
#include "cfg_Authorization.h"
#include "cfg_CardSystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <optional>

int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cs_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Card system application server"));
    parser.addHelpOption();
    const QCommandLineOption rootOpt(QStringLiteral("root"), QStringLiteral("Install root (default: parent of the program's folder)."),
                                     QStringLiteral("dir"));
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("TCP port (default: Port of the client settings, 211)."),
                                     QStringLiteral("n"));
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
    parser.addOptions({rootOpt, portOpt, listenOpt, demoOpt, initOpt, passwordsOpt, clientConfigOpt});
    parser.process(app);
    // Serving: the stop signals go to a thread of their own, set up before the
    // database engine starts its threads (a one-off run keeps them as they are).
    std::optional<Platform::TStopSignals> stopSignals;
    if (!parser.isSet(demoOpt) && !parser.isSet(initOpt) && !parser.isSet(passwordsOpt))
        stopSignals.emplace();

    if (parser.isSet(rootOpt))
        SetInstallRoot(QDir(parser.value(rootOpt)).absolutePath());
    const QString root = InstallRoot();
    const QString configFile = root + QStringLiteral("Config/Config.xml");
    QString error;
    if (!cfg_CardSystem::LoadConfig(configFile, &error))
        std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
    const TCardSystemSettings &cfg = cfg_CardSystem::CardSystemSettings;

    QDir().mkpath(root + QStringLiteral("Logs"));
    TLogFile log(root + QStringLiteral("Logs/CS_Server.log"), cfg.App_Server.Log_Size * 1024, cfg.App_Server.Log_Level, 1,
                 cfg.App_Server.Log_Count, false);

    TStorageSettings storage;
    storage.Root = root;
    storage.DatabaseName = cfg.App_Server.InterBase.Database_Name;
    storage.User = cfg.App_Server.InterBase.DB_User_Name.isEmpty() ? QStringLiteral("SYSDBA")
                                                                   : cfg.App_Server.InterBase.DB_User_Name;
    storage.Password = cfg.App_Server.InterBase.DB_Password;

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
    if (!module.OpenStorage()) {
        std::fprintf(stderr, "cs_server: %s\n", qPrintable(module.LastError()));
        WriteLog(&log, 1, module.LastError());
        return 1;
    }

    if (parser.isSet(initOpt))
        return 0;

    if (parser.isSet(demoOpt)) {
        bool ok = false;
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
        if (!ok || port < 0 || port > 65535) {
            std::fprintf(stderr, "cs_server: bad port \"%s\"\n", qPrintable(parser.value(portOpt)));
            return 2;
        }
    }
    const QHostAddress address(parser.value(listenOpt));
    if (address.isNull()) {
        std::fprintf(stderr, "cs_server: bad address \"%s\"\n", qPrintable(parser.value(listenOpt)));
        return 2;
    }

    module.Register();
    TRemoteServer server(module.Registry(), &log);
    if (!server.Start(address, quint16(port))) {
        std::fprintf(stderr, "cs_server: %s\n", qPrintable(server.LastError()));
        WriteLog(&log, 1, server.LastError());
        return 1;
    }
    WriteLog(&log, 1, QStringLiteral("Listening on %1:%2").arg(address.toString()).arg(server.Port()));
    if (parser.isSet(clientConfigOpt)) {
        // Load-modify-save of the file: the other sections stay as they are.
        TCardSystemSettings &settings = cfg_CardSystem::CardSystemSettings;
        cfg_CardSystem::LoadConfig(configFile);
        settings.App_Server_Client.Connection_Type = 0;
        settings.App_Server_Client.Address = address.toString();
        settings.App_Server_Client.Port = server.Port();
        if (!cfg_CardSystem::SaveConfig(configFile, &error)) {
            std::fprintf(stderr, "cs_server: %s\n", qPrintable(error));
            WriteLog(&log, 1, error);
        }
    }
    std::printf("cs_server listening on %s:%d\n", qPrintable(address.toString()), int(server.Port()));
    std::fflush(stdout);

    stopSignals->Serve();
    server.Stop();
    WriteLog(&log, 1, QStringLiteral("Stopped"));
    return 0;
}
