// The editor's road of one typical change, through the editor's own classes
// against a real cs_server on a demo database: search of a large group, paging
// through 10,000 rows, loading every owner, opening a profile with ten cards,
// accounts, addresses and contacts, and saving one change. Each is printed
// against the same work done directly on the same database in the same run.
//
//   bench_editor <cs_server program> <install root holding Data/CARDS.FDB made by cs_server --demo>
//
// The editor's parts run first, before this process opens the database
// itself, so that the peak memory printed is the editor's alone.

#include "AppServerModule.h"
#include "BenchEditor.h"
#include "DataSetModel.h"
#include "FbStorage.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "PlatformUtils.h"
#include "ProviderDefs.h"
#include "RunState.h"
#include "SearchPages.h"
#include "ServerProcess.h"
#include "SharedUtils.h"
#include "SqlProvider.h"
#include "cfg_CardSystem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Times five steps of the owners editor against cs_server and then the same work as direct SQL,
// and prints medians, means, worst cases and memory. BenchPrepare makes the bench user, a profile
// owner with ten of each list and picks a large group before the server starts. BenchConnect logs
// on, and a TSearchPage then runs the group search, scroll paging, load all, profile opens and
// saves. The server is then stopped, and the direct connection repeats each step with the SQL of
// the provider definitions. The owner's first name is put back after both the editor saves and the
// direct saves.
constexpr qint32 kBenchUser = 901;
// The added keys run from kExtra to kExtra + 9; at 9.1e18 that stays below the qint64 limit of
// about 9.22e18.
constexpr qint64 kExtra = 9'100'000'000'000'000'000; // keys of the rows the bench adds to its owner

constexpr char kBench[] = "bench_editor";

