// The settings tool on its real window (offscreen): command line, window
// layout, round trip of a full Config.xml through every module, a damaged
// file, the device list with the test reader library, and the connection
// test against a copy of the demo database.

#include "AccessSystemFrameUnit.h"
#include "AuthorizationUnit.h"
#include "AppServerUtils.h"
#include "CardSystemFrameUnit.h"
#include "CommandLine.h"
#include "ConfiguratorLocalizer.h"
#include "ConfiguratorMain.h"
#include "CoreFrameUnit.h"
#include "FbStorage.h"
#include "MainUnit.h"
#include "ServerFixture.h"
#include "SheduleUnit.h"
#include "TransportFrameUnit.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "UsersServerFixture.h"
#include "Windows1251.h"
#include "XmlConfig.h"
#include "cfg_AccessSystem.h"
#include "cfg_Authorization.h"
#include "cfg_CardSystem.h"
#include "cfg_Configurator.h"
#include "cfg_Core.h"
#include "cfg_Transport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QToolButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSettings>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An install root with the programs' folder holding the device engine and
// the test reader libraries.
struct TRoot
{
    // Owns the temporary install root; the folder and everything linked or written into it
    // disappear when the TRoot goes out of scope, so each test that builds one starts from an
    // empty installation.
    QTemporaryDir Dir;
    QString Path;
    TRoot()
    {
        // The trailing slash lets the tests append relative names such as "Config/Config.xml" or
        // "Bin/cs_server" straight onto Path without adding a separator.
        Path = Dir.path() + QLatin1Char('/');
        // Lang is created but left empty, so a window built on a plain TRoot finds no language
        // files and keeps its language button off, as windowLayout checks.
        for (const char *d : {"Bin", "Config", "Logs", "Lang"})
            QDir().mkpath(Path + QLatin1String(d));
        const QString dist = qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/");
        // Links rather than copies: the libraries stay in the distribution folder and only their
        // names appear in Bin, which is all the device list and the driver combo boxes scan.
        for (const char *f : {"iod_host", "iod_test.so", "iod_test_noenable.so", "dev_sample.so", "sam_sample.so"})
            QFile::link(dist + QLatin1String(f), Path + QStringLiteral("Bin/") + QLatin1String(f));
        // dev_plain.so exports only its entry function, so accessDrivers expects it listed under
        // its bare file name and configured without a dialog or a message.
        QFile::link(qEnvironmentVariable("CS_TEST_PLUGINS") + QStringLiteral("/dev_plain.so"),
                    Path + QStringLiteral("Bin/dev_plain.so"));
        // A text file with a library's name: accessDrivers expects it to be left out of the driver
        // list because it cannot be loaded.
        QFile broken(Path + QStringLiteral("Bin/dev_broken.so"));
        if (broken.open(QIODevice::WriteOnly))
            broken.write("not a library");
        // Points the program's global install root at this folder; every later TRoot, and
        // connectionTest with the server's root, replaces it again.
        SetInstallRoot(Path);
    }
    // The one settings file every module reads and writes its own sections in.
    QString Config() const { return Path + QStringLiteral("Config/Config.xml"); }
};

// Every module's settings away from their defaults.
void FillFullSettings()
{
    // The brace order is the field order of TAuthorizationSettings: holdingObjects fills it the
    // same way and then reads the first field back as Global_Connection_Enabled and the second as
    // Object_ID.
    cfg_Authorization::AuthorizationSettings = {true, 77, QStringLiteral("auth.example.org"), 9494};

    TAccessSystemSettings &a = cfg_AccessSystem::AccessSystemSettings;
    // Each settings structure is a global shared by all tests, so it is reset to its defaults
    // first; a field left unset here then holds its default rather than whatever an earlier test
    // put in it.
    a = TAccessSystemSettings();
    a.SUD_App_Server_Client = {0, QStringLiteral("sud.example.org"), 2112};
    a.Database_Type = 1;
    a.SUD_App_Server.InterBase = {QStringLiteral("{22222222-2222-3333-4444-555555555555}"),
                                  QStringLiteral("/data/SUD.FDB"), QStringLiteral("SUD"), QStringLiteral("sud-pass"),
                                  1};
    a.SUD_App_Server.Oracle.Database_Name = QStringLiteral("SUDORA");
    a.SUD_Server.Log_Level = 5;
    a.SUD_Server.Threads_Count = 8;
    a.SUD_Server.Pass_TimeOut = 12;
    a.SUD_Server.Device_Driver_Name = QStringLiteral("dev_sample.so");
    a.SUD_Server.SAM_Module_Name = QStringLiteral("sam_sample.so");
    // A non-ASCII text, so the round trip also shows that the encoding of the file survives a save
    // and a reload.
    a.SUD_Server.Messages.Wait_Please = QStringLiteral("Минутку...");

    TCoreSettings &c = cfg_Core::CoreSettings;
    c = TCoreSettings();
    c.SRPT_Server.Storage.Path = QStringLiteral("/srv/reports/");
    c.SRPT_Server.Intervals = {5, 20, 60, false, 30};
    c.SRPT_Server.Mail_Server.SMTP_Address = QStringLiteral("smtp.example.org");
    c.SRPT_Server.Mail_Server.SMTP_Port = 587;
    c.SRPT_Server.Mail_Server.SMTP_AuthNeeded = true;
    c.SRPT_Server.Mail_Server.POP3_Address = QStringLiteral("pop.example.org");
    c.SRPT_Server.Mail_Server.POP3_Port = 995;
    c.SRPT_Server.Mail_Server.User_Login = QStringLiteral("reports");
    c.SRPT_Server.Mail_Server.User_Password = QStringLiteral("s3cret");
    c.SRPT_Server.Mail_Server.Mail_Box_Address = QStringLiteral("reports@example.org");
    c.SRPT_Server.Mail_Server.EMail_Subject = QStringLiteral("Отчёт готов");
    // The body holds "\r\n"; the file keeps line ends as line feeds, which is why roundTrip
    // reloads the settings before taking the values it compares against.
    c.SRPT_Server.Mail_Server.EMail_Body = QStringLiteral("Здравствуйте!\r\nОтчёт во вложении.");
    c.RU_Server_Client = {0, QStringLiteral("10.0.0.5"), 2111};
    c.RU_Server.Database_Type = 2;
    c.RU_Server.InterBase.Database_Name = QStringLiteral("db1:/data/ru.fdb");
    c.RU_Server.InterBase.DB_User_Name = QStringLiteral("RU");
    c.RU_Server.InterBase.DB_Password = QStringLiteral("ru-pass");
    c.RU_Server.InterBase.IB_SQL_Dialect = 1;
    c.RU_Server.InterBase.WorkMode = 1;
    c.RU_Server.InterBase.Reports_Default_DB = QStringLiteral("10.0.0.9");
    c.RU_Server.BackOffice_Central.Database_Name = QStringLiteral("central");
    c.RU_Server.BackOffice_Central.DB_User_Name = QStringLiteral("bo");
    c.RU_Server.BackOffice_Central.DB_Password = QStringLiteral("bo-pass");
    c.RU_Server.BackOffice_Central.Login_Type = 0;
    c.RU_Server.BackOffice_Local.Database_Name = QStringLiteral("local");
    c.RU_Server.BackOffice_Local.Reports_Type = 1;
    c.RU_Server.BackOffice_Local.Reports_Default_DB = QStringLiteral("reports-db");
    c.RU_Server.BackOffice_Local.Login_Type = 0;
    // A connection string of the "FILE NAME=" form: roundTrip expects the window to show it as a
    // data-link file, with DataLinkFileRB ticked and the path alone in DataLinkFileCB.
    c.RU_Server.MSSQL.Connection_String = QStringLiteral("FILE NAME=/etc/links/ru.udl");
    c.RU_Server.MSSQL.Users_Server_GUID = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
    c.RU_Server.Oracle.Database_Name = QStringLiteral("ORCL");
    c.RU_Server.Oracle.DB_User_Name = QStringLiteral("ora");

    TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
    s = TCardSystemSettings();
    s.App_Server_Client = {1, QStringLiteral("cards.example.org"), 2110};
    s.Database_Type = 1;
    s.Database_Backup = 240;
    s.Database_Backup_Count = 3;
    s.App_Server.Log_Level = 42;
    s.App_Server.Log_Count = 9;
    s.App_Server.Log_Size = 12;
    s.App_Server.InterBase = {QStringLiteral("{11111111-2222-3333-4444-555555555555}"),
                              QStringLiteral("/data/CARDS.FDB"), QStringLiteral("CARDS"), QStringLiteral("ib-pass")};
    s.App_Server.Oracle.Database_Name = QStringLiteral("ORA");
    s.App_Server.Oracle.DB_Password = QStringLiteral("ora-pass");
    s.Auth_Server.Temp_Directory = QStringLiteral("/var/tmp/auth/");
    s.Auth_Server.Buffer_Max_Memory_Size = 8192;
    s.Auth_Server.Peer_Inactive_Time = 25;
    s.Auth_Server.Log_Level = 7;
    s.Auth_Server.Log_Count = 4;
    s.Auth_Server.Log_Size = 3;
    s.Auth_Server.Work_Threads_Pool_Size = 6;
    s.Auth_Server.Listener_Port = 9292;
    s.Auth_Server.Card_Mask = QStringLiteral("=CARD*2");
    s.Auth_Server.Card_Group_ID = 15;
    s.Auth_Server.Card_Range_ID = 16;
    s.Auth_Server.Holder_Group_ID = 17;
    // The account types are given unsorted, so a reload that returned them in any other order
    // would fail the comparison of the whole Auth_Server section.
    s.Auth_Server.Account_Type_List = {3, 1, 8};
    s.Monitor.Auth_Server_Connect_Type = 2;
    s.Monitor.Auth_Server_Address = QStringLiteral("auth.example.org");
    s.Monitor.Auth_Server_Port = 9393;
    s.Monitor.Auth_Server_Client_ID = 4;
    s.Monitor.Transfer_Reason_ID = 2;
    s.Monitor.Log_Level = 11;
    s.Monitor.Log_Count = 8;
    s.Monitor.Log_Size = 6;
    s.Monitor.Temp_Directory = QStringLiteral("/var/tmp/monitor/");
    s.Monitor.SMTP_Client = {QStringLiteral("mail.example.org"),
                             2525,
                             true,
                             QStringLiteral("mon"),
                             QStringLiteral("mon-pass"),
                             QStringLiteral("/var/attach/"),
                             QStringLiteral("cards@example.org")};
    s.Monitor.SMS_Client = {QStringLiteral("sms.example.org"),
                            QStringLiteral("smsuser"),
                            QStringLiteral("sms-pass"),
                            QStringLiteral("CINEMA"),
                            QStringLiteral("Код: Value"),
                            QStringLiteral("Карта CardCode, пароль Password"),
                            QStringLiteral("Новый пароль: Password")};
    // iod_missing.so is not installed in the TRoot, so deviceList does not show it; the test then
    // checks that saving the list still keeps its name in front of the ticked names.
    s.Enabled_IODevices = {QStringLiteral("iod_missing.so"), QStringLiteral("iod_test.so")};
}

