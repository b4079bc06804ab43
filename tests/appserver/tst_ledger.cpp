// The ledger of cs_server: manual postings with their rights, refusals that
// change nothing, postings from many sessions at once that never lose one
// another, a retried posting that does not post twice, and level transfers.

#include "ParentDModule.h"
#include "RemoteConnection.h"
#include "ServerFixture.h"
#include "SharedUtils.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// Tests the server's ledger over real loopback sockets. A fixture starts the server with two
// users, and initTestCase adds the test's own rows. Each slot then logs on through
// TRemoteConnection, calls remote procedures and checks balances and transaction rows with direct
// SQL through the same fixture. Post folds both ways a posting can fail into one TCall: a false
// result with an output message, or a thrown remote error. TLossyRelay sits between a TParentDM
// client and the server to drop exactly one reply. All slots share one database and QtTest runs
// them in declaration order, so kBonus and kDebit carry balances from earlier slots into later
// ones.
const QString kPassword = QStringLiteral("ledger-pass");
// User ids handed to the fixture; kPoster is also the value expected in USER_ID of the rows it
// posts.
constexpr qint32 kPoster = 931, kViewer = 932;
// The test's own rows, far from the demo's keys.
constexpr qint64 kDebitType = 9'500'002;
// These match the Base and Silver rows of ACCOUNT_LEVELS inserted in initTestCase; the Gold level
// (9510003) has no constant here.
constexpr qint64 kLevel1 = 9'510'001, kLevel2 = 9'510'002;
constexpr qint64 kOwner = 9'520'001;
// The PEOPLE_ACCOUNTS rows of initTestCase: a class 1 bonus account, a class 3 debit account with
// credit depth 20, a points account starting at 80, and a bonus account whose owner sits in
// division 2.
constexpr qint64 kBonus = 9'530'001, kDebit = 9'530'002, kPoints = 9'530'003, kForeign = 9'530'004;
constexpr qint64 kManualReason = 9'540'001, kOtherReason = 9'540'002;
// The concurrent test creates kSpread through kSpread + 4, owned by people kOwner + 100 through
// kOwner + 104.
constexpr qint64 kSpread = 9'530'100; // accounts of the concurrent postings

// A loopback relay in front of the server that can lose one reply: after
// it forwards a request holding the marker, it closes the connection instead
// of forwarding the answer (the server has done the work by then).
class TLossyRelay
{
public:
    explicit TLossyRelay(int target) : m_target(target)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The address is zero-initialised, so sin_port is 0 and the system picks a free port;
        // getsockname below reads the chosen port back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listen, 8);
        socklen_t n = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &n);
        m_port = ntohs(a.sin_port);
        // The thread is started last so that m_listen and m_port are already set when Serve first
        // runs.
        m_thread = std::thread([this] { Serve(); });
    }
    // Shutting down the listening socket makes a blocked accept fail, which ends Serve; a Pump in
    // progress notices m_stop within its 200 ms poll timeout, so join returns.
    ~TLossyRelay()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    int Port() const { return m_port; }
    // Must be called before the request is sent; only the first request chunk that contains the
    // marker arms the loss.
    void LoseReplyTo(const QByteArray &marker) { m_marker = marker; m_lose = true; }
    bool Lost() const { return m_lost; }

