// The search dialog's filter on cs_server: every kind of box, patterns with
// "?" and "*", card-number expressions, and texts that do not parse.

#include "ClientDataSet.h"
#include "RemoteConnection.h"
#include "ServerFixture.h"
#include "SharedUtils.h"

#include <QTest>

namespace {

// The password is given to the fixture for user "finder" and, as its digest, to LogOn in
// initTestCase, so the two must stay the same value.
const QString kPassword = QStringLiteral("search-pass");
// Every test card number is kCard plus a small offset (+1, +2, +10, +100, +123); the card range
// inserted in initTestCase covers kCard to kCard + 99, so +100 and +123 fall outside it.
constexpr qint64 kCard = 7'000'000'000'000LL;
constexpr qint64 kRange = 970001;
// The two account types differ in ACCOUNT_CLASS (1 for kBonus, 3 for kDebit), which the "debit
// class" row relies on.
constexpr qint64 kBonus = 971001, kDebit = 971002;
constexpr qint64 kDocType = 972001;

using TSlots = QMap<int, QVariantList>;

// Builds the 28-slot list the server takes: position n - 1 holds slot n's list, and slots the map
// lacks are sent as null QVariants. For example, {{1, ...}, {25, ...}} gives data at positions 0
// and 24 and nulls at the other 26.
QVariantList Filter(const TSlots &boxes)
{
    QVariantList f;
    // Counting from 1 keeps map keys equal to the box numbers used in the data rows.
    for (int n = 1; n <= 28; ++n)
        f << (boxes.contains(n) ? QVariant(boxes[n]) : QVariant());
    return f;
}

} // namespace

// One logged-on connection serves every test; the database rows are inserted once in initTestCase,
// and each data row sets a filter and then reads both the server's count and the provider's rows.
class TstSearchFilter : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Created and logged on at the end of initTestCase; Search and the refused tests dereference
    // it, so they depend on initTestCase having passed.
    std::unique_ptr<TRemoteConnection> m_c;
    // The division the server is configured with; every inserted person and card except SF04
    // (division 96) is placed in it.
    qint64 m_division = 0;

    // The keys found (LOGIN of owners, CARD_CODE of cards), checked against the count.
    QStringList Search(bool owners, const TSlots &boxes)
    {
        // The two flags are always opposite: (true, false) filters owners and (false, true)
        // filters cards, followed by the 28 slots.
        QVariantList args{owners, !owners, Filter(boxes)};
        // This has to come before the count and the provider open, since both are expected to read
        // the filter this call leaves on the session.
        m_c->Call(QStringLiteral("CS_Set_Search_Filter"), args);
        QVariantList none;
        const int count = m_c->Call(owners ? QStringLiteral("CS_Get_People_Search_Records_Count")
                                           : QStringLiteral("CS_Get_Card_Search_Records_Count"),
                                    none)
                              .toInt();
        TClientDataSet ds;
        ds.SetRemoteServer(m_c.get());
        ds.SetProviderName(owners ? QStringLiteral("PeopleSearchDSP") : QStringLiteral("CardSearchDSP"));
        // -1 asks for every row in one packet, so the Eof loop below sees the whole result and its
        // size can be set against the count.
        ds.SetPacketRecords(-1);
        ds.Open();
        QStringList keys;
        for (ds.First(); !ds.Eof(); ds.Next())
            keys << ds.FieldByName(owners ? QStringLiteral("LOGIN") : QStringLiteral("CARD_CODE"))->AsString();
        // A mismatch adds a marker instead of failing here, so QCOMPARE in the caller fails and
        // prints the server's count. For example, keys SF01, SF02 with count 3 give {"SF01",
        // "SF02", "count 3 differs"}.
        if (keys.size() != count)
            keys << QStringLiteral("count %1 differs").arg(count);
        return keys;
    }

