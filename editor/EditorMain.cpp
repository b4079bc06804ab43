/*
 * Starts the card editor. It creates the application object if none exists, installs the languages
 * and translators, and takes a per-user file lock so that a second editor refuses to start. It
 * then pins the process to the first processor, resets the run state, reads the language-capture
 * switch and registers the dictionary editors. Finally it runs the main form's start-up before
 * entering the event loop. TSingleInstance holds its lock for as long as the object lives, which
 * here is the whole of VelmoraMain.
 */
#include "EditorMain.h"

#include "DictionaryEditors.h"
#include "EImportUnit.h"
#include "EOperationParamsUnit.h"
#include "EditorApplication.h"
#include "EditorLanguages.h"
#include "Localization.h"
#include "MainForm.h"
#include "PlatformUtils.h"
#include "RunState.h"
#include "SharedDialogs.h"
#include "PsEngine.h"
#include "uCalcul.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sched.h>
#include <unistd.h>

namespace {

QString RuntimeFolder()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is preferred. When it is unset or not a directory, a folder named with the
    // user's uid under the temp path is used, so different users never share one lock file.
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        dir = QDir::tempPath() + QStringLiteral("/velmora-%1").arg(::getuid());
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TSingleInstance::TSingleInstance(const QString &name) : m_lock(RuntimeFolder() + QLatin1Char('/') + name)
{
    // Tries the lock once; Acquired later reads the outcome through IsLocked.
    m_lock.Lock(nullptr, 0);
}

bool IsLangerSwitch(const QString &argument)
{
    QString word = argument;
    // Only one leading '/' or '-' is removed, so "--Langer" leaves "-Langer" and does not match.
    if (word.startsWith(QLatin1Char('/')) || word.startsWith(QLatin1Char('-')))
        word.remove(0, 1);
    return word.compare(QLatin1String("Langer"), Qt::CaseInsensitive) == 0;
}

void RegisterDictionaryEditors()
{
    for (const auto &[tag, factory] : DictionaryEditorFactories())
        TMainForm::RegisterDictionaryEditor(tag, factory);
    // Registered after the shared factories, so these two tags replace any entry the shared list
    // gave them.
    TMainForm::RegisterDictionaryEditor(10015, [](QWidget *parent) -> QDialog * { return new TEImportForm(parent); });
    TMainForm::RegisterDictionaryEditor(10018,
                                        [](QWidget *parent) -> QDialog * { return new TEOperationParamsForm(parent); });
    // The form is looked up at each call, because it does not exist yet when this runs.
    TEOperationParamsForm::LogSource = [] { return TMainForm::Instance() ? TMainForm::Instance()->Log() : nullptr; };
}

int VelmoraMain(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    std::unique_ptr<TEditorApplication> app;
    // An application object made by the caller is reused and is not owned here.
    if (!QCoreApplication::instance())
        app = std::make_unique<TEditorApplication>(argc, argv);
    // Start-up step 1 comes first: the title and the first messages are translated too.
    const QString refused = InstallEditorLanguages(
        QCoreApplication::applicationDirPath(), QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    SetApplicationTitle(TranslateText("Редактор карт"));
    if (!refused.isEmpty())
        ShowMessageBox(refused, mbOK, miWarning);
    // Formula errors reach the operator in the program's language too.
    TCalcul::SetTranslator(static_cast<QString (*)(const QString &)>(&TranslateText));
    ps::SetPsTranslator(static_cast<QString (*)(const QString &)>(&TranslateText));
    // 1. One editor at a time.
    TSingleInstance instance(QString::fromLatin1(kEditorInstanceName));
    if (!instance.Acquired()) {
        ShowMessageBox(TranslateText("Another instance of program is already started.\r\rYou cannot start two instances at a time!"),
                       mbOK, miError);
        return 1;
    }
    // 2. The first processor, as the editor has always run; a failure does not matter.
    cpu_set_t set;
    // The mask holds only processor 0; the result of sched_setaffinity is ignored.
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    (void)::sched_setaffinity(0, sizeof(set), &set);
    // 3.
    ResetRunState();
    // Only the first argument is checked for the switch.
    if (argc > 1)
        RunState().LangerMode = IsLangerSwitch(QString::fromLocal8Bit(argv[1]));
    // 4. The dictionary editors behind the menu.
    RegisterDictionaryEditors();
    auto *form = new TMainForm;
    if (!form->Startup()) {
        // A failed start-up has posted its close event through Stop; it is delivered here while
        // the form still exists.
        QCoreApplication::sendPostedEvents(form);
        delete form;
        return 1;
    }
    form->show();
    const int code = QCoreApplication::exec();
    delete form;
    return code;
}
