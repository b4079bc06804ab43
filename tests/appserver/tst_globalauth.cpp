// cs_server with Global_Connection_Enabled: every log-on is checked by a real
// users_server, the user is copied into USERS and the session's rights are the
// users server's, never the local table's.

#include "RemoteConnection.h"
#include "ServerFixture.h"
#include "SharedUtils.h"
#include "UsersServerFixture.h"

#include <QTest>

namespace {

// Tests cs_server placed in front of a users server fixture and bound to one object, "Cinema
// North". initTestCase registers six users on the users server, keeps them in m_known by name with
// their ids, and leaves cs_server's USERS table with "newcomer" absent and "returning" as an old,
// deleted local row carrying its own password hash and right. The slots log on over sockets and
// compare the log-on reply, the copied USERS row and CS_Get_Security_Right answers. Qt runs them
// in declaration order: refusals relies on newcomer having been copied already, and
// usersServerUnreachable must stay last because it stops the users server.
constexpr char kPassword[] = "Popcorn1";

// Code and text of a remote error; they stay 0 and empty when the call threw none.
struct TRefusal
{
    int Code = 0;
    QString Text;
};

// Runs f and turns an ERemoteError into a value the test can compare; any other exception passes
// through.
TRefusal Refusal(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ERemoteError &e) {
        return {e.Code(), e.Message()};
    }
    return {};
}

} // namespace

class TstGlobalAuth : public QObject
{
    Q_OBJECT

    TUsersServerFixture m_users;
    TServerFixture m_server;
    // Object id of the installation's cinema, given to cs_server and to every user but
    // "elsewhere".
    qint32 m_cinema = 0;
    // Users of the users server by name.
    QHash<QString, TUsersServerUser> m_known;

