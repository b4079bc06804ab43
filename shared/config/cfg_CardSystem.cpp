/*
 * Maps the global CardSystemSettings to six sections: the application server client and server,
 * the authorization server, the monitor with its mail and SMS children, and the list of enabled
 * device libraries. LoadConfig reads through ReadConfig, where absent attributes keep their
 * values. However, some parts are rebuilt as a whole when their element exists: the account type
 * list, the device list, and the SMTP and SMS records. SaveConfig writes every field back through
 * UpdateDocument, creating elements as needed and regenerating both lists from scratch.
 */
#include "cfg_CardSystem.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_CardSystem {

// The record LoadConfig fills in place and SaveConfig copies before writing.
TCardSystemSettings CardSystemSettings;

namespace {

// Section and child element names used for both reading and writing, so a rename here changes both
// directions at once.
const QString kAppServerClient = QStringLiteral("CARD_SYSTEM_App_Server_Client");
const QString kAppServer = QStringLiteral("CARD_SYSTEM_App_Server");
const QString kAuthServer = QStringLiteral("CARD_SYSTEM_Auth_Server");
const QString kMonitor = QStringLiteral("CARD_SYSTEM_Monitor");
const QString kIODevices = QStringLiteral("Enabled_IODevices");
const QString kAccountTypeList = QStringLiteral("Account_Type_List");
const QString kAccountType = QStringLiteral("Account_Type");
const QString kAccountTypeID = QStringLiteral("Account_Type_ID");
const QString kDevice = QStringLiteral("Device");
const QString kFileName = QStringLiteral("File_Name");
const QString kSmtpClient = QStringLiteral("SMTP_Client");
const QString kSmsClient = QStringLiteral("SMS_Client");

// What a present SMTP_Client or SMS_Client element gives for an attribute it
// lacks, whatever the record held before.
TSmtpClientSettings SmtpElementDefaults()
{
    // Starts from the struct's start values and changes only the address, so the port default 25
    // and the other fields are the same in both cases.
    TSmtpClientSettings s;
    s.Server_Address = QStringLiteral("mail.local");
    return s;
}

TSmsClientSettings SmsElementDefaults()
{
    TSmsClientSettings s;
    s.Server_Address = QStringLiteral("sms.local");
    return s;
}

// The three database settings kept in both app server sections; called once per section, and the
// later call overrides the earlier one.
void ReadDatabaseShared(TConfigReader &r, const QDomElement &e, TCardSystemSettings &s)
{
    r.Int(e, QStringLiteral("Database_Type"), s.Database_Type);
    r.Int(e, QStringLiteral("Database_Backup"), s.Database_Backup);
    r.Int(e, QStringLiteral("Database_Backup_Count"), s.Database_Backup_Count);
}

void WriteDatabaseShared(QDomElement e, const TCardSystemSettings &s)
{
    SetInt(e, QStringLiteral("Database_Type"), s.Database_Type);
    SetInt(e, QStringLiteral("Database_Backup"), s.Database_Backup);
    SetInt(e, QStringLiteral("Database_Backup_Count"), s.Database_Backup_Count);
}

void ReadDatabase(TConfigReader &r, const QDomElement &e, TCardDatabaseSettings &d)
{
    r.Text(e, QStringLiteral("Server_GUID"), d.Server_GUID);
    r.Text(e, QStringLiteral("Database_Name"), d.Database_Name);
    r.Text(e, QStringLiteral("DB_User_Name"), d.DB_User_Name);
    r.Text(e, QStringLiteral("DB_Password"), d.DB_Password);
}

void WriteDatabase(QDomElement e, const TCardDatabaseSettings &d)
{
    SetText(e, QStringLiteral("Server_GUID"), d.Server_GUID);
    SetText(e, QStringLiteral("Database_Name"), d.Database_Name);
    SetText(e, QStringLiteral("DB_User_Name"), d.DB_User_Name);
    SetText(e, QStringLiteral("DB_Password"), d.DB_Password);
}

// One helper for the three log attributes shared by the app server, authorization server and
// monitor sections.
void ReadLogSettings(TConfigReader &r, const QDomElement &e, int &level, int &count, int &size)
{
    r.Int(e, QStringLiteral("Log_Level"), level);
    r.Int(e, QStringLiteral("Log_Count"), count);
    r.Int(e, QStringLiteral("Log_Size"), size);
}

void WriteLogSettings(QDomElement e, int level, int count, int size)
{
    SetInt(e, QStringLiteral("Log_Level"), level);
    SetInt(e, QStringLiteral("Log_Count"), count);
    SetInt(e, QStringLiteral("Log_Size"), size);
}

void ReadAuthServer(TConfigReader &r, const QDomElement &e, TCardAuthServerSettings &a)
{
    // Without this check a missing section would reach the clear below and wipe the account type
    // list; with it, the whole record keeps its values.
    if (e.isNull())
        return;
    r.Text(e, QStringLiteral("Temp_Directory"), a.Temp_Directory);
    r.Int(e, QStringLiteral("Buffer_Max_Memory_Size"), a.Buffer_Max_Memory_Size);
    r.Int(e, QStringLiteral("Peer_Inactive_Time"), a.Peer_Inactive_Time);
    ReadLogSettings(r, e, a.Log_Level, a.Log_Count, a.Log_Size);
    r.Int(e, QStringLiteral("Work_Threads_Pool_Size"), a.Work_Threads_Pool_Size);
    r.Int(e, QStringLiteral("Listener_Port"), a.Listener_Port);
    r.Text(e, QStringLiteral("Card_Mask"), a.Card_Mask);
    r.Int(e, QStringLiteral("Card_Group_ID"), a.Card_Group_ID);
    r.Int(e, QStringLiteral("Card_Range_ID"), a.Card_Range_ID);
    r.Int(e, QStringLiteral("Holder_Group_ID"), a.Holder_Group_ID);

    // The section's presence alone rebuilds the list.
    a.Account_Type_List.clear();
    // When the list element is absent, the lookup gives a null element whose first child is null
    // too, so the list stays empty. Example: entries "3", a blank one and "$A" give [3, 10],
    // because the blank one is skipped.
    const QDomElement list = FindChild(e, kAccountTypeList);
    for (QDomElement t = list.firstChildElement(kAccountType); !t.isNull(); t = t.nextSiblingElement(kAccountType)) {
        const QString text = t.attribute(kAccountTypeID).trimmed();
        if (text.isEmpty())
            continue;
        int id = 0;
        if (!ParseConfigInt(text, id))
            r.Bad(t, kAccountTypeID, text, "an integer"); // still added, as 0
        a.Account_Type_List.append(id);
    }
}

void WriteAuthServer(QDomElement e, const TCardAuthServerSettings &a)
{
    SetText(e, QStringLiteral("Temp_Directory"), a.Temp_Directory);
    SetInt(e, QStringLiteral("Buffer_Max_Memory_Size"), a.Buffer_Max_Memory_Size);
    SetInt(e, QStringLiteral("Peer_Inactive_Time"), a.Peer_Inactive_Time);
    WriteLogSettings(e, a.Log_Level, a.Log_Count, a.Log_Size);
    SetInt(e, QStringLiteral("Work_Threads_Pool_Size"), a.Work_Threads_Pool_Size);
    SetInt(e, QStringLiteral("Listener_Port"), a.Listener_Port);
    SetText(e, QStringLiteral("Card_Mask"), a.Card_Mask);
    SetInt(e, QStringLiteral("Card_Group_ID"), a.Card_Group_ID);
    SetInt(e, QStringLiteral("Card_Range_ID"), a.Card_Range_ID);
    SetInt(e, QStringLiteral("Holder_Group_ID"), a.Holder_Group_ID);

    // All children of Account_Type_List are removed first, so a save rewrites the list from the
    // record instead of appending to what the file held. An empty list leaves an empty element,
    // which a later load reads as an empty list.
    QDomElement list = FindOrAddChild(e, kAccountTypeList);
    RemoveAllChildren(list);
    for (const int id : a.Account_Type_List) {
        QDomElement t = list.ownerDocument().createElement(kAccountType);
        SetInt(t, kAccountTypeID, id);
        list.appendChild(t);
    }
}

void ReadSmtpClient(TConfigReader &r, const QDomElement &e, TSmtpClientSettings &current)
{
    // An absent element keeps the whole record as it is. A present one replaces it, so attributes
    // it lacks fall back to the element defaults rather than the earlier values.
    if (e.isNull())
        return;
    TSmtpClientSettings s = SmtpElementDefaults();
    // Attachment_Directory is the one field carried over from the current record. Example: current
    // port 587 and directory "out", with an element that has neither, give port 25 and directory
    // "out".
    s.Attachment_Directory = current.Attachment_Directory;
    r.Text(e, QStringLiteral("Server_Address"), s.Server_Address);
    r.Int(e, QStringLiteral("Server_Port"), s.Server_Port);
    r.Bool(e, QStringLiteral("Server_Auth_Required"), s.Server_Auth_Required);
    // Login and password are stored scrambled and turned back into plain text by the reader.
    r.Scrambled(e, QStringLiteral("Server_Login"), s.Server_Login);
    r.Scrambled(e, QStringLiteral("Server_Password"), s.Server_Password);
    r.Text(e, QStringLiteral("Attachment_Directory"), s.Attachment_Directory);
    r.Text(e, QStringLiteral("Msg_Sender"), s.Msg_Sender);
    // Assigned only after every attribute is read, so the record is replaced in one step.
    current = s;
}

void WriteSmtpClient(QDomElement e, const TSmtpClientSettings &s)
{
    SetText(e, QStringLiteral("Server_Address"), s.Server_Address);
    SetInt(e, QStringLiteral("Server_Port"), s.Server_Port);
    SetBool(e, QStringLiteral("Server_Auth_Required"), s.Server_Auth_Required);
    // Scrambling gives a different text on each call, so every save changes these attributes even
    // when the values are the same.
    SetScrambled(e, QStringLiteral("Server_Login"), s.Server_Login);
    SetScrambled(e, QStringLiteral("Server_Password"), s.Server_Password);
    SetText(e, QStringLiteral("Attachment_Directory"), s.Attachment_Directory);
    SetText(e, QStringLiteral("Msg_Sender"), s.Msg_Sender);
}

void ReadSmsClient(TConfigReader &r, const QDomElement &e, TSmsClientSettings &current)
{
    if (e.isNull())
        return;
    // Unlike SMTP, no field survives from the current record: every attribute the element lacks
    // comes from SmsElementDefaults.
    TSmsClientSettings s = SmsElementDefaults();
    r.Text(e, QStringLiteral("Server_Address"), s.Server_Address);
    r.Scrambled(e, QStringLiteral("Server_Login"), s.Server_Login);
    r.Scrambled(e, QStringLiteral("Server_Password"), s.Server_Password);
    r.Text(e, QStringLiteral("Msg_Sender"), s.Msg_Sender);
    r.Text(e, QStringLiteral("Msg_RegistrationText"), s.Msg_RegistrationText);
    r.Text(e, QStringLiteral("Msg_PasswordText"), s.Msg_PasswordText);
    r.Text(e, QStringLiteral("Msg_ChangePasswordText"), s.Msg_ChangePasswordText);
    current = s;
}

void WriteSmsClient(QDomElement e, const TSmsClientSettings &s)
{
    SetText(e, QStringLiteral("Server_Address"), s.Server_Address);
    SetScrambled(e, QStringLiteral("Server_Login"), s.Server_Login);
    SetScrambled(e, QStringLiteral("Server_Password"), s.Server_Password);
    SetText(e, QStringLiteral("Msg_Sender"), s.Msg_Sender);
    SetText(e, QStringLiteral("Msg_RegistrationText"), s.Msg_RegistrationText);
    SetText(e, QStringLiteral("Msg_PasswordText"), s.Msg_PasswordText);
    SetText(e, QStringLiteral("Msg_ChangePasswordText"), s.Msg_ChangePasswordText);
}

void ReadMonitor(TConfigReader &r, const QDomElement &e, TCardMonitorSettings &m)
{
    // No presence check here, unlike ReadAuthServer; the SMTP and SMS helpers skip a null element
    // themselves, so their records are replaced only when the element exists.
    r.Int(e, QStringLiteral("Auth_Server_Connect_Type"), m.Auth_Server_Connect_Type);
    r.Text(e, QStringLiteral("Auth_Server_Address"), m.Auth_Server_Address);
    r.Int(e, QStringLiteral("Auth_Server_Port"), m.Auth_Server_Port);
    r.Int(e, QStringLiteral("Auth_Server_Client_ID"), m.Auth_Server_Client_ID);
    r.Int(e, QStringLiteral("Transfer_Reason_ID"), m.Transfer_Reason_ID);
    ReadLogSettings(r, e, m.Log_Level, m.Log_Count, m.Log_Size);
    r.Text(e, QStringLiteral("Temp_Directory"), m.Temp_Directory);
    ReadSmtpClient(r, FindChild(e, kSmtpClient), m.SMTP_Client);
    ReadSmsClient(r, FindChild(e, kSmsClient), m.SMS_Client);
}

void WriteMonitor(QDomElement e, const TCardMonitorSettings &m)
{
    SetInt(e, QStringLiteral("Auth_Server_Connect_Type"), m.Auth_Server_Connect_Type);
    SetText(e, QStringLiteral("Auth_Server_Address"), m.Auth_Server_Address);
    SetInt(e, QStringLiteral("Auth_Server_Port"), m.Auth_Server_Port);
    SetInt(e, QStringLiteral("Auth_Server_Client_ID"), m.Auth_Server_Client_ID);
    SetInt(e, QStringLiteral("Transfer_Reason_ID"), m.Transfer_Reason_ID);
    WriteLogSettings(e, m.Log_Level, m.Log_Count, m.Log_Size);
    SetText(e, QStringLiteral("Temp_Directory"), m.Temp_Directory);
    // Both children are created on the first save and all their attributes are written, so a load
    // after a save never falls back to the element defaults.
    WriteSmtpClient(FindOrAddChild(e, kSmtpClient), m.SMTP_Client);
    WriteSmsClient(FindOrAddChild(e, kSmsClient), m.SMS_Client);
}

void ReadDevices(const QDomElement &e, QStringList &devices)
{
    // An absent Enabled_IODevices keeps the current list; a present one, even an empty one,
    // replaces it.
    if (e.isNull())
        return;
    devices.clear();
    for (QDomElement d = e.firstChildElement(kDevice); !d.isNull(); d = d.nextSiblingElement(kDevice)) {
        // Names are trimmed and blank entries dropped, while duplicates are kept in file order.
        // Example: " a.dll ", "" and "a.dll" give ["a.dll", "a.dll"].
        const QString name = d.attribute(kFileName).trimmed();
        if (!name.isEmpty())
            devices.append(name);
    }
}

void WriteDevices(QDomElement e, const QStringList &devices)
{
    // Clears every child of the element, not only Device entries, before writing the list anew;
    // names are written untrimmed, and the read trims them.
    RemoveAllChildren(e);
    for (const QString &name : devices) {
        QDomElement d = e.ownerDocument().createElement(kDevice);
        SetText(d, kFileName, name);
        e.appendChild(d);
    }
}

} // namespace

