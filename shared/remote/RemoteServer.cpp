/*
 * Serves the remote protocol over TCP and in process. TProviderRegistry decodes each framed
 * request, checks access and arguments, and dispatches it to a registered provider or method,
 * keeping each session's open cursors; any failure becomes an error reply. TRemoteServer runs a
 * listener thread whose Accept gives every connection its own TSessionThread, applying connection
 * limits, pre-log-on timers and frame limits. TLocalAppServer drives the same HandleBytes path
 * without a socket. A session is bracketed by BeginSession and EndSession, and HandleBytes answers
 * its frames in between.
 */
#include "RemoteServer.h"

#include "Localization.h"
#include "Log_File.h"

#include <QDate>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <climits>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A log that fails to write must never end a session. Names in the lines
// come from peers: control characters could forge lines, so they go.
void LogLine(TLogFile *log, int level, const QString &text) noexcept
{
    // A null log is accepted and writes nothing. The body runs under catch-all because the
    // function is noexcept, and an escaping exception would end the program.
    if (!log)
        return;
    try {
        // The text is cut to 2000 characters first. Each control, line-separator or
        // paragraph-separator character then becomes a space, so a peer-supplied name with a
        // newline cannot start a line of its own.
        QString line = text.left(2000);
        for (QChar &c : line)
            if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
                c = QLatin1Char(' ');
        log->Log(level, line);
    } catch (...) {
    }
}

QString SessionText(const TSession &s)
{
    return QStringLiteral("Session %1 (%2)").arg(s.Id()).arg(s.Peer());
}

// Kind names used in argument error texts. The empty return after the switch is reached only for a
// value outside the enum.
QString KindName(TArgKind kind)
{
    switch (kind) {
    case TArgKind::Int: return QStringLiteral("integer");
    case TArgKind::Int64: return QStringLiteral("64-bit integer");
    case TArgKind::Bool: return QStringLiteral("boolean");
    case TArgKind::Double: return QStringLiteral("double");
    case TArgKind::String: return QStringLiteral("text");
    case TArgKind::Date: return QStringLiteral("date");
    case TArgKind::DateTime: return QStringLiteral("date-time");
    case TArgKind::Variant: return QStringLiteral("variant");
    case TArgKind::Array: return QStringLiteral("array");
    }
    return QString();
}

// The value converted to the kind, or an invalid variant when it does not fit.
QVariant Convert(const QVariant &v, TArgKind kind)
{
    // Int takes only values IsIntegerVariant accepts and that fit in 32 bits, so 3000000000 is
    // refused rather than truncated. Double widens integers. Date keeps the date of a date-time,
    // and DateTime puts a date at midnight. Bool and String accept no other type, so the text "1"
    // is not a bool. Variant passes anything, including an invalid value.
    switch (kind) {
    case TArgKind::Int:
        if (IsIntegerVariant(v) && v.toLongLong() >= INT_MIN && v.toLongLong() <= INT_MAX)
            return QVariant(int(v.toLongLong()));
        break;
    case TArgKind::Int64:
        if (IsIntegerVariant(v))
            return QVariant(v.toLongLong());
        break;
    case TArgKind::Bool:
        if (v.typeId() == QMetaType::Bool)
            return v;
        break;
    case TArgKind::Double:
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float || IsIntegerVariant(v))
            return QVariant(v.toDouble());
        break;
    case TArgKind::String:
        if (v.typeId() == QMetaType::QString)
            return v;
        break;
    case TArgKind::Date:
        if (v.typeId() == QMetaType::QDate && v.toDate().isValid())
            return v;
        if (v.typeId() == QMetaType::QDateTime && v.toDateTime().isValid())
            return QVariant(v.toDateTime().date());
        break;
    case TArgKind::DateTime:
        if (v.typeId() == QMetaType::QDateTime && v.toDateTime().isValid())
            return v;
        if (v.typeId() == QMetaType::QDate && v.toDate().isValid())
            return QVariant(QDateTime(v.toDate(), QTime(0, 0)));
        break;
    case TArgKind::Variant:
        return v;
    case TArgKind::Array:
        if (v.typeId() == QMetaType::QVariantList)
            return v;
        break;
    }
    return QVariant();
}

QString TypeText(const QVariant &v)
{
    // Names the type of a refused argument: an invalid value reads "null", an integer shows its
    // value such as "integer 5", and anything else shows its meta-type name.
    if (!v.isValid())
        return QStringLiteral("null");
    if (IsIntegerVariant(v))
        return QStringLiteral("integer %1").arg(v.toLongLong());
    return QString::fromLatin1(v.metaType().name());
}

} // namespace

// TSession

TSession::TSession(qint64 id, const QString &peer, TLogFile *log) : m_id(id), m_peer(peer), m_log(log)
{
}

std::optional<qint64> TSession::UserId() const
{
    // Empty until a log-on stored a user with SetUser.
    if (!m_user)
        return std::nullopt;
    return m_user->UserId;
}

// Arguments