    // Opens a socket connection without logging on, so each test chooses the name and digest it
    // sends.
    std::unique_ptr<TRemoteConnection> Connect()
    {
        auto c = std::make_unique<TRemoteConnection>();
        c->Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server.Port());
        return c;
    }

    // Asks the server whether userId holds key; the connection must already be logged on, since
    // calls before log-on fail with reNotLoggedOn.
    bool Right(TRemoteConnection &c, qint64 userId, const QString &key)
    {
        QVariantList args{userId, key};
        return c.Call(QStringLiteral("CS_Get_Security_Right"), args).toBool();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_users.Prepare(), qPrintable(m_users.Error()));
        m_cinema = m_users.AddObject(QStringLiteral("Cinema North"));
        QVERIFY2(m_cinema > 0, qPrintable(m_users.Error()));
        const qint32 otherCinema = m_users.AddObject(QStringLiteral("Cinema South"));
        QVERIFY2(otherCinema > 0, qPrintable(m_users.Error()));
        const QList<TUsersServerUser> users{
            {QStringLiteral("newcomer"), kPassword, QString(), 8, QString(), {QStringLiteral("CARD_SYSTEM_0001"), QStringLiteral("card_system_0005")}, m_cinema},
            {QStringLiteral("returning"), kPassword, QString(), 8 | 16, QStringLiteral("2031-05-06"), {QStringLiteral("CARD_SYSTEM_0001")}, m_cinema},
            {QStringLiteral("elsewhere"), kPassword, QString(), 8, QString(), {QStringLiteral("CARD_SYSTEM_0001")}, otherCinema},
            {QStringLiteral("shutdown"), kPassword, QString(), 8 | 1, QString(), {QStringLiteral("CARD_SYSTEM_0001")}, m_cinema},
            {QStringLiteral("expired"), kPassword, QString(), 0, QStringLiteral("2020-01-01"), {QStringLiteral("CARD_SYSTEM_0001")}, m_cinema},
            {QStringLiteral("lifelong"), kPassword, QString(), 8, QStringLiteral("2020-01-01"), {QStringLiteral("CARD_SYSTEM_0001")}, m_cinema},
        };
        // u is a fresh copy each round and is stored only after AddUser, so m_known keeps whatever
        // AddUser set on it, such as the Id the tests read later.
        for (TUsersServerUser u : users) {
            QVERIFY2(m_users.AddUser(u), qPrintable(m_users.Error()));
            m_known.insert(u.Name, u);
        }
        QVERIFY2(m_users.Start(), qPrintable(m_users.Error()));

        // cs_server checks log-ons against this port and counts only rights granted at m_cinema,
        // as rightsOfOtherObject shows.
        m_server.UseUsersServer(m_users.Port(), m_cinema);
        QVERIFY2(m_server.Start({}), qPrintable(m_server.Error()));

        // "newcomer" is not in USERS yet; "returning" is there under an old
        // name, deleted, with a local password and a local right of his own.
        const qint32 newcomer = m_known.value("newcomer").Id, returning = m_known.value("returning").Id;
        // Removes both users' rights, stored parameters and USERS rows, so the starting state
        // below is exact whatever the template held.
        for (qint32 id : {newcomer, returning}) {
            QVERIFY2(m_server.Exec(QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = ?"), {id}), qPrintable(m_server.Error()));
            QVERIFY2(m_server.Exec(QStringLiteral("DELETE FROM STORED_PARAMS WHERE USER_ID = ?"), {id}), qPrintable(m_server.Error()));
            QVERIFY2(m_server.Exec(QStringLiteral("DELETE FROM USERS WHERE USER_ID = ?"), {id}), qPrintable(m_server.Error()));
        }
        // returning starts deleted, under "old name" with flags 1, so a log-on has to rewrite
        // name, flags and the deleted mark.
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO USERS (USER_ID, PARENT_ID, USER_NAME, FULL_NAME, IS_GROUP, "
                                              "FLAGS, DELETED) VALUES (?, -1, 'old name', 'Old Name', 0, 1, 1)"),
                               {returning}),
                 qPrintable(m_server.Error()));
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, 'local-hash')"), {returning}),
                 qPrintable(m_server.Error()));
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO USER_RIGHTS (USER_ID, RIGHT_KEY) VALUES (?, 'CARD_SYSTEM_0003')"), {returning}),
                 qPrintable(m_server.Error()));
    }

    void cleanupTestCase()
    {
        m_server.Stop();
        m_users.Stop();
    }

    void newUserIsAdded()
    {
        const TUsersServerUser u = m_known.value("newcomer");
        auto c = Connect();
        // Logs on as "Newcomer" with a capital, yet reply and stored row carry the users server's
        // "newcomer", so the name is matched without regard to case.
        const TLogonInfo info = c->LogOn(QStringLiteral("Newcomer"), PasswordDigest(kPassword));
        QCOMPARE(info.UserId, qint64(u.Id));
        QCOMPARE(info.UserName, QStringLiteral("newcomer"));
        QCOMPARE(info.FullName, QStringLiteral("newcomer (global)"));
        QCOMPARE(info.Flags, qint64(8));
        // The copied row as one text; COALESCE turns the missing expiry into "none" so the whole
        // row compares as a single string.
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT USER_NAME || '|' || FULL_NAME || '|' || FLAGS || '|' || DELETED || '|' || "
                                                "IS_GROUP || '|' || COALESCE(CAST(EXPIRED_DATE AS VARCHAR(10)), 'none') FROM USERS WHERE USER_ID = ?"),
                                 {u.Id})
                     .toString(),
                 QStringLiteral("newcomer|newcomer (global)|8|0|0|none"));
        // The password stays with the users server.
        QVERIFY(m_server.Scalar(QStringLiteral("SELECT USER_PASSWORD FROM USER_SECRETS WHERE USER_ID = ?"), {u.Id}).isNull());
        // Rights of the installation's object, in upper case.
        QVERIFY(Right(*c, u.Id, QStringLiteral("CARD_SYSTEM_0001")));
        // Granted as "card_system_0005" on the users server and found here under the upper-case
        // key.
        QVERIFY(Right(*c, u.Id, QStringLiteral("CARD_SYSTEM_0005")));
        // CARD_SYSTEM_0003 exists only as returning's local right, never granted to newcomer.
        QVERIFY(!Right(*c, u.Id, QStringLiteral("CARD_SYSTEM_0003")));
        // Nor is it changed here.
        QVariantList change{u.Id, PasswordDigest(kPassword), PasswordDigest("other")};
        // The change must end in reAccessDenied; reaching QFAIL means the server accepted it.
        try {
            c->Call(QStringLiteral("CS_Change_Password"), change);
            QFAIL("the password was changed on cs_server");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reAccessDenied));
        }
    }

    void knownUserIsRefreshed()
    {
        const TUsersServerUser u = m_known.value("returning");
        auto c = Connect();
        const TLogonInfo info = c->LogOn(QStringLiteral("returning"), PasswordDigest(kPassword));
        QCOMPARE(info.UserId, qint64(u.Id));
        // Flags 8 | 16 give 24; name, full name, expiry and the cleared DELETED come from the
        // users server, while the local "local-hash" password row is left as it was.
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT USER_NAME || '|' || FULL_NAME || '|' || FLAGS || '|' || DELETED || '|' || "
                                                "EXPIRED_DATE || '|' || (SELECT S.USER_PASSWORD FROM USER_SECRETS S WHERE S.USER_ID = USERS.USER_ID) "
                                                "FROM USERS WHERE USER_ID = ?"),
                                 {u.Id})
                     .toString(),
                 QStringLiteral("returning|returning (global)|24|0|2031-05-06|local-hash"));
        // The local table's right is not his here.
        QVERIFY(Right(*c, u.Id, QStringLiteral("CARD_SYSTEM_0001")));
        // CARD_SYSTEM_0003 sits in the local USER_RIGHTS for him but is not granted, because the
        // session's rights come from the users server.
        QVERIFY(!Right(*c, u.Id, QStringLiteral("CARD_SYSTEM_0003")));
    }

    // Rights granted at another object do not count at this installation's.
    void rightsOfOtherObject()
    {
        const TUsersServerUser u = m_known.value("elsewhere");
        auto c = Connect();
        QCOMPARE(c->LogOn(QStringLiteral("elsewhere"), PasswordDigest(kPassword)).UserId, qint64(u.Id));
        // elsewhere logs on, but his CARD_SYSTEM_0001 is granted at otherCinema, so it reads false
        // at this installation.
        QVERIFY(!Right(*c, u.Id, QStringLiteral("CARD_SYSTEM_0001")));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<QString>("text");
        const QString good = PasswordDigest(kPassword);
        // Every refusal shows the same text for a wrong password, an unknown name or a malformed
        // digest, so none of them tells which part was wrong.
        QTest::newRow("wrong password") << "newcomer" << PasswordDigest("popcorn1") << "The password is incorrect!";
        QTest::newRow("unknown user") << "nobody" << good << "The password is incorrect!";
        // The first 31 characters of a good digest followed by ";".
        QTest::newRow("not a digest") << "newcomer" << QString(good.left(31) + ";") << "The password is incorrect!";
        // A good digest with ";newcomer" appended, sent under the name "x"; it must not log on as
        // newcomer.
        QTest::newRow("fields in the digest") << "x" << QString(good + ";newcomer") << "The password is incorrect!";
        QTest::newRow("shut down") << "shutdown" << good << "Your account is shut down!";
        // expired has a past expiry date and flags 0.
        QTest::newRow("expired") << "expired" << good << "Your account is expired!";
    }

    void refusals()
    {
        QFETCH(QString, name);
        QFETCH(QString, digest);
        QFETCH(QString, text);
        auto c = Connect();
        const TRefusal r = Refusal([&] { c->LogOn(name, digest); });
        QCOMPARE(r.Code, int(reAccessDenied));
        QCOMPARE(r.Text, text);
        // Nothing was copied for a refused log-on.
        if (m_known.contains(name) && name != QLatin1String("newcomer"))
            QCOMPARE(m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM USERS WHERE USER_ID = ?"), {m_known.value(name).Id}).toInt(), 0);
        QVariantList none;
        // The refused connection stays logged off, so any later call is answered with
        // reNotLoggedOn.
        QCOMPARE(Refusal([&] { c->Call(QStringLiteral("CS_Get_System_Date"), none); }).Code, int(reNotLoggedOn));
    }

    void neverExpiresWins()
    {
        // lifelong has the same past expiry date as expired but flags 8 instead of 0, and still
        // logs on.
        auto c = Connect();
        QCOMPARE(c->LogOn(QStringLiteral("lifelong"), PasswordDigest(kPassword)).UserId, qint64(m_known.value("lifelong").Id));
    }

    // Last: the users server goes away.
    void usersServerUnreachable()
    {
        // Stops the users server for good, so no slot after this one could log on.
        m_users.Stop();
        auto c = Connect();
        const TRefusal r = Refusal([&] { c->LogOn(QStringLiteral("newcomer"), PasswordDigest(kPassword)); });
        // An unreachable users server is reported as reServer, not as a wrong password.
        QCOMPARE(r.Code, int(reServer));
        QVERIFY2(r.Text.startsWith(QStringLiteral("The users server at 127.0.0.1:%1 cannot be reached.").arg(m_users.Port())),
                 qPrintable(r.Text));
    }
};

QTEST_GUILESS_MAIN(TstGlobalAuth)
#include "tst_globalauth.moc"
