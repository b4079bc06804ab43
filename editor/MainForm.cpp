/*
 * Builds and runs the editor's main window. The constructor creates the tab control, every action,
 * menu, toolbar and status panel, and installs the application's error handler. Startup then runs
 * numbered steps: config, log, server connection, version checks, logon, rights and parameters,
 * devices and scanner; any failure calls Stop. Actions are kept by name in m_actions. Dictionary
 * actions carry their tag and open editors from a static factory table, and UpdateActions
 * recomputes enabling from the current tab kind and the rights. Closing goes through closeEvent,
 * CloseQuery and CloseStep, and ends in ReleaseAndClose posting WM_CLOSE_NOW.
 */
#include "MainForm.h"

#include "DSearchUnit.h"

#include "DCreateCardsUnit.h"
#include "DSystemParamsUnit.h"

#include "DataSetModel.h"
#include "EditorApplication.h"
#include "GroupChange.h"
#include "IODevicesUnit.h"
#include "Scanify.h"
#include "Kestrum_Global_Connect.h"
#include "EditorLanguages.h"
#include "Localization.h"
#include "LogOn.h"
#include "Log_File.h"
#include "MessageWindow.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "RunState.h"
#include "ScriptDebuggerUnit.h"
#include "SearchPages.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Authorization.h"
#include "cfg_CardSystem.h"
#include "cfg_Editor.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTabBar>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QSet>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <utility>

namespace {

// Set by the constructor and cleared by the destructor; Instance and the error handler read it.
TMainForm *g_mainForm = nullptr;

QHash<int, TMainForm::TEditorFactory> &Editors()
{
    // A function-local static, so the registrations that VelmoraMain makes before the form is
    // created are kept.
    static QHash<int, TMainForm::TEditorFactory> editors;
    return editors;
}

// The dictionary actions: tag, action name, caption, master-detail dispatcher,
// the right that enables it (0: not touched by the rights).
struct TDictionaryAction
{
    int Tag;
    const char *Name;
    const char *Caption;
    bool MasterDetail;
    int Right;
};

// Entries whose Right is 0 are never enabled by ApplyRightsToActions, whatever the user holds.
const TDictionaryAction kDictionaryActions[] = {
    {10001, "DivisionsA", "Departments", false, 3},
    {10002, "CountriesA", "Countries", false, 5},
    {10003, "AddressTypesA", "Address types", false, 7},
    {10004, "ContactsTypesA", "Contact types", false, 9},
    {10005, "TransfersReasonsA", "Funds transferring reasons", false, 13},
    {10006, "CardsGroupsA", "Card groups", false, 15},
    {10007, "PropertiesA", "Properties", true, 17},
    {10008, "CardTypesA", "Card groups", false, 0},
    {10009, "CardRangesA", "Card ranges", false, 11},
    {10010, "CardTypesChangesA", "Transfers between types", false, 0},
    {10011, "TimeRangesA", "Time periods", true, 19},
    {10012, "SchemesA", "Schemes", true, 21},
    {10013, "AccountTypesA", "Account types", true, 23},
    {10014, "ClientsA", "Software classifiers", true, 38},
    {10015, "ImportTransactionsA", "Transactions import", false, 40},
    {10016, "PeoplesGroupsA", "Owner groups", false, 43},
    {10017, "SchedulesA", "Scheduler", false, 49},
    {10018, "OperationParamsA", "Actions", false, 47},
    {10020, "ContractTypesA", "Contract types", false, 60},
    {10021, "RelativeTypesA", "Relationship types", false, 62},
    {10022, "DocumentTypesA", "Document types", false, 58},
    {10023, "TablesA", "Table customizing", false, 76},
    {10024, "CitiesA", "Cities and streets", false, 92},
    {10025, "UnpayTypesA", "Non-payer types", false, 94},
};

// Linear search. nullptr means the tag is not a dictionary action, which CommandAvailable also
// relies on.
const TDictionaryAction *DictionaryAction(int tag)
{
    for (const TDictionaryAction &a : kDictionaryActions)
        if (a.Tag == tag)
            return &a;
    return nullptr;
}

// The rights of the run in the order they are evaluated; true: held only
// together with a department.
const QList<QPair<int, bool>> &RightsTable()
{
    // Built once, on the first call. A true entry is granted only when the run's DivisionID is
    // above 0.
    static const QList<QPair<int, bool>> table = [] {
        QList<QPair<int, bool>> t;
        for (int code : {1, 2, 3})
            t.append({code, false});
        for (int code : {5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 26, 27, 28, 29, 30})
            t.append({code, true});
        for (int code : {31, 32, 33, 34})
            t.append({code, false});
        for (int code : {35, 36, 37, 38, 40, 43, 45, 46, 47, 49, 58, 60, 62})
            t.append({code, true});
        for (int code = 64; code <= 75; ++code)
            t.append({code, false});
        t.append({76, true});
        for (int code : {78, 79})
            t.append({code, false});
        for (int code = 80; code <= 91; ++code)
            t.append({code, false});
        for (int code : {92, 94, 96})
            t.append({code, true});
        t.append({97, false});
        return t;
    }();
    return table;
}

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Tabs of owner profiles carry 100000 + the identifier of their frame entry.
constexpr int kProfileTagBase = 100000;

// The range leaves room for frame IDs 0 to 99999.
bool IsProfileTag(int tag)
{
    return tag >= kProfileTagBase && tag <= 199999;
}

// Commands whose windows are not part of the editor yet: they stay disabled,
// so nothing on the screen offers what does not happen.
const QSet<QString> &UnbuiltCommands()
{
    // Empty, so CommandAvailable never refuses a command for this reason.
    static const QSet<QString> names;
    return names;
}

} // namespace

// HandleException and the fallback handler compare error text with this translation and drop a
// match without showing or logging it.
QString TMainForm::SwallowedErrorText()
{
    return Tr("Сообщение нужно перехватить и заблокировать (переводить на другие языки не обязательно)");
}

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    // Published first, so the error handler installed below can reach this form.
    g_mainForm = this;
    InstallSearchDialog();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(ApplicationTitle());
    resize(1100, 720);
    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl"));
    setCentralWidget(m_pages);
    BuildActions();
    BuildMenus();
    BuildToolBars();
    BuildStatusBar();
    m_serverNet = new QTimer(this);
    m_serverNet->setObjectName(QStringLiteral("ServerNetTM"));
    // A keep-alive every 60 s, once RunStartup starts the timer.
    m_serverNet->setInterval(60000);
    connect(m_serverNet, &QTimer::timeout, this, &TMainForm::KeepAlive);
    m_pages->setTabsClosable(true);
    connect(m_pages, &QTabWidget::tabCloseRequested, this, [this](int index) {
        // Ctrl held on a close button sets a flag that the currentChanged handler below turns into
        // closing every profile tab.
        const bool ctrl = QApplication::queryKeyboardModifiers() & Qt::ControlModifier;
        if (ctrl)
            m_closeOthersPending = true;
        CloseProfileTab(index);
    });
    connect(m_pages, &QTabWidget::currentChanged, this, [this] {
        // The tabs the operator came through, latest last: closing a profile goes back there.
        QWidget *now = m_pages->currentWidget();
        // Moving Owners, then profile A, then Cards leaves the history [Owners, A], with Cards as
        // m_lastTab.
        if (m_lastTab && m_lastTab != now) {
            m_tabHistory.removeAll(m_lastTab);
            m_tabHistory.append(m_lastTab);
        }
        m_lastTab = now;
        if (m_closeOthersPending) {
            m_closeOthersPending = false;
            CloseAllProfileTabs();
        }
        UpdateActions();
    });
    // While g_mainForm is null, the handler shows the error itself unless it is the swallowed
    // text.
    TEditorApplication::SetErrorHandler([](const QString &text) {
        if (g_mainForm)
            g_mainForm->HandleException(text);
        else if (text != SwallowedErrorText())
            ShowMessageBox(text, mbOK, miError);
    });
}

