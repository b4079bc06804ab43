// TusrGetRigts and TGlobalConnect against a real users_server on loopback,
// with a real NTLM handshake and sealed commands.

#include "Kestrum_Global_Connect.h"
#include "PlatformUtils.h"
#include "SharedUtils.h"
#include "UsersServerFixture.h"
#include "cfg_Authorization.h"
#include "usr_GetRights.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

namespace {

// A loopback port nobody listens on.
quint16 DeadPort()
{
    // Binds port 0 so the system picks a free loopback port, then closes the listener and returns
    // that port.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// Returns the message of an EusrError, a prefixed text for any other std::exception, or an empty
// string when f throws nothing; the tests compare these texts.
QString Raised(const std::function<void()> &f)
{
    try {
        f();
    } catch (const EusrError &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return QStringLiteral("other error: ") + QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace

class TstUsersClient : public QObject
{
    Q_OBJECT

    TUsersServerFixture m_server;
    // RightsObject is set to the cinema in initTestCase, once its id exists, so both listed rights
    // are granted there.
    TUsersServerUser m_cashier{QStringLiteral("cashier"), QStringLiteral("Popcorn1"), QString(), 8, QString(),
                               {QStringLiteral("CARD_SYSTEM_0001"), QStringLiteral("CARD_SYSTEM_0005")}};
    // Tied to the login name of the account running the tests, so the lookup by Windows name finds
    // this user.
    TUsersServerUser m_windows{QStringLiteral("winuser"), QStringLiteral("Nachos-2"), Platform::LoginUserName(), 16,
                               QStringLiteral("2031-12-31")};
    // Its flags include MustChangePassword, which changePassword checks is cleared after a change.
    TUsersServerUser m_changer{QStringLiteral("changer"), QStringLiteral("OldPass1"), QString(), 8 | 2};
    qint32 m_cinema = 0, m_hall = 0;

    std::unique_ptr<TusrGetRigts> Client()
    {
        // Each call makes a new client, which connects and registers as it is created; an
        // unreachable server raises from the constructor.
        return std::make_unique<TusrGetRigts>(QStringLiteral("127.0.0.1"), TusrGetRigts::ApplicationText(),
                                              quint16(m_server.Port()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_server.Prepare(), qPrintable(m_server.Error()));
        m_cinema = m_server.AddObject(QStringLiteral("Cinema North"));
        QVERIFY2(m_cinema > 0, qPrintable(m_server.Error()));
        // The hall is a child of the cinema; ids exist only after the server stores each object,
        // so users are added afterwards.
        m_hall = m_server.AddObject(QStringLiteral("Hall 1; the big one"), m_cinema);
        QVERIFY2(m_hall > 0, qPrintable(m_server.Error()));
        m_cashier.RightsObject = m_cinema;
        for (TUsersServerUser *u : {&m_cashier, &m_windows, &m_changer})
            QVERIFY2(m_server.AddUser(*u), qPrintable(m_server.Error()));
        QVERIFY2(m_server.Start(), qPrintable(m_server.Error()));
    }

    void cleanupTestCase() { m_server.Stop(); }

    void registersOnCreation()
    {
        QCOMPARE(TusrGetRigts::ApplicationText(), QStringLiteral("Kestrum Vistrano v 5.4.4.2"));
        auto client = Client();
        QVERIFY(client->Connected());
        // A braced upper-case GUID; a second client gets a different one.
        static const QRegularExpression guid(QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));
        QVERIFY2(guid.match(client->RegistrationID()).hasMatch(), qPrintable(client->RegistrationID()));
        QVERIFY(Client()->RegistrationID() != client->RegistrationID());
    }

    void unreachableServerOnCreation()
    {
        const quint16 port = DeadPort();
        const QString text = Raised([port] { TusrGetRigts c(QStringLiteral("127.0.0.1"), TusrGetRigts::ApplicationText(), port); });
        // The text joins module, function, address and the error with carriage returns.
        QVERIFY2(text.startsWith(QStringLiteral("module usr_GetRights, function Create. \rAddress 127.0.0.1 Port %1\rERROR ").arg(port)),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Connect error")), qPrintable(text));
    }

    void checkUserPassword_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("good");
        QTest::newRow("right") << "cashier" << "Popcorn1" << true;
        // Names match in any letter case; passwords do not.
        QTest::newRow("name in other letter case") << "CASHIER" << "Popcorn1" << true;
        QTest::newRow("wrong password") << "cashier" << "popcorn1" << false;
        QTest::newRow("empty password") << "cashier" << "" << false;
        QTest::newRow("unknown user") << "nobody" << "Popcorn1" << false;
        // A name containing ";" is refused, not split into fields.
        QTest::newRow("name with the separator") << "cashier;x" << "Popcorn1" << false;
    }

    void checkUserPassword()
    {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(bool, good);
        auto client = Client();
        QCOMPARE(client->USR_CheckUserPassword(name, PasswordDigest(password)), good);
        const TUserName &u = client->UserName();
        if (good) {
            QCOMPARE(u.User_ID, m_cashier.Id);
            QCOMPARE(u.Name, QStringLiteral("cashier"));
            QCOMPARE(u.FullName, QStringLiteral("cashier (global)"));
            QCOMPARE(u.Flags, 8);
            QVERIFY(u.NameWindows.isEmpty());
        } else {
            // A failed check leaves UserName with id 0 and no name.
            QCOMPARE(u.User_ID, 0);
            QVERIFY(u.Name.isEmpty());
        }
    }

    // The expiry date is read in the server's fixed form, whatever the locale.
    void userOfWindowsName()
    {
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        auto client = Client();
        const bool found = client->USR_GetUserNameFromWindowsName();
        // The default locale is restored before any check can fail, so a failing comparison cannot
        // leave German as the default for later tests.
        QLocale::setDefault(saved);
        QVERIFY(found);
        const TUserName &u = client->UserName();
        QCOMPARE(u.User_ID, m_windows.Id);
        QCOMPARE(u.Name, QStringLiteral("winuser"));
        QCOMPARE(u.Flags, 16);
        QCOMPARE(u.Date, QDate(2031, 12, 31));
        QCOMPARE(u.NameWindows, Platform::LoginUserName());

        TGlobalConnect connect;
        connect.Address = QStringLiteral("127.0.0.1");
        connect.Port = quint16(m_server.Port());
        connect.Open();
        QString name;
        qint32 flags = -1;
        // TGlobalConnect finds the same user over its own connection.
        QVERIFY(connect.GetWindowsUser(name, flags));
        QCOMPARE(name, QStringLiteral("winuser"));
        QCOMPARE(flags, 16);
    }

    void rightsAfterPasswordCheck()
    {
        TGlobalConnect connect;
        connect.Address = QStringLiteral("127.0.0.1");
        connect.Port = quint16(m_server.Port());
        connect.Open();
        QVERIFY(connect.CheckUser(QStringLiteral("cashier"), PasswordDigest(QStringLiteral("Popcorn1"))));
        QCOMPARE(connect.UserID(), m_cashier.Id);
        // Granted at the cinema: held there and at the hall below it, not at the top.
        QVERIFY(connect.LoadRights(m_cashier.Id, m_hall));
        QVERIFY(connect.HasRight(QStringLiteral("CARD_SYSTEM_0005")));
        // Right names match in any letter case.
        QVERIFY(connect.HasRight(QStringLiteral("card_system_0001")));
        QVERIFY(!connect.HasRight(QStringLiteral("CARD_SYSTEM_0003")));
        // Object 0, the top, lies above the cinema, so nothing is held there.
        QVERIFY(connect.LoadRights(m_cashier.Id, 0));
        QVERIFY(!connect.HasRight(QStringLiteral("CARD_SYSTEM_0001")));
    }

    // An error answer raises the server's text behind the command's wrapping text.
    void errorAnswersAreWrapped()
    {
        auto client = Client();
        // Nobody has shown this user's password on this connection.
        QString text = Raised([&] { client->USR_GetRights(m_cashier.Id, m_cinema); });
        QVERIFY2(text.startsWith(QStringLiteral("module usr_GetRights, function USR_GetRights. ERROR ")), qPrintable(text));
        // The fixed prefix is 52 characters, so more than 60 means at least 9 characters of the
        // server's own text follow it.
        QVERIFY2(text.size() > 60, qPrintable(text));
        QVERIFY(client->Rights().isEmpty());

        text = Raised([&] {
            client->USR_ChangePassword(m_changer.Id, PasswordDigest(QStringLiteral("wrong")), PasswordDigest(QStringLiteral("New-1")));
        });
        QVERIFY2(text.startsWith(QStringLiteral("module usr_GetRights, function USR_ChangePassword. ERROR ")), qPrintable(text));

        // The connection goes on after an error answer.
        QVERIFY(client->USR_CheckUserPassword(QStringLiteral("cashier"), PasswordDigest(QStringLiteral("Popcorn1"))));
    }

    // A name the wire's code page cannot carry is refused before sending, and
    // the refusal does not carry the digest.
    void nameOutsideCodePage()
    {
        auto client = Client();
        const QString digest = PasswordDigest(QStringLiteral("Popcorn1"));
        const QString text = Raised([&] { client->USR_CheckUserPassword(QStringLiteral("用户"), digest); });
        QVERIFY2(text.startsWith(QStringLiteral("module usr_GetRights, function USR_CheckUserPassword. ERROR ")), qPrintable(text));
        // The refusal names neither the password nor its digest, and the same client can still
        // check a valid name afterwards.
        QVERIFY(!text.contains(digest));
        QVERIFY(client->USR_CheckUserPassword(QStringLiteral("cashier"), digest));
    }

    void changePassword()
    {
        auto client = Client();
        const QString oldDigest = PasswordDigest(QStringLiteral("OldPass1"));
        const QString newDigest = PasswordDigest(QStringLiteral("NewPass-2"));
        QVERIFY(client->USR_CheckUserPassword(QStringLiteral("changer"), oldDigest));
        QCOMPARE(client->UserName().Flags & usrFlags::MustChangePassword, usrFlags::MustChangePassword);
        QVERIFY(client->USR_ChangePassword(m_changer.Id, oldDigest, newDigest));
        QVERIFY(!client->USR_CheckUserPassword(QStringLiteral("changer"), oldDigest));
        QVERIFY(client->USR_CheckUserPassword(QStringLiteral("changer"), newDigest));
        // After the change the must-change flag is cleared.
        QCOMPARE(client->UserName().Flags & usrFlags::MustChangePassword, 0);
    }

    void holdingStructure()
    {
        TGlobalConnect connect;
        connect.Address = QStringLiteral("127.0.0.1");
        connect.Port = quint16(m_server.Port());
        connect.Open();
        QVERIFY(connect.LoadHoldings());
        // Holdings come in the server's order: the cinema first, then the hall under it.
        QCOMPARE(connect.HoldingCount(), 2);
        QCOMPARE(connect.Holding(0).ID, m_cinema);
        QCOMPARE(connect.Holding(0).ParentID, 0);
        QCOMPARE(connect.Holding(0).Name, QStringLiteral("Cinema North"));
        QCOMPARE(connect.Holding(1).ID, m_hall);
        QCOMPARE(connect.Holding(1).ParentID, m_cinema);
        QCOMPARE(connect.Holding(1).Name, QStringLiteral("Hall 1; the big one"));
        // Index 2 is past the two holdings and raises.
        QVERIFY(!Raised([&] { connect.Holding(2); }).isEmpty());
    }

    void holdingLines_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected"); // "id|parent|name" per item, joined by "/"
        // Only the first two ";" split a line; the rest is the name, separators included.
        QTest::newRow("separator inside the name") << "12;0;Hall; the big one" << "12|0|Hall; the big one";
        QTest::newRow("no lines") << "" << "";
        QTest::newRow("last line break") << "1;0;A\r\n2;1;B\r\n" << "1|0|A/2|1|B";
        // Ids that are not numbers become 0.
        QTest::newRow("not numbers") << "x;y;Name" << "0|0|Name";
        QTest::newRow("no name") << "7;3" << "7|3|";
        // Blank lines are skipped, and a final line break adds no item.
        QTest::newRow("blank line inside") << "1;0;A\r\n\r\n2;0;B" << "1|0|A/2|0|B";
    }

    void holdingLines()
    {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QStringList got;
        for (const TItemHolding &h : TusrGetRigts::ParseHoldings(body))
            got << QStringLiteral("%1|%2|%3").arg(h.ID).arg(h.ParentID).arg(h.Name);
        QCOMPARE(got.join(QLatin1Char('/')), expected);
    }

    void answerValues_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        // The first matching line wins; names compare in any letter case, only the first "="
        // splits, and a name must match whole, not as a prefix.
        QTest::newRow("first of two") << "Name=a\r\nName=b" << "Name" << "a";
        QTest::newRow("other letter case") << "user_id=5" << "User_ID" << "5";
        QTest::newRow("missing") << "Flags=1" << "Name" << "";
        QTest::newRow("equals sign in the value") << "FullName=a=b" << "FullName" << "a=b";
        QTest::newRow("prefix of another name") << "NameWindows=x\r\nName=y" << "Name" << "y";
    }

    void answerValues()
    {
        QFETCH(QString, body);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QCOMPARE(TusrGetRigts::AnswerValue(body, name), value);
    }

    // Without a client every operation says so; the process-wide object keeps
    // failing the same way after its connection failed.
    void withoutClient()
    {
        // A TGlobalConnect that was never opened has no client.
        TGlobalConnect connect;
        QCOMPARE(Raised([&] { connect.CheckUser(QStringLiteral("cashier"), QString()); }),
                 QStringLiteral("Auth_Server object not created"));
        QCOMPARE(Raised([&] { connect.HasRight(QStringLiteral("CARD_SYSTEM_0001")); }),
                 QStringLiteral("Auth_Server object not created"));

        // Points the process-wide instance at a dead port; FreeInstance drops any instance left
        // from earlier, so Instance() builds a new one and raises its connect error.
        cfg_Authorization::AuthorizationSettings.Auth_Server_Address = QStringLiteral("127.0.0.1");
        cfg_Authorization::AuthorizationSettings.Auth_Server_Port = DeadPort();
        TGlobalConnect::FreeInstance();
        QVERIFY(Raised([] { TGlobalConnect::Instance(); }).startsWith(QStringLiteral("module usr_GetRights, function Create.")));
        // A second Instance() does not connect again: the text is the no-client one, not the
        // connect error.
        QCOMPARE(Raised([] { TGlobalConnect::Instance().LoadRights(1, 0); }), QStringLiteral("Auth_Server object not created"));
        // Freed again, so later code starts without the failed instance.
        TGlobalConnect::FreeInstance();
    }
};

QTEST_GUILESS_MAIN(TstUsersClient)
#include "tst_usersclient.moc"
