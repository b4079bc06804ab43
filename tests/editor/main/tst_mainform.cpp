// The editor's start-up, rights and shutdown on real windows (offscreen)
// against cs_server on a copy of the template database.

#include "EditorApplication.h"
#include "EditorMain.h"
#include "Log_File.h"
#include "MainForm.h"
#include "MessageWindow.h"
#include "ProviderDefs.h"
#include "ParentDModule.h"
#include "RemoteServer.h"
#include "RunState.h"
#include "LogOnDriver.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"
#include "cfg_Editor.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// Password of every user these tests create; StartEditor answers the log-on with it.
constexpr char kPassword[] = "Popcorn1";

// A real cs_server behind a thin relay that answers one thing differently:
// the database kind, which no real server of ours reports as unknown.
class TRelayProvider : public IProvider
{
public:
    explicit TRelayProvider(QString name) : m_name(std::move(name)) {}
    // Fetches the session's upstream connection, which RelayTo's opening hook stored under "up";
    // the provider keeps no connection of its own.
    static TRemoteConnection &Upstream(TSession &s) { return *std::any_cast<std::shared_ptr<TRemoteConnection>>(s.Data.value("up")); }
    // Each override forwards unchanged to the same-named provider upstream, so data flows exactly
    // as from the real server.
    TParamList GetParams(TSession &s) override { return Upstream(s).GetParams(m_name); }
    TRecordsReply GetRecords(TSession &s, const TRecordsRequest &r) override { return Upstream(s).GetRecords(r); }
    TApplyReply ApplyUpdates(TSession &s, const QList<TDeltaRow> &d, int maxErrors) override
    {
        return Upstream(s).ApplyUpdates(m_name, d, maxErrors);
    }
    void CloseCursor(TSession &s, qint64 cursor) override { Upstream(s).CloseCursor(cursor); }

private:
    QString m_name;
};

// Builds a relay registry. Every session opens its own connection to the real server on port, and
// log-ons, catalogue providers and a fixed list of methods are forwarded. Only the database-kind
// check returns its own value.
void RelayTo(TProviderRegistry &registry, int port, int databaseKind)
{
    registry.SetSessionHooks(
        [port](TSession &s) {
            auto up = std::make_shared<TRemoteConnection>();
            // Opened on the loopback address when the session starts, so each relay session has a
            // separate upstream session.
            up->Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), port);
            s.Data.insert("up", up);
        },
        [](TSession &s) { s.Data.clear(); });
    registry.SetLogonHandler([](TSession &s, const QString &user, const QString &digest) {
        return TRelayProvider::Upstream(s).LogOn(user, digest);
    });
    for (const auto &def : ProviderCatalogue())
        registry.RegisterProvider(def->Name, std::make_shared<TRelayProvider>(def->Name));
    // Each entry pairs a method name with its count of in/out Variant arguments. The registry
    // needs the count to accept the editor's call, and the arguments pass through to the real
    // server.
    const QList<QPair<QString, int>> methods{{"CS_Open_Database", 0},      {"CS_Get_AppServer_Version", 0},
                                             {"CS_Check_Version", 2},      {"CS_Get_Security_Right", 2},
                                             {"CS_Check_Monitor_Client_ID", 0}, {"CS_Change_Password", 3}};
    for (const auto &[name, count] : methods) {
        QList<TArgDecl> args;
        for (int i = 0; i < count; ++i)
            args << ArgInOut(TArgKind::Variant);
        // Copied into the lambda by value, so each registered handler keeps its own method name
        // after the loop moves on.
        const QString method = name;
        registry.RegisterMethod(method, args, [method](TSession &s, QVariantList &a) { return TRelayProvider::Upstream(s).Call(method, a); });
    }
    // Forwarded first so the real server fills the out argument, then the return value is replaced
    // by databaseKind. unknownDatabaseKind passes 7 and expects "Unknown database".
    registry.RegisterMethod("CS_Check_Database_Type", {ArgInOut(TArgKind::Variant)}, [databaseKind](TSession &s, QVariantList &a) {
        TRelayProvider::Upstream(s).Call("CS_Check_Database_Type", a);
        return QVariant(databaseKind);
    });
}