// All four modules write into the same file one after another, each into its own sections; &&
// stops at the first unit that reports failure, so the units after it are not written and the
// caller's check fails.
bool SaveAllUnits(const QString &file)
{
    return cfg_Authorization::SaveConfig(file) && cfg_Core::SaveConfig(file) && cfg_AccessSystem::SaveConfig(file) &&
           cfg_CardSystem::SaveConfig(file);
}

// Looks the widget up by object name at any depth below parent; when none matches it warns with
// the name, so the log shows which widget was missing.
template <class T> T *Find(QWidget *parent, const char *name)
{
    T *w = parent->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qWarning("No widget %s", name);
    return w;
}

// Scans the main window's module list for the frame whose object name matches; a missing module
// yields a warning and nullptr.
QWidget *Module(TMain_FRM &w, const char *name)
{
    for (int i = 0; i < w.Modules().Count(); ++i)
        if (w.Modules().Item(i).Frame->objectName() == QLatin1String(name))
            return w.Modules().Item(i).Frame;
    qWarning("No module %s", name);
    return nullptr;
}

// Items show a description, while Qt::UserRole holds the file name or identifier, so items are
// matched on that data; the first match is returned, or nullptr.
QListWidgetItem *ItemWithData(QListWidget *list, const QVariant &value)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole) == value)
            return list->item(i);
    return nullptr;
}

} // namespace

