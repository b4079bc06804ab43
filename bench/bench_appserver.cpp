// The application server on a demo database: owner and card search by group,
// opening one owner's profile, and 50 sessions opening profiles at once, each
// against the same query run directly on the same database in the same run.
//
//   bench_appserver <install root holding Data/CARDS.FDB made by cs_server --demo>

#include "AppServerModule.h"
#include "BenchDirect.h"
#include "SharedUtils.h"
#include "ClientDataSet.h"
#include "PlatformUtils.h"
#include "ProviderDefs.h"
#include "RemoteConnection.h"
#include "SqlProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <thread>

namespace {

// Runs a select directly and reads every value of up to limit rows.
int DirectSql(QSqlDatabase db, const QString &sql, const QVariantList &values, int limit)
{
    // Forward-only, so the driver keeps no rows for scrolling back. A prepare or exec error ends
    // the process through qFatal, so a timing never covers a query that failed.
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        qFatal("%s", qPrintable(q.lastError().text()));
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        qFatal("%s", qPrintable(q.lastError().text()));
    // ReadRows fetches every column of every row it reads, so the time includes moving the data
    // and not just opening the cursor. A limit of -1 reads all rows; 100 matches one client
    // packet.
    return ReadRows(q, limit);
}

// A provider's select with a condition, in the provider's order.
int Direct(QSqlDatabase db, const TProviderDef &def, const QString &where, const QVariantList &values, int limit)
{
    // OrderedSelect adds ORDER BY with the provider's OrderBy, or its first field when that is
    // empty, so these rows come in the same order the server sends.
    return DirectSql(db, OrderedSelect(def, where), values, limit);
}

// Returns the first column of the first row as a 64-bit integer. A failed exec, or a result with
// no row, ends the process. Used both for COUNT(*) and for the kept group totals.
qint64 Count(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec() || !q.next())
        qFatal("%s", qPrintable(q.lastError().text()));
    return q.value(0).toLongLong();
}

// The profile as the editor reads it: the owner, then each nested list in one
// transaction, sorted as the server sorts them.
int DirectProfile(QSqlDatabase db, const TProviderDef &def, qint64 key)
{
    // The owner row is read on its own. Then every nested list is read inside one transaction,
    // each bound to the same key. The return value is the sum of rows from both steps.
    int rows = Direct(db, def, QStringLiteral("PEOPLE_ID = ?"), {key}, -1);
    db.transaction();
    for (const QString &sql : NestedSelects(def))
        rows += DirectSql(db, sql, {key}, -1);
    db.commit();
    return rows;
}

// Returns the fastest of rounds runs, in milliseconds. It starts at 1e18, so the first run always
// replaces it. Taking the minimum means one slow round, such as a cold cache, does not change the
// figure.
template <class F>
double Best(int rounds, F f)
{
    double best = 1e18;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        best = std::min(best, Ms(t.nsecsElapsed()));
    }
    return best;
}

} // namespace

