// A contract of an owner with 10 addresses, contacts, documents, cards and
// relatives (each relative with lists of his own): the template prepared with
// the holder data and rendered to a PDF file, against a blank page rendered
// to PDF in the same run.
//
//   bench_contract

#include "ContractReport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// Times preparing a contract from kTemplate with generated holder data and writing it to PDF,
// against writing a default prepared contract to PDF, and prints both medians, their ratio and the
// page count. Holder builds the data with Items: kItems rows in each of four lists for the holder,
// plus kItems relatives that each have two rows per list. main runs kRuns + 1 rounds. Round 0 only
// loads fonts and counts pages and is dropped, so each median covers kRuns samples.
constexpr int kItems = 10, kRuns = 15;

// Prints the reason to stderr with the bench's name and exits with status 1. Because of
// [[noreturn]], callers can go on as if the check passed.
[[noreturn]] void Fail(const QString &what)
{
    std::fprintf(stderr, "bench_contract: %s\n", qPrintable(what));
    std::exit(1);
}

// Builds n rows for the named list. Any name other than Addresses, Contacts or Documents gets card
// fields, which is how "Cards" is served. Dates are counted from one fixed day, so each run
// renders the same text.
QList<TReportRow> Items(const QString &list, int n)
{
    QList<TReportRow> rows;
    const QDate day(2026, 3, 1);
    for (int i = 0; i < n; ++i) {
        TReportRow r;
        if (list == QLatin1String("Addresses"))
            r.Values = {{"AddressID", QString::number(1000 + i)},
                        {"AddressType", "Home"},
                        {"Country", "Country"},
                        {"ZIP", QStringLiteral("0%1").arg(12340 + i)},
                        {"Region", "Region"},
                        {"City", "City"},
                        {"Street", QStringLiteral("Street %1").arg(i)},
                        {"House", QString::number(i + 1)},
                        {"Appartaments", QString::number(i + 10)}};
        else if (list == QLatin1String("Contacts"))
            r.Values = {{"ContactType", "Telephone"},
                        {"Contact", QStringLiteral("+7 900 000-00-%1").arg(i, 2, 10, QLatin1Char('0'))}};
        else if (list == QLatin1String("Documents"))
            r.Values = {{"DocumentType", "Passport"},
                        {"Series", "12 34"},
                        {"Number", QString::number(567800 + i)},
                        {"Produced", "Department of Internal Affairs of the location"},
                        {"Offered", day.addDays(-i)}};
        else
            r.Values = {{"CardCode", QString::number(100000 + i)},
                        {"Status", "Active"},
                        {"Offered", day},
                        {"Expired", day.addYears(2)}};
        rows << r;
    }
    return rows;
}

// With kItems = 10, the holder gets 10 rows in each of four lists, and 10 relatives with 2 rows
// per list each, stored under "Peoples".
THolderData Holder()
{
    THolderData d;
    d.Holder.Values = {{"PeopleID", "123"},
                       {"Login", "C000.0000123"},
                       {"FullName", "Holder Example Longname"},
                       {"Birthday", QDate(1980, 1, 1)}};
    for (const char *list : {"Addresses", "Contacts", "Documents", "Cards"})
        d.Holder.Lists[QString::fromLatin1(list)] = Items(QString::fromLatin1(list), kItems);
    QList<TReportRow> people;
    for (int i = 0; i < kItems; ++i) {
        TReportRow p;
        p.Values = {{"FullName", QStringLiteral("Relative %1").arg(i)}, {"RelativeType", "Relative"}, {"Trusted", 1}};
        for (const char *list : {"Addresses", "Contacts", "Documents", "Cards"})
            p.Lists[QString::fromLatin1(list)] = Items(QString::fromLatin1(list), 2);
        people << p;
    }
    d.Holder.Lists[QStringLiteral("Peoples")] = people;
    return d;
}

