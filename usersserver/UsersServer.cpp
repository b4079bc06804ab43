/*
 * Serves the users protocol over TCP. Start binds a listening socket and starts an accept thread.
 * AcceptLoop gives each accepted socket its own thread running a TConnection, up to
 * Options.MaxConnections, and Reap joins the threads that have flagged themselves done. A
 * TConnection feeds received bytes to an sxProtocol request parser. Each complete request first
 * drives the security handshake; after that, every body must be sealed, and it is unsealed,
 * decoded from Windows-1251, run by TUsersCommands, and the answer is sealed back. Every thread
 * polls with a short timeout and rechecks the shared Stopping flag, which is how Stop ends them
 * before joining them.
 */
#include "UsersServer.h"

#include "Log_File.h"
#include "SecurityLayer.h"
#include "UsersCommands.h"
#include "UsersStore.h"
#include "Windows1251.h"
#include "sxProtocol.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Poll timeout in milliseconds. It bounds how long a thread goes without seeing Stopping, and how
// often the request timeout is checked.
constexpr int kPollMs = 200;
// Used for SO_SNDTIMEO on each accepted socket.
constexpr int kSendTimeoutSeconds = 30;
// Bytes read per recv. A request may span several reads; the parser collects them.
constexpr int kReceiveChunk = 16384;

QString PeerText(const sockaddr_storage &addr)
{
    // An address family other than IPv4 or IPv6 leaves host empty and port 0, which gives ":0".
    char host[INET6_ADDRSTRLEN] = {};
    quint16 port = 0;
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
        port = ntohs(a->sin6_port);
    }
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(host)).arg(port);
}

QString StatusText(int status)
{
    // mid(4) drops the first four characters, the code and the character after it, and leaves the
    // reason as the error body.
    return sxProtocol::StatusLine(status).mid(4);
}

// A seal or unseal of the layer, which fails by returning false or by raising:
// either way false, with the status in status.
template <typename F>
bool Sealing(quint32 &status, F &&step)
{
    try {
        // Only ESSPIException is caught. The step itself sets status through its own pointer when
        // it returns false; any other exception goes up to the thread's handler in AcceptLoop.
        return step();
    } catch (const ESSPIException &e) {
        status = e.Status();
        return false;
    }
}

// Client text for the log: one line, printable, short.
QString LogSafe(const QString &text)
{
    // Unlike Shown in UsersCommands, a cut text gets no "..." marker.
    QString out;
    for (const QChar c : text.left(100))
        out += c.isPrint() ? c : QChar(u'?');
    return out;
}

} // namespace

// State shared by the owning TUsersServer, the accept thread and every connection thread. Lock
// guards Connections; Stopping is atomic because every thread reads it.
struct TUsersServer::TImpl
{
    TStorageSettings Storage;
    TLogFile *Log = nullptr;
    TUsersServerOptions Options;
    int ListenFd = -1;
    quint16 Port = 0;
    QString LastError;
    std::atomic<bool> Stopping{false};
    std::thread Acceptor;
    struct TConnectionThread
    {
        std::thread Thread;
        // The connection thread sets this as its last step, so Reap's join returns at once. It is
        // shared because both the thread's lambda and the list entry hold it.
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::mutex Lock;
    std::list<TConnectionThread> Connections;
    // Incremented only on the accept thread, under Lock, so IDs start at 1.
    qint64 NextId = 0;
    TClientRegistry Clients;

    void AcceptLoop();
    void Reap();
};

namespace {

// One client connection, served on its own thread from the first byte to the close.
class TConnection
{
public:
    // m_commands keeps references to m_store and m_state, and the member declaration order builds
    // those two first; reordering the members would hand it unbuilt objects. The store gets a
    // connection name unique to this ID.
    TConnection(TUsersServer::TImpl &server, int fd, qint64 id, const QString &peer)
        : m_server(server), m_fd(fd),
          m_store(server.Storage, QStringLiteral("users_conn_%1").arg(id)),
          m_commands(m_store, server.Clients, m_state, server.Log)
    {
        m_state.Id = id;
        m_state.Peer = peer;
    }

    // The socket is closed first, then this connection's registrations are removed from the shared
    // registry.
    ~TConnection()
    {
        ::close(m_fd);
        // A client that goes away without "UnRegClient;" is no longer registered.
        for (const TClientRegistry::TClient &c : m_server.Clients.DropConnection(m_state.Id))
            LogLine(m_server.Log, 2, QStringLiteral("Connection %1: client %2 dropped with its connection").arg(m_state.Id).arg(c.Guid));
        LogLine(m_server.Log, 2, QStringLiteral("Connection %1 from %2 closed").arg(m_state.Id).arg(m_state.Peer));
    }

