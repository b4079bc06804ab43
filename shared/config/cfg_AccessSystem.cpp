/*
 * Maps the global AccessSystemSettings to the sections SUD_App_Server_Client, SUD_App_Server and
 * SUD_Server of the configuration file. LoadConfig hands the parsed root to ReadConfig and fills
 * the record attribute by attribute, so anything absent keeps its current value. SaveConfig writes
 * every field back through UpdateDocument, creating missing elements and leaving other sections as
 * they are. Each read helper has a write twin using the same attribute names, so the two must be
 * changed together.
 */
#include "cfg_AccessSystem.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_AccessSystem {

// The one record both functions work on: LoadConfig changes it in place and SaveConfig only reads
// it.
TAccessSystemSettings AccessSystemSettings;

namespace {

const QString kAppServerClient = QStringLiteral("SUD_App_Server_Client");
const QString kAppServer = QStringLiteral("SUD_App_Server");
const QString kServer = QStringLiteral("SUD_Server");

// Shared by the InterBase and Oracle records, which have the same four text fields; the InterBase
// dialect is handled by the caller.
template <typename T>
void ReadDatabase(TConfigReader &r, const QDomElement &e, T &d)
{
    r.Text(e, QStringLiteral("Server_GUID"), d.Server_GUID);
    r.Text(e, QStringLiteral("Database_Name"), d.Database_Name);
    r.Text(e, QStringLiteral("DB_User_Name"), d.DB_User_Name);
    r.Text(e, QStringLiteral("DB_Password"), d.DB_Password);
}

template <typename T>
void WriteDatabase(QDomElement e, const T &d)
{
    SetText(e, QStringLiteral("Server_GUID"), d.Server_GUID);
    SetText(e, QStringLiteral("Database_Name"), d.Database_Name);
    SetText(e, QStringLiteral("DB_User_Name"), d.DB_User_Name);
    SetText(e, QStringLiteral("DB_Password"), d.DB_Password);
}

// Messages is looked up only among the direct children of SUD_Server, and its four texts are read
// from that child.
void ReadServer(TConfigReader &r, const QDomElement &e, TSudServerSettings &s)
{
    r.Int(e, QStringLiteral("Log_Level"), s.Log_Level);
    r.Int(e, QStringLiteral("Threads_Count"), s.Threads_Count);
    r.Int(e, QStringLiteral("Pass_TimeOut"), s.Pass_TimeOut);
    r.Text(e, QStringLiteral("Device_Driver_Name"), s.Device_Driver_Name);
    r.Text(e, QStringLiteral("SAM_Module_Name"), s.SAM_Module_Name);
    const QDomElement m = FindChild(e, QStringLiteral("Messages"));
    r.Text(m, QStringLiteral("Access_Deined"), s.Messages.Access_Deined);
    r.Text(m, QStringLiteral("Unknown_Card"), s.Messages.Unknown_Card);
    r.Text(m, QStringLiteral("Wait_Please"), s.Messages.Wait_Please);
    r.Text(m, QStringLiteral("Check_Error"), s.Messages.Check_Error);
}

// Mirror of ReadServer; FindOrAddChild creates Messages on the first save, so the nested texts
// always have an element to go into.
void WriteServer(QDomElement e, const TSudServerSettings &s)
{
    SetInt(e, QStringLiteral("Log_Level"), s.Log_Level);
    SetInt(e, QStringLiteral("Threads_Count"), s.Threads_Count);
    SetInt(e, QStringLiteral("Pass_TimeOut"), s.Pass_TimeOut);
    SetText(e, QStringLiteral("Device_Driver_Name"), s.Device_Driver_Name);
    SetText(e, QStringLiteral("SAM_Module_Name"), s.SAM_Module_Name);
    QDomElement m = FindOrAddChild(e, QStringLiteral("Messages"));
    SetText(m, QStringLiteral("Access_Deined"), s.Messages.Access_Deined);
    SetText(m, QStringLiteral("Unknown_Card"), s.Messages.Unknown_Card);
    SetText(m, QStringLiteral("Wait_Please"), s.Messages.Wait_Please);
    SetText(m, QStringLiteral("Check_Error"), s.Messages.Check_Error);
}

} // namespace

bool LoadConfig(const QString &fileName, QString *error)
{
    return ReadConfig(
        fileName,
        [](const QDomElement &root, TConfigReader &r) {
            TAccessSystemSettings &s = AccessSystemSettings;

            const QDomElement client = FindChild(root, kAppServerClient);
            r.Int(client, QStringLiteral("Connection_Type"), s.SUD_App_Server_Client.Connection_Type);
            r.Text(client, QStringLiteral("Address"), s.SUD_App_Server_Client.Address);
            r.Int(client, QStringLiteral("Port"), s.SUD_App_Server_Client.Port);
            // Database_Type is taken from the client section first. Example: client 1 and server 0
            // give 0, while a server section without the attribute leaves 1.
            r.Int(client, QStringLiteral("Database_Type"), s.Database_Type);

            // Read after the client section, so the server's own value wins.
            const QDomElement server = FindChild(root, kAppServer);
            r.Int(server, QStringLiteral("Database_Type"), s.Database_Type);
            const QDomElement ib = FindChild(server, QStringLiteral("InterBase"));
            ReadDatabase(r, ib, s.SUD_App_Server.InterBase);
            // IB_SQL_Dialect sits on the InterBase element next to the four shared fields, so it
            // is read separately.
            r.Int(ib, QStringLiteral("IB_SQL_Dialect"), s.SUD_App_Server.InterBase.IB_SQL_Dialect);
            ReadDatabase(r, FindChild(server, QStringLiteral("Oracle")), s.SUD_App_Server.Oracle);

            ReadServer(r, FindChild(root, kServer), s.SUD_Server);
        },
        error);
}

bool SaveConfig(const QString &fileName, QString *error)
{
    // A snapshot taken before the save: the modifier writes this copy, so changes to the global
    // while the save runs do not reach the file.
    const TAccessSystemSettings s = AccessSystemSettings;
    return UpdateDocument(
        fileName,
        [&s](QDomElement &root, QString *) {
            QDomElement client = FindOrAddChild(root, kAppServerClient);
            SetInt(client, QStringLiteral("Connection_Type"), s.SUD_App_Server_Client.Connection_Type);
            SetText(client, QStringLiteral("Address"), s.SUD_App_Server_Client.Address);
            SetInt(client, QStringLiteral("Port"), s.SUD_App_Server_Client.Port);
            // Written to both sections, which keeps the two copies equal, so the load order above
            // no longer matters after a save.
            SetInt(client, QStringLiteral("Database_Type"), s.Database_Type);

            QDomElement server = FindOrAddChild(root, kAppServer);
            SetInt(server, QStringLiteral("Database_Type"), s.Database_Type);
            QDomElement ib = FindOrAddChild(server, QStringLiteral("InterBase"));
            WriteDatabase(ib, s.SUD_App_Server.InterBase);
            SetInt(ib, QStringLiteral("IB_SQL_Dialect"), s.SUD_App_Server.InterBase.IB_SQL_Dialect);
            WriteDatabase(FindOrAddChild(server, QStringLiteral("Oracle")), s.SUD_App_Server.Oracle);

            WriteServer(FindOrAddChild(root, kServer), s.SUD_Server);
            // Always accepts the change, so UpdateDocument goes on to save; the error pointer is
            // not used.
            return true;
        },
        error);
}

} // namespace cfg_AccessSystem
