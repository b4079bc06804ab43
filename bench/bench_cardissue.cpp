// Card issue and search against cs_server on the demo database, each against
// the same work done directly in SQL in the same run:
// - a series of 10,000 cards, each with a new owner and two accounts, through
//   CS_Create_Card as the "Add cards" dialog calls it, against the same
//   inserts, one transaction per card;
// - the search dialog's card search (a card-number range and a surname
//   pattern: filter, count, first packet) against the count and the first
//   rows of the same select; and an owner search by surname and name.
//
//   bench_cardissue <cs_server program> <install root holding Data/CARDS.FDB made by cs_server --demo> [search]
//   ("search": the searches only, without the series)

#include "AppServerModule.h"
#include "BenchDirect.h"
#include "ClientDataSet.h"
#include "FbStorage.h"
#include "ObjectTypes.h"
#include "ParentDModule.h"
#include "SearchFilter.h"
#include "ServerProcess.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {

// Prefix for every error message. The user name stored in the database is written separately, in
// Prepare.
const char *const kBench = "bench_cardissue";
constexpr qint32 kBenchUser = 904;
constexpr int kSeries = 10000, kSearches = 15;
// Card numbers at or above this base belong to the bench. The search range is taken only from demo
// cards below it.
constexpr qint64 kBlockBase = 9'100'000'000'000LL;

// Range is the new CARDS_RANGES key. ServerFirst and DirectFirst start the two series, kSeries
// numbers apart, inside that range. SearchFrom and SearchTo bound the card search.
struct TSetup
{
    qint64 Division = 0, CardGroup = 0, OwnerGroup = 0, Range = 0, ServerFirst = 0, DirectFirst = 0;
    QList<qint64> Types;
    qint64 SearchFrom = 0, SearchTo = 0;
};

QSqlQuery Run(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    return BenchRun(kBench, db, sql, values);
}

