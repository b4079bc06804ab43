// The cities dictionary with 10,000 cities and 100,000 streets: opening the
// real window against cs_server, and saving one change in it, each against
// the same work done directly on the same database in the same run.
//
//   bench_dictionaries <cs_server program> <install root holding Data/CARDS.FDB made by cs_server --demo>

#include "AppServerModule.h"
#include "BenchEditor.h"
#include "DictionaryEditors.h"
#include "FbStorage.h"
#include "ParentDModule.h"
#include "PlatformUtils.h"
#include "RunState.h"
#include "ServerProcess.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>

namespace {

// Times the cities dictionary window against the same reads and write done directly in SQL, and
// prints medians and ratios. Prepare rebuilds the bench country's kCities cities, kStreetsPerCity
// streets each and the bench user before BenchConnect starts the server and logs on. Window opens
// and saves are timed first over five rounds each. The server is then stopped, and only after that
// does a direct connection repeat the work; firstCity, taken from the window, decides whose
// streets the direct read fetches.
constexpr qint32 kBenchUser = 902;
constexpr qint64 kCountry = 9'000'000'000;   // the bench's own country, cities and streets
constexpr qint64 kFirstCity = 9'000'000'001;
// Street keys sit 100 million above the cities. City c = 2, street s = 3 gives 9,100,000,024.
constexpr qint64 kFirstStreet = 9'100'000'001;
// 10,000 cities × 10 streets = 100,000 streets.
constexpr int kCities = 10'000, kStreetsPerCity = 10;

constexpr char kBench[] = "bench_dictionaries";
const QList<int> kRights = {1, 5, 92};

[[noreturn]] void Fail(const QString &what)
{
    BenchFail(kBench, what);
}

QSqlQuery Run(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    return BenchRun(kBench, db, sql, values);
}

// Runs f rounds times, passing the round index, and returns the median in ms. With 5 rounds that
// is the third-fastest.
template <class F> double Measure(int rounds, F f)
{
    QList<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        f(i);
        ms << Ms(t.nsecsElapsed());
    }
    return Median(ms);
}

// The ratio is editor over direct, or 0 when the direct time is not positive.
void Print(const char *what, double editor, double direct, const char *goal)
{
    std::printf("%-40s editor %9.2f ms  direct %9.2f ms  ratio %6.2f  %s\n", what, editor, direct,
                direct > 0 ? editor / direct : 0.0, goal);
}

// Every city the bench's country has, and the streets, made again each run;
// the bench user may edit cities (0092) and is not held to view them only (0093).
void Prepare(QSqlDatabase db)
{
    // All of Prepare runs in one transaction. The deletes make reruns start from the same rows,
    // streets before their cities; the BETWEEN range is inclusive and covers all kCities city
    // keys.
    db.transaction();
    Run(db, QStringLiteral("DELETE FROM STREETS WHERE CITY_ID BETWEEN ? AND ?"), {kFirstCity, kFirstCity + kCities});
    Run(db, QStringLiteral("DELETE FROM CITIES WHERE COUNTRY_ID = ?"), {kCountry});
    // UPDATE OR INSERT … MATCHING creates the country once and leaves it in place on later runs.
    Run(db, QStringLiteral("UPDATE OR INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (?, 'Bench land', 0) "
                           "MATCHING (COUNTRY_ID)"),
        {kCountry});
    // Each statement is prepared once and rebound for each of the 110,000 inserts.
    QSqlQuery city(db), street(db);
    city.prepare(QStringLiteral("INSERT INTO CITIES (CITY_ID, COUNTRY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"));
    street.prepare(QStringLiteral("INSERT INTO STREETS (STREET_ID, CITY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"));
    for (int c = 0; c < kCities; ++c) {
        city.bindValue(0, kFirstCity + c);
        city.bindValue(1, kCountry);
        // The name is zero-padded to five digits: c = 1 gives "Town 00001", the city the save test
        // edits.
        city.bindValue(2, QStringLiteral("Town %1").arg(c, 5, 10, QLatin1Char('0')));
        if (!city.exec())
            Fail(city.lastError().text());
        for (int s = 0; s < kStreetsPerCity; ++s) {
            street.bindValue(0, kFirstStreet + qint64(c) * kStreetsPerCity + s);
            street.bindValue(1, kFirstCity + c);
            street.bindValue(2, QStringLiteral("Street %1").arg(s));
            if (!street.exec())
                Fail(street.lastError().text());
        }
    }
    BenchUser(kBench, db, kBenchUser, kRights);
    if (!db.commit())
        Fail(db.lastError().text());
}

} // namespace

