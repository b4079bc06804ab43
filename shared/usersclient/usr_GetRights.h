#pragma once
// The users server's commands over the message protocol: one object per
// connection, registered with the server for its whole life.

#include <QDate>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>

class TsxTCPClient;

// An error of the users-server client; the text is already wrapped with the
// module and function that raised it.
class EusrError : public std::runtime_error
{
public:
    explicit EusrError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

// The user an answer describes. A password digest the server may send along
// is never kept.
struct TUserName
{
    qint32 User_ID = 0;
    qint32 Flags = 0;
    QDate Date; // expiry date; invalid when the server gave none
    QString Name;
    QString FullName;
    QString NameWindows;
};

struct TItemHolding
{
    qint32 ID = 0;
    qint32 ParentID = 0;
    QString Name;
};
using TStructureHolding = QList<TItemHolding>;

// User flags.
namespace usrFlags {
constexpr qint32 ShutDown = 1;
constexpr qint32 MustChangePassword = 2;
constexpr qint32 NeverExpires = 8;
constexpr qint32 FromWindowsName = 16;
} // namespace usrFlags

class TusrGetRigts
{
public:
    // Connects, runs the handshake and registers as application on this
    // computer; raises EusrError ("module usr_GetRights, function Create. ...").
    TusrGetRigts(const QString &address, const QString &applicationName, quint16 port);
    // Withdraws the registration (whatever the answer) and disconnects.
    ~TusrGetRigts();
    TusrGetRigts(const TusrGetRigts &) = delete;
    TusrGetRigts &operator=(const TusrGetRigts &) = delete;

    // The commands: false when the request failed or the answer is of no
    // known kind; an error answer raises EusrError with the server's text.
    bool USR_CheckUserPassword(const QString &userName, const QString &passwordDigest);
    bool USR_GetUserNameFromWindowsName();
    bool USR_ChangePassword(qint32 userId, const QString &oldDigest, const QString &newDigest);
    bool USR_GetRights(qint32 userId, qint32 objectId);
    bool USR_GetHoldingStructure();

    const TUserName &UserName() const { return m_user; }
    QString Rights() const { return m_rights; }
    const TStructureHolding &StructureHolding() const { return m_holdings; }
    bool Connected() const;
    // Whether the last command got an answer at all (a false result may then
    // be the server's "no", not a lost connection).
    bool Answered() const { return m_answered; }
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    QString RegistrationID() const { return m_registrationId; }

    // "Kestrum Vistrano v 5.4.4.2": what our programs register as.
    static QString ApplicationText();
    // The fixed form of dates in the server's answers.
    static constexpr char kDateFormat[] = "yyyy-MM-dd";
    // The value of name in name=value lines (first match, any letter case; empty when missing).
    static QString AnswerValue(const QString &body, const QString &name);
    // Holding lines "ID;parent ID;name" (the name may hold ';'); lines without text are skipped.
    static TStructureHolding ParseHoldings(const QString &body);

private:
    // Sends one sealed command; false or the answer's body.
    bool Command(const QString &text, QString &body);
    // The user lines of an answer; a User_ID that is not a number raises EusrError.
    void FillUser(const QString &body);

    std::unique_ptr<TsxTCPClient> m_client;
    QString m_registrationId;
    bool m_answered = false;
    TUserName m_user;
    QString m_rights;
    TStructureHolding m_holdings;
};