// Order of work: open the storage, then a direct connection, then create the bench user, then pick
// the groups, then start an in-process server and log on. After that come four comparisons: owner
// search, card search, one profile, and 50 concurrent sessions.
int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_appserver <root with a demo database>\n");
        return 2;
    }
    TStorageSettings storage;
    storage.Root = QString::fromLocal8Bit(argv[1]);
    if (!storage.Root.endsWith(QLatin1Char('/')))
        storage.Root += QLatin1Char('/');
    // The module's storage is opened before the direct connection "direct". The user and groups
    // are then prepared through that connection.
    TAppServerModule module(storage, nullptr);
    if (!module.OpenStorage()) {
        std::fprintf(stderr, "%s\n", qPrintable(module.LastError()));
        return 1;
    }
    QSqlDatabase db;
    QString error;
    if (!FbStorage::OpenConnection(storage, QStringLiteral("direct"), db, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // A user for the bench with every right it needs.
    {
        // User 900 with the password "bench" and rights formatted to four digits, e.g. 25 becomes
        // CARD_SYSTEM_0025. The deletes and the rights inserts are not checked, so a first run
        // with no earlier user goes through.
        QSqlQuery q(db);
        q.exec(QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = 900"));
        q.exec(QStringLiteral("DELETE FROM USERS WHERE USER_ID = 900"));
        if (!q.exec(QStringLiteral("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                                   "VALUES (900, 'bench', 'bench', 0, 8, 0)")))
            qFatal("%s", qPrintable(q.lastError().text()));
        q.prepare(QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (900, ?)"));
        q.addBindValue(TAppServerModule::HashDigest(PasswordDigest(QStringLiteral("bench"))));
        if (!q.exec())
            qFatal("%s", qPrintable(q.lastError().text()));
        for (int r : {1, 25, 26, 27, 28, 29})
            q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (900, 'CARD_SYSTEM_%1')").arg(r, 4, 10, QLatin1Char('0')));
    }
    const qint64 owners = Count(db, QStringLiteral("SELECT COUNT(*) FROM PEOPLE"), {});
    QSqlQuery g(db);
    // The lowest GROUP_ID of type 2 that has a parent serves as the owners' group. Type 1 gives
    // the cards' group in the same way.
    g.exec(QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND PARENT_ID IS NOT NULL ORDER BY GROUP_ID"));
    g.next();
    const qint64 ownerGroup = g.value(0).toLongLong();
    g.exec(QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 1 AND PARENT_ID IS NOT NULL ORDER BY GROUP_ID"));
    g.next();
    const qint64 cardGroup = g.value(0).toLongLong();
    // Releases the last result set before the server starts serving.
    g.finish();

    module.Register();
    // Port 0 lets the system choose a free port, and server.Port() reports the one chosen.
    // Register is called before the server is built on the module's registry.
    TRemoteServer server(module.Registry());
    if (!server.Start(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.LastError()));
        return 1;
    }
    TRemoteConnection conn;
    conn.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), server.Port());
    // Logs on with the same digest whose hash was stored for user 900.
    conn.LogOn(QStringLiteral("bench"), PasswordDigest(QStringLiteral("bench")));
    std::printf("database: %lld owners\n", static_cast<long long>(owners));

    const auto people = FindProvider(QStringLiteral("PeopleSearchDSP"));
    const auto cards = FindProvider(QStringLiteral("CardSearchDSP"));
    const auto profile = FindProvider(QStringLiteral("PeopleEditDSP"));

    // The filter is [forOwners, !forOwners, one condition of (group field, group number as text)].
    // The count method is then called, and a 100-row packet is opened. The packet must hold
    // min(count, 100) rows: 37 matches give 37 rows, 5000 give 100. Any other size ends the run.
    auto search = [&](bool forOwners, qint64 group, const QString &provider, const QString &countMethod) {
        QVariantList filter{forOwners, !forOwners,
                            QVariantList{QVariantList{forOwners ? QStringLiteral("PEOPLE_GROUP") : QStringLiteral("CARD_GROUP"),
                                                      QString::number(group)}}};
        conn.Call(QStringLiteral("CS_Set_Search_Filter"), filter);
        QVariantList none;
        const int count = conn.Call(countMethod, none).toInt();
        TClientDataSet ds;
        ds.SetRemoteServer(&conn);
        ds.SetProviderName(provider);
        ds.SetPacketRecords(100);
        ds.Open();
        if (ds.RecordCount() != std::min(count, 100))
            qFatal("packet of %d rows for %d matches", ds.RecordCount(), count);
    };
    const double ownersServer = Best(5, [&] { search(true, ownerGroup, people->Name, QStringLiteral("CS_Get_People_Search_Records_Count")); });
    // Directly: the same total the server reads, then the same first packet.
    const double ownersDirect = Best(5, [&] {
        // Kind 1 with the owners' group, the same total the server reads, then the provider's
        // first 100 rows filtered on P.GROUP_ID.
        Count(db, kGroupTotalSql, {1, ownerGroup});
        Direct(db, *people, QStringLiteral("P.GROUP_ID = ?"), {ownerGroup}, 100);
    });
    // A ratio above 1 means the server side took longer than the direct queries.
    std::printf("owner search by group (count + first 100)  server %8.2f ms  direct %8.2f ms  ratio %.2f (goal <= 1.50, < 100 ms)\n",
                ownersServer, ownersDirect, ownersServer / ownersDirect);
    const double cardsServer = Best(5, [&] { search(false, cardGroup, cards->Name, QStringLiteral("CS_Get_Card_Search_Records_Count")); });
    const double cardsDirect = Best(5, [&] {
        Count(db, kGroupTotalSql, {2, cardGroup});
        Direct(db, *cards, QStringLiteral("C.GROUP_ID = ?"), {cardGroup}, 100);
    });
    std::printf("card search by group (count + first 100)   server %8.2f ms  direct %8.2f ms  ratio %.2f\n", cardsServer,
                cardsDirect, cardsServer / cardsDirect);
    // For scale: the group counted row by row, as without the kept totals.
    const double rowByRow = Best(3, [&] { Count(db, QStringLiteral("SELECT COUNT(*) FROM PEOPLE WHERE GROUP_ID = ?"), {ownerGroup}); });
    std::printf("  (the owners' group counted row by row: %.2f ms)\n", rowByRow);

    // Profiles of owners spread over the table.
    QList<qint64> keys;
    {
        // Reads the first 20000 PEOPLE_ID values and keeps every 97th (indexes 0, 97, 194, …).
        // That gives at most 207 keys spread over the table.
        QSqlQuery k(db);
        k.setForwardOnly(true);
        k.exec(QStringLiteral("SELECT PEOPLE_ID FROM PEOPLE ROWS 1 TO 20000"));
        int i = 0;
        while (k.next())
            if (i++ % 97 == 0)
                keys << k.value(0).toLongLong();
    }
    // Copies the provider's parameter list and sets PEOPLE_ID to the key before opening. Exactly
    // one master row is expected. It takes IAppServer* so the same code runs over the main
    // connection and over each session's own connection.
    auto openProfile = [&](IAppServer *s, qint64 key) {
        TClientDataSet ds;
        ds.SetRemoteServer(s);
        ds.SetProviderName(profile->Name);
        ds.Params() = profile->Params;
        for (TParam &p : ds.Params())
            if (p.Name == QLatin1String("PEOPLE_ID"))
                p.Value = key;
        ds.Open();
        if (ds.RecordCount() != 1)
            qFatal("profile of %lld not found", static_cast<long long>(key));
    };
    int ki = 0;
    const double profServer = Best(20, [&] { openProfile(&conn, keys[ki++ % keys.size()]); });
    // Reset so the direct side opens the same keys in the same order. The modulo wraps the index
    // after the last key.
    ki = 0;
    const double profDirect = Best(20, [&] { DirectProfile(db, *profile, keys[ki++ % keys.size()]); });
    std::printf("open one profile                           server %8.2f ms  direct %8.2f ms  ratio %.2f (goal <= 1.50, < 30 ms)\n",
                profServer, profDirect, profServer / profDirect);

    // 50 sessions at once, each opening profiles; the clock runs once every
    // session has connected (and logged on), on both sides alike.
    constexpr int kSessions = 50, kOpens = 20;
    std::atomic<int> failures{0};
    QElapsedTimer wall;
    // The barrier's completion step runs once, when the last of kSessions threads arrives, and
    // starts the wall clock there. Both phases reuse it, so the clock restarts for the direct
    // phase. std::barrier requires it to be noexcept.
    auto started = [&]() noexcept { wall.start(); };
    std::vector<std::thread> threads;
    {
        // The count equals the number of threads. Every thread arrives exactly once, even when it
        // failed to connect; otherwise the others would wait forever.
        std::barrier ready(kSessions, started);
        for (int s = 0; s < kSessions; ++s)
            threads.emplace_back([&, s] {
                TRemoteConnection c;
                bool ok = true;
                // Connect and log-on errors are caught and recorded in ok, so the thread still
                // reaches the barrier.
                try {
                    c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), server.Port());
                    c.LogOn(QStringLiteral("bench"), PasswordDigest(QStringLiteral("bench")));
                } catch (...) {
                    ok = false;
                }
                ready.arrive_and_wait();
                try {
                    // Session s starts at key index s*20, e.g. session 3 at index 60, so the
                    // sessions work on different profiles.
                    for (int i = 0; ok && i < kOpens; ++i)
                        openProfile(&c, keys[(s * kOpens + i) % keys.size()]);
                    c.Close();
                } catch (...) {
                    ok = false;
                }
                if (!ok)
                    ++failures;
            });
        // Joined inside the block, so the barrier outlives every thread that uses it.
        for (auto &t : threads)
            t.join();
    }
    // Time from the last arrival at the barrier until every session has finished.
    const double concurrentServer = Ms(wall.nsecsElapsed());
    threads.clear();
    {
        std::barrier ready(kSessions, started);
        for (int s = 0; s < kSessions; ++s)
            threads.emplace_back([&, s] {
                // Each thread opens its own named connection, "direct0" to "direct49", because a
                // Qt SQL connection may only be used in the thread that made it.
                const QString name = QStringLiteral("direct%1").arg(s);
                {
                    QSqlDatabase d;
                    QString e;
                    const bool ok = FbStorage::OpenConnection(storage, name, d, &e);
                    // Arrives before checking ok, so a failed connection still releases the
                    // others.
                    ready.arrive_and_wait();
                    if (!ok) {
                        ++failures;
                        return;
                    }
                    for (int i = 0; i < kOpens; ++i)
                        DirectProfile(d, *profile, keys[(s * kOpens + i) % keys.size()]);
                    // The inner block destroys d before CloseConnection removes the named
                    // connection.
                    d.close();
                }
                FbStorage::CloseConnection(name);
            });
        for (auto &t : threads)
            t.join();
    }
    const double concurrentDirect = Ms(wall.nsecsElapsed());
    // Opens per second is 50×20 opens over the server's wall time, e.g. 1000 opens in 2000 ms
    // gives 500/s.
    std::printf("%d sessions x %d profile opens             server %8.1f ms  direct %8.1f ms  ratio %.2f  (%.1f opens/s, failures %d)\n",
                kSessions, kOpens, concurrentServer, concurrentDirect, concurrentServer / concurrentDirect,
                kSessions * kOpens / concurrentServer * 1000, failures.load());
    conn.Close();
    server.Stop();
    db.close();
    // Exit code 3 if any session on either side failed.
    return failures == 0 ? 0 : 3;
}
