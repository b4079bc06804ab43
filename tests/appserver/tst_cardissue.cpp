// Card issue on cs_server: ranges and numbers, series checks, and creating
// cards with and without new owners, each card in one transaction.

#include "RemoteConnection.h"
#include "ServerFixture.h"
#include "SharedUtils.h"

#include <QTest>

namespace {

// One password is used for both test users; Connect logs on with its digest.
const QString kPassword = QStringLiteral("issue-pass");
// IDs of the two users created by initTestCase.
constexpr qint32 kIssuer = 951, kNoOwners = 952;
// kRange covers kStart..kStart+999 in the server's own division. kForeignRange covers
// kStart+5000..kStart+5999 in division 96.
constexpr qint64 kRange = 960001, kForeignRange = 960002;
constexpr qint64 kStart = 5'000'000'000'000LL; // beyond 32 bits
constexpr qint64 kCardGroup = 961001, kOwnerGroup = 961002;
constexpr qint64 kBonusType = 962001, kDebitType = 962002, kBareType = 962003;

// The outcome of one CS_Create_Card call: the result code, the owner read back from its in-out
// argument, and the error text.
struct TCreate
{
    int Code = -1;
    qint64 Owner = -1;
    QString Error;
};

} // namespace

class TstCardIssue : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // The division read from STORED_PARAMS. It is used for the ranges, the seeded cards and the
    // default division of Create.
    qint64 m_division = 0;

    // Each test opens its own socket connection to the fixture's port and logs on as the given
    // user.
    std::unique_ptr<TRemoteConnection> Connect(const QString &user)
    {
        auto c = std::make_unique<TRemoteConnection>();
        c->Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server.Port());
        c->LogOn(user, PasswordDigest(kPassword));
        return c;
    }

    // Index 6 carries the owner as text: "-1" asks for none or a new one, and after the call it
    // holds the owner used. Index 12 receives the error text. Index 11 receives the account types:
    // a list of type IDs or an empty variant. A division of 0 means m_division. Create(c, kStart,
    // 1) sends card group kCardGroup, expiry 2028-01-31 and the names "Ann" and "Issue".
    TCreate Create(TRemoteConnection &c, qint64 number, int mode, qint64 owner = -1, const QVariant &types = QVariant(),
                   qint64 division = 0)
    {
        QVariantList args{number,        1,          QDate(2028, 1, 31), mode, int(division ? division : m_division),
                          int(kCardGroup), QString::number(owner), QStringLiteral("Ann"), QStringLiteral("Issue"),
                          QString(),     int(kOwnerGroup), types, QString(), 1};
        TCreate r;
        // Call writes output parameters back into args, which is why the owner and error are read
        // from the same list afterwards.
        r.Code = c.Call(QStringLiteral("CS_Create_Card"), args).toInt();
        r.Owner = args[6].toLongLong();
        r.Error = args[12].toString();
        return r;
    }

    qint64 Count(const QString &sql, const QVariantList &values = {}) { return m_server.Scalar(sql, values).toLongLong(); }

