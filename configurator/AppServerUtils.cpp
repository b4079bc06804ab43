/*
 * Helpers shared by the configurator frames. RunProgram starts a program from the installation's
 * Bin/ folder and waits for it with a timeout. The registration helpers build on RunProgram: they
 * run a server program with --register or --unregister and honour two process-wide settings, the
 * unattended flag and the service-unit root. ChooseDatabaseFile is the database file picker used
 * by the "..." buttons. FrameTools creates named widgets, lays out labelled rows and attaches
 * "..." buttons, and it fills the TDatabaseBoxes and TClientConnection structures whose widget
 * pointers the frames keep for loading and saving.
 */
#include "AppServerUtils.h"

#include "Localization.h"
#include "ServiceUnit.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QTimer>

// Only a bare name is accepted, so the file resolved always lies directly under Bin/. An empty
// name, ".", "..", or any name containing '/' returns with only Error set.
TRunResult RunProgram(const QString &program, const QStringList &arguments, int timeoutMs)
{
    TRunResult r;
    // Only programs of the installation, by name: never a path from elsewhere.
    if (program.isEmpty() || program.contains(QLatin1Char('/')) || program == QStringLiteral("..") ||
        program == QStringLiteral(".")) {
        r.Error = TranslateText("Not a program of the installation: ") + program;
        return r;
    }
    const QString folder = InstallRoot() + QStringLiteral("Bin/");
    const QFileInfo file(folder + program);
    if (!file.isFile() || !file.isExecutable()) {
        r.Error = TranslateText("The program is not installed: ") + file.filePath();
        return r;
    }
    QProcess process;
    process.setProgram(file.absoluteFilePath());
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    // Merged channels let the readAll below return standard output and error together as the error
    // text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A local event loop with a single-shot timer waits for the process while other events keep
    // being handled. User input is excluded, so the user cannot act during the wait.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A finished process, a process error or the timeout each end the wait.
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    process.start();
    if (!process.waitForStarted(10000)) {
        r.Error = process.errorString();
        return r;
    }
    r.Started = true;
    timer.start(timeoutMs);
    // A process that finished before the loop starts has already emitted finished, so exec would
    // then wait for the full timeout; checking the state first avoids that.
    if (process.state() != QProcess::NotRunning)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // A process still running after the loop means the timeout fired: it is killed and given 5 s
    // to end.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        r.Error = TranslateText("The program did not finish in time and was stopped: ") + program;
        return r;
    }
    // A crash gives Finished false. A normal exit with a nonzero code reports the program's
    // trimmed output as Error; for example, exit 2 with output "no access\n" gives Error "no
    // access".
    r.Finished = process.exitStatus() == QProcess::NormalExit;
    r.ExitCode = process.exitCode();
    if (!r.Finished)
        r.Error = TranslateText("The program ended abnormally: ") + program;
    else if (r.ExitCode != 0)
        r.Error = QString::fromLocal8Bit(process.readAll()).trimmed();
    return r;
}

namespace {
// Process-wide settings read by the registration helpers. A root of "/" is treated as the default
// and is not passed to the server program.
QString g_serviceUnitRoot = QStringLiteral("/");
bool g_unattended = false;
} // namespace

void SetUnattended(bool on)
{
    g_unattended = on;
}

bool Unattended()
{
    return g_unattended;
}

QString ServiceUnitRoot()
{
    return g_serviceUnitRoot;
}

void SetServiceUnitRoot(const QString &root)
{
    g_serviceUnitRoot = root;
}

// A program counts as installed only when it is an executable file in Bin/ and ServiceUnit returns
// non-empty unit text for it under the installation root.
bool ServerInstalled(const QString &program)
{
    const QFileInfo file(InstallRoot() + QStringLiteral("Bin/") + program);
    return file.isFile() && file.isExecutable() && !ServiceUnit::UnitText(program, InstallRoot()).isEmpty();
}

// A program that is not installed is never reported as registered, whatever the unit root holds.
bool ServerRegistered(const QString &program)
{
    return ServerInstalled(program) && ServiceUnit::IsRegistered(program, ServiceUnitRoot());
}

