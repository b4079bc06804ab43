#pragma once
// Sections of the card system: how clients reach the application server, the
// application, authorization and monitor servers, and the card-reader
// libraries that are switched on.

#include <QList>
#include <QString>
#include <QStringList>

// Class identifier of the application server's remote data module.
constexpr char kCardAppServerGuid[] = "{0F95A798-67D9-484D-BA0F-D850D0FF6D96}";

// Child "InterBase" or "Oracle" of CARD_SYSTEM_App_Server.
struct TCardDatabaseSettings
{
    QString Server_GUID = QString::fromLatin1(kCardAppServerGuid);
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password; // plain in the file, which only its owner may read

    bool operator==(const TCardDatabaseSettings &) const = default;
};

// CARD_SYSTEM_App_Server_Client.
struct TCardAppServerClientSettings
{
    int Connection_Type = 0; // 0 TCP/IP, 1 DCOM
    QString Address = QStringLiteral("127.0.0.1");
    int Port = 211;

    bool operator==(const TCardAppServerClientSettings &) const = default;
};

// CARD_SYSTEM_App_Server (the database settings shared with the client
// section live in TCardSystemSettings).
struct TCardAppServerSettings
{
    int Log_Level = 10;
    int Log_Count = 5;
    int Log_Size = 5; // megabytes
    // No built-in passwords: the administrator enters them in the settings tool.
    TCardDatabaseSettings InterBase{QString::fromLatin1(kCardAppServerGuid), QString(), QStringLiteral("SYSDBA"),
                                    QString()};
    TCardDatabaseSettings Oracle{QString::fromLatin1(kCardAppServerGuid), QString(), QStringLiteral("cards_manager"),
                                 QString()};

    bool operator==(const TCardAppServerSettings &) const = default;
};

// CARD_SYSTEM_Auth_Server.
struct TCardAuthServerSettings
{
    QString Temp_Directory;
    int Buffer_Max_Memory_Size = 4096; // kilobytes
    int Peer_Inactive_Time = 15;       // minutes
    int Log_Level = 10;
    int Log_Count = 5;
    int Log_Size = 5;
    int Work_Threads_Pool_Size = 1;
    int Listener_Port = 9191;
    QString Card_Mask;
    int Card_Group_ID = 0;
    int Card_Range_ID = 0;
    int Holder_Group_ID = 0;
    QList<int> Account_Type_List; // account types given to an added card holder

    bool operator==(const TCardAuthServerSettings &) const = default;
};

// SMTP_Client of CARD_SYSTEM_Monitor. These are the start values; a present
// element is read against fixed defaults instead (see LoadConfig).
struct TSmtpClientSettings
{
    QString Server_Address;
    int Server_Port = 25;
    bool Server_Auth_Required = false;
    QString Server_Login;    // scrambled in the file
    QString Server_Password; // scrambled in the file
    QString Attachment_Directory;
    QString Msg_Sender;

    bool operator==(const TSmtpClientSettings &) const = default;
};

// SMS_Client of CARD_SYSTEM_Monitor; start values as for SMTP_Client.
struct TSmsClientSettings
{
    QString Server_Address;
    QString Server_Login;    // scrambled in the file
    QString Server_Password; // scrambled in the file
    QString Msg_Sender;
    QString Msg_RegistrationText;   // "Value" stands for the authorization code
    QString Msg_PasswordText;       // "CardCode" and "Password"
    QString Msg_ChangePasswordText; // "Password"

    bool operator==(const TSmsClientSettings &) const = default;
};

// CARD_SYSTEM_Monitor.
struct TCardMonitorSettings
{
    int Auth_Server_Connect_Type = 0; // 0 TCP/IP (Auth Server), 1 DCOM, 2 TCP/IP (DCOM)
    QString Auth_Server_Address = QStringLiteral("127.0.0.1");
    int Auth_Server_Port = 9191;
    int Auth_Server_Client_ID = 0;
    int Transfer_Reason_ID = 0;
    int Log_Level = 10;
    int Log_Count = 5;
    int Log_Size = 5;
    QString Temp_Directory;
    TSmtpClientSettings SMTP_Client;
    TSmsClientSettings SMS_Client;

    bool operator==(const TCardMonitorSettings &) const = default;
};

struct TCardSystemSettings
{
    TCardAppServerClientSettings App_Server_Client;
    // One setting each, kept in both CARD_SYSTEM_App_Server_Client and
    // CARD_SYSTEM_App_Server.
    int Database_Type = 0;          // 0 InterBase, 1 Oracle
    int Database_Backup = 180;      // minutes between backups
    int Database_Backup_Count = 7;  // backups kept
    TCardAppServerSettings App_Server;
    TCardAuthServerSettings Auth_Server;
    TCardMonitorSettings Monitor;
    QStringList Enabled_IODevices; // file names of the device libraries switched on

    bool operator==(const TCardSystemSettings &) const = default;
};

namespace cfg_CardSystem {

extern TCardSystemSettings CardSystemSettings;

// False with a text in *error when the file cannot be read or holds values that
// do not convert; everything that could be read is still applied.
bool LoadConfig(const QString &fileName, QString *error = nullptr);
bool SaveConfig(const QString &fileName, QString *error = nullptr);

} // namespace cfg_CardSystem
