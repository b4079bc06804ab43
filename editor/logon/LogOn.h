#pragma once
// Log-on of the card editor: the local dialog over the users the application
// server lists (the password itself is checked by the server), and the dialog
// that sets a new password.

#include <QString>

class QWidget;
class TParentDM;

// The log-on of the configured kind (Authorization/Global_Connection_Enabled);
// true when a user logged on: the run state holds the user (the local log-on
// also sets the editor's last user). Errors of the connection reach the caller.
bool LogOn(TParentDM &dm, QWidget *parent = nullptr);
// How often the open log-on dialog keeps its connection alive (60 s; tests shorten it).
void SetLogOnKeepAliveInterval(int ms);

// "Set password": true with the digest of the first entry on "OK".
bool SetPassword(QString &digest, QWidget *parent = nullptr);
