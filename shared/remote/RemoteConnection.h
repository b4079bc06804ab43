#pragma once
// The client side of the remote-data protocol: TAppServerClient turns every
// IAppServer member into one request and its reply over some transport;
// TRemoteConnection is that transport over TCP, blocking, for one thread.

#include "RemoteProtocol.h"

#include <memory>

class QTcpSocket;

class TAppServerClient : public IAppServer
{
public:
    // Throws ERemoteError with the server's code (reAccessDenied, ...) when
    // the server refuses the log-on.
    TLogonInfo LogOn(const QString &userName, const QString &passwordDigest);

    TParamList GetParams(const QString &provider) override;
    TRecordsReply GetRecords(const TRecordsRequest &request) override;
    TApplyReply ApplyUpdates(const QString &provider, const QList<TDeltaRow> &delta, int maxErrors) override;
    // Integers come back as qint64, whatever type the caller passed.
    QVariant Call(const QString &method, QVariantList &args) override;
    void CloseCursor(qint64 cursor) override;

protected:
    // Sends one request and returns the next reply, whatever its id.
    virtual QCborMap Exchange(const QCborMap &request) = 0;
    // The peer broke the protocol: the transport cannot be trusted any more.
    virtual void Drop() {}

    qint64 NextId() { return m_nextId++; }
    // A successful reply to the request, checked for its id; an error reply
    // is thrown as ERemoteError with the server's code and text.
    QCborMap Request(const QCborMap &request);
    [[noreturn]] void ProtocolError(const QString &text);

private:
    qint64 m_nextId = 1;
};

class TRemoteConnection : public TAppServerClient
{
public:
    enum TKind { ckSocket = 0, ckComputer = 1 };
    static constexpr int kDefaultTimeoutMs = 120000;

    TRemoteConnection();
    ~TRemoteConnection() override;
    TRemoteConnection(const TRemoteConnection &) = delete;
    TRemoteConnection &operator=(const TRemoteConnection &) = delete;

    // Kind 0: host and port. Kind 1: the computer named by address on the
    // default port (an empty name is this computer); port is not used.
    // Closes an open connection first. Throws ERemoteError(reConnection).
    void Open(int kind, const QString &address, int port = kDefaultAppServerPort);
    // Says goodbye to the server when it can; never throws.
    void Close();
    bool Connected() const;
    // After a lost connection: opens it again and logs on as the last
    // successful log-on did (kept in memory only). False when either fails.
    bool Reconnect();

    int Kind() const { return m_kind; }
    QString Address() const { return m_address; }
    quint16 Port() const { return m_port; }

    // Longest wait for connecting, sending or a reply, in milliseconds.
    int Timeout() const { return m_timeoutMs; }
    void SetTimeout(int ms) { m_timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs; }
    qint64 MaxFrameSize() const { return m_decoder.MaxFrameSize(); }
    void SetMaxFrameSize(qint64 size) { m_decoder.SetMaxFrameSize(size); }

    TLogonInfo LogOn(const QString &userName, const QString &passwordDigest);

protected:
    QCborMap Exchange(const QCborMap &request) override;
    void Drop() override;

private:
    [[noreturn]] void Lost(const QString &why);
    QString Where() const;

    std::unique_ptr<QTcpSocket> m_socket;
    TFrameDecoder m_decoder;
    int m_kind = ckSocket;
    QString m_address;
    quint16 m_port = kDefaultAppServerPort;
    int m_timeoutMs = kDefaultTimeoutMs;
    QString m_logonUser, m_logonDigest;
};
