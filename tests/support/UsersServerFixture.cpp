/*
 * Drives a users_server program for tests. Prepare makes the folder layout of a temporary root and
 * writes the NTLM credentials file. Admin runs the program once with administration options and
 * keeps what it printed, and AddUser and AddObject read the new IDs from that output. Start runs
 * the server on a free loopback port. Prepare comes first, because Start passes the credentials
 * file and the process environment points at it; the destructor stops a running server.
 */
#include "UsersServerFixture.h"

#include "ServerProcess.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

// Written by Prepare as one domain:user:password line, which the server and the test's clients
// both read.
constexpr char kNtlmDomain[] = "CINEMA";
constexpr char kNtlmUser[] = "cardsystem";
constexpr char kNtlmPassword[] = "Ntlm-Test-Secret-1";

} // namespace

TUsersServerFixture::TUsersServerFixture() = default;

TUsersServerFixture::~TUsersServerFixture()
{
    Stop();
}

QString TUsersServerFixture::Program() const
{
    return qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/users_server");
}

bool TUsersServerFixture::Prepare()
{
    // QTemporaryDir can fail to make its folder; without it nothing else can be set up.
    if (!m_root.isValid()) {
        m_error = QStringLiteral("No temporary folder");
        return false;
    }
    for (const char *dir : {"Bin", "Config", "Data", "Logs"})
        QDir().mkpath(Root() + QLatin1String(dir));
    QFile file(NtlmUserFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("Cannot write ") + file.fileName();
        return false;
    }
    // Owner-only permissions are set on the opened file before any credential is written into it.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QByteArray(kNtlmDomain) + ':' + kNtlmUser + ':' + kNtlmPassword + '\n');
    file.close();
    // The test's own clients, and every server it starts, use the same credentials.
    qputenv("NTLM_USER_FILE", QFile::encodeName(NtlmUserFile()));
    return true;
}

bool TUsersServerFixture::Admin(const QStringList &arguments, const QString &input)
{
    QProcess p;
    p.setProgram(Program());
    // Every run gets the fixture's root first, so the administration runs and the server share one
    // database.
    p.setArguments(QStringList{QStringLiteral("--root"), Root()} + arguments);
    EndWithTest(p);
    p.start();
    if (!p.waitForStarted()) {
        m_error = QStringLiteral("users_server did not start: ") + p.errorString();
        return false;
    }
    // Any password goes on stdin, never on the command line; closing the channel ends the input,
    // so the program does not wait for more.
    p.write(input.toUtf8());
    p.closeWriteChannel();
    // Each run gets a minute; a hung run is killed and reaped before the error is set.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        m_error = QStringLiteral("users_server did not finish: ") + arguments.join(QLatin1Char(' '));
        return false;
    }
    m_output = QString::fromLocal8Bit(p.readAllStandardOutput());
    // A crash and a non-zero exit both count as failure, and the program's stderr becomes part of
    // Error().
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("users_server %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                                           QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

bool TUsersServerFixture::AddUser(TUsersServerUser &user)
{
    // The full name is derived from the name, e.g. "bob" gets "bob (global)".
    QStringList args{QStringLiteral("--add-user"), user.Name, QStringLiteral("--full-name"), user.Name + QStringLiteral(" (global)"),
                     QStringLiteral("--windows-name"), user.WindowsName, QStringLiteral("--flags"), QString::number(user.Flags)};
    if (!user.Expires.isEmpty())
        args << QStringLiteral("--expires") << user.Expires;
    // Without a value, --password makes the program read the password from stdin; with an empty
    // Password the flag is left out and only a newline is written.
    if (!user.Password.isEmpty())
        args << QStringLiteral("--password");
    if (!Admin(args, user.Password + QLatin1Char('\n')))
        return false;
    // "Added user <id> "<name>": ..."
    static const QRegularExpression added(QStringLiteral("Added user (\\d+) "));
    const QRegularExpressionMatch m = added.match(m_output);
    if (!m.hasMatch()) {
        m_error = QStringLiteral("No user ID in: ") + m_output;
        return false;
    }
    // The ID is filled in before the rights are granted, so a failed grant leaves a user with an
    // ID but without rights.
    user.Id = m.captured(1).toInt();
    // All codes are joined with commas into one --grant run at RightsObject, which is 0 unless
    // set.
    if (!user.Rights.isEmpty())
        return Admin({QStringLiteral("--grant"), user.Rights.join(QLatin1Char(',')), QStringLiteral("--user"), user.Name,
                      QStringLiteral("--object"), QString::number(user.RightsObject)});
    return true;
}

qint32 TUsersServerFixture::AddObject(const QString &name, qint32 parent)
{
    if (!Admin({QStringLiteral("--add-object"), name, QStringLiteral("--parent"), QString::number(parent)}))
        return 0;
    static const QRegularExpression added(QStringLiteral("Added holding object (\\d+) "));
    const QRegularExpressionMatch m = added.match(m_output);
    // Output without the expected line sets Error() but returns 0, the same value as a failed run.
    if (!m.hasMatch())
        m_error = QStringLiteral("No object ID in: ") + m_output;
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

bool TUsersServerFixture::Start()
{
    // Port 0 lets the server pick a free port; StartServerProcess reads the chosen one from the
    // banner into m_port.
    if (!StartServerProcess(m_server, Program(),
                            {QStringLiteral("--root"), Root(), QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--ntlm-user-file"),
                             NtlmUserFile()},
                            QStringLiteral("users_server listening on 127.0.0.1:"), m_port, &m_error))
        return false;
    return true;
}

void TUsersServerFixture::Stop()
{
    StopServerProcess(m_server);
}
