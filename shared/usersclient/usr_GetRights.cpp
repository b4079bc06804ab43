/*
 * TusrGetRigts owns a TsxTCPClient. The constructor connects, runs the handshake and registers
 * with a fresh braced, upper-case UUID; the destructor sends UnRegClient with the same ID and
 * disconnects. Each USR_ method runs inside Wrapped, builds a ";"-separated command, sends it
 * through Command and stores the parsed answer in m_user, m_rights or m_holdings for the
 * accessors. Text travels as Windows-1251 both ways. Every field except the last passes through
 * Field; the last is sent as is, since nothing follows it.
 */
#include "usr_GetRights.h"

#include "PlatformUtils.h"
#include "Windows1251.h"
#include "sxTCPClient.h"

#include <QUuid>

namespace {

// The version our programs carry.
constexpr char kProgramVersion[] = "5.4.4.2";

// Texts on the wire are 8-bit in the system's code page.
QByteArray Encode(const QString &text)
{
    // A character outside the code page raises before anything is sent.
    if (!Platform::FitsWindows1251(text))
        throw EusrError(QStringLiteral("The command has characters the users server cannot take"));
    return Platform::EncodeWindows1251(text, false);
}

// A field in front of others may not hold the separator: it would shift the fields after it.
QString Field(const QString &text)
{
    if (text.contains(QLatin1Char(';')) || text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')))
        throw EusrError(QStringLiteral("A command field may not hold \";\" or a line break"));
    return text;
}

QString Decode(const QByteArray &bytes)
{
    return Platform::DecodeWindows1251(bytes);
}

QString ErrorText()
{
    try {
        // This rethrows the exception in flight, so ErrorText may only be called inside a catch
        // handler, as in Wrapped and the constructor.
        throw;
    } catch (const EsxSocketError &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Runs a command and wraps whatever it raises in the function's text.
template <typename F>
bool Wrapped(const char *function, F &&command)
{
    try {
        return command();
    } catch (...) {
        // Server error answers are wrapped too. A server text "No user" becomes "module
        // usr_GetRights, function USR_CheckUserPassword. ERROR No user".
        throw EusrError(QStringLiteral("module usr_GetRights, function %1. ERROR ").arg(QLatin1String(function)) + ErrorText());
    }
}

QStringList Lines(const QString &body)
{
    QString text = body;
    // CRLF is replaced before lone CR, so one break stays one break. "a\r\nb\r\n" gives "a\nb\n",
    // which splits into a, b and an empty piece; the empty piece is then dropped.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    // A last line break ends the last line; it does not start another.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

qint32 ToInt(const QString &text, qint32 fallback, bool *ok = nullptr)
{
    bool good = false;
    const qint32 v = text.trimmed().toInt(&good);
    if (ok)
        *ok = good;
    return good ? v : fallback;
}

} // namespace

QString TusrGetRigts::ApplicationText()
{
    return QStringLiteral("Kestrum Vistrano v ") + QLatin1String(kProgramVersion);
}

QString TusrGetRigts::AnswerValue(const QString &body, const QString &name)
{
    for (const QString &line : Lines(body)) {
        // eq > 0 requires a name before '='. The value is everything after the first '=',
        // untrimmed, so "Name=a=b" gives "a=b".
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    return QString();
}

TStructureHolding TusrGetRigts::ParseHoldings(const QString &body)
{
    TStructureHolding list;
    for (const QString &line : Lines(body)) {
        if (line.trimmed().isEmpty())
            continue;
        // "5;1;North; South" gives ID 5, parent 1 and name "North; South". "7" gives ID 7, parent
        // 0 and an empty name. A non-numeric ID becomes 0.
        const qsizetype first = line.indexOf(QLatin1Char(';'));
        const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char(';'), first + 1);
        TItemHolding item;
        item.ID = ToInt(first < 0 ? line : line.left(first), 0);
        if (first >= 0)
            item.ParentID = ToInt(second < 0 ? line.mid(first + 1) : line.mid(first + 1, second - first - 1), 0);
        if (second >= 0)
            item.Name = line.mid(second + 1);
        list << item;
    }
    return list;
}

TusrGetRigts::TusrGetRigts(const QString &address, const QString &applicationName, quint16 port)
{
    try {
        m_client = std::make_unique<TsxTCPClient>();
        const QString computer = Platform::ComputerName();
        // The terminal ID goes through Field in RegClient, so a computer name holding ';' makes
        // construction fail.
        m_client->SetTerminalID(computer.isEmpty() ? QStringLiteral("unknown") : computer);
        m_client->SetHost(address);
        m_client->SetPort(port);
        m_registrationId = QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
        m_client->Connect();
        m_client->Handshake();
        const QByteArray text = Encode(QStringLiteral("RegClient;") + Field(applicationName) + QLatin1Char(';') +
                                       Field(m_client->TerminalID()) + QLatin1Char(';') + m_registrationId);
        // Only an error answer raises. A false send or a missing response still completes
        // construction.
        if (m_client->SendRequest(text, true) && m_client->Response() &&
            m_client->Response()->MessageType() == TsxResponseMessage::mtError)
            throw EusrError(Decode(m_client->Response()->Body()));
    } catch (...) {
        // The failure text is taken first. The client is then freed, and the error carries the
        // address and port, with '\r' separating the parts.
        const QString why = ErrorText();
        m_client.reset();
        throw EusrError(QStringLiteral("module usr_GetRights, function Create. \rAddress ") + address +
                        QStringLiteral(" Port ") + QString::number(port) + QStringLiteral("\rERROR ") + why);
    }
}

TusrGetRigts::~TusrGetRigts()
{
    if (!m_client)
        return;
    try {
        // UnRegClient is sent only over an active, handshaken connection, and its answer is
        // ignored. Nothing thrown here leaves the destructor.
        if (m_client->Active() && m_client->HandshakeDone())
            m_client->SendRequest(Encode(QStringLiteral("UnRegClient;") + m_registrationId), true);
    } catch (...) {
        // The registration ends with the connection anyway.
    }
    try {
        m_client->Disconnect();
    } catch (...) {
    }
}

bool TusrGetRigts::Connected() const
{
    return m_client && m_client->Active();
}

bool TusrGetRigts::Command(const QString &text, QString &body)
{
    body.clear();
    // m_answered stays false unless an error or response message arrives; any other message type
    // returns false with no answer recorded.
    m_answered = false;
    if (!m_client->SendRequest(Encode(text), true))
        return false;
    const TsxResponseMessage *answer = m_client->Response();
    if (!answer)
        return false;
    switch (answer->MessageType()) {
    case TsxResponseMessage::mtError:
        m_answered = true;
        throw EusrError(Decode(answer->Body()));
    case TsxResponseMessage::mtResponse:
        m_answered = true;
        body = Decode(answer->Body());
        return true;
    default:
        return false;
    }
}

void TusrGetRigts::FillUser(const QString &body)
{
    const QString id = AnswerValue(body, QStringLiteral("User_ID"));
    bool ok = false;
    // A User_ID that does not parse raises, quoting at most 40 characters of it. Flags falls back
    // to 0, and Date is invalid when missing or not in yyyy-MM-dd form.
    m_user.User_ID = ToInt(id, 0, &ok);
    if (!ok)
        throw EusrError(QStringLiteral("\"%1\" is not a valid integer value").arg(id.left(40)));
    m_user.Flags = ToInt(AnswerValue(body, QStringLiteral("Flags")), 0);
    // The server's fixed form, whatever the locale of this machine.
    m_user.Date = QDate::fromString(AnswerValue(body, QStringLiteral("Date")).trimmed(), QLatin1String(kDateFormat));
    m_user.Name = AnswerValue(body, QStringLiteral("Name"));
    m_user.FullName = AnswerValue(body, QStringLiteral("FullName"));
    m_user.NameWindows = AnswerValue(body, QStringLiteral("NameWindows"));
}

bool TusrGetRigts::USR_CheckUserPassword(const QString &userName, const QString &passwordDigest)
{
    return Wrapped("USR_CheckUserPassword", [&] {
        // m_user is reset first, so a false or raised result leaves an empty user.
        m_user = TUserName();
        QString body;
        if (!Command(QStringLiteral("CheckUserPassword;") + Field(passwordDigest) + QLatin1Char(';') + userName, body))
            return false;
        // A body of just "0" is a refused password: false, although Answered() is true.
        if (body.trimmed() == QLatin1String("0"))
            return false;
        FillUser(body);
        return true;
    });
}

bool TusrGetRigts::USR_GetUserNameFromWindowsName()
{
    return Wrapped("USR_GetUserNameFromWindowsName", [&] {
        m_user = TUserName();
        QString body;
        if (!Command(QStringLiteral("GetUserNameFromWindowsName;") + Platform::LoginUserName(), body))
            return false;
        // No User_ID line, or an empty value for it, means no user is tied to this log-on name.
        if (AnswerValue(body, QStringLiteral("User_ID")).isEmpty())
            return false;
        FillUser(body);
        return true;
    });
}

bool TusrGetRigts::USR_ChangePassword(qint32 userId, const QString &oldDigest, const QString &newDigest)
{
    return Wrapped("USR_ChangePassword", [&] {
        QString body;
        // The answer's body is ignored; true only means a response-type answer arrived.
        return Command(QStringLiteral("ChangePassword;%1;").arg(userId) + Field(oldDigest) + QLatin1Char(';') + newDigest, body);
    });
}

bool TusrGetRigts::USR_GetRights(qint32 userId, qint32 objectId)
{
    return Wrapped("USR_GetRights", [&] {
        m_rights.clear();
        QString body;
        if (!Command(QStringLiteral("GetRights;%1;%2").arg(userId).arg(objectId), body))
            return false;
        // The rights text is kept raw; TGlobalConnect splits it into codes.
        m_rights = body;
        return true;
    });
}

bool TusrGetRigts::USR_GetHoldingStructure()
{
    return Wrapped("USR_GetHoldingStructure", [&] {
        QString body;
        if (!Command(QStringLiteral("GetHoldingStructure;"), body))
            return false;
        m_holdings = ParseHoldings(body);
        // An empty holding list counts as failure, yet it still replaces the previous list.
        return !m_holdings.isEmpty();
    });
}
