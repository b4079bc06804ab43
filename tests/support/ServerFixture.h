#pragma once
// A cs_server for a test (one at a time in a process): a temporary install
// root with a fresh copy of the template demo database (made once per run by the cs_server_template test), users with
// known passwords and rights, the server started on a free loopback port, and
// a Config.xml that points a client at it.

#include "cfg_Authorization.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct TTestUser
{
    qint32 Id = 0;
    QString Name;
    QString Password;
    QList<int> Rights;     // right codes, e.g. 1 for CARD_SYSTEM_0001
    qint32 Flags = 8;      // 8: never expires
    QString ExpiredDate;   // "YYYY-MM-DD" or empty
    bool IsGroup = false;
    qint32 ParentId = -1;  // -1: top of the tree
};

// Every right but view-only (0002).
QList<int> AllRightsButViewOnly();

class TServerFixture
{
public:
    TServerFixture();
    ~TServerFixture();

    // Copies the template, adds the users and starts the server. False with Error().
    bool Start(const QList<TTestUser> &users);
    // Starts the server again on the same database (after Stop or a kill).
    bool Restart();
    void Stop();
    // Runs one statement on the database directly (the server may be running).
    bool Exec(const QString &sql, const QVariantList &values = {});
    QVariant Scalar(const QString &sql, const QVariantList &values = {});

    // The same folder for every fixture of the process: the test's own embedded
    // engine takes its lock folder once, and it must be the server's.
    static QString Root(); // with a trailing '/'
    QString ConfigFile() const { return Root() + QStringLiteral("Config/Config.xml"); }
    int Port() const { return m_port; }
    QString Error() const { return m_error; }
    QProcess &Process() { return m_server; }

    // More options for the server, from its next start on.
    QStringList ExtraArguments;

    // Written into Config.xml before the server starts (the server reads its
    // Authorization section once; the editor reads it at its start-up).
    TAuthorizationSettings Authorization;
    // Log-ons checked by the users server on loopback at port, for that holding object.
    void UseUsersServer(int port, qint32 objectId)
    {
        Authorization.Global_Connection_Enabled = true;
        Authorization.Auth_Server_Address = QStringLiteral("127.0.0.1");
        Authorization.Auth_Server_Port = quint16(port);
        Authorization.Object_ID = objectId;
    }

private:
    bool Launch();

    QProcess m_server;
    int m_port = 0;
    QString m_error;
};
