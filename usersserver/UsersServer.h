#pragma once
// users_server's network side: the message protocol over TCP with one thread
// per connection, the NTLM handshake as acceptor, sealed commands, and the
// clients registered with it.

#include "FbStorage.h"

#include <QString>

#include <memory>

class TLogFile;

struct TUsersServerOptions
{
    // A request that has begun must be complete within this time; a client
    // that stops in the middle is answered 400 and closed. Idle connections
    // between requests are kept.
    int RequestTimeoutMs = 30000;
    // Connections served at once; further ones are closed at once.
    int MaxConnections = 256;
};

class TUsersServer
{
public:
    TUsersServer(const TStorageSettings &storage, TLogFile *log, const TUsersServerOptions &options = {});
    ~TUsersServer();
    TUsersServer(const TUsersServer &) = delete;
    TUsersServer &operator=(const TUsersServer &) = delete;

    // Listens on the address (IPv4 or IPv6 literal) and port (0: any free one).
    bool Start(const QString &address, quint16 port);
    quint16 Port() const;
    QString LastError() const;
    // Closes the listener and every connection, and waits for their threads.
    void Stop();

    struct TImpl; // shared with the connection threads

private:
    std::unique_ptr<TImpl> d;
};