private slots:
    void initTestCase()
    {
        // Both users get rights 1, 26 and 30. issuer_cards_only lacks 27, 31 and 34, and the
        // rights slot relies on the missing 27.
        QVERIFY2(m_server.Start({TTestUser{kIssuer, QStringLiteral("issuer"), kPassword, {1, 26, 27, 30, 31, 34}},
                                 TTestUser{kNoOwners, QStringLiteral("issuer_cards_only"), kPassword, {1, 26, 30}}}),
                 qPrintable(m_server.Error()));
        m_division = m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                     "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL").toLongLong();
        QVERIFY(m_division > 0);
        // Division 96 stands as another department. Group types 1 and 2 serve cards and owners.
        // Only the bonus type gets levels, with level 2 inserted first, so the 963001 expected
        // later shows that the lowest level number wins, not the first row. The bare type has
        // none. kStart+2 exists as a live card and kStart+5 as a deleted one.
        const QStringList setup = {
            QStringLiteral("UPDATE OR INSERT INTO DIVISIONS (DIVISION_ID, NAME, MAIN, DELETED) VALUES (96, 'Other', 0, 0) MATCHING (DIVISION_ID)"),
            QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, DIVISION_ID, DELETED) "
                           "VALUES (%1, 'Issue range', %2, %3, %4, 0)").arg(kRange).arg(kStart).arg(kStart + 999).arg(m_division),
            QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, DIVISION_ID, DELETED) "
                           "VALUES (%1, 'Other range', %2, %3, 96, 0)").arg(kForeignRange).arg(kStart + 5000).arg(kStart + 5999),
            QStringLiteral("INSERT INTO GROUPS (GROUP_ID, PARENT_ID, GROUP_TYPE, NAME, DELETED) VALUES (%1, NULL, 1, 'Issue cards', 0)").arg(kCardGroup),
            QStringLiteral("INSERT INTO GROUPS (GROUP_ID, PARENT_ID, GROUP_TYPE, NAME, DELETED) VALUES (%1, NULL, 2, 'Issue owners', 0)").arg(kOwnerGroup),
            QStringLiteral("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (%1, 'I bonus', 1, 1, 0)").arg(kBonusType),
            QStringLiteral("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (%1, 'I debit', 1, 3, 0)").arg(kDebitType),
            QStringLiteral("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (%1, 'I bare', 1, 2, 0)").arg(kBareType),
            QStringLiteral("INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, DELETED) VALUES (963002, %1, 2, 'Two', 0)").arg(kBonusType),
            QStringLiteral("INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, DELETED) VALUES (963001, %1, 1, 'One', 0)").arg(kBonusType),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, STATUS, CARDS_RANGE_ID, DIVISION_ID, DELETED) VALUES (%1, 1, %2, %3, 0)").arg(kStart + 2).arg(kRange).arg(m_division),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, STATUS, CARDS_RANGE_ID, DIVISION_ID, DELETED) VALUES (%1, 1, %2, %3, 1)").arg(kStart + 5).arg(kRange).arg(m_division),
        };
        // Each statement is verified on its own, so a failure names its SQL.
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql + ": " + m_server.Error()));
    }

    // QTest runs slots in declaration order. This one runs before createCards adds cards in the
    // same series, so the counts below see only the two seeded cards.
    void rangesAndNumbers()
    {
        auto c = Connect("issuer");
        QVariantList args{kStart + 10};
        // kStart+10 lies inside kRange. Number 42 lies in no range and gives 0.
        QCOMPARE(c->Call("CS_Get_Range_For_Card_Number", args).toLongLong(), kRange);
        args = {qint64(42)};
        QCOMPARE(c->Call("CS_Get_Range_For_Card_Number", args).toLongLong(), qint64(0));
        // Existing numbers count whether marked deleted or not.
        args = {kStart, 10, 0};
        // The arguments are start, count and an out count. kStart..kStart+9 holds kStart+2 and the
        // deleted kStart+5, hence true and 2.
        QVERIFY(c->Call("CS_Check_Card_Numbers_For_Exists", args).toBool());
        QCOMPARE(args[2].toInt(), 2);
        // kStart+10..kStart+14 holds no card.
        args = {kStart + 10, 5, 0};
        QVERIFY(!c->Call("CS_Check_Card_Numbers_For_Exists", args).toBool());
        // A count of 0 is rejected with reBadArguments rather than answered false.
        args = {kStart, 0, 0};
        try {
            c->Call("CS_Check_Card_Numbers_For_Exists", args);
            QFAIL("an empty series was checked");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reBadArguments));
        }
    }

    // Cards only, one owner for a series, an owner per card with his accounts.
    void createCards()
    {
        auto c = Connect("issuer");
        // Before any card is made the current number is kStart; making kStart moves it to
        // kStart+1.
        auto current = [&] {
            QVariantList args{kRange};
            return c->Call("CS_Get_Current_Card_Number_For_Range", args).toLongLong();
        };
        QCOMPARE(current(), kStart);
        // Mode 1 makes the card alone; the owner argument comes back as -1.
        TCreate r = Create(*c, kStart, 1);
        QCOMPARE(r.Code, 0);
        QCOMPARE(r.Owner, qint64(-1));
        QCOMPARE(current(), kStart + 1);
        // Code 1 covers both a card made by this test and a seeded one.
        QCOMPARE(Create(*c, kStart, 1).Code, 1);     // exists
        QCOMPARE(Create(*c, kStart + 2, 1).Code, 1); // made before
        QCOMPARE(m_server.Scalar("SELECT STATUS || '/' || GROUP_ID || '/' || CARDS_RANGE_ID || '/' || EXP_DATE FROM CARDS WHERE CARD_CODE = ?",
                                 {kStart}).toString(),
                 QStringLiteral("1/%1/%2/2028-01-31").arg(kCardGroup).arg(kRange));

        // Mode 2: the owner of the first call is passed to the next.
        r = Create(*c, kStart + 1, 2, -1, QVariantList{kBonusType, kDebitType});
        QCOMPARE(r.Code, 0);
        QVERIFY(r.Owner > 0);
        const TCreate again = Create(*c, kStart + 3, 2, r.Owner, QVariantList{kBonusType, kDebitType});
        QCOMPARE(again.Code, 0);
        QCOMPARE(again.Owner, r.Owner);
        // Two cards share one owner while the accounts stay at two, one per type, so the second
        // call adds no duplicate accounts.
        QCOMPARE(Count("SELECT COUNT(*) FROM CARDS WHERE PEOPLE_ID = ?", {r.Owner}), qint64(2));
        QCOMPARE(Count("SELECT COUNT(*) FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ?", {r.Owner}), qint64(2));
        // The bonus account starts at the lowest level and transfers automatically (option 1); the debit one does not.
        QCOMPARE(m_server.Scalar("SELECT ACCOUNT_LEVEL_ID || '/' || AUTO_CHANGE_LEVELS FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? "
                                 "AND ACCOUNT_TYPE_ID = ?", {r.Owner, kBonusType}).toString(),
                 QString("963001/1"));
        // The debit account is created without automatic level changes.
        QCOMPARE(m_server.Scalar("SELECT AUTO_CHANGE_LEVELS FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                                 {r.Owner, kDebitType}).toInt(), 0);
        // The full name is index 8 followed by index 7 ("Issue Ann"), and the new owner's flags
        // are 1.
        QCOMPARE(m_server.Scalar("SELECT FULL_NAME || '/' || GROUP_ID || '/' || FLAGS FROM PEOPLE WHERE PEOPLE_ID = ?", {r.Owner}).toString(),
                 QStringLiteral("Issue Ann/%1/1").arg(kOwnerGroup));

        // Mode 3: an owner per card.
        const TCreate first = Create(*c, kStart + 4, 3), second = Create(*c, kStart + 6, 3);
        QCOMPARE(first.Code, 0);
        QCOMPARE(second.Code, 0);
        QVERIFY(first.Owner > 0 && second.Owner > 0 && first.Owner != second.Owner);
    }

    // Refusals that write nothing: no owner, no accounts, no card.
    void refusals_data()
    {
        QTest::addColumn<qint64>("number");
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("owner");
        QTest::addColumn<QVariant>("types");
        QTest::addColumn<qint64>("division");
        QTest::addColumn<int>("code");
        // Codes: 2 for a type without levels, 4 for an unknown owner, 13 for another department
        // (by the division argument or by the range's division), 6 for a number outside every
        // range. Numbers from kStart+20 up avoid the cards made by createCards.
        QTest::newRow("a type without levels") << kStart + 20 << 3 << qint64(-1) << QVariant(QVariantList{kBonusType, kBareType}) << qint64(0) << 2;
        QTest::newRow("an owner that does not exist") << kStart + 21 << 1 << qint64(42) << QVariant() << qint64(0) << 4;
        QTest::newRow("another department") << kStart + 22 << 1 << qint64(-1) << QVariant() << qint64(96) << 13;
        QTest::newRow("a range of another department") << kStart + 5001 << 1 << qint64(-1) << QVariant() << qint64(0) << 13;
        QTest::newRow("outside every range") << qint64(77) << 1 << qint64(-1) << QVariant() << qint64(0) << 6;
    }

    void refusals()
    {
        QFETCH(qint64, number);
        QFETCH(int, mode);
        QFETCH(qint64, owner);
        QFETCH(QVariant, types);
        QFETCH(qint64, division);
        QFETCH(int, code);
        auto c = Connect("issuer");
        // Totals taken before the call prove afterwards that a refusal wrote no owner and no
        // account.
        const qint64 owners = Count("SELECT COUNT(*) FROM PEOPLE"), accounts = Count("SELECT COUNT(*) FROM PEOPLE_ACCOUNTS");
        const TCreate r = Create(*c, number, mode, owner, types, division);
        QCOMPARE(r.Code, code);
        QVERIFY(!r.Error.isEmpty());
        // The owner argument returns unchanged: -1, or the 42 that was passed.
        QCOMPARE(r.Owner, owner > 0 ? owner : qint64(-1));
        QCOMPARE(Count("SELECT COUNT(*) FROM CARDS WHERE CARD_CODE = ?", {number}), qint64(0));
        QCOMPARE(Count("SELECT COUNT(*) FROM PEOPLE"), owners);
        QCOMPARE(Count("SELECT COUNT(*) FROM PEOPLE_ACCOUNTS"), accounts);
    }

    // Free cards of a range, and binding them to an owner (and a holder).
    void freeCards()
    {
        // 964001 and 964002 belong to the server's division, and 964003 to division 96. Holders
        // are found by LOGIN.
        QVERIFY(m_server.Exec("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, FULL_NAME) VALUES (964001, ?, 'C964001', 'Bind', 'Bind')",
                              {m_division}));
        QVERIFY(m_server.Exec("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, FULL_NAME) VALUES (964002, ?, 'C964002', 'Hold', 'Hold')",
                              {m_division}));
        QVERIFY(m_server.Exec("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, FULL_NAME) VALUES (964003, 96, 'C964003', 'Far', 'Far')"));
        auto c = Connect("issuer");
        // Index 1 receives the first free number and index 3 the free count. kStart is free
        // because createCards made it in mode 1, without an owner.
        QVariantList args{kRange, QVariant(), QVariant(), 0};
        QVERIFY(c->Call("CS_Get_Free_Cards_In_Range", args).toBool());
        const qint64 free = Count("SELECT COUNT(*) FROM CARDS WHERE CARD_CODE BETWEEN ? AND ? AND PEOPLE_ID IS NULL AND DELETED = 0",
                                  {kStart, kStart + 999});
        QCOMPARE(args[3].toLongLong(), free);
        QCOMPARE(args[1].toLongLong(), kStart);
        // The arguments are card, division, owner ID, holder login and an out text. The result is
        // an integer code.
        auto bind = [&](qint64 card, qint64 owner, const QString &holder = QString()) {
            QVariantList a{card, int(m_division), owner, holder, QString()};
            return c->Call("CS_Assign_Card_To_Client", a).toInt();
        };
        // Each refusal is checked before the card is bound, and the successful bind then makes a
        // repeat return 3. PEOPLE_ID takes the owner and OWNER_ID the holder.
        QCOMPARE(bind(kStart, 964003), 2);          // the owner is of another department
        QCOMPARE(bind(kStart, 42), 5);              // no such owner
        QCOMPARE(bind(kStart, 964001, "C999"), 5);  // no such holder
        QCOMPARE(bind(kStart + 900, 964001), 4);    // no such card
        QCOMPARE(bind(kStart, 964001, "C964002"), 0);
        QCOMPARE(bind(kStart, 964001), 3);          // taken now
        QCOMPARE(m_server.Scalar("SELECT PEOPLE_ID || '/' || OWNER_ID FROM CARDS WHERE CARD_CODE = ?", {kStart}).toString(),
                 QString("964001/964002"));
        args = {kRange, QVariant(), QVariant(), 0};
        c->Call("CS_Get_Free_Cards_In_Range", args);
        // Binding kStart removes exactly one card from the free count.
        QCOMPARE(args[3].toLongLong(), free - 1);
    }

    // Creating owners needs 0027.
    void rights()
    {
        // Mode 1 needs no new owner and succeeds. Mode 3 must create one and raises reAccessDenied
        // instead of returning a code.
        auto c = Connect("issuer_cards_only");
        QCOMPARE(Create(*c, kStart + 30, 1).Code, 0);
        try {
            Create(*c, kStart + 31, 3);
            QFAIL("an owner was created without the right");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reAccessDenied));
        }
    }
};

// Runs the slots in declaration order without a GUI application, which the cross-slot dependencies
// above need.
QTEST_GUILESS_MAIN(TstCardIssue)
#include "tst_cardissue.moc"
