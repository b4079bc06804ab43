/*
 * Exercises the XmlConfig helpers and the cfg_Authorization load and save built on them, each test
 * working on a Config.xml inside its own temporary folder. Saving writes a windows-1251 document
 * with owner-only permissions and keeps whatever else the file held. Loading reports malformed
 * files and bad values without losing the values that could be read. The tests also cover the
 * value parsers, text scrambling, and two processes updating one file at once. All tests share the
 * global cfg_Authorization::AuthorizationSettings, so init() resets it before every test function.
 */
#include "PlatformUtils.h"
#include "XmlConfig.h"
#include "cfg_Authorization.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace XmlConfig;

namespace {

// Returns whatever Platform::ReadFileBytes put into data, so a missing file gives an empty array
// rather than a failure.
QByteArray ReadAll(const QString &path)
{
    QByteArray data;
    Platform::ReadFileBytes(path, data, nullptr);
    return data;
}

// QVERIFY returns from this void helper on failure, so a file that cannot be opened is reported
// there and nothing is written.
void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

class TstXmlConfig : public QObject
{
    Q_OBJECT
private slots:
    // Qt runs init() before each test function, so a settings change left by one test never
    // reaches the next.
    void init() { cfg_Authorization::AuthorizationSettings = TAuthorizationSettings(); }

    // A first save with no existing file must create the declaration, an XML root and a file that
    // only its owner can read and write.
    void newFileHasDeclarationAndRoot()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        QString err;
        QVERIFY2(cfg_Authorization::SaveConfig(path, &err), qPrintable(err));
        const QByteArray data = ReadAll(path);
        QVERIFY(data.startsWith("<?xml version=\"1.0\" encoding=\"windows-1251\"?>"));
        QDomDocument doc;
        QCOMPARE(LoadDocument(path, doc, &err), TLoadResult::Loaded);
        QCOMPARE(doc.documentElement().tagName(), QString("XML"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Only the permission bits are compared; 0600 is read and write for the owner and nothing
        // for group or others.
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }

    void missingFileKeepsValues()
    {
        auto &s = cfg_Authorization::AuthorizationSettings;
        s.Object_ID = 77;
        QString err;
        // A missing file counts as a successful load that leaves every setting as it was.
        QVERIFY(cfg_Authorization::LoadConfig("/nonexistent/Config.xml", &err));
        QCOMPARE(s.Object_ID, 77);
        // 9191 is the port the freshly reset settings carry, which shows the absent file changed
        // no defaults.
        QCOMPARE(s.Auth_Server_Port, quint16(9191));
    }

    // A load followed by a save must keep the root's name, sections the code does not know,
    // attributes it does not read and the order of elements, and change only the values it owns.
    void foreignSectionsAndUnknownAttributesSurvive()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        WriteAll(path, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                       "<Settings><Foreign a=\"1\"><Deep b=\"2\"/></Foreign>"
                       "<Authorization Extra=\"x\" Object_ID=\"5\"/></Settings>");
        auto &s = cfg_Authorization::AuthorizationSettings;
        QString err;
        QVERIFY(cfg_Authorization::LoadConfig(path, &err));
        QCOMPARE(s.Object_ID, 5);
        s.Object_ID = 6;
        QVERIFY(cfg_Authorization::SaveConfig(path, &err));
        QDomDocument doc;
        QCOMPARE(LoadDocument(path, doc, &err), TLoadResult::Loaded);
        const QDomElement root = doc.documentElement();
        QCOMPARE(root.tagName(), QString("Settings")); // root name kept
        QCOMPARE(FindChild(FindChild(root, "Foreign"), "Deep").attribute("b"), QString("2"));
        const QDomElement auth = FindChild(root, "Authorization");
        QCOMPARE(auth.attribute("Extra"), QString("x"));
        QCOMPARE(auth.attribute("Object_ID"), QString("6"));
        QCOMPARE(root.firstChildElement().tagName(), QString("Foreign")); // order kept
    }

    void cyrillicStoredInWindows1251()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        const QString address = QString::fromUtf8("сервер-Ёлка");
        cfg_Authorization::AuthorizationSettings.Auth_Server_Address = address;
        QString err;
        QVERIFY(cfg_Authorization::SaveConfig(path, &err));
        const QByteArray data = ReadAll(path);
        // The raw bytes are checked, so the text must be stored in the single-byte code page and
        // not as UTF-8.
        QVERIFY(data.contains("\xF1\xE5\xF0\xE2\xE5\xF0-\xA8\xEB\xEA\xE0"));
        // Resetting before the reload shows the address comes back from the file and not from
        // memory.
        cfg_Authorization::AuthorizationSettings = TAuthorizationSettings();
        QVERIFY(cfg_Authorization::LoadConfig(path, &err));
        QCOMPARE(cfg_Authorization::AuthorizationSettings.Auth_Server_Address, address);
    }