bool CheckArguments(const QList<TArgDecl> &decls, QVariantList &args, QString *error)
{
    // The count must match exactly; there are no optional trailing arguments.
    if (args.size() != decls.size()) {
        if (error)
            *error = TranslateText("%1 arguments given, %2 expected").arg(args.size()).arg(decls.size());
        return false;
    }
    // The conversions go into a copy, so the caller's args stay untouched when any argument is
    // refused; they are replaced only on success.
    QVariantList out = args;
    for (int i = 0; i < decls.size(); ++i) {
        const TArgDecl &decl = decls[i];
        const QVariant &v = args[i];
        // A null argument passes unchanged for a Nullable, InOut or Variant declaration. Otherwise
        // it falls through to the error, as does any value Convert refuses. For example, 2.5 for
        // an Int declaration yields "argument 1 must be a integer, not double".
        if (!v.isValid()) {
            if (decl.Nullable || decl.Dir == TArgDir::InOut || decl.Kind == TArgKind::Variant)
                continue;
        } else {
            const QVariant converted = Convert(v, decl.Kind);
            if (converted.isValid()) {
                out[i] = converted;
                continue;
            }
        }
        if (error)
            *error = TranslateText("argument %1 must be a %2, not %3")
                         .arg(i + 1)
                         .arg(KindName(decl.Kind), TypeText(v));
        return false;
    }
    args = out;
    return true;
}

// TProviderRegistry

void TProviderRegistry::RegisterProvider(const QString &name, std::shared_ptr<IProvider> provider)
{
    // Keyed by the lower-case name, so lookups ignore case, while the given spelling is kept for
    // listings and messages. Registering the same name again replaces the entry.
    m_providers.insert(name.toLower(), {name, std::move(provider)});
}

void TProviderRegistry::RegisterMethod(const QString &name, const QList<TArgDecl> &args, TMethodHandler handler)
{
    // Methods are keyed the same way, with their argument declarations checked by CheckArguments
    // before the handler runs.
    m_methods.insert(name.toLower(), {name, args, std::move(handler)});
}

void TProviderRegistry::SetSessionHooks(TSessionHook onStart, TSessionHook onEnd)
{
    m_onStart = std::move(onStart);
    m_onEnd = std::move(onEnd);
}

std::shared_ptr<IProvider> TProviderRegistry::Provider(const QString &name) const
{
    // An unknown name yields an empty entry and thus a null pointer, not the exception
    // FindProvider throws.
    return m_providers.value(name.toLower()).Provider;
}

bool TProviderRegistry::HasMethod(const QString &name) const
{
    return m_methods.contains(name.toLower());
}

QStringList TProviderRegistry::ProviderNames() const
{
    // Lists the registered spellings, sorted without regard to case.
    QStringList names;
    for (const TProviderEntry &p : m_providers)
        names << p.Name;
    names.sort(Qt::CaseInsensitive);
    return names;
}

QStringList TProviderRegistry::MethodNames() const
{
    QStringList names;
    for (const TMethod &m : m_methods)
        names << m.Name;
    names.sort(Qt::CaseInsensitive);
    return names;
}

void TProviderRegistry::BeginSession(TSession &session)
{
    // m_started is set before the hook runs, so EndSession still closes cursors even when the hook
    // throws.
    session.m_started = true;
    if (!m_onStart)
        return;
    // A throwing start hook leaves its message in m_startError. HandleOne then answers every
    // request with that message and closes the connection.
    try {
        m_onStart(session);
        return;
    } catch (const std::exception &e) {
        session.m_startError = QString::fromUtf8(e.what());
    } catch (...) {
        session.m_startError = TranslateText("unknown error");
    }
    session.m_startError = TranslateText("The server could not start the session: %1").arg(session.m_startError);
    LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": ") + session.m_startError);
}

void TProviderRegistry::EndSession(TSession &session)
{
    // The m_started guard makes a second call a no-op, as when TLocalAppServer ends the session on
    // close and again in its destructor.
    if (!session.m_started)
        return;
    session.m_started = false;
    // The table is copied and cleared before any provider is called. Each cursor is closed under
    // its own try, so one failing close is logged and the rest still close.
    const auto cursors = session.m_cursors;
    session.m_cursors.clear();
    for (auto it = cursors.constBegin(); it != cursors.constEnd(); ++it) {
        try {
            // Cursor values are lower-case provider keys, so they index m_providers directly. A
            // provider no longer registered is skipped.
            if (const auto provider = m_providers.value(it.value()).Provider)
                provider->CloseCursor(session, it.key());
        } catch (...) {
            LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": closing cursor %1 failed").arg(it.key()));
        }
    }
    // The end hook is skipped when the start hook failed, so it only follows a successful start.
    if (!m_onEnd || !session.m_startError.isEmpty())
        return;
    try {
        m_onEnd(session);
    } catch (const std::exception &e) {
        LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": end of session failed: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": end of session failed"));
    }
}

void TProviderRegistry::CheckAccess(TSession &session, TRemoteOp op, const QString &name)
{
    // The access hook returns nothing, so it can refuse only by throwing. Dispatch lets that
    // propagate, and HandleOne turns it into the error reply.
    if (m_access)
        m_access(session, op, name);
}

TProviderRegistry::TProviderEntry TProviderRegistry::FindProvider(const QString &name) const
{
    // Unlike Provider, this throws reUnknownProvider both for an unknown name and for a registered
    // null provider.
    const auto it = m_providers.constFind(name.toLower());
    if (it == m_providers.constEnd() || !it->Provider)
        throw ERemoteError(reUnknownProvider, TranslateText("Unknown provider \"%1\"").arg(name));
    return *it;
}

