#pragma once
// The wire format of the users server's message protocol, shared by the
// client (TsxTCPClient) and the server (users_server).

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace sxProtocol {

constexpr char kHandshakeOK[] = "-- Handshake OK --";
constexpr char kHandshakeNotCompleted[] = "-- Handshake not completed --";
// Bodies above this size are refused (a protocol of short commands).
constexpr qint32 kMaxBody = 16 * 1024 * 1024;

// A line without the spaces and control characters at its ends.
QByteArray TrimLine(const QByteArray &line);

// "400 Message format incorrect" ... "409 Handshake error"; "200 OK" for 200.
QString StatusLine(int code);
// The one fixed format of Time on the wire, whatever the locale: "yyyy-MM-dd HH:mm:ss".
QString FormatTime(const QDateTime &time);

// A request: the numbered headers, a blank line and the body.
QByteArray BuildRequest(qint32 messageId, const QDateTime &time, const QString &terminalId, const QByteArray &body);
// An answer: the status line, Message-ID, Message-Type ("Response", or
// "Error" for a status other than 200 or when error is set), Time,
// Content-Length, a blank line and the body. A messageId of 0 or less leaves
// the Message-ID line out (the client refuses such a value). An empty answer
// to a sealed request goes out plain: the mechanism cannot seal zero bytes,
// and the client reads a 200 answer of at most 4 bytes as plain.
QByteArray BuildResponse(int status, qint32 messageId, const QDateTime &time, const QByteArray &body, bool error = false);

// A sealed body: records 1 (data), 2 (token), 3 (padding), each a type byte,
// a 32-bit little-endian length and the bytes.
QByteArray PackSealed(const QByteArray &data, const QByteArray &token, const QByteArray &padding);
// Exactly three records; a repeated type replaces the earlier one. False with
// *error ("Unknown blob type: N", a length beyond the body, ...) otherwise.
bool UnpackSealed(const QByteArray &body, QByteArray &data, QByteArray &token, QByteArray &padding, QString *error);

// A request as a server reads it, fed with whatever the socket delivers.
class TRequestParser
{
public:
    enum TResult { rpNeedMore, rpComplete, rpError };
    // Feeds bytes; after rpError, ErrorStatus() is the status to answer
    // (400 format or size, 401 parameter value, 402 type, 405 Message-ID
    // missing). Blank lines before the first header are skipped; a header
    // block above 64 KB or a body above kMaxBody is refused.
    TResult Feed(const QByteArray &bytes);
    // Ready for the next request; bytes after a complete request are kept
    // (Feed(QByteArray()) parses them). After an error nothing is kept.
    void Reset();
    int ErrorStatus() const { return m_errorStatus; }
    qint32 MessageID() const { return m_messageId; }
    QString MessageType() const { return m_messageType; }
    QString TerminalID() const { return m_terminalId; }
    QDateTime Time() const { return m_time; }
    QByteArray Body() const { return m_body; }

private:
    QByteArray m_pending;
    bool m_inBody = false;
    bool m_complete = false;
    bool m_seenHeader = false;
    qsizetype m_headerBytes = 0;
    qint32 m_contentLength = -1;
    int m_errorStatus = 0;
    qint32 m_messageId = 0;
    QString m_messageType;
    QString m_terminalId;
    QDateTime m_time;
    QByteArray m_body;
};

} // namespace sxProtocol