TMainForm::~TMainForm()
{
    // Destroy: no more keep-alive, then the owned objects in order.
    m_serverNet->stop();
    // The log lines name each stage of the teardown.
    WriteLine(QStringLiteral("    Message Form destroy"));
    // Nothing left to do after a close; a window destroyed directly lets go here.
    ReleaseObjects();
    WriteLine(QStringLiteral("    Scanify destroy"));
    // These callbacks capture this form, so they are cleared before the scanner worker is
    // destroyed.
    TScanProgress::Start = nullptr;
    TScanProgress::Reset = nullptr;
    TScanify::SetInstance(nullptr);
    m_scanify.reset();
    WriteLine(QStringLiteral("    IO Devices destroy"));
    m_devices.reset();
    // The debugger stops writing before the log it points at is destroyed.
    SetScriptDebuggerLog(nullptr);
    m_log.reset();
    SetTextTranslator(nullptr);
    TEditorApplication::SetErrorHandler(nullptr);
    if (g_mainForm == this)
        g_mainForm = nullptr;
}

TMainForm *TMainForm::Instance()
{
    return g_mainForm;
}

// ---------------------------------------------------------------- actions and menus

QAction *TMainForm::NewAction(const QString &name, const QString &caption, int tag)
{
    // The form owns the action. A repeated name replaces the map entry, but the earlier action
    // stays a child of the form.
    auto *a = new QAction(caption, this);
    a->setObjectName(name);
    // ShowDictionaryExecute, ShowMDDictionaryExecute and CommandAvailable read this property back.
    a->setProperty("tag", tag);
    m_actions.insert(name, a);
    return a;
}

QAction *TMainForm::FindAction(const QString &name) const
{
    return m_actions.value(name);
}

// A dictionary action is available only once an editor factory is registered for its tag; any
// other action is available when it exists.
bool TMainForm::CommandAvailable(const QString &name) const
{
    if (UnbuiltCommands().contains(name))
        return false;
    const QAction *a = FindAction(name);
    const int tag = a ? a->property("tag").toInt() : 0;
    if (DictionaryAction(tag))
        return Editors().value(tag) != nullptr;
    return a != nullptr;
}

void TMainForm::EnableCommand(const QString &name, bool on)
{
    // Unknown names are ignored; a command that is not available stays disabled whatever on says.
    if (QAction *a = FindAction(name))
        a->setEnabled(on && CommandAvailable(name));
}

void TMainForm::BuildActions()
{
    for (const TDictionaryAction &d : kDictionaryActions) {
        QAction *a = NewAction(QString::fromLatin1(d.Name), Tr(d.Caption), d.Tag);
        // The rights enable it once they are known.
        a->setEnabled(false);
        const bool md = d.MasterDetail;
        // md is captured by value, so each action dispatches on its own table entry.
        connect(a, &QAction::triggered, this, [this, a, md] {
            if (md)
                ShowMDDictionaryExecute(a);
            else
                ShowDictionaryExecute(a);
        });
    }

    QAction *exit = NewAction(QStringLiteral("ExitA"), Tr("Exit "));
    exit->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    connect(exit, &QAction::triggered, this, &QWidget::close);
    QAction *params = NewAction(QStringLiteral("SystemParamsA"), Tr("Parameters of the system"));
    connect(params, &QAction::triggered, this, [this] {
        TDSystemParamsForm dialog(this);
        dialog.Execute();
    });
    QAction *about = NewAction(QStringLiteral("AboutA"), Tr("About"));
    connect(about, &QAction::triggered, this, [this] {
        TAboutForm window(this);
        window.exec();
    });

    // Owner and card commands; their windows open as they are built.
    const struct
    {
        const char *Name, *Caption;
    } owners[] = {
        {"PeoplesSearchA", "Request data on holders "}, {"CardsSearchA", "Request data on cards"},
        {"AddNewCardsA", "Create cards"},               {"CardsGroupChangeA", "Card parameters"},
        {"CardsPropertiesA", "Card properties"},        {"PeopleAddA", "Add new holder"},
        {"PeopleEditA", "Changer owner profile"},       {"PeopleViewA", "View owner profile"},
        {"PeoplesGroupChangeA", "Holders' parameters"}, {"PeoplesPropertiesA", "Holders' properties"},
        {"PeopleSaveChangesA", "Save changes"},         {"PeopleCancelChangesA", "Undo changes"},
        {"PeopleRefreshA", "Refresh owner profile"},
    };
    // These start disabled; UpdateActions enables them by tab and rights.
    for (const auto &o : owners)
        NewAction(QString::fromLatin1(o.Name), Tr(o.Caption))->setEnabled(false);
    QAction *download = NewAction(QStringLiteral("PeoplesDownloadA"), Tr("Load all owners"));
    connect(download, &QAction::triggered, this, [this] {
        if (m_peoplesPage)
            m_peoplesPage->LoadAll(m_statusProgress);
    });
    connect(FindAction(QStringLiteral("PeopleAddA")), &QAction::triggered, this, [this] { OpenOwnerProfile(0); });
    connect(FindAction(QStringLiteral("PeopleEditA")), &QAction::triggered, this, [this] { OpenOwnerProfile(1); });
    connect(FindAction(QStringLiteral("PeopleViewA")), &QAction::triggered, this, [this] { OpenOwnerProfile(2); });
    connect(FindAction(QStringLiteral("PeopleSaveChangesA")), &QAction::triggered, this, [this] { ProfileCommand(0); });
    connect(FindAction(QStringLiteral("PeopleCancelChangesA")), &QAction::triggered, this, [this] { ProfileCommand(1); });
    connect(FindAction(QStringLiteral("PeopleRefreshA")), &QAction::triggered, this, [this] { ProfileCommand(2); });
    connect(FindAction(QStringLiteral("PeoplesPropertiesA")), &QAction::triggered, this, [this] {
        if (m_peoplesPage)
            m_peoplesPage->EditSelectedProperties(this);
    });
    connect(FindAction(QStringLiteral("CardsPropertiesA")), &QAction::triggered, this, [this] {
        if (m_cardsPage)
            m_cardsPage->EditSelectedProperties(this);
    });
    connect(FindAction(QStringLiteral("AddNewCardsA")), &QAction::triggered, this, [this] { CreateCards(this, 0, 0); });
    connect(FindAction(QStringLiteral("PeoplesSearchA")), &QAction::triggered, this, [this] { SearchDialog(true); });
    connect(FindAction(QStringLiteral("CardsSearchA")), &QAction::triggered, this, [this] { SearchDialog(false); });
    connect(FindAction(QStringLiteral("CardsGroupChangeA")), &QAction::triggered, this, [this] {
        // Runs only while the Cards tab is current, whichever menu triggered it.
        if (m_cardsPage && TabKind() == 2)
            CardsGroupChange(*m_cardsPage, *m_dm, this);
    });
    connect(FindAction(QStringLiteral("PeoplesGroupChangeA")), &QAction::triggered, this, [this] {
        if (m_peoplesPage && TabKind() == 1)
            PeoplesGroupChange(*m_peoplesPage, *m_dm, m_messageWindow.get(), this);
    });
    // The variable is reused; the action itself is kept in m_actions under its name.
    download = NewAction(QStringLiteral("CardsDownloadA"), Tr("Загрузить все карты"));
    connect(download, &QAction::triggered, this, [this] {
        if (m_cardsPage)
            m_cardsPage->LoadAll(m_statusProgress);
    });
    FindAction(QStringLiteral("PeopleSaveChangesA"))->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    FindAction(QStringLiteral("PeopleCancelChangesA"))->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
    FindAction(QStringLiteral("PeopleRefreshA"))->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
}