QCborMap TProviderRegistry::Dispatch(TSession &session, const TRemoteRequest &r)
{
    // Each case either returns the reply map or throws; the caller, HandleOne, turns the throw
    // into an error reply.
    switch (r.Op) {
    case TRemoteOp::Logon: {
        if (!m_logon)
            throw ERemoteError(reServer, TranslateText("This server does not take log-ons"));
        // A new log-on ends the previous one, whatever its outcome.
        session.LogOff();
        TLogonInfo info;
        // A refused log-on is logged and rethrown for HandleOne to answer. The session stays
        // logged off, because LogOff already ran.
        try {
            info = m_logon(session, r.UserName, r.PasswordDigest);
        } catch (...) {
            LogLine(session.Log(), rlSessions, SessionText(session) + QStringLiteral(": log-on of \"%1\" refused").arg(r.UserName));
            throw;
        }
        session.SetUser(info);
        LogLine(session.Log(), rlSessions,
                SessionText(session) + QStringLiteral(": \"%1\" logged on as user %2").arg(r.UserName).arg(info.UserId));
        return EncodeLogonReply(r.Id, info);
    }
    case TRemoteOp::Params: {
        CheckAccess(session, r.Op, r.Provider);
        return EncodeParamsReply(r.Id, FindProvider(r.Provider).Provider->GetParams(session));
    }
    case TRemoteOp::Records: {
        const TRecordsRequest &q = r.Records;
        CheckAccess(session, r.Op, q.Provider);
        const TProviderEntry p = FindProvider(q.Provider);
        // m_cursors maps a cursor id to the lower-case provider key, the same key the provider
        // table uses.
        const QString key = q.Provider.toLower();
        // A cursor is only continued by the session and provider it came from.
        if (q.Cursor != 0 && session.m_cursors.value(q.Cursor) != key)
            throw ERemoteError(reBadRequest, TranslateText("Unknown cursor %1 of provider \"%2\"").arg(q.Cursor).arg(q.Provider));
        const TRecordsReply reply = p.Provider->GetRecords(session, q);
        // A continued cursor is forgotten when the provider reports no more rows or hands back a
        // different cursor; a new one is recorded only while More holds. For example, continuing
        // cursor 5: a reply of More with 5 keeps it; More false drops it; More with 9 drops 5 and
        // records 9.
        if (q.Cursor != 0 && (!reply.More || reply.Cursor != q.Cursor))
            session.m_cursors.remove(q.Cursor);
        if (reply.More && reply.Cursor != 0)
            session.m_cursors.insert(reply.Cursor, key);
        return EncodeRecordsReply(r.Id, reply);
    }
    case TRemoteOp::Apply: {
        CheckAccess(session, r.Op, r.Provider);
        const TProviderEntry p = FindProvider(r.Provider);
        return EncodeApplyReply(r.Id, p.Provider->ApplyUpdates(session, r.Delta, r.MaxErrors));
    }
    case TRemoteOp::Call: {
        // The access check gets the method name as sent, while the lookup ignores case.
        CheckAccess(session, r.Op, r.Method);
        const auto it = m_methods.constFind(r.Method.toLower());
        if (it == m_methods.constEnd() || !it->Handler)
            throw ERemoteError(reUnknownMethod, TranslateText("Unknown method \"%1\"").arg(r.Method));
        // The request is const, so arguments are converted in a copy. The same list, after the
        // handler has run, goes back in the reply next to the result.
        QVariantList args = r.Args;
        QString why;
        if (!CheckArguments(it->Args, args, &why))
            throw ERemoteError(reBadArguments, TranslateText("%1: %2").arg(it->Name, why));
        const QVariant result = it->Handler(session, args);
        return EncodeCallReply(r.Id, result, args);
    }
    case TRemoteOp::CloseCursor: {
        // Only the session's own cursors; closing an ended one is harmless.
        const auto it = session.m_cursors.constFind(r.Cursor);
        if (it != session.m_cursors.constEnd()) {
            const QString key = it.value();
            session.m_cursors.remove(r.Cursor);
            // The cursor leaves the table before the provider is called, so a throwing CloseCursor
            // still leaves it forgotten, and HandleOne answers the exception.
            if (const auto provider = m_providers.value(key).Provider)
                provider->CloseCursor(session, r.Cursor);
        }
        return EncodeOkReply(r.Id);
    }
    // Close only answers ok here; HandleOne has already told the caller to close.
    case TRemoteOp::Close:
        break;
    }
    return EncodeOkReply(r.Id);
}

void TProviderRegistry::CancelRunningWork()
{
    // This is called by Stop from its own thread. A failing cancel hook is ignored, because Stop
    // goes on waiting with its deadline either way.
    if (!m_cancel)
        return;
    try {
        m_cancel();
    } catch (...) {
    }
}