    // The text holds a character windows-1251 cannot encode and the sequence "]]>" that cannot
    // appear inside a CDATA section, and both must come back unchanged from an attribute and from
    // element text.
    void charactersOutsideCodePageSurvive()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        const QString text = QString::fromUtf8("a\u4E2D]]>b");
        QString err;
        // UpdateDocument hands the lambda the document's root and saves only when it returns true;
        // any error text goes to err.
        QVERIFY(UpdateDocument(path, [&](QDomElement &root, QString *) {
            SetText(FindOrAddChild(root, "S"), "A", text);
            SetCDataText(FindOrAddChild(root, "C"), text);
            SetCDataText(FindOrAddChild(root, "D"), QString::fromUtf8("Отчёт <b>")); // stays CDATA
            return true;
        }, &err));
        QDomDocument doc;
        QCOMPARE(LoadDocument(path, doc, &err), TLoadResult::Loaded);
        QCOMPARE(FindChild(doc.documentElement(), "S").attribute("A"), text);
        QCOMPARE(ElementText(FindChild(doc.documentElement(), "C")), text);
        QVERIFY(FindChild(doc.documentElement(), "D").firstChild().isCDATASection());
        QCOMPARE(ElementText(FindChild(doc.documentElement(), "D")), QString::fromUtf8("Отчёт <b>"));
    }

    // A file declared as UTF-8 must be read by its own declaration and then saved in windows-1251
    // without losing its Cyrillic text.
    void utf8DeclaredFileIsRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        WriteAll(path, QString::fromUtf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?><XML><Authorization "
                                         "Auth_Server_Address=\"хост\"/></XML>").toUtf8());
        QString err;
        QVERIFY(cfg_Authorization::LoadConfig(path, &err));
        QCOMPARE(cfg_Authorization::AuthorizationSettings.Auth_Server_Address, QString::fromUtf8("хост"));
        QVERIFY(cfg_Authorization::SaveConfig(path, &err)); // rewritten as windows-1251
        QVERIFY(ReadAll(path).contains("encoding=\"windows-1251\""));
        cfg_Authorization::AuthorizationSettings = TAuthorizationSettings();
        QVERIFY(cfg_Authorization::LoadConfig(path, &err));
        QCOMPARE(cfg_Authorization::AuthorizationSettings.Auth_Server_Address, QString::fromUtf8("хост"));
    }

    // The closing tag lacks its ">", so the file is not well-formed.
    void malformedFileIsReportedAndNeverOverwritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        const QByteArray broken = "<XML><Authorization Object_ID=\"5\"></XML";
        WriteAll(path, broken);
        auto &s = cfg_Authorization::AuthorizationSettings;
        s.Object_ID = 3;
        QString err;
        // The load fails, names the path and says the file is not well-formed, and it sets none of
        // the values, so Object_ID keeps 3 and not the file's 5.
        QVERIFY(!cfg_Authorization::LoadConfig(path, &err));
        QVERIFY2(err.contains(path) && err.contains("well-formed"), qPrintable(err));
        QCOMPARE(s.Object_ID, 3);
        err.clear();
        // Saving over a file that cannot be parsed is refused, and the file's bytes must stay
        // exactly as written.
        QVERIFY(!cfg_Authorization::SaveConfig(path, &err));
        QVERIFY(err.contains("unchanged"));
        QCOMPARE(ReadAll(path), broken);
    }

    void emptyFileIsStartedAfresh()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        // A file holding only white space counts as empty, so saving starts a new document instead
        // of refusing it as malformed.
        WriteAll(path, "  \n");
        QString err;
        QVERIFY2(cfg_Authorization::SaveConfig(path, &err), qPrintable(err));
        QVERIFY(ReadAll(path).contains("<Authorization"));
    }

    // Each bad attribute makes the load fail and is named in the error, while the good attributes
    // in the same element are still applied.
    void badValuesAreReportedOthersRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        WriteAll(path, "<XML><Authorization Global_Connection_Enabled=\"maybe\" Object_ID=\"12\" "
                       "Auth_Server_Port=\"70000\" Auth_Server_Address=\"h\"/></XML>");
        auto &s = cfg_Authorization::AuthorizationSettings;
        QString err;
        QVERIFY(!cfg_Authorization::LoadConfig(path, &err));
        QVERIFY(err.contains("Global_Connection_Enabled") && err.contains("Auth_Server_Port") && err.contains(path));
        QCOMPARE(s.Object_ID, 12);
        QCOMPARE(s.Auth_Server_Address, QString("h"));
        QCOMPARE(s.Global_Connection_Enabled, false);
        // 70000 is above 65535, the largest quint16, so the port is rejected and keeps its default
        // 9191; "maybe" is no boolean, so Global_Connection_Enabled stays false.
        QCOMPARE(s.Auth_Server_Port, quint16(9191));
    }

    // Each row gives a text and the expected results of ParseConfigInt and ParseConfigBool; the
    // boolean parser accepts any integer, with nonzero as true, and also True or False in any
    // letter case.
    void valueConversions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("intOk");
        QTest::addColumn<int>("intValue");
        QTest::addColumn<bool>("boolOk");
        QTest::addColumn<bool>("boolValue");
        QTest::newRow("one") << "1" << true << 1 << true << true;
        QTest::newRow("zero") << "0" << true << 0 << true << false;
        QTest::newRow("negative") << "-7" << true << -7 << true << true;
        QTest::newRow("spaces") << " 42 " << true << 42 << true << true;
        // Both "$" and "0x" prefixes mean hexadecimal: $1F is 31 and 0x10 is 16.
        QTest::newRow("hex$") << "$1F" << true << 31 << true << true;
        QTest::newRow("hex0x") << "0x10" << true << 16 << true << true;
        QTest::newRow("true") << "True" << false << 0 << true << true;
        QTest::newRow("false") << "FALSE" << false << 0 << true << false;
        QTest::newRow("empty") << "" << false << 0 << false << false;
        QTest::newRow("word") << "abc" << false << 0 << false << false;
        // 4294967296 is 2^32, one past the unsigned 32-bit range, so it is refused as an integer
        // and as a boolean.
        QTest::newRow("overflow") << "4294967296" << false << 0 << false << false;
    }
    void valueConversions()
    {
        QFETCH(QString, text);
        QFETCH(bool, intOk);
        QFETCH(int, intValue);
        QFETCH(bool, boolOk);
        QFETCH(bool, boolValue);
        // The -99 sentinel shows that a failed parse leaves the output untouched.
        int i = -99;
        QCOMPARE(ParseConfigInt(text, i), intOk);
        QCOMPARE(i, intOk ? intValue : -99);
        bool b = false;
        QCOMPARE(ParseConfigBool(text, b), boolOk);
        if (boolOk)
            QCOMPARE(b, boolValue);
    }

    void scramble()
    {
        const QString secret = QString::fromUtf8("Пароль-secret-0123456789-0123456789-0123456789");
        const QString a = ScrambleText(secret);
        const QString b = ScrambleText(secret);
        // Two scrambles of the same text differ, so each call adds something random, yet both must
        // unscramble to the same secret.
        QVERIFY(a != b);
        QVERIFY(a.contains("\r\n")); // 92 bytes: Base64 broken into lines
        QCOMPARE(UnscrambleText(a), secret);
        QCOMPARE(UnscrambleText(b), secret);
        // An empty string maps to an empty string in both directions.
        QCOMPARE(UnscrambleText(QString()), QString());
        QCOMPARE(ScrambleText(QString()), QString());
        // An odd last byte is ignored.
        QCOMPARE(UnscrambleText(QString::fromLatin1(QByteArray("\x41\x00\x42", 3).toBase64())), QString("A"));
    }

    // Two programs saving at once: every change of both survives.
    void concurrentSavesLoseNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        constexpr int kRounds = 40;
        // Each round is a separate read, modify and write of the file, adding attribute N<i> to
        // this process's own section.
        auto work = [&](const QString &section) {
            for (int i = 0; i < kRounds; ++i) {
                QString err;
                const bool ok = UpdateDocument(path, [&](QDomElement &root, QString *) {
                    QDomElement e = FindOrAddChild(root, section);
                    SetInt(e, QString("N%1").arg(i), i);
                    return true;
                }, &err);
                if (!ok)
                    return false;
            }
            return true;
        };
        // After fork the parent and the child update the same file at the same time, each in its
        // own section.
        const pid_t child = ::fork();
        // _exit ends the child without running the test framework's teardown or exit handlers, and
        // the exit code reports whether every update succeeded.
        if (child == 0)
            ::_exit(work("Child") ? 0 : 1);
        QVERIFY(work("Parent"));
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QDomDocument doc;
        QString err;
        QCOMPARE(LoadDocument(path, doc, &err), TLoadResult::Loaded);
        // Each section must hold all 40 attributes N0 to N39; any update lost to the other
        // process's write would leave fewer.
        for (const char *s : {"Child", "Parent"})
            QCOMPARE(FindChild(doc.documentElement(), s).attributes().count(), kRounds);
    }
};

QTEST_GUILESS_MAIN(TstXmlConfig)
#include "tst_xmlconfig.moc"