void TMainForm::BuildMenus()
{
    // An empty name stands for a separator.
    auto add = [this](QMenu *menu, std::initializer_list<const char *> names) {
        for (const char *n : names) {
            if (!*n)
                menu->addSeparator();
            else
                menu->addAction(FindAction(QString::fromLatin1(n)));
        }
    };
    QMenuBar *bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));
    QMenu *file = bar->addMenu(Tr("File"));
    file->setObjectName(QStringLiteral("FileMenu"));
    add(file, {"ClientsA", "TablesA", "SystemParamsA", "", "ExitA"});
    QMenu *refs = bar->addMenu(Tr("References"));
    refs->setObjectName(QStringLiteral("ReferencesMenu"));
    add(refs, {"DivisionsA", "", "CountriesA", "CitiesA", "AddressTypesA", "ContactsTypesA", "RelativeTypesA",
               "ContractTypesA", "DocumentTypesA", "CardRangesA", "TransfersReasonsA", "", "UnpayTypesA",
               "PeoplesGroupsA", "CardsGroupsA", "PropertiesA", "", "TimeRangesA", "SchemesA", "AccountTypesA", "",
               "SchedulesA", "OperationParamsA", "", "ImportTransactionsA"});
    QMenu *owners = bar->addMenu(Tr("Holders and cards"));
    owners->setObjectName(QStringLiteral("HoldersMenu"));
    add(owners, {"PeoplesSearchA", "CardsSearchA", "PeoplesDownloadA", "CardsDownloadA", "", "AddNewCardsA", "CardsGroupChangeA", "CardsPropertiesA", "",
                 "PeopleAddA", "PeopleEditA", "PeopleViewA", "PeoplesGroupChangeA", "PeoplesPropertiesA", "",
                 "PeopleSaveChangesA", "PeopleCancelChangesA", "", "PeopleRefreshA"});
    QMenu *help = bar->addMenu(Tr("Help"));
    help->setObjectName(QStringLiteral("HelpMenu"));
    QMenu *language = help->addMenu(Tr("Language"));
    language->setObjectName(QStringLiteral("LanguageMenu"));
    // Enabled once languages are listed in it.
    language->menuAction()->setEnabled(false);
    m_languageMenu = language;
    help->addSeparator();
    help->addAction(FindAction(QStringLiteral("AboutA")));
}

void TMainForm::BuildToolBars()
{
    // Toolbars are fixed in place; each entry is looked up by action name and an empty name adds a
    // separator.
    auto bar = [this](const char *name, const char *title, std::initializer_list<const char *> names) {
        QToolBar *t = addToolBar(Tr(title));
        t->setObjectName(QString::fromLatin1(name));
        t->setMovable(false);
        t->setFloatable(false);
        t->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        for (const char *n : names) {
            if (!*n)
                t->addSeparator();
            else
                t->addAction(FindAction(QString::fromLatin1(n)));
        }
    };
    bar("FileToolBar", "File", {"ExitA", "", "ClientsA", "SystemParamsA"});
    bar("SettingsToolBar", "Settings", {"DivisionsA", "PeoplesGroupsA", "CardsGroupsA", "PropertiesA", "AccountTypesA"});
    bar("CustomersToolBar", "Customers and cards",
        {"PeoplesSearchA", "CardsSearchA", "", "AddNewCardsA", "", "PeopleAddA", "PeopleEditA", "PeopleViewA", "",
         "PeopleSaveChangesA", "PeopleCancelChangesA", "PeopleRefreshA"});
}

void TMainForm::BuildStatusBar()
{
    QStatusBar *bar = statusBar();
    // Panel 0 shows the user, 1 the database type and 2 the server address, set during start-up; 4
    // shows the profile mode.
    const int widths[] = {300, 160, 130, 20, 130};
    for (int i = 0; i < 5; ++i) {
        if (i == 4) {
            m_modeIcon = new QLabel(bar);
            m_modeIcon->setObjectName(QStringLiteral("StatusPanel4Icon"));
            m_modeIcon->setFixedWidth(20);
            bar->addWidget(m_modeIcon);
        }
        auto *l = new QLabel(bar);
        l->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        l->setFixedWidth(widths[i]);
        if (i == 1 || i == 2)
            l->setAlignment(Qt::AlignCenter);
        bar->addWidget(l);
        m_panels << l;
    }
    m_statusProgress = new QProgressBar(bar);
    m_statusProgress->setObjectName(QStringLiteral("StatusProgress"));
    m_statusProgress->setTextVisible(false);
    m_statusProgress->setValue(0);
    // Stretch 1 lets the progress bar take the rest of the bar.
    bar->addWidget(m_statusProgress, 1);
}

QLabel *TMainForm::StatusPanel(int index) const
{
    // An index out of range gives nullptr.
    return m_panels.value(index);
}

// ---------------------------------------------------------------- start-up

void TMainForm::WriteLine(const QString &text, bool timeStamp)
{
    // Every line goes out at level 1.
    try {
        WriteLog(m_log.get(), 1, text, timeStamp);
    } catch (const ELogFileError &) {
        // A log that cannot be written does not stop the editor.
    }
}

// Always returns false, so a start-up step can end with return Stop(...).
bool TMainForm::Stop(const QString &message, int icon)
{
    // The splash stays on top of everything: the message must not open behind it.
    if (m_messageWindow)
        m_messageWindow->HideSplash();
    if (!message.isEmpty())
        ShowMessageBox(message, mbOK, icon);
    // Objects are released now; the window closes only when the posted event is handled by
    // event().
    ReleaseAndClose();
    return false;
}

bool TMainForm::Startup()
{
    try {
        return RunStartup();
    } catch (...) {
        // An error inside a step: shown like any other, and the run ends.
        HandleException(TEditorApplication::CurrentErrorText());
        return Stop();
    }
}

