/*
 * Parses one protocol answer into TsxResponseMessage line by line: the status line first, then
 * header lines, then body bytes, with m_state deciding what each ParseLine call means. The caller
 * drives the switch out of headers. After the blank line it calls StartBody, which enters psBody
 * only when Content-Length announced bytes, and otherwise it calls Complete. Header values go
 * through ToInteger and ParseTime, which throw std::runtime_error instead of returning false, so
 * ParseLine fails in two ways. SetBody replaces the body afterwards, as the client does with an
 * unsealed answer.
 */
#include "sxResponseMessage.h"

#include "Windows1251.h"
#include "sxProtocol.h"
#include "sxText.h"

#include <stdexcept>

namespace {

using sxProtocol::TrimLine;

// A header value that must be an integer: anything else is the conversion error.
qint32 ToInteger(const QByteArray &value)
{
    bool ok = false;
    // Example: "42" gives 42, while "4x" or an empty value leaves ok false and throws, quoting the
    // value decoded from Windows-1251.
    const int v = value.toInt(&ok, 10);
    if (!ok)
        throw std::runtime_error(
            sxText::Format("'%s' is not a valid integer value", {Platform::DecodeWindows1251(value)}).toStdString());
    return v;
}

// Unlike ToInteger, a non-number quietly becomes 0, so a date or time field such as "ab" makes the
// value invalid and ParseTime's fallback applies.
int NumberOrZero(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

// The zero of the system's date-time: day 0 is 30 December 1899.
QDateTime ZeroDateTime()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
}

} // namespace

TsxResponseMessage::TsxResponseMessage()
{
    // Clear holds the single definition of the empty state, used here and by any later reuse.
    Clear();
}

void TsxResponseMessage::Clear()
{
    m_type = mtNone;
    m_state = psStatusLine;
    m_code = 0;
    m_statusText.clear();
    m_messageId = 0;
    m_time = QDateTime();
    m_contentLength = 0;
    m_remaining = 0;
    m_body.clear();
}

bool TsxResponseMessage::ParseLine(const QByteArray &line)
{
    switch (m_state) {
    case psStatusLine: {
        bool ok = false;
        // Only the first three bytes are the code: "404 Not found" gives 404, and the status text
        // is "Not found" from byte 4 on. A non-number maps to -1 so it fails the check below.
        const int code = TrimLine(line.left(3)).toInt(&ok, 10);
        const int status = ok ? code : -1;
        // Accepted codes are 200 and 400 to 409 inclusive; 301 or 410 rejects the line and the
        // state stays psStatusLine.
        if (status != 200 && (status < 400 || status > 409))
            return false;
        m_code = status;
        m_statusText = Platform::DecodeWindows1251(TrimLine(line.mid(4)));
        m_state = psHeaders;
        return true;
    }
    case psHeaders: {
        const QByteArray text = TrimLine(line);
        const qsizetype colon = text.indexOf(':');
        // A line without a colon is rejected; unknown names that do have a colon are accepted and
        // ignored.
        if (colon < 0)
            return false;
        const QString name = QString::fromLatin1(TrimLine(text.left(colon)));
        const QByteArray value = TrimLine(text.mid(colon + 1));
        if (name.compare(QLatin1String("Message-Type"), Qt::CaseInsensitive) == 0) {
            const QString type = QString::fromLatin1(value);
            // An unrecognised Message-Type value leaves m_type as it was.
            if (type.compare(QLatin1String("Response"), Qt::CaseInsensitive) == 0)
                m_type = mtResponse;
            else if (type.compare(QLatin1String("Error"), Qt::CaseInsensitive) == 0)
                m_type = mtError;
        } else if (name.compare(QLatin1String("Message-ID"), Qt::CaseInsensitive) == 0) {
            const qint32 id = ToInteger(value);
            // Zero or a negative id rejects the line; a non-number throws from ToInteger instead.
            if (id <= 0)
                return false;
            m_messageId = id;
        } else if (name.compare(QLatin1String("Time"), Qt::CaseInsensitive) == 0) {
            m_time = ParseTime(Platform::DecodeWindows1251(value));
        } else if (name.compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) == 0) {
            // A negative length counts as 0, so such an answer ends at the blank line with no
            // body.
            const qint32 length = qMax(0, ToInteger(value));
            // A protocol of short commands: a larger body is not an answer of ours.
            if (length > sxProtocol::kMaxBody)
                return false;
            m_contentLength = length;
            // m_remaining is what psBody still expects and counts down to 0.
            m_remaining = length;
        }
        return true;
    }
    case psBody: {
        // Bytes past the announced length cannot belong to this body.
        const QByteArray piece = line.left(m_remaining);
        m_body += piece;
        // Example: with length 10 and pieces of 6 and 7 bytes, the second piece is cut to 4,
        // remaining reaches 0 and the state becomes psComplete.
        m_remaining -= qint32(piece.size());
        if (m_remaining <= 0) {
            m_remaining = 0;
            m_state = psComplete;
        }
        return true;
    }
    default:
        return false;
    }
}

void TsxResponseMessage::StartBody()
{
    // With nothing announced the state stays psHeaders, and the reader calls Complete itself.
    if (m_remaining > 0)
        m_state = psBody;
}

void TsxResponseMessage::Complete()
{
    m_state = psComplete;
}

void TsxResponseMessage::SetBody(const QByteArray &text)
{
    m_body = text;
    // m_remaining is left untouched; only the body and its reported length change.
    m_contentLength = qint32(text.size());
}

QDateTime TsxResponseMessage::ParseTime(const QString &value)
{
    const QString text = value.trimmed();
    const auto datePart = [&text](bool todayWhenInvalid) -> QDate {
        // Fields come from fixed positions (year 0-3, month 5-6, day 8-9), and the separator
        // characters are never checked.
        const QDate d(NumberOrZero(text.mid(0, 4)), NumberOrZero(text.mid(5, 2)), NumberOrZero(text.mid(8, 2)));
        if (d.isValid())
            return d;
        return todayWhenInvalid ? QDate::currentDate() : QDate();
    };
    // Only the 19-character form falls back to today's date; the 10-character form falls back to
    // ZeroDateTime.
    if (text.size() == 10) {
        const QDate d = datePart(false);
        return d.isValid() ? QDateTime(d, QTime(0, 0)) : ZeroDateTime();
    }
    if (text.size() == 19) {
        const QDate d = datePart(true);
        // An hour of 25 or a minute of 61 makes the time invalid, and it is replaced by the
        // current time of day to the second, milliseconds dropped.
        QTime t(NumberOrZero(text.mid(11, 2)), NumberOrZero(text.mid(14, 2)), NumberOrZero(text.mid(17, 2)));
        if (!t.isValid()) {
            const QTime now = QTime::currentTime();
            t = QTime(now.hour(), now.minute(), now.second());
        }
        return QDateTime(d, t);
    }
    // Any other length throws, for example a date and time given without seconds.
    throw std::runtime_error(sxText::Format("Invalid date-time format (%s)", {text}).toStdString());
}
