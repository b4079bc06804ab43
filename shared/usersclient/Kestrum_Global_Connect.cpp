/*
 * A process-wide holder for one users-server client. Instance builds it lazily from the
 * Authorization settings and opens the client. Each query method reaches the client through
 * Client(), which raises EusrError when there is none, and copies what the client parsed into this
 * object's own fields, so callers read results here rather than from the client. CheckUser wipes
 * the stored user before asking. LoadRights and LoadHoldings replace their lists only after the
 * server call succeeded, so a false result keeps the previous lists.
 */
#include "Kestrum_Global_Connect.h"

#include "cfg_Authorization.h"

namespace {

std::unique_ptr<TGlobalConnect> g_instance;

} // namespace

TGlobalConnect::TGlobalConnect() = default;

TGlobalConnect::~TGlobalConnect() = default;

TGlobalConnect &TGlobalConnect::Instance()
{
    if (!g_instance) {
        // g_instance is set before Open runs, so if the connection throws, the object stays. Later
        // calls to Instance return it without a client, and every query then raises "Auth_Server
        // object not created".
        g_instance = std::make_unique<TGlobalConnect>();
        const TAuthorizationSettings &s = cfg_Authorization::AuthorizationSettings;
        g_instance->Address = s.Auth_Server_Address;
        g_instance->Port = s.Auth_Server_Port;
        g_instance->Open();
    }
    return *g_instance;
}

void TGlobalConnect::FreeInstance()
{
    g_instance.reset();
}

void TGlobalConnect::Open()
{
    // Open does nothing when a client exists, so Address or Port changed after the first
    // successful Open have no effect.
    if (!m_client)
        m_client = std::make_unique<TusrGetRigts>(Address, TusrGetRigts::ApplicationText(), Port);
}

TusrGetRigts &TGlobalConnect::Client() const
{
    if (!m_client)
        throw EusrError(QStringLiteral("Auth_Server object not created"));
    return *m_client;
}

void TGlobalConnect::ClearUser()
{
    m_userId = 0;
    m_userName.clear();
    m_flags = 0;
    m_expiryDate = QDate();
    m_fullName.clear();
    m_windowsName.clear();
}

bool TGlobalConnect::CheckUser(const QString &userName, const QString &passwordDigest)
{
    TusrGetRigts &client = Client();
    // The user is cleared before the command, so a refused password or a raised error leaves no
    // earlier user behind.
    ClearUser();
    if (!client.USR_CheckUserPassword(userName, passwordDigest))
        return false;
    const TUserName &u = client.UserName();
    m_userId = u.User_ID;
    m_userName = u.Name;
    m_flags = u.Flags;
    m_expiryDate = u.Date;
    m_fullName = u.FullName;
    m_windowsName = u.NameWindows;
    return true;
}

bool TGlobalConnect::GetWindowsUser(QString &userName, qint32 &flags)
{
    TusrGetRigts &client = Client();
    userName.clear();
    flags = 0;
    if (!client.USR_GetUserNameFromWindowsName())
        return false;
    userName = client.UserName().Name;
    flags = client.UserName().Flags;
    return true;
}

bool TGlobalConnect::ChangePassword(qint32 userId, const QString &oldDigest, const QString &newDigest)
{
    return Client().USR_ChangePassword(userId, oldDigest, newDigest);
}

bool TGlobalConnect::LoadRights(qint32 userId, qint32 objectId)
{
    TusrGetRigts &client = Client();
    if (!client.USR_GetRights(userId, objectId))
        return false;
    QString text = client.Rights();
    // CR becomes LF and empty pieces are skipped, so "a\r\nb" yields two codes, not three. Each
    // code is trimmed and upper-cased (" 0027 " gives "0027"). HasRight normalises its argument
    // the same way, so lookups ignore case and surrounding spaces.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    m_rights.clear();
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString code = line.trimmed().toUpper();
        if (!code.isEmpty())
            m_rights << code;
    }
    return true;
}

bool TGlobalConnect::HasRight(const QString &code) const
{
    // The call is made only for its check: it raises without a client, even though the answer
    // comes from the stored list.
    Client();
    return m_rights.contains(code.trimmed().toUpper());
}

bool TGlobalConnect::LoadHoldings()
{
    TusrGetRigts &client = Client();
    if (!client.USR_GetHoldingStructure())
        return false;
    m_holdings.clear();
    for (const TItemHolding &h : client.StructureHolding())
        m_holdings << THoldingObjectItem{h.ID, h.Name, h.ParentID};
    return true;
}

int TGlobalConnect::HoldingCount() const
{
    Client();
    return int(m_holdings.size());
}

THoldingObjectItem TGlobalConnect::Holding(int index) const
{
    Client();
    // An out-of-range index raises EusrError instead of reaching QList::at.
    if (index < 0 || index >= m_holdings.size())
        throw EusrError(QStringLiteral("List index out of bounds (%1)").arg(index));
    return m_holdings.at(index);
}
