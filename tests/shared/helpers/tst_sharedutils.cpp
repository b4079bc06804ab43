/*
 * Table-driven tests of the shared utilities: install root from a program path, folder delimiters,
 * bit-flag helpers, list lookups, machine names, field-type name tables, owner and operation code
 * texts and their parser, variant and string conversions with defaults, ISO dates, capitalisation,
 * password digests and the translation hook. Most cases call pure functions and compare results.
 * installRootOverride and translationHook change global settings and reset them at their end, so
 * other slots see the defaults.
 */
#include "Localization.h"
#include "SharedUtils.h"

#include <QCryptographicHash>
#include <QTest>

class TstSharedUtils : public QObject
{
    Q_OBJECT
private slots:
    // The expected root is the folder above the one holding the program, with a trailing slash,
    // and never above /: "/Bin/velmora" and "/velmora" both give "/". An empty path gives an empty
    // root.
    void installRoot_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("root");
        QTest::newRow("bin below root") << "/opt/cards/Bin/velmora" << "/opt/cards/";
        QTest::newRow("build tree") << "/w/build/dist/Bin/cs_server" << "/w/build/dist/";
        QTest::newRow("one level below /") << "/Bin/velmora" << "/";
        QTest::newRow("in /") << "/velmora" << "/";
        QTest::newRow("unknown") << "" << "";
    }
    void installRoot()
    {
        QFETCH(QString, program);
        QFETCH(QString, root);
        QCOMPARE(InstallRootOf(program), root);
    }
    void installRootOverride()
    {
        // SetInstallRoot appends the missing slash; an empty override falls back to the root
        // derived from the running executable.
        QVERIFY(InstallRoot().endsWith('/'));
        SetInstallRoot("/tmp/root");
        QCOMPARE(InstallRoot(), QString("/tmp/root/"));
        SetInstallRoot(QString());
        QCOMPARE(InstallRoot(), InstallRootOf(QCoreApplication::applicationFilePath()));
    }
    void addFolderDelimiter()
    {
        // An empty path stays empty rather than becoming "/".
        QCOMPARE(AddFolderDelimiter(""), QString(""));
        QCOMPARE(AddFolderDelimiter("/a/"), QString("/a/"));
        QCOMPARE(AddFolderDelimiter("/a"), QString("/a/"));
    }
    void flags()
    {
        // HasFlags needs every mask bit: 0b1110 holds both bits of 0b0110 but 0b1010 lacks one,
        // and an empty mask always passes. SetFlags sets the bits for 1, clears them for 0 and
        // leaves the value unchanged for 2.
        QVERIFY(HasFlags(0b1110, 0b0110));
        QVERIFY(!HasFlags(0b1010, 0b0110));
        QVERIFY(HasFlags(5, 0));
        quint64 v = 0b1010;
        SetFlags(v, 0b0110, 1);
        QCOMPARE(v, quint64(0b1110));
        SetFlags(v, 0b0011, 0);
        QCOMPARE(v, quint64(0b1100));
        SetFlags(v, 0b0011, 2);
        QCOMPARE(v, quint64(0b1100));
    }
    void lists()
    {
        // Returns the first match, so "b" wins over "c" for 7; no match or a null list gives -1.
        const TStringObjectList list{{"a", 5}, {"b", 7}, {"c", 7}};
        QCOMPARE(IndexOfObject(&list, 7), 1);
        QCOMPARE(IndexOfObject(&list, 8), -1);
        QCOMPARE(IndexOfObject(nullptr, 5), -1);
        QVERIFY(VarInArray({1, "x", 3.5}, QVariant("x")));
        QVERIFY(!VarInArray({1, 2}, QVariant(5)));
    }
    void names()
    {
        // These depend on the machine; the IP address may be empty, otherwise it must have four
        // dotted parts.
        QVERIFY(!GetComputerNameText().isEmpty());
        QVERIFY(!GetWindowsUserName().isEmpty());
        const QString ip = GetLocalIPAddress();
        QVERIFY(ip.isEmpty() || ip.count('.') == 3);
    }
    void fieldTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        // Names match with or without the "ft" prefix, and "Int64" is another name for the same
        // type as "Largeint". Unknown, empty and lower-case "float" all give 0.
        QTest::newRow("with prefix") << "ftInteger" << 3;
        QTest::newRow("without prefix") << "Integer" << 3;
        QTest::newRow("largeint") << "ftLargeint" << 25;
        QTest::newRow("int64 alias") << "ftInt64" << 25;
        QTest::newRow("int64 alias bare") << "Int64" << 25;
        QTest::newRow("last") << "FMTBcd" << 37;
        QTest::newRow("lower f kept as is") << "float" << 0;
        QTest::newRow("unknown") << "Whatever" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void fieldTypes()
    {
        QFETCH(QString, name);
        QFETCH(int, type);
        QCOMPARE(FieldTypeByName(name), type);
    }
    void fieldTypeNamesRoundTrip()
    {
        // Every index below kFieldTypeCount must survive name and back; index 38 has no name.
        for (int t = 0; t < kFieldTypeCount; ++t)
            QCOMPARE(FieldTypeByName(FieldTypeName(t)), t);
        QCOMPARE(FieldTypeName(5), QString("ftBoolean"));
        QCOMPARE(FieldTypeName(38), QString());
    }
    void keyTexts()
    {
        // Pads with leading zeros to the width but never cuts a longer number.
        QCOMPARE(IntToStrPadded(42, 5), QString("00042"));
        QCOMPARE(IntToStrPadded(123456, 3), QString("123456"));
        // The number is split at kKeyPrefixBase: the quotient becomes a three-digit prefix after
        // "C" and the remainder at least seven digits, so 12 * base + 345 gives "C012.0000345"; a
        // 13-digit remainder is printed whole.
        QCOMPARE(FormatOwnerNumber(12 * kKeyPrefixBase + 345), QString("C012.0000345"));
        QCOMPARE(FormatOwnerNumber(5 * kKeyPrefixBase + 1234567890123LL), QString("C005.1234567890123"));
        // Fields are a (two digits or more), b (five), the key's remainder (eight or more) and its
        // prefix (four) last: 7 * base + 99 with 3 and 42 gives "03.00042.00000099.0007".
        QCOMPARE(FormatOperationCode(3, 42, 7 * kKeyPrefixBase + 99), QString("03.00042.00000099.0007"));
        QCOMPARE(FormatOperationCode(123, 1, 1234567890123LL), QString("123.00001.1234567890123.0000"));
    }
    void parseOperationCode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<qint64>("key");
        // Three or four dot-separated parts are accepted, with blanks around them; the key is
        // rebuilt as prefix * base + remainder, prefix 0 when only three parts are given. Zero a,
        // letters, a wrong part count or an oversized prefix fail. Every row replaces the -1 start
        // values, so outputs are written even on failure, e.g. "0.2.3" returns false with a = 0, b
        // = 2, key = 3.
        QTest::newRow("four parts") << "03.00042.00000099.0007" << true << 3 << 42 << 7 * kKeyPrefixBase + 99;
        QTest::newRow("three parts") << "1.2.345" << true << 1 << 2 << qint64(345);
        QTest::newRow("blanks") << " 1 . 2 . 3 . 1 " << true << 1 << 2 << kKeyPrefixBase + 3;
        QTest::newRow("zero a") << "0.2.3" << false << 0 << 2 << qint64(3);
        QTest::newRow("letters") << "x.2.y" << false << 0 << 2 << qint64(0);
        QTest::newRow("two parts") << "1.2" << false << 1 << 2 << qint64(0);
        QTest::newRow("extra dot") << "1.2.3.4.5" << false << 1 << 2 << qint64(0);
        QTest::newRow("empty") << "" << false << 0 << 0 << qint64(0);
        QTest::newRow("huge prefix") << "1.2.3.99999999" << false << 1 << 2 << qint64(0);
    }
    void parseOperationCode()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        int a = -1, b = -1;
        qint64 key = -1;
        QCOMPARE(ParseOperationCode(text, a, b, key), ok);
        QTEST(a, "a");
        QTEST(b, "b");
        QTEST(key, "key");
    }
    void operationCodeRoundTrip()
    {
        int a = 0, b = 0;
        qint64 key = 0;
        // A 13-digit remainder with prefix 123 must survive formatting and parsing unchanged.
        const qint64 k = 123 * kKeyPrefixBase + 9876543210123LL;
        QVERIFY(ParseOperationCode(FormatOperationCode(7, 65000, k), a, b, key));
        QCOMPARE(a, 7);
        QCOMPARE(b, 65000);
        QCOMPARE(key, k);
    }
    void variantConversions()
    {
        // Strings are parsed as integers, so 2^53 + 1 stays exact where a double would lose it;
        // blanks are trimmed, doubles are rounded (2.6 gives 3) and unparsable or out-of-range
        // values give the default. VarToIntDef also falls back when the value does not fit an int,
        // and true gives 1. Dates come from date-times or ISO strings; junk and integers give the
        // default.
        QCOMPARE(VarToInt64Def(QVariant("9007199254740993"), 0), 9007199254740993LL); // exact beyond doubles
        QCOMPARE(VarToInt64Def(QVariant(" 12 "), 0), 12LL);
        QCOMPARE(VarToInt64Def(QVariant("abc"), -1), -1LL);
        QCOMPARE(VarToInt64Def(QVariant(), -2), -2LL);
        QCOMPARE(VarToInt64Def(QVariant(2.6), 0), 3LL);
        QCOMPARE(VarToInt64Def(QVariant(1e30), 4), 4LL);
        QCOMPARE(VarToIntDef(QVariant(qint64(1) << 40), 9), 9);
        QCOMPARE(VarToIntDef(QVariant(true), 0), 1);
        QCOMPARE(VarToDateDef(QVariant(QDateTime(QDate(2024, 2, 29), QTime(13, 5))), QDate()), QDate(2024, 2, 29));
        QCOMPARE(VarToDateDef(QVariant("2024-02-29T10:00:00"), QDate()), QDate(2024, 2, 29));
        QCOMPARE(VarToDateDef(QVariant("junk"), QDate(2000, 1, 1)), QDate(2000, 1, 1));
        QCOMPARE(VarToDateDef(QVariant(5), QDate(2000, 1, 1)), QDate(2000, 1, 1));
    }
    void floatAnySeparator_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        // Either "." or "," is taken as the decimal separator after trimming; trailing junk, an
        // empty text or both separators together give the default.
        QTest::newRow("dot") << "1.5" << 1.5;
        QTest::newRow("comma") << "1,5" << 1.5;
        QTest::newRow("negative") << " -2,25 " << -2.25;
        QTest::newRow("junk") << "1.5x" << -1.0;
        QTest::newRow("empty") << "" << -1.0;
        QTest::newRow("two separators") << "1,000.5" << -1.0;
    }
    void floatAnySeparator()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(StrToFloatAnySep(text, -1.0), value);
    }
    void isoDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("value");
        const QDateTime def(QDate(1999, 1, 1), QTime(0, 0));
        // Date and time may be joined by "T" or a blank; a date alone means midnight. Impossible
        // days or hours, other separators and an empty text give the default.
        QTest::newRow("T") << "2024-03-05T07:08:09" << QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9));
        QTest::newRow("blank") << "2024-03-05 07:08:09" << QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9));
        QTest::newRow("date only") << " 2024-03-05 " << QDateTime(QDate(2024, 3, 5), QTime(0, 0));
        QTest::newRow("bad day") << "2024-02-30" << def;
        QTest::newRow("bad time") << "2024-02-03T25:00:00" << def;
        QTest::newRow("slashes") << "2024/02/03" << def;
        QTest::newRow("empty") << "" << def;
    }
    void isoDates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, value);
        QCOMPARE(StrToDateTimeISO(text, QDateTime(QDate(1999, 1, 1), QTime(0, 0))), value);
    }
    void isoParts()
    {
        // Only ISO forms are read: "31.12.2024" and "24:00:00" give the defaults.
        QCOMPARE(StrToDateISO("2024-12-31", QDate()), QDate(2024, 12, 31));
        QCOMPARE(StrToDateISO("31.12.2024", QDate(1, 1, 1)), QDate(1, 1, 1));
        QCOMPARE(StrToTimeISO("23:59:58", QTime()), QTime(23, 59, 58));
        QCOMPARE(StrToTimeISO("24:00:00", QTime(1, 2)), QTime(1, 2));
        QCOMPARE(StrToTimeISO("", QTime(1, 2)), QTime(1, 2));
    }
    void capitalize()
    {
        // Only the first character is upper-cased, Cyrillic included; the rest keeps its case, so
        // "aBC" becomes "ABC".
        QCOMPARE(CapitalizeFirst(QString::fromUtf8("иван иванов")), QString::fromUtf8("Иван иванов"));
        QCOMPARE(CapitalizeFirst(""), QString(""));
        QCOMPARE(CapitalizeFirst("aBC"), QString("ABC"));
    }
    void passwordDigest()
    {
        // The result is the MD5 of the text's bytes in upper-case hex, as the Cyrillic case checks
        // against QCryptographicHash.
        QCOMPARE(PasswordDigest("abc"), QString("90DAD17FCFF9DC007EECF3757E79146E"));
        QCOMPARE(PasswordDigest(""), QString("D495655882F9D46F63A4F23FEACB0C09"));
        // Cyrillic is digested as its Windows-1251 bytes: one byte a letter.
        QCOMPARE(PasswordDigest(QString::fromUtf8("я")),
                 QString::fromLatin1(QCryptographicHash::hash("\xFF", QCryptographicHash::Md5).toHex().toUpper()));
    }

    void translationHook()
    {
        QCOMPARE(TranslateText("Save"), QString("Save"));
        // The installed translator wraps each text, but an empty text stays empty; passing nullptr
        // restores texts unchanged.
        SetTextTranslator([](const QString &t) { return QStringLiteral("[") + t + QStringLiteral("]"); });
        QCOMPARE(TranslateText("Save"), QString("[Save]"));
        QCOMPARE(TranslateText(""), QString(""));
        SetTextTranslator(nullptr);
        QCOMPARE(TranslateText(QString::fromUtf8("Сохранить")), QString::fromUtf8("Сохранить"));
    }
};

QTEST_GUILESS_MAIN(TstSharedUtils)
#include "tst_sharedutils.moc"