// Each slot builds the real windows or frames on the offscreen platform; all settings live in
// globals, so tests reset what they read before they construct a window.
class TConfiguratorTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Message boxes go through MessageBoxSeam, so tests can read back what would have been
        // shown with TakeShown and pre-set the answer to a question with QueueAnswer.
        MessageBoxSeam::Enable(true);
        // The program name picks the language files: languageSwitch looks for configurator.RUS,
        // and extraction expects configurator.lrc and configurator.lrs.
        TsxLocalizer::SetProgramName("configurator");
    }
    // Runs before every test: any message box left over by the previous test is taken away, so
    // each test's counts of shown boxes start at zero.
    void init() { MessageBoxSeam::TakeShown(); }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("firstSetup");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("hasDatabase");
        QTest::addColumn<QString>("database");
        // A switch is recognised after "/" or "-" in any letter case; a bare word such as
        // "FIRSTSETUP" is not a switch.
        QTest::newRow("slash and dash") << QStringList{"/FIRSTSETUP", "-silent"} << true << true << false << "";
        QTest::newRow("lower case switch") << QStringList{"/firstsetup"} << true << false << false << "";
        QTest::newRow("switch needs its mark") << QStringList{"FIRSTSETUP", "SILENT"} << false << false << false << "";
        // The name of a named value matches in any case, but its value keeps its case, as
        // "/Data/Cards.fdb" shows.
        QTest::newRow("value keeps its case")
            << QStringList{"/DATABASE=/Data/Cards.fdb"} << false << false << true << "/Data/Cards.fdb";
        // A named value needs no "/" or "-" in front, unlike a switch.
        QTest::newRow("name in any case") << QStringList{"database=cards"} << false << false << true << "cards";
        // "-DATABASE=" still counts as present, with an empty value.
        QTest::newRow("empty value") << QStringList{"-DATABASE="} << false << false << true << "";
        // The name must match whole: "DATABASES" is not taken for "DATABASE".
        QTest::newRow("other name") << QStringList{"/DATABASES=x"} << false << false << false << "";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, firstSetup);
        QFETCH(bool, silent);
        QFETCH(bool, hasDatabase);
        QFETCH(QString, database);
        const TCommandLine cl(args);
        QCOMPARE(cl.HasSwitch("FIRSTSETUP"), firstSetup);
        QCOMPARE(cl.HasSwitch("SILENT"), silent);
        // Starts empty, so when NamedValue finds nothing the comparison with the expected "" also
        // shows that value was left untouched.
        QString value;
        QCOMPARE(cl.NamedValue("DATABASE", value), hasDatabase);
        QCOMPARE(value, database);
    }

    // The window is sized from the largest frame, fits the screen, lists the
    // modules in order and shows only the chosen one.
    void windowLayout()
    {
        // The root comes first, so the window reads an installation with no Config.xml and no
        // language files.
        TRoot root;
        TMain_FRM w(TCommandLine({}));
        w.show();
        // Sizes are read only after the window is exposed, when its layout has been applied.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        TModuleList &m = w.Modules();
        QStringList captions;
        for (int i = 0; i < m.Count(); ++i)
            captions << m.Item(i).Frame->GetCaption();
        // The module combo lists the frames in this fixed order, and index 1 is used below as
        // "Reports and users management".
        QCOMPARE(captions, QStringList({"Users authorization", "Reports and users management",
                                        "Access managment system", "\"Transport\" system", "Card system"}));
        QWidget *panel = Find<QWidget>(&w, "FramesPNL");
        // The frames panel is at least as large as the largest frame, which needs 526 by 435.
        QVERIFY(panel->width() >= 526 && panel->height() >= 435);
        // The window adds 11 pixels of width and 60 of height to the panel; a panel of 526 by 435
        // gives a window of 537 by 495.
        QCOMPARE(w.size(), QSize(panel->width() + 11, panel->height() + 60));
        QVERIFY(w.width() <= 1280 && w.height() <= 800);
        QVERIFY(m.Item(0).Frame->isVisible());
        QVERIFY(!m.Item(1).Frame->isVisible());
        // Choosing another module in the combo hides the frame shown so far and shows the chosen
        // one; only one frame is visible at any time.
        Find<QComboBox>(&w, "ModuleCB")->setCurrentIndex(1);
        QVERIFY(!m.Item(0).Frame->isVisible());
        QVERIFY(m.Item(1).Frame->isVisible());
        // No language files: the language button is off.
        QVERIFY(!Find<QWidget>(&w, "LanguageBTN")->isEnabled());
        // A clean start with no settings file raises no message.
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
    }

    // Every module reads a full file and "Save " writes it back with the same
    // content; sections of others survive.
    void roundTrip()
    {
        TRoot root;
        FillFullSettings();
        // The full settings of every module are written into one Config.xml.
        QVERIFY(SaveAllUnits(root.Config()));
        // The content as the file holds it (the file keeps line ends as line feeds).
        QVERIFY(cfg_Core::LoadConfig(root.Config()) && cfg_CardSystem::LoadConfig(root.Config()));
        const TAuthorizationSettings authorization = cfg_Authorization::AuthorizationSettings;
        QVERIFY(cfg_AccessSystem::LoadConfig(root.Config()));
        const TAccessSystemSettings access = cfg_AccessSystem::AccessSystemSettings;
        const TCoreSettings core = cfg_Core::CoreSettings;
        const TCardSystemSettings cards = cfg_CardSystem::CardSystemSettings;
        // Adds a section that belongs to no module, with Value="kept"; the last check of the test
        // finds it in the file again, which shows that the modules' saves leave foreign sections
        // in place.
        QVERIFY(XmlConfig::UpdateDocument(
            root.Config(),
            [](QDomElement &r, QString *) {
                XmlConfig::SetText(XmlConfig::FindOrAddChild(r, "Someone_Else"), "Value", "kept");
                return true;
            },
            nullptr));
        // Loading must not simply hand back what is in memory.
        cfg_Authorization::AuthorizationSettings = TAuthorizationSettings();
        cfg_AccessSystem::AccessSystemSettings = TAccessSystemSettings();
        cfg_Core::CoreSettings = TCoreSettings();
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        {
            // The block ends the window before the file is read back, so its destructor runs
            // before the reloads.
            TMain_FRM w(TCommandLine({}));
            QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
            // The card system frame is searched alone because an edit with the same name,
            // IBDatabaseTE, may also live in another module.
            QCOMPARE(Find<QLineEdit>(Module(w, "CardSystem_FRM"), "IBDatabaseTE")->text(), "/data/CARDS.FDB");
            QVERIFY(Find<QRadioButton>(&w, "DataLinkFileRB")->isChecked());
            QCOMPARE(Find<QComboBox>(&w, "DataLinkFileCB")->currentText(), "/etc/links/ru.udl");
            // The globals are cleared again after the window has loaded them, so the values
            // SaveAll writes can only come from the widgets of the frames.
            cfg_Core::CoreSettings = TCoreSettings();
            cfg_CardSystem::CardSystemSettings.Auth_Server = TCardAuthServerSettings();
            QFile::remove(root.Config() + ".bak");
            w.SaveAll();
            QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        }
        // Reset before reading the file back, so every comparison below shows what the file held
        // after the window's save.
        cfg_Authorization::AuthorizationSettings = TAuthorizationSettings();
        cfg_Core::CoreSettings = TCoreSettings();
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        QVERIFY(cfg_Authorization::LoadConfig(root.Config()));
        QVERIFY(cfg_Core::LoadConfig(root.Config()));
        QVERIFY(cfg_CardSystem::LoadConfig(root.Config()));
        QCOMPARE(cfg_Authorization::AuthorizationSettings, authorization);
        // Access system settings are reset and reloaded separately and compared as a whole right
        // after.
        cfg_AccessSystem::AccessSystemSettings = TAccessSystemSettings();
        QVERIFY(cfg_AccessSystem::LoadConfig(root.Config()));
        QCOMPARE(cfg_AccessSystem::AccessSystemSettings, access);
        // The core and card sections are compared one by one, so a failure points at the section
        // that differs; the comparison of the whole card structure then also covers fields outside
        // these three.
        QCOMPARE(cfg_Core::CoreSettings.SRPT_Server, core.SRPT_Server);
        QCOMPARE(cfg_Core::CoreSettings.RU_Server_Client, core.RU_Server_Client);
        QCOMPARE(cfg_Core::CoreSettings.RU_Server, core.RU_Server);
        QCOMPARE(cfg_CardSystem::CardSystemSettings.App_Server, cards.App_Server);
        QCOMPARE(cfg_CardSystem::CardSystemSettings.Auth_Server, cards.Auth_Server);
        QCOMPARE(cfg_CardSystem::CardSystemSettings.Monitor, cards.Monitor);
        QVERIFY(cfg_CardSystem::CardSystemSettings == cards);
        QDomDocument doc;
        // The file itself is loaded as XML to find the foreign section, which no module's settings
        // structure holds.
        QCOMPARE(XmlConfig::LoadDocument(root.Config(), doc, nullptr), XmlConfig::TLoadResult::Loaded);
        QCOMPARE(XmlConfig::FindChild(doc.documentElement(), "Someone_Else").attribute("Value"), "kept");
    }

    // Empty folders read as the installation's; a data-link file without a
    // folder is saved as typed.
    void defaultsOnEmptyFile()
    {
        TRoot root;
        // Both globals at defaults and no settings file: the frames must show the installation's
        // folders for their empty paths.
        cfg_Core::CoreSettings = TCoreSettings();
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        TMain_FRM w(TCommandLine({}));
        // An empty storage folder shows as the install root followed by "Reports_Storage/".
        QCOMPARE(Find<QLineEdit>(&w, "StoragePathTE")->text(), root.Path + "Reports_Storage/");
        QCOMPARE(Find<QLineEdit>(&w, "AuthTempTE")->text(), root.Path + "Temp/");
        // No built-in database password.
        QCOMPARE(Find<QLineEdit>(Module(w, "CardSystem_FRM"), "IBPasswordTE")->text(), QString());
        // Choosing the data-link file turns off the edit for a typed connection string.
        Find<QRadioButton>(&w, "DataLinkFileRB")->setChecked(true);
        QVERIFY(!Find<QLineEdit>(&w, "ConnectionStringTE")->isEnabled());
        // A file name without a folder.
        Find<QComboBox>(&w, "DataLinkFileCB")->setCurrentText("ru.udl");
        w.SaveAll();
        QVERIFY(cfg_Core::LoadConfig(root.Config()));
        QCOMPARE(cfg_Core::CoreSettings.SRPT_Server.Storage.Path, root.Path + "Reports_Storage/");
        // The name is saved exactly as typed after "FILE NAME=", with no folder added, while the
        // empty storage path is saved as the installation's folder.
        QCOMPARE(cfg_Core::CoreSettings.RU_Server.MSSQL.Connection_String, "FILE NAME=ru.udl");
    }

    // A file that is not well-formed: one message, and nothing is written over it.
    void damagedFile()
    {
        TRoot root;
        // The element is cut off before its closing bracket, so the file is not well-formed XML.
        const QByteArray damaged = "<?xml version=\"1.0\"?><XML><CARD_SYSTEM_App_Server_Client Address=\"x\"";
        QFile f(root.Config());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(damaged);
        f.close();
        {
            TMain_FRM w(TCommandLine({}));
            // All modules that could not read the file are reported together in one box, which
            // names at least these three modules.
            QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
            QCOMPARE(shown.size(), 1);
            QVERIFY(shown[0].Text.contains("Users authorization"));
            QVERIFY(shown[0].Text.contains("Card system"));
            QVERIFY(shown[0].Text.contains("Reports and users management"));
            // Saving over a file that could not be read is refused with one message saying the
            // settings were not saved.
            w.SaveAll();
            shown = MessageBoxSeam::TakeShown();
            QCOMPARE(shown.size(), 1);
            QVERIFY(shown[0].Text.contains("not saved"));
            w.close();
        }
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The bytes on disk are still exactly those written above: nothing was written over the
        // damaged file.
        QCOMPARE(f.readAll(), damaged);
    }

    void firstSetup_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("endsAtOnce");
        QTest::addColumn<bool>("written");
        QTest::newRow("first setup, silent")
            << QStringList{"/FIRSTSETUP", "/SILENT", "/DATABASE=/Data/Cards.fdb"} << true << true;
        QTest::newRow("first setup shows the window")
            << QStringList{"-firstsetup", "DATABASE=/Data/Cards.fdb"} << false << true;
        // A database name without the first-setup switch writes no file.
        QTest::newRow("database alone changes nothing") << QStringList{"/DATABASE=/Data/Cards.fdb"} << false << false;
        // Silent alone neither ends the program nor writes anything.
        QTest::newRow("silent alone opens the window") << QStringList{"/silent"} << false << false;
    }
    void firstSetup()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, endsAtOnce);
        QFETCH(bool, written);
        TRoot root;
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        {
            // Braces are needed here: written with parentheses, this line would declare a function
            // named w taking a TCommandLine parameter called args, and no window would be built.
            TMain_FRM w{TCommandLine(args)};
            // The window decides at construction whether the program ends at once.
            QCOMPARE(w.EndAtOnce(), endsAtOnce);
        }
        // First setup shows no message in any of these rows.
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        QCOMPARE(QFile::exists(root.Config()), written);
        if (!written)
            return;
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        // The port is spoiled before loading, so finding the default port afterwards shows it came
        // from the file written by first setup.
        cfg_Core::CoreSettings.RU_Server_Client.Port = 1;
        QVERIFY(cfg_CardSystem::LoadConfig(root.Config()));
        QVERIFY(cfg_Core::LoadConfig(root.Config()));
        QCOMPARE(cfg_CardSystem::CardSystemSettings.App_Server.InterBase.Database_Name, "/Data/Cards.fdb");
        QCOMPARE(cfg_Core::CoreSettings.RU_Server_Client.Port, TRuServerClientSettings().Port);
    }

    // First setup for a database on a Firebird server asks for its password
    // (none is built in); unattended it asks nothing.
    void firstSetupAsksPassword()
    {
        TRoot root;
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        bool asked = false;
        // The timer fires inside the modal loop of the password dialog that the window opens while
        // it is being built; if no modal input dialog is active then, asked stays false and the
        // test fails.
        QTimer::singleShot(300, [&] {
            auto *dlg = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            asked = dlg->objectName() == "DatabasePasswordDLG";
            dlg->setTextValue("fb-secret");
            dlg->accept();
        });
        {
            // A name of the "host:path" form means a database on a Firebird server, for which
            // first setup asks for the password.
            TMain_FRM w{TCommandLine({"/FIRSTSETUP", "/DATABASE=dbhost:/srv/cards/CARDS.FDB"})};
        }
        QVERIFY(asked);
        QVERIFY(cfg_CardSystem::LoadConfig(root.Config()));
        QCOMPARE(cfg_CardSystem::CardSystemSettings.App_Server.InterBase.Database_Name, "dbhost:/srv/cards/CARDS.FDB");
        QCOMPARE(cfg_CardSystem::CardSystemSettings.App_Server.InterBase.DB_Password, "fb-secret");
        // The file is removed so the silent run below writes its own file; the single-shot timer
        // has already fired, so no helper would answer a dialog this time.
        QFile::remove(root.Config());
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        {
            TMain_FRM w{TCommandLine({"/FIRSTSETUP", "/SILENT", "/DATABASE=dbhost:/srv/cards/CARDS.FDB"})};
            // Unattended, the database is still written but no password is asked, and it is saved
            // empty.
            QVERIFY(w.EndAtOnce());
        }
        QVERIFY(cfg_CardSystem::LoadConfig(root.Config()));
        QCOMPARE(cfg_CardSystem::CardSystemSettings.App_Server.InterBase.DB_Password, QString());
    }

    // The reader libraries of the programs' folder, ticked as configured;
    // ticking and clearing change only their own names.
    void deviceList()
    {
        TRoot root;
        FillFullSettings();
        // The saved list holds iod_missing.so and iod_test.so, so only iod_test.so starts ticked.
        QVERIFY(SaveAllUnits(root.Config()));
        {
            TMain_FRM w(TCommandLine({}));
            auto *list = Find<QListWidget>(&w, "DevicesCLB");
            // Only the two reader libraries appear; the other files linked in Bin are not listed,
            // and iod_missing.so is not installed.
            QCOMPARE(list->count(), 2);
            QListWidgetItem *test = ItemWithData(list, "iod_test.so");
            QListWidgetItem *noEnable = ItemWithData(list, "iod_test_noenable.so");
            QVERIFY(test && noEnable);
            // The item text is the library's own description, while its data keeps the file name
            // used for matching and saving.
            QVERIFY(test->text() != "iod_test.so"); // the library's own description
            QCOMPARE(test->checkState(), Qt::Checked);
            QCOMPARE(noEnable->checkState(), Qt::Unchecked);
            list->setCurrentItem(test);
            // SetupBTN stays off for the chosen library, which has no settings dialog.
            QVERIFY(!Find<QPushButton>(&w, "SetupBTN")->isEnabled()); // no settings dialog in it
            test->setCheckState(Qt::Unchecked);
            noEnable->setCheckState(Qt::Checked);
            w.SaveAll();
        }
        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        QVERIFY(cfg_CardSystem::LoadConfig(root.Config()));
        // Unticking drops iod_test.so and ticking adds iod_test_noenable.so at the end, while the
        // name of the library that is not installed keeps its place in front.
        QCOMPARE(cfg_CardSystem::CardSystemSettings.Enabled_IODevices,
                 QStringList({"iod_missing.so", "iod_test_noenable.so"}));
    }

    // The holding objects come from a real users server; one tick at a time,
    // and with local log-on the object controls are off but the object is kept.
    void holdingObjects()
    {
        TUsersServerFixture users;
        // Each fixture step reports its own error text when it fails.
        QVERIFY2(users.Prepare(), qPrintable(users.Error()));
        const qint32 cinema = users.AddObject("Cinema North");
        // The hall is created under the cinema, so the tree shows one top-level row with one
        // child.
        const qint32 hall = users.AddObject("Hall 1", cinema);
        QVERIFY2(cinema > 0 && hall > 0, qPrintable(users.Error()));
        QVERIFY2(users.Start(), qPrintable(users.Error()));
        TRoot root;
        // The configured object is the hall, which the tree must show ticked after the request.
        cfg_Authorization::AuthorizationSettings = {true, hall, "127.0.0.1", quint16(users.Port())};
        QVERIFY(cfg_Authorization::SaveConfig(root.Config()));
        TAuthorization_FRM frame;
        QVERIFY(frame.LoadSettings(root.Config()));
        auto *tree = Find<QTreeWidget>(&frame, "ObjectsTL");
        QVERIFY(tree->isEnabled());
        // RequestObjects fills the tree from the running users server; success raises no message.
        QVERIFY(frame.RequestObjects());
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem *top = tree->topLevelItem(0);
        QCOMPARE(top->text(0), "Cinema North");
        QCOMPARE(top->childCount(), 1);
        QCOMPARE(top->child(0)->checkState(0), Qt::Checked);
        // Ticking the parent clears the child's tick, so only one object is ever ticked, and
        // ObjectID follows the new tick.
        top->setCheckState(0, Qt::Checked);
        QCOMPARE(top->child(0)->checkState(0), Qt::Unchecked);
        QCOMPARE(frame.ObjectID(), cinema);
        // Clearing the only tick leaves ObjectID at the last object chosen.
        top->setCheckState(0, Qt::Unchecked); // clearing a tick changes nothing else
        QCOMPARE(frame.ObjectID(), cinema);
        // Index 0 of AuthTypeCB is the local log-on, which turns off the tree and its request
        // button.
        Find<QComboBox>(&frame, "AuthTypeCB")->setCurrentIndex(0);
        QVERIFY(!tree->isEnabled() && !Find<QWidget>(&frame, "RequestObjectsBTN")->isEnabled());
        QVERIFY(frame.SaveSettings(root.Config()));
        QVERIFY(cfg_Authorization::LoadConfig(root.Config()));
        // Saved with local log-on, the connection flag is false, but the object chosen before is
        // still written.
        QCOMPARE(cfg_Authorization::AuthorizationSettings.Global_Connection_Enabled, false);
        QCOMPARE(cfg_Authorization::AuthorizationSettings.Object_ID, cinema);
        // A server that is not there: one message, the tree keeps its rows.
        users.Stop();
        // Index 1 turns the object controls on again so a request can be made against the stopped
        // server.
        Find<QComboBox>(&frame, "AuthTypeCB")->setCurrentIndex(1);
        QVERIFY(!frame.RequestObjects());
        // A failed request shows one box and leaves the rows already in the tree in place.
        QCOMPARE(MessageBoxSeam::TakeShown().size(), 1);
        QCOMPARE(tree->topLevelItemCount(), 1);
    }

    // Drivers and authorization modules of the programs' folder, chosen by file
    // name in any case; one not installed leaves no choice and saves empty.
    void accessDrivers()
    {
        TRoot root;
        cfg_AccessSystem::AccessSystemSettings = TAccessSystemSettings();
        // The configured name differs only in letter case from the installed dev_sample.so, yet
        // must still be chosen.
        cfg_AccessSystem::AccessSystemSettings.SUD_Server.Device_Driver_Name = "DEV_Sample.SO";
        // A SAM module that is not installed, so nothing can be chosen for it.
        cfg_AccessSystem::AccessSystemSettings.SUD_Server.SAM_Module_Name = "sam_gone.so";
        QVERIFY(cfg_AccessSystem::SaveConfig(root.Config()));
        TAccessSystem_FRM frame;
        QVERIFY(frame.LoadSettings(root.Config()));
        auto *controllers = Find<QComboBox>(&frame, "ControllerCB");
        auto *modules = Find<QComboBox>(&frame, "SAMModuleCB");
        QStringList files;
        for (int i = 0; i < controllers->count(); ++i)
            files << controllers->itemData(i).toString();
        // The combo data holds file names, in this order; dev_broken.so is left out.
        QCOMPARE(files, QStringList({"dev_plain.so", "dev_sample.so"})); // dev_broken.so does not load
        QCOMPARE(controllers->itemText(0), "dev_plain.so");
        // A driver with a description is shown by it; dev_plain.so, without one, is shown by its
        // file name.
        QCOMPARE(controllers->itemText(1), "Sample passage controller (serial line)");
        // The mixed-case name from the file chose dev_sample.so at index 1.
        QCOMPARE(controllers->currentIndex(), 1);
        QCOMPARE(modules->count(), 1);
        // The only installed SAM module is listed, but none is chosen, because the configured one
        // is not installed.
        QCOMPARE(modules->currentIndex(), -1);

        // The library's own dialog writes its settings below Config/.
        bool shown = false;
        // Closes the library's own dialog from inside its modal loop after setting the port; shown
        // stays false if no such dialog opened.
        QTimer::singleShot(200, [&] {
            auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            shown = dlg->objectName() == "SampleSettingsDLG";
            if (auto *port = dlg->findChild<QLineEdit *>("Port"))
                port->setText("/dev/ttyS3");
            dlg->accept();
        });
        // With dev_sample.so chosen, the dialog that opens must be the sample library's
        // SampleSettingsDLG.
        frame.ConfigureDriver(0);
        QVERIFY(shown);
        // The library writes its settings to an INI file named after itself below the install
        // root's Config folder.
        QCOMPARE(QSettings(root.Path + "Config/dev_sample.ini", QSettings::IniFormat).value("Port").toString(),
                 "/dev/ttyS3");
        controllers->setCurrentIndex(0);
        // dev_plain.so has no settings function, so nothing opens and no box is raised; the test
        // would block here if a dialog opened, since no timer is armed.
        frame.ConfigureDriver(0); // no settings function: nothing to show, no message
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        // dev_sample.so is chosen again so that it is what the save below writes.
        controllers->setCurrentIndex(1);

        QVERIFY(frame.SaveSettings(root.Config()));
        QVERIFY(cfg_AccessSystem::LoadConfig(root.Config()));
        QCOMPARE(cfg_AccessSystem::AccessSystemSettings.SUD_Server.Device_Driver_Name, "dev_sample.so");
        // A SAM module that is not installed is saved as an empty name.
        QCOMPARE(cfg_AccessSystem::AccessSystemSettings.SUD_Server.SAM_Module_Name, QString());
    }

    void unescape_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        // A doubled percent sign stands for one percent sign.
        QTest::newRow("doubled") << "100%% sure"
                                 << "100% sure";
        // "%" followed by two hex digits gives that byte; 25 gives "%".
        QTest::newRow("hex 25") << "100%25 sure"
                                << "100% sure";
        // Consecutive escaped bytes are put together and read as UTF-8, so multi-byte characters
        // come out whole.
        QTest::newRow("utf-8 bytes") << "%D0%9F%D1%83%D1%81%D0%BA"
                                     << "Пуск";
        // A "%" not followed by two hex digits is dropped together with the two characters after
        // it.
        QTest::newRow("not hex: dropped with its two") << "a%zzb"
                                                       << "ab";
        // With fewer than two characters left after "%", the text ends there.
        QTest::newRow("one character left ends it") << "ab%4"
                                                    << "ab";
        QTest::newRow("at the end") << "ab%"
                                    << "ab";
    }
    void unescape()
    {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QCOMPARE(TsxLocalizer::Unescape(text), plain);
    }

    void dateTimeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        // Dates and times are written as "yyyy-MM-ddTHH-mm-ss", with dashes between the parts of
        // the time as well.
        QTest::newRow("full") << "2024-05-06T14-30-15" << true << QDate(2024, 5, 6) << QTime(14, 30, 15);
        QTest::newRow("date only") << "2024-05-06" << true << QDate(2024, 5, 6) << QTime(0, 0);
        // A text that is not "T" after the date still counts as valid: the date is read and the
        // time is left at midnight.
        QTest::newRow("wrong separator zeroes the rest")
            << "2024-05-06 14:30" << true << QDate(2024, 5, 6) << QTime(0, 0);
        // 1899-12-30 is read as an ordinary date; the schedule file uses it in Time_Begin values
        // that carry only a time.
        QTest::newRow("time of no date") << "1899-12-30T14-30-00" << true << QDate(1899, 12, 30) << QTime(14, 30);
        // Month 0 makes the whole text invalid.
        QTest::newRow("month 0") << "2024-00-06T14-30-00" << false << QDate() << QTime();
        QTest::newRow("empty") << "" << false << QDate() << QTime();
        QTest::newRow("huge year") << "99999999999-01-01" << false << QDate() << QTime();
    }
    void dateTimeText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QDate readDate;
        QTime readTime;
        QCOMPARE(TTransportSheduleList::ParseDateTime(text, readDate, readTime), valid);
        // For an invalid text the returned date and time are not compared.
        if (!valid)
            return;
        QCOMPARE(readDate, date);
        QCOMPARE(readTime, time);
    }

    // Readable schedules come in; unreadable ones are reported with their line
    // and written back as they were; an empty list leaves the bare root.
    void schedulesFile()
    {
        TRoot root;
        const QString path = root.Path + "Config/Transport_Shedules.xml";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<Shedules>\n"
            "<Shedule File_Name=\"/t/a.trs\" Shedule_Type=\"0\"/>\n"
            "<Shedule File_Name=\"/t/b.trs\" Enabled=\"1\" Shedule_Type=\"4\" Time_Begin=\"1899-12-30T14-30-00\"/>\n"
            "<Shedule File_Name=\"/t/c.trs\" Enabled=\"1\" Shedule_Type=\"2\" Date_Begin=\"2024-00-10T00-00-00\" "
            "Time_Begin=\"1899-12-30T08-00-00\"/>\n"
            "<Shedule File_Name=\"/t/d.trs\" Enabled=\"1\" Shedule_Type=\"5\" Time_Begin=\"1899-12-30T14-30-00\" "
            "Month_Mask=\"5\" Month_Day=\"15\"/>\n"
            "</Shedules>\n");
        f.close();
        TTransportSheduleList list;
        QString error;
        QStringList problems;
        QVERIFY(list.LoadFromFile(path, &error, &problems));
        QCOMPARE(list.Count(), 4);
        QVERIFY(list.Item(0).Readable());
        // A schedule without an Enabled attribute is read as disabled.
        QCOMPARE(list.Item(0).Enabled, false);
        QVERIFY(!list.Item(1).Readable()); // weekly without Day_Mask
        QVERIFY(!list.Item(2).Readable()); // month 0
        // One problem per unreadable schedule, in file order, each starting with the line it came
        // from.
        QCOMPARE(problems.size(), 2);
        QVERIFY(problems[0].startsWith("line 4:") && problems[0].contains("Day_Mask"));
        QVERIFY(problems[1].startsWith("line 5:") && problems[1].contains("Date_Begin"));
        const TTransportSheduleItem &monthly = list.Item(3);
        QVERIFY(monthly.Readable());
        QCOMPARE(monthly.Time, QTime(14, 30));
        // Month_Mask 5 is 1 | 4, so the first and third months are listed, with the day of the
        // month from Month_Day.
        QCOMPARE(TTransportSheduleList::Description(monthly), "Monthly at 14:30 every 15 at " +
                                                                  QLocale().monthName(1, QLocale::ShortFormat) + ", " +
                                                                  QLocale().monthName(3, QLocale::ShortFormat));

        // Saving writes the unreadable schedules back with their attributes as they were, so a
        // reload finds the same two problems.
        QVERIFY(list.SaveToFile(path, &error));
        TTransportSheduleList again;
        problems.clear();
        QVERIFY(again.LoadFromFile(path, &error, &problems));
        QCOMPARE(again.Count(), 4);
        QCOMPARE(problems.size(), 2);
        QCOMPARE(again.Item(1).Unreadable.attribute("Time_Begin"), "1899-12-30T14-30-00");
        QCOMPARE(again.Item(2).Unreadable.attribute("Date_Begin"), "2024-00-10T00-00-00");
        QCOMPARE(again.Item(3).Time, QTime(14, 30));
        // The readable monthly schedule comes back with its mask 5 unchanged.
        QCOMPARE(again.Item(3).MonthMask, 5u);

        TTransportSheduleList empty;
        // Saving an empty list leaves a root element with no children.
        QVERIFY(empty.SaveToFile(path, &error));
        QDomDocument doc;
        QCOMPARE(XmlConfig::LoadDocument(path, doc, nullptr), XmlConfig::TLoadResult::Loaded);
        QCOMPARE(doc.documentElement().tagName(), "Shedules");
        QVERIFY(doc.documentElement().firstChild().isNull());
        // A new file starts with the root "Shedules".
        QFile::remove(path);
        // Saving into a file that does not exist creates it with the root "Shedules".
        QVERIFY(list.SaveToFile(path, &error));
        QCOMPARE(XmlConfig::LoadDocument(path, doc, nullptr), XmlConfig::TLoadResult::Loaded);
        QCOMPARE(doc.documentElement().tagName(), "Shedules");
    }

    // The schedule editor stores only the chosen page; the frame adds, ticks,
    // deletes and saves through the file.
    void scheduleEditor()
    {
        TRoot root;
        // The schedule editor needs a file that exists; an empty one is enough.
        const QString trs = root.Path + "Bin/daily.trs";
        QFile f(trs);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        cfg_Transport::TransportSettings = TTransportSettings();
        TTransport_FRM frame;
        QVERIFY(frame.LoadSettings(root.Config()));
        // Loading the transport settings creates the outgoing folder below the install root.
        QVERIFY(QFileInfo(root.Path + "Transport/Outgoing").isDir());

        TTransportSheduleItem item;
        item.FileName = trs;
        item.SheduleType = stOccasionally;
        item.Period = 30;
        {
            // The dialog edits item itself, which Store changes in place.
            TSchedule_DLG dlg(item);
            QCOMPARE(dlg.TypeList()->currentRow(), int(stOccasionally));
            // Weekly starts with tomorrow ticked only.
            const int tomorrow = QDate::currentDate().addDays(1).dayOfWeek() - 1;
            QVERIFY(dlg.findChild<QCheckBox *>(QStringLiteral("Day%1CB").arg(tomorrow))->isChecked());
            dlg.TypeList()->setCurrentRow(stWeekly);
            dlg.findChild<QTimeEdit *>("WeeklyTimeTE")->setTime(QTime(9, 15));
            for (int d = 0; d < 7; ++d)
                dlg.findChild<QCheckBox *>(QStringLiteral("Day%1CB").arg(d))->setChecked(d == 0 || d == 6);
            // Store writes only the fields of the chosen page, the weekly one here.
            dlg.Store();
        }
        QCOMPARE(item.SheduleType, int(stWeekly));
        QCOMPARE(item.DayMask, 1u | 64u);
        QCOMPARE(item.Period, 30); // the other pages' values stay
        // The description names the ticked days from Qt's day 1 to day 7, that is the two boxes
        // ticked above.
        QCOMPARE(TTransportSheduleList::Description(item), "Weekly at 09:15 till " +
                                                               QLocale().dayName(1, QLocale::ShortFormat) + ", " +
                                                               QLocale().dayName(7, QLocale::ShortFormat));

        // A schedule file that does not exist is refused; no dialog opens, since no timer is armed
        // yet.
        QVERIFY(!frame.AddSchedule(root.Path + "Bin/missing.trs"));
        // "Add schedule": the editor opens on the new entry; cancel drops it, "OK" adds it ticked.
        QTimer::singleShot(300, [] {
            if (auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dlg->reject();
        });
        // Cancelling the editor adds nothing and returns false.
        QVERIFY(!frame.AddSchedule(trs));
        QCOMPARE(frame.Schedules().Count(), 0);
        // The editor is filled in and stored from inside its modal loop before being accepted.
        QTimer::singleShot(300, [] {
            auto *dlg = qobject_cast<TSchedule_DLG *>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            dlg->TypeList()->setCurrentRow(stDaily);
            dlg->findChild<QTimeEdit *>("DailyTimeTE")->setTime(QTime(6, 45));
            dlg->Store();
            dlg->accept();
        });
        // The accepted entry is added ticked, and ScheduleTE shows its description.
        QVERIFY(frame.AddSchedule(trs));
        QCOMPARE(frame.Schedules().Count(), 1);
        QCOMPARE(frame.Schedules().Item(0).SheduleType, int(stDaily));
        QVERIFY(frame.Schedules().Item(0).Enabled);
        QVERIFY(Find<QLineEdit>(&frame, "ScheduleTE")->text().startsWith("Daily at 06:45 from "));
        // The list is replaced by the weekly item so the save and load through the file can be
        // checked against its known values.
        frame.Schedules().Clear();
        frame.Schedules().Add(item);
        QVERIFY(frame.SaveSettings(root.Config()));
        QVERIFY(frame.LoadSettings(root.Config()));
        QCOMPARE(frame.Schedules().Count(), 1);
        const TTransportSheduleItem &read = frame.Schedules().Item(0);
        QCOMPARE(read.SheduleType, int(stWeekly));
        // The day mask comes back as 65, that is 1 | 64.
        QCOMPARE(read.DayMask, 65u);
        QCOMPARE(read.Time, QTime(9, 15));
        QCOMPARE(Find<QLineEdit>(&frame, "ScheduleTE")->text(), TTransportSheduleList::Description(item));
        auto *list = Find<QListWidget>(&frame, "SchedulesCLB");
        // Unticking the row clears Enabled in the list behind it.
        list->item(0)->setCheckState(Qt::Unchecked);
        QCOMPARE(frame.Schedules().Item(0).Enabled, false);
        // The answer No to the delete question leaves the row in place.
        MessageBoxSeam::QueueAnswer(mrNo);
        frame.DeleteSchedule();
        QCOMPARE(list->count(), 1);
        MessageBoxSeam::QueueAnswer(mrYes);
        frame.DeleteSchedule();
        QCOMPARE(list->count(), 0);
        QCOMPARE(frame.Schedules().Count(), 0);
        // Each delete asked one question, so two boxes were shown.
        QCOMPARE(MessageBoxSeam::TakeShown().size(), 2);
    }

    // A language file translates texts by number and window texts by path,
    // only texts; the choice is kept; missing and damaged files change nothing.
    void languageSwitch()
    {
        TRoot root;
        const QStringList &table = TsxLocalizer::ResourceStrings();
        // indexOf counts from 0 and the file's IDs from 1; a text not in the table gives -1 and so
        // ID 0, which the check below rejects.
        const int saveId = int(table.indexOf("Save ")) + 1;
        const int dbTypeId = int(table.indexOf("Database type:")) + 1;
        QVERIFY(saveId > 0 && dbTypeId > 0);
        QDir().mkpath(root.Path + "Lang/RUS");
        QDir().mkpath(root.Path + "Lang/XYZ");
        // An empty file for XYZ, which is no language of the system, so it is not offered in the
        // menu.
        QFile xyz(root.Path + "Lang/XYZ/configurator.XYZ");
        QVERIFY(xyz.open(QIODevice::WriteOnly));
        xyz.close();
        QFile f(root.Path + "Lang/RUS/configurator.RUS");
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The "Save " text is percent-escaped and read through Unescape; ID 70000 lies beyond the
        // table; NoSuchBTN and tabs[9] name nothing in the form; SaveBTN.enabled is no text; none
        // of these may change the window.
        f.write(
            QStringLiteral(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Lang>"
                "<Info Lang_ID=\"1049\" Lang_Name=\"Русский\" Lang_Ext=\"RUS\" Version=\"1\"/>"
                "<Resource_Strings><String ID=\"%1\">%D0%A1%D0%BE%D1%85%D1%80%D0%B0%D0%BD%D0%B8%D1%82%D1%8C</String>"
                "<String ID=\"%2\">Тип БД:</String><String ID=\"70000\">x</String></Resource_Strings>"
                "<RCData><Property Form=\"TCore_FRM\" Property=\"PagesPC.tabs[1]\">Отложенные отчёты</Property>"
                "<Property Form=\"TCore_FRM\" Property=\"NoSuchBTN.text\">x</Property>"
                "<Property Form=\"TCore_FRM\" Property=\"PagesPC.tabs[9]\">x</Property>"
                "<Property Form=\"TMain_FRM\" Property=\"SaveBTN.enabled\">false</Property>"
                "<Property Form=\"TMain_FRM\" Property=\"CloseBTN.toolTip\">Закрыть окно</Property>"
                "</RCData></Lang>")
                .arg(saveId)
                .arg(dbTypeId)
                .toUtf8());
        f.close();
        // Reset so that the language stored after the switch is read from the file and not from
        // memory.
        cfg_Configurator::ConfiguratorSettings = TConfiguratorSettings();
        {
            TMain_FRM w(TCommandLine({}));
            auto *language = Find<QToolButton>(&w, "LanguageBTN");
            QVERIFY(language->isEnabled());
            // Only the Russian file is offered, by its Lang_Name.
            QCOMPARE(w.LanguageMenu()->actions().size(), 1); // XYZ is no language of the system
            QCOMPARE(w.LanguageMenu()->actions()[0]->text(), "Русский");
            // 1058 has no file in Lang, so the switch fails.
            QVERIFY(!w.SwitchLanguage(1058)); // no file
            // 1033 is the program's own language, for which no switch is made.
            QVERIFY(!w.SwitchLanguage(1033)); // the program's own language
            QCOMPARE(Find<QPushButton>(&w, "SaveBTN")->text(), "Save ");
            w.LanguageMenu()->actions()[0]->trigger();
            QCOMPARE(Find<QPushButton>(&w, "SaveBTN")->text(), "Сохранить");
            // SaveBTN.enabled in the file is ignored: only texts are translated.
            QVERIFY(Find<QPushButton>(&w, "SaveBTN")->isEnabled());
            QCOMPARE(Find<QPushButton>(&w, "CloseBTN")->toolTip(), "Закрыть окно");
            QWidget *core = Module(w, "Core_FRM");
            auto *tabs = Find<QTabWidget>(core, "PagesPC");
            QCOMPARE(tabs->tabText(1), "Отложенные отчёты");
            // A tab without a property in the file keeps its own text.
            QCOMPARE(tabs->tabText(0), "Reports and holders");
            bool found = false;
            for (QLabel *l : core->findChildren<QLabel *>())
                found = found || l->text() == "Тип БД:";
            QVERIFY(found);
            QVERIFY(w.LanguageMenu()->actions()[0]->isChecked());
            QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
            w.close();
        }
        // Turns translation off before the next window, so the Russian texts below can only come
        // back through the language stored in the file.
        Localizer().Enable(false);
        cfg_Configurator::ConfiguratorSettings = TConfiguratorSettings();
        QVERIFY(cfg_Configurator::LoadConfig(root.Config()));
        // Switching stored the language's ID, 1049, in the configurator section of Config.xml.
        QCOMPARE(cfg_Configurator::ConfiguratorSettings.Language_ID, 1049);
        {
            // The stored language comes back at start.
            TMain_FRM w(TCommandLine({}));
            QCOMPARE(Find<QPushButton>(&w, "SaveBTN")->text(), "Сохранить");
        }
        Localizer().Enable(false);
        // Version 2 is no file of ours: one message, the program's own texts.
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A file of version 2 is not read as a translation: the program keeps its own texts and
        // shows one box.
        f.write("<Lang><Info Lang_ID=\"1049\" Lang_Name=\"R\" Lang_Ext=\"RUS\" Version=\"2\"/></Lang>");
        f.close();
        {
            TMain_FRM w(TCommandLine({}));
            QCOMPARE(Find<QPushButton>(&w, "SaveBTN")->text(), "Save ");
            const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
            QCOMPARE(shown.size(), 1);
            QVERIFY(shown[0].Text.contains("is damaged or is not a tranlation file"));
        }
        Localizer().Enable(false);
    }

    // "EXTRACT_LANG": the window texts beyond ASCII in Windows-1251, the
    // string table in UTF-16LE.
    void extraction()
    {
        TRoot root;
        QTemporaryDir out;
        // Both extracted files are written into the given folder.
        QVERIFY(ExtractLanguageFiles(out.path()));
        QFile lrc(out.path() + "/configurator.lrc");
        QVERIFY(lrc.open(QIODevice::ReadOnly));
        const QByteArray lrcBytes = lrc.readAll();
        const QString lrcText = Platform::DecodeWindows1251(lrcBytes);
        // Lines are form, property, character count and text, separated by tabs and ended by
        // "\r\n"; the first text has 10 + 1 + 8 = 19 characters, the second 6 + 1 + 3 = 10.
        QVERIFY(lrcText.contains("TAccessSystem_FRM\tPagesPC.tabs[0]\t19\tУправление доступом\r\n"));
        QVERIFY(lrcText.contains("TAccessSystem_FRM\tPagesPC.tabs[1]\t10\tСервер СУД\r\n"));
        // Only texts beyond ASCII go into this file, so a form whose texts are all ASCII does not
        // appear.
        QVERIFY(!lrcText.contains("TCore_FRM")); // all its texts are plain ASCII
        QFile lrs(out.path() + "/configurator.lrs");
        QVERIFY(lrs.open(QIODevice::ReadOnly));
        const QByteArray lrsBytes = lrs.readAll();
        // The file has no byte-order mark in front of its UTF-16LE text.
        QVERIFY(!lrsBytes.startsWith("\xff\xfe"));
        const QString lrsText =
            QString::fromUtf16(reinterpret_cast<const char16_t *>(lrsBytes.constData()), lrsBytes.size() / 2);
        const int saveId = int(TsxLocalizer::ResourceStrings().indexOf("Save ")) + 1;
        // An entry is its ID, the length of the text and the text itself: "Save " has 5
        // characters, its trailing space included.
        QVERIFY(lrsText.contains(QStringLiteral("\r\n%1\t5\tSave \r\n").arg(saveId)));
        // One line end per table entry.
        QCOMPARE(lrsText.count("\r\n"), TsxLocalizer::ResourceStrings().size());
    }

    // "Register" runs cs_server of the installation with its registration
    // option: the unit of this installation is written and enabled below the
    // unit root, "Unregister" takes it away; without the program both are off.
    void serverRegistration()
    {
        TRoot root;
        QTemporaryDir units;
        // Unit files are written below this folder instead of the system root, and the global is
        // set back to "/" at the end of the test.
        SetServiceUnitRoot(units.path());
        {
            TCardSystem_FRM frame;
            // Without cs_server in the installation's Bin folder both buttons are off.
            QVERIFY(!Find<QPushButton>(&frame, "RegisterBTN")->isEnabled());
            QVERIFY(!Find<QPushButton>(&frame, "UnregisterBTN")->isEnabled());
        }
        QVERIFY(QFile::link(qEnvironmentVariable("CS_DIST_DIR") + "/Bin/cs_server", root.Path + "Bin/cs_server"));
        TCardSystem_FRM frame;
        auto *reg = Find<QPushButton>(&frame, "RegisterBTN");
        auto *unreg = Find<QPushButton>(&frame, "UnregisterBTN");
        QVERIFY(reg->isEnabled());
        // Nothing is registered yet, so only "Register" is on.
        QVERIFY(!unreg->isEnabled());
        reg->click();
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        const QString unit = units.path() + "/etc/systemd/system/cs_server.service";
        QFile f(unit);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // cleanPath drops the root's trailing slash, so the expected ExecStart line holds the
        // install root and its Bin folder with single slashes.
        const QString rootPath = QDir::cleanPath(root.Path);
        QVERIFY2(text.contains("ExecStart=" + rootPath + "/Bin/cs_server --root " + rootPath + "\n"), qPrintable(text));
        // The unit must name this installation's paths and no fixed install folder.
        QVERIFY(!text.contains("/opt/cardsystem"));
        const QFileInfo wants(units.path() + "/etc/systemd/system/multi-user.target.wants/cs_server.service");
        // Enabling the unit is a link in multi-user.target.wants pointing at the unit file.
        QVERIFY(wants.isSymLink());
        QCOMPARE(wants.symLinkTarget(), unit);
        QVERIFY(unreg->isEnabled());
        unreg->click();
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        QVERIFY(!QFile::exists(unit));
        QVERIFY(!QFileInfo(wants.filePath()).isSymLink() && !QFileInfo::exists(wants.filePath()));
        // After unregistering, both the unit and its link are gone and "Unregister" is off again.
        QVERIFY(!unreg->isEnabled());
        // A unit root it may not write: the failure comes back with its exit code.
        QFile blocker(units.path() + "/blocked");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SetServiceUnitRoot(units.path() + "/blocked");
        reg->click();
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        // The failure reaches the user as one box that holds the program's exit code.
        QVERIFY2(shown[0].Text.contains("exit code 1"), qPrintable(shown[0].Text));
        // The unit root goes back to "/" so no later test writes into the temporary folder.
        SetServiceUnitRoot("/");
    }

    // The connection test against the demo database: the lists fill with its
    // rows; a wrong path and a database that is not ours say so and change nothing.
    void connectionTest()
    {
        TServerFixture server;
        QVERIFY2(server.Start({}), qPrintable(server.Error()));
        // The install root is the server fixture's, where the demo database lives.
        SetInstallRoot(TServerFixture::Root());
        const QString database = TServerFixture::Root() + "Data/CARDS.FDB";
        // A card group of type 1 that has a parent, used to check that the combo shows the group
        // chosen in the spin box.
        const qint64 cardGroup =
            server.Scalar("SELECT MIN(GROUP_ID) FROM GROUPS WHERE GROUP_TYPE = 1 AND PARENT_ID IS NOT NULL")
                .toLongLong();
        const int accountTypes = server.Scalar("SELECT COUNT(*) FROM ACCOUNT_TYPES WHERE DELETED = 0").toInt();
        // The smallest account type ID, used as a configured type that the database knows.
        const qint64 someAccount = server.Scalar("SELECT MIN(ACCOUNT_TYPE_ID) FROM ACCOUNT_TYPES").toLongLong();

        cfg_CardSystem::CardSystemSettings = TCardSystemSettings();
        TCardSystem_FRM frame;
        const QString config = TServerFixture::Root() + "Config/configurator.xml";
        QVERIFY(frame.LoadSettings(config));
        auto *dbEdit = Find<QLineEdit>(&frame, "IBDatabaseTE");
        auto *cardGroupCB = Find<QComboBox>(&frame, "CardGroupCB");
        auto *accounts = Find<QListWidget>(&frame, "AccountsCLB");
        // Set before the save below, and set again after the reload, because LoadSettings fills
        // the spin box from the file.
        Find<QSpinBox>(&frame, "CardGroupSE")->setValue(int(cardGroup));
        // A known account type and 987654, which the database does not hold.
        cfg_CardSystem::CardSystemSettings.Auth_Server.Account_Type_List = {int(someAccount), 987654};
        QVERIFY(cfg_CardSystem::SaveConfig(config));
        QVERIFY(frame.LoadSettings(config));
        Find<QSpinBox>(&frame, "CardGroupSE")->setValue(int(cardGroup));

        dbEdit->setText(TServerFixture::Root() + "Data/NO_SUCH.FDB");
        // The wrong path fails with one box starting with "Wrong connection.", fills no list and
        // creates no database file.
        QVERIFY(!frame.TestConnection());
        QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY(shown[0].Text.startsWith("Wrong connection."));
        QCOMPARE(cardGroupCB->count(), 0);
        QVERIFY(!QFile::exists(TServerFixture::Root() + "Data/NO_SUCH.FDB"));

        TStorageSettings other;
        other.Root = TServerFixture::Root();
        other.DatabaseName = TServerFixture::Root() + "Data/OTHER.FDB";
        QFile::remove(other.DatabaseName);
        QString error;
        // A database with only a CLIENTS table, so the connection works but the content is not the
        // card system's.
        QVERIFY2(FbStorage::CreateDatabase(other, "CREATE TABLE CLIENTS (CLIENT_ID INTEGER, NAME VARCHAR(10))", &error),
                 qPrintable(error));
        dbEdit->setText(other.DatabaseName);
        QVERIFY(!frame.TestConnection());
        shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        // A database that is not a card-system one is reported and fills no list.
        QVERIFY(shown[0].Text.contains("not a card-system database"));
        QCOMPARE(cardGroupCB->count(), 0);

        dbEdit->setText(database);
        QVERIFY(frame.TestConnection());
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        // Every expected count is taken from the same database, so the test does not depend on the
        // demo data's exact size.
        auto count = [&](const char *sql) { return server.Scalar(QString::fromLatin1(sql)).toInt(); };
        QCOMPARE(cardGroupCB->count(), count("SELECT COUNT(*) FROM GROUPS WHERE DELETED = 0 AND GROUP_TYPE = 1"));
        // The combo chose the group set in CardGroupSE.
        QCOMPARE(cardGroupCB->currentData().toLongLong(), cardGroup);
        QCOMPARE(Find<QComboBox>(&frame, "HolderGroupCB")->count(),
                 count("SELECT COUNT(*) FROM GROUPS WHERE DELETED = 0 AND GROUP_TYPE = 2"));
        QCOMPARE(Find<QComboBox>(&frame, "ClientCB")->count(), count("SELECT COUNT(*) FROM CLIENTS WHERE DELETED = 0"));
        QCOMPARE(Find<QComboBox>(&frame, "TransferReasonCB")->count(),
                 count("SELECT COUNT(*) FROM TRANSFER_REASONS WHERE DELETED = 0 AND REASON_TYPE = 2"));
        QVERIFY(cardGroupCB->count() > 1 && Find<QComboBox>(&frame, "ClientCB")->count() > 1);
        QCOMPARE(Find<QComboBox>(&frame, "CardRangeCB")->count(),
                 server.Scalar("SELECT COUNT(*) FROM CARDS_RANGES WHERE DELETED = 0 AND DIVISION_ID = 1").toInt());
        // Every account type of the database, and the configured one it lacks, marked and kept.
        QCOMPARE(accounts->count(), accountTypes + 1);
        QListWidgetItem *known = ItemWithData(accounts, int(someAccount));
        QVERIFY(known && known->checkState() == Qt::Checked &&
                known->text().startsWith(QStringLiteral("[%1] ").arg(someAccount)));
        QListWidgetItem *missing = ItemWithData(accounts, 987654);
        // The configured type the database lacks stays in the list, ticked and marked as not in
        // the database, so saving keeps it.
        QVERIFY(missing && missing->checkState() == Qt::Checked && missing->text().contains("not in the database"));
        // Choosing an entry puts its identifier beside it.
        const int last = Find<QComboBox>(&frame, "ClientCB")->count() - 1;
        // Emitting activated acts as if the user picked the last client.
        emit Find<QComboBox>(&frame, "ClientCB")->activated(last);
        // Picking an entry writes its ID from the item's data into the spin box beside it.
        QCOMPARE(Find<QSpinBox>(&frame, "ClientSE")->value(),
                 Find<QComboBox>(&frame, "ClientCB")->itemData(last).toInt());
        QVERIFY(frame.SaveSettings(config));
        QVERIFY(cfg_CardSystem::LoadConfig(config));
        // Both configured types are saved, in their order, the one the database lacks included.
        QCOMPARE(cfg_CardSystem::CardSystemSettings.Auth_Server.Account_Type_List,
                 QList<int>({int(someAccount), 987654}));
        // The extra database is removed so a later run can create it again.
        FbStorage::DropDatabase(other, nullptr);
    }
};

// The moc output is included here because the Q_OBJECT test class is declared in this source file.
QTEST_MAIN(TConfiguratorTest)
#include "tst_configurator.moc"
