/*
 * Qt tests for the configuration units (card system, authorization, core, access system,
 * transport, configurator, last editor user and script editor options) as they save to and load
 * from one shared XML file. Units() wraps each global settings record in a TUnit of closures, so a
 * test can change, reset, compare, save and load any unit without knowing its type. Before each
 * test, init() resets every global to its defaults and picks a file path named after the test.
 * Tests then write raw XML with WriteAll, call a unit's save or load, and check either the globals
 * or the parsed file through Root and FindChild. Every test shares the same globals, so that reset
 * in init is what keeps one test from seeing another's values.
 */
#include "PlatformUtils.h"
#include "XmlConfig.h"
#include "cfg_AccessSystem.h"
#include "cfg_Authorization.h"
#include "cfg_CardSystem.h"
#include "cfg_Configurator.h"
#include "cfg_Core.h"
#include "cfg_Editor.h"
#include "cfg_Transport.h"
#include "Windows1251.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <limits>

using namespace XmlConfig;

// Registering these structs as metatypes lets QTest::addColumn and QFETCH carry them in the rows
// of monitorClientsReadAgainstFixedDefaults.
Q_DECLARE_METATYPE(TSmtpClientSettings)
Q_DECLARE_METATYPE(TSmsClientSettings)

namespace {

// The editor section name is converted once from its Latin-1 constant. It is passed to the script
// editor save and load calls and used to find that section in written files.
const QString kEditor = QString::fromLatin1(cfg_Editor::kEditorSection);

// Returns the file's raw bytes without asking for error text. Tests use it to search the encoded
// bytes on disk rather than the parsed text.
QByteArray ReadAll(const QString &path)
{
    QByteArray data;
    Platform::ReadFileBytes(path, data, nullptr);
    return data;
}

// Truncates and writes the given bytes unchanged, so tests control the exact XML and encoding
// declaration. A failed open is recorded by QVERIFY, which returns from this helper only.
void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Parses the file with LoadDocument. On any result other than Loaded it logs the error text and
// returns the document element of an unparsed document, which is a null element, so later checks
// fail instead of reading stale data.
QDomElement Root(const QString &path)
{
    QDomDocument doc;
    QString err;
    if (LoadDocument(path, doc, &err) != TLoadResult::Loaded)
        qWarning("%s", qPrintable(err));
    return doc.documentElement();
}

// Collects the tag names of the direct child elements in document order. The test of section
// placement compares this list against the expected order.
QStringList ChildNames(const QDomElement &e)
{
    QStringList names;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        names << c.tagName();
    return names;
}

// Every field away from its default.

TCardSystemSettings ChangedCardSystem()
{
    // The values include characters that need XML escaping, Cyrillic text and embedded newlines,
    // so a round trip through the file checks escaping and encoding as well as field mapping.
    TCardSystemSettings s;
    s.App_Server_Client = {1, QStringLiteral("cs.example"), 2211};
    s.Database_Type = 1;
    s.Database_Backup = 60;
    s.Database_Backup_Count = 3;
    s.App_Server.Log_Level = 50;
    s.App_Server.Log_Count = 9;
    s.App_Server.Log_Size = 20;
    // The password holds a quote, angle brackets and an ampersand, which must survive attribute
    // escaping unchanged.
    s.App_Server.InterBase = {QStringLiteral("{11111111-0000-0000-0000-000000000001}"),
                              QStringLiteral("db.example:/data/cards.fdb"), QStringLiteral("ib_user"),
                              QStringLiteral("ib \"pw\" <&>")};
    s.App_Server.Oracle = {QStringLiteral("{11111111-0000-0000-0000-000000000002}"), QStringLiteral("ORCL"),
                           QStringLiteral("ora_user"), QStringLiteral("ora_pw")};
    TCardAuthServerSettings &a = s.Auth_Server;
    a.Temp_Directory = QStringLiteral("/tmp/auth");
    a.Buffer_Max_Memory_Size = 8192;
    a.Peer_Inactive_Time = 30;
    a.Log_Level = 20;
    a.Log_Count = 6;
    a.Log_Size = 7;
    a.Work_Threads_Pool_Size = 4;
    a.Listener_Port = 9292;
    a.Card_Mask = QStringLiteral("=Copy(S, 2, 8)");
    a.Card_Group_ID = 11;
    a.Card_Range_ID = 12;
    a.Holder_Group_ID = 13;
    // A duplicate 3 and a negative value show that the list keeps order, repeats and sign across
    // save and load, rather than being sorted or de-duplicated.
    a.Account_Type_List = {3, -1, 42, 3};
    TCardMonitorSettings &m = s.Monitor;
    m.Auth_Server_Connect_Type = 2;
    m.Auth_Server_Address = QStringLiteral("mon.example");
    m.Auth_Server_Port = 9393;
    m.Auth_Server_Client_ID = 21;
    m.Transfer_Reason_ID = 22;
    m.Log_Level = 30;
    m.Log_Count = 8;
    m.Log_Size = 9;
    m.Temp_Directory = QStringLiteral("/tmp/mon");
    // A Cyrillic password goes through the scrambled storage tested in
    // smtpCredentialsScrambledInTheirElement, so the scramble must round-trip non-Latin text.
    m.SMTP_Client = {QStringLiteral("smtp.example"), 587, true, QStringLiteral("smtp-user"),
                     QString::fromUtf8("пароль secret"), QStringLiteral("/var/att"), QStringLiteral("svc@example")};
    m.SMS_Client = {QStringLiteral("sms.example"), QStringLiteral("sms-user"), QStringLiteral("sms-pw"),
                    QStringLiteral("Cinema"), QString::fromUtf8("Код: Value"),
                    QStringLiteral("Card CardCode\npassword Password"), QStringLiteral("New password Password")};
    s.Enabled_IODevices = {QStringLiteral("iod_reader.so"), QStringLiteral("iod_keyboard.so")};
    return s;
}

TAuthorizationSettings ChangedAuthorization()
{
    // A positional initializer, so the values follow the member order of TAuthorizationSettings.
    return {true, 17, QStringLiteral("users.example"), 9999};
}

TCoreSettings ChangedCore()
{
    // The mail body contains a newline and the sequence that would end a CDATA section, and the
    // subject mixes Cyrillic with markup characters. Both must come back byte for byte.
    TCoreSettings s;
    s.SRPT_Server.Storage.Path = QStringLiteral("/srv/reports");
    s.SRPT_Server.Intervals = {5, 20, 90, false, 15};
    s.SRPT_Server.Mail_Server = {QStringLiteral("smtp.example"), 2525, true, QStringLiteral("pop.example"), 995,
                                 QStringLiteral("reports"), QStringLiteral("reports-pw"),
                                 QStringLiteral("box@example"), QString::fromUtf8("Отчёт <готов> & ждёт"),
                                 QStringLiteral("Line one\nLine two ]]> still body")};
    s.RU_Server_Client = {0, QStringLiteral("ru.example"), 2213};
    TRuServerSettings &r = s.RU_Server;
    r.Database_Type = 4;
    r.InterBase = {QStringLiteral("{A1}"), QStringLiteral("{A2}"), QStringLiteral("ib.fdb"), QStringLiteral("u1"),
                   QStringLiteral("p1"), 1, 1, QStringLiteral("reports-db")};
    r.BackOffice_Central = {QStringLiteral("{B1}"), QStringLiteral("{B2}"), QStringLiteral("central"),
                            QStringLiteral("u2"), QStringLiteral("p2"), 0};
    r.BackOffice_Local = {QStringLiteral("{C1}"), QStringLiteral("{C2}"), QStringLiteral("local"),
                          QStringLiteral("u3"), QStringLiteral("p3"), 1, QStringLiteral("local-db"), 0};
    r.MSSQL = {QStringLiteral("Server=sql;Database=r"), QStringLiteral("{D1}"), QStringLiteral("{D2}")};
    r.Oracle = {QStringLiteral("{E1}"), QStringLiteral("{E2}"), QStringLiteral("ORCL"), QStringLiteral("u4"),
                QStringLiteral("p4")};
    return s;
}

TAccessSystemSettings ChangedAccessSystem()
{
    // The access messages are Cyrillic and are written through the windows-1251 encoding checked
    // in accessMessagesKeepCyrillicInWindows1251.
    TAccessSystemSettings s;
    s.SUD_App_Server_Client = {0, QStringLiteral("sud.example"), 2214};
    s.Database_Type = 1;
    s.SUD_App_Server.InterBase = {QStringLiteral("{F1}"), QStringLiteral("sud.fdb"), QStringLiteral("u5"),
                                  QStringLiteral("p5"), 1};
    s.SUD_App_Server.Oracle = {QStringLiteral("{F2}"), QStringLiteral("SUD"), QStringLiteral("u6"),
                               QStringLiteral("p6")};
    s.SUD_Server = {50, 10, 60, QStringLiteral("libdriver.so"), QStringLiteral("libsam.so"),
                    {QString::fromUtf8("Проход закрыт"), QString::fromUtf8("Карта?"), QString::fromUtf8("Ждите"),
                     QString::fromUtf8("Сбой")}};
    return s;
}

TScriptEditorOptions ChangedScriptEditorOptions()
{
    // Every boolean is flipped to false and the dark colour set replaces the default one. Entry 19
    // is then altered as well, so isChanged can tell this record apart from a plain dark-colour
    // configuration.
    TScriptEditorOptions o;
    o.SCE_VisibleRightMargin = false;
    o.SCE_RightMarginPos = 100;
    o.SCE_VisibleGutter = false;
    o.SCE_GutterWidth = 40;
    o.SCE_EditorFont = QStringLiteral("DejaVu Sans Mono");
    o.SCE_AutoIndentMode = false;
    o.SCE_GroupUndo = false;
    o.SCE_SmartTabs = false;
    o.SCE_SmartTabsDelete = false;
    o.SCE_TabIndentMode = false;
    o.SCE_TabToSpaces = false;
    o.SCE_TrimTrailingSpaces = false;
    o.Colors = cfg_Editor::DarkScriptColors();
    // The style value 15 stays within the four low bits the loader keeps (see
    // scriptEditorOptionsPartialFile), so the saved value compares equal after loading.
    o.Colors[19] = {0x123456, 0x654321, 15};
    return o;
}

// One configuration unit as the tests drive it.
struct TUnit
{
    // Used in failure messages to show which unit failed.
    const char *name;
    std::function<void()> change; // every field to a non-default value
    std::function<void()> reset;  // back to the defaults
    // True only when the whole record equals the changed snapshot, so one field lost on a round
    // trip fails the test.
    std::function<bool()> isChanged;
    std::function<bool()> isDefault;
    // Both callbacks take the file path and an optional error string, and return false on failure.
    std::function<bool(const QString &, QString *)> save;
    std::function<bool(const QString &, QString *)> load;
};

// Captures the global record by reference and the changed value by copy, so every closure compares
// against the same snapshot. The reset and isDefault closures rely on a value-initialized T being
// the unit's default configuration.
template <typename T>
TUnit MakeUnit(const char *name, T &record, const T &changed, bool (*save)(const QString &, QString *),
               bool (*load)(const QString &, QString *))
{
    return {name,
            [&record, changed] { record = changed; },
            [&record] { record = T(); },
            [&record, changed] { return record == changed; },
            [&record] { return record == T(); },
            save,
            load};
}

// Built anew on each call, but every closure points at the same globals, so the list is a view
// over shared state. The order matters in allUnitsRoundTripInOneFile, where each unit saves into
// the same file in turn.
QList<TUnit> Units()
{
    QList<TUnit> units{
        MakeUnit("CardSystem", cfg_CardSystem::CardSystemSettings, ChangedCardSystem(), cfg_CardSystem::SaveConfig,
                 cfg_CardSystem::LoadConfig),
        MakeUnit("Authorization", cfg_Authorization::AuthorizationSettings, ChangedAuthorization(),
                 cfg_Authorization::SaveConfig, cfg_Authorization::LoadConfig),
        MakeUnit("Core", cfg_Core::CoreSettings, ChangedCore(), cfg_Core::SaveConfig, cfg_Core::LoadConfig),
        MakeUnit("AccessSystem", cfg_AccessSystem::AccessSystemSettings, ChangedAccessSystem(),
                 cfg_AccessSystem::SaveConfig, cfg_AccessSystem::LoadConfig),
        MakeUnit("Transport", cfg_Transport::TransportSettings, TTransportSettings{42}, cfg_Transport::SaveConfig,
                 cfg_Transport::LoadConfig),
        MakeUnit("Configurator", cfg_Configurator::ConfiguratorSettings, TConfiguratorSettings{7},
                 cfg_Configurator::SaveConfig, cfg_Configurator::LoadConfig),
    };
    // LastUser is a plain global integer rather than a record, so its closures are written out by
    // hand with 0 as the default.
    units << TUnit{"LastUser",
                   [] { cfg_Editor::LastUserID = 123456; },
                   [] { cfg_Editor::LastUserID = 0; },
                   [] { return cfg_Editor::LastUserID == 123456; },
                   [] { return cfg_Editor::LastUserID == 0; },
                   cfg_Editor::SaveLastUser,
                   cfg_Editor::LoadLastUser};
    // The script editor save and load functions take the section name as an extra argument, so
    // lambdas adapt them to the two-argument TUnit signature.
    units << TUnit{"ScriptEditor",
                   [] { cfg_Editor::ScriptEditorOptions = ChangedScriptEditorOptions(); },
                   [] { cfg_Editor::ScriptEditorOptions = TScriptEditorOptions(); },
                   [] { return cfg_Editor::ScriptEditorOptions == ChangedScriptEditorOptions(); },
                   [] { return cfg_Editor::ScriptEditorOptions == TScriptEditorOptions(); },
                   [](const QString &f, QString *e) { return cfg_Editor::SaveScriptEditorOptions(f, kEditor, e); },
                   [](const QString &f, QString *e) { return cfg_Editor::LoadScriptEditorOptions(f, kEditor, e); }};
    return units;
}

// Content no unit owns, with attributes, nesting and text. It reveals any save that rewrites or
// drops elements outside its own sections.
const QByteArray kForeign = "<Foreign a=\"1\"><Deep b=\"2\">text</Deep></Foreign>";

// Checks the outer attribute, the nested attribute and the nested text, so both a dropped element
// and a flattened one are caught.
void CheckForeignIntact(const QString &path)
{
    const QDomElement foreign = FindChild(Root(path), "Foreign");
    QCOMPARE(foreign.attribute("a"), QString("1"));
    QCOMPARE(ElementText(FindChild(foreign, "Deep")), QString("text"));
    QCOMPARE(FindChild(foreign, "Deep").attribute("b"), QString("2"));
}

} // namespace