// Counts the times a window is shown.
class TShowCounter : public QObject
{
public:
    int Shown = 0;
    // Counts Show events only and returns false, so events still reach the window.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Show)
            ++Shown;
        return false;
    }
};

QStringList LogLines(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The log separates lines with CRLF. Empty pieces are dropped, and an unreadable file yields
    // no lines.
    return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

// Position of each expected text in the log, in order; -1 where one is missing.
int MissingInOrder(const QStringList &lines, const QStringList &expected)
{
    int at = 0;
    for (int i = 0; i < expected.size(); ++i) {
        // at carries over between expected texts, so each must appear after the previous one.
        // endsWith lets a line carry a prefix before the text.
        for (; at < lines.size() && !lines[at].endsWith(expected[i]); ++at) {
        }
        if (at == lines.size())
            return i;
        // Moves past the match, so two equal expected texts need two lines.
        ++at;
    }
    return -1;
}

} // namespace

// Each test starts its own server fixture, so database changes made by one row never reach
// another.
class TstMainForm : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;

    // A started editor or nullptr; the failure's messages stay in the seam.
    std::unique_ptr<TMainForm> StartEditor(TServerFixture &server, const QString &user, bool *started,
                                           TShowCounter *shows = nullptr)
    {
        // Points the install root at the fixture, so configuration, last user and logs are read
        // from and written under it.
        SetInstallRoot(server.Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        auto form = std::make_unique<TMainForm>();
        // Installed before Startup, so a show during start-up is counted even if Startup later
        // fails.
        if (shows)
            form->installEventFilter(shows);
        // The log-on answer is registered before Startup, since start-up opens the log-on dialog
        // itself.
        AnswerLogOn(user, QString::fromLatin1(kPassword));
        *started = form->Startup();
        if (*started)
            form->show();
        // Delivers events posted to the form by Startup and show before the caller's checks.
        QCoreApplication::sendPostedEvents(form.get());
        return form;
    }

    QString OnlyMessage()
    {
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        // With other than one box, the count is returned instead, so failure output shows how many
        // appeared.
        return shown.size() == 1 ? shown[0].Text : QStringLiteral("%1 messages").arg(shown.size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Points XDG_RUNTIME_DIR at a directory that lives only for this run and is removed when
        // the test object goes.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        MessageBoxSeam::Enable(true);
    }

    void init()
    {
        // Switched off and on again before each test, so every test starts from a freshly enabled
        // seam.
        MessageBoxSeam::Enable(false);
        MessageBoxSeam::Enable(true);
    }

    // The whole start-up to the shown window, the log in order, and a close
    // that keeps the window's place and the last user.
    void fullStartupAndClose()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, "cashier", &started);
        QVERIFY2(started, qPrintable(OnlyMessage()));
        QVERIFY(form->isVisible());
        QVERIFY(RunState().StartupComplete);
        QCOMPARE(RunState().CurrentUserID, 100);
        // Division 1 is the template database's stored department; the failure rows change or
        // delete it.
        QCOMPARE(RunState().DivisionID, 1);
        QCOMPARE(form->StatusPanel(0)->text(), QString("cashier"));
        QCOMPARE(form->StatusPanel(1)->text(), QString("Firebird"));
        QCOMPARE(form->StatusPanel(2)->text(), QStringLiteral("127.0.0.1:%1").arg(server.Port()));
        // The keep-alive timer runs once start-up has completed.
        QVERIFY(form->ServerNetTM()->isActive());
        QVERIFY(!form->MessageWindow()->isVisible());
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());

        const QString logFile = form->Log()->CurrentFilePath();
        // The log lives under the fixture's Logs folder.
        QVERIFY(logFile.startsWith(server.Root() + "Logs/ZA_Divozev"));
        // Closing ends the run: StartupComplete is cleared and the data module released. The form
        // is destroyed before the log is read, so the closing lines are written.
        form->close();
        QCoreApplication::sendPostedEvents(form.get());
        QVERIFY(!RunState().StartupComplete);
        QVERIFY(!form->DataModule());
        form.reset();
        const QStringList lines = LogLines(logFile);
        // Start-up steps in the order they must be logged, ending with the message form's
        // destruction on close.
        const QStringList expected{"...Started",       "Configure Data Links", "Check AppServer Version",
                                   "Check Version",    "Open Dictionaries",    "HideImageWindow",
                                   "Login_Into_System", "    Message Form destroy"};
        QVERIFY2(MissingInOrder(lines, expected) == -1, qPrintable(lines.join('\n')));
        // What the close wrote.
        cfg_Editor::LastUserID = 0;
        QVERIFY(cfg_Editor::LoadLastUser(server.ConfigFile()));
        QCOMPARE(cfg_Editor::LastUserID, 100);
    }

    // Each failure shows its own message, never shows the main window and ends the run.
    void startupFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QList<int>>("rights");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("icon");
        // Each row changes the database by SQL before start. Most failures use an error icon; the
        // missing right uses an information icon.
        QTest::newRow("database version") << "UPDATE SCHEMA_VERSION SET MINOR = 3" << AllRightsButViewOnly()
                                          << "Software version and databases do not  coincide.\r\rYou cannot proceed your work!"
                                          << int(miError);
        // Rights 25 to 27 without 1: start-up refuses with "Access denied!".
        QTest::newRow("no right 0001") << "" << QList<int>{25, 26, 27} << "Access denied!" << int(miInformation);
        QTest::newRow("undefined department")
            << "UPDATE STORED_PARAMS SET INTEGER_VALUE = 99 WHERE PARAM_NAME = 'DIVISION ID'" << AllRightsButViewOnly()
            << "System configuration error.\r\rThe department code is not defined." << int(miError);
        // Division 1 marked deleted and no longer main gives the same message as an unknown
        // division code.
        QTest::newRow("deleted department") << "UPDATE DIVISIONS SET MAIN = 0, DELETED = 1 WHERE DIVISION_ID = 1" << AllRightsButViewOnly()
                                            << "System configuration error.\r\rThe department code is not defined."
                                            << int(miError);
        QTest::newRow("no department stored") << "DELETE FROM STORED_PARAMS WHERE PARAM_NAME = 'DIVISION ID'"
                                              << AllRightsButViewOnly()
                                              << "System configuration error.\r\rThe department code is not defined."
                                              << int(miError);
    }

    void startupFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QList<int>, rights);
        QFETCH(QString, message);
        QFETCH(int, icon);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, rights}}), qPrintable(server.Error()));
        if (!setup.isEmpty())
            QVERIFY2(server.Exec(setup), qPrintable(server.Error()));
        TShowCounter shows;
        // Starts true, so only Startup's own false satisfies the check.
        bool started = true;
        auto form = StartEditor(server, "cashier", &started, &shows);
        QVERIFY(!started);
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].Text, message);
        QCOMPARE(shown[0].Icon, icon);
        // Zero means never shown, not even briefly.
        QCOMPARE(shows.Shown, 0);
        QVERIFY(!form->isVisible());
        QVERIFY(!form->DataModule());
        QVERIFY(!RunState().StartupComplete);
    }

    // No server at the configured address: the connection's own text, logged too.
    void noServer()
    {
        // The fixture starts only to prepare its root and configuration, then stops. The
        // configured port is then one that was just freed, so the connection is refused.
        TServerFixture server;
        QVERIFY2(server.Start({}), qPrintable(server.Error()));
        server.Stop();
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close(); // nobody listens there now
        cfg_CardSystem::CardSystemSettings.App_Server_Client.Port = port;
        QVERIFY(cfg_CardSystem::SaveConfig(server.ConfigFile()));
        TShowCounter shows;
        bool started = true;
        auto form = StartEditor(server, "cashier", &started, &shows);
        QVERIFY(!started);
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        // Nothing that stays on top, such as the splash, covers the message.
        QVERIFY(!shown[0].Covered);
        const QString text = shown[0].Text;
        // The fixed prefix must be followed by the connection's own error text, which the length
        // check confirms.
        QVERIFY2(text.startsWith(QStringLiteral("Не удалось подключиться с серверу\r\n\r\n")), qPrintable(text));
        QVERIFY(text.length() > QStringLiteral("Не удалось подключиться с серверу\r\n\r\n").length());
        QCOMPARE(shows.Shown, 0);
        const QString logFile = form->Log()->CurrentFilePath();
        form.reset();
        // The same text is written to the log.
        QVERIFY(LogLines(logFile).join("\r\n").contains("Не удалось подключиться с серверу\r\n"));
    }

    // A server of another version is refused before anyone logs on.
    void otherServerVersion()
    {
        // A fake server answering only the three calls made before log-on, reporting a server
        // version the editor refuses; port 0 picks a free port.
        TProviderRegistry registry;
        registry.RegisterMethod("CS_Open_Database", {}, [](TSession &, QVariantList &) { return QVariant(); });
        registry.RegisterMethod("CS_Check_Database_Type", {ArgInOut(TArgKind::Variant)}, [](TSession &, QVariantList &a) {
            a[0] = QStringLiteral("Firebird");
            return QVariant(0);
        });
        registry.RegisterMethod("CS_Get_AppServer_Version", {}, [](TSession &, QVariantList &) { return QVariant(503001); });
        TRemoteServer other(registry);
        QVERIFY(other.Start(QHostAddress::LocalHost, 0));
        // The fixture supplies the install root and configuration, which are pointed at the fake
        // server.
        TServerFixture server;
        QVERIFY2(server.Start({}), qPrintable(server.Error()));
        cfg_CardSystem::CardSystemSettings.App_Server_Client.Port = other.Port();
        QVERIFY(cfg_CardSystem::SaveConfig(server.ConfigFile()));
        TShowCounter shows;
        bool started = true;
        auto form = StartEditor(server, "cashier", &started, &shows);
        QVERIFY(!started);
        QCOMPARE(OnlyMessage(), QString("Software version and application server do not coincide.\r\rYou cannot proceed your work!"));
        QCOMPARE(shows.Shown, 0);
        other.Stop();
    }

    // A database of a kind the editor does not know ends the run after log-on.
    void unknownDatabaseKind()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        TProviderRegistry registry;
        // Relays to the real server, answering 7 for the database kind.
        RelayTo(registry, server.Port(), 7);
        TRemoteServer relay(registry);
        QVERIFY(relay.Start(QHostAddress::LocalHost, 0));
        cfg_CardSystem::CardSystemSettings.App_Server_Client.Port = relay.Port();
        QVERIFY(cfg_CardSystem::SaveConfig(server.ConfigFile()));
        TShowCounter shows;
        bool started = true;
        auto form = StartEditor(server, "cashier", &started, &shows);
        QVERIFY(!started);
        QCOMPARE(OnlyMessage(), QString("Unknown database"));
        QCOMPARE(shows.Shown, 0);
        form.reset();
        relay.Stop();
    }

    // Dictionary actions follow their rights; "Create cards" needs 0030 without 0002.
    void rightsSwitchActions_data()
    {
        QTest::addColumn<QList<int>>("rights");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");
        QTest::newRow("administrator") << AllRightsButViewOnly()
                                       << QStringList{"DivisionsA", "CountriesA", "CardsGroupsA", "PeoplesGroupsA",
                                                      "PropertiesA", "CitiesA", "UnpayTypesA"}
                                       << QStringList{};
        // View-only rights: two dictionaries enabled, the rest disabled.
        QTest::newRow("view only") << QList<int>{1, 2, 5, 30, 43} << QStringList{"CountriesA", "PeoplesGroupsA"}
                                   << QStringList{"DivisionsA", "CardsGroupsA", "PropertiesA", "TablesA"};
        QTest::newRow("cards only") << QList<int>{1, 15, 30} << QStringList{"CardsGroupsA"}
                                    << QStringList{"PeoplesGroupsA", "CountriesA", "SchemesA", "ClientsA"};
    }

    // With an editor behind every dictionary action, the rights decide.
    void rightsSwitchActions()
    {
        QFETCH(QList<int>, rights);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);
        // Registers an editor for every tag from 10001 to 10025. Actions without an editor stay
        // disabled whatever the rights, so this way the rights alone decide.
        for (int tag = 10001; tag <= 10025; ++tag)
            TMainForm::RegisterDictionaryEditor(tag, [](QWidget *parent) { return new QDialog(parent); });
        // Unregisters on every exit, failed checks included, so later tests see no editors.
        const auto unregister = qScopeGuard([] {
            for (int tag = 10001; tag <= 10025; ++tag)
                TMainForm::RegisterDictionaryEditor(tag, nullptr);
        });
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, rights}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, "cashier", &started);
        QVERIFY2(started, qPrintable(OnlyMessage()));
        for (const QString &name : enabled)
            QVERIFY2(form->FindAction(name)->isEnabled(), qPrintable(name));
        for (const QString &name : disabled)
            QVERIFY2(!form->FindAction(name)->isEnabled(), qPrintable(name));
        // The import is offered like the other dictionaries, by its right.
        QVERIFY(form->FindAction("ImportTransactionsA")->isVisible());
        // The import follows right 40.
        QCOMPARE(form->FindAction("ImportTransactionsA")->isEnabled(), rights.contains(40));
        form->close();
    }

    // A dispatcher opens the registered editor for its tag, and nothing for a tag without one.
    void dispatchByTag()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        QStringList opened;
        int tagSeen = 0;
        // Editors register as the program starts; their actions follow the rights then.
        TMainForm::RegisterDictionaryEditor(10016, [&](QWidget *parent) {
            auto *d = new QDialog(parent);
            // Read while the editor is created, so it must be the tag being dispatched.
            tagSeen = TEditorApplication::Tag();
            // Accepted on the next event-loop pass, letting the dialog's own loop return. The
            // title it records is set by the main form, since the factory makes an untitled
            // dialog.
            QTimer::singleShot(0, d, [d, &opened] {
                opened << d->windowTitle();
                d->accept();
            });
            return d;
        });
        bool started = false;
        auto form = StartEditor(server, "cashier", &started);
        QVERIFY(started);
        form->FindAction("PeoplesGroupsA")->trigger();
        QCOMPARE(opened, QStringList{"Owner groups"});
        QCOMPARE(tagSeen, 10016);
        // No editor is registered for this action's tag here.
        form->FindAction("CardTypesA")->trigger(); // no editor: nothing happens
        QCOMPARE(opened.size(), 1);
        // An object carrying tag 10019 but not one of the form's actions; dispatching from it
        // opens nothing.
        QObject stranger;
        stranger.setProperty("tag", 10019);
        form->ShowDictionaryExecute(&stranger);
        QCOMPARE(opened.size(), 1);
        // Unregistered directly because this test has no scope guard.
        TMainForm::RegisterDictionaryEditor(10016, nullptr);
        form->close();
    }

    // A lost server shows one message, and the keep-alive stops asking.
    void keepAliveLost()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, "cashier", &started);
        QVERIFY(started);
        server.Stop();
        // A 20 ms interval lets the keep-alive notice the lost server quickly. The check waits up
        // to 10 s for the timer to stop itself.
        form->ServerNetTM()->setInterval(20);
        QTRY_VERIFY_WITH_TIMEOUT(!form->ServerNetTM()->isActive(), 10000);
        // Extra wait, so a second box from a late tick would be caught.
        QTest::qWait(100);
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].Text, QString("Связь с сервером потеряна!\r\n\r\nСледует перезагрузить редактор карточной системы."));
        // The swallowed text never shows.
        form->HandleException(TMainForm::SwallowedErrorText());
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        form->close();
    }

    // A command whose window the editor does not have yet is disabled, whatever the
    // rights; so is the empty language menu.
    void commandsWithoutWindowsStayDisabled()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, "cashier", &started);
        QVERIFY(started);
        // The owners tab with rows: everything the rights allow there.
        QCOMPARE(form->PageControl()->currentIndex(), 0);
        for (const char *name : {"DivisionsA", "CountriesA", "ClientsA", "TablesA"})
            QVERIFY2(!form->FindAction(name)->isEnabled(), name);
        for (const char *name : {"PeoplesSearchA", "CardsSearchA", "PeopleAddA", "PeopleViewA", "PeoplesDownloadA", "PeoplesPropertiesA", "ExitA",
                                 "SystemParamsA", "AboutA"})
            QVERIFY2(form->FindAction(name)->isEnabled(), name);
        // Switches to the second tab, after which the language menu must still be disabled and
        // every enabled entry usable.
        form->PageControl()->setCurrentIndex(1);
        auto *language = form->findChild<QMenu *>("LanguageMenu");
        QVERIFY(language);
        QVERIFY(!language->menuAction()->isEnabled());
        // Every enabled entry of every menu does something: no dictionary without an editor.
        for (QMenu *menu : form->menuBar()->findChildren<QMenu *>())
            for (QAction *a : menu->actions())
                if (a->isEnabled() && !a->isSeparator() && !a->menu())
                    QVERIFY2(form->CommandAvailable(a->objectName()), qPrintable(a->objectName()));
        form->close();
    }

    // A lost server while working: the action says so in the system's words, once,
    // leaves no empty tab, and the keep-alive adds no box of its own.
    void connectionLostDuringWork()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, "cashier", &started);
        QVERIFY(started);
        QVERIFY(form->FindAction("PeopleViewA")->isEnabled());
        server.Stop();
        form->ServerNetTM()->setInterval(20);
        // Each action fails with exactly one box carrying ConnectionLostText. The tab count stays
        // 2, so the failed action leaves no tab behind.
        for (const char *name : {"PeopleViewA", "PeopleAddA"}) {
            form->FindAction(name)->trigger();
            QTest::qWait(300); // the keep-alive has had its chances
            const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0].Text, TParentDM::ConnectionLostText());
            QCOMPARE(form->PageControl()->count(), 2);
        }
        // The repeated failures have also stopped the keep-alive timer.
        QVERIFY(!form->ServerNetTM()->isActive());
        form->close();
    }

    void langerSwitch_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("on");
        // Matching ignores case and accepts a single slash, a single dash or no prefix; a double
        // dash or a shorter word is refused.
        QTest::newRow("slash") << "/Langer" << true;
        QTest::newRow("dash capitals") << "-LANGER" << true;
        QTest::newRow("bare small") << "langer" << true;
        QTest::newRow("other") << "/Lang" << false;
        QTest::newRow("double dash") << "--Langer" << false;
    }

    void langerSwitch()
    {
        QFETCH(QString, argument);
        QFETCH(bool, on);
        QCOMPARE(IsLangerSwitch(argument), on);
    }

    // A second copy says so and ends with code 1, leaving the first alone.
    void secondInstance()
    {
        // The test holds the instance first, so VelmoraMain must find it taken.
        TSingleInstance first(QString::fromLatin1(kEditorInstanceName));
        QVERIFY(first.Acquired());
        char name[] = "velmora";
        char *argv[] = {name, nullptr};
        // Returns 1 with its message; the first holder still has the instance afterwards.
        QCOMPARE(VelmoraMain(1, argv), 1);
        QCOMPARE(OnlyMessage(),
                 QString("Another instance of program is already started.\r\rYou cannot start two instances at a time!"));
        QVERIFY(first.Acquired());
    }
};

int main(int argc, char **argv)
{
    // TEditorApplication is created instead of QTEST_MAIN's application, so the tests run under
    // the editor's own application class, whose Tag dispatchByTag reads.
    TEditorApplication app(argc, argv);
    TstMainForm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainform.moc"