// Everything is done in one transaction: the user with its rights, then the lookups, then the new
// range. A failed commit ends the bench.
TSetup Prepare(QSqlDatabase db)
{
    TSetup s;
    db.transaction();
    Run(db, QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = ?"), {kBenchUser});
    Run(db, QStringLiteral("DELETE FROM USER_SECRETS WHERE USER_ID = ?"), {kBenchUser});
    Run(db, QStringLiteral("DELETE FROM USERS WHERE USER_ID = ?"), {kBenchUser});
    Run(db, QStringLiteral("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                           "VALUES (?, 'bench_cardissue', 'bench', 0, 8, 0)"),
        {kBenchUser});
    Run(db, QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)"),
        {kBenchUser, TAppServerModule::HashDigest(PasswordDigest(QStringLiteral("bench")))});
    for (int r : {1, 25, 26, 27, 30, 31, 34})
        Run(db, QStringLiteral("INSERT INTO USER_RIGHTS VALUES (?, ?)"),
            {kBenchUser, QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))});
    QSqlQuery q = Run(db, QStringLiteral("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                         "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL"));
    // 0 when there is no row; the check below then stops the bench.
    s.Division = q.next() ? q.value(0).toLongLong() : 0;
    q = Run(db, QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 1 AND DELETED = 0 ORDER BY GROUP_ID"));
    s.CardGroup = q.next() ? q.value(0).toLongLong() : 0;
    q = Run(db, QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0 ORDER BY GROUP_ID"));
    s.OwnerGroup = q.next() ? q.value(0).toLongLong() : 0;
    // Two live account types that have levels (bonus and discount of the demo).
    q = Run(db, QStringLiteral("SELECT FIRST 2 T.ACCOUNT_TYPE_ID FROM ACCOUNT_TYPES T WHERE T.DELETED = 0 AND T.IS_ACTIVE = 1 AND "
                               "EXISTS (SELECT 1 FROM ACCOUNT_LEVELS L WHERE L.ACCOUNT_TYPE_ID = T.ACCOUNT_TYPE_ID AND L.DELETED = 0) "
                               "ORDER BY T.ACCOUNT_TYPE_ID"));
    while (q.next())
        s.Types << q.value(0).toLongLong();
    if (s.Division <= 0 || s.CardGroup <= 0 || s.OwnerGroup <= 0 || s.Types.size() < 2)
        BenchFail(kBench, QStringLiteral("the demo database lacks a department, groups or account types with levels"));
    // A fresh block of numbers for each run: one range, the server's half first.
    q = Run(db, QStringLiteral("SELECT COALESCE(MAX(CARD_CODE), 0) FROM CARDS WHERE CARD_CODE >= ?"), {kBlockBase});
    q.next();
    const qint64 used = q.value(0).toLongLong();
    // With no bench card yet, numbering starts at the base. Otherwise it rounds up to the next
    // 100000 above the highest card, e.g. 9100000012345 gives 9100000100000. Each run thus gets a
    // block of 100000 numbers: the server's 10000 first, the direct 10000 after them.
    s.ServerFirst = used < kBlockBase ? kBlockBase : (used / 100000 + 1) * 100000;
    s.DirectFirst = s.ServerFirst + kSeries;
    s.Range = TAppServerModule::NextObjectKey(db, otCardsRange);
    Run(db, QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, CURRENT_CODE, DIVISION_ID, DELETED) "
                           "VALUES (?, ?, ?, ?, ?, ?, 0)"),
        {s.Range, QStringLiteral("Bench %1").arg(s.ServerFirst), s.ServerFirst, s.ServerFirst + 99999, s.ServerFirst, s.Division});
    // The search's card range: a tenth of the demo's cards.
    q = Run(db, QStringLiteral("SELECT MIN(CARD_CODE), COUNT(*) FROM CARDS WHERE CARD_CODE < ?"), {kBlockBase});
    q.next();
    // From is the lowest code plus 40% of the card count; To adds a tenth of the count. E.g.
    // lowest 1000 with 50000 cards gives 21000..26000.
    s.SearchFrom = q.value(0).toLongLong() + q.value(1).toLongLong() * 4 / 10;
    s.SearchTo = s.SearchFrom + q.value(1).toLongLong() / 10;
    if (!db.commit())
        BenchFail(kBench, db.lastError().text());
    return s;
}

// The same rows CS_Create_Card writes for a card with a new owner and
// accounts, each statement prepared and run as the server runs it.
void DirectCard(QSqlDatabase db, const TSetup &s, qint64 number)
{
    // One transaction per card, as each server call has. A card number that already exists stops
    // the bench.
    if (!db.transaction())
        BenchFail(kBench, db.lastError().text());
    if (Run(db, QStringLiteral("SELECT 1 FROM CARDS WHERE CARD_CODE = ?"), {number}).next())
        BenchFail(kBench, QStringLiteral("card %1 exists").arg(number));
    // Keys come from NextObjectKey, as the server's keys do, so both sides pay for the same key
    // generation.
    const qint64 owner = TAppServerModule::NextObjectKey(db, otPeople);
    Run(db, QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX,"
                           " MARRITAL_STATUS, FLAGS, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, 0, CURRENT_TIMESTAMP)"),
        {owner, s.Division, s.OwnerGroup, QStringLiteral("B%1").arg(owner), QStringLiteral("Bench"), QStringLiteral("Direct"),
         QStringLiteral("Bench Direct")});
    for (qint64 type : s.Types)
        Run(db, QStringLiteral("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, AUTO_CHANGE_LEVELS,"
                               " BALANCE, UPDATE_DATE) VALUES (?, ?, ?, 0, 0, CURRENT_TIMESTAMP)"),
            {TAppServerModule::NextObjectKey(db, otPeopleAccount), owner, type});
    Run(db, QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, GROUP_ID, CARDS_RANGE_ID, DIVISION_ID, OFFERED,"
                           " EXP_DATE, DELETED, UPDATE_DATE) VALUES (?, ?, 1, ?, ?, ?, CURRENT_DATE, ?, 0, CURRENT_TIMESTAMP)"),
        {number, owner, s.CardGroup, s.Range, s.Division, QDate(2030, 12, 31)});
    // Moves the range's current code past the card just written.
    Run(db, QStringLiteral("UPDATE CARDS_RANGES SET CURRENT_CODE = ? WHERE CARDS_RANGE_ID = ?"), {number + 1, s.Range});
    if (!db.commit())
        BenchFail(kBench, db.lastError().text());
}