QCborMap TProviderRegistry::Handle(TSession &session, const QCborMap &request, bool *close)
{
    // The request-end hook runs after every request, whether it succeeded, failed or could not be
    // decoded. Its failure is logged and never changes the reply.
    QCborMap reply = HandleOne(session, request, close);
    if (m_onRequestEnd) {
        try {
            m_onRequestEnd(session);
        } catch (const std::exception &e) {
            LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": end of request failed: ") + QString::fromUtf8(e.what()));
        } catch (...) {
        }
    }
    return reply;
}

QCborMap TProviderRegistry::HandleOne(TSession &session, const QCborMap &request, bool *close)
{
    if (close)
        *close = false;
    TRemoteRequest r;
    int code = reBadRequest;
    QString text;
    // After a failed start hook, every request is refused with reServer and ends the connection.
    // The reply echoes the id only when it is a positive integer, and 0 otherwise.
    if (!session.m_startError.isEmpty()) {
        const QCborValue id = request.value(QLatin1String("id"));
        if (close)
            *close = true;
        return EncodeErrorReply(id.isInteger() && id.toInteger() > 0 ? id.toInteger() : 0, reServer,
                                session.m_startError);
    }
    // DecodeRequest fills r.Id whenever it could read it, so the error reply still reaches the
    // right request when possible.
    if (!DecodeRequest(request, r, &code, &text)) {
        LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": bad request: ") + text);
        return EncodeErrorReply(r.Id, code, text);
    }
    // Names only: arguments and digests stay out of the log.
    const QString name = r.Op == TRemoteOp::Call ? r.Method : r.Op == TRemoteOp::Records ? r.Records.Provider : r.Provider;
    LogLine(session.Log(), rlRequests,
            SessionText(session) + QStringLiteral(": %1 %2 %3").arg(r.Id).arg(RemoteOpName(r.Op), name));
    try {
        // The close flag is set before dispatch, so the connection closes even when Close itself
        // fails.
        if (r.Op == TRemoteOp::Close && close)
            *close = true;
        return Dispatch(session, r);
    } catch (const ERemoteError &e) {
        code = e.Code();
        text = e.Message();
    } catch (const std::exception &e) {
        code = reServer;
        text = QString::fromUtf8(e.what());
    } catch (...) {
        code = reServer;
        text = TranslateText("Unknown error of the server");
    }
    // A failure is logged with its code and text and answered under the request's id.
    LogLine(session.Log(), rlErrors,
            SessionText(session) + QStringLiteral(": %1 %2 failed (%3): %4").arg(RemoteOpName(r.Op), name).arg(code).arg(text));
    return EncodeErrorReply(r.Id, code, text);
}

QCborMap TProviderRegistry::FrameErrorReply(TFrameDecoder::TStatus status, const QString &text)
{
    // Id 0, because no request could be identified. TooLarge maps to reTooLarge, and a BadFrame to
    // reBadRequest.
    return EncodeErrorReply(0, status == TFrameDecoder::TooLarge ? reTooLarge : reBadRequest, text);
}

QByteArray TProviderRegistry::ReplyFrame(const QCborMap &reply, qint64 maxFrameSize)
{
    QByteArray frame = EncodeFrame(reply);
    // The body is measured without its 4-byte prefix, like the frame limit.
    if (frame.size() - 4 <= maxFrameSize)
        return frame;
    // An oversize reply is swapped for an error under the same id. For example, a records reply of
    // 70 MiB against a 64 MiB limit becomes reTooLarge, telling the client to ask for smaller
    // packets.
    const qint64 id = reply.value(QLatin1String("id")).toInteger();
    return EncodeFrame(EncodeErrorReply(id, reTooLarge,
                                        TranslateText("The reply of %1 bytes is over the limit of %2 bytes; "
                                                      "ask for smaller packets")
                                            .arg(frame.size() - 4)
                                            .arg(maxFrameSize)));
}

QByteArray TProviderRegistry::HandleBytes(TSession &session, TFrameDecoder &decoder, const QByteArray &bytes,
                                          bool *close)
{
    // Overload without a pre-log-on limit (0 turns it off) and without a stop flag, as used by
    // TLocalAppServer.
    return HandleBytes(session, decoder, bytes, close, decoder.MaxFrameSize(), 0);
}

QByteArray TProviderRegistry::HandleBytes(TSession &session, TFrameDecoder &decoder, const QByteArray &bytes,
                                          bool *close, qint64 maxFrame, qint64 maxFrameBeforeLogon,
                                          const std::atomic<bool> *stop)
{
    if (close)
        *close = false;
    // All reply frames for the complete frames in these bytes are concatenated in order. The loop
    // stops at NeedMore, after a closing frame, or when stop is set.
    decoder.Feed(bytes);
    QByteArray out;
    for (;;) {
        if (stop && *stop)
            break; // the server stops: frames not yet begun stay unanswered
        // Whoever has not logged on gets small frames: a large one is never decoded.
        decoder.SetMaxFrameSize(maxFrameBeforeLogon > 0 && !session.LoggedOn() ? std::min(maxFrame, maxFrameBeforeLogon)
                                                                                : maxFrame);
        QCborMap body;
        QString why;
        const TFrameDecoder::TStatus status = decoder.Next(body, &why);
        if (status == TFrameDecoder::NeedMore)
            break;
        QCborMap reply;
        bool closing = false;
        if (status == TFrameDecoder::Frame) {
            reply = Handle(session, body, &closing);
        } else {
            // A bad frame costs the peer only that frame: it is answered and the loop goes on with
            // the next one.
            LogLine(session.Log(), rlErrors, SessionText(session) + QStringLiteral(": bad frame: ") + why);
            reply = FrameErrorReply(status, why);
        }
        // Replies may be as large as the protocol allows, whatever the request limit.
        out += ReplyFrame(reply, kMaxFrameSize);
        // Bytes after a closing frame stay in the decoder unanswered.
        if (closing) {
            if (close)
                *close = true;
            break;
        }
    }
    return out;
}