// [Variable ContractName] is filled from the variables map in main. The Begin/End pairs mark the
// sections for the lists that Holder fills, nested for the relatives.
const char kTemplate[] =
    "<h2 align=\"center\">Contract [Variable ContractName]</h2>"
    "<p>Holder: <b>[Holder.FullName]</b>, customer number [Holder.Login], born [Holder.Birthday].</p>"
    "<p><b>Addresses</b></p><p>[Begin Addresses]</p><p>[Addresses.AddressType]: [Addresses.ZIP] [Addresses.Country],"
    " [Addresses.City], [Addresses.Street] [Addresses.House], apt. [Addresses.Appartaments]</p><p>[End Addresses]</p>"
    "<p><b>Contacts</b></p><p>[Begin Contacts]</p><p>[Contacts.ContactType]: [Contacts.Contact]</p><p>[End "
    "Contacts]</p>"
    "<p><b>Documents</b></p><p>[Begin Documents]</p><p>[Documents.DocumentType] [Documents.Series] [Documents.Number],"
    " issued by [Documents.Produced] [Documents.Offered]</p><p>[End Documents]</p>"
    "<p><b>Cards</b></p><p>[Begin Cards]</p><p>[Cards.CardCode] ([Cards.Status]) [Cards.Offered] - [Cards.Expired]</p>"
    "<p>[End Cards]</p>"
    "<p><b>Relatives</b></p><p>[Begin Peoples]</p><p>[Peoples.RelativeType]: [Peoples.FullName]</p>"
    "<p>[Begin PeopleAddresses]</p><p>  [PeopleAddresses.ZIP] [PeopleAddresses.Street]</p><p>[End PeopleAddresses]</p>"
    "<p>[Begin PeopleContacts]</p><p>  [PeopleContacts.Contact]</p><p>[End PeopleContacts]</p>"
    "<p>[Begin PeopleCards]</p><p>  [PeopleCards.CardCode]</p><p>[End PeopleCards]</p><p>[End Peoples]</p>"
    "<p>Signature ____________________</p>";

// Takes the list by value, so sorting leaves the caller's list unchanged. The index is size / 2:
// with 15 samples that is index 7, the true middle.
double Median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // A platform given in the environment is kept; offscreen is used only when none is set.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        Fail(QStringLiteral("no temporary folder"));
    const THolderData data = Holder();
    const TContractTemplate tpl{QString::fromUtf8(kTemplate)};
    const QVariantMap variables = {{"ContractName", "No. 123"}};
    // A default-constructed prepared contract serves as the blank-page baseline, so both timings
    // include the PDF writing.
    const TPreparedContract blank;
    QList<double> contract, baseline;
    int pages = 0;
    // One extra round, because round 0 is discarded.
    for (int run = 0; run < kRuns + 1; ++run) {
        QElapsedTimer t;
        t.start();
        if (!blank.ExportPdf(dir.filePath("blank.pdf")))
            Fail(QStringLiteral("the blank page was not written"));
        const double b = t.nsecsElapsed() / 1e6;
        // restart makes the contract's time cover only the prepare and the export, not the blank
        // page before them.
        t.restart();
        const TPreparedContract doc = PrepareContract(tpl, data, variables);
        // Any warning ends the run, so no timing ever covers a template whose fields name nothing.
        if (!doc.Warnings.isEmpty())
            Fail(QStringLiteral("fields that name nothing: ") + doc.Warnings.join(QStringLiteral(", ")));
        if (!doc.ExportPdf(dir.filePath("contract.pdf")))
            Fail(QStringLiteral("the contract was not written"));
        const double c = t.nsecsElapsed() / 1e6;
        if (run == 0) { // the first run loads fonts for both
            // The page count is laid out against a separate PDF writer, outside both timings.
            QPdfWriter probe(dir.filePath("probe.pdf"));
            pages = doc.PageCount(&probe);
            continue;
        }
        baseline << b;
        contract << c;
    }
    std::printf("%-44s contract %8.2f ms  blank page %8.2f ms  ratio %6.2f  (%d pages; goal: under 300 ms)\n",
                "prepare and render a contract to PDF", Median(contract), Median(baseline),
                Median(contract) / std::max(Median(baseline), 0.001), pages);
    return 0;
}
