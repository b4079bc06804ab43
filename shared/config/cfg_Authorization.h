#pragma once
// Section "Authorization": how users of this installation are checked.

#include <QString>

struct TAuthorizationSettings
{
    bool Global_Connection_Enabled = false; // false: local log-on, true: through the users server
    int Object_ID = 0;                      // holding object this installation represents
    QString Auth_Server_Address = QStringLiteral("127.0.0.1");
    quint16 Auth_Server_Port = 9191;

    bool operator==(const TAuthorizationSettings &) const = default;
};

namespace cfg_Authorization {

extern TAuthorizationSettings AuthorizationSettings;

// False with a text in *error when the file cannot be read or holds values that
// do not convert; everything that could be read is still applied.
bool LoadConfig(const QString &fileName, QString *error = nullptr);
bool SaveConfig(const QString &fileName, QString *error = nullptr);

} // namespace cfg_Authorization