private:
    // Handles one client at a time: it accepts, opens a fresh connection to the target for that
    // client, relays until either side ends, then closes both and waits for the next client. If
    // the connect to the target fails, only that client is dropped.
    void Serve()
    {
        while (!m_stop) {
            const int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(quint16(m_target));
            if (::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            Pump(client, server);
            ::close(client);
            ::close(server);
        }
    }
    // Index 0 is the client and index 1 the server, and fds[1 - i] is the other side of the pair.
    // Any read of 0 or less ends the pair. The 200 ms timeout keeps m_stop checked while both
    // sides are idle.
    void Pump(int client, int server)
    {
        bool armed = false;
        char buf[65536];
        while (!m_stop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 200) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                // armed is local to this connection, so a client that reconnects after the loss
                // starts unarmed. Clearing m_lose at the loss keeps the retried request from
                // matching again.
                if (i == 0 && m_lose && QByteArray::fromRawData(buf, int(n)).contains(m_marker))
                    armed = true;
                // The reply is not written; returning closes both sockets in Serve, which is what
                // the client sees.
                if (i == 1 && armed) { // the answer to that request: lost with the connection
                    m_lose = false;
                    m_lost = true;
                    return;
                }
                // A short or failed write ends the pair rather than leaving half a message in
                // flight.
                if (::write(fds[1 - i].fd, buf, size_t(n)) != n)
                    return;
            }
        }
    }

    // m_target is the port of the real server that every accepted client is forwarded to.
    int m_target, m_listen = -1, m_port = 0;
    // Atomic because the test thread sets and reads these while the relay thread reads and writes
    // them.
    std::atomic<bool> m_stop{false}, m_lose{false}, m_lost{false};
    QByteArray m_marker;
    std::thread m_thread;
};

// Result of one posting. Code stays 0 unless the call threw, and Error holds either the output
// message or the exception's message.
struct TCall
{
    bool Ok = false;
    QString Error;
    int Code = 0; // the server's error code when the call itself was refused
};

} // namespace

class TstLedger : public QObject
{
    Q_OBJECT

    TServerFixture m_server;

    // All test users share kPassword. Exceptions from Open or LogOn are not caught here, so a
    // failed logon fails the calling slot.
    std::unique_ptr<TRemoteConnection> Connect(const QString &user)
    {
        auto c = std::make_unique<TRemoteConnection>();
        c->Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server.Port());
        c->LogOn(user, PasswordDigest(kPassword));
        return c;
    }

    // Arguments go in this order: account, 1, reason, comment, a details list whose fourth item is
    // the request key, amount, and an empty slot at index 6.
    static TCall Post(TRemoteConnection &c, qint64 account, double amount, qint64 reason = kManualReason,
                      const QString &requestKey = QString(), const QString &comment = QStringLiteral("test"))
    {
        QVariantList details{false, QVariant(), QVariant(), requestKey};
        QVariantList args{account, 1, int(reason), comment, QVariant(details), amount, QString()};
        TCall r;
        try {
            // After the call, the message is read back from index 6 of args. When the call throws
            // instead, Ok stays false.
            r.Ok = c.Call(QStringLiteral("CS_Add_Manual_Transaction"), args).toBool();
            r.Error = args.value(6).toString();
        } catch (const ERemoteError &e) {
            // Tests compare this with reAccessDenied for refusals based on rights.
            r.Code = e.Code();
            r.Error = e.Message();
        }
        return r;
    }

    // Casting the balance to VARCHAR gives exact decimal text such as "12.01" or "-20.00", so
    // comparisons avoid double rounding.
    QString Balance(qint64 account)
    {
        return m_server.Scalar(QStringLiteral("SELECT CAST(BALANCE AS VARCHAR(30)) FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?"),
                               {account})
            .toString();
    }
    // Counts every transaction row of the account; comparing counts before and after is how the
    // tests prove that a refusal wrote nothing.
    qint64 Rows(qint64 account)
    {
        return m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM TRANSACTIONS WHERE ACCOUNT_ID = ?"), {account}).toLongLong();
    }