// TRemoteServer

namespace remote_detail {
class TSessionThread;
} // namespace remote_detail
using remote_detail::TSessionThread;

// Shared by the owning thread, the listener thread that calls Accept, and the session threads that
// call SessionEnded. Sessions, PerAddress, Live, Stopping and LastSessionId are read and changed
// under Lock.
struct TRemoteServer::TImpl
{
    TImpl(TProviderRegistry &registry, TLogFile *log) : Registry(registry), Log(log) {}

    void Accept(qintptr descriptor);
    void SessionEnded(const QString &address);

    TProviderRegistry &Registry;
    TLogFile *Log;
    // Limit for request frames; replies are held to kMaxFrameSize instead.
    qint64 MaxFrame = kMaxFrameSize;
    TServerLimits Limits;
    std::unique_ptr<QThread> Listener;
    QHostAddress Address;
    quint16 Port = 0;
    QString LastError;

    mutable QMutex Lock;
    // Session threads owned here until Accept reaps finished ones or Stop takes the whole list.
    std::vector<std::unique_ptr<TSessionThread>> Sessions;
    QHash<QString, int> PerAddress; // live sessions by peer address
    // Counts a session from Accept until its thread calls SessionEnded, so unlike Sessions it
    // excludes finished threads not yet reaped.
    int Live = 0;
    bool Stopping = false;
    // Network session ids start at 1; the in-process session uses 0.
    qint64 LastSessionId = 0;
};

namespace {

// The peer's address of an accepted socket, as text.
QString PeerAddress(qintptr descriptor)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // When the address cannot be read, the result is empty, and all such connections share one
    // per-address count.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return QString();
    QHostAddress host(reinterpret_cast<const sockaddr *>(&addr));
    bool v4 = false;
    const quint32 ip4 = host.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : host.toString();
}

