// cs_server against a hostile peer: a view-only clerk and anyone who reaches
// the port. A server of its own on a copy of the template database, with
// lowered connection limits and time-outs, on loopback.

#include "AppServerModule.h"
#include "ClientDataSet.h"
#include "FbStorage.h"
#include "RemoteConnection.h"
#include "RemoteProtocol.h"
#include "SharedUtils.h"

#include <QCborMap>
#include <QDir>
#include <QElapsedTimer>
#include <QtEndian>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

// Tests cs_server's limits against a view-only clerk and raw socket peers, using one server
// process on a copy of the template database. initTestCase copies the database, prepares it for
// embedded access and writes four users with hashes of "secret", their rights and a card secret
// through Scalar and Exec; Start then launches cs_server with low connection limits and time-outs
// and reads its port from the first output line. Each slot connects with TRemoteConnection or a
// bare QTcpSocket, provokes one limit and checks the error code, the message text, the database
// over a direct connection and that the process still runs. diskFull restarts the server and
// stopDuringWork stops it, so they come last.
int ErrorCode(const std::function<void()> &f, QString *message = nullptr)
{
    // Returns the remote error code, or 0 when f finished; message is written only when an error
    // was caught.
    try {
        f();
    } catch (const ERemoteError &e) {
        if (message)
            *message = e.Message();
        return e.Code();
    }
    return 0;
}

// Builds head, then n copies of term joined by join, then tail; for example ("SELECT ", "1", "+",
// 3, " FROM T") gives "SELECT 1+1+1 FROM T".
QString Terms(const QString &head, const QString &term, const QString &join, int n, const QString &tail)
{
    QStringList parts;
    parts.reserve(n);
    for (int i = 0; i < n; ++i)
        parts << term;
    return head + parts.join(join) + tail;
}

// The peak memory of a process, in MiB.
qint64 PeakMiB(qint64 pid)
{
    // Returns -1 when the status file cannot be read or has no VmHWM line.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

} // namespace

