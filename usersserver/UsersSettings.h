#pragma once
// Settings of the users server: its own section "Users_Server" of Config.xml,
// read only by this program (the port comes from the Authorization section
// that the clients read too).

#include "FbStorage.h"

#include <QString>

struct TUsersServerSettings
{
    QString Database_Name;  // empty: <root>/Data/USERS.FDB; "host:path": a Firebird server
    QString DB_User_Name;   // empty: SYSDBA
    QString DB_Password;    // plain in the file, which only its owner may read; unused when embedded
    QString NTLM_User_File; // credentials the NTLM handshake is checked against; relative to <root>/Config
    int Log_Level = 2;      // 1 errors, 2 connections and log-ons, 3 every request
    int Log_Count = 5;
    int Log_Size = 5;       // megabytes
    quint16 Port = 9191;    // Auth_Server_Port of the Authorization section

    TStorageSettings Storage(const QString &root) const;
    // An absolute path for NTLM_User_File (empty stays empty).
    QString NtlmUserFilePath(const QString &root) const;
};

namespace UsersSettings {

// Reads the section and the Authorization port. A missing file or section
// leaves the defaults; values that do not convert are reported in *error
// while the rest is still read.
bool Load(const QString &configFile, TUsersServerSettings &settings, QString *error);

} // namespace UsersSettings
