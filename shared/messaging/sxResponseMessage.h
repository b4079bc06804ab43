#pragma once
// One answer of the users server's message protocol while it is read and after.

#include <QByteArray>
#include <QDateTime>
#include <QString>

class TsxResponseMessage
{
public:
    enum TMessageType { mtNone = 0, mtResponse = 2, mtError = 3 };
    enum TParseState { psStatusLine = 0, psHeaders = 1, psBody = 2, psComplete = 4 };

    TsxResponseMessage();
    void Clear();
    // Status line, header line or body piece by state; false rejects it.
    // Conversion errors and a bad Time raise std::runtime_error.
    bool ParseLine(const QByteArray &line);
    void StartBody();
    void Complete();
    void SetBody(const QByteArray &text);

    TMessageType MessageType() const { return m_type; }
    TParseState State() const { return m_state; }
    qint32 StatusCode() const { return m_code; }
    QString StatusText() const { return m_statusText; }
    qint32 MessageID() const { return m_messageId; }
    QDateTime Time() const { return m_time; }
    qint32 ContentLength() const { return m_contentLength; }
    qint32 Remaining() const { return m_remaining; }
    QByteArray Body() const { return m_body; }

    // "YYYY-MM-DD" or "YYYY-MM-DD HH:NN:SS"; anything else raises
    // "Invalid date-time format (%s)".
    static QDateTime ParseTime(const QString &value);

private:
    TMessageType m_type = mtNone;
    TParseState m_state = psStatusLine;
    qint32 m_code = 0;
    QString m_statusText;
    qint32 m_messageId = 0;
    QDateTime m_time;
    qint32 m_contentLength = 0;
    qint32 m_remaining = 0;
    QByteArray m_body;
};