bool TMainForm::RunStartup()
{
    TRunState &run = RunState();
    // 1. Every literal already passes TranslateText; the language files come with localisation.
    // 2.
    m_messageWindow = std::make_unique<TMessageWindow>();
    TSearchDialog::SetProgressWindow(m_messageWindow.get());
    m_messageWindow->ShowSplash();
    // 3.
    run.StartupComplete = false;
    // 4.
    const QString root = InstallRoot();
    m_configFile = root + QStringLiteral("Config/Config.xml");
    // 5. A file that cannot be read leaves the defaults; the reason is logged below.
    QStringList configErrors;
    QString error;
    // Every loader reports through the same string. Only non-empty errors are kept, and duplicates
    // are removed before logging, because the log opens only in step 7.
    if (!cfg_CardSystem::LoadConfig(m_configFile, &error) && !error.isEmpty())
        configErrors << error;
    LoadWindowPosition(m_configFile, QString::fromLatin1(cfg_Editor::kEditorSection), this);
    if (!cfg_Editor::LoadLastUser(m_configFile, &error) && !error.isEmpty())
        configErrors << error;
    if (!cfg_Editor::LoadScriptEditorOptions(m_configFile, QString::fromLatin1(cfg_Editor::kEditorSection), &error) &&
        !error.isEmpty())
        configErrors << error;
    if (!cfg_Authorization::LoadConfig(m_configFile, &error) && !error.isEmpty())
        configErrors << error;
    // 6.
    m_logFolder = root + QStringLiteral("Logs/");
    // If Logs cannot be created, the executable's folder is used instead.
    if (!QDir().mkpath(m_logFolder))
        m_logFolder = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + QLatin1Char('/');
    // An installed editor runs as a desktop user who may write neither the
    // servers' log folder nor the program's: the user's own state folder then.
    if (!QFileInfo(m_logFolder).isWritable()) {
        // Falls back to ~/.local/state when XDG_STATE_HOME is unset. If that folder cannot be
        // made, the unwritable folder stays.
        const QString state = qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + QStringLiteral("/.local/state"));
        const QString own = state + QStringLiteral("/cardsystem/Logs/");
        if (QDir().mkpath(own))
            m_logFolder = own;
    }
    // 7.
    const TCardAppServerSettings &logSettings = cfg_CardSystem::CardSystemSettings.App_Server;
    // Log_Size is passed multiplied by 1024, so a setting of 512 gives 524288.
    m_log = std::make_unique<TLogFile>(m_logFolder + QStringLiteral("ZA_Divozev.log"), logSettings.Log_Size * 1024,
                                       logSettings.Log_Level, TLogFile::NumberedFiles, logSettings.Log_Count, false);
    // The script debugger's stand-ins and file list write to the editor's log.
    SetScriptDebuggerLog(m_log.get());
    WriteLine(QString());
    WriteLine(QStringLiteral("...Started"));
    configErrors.removeDuplicates();
    for (const QString &e : configErrors)
        WriteLine(e);

    // 8.
    const TCardAppServerClientSettings &client = cfg_CardSystem::CardSystemSettings.App_Server_Client;
    const QString cantConnect = Tr("Не удалось подключиться с серверу");
    try {
        m_dm = std::make_unique<TParentDM>();
        // Both callbacks capture this. ReleaseObjects resets the module before the form goes.
        m_dm->OnPropertiesRefreshed = [this] { RefreshProfileProperties(); };
        // Once the server is gone there is nothing to keep alive: no more boxes from the timer.
        m_dm->OnConnectionLost = [this] { m_serverNet->stop(); };
        // A refused connection is logged and ends start-up with the server's last error in the
        // message.
        if (!m_dm->ConnectToAppServer(client.Connection_Type, client.Address, client.Port,
                                      QString::fromLatin1(kCardAppServerGuid))) {
            WriteLine(cantConnect + QStringLiteral("\r\n") + m_dm->LastError());
            return Stop(cantConnect + QStringLiteral("\r\n\r\n") + m_dm->LastError());
        }
        QString dbName;
        m_dm->GetDatabaseType(dbName);
        // This call only fills the status panel; step 15 checks the kind it returns.
        m_panels[1]->setText(dbName);
        m_panels[2]->setText(m_dm->GetConnectionAddressText());
        // The search pages need the connected module, so their creation shares this try block.
        CreateSearchPages();
    } catch (...) {
        const QString text = TEditorApplication::CurrentErrorText();
        WriteLine(cantConnect + QStringLiteral("\r\n") + text);
        return Stop(cantConnect + QStringLiteral("\r\n\r\n") + text);
    }
    WriteLine(QStringLiteral("Configure Data Links"));
    // 9.
    if (!m_dm->CheckAppServerVersion())
        return Stop(Tr("Software version and application server do not coincide.\r\rYou cannot proceed your work!"));
    WriteLine(QStringLiteral("Check AppServer Version"));
    // 10.
    if (!m_dm->CheckDatabaseVersion())
        return Stop(Tr("Software version and databases do not  coincide.\r\rYou cannot proceed your work!"));
    WriteLine(QStringLiteral("Check Version"));
    // 11.
    m_dm->OpenDictionaries();
    WriteLine(QStringLiteral("Open Dictionaries"));
    // 12.
    m_messageWindow->HideSplash();
    WriteLine(QStringLiteral("HideImageWindow"));
    // 13.
    bool loggedOn = false;
    try {
        // The logon line is written whether LogOn returns or throws; a thrown error then reaches
        // Startup's catch.
        loggedOn = LogOn(*m_dm, this);
    } catch (...) {
        WriteLine(QStringLiteral("Login_Into_System"));
        throw;
    }
    WriteLine(QStringLiteral("Login_Into_System"));
    if (!loggedOn)
        return Stop();
    // 14.
    m_messageWindow->ShowSplash();
    const TAuthorizationSettings &auth = cfg_Authorization::AuthorizationSettings;
    if (auth.Global_Connection_Enabled) {
        // Rights come from the users server's list for this installation's object.
        TGlobalConnect *connect = &TGlobalConnect::Instance();
        connect->LoadRights(run.CurrentUserID, auth.Object_ID);
        // Rights then come from the global connection; the user ID argument is ignored by this
        // source.
        m_dm->SetRightsSource([connect](qint32, const QString &key) { return connect->HasRight(key); });
    }
    // 15.
    QString dbName;
    const int kind = m_dm->GetDatabaseType(dbName);
    // Only kinds 0 and 1 are accepted.
    if (kind != 0 && kind != 1)
        return Stop(Tr("Unknown database"));
    // 16.
    if (!m_dm->CheckRight(run.CurrentUserID, TRunState::RightKey(1)))
        return Stop(Tr("Access denied!"), miInformation);
    // 17.
    m_panels[0]->setText(run.CurrentUserName);
    // 18.
    LoadUserRights();
    // The first tab, Owners, is made current before the actions are updated.
    if (m_pages->count() > 0)
        m_pages->setCurrentIndex(0);
    UpdateActions();
    // Stored parameters must be open before the GetParam calls below.
    m_dm->OpenStoredParams();
    // 19.
    const QString global = QStringLiteral("GLOBAL");
    // The defaults are: AUTO SAVE CHANGES true, DATA SUBGROUP false, DIVISION ID 0, PROCESSING
    // MODE 1, CORP CODE 0.
    run.AutoSaveChanges = m_dm->GetParamBool(global, QStringLiteral("AUTO SAVE CHANGES"), true, true);
    run.DataSubgroup = m_dm->GetParamBool(global, QStringLiteral("DATA SUBGROUP"), true, false);
    run.DivisionID = m_dm->GetParamInt(global, QStringLiteral("DIVISION ID"), false, 0);
    run.ProcessingMode = m_dm->GetParamInt(global, QStringLiteral("PROCESSING MODE"), false, 1);
    run.CorpCode = m_dm->GetParamInt(global, QStringLiteral("CORP CODE"), false, 0);
    // 20.
    m_dm->ValidateDivision();
    // 21.
    if (run.DivisionID <= 0)
        return Stop(Tr("System configuration error.\r\rThe department code is not defined."));
    // 22.
    StartDevices();
    // 23.
    ApplyRightsToActions();
    // Layout is read after the rights, from the same stored parameters that SaveDesktopLayout
    // writes.
    LoadDesktopLayout();
    // Set only after every check has passed. The tree selection handlers and closeEvent test it,
    // and CloseStep clears it.
    run.StartupComplete = true;
    // The trees follow their datasets' cursors; the first searches are not
    // narrowed to a group nobody chose.
    m_peoplesPage->Tree()->clearSelection();
    m_cardsPage->Tree()->clearSelection();
    // A first search runs only for a page whose tree has rows.
    if (m_peoplesPage->TreeModel()->rowCount() > 0)
        RunOwnerSearch();
    if (m_cardsPage->TreeModel()->rowCount() > 0)
        RunCardSearch();
    StartScanner();
    // The PIN column shows when either right 78 or right 79 is held.
    m_cardsPage->SetPinVisible(run.Right(TRunState::RightKey(78)) || run.Right(TRunState::RightKey(79)));
    m_messageWindow->HideSplash();
    // The keep-alive starts only once start-up has fully succeeded.
    m_serverNet->start();
    BuildLanguageMenu();
    return true;
}

