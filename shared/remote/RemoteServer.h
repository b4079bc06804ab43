#pragma once
// The server side of the remote-data protocol: a registry of providers and
// methods with log-on and access hooks, the TCP server that runs one session
// per connection on its own thread, and an in-process IAppServer over a
// registry for tests without sockets.

#include "RemoteConnection.h"
#include "RemoteProtocol.h"

#include <QHash>
#include <QHostAddress>
#include <QStringList>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class TLogFile;

// Log levels of the server's lines.
enum TRemoteLogLevel { rlErrors = 1, rlSessions = 2, rlRequests = 3 };

// One client connection. Used only on its session's thread.
class TSession
{
public:
    TSession(qint64 id, const QString &peer, TLogFile *log = nullptr);

    qint64 Id() const { return m_id; }
    QString Peer() const { return m_peer; } // "address:port", or a name for in-process sessions
    TLogFile *Log() const { return m_log; }

    bool LoggedOn() const { return m_user.has_value(); }
    std::optional<qint64> UserId() const;
    TLogonInfo User() const { return m_user.value_or(TLogonInfo()); }
    void SetUser(const TLogonInfo &user) { m_user = user; }
    void LogOff() { m_user.reset(); }

    // What the server keeps for this session (its database connection, ...).
    QHash<QString, std::any> Data;
    // Work a provider may do while the client has the last answer and no new
    // request is waiting (reading the next packet ahead). A request clears it;
    // sessions without a connection thread never run it.
    std::function<void()> Idle;

private:
    friend class TProviderRegistry;

    qint64 m_id;
    QString m_peer;
    TLogFile *m_log;
    std::optional<TLogonInfo> m_user;
    QHash<qint64, QString> m_cursors; // open cursors of this session -> provider key
    bool m_started = false;
    QString m_startError; // the session-start hook failed: every request gets this
};

// Providers and method handlers are shared by all sessions and called from
// their threads at once; keep per-session state in TSession::Data.
class IProvider
{
public:
    virtual ~IProvider() = default;
    virtual TParamList GetParams(TSession &session) = 0;
    // Cursor 0 starts; a reply with More set names the cursor of the next packet.
    virtual TRecordsReply GetRecords(TSession &session, const TRecordsRequest &request) = 0;
    virtual TApplyReply ApplyUpdates(TSession &session, const QList<TDeltaRow> &delta, int maxErrors) = 0;
    // The client (or the session's end) drops a cursor it will not continue.
    virtual void CloseCursor(TSession &session, qint64 cursor) {}
};

enum class TArgKind { Int, Int64, Bool, Double, String, Date, DateTime, Variant, Array };
enum class TArgDir { In, InOut };

struct TArgDecl
{
    TArgKind Kind = TArgKind::Variant;
    TArgDir Dir = TArgDir::In;
    bool Nullable = false; // in/out and variant arguments may always be null
};
inline TArgDecl ArgIn(TArgKind kind, bool nullable = false)
{
    return {kind, TArgDir::In, nullable};
}
inline TArgDecl ArgInOut(TArgKind kind)
{
    return {kind, TArgDir::InOut, true};
}

// Checks the count and kinds of arguments and converts them to the declared
// kinds (Int to int, Int64 to qint64, Date to QDate, ...). False with a text
// when they do not fit; args are then unchanged.
bool CheckArguments(const QList<TArgDecl> &decls, QVariantList &args, QString *error);

// Arguments arrive converted to their declared kinds; the handler may write
// any value into them, and every argument goes back to the client.
using TMethodHandler = std::function<QVariant(TSession &session, QVariantList &args)>;
// Checks the user and digest; throws ERemoteError(reAccessDenied, text) to refuse.
using TLogonHandler = std::function<TLogonInfo(TSession &session, const QString &userName, const QString &digest)>;
// Called before params, records, apply and call with the provider or method
// name; throws ERemoteError(reNotLoggedOn or reAccessDenied, text) to refuse.
// Log-on, closing cursors of the session and close are always allowed.
using TAccessHook = std::function<void(TSession &session, TRemoteOp op, const QString &name)>;
// Runs on the session's thread at its start and end (database connection per thread).
using TSessionHook = std::function<void(TSession &session)>;

// What one peer may cost the server (0: no limit). A session that has not
// logged on is cheap for whoever opens it, so a server open to a network
// gives it small frames and little time.
struct TServerLimits
{
    int MaxConnections = 0;          // sessions at once
    int MaxPerAddress = 0;           // sessions at once from one address
    int LogonIdleMs = 0;             // before log-on: closed after this long without a request
    int FrameMs = 0;                 // before log-on: a frame must be whole within this long
    qint64 MaxFrameBeforeLogon = 0;  // before log-on: the largest request frame
    uint StackSize = 0;              // of a session thread; 0: the system's default
    int StopGraceMs = 5000;          // on stop: requests in progress may finish this long...
    int StopLimitMs = 10000;         // ...then they are cancelled, and the stop ends after this long
};