private slots:
    void initTestCase()
    {
        // The fixture error text is shown if the server does not start.
        QVERIFY2(m_server.Start({TTestUser{981, QStringLiteral("finder"), kPassword, {1, 25, 26}}}),
                 qPrintable(m_server.Error()));
        // Reading the division from STORED_PARAMS puts the test rows in the server's own division
        // rather than a hard-coded one.
        m_division = m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                     "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL").toLongLong();
        const QString d = QString::number(m_division);
        // Statements run in list order, so people come before the cards, accounts, contacts and
        // documents that reference them. SF01 holds cards +1 (active, expires 2028-01-31) and +2
        // (status 4, offered in March), SF02 holds +10, and +100 is unowned. SF02's contact is
        // deleted. Both documents share number 123456 but differ in series.
        const QStringList setup = {
            "UPDATE OR INSERT INTO DIVISIONS (DIVISION_ID, NAME, MAIN, DELETED) VALUES (96, 'Other', 0, 0) MATCHING (DIVISION_ID)",
            QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, DIVISION_ID, DELETED) "
                           "VALUES (%1, 'Search range', %2, %3, %4, 0)").arg(kRange).arg(kCard).arg(kCard + 99).arg(d),
            QStringLiteral("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (%1, 'S bonus', 1, 1, 0)").arg(kBonus),
            QStringLiteral("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (%1, 'S debit', 1, 3, 0)").arg(kDebit),
            QStringLiteral("INSERT INTO DOCUMENT_TYPES (DOCUMENT_TYPE_ID, NAME, DELETED) VALUES (%1, 'S passport', 0)").arg(kDocType),
            // LOGIN, surname, name, birthday, sex, married, department, notes
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, BIRTHDAY, SEX, MARRITAL_STATUS, DIVISION_ID, NOTES, SOURCE) "
                           "VALUES (97001, 'SF01', 'Иванов', 'Иван', '1980-05-12', 0, 1, %1, 'VIP guest', 'web')").arg(d),
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, BIRTHDAY, SEX, MARRITAL_STATUS, DIVISION_ID, NOTES) "
                           "VALUES (97002, 'SF02', 'Иванова', 'Анна', '1990-05-30', 1, 0, %1, 'loyal 100% of visits')").arg(d),
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, BIRTHDAY, SEX, DIVISION_ID) "
                           "VALUES (97003, 'SF03', 'Pet_rov', 'Oleg', '1985-01-01', 0, %1)").arg(d),
            "INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, BIRTHDAY, SEX, DIVISION_ID) "
            "VALUES (97004, 'SF04', 'Petxrov', 'Olga', '1975-12-01', 1, 96)",
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, CARDS_RANGE_ID, DIVISION_ID, OFFERED, EXP_DATE) "
                           "VALUES (%1, 97001, 1, %2, %3, '2026-01-10', '2028-01-31')").arg(kCard + 1).arg(kRange).arg(d),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, CARDS_RANGE_ID, DIVISION_ID, OFFERED) "
                           "VALUES (%1, 97001, 4, %2, %3, '2026-03-01')").arg(kCard + 2).arg(kRange).arg(d),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, CARDS_RANGE_ID, DIVISION_ID) VALUES (%1, 97002, 1, %2, %3)")
                .arg(kCard + 10).arg(kRange).arg(d),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, STATUS, CARDS_RANGE_ID, DIVISION_ID) VALUES (%1, 2, %2, %3)")
                .arg(kCard + 100).arg(kRange).arg(d),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, DIVISION_ID) VALUES (%1, 97003, 1, %2)").arg(kCard + 123).arg(d),
            QStringLiteral("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BLOCKED, CREATE_DATE) "
                           "VALUES (973001, 97001, %1, 0, '2026-02-02 10:00:00')").arg(kBonus),
            QStringLiteral("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BLOCKED, CREATE_DATE) "
                           "VALUES (973002, 97002, %1, 1, '2026-04-04 23:59:00')").arg(kDebit),
            "INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_VALUE, DELETED) VALUES (974001, 97001, '+7 900 111-22-33', 0)",
            "INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_VALUE, DELETED) VALUES (974002, 97002, '+7 900 111-22-44', 1)",
            QStringLiteral("INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, DELETED) "
                           "VALUES (975001, 97001, %1, '45 01', '123456', 0)").arg(kDocType),
            QStringLiteral("INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, DELETED) "
                           "VALUES (975002, 97002, %1, '45 02', '123456', 0)").arg(kDocType),
        };
        // Any failing statement stops the setup and is printed as the failure message.
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql));
        m_c = std::make_unique<TRemoteConnection>();
        // The connection is opened only after the data exists, to the fixture's port on the
        // loopback address.
        m_c->Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server.Port());
        m_c->LogOn(QStringLiteral("finder"), PasswordDigest(kPassword));
    }

    void owners_data()
    {
        QTest::addColumn<TSlots>("boxes");
        QTest::addColumn<QStringList>("found");
        // Slot 25 restricts every owners row to LOGIN SF*, so rows left behind by other tests
        // cannot appear in the results.
        const QVariantList only{QStringLiteral("LOGIN"), QStringLiteral("SF*")};
        auto row = [&](const char *name, TSlots s, const QStringList &found) {
            s.insert(25, only); // only this test's owners
            QTest::newRow(name) << s << found;
        };
        // The match is case-insensitive but whole, so "ИВАНОВ" finds Иванов and not Иванова.
        row("surname whole, any case", {{1, {"L_NAME", "ИВАНОВ"}}}, {"SF01"});
        // A trailing "*" matches any rest, so both Иванов and Иванова are found.
        row("surname beginning", {{1, {"L_NAME", "иван*"}}}, {"SF01", "SF02"});
        row("one character", {{1, {"L_NAME", "?ванов"}}}, {"SF01"});
        // Petxrov (SF04) is not found, so "_" is matched literally and does not act as a
        // one-character wildcard.
        row("underscore is a letter", {{1, {"L_NAME", "Pet_rov"}}}, {"SF03"});
        row("underscore in a pattern", {{1, {"L_NAME", "Pet_r*"}}}, {"SF03"});
        // Only SF02's note contains "100%", so "%" is a literal character between the "*"
        // wildcards.
        row("percent is a letter", {{8, {"NOTES", "*100%*"}}}, {"SF02"});
        // Nothing is found, and the later rows still find every owner, so the text reached no SQL
        // as code.
        row("quotes are text", {{1, {"L_NAME", "'; DELETE FROM PEOPLE; --"}}}, {});
        // As the results show, 500 to 500 covers all of May in any year (SF01 on 12 May, SF02 on
        // 30 May).
        row("May of any year", {{4, {"BIRTH_DAY", 500, 500}}}, {"SF01", "SF02"});
        // An upper bound of 0 leaves the end open: everyone born from 1976 on, which excludes only
        // SF04 (1975).
        row("born from 1976", {{4, {"BIRTH_DAY", 19760000, 0}}}, {"SF01", "SF02", "SF03"});
        row("born in the 1980s", {{4, {"BIRTH_DAY", 19800000, 19891231}}}, {"SF01", "SF03"});
        // Small numbers are days of the month: SF01 on the 12th, SF03 and SF04 on the 1st, and not
        // SF02 on the 30th.
        row("days 1 to 12", {{4, {"BIRTH_DAY", 1, 12}}}, {"SF01", "SF03", "SF04"});
        row("female", {{5, {"SEX", "1"}}}, {"SF02", "SF04"});
        // An empty value matches nobody rather than lifting the condition.
        row("no sex checked", {{5, {"SEX", ""}}}, {});
        // Only SF01 has MARRITAL_STATUS 1; SF03 and SF04 have no value set.
        row("married", {{6, {"MARRITAL_STATUS", "1"}}}, {"SF01"});
        // The stored source is "web", so this comparison ignores case.
        row("source", {{9, {"SOURCE", "WEB"}}}, {"SF01"});
        row("other department", {{14, {"DIVISION", "96"}}}, {"SF04"});
        row("card number", {{10, {"CARD_CODE", QString::number(kCard + 1)}}}, {"SF01"});
        // "[" includes kCard + 2 (SF01's card) and ")" excludes kCard + 10 (SF02's card).
        row("half-open range", {{10, {"CARD_CODE", QStringLiteral("[%1..%2)").arg(kCard + 2).arg(kCard + 10)}}}, {"SF01"});
        row("list with or", {{10, {"CARD_CODE", QStringLiteral("%1 or %2").arg(kCard + 10).arg(kCard + 123)}}}, {"SF02", "SF03"});
        // Cards from +2 up are +2, +10, +100 and +123; excluding +2 and +123 leaves +10 (SF02) and
        // the unowned +100.
        row("comparison and not",
            {{10, {"CARD_CODE", QStringLiteral(">= %1 and not (%2, %3)").arg(kCard + 2).arg(kCard + 2).arg(kCard + 123)}}},
            {"SF02"});
        row("card mask", {{10, {"CARD_CODE", QStringLiteral("%1??").arg(kCard / 100)}}}, {"SF01", "SF02"});
        // Cards +1, +2, +10 and +100 are in the range, but only the first three have holders; +123
        // has no range.
        row("card range", {{11, {"CARD_RANGE", kRange}}}, {"SF01", "SF02"});
        row("locked card", {{12, {"CARD_STATUS", "4"}}}, {"SF01"});
        row("issued in March", {{15, {"CARD_OFFERED", QDate(2026, 3, 1), QDate(2026, 3, 31)}}}, {"SF01"});
        // A null start leaves the lower end open; only card +1 has an EXP_DATE.
        row("expires by 2028", {{16, {"CARD_EXPIRED", QVariant(), QDate(2028, 12, 31)}}}, {"SF01"});
        row("account number", {{18, {"ACCOUNT_NUMBER", "01.*"}}}, {"SF01"});
        row("account type", {{19, {"ACCOUNT_TYPE", QString::number(kDebit)}}}, {"SF02"});
        // The value is a comma list; kDebit has class 3, so the match is SF02.
        row("debit class", {{20, {"ACCOUNT_CLASS", "3,4"}}}, {"SF02"});
        // The account was created at 23:59 on that day, so a date used as the upper bound covers
        // its whole day.
        row("opened on a day, to its end", {{21, {"ACCOUNT_CREATE", QDate(2026, 4, 4), QDate(2026, 4, 4)}}}, {"SF02"});
        row("locked account", {{22, {"ACCOUNT_STATUS", "1"}}}, {"SF02"});
        // SF02's contact also matches the pattern but is deleted, so only live contacts count.
        row("live contacts only", {{24, {"PEOPLE_CONTACTS", "*111-22*"}}}, {"SF01"});
        // The three document boxes must hold on the same document: both numbers match "1234*", but
        // only SF01's has series 45 01.
        row("one document", {{26, {"DOCUMENT_TYPE", QString::number(kDocType)}}, {27, {"DOCUMENT_SERIES", "45 01"}},
                              {28, {"DOCUMENT_NUMBER", "1234*"}}},
            {"SF01"});
        // Boxes combine with "and": Иван* gives SF01 and SF02, and only SF01's account is
        // unblocked.
        row("two boxes", {{1, {"L_NAME", "Иван*"}}, {22, {"ACCOUNT_STATUS", "0"}}}, {"SF01"});
    }

    void owners()
    {
        QFETCH(TSlots, boxes);
        QFETCH(QStringList, found);
        QCOMPARE(Search(true, boxes), found);
    }

    void cards_data()
    {
        QTest::addColumn<TSlots>("boxes");
        QTest::addColumn<QStringList>("found");
        // Turns an offset into the card number string that CARD_CODE returns.
        auto n = [](qint64 d) { return QString::number(kCard + d); };
        // Covers every test card (kCard + 1 to kCard + 123), so card rows left by other tests are
        // kept out.
        const QString range = QStringLiteral("[%1..%2]").arg(kCard).arg(kCard + 999);
        auto row = [&](const char *name, TSlots s, const QStringList &found) {
            // A row that gives its own box 10 replaces the default range instead of adding to it.
            if (!s.contains(10))
                s.insert(10, {QStringLiteral("CARD_CODE"), range});
            QTest::newRow(name) << s << found;
        };
        row("range", {}, {n(1), n(2), n(10), n(100), n(123)});
        // Both ends are excluded, so +1 and +100 drop out and +2 and +10 remain.
        row("both ends open", {{10, {"CARD_CODE", QStringLiteral("(%1..%2)").arg(kCard + 1).arg(kCard + 100)}}}, {n(2), n(10)});
        // Cards whose holders match Иван*: SF01's +1 and +2, and SF02's +10.
        row("range and a name", {{1, {"L_NAME", "Иван*"}}}, {n(1), n(2), n(10)});
        // Counted with the owners hashed: many numbers, a name with its index.
        row("wide range and a name",
            {{10, {"CARD_CODE", QStringLiteral("[%1..%2] or > %3").arg(kCard).arg(kCard + 99999).arg(kCard * 2)}},
             {1, {"L_NAME", "иванов"}}},
            {n(1), n(2)});
        // "7*" matches every test card; the first name Иван then leaves only SF01's two cards.
        row("a mask and a name", {{10, {"CARD_CODE", "7*"}}, {2, {"F_NAME", "Иван"}}}, {n(1), n(2)});
        // Value "0" keeps only cards with no holder, which is +100.
        row("without holder", {{17, {"CARD_ASSIGN", "0"}}}, {n(100)});
        row("active or inactive", {{12, {"CARD_STATUS", "1,2"}}}, {n(1), n(10), n(100), n(123)});
        // SF04 is the only person in division 96 and holds no card, so the result is empty.
        row("department of a free card", {{14, {"DIVISION", "96"}}}, {});
        // The account condition is applied to each card's holder: SF02's blocked account gives
        // card +10.
        row("accounts of the holder", {{22, {"ACCOUNT_STATUS", "1"}}}, {n(10)});
    }

    void cards()
    {
        QFETCH(TSlots, boxes);
        QFETCH(QStringList, found);
        QCOMPARE(Search(false, boxes), found);
    }

    // What does not parse is refused, naming the box; the last good filter stays.
    void refused_data()
    {
        // Each row pairs a filter that must be refused with the box label the error has to quote.
        QTest::addColumn<TSlots>("boxes");
        QTest::addColumn<QString>("box");
        QTest::newRow("open range") << TSlots{{10, {"CARD_CODE", "[1.."}}} << "Card number:";
        QTest::newRow("unknown word") << TSlots{{10, {"CARD_CODE", "1 xor 2"}}} << "Card number:";
        QTest::newRow("letters") << TSlots{{10, {"CARD_CODE", "12a"}}} << "Card number:";
        QTest::newRow("comparison alone") << TSlots{{10, {"CARD_CODE", ">="}}} << "Card number:";
        QTest::newRow("unclosed bracket") << TSlots{{10, {"CARD_CODE", "((1)"}}} << "Card number:";
        // Twenty digits exceed the largest qint64 (nineteen digits), so the number cannot be held.
        QTest::newRow("too long") << TSlots{{10, {"CARD_CODE", "99999999999999999999"}}} << "Card number:";
        // Two hundred opening brackets before a single number.
        QTest::newRow("nested too deep") << TSlots{{10, {"CARD_CODE", QString(200, QLatin1Char('(')) + "1"}}} << "Card number:";
        // 1300 reads as month 13, which is out of range.
        QTest::newRow("month 13") << TSlots{{4, {"BIRTH_DAY", 1300, 0}}} << "Date of birth:";
        QTest::newRow("bad code") << TSlots{{19, {"ACCOUNT_TYPE", "1,x"}}} << "Account type:";
        QTest::newRow("bad date") << TSlots{{15, {"CARD_OFFERED", "someday", QVariant()}}} << "Issued:";
    }

    void refused()
    {
        QFETCH(TSlots, boxes);
        QFETCH(QString, box);
        // Sets a good filter first (only the unowned card +100) and keeps its result to compare
        // with later.
        const QStringList before = Search(false, {{17, {"CARD_ASSIGN", "0"}}, {10, {"CARD_CODE", QString::number(kCard + 100)}}});
        QVariantList args{false, true, Filter(boxes)};
        try {
            // A refused filter must come back as an ERemoteError; returning normally fails the
            // test.
            m_c->Call(QStringLiteral("CS_Set_Search_Filter"), args);
            QFAIL("the filter was taken");
        } catch (const ERemoteError &e) {
            // The message must name the box in double quotes, for example "Card number:".
            QVERIFY2(e.Message().contains(QLatin1Char('"') + box + QLatin1Char('"')), qPrintable(e.Message()));
        }
        QVariantList none;
        // The count still equals the earlier result, so the refused call left the previous filter
        // on the session.
        QCOMPARE(m_c->Call(QStringLiteral("CS_Get_Card_Search_Records_Count"), none).toInt(), before.size());
    }

    // A slot must hold its own key: the filter is not a free-form query.
    void wrongKeyRefused()
    {
        // Slot 1 is given the NOTES key, which belongs to slot 8, so the whole call must throw.
        QVariantList args{true, false, Filter({{1, {"NOTES", "x"}}})};
        QVERIFY_THROWS_EXCEPTION(ERemoteError, m_c->Call(QStringLiteral("CS_Set_Search_Filter"), args));
    }
};

QTEST_GUILESS_MAIN(TstSearchFilter)
#include "tst_searchfilter.moc"
