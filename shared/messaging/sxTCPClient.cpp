/*
 * Implements the client side of the message protocol over an IPv4 socket whose every wait goes
 * through poll with a deadline. TsxTCPClient::Connect opens a TsxSocket and creates the NTLM
 * package and credentials. Handshake then exchanges security tokens as unsealed requests until the
 * server returns the handshake text or the context stops asking to continue. SendRequest numbers
 * each request, optionally seals it, sends it, reads the answer into m_response through ReadAnswer
 * and TsxAnswerReader, and unseals a sealed 200 answer in place. Any send or read failure drops
 * the connection.
 */
#include "sxTCPClient.h"

#include "Windows1251.h"
#include "sxProtocol.h"
#include "sxText.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An answer's status line and headers never come near this; a peer that
// sends more without a blank line is not speaking our protocol.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
// Bytes asked of each receive; an answer may come in many such pieces, which TsxAnswerReader puts
// together.
constexpr int kReceiveSize = 130;


[[noreturn]] void RaiseText(const char *text)
{
    // The text is translated before throwing, so callers pass the untranslated key.
    throw std::runtime_error(TranslateText(text).toStdString());
}

using TClock = std::chrono::steady_clock;

// Waits for the socket until the deadline; false with errno set on a time-out.
bool WaitFor(int fd, short events, TClock::time_point deadline)
{
    for (;;) {
        // The time left is recomputed on every pass, so an EINTR retry does not restart the full
        // wait: a 30000 ms deadline interrupted after 12000 ms polls again for about 18000.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        // poll takes an int time-out, hence the clamp.
        const int r = ::poll(&p, 1, int(qMin<qint64>(left, INT_MAX)));
        if (r > 0)
            return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // Other poll errors return false with poll's own errno.
        if (errno != EINTR)
            return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------

EsxSocketError::EsxSocketError(const QString &operation, int code)
    : std::runtime_error(sxText::Format("%s\r\n\r\nError code: %d", {operation, QString::number(code)}).toStdString()),
      m_code(code)
{
}

TsxSocket::TsxSocket(const QString &host, quint16 port) : m_host(host), m_port(port)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw EsxSocketError(TranslateText("Unable to create TCP socket"), errno);
}

TsxSocket::~TsxSocket()
{
    Close();
}

void TsxSocket::Connect()
{
    if (m_fd < 0)
        throw EsxSocketError(TranslateText("Connect error"), EBADF);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    // Dotted IPv4 only: host names are not resolved.
    if (::inet_pton(AF_INET, m_host.toLatin1().constData(), &address.sin_addr) != 1)
        throw EsxSocketError(TranslateText("Connect error"), EINVAL);

    // The socket is non-blocking only during the connect, so the connect can be bounded by the
    // time-out; the old flags are restored afterwards whatever the outcome.
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    int code = 0;
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        code = errno;
        // EINPROGRESS means the connect goes on in the background: writability marks its end, and
        // SO_ERROR then gives its result, 0 on success.
        if (code == EINPROGRESS) {
            code = 0;
            if (!WaitFor(m_fd, POLLOUT, TClock::now() + std::chrono::milliseconds(m_timeoutMs))) {
                // A time-out arrives here as ETIMEDOUT, set by WaitFor.
                code = errno;
            } else {
                socklen_t length = sizeof code;
                if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0)
                    code = errno;
            }
        }
    }
    ::fcntl(m_fd, F_SETFL, flags);
    // On failure the descriptor stays open, and Close or the destructor releases it.
    if (code != 0)
        throw EsxSocketError(TranslateText("Connect error"), code);
    // Requests and answers are small and alternate: send each at once.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_connected = true;
}

void TsxSocket::Close()
{
    // Connect after Close throws with EBADF because m_fd is -1; host and port are cleared as well.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_connected = false;
    m_host.clear();
    m_port = 0;
}

bool TsxSocket::Connected() const
{
    return m_connected;
}

