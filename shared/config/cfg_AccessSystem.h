#pragma once
// Sections of the access-control system: how clients reach its application
// server, that server's databases and the access-control server itself.

#include <QString>

// SUD_App_Server_Client.
struct TSudAppServerClientSettings
{
    int Connection_Type = 1; // 0 TCP/IP, 1 DCOM
    QString Address = QStringLiteral("127.0.0.1");
    int Port = 211;

    bool operator==(const TSudAppServerClientSettings &) const = default;
};

// SUD_App_Server/InterBase.
struct TSudInterBaseSettings
{
    QString Server_GUID = QStringLiteral("{7FCAC721-C990-4664-9B56-BFEC1483A115}");
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password; // plain in the file, which only its owner may read
    int IB_SQL_Dialect = 0; // 0 dialect 1, 1 dialect 3

    bool operator==(const TSudInterBaseSettings &) const = default;
};

// SUD_App_Server/Oracle.
struct TSudOracleSettings
{
    QString Server_GUID = QStringLiteral("{57C8308B-F547-466B-9787-9CADEB03926D}");
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password;

    bool operator==(const TSudOracleSettings &) const = default;
};

// SUD_App_Server (Database_Type lives in TAccessSystemSettings).
struct TSudAppServerSettings
{
    TSudInterBaseSettings InterBase;
    TSudOracleSettings Oracle;

    bool operator==(const TSudAppServerSettings &) const = default;
};

// SUD_Server/Messages: texts shown to the card holder at the passage.
struct TSudMessagesSettings
{
    QString Access_Deined = QStringLiteral("Доступ запрещен!"); // attribute name as the servers spell it
    QString Unknown_Card = QStringLiteral("Неизвестная карта!");
    QString Wait_Please = QStringLiteral("Подождите пожалуйста!");
    QString Check_Error = QStringLiteral("Ошибка проверки!");

    bool operator==(const TSudMessagesSettings &) const = default;
};

// SUD_Server.
struct TSudServerSettings
{
    int Log_Level = 1;
    int Threads_Count = 3;
    int Pass_TimeOut = 5; // seconds
    QString Device_Driver_Name; // controller driver library
    QString SAM_Module_Name;    // authorization module library
    TSudMessagesSettings Messages;

    bool operator==(const TSudServerSettings &) const = default;
};

struct TAccessSystemSettings
{
    TSudAppServerClientSettings SUD_App_Server_Client;
    // One setting, kept in both SUD_App_Server_Client and SUD_App_Server.
    int Database_Type = 0; // 0 InterBase, 1 Oracle
    TSudAppServerSettings SUD_App_Server;
    TSudServerSettings SUD_Server;

    bool operator==(const TAccessSystemSettings &) const = default;
};

namespace cfg_AccessSystem {

extern TAccessSystemSettings AccessSystemSettings;

// False with a text in *error when the file cannot be read or holds values that
// do not convert; everything that could be read is still applied.
bool LoadConfig(const QString &fileName, QString *error = nullptr);
bool SaveConfig(const QString &fileName, QString *error = nullptr);

} // namespace cfg_AccessSystem
