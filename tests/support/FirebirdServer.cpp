/*
 * Starts a private Firebird server from packaged binaries under a temporary folder. Start builds
 * the folder tree and links in the library's plugin files. It writes a firebird.conf bound to a
 * free loopback port and makes the security database with isql. Then it launches the server and
 * waits until the port accepts connections. RunTool shares the server's environment, so isql sees
 * the same root.
 */
#include "FirebirdServer.h"

#include "ServerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

namespace {

const QString kServer = QStringLiteral("/usr/sbin/firebird");
const QString kIsql = QStringLiteral("/usr/bin/isql-fb");
const QString kLib = QStringLiteral("/usr/lib/x86_64-linux-gnu/firebird/3.0");

// Lets the system pick a loopback port, reads its number, and releases it when probe goes out of
// scope. Returns 0 if listening fails.
int FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

TFirebirdServer::TFirebirdServer() = default;

TFirebirdServer::~TFirebirdServer()
{
    Stop();
}

QString TFirebirdServer::DatabaseName(const QString &name) const
{
    return QStringLiteral("127.0.0.1/%1:%2/data/%3").arg(m_port).arg(m_dir.path(), name);
}

bool TFirebirdServer::RunTool(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    QProcess p;
    p.setProcessEnvironment(m_server.processEnvironment());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    p.write(input);
    p.closeWriteChannel();
    // Fails on a 60 s timeout or on a nonzero exit code; the merged output goes into the error.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        m_error = program + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

bool TFirebirdServer::Start()
{
    if (!QFileInfo::exists(kServer)) {
        m_error = QStringLiteral("%1 is missing (Debian package firebird3.0-server)").arg(kServer);
        return false;
    }
    const QString dir = m_dir.path();
    for (const char *sub : {"lock", "data"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
    // FIREBIRD points at the temporary folder, so the engine expects its plugins and messages
    // there.
    for (const char *f : {"plugins", "intl", "firebird.msg", "plugins.conf"})
        QFile::link(kLib + QLatin1Char('/') + QLatin1String(f), dir + QLatin1Char('/') + QLatin1String(f));
    m_port = FreePort();
    // 64 random bits written in base 36, at most 13 characters.
    m_password = QString::number(QRandomGenerator::system()->generate64(), 36);
    QFile conf(dir + QStringLiteral("/firebird.conf"));
    if (!conf.open(QIODevice::WriteOnly)) {
        m_error = conf.errorString();
        return false;
    }
    conf.write(QStringLiteral("RemoteServicePort = %1\n"
                              "RemoteBindAddress = 127.0.0.1\n"
                              "SecurityDatabase = %2/security3.fdb\n"
                              "DatabaseAccess = Restrict %2/data\n"
                              "ServerMode = Super\n"
                              "AuthServer = Srp\n"
                              "AuthClient = Srp\n"
                              "UserManager = Srp\n"
                              "UdfAccess = None\n"
                              "ExternalFileAccess = None\n")
                   .arg(m_port)
                   .arg(dir)
                   .toUtf8());
    conf.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FIREBIRD"), dir);
    env.insert(QStringLiteral("FIREBIRD_LOCK"), dir + QStringLiteral("/lock"));
    env.insert(QStringLiteral("FIREBIRD_TMP"), dir + QStringLiteral("/lock"));
    m_server.setProcessEnvironment(env);

    // The security database, made through the engine itself, with SYSDBA's password.
    const QString security = dir + QStringLiteral("/security3.fdb");
    // The first run creates the security database without a password. The second logs in as SYSDBA
    // to that file and sets the Srp password that Password() returns.
    if (!RunTool(kIsql, {QStringLiteral("-q")}, QStringLiteral("CREATE DATABASE '%1' USER SYSDBA;\nEXIT;\n").arg(security).toUtf8()) ||
        !RunTool(kIsql, {QStringLiteral("-q"), QStringLiteral("-user"), QStringLiteral("SYSDBA"), security},
                 QStringLiteral("CREATE USER SYSDBA PASSWORD '%1' USING PLUGIN Srp;\nCOMMIT;\nEXIT;\n").arg(m_password).toUtf8()))
        return false;

    m_server.setProgram(kServer);
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    EndWithTest(m_server);
    m_server.start();
    if (!m_server.waitForStarted()) {
        m_error = m_server.errorString();
        return false;
    }
    QElapsedTimer t;
    t.start();
    // Each round tries a 500 ms connect and then sleeps 100 ms, for up to 30 s. The loop stops
    // early if the server exits.
    while (t.elapsed() < 30000 && m_server.state() == QProcess::Running) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        if (s.waitForConnected(500))
            return true;
        QThread::msleep(100);
    }
    m_error = QStringLiteral("The Firebird server did not come up: ") + QString::fromLocal8Bit(m_server.readAll());
    return false;
}

void TFirebirdServer::Stop()
{
    StopServerProcess(m_server);
}