QVariantList CardFilter(const TSetup &s)
{
    // A list of SearchFilter::kSlots empty slots. Slot 0 holds the surname pattern and slot 9
    // holds the code range written as "[from..to]".
    QVariantList f(SearchFilter::kSlots);
    f[0] = QVariantList{QStringLiteral("L_NAME"), QStringLiteral("Иван*")};
    f[9] = QVariantList{QStringLiteral("CARD_CODE"), QStringLiteral("[%1..%2]").arg(s.SearchFrom).arg(s.SearchTo)};
    return f;
}

QVariantList OwnerFilter()
{
    QVariantList f(SearchFilter::kSlots);
    f[0] = QVariantList{QStringLiteral("L_NAME"), QStringLiteral("смирнова")};
    f[1] = QVariantList{QStringLiteral("F_NAME"), QStringLiteral("Анна")};
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_cardissue <cs_server program> <root with a demo database>\n");
        return 2;
    }
    TStorageSettings storage;
    storage.Root = QString::fromLocal8Bit(argv[2]);
    if (!storage.Root.endsWith(QLatin1Char('/')))
        storage.Root += QLatin1Char('/');
    QString error;
    if (!FbStorage::PrepareEmbedded(storage.Root, &error))
        BenchFail(kBench, error);

    // The schema brought up to date first (new indexes take a while on a big database).
    {
        QProcess init;
        init.start(QString::fromLocal8Bit(argv[1]), {QStringLiteral("--root"), storage.Root, QStringLiteral("--init")});
        if (!init.waitForFinished(3600000) || init.exitCode() != 0)
            BenchFail(kBench, QStringLiteral("cs_server --init failed: ") + QString::fromLocal8Bit(init.readAllStandardError()));
    }
    QProcess server;
    int port = 0;
    // Port 0 on loopback; StartServerProcess returns in port the one the server reports on its
    // startup line.
    if (!StartServerProcess(server, QString::fromLocal8Bit(argv[1]),
                            {QStringLiteral("--root"), storage.Root, QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
                            QStringLiteral("cs_server listening on"), port, &error))
        BenchFail(kBench, error);
    TSetup s;
    {
        QSqlDatabase db;
        if (!FbStorage::OpenConnection(storage, QStringLiteral("setup"), db, &error))
            BenchFail(kBench, error);
        s = Prepare(db);
        db.close();
    }
    FbStorage::CloseConnection(QStringLiteral("setup"));

    TParentDM dm;
    if (!dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), port, QString::fromLatin1(kCardAppServerGuid)))
        BenchFail(kBench, dm.LastError());
    dm.Broker().LogOn(QStringLiteral("bench_cardissue"), PasswordDigest(QStringLiteral("bench")));

    // A third argument of "search" skips both series. Their loops then run zero times.
    const bool series = !(argc > 3 && QByteArray(argv[3]) == "search");
    // The series as the dialog runs it: one call per number, a new owner each.
    const QVariant types = QVariantList{s.Types[0], s.Types[1]};
    QElapsedTimer t;
    t.start();
    for (int i = 0; series && i < kSeries; ++i) {
        qint64 owner = -1;
        QString text;
        const int code = dm.CS_Create_Card(s.ServerFirst + i, 1, QDate(2030, 12, 31), 3, qint32(s.Division), qint32(s.CardGroup),
                                           owner, QStringLiteral("Bench"), QStringLiteral("Server"), QString(),
                                           qint32(s.OwnerGroup), types, text, 0);
        // A nonzero code ends the bench, reporting the card number, the code and the server's
        // text.
        if (code != 0)
            BenchFail(kBench, QStringLiteral("card %1 was not created (%2): %3").arg(s.ServerFirst + i).arg(code).arg(text));
    }
    const double seriesMs = Ms(t.nsecsElapsed());

    // The search dialog's searches: filter, count, first packet of 100.
    auto searchThroughServer = [&](bool owners, const QVariantList &filter, qint32 &count) {
        QElapsedTimer w;
        w.start();
        dm.CS_Set_Search_Filter(owners, !owners, filter);
        count = owners ? dm.CS_Get_People_Search_Records_Count() : dm.CS_Get_Card_Search_Records_Count();
        TClientDataSet ds;
        ds.SetRemoteServer(&dm.Broker());
        ds.SetProviderName(owners ? QStringLiteral("PeopleSearchDSP") : QStringLiteral("CardSearchDSP"));
        ds.SetPacketRecords(100);
        ds.SetReadOnly(true);
        ds.Open();
        const double ms = Ms(w.nsecsElapsed());
        ds.Close();
        return ms;
    };
    QList<double> cardSearch, ownerSearch;
    qint32 cardCount = 0, ownerCount = 0;
    for (int i = 0; i < kSearches; ++i) {
        cardSearch << searchThroughServer(false, CardFilter(s), cardCount);
        ownerSearch << searchThroughServer(true, OwnerFilter(), ownerCount);
    }
    // The server is stopped before the direct work is timed, so the two sides never run at the
    // same time.
    StopServerProcess(server);

    QSqlDatabase db;
    if (!FbStorage::OpenConnection(storage, QStringLiteral("direct"), db, &error))
        BenchFail(kBench, error);
    t.restart();
    for (int i = 0; series && i < kSeries; ++i)
        DirectCard(db, s, s.DirectFirst + i);
    const double directSeriesMs = Ms(t.nsecsElapsed());

    auto searchDirect = [&](bool owners, const QVariantList &filter) {
        QElapsedTimer w;
        w.start();
        // Builds the same WHERE through SearchFilter::Build, then runs the count and the ordered
        // select in one transaction. Up to 100 rows are fetched without reading their values.
        const SearchFilter::TWhere where =
            SearchFilter::Build(filter, owners ? SearchFilter::TTarget::Owners : SearchFilter::TTarget::Cards);
        const auto def = FindProvider(owners ? QStringLiteral("PeopleSearchDSP") : QStringLiteral("CardSearchDSP"));
        db.transaction();
        QSqlQuery c = Run(db, SearchFilter::CountSql(owners ? SearchFilter::TTarget::Owners : SearchFilter::TTarget::Cards, where),
                          where.Values);
        c.next();
        QSqlQuery rows = Run(db, OrderedSelect(*def, where.Sql), where.Values);
        for (int n = 0; n < 100 && rows.next(); ++n) {
        }
        // Releases the cursor before the commit.
        rows.finish();
        db.commit();
        return Ms(w.nsecsElapsed());
    };
    QList<double> cardDirect, ownerDirect;
    for (int i = 0; i < kSearches; ++i) {
        cardDirect << searchDirect(false, CardFilter(s));
        ownerDirect << searchDirect(true, OwnerFilter());
    }

    if (series) {
        std::printf("series of %d cards, each with a new owner and two accounts:\n", kSeries);
        std::printf("  through CS_Create_Card %10.0f ms (%.2f ms a card)\n", seriesMs, seriesMs / kSeries);
        std::printf("  direct inserts         %10.0f ms (%.2f ms a card)\n", directSeriesMs, directSeriesMs / kSeries);
        std::printf("  ratio %.2fx (goal: within 2x)\n", seriesMs / directSeriesMs);
    }
    std::printf("card search, numbers %lld..%lld and surname \"Иван*\" (%d cards), filter + count + first 100 rows, median of %d:\n",
                s.SearchFrom, s.SearchTo, cardCount, kSearches);
    // Medians of kSearches runs. The divisor is kept at least 0.001 ms, so a zero direct median
    // cannot divide by zero.
    std::printf("  through the server %8.1f ms, direct %8.1f ms, ratio %.2fx (goal: under 200 ms)\n", Median(cardSearch),
                Median(cardDirect), Median(cardSearch) / std::max(Median(cardDirect), 0.001));
    std::printf("owner search, surname \"смирнова\" and name \"Анна\" (%d owners), median of %d:\n", ownerCount, kSearches);
    std::printf("  through the server %8.1f ms, direct %8.1f ms, ratio %.2fx\n", Median(ownerSearch), Median(ownerDirect),
                Median(ownerSearch) / std::max(Median(ownerDirect), 0.001));
    return 0;
}