void TMainForm::StartScanner()
{
    // The worker lives for the whole run; without its library it stays not
    // ready and the profiles hide their Scanning page.
    m_scanify = std::make_unique<TScanify>(InstallRoot() + QStringLiteral("Bin/"));
    TScanify::SetInstance(m_scanify.get());
    TScanProgress::Start = [this] {
        m_statusProgress->setRange(0, 0); // a running marquee
        m_statusProgress->setFormat(Tr("Scanning in progress..."));
        m_statusProgress->setTextVisible(true);
    };
    TScanProgress::Reset = [this] {
        // Reset returns the bar to a 0 to 500 range, empty and without text.
        m_statusProgress->setRange(0, 500);
        m_statusProgress->setValue(0);
        m_statusProgress->setTextVisible(false);
    };
    m_scanify->start();
}

void TMainForm::BuildLanguageMenu()
{
    // Old entries and the previous exclusive group are removed first, so a rebuild does not stack
    // groups.
    m_languageMenu->clear();
    qDeleteAll(m_languageMenu->findChildren<QActionGroup *>(Qt::FindDirectChildrenOnly));
    TDictList &list = Languages();
    auto *group = new QActionGroup(m_languageMenu);
    group->setExclusive(true);
    for (int i = 0; i < list.Count(); ++i) {
        QAction *a = m_languageMenu->addAction(QStringLiteral("[%1] %2").arg(list.Extension(i), list.Name(i)));
        a->setCheckable(true);
        // The current language's entry is checked.
        a->setChecked(i == list.CurrentIndex());
        a->setProperty("lngSkip", true); // language names stay as the files give them
        group->addAction(a);
        // The index is captured by value; choosing a language also translates the window title
        // again.
        connect(a, &QAction::triggered, this, [i] {
            Languages().SelectLanguage(i);
            SetApplicationTitle(TranslateText("Редактор карт"));
        });
    }
    // Enabled only when at least one language is listed.
    m_languageMenu->menuAction()->setEnabled(!m_languageMenu->isEmpty());
}

void TMainForm::LoadUserRights()
{
    TRunState &run = RunState();
    // Cleared first, so a right no longer granted is not kept from an earlier load.
    run.RightsSet.clear();
    for (const auto &[code, department] : RightsTable()) {
        const QString key = TRunState::RightKey(code);
        // Without a data module no right is held. For example, code 5 granted by the server is
        // still false when DivisionID is 0.
        bool held = m_dm && m_dm->CheckRight(run.CurrentUserID, key);
        if (department)
            held = held && run.DivisionID > 0;
        run.RightsSet.insert(key, held);
    }
}

void TMainForm::ApplyRightsToActions()
{
    const TRunState &run = RunState();
    for (const TDictionaryAction &d : kDictionaryActions)
        EnableCommand(QString::fromLatin1(d.Name), d.Right > 0 && run.Right(TRunState::RightKey(d.Right)));
    // Card creation needs right 30 and is refused when right 2 is held.
    EnableCommand(QStringLiteral("AddNewCardsA"), run.Right(TRunState::RightKey(30)) && !run.Right(TRunState::RightKey(2)));
}

int TMainForm::TabKind() const
{
    QWidget *page = m_pages->currentWidget();
    if (!page)
        return 0;
    // Tag -1 gives kind 1, used as the owners page; -2 gives kind 2, the cards page; a profile tag
    // gives 3; anything else gives 0.
    const int tag = page->property("tag").toInt();
    if (tag == -1)
        return 1;
    if (tag == -2)
        return 2;
    if (IsProfileTag(tag))
        return 3;
    return 0;
}

// The few pictures of the main image list the window uses, by their index.
QIcon TMainForm::ImageListIcon(int index) const
{
    struct TImage
    {
        int Index;
        const char *Theme;
        QStyle::StandardPixmap Fallback;
    };
    static const TImage images[] = {
        {15, "document-edit", QStyle::SP_FileDialogDetailedView},
        {17, "document-new", QStyle::SP_FileDialogNewFolder},
        {18, "document-open", QStyle::SP_FileDialogContentsView},
    };
    // Only indexes 15, 17 and 18 are known. The theme icon is tried first with a style icon as
    // fallback, and any other index gives an empty icon.
    for (const TImage &i : images)
        if (i.Index == index)
            return QIcon::fromTheme(QString::fromLatin1(i.Theme), style()->standardIcon(i.Fallback));
    return QIcon();
}

void TMainForm::UpdateActions()
{
    const TRunState &run = RunState();
    auto right = [&run](int code) { return run.Right(TRunState::RightKey(code)); };
    auto set = [this](const char *name, bool on) { EnableCommand(QString::fromLatin1(name), on); };
    // Undoes the pause left by the previous call on a profile tab; it is set again below if the
    // current tab is still a profile.
    if (m_groupsPaused) {
        m_groupsPaused = false;
        m_dm->PeoplesGroupsCDS.EnableControls();
        m_dm->CardsGroupsCDS.EnableControls();
    }
    const int kind = TabKind();
    // Right 2 turns off every add and edit command below.
    const bool viewOnly = right(2);
    set("PeoplesSearchA", right(25) && kind != 0);
    set("CardsSearchA", right(26) && kind != 0);

    TSearchPage *page = kind == 1 ? m_peoplesPage : kind == 2 ? m_cardsPage : nullptr;
    // A closed dataset has no current record: everything that needs one is off.
    const bool active = page && page->SearchCDS().Active();
    const bool present = active && page->CurrentHasOwner();
    const bool own = active && page->CurrentIsOwn();
    // The checks below allow opening a profile from zero or one selected rows.
    const int selected = page ? page->SelectedCount() : 0;

    TFr_PeopleInfoFrame *profile = kind == 3 ? ProfileOfTab(m_pages->currentIndex()) : nullptr;
    const bool profileKey = profile && profile->PeopleID() > 0;
    set("PeopleSaveChangesA", profile && profile->Modified());
    set("PeopleCancelChangesA", profile && profile->Modified());
    set("PeopleAddA", (kind == 1 || kind == 3) && right(27) && !viewOnly);
    set("PeopleEditA", ((kind == 1 || kind == 2) && own && right(28) && selected <= 1 && !viewOnly) ||
                           (kind == 3 && profileKey && right(28) && !viewOnly));
    set("PeopleViewA", ((kind == 1 || kind == 2) && present && right(29) && selected <= 1) ||
                           (kind == 3 && profileKey && right(29)));
    // On a tab of kind 0 the refresh action keeps its previous state.
    if (kind != 0)
        set("PeopleRefreshA", kind == 3);
    set("PeoplesGroupChangeA", kind == 1 && own && right(96));
    set("PeoplesPropertiesA", kind == 1 && own && (right(35) || right(36)));
    set("CardsGroupChangeA", kind == 2 && own && page->CurrentCardPresent() && right(37));
    set("CardsPropertiesA", kind == 2 && own && (right(45) || right(46)));
    set("PeoplesDownloadA", kind == 1 && active);
    set("CardsDownloadA", kind == 2 && active);
    for (TSearchPage *p : {m_peoplesPage, m_cardsPage})
        if (p) {
            // Select-all works only on the current search page, and only when it has rows.
            const bool on = kind == p->Kind() && p->HasRows();
            p->SelectAllButton()->setEnabled(on);
            p->SelectAllAction()->setEnabled(on);
        }
    m_panels[4]->clear();
    m_modeIcon->clear();
    if (profile) {
        static const char *const modes[] = {"Add", "Edit", "View"};
        static const int images[] = {17, 15, 18};
        const int mode = profile->Mode();
        // Modes 0, 1 and 2 map to Add, Edit and View, with images 17, 15 and 18.
        const bool known = mode >= 0 && mode <= 2;
        m_panels[4]->setText(known ? Tr(modes[mode]) : Tr("Unknown mode"));
        if (known)
            m_modeIcon->setPixmap(ImageListIcon(images[mode]).pixmap(16, 16));
        // Nothing on a profile tab shows the group trees: they need not redraw
        // while the profile moves its own copies of the groups.
        m_dm->PeoplesGroupsCDS.DisableControls();
        m_dm->CardsGroupsCDS.DisableControls();
        m_groupsPaused = true;
    }
}