// A refused connection still learns why; the write must never block the listener.
void RefuseConnection(qintptr descriptor, const QString &why)
{
    // MSG_DONTWAIT drops the message when the socket buffer is full instead of stalling accepts,
    // and MSG_NOSIGNAL avoids SIGPIPE from a peer that already left. The descriptor is closed
    // here, since no socket object took it.
    const QByteArray frame = EncodeFrame(EncodeErrorReply(0, reServer, why));
    (void)::send(int(descriptor), frame.constData(), size_t(frame.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(int(descriptor), SHUT_RDWR);
    ::close(int(descriptor));
}

} // namespace

namespace remote_detail {

// One thread per accepted connection. The socket is created inside run, so it and its timers
// belong to this thread's event loop.
class TSessionThread : public QThread
{
public:
    TSessionThread(TRemoteServer::TImpl &server, qintptr descriptor, qint64 id, const QString &address)
        : m_server(server), m_descriptor(descriptor), m_id(id), m_address(address)
    {
    }

    void RequestStop()
    {
        // Called from Stop's thread. m_stop is read by the handlers and by HandleBytes between
        // frames. quit ends a running loop, and the check before exec covers a stop requested
        // before the loop started.
        m_stop = true;
        quit();
    }

protected:
    void run() override
    {
        // SessionEnded follows on every path, including a failed socket setup, so Live and
        // PerAddress always drop back.
        RunSession();
        m_server.SessionEnded(m_address);
    }

private:
    void RunSession()
    {
        TLogFile *const log = m_server.Log;
        const TServerLimits limits = m_server.Limits;
        QTcpSocket socket;
        // On failure no socket owns the descriptor, so it is closed by hand.
        if (!socket.setSocketDescriptor(m_descriptor)) {
            LogLine(log, rlErrors, QStringLiteral("Session %1: %2").arg(m_id).arg(socket.errorString()));
            ::close(int(m_descriptor));
            return;
        }
        // What the kernel holds stays there until the session reads it.
        socket.setReadBufferSize(1024 * 1024);
        TSession session(m_id, QStringLiteral("%1:%2").arg(socket.peerAddress().toString()).arg(socket.peerPort()), log);
        LogLine(log, rlSessions, SessionText(session) + QStringLiteral(" opened"));
        // The start hook runs before any bytes are read; its failure is kept for HandleOne to
        // answer.
        m_server.Registry.BeginSession(session);

        // One decoder for the whole connection keeps its place in the stream across readyRead
        // calls.
        TFrameDecoder decoder(m_server.MaxFrame);
        bool closing = false;
        // abort discards unsent data, and quit ends the event loop, so the cleanup after exec runs
        // next.
        auto drop = [&](const QString &why) {
            LogLine(log, rlSessions, SessionText(session) + QStringLiteral(" closed: ") + why);
            closing = true;
            socket.abort();
            quit();
        };
        // Before log-on a session has little time: to send its next request,
        // and to finish a frame it has begun.
        QTimer idleTimer, frameTimer;
        idleTimer.setSingleShot(true);
        frameTimer.setSingleShot(true);
        // Both handlers check log-on and closing again, since either may have changed since the
        // timer was started.
        QObject::connect(&idleTimer, &QTimer::timeout, &socket, [&] {
            if (!session.LoggedOn() && !closing)
                drop(QStringLiteral("no log-on within %1 s").arg(limits.LogonIdleMs / 1000.0));
        });
        QObject::connect(&frameTimer, &QTimer::timeout, &socket, [&] {
            if (!session.LoggedOn() && !closing)
                drop(QStringLiteral("a frame was not complete within %1 s").arg(limits.FrameMs / 1000.0));
        });
        // active is true when replies went out: that restarts the idle timer. Otherwise the timer
        // starts only when not running, so bytes that produce no reply do not extend the wait. The
        // frame timer runs only while a partial frame waits and is not restarted by more of its
        // bytes. With FrameMs 5000, a frame begun at 0 s and still unfinished drops the session at
        // 5 s.
        auto arm = [&](bool active) {
            if (session.LoggedOn()) {
                idleTimer.stop();
                frameTimer.stop();
                return;
            }
            if (limits.LogonIdleMs > 0 && (active || !idleTimer.isActive()))
                idleTimer.start(limits.LogonIdleMs);
            if (limits.FrameMs > 0) {
                if (!decoder.HasPartialFrame())
                    frameTimer.stop();
                else if (!frameTimer.isActive())
                    frameTimer.start(limits.FrameMs);
            }
        };
        arm(true);
        // Idle work starts once the answer has left and while nothing new has come.
        std::function<void()> runIdle = [&] {
            if (!session.Idle || closing || m_stop)
                return;
            socket.flush();
            // Pending bytes mean a new request will arrive through readyRead, which clears Idle,
            // so waiting work is abandoned in favour of the request.
            if (socket.bytesAvailable() > 0)
                return; // a request is waiting: it comes first
            if (socket.bytesToWrite() > 0) {
                QTimer::singleShot(1, &socket, runIdle);
                return;
            }
            const std::function<void()> idle = std::move(session.Idle);
            session.Idle = nullptr;
            try {
                idle();
            } catch (...) {
                // Idle work is optional: a failure shows when the work is asked for.
            }
        };
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
            // The socket is read even when stopping, so its buffer keeps draining.
            const QByteArray bytes = socket.readAll();
            if (closing || m_stop)
                return; // stopping: no new work
            session.Idle = nullptr;
            bool close = false;
            QByteArray replies;
            QString failure;
            try {
                // The stop flag lets HandleBytes leave frames not yet begun unanswered.
                replies = m_server.Registry.HandleBytes(session, decoder, bytes, &close, m_server.MaxFrame,
                                                        limits.MaxFrameBeforeLogon, &m_stop);
            } catch (const std::exception &e) {
                failure = QString::fromUtf8(e.what());
            } catch (...) {
                failure = QStringLiteral("unknown error");
            }
            // Handle catches request failures, so an exception here comes from the byte handling
            // itself.
            if (!failure.isNull()) {
                // Out of memory and the like: this connection ends, the server goes on.
                LogLine(log, rlErrors, SessionText(session) + QStringLiteral(" failed: ") + failure);
                closing = true;
                socket.abort();
                quit();
                return;
            }
            if (!replies.isEmpty())
                socket.write(replies);
            if (close) {
                // Answers already written still go out before the close.
                closing = true;
                // disconnectFromHost sends the pending writes first; the disconnected signal then
                // ends the loop.
                socket.disconnectFromHost();
                return;
            }
            arm(!replies.isEmpty());
            if (session.Idle)
                runIdle();
        });
        // A peer that hangs up ends the loop as well.
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { quit(); });
        if (!m_stop)
            exec();

        // A stop lets the answer of the request in progress leave first.
        QElapsedTimer flushing;
        flushing.start();
        // At most 2 seconds are spent pushing out replies still queued, such as the answer of a
        // request that finished during a stop.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() > 0 && flushing.elapsed() < 2000)
            socket.waitForBytesWritten(int(2000 - flushing.elapsed()));
        // A truncated frame is reported only when the peer ended the connection inside it, not
        // after a drop or a stop.
        if (!closing && decoder.HasPartialFrame() && !m_stop)
            LogLine(log, rlErrors, SessionText(session) + QStringLiteral(": truncated frame: the connection ended inside it"));
        // Cursors close and the end hook runs in this thread before the socket goes away.
        m_server.Registry.EndSession(session);
        socket.abort();
        LogLine(log, rlSessions, SessionText(session) + QStringLiteral(" closed"));
    }

    TRemoteServer::TImpl &m_server;
    const qintptr m_descriptor;
    const qint64 m_id;
    const QString m_address;
    // Written by Stop's thread and read by this one, hence atomic.
    std::atomic<bool> m_stop{false};
};

class TListener : public QTcpServer
{
public:
    explicit TListener(TRemoteServer::TImpl &server) : m_server(server) {}

protected:
    // Each descriptor goes straight to Accept, so no socket is ever queued for
    // nextPendingConnection.
    void incomingConnection(qintptr descriptor) override { m_server.Accept(descriptor); }

private:
    TRemoteServer::TImpl &m_server;
};

