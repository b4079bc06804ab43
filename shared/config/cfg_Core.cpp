/*
 * Maps the global CoreSettings onto the XML configuration file: SRPT_Server, RU_Server_Client and
 * RU_Server elements under the root, each with nested children for storage, intervals, mail and
 * the five database kinds. LoadConfig walks the tree with FindChild and a TConfigReader, filling
 * the global field by field. SaveConfig copies the global and writes the same tree inside
 * UpdateDocument through FindOrAddChild and the Set helpers. Each Read helper has a Write twin
 * that uses the same element and value names in the same order. A name changed on one side only
 * makes a saved value unreadable on the next load.
 */
#include "cfg_Core.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_Core {

TCoreSettings CoreSettings;

namespace {

// Top-level element names, shared by load and save so both sides address the same elements.
const QString kSrptServer = QStringLiteral("SRPT_Server");
const QString kRuServerClient = QStringLiteral("RU_Server_Client");
const QString kRuServer = QStringLiteral("RU_Server");
const QString kEMailSubject = QStringLiteral("EMail_Subject");
const QString kEMailBody = QStringLiteral("EMail_Body");

// The attributes every RU_Server database child shares.
template <typename T>
void ReadDatabase(TConfigReader &r, const QDomElement &e, T &d)
{
    // T is any struct holding these five QString fields; this serves InterBase, both BackOffice
    // kinds and Oracle, while MSSQL, which has no Database_Name or credentials, is read field by
    // field.
    r.Text(e, QStringLiteral("Users_Server_GUID"), d.Users_Server_GUID);
    r.Text(e, QStringLiteral("Reports_Server_GUID"), d.Reports_Server_GUID);
    r.Text(e, QStringLiteral("Database_Name"), d.Database_Name);
    r.Text(e, QStringLiteral("DB_User_Name"), d.DB_User_Name);
    r.Text(e, QStringLiteral("DB_Password"), d.DB_Password);
}

// Writing twin of ReadDatabase; the QDomElement taken by value is a handle onto the same DOM node,
// so the values land in the caller's document.
template <typename T>
void WriteDatabase(QDomElement e, const T &d)
{
    SetText(e, QStringLiteral("Users_Server_GUID"), d.Users_Server_GUID);
    SetText(e, QStringLiteral("Reports_Server_GUID"), d.Reports_Server_GUID);
    SetText(e, QStringLiteral("Database_Name"), d.Database_Name);
    SetText(e, QStringLiteral("DB_User_Name"), d.DB_User_Name);
    SetText(e, QStringLiteral("DB_Password"), d.DB_Password);
}

// Reads the Storage, Intervals and Mail_Server children of SRPT_Server into s, one named value per
// field.
void ReadSrptServer(TConfigReader &r, const QDomElement &e, TSrptServerSettings &s)
{
    r.Text(FindChild(e, QStringLiteral("Storage")), QStringLiteral("Path"), s.Storage.Path);

    const QDomElement in = FindChild(e, QStringLiteral("Intervals"));
    r.Int(in, QStringLiteral("Work_Interval"), s.Intervals.Work_Interval);
    r.Int(in, QStringLiteral("Database_Refresh_Interval"), s.Intervals.Database_Refresh_Interval);
    r.Int(in, QStringLiteral("Report_Storage_Period"), s.Intervals.Report_Storage_Period);
    r.Bool(in, QStringLiteral("Delete_Inbox_Messages"), s.Intervals.Delete_Inbox_Messages);
    r.Int(in, QStringLiteral("Delete_Inbox_Messages_Interval"), s.Intervals.Delete_Inbox_Messages_Interval);

    const QDomElement m = FindChild(e, QStringLiteral("Mail_Server"));
    TSrptMailServerSettings &ms = s.Mail_Server;
    r.Text(m, QStringLiteral("SMTP_Address"), ms.SMTP_Address);
    r.Int(m, QStringLiteral("SMTP_Port"), ms.SMTP_Port);
    r.Bool(m, QStringLiteral("SMTP_AuthNeeded"), ms.SMTP_AuthNeeded);
    r.Text(m, QStringLiteral("POP3_Address"), ms.POP3_Address);
    r.Int(m, QStringLiteral("POP3_Port"), ms.POP3_Port);
    r.Text(m, QStringLiteral("User_Login"), ms.User_Login);
    r.Text(m, QStringLiteral("User_Password"), ms.User_Password);
    r.Text(m, QStringLiteral("Mail_Box_Address"), ms.Mail_Box_Address);
    // Subject and body are child elements carrying text rather than named values, so each is read
    // only when its child exists; an absent child leaves the default text in place.
    const QDomElement subject = FindChild(m, kEMailSubject);
    if (!subject.isNull())
        ms.EMail_Subject = ElementText(subject);
    const QDomElement body = FindChild(m, kEMailBody);
    if (!body.isNull())
        ms.EMail_Body = ElementText(body);
}

void WriteSrptServer(QDomElement e, const TSrptServerSettings &s)
{
    SetText(FindOrAddChild(e, QStringLiteral("Storage")), QStringLiteral("Path"), s.Storage.Path);

    QDomElement in = FindOrAddChild(e, QStringLiteral("Intervals"));
    SetInt(in, QStringLiteral("Work_Interval"), s.Intervals.Work_Interval);
    SetInt(in, QStringLiteral("Database_Refresh_Interval"), s.Intervals.Database_Refresh_Interval);
    SetInt(in, QStringLiteral("Report_Storage_Period"), s.Intervals.Report_Storage_Period);
    SetBool(in, QStringLiteral("Delete_Inbox_Messages"), s.Intervals.Delete_Inbox_Messages);
    SetInt(in, QStringLiteral("Delete_Inbox_Messages_Interval"), s.Intervals.Delete_Inbox_Messages_Interval);

    QDomElement m = FindOrAddChild(e, QStringLiteral("Mail_Server"));
    const TSrptMailServerSettings &ms = s.Mail_Server;
    SetText(m, QStringLiteral("SMTP_Address"), ms.SMTP_Address);
    SetInt(m, QStringLiteral("SMTP_Port"), ms.SMTP_Port);
    SetBool(m, QStringLiteral("SMTP_AuthNeeded"), ms.SMTP_AuthNeeded);
    SetText(m, QStringLiteral("POP3_Address"), ms.POP3_Address);
    SetInt(m, QStringLiteral("POP3_Port"), ms.POP3_Port);
    SetText(m, QStringLiteral("User_Login"), ms.User_Login);
    SetText(m, QStringLiteral("User_Password"), ms.User_Password);
    SetText(m, QStringLiteral("Mail_Box_Address"), ms.Mail_Box_Address);
    // Subject and body go out as CDATA text of their own child elements, so free text containing
    // markup characters or line breaks is kept as written.
    SetCDataText(FindOrAddChild(m, kEMailSubject), ms.EMail_Subject);
    SetCDataText(FindOrAddChild(m, kEMailBody), ms.EMail_Body);
}

// Every database kind is read whatever Database_Type says, so the values of the kinds not in use
// also survive a load and save.
void ReadRuServer(TConfigReader &r, const QDomElement &e, TRuServerSettings &s)
{
    // Database_Type is a value on the RU_Server element itself, while each kind's settings sit in
    // a child element of their own.
    r.Int(e, QStringLiteral("Database_Type"), s.Database_Type);

    const QDomElement ib = FindChild(e, QStringLiteral("InterBase"));
    ReadDatabase(r, ib, s.InterBase);
    r.Int(ib, QStringLiteral("IB_SQL_Dialect"), s.InterBase.IB_SQL_Dialect);
    r.Int(ib, QStringLiteral("WorkMode"), s.InterBase.WorkMode);
    r.Text(ib, QStringLiteral("Reports_Default_DB"), s.InterBase.Reports_Default_DB);

    const QDomElement central = FindChild(e, QStringLiteral("BackOffice_Central"));
    ReadDatabase(r, central, s.BackOffice_Central);
    r.Int(central, QStringLiteral("Login_Type"), s.BackOffice_Central.Login_Type);

    const QDomElement local = FindChild(e, QStringLiteral("BackOffice_Local"));
    ReadDatabase(r, local, s.BackOffice_Local);
    r.Int(local, QStringLiteral("Reports_Type"), s.BackOffice_Local.Reports_Type);
    r.Text(local, QStringLiteral("Reports_Default_DB"), s.BackOffice_Local.Reports_Default_DB);
    r.Int(local, QStringLiteral("Login_Type"), s.BackOffice_Local.Login_Type);

    // MSSQL holds a connection string instead of a name and credentials, so ReadDatabase does not
    // apply here.
    const QDomElement mssql = FindChild(e, QStringLiteral("MSSQL"));
    r.Text(mssql, QStringLiteral("Connection_String"), s.MSSQL.Connection_String);
    r.Text(mssql, QStringLiteral("Users_Server_GUID"), s.MSSQL.Users_Server_GUID);
    r.Text(mssql, QStringLiteral("Reports_Server_GUID"), s.MSSQL.Reports_Server_GUID);

    ReadDatabase(r, FindChild(e, QStringLiteral("Oracle")), s.Oracle);
}

// Mirror of ReadRuServer, writing all five database children whatever Database_Type holds.
void WriteRuServer(QDomElement e, const TRuServerSettings &s)
{
    SetInt(e, QStringLiteral("Database_Type"), s.Database_Type);

    QDomElement ib = FindOrAddChild(e, QStringLiteral("InterBase"));
    WriteDatabase(ib, s.InterBase);
    SetInt(ib, QStringLiteral("IB_SQL_Dialect"), s.InterBase.IB_SQL_Dialect);
    SetInt(ib, QStringLiteral("WorkMode"), s.InterBase.WorkMode);
    SetText(ib, QStringLiteral("Reports_Default_DB"), s.InterBase.Reports_Default_DB);

    QDomElement central = FindOrAddChild(e, QStringLiteral("BackOffice_Central"));
    WriteDatabase(central, s.BackOffice_Central);
    SetInt(central, QStringLiteral("Login_Type"), s.BackOffice_Central.Login_Type);

    QDomElement local = FindOrAddChild(e, QStringLiteral("BackOffice_Local"));
    WriteDatabase(local, s.BackOffice_Local);
    SetInt(local, QStringLiteral("Reports_Type"), s.BackOffice_Local.Reports_Type);
    SetText(local, QStringLiteral("Reports_Default_DB"), s.BackOffice_Local.Reports_Default_DB);
    SetInt(local, QStringLiteral("Login_Type"), s.BackOffice_Local.Login_Type);

    QDomElement mssql = FindOrAddChild(e, QStringLiteral("MSSQL"));
    SetText(mssql, QStringLiteral("Connection_String"), s.MSSQL.Connection_String);
    SetText(mssql, QStringLiteral("Users_Server_GUID"), s.MSSQL.Users_Server_GUID);
    SetText(mssql, QStringLiteral("Reports_Server_GUID"), s.MSSQL.Reports_Server_GUID);

    WriteDatabase(FindOrAddChild(e, QStringLiteral("Oracle")), s.Oracle);
}

} // namespace

