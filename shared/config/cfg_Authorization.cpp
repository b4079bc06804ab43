/*
 * Reads and writes the single Authorization section for the global AuthorizationSettings.
 * LoadConfig changes only the fields whose attributes are present and convert. SaveConfig writes
 * all four back through UpdateDocument, creating the section if it is missing.
 */
#include "cfg_Authorization.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_Authorization {

TAuthorizationSettings AuthorizationSettings;

namespace {
const QString kSection = QStringLiteral("Authorization");
}

bool LoadConfig(const QString &fileName, QString *error)
{
    TAuthorizationSettings &s = AuthorizationSettings;
    return ReadConfig(
        fileName,
        [&s](const QDomElement &root, TConfigReader &r) {
            const QDomElement e = FindChild(root, kSection);
            r.Bool(e, QStringLiteral("Global_Connection_Enabled"), s.Global_Connection_Enabled);
            r.Int(e, QStringLiteral("Object_ID"), s.Object_ID);
            r.Text(e, QStringLiteral("Auth_Server_Address"), s.Auth_Server_Address);
            // Read as an unsigned 16-bit value; a value the reader cannot convert is reported and
            // the port keeps its value.
            r.UInt16(e, QStringLiteral("Auth_Server_Port"), s.Auth_Server_Port);
        },
        error);
}

bool SaveConfig(const QString &fileName, QString *error)
{
    const TAuthorizationSettings s = AuthorizationSettings;
    return UpdateDocument(
        fileName,
        [&s](QDomElement &root, QString *) {
            QDomElement e = FindOrAddChild(root, kSection);
            SetBool(e, QStringLiteral("Global_Connection_Enabled"), s.Global_Connection_Enabled);
            SetInt(e, QStringLiteral("Object_ID"), s.Object_ID);
            SetText(e, QStringLiteral("Auth_Server_Address"), s.Auth_Server_Address);
            // The quint16 port is widened to int for writing, so it is stored as a plain decimal
            // number.
            SetInt(e, QStringLiteral("Auth_Server_Port"), s.Auth_Server_Port);
            return true;
        },
        error);
}

} // namespace cfg_Authorization