    void Run();

private:
    enum TAfter { Continue, Close };

    TAfter Handle();
    TAfter HandshakeStep(const QByteArray &body, qint32 messageId);
    TAfter SealedCommand(const QByteArray &body, qint32 messageId);
    bool Send(int status, qint32 messageId, const QByteArray &body, bool error = false);
    bool SendError(int status, qint32 messageId, const QString &text);

    TUsersServer::TImpl &m_server;
    int m_fd;
    TConnectionState m_state;
    TUsersStore m_store;
    TUsersCommands m_commands;
    sxProtocol::TRequestParser m_parser;
    std::unique_ptr<TSSPINTLMPackage> m_package;
    std::unique_ptr<TSSPIWinNTCredentials> m_credentials;
    std::unique_ptr<TSSPIServerContext> m_context;
    bool m_handshakeDone = false;
};

void TConnection::Run()
{
    LogLine(m_server.Log, 2, QStringLiteral("Connection %1 from %2 opened").arg(m_state.Id).arg(m_state.Peer));
    // 16 KiB on the thread's own stack.
    char buffer[kReceiveChunk];
    QElapsedTimer requestTimer;
    bool partial = false; // a request has begun and is not complete yet
    // When Stopping is set, the loop ends within one poll interval and the destructor closes the
    // socket.
    while (!m_server.Stopping) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            // Any other poll error ends the connection.
            return;
        }
        if (ready == 0) {
            // The timeout counts from the first byte of a request, not from the last read. A
            // client that keeps sending a few bytes is still cut off after RequestTimeoutMs. A
            // connection idle between requests never times out, because partial is false then.
            if (partial && requestTimer.elapsed() > m_server.Options.RequestTimeoutMs) {
                LogLine(m_server.Log, 2, QStringLiteral("Connection %1: request not complete in time").arg(m_state.Id));
                SendError(400, m_parser.MessageID(), QStringLiteral("The request was not complete in time"));
                return;
            }
            continue;
        }
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            // Other recv errors end the connection.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return;
        }
        if (n == 0) {
            // The client closed its side; one that stopped inside a request still hears why.
            if (partial)
                SendError(400, m_parser.MessageID(), QStringLiteral("The request ended before it was complete"));
            return;
        }
        if (!partial) {
            partial = true;
            requestTimer.start();
        }
        sxProtocol::TRequestParser::TResult result = m_parser.Feed(QByteArray(buffer, int(n)));
        // One read can hold several requests. After each is handled, the parser is reset and fed
        // an empty array, so every complete request already received is handled before the next
        // read.
        while (result == sxProtocol::TRequestParser::rpComplete) {
            if (Handle() == Close)
                return;
            m_parser.Reset();
            partial = false;
            result = m_parser.Feed(QByteArray());
        }
        if (result == sxProtocol::TRequestParser::rpError) {
            // Where the next request would begin is unknown: the connection ends.
            const int status = m_parser.ErrorStatus() >= 400 && m_parser.ErrorStatus() <= 409 ? m_parser.ErrorStatus() : 400;
            LogLine(m_server.Log, 2, QStringLiteral("Connection %1 from %2: malformed request (%3)")
                                          .arg(m_state.Id)
                                          .arg(m_state.Peer, sxProtocol::StatusLine(status)));
            SendError(status, m_parser.MessageID(), StatusText(status));
            return;
        }
    }
}

TConnection::TAfter TConnection::Handle()
{
    // TerminalID is taken again from every request header.
    m_state.TerminalID = m_parser.TerminalID();
    if (!m_handshakeDone)
        return HandshakeStep(m_parser.Body(), m_parser.MessageID());
    return SealedCommand(m_parser.Body(), m_parser.MessageID());
}

