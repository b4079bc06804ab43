#pragma once
// Sections of the core servers: the delayed reports server and the
// reports-and-holders application server with the way clients reach it.

#include <QString>

// SRPT_Server/Storage.
struct TSrptStorageSettings
{
    QString Path;

    bool operator==(const TSrptStorageSettings &) const = default;
};

// SRPT_Server/Intervals.
struct TSrptIntervalsSettings
{
    int Work_Interval = 1;              // minutes
    int Database_Refresh_Interval = 10; // minutes
    int Report_Storage_Period = 30;     // days
    bool Delete_Inbox_Messages = true;
    int Delete_Inbox_Messages_Interval = 10; // minutes

    bool operator==(const TSrptIntervalsSettings &) const = default;
};

// SRPT_Server/Mail_Server.
struct TSrptMailServerSettings
{
    QString SMTP_Address;
    int SMTP_Port = 25;
    bool SMTP_AuthNeeded = false;
    QString POP3_Address;
    int POP3_Port = 110;
    QString User_Login;
    QString User_Password; // plain in the file, which only its owner may read
    QString Mail_Box_Address;
    QString EMail_Subject = QStringLiteral("Report server notification"); // CDATA child
    QString EMail_Body = QStringLiteral("This is automaticaly generated message"); // CDATA child

    bool operator==(const TSrptMailServerSettings &) const = default;
};

struct TSrptServerSettings
{
    TSrptStorageSettings Storage;
    TSrptIntervalsSettings Intervals;
    TSrptMailServerSettings Mail_Server;

    bool operator==(const TSrptServerSettings &) const = default;
};

// RU_Server_Client.
struct TRuServerClientSettings
{
    int Connection_Type = 1; // 0 TCP/IP, 1 DCOM
    QString Address = QStringLiteral("127.0.0.1");
    int Port = 211;

    bool operator==(const TRuServerClientSettings &) const = default;
};

// RU_Server/InterBase.
struct TRuInterBaseSettings
{
    QString Users_Server_GUID = QStringLiteral("{B691A146-6C93-42ED-A682-8BE69D34317B}");
    QString Reports_Server_GUID = QStringLiteral("{3A80069C-7387-4234-9602-D121E141B4DB}");
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password;
    int IB_SQL_Dialect = 0; // 0 dialect 1, 1 dialect 3
    int WorkMode = 0;       // 0 standard, 1 back office
    QString Reports_Default_DB = QStringLiteral("127.0.0.1");

    bool operator==(const TRuInterBaseSettings &) const = default;
};

// RU_Server/BackOffice_Central.
struct TRuBackOfficeCentralSettings
{
    QString Users_Server_GUID = QStringLiteral("{EBA6B9C4-DE22-43C2-9869-0F3716BAF8C1}");
    QString Reports_Server_GUID = QStringLiteral("{CBDB0207-28ED-4074-ADD3-CCE348C78240}");
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password;
    int Login_Type = 1; // 0 holder chosen from the tree, 1 holder's name typed

    bool operator==(const TRuBackOfficeCentralSettings &) const = default;
};

// RU_Server/BackOffice_Local.
struct TRuBackOfficeLocalSettings
{
    QString Users_Server_GUID = QStringLiteral("{02B965AD-481F-4510-A15E-81EBC99D2EE4}");
    QString Reports_Server_GUID = QStringLiteral("{DB4AFE33-73CA-4CF6-9CFD-E081BE329F27}");
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password;
    int Reports_Type = 0; // 0 cinema reports in the central office, 1 cinema reports
    QString Reports_Default_DB;
    int Login_Type = 1;

    bool operator==(const TRuBackOfficeLocalSettings &) const = default;
};

// RU_Server/MSSQL.
struct TRuMssqlSettings
{
    QString Connection_String;
    QString Users_Server_GUID = QStringLiteral("{DA9B2A7A-3201-472F-8DA5-D4AA93287154}");
    QString Reports_Server_GUID = QStringLiteral("{56CEE7A3-4CF3-40A6-92B1-6D720A399C5C}");

    bool operator==(const TRuMssqlSettings &) const = default;
};

// RU_Server/Oracle.
struct TRuOracleSettings
{
    QString Users_Server_GUID = QStringLiteral("{BB05EEB5-9979-4D13-9489-975E8E6D3554}");
    QString Reports_Server_GUID = QStringLiteral("{6748A8CB-82CB-4427-94AD-E00796501C19}");
    QString Database_Name;
    QString DB_User_Name;
    QString DB_Password;

    bool operator==(const TRuOracleSettings &) const = default;
};

// RU_Server.
struct TRuServerSettings
{
    // 0 InterBase, 1 BackOffice central, 2 BackOffice local, 3 MS SQL, 4 Oracle
    int Database_Type = 0;
    TRuInterBaseSettings InterBase;
    TRuBackOfficeCentralSettings BackOffice_Central;
    TRuBackOfficeLocalSettings BackOffice_Local;
    TRuMssqlSettings MSSQL;
    TRuOracleSettings Oracle;

    bool operator==(const TRuServerSettings &) const = default;
};

struct TCoreSettings
{
    TSrptServerSettings SRPT_Server;
    TRuServerClientSettings RU_Server_Client;
    TRuServerSettings RU_Server;

    bool operator==(const TCoreSettings &) const = default;
};

namespace cfg_Core {

extern TCoreSettings CoreSettings;

// False with a text in *error when the file cannot be read or holds values that
// do not convert; everything that could be read is still applied.
bool LoadConfig(const QString &fileName, QString *error = nullptr);
bool SaveConfig(const QString &fileName, QString *error = nullptr);

} // namespace cfg_Core
