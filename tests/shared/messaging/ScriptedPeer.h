#pragma once
// A loopback peer for the protocol client: a thread that accepts connections
// on a free port of 127.0.0.1 and runs a script on each, reading requests
// with the server's parser and answering crafted bytes.

#include "sxProtocol.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Declared ahead so TPeerConnection can hold a reference; ReadRequest, which uses it, is defined
// after TScriptedPeer.
class TScriptedPeer;

class TPeerConnection
{
public:
    TPeerConnection(int fd, TScriptedPeer &peer) : m_fd(fd), m_peer(peer) {}

    // One whole request; false when the client closed, sent rubbish or went quiet.
    inline bool ReadRequest(sxProtocol::TRequestParser &parser);
    // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed client into
    // an error instead of SIGPIPE, and on any error the rest is dropped silently.
    void Send(const QByteArray &bytes)
    {
        qsizetype at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += n;
        }
    }
    // Sends in pieces, each its own write, so the client sees them arrive apart.
    void SendInPieces(const QByteArray &bytes, int piece)
    {
        // Example: 7 bytes in pieces of 3 go out as 3, 3 and 1, with a 2 ms pause after each.
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            Send(bytes.mid(at, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Holds the connection open until the client closes it (or a while passes).
    void WaitForClose(int ms = 10000)
    {
        char buffer[256];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            // A timeout or poll error ends the wait; recv returning 0 means the client closed.
            if (::poll(&p, 1, ms) <= 0)
                return;
            if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0)
                return;
        }
    }

private:
    int m_fd;
    TScriptedPeer &m_peer;
};

class TScriptedPeer
{
public:
    using TScript = std::function<void(TPeerConnection &)>;

    explicit TScriptedPeer(TScript script) : m_script(std::move(script))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back.
        a.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listen, 8);
        socklen_t length = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &length);
        m_port = ntohs(a.sin_port);
        // The thread starts last, after m_port and the socket are ready.
        m_thread = std::thread([this] { Run(); });
    }
    ~TScriptedPeer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    quint16 Port() const { return m_port; }
    QList<QByteArray> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void Record(const QByteArray &request)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests << request;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 50 ms poll lets the loop see m_stop while idle. A script that is still running
            // delays the stop until it returns.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            TPeerConnection connection(fd, *this);
            // Connections are served one by one; the next accept waits for this script to return.
            m_script(connection);
            ::close(fd);
        }
    }

    TScript m_script;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Mutable so the const Requests can lock it.
    mutable std::mutex m_mutex;
    QList<QByteArray> m_requests;
};

bool TPeerConnection::ReadRequest(sxProtocol::TRequestParser &parser)
{
    // Reset so no state from an earlier request on the same connection carries over.
    parser.Reset();
    QByteArray raw;
    char buffer[4096];
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        // raw keeps every byte received, including any that arrived past the request's end in the
        // same recv.
        raw.append(buffer, qsizetype(n));
        // The parser gets only the new chunk, and the first complete result records raw.
        switch (parser.Feed(QByteArray(buffer, qsizetype(n)))) {
        case sxProtocol::TRequestParser::rpComplete: m_peer.Record(raw); return true;
        case sxProtocol::TRequestParser::rpError: return false;
        case sxProtocol::TRequestParser::rpNeedMore: break;
        }
    }
}
