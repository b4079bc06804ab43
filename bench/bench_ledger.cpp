// Manual postings against cs_server on the demo database: one posting through
// the editor's code path (the data module's call, as the manual-operation
// dialog makes it), and 50 sessions posting to 1,000 accounts at once, each
// against the same work done directly in SQL in the same run; then a check
// that every balance moved by exactly the sum of its new rows.
//
//   bench_ledger <cs_server program> <install root holding Data/CARDS.FDB made by cs_server --demo>

#include "AppServerModule.h"
#include "BenchDirect.h"
#include "FbStorage.h"
#include "ParentDModule.h"
#include "RemoteConnection.h"
#include "ServerProcess.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// Sets up a bench user, a manual transfer reason and 1,000 accounts directly in the database, and
// records each account's balance and row sum. It then starts cs_server and posts through it, first
// serially through TParentDM and then from 50 threads, each with its own TRemoteConnection, adding
// every accepted amount in cents to the shared posted map. After the server stops, the ledger is
// read again and the same kind of postings is timed over plain SQL, serially and then from 50
// connections. Accounts whose balance or row sum moved by anything but their posted cents are
// counted as wrong.
constexpr qint32 kBenchUser = 903;
// Transfer reason id that Prepare creates or overwrites; every posting in every path uses it.
constexpr qint64 kReason = 9'640'001;
// The concurrent runs make kSessions * kPerSession = 2,000 postings over the kAccounts accounts
// that Prepare returns.
constexpr int kAccounts = 1000, kSessions = 50, kPerSession = 40;

// Reports the message and ends the process with status 1. It never returns, so callers need no
// error path after it.
[[noreturn]] void Fail(const QString &what)
{
    std::fprintf(stderr, "bench_ledger: %s\n", qPrintable(what));
    std::exit(1);
}

// Prepares sql, binds values by position in list order and executes it. Any prepare or exec error
// ends the program through Fail, so a returned query has always executed. Callers only step
// forward with next().
QSqlQuery Run(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        Fail(q.lastError().text() + QStringLiteral(" in ") + sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        Fail(q.lastError().text() + QStringLiteral(" in ") + sql);
    return q;
}

// The bench user may charge and charge off every class; a manual reason of its own.
QList<qint64> Prepare(QSqlDatabase db)
{
    // Everything Prepare writes commits together at the end. The deletes come first so that a
    // rerun with an existing bench user starts from a fresh user, secret and rights set.
    db.transaction();
    Run(db, QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = ?"), {kBenchUser});
    Run(db, QStringLiteral("DELETE FROM USER_SECRETS WHERE USER_ID = ?"), {kBenchUser});
    Run(db, QStringLiteral("DELETE FROM USERS WHERE USER_ID = ?"), {kBenchUser});
    Run(db, QStringLiteral("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                           "VALUES (?, 'bench_ledger', 'bench', 0, 8, 0)"),
        {kBenchUser});
    // The stored secret is the server-side hash of the same digest that clients send at log-on
    // with the password bench.
    Run(db, QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)"),
        {kBenchUser, TAppServerModule::HashDigest(PasswordDigest(QStringLiteral("bench")))});
    // Each number becomes a right code padded to four digits: 1 gives CARD_SYSTEM_0001 and 28
    // gives CARD_SYSTEM_0028.
    for (int r : {1, 28, 33, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91})
        Run(db, QStringLiteral("INSERT INTO USER_RIGHTS VALUES (?, ?)"),
            {kBenchUser, QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))});
    // UPDATE OR INSERT ... MATCHING makes the reason row idempotent, so a rerun rewrites it
    // instead of failing on the existing id.
    Run(db, QStringLiteral("UPDATE OR INSERT INTO TRANSFER_REASONS (TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED) "
                           "VALUES (?, 'Bench correction', 1, 0) MATCHING (TRANSFER_REASON_ID)"),
        {kReason});
    // Live, unlocked accounts of owners of the installation's department.
    QSqlQuery q = Run(db, QStringLiteral("SELECT FIRST %1 A.PEOPLE_ACCOUNT_ID FROM PEOPLE_ACCOUNTS A JOIN PEOPLE P ON "
                                         "P.PEOPLE_ID = A.PEOPLE_ID WHERE A.DELETED = 0 AND A.BLOCKED = 0 AND P.DIVISION_ID = "
                                         "(SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                         "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL) ORDER BY A.PEOPLE_ACCOUNT_ID")
                                  .arg(kAccounts));
    // The query orders by account id, so the list is ascending; Ledger relies on this for its
    // BETWEEN range.
    QList<qint64> accounts;
    while (q.next())
        accounts << q.value(0).toLongLong();
    // Fewer than kAccounts accounts ends the run before any posting, because the session postings
    // index the list modulo kAccounts.
    if (accounts.size() < kAccounts)
        Fail(QStringLiteral("the demo database has only %1 usable accounts").arg(accounts.size()));
    if (!db.commit())
        Fail(db.lastError().text());
    return accounts;
}