TConnection::TAfter TConnection::HandshakeStep(const QByteArray &body, qint32 messageId)
{
    // Handshake tokens come plain; a sealed body or a command means the client skipped it.
    QByteArray data, token, padding;
    // With a null error pointer, UnpackSealed serves only as a test. The connection stays open
    // after this 408 answer if the send succeeds.
    if (sxProtocol::UnpackSealed(body, data, token, padding, nullptr) || TUsersCommands::LooksLikeCommand(body)) {
        LogLine(m_server.Log, 2, QStringLiteral("Connection %1: request before the handshake").arg(m_state.Id));
        return Send(408, messageId, QByteArray(sxProtocol::kHandshakeNotCompleted), true) ? Continue : Close;
    }
    try {
        // Package, credentials and context are made on the first handshake request and kept for
        // the connection. Each one is handed a pointer to the one before it, and the member order
        // destroys them in reverse: context, then credentials, then package.
        if (!m_context) {
            m_package = std::make_unique<TSSPINTLMPackage>();
            m_credentials = std::make_unique<TSSPIWinNTCredentials>(m_package.get());
            m_credentials->Acquire(TSSPICredentials::cuInbound);
            m_context = std::make_unique<TSSPIServerContext>(m_credentials.get());
        }
        QByteArray output;
        const quint32 status = m_context->Accept(body, output);
        // More rounds are needed: the token goes back and the handshake stays open.
        if (status == SEC_I_CONTINUE_NEEDED)
            return Send(200, messageId, output) ? Continue : Close;
        // Any status other than SEC_I_CONTINUE_NEEDED that Accept returns without raising is taken
        // as completion.
        m_handshakeDone = true;
        m_state.NtlmClient = m_context->ClientName();
        LogLine(m_server.Log, 2, QStringLiteral("Connection %1 from %2: handshake done, client %3, terminal \"%4\"")
                                      .arg(m_state.Id)
                                      .arg(m_state.Peer, LogSafe(m_state.NtlmClient), LogSafe(m_state.TerminalID)));
        // A final token is sent if Accept produced one; otherwise the fixed handshake OK text is
        // sent.
        return Send(200, messageId, output.isEmpty() ? QByteArray(sxProtocol::kHandshakeOK) : output) ? Continue : Close;
    } catch (const ESSPIException &e) {
        LogLine(m_server.Log, 2, QStringLiteral("Connection %1 from %2: handshake refused: %3").arg(m_state.Id).arg(m_state.Peer, e.Message()));
        // A refused handshake always closes the connection, whether or not the 409 answer could be
        // sent.
        SendError(409, messageId, SSPIStatusText(e.Status()));
        return Close;
    }
}

TConnection::TAfter TConnection::SealedCommand(const QByteArray &body, qint32 messageId)
{
    QByteArray data, token, padding;
    QString error;
    // After the handshake, a plain body ends the connection, unlike before it.
    if (!sxProtocol::UnpackSealed(body, data, token, padding, &error)) {
        LogLine(m_server.Log, 2, QStringLiteral("Connection %1: not a sealed body: %2").arg(m_state.Id).arg(error));
        SendError(406, messageId, QStringLiteral("The body is not sealed: ") + error);
        return Close;
    }
    QByteArray plain;
    quint32 status = 0;
    // The lambda and Sealing share status by reference, so the failure code reaches the log and
    // the answer.
    if (!Sealing(status, [&] { return m_context->Unseal(data, token, padding, plain, &status); })) {
        // The security context's sequence is lost with it: nothing more can be read.
        LogLine(m_server.Log, 2, QStringLiteral("Connection %1: unsealing failed: %2").arg(m_state.Id).arg(SSPIStatusText(status)));
        SendError(406, messageId, SSPIStatusText(status));
        return Close;
    }

    const TCommandAnswer answer = m_commands.Run(Platform::DecodeWindows1251(plain));
    const QByteArray text = Platform::EncodeWindows1251(answer.Body, false);
    // Error answers go plain, with the error flag, and the connection stays open.
    if (answer.IsError())
        return Send(answer.Status, messageId, text, true) ? Continue : Close;
    // Nothing to seal (no rights, an unknown Windows name): the client unseals
    // only bodies longer than a record header, so an empty answer goes as it is.
    if (text.isEmpty())
        return Send(200, messageId, QByteArray()) ? Continue : Close;

    QByteArray sealedData, sealedToken, sealedPadding;
    // Sealing reuses status, so a failure here reports the code of the seal, not of the earlier
    // unseal.
    if (!Sealing(status, [&] { return m_context->Seal(text, sealedData, sealedToken, sealedPadding, &status); })) {
        LogLine(m_server.Log, 1, QStringLiteral("Connection %1: sealing failed: %2").arg(m_state.Id).arg(SSPIStatusText(status)));
        SendError(407, messageId, SSPIStatusText(status));
        return Close;
    }
    return Send(200, messageId, sxProtocol::PackSealed(sealedData, sealedToken, sealedPadding)) ? Continue : Close;
}

bool TConnection::Send(int status, qint32 messageId, const QByteArray &body, bool error)
{
    // Every response is stamped with the local time at sending.
    const QByteArray bytes = sxProtocol::BuildResponse(status, messageId, QDateTime::currentDateTime(), body, error);
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer give -1 instead of raising SIGPIPE. A send that hits
        // the 30-second SO_SNDTIMEO also returns -1 and is not retried.
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short send moves the offset forward and the loop sends the rest.
        sent += n;
    }
    return true;
}

bool TConnection::SendError(int status, qint32 messageId, const QString &text)
{
    return Send(status, messageId, Platform::EncodeWindows1251(text, false), true);
}

} // namespace

