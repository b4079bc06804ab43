#pragma once
// The common message box and saved window placement.

#include <QList>
#include <QString>

class QMessageBox;
class QWidget;

// Button sets of ShowMessageBox.
enum TMsgButtons { mbAbortRetryIgnore = 0, mbOK = 1, mbOKCancel = 2, mbRetryCancel = 3, mbYesNo = 4, mbYesNoCancel = 5 };
// Icons: 0-1 warning, 2-3 information, 4 question, 5-7 error, above none.
enum TMsgIcon { miWarning = 0, miInformation = 2, miQuestion = 4, miError = 5, miNone = 8 };
// Answers (the system's button codes).
enum TMsgResult { mrOK = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };

// Caption of every message box.
void SetApplicationTitle(const QString &title);
QString ApplicationTitle();

// A modal box captioned with the application title. defaultButton 2, 3 or 4
// makes that button the default, anything else the first. Returns a TMsgResult.
int ShowMessageBox(const QString &text, int buttons = mbOK, int icon = miNone, int defaultButton = 0);
// The box ShowMessageBox would show, for inspection.
QMessageBox *BuildMessageBox(const QString &text, int buttons, int icon, int defaultButton, QWidget *parent = nullptr);

// Tests answer message boxes instead of a user: while enabled no box is shown;
// each call takes the next queued answer, or the default button's when none is queued.
namespace MessageBoxSeam {
struct TShownBox
{
    QString Text;
    QString Caption;
    int Buttons = 0;
    int Icon = 0;
    int DefaultButton = 0;
    int Answer = 0;
    // Another stay-on-top window showed while the box was up (it would hide the box).
    bool Covered = false;
};
void Enable(bool on);
bool Enabled();
void QueueAnswer(int answer);
QList<TShownBox> TakeShown();
} // namespace MessageBoxSeam

// Placement under section/<window's object name> of the configuration file.
// Loading does nothing when the file, section or element is missing.
void LoadWindowPosition(const QString &configFile, const QString &section, QWidget *window);
// A failed save is shown with an error box; returns false then.
bool SaveWindowPosition(const QString &configFile, const QString &section, QWidget *window);
