#pragma once
// The log-on through the users server (Authorization/Global_Connection_Enabled).

class QWidget;
class TParentDM;

// The users server checks the user; the application server session then logs
// on with the same name and digest (it asks the users server itself). True
// when a user logged on; the run state then holds the user. A users server
// that cannot be reached at the start raises its error.
bool GlobalLogOn(TParentDM &dm, QWidget *parent = nullptr);
