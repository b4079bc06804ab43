/*
 * Builds and reads the wire text of the message protocol. Requests and answers are CRLF header
 * lines, a blank line and a body, and sealed bodies are three type-length-bytes records.
 * TRequestParser puts a request together from socket chunks of any size: bytes collect in
 * m_pending, whole header lines are taken from it until the blank line, and then exactly
 * Content-Length bytes are moved into the body. After rpComplete or rpError, Feed does nothing
 * more until Reset; Reset keeps leftover bytes only after a success.
 */
#include "sxProtocol.h"

#include "Windows1251.h"
#include "sxResponseMessage.h"

#include <QtEndian>

#include <stdexcept>

namespace sxProtocol {

namespace {

// Header lines longer than this, or a header block larger, are not ours.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

// Header values travel in the system's 8-bit code page; a line break inside
// one would start a header of its own, so control characters are dropped.
QByteArray HeaderText(const QString &text)
{
    QByteArray bytes = Platform::EncodeWindows1251(text, false);
    // For example, "T1\r\nX: y" goes out as "T1X: y", so it stays on one header line.
    bytes.removeIf([](char c) { return quint8(c) < 0x20 || c == 0x7f; });
    return bytes;
}

// Each record has a 5-byte head (the type byte, then the size as 32-bit little-endian) followed by
// the bytes; three data bytes of type 1 give the head 01 03 00 00 00.
void AppendRecord(QByteArray &out, char type, const QByteArray &bytes)
{
    char head[5];
    head[0] = type;
    qToLittleEndian<quint32>(quint32(bytes.size()), head + 1);
    out.append(head, 5);
    out.append(bytes);
}

} // namespace

// Any byte up to 0x20 counts as space, so the CR of a CRLF line is dropped here; a line of only
// spaces comes back empty.
QByteArray TrimLine(const QByteArray &line)
{
    qsizetype from = 0, to = line.size();
    while (from < to && quint8(line.at(from)) <= 0x20)
        ++from;
    while (to > from && quint8(line.at(to - 1)) <= 0x20)
        --to;
    return line.mid(from, to - from);
}

QString StatusLine(int code)
{
    switch (code) {
    case 200: return QStringLiteral("200 OK");
    case 400: return QStringLiteral("400 Message format incorrect");
    case 401: return QStringLiteral("401 Parameter incorrect");
    case 402: return QStringLiteral("402 Message type incorrect");
    case 403: return QStringLiteral("403 Invalid message");
    case 404: return QStringLiteral("404 Database access error");
    case 405: return QStringLiteral("405 Message-ID parameter missed");
    case 406: return QStringLiteral("406 Message decode error");
    case 407: return QStringLiteral("407 Message encode error");
    case 408: return QStringLiteral("408 Handshake not completed");
    case 409: return QStringLiteral("409 Handshake error");
    // A code missing from the table still yields a line, only without a text: 500 gives "500".
    default: return QString::number(code);
    }
}

QString FormatTime(const QDateTime &time)
{
    // Built from numbers, never from the locale's date and time patterns.
    const QDate d = time.date();
    const QTime t = time.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second());
}

