// Card parameters changed for 100,000 selected cards: the card search of a
// group with 150,000 cards (100,000 of this department, the others between
// them), loading it all and selecting every card the grid lets select, then
// the group and expiry date changed through the editor's code path against
// cs_server; each against the same work done directly on the database in the
// same run.
//
//   bench_groupchange <cs_server program> <install root holding Data/CARDS.FDB made by cs_server --demo> [cards]

#include "BenchEditor.h"
#include "DataSetModel.h"
#include "GroupChange.h"
#include "PlatformUtils.h"
#include "SearchPages.h"
#include "SharedDialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <cstdio>

namespace {

constexpr char kBench[] = "bench_groupchange";
constexpr qint32 kBenchUser = 903;
const QList<int> kRights = {1, 25, 26, 37};                        // card search and card parameters
constexpr qint64 kGroupA = 2'000'000'001, kGroupB = 2'000'000'002; // the bench's card groups (32-bit on the wire)
// The cards of this department changed (a third argument may ask for fewer on a
// small database), and half as many of other departments between them.
int g_ownCards = 100'000, g_otherCards = 50'000;
constexpr int kRounds = 3;
constexpr int kPerTransaction = 1000; // the direct side commits as often as the editor's calls
constexpr int kPerStatement = 500;

[[noreturn]] void Fail(const QString &what)
{
    BenchFail(kBench, what);
}

QSqlQuery Run(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    return BenchRun(kBench, db, sql, values);
}

void Print(const char *what, double editor, double direct, const char *goal)
{
    std::printf("%-52s editor %10.1f ms  direct %10.1f ms  ratio %5.2f  %s\n", what, editor, direct,
                direct > 0 ? editor / direct : 0.0, goal);
}

QList<qint64> Cards(QSqlDatabase db, const QString &division, int count)
{
    QSqlQuery q =
        Run(db, QStringLiteral("SELECT FIRST %1 C.CARD_CODE FROM CARDS C JOIN PEOPLE P ON P.PEOPLE_ID = C.PEOPLE_ID"
                               " WHERE P.DIVISION_ID %2 AND C.DELETED = 0 ORDER BY C.CARD_CODE")
                    .arg(count)
                    .arg(division));
    QList<qint64> cards;
    while (q.next())
        cards << q.value(0).toLongLong();
    if (cards.size() < count)
        Fail(
            QStringLiteral("the demo database has %1 cards for the department rule \"%2\", %3 are needed (make it with "
                           "--demo 1000000)")
                .arg(cards.size())
                .arg(division)
                .arg(count));
    return cards;
}

// The cards' groups by key slices, in transactions of kPerTransaction cards.
void MoveToGroup(QSqlDatabase db, const QList<qint64> &cards, qint64 group)
{
    for (qsizetype from = 0; from < cards.size(); from += kPerStatement) {
        if (from % kPerTransaction == 0)
            db.transaction();
        QVariantList values{group};
        QStringList marks;
        for (qint64 c : cards.mid(from, kPerStatement)) {
            values << c;
            marks << QStringLiteral("?");
        }
        Run(db,
            QStringLiteral("UPDATE CARDS SET GROUP_ID = ? WHERE CARD_CODE IN (%1)").arg(marks.join(QLatin1Char(','))),
            values);
        if ((from + kPerStatement) % kPerTransaction == 0 || from + kPerStatement >= cards.size())
            db.commit();
    }
}

// The bench's user (card search and card parameters), its two groups, and
// 150,000 cards in group A: 100,000 of department 1 and 50,000 of others.
QList<qint64> Prepare(QSqlDatabase db)
{
    db.transaction();
    BenchUser(kBench, db, kBenchUser, kRights);
    for (qint64 g : {kGroupA, kGroupB})
        Run(db,
            QStringLiteral("UPDATE OR INSERT INTO GROUPS (GROUP_ID, PARENT_ID, GROUP_TYPE, NAME, DELETED) "
                           "VALUES (?, NULL, 1, ?, 0) MATCHING (GROUP_ID)"),
            {g, g == kGroupA ? QStringLiteral("Bench cards A") : QStringLiteral("Bench cards B")});
    if (!db.commit())
        Fail(db.lastError().text());
    const QList<qint64> own = Cards(db, QStringLiteral("= 1"), g_ownCards);
    const QList<qint64> other = Cards(db, QStringLiteral("<> 1"), g_otherCards);
    MoveToGroup(db, own + other, kGroupA);
    // The search totals folded, as the server does from time to time, and the
    // rows read once, which collects the garbage the moves left: neither is
    // the first search's work then.
    db.transaction();
    Run(db, QStringLiteral("EXECUTE PROCEDURE COMPACT_SEARCH_COUNTS"));
    db.commit();
    Run(db, QStringLiteral("SELECT COUNT(*) FROM SEARCH_COUNTS")).next();
    Run(db, QStringLiteral("SELECT COUNT(*) FROM CARDS WHERE GROUP_ID IN (?, ?)"), {kGroupA, kGroupB}).next();
    QSqlQuery q = Run(db, QStringLiteral("SELECT COUNT(*) FROM CARDS WHERE GROUP_ID IN (?, ?)"), {kGroupA, kGroupB});
    q.next();
    if (q.value(0).toInt() != g_ownCards + g_otherCards)
        Fail(QStringLiteral("the bench's groups hold %1 cards from earlier runs; make the demo database again")
                 .arg(q.value(0).toInt()));
    return own;
}

} // namespace