int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_dictionaries <cs_server program> <root with a demo database>\n");
        return 2;
    }
    // Enabled before any window opens, so the save check can read any message box through
    // TakeShown.
    MessageBoxSeam::Enable(true);
    const TStorageSettings storage = BenchStorage(argv[2]);
    BenchPrepare(kBench, storage, Prepare);
    QProcess server;
    TParentDM dm;
    BenchConnect(kBench, server, argv[1], storage, dm, kBenchUser, kRights);
    TRunState &run = RunState();
    // With auto-save off, changes are written only when SaveChangesA is triggered.
    run.AutoSaveChanges = false;

    const int rounds = 5;
    int rows = 0, streets = 0;
    qint64 firstCity = 0;
    // Each round builds and shows a fresh form; processEvents lets it load. The counts and
    // firstCity kept are those of the last round.
    const double open = Measure(rounds, [&](int) {
        TECitiesForm form;
        form.show();
        QCoreApplication::processEvents();
        rows = form.MasterCDS.RecordCount();
        streets = form.DetailCDS.RecordCount();
        firstCity = form.MasterCDS.FieldByName(QStringLiteral("CITY_ID"))->AsLargeInt();
    });
    // Fewer rows means the window did not show all the bench's cities.
    if (rows < kCities)
        Fail(QStringLiteral("the window shows %1 cities").arg(rows));
    // A single form is kept for all the saves, so only the edit and save are timed.
    TECitiesForm form;
    form.show();
    QCoreApplication::processEvents();
    const double save = Measure(rounds, [&](int i) {
        // Each round moves to kFirstCity + 1 and writes a name containing the round index, so each
        // save changes the stored value.
        if (!form.MasterCDS.Locate(QStringLiteral("CITY_ID"), kFirstCity + 1))
            Fail(QStringLiteral("the bench's city is not shown"));
        form.MasterCDS.Edit();
        form.MasterCDS.FieldByName(QStringLiteral("NAME"))->SetValue(QStringLiteral("Town 00001 (%1)").arg(i));
        form.SaveChangesA->trigger();
        QCoreApplication::processEvents();
        // A save counts only if no changes remain pending and no message box was shown.
        if (form.MasterCDS.ChangeCount() != 0 || !MessageBoxSeam::TakeShown().isEmpty())
            Fail(QStringLiteral("the save was refused"));
    });
    form.close();
    // The server is stopped before the direct connection opens.
    StopServerProcess(server);

    // The same on the database itself: the cities, the streets of the city
    // shown first, and one update in a transaction.
    QSqlDatabase db;
    QString error;
    if (!FbStorage::OpenConnection(storage, QStringLiteral("direct"), db, &error))
        Fail(error);
    const double openDirect = Measure(rounds, [&](int) {
        QSqlQuery c = Run(db, QStringLiteral("SELECT CITY_ID, COUNTRY_ID, NAME, DELETED, UPDATE_DATE FROM CITIES ORDER BY NAME"));
        // -1 reads all rows, mirroring the window, which loads every city and the streets of the
        // current city.
        ReadRows(c, -1);
        QSqlQuery s = Run(db, QStringLiteral("SELECT STREET_ID, CITY_ID, NAME, DELETED, UPDATE_DATE FROM STREETS "
                                             "WHERE CITY_ID = ? ORDER BY NAME"),
                          {firstCity});
        ReadRows(s, -1);
    });
    const double saveDirect = Measure(rounds, [&](int i) {
        db.transaction();
        Run(db, QStringLiteral("UPDATE CITIES SET NAME = ?, UPDATE_DATE = CURRENT_TIMESTAMP WHERE CITY_ID = ?"),
            {QStringLiteral("Town 00001 [%1]").arg(i), kFirstCity + 1});
        db.commit();
    });
    db.close();
    std::printf("cities dictionary: %d cities, %d streets of the first city shown\n", rows, streets);
    Print("open the cities window", open, openDirect, "(goal: under 150 ms)");
    Print("save one change", save, saveDirect, "(goal: under 50 ms)");
    return 0;
}