bool LoadConfig(const QString &fileName, QString *error)
{
    return ReadConfig(
        fileName,
        [](const QDomElement &root, TConfigReader &r) {
            TCardSystemSettings &s = CardSystemSettings;

            const QDomElement client = FindChild(root, kAppServerClient);
            r.Int(client, QStringLiteral("Connection_Type"), s.App_Server_Client.Connection_Type);
            r.Text(client, QStringLiteral("Address"), s.App_Server_Client.Address);
            r.Int(client, QStringLiteral("Port"), s.App_Server_Client.Port);
            // The client section gives the shared database values first. Example: client
            // Database_Backup 60 and server 120 give 120, while a server without the attribute
            // leaves 60.
            ReadDatabaseShared(r, client, s);

            // Read after the client section, so the server's own values win.
            const QDomElement server = FindChild(root, kAppServer);
            ReadDatabaseShared(r, server, s);
            ReadLogSettings(r, server, s.App_Server.Log_Level, s.App_Server.Log_Count, s.App_Server.Log_Size);
            ReadDatabase(r, FindChild(server, QStringLiteral("InterBase")), s.App_Server.InterBase);
            ReadDatabase(r, FindChild(server, QStringLiteral("Oracle")), s.App_Server.Oracle);

            ReadAuthServer(r, FindChild(root, kAuthServer), s.Auth_Server);
            ReadMonitor(r, FindChild(root, kMonitor), s.Monitor);
            ReadDevices(FindChild(root, kIODevices), s.Enabled_IODevices);
        },
        error);
}