private slots:
    void initTestCase()
    {
        // The poster's rights list lacks 81, which the refused class 1 charge-off in
        // manualPostings relies on; the viewer's list includes 81 but still may not post.
        QVERIFY2(m_server.Start({TTestUser{kPoster, QStringLiteral("ledger_poster"), kPassword, {1, 28, 33, 80, 83, 86, 87}},
                                 TTestUser{kViewer, QStringLiteral("ledger_viewer"), kPassword, {1, 2, 28, 80, 81}}}),
                 qPrintable(m_server.Error()));
        // Three account types with classes 1, 3 and 2, three levels of the bonus type, a manual
        // reason (type 1) and another reason (type 2), people in divisions 1 and 2, and four
        // accounts. The points account starts at 80, below Silver's threshold of 100.
        const QStringList setup = {
            "INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (9500001, 'Ledger bonus', 1, 1, 0)",
            "INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (9500002, 'Ledger debit', 1, 3, 0)",
            "INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (9500003, 'Ledger points', 1, 2, 0)",
            "INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, DELETED) VALUES (9510001, 9500001, 1, 'Base', 0)",
            // Silver needs 100.00 on the points account and writes 50.00 off it.
            "INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, THRESHOLD, THRESHOLD_ACCOUNT_TYPE_ID,"
            " AMOUNT, AMOUNT_ACCOUNT_TYPE_ID, DELETED) VALUES (9510002, 9500001, 2, 'Silver', 100, 9500003, 50, 9500003, 0)",
            "INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, THRESHOLD, THRESHOLD_ACCOUNT_TYPE_ID,"
            " DELETED) VALUES (9510003, 9500001, 3, 'Gold', 1000, 9500003, 0)",
            "INSERT INTO TRANSFER_REASONS (TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED) VALUES (9540001, 'Ledger manual', 1, 0)",
            "INSERT INTO TRANSFER_REASONS (TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED) VALUES (9540002, 'Ledger purchase', 2, 0)",
            "INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, FULL_NAME) VALUES (9520001, 1, 'L9520001', 'Ledger', 'Ledger')",
            "INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, FULL_NAME) VALUES (9520002, 2, 'L9520002', 'Foreign', 'Foreign')",
            "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, ACCOUNT_LEVEL_ID, BALANCE, CREDIT_DEPTH)"
            " VALUES (9530001, 9520001, 9500001, 9510001, 0, 0)",
            "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BALANCE, CREDIT_DEPTH)"
            " VALUES (9530002, 9520001, 9500002, 0, 20)",
            "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BALANCE, CREDIT_DEPTH)"
            " VALUES (9530003, 9520001, 9500003, 80, 0)",
            "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BALANCE, CREDIT_DEPTH)"
            " VALUES (9530004, 9520002, 9500001, 0, 0)",
        };
        // Every setup statement must succeed; the failure message carries the SQL itself.
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql + ": " + m_server.Error()));
        // The installation is department 1: owner 9520002 belongs to another one.
        QVERIFY(m_server.Exec("UPDATE OR INSERT INTO DIVISIONS (DIVISION_ID, NAME, MAIN, DELETED) VALUES (2, 'Elsewhere', 0, 0) "
                              "MATCHING (DIVISION_ID)"));
        // Confirms that the installation's division is 1, so kForeign, owned by a person in
        // division 2, really belongs to another department.
        QCOMPARE(m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                 "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL").toInt(), 1);
    }

    void accountInformation()
    {
        auto c = Connect("ledger_poster");
        // In/out arguments: the account id goes in; the number, type id, type name, a double and
        // the class come back at indexes 1 to 5. Index 4 is not checked.
        QVariantList args{kDebit, QString(), 0, QString(), 0.0, 0};
        QVERIFY(c->Call("CS_Get_People_Account_Info", args).toBool());
        // The expected number contains class 3, type 9500002 and account 9530002 padded to eight
        // digits.
        QCOMPARE(args[1].toString(), QString("03.9500002.09530002.0000"));
        QCOMPARE(args[2].toLongLong(), kDebitType);
        QCOMPARE(args[3].toString(), QString("Ledger debit"));
        QCOMPARE(args[5].toInt(), 3);
        args = {qint64(1), QString(), 0, QString(), 0.0, 0};
        // Account 1 has no row in this test's setup, and the call reports it by returning false.
        QVERIFY(!c->Call("CS_Get_People_Account_Info", args).toBool());
    }

    // Rights by class and sign; the amount as exact cents; the session's user, not the one named.
    void manualPostings()
    {
        auto c = Connect("ledger_poster");
        const TCall charge = Post(*c, kBonus, 10.005 + 2.0); // 12.005 rounds once to 12.01
        QVERIFY2(charge.Ok, qPrintable(charge.Error));
        QCOMPARE(Balance(kBonus), QString("12.01"));
        // The account has one row at this point, so Scalar reads the amount, the session's user
        // (kPoster), operation type 1 and the comment all from that posting.
        QCOMPARE(m_server.Scalar("SELECT CAST(SUMM AS VARCHAR(30)) || '/' || USER_ID || '/' || OPERATION_TYPE || '/' || NOTES "
                                 "FROM TRANSACTIONS WHERE ACCOUNT_ID = ?",
                                 {kBonus}).toString(),
                 QString("12.01/%1/1/test").arg(kPoster));
        // Class 1 charge-off needs 0081: refused before anything is read or written.
        QCOMPARE(Post(*c, kBonus, -5).Code, int(reAccessDenied));
        // A debit account may go down to its credit depth, not further.
        QVERIFY(Post(*c, kDebit, -20).Ok);
        // The balance now equals minus the credit depth (-20), so one more cent would go past it.
        // It is refused by a false result with a message, not by an exception.
        const TCall over = Post(*c, kDebit, -0.01);
        QVERIFY(!over.Ok);
        QVERIFY2(over.Error.contains("not enough funds"), qPrintable(over.Error));
        QCOMPARE(Balance(kDebit), QString("-20.00"));
        // View-only refuses every posting.
        auto viewer = Connect("ledger_viewer");
        QCOMPARE(Post(*viewer, kBonus, 1).Code, int(reAccessDenied));
        // The only row is the 12.01 charge: neither the refused charge-off nor the viewer's
        // attempt left one.
        QCOMPARE(Rows(kBonus), qint64(1));
    }

    void refusedPostingsChangeNothing_data()
    {
        QTest::addColumn<qint64>("account");
        QTest::addColumn<double>("amount");
        QTest::addColumn<qint64>("reason");
        QTest::addColumn<QString>("error");
        const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
        // NaN, infinity and 1e15 are all rejected as invalid amounts, and 0.004 is refused as
        // under 0.01. kForeign is refused for its owner's division, kOtherReason for its reason
        // type, and account 42 because it has no row.
        QTest::newRow("not a number") << kBonus << nan << kManualReason << "not a valid amount";
        QTest::newRow("infinite") << kBonus << inf << kManualReason << "not a valid amount";
        QTest::newRow("beyond the limits") << kBonus << 1e15 << kManualReason << "not a valid amount";
        QTest::newRow("below a cent") << kBonus << 0.004 << kManualReason << "at least 0.01";
        QTest::newRow("another department") << kForeign << 1.0 << kManualReason << "another department";
        QTest::newRow("not a manual reason") << kBonus << 1.0 << kOtherReason << "not a reason of manual operations";
        QTest::newRow("no such account") << qint64(42) << 1.0 << kManualReason << "does not exist";
    }

    // Only Error is checked, so a refusal through either path passes. For account 42, both
    // readings describe no row, so the before and after values still match.
    void refusedPostingsChangeNothing()
    {
        QFETCH(qint64, account);
        QFETCH(double, amount);
        QFETCH(qint64, reason);
        QFETCH(QString, error);
        auto c = Connect("ledger_poster");
        const QString before = Balance(account);
        const qint64 rows = Rows(account);
        const TCall r = Post(*c, account, amount, reason);
        QVERIFY(!r.Ok);
        QVERIFY2(r.Error.contains(error), qPrintable(r.Error));
        QCOMPARE(Balance(account), before);
        QCOMPARE(Rows(account), rows);
    }

    void lockedAndDeletedAccountsRefused()
    {
        auto c = Connect("ledger_poster");
        // Each mark is set, a posting is tried, and then both flags are cleared so kBonus is
        // usable by the slots that follow.
        for (const char *mark : {"BLOCKED = 1", "DELETED = 1"}) {
            QVERIFY(m_server.Exec(QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET %1 WHERE PEOPLE_ACCOUNT_ID = ?").arg(mark), {kBonus}));
            const TCall r = Post(*c, kBonus, 1);
            QVERIFY(!r.Ok);
            // The expected word is chosen by the mark's first letter: "locked" for BLOCKED and
            // "deleted" for DELETED.
            QVERIFY2(r.Error.contains(QString(mark).startsWith('B') ? "locked" : "deleted"), qPrintable(r.Error));
            QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BLOCKED = 0, DELETED = 0 WHERE PEOPLE_ACCOUNT_ID = ?", {kBonus}));
        }
    }

    // The same request key again (a reply lost on the way): one posting, the same answer.
    void repeatedRequestPostsOnce()
    {
        auto c = Connect("ledger_poster");
        const qint64 rows = Rows(kDebit);
        const QString key = QStringLiteral("3f1c0a52-request");
        // kDebit stands at -20 here, so this posting and the next ones raise it.
        QVERIFY(Post(*c, kDebit, 7.5, kManualReason, key).Ok);
        auto again = Connect("ledger_poster");
        // A second session with the same key still gets Ok but adds no row; a different key posts
        // again.
        QVERIFY(Post(*again, kDebit, 7.5, kManualReason, key).Ok);
        QCOMPARE(Rows(kDebit), rows + 1);
        QVERIFY(Post(*c, kDebit, 7.5, kManualReason, key + "-next").Ok);
        QCOMPARE(Rows(kDebit), rows + 2);
    }

    // The reply to a posting is lost after the server wrote it: the editor's
    // call connects again and sends the same request key, and the posting
    // stands once.
    void postingWithLostReplyPostsOnce()
    {
        // The relay forwards to the real server while dm connects to the relay's port, so all of
        // dm's traffic passes through it.
        TLossyRelay relay(m_server.Port());
        TParentDM dm;
        QVERIFY2(dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), relay.Port(),
                                       QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}")),
                 qPrintable(dm.LastError()));
        dm.Broker().LogOn(QStringLiteral("ledger_poster"), PasswordDigest(kPassword));
        const qint64 rows = Rows(kDebit);
        const QString before = Balance(kDebit);
        // Armed after logon, so only the reply to the posting is lost, not the logon's.
        relay.LoseReplyTo("CS_Add_Manual_Transaction");
        QString error;
        QVERIFY2(dm.CS_Add_Manual_Transaction(kDebit, kPoster, int(kManualReason), QStringLiteral("once"), QVariantList{false},
                                              3.0, error),
                 qPrintable(error));
        // Success together with Lost() means the answer came over a new connection; one extra row
        // and a rise of exactly 3.0 show the server posted once.
        QVERIFY(relay.Lost());
        QCOMPARE(Rows(kDebit), rows + 1);
        QCOMPARE(Balance(kDebit).toDouble(), before.toDouble() + 3.0);
    }

    // Many sessions posting to a few accounts at once: every balance equals its rows.
    void concurrentPostingsKeepBalances()
    {
        // 12 sessions of 15 postings make 180 postings over 5 accounts. Session t posts to account
        // (t + i) % 5, so the sessions collide on every account, with amounts from 1.25 to 15.25.
        constexpr int kAccounts = 5, kSessions = 12, kEach = 15;
        for (int i = 0; i < kAccounts; ++i) {
            QVERIFY(m_server.Exec("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, FULL_NAME) VALUES (?, 1, ?, 'S', 'S')",
                                  {kOwner + 100 + i, QStringLiteral("S%1").arg(i)}));
            QVERIFY(m_server.Exec("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BALANCE, CREDIT_DEPTH) "
                                  "VALUES (?, ?, ?, 0, 0)",
                                  {kSpread + i, kOwner + 100 + i, kDebitType}));
        }
        // Shared by all threads. A session that cannot log on counts all 15 of its postings as
        // failed, so the totals below always add to 180.
        std::atomic<int> posted{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kSessions; ++t)
            threads.emplace_back([&, t] {
                TRemoteConnection c;
                try {
                    c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server.Port());
                    c.LogOn(QStringLiteral("ledger_poster"), PasswordDigest(kPassword));
                } catch (...) {
                    failed += kEach;
                    return;
                }
                for (int i = 0; i < kEach; ++i)
                    (Post(c, kSpread + (t + i) % kAccounts, 1.25 + i).Ok ? posted : failed)++;
            });
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(posted.load(), kSessions * kEach);
        // Counts the accounts whose balance differs from the sum of their rows, with COALESCE
        // giving 0 for an account without rows; 0 means no update was lost between sessions.
        const QString sums = QStringLiteral(
            "SELECT COUNT(*) FROM PEOPLE_ACCOUNTS A WHERE A.PEOPLE_ACCOUNT_ID BETWEEN ? AND ? AND A.BALANCE <> "
            "(SELECT COALESCE(SUM(T.SUMM), 0) FROM TRANSACTIONS T WHERE T.ACCOUNT_ID = A.PEOPLE_ACCOUNT_ID)");
        QCOMPARE(m_server.Scalar(sums, {kSpread, kSpread + kAccounts - 1}).toInt(), 0);
        // Exactly 180 rows shows that none was lost or doubled.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM TRANSACTIONS WHERE ACCOUNT_ID BETWEEN ? AND ?",
                                 {kSpread, kSpread + kAccounts - 1}).toInt(),
                 kSessions * kEach);
    }

    // Refused while the threshold account is short (nothing changes); allowed
    // once it holds enough: the level moves and the write-off is posted.
    void levelTransfer()
    {
        auto c = Connect("ledger_poster");
        // The account id plus 23 empty slots, 24 in all, for the call to fill; indexes 21 to 23
        // hold the current level's name and the next level's id and name.
        QVariantList info{kBonus};
        for (int i = 0; i < 23; ++i)
            info << QVariant();
        QVERIFY(c->Call("CS_Get_Account_Level_Up_Info", info).toBool());
        QCOMPARE(info[21].toString(), QString("Base"));
        QCOMPARE(info[22].toLongLong(), kLevel2);
        QCOMPARE(info[23].toString(), QString("Silver"));
        QCOMPARE(info[4].toDouble(), 100.0);                   // threshold sum
        QCOMPARE(info[6].toString(), QString::number(kPoints)); // threshold account
        QCOMPARE(info[10].toDouble(), 80.0);                   // its balance
        QCOMPARE(info[12].toDouble(), 50.0);                   // write-off sum
        QVERIFY(!info[13].toBool());                           // write-off account present

        // Arguments are account, 1, reason, comment and an output message at index 4; the lambda
        // returns the integer result code with that message.
        auto levelUp = [&] {
            QVariantList args{kBonus, 1, int(kManualReason), QStringLiteral("up"), QString()};
            const int code = c->Call("CS_Account_Level_Up", args).toInt();
            return std::pair{code, args[4].toString()};
        };
        const auto refused = levelUp();
        // The points account holds 80, short of Silver's 100, so the call returns code 5. The
        // level and the points balance stay as they were.
        QCOMPARE(refused.first, 5);
        QCOMPARE(refused.second, QString("There are not enough funds in the threshold account"));
        QCOMPARE(m_server.Scalar("SELECT ACCOUNT_LEVEL_ID FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {kBonus}).toLongLong(), kLevel1);
        QCOMPARE(Balance(kPoints), QString("80.00"));

        // 120 meets the threshold; the 50 write-off then leaves 70, recorded as one -50.00 row
        // with operation type 2.
        QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BALANCE = 120 WHERE PEOPLE_ACCOUNT_ID = ?", {kPoints}));
        const auto done = levelUp();
        QCOMPARE(done.first, 0);
        QCOMPARE(m_server.Scalar("SELECT ACCOUNT_LEVEL_ID FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {kBonus}).toLongLong(), kLevel2);
        QCOMPARE(Balance(kPoints), QString("70.00"));
        QCOMPARE(m_server.Scalar("SELECT CAST(SUMM AS VARCHAR(30)) || '/' || OPERATION_TYPE FROM TRANSACTIONS WHERE ACCOUNT_ID = ?",
                                 {kPoints}).toString(),
                 QString("-50.00/2"));
        // Gold needs 1000: refused, and a locked account is refused first.
        QCOMPARE(levelUp().first, 5);
        QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BLOCKED = 1 WHERE PEOPLE_ACCOUNT_ID = ?", {kBonus}));
        // Code 3 for the locked account, where the same call for Gold returned 5 just before, so
        // the lock is checked ahead of the threshold.
        QCOMPARE(levelUp().first, 3);
        QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BLOCKED = 0 WHERE PEOPLE_ACCOUNT_ID = ?", {kBonus}));
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TstLedger)
#include "tst_ledger.moc"