[[noreturn]] void Fail(const QString &what)
{
    BenchFail(kBench, what);
}

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const char *key)
{
    // Reads the whole file and takes the line starting with key plus a colon. For "VmRSS:   123456
    // kB" the rest is trimmed and split on spaces, giving 123456. Returns -1 when the file cannot
    // be opened or no line matches.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Resets the peak so that the next reading covers only what follows.
void ResetPeak()
{
    // If the open fails the write is skipped, and the peak read later then covers the whole
    // process so far.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

std::shared_ptr<TProviderDef> Find(const QString &name)
{
    // Fail never returns, so the function needs no return after it.
    if (auto def = FindProvider(name))
        return def;
    Fail(QStringLiteral("no provider ") + name);
}

QSqlQuery Run(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    return BenchRun(kBench, db, sql, values);
}

// Each statistic returns 0 on an empty list, so the print lines still work when paging fetched no
// packets.
struct TStats
{
    QList<double> Ms;
    double Best() const { return Ms.isEmpty() ? 0 : *std::min_element(Ms.begin(), Ms.end()); }
    double Worst() const { return Ms.isEmpty() ? 0 : *std::max_element(Ms.begin(), Ms.end()); }
    double Median() const
    {
        if (Ms.isEmpty())
            return 0;
        QList<double> s = Ms;
        std::sort(s.begin(), s.end());
        // Upper middle: 15 samples give index 7; 4 samples give index 2, the third-smallest.
        return s[s.size() / 2];
    }
    double Mean() const
    {
        double sum = 0;
        for (double v : Ms)
            sum += v;
        return Ms.isEmpty() ? 0 : sum / double(Ms.size());
    }
};

// Keeps every sample, so callers can choose the median, the mean or the worst.
template <class F>
TStats Measure(int rounds, F f)
{
    TStats s;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        f(i);
        s.Ms << Ms(t.nsecsElapsed());
    }
    return s;
}

void Print(const char *what, double editor, double direct, const char *goal)
{
    std::printf("%-44s editor %9.2f ms  direct %9.2f ms  ratio %5.2f  %s\n", what, editor, direct,
                direct > 0 ? editor / direct : 0.0, goal);
}

// The owner the profile figures use gets ten cards, accounts, addresses and
// contacts (copies of his own rows; account types made for the purpose), ten
// documents and ten relatives.
qint64 PrepareProfileOwner(QSqlDatabase db)
{
    // The first owner in division 1 with at least one card, address, contact and account; the
    // joins give one row of each to copy.
    QSqlQuery k = Run(db, QStringLiteral("SELECT FIRST 1 P.PEOPLE_ID, C.CARD_CODE, A.ADDRESS_ID, T.CONTACT_ID, "
                                         "PA.PEOPLE_ACCOUNT_ID FROM PEOPLE P "
                                         "JOIN CARDS C ON C.PEOPLE_ID = P.PEOPLE_ID "
                                         "JOIN ADDRESSES A ON A.PEOPLE_ID = P.PEOPLE_ID "
                                         "JOIN CONTACTS T ON T.PEOPLE_ID = P.PEOPLE_ID "
                                         "JOIN PEOPLE_ACCOUNTS PA ON PA.PEOPLE_ID = P.PEOPLE_ID "
                                         "WHERE P.DIVISION_ID = 1 ORDER BY P.PEOPLE_ID"));
    if (!k.next())
        Fail(QStringLiteral("the demo database has no owner with a card, an address, a contact and an account"));
    const qint64 owner = k.value(0).toLongLong();
    const QVariant card = k.value(1), address = k.value(2), contact = k.value(3), account = k.value(4);
    // finish releases the read before the transaction starts.
    k.finish();
    db.transaction();
    // Removes earlier runs' rows, kExtra to +8 for the nine copies and to +9 for the ten documents
    // and relatives, so the inserts below do not collide on keys.
    Run(db, QStringLiteral("DELETE FROM CARDS WHERE CARD_CODE BETWEEN ? AND ?"), {kExtra, kExtra + 8});
    Run(db, QStringLiteral("DELETE FROM ADDRESSES WHERE ADDRESS_ID BETWEEN ? AND ?"), {kExtra, kExtra + 8});
    Run(db, QStringLiteral("DELETE FROM CONTACTS WHERE CONTACT_ID BETWEEN ? AND ?"), {kExtra, kExtra + 8});
    Run(db, QStringLiteral("DELETE FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID BETWEEN ? AND ?"), {kExtra, kExtra + 8});
    Run(db, QStringLiteral("DELETE FROM DOCUMENTS WHERE DOCUMENT_ID BETWEEN ? AND ?"), {kExtra, kExtra + 9});
    Run(db, QStringLiteral("DELETE FROM RELATIVES WHERE RELATIVE_ID BETWEEN ? AND ?"), {kExtra, kExtra + 9});
    // Ten documents of the lowest document type. Ten relatives link to owner + 100 + i, but
    // because the insert selects from PEOPLE, no row is added when that person does not exist.
    for (int i = 0; i < 10; ++i) {
        Run(db, QStringLiteral("INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, PRODUCED, DELETED) "
                               "SELECT ?, ?, MIN(DOCUMENT_TYPE_ID), ?, ?, 'Bench office', 0 FROM DOCUMENT_TYPES"),
            {kExtra + i, owner, QStringLiteral("45 %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("9000%1").arg(i)});
        Run(db, QStringLiteral("INSERT INTO RELATIVES (RELATIVE_ID, PEOPLE_ID, RELATIVE_TYPE, LINK_ID, BLOCKED, TRUSTED, DELETED) "
                               "SELECT ?, ?, (SELECT MIN(RELATIVE_TYPE_ID) FROM RELATIVE_TYPES), P.PEOPLE_ID, 0, 0, 0 "
                               "FROM PEOPLE P WHERE P.PEOPLE_ID = ?"),
            {kExtra + i, owner, owner + 100 + i});
    }
    // Nine copies plus the owner's own row make ten cards, addresses, contacts and accounts.
    for (int i = 0; i < 9; ++i) {
        const qint64 id = kExtra + i;
        Run(db, QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, OWNER_ID, STATUS, GROUP_ID, CARDS_RANGE_ID, "
                               "DIVISION_ID, OFFERED, EXP_DATE, UPDATE_DATE) SELECT ?, PEOPLE_ID, OWNER_ID, STATUS, GROUP_ID, "
                               "CARDS_RANGE_ID, DIVISION_ID, OFFERED, EXP_DATE, UPDATE_DATE FROM CARDS WHERE CARD_CODE = ?"),
            {id, card});
        Run(db, QStringLiteral("INSERT INTO ADDRESSES (ADDRESS_ID, PEOPLE_ID, ADDRESS_TYPE, COUNTRY, CITY, STREET, HOUSE, "
                               "APPARTAMENTS, UPDATE_DATE) SELECT ?, PEOPLE_ID, ADDRESS_TYPE, COUNTRY, CITY, STREET, HOUSE, "
                               "APPARTAMENTS, UPDATE_DATE FROM ADDRESSES WHERE ADDRESS_ID = ?"),
            {id, address});
        // Appending i makes each copied contact value differ from the others.
        Run(db, QStringLiteral("INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, CONTACT_VALUE_A, "
                               "UPDATE_DATE) SELECT ?, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE || ?, CONTACT_VALUE_A, UPDATE_DATE "
                               "FROM CONTACTS WHERE CONTACT_ID = ?"),
            {id, QString::number(i), contact});
        // Each copied account gets its own account type, keyed like the copy and created by
        // upsert, so reruns reuse it.
        Run(db, QStringLiteral("UPDATE OR INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, DELETED) VALUES (?, ?, 0) "
                               "MATCHING (ACCOUNT_TYPE_ID)"),
            {id, QStringLiteral("Bench account %1").arg(i)});
        Run(db, QStringLiteral("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, ACCOUNT_LEVEL_ID, "
                               "BALANCE, UPDATE_DATE) SELECT ?, PEOPLE_ID, ?, ACCOUNT_LEVEL_ID, BALANCE, UPDATE_DATE "
                               "FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?"),
            {id, id, account});
    }
    if (!db.commit())
        Fail(db.lastError().text());
    return owner;
}

// Every right but view-only (0002).
QList<int> BenchRights()
{
    QList<int> rights;
    for (int r = 1; r <= 97; ++r)
        if (r != 2)
            rights << r;
    return rights;
}

} // namespace

int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_editor <cs_server program> <root with a demo database>\n");
        return 2;
    }
    const TStorageSettings storage = BenchStorage(argv[2]);

    // The bench's user, its owner with ten of everything and the groups, made
    // directly before the server starts.
    qint64 owner = 0, bigGroup = 0;
    // The user is committed first; PrepareProfileOwner then runs its own transaction.
    BenchPrepare(kBench, storage, [&](QSqlDatabase db) {
        db.transaction();
        BenchUser(kBench, db, kBenchUser, BenchRights());
        if (!db.commit())
            Fail(db.lastError().text());
        owner = PrepareProfileOwner(db);
        QSqlQuery g = Run(db, QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND PARENT_ID IS NOT "
                                             "NULL ORDER BY GROUP_ID"));
        g.next();
        bigGroup = g.value(0).toLongLong();
    });

    QProcess server;
    TParentDM dm;
    BenchConnect(kBench, server, argv[1], storage, dm, kBenchUser, BenchRights());

    QWidget window;
    window.resize(1200, 800);
    TSearchPage page(TSearchPage::skOwners, dm, &window);
    page.resize(window.size());
    window.show();
    page.SetTreeOpen(true);
    QCoreApplication::processEvents();

    // Search of the large group: the filter, the count and the first packet.
    auto selectGroup = [&](qint64 group) {
        QItemSelectionModel *s = page.Tree()->selectionModel();
        s->clearSelection();
        if (group > 0)
            s->select(page.TreeModel()->IndexOfKey(group), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    selectGroup(bigGroup);
    const TStats searchEditor = Measure(7, [&](int) {
        if (!page.RunSearch(nullptr))
            Fail(QStringLiteral("the search failed"));
    });
    // The group's total bounds the paging loop below.
    const qint32 groupTotal = page.Total();

    // Paging through 10,000 rows: each packet arrives as the view reaches the last loaded row.
    QScrollBar *bar = page.Grid()->verticalScrollBar();
    TStats pagingEditor;
    // Stops after 99 packets or once the whole group is loaded. The fetch happens inside setValue,
    // since the count is checked with no events processed in between.
    for (int packet = 1; packet < 100 && page.SearchCDS().RecordCount() < groupTotal; ++packet) {
        const int before = page.SearchCDS().RecordCount();
        QElapsedTimer t;
        t.start();
        bar->setValue(bar->maximum());
        pagingEditor.Ms << Ms(t.nsecsElapsed());
        // A scroll to the end that adds no rows would make the loop spin without progress.
        if (page.SearchCDS().RecordCount() <= before)
            Fail(QStringLiteral("scrolling to the end fetched nothing at %1 rows").arg(before));
        QCoreApplication::processEvents();
    }
    const int paged = page.SearchCDS().RecordCount();

    // Every owner: the search without a group, then "Load all owners".
    selectGroup(0);
    if (!page.RunSearch(nullptr))
        Fail(QStringLiteral("the search of all owners failed"));
    const qint32 allTotal = page.Total();
    QProgressBar progress;
    // Read before ResetPeak, so the printout shows both the memory before and the peak during
    // LoadAll.
    const long rssBefore = StatusKb("VmRSS");
    ResetPeak();
    QElapsedTimer loadTimer;
    loadTimer.start();
    page.LoadAll(&progress);
    const double loadEditor = Ms(loadTimer.nsecsElapsed());
    const long peak = StatusKb("VmHWM");
    const int loaded = page.SearchCDS().RecordCount();
    // Closing the dataset drops the loaded owners before the profile rounds.
    page.SearchCDS().Close();

    // A profile with ten of everything: the frame made and opened as a tab gets it.
    const TStats profileEditor = Measure(15, [&](int) {
        TFr_PeopleInfoFrame frame(&window);
        if (!frame.Open(1, owner))
            Fail(QStringLiteral("the profile of %1 did not open").arg(owner));
        // Ten or more cards and addresses proves the nine copies plus the original were loaded.
        if (frame.CardsCDS.RecordCount() < 10 || frame.AddressesCDS.RecordCount() < 10)
            Fail(QStringLiteral("the profile has %1 cards and %2 addresses")
                     .arg(frame.CardsCDS.RecordCount())
                     .arg(frame.AddressesCDS.RecordCount()));
        frame.CloseData();
    });

    // Saving one change: the first name typed and saved (the save re-reads the owner).
    QString firstName;
    TStats saveEditor;
    {
        TFr_PeopleInfoFrame frame(&window);
        frame.show();
        if (!frame.Open(1, owner))
            Fail(QStringLiteral("the profile did not open"));
        // Kept so the name can be restored after the saves.
        firstName = frame.FirstNameEdit->text();
        saveEditor = Measure(15, [&](int i) {
            // Alternating Bench0 and Bench1 makes each save change the stored value. setText does
            // not emit textEdited, so the signal is emitted by hand for the frame to register the
            // edit.
            const QString name = QStringLiteral("Bench%1").arg(i % 2);
            frame.FirstNameEdit->setText(name);
            emit frame.FirstNameEdit->textEdited(name);
            if (!frame.Save())
                Fail(QStringLiteral("the save failed"));
        });
        // Restores and saves the original name through the editor too.
        frame.FirstNameEdit->setText(firstName);
        emit frame.FirstNameEdit->textEdited(firstName);
        frame.Save();
        frame.CloseData();
    }
    dm.Broker().Close();
    server.terminate();
    // Waits up to 30000 ms for the server to exit.
    server.waitForFinished(30000);

    // The same work directly on the database.
    QSqlDatabase db;
    QString error;
    if (!FbStorage::OpenConnection(storage, QStringLiteral("direct"), db, &error))
        Fail(error);
    const auto people = Find(QStringLiteral("PeopleSearchDSP"));
    const auto profile = Find(QStringLiteral("PeopleEditDSP"));
    const TStats searchDirect = Measure(7, [&](int) {
        // Like the editor: the group count first, then the first 100 ordered rows.
        QSqlQuery c = Run(db, kGroupTotalSql, {1, bigGroup});
        c.next();
        QSqlQuery q = Run(db, OrderedSelect(*people, QStringLiteral("P.GROUP_ID = ?")), {bigGroup});
        ReadRows(q, 100);
    });
    TStats pagingDirect;
    {
        // One cursor stays open; the first 100 rows are read without timing, then each further 100
        // is timed. paged = 10,000 gives 99 timed packets, matching the editor loop.
        QSqlQuery q = Run(db, OrderedSelect(*people, QStringLiteral("P.GROUP_ID = ?")), {bigGroup});
        ReadRows(q, 100);
        for (int packet = 1; packet < paged / 100; ++packet) {
            QElapsedTimer t;
            t.start();
            ReadRows(q, 100);
            pagingDirect.Ms << Ms(t.nsecsElapsed());
        }
    }
    QElapsedTimer directLoad;
    directLoad.start();
    int directRows = 0;
    {
        // No condition, so this reads every owner, as LoadAll does.
        QSqlQuery q = Run(db, OrderedSelect(*people, QString()));
        directRows = ReadRows(q, -1);
    }
    const double loadDirect = Ms(directLoad.nsecsElapsed());
    // The main select, then every nested select of the profile inside one transaction, as the
    // frame loads its lists.
    const TStats profileDirect = Measure(15, [&](int) {
        QSqlQuery o = Run(db, OrderedSelect(*profile, QStringLiteral("PEOPLE_ID = ?")), {owner});
        ReadRows(o, -1);
        db.transaction();
        for (const QString &sql : NestedSelects(*profile)) {
            QSqlQuery q = Run(db, sql, {owner});
            ReadRows(q, -1);
        }
        db.commit();
    });
    const TStats saveDirect = Measure(15, [&](int i) {
        db.transaction();
        Run(db, QStringLiteral("UPDATE PEOPLE SET F_NAME = ?, UPDATE_DATE = CURRENT_TIMESTAMP WHERE PEOPLE_ID = ?"),
            {QStringLiteral("Bench%1").arg(i % 2), owner});
        db.commit();
    });
    // Puts back the name read from the profile before the editor's saves.
    Run(db, QStringLiteral("UPDATE PEOPLE SET F_NAME = ? WHERE PEOPLE_ID = ?"), {firstName, owner});
    db.close();

    std::printf("owners: group of %d, all %d (direct read %d)\n", groupTotal, allTotal, directRows);
    Print("search of a large group (count + 100 rows)", searchEditor.Median(), searchDirect.Median(),
          "(median; goal: first packet < 100 ms)");
    std::printf("%-44s worst %9.2f ms\n", "", searchEditor.Worst());
    Print("paging to 10,000 rows, per packet (mean)", pagingEditor.Mean(), pagingDirect.Mean(),
          "(goal: never > 50 ms per packet)");
    std::printf("%-44s worst %9.2f ms  direct worst %6.2f ms  (%d rows)\n", "", pagingEditor.Worst(), pagingDirect.Worst(),
                paged);
    Print("load all owners", loadEditor, loadDirect, "(goal: ratio <= 3)");
    std::printf("%-44s %d rows; editor memory %ld MB before, peak %ld MB (goal < 1024 MB)\n", "", loaded, rssBefore / 1024,
                peak / 1024);
    Print("open a profile with 10 of everything", profileEditor.Median(), profileDirect.Median(),
          "(median; goal < 50 ms)");
    Print("save one change", saveEditor.Median(), saveDirect.Median(), "(median; goal < 50 ms)");
    return 0;
}
