#pragma once
// A users_server for a test: its own temporary install root and database,
// set up through the program's administration options, started on a free
// loopback port, and an NTLM credentials file that the test's clients and
// the server share (NTLM_USER_FILE of this process and of the server).

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct TUsersServerUser
{
    QString Name;
    QString Password;    // empty: none set
    QString WindowsName;
    qint32 Flags = 8;    // 8: never expires
    QString Expires;     // "YYYY-MM-DD" or empty
    QStringList Rights;  // codes granted at RightsObject
    qint32 RightsObject = 0;
    qint32 Id = 0;       // filled by AddUser
};

class TUsersServerFixture
{
public:
    TUsersServerFixture();
    ~TUsersServerFixture();

    // Writes the credentials file and points NTLM_USER_FILE of this process at it.
    bool Prepare();
    // One administration run; false with Error(). Output() holds what it printed.
    bool Admin(const QStringList &arguments, const QString &input = QString());
    // Adds the user (with his rights); his ID is filled in.
    bool AddUser(TUsersServerUser &user);
    // Adds a holding object; its ID, or 0 with Error().
    qint32 AddObject(const QString &name, qint32 parent = 0);

    bool Start();
    void Stop();

    QString Root() const { return m_root.path() + QLatin1Char('/'); }
    int Port() const { return m_port; }
    QString Error() const { return m_error; }
    QString Output() const { return m_output; }
    QString NtlmUserFile() const { return Root() + QStringLiteral("Config/ntlm_users"); }

private:
    QString Program() const;

    QTemporaryDir m_root;
    QProcess m_server;
    int m_port = 0;
    QString m_error;
    QString m_output;
};