// ---------------------------------------------------------------- owner profiles

TFr_PeopleInfoFrame *TMainForm::ProfileOfTab(int index) const
{
    QWidget *sheet = m_pages->widget(index);
    if (!sheet)
        return nullptr;
    const int tag = sheet->property("tag").toInt();
    if (!IsProfileTag(tag))
        return nullptr;
    // The tag minus the base is the frame list ID. A frame is returned only for a profile entry
    // whose frame is a TFr_PeopleInfoFrame.
    TFrameItem *item = TFramesList::Instance().Find(tag - kProfileTagBase);
    return item && item->Kind == ProfileKind ? qobject_cast<TFr_PeopleInfoFrame *>(item->Frame.data()) : nullptr;
}

void TMainForm::RetitleProfileTab(int index)
{
    TFr_PeopleInfoFrame *frame = ProfileOfTab(index);
    if (!frame)
        return;
    QString caption = frame->GetCaption().trimmed();
    // An empty caption gets a fixed placeholder text.
    if (caption.isEmpty())
        caption = Tr("< Новый владелец >");
    m_pages->setTabText(index, caption);
}

// Mode 0 adds, 1 edits and 2 views. A key of 0 means the key is taken from the current tab's
// record.
void TMainForm::OpenOwnerProfile(int mode, qint64 key)
{
    const TRunState &run = RunState();
    const int kind = TabKind();
    if (key == 0) {
        TClientDataSet *ds = nullptr;
        QString keyField = QStringLiteral("PEOPLE_ID");
        if (kind == 1)
            ds = &m_peoplesPage->SearchCDS();
        else if (kind == 2)
            ds = &m_cardsPage->SearchCDS();
        else if (kind == 3) {
            if (TFr_PeopleInfoFrame *frame = ProfileOfTab(m_pages->currentIndex())) {
                // The person under the cursor (a relative, a card's holder), else the owner.
                if (!frame->LinkedPerson(ds, keyField)) {
                    // When no linked person is under the cursor, the profile's own record and key
                    // field are used.
                    ds = &frame->MasterCDS();
                    keyField = frame->KeyFieldName();
                }
            }
        }
        if (!ds)
            return;
        if (mode == 1 || mode == 2) {
            // Nothing opens without a current row that has a non-null key.
            if (!ds->Active() || ds->IsEmpty() || ds->CurrentRow() < 0 || !ds->FindField(keyField) ||
                ds->FieldValue(keyField).isNull())
                return;
            key = ds->FieldValue(keyField).toLongLong();
            const QVariant division = ds->FieldValue(QStringLiteral("DIVISION_ID"));
            // An owner of department 7, opened for editing by a run whose DivisionID is 5, or an
            // owner with no department, opens for viewing instead.
            if (mode == 1 && ds->FindField(QStringLiteral("DIVISION_ID")) &&
                (division.isNull() || division.toLongLong() != run.DivisionID))
                mode = 2;
        } else if (mode == 0) {
            // A new owner is opened with key -1.
            key = -1;
        }
    }
    // Another mode can arrive only through a direct call with a non-zero key.
    if (mode != 0 && mode != 1 && mode != 2) {
        ShowMessageBox(Tr("Неизвестная операция над данными владельца!"), mbOK, miError);
        return;
    }
    // The rights decide for every caller, not only for the menu.
    const bool viewOnly = run.Right(TRunState::RightKey(2));
    // Adding is refused outright, editing falls back to viewing, and viewing without right 29 is
    // refused.
    if (mode == 0 && (!run.Right(TRunState::RightKey(27)) || viewOnly))
        return;
    if (mode == 1 && (!run.Right(TRunState::RightKey(28)) || viewOnly))
        mode = 2;
    if (mode == 2 && !run.Right(TRunState::RightKey(29)))
        return;
    // An owner already open is brought forward rather than opened twice; a new owner always gets a
    // fresh tab.
    if (mode != 0) {
        for (const TFrameItem &item : TFramesList::Instance().Items()) {
            auto *frame = qobject_cast<TFr_PeopleInfoFrame *>(item.Frame.data());
            if (item.Kind == ProfileKind && frame && item.Sheet && frame->PeopleID() == key) {
                m_pages->setCurrentWidget(item.Sheet);
                return;
            }
        }
    }
    // The tab comes once the profile is open: an owner that is gone, or a
    // server that is, leaves no empty tab behind, not even while it is told.
    auto *sheet = new QWidget;
    sheet->resize(m_pages->size());
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *frame = new TFr_PeopleInfoFrame(sheet);
    layout->addWidget(frame);
    // The entry is created before Open because its ID forms the sheet's tag.
    TFrameItem &item = TFramesList::Instance().Add(ProfileKind, frame, sheet);
    sheet->setProperty("tag", item.ID + kProfileTagBase);
    // Deleting the sheet also deletes the frame, which is its child.
    const auto drop = [id = item.ID, sheet] {
        TFramesList::Instance().Remove(id);
        delete sheet;
    };
    bool opened = false;
    try {
        opened = frame->Open(mode, key);
    } catch (...) {
        drop();
        // Rethrown after cleanup, so the caller's error handling still sees the error.
        throw;
    }
    if (!opened) {
        drop();
        return;
    }
    // Added with an empty caption; RetitleProfileTab fills it from the frame.
    const int index = m_pages->addTab(sheet, QString());
    // A saved owner refreshes the matching rows on both search pages.
    connect(frame, &TFr_PeopleInfoFrame::OwnerSaved, this, [this, frame] {
        for (TSearchPage *page : {m_peoplesPage, m_cardsPage})
            if (page)
                page->RefreshOwnerRows(frame->MasterCDS());
    });
    connect(frame, &TFr_BaseFrame::ModifiedStateChanged, this, [this] { UpdateActions(); });
    // A relative opens in the mode of the profile he is listed in (queued: the click's grid may go).
    connect(frame, &TFr_PeopleInfoFrame::OpenRelatedOwner, this,
            [this, frame](qint64 key) { OpenOwnerProfile(frame->Mode() == pmView ? 2 : 1, key); }, Qt::QueuedConnection);
    RetitleProfileTab(index);
    m_pages->setCurrentIndex(index);
    UpdateActions();
}

bool TMainForm::CloseProfileTab(int index)
{
    QWidget *sheet = m_pages->widget(index);
    TFr_PeopleInfoFrame *frame = ProfileOfTab(index);
    if (!sheet || !frame)
        return false;
    // mrCancel keeps the tab, mrYes saves first and keeps the tab if saving fails, and mrNo
    // discards the edits.
    switch (frame->AskSave()) {
    case mrCancel:
        return false;
    case mrYes:
        if (!frame->Save())
            return false;
        break;
    case mrNo:
        if (frame->Modified())
            frame->CancelChanges();
        break;
    default:
        break;
    }
    frame->CloseData();
    const int id = sheet->property("tag").toInt() - kProfileTagBase;
    // If the closing tab is current, the latest tab in the history that is still open takes over
    // before removal.
    if (m_pages->currentWidget() == sheet) {
        for (qsizetype i = m_tabHistory.size() - 1; i >= 0; --i) {
            QWidget *back = m_tabHistory.at(i);
            if (back && back != sheet && m_pages->indexOf(back) >= 0) {
                m_pages->setCurrentWidget(back);
                break;
            }
        }
    }
    // Removed from the control, then from the frame list, then deleted together with its frame.
    m_pages->removeTab(m_pages->indexOf(sheet));
    TFramesList::Instance().Remove(id);
    delete sheet;
    UpdateActions();
    return true;
}