bool SaveConfig(const QString &fileName, QString *error)
{
    // A snapshot of the global record, so the modifier writes one consistent state even if the
    // global changes while the save runs.
    const TCardSystemSettings s = CardSystemSettings;
    return UpdateDocument(
        fileName,
        [&s](QDomElement &root, QString *) {
            QDomElement client = FindOrAddChild(root, kAppServerClient);
            SetInt(client, QStringLiteral("Connection_Type"), s.App_Server_Client.Connection_Type);
            SetText(client, QStringLiteral("Address"), s.App_Server_Client.Address);
            SetInt(client, QStringLiteral("Port"), s.App_Server_Client.Port);
            // The shared database values go to both sections, so after a save the load order no
            // longer matters.
            WriteDatabaseShared(client, s);

            QDomElement server = FindOrAddChild(root, kAppServer);
            WriteDatabaseShared(server, s);
            WriteLogSettings(server, s.App_Server.Log_Level, s.App_Server.Log_Count, s.App_Server.Log_Size);
            WriteDatabase(FindOrAddChild(server, QStringLiteral("InterBase")), s.App_Server.InterBase);
            WriteDatabase(FindOrAddChild(server, QStringLiteral("Oracle")), s.App_Server.Oracle);

            WriteAuthServer(FindOrAddChild(root, kAuthServer), s.Auth_Server);
            WriteMonitor(FindOrAddChild(root, kMonitor), s.Monitor);
            WriteDevices(FindOrAddChild(root, kIODevices), s.Enabled_IODevices);
            // The modifier never refuses, so a false result of SaveConfig comes from
            // UpdateDocument itself.
            return true;
        },
        error);
}

} // namespace cfg_CardSystem