// Owns the listening socket on its own event loop.
class TListenerThread : public QThread
{
public:
    TListenerThread(TRemoteServer::TImpl &server, const QHostAddress &address, quint16 port)
        : m_server(server), m_address(address), m_port(port)
    {
    }

    // After Started: whether it listens, on which port, and why not.
    bool Ok = false;
    // With port 0 the system chooses a free port; this holds the one chosen.
    quint16 BoundPort = 0;
    QString Error;
    // Released once after listen, so Start can read Ok, BoundPort and Error after acquiring it.
    QSemaphore Started;

protected:
    void run() override
    {
        // The listener lives on this thread, so incomingConnection and thus Accept run here.
        TListener listener(m_server);
        listener.setMaxPendingConnections(128);
        Ok = listener.listen(m_address, m_port);
        BoundPort = listener.serverPort();
        Error = listener.errorString();
        Started.release();
        // When listen fails there is no event loop, and run returns at once.
        if (Ok)
            exec();
        listener.close();
    }

private:
    TRemoteServer::TImpl &m_server;
    const QHostAddress m_address;
    const quint16 m_port;
};

} // namespace remote_detail
using remote_detail::TListenerThread;

void TRemoteServer::TImpl::Accept(qintptr descriptor)
{
    // The address is read before taking the lock.
    const QString address = PeerAddress(descriptor);
    QMutexLocker lock(&Lock);
    if (Stopping) {
        RefuseConnection(descriptor, TranslateText("The server is stopping"));
        return;
    }
    // Reap sessions that ended on their own.
    for (auto it = Sessions.begin(); it != Sessions.end();) {
        // A finished thread returns from wait at once, and is then destroyed.
        if ((*it)->isFinished()) {
            (*it)->wait();
            it = Sessions.erase(it);
        } else {
            ++it;
        }
    }
    // Each session costs a thread and descriptors: a flood is refused, not served.
    if (Limits.MaxConnections > 0 && Live >= Limits.MaxConnections) {
        LogLine(Log, rlErrors, QStringLiteral("Connection from %1 refused: %2 sessions are open").arg(address).arg(Live));
        RefuseConnection(descriptor, TranslateText("The server has too many connections; try again later"));
        return;
    }
    if (Limits.MaxPerAddress > 0 && PerAddress.value(address) >= Limits.MaxPerAddress) {
        LogLine(Log, rlErrors, QStringLiteral("Connection from %1 refused: %2 sessions from there are open")
                                   .arg(address)
                                   .arg(PerAddress.value(address)));
        RefuseConnection(descriptor, TranslateText("Too many connections from your address; try again later"));
        return;
    }
    // The counters rise before the thread starts, so the decrement in SessionEnded always has its
    // increment.
    auto thread = std::make_unique<TSessionThread>(*this, descriptor, ++LastSessionId, address);
    if (Limits.StackSize > 0)
        thread->setStackSize(Limits.StackSize);
    ++Live;
    ++PerAddress[address];
    Sessions.push_back(std::move(thread));
    Sessions.back()->start();
}

void TRemoteServer::TImpl::SessionEnded(const QString &address)
{
    QMutexLocker lock(&Lock);
    // Called from a session thread as its last step. An address whose count reaches 0 is removed,
    // so the table holds live peers only.
    --Live;
    if (--PerAddress[address] <= 0)
        PerAddress.remove(address);
}

TRemoteServer::TRemoteServer(TProviderRegistry &registry, TLogFile *log)
    : d(std::make_unique<TImpl>(registry, log))
{
}

TRemoteServer::~TRemoteServer()
{
    // Stopping here means no session or listener thread still runs on a live TImpl after
    // destruction, except sessions Stop had to leave running.
    Stop();
}

