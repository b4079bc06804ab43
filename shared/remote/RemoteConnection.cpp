/*
 * Implements the client calls as encode, exchange and decode round trips, plus the blocking TCP
 * transport beneath them. Each IAppServer member builds a request with a fresh id and passes it to
 * Request, which gets one reply from the virtual Exchange, checks its header and throws error
 * replies as ERemoteError. The member then decodes its own payload. A malformed reply goes through
 * ProtocolError, which drops the transport before throwing, while an error reported by the server
 * leaves the connection open. TRemoteConnection::Exchange writes one length-prefixed frame and
 * then waits, up to m_timeoutMs at each wait, until its decoder yields a whole reply.
 */
#include "RemoteConnection.h"

#include "Localization.h"

#include <QTcpSocket>

// TAppServerClient

void TAppServerClient::ProtocolError(const QString &text)
{
    // The transport is dropped before the throw, so later calls find it disconnected instead of
    // reading leftovers of a broken stream.
    Drop();
    throw ERemoteError(reConnection, TranslateText("Protocol error of the application server: %1").arg(text));
}

QCborMap TAppServerClient::Request(const QCborMap &request)
{
    // The id is read back from the encoded request, so every Encode*Request call must have put
    // NextId() under "id".
    const qint64 id = request.value(QLatin1String("id")).toInteger();
    const QCborMap reply = Exchange(request);
    TReplyHeader h;
    QString why;
    if (!DecodeReplyHeader(reply, h, &why))
        ProtocolError(why);
    // Id 0 answers a request the server could not read; only ours is waiting.
    if (h.Id != id && !(h.Id == 0 && !h.Ok))
        ProtocolError(TranslateText("reply %1 to request %2").arg(h.Id).arg(id));
    // A well-formed refusal keeps the connection: only the server's code and text are thrown, with
    // no Drop.
    if (!h.Ok)
        throw ERemoteError(h.Code, h.Error);
    return reply;
}

TLogonInfo TAppServerClient::LogOn(const QString &userName, const QString &passwordDigest)
{
    // Request has already thrown for error replies, so only ok replies reach the payload decoder.
    const QCborMap reply = Request(EncodeLogonRequest(NextId(), userName, passwordDigest));
    TLogonInfo info;
    QString why;
    if (!DecodeLogonReply(reply, info, &why))
        ProtocolError(why);
    return info;
}

TParamList TAppServerClient::GetParams(const QString &provider)
{
    const QCborMap reply = Request(EncodeParamsRequest(NextId(), provider));
    TParamList params;
    QString why;
    if (!DecodeParamsReply(reply, params, &why))
        ProtocolError(why);
    return params;
}

TRecordsReply TAppServerClient::GetRecords(const TRecordsRequest &request)
{
    const QCborMap reply = Request(EncodeRecordsRequest(NextId(), request));
    TRecordsReply records;
    QString why;
    if (!DecodeRecordsReply(reply, records, &why))
        ProtocolError(why);
    return records;
}

TApplyReply TAppServerClient::ApplyUpdates(const QString &provider, const QList<TDeltaRow> &delta, int maxErrors)
{
    const QCborMap reply = Request(EncodeApplyRequest(NextId(), provider, delta, maxErrors));
    TApplyReply result;
    QString why;
    if (!DecodeApplyReply(reply, result, &why))
        ProtocolError(why);
    return result;
}

QVariant TAppServerClient::Call(const QString &method, QVariantList &args)
{
    const QCborMap reply = Request(EncodeCallRequest(NextId(), method, args));
    QVariant result;
    QVariantList out;
    QString why;
    if (!DecodeCallReply(reply, result, out, &why))
        ProtocolError(why);
    // The server must return exactly as many out-arguments as were sent; a mismatch is treated as
    // a broken protocol and drops the connection.
    if (out.size() != args.size())
        ProtocolError(TranslateText("%1 arguments came back for %2 sent").arg(out.size()).arg(args.size()));
    // The caller's list is replaced only after both checks pass; on any throw, args keeps what was
    // sent.
    args = out;
    return result;
}

void TAppServerClient::CloseCursor(qint64 cursor)
{
    // The reply payload is ignored; only its header is checked, and a refusal still throws.
    Request(EncodeCloseCursorRequest(NextId(), cursor));
}

// TRemoteConnection

TRemoteConnection::TRemoteConnection() = default;

TRemoteConnection::~TRemoteConnection()
{
    // Close never throws, so destruction cannot end in an exception.
    Close();
}

QString TRemoteConnection::Where() const
{
    // A computer connection always uses the default port, so only the address is shown for it.
    return m_kind == ckComputer ? m_address : QStringLiteral("%1:%2").arg(m_address).arg(m_port);
}

void TRemoteConnection::Open(int kind, const QString &address, int port)
{
    // Open closes any earlier connection first, even when the new arguments later prove invalid.
    Close();
    QString host = address.trimmed();
    if (kind == ckComputer) {
        // The port argument is overwritten here. For example, Open(ckComputer, "", 9999) connects
        // to localhost on kDefaultAppServerPort.
        port = kDefaultAppServerPort;
        if (host.isEmpty())
            host = QStringLiteral("localhost");
    } else if (kind != ckSocket) {
        throw ERemoteError(reConnection, TranslateText("Unknown connection kind %1").arg(kind));
    }
    // Kind and address are stored before the checks below, so a failed Open still leaves them for
    // Where and Reconnect.
    m_kind = kind;
    m_address = host;
    if (host.isEmpty())
        throw ERemoteError(reConnection, TranslateText("No address of the application server is given"));
    // For example, a socket connection with port 0 or 70000 throws before any connect is tried.
    if (port <= 0 || port > 65535)
        throw ERemoteError(reConnection, TranslateText("Invalid port %1 of the application server").arg(port));
    m_port = quint16(port);

    // The socket stays local until it is connected, so a failed attempt leaves m_socket null and
    // Connected false.
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(host, m_port);
    // The timeout message shows seconds with fractions: the default 120000 ms reads "120 s".
    if (!socket->waitForConnected(m_timeoutMs)) {
        const QString why = socket->error() == QAbstractSocket::SocketTimeoutError
                                ? TranslateText("no answer within %1 s").arg(m_timeoutMs / 1000.0)
                                : socket->errorString();
        throw ERemoteError(reConnection,
                           TranslateText("Cannot connect to the application server at %1: %2").arg(Where(), why));
    }
    // Disables Nagle's algorithm, so a small request frame is sent at once instead of being held
    // back.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A fresh decoder discards bytes and skip state left over from an earlier connection, but
    // keeps the configured frame limit.
    m_decoder = TFrameDecoder(m_decoder.MaxFrameSize());
    m_socket = std::move(socket);
}

