#pragma once
// What the module pages share: starting the installation's programs, the
// database file dialog and small builders of labelled controls.

#include <QString>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

struct TRunResult
{
    bool Started = false;
    bool Finished = false; // within the time limit
    int ExitCode = -1;
    QString Error;
};

// Runs program (a bare file name in <root>/Bin/) with separate arguments and
// its folder as working folder; waits at most timeoutMs, keeping the window
// responsive. A program that overruns is killed.
TRunResult RunProgram(const QString &program, const QStringList &arguments, int timeoutMs = 60000);

// Where the servers put their service units ("/", a temporary root in tests).
QString ServiceUnitRoot();
void SetServiceUnitRoot(const QString &root);
// A server program of <root>/Bin/ that can register itself.
bool ServerInstalled(const QString &program);
bool ServerRegistered(const QString &program);
// Runs the program with "--register" or "--unregister"; a failure is shown
// with its exit code (unless unattended). True when it succeeded.
bool RegisterServer(const QString &program, bool registering);
// Unattended ("SILENT"): no message waits for an answer.
void SetUnattended(bool on);
bool Unattended();

// The database file dialog: false when cancelled.
bool ChooseDatabaseFile(QWidget *parent, QString &fileName);

namespace FrameTools {
QLabel *Label(QWidget *parent, const char *text);
QLineEdit *Edit(QWidget *parent, const char *name, bool password = false);
QSpinBox *Spin(QWidget *parent, const char *name, int minimum, int maximum);
QComboBox *Combo(QWidget *parent, const char *name, const QStringList &items);
QCheckBox *Check(QWidget *parent, const char *name, const char *text);
// "label" in column col, field in col + 1; suffix (e.g. "MB") after it.
void Row(QGridLayout *grid, int row, int col, const char *label, QWidget *field, const char *suffix = nullptr);
QStringList Texts(std::initializer_list<const char *> texts);

// A field with a "..." button beside it (returned in *button).
QWidget *WithButton(QWidget *parent, QWidget *field, const char *buttonName, QPushButton **button = nullptr);
// The same, the button choosing a folder or a database file into the edit.
QWidget *FolderBox(QWidget *parent, QLineEdit *edit, const char *buttonName);
QWidget *DatabaseFileBox(QWidget *parent, QLineEdit *edit, const char *buttonName);

// One database kind of an application server: the database (with a file
// dialog when chooseFile), user name, password and the server's identifier.
struct TDatabaseBoxes
{
    QLineEdit *Database = nullptr;
    QLineEdit *User = nullptr;
    QLineEdit *Password = nullptr;
    QLineEdit *Guid = nullptr;
};
// Rows 0 to 3 of *grid; prefix names the boxes ("IB" gives "IBDatabaseTE").
QWidget *DatabaseSubPage(QWidget *parent, const char *prefix, const char *databaseLabel, const char *guidLabel,
                         bool chooseFile, TDatabaseBoxes &b, QGridLayout **grid = nullptr);

// How clients reach an application server: type of connection, address, port.
struct TClientConnection
{
    QComboBox *Type = nullptr;
    QLineEdit *Address = nullptr;
    QLabel *PortLabel = nullptr;
    QSpinBox *Port = nullptr;
    // A DCOM connection has no port.
    void ApplyDisplayRule() const;
};
// The group of those boxes, captioned in the frame's own language.
QGroupBox *ClientConnectionGroup(QWidget *parent, const char *title, const char *typeLabel, const char *addressLabel,
                                 const char *portLabel, TClientConnection &c);
} // namespace FrameTools