bool TMainForm::CloseAllProfileTabs()
{
    // Moves to the first tab first, so each close does not switch between profiles.
    if (m_pages->count() > 0)
        m_pages->setCurrentIndex(0);
    bool all = true;
    // Walks backwards so that a removed tab does not shift indexes still to be visited. A single
    // refusal makes the result false.
    for (int i = m_pages->count() - 1; i >= 0; --i)
        if (ProfileOfTab(i) && !CloseProfileTab(i))
            all = false;
    return all;
}

void TMainForm::ProfileCommand(int command)
{
    const int index = m_pages->currentIndex();
    TFr_PeopleInfoFrame *frame = TabKind() == 3 ? ProfileOfTab(index) : nullptr;
    if (!frame)
        return;
    // 0 saves, 1 cancels the changes and anything else refreshes; the caption is read again
    // afterwards.
    if (command == 0)
        frame->Save();
    else if (command == 1)
        frame->CancelChanges();
    else
        frame->RefreshProfile();
    RetitleProfileTab(index);
    UpdateActions();
}

void TMainForm::RefreshProfileProperties()
{
    // Starts at 2, past the Owners and Cards tabs inserted at 0 and 1.
    for (int i = 2; i < m_pages->count(); ++i)
        if (TFr_PeopleInfoFrame *frame = ProfileOfTab(i))
            frame->RefreshPropertyColumns();
}

// ---------------------------------------------------------------- search tabs

void TMainForm::CreateSearchPages()
{
    m_peoplesPage = new TSearchPage(TSearchPage::skOwners, *m_dm, m_pages);
    m_cardsPage = new TSearchPage(TSearchPage::skCards, *m_dm, m_pages);
    // Inserted at 0 and 1, which RefreshProfileProperties and the close-button removal below count
    // on.
    m_pages->insertTab(0, m_peoplesPage, Tr("Owners"));
    m_pages->insertTab(1, m_cardsPage, Tr("Cards"));
    // Only profile tabs can be closed.
    for (int i = 0; i < 2; ++i) {
        // With their buttons gone, tabCloseRequested comes only from profile tabs.
        m_pages->tabBar()->setTabButton(i, QTabBar::RightSide, nullptr);
        m_pages->tabBar()->setTabButton(i, QTabBar::LeftSide, nullptr);
    }
    for (TSearchPage *page : {m_peoplesPage, m_cardsPage}) {
        connect(page, &TSearchPage::StateChanged, this, &TMainForm::UpdateActions);
        QTreeView *tree = page->Tree();
        // A search runs on a choice in the tree by the operator, not on the
        // selection that follows the data.
        connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, page, tree] {
            // StartupComplete also keeps the clearSelection calls during start-up from starting
            // searches.
            if (tree->hasFocus() && RunState().StartupComplete)
                RunSearch(page);
        });
        connect(tree, &QTreeView::doubleClicked, this, [this, page] { RunSearch(page); });
        const bool owners = page->Kind() == TSearchPage::skOwners;
        const QList<const char *> menu =
            owners ? QList<const char *>{"PeopleViewA", "PeopleEditA", "PeopleAddA", "", "PeoplesGroupChangeA",
                                         "PeoplesPropertiesA", "", "PeoplesSearchA", "PeoplesDownloadA"}
                   : QList<const char *>{"PeopleViewA", "PeopleEditA", "", "AddNewCardsA", "CardsGroupChangeA",
                                         "CardsPropertiesA", "", "CardsSearchA", "CardsDownloadA"};
        for (const char *name : menu) {
            if (!*name)
                page->ContextMenu()->addSeparator();
            else
                page->ContextMenu()->addAction(FindAction(QString::fromLatin1(name)));
        }
        page->ContextMenu()->addAction(page->SelectAllAction());
        // A double click edits when right 28 is held and views with right 29 otherwise;
        // OpenOwnerProfile may still turn an edit into a view.
        connect(page->Grid(), &QTableView::doubleClicked, this, [this] {
            const TRunState &run = RunState();
            if (run.Right(TRunState::RightKey(28)))
                OpenOwnerProfile(1);
            else if (run.Right(TRunState::RightKey(29)))
                OpenOwnerProfile(2);
        });
    }
}

void TMainForm::DestroySearchPages()
{
    // They read datasets of the data module: they go first.
    // Removing a tab changes the current one: the actions must not see a page half gone.
    TSearchPage *owners = std::exchange(m_peoplesPage, nullptr);
    TSearchPage *cards = std::exchange(m_cardsPage, nullptr);
    delete owners;
    delete cards;
}

void TMainForm::RunSearch(TSearchPage *page)
{
    if (!page)
        return;
    // The message window shows the search's progress.
    page->RunSearch(m_messageWindow.get());
    UpdateActions();
}

void TMainForm::RunOwnerSearch()
{
    RunSearch(m_peoplesPage);
}

void TMainForm::RunCardSearch()
{
    RunSearch(m_cardsPage);
}

namespace {
// The stored-parameter section for all layout values.
const QString kDesktop = QStringLiteral("DESKTOP");
}

void TMainForm::LoadDesktopLayout()
{
    if (!m_dm || !m_peoplesPage || !m_cardsPage)
        return;
    const struct
    {
        TSearchPage *Page;
        const char *Open, *Size;
    } items[] = {{m_peoplesPage, "PeoplesSearchSplitter", "PeoplesSearchSize"},
                 {m_cardsPage, "CardsSearchSplitter", "CardsSearchSize"}};
    for (const auto &i : items) {
        // Defaults: tree width 250, tree closed, column widths 0.
        i.Page->SetTreeWidth(m_dm->GetParamInt(kDesktop, QString::fromLatin1(i.Size), true, 250));
        i.Page->SetTreeOpen(m_dm->GetParamBool(kDesktop, QString::fromLatin1(i.Open), true, false));
        // Only the columns the page already reports are read; the hash is filled in place and
        // handed back.
        QHash<QString, int> widths = i.Page->ColumnWidths();
        for (auto w = widths.begin(); w != widths.end(); ++w)
            w.value() = m_dm->GetParamInt(kDesktop, ColumnWidthParam(i.Page, w.key()), true, 0);
        i.Page->SetColumnWidths(widths);
    }
}

QString TMainForm::ColumnWidthParam(const TSearchPage *page, const QString &field)
{
    // A field NAME on the owners page gives "PeoplesGridWidth.NAME".
    return (page->Kind() == TSearchPage::skOwners ? QStringLiteral("PeoplesGridWidth.") : QStringLiteral("CardsGridWidth."))
           + field;
}

void TMainForm::SaveDesktopLayout()
{
    if (!m_dm || !m_peoplesPage || !m_cardsPage)
        return;
    // Writes the same names that LoadDesktopLayout reads.
    m_dm->SetParamBool(kDesktop, QStringLiteral("PeoplesSearchSplitter"), true, m_peoplesPage->TreeOpen());
    m_dm->SetParamInt(kDesktop, QStringLiteral("PeoplesSearchSize"), true, m_peoplesPage->TreeWidth());
    m_dm->SetParamBool(kDesktop, QStringLiteral("CardsSearchSplitter"), true, m_cardsPage->TreeOpen());
    m_dm->SetParamInt(kDesktop, QStringLiteral("CardsSearchSize"), true, m_cardsPage->TreeWidth());
    for (const TSearchPage *page : {m_peoplesPage, m_cardsPage}) {
        const QHash<QString, int> widths = page->ColumnWidths();
        for (auto w = widths.begin(); w != widths.end(); ++w)
            m_dm->SetParamInt(kDesktop, ColumnWidthParam(page, w.key()), true, w.value());
    }
}