void TUsersServer::TImpl::Reap()
{
    // Runs on the accept thread only, so no entry is added while this scan holds Lock.
    std::lock_guard lock(Lock);
    for (auto it = Connections.begin(); it != Connections.end();) {
        if (*it->Done) {
            it->Thread.join();
            it = Connections.erase(it);
        } else {
            ++it;
        }
    }
}

void TUsersServer::TImpl::AcceptLoop()
{
    while (!Stopping) {
        pollfd p{ListenFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        // Reaping every poll cycle, even without a new client, means finished threads are joined
        // within about one poll interval and stop counting toward MaxConnections.
        Reap();
        if (ready <= 0)
            continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        // SOCK_CLOEXEC keeps the client socket from leaking into child processes.
        const int fd = ::accept4(ListenFd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the listener stays ready, so wait
            // a little instead of spinning.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        const QString peer = PeerText(addr);
        std::lock_guard lock(Lock);
        // A refused client is closed without any answer.
        if (int(Connections.size()) >= Options.MaxConnections) {
            LogLine(Log, 1, QStringLiteral("Connection from %1 refused: %2 connections are open").arg(peer).arg(Connections.size()));
            ::close(fd);
            continue;
        }
        // A client that stops reading cannot hold its thread for ever.
        timeval tv{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Incremented under Lock, before the thread starts.
        const qint64 id = ++NextId;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // The thread gets this, fd, id, peer and done by value. TConnection owns fd from here
            // and closes it in its destructor, and any exception from the connection is logged.
            Connections.push_back(TConnectionThread{std::thread([this, fd, id, peer, done] {
                                                    try {
                                                        TConnection c(*this, fd, id, peer);
                                                        c.Run();
                                                    } catch (const std::exception &e) {
                                                        LogLine(Log, 1, QStringLiteral("Connection %1: %2").arg(id).arg(QString::fromUtf8(e.what())));
                                                    } catch (...) {
                                                        LogLine(Log, 1, QStringLiteral("Connection %1: unexpected failure").arg(id));
                                                    }
                                                    *done = true;
                                                }),
                                                done});
        } catch (const std::exception &e) {
            // If the thread could not be made, nothing owns fd, so it is closed here.
            LogLine(Log, 1, QStringLiteral("Connection from %1 refused: %2").arg(peer, QString::fromUtf8(e.what())));
            ::close(fd);
        }
    }
}

TUsersServer::TUsersServer(const TStorageSettings &storage, TLogFile *log, const TUsersServerOptions &options)
    : d(std::make_unique<TImpl>())
{
    d->Storage = storage;
    d->Log = log;
    d->Options = options;
}

TUsersServer::~TUsersServer()
{
    // Threads hold pointers into d, so Stop joins them all before d is destroyed.
    Stop();
}

bool TUsersServer::Start(const QString &address, quint16 port)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    const QByteArray host = address.toLatin1();
    auto *a4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    // Only numeric IPv4 or IPv6 addresses are accepted; no names are looked up.
    if (::inet_pton(AF_INET, host.constData(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.constData(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        d->LastError = QStringLiteral("\"%1\" is not an IP address").arg(address);
        return false;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        d->LastError = QStringLiteral("Cannot create a socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The backlog is 64. errno is read before close, so the message shows the bind or listen
    // error.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
        d->LastError = QStringLiteral("Cannot listen on %1:%2: %3").arg(address).arg(port).arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLen);
    d->Port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    d->ListenFd = fd;
    // Reset so that a server stopped before can be started again.
    d->Stopping = false;
    // The raw pointer stays valid until the destructor, which calls Stop and joins this thread
    // first.
    d->Acceptor = std::thread([impl = d.get()] { impl->AcceptLoop(); });
    return true;
}

quint16 TUsersServer::Port() const
{
    return d->Port;
}

QString TUsersServer::LastError() const
{
    return d->LastError;
}

void TUsersServer::Stop()
{
    // The order matters. Stopping ends the accept loop within one poll interval, and joining that
    // thread before closing the listener keeps it from polling a closed descriptor. Connections
    // are then moved out under the lock and joined without holding it. Stop called again finds
    // nothing to do.
    d->Stopping = true;
    if (d->Acceptor.joinable())
        d->Acceptor.join();
    if (d->ListenFd >= 0) {
        ::close(d->ListenFd);
        d->ListenFd = -1;
    }
    std::list<TImpl::TConnectionThread> connections;
    {
        std::lock_guard lock(d->Lock);
        connections.swap(d->Connections);
    }
    for (TImpl::TConnectionThread &c : connections)
        if (c.Thread.joinable())
            c.Thread.join();
}