class TProviderRegistry
{
public:
    // Register everything before the first session starts; afterwards the
    // registry is only read, by every session thread at once. Names are
    // matched case-insensitively; a second registration replaces the first.
    void RegisterProvider(const QString &name, std::shared_ptr<IProvider> provider);
    void RegisterMethod(const QString &name, const QList<TArgDecl> &args, TMethodHandler handler);
    void SetLogonHandler(TLogonHandler handler) { m_logon = std::move(handler); }
    void SetAccessHook(TAccessHook hook) { m_access = std::move(hook); }
    void SetSessionHooks(TSessionHook onStart, TSessionHook onEnd);
    // Runs on the session's thread after each request has been answered.
    void SetRequestEndHook(TSessionHook hook) { m_onRequestEnd = std::move(hook); }
    // Called from any thread when the server stops: cancel the work still running.
    void SetCancelHook(std::function<void()> hook) { m_cancel = std::move(hook); }
    void CancelRunningWork();

    std::shared_ptr<IProvider> Provider(const QString &name) const;
    bool HasMethod(const QString &name) const;
    QStringList ProviderNames() const;
    QStringList MethodNames() const;

    // A cursor number unique in this registry, for providers.
    qint64 NewCursorId() { return ++m_lastCursor; }

    // On the session's thread: Begin runs the start hook (a failure is kept
    // and answered to every request), End closes the session's open cursors
    // and runs the end hook. Neither throws.
    void BeginSession(TSession &session);
    void EndSession(TSession &session);

    // Answers one request. Never throws; *close is set for "close" and
    // when the session could not start.
    QCborMap Handle(TSession &session, const QCborMap &request, bool *close = nullptr);
    // Feeds bytes to the session's decoder and answers every complete frame
    // (bad frames with their error); returns the reply frames. Stops at close.
    QByteArray HandleBytes(TSession &session, TFrameDecoder &decoder, const QByteArray &bytes, bool *close);
    // The same with a lower frame limit for a session that has not logged on
    // (0: none); maxFrame is the limit after log-on.
    QByteArray HandleBytes(TSession &session, TFrameDecoder &decoder, const QByteArray &bytes, bool *close,
                           qint64 maxFrame, qint64 maxFrameBeforeLogon, const std::atomic<bool> *stop = nullptr);

    // The error answer to a frame the decoder rejected.
    static QCborMap FrameErrorReply(TFrameDecoder::TStatus status, const QString &text);
    // The frame of a reply; a reply over the limit becomes a reTooLarge answer.
    static QByteArray ReplyFrame(const QCborMap &reply, qint64 maxFrameSize);

private:
    struct TMethod
    {
        QString Name;
        QList<TArgDecl> Args;
        TMethodHandler Handler;
    };
    struct TProviderEntry
    {
        QString Name;
        std::shared_ptr<IProvider> Provider;
    };

    QCborMap HandleOne(TSession &session, const QCborMap &request, bool *close);
    QCborMap Dispatch(TSession &session, const TRemoteRequest &request);
    void CheckAccess(TSession &session, TRemoteOp op, const QString &name);
    TProviderEntry FindProvider(const QString &name) const;

    QHash<QString, TProviderEntry> m_providers; // key: lower-case name
    QHash<QString, TMethod> m_methods;
    TLogonHandler m_logon;
    TAccessHook m_access;
    TSessionHook m_onStart, m_onEnd, m_onRequestEnd;
    std::function<void()> m_cancel;
    std::atomic<qint64> m_lastCursor{0};
};

// Listens on one address and port and runs every connection as a session on
// its own thread. Not a QObject: it runs its own listener thread, so the
// owner's thread needs no event loop.
class TRemoteServer
{
public:
    explicit TRemoteServer(TProviderRegistry &registry, TLogFile *log = nullptr);
    ~TRemoteServer();
    TRemoteServer(const TRemoteServer &) = delete;
    TRemoteServer &operator=(const TRemoteServer &) = delete;

    // Port 0 takes any free port; Port() then tells which. False with LastError.
    bool Start(const QHostAddress &address, quint16 port);
    // Closes the listener and ends every session: a request in progress may
    // finish and is answered; after the grace of the limits what still runs
    // is cancelled, and threads still busy at the stop limit are left behind
    // (the process is ending). True when every session ended.
    bool Stop();

    bool IsListening() const;
    QHostAddress Address() const;
    quint16 Port() const;
    QString LastError() const;
    int SessionCount() const; // sessions still running

    // Before Start: the largest request frame accepted.
    void SetMaxFrameSize(qint64 size);
    qint64 MaxFrameSize() const;
    // Before Start.
    void SetLimits(const TServerLimits &limits);
    TServerLimits Limits() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> d;
};

// An IAppServer over a registry in this process: every request and reply
// goes through the same frames and codecs as over TCP, on one session.
class TLocalAppServer : public TAppServerClient
{
public:
    explicit TLocalAppServer(TProviderRegistry &registry, TLogFile *log = nullptr);
    ~TLocalAppServer() override;
    TLocalAppServer(const TLocalAppServer &) = delete;
    TLocalAppServer &operator=(const TLocalAppServer &) = delete;

    TSession &Session() { return m_session; }
    bool Closed() const { return m_closed; }
    void SetMaxFrameSize(qint64 size);

protected:
    QCborMap Exchange(const QCborMap &request) override;

private:
    TProviderRegistry &m_registry;
    TSession m_session;
    TFrameDecoder m_serverSide, m_clientSide;
    bool m_closed = false;
};