// ---------------------------------------------------------------- dispatch

void TMainForm::RegisterDictionaryEditor(int tag, TEditorFactory factory)
{
    // A second registration for a tag replaces the first.
    Editors().insert(tag, std::move(factory));
}

void TMainForm::ShowDictionaryExecute(QObject *sender)
{
    if (!sender)
        return;
    const int tag = sender->property("tag").toInt();
    const TDictionaryAction *d = DictionaryAction(tag);
    // Only non-master-detail dictionary actions open here; the others go through
    // ShowMDDictionaryExecute.
    if (!d || d->MasterDetail)
        return;
    const TEditorFactory factory = Editors().value(tag);
    if (!factory)
        return; // an entry without an editor does nothing
    // Set before the factory runs, so the editor can read it while it is built.
    TEditorApplication::SetTag(tag);
    try {
        // The dialog is deleted when the scope ends, even if exec throws.
        std::unique_ptr<QDialog> editor(factory(this));
        if (auto *action = qobject_cast<QAction *>(sender))
            editor->setWindowTitle(action->text());
        editor->exec();
    } catch (...) {
        // The editor has shown what went wrong.
    }
}

void TMainForm::ShowMDDictionaryExecute(QObject *sender)
{
    if (!sender)
        return;
    const int tag = sender->property("tag").toInt();
    const TDictionaryAction *d = DictionaryAction(tag);
    if (!d || !d->MasterDetail)
        return;
    const TEditorFactory factory = Editors().value(tag);
    if (!factory)
        return;
    std::unique_ptr<QDialog> editor(factory(this));
    // Unlike the plain dispatch, an exception here is not caught and reaches the application
    // object's handler.
    editor->exec();
}

// ---------------------------------------------------------------- errors and keep-alive

void TMainForm::HandleException(const QString &text)
{
    // The swallowed text is dropped before anything is logged.
    if (text == SwallowedErrorText())
        return;
    WriteLine(text);
    // One box at a time: a keep-alive that keeps failing adds no new ones.
    if (m_handlingError)
        return;
    m_handlingError = true;
    // While connected the text is shown; otherwise the connection-lost notice replaces it.
    if (m_dm && m_dm->Connected()) {
        ShowMessageBox(text, mbOK, miError);
    } else {
        TParentDM::ShowConnectionLost(); // which also stops the keep-alive
    }
    m_handlingError = false;
}

void TMainForm::KeepAlive()
{
    // If this call throws, the error reaches HandleException through the application object's
    // notify.
    if (m_dm)
        m_dm->CS_Check_Monitor_Client_ID();
}

// ---------------------------------------------------------------- shutdown

void TMainForm::ReleaseObjects()
{
    // Pages go first, then the message window, then the module after it disconnects, and the
    // global connection last.
    DestroySearchPages();
    TSearchDialog::SetProgressWindow(nullptr);
    m_messageWindow.reset();
    if (m_dm) {
        m_dm->DisconnectFromAppServer();
        m_dm.reset();
    }
    // After the data module, whose rights source points at it.
    TGlobalConnect::FreeInstance();
}

void TMainForm::ReleaseAndClose()
{
    ReleaseObjects();
    // The close is posted, so it runs after the current handler returns; event() turns it into
    // hide and close.
    QCoreApplication::postEvent(this, new QEvent(WM_CLOSE_NOW));
}

void TMainForm::SearchDialog(bool owners)
{
    TSearchPage *page = owners ? m_peoplesPage : m_cardsPage;
    if (!page)
        return;
    qint32 count = 0;
    QVariant filter;
    // A cancelled dialog leaves the page unchanged.
    if (!(owners ? ChooseOwners(this, page->SearchCDS(), count, &filter)
                 : ChooseCards(this, page->SearchCDS(), count, &filter)))
        return;
    // The rows are no longer those of a group.
    page->Tree()->clearSelection();
    // The page takes the filter and the row count from the dialog.
    page->AdoptSearch(filter, count, false);
    m_pages->setCurrentWidget(page);
    UpdateActions();
}

bool TMainForm::event(QEvent *e)
{
    // The close posted by ReleaseAndClose.
    if (e->type() == WM_CLOSE_NOW) {
        hide();
        close();
        return true;
    }
    if (e->type() == WM_IODEVICE) {
        // An event of this type that is not a TIODeviceEvent is still consumed.
        if (auto *read = dynamic_cast<TIODeviceEvent *>(e))
            CardReadPosted(read->WParam);
        return true;
    }
    return QMainWindow::event(e);
}

bool TMainForm::CloseQuery()
{
    bool profiles = false;
    // Stops at the first profile tab found.
    for (int i = 0; i < m_pages->count() && !profiles; ++i)
        profiles = IsProfileTag(m_pages->widget(i)->property("tag").toInt());
    bool ok = true;
    // The question is asked only while the server is connected; otherwise the profiles are closed
    // directly.
    if (profiles && m_dm && m_dm->Connected())
        ok = ShowMessageBox(Tr("У вас остались открытые вкладки.\r\n\r\nЗавершить работу с редактором карт?"), mbYesNo,
                            miQuestion, 2) == mrYes;
    // Every profile is asked in turn; one that refuses keeps the editor open.
    if (ok && profiles && !CloseAllProfileTabs())
        ok = false;
    if (ok && profiles) {
        hide();
        // 150 ms per remaining tab after hiding, plus 500 ms on every query.
        QThread::msleep(quint64(150 * m_pages->count()));
    }
    QThread::msleep(500);
    return ok;
}

void TMainForm::CloseStep()
{
    TRunState &run = RunState();
    // The captured dictionary is saved even when start-up did not complete.
    if (run.LangerMode) {
        QString error;
        if (!Languages().SaveCapturedDictionary(QCoreApplication::applicationDirPath(),
                                                QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(),
                                                &error))
            ShowMessageBox(error, mbOK, miError);
    }
    // Cleared first, so a second pass does nothing more.
    if (!run.StartupComplete)
        return;
    run.StartupComplete = false;
    // The scanner worker is stopped only when it is ready.
    if (m_scanify && m_scanify->Ready())
        m_scanify->TerminateAndWait();
    StopDevices();
    try {
        SaveDesktopLayout();
    } catch (...) {
        // A lost server must not keep the editor from closing.
        WriteLine(TEditorApplication::CurrentErrorText());
    }
    // Window position, last user and script editor options go to the config file; failures are
    // only logged.
    WriteEditorSettings();
    ReleaseAndClose();
}

void TMainForm::WriteEditorSettings()
{
    const QString section = QString::fromLatin1(cfg_Editor::kEditorSection);
    QString error;
    SaveWindowPosition(m_configFile, section, this);
    if (!cfg_Editor::SaveLastUser(m_configFile, &error))
        WriteLine(error);
    if (!cfg_Editor::SaveScriptEditorOptions(m_configFile, section, &error))
        WriteLine(error);
}

void TMainForm::closeEvent(QCloseEvent *e)
{
    // Set by the first accepted close, so the close posted by ReleaseAndClose passes straight
    // through.
    if (m_closing) {
        e->accept();
        return;
    }
    // CloseQuery runs only after a complete start-up; a failed start-up closes without questions.
    if (RunState().StartupComplete && !CloseQuery()) {
        e->ignore();
        return;
    }
    m_closing = true;
    CloseStep();
    e->accept();
}