bool TsxSocket::Receive(char *buffer, int size, int &received)
{
    received = 0;
    if (m_fd < 0 || size <= 0)
        return false;
    // One deadline covers the whole call, across every EINTR or EAGAIN retry.
    const auto deadline = TClock::now() + std::chrono::milliseconds(m_timeoutMs);
    for (;;) {
        if (!WaitFor(m_fd, POLLIN, deadline))
            return false;
        // The socket is blocking again here; poll reported it readable first, and EAGAIN is still
        // retried until the deadline.
        const ssize_t n = ::recv(m_fd, buffer, size_t(size), 0);
        if (n > 0) {
            received = int(n);
            return true;
        }
        if (n == 0)
            return false; // the peer has closed: nothing more will come
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
}

bool TsxSocket::Send(const QByteArray &text)
{
    if (m_fd < 0)
        return false;
    // One deadline covers the whole text, not each single send.
    const auto deadline = TClock::now() + std::chrono::milliseconds(m_timeoutMs);
    qsizetype sent = 0;
    while (sent < text.size()) {
        if (!WaitFor(m_fd, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE to the
        // process.
        const ssize_t n = ::send(m_fd, text.constData() + sent, size_t(text.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        // A send of 0 bytes, or a retryable error, loops back to wait again.
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return true;
}

void TsxSocket::SetTimeout(int milliseconds)
{
    // The new value applies to operations started afterwards.
    m_timeoutMs = milliseconds > 0 ? milliseconds : kTimeoutMs;
}

// ---------------------------------------------------------------------------

TsxTCPClient::TsxTCPClient() = default;

TsxTCPClient::~TsxTCPClient()
{
    // Disconnect runs the owner's events, which may throw, and an exception must not leave a
    // destructor.
    try {
        FreeSecurity();
        Disconnect();
    } catch (...) {
        // an owner's notification failing at the end changes nothing
    }
}

void TsxTCPClient::SetHost(const QString &host)
{
    // The socket is built from these settings at connect time, so they are fixed while active.
    if (m_active)
        RaiseText("Connection is active");
    m_host = host;
}

void TsxTCPClient::SetPort(quint16 port)
{
    if (m_active)
        RaiseText("Connection is active");
    m_port = port;
}

void TsxTCPClient::SetTerminalID(const QString &id)
{
    if (m_active)
        RaiseText("Connection is active");
    m_terminalId = id;
}

void TsxTCPClient::SetTimeout(int milliseconds)
{
    // Applies at once to a live socket as well as to the next one.
    m_timeoutMs = milliseconds > 0 ? milliseconds : TsxSocket::kTimeoutMs;
    if (m_socket)
        m_socket->SetTimeout(m_timeoutMs);
}

void TsxTCPClient::Connect()
{
    if (m_active)
        return;
    // The terminal id goes into every request, so connecting without one is refused.
    if (m_terminalId.isEmpty())
        RaiseText("Terminal ID not specified");
    // The new socket stays local until the connect succeeds; if anything throws before the move,
    // it is destroyed and the client stays inactive.
    auto socket = std::make_unique<TsxSocket>(m_host, m_port);
    socket->SetTimeout(m_timeoutMs);
    if (OnBeforeConnect)
        OnBeforeConnect();
    socket->Connect();
    // The security objects come with the connection; without them there is
    // no connection either.
    auto package = std::make_unique<TSSPINTLMPackage>();
    // The credentials keep the package's pointer, so m_package must outlive m_credentials, which
    // is why FreeSecurity resets the context, then the credentials, then the package.
    m_credentials = std::make_unique<TSSPIWinNTCredentials>(package.get());
    m_package = std::move(package);
    // A context from an earlier connection is dropped, and Handshake builds a fresh one.
    m_context.reset();
    m_socket = std::move(socket);
    if (OnConnected)
        OnConnected();
    // Set only after OnConnected, so inside that event Active() is still false.
    m_active = true;
}

void TsxTCPClient::FreeSecurity()
{
    m_context.reset();
    m_credentials.reset();
    m_package.reset();
}

void TsxTCPClient::Disconnect()
{
    // An inactive client fires no events.
    if (!m_active)
        return;
    if (OnBeforeDisconnect)
        OnBeforeDisconnect();
    if (m_socket)
        m_socket->Close();
    m_socket.reset();
    // A new connection needs a new handshake.
    m_handshakeRequired = true;
    m_handshakeDone = false;
    FreeSecurity();
    m_active = false;
    // OnDisconnected already sees Active() false.
    if (OnDisconnected)
        OnDisconnected();
}

void TsxTCPClient::Handshake()
{
    // Does nothing when inactive or already done, so a second call after success sends nothing.
    if (!m_active || !m_handshakeRequired || m_handshakeDone)
        return;
    // Outbound: with the NTLM mechanism "both" without a user name would give
    // acceptor credentials.
    if (!m_credentials->Acquired())
        m_credentials->Acquire(TSSPICredentials::cuOutbound);
    // The context persists across calls and is tied to the server host for mutual authentication.
    if (!m_context) {
        m_context = std::make_unique<TSSPIClientContext>(m_credentials.get());
        m_context->SetRequestedAttributes(ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM);
        m_context->SetServerHost(m_host);
    }

    // The server's reply text is shown only when its answer was read completely; otherwise the
    // message carries an empty reply.
    const auto refuse = [this] {
        QString reply;
        if (m_response && m_response->State() == TsxResponseMessage::psComplete)
            reply = Platform::DecodeWindows1251(m_response->Body());
        throw std::runtime_error(
            (TranslateText("Handshake error.\r\n\r\nServer reply: ") + reply).toStdString());
    };

    QByteArray input;
    for (;;) {
        QByteArray output;
        // Each round feeds the server's last answer body in as the input token; the first round's
        // input is empty.
        const quint32 status = m_context->Initialize(QString(), input, output);
        if (!output.isEmpty()) {
            // Tokens travel unsealed; a false return means SendRequest has already dropped the
            // connection.
            if (!SendRequest(output, false))
                refuse();
            if (m_response->StatusCode() != 200)
                refuse();
            input = m_response->Body();
            // The server's accept text ends the handshake even while the context would still
            // continue.
            if (QString::fromLatin1(input).compare(QLatin1String(sxProtocol::kHandshakeOK), Qt::CaseInsensitive) == 0) {
                m_handshakeDone = true;
                return;
            }
        }
        // Any status other than SEC_I_CONTINUE_NEEDED ends the loop and marks the handshake done.
        if (status != SEC_I_CONTINUE_NEEDED) {
            m_handshakeDone = true;
            return;
        }
    }
}

bool TsxTCPClient::SendRequest(const QByteArray &body, bool sealed)
{
    if (!m_active)
        return false;
    // Starts at 1 and wraps from INT_MAX back to 1, never to 0 or a negative number; it advances
    // even when the request later fails.
    m_counter = m_counter == INT_MAX ? 1 : m_counter + 1;

    QByteArray payload = body;
    if (sealed) {
        // Sealing needs a finished handshake and a live context.
        if ((m_handshakeRequired && !m_handshakeDone) || !m_context)
            RaiseText("Heed handshake");
        QByteArray data, token, padding;
        quint32 status = SEC_E_OK;
        if (!m_context->Seal(body, data, token, padding, &status))
            throw std::runtime_error((TranslateText("Error encrypt message: ") + QStringLiteral("CODE: $") +
                                      QString::number(status, 16).toUpper().rightJustified(8, QLatin1Char('0')) +
                                      QStringLiteral(", TEXT: ") + SSPIStatusText(status))
                                         .toStdString());
        // Data, token and padding from Seal are packed into one body.
        payload = sxProtocol::PackSealed(data, token, padding);
    }

    // Each request carries the counter, the current time and the terminal id.
    const QByteArray request =
        sxProtocol::BuildRequest(m_counter, QDateTime::currentDateTime(), m_terminalId, payload);
    // A request or an answer cut off half-way leaves the stream out of step:
    // the connection is dropped rather than read from again.
    if (!m_socket->Send(request)) {
        Disconnect();
        return false;
    }
    bool read = false;
    try {
        // A parser exception leaves half an answer on the stream, so the connection is dropped
        // before it propagates.
        read = ReadAnswer();
    } catch (...) {
        Disconnect();
        throw;
    }
    if (!read) {
        Disconnect();
        return false;
    }

    // Only a 200 answer of more than 4 bytes is unsealed; error answers and shorter bodies come
    // back as the server sent them.
    if (sealed && m_response->StatusCode() == 200 && m_response->ContentLength() > 4) {
        QByteArray data, token, padding;
        if (!sxProtocol::UnpackSealed(m_response->Body(), data, token, padding, nullptr)) {
            Disconnect();
            return false;
        }
        QByteArray plain;
        quint32 status = SEC_E_OK;
        bool unsealed = false;
        try {
            unsealed = m_context->Unseal(data, token, padding, plain, &status);
        } catch (...) {
            // The security context is out of step after a failed unseal.
            Disconnect();
            throw;
        }
        if (!unsealed) {
            Disconnect();
            RaiseText("Error call DecryptMessage");
        }
        // The response now holds the plain text, with ContentLength set to its size, for callers
        // reading Response().
        m_response->SetBody(plain);
    }
    return true;
}

bool TsxTCPClient::ReadAnswer()
{
    // A fresh message each call: after a failed read, Response() shows the partial answer.
    m_response = std::make_unique<TsxResponseMessage>();
    TsxAnswerReader reader(*m_response);
    char buffer[kReceiveSize];
    for (;;) {
        int received = 0;
        if (!m_socket->Receive(buffer, kReceiveSize, received))
            return false;
        // fromRawData wraps the stack buffer without copying; Feed appends it to m_pending, which
        // copies the bytes before the buffer is reused.
        switch (reader.Feed(QByteArray::fromRawData(buffer, received))) {
        case TsxAnswerReader::arNeedMore: break;
        case TsxAnswerReader::arComplete: return true;
        // SendRequest drops the connection on either false return, whether from a failed receive
        // or a failed parse.
        case TsxAnswerReader::arFailed: return false;
        }
    }
}

// ---------------------------------------------------------------------------

TsxAnswerReader::TsxAnswerReader(TsxResponseMessage &response) : m_response(response) {}

void TsxAnswerReader::MoveBody()
{
    // Takes at most what the body still expects; any bytes past it stay in m_pending and are
    // dropped with the reader.
    const qsizetype take = qMin<qsizetype>(m_response.Remaining(), m_pending.size());
    if (take > 0) {
        m_response.ParseLine(m_pending.left(take));
        m_pending.remove(0, take);
    }
}

TsxAnswerReader::TResult TsxAnswerReader::Feed(const QByteArray &bytes)
{
    // The result is sticky: once complete or failed, further bytes are ignored.
    if (m_result != arNeedMore)
        return m_result;
    m_pending.append(bytes);
    TsxResponseMessage &r = m_response;
    // During the body the new bytes go straight in, unsplit, since body bytes may contain
    // newlines.
    if (r.State() == TsxResponseMessage::psBody)
        MoveBody();
    if (r.State() == TsxResponseMessage::psComplete)
        return m_result = arComplete;
    qsizetype lf;
    while ((lf = m_pending.indexOf('\n')) >= 0) {
        // Every consumed line counts toward the header limit, its line feed included.
        m_headerBytes += lf + 1;
        if (m_headerBytes > kMaxHeaderBytes)
            return m_result = arFailed;
        const QByteArray line = sxProtocol::TrimLine(m_pending.left(lf));
        m_pending.remove(0, lf + 1);
        if (!line.isEmpty()) {
            bool accepted = false;
            try {
                accepted = r.ParseLine(line);
            } catch (...) {
                m_result = arFailed;
                throw;
            }
            if (!accepted)
                return m_result = arFailed;
        } else if (r.State() != TsxResponseMessage::psStatusLine) {
            // A Content-Length that is absent or 0 ends the answer at the blank line.
            if (r.ContentLength() < 1) {
                r.Complete();
                return m_result = arComplete;
            }
            // Bytes that came after the blank line in the same receive go into the body now: with
            // Content-Length 5 and "abc" pending, 3 move, the state stays psBody, and the next
            // Feed adds the rest.
            r.StartBody();
            MoveBody();
            if (r.State() == TsxResponseMessage::psComplete)
                return m_result = arComplete;
        }
    }
    // A partial line with no line feed counts too, so a peer that sends 64 KB without a newline
    // fails here.
    if (m_headerBytes + m_pending.size() > kMaxHeaderBytes)
        return m_result = arFailed;
    return arNeedMore;
}
