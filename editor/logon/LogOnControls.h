#pragma once
// What both log-on dialogs have: the masked password box, the program's
// version text, "OK" and "Cancel", named for tests, and the run state a
// successful log-on fills.

#include <QString>

class QDialog;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
struct TLogonInfo;

struct TLogOnControls
{
    QLineEdit *Password;
    QLabel *Version;
    QPushButton *OK;
    QPushButton *Cancel;
    // The bottom row: the version on the left, the buttons on the right.
    QHBoxLayout *Bottom;
};

TLogOnControls MakeLogOnControls(QDialog *dialog);

// The logged-on user into the run state.
void StoreLoggedOnUser(const TLogonInfo &user, const QString &description, const QString &email);