bool TRemoteConnection::Connected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

TLogonInfo TRemoteConnection::LogOn(const QString &userName, const QString &passwordDigest)
{
    const TLogonInfo info = TAppServerClient::LogOn(userName, passwordDigest);
    // Credentials are kept only after the base LogOn returns, because a refusal throws before
    // these lines.
    m_logonUser = userName;
    m_logonDigest = passwordDigest;
    return info;
}

bool TRemoteConnection::Reconnect()
{
    // Without an earlier successful log-on there is nothing to repeat.
    if (m_logonUser.isEmpty())
        return false;
    try {
        // Reuses the stored kind, address and port. Open closes the dead socket first.
        Open(m_kind, m_address, m_port);
        // The base LogOn is called directly, so the stored credentials are not rewritten.
        TAppServerClient::LogOn(m_logonUser, m_logonDigest);
        return true;
    } catch (const ERemoteError &) {
        return false;
    }
}

void TRemoteConnection::Close()
{
    if (!m_socket)
        return;
    if (Connected()) {
        // A short wait: closing must not hang on a server that stopped answering.
        const int timeout = m_timeoutMs;
        m_timeoutMs = qMin(m_timeoutMs, 5000);
        try {
            // Request may fail through ProtocolError or Lost, and both reset m_socket. The
            // exception is swallowed, so the old timeout is always restored.
            Request(EncodeCloseRequest(NextId()));
        } catch (...) {
        }
        m_timeoutMs = timeout;
    }
    // The checks are repeated because the goodbye request above may already have dropped the
    // socket.
    if (m_socket) {
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->waitForDisconnected(1000);
        // Abort discards anything still unsent after the graceful attempt or its one-second wait.
        m_socket->abort();
    }
    m_socket.reset();
}

void TRemoteConnection::Drop()
{
    // Unlike Close, no goodbye is sent and pending data is thrown away at once.
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
}

void TRemoteConnection::Lost(const QString &why)
{
    // Drop keeps m_address and m_port, so Where still names the server in the message.
    Drop();
    throw ERemoteError(reConnection, TranslateText("Connection to the application server at %1 lost: %2").arg(Where(), why));
}

QCborMap TRemoteConnection::Exchange(const QCborMap &request)
{
    // A socket that is present but no longer connected is released here, so Connected stays false
    // afterwards.
    if (!Connected()) {
        Drop();
        throw ERemoteError(reConnection, TranslateText("Not connected to the application server"));
    }
    const QByteArray frame = EncodeFrame(request);
    // The frame holds a 4-byte length prefix before the CBOR body, so the limit is checked against
    // the body alone.
    if (frame.size() - 4 > m_decoder.MaxFrameSize())
        throw ERemoteError(reTooLarge, TranslateText("The request of %1 bytes is over the limit of %2 bytes")
                                           .arg(frame.size() - 4)
                                           .arg(m_decoder.MaxFrameSize()));

    m_socket->write(frame);
    // Blocks until the whole frame is handed to the system. A stall while still connected is
    // reported as a timeout, any other failure with the socket's own error text.
    while (m_socket->bytesToWrite() > 0)
        if (!m_socket->waitForBytesWritten(m_timeoutMs))
            Lost(m_socket->state() == QAbstractSocket::ConnectedState ? TranslateText("sending timed out")
                                                                     : m_socket->errorString());

    for (;;) {
        // Bytes are fed before each decode try, so a reply that arrives in several reads is
        // assembled across loop passes.
        if (m_socket->bytesAvailable() > 0)
            m_decoder.Feed(m_socket->readAll());
        QCborMap body;
        QString why;
        switch (m_decoder.Next(body, &why)) {
        case TFrameDecoder::Frame:
            return body;
        case TFrameDecoder::TooLarge:
            // The decoder skips the rest of it, so the next reply is read normally.
            throw ERemoteError(reTooLarge, TranslateText("The reply of the application server: %1").arg(why));
        case TFrameDecoder::BadFrame:
            // ProtocolError never returns, so this case does not fall through into NeedMore.
            ProtocolError(why);
        case TFrameDecoder::NeedMore:
            break;
        }
        if (!m_socket->waitForReadyRead(m_timeoutMs)) {
            // Data can be pending even though the wait reported none, so decoding is tried again
            // before giving up.
            if (m_socket->bytesAvailable() > 0)
                continue;
            // Still connected means the server stayed silent for the whole timeout.
            if (m_socket->state() == QAbstractSocket::ConnectedState)
                Lost(TranslateText("no reply within %1 s").arg(m_timeoutMs / 1000.0));
            Lost(m_socket->error() == QAbstractSocket::RemoteHostClosedError
                     ? TranslateText("the server closed the connection")
                     : m_socket->errorString());
        }
    }
}
