#pragma once
// A Firebird server from Debian's packages for a test: its own configuration,
// security database, lock folder and data folder in a temporary folder, on a
// free loopback port. Nothing in /etc changes; it stops with the object (and
// with the test process, however that ends).

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class TFirebirdServer
{
public:
    TFirebirdServer();
    ~TFirebirdServer();
    TFirebirdServer(const TFirebirdServer &) = delete;
    TFirebirdServer &operator=(const TFirebirdServer &) = delete;

    // False with Error() when the server does not come up.
    bool Start();
    void Stop();

    // "127.0.0.1/PORT:<data folder>/name": a database of this server.
    QString DatabaseName(const QString &name) const;
    QString User() const { return QStringLiteral("SYSDBA"); }
    QString Password() const { return m_password; }
    int Port() const { return m_port; }
    QString Error() const { return m_error; }

private:
    bool RunTool(const QString &program, const QStringList &arguments, const QByteArray &input);

    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_password;
    int m_port = 0;
    QString m_error;
};
