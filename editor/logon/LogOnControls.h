#pragma once
// What both log-on dialogs have: the masked password box, the program's
// version text, "OK" and "Cancel", named for tests.

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

struct TLogOnControls
{
    QLineEdit *Password;
    QLabel *Version;
    QPushButton *OK;
    QPushButton *Cancel;
};

TLogOnControls MakeLogOnControls(QDialog *dialog);