// Fills the global CoreSettings in place through a reference, with no reset beforehand; the reader
// and the error text come from ReadConfig.
bool LoadConfig(const QString &fileName, QString *error)
{
    return ReadConfig(
        fileName,
        [](const QDomElement &root, TConfigReader &r) {
            TCoreSettings &s = CoreSettings;
            ReadSrptServer(r, FindChild(root, kSrptServer), s.SRPT_Server);

            // RU_Server_Client has no helper of its own; its three values are read inline.
            const QDomElement client = FindChild(root, kRuServerClient);
            r.Int(client, QStringLiteral("Connection_Type"), s.RU_Server_Client.Connection_Type);
            r.Text(client, QStringLiteral("Address"), s.RU_Server_Client.Address);
            r.Int(client, QStringLiteral("Port"), s.RU_Server_Client.Port);

            ReadRuServer(r, FindChild(root, kRuServer), s.RU_Server);
        },
        error);
}

bool SaveConfig(const QString &fileName, QString *error)
{
    // Snapshot of the global; the callback captures it by reference and ignores its own error-text
    // parameter.
    const TCoreSettings s = CoreSettings;
    return UpdateDocument(
        fileName,
        [&s](QDomElement &root, QString *) {
            WriteSrptServer(FindOrAddChild(root, kSrptServer), s.SRPT_Server);

            QDomElement client = FindOrAddChild(root, kRuServerClient);
            SetInt(client, QStringLiteral("Connection_Type"), s.RU_Server_Client.Connection_Type);
            SetText(client, QStringLiteral("Address"), s.RU_Server_Client.Address);
            SetInt(client, QStringLiteral("Port"), s.RU_Server_Client.Port);

            WriteRuServer(FindOrAddChild(root, kRuServer), s.RU_Server);
            // Always true, since no step above reports a failure to UpdateDocument.
            return true;
        },
        error);
}

} // namespace cfg_Core