class TstCfgUnits : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Set afresh in init for each test function and each data row.
    QString m_path;

private slots:
    // QTest calls this before every test function and every data row. Resetting all units clears
    // values left by earlier tests.
    void init()
    {
        for (const TUnit &u : Units())
            u.reset();
        // Data rows share the test function's name, so they share this path, and the leftover file
        // from the previous row is removed.
        m_path = m_dir.filePath(QStringLiteral("%1.xml").arg(QTest::currentTestFunction()));
        QFile::remove(m_path);
    }

    // Every unit saves into the one shared file; after a reset every unit
    // reads back exactly what it saved, and nobody's section was disturbed.
    void allUnitsRoundTripInOneFile()
    {
        // The file starts with a windows-1251 declaration and the foreign element, so each save
        // must update an existing document instead of replacing it.
        WriteAll(m_path, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<XML>" + kForeign + "</XML>");
        const QList<TUnit> units = Units();
        // Each unit is reset right after saving, so the load loop below can only pass by reading
        // values back from the file.
        for (const TUnit &u : units) {
            u.change();
            QString err;
            QVERIFY2(u.save(m_path, &err), qPrintable(err));
            CheckForeignIntact(m_path);
            u.reset();
        }
        // Every unit now reads a file that all the other units have also written, so a save that
        // clobbered another unit's section makes that unit's isChanged fail.
        for (const TUnit &u : units) {
            QString err;
            QVERIFY2(u.load(m_path, &err), qPrintable(QStringLiteral("%1: %2").arg(u.name, err)));
            QVERIFY2(u.isChanged(), u.name);
        }
        // The foreign element is still the first child, which shows the units add their sections
        // after existing content rather than reordering the root.
        QCOMPARE(Root(m_path).firstChildElement().tagName(), QString("Foreign"));
    }

    void noFileGivesDefaults()
    {
        // Init already set this to 0. Setting it to 5 means the LastUser isDefault check can pass
        // only if loading a missing file actively resets the value to 0.
        cfg_Editor::LastUserID = 5;
        const QString missing = m_dir.filePath("absent/Config.xml");
        for (const TUnit &u : Units()) {
            QString err;
            QVERIFY2(u.load(missing, &err), qPrintable(err));
            QVERIFY2(u.isDefault(), u.name);
        }
        // Loading must not create the missing file or its directory.
        QVERIFY(!QFile::exists(missing));
        const auto &client = cfg_CardSystem::CardSystemSettings.App_Server_Client;
        QCOMPARE(client.Connection_Type, 0); // TCP/IP
        QCOMPARE(client.Address, QString("127.0.0.1"));
        QCOMPARE(client.Port, 211);
        const auto &auth = cfg_Authorization::AuthorizationSettings;
        QCOMPARE(auth.Auth_Server_Address, QString("127.0.0.1"));
        QCOMPARE(auth.Auth_Server_Port, quint16(9191));
    }

    void cardSystemSectionsFollowExistingOnes()
    {
        // A Configurator section already exists before the card system saves.
        WriteAll(m_path, "<XML><Configurator><View Language_ID=\"3\"/></Configurator></XML>");
        QString err;
        QVERIFY2(cfg_CardSystem::SaveConfig(m_path, &err), qPrintable(err));
        // The five card system sections are appended after the existing section in this fixed
        // order.
        QCOMPARE(ChildNames(Root(m_path)),
                 QStringList({"Configurator", "CARD_SYSTEM_App_Server_Client", "CARD_SYSTEM_App_Server",
                              "CARD_SYSTEM_Auth_Server", "CARD_SYSTEM_Monitor", "Enabled_IODevices"}));
        // The Configurator's own value still loads after the card system save, so its section was
        // kept intact.
        QVERIFY(cfg_Configurator::LoadConfig(m_path, &err));
        QCOMPARE(cfg_Configurator::ConfiguratorSettings.Language_ID, 3);
    }

    void accountTypeList_data()
    {
        // Each row gives the file contents, the list expected after loading, and the expected
        // return value of LoadConfig.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<int>>("expected");
        QTest::addColumn<bool>("ok");
        // A value with spaces (" 5 ") is trimmed to 5. Empty, blank and missing attributes are
        // skipped. "bonus" gives 0 and makes the load report failure, but reading goes on, so 7 is
        // still added.
        QTest::newRow("blank skipped, non-number gives 0")
            << QByteArray("<XML><CARD_SYSTEM_Auth_Server><Account_Type_List>"
                          "<Account_Type Account_Type_ID=\" 5 \"/><Account_Type Account_Type_ID=\"\"/>"
                          "<Account_Type Account_Type_ID=\"  \"/><Account_Type/>"
                          "<Account_Type Account_Type_ID=\"bonus\"/><Account_Type Account_Type_ID=\"7\"/>"
                          "</Account_Type_List></CARD_SYSTEM_Auth_Server></XML>")
            << QList<int>{5, 0, 7} << false;
        // A section without the list element clears the list. With no section at all, the list
        // seeded in the test keeps its values.
        QTest::newRow("section without list empties it")
            << QByteArray("<XML><CARD_SYSTEM_Auth_Server Listener_Port=\"1\"/></XML>") << QList<int>{} << true;
        QTest::newRow("no section keeps it") << QByteArray("<XML/>") << QList<int>{1, 2} << true;
    }
    void accountTypeList()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, expected);
        QFETCH(bool, ok);
        WriteAll(m_path, file);
        auto &s = cfg_CardSystem::CardSystemSettings;
        // Seeding a non-empty list makes the "empties it" and "keeps it" rows distinguishable.
        s.Auth_Server.Account_Type_List = {1, 2};
        QString err;
        QCOMPARE(cfg_CardSystem::LoadConfig(m_path, &err), ok);
        QCOMPARE(s.Auth_Server.Account_Type_List, expected);
        if (!ok)
            QVERIFY2(err.contains("Account_Type_ID") && err.contains("bonus"), qPrintable(err));
    }

    void enabledDevices()
    {
        // Names are trimmed, entries with empty or absent File_Name are skipped, and the old list
        // is replaced entirely, not appended to.
        WriteAll(m_path, "<XML><Enabled_IODevices><Device File_Name=\" iod_a.so \"/><Device File_Name=\"\"/>"
                         "<Device/><Device File_Name=\"iod_b.so\"/></Enabled_IODevices></XML>");
        auto &devices = cfg_CardSystem::CardSystemSettings.Enabled_IODevices;
        devices = {QStringLiteral("iod_old.so")};
        QString err;
        QVERIFY2(cfg_CardSystem::LoadConfig(m_path, &err), qPrintable(err));
        QCOMPARE(devices, QStringList({"iod_a.so", "iod_b.so"}));

        // An empty device list still writes an empty Enabled_IODevices element. Loading that
        // element then clears a non-empty list.
        devices.clear();
        QVERIFY2(cfg_CardSystem::SaveConfig(m_path, &err), qPrintable(err));
        const QDomElement e = FindChild(Root(m_path), "Enabled_IODevices");
        QVERIFY(!e.isNull());
        QVERIFY(!e.hasChildNodes());
        devices = {QStringLiteral("iod_old.so")};
        QVERIFY(cfg_CardSystem::LoadConfig(m_path, &err));
        QVERIFY(devices.isEmpty());
    }

    // Database_Type is stored in both the client and the server section. When the two differ, the
    // server value wins. A lone value is used. With neither present, the seeded 5 stays. For
    // example, "card: client only" writes Database_Type="1" on the client element only and expects
    // 1.
    void databaseSettingOfBothSections_data()
    {
        QTest::addColumn<QString>("clientSection");
        QTest::addColumn<QString>("serverSection");
        QTest::addColumn<QString>("clientValue"); // empty: attribute absent
        QTest::addColumn<QString>("serverValue");
        QTest::addColumn<int>("expected");
        const QString cc = "CARD_SYSTEM_App_Server_Client", cs = "CARD_SYSTEM_App_Server";
        const QString sc = "SUD_App_Server_Client", ss = "SUD_App_Server";
        QTest::newRow("card: differing, server wins") << cc << cs << "0" << "1" << 1;
        QTest::newRow("card: client only") << cc << cs << "1" << "" << 1;
        QTest::newRow("card: neither keeps") << cc << cs << "" << "" << 5;
        QTest::newRow("access: differing, server wins") << sc << ss << "1" << "0" << 0;
        QTest::newRow("access: server only") << sc << ss << "" << "1" << 1;
    }
    void databaseSettingOfBothSections()
    {
        QFETCH(QString, clientSection);
        QFETCH(QString, serverSection);
        QFETCH(QString, clientValue);
        QFETCH(QString, serverValue);
        QFETCH(int, expected);
        // Produces the attribute text, or nothing when the row's value is empty.
        auto attr = [](const QString &v) {
            return v.isEmpty() ? QString() : QStringLiteral(" Database_Type=\"%1\"").arg(v);
        };
        WriteAll(m_path, QStringLiteral("<XML><%1%2/><%3%4/></XML>")
                             .arg(clientSection, attr(clientValue), serverSection, attr(serverValue))
                             .toLatin1());
        // The section prefix selects which unit's global and which load/save pair the row
        // exercises. The value is bound by reference so the comparison reads the global itself.
        const bool card = clientSection.startsWith("CARD");
        int &value = card ? cfg_CardSystem::CardSystemSettings.Database_Type
                          : cfg_AccessSystem::AccessSystemSettings.Database_Type;
        value = 5;
        QString err;
        QVERIFY2(card ? cfg_CardSystem::LoadConfig(m_path, &err) : cfg_AccessSystem::LoadConfig(m_path, &err),
                 qPrintable(err));
        QCOMPARE(value, expected);

        // One setting: written to both places.
        QVERIFY(card ? cfg_CardSystem::SaveConfig(m_path, &err) : cfg_AccessSystem::SaveConfig(m_path, &err));
        const QDomElement root = Root(m_path);
        // After saving, both sections carry the same value, whichever section it came from.
        QCOMPARE(FindChild(root, clientSection).attribute("Database_Type"), QString::number(expected));
        QCOMPARE(FindChild(root, serverSection).attribute("Database_Type"), QString::number(expected));
    }

    void smtpCredentialsScrambledInTheirElement()
    {
        // The SMTP login and password are stored scrambled inside the SMTP_Client element, while
        // Attachment_Directory stays plain text in that same element.
        auto &smtp = cfg_CardSystem::CardSystemSettings.Monitor.SMTP_Client;
        const QString password = QString::fromUtf8("Пароль-42");
        smtp.Server_Login = QStringLiteral("mailer");
        smtp.Server_Password = password;
        smtp.Attachment_Directory = QStringLiteral("/var/attachments");
        QString err;
        QStringList stored;
        // Saving twice shows that scrambling the same password produces different stored text each
        // time.
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(cfg_CardSystem::SaveConfig(m_path, &err), qPrintable(err));
            const QDomElement monitor = FindChild(Root(m_path), "CARD_SYSTEM_Monitor");
            const QDomElement e = FindChild(monitor, "SMTP_Client");
            stored << e.attribute("Server_Password");
            QCOMPARE(e.attribute("Attachment_Directory"), smtp.Attachment_Directory);
            QVERIFY(!monitor.hasAttribute("Attachment_Directory"));
            QVERIFY(!e.attribute("Server_Login").contains("mailer"));
        }
        QVERIFY(stored[0] != stored[1]);
        // The plain windows-1251 bytes of the password must not appear anywhere in the file.
        QVERIFY(!ReadAll(m_path).contains(Platform::EncodeWindows1251(password, false)));
        // UnscrambleText recovers the password from either stored form.
        for (const QString &value : stored)
            QCOMPARE(UnscrambleText(value), password);
        // Resetting the SMTP settings before loading proves that login, password and directory
        // come back from the file.
        smtp = TSmtpClientSettings();
        QVERIFY2(cfg_CardSystem::LoadConfig(m_path, &err), qPrintable(err));
        QCOMPARE(smtp.Server_Password, password);
        QCOMPARE(smtp.Server_Login, QString("mailer"));
        QCOMPARE(smtp.Attachment_Directory, QString("/var/attachments"));
    }

    // A present SMTP_Client or SMS_Client element is read against the fixed
    // defaults; an absent one leaves the values alone.
    void monitorClientsReadAgainstFixedDefaults_data()
    {
        QTest::addColumn<QByteArray>("monitor");
        QTest::addColumn<TSmtpClientSettings>("smtp");
        QTest::addColumn<TSmsClientSettings>("sms");
        // The current values differ from every expected value. A present element is expected to
        // read as a default-constructed record with Server_Address set to the loader's fixed
        // address, not as the current values.
        const TSmtpClientSettings smtpCurrent = CurrentSmtp();
        const TSmsClientSettings smsCurrent = CurrentSms();
        TSmtpClientSettings smtpFixed;
        smtpFixed.Server_Address = "mail.local";
        // Attachment_Directory is excluded from that rule, so an empty element keeps its current
        // value.
        smtpFixed.Attachment_Directory = smtpCurrent.Attachment_Directory; // not subject to the rule
        TSmsClientSettings smsFixed;
        smsFixed.Server_Address = "sms.local";

        QTest::newRow("elements absent") << QByteArray("<CARD_SYSTEM_Monitor Log_Level=\"3\"/>") << smtpCurrent
                                         << smsCurrent;
        QTest::newRow("empty elements")
            << QByteArray("<CARD_SYSTEM_Monitor><SMTP_Client/><SMS_Client/></CARD_SYSTEM_Monitor>") << smtpFixed
            << smsFixed;
        // Attributes that are present override the fixed defaults. The missing ones still fall
        // back to them, not to the current values.
        TSmtpClientSettings smtpPartial = smtpFixed;
        smtpPartial.Server_Port = 587;
        smtpPartial.Attachment_Directory = "/new";
        TSmsClientSettings smsPartial = smsFixed;
        smsPartial.Msg_Sender = "Cinema";
        QTest::newRow("some attributes")
            << QByteArray("<CARD_SYSTEM_Monitor><SMTP_Client Server_Port=\"587\" Attachment_Directory=\"/new\"/>"
                          "<SMS_Client Msg_Sender=\"Cinema\"/></CARD_SYSTEM_Monitor>")
            << smtpPartial << smsPartial;
    }
    void monitorClientsReadAgainstFixedDefaults()
    {
        QFETCH(QByteArray, monitor);
        QFETCH(TSmtpClientSettings, smtp);
        QFETCH(TSmsClientSettings, sms);
        WriteAll(m_path, "<XML>" + monitor + "</XML>");
        auto &m = cfg_CardSystem::CardSystemSettings.Monitor;
        // The current values are seeded before loading, so the "elements absent" row can show they
        // survive untouched.
        m.SMTP_Client = CurrentSmtp();
        m.SMS_Client = CurrentSms();
        QString err;
        QVERIFY2(cfg_CardSystem::LoadConfig(m_path, &err), qPrintable(err));
        QVERIFY(m.SMTP_Client == smtp);
        QVERIFY(m.SMS_Client == sms);
    }

    void accessMessagesKeepCyrillicInWindows1251()
    {
        QString err;
        // Saves the default access messages without changing anything.
        QVERIFY2(cfg_AccessSystem::SaveConfig(m_path, &err), qPrintable(err));
        const QByteArray data = ReadAll(m_path);
        // Each default Cyrillic message must appear as windows-1251 bytes. The source literals are
        // UTF-8, so they are re-encoded before the search.
        for (const char *text : {"Доступ запрещен!", "Неизвестная карта!", "Подождите пожалуйста!", "Ошибка проверки!"})
            QVERIFY2(data.contains(Platform::EncodeWindows1251(QString::fromUtf8(text), false)), text);
        QVERIFY(!data.contains(QByteArray("Доступ")));     // not UTF-8
        QVERIFY(!data.contains(QByteArray("&#")));         // not as references

        auto &messages = cfg_AccessSystem::AccessSystemSettings.SUD_Server.Messages;
        // Overwriting the messages shows that loading replaces them with what the file holds,
        // which here equals the defaults.
        messages = {"a", "b", "c", "d"};
        QVERIFY2(cfg_AccessSystem::LoadConfig(m_path, &err), qPrintable(err));
        QVERIFY(messages == TSudMessagesSettings());
        QCOMPARE(messages.Access_Deined, QString::fromUtf8("Доступ запрещен!"));
    }

    // Covers zero, the largest int and a negative id, so the masking must round-trip the full
    // signed range.
    void lastUserStoredMasked_data()
    {
        QTest::addColumn<int>("id");
        QTest::newRow("ordinary") << 1042;
        QTest::newRow("none") << 0;
        QTest::newRow("largest") << std::numeric_limits<int>::max();
        QTest::newRow("negative") << -7;
    }
    void lastUserStoredMasked()
    {
        QFETCH(int, id);
        cfg_Editor::LastUserID = id;
        QString err;
        QVERIFY2(cfg_Editor::SaveLastUser(m_path, &err), qPrintable(err));
        const QDomElement options = FindChild(FindChild(Root(m_path), kEditor), "Options");
        QVERIFY(options.hasAttribute("Last_User"));
        // The stored attribute must not be the plain decimal id.
        QVERIFY(options.attribute("Last_User") != QString::number(id));
        // A value different from every row's id, so equality after loading proves the id was read
        // from the file.
        cfg_Editor::LastUserID = 999;
        QVERIFY2(cfg_Editor::LoadLastUser(m_path, &err), qPrintable(err));
        QCOMPARE(cfg_Editor::LastUserID, id);
    }

    void lastUserUnreadableGivesNone_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("ok");
        // A missing section or attribute returns true, a non-numeric value returns false, and in
        // all three rows the user id ends up 0.
        QTest::newRow("no section") << QByteArray("<XML/>") << true;
        QTest::newRow("no attribute") << QByteArray("<XML><CARD_SYSTEM_Editor><Options/></CARD_SYSTEM_Editor></XML>")
                                      << true;
        QTest::newRow("not a number")
            << QByteArray("<XML><CARD_SYSTEM_Editor><Options Last_User=\"x\"/></CARD_SYSTEM_Editor></XML>") << false;
    }
    void lastUserUnreadableGivesNone()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, ok);
        WriteAll(m_path, file);
        // Seeding 77 makes the reset to 0 visible in every row.
        cfg_Editor::LastUserID = 77;
        QCOMPARE(cfg_Editor::LoadLastUser(m_path, nullptr), ok);
        QCOMPARE(cfg_Editor::LastUserID, 0);
    }

    void scriptEditorOptionsPartialFile()
    {
        // Only the right margin and the third colour element are present in the file.
        WriteAll(m_path, "<XML><CARD_SYSTEM_Editor><Script_Editor>"
                         "<Params SCE_RightMarginPos=\"120\"/>"
                         "<Colors_3 FG=\"255\" FS=\"31\"/>"
                         "</Script_Editor></CARD_SYSTEM_Editor></XML>");
        auto &o = cfg_Editor::ScriptEditorOptions;
        o.SCE_GutterWidth = 55;
        // The dark colours are set beforehand, yet the expected result starts from the light set.
        // Loading therefore rebuilds the colours from the light defaults before applying file
        // entries.
        o.Colors = cfg_Editor::DarkScriptColors();
        QString err;
        QVERIFY2(cfg_Editor::LoadScriptEditorOptions(m_path, kEditor, &err), qPrintable(err));
        QCOMPARE(o.SCE_RightMarginPos, 120);
        QCOMPARE(o.SCE_GutterWidth, 55); // absent: kept
        // Colors_3 lands in array index 2, because element numbers start at 1. FS 31 keeps only
        // its four low bits: 31 & 15 = 15.
        TScriptColors expected = cfg_Editor::LightScriptColors();
        expected[2].FG = 255;
        expected[2].FS = 15; // low four bits only
        QVERIFY(o.Colors == expected);
    }

    // Colours are Windows colour values, blue in the high byte.
    void scriptColoursKeepWindowsColourValues()
    {
        const TScriptColors light = cfg_Editor::LightScriptColors();
        QCOMPARE(light[1].FG, 0x800000); // Comment, #000080
        QCOMPARE(light[1].FS, kScriptFontItalic);
        QCOMPARE(cfg_Editor::DarkScriptColors()[11].BG, 0x808000); // Search match on #008080
        // Element numbers run from 1 to 20, so number n names array entry n - 1. Numbers 0 and 21
        // give empty names.
        QCOMPARE(cfg_Editor::ScriptColorElementName(2), QString("Comment"));
        QCOMPARE(cfg_Editor::ScriptColorElementName(20), QString("Char"));
        QVERIFY(cfg_Editor::ScriptColorElementName(0).isEmpty());
        QVERIFY(cfg_Editor::ScriptColorElementName(21).isEmpty());

        QString err;
        QVERIFY2(cfg_Editor::SaveScriptEditorOptions(m_path, kEditor, &err), qPrintable(err));
        const QDomElement editor = FindChild(FindChild(Root(m_path), kEditor), "Script_Editor");
        // The saved FG attribute is the decimal form of the raw colour value, with no byte
        // reordering.
        QCOMPARE(FindChild(editor, "Colors_2").attribute("FG"), QString::number(0x800000));
        // The highest-numbered element, Colors_20, is written, so the whole colour table is saved.
        QVERIFY(!FindChild(editor, "Colors_20").isNull());
    }

private:
    // Positional initializer whose values all differ from the defaults and from the file rows
    // above.
    static TSmtpClientSettings CurrentSmtp()
    {
        return {"cur.smtp", 2525, true, "cur-login", "cur-pw", "/cur/att", "cur@sender"};
    }
    static TSmsClientSettings CurrentSms()
    {
        return {"cur.sms", "cur-login", "cur-pw", "cur-sender", "reg", "pass", "change"};
    }
};

// Runs the tests without creating a GUI application. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TstCfgUnits)
#include "tst_cfg_units.moc"