bool TRemoteServer::Start(const QHostAddress &address, quint16 port)
{
    // A second Start while listening fails and leaves the running listener alone.
    if (d->Listener) {
        d->LastError = TranslateText("The server is already listening");
        return false;
    }
    {
        QMutexLocker lock(&d->Lock);
        // Cleared so a server started again after Stop accepts connections once more.
        d->Stopping = false;
    }
    auto listener = std::make_unique<TListenerThread>(*d, address, port);
    listener->start();
    // Blocks until the listener thread has tried to listen.
    listener->Started.acquire();
    if (!listener->Ok) {
        // A failed listener returns from run without an event loop, so wait returns promptly.
        listener->wait();
        d->LastError = TranslateText("Cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(listener->Error);
        LogLine(d->Log, rlErrors, d->LastError);
        return false;
    }
    d->Address = address;
    d->Port = listener->BoundPort;
    d->LastError.clear();
    d->Listener = std::move(listener);
    LogLine(d->Log, rlSessions, QStringLiteral("Listening on %1:%2").arg(address.toString()).arg(d->Port));
    return true;
}

bool TRemoteServer::Stop()
{
    {
        QMutexLocker lock(&d->Lock);
        // New connections are refused from here on, before the listener is stopped.
        d->Stopping = true;
    }
    const bool wasListening = bool(d->Listener);
    if (d->Listener) {
        d->Listener->quit();
        d->Listener->wait();
        d->Listener.reset();
    }
    std::vector<std::unique_ptr<TSessionThread>> sessions;
    {
        QMutexLocker lock(&d->Lock);
        // The list is taken under the lock, but the sessions are stopped and waited for outside
        // it, because each session takes the lock in SessionEnded.
        sessions.swap(d->Sessions);
    }
    for (auto &s : sessions)
        s->RequestStop();
    // Requests in progress may finish and answer; then what still runs is
    // cancelled (an apply rolls back and says so), and the stop is bounded.
    QElapsedTimer elapsed;
    elapsed.start();
    // Every wait uses what remains of one deadline measured from the start of the stop. With a
    // grace of 3000 ms and a first session taking 2500 ms, the rest get 500 ms in all.
    auto waitAll = [&](int untilMs) {
        bool all = true;
        for (auto &s : sessions)
            all = s->wait(QDeadlineTimer(std::max<qint64>(0, untilMs - elapsed.elapsed()))) && all;
        return all;
    };
    bool ended = waitAll(d->Limits.StopGraceMs);
    if (!ended) {
        LogLine(d->Log, rlSessions, QStringLiteral("Stopping: cancelling the work still running"));
        d->Registry.CancelRunningWork();
        // The second deadline is also measured from the start. When StopLimitMs is not above
        // StopGraceMs, no extra time is given.
        ended = waitAll(std::max(d->Limits.StopLimitMs, d->Limits.StopGraceMs));
    }
    for (auto &s : sessions)
        if (!s->isFinished())
            (void)s.release(); // still busy: left to the ending process rather than destroyed running
    sessions.clear();
    // Only the port is cleared; Address keeps the last address listened on.
    d->Port = 0;
    if (wasListening)
        LogLine(d->Log, rlSessions, ended ? QStringLiteral("Stopped listening")
                                          : QStringLiteral("Stopped listening; some sessions did not end in time"));
    // True when every session ended within the deadlines; it is true also when none were open.
    return ended;
}

bool TRemoteServer::IsListening() const
{
    return bool(d->Listener);
}

QHostAddress TRemoteServer::Address() const
{
    return d->Address;
}

quint16 TRemoteServer::Port() const
{
    return d->Port;
}

QString TRemoteServer::LastError() const
{
    return d->LastError;
}

int TRemoteServer::SessionCount() const
{
    // Counts threads not yet finished; after Stop the list is empty and the count is 0.
    QMutexLocker lock(&d->Lock);
    int n = 0;
    for (const auto &s : d->Sessions)
        if (!s->isFinished())
            ++n;
    return n;
}

void TRemoteServer::SetMaxFrameSize(qint64 size)
{
    // The value passes through TFrameDecoder's constructor, so the stored limit is whatever it
    // makes of the size. Sessions read it when building their decoder and on every batch of bytes.
    d->MaxFrame = TFrameDecoder(size).MaxFrameSize();
}

qint64 TRemoteServer::MaxFrameSize() const
{
    return d->MaxFrame;
}

void TRemoteServer::SetLimits(const TServerLimits &limits)
{
    // Accept reads the current limits, but each session copies them at start, so open sessions
    // keep the old timer values.
    d->Limits = limits;
}

TServerLimits TRemoteServer::Limits() const
{
    return d->Limits;
}

// TLocalAppServer

TLocalAppServer::TLocalAppServer(TProviderRegistry &registry, TLogFile *log)
    : m_registry(registry), m_session(0, QStringLiteral("in-process"), log)
{
    // The in-process session, with id 0, starts at construction and ends at close or destruction.
    m_registry.BeginSession(m_session);
}

TLocalAppServer::~TLocalAppServer()
{
    m_registry.EndSession(m_session);
}

void TLocalAppServer::SetMaxFrameSize(qint64 size)
{
    // Both directions use the same limit, so a reply too big for the client side shows as
    // TooLarge.
    m_serverSide.SetMaxFrameSize(size);
    m_clientSide.SetMaxFrameSize(size);
}

// The request is framed, handled by the registry on the calling thread, and its reply decoded as a
// client would, so limits and framing behave as over a socket.
QCborMap TLocalAppServer::Exchange(const QCborMap &request)
{
    if (m_closed)
        throw ERemoteError(reConnection, TranslateText("Not connected to the application server"));
    bool close = false;
    // No pre-log-on limit applies here, and there is no stop flag.
    m_clientSide.Feed(m_registry.HandleBytes(m_session, m_serverSide, EncodeFrame(request), &close));
    // After a close, later exchanges are refused with reConnection; the destructor's EndSession is
    // then a no-op.
    if (close) {
        m_closed = true;
        m_registry.EndSession(m_session);
    }
    QCborMap reply;
    QString why;
    // One request gives one reply frame, so only the first is read. A bad frame, or none at all,
    // goes to ProtocolError.
    switch (m_clientSide.Next(reply, &why)) {
    case TFrameDecoder::Frame:
        return reply;
    case TFrameDecoder::TooLarge:
        throw ERemoteError(reTooLarge, why);
    default:
        ProtocolError(why.isEmpty() ? TranslateText("no reply") : why);
    }
}
