/*
 * Turns one unsealed command text from a client into a status and a body. Run splits the text on
 * ';', picks a handler by a case-insensitive command word, and maps EUsersInputError to a 401
 * refusal and any other exception to a 404 answer whose real text goes only to the log. Handlers
 * read and change the connection's TConnectionState: CheckUserPassword adds usable users to
 * CheckedUsers, which GetRights then requires, and every wrong password raises Failures, which
 * Failed turns into a growing sleep. TClientRegistry is shared by all connections, guards its hash
 * with a mutex and keys it by the upper-cased identifier.
 */
#include "UsersCommands.h"

#include "Log_File.h"
#include "UsersStore.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

namespace {

// Lines of multi-line answers are joined with CR LF.
const QString kLineBreak = QStringLiteral("\r\n");
// Cap on the sleep in Failed: the first wrong password waits 1 s, the second 2 s, and the fifth
// and every later one 5 s.
constexpr int kMaxFailureDelaySeconds = 5;

// Status 200 is the only status that UsersServer seals; every other status goes back plain as an
// error.
TCommandAnswer Answer(const QString &body)
{
    return TCommandAnswer{200, body};
}

// Every refusal is status 401, whether of bad usage, a taken identifier or a wrong old password.
TCommandAnswer Refuse(const QString &body)
{
    return TCommandAnswer{401, body};
}

// A piece of client text fit for an error answer or the log.
QString Shown(const QString &text, int length = 40)
{
    QString out;
    // Non-printable characters, line breaks included, become '?', so client text cannot split a
    // log line. With length 40, a 50-character word shows its first 40 characters and then "...".
    for (const QChar c : text.left(length))
        out += c.isPrint() ? c : QChar(u'?');
    return text.size() > length ? out + QStringLiteral("...") : out;
}

bool ToId(const QString &text, qint32 &value, bool allowZero)
{
    bool ok = false;
    // After trimming, toInt fails on anything but an optional sign and digits, and on values
    // outside qint32; in both cases ok stays false.
    value = text.trimmed().toInt(&ok);
    // Negative IDs never pass. Zero passes only with allowZero, which GetRights sets for the
    // object ID.
    return ok && (value > 0 || (allowZero && value == 0));
}

QString UserLines(const TUserRecord &u)
{
    // Six lines in a fixed order. An invalid expiry date still gives a "Date=" line, with nothing
    // after the '='.
    return QStringList{QStringLiteral("User_ID=%1").arg(u.Id),
                       QStringLiteral("Flags=%1").arg(u.Flags),
                       // One fixed form, whatever the locale of either side.
                       QStringLiteral("Date=%1").arg(u.Expires.isValid() ? u.Expires.toString(QStringLiteral("yyyy-MM-dd")) : QString()),
                       QStringLiteral("Name=%1").arg(u.Name),
                       QStringLiteral("FullName=%1").arg(u.FullName),
                       QStringLiteral("NameWindows=%1").arg(u.WindowsName)}
        .join(kLineBreak);
}

// Texts a client gives that the server keeps: one line, within limits.
bool ClientText(const QString &text)
{
    // The length limit is the store's own constant.
    if (text.size() > TUsersStore::kMaxTextLength)
        return false;
    // Any code below 0x20 fails, tab, CR and LF included, so a kept text stays on one line.
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20; });
}

} // namespace

void LogLine(TLogFile *log, int level, const QString &text) noexcept
{
    // Every exception from WriteLog is swallowed. Letting one out of a noexcept function would
    // call std::terminate.
    try {
        WriteLog(log, level, text);
    } catch (...) {
    }
}

// --- Registry

bool TClientRegistry::Register(const TClient &client, QString *error)
{
    // One mutex covers the hash, because every connection thread uses the same registry.
    QMutexLocker lock(&m_lock);
    // Upper-casing makes lower- and upper-case spellings of one identifier the same key.
    const QString key = client.Guid.toUpper();
    const auto it = m_clients.constFind(key);
    // Registering again from the same connection replaces the entry with the new application,
    // computer and time. Only a claim held by another connection is refused.
    if (it != m_clients.constEnd() && it->ConnectionId != client.ConnectionId) {
        if (error)
            *error = QStringLiteral("The client %1 is already registered by another connection").arg(client.Guid);
        return false;
    }
    m_clients.insert(key, client);
    return true;
}

bool TClientRegistry::Unregister(const QString &guid, qint64 connectionId, QString *error)
{
    QMutexLocker lock(&m_lock);
    const auto it = m_clients.find(guid.toUpper());
    // An unknown identifier and one held by another connection get the same refusal.
    if (it == m_clients.end() || it->ConnectionId != connectionId) {
        if (error)
            *error = QStringLiteral("The client %1 is not registered on this connection").arg(Shown(guid, 38));
        return false;
    }
    m_clients.erase(it);
    return true;
}

