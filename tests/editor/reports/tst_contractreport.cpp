// Contract templates: fields, variables and repeating sections filled from
// the holder data, fields that name nothing, templates that are not ours,
// prepared documents that keep their text and copies laid out in a PDF.

#include "ContractReport.h"

#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds a row with values only and no nested lists.
TReportRow Row(const QVariantMap &values) { return TReportRow{values, {}}; }

// The data is built to exercise the preparation rules. LName carries an apostrophe and markup to
// check escaping, FullName is long to check it is not cut, and ZIPs are text, one with a leading
// zero. Only the first person in Peoples has Cards.
THolderData Data()
{
    THolderData d;
    d.Holder.Values = {{"PeopleID", "42"},
                       {"Login", "C000.0000042"},
                       {"LName", "O'Neil <b>"},
                       {"FullName", "A name longer than sixty characters, kept whole as the holder wrote it down"},
                       {"Birthday", QDate(1990, 2, 3)}};
    d.Holder.Lists["Addresses"] = {Row({{"ZIP", "00123"}, {"City", "North"}}),
                                   Row({{"ZIP", "SW1A 1AA"}, {"City", "South"}})};
    TReportRow person = Row({{"FullName", "Kin One"}});
    person.Lists["Cards"] = {Row({{"CardCode", "111"}}), Row({{"CardCode", "222"}})};
    d.Holder.Lists["Peoples"] = {person, Row({{"FullName", "Kin Two"}})};
    return d;
}

// Every call uses Data() with the single variable ContractName = "No. 7". Warnings are copied out
// only when a list is passed.
QString Prepared(const QString &html, QStringList *warnings = nullptr)
{
    const TPreparedContract doc = PrepareContract(TContractTemplate{html}, Data(), {{"ContractName", "No. 7"}});
    if (warnings)
        *warnings = doc.Warnings;
    return doc.Html;
}

// Runs the external command with "-" so the text comes on stdout. If the command cannot start or
// does not finish within 30 s, the output may be empty, and the copy count then fails.
QString PdfText(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {file, QStringLiteral("-")});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TstContractReport : public QObject
{
    Q_OBJECT

private slots:
    // The rows show the rules at work. Holder names ignore case, and FR_DBHolder reads the same
    // values. A date prints as dd.MM.yyyy. PeopleCards inside Peoples reads the current person's
    // Cards, so "Kin Two" prints none. A name that names nothing prints empty and is warned once.
    // A Begin without an End warns. Bracketed text not shaped like a name is left as it is.
    void prepare_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("warnings");
        QTest::newRow("holder fields and a variable, escaped")
            << "[Variable ContractName]: [Holder.LName] [FR_DBHolder.Login] [holder.birthday]"
            << "No. 7: O'Neil &lt;b&gt; C000.0000042 03.02.1990" << QStringList();
        QTest::newRow("names kept whole")
            << "[Holder.FullName]"
            << "A name longer than sixty characters, kept whole as the holder wrote it down" << QStringList();
        QTest::newRow("a section repeats, ZIP as text")
            << "<p>[Begin Addresses]</p><p>[Addresses.ZIP] [Addresses.City]</p><p>[End Addresses]</p>"
            << "<p>00123 North</p><p>SW1A 1AA South</p>" << QStringList();
        QTest::newRow("a section inside a person's section")
            << "[Begin Peoples]([Peoples.FullName]:[Begin PeopleCards] [PeopleCards.CardCode][End PeopleCards])[End "
               "Peoples]"
            << "(Kin One: 111 222)(Kin Two:)" << QStringList();
        QTest::newRow("a list outside its section reads its first row") << "[Addresses.City]"
                                                                        << "North" << QStringList();
        QTest::newRow("an empty list prints nothing") << "a[Begin Documents]x[End Documents]b"
                                                      << "ab" << QStringList();
        QTest::newRow("names that name nothing print empty, listed once")
            << "[Holder.Nope][Holder.Nope][Nothing.Login][Variable Missing][Begin Nowhere]x[End Nowhere]|"
            << "|" << QStringList{"[Holder.Nope]", "[Nothing.Login]", "[Variable Missing]", "[Begin Nowhere]"};
        QTest::newRow("a section never ended") << "[Begin Addresses][Addresses.ZIP]"
                                               << "00123" << QStringList{"[Begin Addresses]"};
        QTest::newRow("plain brackets stay") << "[1] [a b] [x.]"
                                             << "[1] [a b] [x.]" << QStringList();
    }

    void prepare()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QFETCH(QStringList, warnings);
        QStringList shown;
        QCOMPARE(Prepared(html, &shown), expected);
        // The warnings are compared as an ordered list, so they must follow the first appearance
        // of each name in the template.
        QCOMPARE(shown, warnings);
    }

    // Only our own templates load; anything else is an empty template and a message.
    void loadTemplate_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("loads");
        // The template Html contains a bare "&", so the "ours" row checks that saving and loading
        // keep it as written.
        TContractTemplate ok{QStringLiteral("<p>[Holder.Login] & more</p>")};
        const QByteArray saved = ok.Save();
        QTest::newRow("ours") << saved << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("binary") << QByteArray("\x00\x01\x02garbage", 10) << false;
        QTest::newRow("cut short") << saved.left(saved.size() / 2) << false;
        QTest::newRow("a prepared document") << TPreparedContract{QStringLiteral("x"), {}}.Save() << false;
        QTest::newRow("another XML") << QByteArray("<Report><Body>x</Body></Report>") << false;
        // A root and body of the right shape but with format="2" is still refused.
        QTest::newRow("a later format") << QByteArray(
            "<ContractTemplate format=\"2\"><Body>x</Body></ContractTemplate>")
                                        << false;
    }

    void loadTemplate()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, loads);
        // The template starts non-empty, so the failing rows prove that Load clears Html. Empty
        // bytes load without error, and their Html is not checked.
        TContractTemplate t{QStringLiteral("before")};
        QString error;
        QCOMPARE(TContractTemplate::Load(bytes, t, &error), loads);
        QCOMPARE(error.isEmpty(), loads);
        if (!loads)
            QVERIFY(t.Html.isEmpty());
        else if (!bytes.isEmpty())
            QCOMPARE(t.Html, QStringLiteral("<p>[Holder.Login] & more</p>"));
    }

    // The stored document prints its own text and lays out every copy.
    void preparedDocument()
    {
        const TPreparedContract doc = PrepareContract(
            TContractTemplate{QStringLiteral("<p>Contract [Variable ContractName] for [Holder.Login]</p>")}, Data(),
            {{"ContractName", "No. 7"}});
        TPreparedContract back;
        // A saved prepared document must load back with identical Html. A null error pointer is
        // accepted.
        QVERIFY(TPreparedContract::Load(doc.Save(), back, nullptr));
        QCOMPARE(back.Html, doc.Html);
        QString error;
        QVERIFY(!TPreparedContract::Load(QByteArray(), back, &error));
        QVERIFY(!error.isEmpty());
        QTemporaryDir dir;
        const QString file = dir.filePath("copies.pdf");
        {
            QPdfWriter writer(file);
            QVERIFY(doc.Render(&writer, 3));
        }
        // Rendering with 3 copies must place the filled sentence exactly three times in the
        // extracted text.
        QCOMPARE(PdfText(file).count(QStringLiteral("Contract No. 7 for C000.0000042")), 3);
        QVERIFY(!doc.ExportPdf(dir.filePath("missing/folder/x.pdf"), &error));
        QVERIFY(error.contains("cannot be written"));
    }
};

QTEST_MAIN(TstContractReport)
#include "tst_contractreport.moc"