int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_groupchange <cs_server program> <root with a demo database> [cards]\n");
        return 2;
    }
    if (argc > 3 && QByteArray(argv[3]).toInt() > 0) {
        g_ownCards = QByteArray(argv[3]).toInt();
        g_otherCards = g_ownCards / 2;
    }
    MessageBoxSeam::Enable(true);
    const TStorageSettings storage = BenchStorage(argv[2]);
    QList<qint64> own;
    BenchPrepare(kBench, storage, [&own](QSqlDatabase db) { own = Prepare(db); });
    std::sort(own.begin(), own.end());
    QProcess server;
    TParentDM dm;
    BenchConnect(kBench, server, argv[1], storage, dm, kBenchUser, kRights);

    // The cards tab: the search of group A, everything loaded, every card selected.
    QWidget window;
    window.resize(1200, 800);
    TSearchPage page(TSearchPage::skCards, dm, &window);
    page.resize(window.size());
    window.show();
    page.SetTreeOpen(true);
    QCoreApplication::processEvents();
    page.Tree()->selectionModel()->select(page.TreeModel()->IndexOfKey(kGroupA),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QElapsedTimer timer;
    timer.start();
    if (!page.RunSearch(nullptr))
        Fail(QStringLiteral("the search of the bench's group failed"));
    const double searchEditor = Ms(timer.nsecsElapsed());
    timer.restart();
    page.LoadAll(nullptr);
    const double loadEditor = Ms(timer.nsecsElapsed());
    if (page.SearchCDS().RecordCount() != g_ownCards + g_otherCards)
        Fail(QStringLiteral("the grid holds %1 cards").arg(page.SearchCDS().RecordCount()));
    timer.restart();
    page.Grid()->selectAll();
    QCoreApplication::processEvents();
    const int selected = page.SelectedCount();
    const double selectEditor = Ms(timer.nsecsElapsed());
    timer.restart();
    QList<qint64> cards = page.SelectedKeys();
    const double keysEditor = Ms(timer.nsecsElapsed());
    if (selected != g_ownCards || cards.size() != g_ownCards)
        Fail(QStringLiteral("%1 cards selected, %2 expected").arg(selected).arg(g_ownCards));
    std::sort(cards.begin(), cards.end());
    if (cards != own)
        Fail(QStringLiteral("the selection is not the department's cards of the group"));

    // The change as the command makes it, without the dialog: a group and an
    // expiry date, the other values mixed; alternating, so every round changes every card.
    QList<double> editor;
    int calls = 0;
    for (int round = 0; round < kRounds; ++round) {
        TCardChange change;
        change.Group = qint32(round % 2 == 0 ? kGroupB : kGroupA);
        change.Expires = QDate(2030, 1, 1).addDays(round);
        timer.restart();
        const TCardChangeOutcome out = ChangeCardParams(dm, cards, change, [&calls](int, int) {
            ++calls;
            return true;
        });
        editor << Ms(timer.nsecsElapsed());
        if (out.Changed != g_ownCards || !out.Error.isEmpty())
            Fail(QStringLiteral("the change stopped after %1 cards: %2").arg(out.Changed).arg(out.Error));
    }
    page.SearchCDS().Close();
    dm.DisconnectFromAppServer();
    StopServerProcess(server);

    // The same directly: the search's select of the group read whole, and the
    // update of each card by its key, committed every 1,000 cards.
    QSqlDatabase db;
    QString error;
    if (!FbStorage::OpenConnection(storage, QStringLiteral("direct"), db, &error))
        Fail(error);
    // The editor's rounds moved this department's cards on; the others stayed.
    const auto def = FindProvider(QStringLiteral("CardSearchDSP"));
    timer.restart();
    {
        QSqlQuery q = Run(db, OrderedSelect(*def, QStringLiteral("C.GROUP_ID IN (?, ?)")), {kGroupA, kGroupB});
        const int read = ReadRows(q, -1);
        if (read != g_ownCards + g_otherCards)
            Fail(QStringLiteral("the direct select reads %1 cards, not %2").arg(read).arg(g_ownCards + g_otherCards));
    }
    const double loadDirect = Ms(timer.nsecsElapsed());
    QList<double> direct, directIn;
    for (int round = 0; round < kRounds; ++round) {
        const qint64 group = (kRounds + round) % 2 == 0 ? kGroupB : kGroupA;
        const QDate expires = QDate(2031, 1, 1).addDays(round);
        timer.restart();
        QSqlQuery u(db);
        for (int i = 0; i < cards.size(); ++i) {
            if (i % kPerTransaction == 0) {
                db.transaction();
                u = QSqlQuery(db);
                u.prepare(
                    QStringLiteral("UPDATE CARDS SET GROUP_ID = ?, EXP_DATE = ?, UPDATE_DATE = ? WHERE CARD_CODE = ?"));
            }
            u.bindValue(0, group);
            u.bindValue(1, expires);
            u.bindValue(2, QDateTime::currentDateTime());
            u.bindValue(3, cards[i]);
            if (!u.exec())
                Fail(u.lastError().text());
            if ((i + 1) % kPerTransaction == 0 || i + 1 == cards.size()) {
                u.finish();
                if (!db.commit())
                    Fail(db.lastError().text());
            }
        }
        direct << Ms(timer.nsecsElapsed());
    }
    // And with one statement per 500 cards, as the server writes them.
    for (int round = 0; round < kRounds; ++round) {
        const qint64 group = (2 * kRounds + round) % 2 == 0 ? kGroupB : kGroupA;
        timer.restart();
        for (qsizetype from = 0; from < cards.size(); from += kPerStatement) {
            if (from % kPerTransaction == 0)
                db.transaction();
            QVariantList values{group, QDate(2032, 1, 1).addDays(round), QDateTime::currentDateTime()};
            QStringList marks;
            for (qint64 c : cards.mid(from, kPerStatement)) {
                values << c;
                marks << QStringLiteral("?");
            }
            Run(db,
                QStringLiteral("UPDATE CARDS SET GROUP_ID = ?, EXP_DATE = ?, UPDATE_DATE = ? WHERE CARD_CODE IN (%1)")
                    .arg(marks.join(QLatin1Char(','))),
                values);
            if ((from + kPerStatement) % kPerTransaction == 0 || from + kPerStatement >= cards.size())
                db.commit();
        }
        directIn << Ms(timer.nsecsElapsed());
    }
    db.close();

    std::printf(
        "group change: %d of %d cards of a group selected (the others of other departments), %d calls in %d rounds\n",
        g_ownCards, g_ownCards + g_otherCards, calls, kRounds);
    std::printf("%-52s editor %10.1f ms\n", "card search of the group (count, first 100 rows)", searchEditor);
    Print("the rest of the group loaded", loadEditor, loadDirect, "(direct: the whole select)");
    std::printf("%-52s editor %10.1f ms\n", "select all in the grid (drawn, counted)", selectEditor);
    std::printf("%-52s editor %10.1f ms\n", "the selected cards' numbers in selection order", keysEditor);
    Print("change group and expiry of the selected cards", Median(editor), Median(direct),
          "(median; goal: ratio <= 2 against updates by key)");
    Print("  the same against 500-card statements", Median(editor), Median(directIn), "");
    return 0;
}