class TstHardening : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Ends in "/", so "Data", "Config" and "Logs" are appended directly.
    QString m_root;
    QProcess m_server;
    // Read by Start from the server's output; it changes whenever the server is restarted.
    int m_port = 0;

    // Without a user it only opens the socket; with one it logs on with "secret", the password
    // every test user has.
    void Connect(TRemoteConnection &c, const QString &user = QString())
    {
        c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_port);
        if (!user.isEmpty())
            c.LogOn(user, PasswordDigest(QStringLiteral("secret")));
    }

    // Runs sql over a direct embedded connection to the server's database, binding values in
    // order; returns the first column of the first row, "error: " plus the driver text on failure,
    // or an invalid value when no row came back or the connection did not open.
    QVariant Scalar(const QString &sql, const QVariantList &values = {})
    {
        TStorageSettings st;
        st.Root = m_root;
        QVariant out;
        {
            QSqlDatabase db;
            QString error;
            if (!FbStorage::OpenConnection(st, QStringLiteral("hardening"), db, &error))
                return QVariant();
            QSqlQuery q(db);
            q.prepare(sql);
            for (const QVariant &v : values)
                q.addBindValue(v);
            if (q.exec() && q.next())
                out = q.value(0);
            else if (q.lastError().isValid())
                out = QStringLiteral("error: ") + q.lastError().text();
        }
        FbStorage::CloseConnection(QStringLiteral("hardening"));
        return out;
    }

    // True unless Scalar reported an error text, so a statement that returns no row counts as
    // done.
    bool Exec(const QString &sql, const QVariantList &values = {})
    {
        return !Scalar(sql, values).toString().startsWith(QLatin1String("error: "));
    }

    // extra is appended after the fixed limits; the slot fails unless the server prints its
    // listening line within 30 seconds.
    void Start(const QStringList &extra = {})
    {
        m_server.setProgram(qEnvironmentVariable("CS_DIST_DIR") + "/Bin/cs_server");
        m_server.setArguments(QStringList{"--root", m_root, "--port", "0", "--listen", "127.0.0.1", "--max-per-address",
                                          "30", "--max-connections", "40", "--logon-timeout", "5", "--frame-timeout", "2"} +
                              extra);
        // PR_SET_PDEATHSIG has the kernel send SIGTERM to the server if this test process dies, so
        // no server outlives the run.
        m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_server.start();
        QVERIFY(m_server.waitForStarted());
        // Waits for the first line or for the process to end, so a failed start is reported with
        // its stderr rather than as a time-out.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.canReadLine() || m_server.state() != QProcess::Running, 30000);
        const QString line = QString::fromLocal8Bit(m_server.readLine()).trimmed();
        QVERIFY2(line.startsWith("cs_server listening on 127.0.0.1:"), qPrintable(line + m_server.readAllStandardError()));
        m_port = line.section(':', -1).toInt();
    }

    void Stop()
    {
        // A server that has already ended, as after stopDuringWork, is left alone.
        if (m_server.state() != QProcess::Running)
            return;
        ::kill(pid_t(m_server.processId()), SIGTERM);
        m_server.waitForFinished(30000);
    }

    // The data packet of a query as rows of text; throws the server's error.
    QVariantList Query(TRemoteConnection &c, const QString &sql)
    {
        // The second argument is filled in by the call; it holds two items, the field definitions
        // and then the rows, which secretsAreUnreadable decodes.
        QVariantList args{sql, QVariant()};
        c.Call("CS_Get_Data_By_Query", args);
        return args[1].toList();
    }

    QString LogText()
    {
        QString all;
        // Every log file whose name starts with CS_Server, joined in directory order.
        for (const QFileInfo &f : QDir(m_root + "Logs").entryInfoList({"CS_Server*"}, QDir::Files)) {
            QFile file(f.absoluteFilePath());
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }

private slots:
    void initTestCase()
    {
        // libsodium must be initialised before oldHashesAreRenewed hashes with it.
        QVERIFY(sodium_init() >= 0);
        m_root = m_dir.path() + QLatin1Char('/');
        const QString tmpl = qEnvironmentVariable("CS_TEMPLATE_ROOT");
        QVERIFY(QDir().mkpath(m_root + "Data"));
        QVERIFY(QDir().mkpath(m_root + "Config"));
        QVERIFY(QFile::copy(tmpl + "/Data/CARDS.FDB", m_root + "Data/CARDS.FDB"));
        QString error;
        // Runs before any Exec, since Scalar opens the database through its embedded root.
        QVERIFY2(FbStorage::PrepareEmbedded(m_root, &error), qPrintable(error));
        // One hash serves all four users, so each logs on with "secret".
        const QString hash = TAppServerModule::HashDigest(PasswordDigest("secret"));
        // clerk: view-only, with the actions window (0047) whose parameters run
        // queries; boss: every right; plain: no window that runs queries.
        const struct
        {
            int Id;
            const char *Name;
            QList<int> Rights;
        } users[] = {{20, "clerk", {1, 2, 25, 29, 47}}, {21, "boss", {1, 5, 21, 25, 26, 34, 40, 47, 78, 79}},
                     {22, "plain", {1, 25}}, {23, "target", {1}}};
        // Each user gets a DESCRIPTION and a UAI_EMAIL so usersBeforeLogOn can see them hidden
        // before log-on; a right such as 47 becomes CARD_SYSTEM_0047.
        for (const auto &u : users) {
            QVERIFY(Exec("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED, DESCRIPTION, UAI_EMAIL) "
                         "VALUES (?, ?, ?, 0, 8, 0, 'desk 4', 'someone@example.org')",
                         {u.Id, QString::fromLatin1(u.Name), QString::fromLatin1(u.Name)}));
            QVERIFY(Exec("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)", {u.Id, hash}));
            for (int r : u.Rights)
                QVERIFY(Exec("INSERT INTO USER_RIGHTS VALUES (?, ?)", {u.Id, QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))}));
        }
        // A card with a PIN and a password.
        QVERIFY(Exec("INSERT INTO CARD_SECRETS (CARD_CODE, PIN, TEXT_PASSWORD) "
                     "SELECT FIRST 1 CARD_CODE, 4321, 'hash-of-card' FROM CARDS"));
        // Started only after the data is written, so the server sees the users from its first
        // connection.
        Start();
    }

    void cleanupTestCase() { Stop(); }

    // 2: connections are capped per address and in total; one that does not
    // log on is closed after the time-out.
    void connectionsAreCapped()
    {
        QTest::qWait(1000); // sessions of earlier tests end
        std::vector<std::unique_ptr<QTcpSocket>> open;
        auto connectFrom = [&](const QString &source) {
            auto s = std::make_unique<QTcpSocket>();
            if (!source.isEmpty())
                s->bind(QHostAddress(source));
            s->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
            if (!s->waitForConnected(5000))
                return std::unique_ptr<QTcpSocket>();
            return s;
        };
        // Refused connections are answered with an error frame and closed.
        auto refused = [](QTcpSocket &s) {
            if (!s.waitForReadyRead(5000) && s.bytesAvailable() == 0)
                return false;
            TFrameDecoder d;
            d.Feed(s.readAll());
            QCborMap reply;
            // A frame whose "ok" is false counts as a refusal; no data within 5 s counts as not
            // refused.
            return d.Next(reply) == TFrameDecoder::Frame && !reply.value(QStringLiteral("ok")).toBool();
        };
        // Thirty connections from one address fill --max-per-address 30, so the next one is
        // refused.
        for (int i = 0; i < 30; ++i) {
            auto s = connectFrom(QString());
            QVERIFY(s);
            open.push_back(std::move(s));
        }
        QTest::qWait(300);
        auto over = connectFrom(QString());
        QVERIFY(over && refused(*over));
        // Another address still gets in, up to the total.
        for (int i = 0; i < 10; ++i) {
            auto s = connectFrom(QStringLiteral("127.0.0.2"));
            QVERIFY(s);
            open.push_back(std::move(s));
        }
        QTest::qWait(300);
        auto total = connectFrom(QStringLiteral("127.0.0.2"));
        QVERIFY(total && refused(*total));
        // Nobody logged on: the server closes them all after the time-out.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(open.begin(), open.end(),
                                             [](const auto &s) {
                                                 s->waitForReadyRead(1);
                                                 return s->state() == QAbstractSocket::UnconnectedState;
                                             }),
                                 15000);
        TRemoteConnection c;
        Connect(c, "clerk"); // room again
    }

    // 1: texts the engine's parser cannot take never reach it; the server lives on.
    void deepQueriesAreRefused_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("50,000 terms") << Terms("SELECT ", "1", "+", 50000, " FROM RDB$DATABASE");
        QTest::newRow("30,000 ORs") << Terms("SELECT 1 FROM RDB$DATABASE WHERE ", "1=0", " OR ", 30000, "");
        QTest::newRow("nested parentheses") << "SELECT " + QString(20000, '(') + "1" + QString(20000, ')') + " FROM RDB$DATABASE";
        QTest::newRow("6,000 concatenations") << Terms("SELECT ", "'1'", "||", 6000, " FROM RDB$DATABASE");
    }

    void deepQueriesAreRefused()
    {
        QFETCH(QString, sql);
        TRemoteConnection c;
        Connect(c, "clerk");
        // Each text is refused as bad arguments before it reaches the engine.
        QCOMPARE(ErrorCode([&] { Query(c, sql); }), int(reBadArguments));
        // Within the limits an expression runs, and every session is still served.
        QCOMPARE(Query(c, Terms("SELECT ", "1", "+", 1500, " FROM RDB$DATABASE")).size(), 2);
        QCOMPARE(m_server.state(), QProcess::Running);
    }

    // 3: the query user reads business data only.
    void secretsAreUnreadable_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("user");
        // One row per user and statement, such as "clerk: SELECT PIN FROM CARD_SECRETS", so a user
        // with every right is refused just as the clerk is.
        for (const char *user : {"clerk", "boss"}) {
            for (const char *sql : {"SELECT USER_NAME FROM USERS", "SELECT USER_PASSWORD FROM USER_SECRETS",
                                    "SELECT PIN FROM CARD_SECRETS", "SELECT TEXT_PASSWORD FROM CARD_SECRETS",
                                    "SELECT RIGHT_KEY FROM USER_RIGHTS", "SELECT NAME FROM SERVER_SETTINGS",
                                    "SELECT PARAM_NAME FROM STORED_PARAMS", "SELECT PIN FROM CARDS",
                                    "SELECT TEXT_PASSWORD FROM CARDS", "SELECT USER_PASSWORD FROM USERS"})
                QTest::addRow("%s: %s", user, sql) << QString::fromLatin1(sql) << QString::fromLatin1(user);
        }
    }

    void secretsAreUnreadable()
    {
        QFETCH(QString, sql);
        QFETCH(QString, user);
        TRemoteConnection c;
        Connect(c, user);
        // Reading any of these is refused with reServer, whatever rights the user holds.
        QCOMPARE(ErrorCode([&] { Query(c, sql); }), int(reServer));
        // Business data reads as before; the monitoring tables show this attachment only.
        QCOMPARE(Query(c, "SELECT COUNT(*) FROM CARDS").size(), 2);
        TRemoteConnection other;
        Connect(other, "clerk");
        TClientDataSet mon;
        const QVariantList packet = Query(c, "SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS");
        TFieldDefs defs;
        // Decodes the packet to count MON$ATTACHMENTS rows; "other" is a second live attachment,
        // yet only this connection's row is returned.
        QVERIFY(DecodeFieldDefs(QCborValue::fromCbor(packet[0].toByteArray()), defs, nullptr));
        mon.LoadFromPacket(defs, packet[1].toByteArray());
        QCOMPARE(mon.RecordCount(), 1);
    }

    void queriesNeedAWindowThatRunsThem()
    {
        TRemoteConnection c;
        Connect(c, "plain");
        // plain has no window that runs queries, so the query is refused as access denied.
        QCOMPARE(ErrorCode([&] { Query(c, "SELECT 1 FROM RDB$DATABASE"); }), int(reAccessDenied));
    }

    // 4, 9: the answer is bounded while it is built, and the time limit holds while rows are fetched.
    void answersAreBounded()
    {
        TRemoteConnection c;
        Connect(c, "clerk");
        const qint64 before = PeakMiB(m_server.processId());
        QString message;
        // The cross join of RDB$RELATIONS with itself, each row carrying a 30,000-character text,
        // is stopped while the answer is built, and the message says it went over.
        QCOMPARE(ErrorCode([&] { Query(c, "SELECT A.RDB$RELATION_ID, LPAD('x', 30000, 'y') FROM RDB$RELATIONS A, RDB$RELATIONS B"); },
                           &message),
                 int(reServer));
        QVERIFY2(message.contains("over"), qPrintable(message));
        // Peak memory may grow by less than 300 MiB during that refusal.
        QVERIFY2(PeakMiB(m_server.processId()) - before < 300, qPrintable(QString::number(PeakMiB(m_server.processId()) - before)));

        // Sets QUERY_TIME_LIMIT to 1 directly in the database; the row is deleted at the end so
        // later slots run without it.
        QVERIFY(Exec("UPDATE OR INSERT INTO SERVER_SETTINGS (NAME, INT_VALUE) VALUES ('QUERY_TIME_LIMIT', 1) MATCHING (NAME)"));
        QElapsedTimer t;
        t.start();
        // Each row costs its time at fetch, after the statement has started.
        QCOMPARE(ErrorCode([&] { Query(c, "SELECT (SELECT COUNT(*) FROM RDB$FIELDS A, RDB$FIELDS B WHERE A.RDB$FIELD_NAME <> R.RDB$RELATION_NAME) "
                                          "FROM RDB$RELATIONS R"); },
                           &message),
                 int(reServer));
        QVERIFY2(message.contains("stopped"), qPrintable(message));
        // The limit has to stop the fetch well before 8 seconds.
        QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(Exec("DELETE FROM SERVER_SETTINGS WHERE NAME = 'QUERY_TIME_LIMIT'"));
    }

    // 6: a query that makes a temporary text without end is stopped before the
    // database file has grown past its bound, and the server serves on.
    void queriesCannotGrowTheDatabase()
    {
        TRemoteConnection c;
        Connect(c, "clerk");
        const QString file = m_root + "Data/CARDS.FDB";
        const qint64 before = QFileInfo(file).size();
        QString message;
        // Padding a BLOB text to 1,000,000,000 characters would need far more temporary space than
        // the bound allows.
        QCOMPARE(ErrorCode([&] { Query(c, "SELECT CHAR_LENGTH(LPAD(CAST('x' AS BLOB SUB_TYPE TEXT), 1000000000, 'ab')) "
                                          "FROM RDB$DATABASE"); },
                           &message),
                 int(reServer));
        const qint64 grown = QFileInfo(file).size() - before;
        // Growth of up to 80 MiB, 83,886,080 bytes, is accepted.
        QVERIFY2(grown <= 80 * 1024 * 1024, qPrintable(QString::number(grown)));
        QVERIFY2(message.contains("temporary space"), qPrintable(message));
        QCOMPARE(Query(c, "SELECT COUNT(*) FROM CARDS").size(), 2);
    }

    // 5: before log-on frames are small and must arrive in time; nothing large is decoded.
    void framesBeforeLogOn()
    {
        const qint64 before = PeakMiB(m_server.processId());
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
        QVERIFY(s.waitForConnected(5000));
        // A four-byte big-endian length of 60 MiB followed by only 8 MiB of payload; the server
        // answers reTooLarge from the header alone.
        QByteArray big(4, '\0');
        qToBigEndian<quint32>(60 * 1024 * 1024, big.data());
        s.write(big + QByteArray(8 * 1024 * 1024, 'x'));
        QVERIFY(s.waitForReadyRead(5000));
        TFrameDecoder d;
        d.Feed(s.readAll());
        QCborMap reply;
        QCOMPARE(d.Next(reply), TFrameDecoder::Frame);
        QCOMPARE(reply.value(QStringLiteral("code")).toInteger(), qint64(reTooLarge));
        // The rest of it never comes: the connection is closed after the frame time-out.
        QTRY_VERIFY_WITH_TIMEOUT((s.waitForReadyRead(1), s.state() == QAbstractSocket::UnconnectedState), 10000);
        // Peak memory may grow by less than 100 MiB from the oversized frame.
        QVERIFY(PeakMiB(m_server.processId()) - before < 100);
    }

    // 7: a delta row names its row by the whole key, and the stored row decides who may change it.
    void storedParamsOfAnotherUser_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("wholeKey");
        QTest::newRow("update by section only") << int(usModified) << false;
        QTest::newRow("delete by section only") << int(usDeleted) << false;
        QTest::newRow("update by the whole key") << int(usModified) << true;
        QTest::newRow("delete by the whole key") << int(usDeleted) << true;
    }

    void storedParamsOfAnotherUser()
    {
        QFETCH(int, status);
        QFETCH(bool, wholeKey);
        // Three rows of user 21 in section BOSS with value 7, written again before each data row
        // so earlier rows cannot change the count.
        for (const char *name : {"A", "B", "C"})
            QVERIFY(Exec("UPDATE OR INSERT INTO STORED_PARAMS (SECTION_NAME, PARAM_NAME, USER_ID, INTEGER_VALUE) VALUES ('BOSS', ?, 21, 7) "
                         "MATCHING (SECTION_NAME, PARAM_NAME, USER_ID)",
                         {QString::fromLatin1(name)}));
        TRemoteConnection c;
        Connect(c, "clerk");
        TDeltaRow row;
        row.RowId = 1;
        row.Status = TUpdateStatus(status);
        row.OldValues[QStringLiteral("SECTION_NAME")] = QStringLiteral("BOSS");
        // Without the whole key the delta names only SECTION_NAME, which all three rows share.
        if (wholeKey) {
            row.OldValues[QStringLiteral("PARAM_NAME")] = QStringLiteral("A");
            row.OldValues[QStringLiteral("USER_ID")] = 21;
        }
        if (status == usModified)
            row.NewValues[QStringLiteral("INTEGER_VALUE")] = 1;
        const int code = ErrorCode([&] {
            const TApplyReply r = c.ApplyUpdates(QStringLiteral("StoredParamsDSP"), {row}, 0);
            QVERIFY(!r.Committed);
        });
        // A refusal may come as an error code or as an uncommitted reply; what counts is that all
        // three rows still hold 7.
        QVERIFY(code == reBadDelta || code == reAccessDenied || code == 0);
        QCOMPARE(Scalar("SELECT COUNT(*) FROM STORED_PARAMS WHERE SECTION_NAME = 'BOSS' AND USER_ID = 21 AND INTEGER_VALUE = 7").toInt(), 3);
        // The clerk's own row still saves.
        TDeltaRow own;
        own.RowId = 2;
        own.Status = usInserted;
        own.NewValues = {{QStringLiteral("SECTION_NAME"), QStringLiteral("CLERK")},
                         {QStringLiteral("PARAM_NAME"), QStringLiteral("P%1").arg(status * 2 + wholeKey)},
                         {QStringLiteral("USER_ID"), 20}, {QStringLiteral("INTEGER_VALUE"), 1}};
        QVERIFY(c.ApplyUpdates(QStringLiteral("StoredParamsDSP"), {own}, 0).Committed);
    }

    // 8: no sequence usage for the query user.
    void sequencesCannotBeMoved()
    {
        // GEN_ID with an increment of 0 reads the generator without moving it.
        const qint64 before = Scalar("SELECT GEN_ID(GEN_OBJ_9, 0) FROM RDB$DATABASE").toLongLong();
        TRemoteConnection c;
        Connect(c, "clerk");
        for (const char *sql : {"SELECT GEN_ID(GEN_OBJ_9, -1000) FROM RDB$DATABASE", "SELECT NEXT VALUE FOR GEN_OBJ_9 FROM RDB$DATABASE"})
            QCOMPARE(ErrorCode([&] { Query(c, QString::fromLatin1(sql)); }), int(reServer));
        QCOMPARE(Scalar("SELECT GEN_ID(GEN_OBJ_9, 0) FROM RDB$DATABASE").toLongLong(), before);
    }

    // 10: failures count by name across connections; unknown names cost what known ones do.
    void logOnThrottling()
    {
        QElapsedTimer t;
        qint64 known = 0, unknown = 0;
        // Each round times one wrong password for the existing "target" and one for a new unknown
        // name, each on a fresh connection.
        for (int i = 0; i < 5; ++i) {
            TRemoteConnection c;
            Connect(c);
            t.start();
            QCOMPARE(ErrorCode([&] { c.LogOn("target", PasswordDigest("guess")); }), int(reAccessDenied));
            known += t.elapsed();
            TRemoteConnection u;
            Connect(u);
            t.start();
            QCOMPARE(ErrorCode([&] { u.LogOn(QStringLiteral("nobody%1").arg(i), PasswordDigest("guess")); }), int(reAccessDenied));
            unknown += t.elapsed();
        }
        // The average difference per attempt must stay under 150 ms; for example totals of 2,400
        // and 2,100 ms give 300 / 5 = 60.
        QVERIFY2(qAbs(known - unknown) / 5 < 150, qPrintable(QStringLiteral("%1 / %2").arg(known).arg(unknown)));
        // Locked out: even the right password is refused, on a new connection.
        TRemoteConnection c;
        Connect(c);
        QString message;
        QCOMPARE(ErrorCode([&] { c.LogOn("target", PasswordDigest("secret")); }, &message), int(reAccessDenied));
        QVERIFY2(message.contains("Too many"), qPrintable(message));
        // Others log on as ever, quickly: the hash keeps a log-on well under a second.
        t.start();
        // clerk has no failures of his own, so target's lockout must not slow his log-on.
        Connect(c, "clerk");
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        // New hashes are Argon2id within current guidance.
        QVERIFY(Scalar("SELECT USER_PASSWORD FROM USER_SECRETS WHERE USER_ID = 20").toString().startsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
    }

    void oldHashesAreRenewed()
    {
        char old[crypto_pwhash_STRBYTES];
        // A hash made here with libsodium's INTERACTIVE limits, whose memory limit differs from
        // the m=19456 of the expected prefix, over the upper-cased digest of "secret".
        const QByteArray digest = PasswordDigest("secret").toUpper().toUtf8();
        QVERIFY(crypto_pwhash_str_alg(old, digest.constData(), quint64(digest.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                      crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) == 0);
        QVERIFY(Exec("UPDATE USER_SECRETS SET USER_PASSWORD = ? WHERE USER_ID = 22", {QString::fromLatin1(old)}));
        TRemoteConnection c;
        Connect(c, "plain");
        // After plain logs on, his stored hash carries the current parameters.
        QVERIFY(Scalar("SELECT USER_PASSWORD FROM USER_SECRETS WHERE USER_ID = 22").toString().startsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
    }

    // 12: one live user per name, whatever the letter case.
    void userNamesAreUnique()
    {
        // A user renames himself in the users list: another's name, in other letters, is refused.
        TRemoteConnection b;
        Connect(b, "plain");
        TDeltaRow row;
        row.RowId = 1;
        row.Status = usModified;
        // plain (22) tries to rename himself "BOSS", which differs from the existing "boss" only
        // in case.
        row.OldValues = {{QStringLiteral("USER_ID"), 22}, {QStringLiteral("USER_NAME"), QStringLiteral("plain")}};
        row.NewValues = {{QStringLiteral("USER_NAME"), QStringLiteral("BOSS")}};
        QVERIFY(!b.ApplyUpdates(QStringLiteral("UsersForLogonDSP"), {row}, 0).Committed);
        QCOMPARE(Scalar("SELECT USER_NAME FROM USERS WHERE USER_ID = 22").toString(), QString("plain"));
        // The database itself refuses "Clerk" beside "clerk".
        QVERIFY(!Exec("INSERT INTO USERS (USER_ID, USER_NAME, IS_GROUP, FLAGS, DELETED) VALUES (99, 'Clerk', 0, 8, 0)"));
        TRemoteConnection again;
        again.Open(TRemoteConnection::ckSocket, "127.0.0.1", m_port);
        // Log-on with "CLERK" finds user 20.
        QCOMPARE(again.LogOn("CLERK", PasswordDigest("secret")).UserId, qint64(20));
    }

    // 13: a name with line breaks cannot forge log lines.
    void logLinesCannotBeForged()
    {
        TRemoteConnection c;
        Connect(c);
        // The name embeds CR LF and then a line shaped like a log entry with its own timestamp.
        const QString forged = QStringLiteral("x\r\n01.01.2030 00:00:00.000> FORGED ENTRY");
        ErrorCode([&] { c.LogOn(forged, PasswordDigest("guess")); });
        // Waits until the failed log-on is written; its text appears, but no line may start with
        // the forged timestamp, so the break was not written as a real one.
        QTRY_VERIFY(LogText().contains("FORGED ENTRY"));
        for (const QString &line : LogText().split('\n'))
            QVERIFY2(!line.startsWith("01.01.2030"), qPrintable(line));
    }

    // 15: before log-on the users list carries what the log-on dialog shows.
    void usersBeforeLogOn()
    {
        TRemoteConnection c;
        Connect(c);
        TClientDataSet users;
        users.SetRemoteServer(&c);
        users.SetProviderName("UsersForLogonDSP");
        // Opened before log-on, when only the fields the log-on dialog shows carry values.
        users.Open();
        QVERIFY(users.Locate("USER_NAME", "clerk"));
        for (const char *hidden : {"FLAGS", "EXPIRED_DATE", "DESCRIPTION", "UAI_EMAIL", "USER_PASSWORD"})
            QVERIFY2(users.FieldByName(hidden)->IsNull(), hidden);
        QVERIFY(!users.FieldByName("FULL_NAME")->IsNull());
        users.Close();
        c.LogOn("clerk", PasswordDigest("secret"));
        users.Open();
        QVERIFY(users.Locate("USER_NAME", "clerk"));
        // After log-on the same provider returns DESCRIPTION.
        QCOMPARE(users.FieldByName("DESCRIPTION")->AsString(), QString("desk 4"));
    }

    // 11: with the disk full new sessions are refused with a clear error; the ones there go on.
    void diskFull()
    {
        const QStorageInfo disk(m_root + "Data");
        // Free space in MiB; the server restarts with a bound 512 MiB below it, and the 1 GiB
        // filler then drops free space under that bound: 4,000 free gives a bound of 3,488 and
        // about 2,976 left.
        const qint64 freeMiB = disk.bytesAvailable() / (1024 * 1024);
        if (freeMiB < 3000)
            QSKIP("not enough free disk to make it full for the server");
        Stop();
        Start({"--min-free-disk", QString::number(freeMiB - 512)});
        TRemoteConnection kept;
        // Logged on before the disk fills, to show an existing session keeps working.
        Connect(kept, "clerk");
        const QString filler = m_root + "Data/filler";
        const int fd = ::open(QFile::encodeName(filler).constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        // posix_fallocate reserves 1 GiB; a file system that cannot reserve it skips the test.
        const bool filled = ::posix_fallocate(fd, 0, off_t(1024) * 1024 * 1024) == 0;
        ::close(fd);
        if (!filled) {
            QFile::remove(filler);
            QSKIP("the file system cannot allocate a filler");
        }
        QString message;
        TRemoteConnection fresh;
        const int code = ErrorCode([&] { Connect(fresh, "clerk"); }, &message);
        // The filler is removed before the checks, so a failing check does not leave the disk
        // full.
        QFile::remove(filler);
        QCOMPARE(code, int(reServer));
        QVERIFY2(message.contains("disk is full"), qPrintable(message));
        QCOMPARE(Query(kept, "SELECT 1 FROM RDB$DATABASE").size(), 2);
        TRemoteConnection later;
        Connect(later, "clerk");
        QCOMPARE(m_server.state(), QProcess::Running);
    }

    // 14: a stop answers the apply in flight or rolls it back, cancels queries, and is quick.
    void stopDuringWork()
    {
        // A long cross join in its own thread; its error is ignored because the stop cuts it off.
        std::thread query([&] {
            TRemoteConnection q;
            ErrorCode([&] {
                Connect(q, "clerk");
                Query(q, "SELECT COUNT(*) FROM RDB$FIELDS A, RDB$FIELDS B, RDB$FIELDS C, RDB$FIELDS D");
            });
        });
        QList<TDeltaRow> delta;
        // GEN_ID adds 5000 and returns the new value, reserving a block of 5000 ids: from 100 it
        // returns 5100, so first = 101 and ids run 101 to 5100.
        const qint64 first = Scalar("SELECT GEN_ID(GEN_OBJ_1, 5000) FROM RDB$DATABASE").toLongLong() - 4999;
        for (int i = 0; i < 5000; ++i) {
            TDeltaRow r;
            r.RowId = i + 1;
            r.Status = usInserted;
            r.NewValues = {{QStringLiteral("COUNTRY_ID"), first + i}, {QStringLiteral("NAME"), QStringLiteral("Stop %1").arg(i)},
                           {QStringLiteral("DELETED"), 0}};
            delta << r;
        }
        std::atomic<int> outcome{-1}; // 1 committed, 0 refused, 2 no answer
        std::thread apply([&] {
            TRemoteConnection a;
            try {
                Connect(a, "boss");
                outcome = a.ApplyUpdates(QStringLiteral("CountriesDSP"), delta, 0).Committed ? 1 : 0;
            } catch (const ERemoteError &e) {
                // A lost connection counts as no answer; any other remote error counts as refused.
                outcome = e.Code() == reConnection ? 2 : 0;
            }
        });
        // Gives both threads time to send their requests before SIGTERM.
        QTest::qWait(300);
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(m_server.processId()), SIGTERM);
        QVERIFY(m_server.waitForFinished(20000));
        apply.join();
        query.join();
        // Stopping, including the end of both threads, must take under 15 seconds.
        QVERIFY2(t.elapsed() < 15000, qPrintable(QString::number(t.elapsed())));
        const int saved = Scalar("SELECT COUNT(*) FROM COUNTRIES WHERE COUNTRY_ID BETWEEN ? AND ?", {first, first + 4999}).toInt();
        // Whatever was committed was said to be; nothing is half written.
        QVERIFY2((outcome == 1 && saved == 5000) || (outcome != 1 && saved == 0),
                 qPrintable(QStringLiteral("outcome %1, %2 rows").arg(outcome.load()).arg(saved)));
        // A save whose answer was lost must not have been written.
        QVERIFY(outcome != 2 || saved == 0);
    }
};

QTEST_GUILESS_MAIN(TstHardening)
#include "tst_hardening.moc"