// Success means only a normal exit with code 0; the unit root is passed only when it differs from
// "/". When unattended, a failure returns false with no dialog. Otherwise the message names the
// program and its first argument, in untranslated form like "srv --register" failed with exit code
// 3, followed by the error text.
bool RegisterServer(const QString &program, bool registering)
{
    QStringList args{registering ? QStringLiteral("--register") : QStringLiteral("--unregister"),
                     QStringLiteral("--root"), InstallRoot()};
    if (ServiceUnitRoot() != QStringLiteral("/"))
        args << QStringLiteral("--unit-root") << ServiceUnitRoot();
    const TRunResult r = RunProgram(program, args);
    if (r.Finished && r.ExitCode == 0)
        return true;
    if (g_unattended)
        return false;
    QString text = FillMarks(TranslateText("\"%s %s\" failed"), {program, args.first()});
    if (r.Finished)
        text += FillMarks(TranslateText(" with exit code %d"), {QString::number(r.ExitCode)});
    if (!r.Error.isEmpty())
        text += QStringLiteral(":\n") + r.Error;
    ShowMessageBox(text, mbOK, miError);
    return false;
}

// Starts in Bin/ with the current name preselected. AnyFile lets the user name a file that does
// not exist yet, and a name typed without a suffix gets .fdb. fileName changes only when a file is
// accepted.
bool ChooseDatabaseFile(QWidget *parent, QString &fileName)
{
    QFileDialog dialog(parent);
    dialog.setDirectory(InstallRoot() + QStringLiteral("Bin/"));
    dialog.setNameFilters(
        {TranslateText("FireBird (*.fdb)"), TranslateText("InterBase (*.gdb)"), TranslateText("All files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("fdb"));
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!fileName.isEmpty())
        dialog.selectFile(fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    fileName = dialog.selectedFiles().constFirst();
    return true;
}

namespace FrameTools {

QLabel *Label(QWidget *parent, const char *text)
{
    return new QLabel(TranslateText(text), parent);
}

// The widget's object name comes from Latin-1 text; password boxes hide the typed characters.
QLineEdit *Edit(QWidget *parent, const char *name, bool password)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    if (password)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

QSpinBox *Spin(QWidget *parent, const char *name, int minimum, int maximum)
{
    auto *s = new QSpinBox(parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(minimum, maximum);
    return s;
}

QComboBox *Combo(QWidget *parent, const char *name, const QStringList &items)
{
    auto *c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    c->addItems(items);
    return c;
}

QCheckBox *Check(QWidget *parent, const char *name, const char *text)
{
    auto *c = new QCheckBox(TranslateText(text), parent);
    c->setObjectName(QString::fromLatin1(name));
    return c;
}

// The label goes in column col and the field in col + 1; a null label leaves column col empty.
// With a suffix, the field and a suffix label share one cell, the field taking the spare width.
void Row(QGridLayout *grid, int row, int col, const char *label, QWidget *field, const char *suffix)
{
    QWidget *parent = grid->parentWidget();
    if (label)
        grid->addWidget(Label(parent, label), row, col);
    if (!suffix) {
        grid->addWidget(field, row, col + 1);
        return;
    }
    auto *box = new QHBoxLayout;
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(field, 1);
    box->addWidget(Label(parent, suffix));
    grid->addLayout(box, row, col + 1);
}

// Translates each text in order, so the list's indexes match the order of the texts given.
QStringList Texts(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *t : texts)
        list << TranslateText(t);
    return list;
}

// Moves field into a new container with a fixed-width "..." button after it, and the field takes
// all spare width. The button is returned through button when that pointer is non-null, so callers
// can connect to it.
QWidget *WithButton(QWidget *parent, QWidget *field, const char *buttonName, QPushButton **button)
{
    auto *w = new QWidget(parent);
    auto *h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    field->setParent(w);
    auto *b = new QPushButton(QStringLiteral("..."), w);
    b->setObjectName(QString::fromLatin1(buttonName));
    b->setFixedWidth(28);
    h->addWidget(field, 1);
    h->addWidget(b);
    if (button)
        *button = b;
    return w;
}

// Cancelling the folder dialog leaves the text unchanged; a chosen folder is stored after passing
// through AddFolderDelimiter.
QWidget *FolderBox(QWidget *parent, QLineEdit *edit, const char *buttonName)
{
    QPushButton *b = nullptr;
    QWidget *w = WithButton(parent, edit, buttonName, &b);
    QObject::connect(b, &QPushButton::clicked, w, [w, edit] {
        const QString dir = QFileDialog::getExistingDirectory(w, QString(), edit->text());
        if (!dir.isEmpty())
            edit->setText(AddFolderDelimiter(dir));
    });
    return w;
}

// The picker starts from the current text, and cancelling leaves that text unchanged.
QWidget *DatabaseFileBox(QWidget *parent, QLineEdit *edit, const char *buttonName)
{
    QPushButton *b = nullptr;
    QWidget *w = WithButton(parent, edit, buttonName, &b);
    QObject::connect(b, &QPushButton::clicked, w, [w, edit] {
        QString file = edit->text();
        if (ChooseDatabaseFile(w, file))
            edit->setText(file);
    });
    return w;
}

// Object names carry the prefix, e.g. "IB" gives IBDatabaseTE and IBPasswordTE, so two sub-pages
// on one frame keep distinct names. Rows 0 to 3 are filled, and the grid returned through grid
// lets the caller add rows from 4. With chooseFile, the database box gets a file-picker button.
QWidget *DatabaseSubPage(QWidget *parent, const char *prefix, const char *databaseLabel, const char *guidLabel,
                         bool chooseFile, TDatabaseBoxes &b, QGridLayout **grid)
{
    auto *page = new QWidget(parent);
    auto *g = new QGridLayout(page);
    g->setContentsMargins(0, 0, 0, 0);
    auto name = [prefix](const char *what) { return QByteArray(prefix) + what; };
    b.Database = Edit(page, name("DatabaseTE").constData());
    b.User = Edit(page, name("UserNameTE").constData());
    b.Password = Edit(page, name("PasswordTE").constData(), true);
    b.Guid = Edit(page, name("GuidTE").constData());
    Row(g, 0, 0, databaseLabel,
        chooseFile ? DatabaseFileBox(page, b.Database, name("DatabaseBTN").constData()) : b.Database);
    Row(g, 1, 0, "UserName:", b.User);
    Row(g, 2, 0, "Password:", b.Password);
    Row(g, 3, 0, guidLabel, b.Guid);
    if (grid)
        *grid = g;
    return page;
}

// Index 1 is the second item, DCOM, which hides the port and its label; any other index shows
// them.
void TClientConnection::ApplyDisplayRule() const
{
    const bool dcom = Type->currentIndex() == 1;
    PortLabel->setVisible(!dcom);
    Port->setVisible(!dcom);
}

// The lambda captures c by value. The copy holds the same widget pointers, all set before the
// connect, so the rule works wherever the caller's structure lives. The port accepts 1 to 65535.
QGroupBox *ClientConnectionGroup(QWidget *parent, const char *title, const char *typeLabel, const char *addressLabel,
                                 const char *portLabel, TClientConnection &c)
{
    auto *box = new QGroupBox(TranslateText(title), parent);
    auto *g = new QGridLayout(box);
    c.Type = Combo(box, "ConnectionTypeCB", Texts({"TCP/IP connection", "DCOM connection"}));
    c.Address = Edit(box, "AddressTE");
    c.PortLabel = Label(box, portLabel);
    c.Port = Spin(box, "PortSE", 1, 65535);
    g->addWidget(Label(box, typeLabel), 0, 0);
    g->addWidget(c.Type, 0, 1);
    g->addWidget(Label(box, addressLabel), 1, 0);
    g->addWidget(c.Address, 1, 1);
    g->addWidget(c.PortLabel, 1, 2);
    g->addWidget(c.Port, 1, 3);
    QObject::connect(c.Type, &QComboBox::currentIndexChanged, box, [c] { c.ApplyDisplayRule(); });
    return box;
}

} // namespace FrameTools