QByteArray BuildRequest(qint32 messageId, const QDateTime &time, const QString &terminalId, const QByteArray &body)
{
    QByteArray r;
    r.reserve(160 + body.size());
    r += "Message-ID: " + QByteArray::number(messageId) + "\r\n";
    r += "Message-Type: Request\r\n";
    // The formatted time holds only digits, '-', ':' and a space, so toLatin1 loses nothing.
    r += "Time: " + FormatTime(time).toLatin1() + "\r\n";
    r += "Terminal-ID: " + HeaderText(terminalId) + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

QByteArray BuildResponse(int status, qint32 messageId, const QDateTime &time, const QByteArray &body, bool error)
{
    QByteArray r;
    r.reserve(160 + body.size());
    // The status line comes first and has no header name.
    r += HeaderText(StatusLine(status)) + "\r\n";
    // The client rejects a Message-ID of 0 or less, so an answer to a request
    // that had none carries none.
    if (messageId > 0)
        r += "Message-ID: " + QByteArray::number(messageId) + "\r\n";
    // Status 200 with error set is still sent as an Error message.
    r += (error || status != 200) ? "Message-Type: Error\r\n" : "Message-Type: Response\r\n";
    r += "Time: " + FormatTime(time).toLatin1() + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

QByteArray PackSealed(const QByteArray &data, const QByteArray &token, const QByteArray &padding)
{
    QByteArray out;
    // 15 is the three 5-byte record heads.
    out.reserve(15 + data.size() + token.size() + padding.size());
    AppendRecord(out, 1, data);
    AppendRecord(out, 2, token);
    AppendRecord(out, 3, padding);
    return out;
}

bool UnpackSealed(const QByteArray &body, QByteArray &data, QByteArray &token, QByteArray &padding, QString *error)
{
    data.clear();
    token.clear();
    padding.clear();
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        data.clear();
        token.clear();
        padding.clear();
        return false;
    };
    qsizetype at = 0;
    // Exactly three records are read. A repeated type overwrites the earlier one, so a type that
    // never appears stays empty.
    for (int i = 0; i < 3; ++i) {
        if (body.size() - at < 5)
            return fail(QStringLiteral("Sealed body is cut short"));
        const quint8 type = quint8(body.at(at));
        // This 4-byte read is safe because the check above left at least 5 bytes from at.
        const quint32 length = qFromLittleEndian<quint32>(body.constData() + at + 1);
        at += 5;
        if (type < 1 || type > 3)
            return fail(QStringLiteral("Unknown blob type: %1").arg(type));
        // Compared as 64-bit so a length near 4 GB cannot wrap; a length of 0xFFFFFFFF with 10
        // bytes left fails here.
        if (length > quint64(body.size() - at))
            return fail(QStringLiteral("Sealed record of type %1 is longer than the body").arg(type));
        const QByteArray bytes = body.mid(at, qsizetype(length));
        at += qsizetype(length);
        (type == 1 ? data : type == 2 ? token : padding) = bytes;
    }
    // Bytes after the third record make the whole body invalid.
    if (at != body.size())
        return fail(QStringLiteral("Sealed body has bytes after its records"));
    return true;
}

TRequestParser::TResult TRequestParser::Feed(const QByteArray &bytes)
{
    // An error sticks: every call returns rpError until Reset.
    if (m_errorStatus != 0)
        return rpError;
    m_pending += bytes;
    // Bytes fed after a complete request stay in m_pending for the next request.
    if (m_complete)
        return rpComplete;

    const auto fail = [this](int status) {
        m_errorStatus = status;
        m_pending.clear();
        return rpError;
    };

    while (!m_inBody) {
        const qsizetype lf = m_pending.indexOf('\n');
        if (lf < 0) {
            // A line with no newline yet still counts toward the 64 KB limit, so a line that never
            // ends is refused early.
            if (m_headerBytes + m_pending.size() > kMaxHeaderBytes)
                return fail(400);
            return rpNeedMore;
        }
        // The count includes the line's newline and every earlier line, blank ones as well.
        m_headerBytes += lf + 1;
        if (m_headerBytes > kMaxHeaderBytes)
            return fail(400);
        const QByteArray line = TrimLine(m_pending.left(lf));
        m_pending.remove(0, lf + 1);

        // The blank line ends the headers. It is checked for Message-ID first (405), then for the
        // type (402). A missing Content-Length means an empty body.
        if (line.isEmpty()) {
            if (!m_seenHeader)
                continue; // blank lines before the first header
            if (m_messageId <= 0)
                return fail(405);
            if (m_messageType.compare(QLatin1String("Request"), Qt::CaseInsensitive) != 0)
                return fail(402);
            if (m_contentLength < 0)
                m_contentLength = 0;
            m_inBody = true;
            break;
        }
        m_seenHeader = true;
        const qsizetype colon = line.indexOf(':');
        // A non-blank line without a colon is a format error; headers with unknown names are
        // ignored.
        if (colon < 0)
            return fail(400);
        const QByteArray name = TrimLine(line.left(colon));
        const QByteArray value = TrimLine(line.mid(colon + 1));
        const QString key = QString::fromLatin1(name);
        if (key.compare(QLatin1String("Message-ID"), Qt::CaseInsensitive) == 0) {
            bool ok = false;
            // toInt refuses text such as "12abc", and that gives 401; a later Message-ID line
            // replaces an earlier one.
            const int id = value.toInt(&ok);
            if (!ok || id <= 0)
                return fail(401);
            m_messageId = id;
        } else if (key.compare(QLatin1String("Message-Type"), Qt::CaseInsensitive) == 0) {
            m_messageType = QString::fromLatin1(value);
        } else if (key.compare(QLatin1String("Terminal-ID"), Qt::CaseInsensitive) == 0) {
            m_terminalId = Platform::DecodeWindows1251(value);
        } else if (key.compare(QLatin1String("Time"), Qt::CaseInsensitive) == 0) {
            try {
                // Any exception ParseTime throws on a bad Time value becomes status 401.
                m_time = TsxResponseMessage::ParseTime(QString::fromLatin1(value));
            } catch (const std::exception &) {
                return fail(401);
            }
        } else if (key.compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const int length = value.toInt(&ok);
            if (!ok || length < 0)
                return fail(401);
            if (length > kMaxBody)
                return fail(400);
            m_contentLength = length;
        }
    }

    // Only the bytes still missing are taken. With Content-Length 10, 4 body bytes and 20 pending,
    // 6 are taken and 14 wait for the next request.
    const qsizetype take = qMin<qsizetype>(m_contentLength - m_body.size(), m_pending.size());
    if (take > 0) {
        m_body += m_pending.left(take);
        m_pending.remove(0, take);
    }
    // A Content-Length of 0 completes as soon as the blank line is read.
    if (m_body.size() == m_contentLength) {
        m_complete = true;
        return rpComplete;
    }
    return rpNeedMore;
}

void TRequestParser::Reset()
{
    // After an error the stream is out of step: nothing of it is kept.
    if (m_errorStatus != 0)
        m_pending.clear();
    // Everything except m_pending goes back to its starting value. After a success,
    // Feed(QByteArray()) then parses the bytes that are still kept.
    m_inBody = false;
    m_complete = false;
    m_seenHeader = false;
    m_headerBytes = 0;
    m_contentLength = -1;
    m_errorStatus = 0;
    m_messageId = 0;
    m_messageType.clear();
    m_terminalId.clear();
    m_time = QDateTime();
    m_body.clear();
}

} // namespace sxProtocol
