/*
 * Builds the storage settings and the absolute NTLM credentials path from the values read, and
 * loads those values from the configuration file in two passes. The shared Authorization loader
 * supplies the port, and the program's own section is then read through a callback. Both passes
 * always run, so a failure in one does not stop the other, and their error texts are merged into
 * one message.
 */
#include "UsersSettings.h"

#include "XmlConfig.h"
#include "cfg_Authorization.h"

#include <QDir>

using namespace XmlConfig;

TStorageSettings TUsersServerSettings::Storage(const QString &root) const
{
    TStorageSettings s;
    s.Root = root;
    s.DatabaseName = Database_Name.trimmed();
    s.User = DB_User_Name.trimmed(); // empty: the store's default user
    s.Password = DB_Password;
    return s;
}

QString TUsersServerSettings::NtlmUserFilePath(const QString &root) const
{
    const QString file = NTLM_User_File.trimmed();
    if (file.isEmpty())
        return QString();
    // The name is resolved against root + "Config", so root must end with a separator. For
    // example, root "/srv/app/" and file "../keys/ntlm" give "/srv/app/keys/ntlm". An absolute
    // file name is kept as it is, apart from cleaning.
    return QDir::cleanPath(QDir(root + QStringLiteral("Config")).absoluteFilePath(file));
}

namespace UsersSettings {

bool Load(const QString &configFile, TUsersServerSettings &s, QString *error)
{
    QString authError;
    const bool authOk = cfg_Authorization::LoadConfig(configFile, &authError);
    // The port is copied even when the Authorization load failed, so it holds whatever that
    // section has after the attempt.
    s.Port = cfg_Authorization::AuthorizationSettings.Auth_Server_Port;
    QString ownError;
    const bool ownOk = ReadConfig(
        configFile,
        [&s](const QDomElement &root, TConfigReader &r) {
            const QDomElement e = FindChild(root, QStringLiteral("Users_Server"));
            r.Text(e, QStringLiteral("Database_Name"), s.Database_Name);
            r.Text(e, QStringLiteral("DB_User_Name"), s.DB_User_Name);
            r.Text(e, QStringLiteral("DB_Password"), s.DB_Password);
            r.Text(e, QStringLiteral("NTLM_User_File"), s.NTLM_User_File);
            r.Int(e, QStringLiteral("Log_Level"), s.Log_Level);
            r.Int(e, QStringLiteral("Log_Count"), s.Log_Count);
            r.Int(e, QStringLiteral("Log_Size"), s.Log_Size);
        },
        &ownError);
    if (error) {
        QStringList parts;
        if (!authOk)
            parts << authError;
        // When both readers report the same text, as they can for one unreadable file, the message
        // is not repeated.
        if (!ownOk && ownError != authError)
            parts << ownError;
        *error = parts.join(QLatin1Char('\n'));
    }
    return authOk && ownOk;
}

} // namespace UsersSettings