// Balance and row sum of each account, as cents.
QHash<qint64, QPair<qint64, qint64>> Ledger(QSqlDatabase db, const QList<qint64> &accounts)
{
    QHash<qint64, QPair<qint64, qint64>> out;
    // Multiplying by 100 before the cast turns money into integer cents, so a balance of 12.34
    // becomes 1234. COALESCE makes an account with no rows sum to 0 rather than NULL.
    QSqlQuery q = Run(db, QStringLiteral("SELECT A.PEOPLE_ACCOUNT_ID, CAST(A.BALANCE * 100 AS BIGINT), "
                                         "CAST(COALESCE((SELECT SUM(T.SUMM) FROM TRANSACTIONS T WHERE T.ACCOUNT_ID = "
                                         "A.PEOPLE_ACCOUNT_ID), 0) * 100 AS BIGINT) FROM PEOPLE_ACCOUNTS A "
                                         "WHERE A.PEOPLE_ACCOUNT_ID BETWEEN ? AND ?"),
                      {accounts.first(), accounts.last()});
    // BETWEEN the first and last id can also return accounts outside the list. They land in the
    // hash, but the final check only looks up listed accounts.
    while (q.next())
        out.insert(q.value(0).toLongLong(), {q.value(1).toLongLong(), q.value(2).toLongLong()});
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_ledger <cs_server program> <root with a demo database>\n");
        return 2;
    }
    TStorageSettings storage;
    storage.Root = QString::fromLocal8Bit(argv[2]);
    if (!storage.Root.endsWith(QLatin1Char('/')))
        storage.Root += QLatin1Char('/');
    QString error;
    QList<qint64> accounts;
    QHash<qint64, QPair<qint64, qint64>> before;
    {
        // The setup handle lives only inside this block, so it is gone before the named connection
        // "setup" is closed below.
        QSqlDatabase db;
        if (!FbStorage::PrepareEmbedded(storage.Root, &error) ||
            !FbStorage::OpenConnection(storage, QStringLiteral("setup"), db, &error))
            Fail(error);
        // before is read after Prepare commits and before the server starts, so it is the baseline
        // for every server posting.
        accounts = Prepare(db);
        before = Ledger(db, accounts);
        db.close();
    }
    FbStorage::CloseConnection(QStringLiteral("setup"));

    QProcess server;
    int port = 0;
    // The server is asked for port 0. The port it reports in its listening line is written into
    // port, which every client below uses.
    if (!StartServerProcess(server, QString::fromLocal8Bit(argv[1]),
                            {QStringLiteral("--root"), storage.Root, QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
                            QStringLiteral("cs_server listening on"), port, &error))
        Fail(error);

    // One posting the way the dialog's command makes it.
    TParentDM dm;
    if (!dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), port, QString::fromLatin1(kCardAppServerGuid)))
        Fail(dm.LastError());
    dm.Broker().LogOn(QStringLiteral("bench_ledger"), PasswordDigest(QStringLiteral("bench")));
    QList<double> one;
    QHash<qint64, qint64> posted; // account -> cents posted by the bench
    // Fifty postings of 1.25 cycle over accounts[0] to accounts[9], five each. Each of those
    // accounts therefore expects 625 cents from this loop, plus whatever the sessions add.
    for (int i = 0; i < 50; ++i) {
        const qint64 account = accounts[i % 10];
        QElapsedTimer t;
        t.start();
        QString text;
        // The detail list here holds only false, unlike the longer list the sessions send. The
        // reply text is used only in the failure message.
        if (!dm.CS_Add_Manual_Transaction(account, kBenchUser, qint32(kReason), QStringLiteral("bench"), QVariantList{false}, 1.25, text))
            Fail(QStringLiteral("a posting was refused: ") + text);
        one << Ms(t.nsecsElapsed());
        posted[account] += 125;
    }

    // 50 sessions at once, each posting to accounts spread over the thousand.
    std::atomic<int> refused{0};
    QElapsedTimer wall;
    wall.start();
    std::vector<std::thread> threads;
    std::mutex lock;
    // Each thread opens and logs on its own connection. If either step throws, all kPerSession of
    // its postings count as refused and the thread ends.
    for (int s = 0; s < kSessions; ++s)
        threads.emplace_back([&, s] {
            TRemoteConnection c;
            try {
                c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), port);
                c.LogOn(QStringLiteral("bench_ledger"), PasswordDigest(QStringLiteral("bench")));
            } catch (...) {
                refused += kPerSession;
                return;
            }
            for (int i = 0; i < kPerSession; ++i) {
                // The stride spreads each session over the list: session 2, posting 3 uses index
                // (74 + 33) % 1000 = 107. Indexes can repeat across sessions and can hit the first
                // ten accounts, which posted simply accumulates.
                const qint64 account = accounts[(s * 37 + i * 11) % kAccounts];
                // Every third posting is 2.50 and the others 1.75. Both are exact in binary, so
                // amount * 100 gives 250 or 175 cents with no rounding loss.
                const double amount = (i % 3 == 0) ? 2.5 : 1.75;
                // The last detail is a note made unique from the session, the posting index and
                // the elapsed nanoseconds.
                QVariantList details{false, QVariant(), QVariant(), QStringLiteral("bench-%1-%2-%3").arg(s).arg(i).arg(wall.nsecsElapsed())};
                QVariantList args{account, kBenchUser, qint32(kReason), QStringLiteral("bench"), QVariant(details), amount, QString()};
                bool ok = false;
                try {
                    // An exception from Call is swallowed and counts as a refusal, like a false
                    // reply, so posted holds only amounts the server accepted.
                    ok = c.Call(QStringLiteral("CS_Add_Manual_Transaction"), args).toBool();
                } catch (...) {
                }
                if (!ok) {
                    ++refused;
                    continue;
                }
                // posted is shared by all threads and QHash is not safe to update concurrently, so
                // the lock covers each addition.
                std::lock_guard<std::mutex> g(lock);
                posted[account] += qint64(amount * 100);
            }
        });
    for (std::thread &t : threads)
        t.join();
    const double concurrentMs = Ms(wall.nsecsElapsed());
    StopServerProcess(server);

    // The same on the database itself: a posting is an insert and an update in one transaction.
    QSqlDatabase db;
    if (!FbStorage::OpenConnection(storage, QStringLiteral("direct"), db, &error))
        Fail(error);
    // after is read before any direct SQL posting, so the direct runs below never enter the
    // balance check.
    const QHash<qint64, QPair<qint64, qint64>> after = Ledger(db, accounts);
    QList<double> direct;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer t;
        t.start();
        db.transaction();
        const qint64 account = accounts[10 + i % 10];
        // The id is the generator's next value plus the same fixed offset that the concurrent
        // direct inserts use.
        QSqlQuery id = Run(db, QStringLiteral("SELECT GEN_ID(GEN_OBJ_19, 1) + 9000000000000000 FROM RDB$DATABASE"));
        id.next();
        Run(db, QStringLiteral("INSERT INTO TRANSACTIONS (TRANSACTION_ID, OPERATION_TYPE, ACCOUNT_ID, SUMM, TRANSFER_REASON_ID, "
                               "USER_ID, NOTES) VALUES (?, 1, ?, 1.25, ?, ?, 'bench direct')"),
            {id.value(0), account, kReason, kBenchUser});
        Run(db, QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET BALANCE = BALANCE + 1.25 WHERE PEOPLE_ACCOUNT_ID = ?"), {account});
        db.commit();
        direct << Ms(t.nsecsElapsed());
    }
    db.close();
    // Dropping the last handle before closing the named connection leaves no copy of it alive when
    // it is closed.
    db = QSqlDatabase();
    FbStorage::CloseConnection(QStringLiteral("direct"));

    // 50 connections of our own doing the same postings at once (again after a conflict).
    QElapsedTimer directWall;
    directWall.start();
    std::atomic<int> directDone{0};
    threads.clear();
    // Each thread uses its own named connection, direct0 to direct49, and the same account stride
    // as the sessions. A thread whose connection fails to open does nothing and adds nothing to
    // directDone.
    for (int s = 0; s < kSessions; ++s)
        threads.emplace_back([&, s] {
            const QString name = QStringLiteral("direct%1").arg(s);
            {
                QSqlDatabase c;
                QString e;
                if (!FbStorage::OpenConnection(storage, name, c, &e))
                    return;
                for (int i = 0; i < kPerSession; ++i) {
                    const qint64 account = accounts[(s * 37 + i * 11) % kAccounts];
                    // A posting is retried up to 100 times, with a rollback after any failed step
                    // or commit. After 100 failures it is dropped without being counted.
                    for (int attempt = 0; attempt < 100; ++attempt) {
                        c.transaction();
                        QSqlQuery ins(c), upd(c);
                        // The comma expressions bind the values and then execute, so only exec
                        // decides each half, and the && chain stops at the first failing prepare
                        // or exec. Both the amount and the balance change are 0, so no money
                        // moves.
                        const bool ok =
                            ins.prepare(QStringLiteral("INSERT INTO TRANSACTIONS (TRANSACTION_ID, OPERATION_TYPE, ACCOUNT_ID, SUMM, "
                                                       "TRANSFER_REASON_ID, USER_ID, NOTES) VALUES (GEN_ID(GEN_OBJ_19, 1) + "
                                                       "9000000000000000, 1, ?, 0, ?, ?, 'bench direct')")) &&
                            (ins.addBindValue(account), ins.addBindValue(kReason), ins.addBindValue(kBenchUser), ins.exec()) &&
                            upd.prepare(QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET BALANCE = BALANCE + 0 WHERE PEOPLE_ACCOUNT_ID = ?")) &&
                            (upd.addBindValue(account), upd.exec());
                        if (ok && c.commit()) {
                            ++directDone;
                            break;
                        }
                        c.rollback();
                    }
                }
                c.close();
            }
            FbStorage::CloseConnection(name);
        });
    for (std::thread &t : threads)
        t.join();
    const double directConcurrentMs = Ms(directWall.nsecsElapsed());

    int wrong = 0;
    // An account passes only if its balance and its row sum both moved by exactly its posted
    // cents. An account missing from a hash reads as a (0, 0) pair, and expected is 0 when it got
    // no posting.
    for (const qint64 account : accounts) {
        const auto b = before.value(account), a = after.value(account);
        const qint64 expected = posted.value(account);
        if (a.first - b.first != expected || a.second - b.second != expected)
            ++wrong;
    }
    const int total = kSessions * kPerSession - refused;
    std::printf("%-44s editor %8.2f ms  direct %8.2f ms  ratio %6.2f  (goal: under 20 ms)\n", "one manual posting",
                Median(one), Median(direct), Median(direct) > 0 ? Median(one) / Median(direct) : 0.0);
    // The rates divide by at least 1 ms, so a zero elapsed time cannot cause a division by zero.
    std::printf("%d sessions on %d accounts: %d postings in %.0f ms, %.0f postings/s, %d refused; direct %d in %.0f ms, "
                "%.0f postings/s, ratio %.2f\n",
                kSessions, kAccounts, total, concurrentMs, total * 1000.0 / std::max(concurrentMs, 1.0), refused.load(),
                directDone.load(), directConcurrentMs, directDone * 1000.0 / std::max(directConcurrentMs, 1.0),
                directConcurrentMs > 0 ? concurrentMs / directConcurrentMs : 0.0);
    std::printf("balances that do not equal their rows: %d of %d (goal: 0)\n", wrong, kAccounts);
    // Any wrong account or any refused posting makes the exit status 1.
    return wrong == 0 && refused == 0 ? 0 : 1;
}