QList<TClientRegistry::TClient> TClientRegistry::DropConnection(qint64 connectionId)
{
    QMutexLocker lock(&m_lock);
    QList<TClient> dropped;
    // erase returns the next iterator, so the scan goes on without skipping an entry.
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (it->ConnectionId == connectionId) {
            dropped.append(*it);
            it = m_clients.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

QList<TClientRegistry::TClient> TClientRegistry::Clients() const
{
    QMutexLocker lock(&m_lock);
    // The values are copied while the lock is held, so the caller can walk the list while other
    // threads change the registry.
    return m_clients.values();
}

// --- Commands

TUsersCommands::TUsersCommands(TUsersStore &store, TClientRegistry &clients, TConnectionState &state, TLogFile *log)
    : m_store(store), m_clients(clients), m_state(state), m_log(log)
{
}

bool TUsersCommands::LooksLikeCommand(const QByteArray &body)
{
    // Compiled once, on first use. The word must be followed by ';' or by the end of the text, so
    // "GetRightsX" does not match.
    static const QRegularExpression form(
        QStringLiteral("^(RegClient|UnRegClient|CheckUserPassword|GetUserNameFromWindowsName|ChangePassword|GetRights|"
                       "GetHoldingStructure)(;|$)"),
        QRegularExpression::CaseInsensitiveOption);
    // Only the first 40 bytes are looked at. That is enough for the longest word,
    // GetUserNameFromWindowsName (26 characters), and its ';'. Latin-1 decoding accepts any bytes,
    // so a sealed body is just compared and fails.
    return form.match(QString::fromLatin1(body.left(40))).hasMatch();
}

TCommandAnswer TUsersCommands::Run(const QString &command)
{
    // The fields serve the handlers with fixed field counts. CheckUserPassword and
    // GetUserNameFromWindowsName get the whole text, because their last field may itself hold ';'.
    const QStringList f = command.split(QLatin1Char(';'));
    const QString word = f.value(0).trimmed();
    auto is = [&word](const char *name) { return word.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    // Only the command word is logged, never the digests or names in the fields.
    LogLine(m_log, 3, QStringLiteral("Connection %1: %2").arg(m_state.Id).arg(Shown(word)));
    try {
        if (is("RegClient"))
            return RegClient(f);
        if (is("UnRegClient"))
            return UnRegClient(f);
        if (is("CheckUserPassword"))
            return CheckUserPassword(command);
        if (is("GetUserNameFromWindowsName"))
            return GetUserNameFromWindowsName(command);
        if (is("ChangePassword"))
            return ChangePassword(f);
        if (is("GetRights"))
            return GetRights(f);
        if (is("GetHoldingStructure"))
            return GetHoldingStructure();
        // An unknown word gets 403, which keeps it apart from the 401 of refusals.
        return TCommandAnswer{403, QStringLiteral("Unknown command \"%1\"").arg(Shown(word))};
    } catch (const EUsersInputError &e) {
        // The message of EUsersInputError is meant for the client and goes back as a 401 refusal.
        return Refuse(e.Message());
    } catch (const std::exception &e) {
        // EUsersDbError and anything else: the text goes to the log, not to the client.
        LogLine(m_log, 1, QStringLiteral("Connection %1: %2: %3").arg(m_state.Id).arg(Shown(word), QString::fromUtf8(e.what())));
        return TCommandAnswer{404, QStringLiteral("Database access error")};
    }
}

void TUsersCommands::Failed()
{
    // Failures counts over the whole life of the connection; a correct password in
    // CheckUserPassword does not reset it.
    ++m_state.Failures;
    // The sleep blocks only this connection's thread.
    QThread::sleep(std::min(m_state.Failures, kMaxFailureDelaySeconds));
}

TCommandAnswer TUsersCommands::RegClient(const QStringList &f)
{
    static const QRegularExpression guidForm(
        QStringLiteral("^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$"));
    // Exactly four fields: the word, the application, the computer and the identifier. A trailing
    // ';' makes five fields and is refused.
    if (f.size() != 4)
        return Refuse(QStringLiteral("RegClient takes an application, a computer name and a client identifier"));
    TClientRegistry::TClient c;
    c.Application = f[1].trimmed();
    c.Computer = f[2].trimmed();
    c.Guid = f[3].trimmed().toUpper();
    // The check runs on the upper-cased identifier, so lower-case hex from the client is accepted.
    if (!guidForm.match(c.Guid).hasMatch())
        return Refuse(QStringLiteral("\"%1\" is not a client identifier such as {8-4-4-4-12 hexadecimal digits}").arg(Shown(c.Guid)));
    if (!ClientText(c.Application) || !ClientText(c.Computer))
        return Refuse(QStringLiteral("The application or computer name is too long or holds control characters"));
    // Peer, handshake name and connection ID come from the connection itself, not from the
    // client's fields.
    c.Peer = m_state.Peer;
    c.NtlmClient = m_state.NtlmClient;
    c.ConnectionId = m_state.Id;
    c.Registered = QDateTime::currentDateTime();
    QString error;
    if (!m_clients.Register(c, &error))
        return Refuse(error);
    LogLine(m_log, 2, QStringLiteral("Connection %1: client %2 registered: \"%3\" on \"%4\" as %5")
                           .arg(m_state.Id)
                           .arg(c.Guid, c.Application, c.Computer, c.NtlmClient));
    return Answer(QStringLiteral("OK"));
}

TCommandAnswer TUsersCommands::UnRegClient(const QStringList &f)
{
    // Exactly two fields. The registry matches the identifier whatever its case.
    if (f.size() != 2)
        return Refuse(QStringLiteral("UnRegClient takes a client identifier"));
    QString error;
    if (!m_clients.Unregister(f[1].trimmed(), m_state.Id, &error))
        return Refuse(error);
    LogLine(m_log, 2, QStringLiteral("Connection %1: client %2 unregistered").arg(m_state.Id).arg(f[1].trimmed().toUpper()));
    return Answer(QStringLiteral("OK"));
}

TCommandAnswer TUsersCommands::CheckUserPassword(const QString &command)
{
    // The name is the rest of the text: it may itself hold ";".
    if (command.count(QLatin1Char(';')) < 2)
        return Refuse(QStringLiteral("CheckUserPassword takes a password digest and a user name"));
    const QString digest = command.section(QLatin1Char(';'), 1, 1).trimmed();
    const QString name = command.section(QLatin1Char(';'), 2).trimmed();
    const std::optional<TUserRecord> user = m_store.CheckPassword(name, digest);
    if (!user) {
        LogLine(m_log, 2, QStringLiteral("Connection %1 (%2): wrong user name or password for \"%3\"")
                               .arg(m_state.Id)
                               .arg(m_state.Peer, Shown(name, TUsersStore::kMaxNameLength)));
        Failed();
        // A wrong name or password is answered "0" with status 200, not as an error, and only
        // after the delay.
        return Answer(QStringLiteral("0"));
    }
    // A matched user whose Usable check fails for today still gets its record back, but is not
    // added to CheckedUsers, so GetRights refuses that user.
    if (user->Usable(QDate::currentDate()))
        m_state.CheckedUsers.insert(user->Id);
    LogLine(m_log, 2, QStringLiteral("Connection %1 (%2): password of user %3 \"%4\" confirmed")
                           .arg(m_state.Id)
                           .arg(m_state.Peer)
                           .arg(user->Id)
                           .arg(user->Name));
    return Answer(UserLines(*user));
}

TCommandAnswer TUsersCommands::GetUserNameFromWindowsName(const QString &command)
{
    // Everything after the first ';' is the Windows name. A command with no ';' gives an empty
    // name.
    const QString name = command.section(QLatin1Char(';'), 1).trimmed();
    const std::optional<TUserRecord> user = m_store.UserByWindowsName(name);
    // An unknown name is an empty 200 answer, which UsersServer sends unsealed.
    if (!user)
        return Answer(QString());
    // The digest never leaves the server: the line is there, empty.
    return Answer(UserLines(*user) + kLineBreak + QStringLiteral("Password="));
}

TCommandAnswer TUsersCommands::ChangePassword(const QStringList &f)
{
    qint32 userId = 0;
    // Exactly four fields, with a positive user ID. The store compares the two digests.
    if (f.size() != 4 || !ToId(f[1], userId, false))
        return Refuse(QStringLiteral("ChangePassword takes a user ID, the old and the new password digest"));
    if (!m_store.ChangePassword(userId, f[2].trimmed(), f[3].trimmed())) {
        LogLine(m_log, 2, QStringLiteral("Connection %1 (%2): refused password change of user %3")
                               .arg(m_state.Id)
                               .arg(m_state.Peer)
                               .arg(userId));
        Failed();
        // This text is sent whenever the store returns false, whatever the cause.
        return Refuse(QStringLiteral("The old password is incorrect"));
    }
    LogLine(m_log, 2, QStringLiteral("Connection %1 (%2): user %3 changed the password").arg(m_state.Id).arg(m_state.Peer).arg(userId));
    return Answer(QStringLiteral("OK"));
}

TCommandAnswer TUsersCommands::GetRights(const QStringList &f)
{
    qint32 userId = 0, objectId = 0;
    // The user ID must be positive; the object ID may also be 0.
    if (f.size() != 3 || !ToId(f[1], userId, false) || !ToId(f[2], objectId, true))
        return Refuse(QStringLiteral("GetRights takes a user ID and a holding object ID"));
    // Rights go only to whoever has just shown the user's password.
    if (!m_state.CheckedUsers.contains(userId))
        return Refuse(QStringLiteral("The rights of user %1 are given only after that user's password was checked on "
                                     "this connection")
                          .arg(userId));
    // One right per line. A user with no rights gets an empty body.
    return Answer(m_store.Rights(userId, objectId).join(kLineBreak));
}

TCommandAnswer TUsersCommands::GetHoldingStructure()
{
    QStringList lines;
    // One "id;parent;name" line per object, in the order Holdings returns them.
    for (const THoldingObject &o : m_store.Holdings())
        lines << QStringLiteral("%1;%2;%3").arg(o.Id).arg(o.ParentId).arg(o.Name);
    return Answer(lines.join(kLineBreak));
}
