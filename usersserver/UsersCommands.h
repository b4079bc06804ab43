#pragma once
// The commands that clients send, sealed, once the handshake is done:
// "RegClient;", "UnRegClient;", "CheckUserPassword;",
// "GetUserNameFromWindowsName;", "ChangePassword;", "GetRights;",
// "GetHoldingStructure;". docs/users-protocol.md describes them.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

class TLogFile;
class TUsersStore;

// A line for the log that never fails the caller: a full disk must not take
// a connection, or the server, down with it.
void LogLine(TLogFile *log, int level, const QString &text) noexcept;

// Clients registered with "RegClient;", each by the connection that made it.
class TClientRegistry
{
public:
    struct TClient
    {
        QString Guid;
        QString Application;
        QString Computer;
        QString Peer;       // address:port
        QString NtlmClient; // who the handshake authenticated
        qint64 ConnectionId = 0;
        QDateTime Registered;
    };

    // False with *error when another connection holds the identifier.
    bool Register(const TClient &client, QString *error);
    // False with *error unless this connection registered the identifier.
    bool Unregister(const QString &guid, qint64 connectionId, QString *error);
    // The registrations of a connection that has ended.
    QList<TClient> DropConnection(qint64 connectionId);
    QList<TClient> Clients() const;

private:
    mutable QMutex m_lock;
    QHash<QString, TClient> m_clients; // by upper-case identifier
};

// What the server knows about one connection.
struct TConnectionState
{
    qint64 Id = 0;
    QString Peer;
    QString TerminalID;
    QString NtlmClient;
    int Failures = 0;            // wrong passwords on this connection
    QSet<qint32> CheckedUsers;   // whose password this connection has confirmed
};

struct TCommandAnswer
{
    int Status = 200;  // 200, or an error status answered with a plain body
    QString Body;
    bool IsError() const { return Status != 200; }
};

class TUsersCommands
{
public:
    TUsersCommands(TUsersStore &store, TClientRegistry &clients, TConnectionState &state, TLogFile *log);

    // Never throws: database failures and bad input become error answers.
    TCommandAnswer Run(const QString &command);

    // A command word of the protocol at the start of the text.
    static bool LooksLikeCommand(const QByteArray &body);

private:
    TCommandAnswer RegClient(const QStringList &f);
    TCommandAnswer UnRegClient(const QStringList &f);
    TCommandAnswer CheckUserPassword(const QString &command);
    TCommandAnswer GetUserNameFromWindowsName(const QString &command);
    TCommandAnswer ChangePassword(const QStringList &f);
    TCommandAnswer GetRights(const QStringList &f);
    TCommandAnswer GetHoldingStructure();
    // A wrong password: the connection waits longer each time, so guessing costs time.
    void Failed();

    TUsersStore &m_store;
    TClientRegistry &m_clients;
    TConnectionState &m_state;
    TLogFile *m_log;
};
