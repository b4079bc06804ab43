#pragma once
// The users server's message protocol, client side: the socket wrapper and
// the protocol client that authenticates with NTLM and seals its requests.

#include "SecurityLayer.h"
#include "sxResponseMessage.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// "%s\r\n\r\nError code: %d"
class EsxSocketError : public std::runtime_error
{
public:
    EsxSocketError(const QString &operation, int code);
    QString Message() const { return QString::fromUtf8(what()); }
    int Code() const { return m_code; }

private:
    int m_code;
};

// An IPv4 stream socket with time-outs on connect, send and receive.
class TsxSocket
{
public:
    TsxSocket(const QString &host, quint16 port); // "Unable to create TCP socket"
    ~TsxSocket();
    void Connect();                               // "Connect error"
    void Close();
    bool Connected() const;
    // One receive of at most size bytes; false on an error or when the peer
    // has closed (0 bytes).
    bool Receive(char *buffer, int size, int &received);
    // The whole text, however many sends it takes.
    bool Send(const QByteArray &text);
    QString Host() const { return m_host; }
    quint16 Port() const { return m_port; }
    static constexpr int kTimeoutMs = 30000;
    // Time-out of each connect, send and receive (kTimeoutMs for 0 or less).
    void SetTimeout(int milliseconds);

private:
    int m_timeoutMs = kTimeoutMs;
    int m_fd = -1;
    QString m_host;
    quint16 m_port;
    bool m_connected = false;
};

// The client's reading of one answer, fed with what each receive delivers:
// status and header lines go to the response's line parser, then the body.
// A status line or header the parser rejects, or more than 64 KB before the
// blank line, fails the read; conversion errors of the parser propagate.
class TsxAnswerReader
{
public:
    enum TResult { arNeedMore, arComplete, arFailed };
    explicit TsxAnswerReader(TsxResponseMessage &response);
    TResult Feed(const QByteArray &bytes);

private:
    void MoveBody();

    TsxResponseMessage &m_response;
    QByteArray m_pending;
    qsizetype m_headerBytes = 0;
    TResult m_result = arNeedMore;
};

class TsxTCPClient
{
public:
    using TEvent = std::function<void()>;

    TsxTCPClient();
    ~TsxTCPClient();

    QString Host() const { return m_host; }
    void SetHost(const QString &host); // "Connection is active" while active
    quint16 Port() const { return m_port; }
    void SetPort(quint16 port);
    QString TerminalID() const { return m_terminalId; }
    void SetTerminalID(const QString &id);
    bool Active() const { return m_active; }
    qint32 MessageCounter() const { return m_counter; }
    bool HandshakeDone() const { return m_handshakeDone; }
    TsxResponseMessage *Response() const { return m_response.get(); }
    // Time-out of each connect, send and receive of the socket.
    void SetTimeout(int milliseconds);

    TEvent OnBeforeConnect, OnConnected, OnBeforeDisconnect, OnDisconnected;

    void Connect();
    void Handshake();
    // False when inactive, or when sending or reading fails; the connection is
    // then dropped (Disconnect), since the stream is out of step. A failed
    // unseal also drops it before raising.
    bool SendRequest(const QByteArray &body, bool sealed);
    void Disconnect();

private:
    bool ReadAnswer();
    void FreeSecurity();

    int m_timeoutMs = TsxSocket::kTimeoutMs;
    QString m_host;
    quint16 m_port = 0;
    QString m_terminalId;
    bool m_active = false;
    qint32 m_counter = 0;
    std::unique_ptr<TsxResponseMessage> m_response;
    bool m_handshakeRequired = true;
    bool m_handshakeDone = false;
    std::unique_ptr<TsxSocket> m_socket;
    std::unique_ptr<TSSPINTLMPackage> m_package;
    std::unique_ptr<TSSPIWinNTCredentials> m_credentials;
    std::unique_ptr<TSSPIClientContext> m_context;
};
