#pragma once
// The process-wide link to the users server: who logged on through it and
// which rights that user holds at this installation's object.

#include "usr_GetRights.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

struct THoldingObjectItem
{
    qint32 ID = 0;
    QString Name;
    qint32 ParentID = 0;
};
using THoldingObjectList = QList<THoldingObjectItem>;

class TGlobalConnect
{
public:
    TGlobalConnect();
    // Frees the users-server client, which withdraws its registration.
    ~TGlobalConnect();
    TGlobalConnect(const TGlobalConnect &) = delete;
    TGlobalConnect &operator=(const TGlobalConnect &) = delete;

    // The object of the process, made on first use with the address and port
    // of the Authorization settings; a failed connection reaches the caller
    // and leaves the object without a client.
    static TGlobalConnect &Instance();
    // Frees the object of the process (at the end of the run).
    static void FreeInstance();

    QString Address = QStringLiteral("127.0.0.1");
    quint16 Port = 9191;

    // Creates the users-server client when there is none (Address and Port set before).
    void Open();
    bool Opened() const { return m_client != nullptr; }

    // Each raises "Auth_Server object not created" without a client.
    bool CheckUser(const QString &userName, const QString &passwordDigest);
    // The user proposed for this computer's log-on name: name and flags, or empty and 0.
    bool GetWindowsUser(QString &userName, qint32 &flags);
    bool ChangePassword(qint32 userId, const QString &oldDigest, const QString &newDigest);
    bool LoadRights(qint32 userId, qint32 objectId);
    bool HasRight(const QString &code) const;
    bool LoadHoldings();
    int HoldingCount() const;
    THoldingObjectItem Holding(int index) const;

    // The last user whose password the server confirmed.
    qint32 UserID() const { return m_userId; }
    QString UserName() const { return m_userName; }
    qint32 Flags() const { return m_flags; }
    QDate ExpiryDate() const { return m_expiryDate; }
    QString FullName() const { return m_fullName; }
    QString WindowsName() const { return m_windowsName; }
    QStringList Rights() const { return m_rights; }

private:
    TusrGetRigts &Client() const;
    void ClearUser();

    std::unique_ptr<TusrGetRigts> m_client;
    qint32 m_userId = 0;
    QString m_userName;
    qint32 m_flags = 0;
    QDate m_expiryDate;
    QString m_fullName;
    QString m_windowsName;
    QStringList m_rights;
    THoldingObjectList m_holdings;
};
