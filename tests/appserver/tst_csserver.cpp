// cs_server as a program: a copy of the template database, the server started
// on a free loopback port, and what a client sees over the protocol.

#include "AppServerModule.h"
#include "SharedUtils.h"
#include "ClientDataSet.h"
#include "FbStorage.h"
#include "ObjectTypes.h"
#include "RemoteConnection.h"

#include <QCborValue>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/prctl.h>
#include <thread>
#include <tuple>

namespace {

// Runs f and returns the code of the ERemoteError it throws, or 0 when f returns normally. Any
// other exception passes through. The tests compare the result with codes such as reNotLoggedOn,
// so 0 means the call was accepted.
int ErrorCode(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ERemoteError &e) {
        return e.Code();
    }
    return 0;
}

// Binds the values positionally in list order and runs the statement. It returns false when
// prepare or exec fails and discards any rows. Besides writes, it checks that the database refuses
// a statement, as in mainDepartmentKeptByTheDatabase.
bool Run(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        return false;
    for (const QVariant &v : values)
        q.addBindValue(v);
    return q.exec();
}

// The first column of the first row; invalid when the statement fails or finds nothing.
QVariant Scalar(QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        return QVariant();
    for (const QVariant &v : values)
        q.addBindValue(v);
    // next() runs only after exec succeeds, because && stops early. A COUNT(*) always yields a
    // row, so an invalid result there means the statement failed, and toLongLong then gives 0.
    return q.exec() && q.next() ? q.value(0) : QVariant();
}

// A connection of the test's own to the server's database, closed when it goes.
class TDirectDb
{
public:
    // Only Root is set in the settings. A failure is kept in m_open and m_error instead of being
    // raised, so every user of the class checks IsOpen() before touching Db().
    TDirectDb(const QString &root, const QString &name) : m_name(name)
    {
        TStorageSettings st;
        st.Root = root;
        m_open = FbStorage::OpenConnection(st, name, m_db, &m_error);
    }
    // The object's own QSqlDatabase handle is closed and dropped before the named connection is
    // closed, so no handle for that name is still held at that point.
    ~TDirectDb()
    {
        m_db.close();
        m_db = QSqlDatabase();
        FbStorage::CloseConnection(m_name);
    }
    // A copy would close the same named connection a second time when it is destroyed.
    TDirectDb(const TDirectDb &) = delete;
    TDirectDb &operator=(const TDirectDb &) = delete;
    bool IsOpen() const { return m_open; }
    QString Error() const { return m_error; }
    QSqlDatabase Db() const { return m_db; }

private:
    // m_name is the connection name passed to FbStorage. Tests use a different name for each open
    // connection ("totals", "killed", "limit", "main"). dataByQuery opens "limit" twice, but the
    // first one is destroyed before the second opens.
    QString m_name, m_error;
    QSqlDatabase m_db;
    bool m_open = false;
};

// The reference packet of CS_Check_For_Delete as the editor loads it.
void LoadReferences(const QVariant &packet, TClientDataSet &d)
{
    // A reference packet is a two-element list: the CBOR-encoded field definitions, then the row
    // packet. The QCOMPARE/QVERIFY2 macros return from this void function on failure, which leaves
    // d unloaded and marks the test failed.
    const QVariantList parts = packet.toList();
    QCOMPARE(parts.size(), 2);
    TFieldDefs defs;
    QString error;
    QVERIFY2(DecodeFieldDefs(QCborValue::fromCbor(parts[0].toByteArray()), defs, &error), qPrintable(error));
    d.LoadFromPacket(defs, parts[1].toByteArray());
}

} // namespace

// initTestCase fills the fields below once: it copies the template, adds users and rights, samples
// reference data and starts the server. The test slots and the _data functions then read those
// fields. cleanupTestCase stops the server at the end.
class TstCsServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    // The cs_server child process. killDuringApply kills it and starts it again through
    // StartServer, which changes m_port for every later test.
    QProcess m_server;
    // Parsed from the server's first output line; it stays 0 until StartServer succeeds.
    int m_port = 0;
    // PEOPLE_ID of the owner with the lowest key; m_groupId is that owner's group.
    qint64 m_ownerKey = 0;
    qint64 m_groupId = 0;
    // Group of some card, used to filter the card search.
    qint64 m_cardGroupId = 0;
    // Number of owners in m_groupId at setup, the count expected in the "group of owners" row of
    // checkForDelete.
    qint64 m_groupOwners = 0;
    QVariantMap m_owner; // the first owner's columns
    // The two document types are created by SetUpReferences. m_unusedAddressType is an address
    // type that no address uses.
    qint64 m_usedDocumentType = 0, m_deletedOnlyDocumentType = 0, m_unusedAddressType = 0;
    // A city used by some live address, and the number of live addresses in that city.
    qint64 m_city = 0, m_cityAddresses = 0;
    // One foreign key of the schema whose referenced table maps to an entry of ObjectTypeInfos.
    struct TForeignKey
    {
        QString Name; // TABLE.COLUMN of the referring side
        // Object type of the referenced table, taken from ObjectTypeInfos.
        int Type;
        qint64 Key; // a record it refers to from a live row
    };
    // One entry per foreign key that has a live referring row;
    // checkForDeleteSeesEveryForeignKey_data makes one test row from each.
    QList<TForeignKey> m_foreignKeys;

    // Opens a socket session on the loopback port. With a user name it also logs on with the
    // digest of "secret", the password initTestCase stored for every test user. An empty name
    // leaves the session not logged on, which the log-on refusal tests rely on.
    void Connect(TRemoteConnection &c, const QString &user = QString())
    {
        c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_port);
        if (!user.isEmpty())
            c.LogOn(user, PasswordDigest(QStringLiteral("secret")));
    }

    // Rows the reference checks count, and one live reference of every
    // foreign key that the demo data uses.
    bool SetUpReferences(QSqlDatabase db)
    {
        // Counted inside the setup transaction, before any test changes PEOPLE.
        m_groupOwners = Scalar(db, "SELECT COUNT(*) FROM PEOPLE WHERE GROUP_ID = ?", {m_groupId}).toLongLong();
        QSqlQuery q(db);
        // These columns become m_owner, which peopleInfo compares one by one with the server's
        // answer. The keys are the field names the driver reports.
        if (!q.prepare("SELECT LOGIN, L_NAME, F_NAME, M_NAME, FULL_NAME, BIRTHDAY FROM PEOPLE WHERE PEOPLE_ID = ?"))
            return false;
        q.addBindValue(m_ownerKey);
        if (!q.exec() || !q.next())
            return false;
        for (int i = 0; i < q.record().count(); ++i)
            m_owner.insert(q.record().fieldName(i), q.value(i));
        // Releases the result set so q can run the foreign-key query below.
        q.finish();

        // A document type with a live and a deleted document, one with only a deleted one.
        auto next = [&](int type) { return Scalar(db, QStringLiteral("SELECT GEN_ID(GEN_OBJ_%1, 1) FROM RDB$DATABASE").arg(type)).toLongLong(); };
        m_usedDocumentType = next(otDocumentType);
        m_deletedOnlyDocumentType = next(otDocumentType);
        // The used type gets one live and one deleted document; the other type gets only a deleted
        // one. checkForDelete expects count 1 for the first type and "free" for the second, so
        // deleted documents must not count.
        const struct
        {
            qint64 Type;
            int Deleted;
        } documents[] = {{m_usedDocumentType, 0}, {m_usedDocumentType, 1}, {m_deletedOnlyDocumentType, 1}};
        // Both types are inserted before the documents that name them.
        for (qint64 type : {m_usedDocumentType, m_deletedOnlyDocumentType})
            if (!Run(db, "INSERT INTO DOCUMENT_TYPES (DOCUMENT_TYPE_ID, NAME, DELETED) VALUES (?, ?, 0)",
                     {type, QStringLiteral("Type %1").arg(type)}))
                return false;
        // DOC_NUMBER is type*10+deleted. For example, type 57 gives "570" for its live document
        // and "571" for its deleted one, so the numbers of a type's two documents differ.
        for (const auto &d : documents)
            if (!Run(db, "INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, DELETED) "
                         "VALUES (?, ?, ?, '45 01', ?, ?)",
                     {next(otDocument), m_ownerKey, d.Type, QString::number(d.Type * 10 + d.Deleted), d.Deleted}))
                return false;
        // When no address type is unused, the invalid result becomes 0, and the final check
        // rejects the setup.
        m_unusedAddressType = Scalar(db, "SELECT FIRST 1 ADDRESS_TYPE_ID FROM ADDRESS_TYPES T "
                                         "WHERE NOT EXISTS (SELECT 1 FROM ADDRESSES A WHERE A.ADDRESS_TYPE = T.ADDRESS_TYPE_ID)")
                                  .toLongLong();
        // CITY has no foreign key: only the server's own list knows it.
        m_city = Scalar(db, "SELECT FIRST 1 CITY FROM ADDRESSES WHERE CITY IS NOT NULL AND DELETED = 0").toLongLong();
        // Only live addresses count here, matching the count the server is expected to report for
        // the city.
        m_cityAddresses = Scalar(db, "SELECT COUNT(*) FROM ADDRESSES WHERE CITY = ? AND DELETED = 0", {m_city}).toLongLong();

        // Each entry holds the referring table, the referring column and the referenced table.
        QList<QStringList> keys;
        // The query reads the Firebird system tables. It joins each FOREIGN KEY constraint through
        // RDB$REF_CONSTRAINTS to the unique or primary constraint it points at, which gives the
        // referenced table. The constraint's index segments give the referring columns, so a
        // composite key yields one entry per column. ORDER BY keeps the row order, and with it the
        // test row tags, stable.
        if (!q.exec("SELECT TRIM(C.RDB$RELATION_NAME), TRIM(S.RDB$FIELD_NAME), TRIM(P.RDB$RELATION_NAME) "
                    "FROM RDB$RELATION_CONSTRAINTS C "
                    "JOIN RDB$REF_CONSTRAINTS R ON R.RDB$CONSTRAINT_NAME = C.RDB$CONSTRAINT_NAME "
                    "JOIN RDB$RELATION_CONSTRAINTS P ON P.RDB$CONSTRAINT_NAME = R.RDB$CONST_NAME_UQ "
                    "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
                    "WHERE C.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' ORDER BY 1, 2"))
            return false;
        // All keys are collected before the loop below runs further statements on the same
        // connection.
        while (q.next())
            keys << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()};
        q.finish();
        for (const QStringList &k : keys) {
            // Finds the object type whose Table is the referenced table.
            const auto info = std::find_if(std::begin(ObjectTypeInfos), std::end(ObjectTypeInfos),
                                           [&](const TObjectTypeInfo &i) { return k[2] == QLatin1String(i.Table); });
            if (info == std::end(ObjectTypeInfos))
                continue; // users, cards: no object type
            // True when the referring table has a DELETED column; the sample below then takes only
            // live rows.
            const bool hasDeleted = Scalar(db, "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ? "
                                               "AND RDB$FIELD_NAME = 'DELETED'",
                                           {k[0]})
                                        .toInt() > 0;
            // For example, {DOCUMENTS, PEOPLE_ID, PEOPLE} gives "SELECT FIRST 1 PEOPLE_ID FROM
            // DOCUMENTS WHERE PEOPLE_ID IS NOT NULL AND DELETED = 0". The table and column names
            // come from the system tables, not from test input.
            const QVariant key = Scalar(db, QStringLiteral("SELECT FIRST 1 %2 FROM %1 WHERE %2 IS NOT NULL%3")
                                                .arg(k[0], k[1], hasDeleted ? QStringLiteral(" AND DELETED = 0") : QString()));
            // A foreign key with no live referring row gives nothing to check and is skipped.
            if (key.isValid())
                m_foreignKeys << TForeignKey{k[0] + QLatin1Char('.') + k[1], info->Type, key.toLongLong()};
        }
        // Setup fails unless every sample was found. Without this check, the data-driven tests
        // could run with missing values or no rows at all.
        return m_groupOwners > 0 && m_unusedAddressType > 0 && m_cityAddresses > 0 && !m_foreignKeys.isEmpty();
    }

    void StartServer()
    {
        // The program path comes from CS_DIST_DIR. Port 0 lets the server choose a free port,
        // which it reports on its first output line.
        m_server.setProgram(qEnvironmentVariable("CS_DIST_DIR") + "/Bin/cs_server");
        m_server.setArguments({"--root", m_root.path() + QLatin1Char('/'), "--port", "0", "--listen", "127.0.0.1"});
        // A test that crashes or is killed takes its server with it.
        m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_server.start();
        QVERIFY(m_server.waitForStarted());
        // Waits up to 30 s for a first output line, or for the process to stop. If it stopped,
        // readLine gives an empty line, and the check below fails with the server's stderr
        // attached.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.canReadLine() || m_server.state() != QProcess::Running, 30000);
        const QString line = QString::fromLocal8Bit(m_server.readLine()).trimmed();
        QVERIFY2(line.startsWith("cs_server listening on 127.0.0.1:"), qPrintable(line + m_server.readAllStandardError()));
        m_port = line.section(':', -1).toInt();
    }

private slots:
    void initTestCase()
    {
        // The tests change only a private copy of the template's CARDS.FDB, under the temporary
        // root.
        const QString tmpl = qEnvironmentVariable("CS_TEMPLATE_ROOT");
        QVERIFY2(QFileInfo::exists(tmpl + "/Data/CARDS.FDB"), "the template database is made by the cs_server_template test");
        const QString root = m_root.path() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(root + "Data"));
        QVERIFY(QFile::copy(tmpl + "/Data/CARDS.FDB", root + "Data/CARDS.FDB"));

        // Users with a known password, straight into the copy.
        QString error;
        // Done before the first connection to the copy is opened.
        QVERIFY2(FbStorage::PrepareEmbedded(root, &error), qPrintable(error));
        TStorageSettings st;
        st.Root = root;
        {
            QSqlDatabase db;
            QVERIFY2(FbStorage::OpenConnection(st, "setup", db, &error), qPrintable(error));
            // All setup writes, including those of SetUpReferences, are committed together at the
            // end of this block.
            QVERIFY(db.transaction());
            QSqlQuery q(db);
            // Every test user gets this same stored value: the module's hash of the client digest
            // of "secret".
            const QString hash = TAppServerModule::HashDigest(PasswordDigest("secret"));
            // The comma expression binds both values and then runs exec. The lambda is true only
            // when prepare and exec both succeed.
            auto secret = [&](int id) {
                QSqlQuery s(db);
                return s.prepare("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)") &&
                       (s.addBindValue(id), s.addBindValue(hash), s.exec());
            };
            // Users 10 to 12 get FLAGS 8. Their rights follow: tester gets the widest list, looker
            // the view-only list and outsider a single right.
            for (const auto &u : {std::pair{10, "tester"}, std::pair{11, "looker"}, std::pair{12, "outsider"}}) {
                q.prepare("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                          "VALUES (?, ?, ?, 0, 8, 0)");
                q.addBindValue(u.first);
                q.addBindValue(QString::fromLatin1(u.second));
                q.addBindValue(QString::fromLatin1(u.second));
                QVERIFY(q.exec());
                QVERIFY(secret(u.first));
            }
            // arg(r, 4, 10, '0') pads the right number to four digits, so 28 becomes
            // CARD_SYSTEM_0028.
            for (int r : {1, 5, 25, 26, 27, 28, 29, 65})
                QVERIFY(q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (10, 'CARD_SYSTEM_%1')").arg(r, 4, 10, QLatin1Char('0'))));
            // The view-only clerk opens the actions window (0047), whose parameters run queries.
            for (int r : {1, 2, 5, 29, 47})
                QVERIFY(q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (11, 'CARD_SYSTEM_%1')").arg(r, 4, 10, QLatin1Char('0'))));
            QVERIFY(q.exec("INSERT INTO USER_RIGHTS VALUES (12, 'CARD_SYSTEM_0001')"));
            // 13 must change the password (flag 2); 14 keeps it through refused changes.
            for (const auto &u : {std::tuple{13, "forced", 2 | 8}, std::tuple{14, "keeper", 8}}) {
                q.prepare("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                          "VALUES (?, ?, ?, 0, ?, 0)");
                q.addBindValue(std::get<0>(u));
                q.addBindValue(QString::fromLatin1(std::get<1>(u)));
                q.addBindValue(QString::fromLatin1(std::get<1>(u)));
                q.addBindValue(std::get<2>(u));
                QVERIFY(q.exec());
                QVERIFY(secret(std::get<0>(u)));
                // Users 13 and 14 both get rights 0001 and 0025.
                for (int r : {1, 25})
                    QVERIFY(q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (%1, 'CARD_SYSTEM_%2')")
                                       .arg(std::get<0>(u))
                                       .arg(r, 4, 10, QLatin1Char('0'))));
            }
            // The owner with the lowest key is the one the tests edit and look up. SetUpReferences
            // rejects the setup when its group has no owners.
            QVERIFY(q.exec("SELECT FIRST 1 PEOPLE_ID, GROUP_ID FROM PEOPLE ORDER BY PEOPLE_ID") && q.next());
            m_ownerKey = q.value(0).toLongLong();
            m_groupId = q.value(1).toLongLong();
            QVERIFY(q.exec("SELECT FIRST 1 GROUP_ID FROM CARDS WHERE GROUP_ID IS NOT NULL") && q.next());
            m_cardGroupId = q.value(0).toLongLong();
            q.finish();
            // Runs inside the same transaction, so its documents and types are committed with the
            // users.
            QVERIFY(SetUpReferences(db));
            QVERIFY(db.commit());
            db.close();
        }
        // The block above has already destroyed the handle, so none is held when the "setup"
        // connection is closed.
        FbStorage::CloseConnection("setup");

        // The server starts only after the commit, so it sees the new users and rows.
        StartServer();
    }

    void cleanupTestCase()
    {
        // SIGTERM asks for an orderly stop. The server must exit normally with code 0 within 20 s.
        // A server that already stopped is not checked.
        if (m_server.state() == QProcess::Running) {
            ::kill(pid_t(m_server.processId()), SIGTERM);
            QVERIFY(m_server.waitForFinished(20000));
            QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_server.exitCode(), 0);
        }
    }

    // Tests the calls a session may make before logging on. Version calls and the shared
    // dictionaries are answered; owner data and new keys are refused with reNotLoggedOn.
    void versionsBeforeLogOn()
    {
        TRemoteConnection c;
        Connect(c);
        QVariantList none;
        QCOMPARE(c.Call("CS_Get_AppServer_Version", none).toInt(), 504004);
        QVariantList version{5, 4};
        QVERIFY(c.Call("CS_Check_Version", version).toBool());
        // Out-parameters come back in the argument list, so name[0] holds the database type after
        // the call.
        QVariantList name{QString()};
        QCOMPARE(c.Call("CS_Check_Database_Type", name).toInt(), 0);
        QCOMPARE(name[0].toString(), QString("Firebird"));
        // Shared dictionaries and the user list, but nothing else.
        TClientDataSet countries;
        countries.SetRemoteServer(&c);
        countries.SetProviderName("CountriesListDSP");
        countries.Open();
        QVERIFY(countries.RecordCount() > 0);
        TClientDataSet users;
        users.SetRemoteServer(&c);
        users.SetProviderName("UsersForLogonDSP");
        users.Open();
        QVERIFY(users.Locate("USER_NAME", "tester"));
        QVERIFY(users.FieldByName("USER_PASSWORD")->IsNull()); // never sent
        // The data set lives inside the lambda, so the error raised by Open() reaches ErrorCode.
        QCOMPARE(ErrorCode([&] {
                     TClientDataSet people;
                     people.SetRemoteServer(&c);
                     people.SetProviderName("PeopleSearchDSP");
                     people.Open();
                 }),
                 int(reNotLoggedOn));
        QVariantList next{9};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Get_Next_ID", next); }), int(reNotLoggedOn));
    }

    // A wrong password is refused with reAccessDenied. The user name is then accepted in another
    // case ("TESTER" for "tester"). A user may ask about his own rights but not about another
    // user's.
    void logOnAndRights()
    {
        TRemoteConnection c;
        Connect(c);
        QCOMPARE(ErrorCode([&] { c.LogOn("tester", PasswordDigest("wrong")); }), int(reAccessDenied));
        const TLogonInfo info = c.LogOn("TESTER", PasswordDigest("secret"));
        QCOMPARE(info.UserId, 10);
        QVariantList own{qint64(10), QString("CARD_SYSTEM_0028")};
        QVERIFY(c.Call("CS_Get_Security_Right", own).toBool());
        QVariantList other{qint64(11), QString("CARD_SYSTEM_0028")};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Get_Security_Right", other); }), int(reAccessDenied));
        QVariantList next{9};
        QVERIFY(c.Call("CS_Get_Next_ID", next).toLongLong() > 10000000000000LL); // owners carry the prefix

        // A view-only user writes nothing, whatever the client does.
        TRemoteConnection v;
        Connect(v, "looker");
        TClientDataSet countries;
        countries.SetRemoteServer(&v);
        countries.SetProviderName("CountriesDSP");
        countries.Open();
        countries.Edit();
        countries.FieldByName("NAME")->SetValue("Changed");
        countries.Post();
        QCOMPARE(ErrorCode([&] { countries.ApplyUpdates(0); }), int(reAccessDenied));
    }

    // Refused changes leave the password as it was, and the session goes on.
    void changePasswordRefused_data()
    {
        // Each row calls the change while logged on as keeper (user 14). userId names whose
        // password the call asks to change, so the row with user 10 asks for another user's. code
        // is the error expected.
        QTest::addColumn<qint64>("userId");
        QTest::addColumn<QString>("oldPassword");
        QTest::addColumn<QString>("newDigest");
        QTest::addColumn<int>("code");
        const QString good = PasswordDigest("fresh");
        QTest::newRow("another user's") << qint64(10) << "secret" << good << int(reAccessDenied);
        QTest::newRow("wrong old password") << qint64(14) << "wrong" << good << int(reAccessDenied);
        // Each malformed-digest row breaks one property of a valid digest: one character short,
        // one extra character, non-hexadecimal characters, plain text or empty.
        QTest::newRow("new digest too short") << qint64(14) << "secret" << good.left(31) << int(reBadArguments);
        QTest::newRow("new digest too long") << qint64(14) << "secret" << good + "0" << int(reBadArguments);
        QTest::newRow("new digest not hexadecimal") << qint64(14) << "secret" << QString(32, QLatin1Char('G')) << int(reBadArguments);
        QTest::newRow("new password in clear") << qint64(14) << "secret" << "fresh" << int(reBadArguments);
        QTest::newRow("empty new digest") << qint64(14) << "secret" << QString() << int(reBadArguments);
    }

    void changePasswordRefused()
    {
        QFETCH(qint64, userId);
        QFETCH(QString, oldPassword);
        QFETCH(QString, newDigest);
        QFETCH(int, code);
        TRemoteConnection c;
        Connect(c);
        QVariantList args{userId, PasswordDigest(oldPassword), newDigest};
        // Before log-on the call is refused as not logged on, whatever its arguments.
        QCOMPARE(ErrorCode([&] { c.Call("CS_Change_Password", args); }), int(reNotLoggedOn));
        c.LogOn("keeper", PasswordDigest("secret"));
        // Times the refused call, because a wrong old password must take at least 900 ms, like a
        // wrong log-on.
        QElapsedTimer t;
        t.start();
        try {
            c.Call("CS_Change_Password", args);
            QFAIL("the change was accepted");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), code);
            // A wrong old password costs the time a wrong log-on costs.
            if (oldPassword != "secret") {
                QCOMPARE(e.Message(), QString("The password is incorrect!"));
                QVERIFY(t.elapsed() >= 900);
            }
        }
        // The session still works after the refusal. Connect then logs keeper and tester on with
        // "secret", and a refused log-on there would fail the test, which shows both passwords are
        // unchanged.
        QVariantList next{9};
        QVERIFY(c.Call("CS_Get_Next_ID", next).toLongLong() > 0);
        TRemoteConnection again, other;
        Connect(again, "keeper");
        Connect(other, "tester");
    }

    // A user who must change the password gets nothing but the log-on level
    // until he has, whatever the client does; the change clears the flag.
    void forcedPasswordChange()
    {
        // A session of user 13, who carries flag 2, may use only what a not-logged-on session may
        // use. Changing the password through CS_Change_Password lifts this; a write to the users
        // list does not.
        TRemoteConnection c;
        Connect(c);
        const TLogonInfo info = c.LogOn("forced", PasswordDigest("secret"));
        QCOMPARE(info.UserId, 13);
        QVERIFY(info.Flags & 2);

        // Returns the record count of a freshly opened data set, which is destroyed when the
        // lambda returns.
        auto open = [&](const char *provider) {
            TClientDataSet d;
            d.SetRemoteServer(&c);
            d.SetProviderName(provider);
            d.Open();
            return d.RecordCount();
        };
        QVariantList none;
        QCOMPARE(c.Call("CS_Get_AppServer_Version", none).toInt(), 504004);
        QVERIFY(open("CountriesListDSP") > 0);
        QVERIFY(open("UsersForLogonDSP") > 0);
        QVariantList next{9};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Get_Next_ID", next); }), int(reAccessDenied));
        QVariantList right{qint64(13), QString("CARD_SYSTEM_0025")};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Get_Security_Right", right); }), int(reAccessDenied));
        QCOMPARE(ErrorCode([&] { open("PeopleSearchDSP"); }), int(reAccessDenied));
        // Clearing the flag through the users list is no way round.
        TDeltaRow own;
        own.RowId = 1;
        own.Status = usModified;
        own.OldValues[QStringLiteral("USER_ID")] = 13;
        own.OldValues[QStringLiteral("FLAGS")] = 10;
        own.NewValues[QStringLiteral("FLAGS")] = 8;
        QCOMPARE(ErrorCode([&] { c.ApplyUpdates("UsersForLogonDSP", {own}, 0); }), int(reAccessDenied));

        // Logging on again as someone else is allowed and lifts nothing of the other user's.
        TRemoteConnection s;
        Connect(s);
        s.LogOn("forced", PasswordDigest("secret"));
        s.LogOn("tester", PasswordDigest("secret"));
        QVERIFY(s.Call("CS_Get_Next_ID", next).toLongLong() > 0);

        // The digest may come in lower case; it is kept as the client will send it at log-on.
        QVariantList change{13, PasswordDigest("secret"), PasswordDigest("fresh").toLower()};
        // The session c gets its full rights right after the change, without logging on again.
        QVERIFY(c.Call("CS_Change_Password", change).toBool());
        QVERIFY(c.Call("CS_Get_Next_ID", next).toLongLong() > 0);
        QVERIFY(open("PeopleSearchDSP") > 0);

        TRemoteConnection fresh;
        Connect(fresh);
        QCOMPARE(ErrorCode([&] { fresh.LogOn("forced", PasswordDigest("secret")); }), int(reAccessDenied));
        const TLogonInfo after = fresh.LogOn("forced", PasswordDigest("fresh"));
        // The stored flags went from 10 to 8: only bit 2 was cleared.
        QCOMPARE(after.Flags, qint64(8));
        QVERIFY(fresh.Call("CS_Get_Next_ID", next).toLongLong() > 0);

        // A user changes his own name, never what his account may do.
        TDeltaRow name;
        name.RowId = 1;
        name.Status = usModified;
        name.OldValues[QStringLiteral("USER_ID")] = 13;
        name.NewValues[QStringLiteral("FULL_NAME")] = QStringLiteral("Forced Renamed");
        QVERIFY(fresh.ApplyUpdates("UsersForLogonDSP", {name}, 0).Committed);
        for (const char *field : {"FLAGS", "EXPIRED_DATE", "DELETED"}) {
            TDeltaRow grant = name;
            const bool date = qstrcmp(field, "EXPIRED_DATE") == 0;
            grant.NewValues = QCborMap{{QString::fromLatin1(field), date ? EncodeValue(QDate(2099, 1, 1), ftDate) : QCborValue(0)}};
            QCOMPARE(ErrorCode([&] { fresh.ApplyUpdates("UsersForLogonDSP", {grant}, 0); }), int(reAccessDenied));
        }
    }

    void ownerWithAddressInOnePacketAndConflicts()
    {
        // Two sessions of the same user open the same owner, so b holds values that a then
        // changes.
        TRemoteConnection c1, c2;
        Connect(c1, "tester");
        Connect(c2, "tester");
        TClientDataSet a, b;
        for (TClientDataSet *d : {&a, &b}) {
            d->SetRemoteServer(d == &a ? &c1 : &c2);
            d->SetProviderName("PeopleEditDSP");
            d->FetchParams();
            d->ParamByName("PEOPLE_ID").Value = m_ownerKey;
            d->Open();
            QCOMPARE(d->RecordCount(), 1);
        }
        TClientDataSet addresses;
        // The addresses are the nested data set of a. One ApplyUpdates on a sends the owner's edit
        // and the new address in a single packet.
        addresses.SetDataSetField(&a, "PeopleAddressesQ");
        addresses.Open();
        const int before = addresses.RecordCount();
        QVariantList next{10};
        // The new address key is taken from the server before the row is appended.
        const qint64 addressKey = c1.Call("CS_Get_Next_ID", next).toLongLong();
        a.Edit();
        a.FieldByName("NOTES")->SetValue(QString::fromUtf8("Любит комедии"));
        a.Post();
        addresses.Append();
        addresses.FieldByName("ADDRESS_ID")->SetValue(addressKey);
        addresses.FieldByName("HOUSE")->SetValue("7");
        addresses.Post();
        // ApplyUpdates returns the number of errors, and ChangeCount 0 shows every change was
        // merged.
        QCOMPARE(a.ApplyUpdates(0), 0);
        QCOMPARE(a.ChangeCount(), 0);
        a.Refresh();
        // The nested set is reopened to read the rows as the server now has them. PEOPLE_ID was
        // never set on the appended row, so its value comes from the nesting.
        addresses.Close();
        addresses.Open();
        QCOMPARE(addresses.RecordCount(), before + 1);
        QVERIFY(addresses.Locate("ADDRESS_ID", addressKey));
        QCOMPARE(addresses.FieldByName("PEOPLE_ID")->AsLargeInt(), m_ownerKey);

        // The second session still holds the old notes: its apply is refused, nothing is overwritten.
        b.Edit();
        b.FieldByName("NOTES")->SetValue("Other");
        b.Post();
        int errors = 0;
        b.OnReconcileError = [&](TClientDataSet &, const TReconcileError &, QVariantMap &) {
            ++errors;
            return raCancel;
        };
        QCOMPARE(b.ApplyUpdates(0), 1);
        QCOMPARE(errors, 1);
        a.Refresh();
        QCOMPARE(a.FieldByName("NOTES")->AsString(), QString::fromUtf8("Любит комедии"));
    }

    // Stored parameters: a user saves his own (even view-only) and never another user's.
    void storedParamsBelongToTheirUser()
    {
        TRemoteConnection c;
        Connect(c, "looker");
        // Builds an inserted StoredParams row. A null user becomes CBOR null, and a given user
        // becomes an integer.
        auto row = [](int id, const QVariant &user) {
            TDeltaRow r;
            r.RowId = id;
            r.Status = usInserted;
            r.NewValues[QStringLiteral("SECTION_NAME")] = QStringLiteral("DESKTOP");
            r.NewValues[QStringLiteral("PARAM_NAME")] = QStringLiteral("TEST %1").arg(id);
            r.NewValues[QStringLiteral("USER_ID")] = user.isNull() ? QCborValue(QCborValue::Null) : QCborValue(user.toLongLong());
            r.NewValues[QStringLiteral("BOOLEAN_VALUE")] = 1;
            return r;
        };
        // User 11 is looker himself, so his view-only rights do not stop this write.
        const TApplyReply own = c.ApplyUpdates("StoredParamsDSP", {row(1, qint64(11))}, 0);
        QVERIFY(own.Committed);
        QCOMPARE(own.ErrorCount, 0);
        QCOMPARE(ErrorCode([&] { c.ApplyUpdates("StoredParamsDSP", {row(2, qint64(10))}, 0); }), int(reAccessDenied));
        // Fetching with another user's id still gives the session's own rows.
        TClientDataSet params;
        params.SetRemoteServer(&c);
        params.SetProviderName("StoredParamsDSP");
        params.FetchParams();
        // Asks for user 10's parameters. Only rows with a null user or user 11 may come back.
        params.ParamByName("User_ID").Value = 10;
        params.Open();
        for (params.First(); !params.Eof(); params.Next())
            QVERIFY(params.FieldByName("USER_ID")->IsNull() || params.FieldByName("USER_ID")->AsInteger() == 11);
        QVERIFY(params.Locate("PARAM_NAME", "TEST 1"));

        // A conflict on a row with a composite key reports that very row as it is now.
        QVERIFY(c.ApplyUpdates("StoredParamsDSP", {row(3, qint64(11))}, 0).Committed);
        TDeltaRow stale;
        stale.RowId = 4;
        stale.Status = usModified;
        stale.OldValues[QStringLiteral("SECTION_NAME")] = QStringLiteral("DESKTOP");
        stale.OldValues[QStringLiteral("PARAM_NAME")] = QStringLiteral("TEST 3");
        stale.OldValues[QStringLiteral("USER_ID")] = 11;
        stale.OldValues[QStringLiteral("BOOLEAN_VALUE")] = 0; // it is 1
        stale.NewValues[QStringLiteral("BOOLEAN_VALUE")] = 0;
        const TApplyReply conflict = c.ApplyUpdates("StoredParamsDSP", {stale}, 0);
        QCOMPARE(conflict.ErrorCount, 1);
        QCOMPARE(conflict.Errors[0].CurrentValues.value(QStringLiteral("PARAM_NAME")).toString(), QString("TEST 3"));
        QCOMPARE(conflict.Errors[0].CurrentValues.value(QStringLiteral("BOOLEAN_VALUE")).toInteger(), 1);
    }

    // A search filter is kept by the session, and the following count call and search provider
    // both use it. The owner search must agree with its count row for row, keep the group and come
    // sorted by LOGIN.
    void searchByGroup()
    {
        TRemoteConnection c;
        Connect(c, "tester");
        QVariantList filter{true, false, QVariantList{QVariantList{"PEOPLE_GROUP", QString::number(m_groupId)}}};
        c.Call("CS_Set_Search_Filter", filter);
        QVariantList none;
        const int count = c.Call("CS_Get_People_Search_Records_Count", none).toInt();
        QVERIFY(count > 0);
        TClientDataSet people;
        people.SetRemoteServer(&c);
        people.SetProviderName("PeopleSearchDSP");
        // Rows come 100 at a time; the loop fetches until a packet brings none.
        people.SetPacketRecords(100);
        people.Open();
        while (people.FetchNextPacket() > 0) {
        }
        QCOMPARE(people.RecordCount(), count);
        people.First();
        QString last;
        for (; !people.Eof(); people.Next()) {
            QCOMPARE(people.FieldByName("GROUP_ID")->AsLargeInt(), m_groupId);
            QVERIFY(people.FieldByName("LOGIN")->AsString() >= last);
            last = people.FieldByName("LOGIN")->AsString();
        }
        // Cards: the count (which skips the owner columns) agrees with the rows.
        QVariantList cardFilter{false, true, QVariantList{QVariantList{"CARD_GROUP", QString::number(m_cardGroupId)}}};
        c.Call("CS_Set_Search_Filter", cardFilter);
        const int cardCount = c.Call("CS_Get_Card_Search_Records_Count", none).toInt();
        QVERIFY(cardCount > 0);
        TClientDataSet cards;
        cards.SetRemoteServer(&c);
        cards.SetProviderName("CardSearchDSP");
        cards.Open();
        QCOMPARE(cards.RecordCount(), cardCount);
        QVERIFY(cards.Locate("CARD_GROUP_ID", m_cardGroupId));

        // A group value that is not a list of numbers is refused as bad arguments instead of being
        // run.
        QVariantList bad{true, false, QVariantList{QVariantList{"PEOPLE_GROUP", "1; DROP TABLE PEOPLE"}}};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Set_Search_Filter", bad); }), int(reBadArguments));
    }

    // The server reads a cursor's next packet while the client is busy: every
    // owner still comes exactly once and in order, whatever packet sizes the
    // client asks for, and a cursor closed with a packet read ahead is gone.
    void packetsReadAheadStayInOrder()
    {
        TRemoteConnection c;
        Connect(c, "tester");
        // An empty group value. The test needs more than 150 owners, so the fetches below span
        // several packets.
        QVariantList all{true, false, QVariantList{QVariantList{"PEOPLE_GROUP", QString()}}};
        c.Call("CS_Set_Search_Filter", all);
        QVariantList none;
        const int count = c.Call("CS_Get_People_Search_Records_Count", none).toInt();
        QVERIFY(count > 150);
        for (int round = 0; round < 2; ++round) {
            TClientDataSet people;
            people.SetRemoteServer(&c);
            people.SetProviderName("PeopleSearchDSP");
            people.SetPacketRecords(20);
            people.Open();
            // Sizes change between packets; the pauses let the server read ahead.
            const int sizes[] = {20, 7, 50, 1, 100};
            for (int i = 0; !people.AllFetched(); ++i) {
                QTest::qWait(15);
                people.SetPacketRecords(sizes[i % 5]);
                // Each fetch either brings rows or ends the set.
                QVERIFY(people.FetchNextPacket() > 0 || people.AllFetched());
                if (round == 1 && i == 2)
                    break; // the second round drops its cursor half way
            }
            // The second round closes its cursor after three fetches, while a packet may still be
            // read ahead. The final count call checks that the session still works.
            if (round == 1) {
                people.Close();
                continue;
            }
            QCOMPARE(people.RecordCount(), count);
            QSet<qint64> seen;
            QString last;
            // Each owner must appear once (the seen set) and LOGIN must not decrease.
            for (people.First(); !people.Eof(); people.Next()) {
                const qint64 id = people.FieldByName("PEOPLE_ID")->AsLargeInt();
                QVERIFY2(!seen.contains(id), qPrintable(QString::number(id)));
                seen.insert(id);
                QVERIFY(people.FieldByName("LOGIN")->AsString() >= last);
                last = people.FieldByName("LOGIN")->AsString();
            }
        }
        // The session goes on normally.
        QCOMPARE(c.Call("CS_Get_People_Search_Records_Count", none).toInt(), count);
    }

    // Totals kept by triggers follow inserts, group moves and deletes made by
    // anyone, and stay right when their rows are folded.
    void searchTotalsFollowChanges()
    {
        TDirectDb direct(m_root.path() + QLatin1Char('/'), "totals");
        QVERIFY2(direct.IsOpen(), qPrintable(direct.Error()));
        QSqlDatabase db = direct.Db();
        // A second group. The writes below go through a direct connection that bypasses the
        // server, so only the triggers can keep the totals right.
        const qint64 other = Scalar(db, "SELECT FIRST 1 GROUP_ID FROM PEOPLE WHERE GROUP_ID <> ?", {m_groupId}).toLongLong();
        QVERIFY(other > 0);
        QVERIFY(db.transaction());
        // Inserts 1200 owners into the other group, with keys 9000000000000000 to 9000000000000199
        // plus 1000. Then key +0 moves to m_groupId, +1 is deleted and +2 loses its group. The
        // other group gains 1197 owners net.
        QVERIFY(Run(db, "EXECUTE BLOCK (G BIGINT = ?) AS DECLARE I INTEGER = 0; BEGIN "
                        "WHILE (I < 1200) DO BEGIN "
                        "INSERT INTO PEOPLE (PEOPLE_ID, GROUP_ID, LOGIN) VALUES (9000000000000000 + :I, :G, 'TOTALS' || :I); "
                        "I = I + 1; END END",
                    {other}));
        QVERIFY(Run(db, "UPDATE PEOPLE SET GROUP_ID = ? WHERE PEOPLE_ID = 9000000000000000", {m_groupId}));
        QVERIFY(Run(db, "DELETE FROM PEOPLE WHERE PEOPLE_ID = 9000000000000001", {}));
        QVERIFY(Run(db, "UPDATE PEOPLE SET GROUP_ID = NULL WHERE PEOPLE_ID = 9000000000000002", {}));
        QVERIFY(db.commit());

        TRemoteConnection c;
        Connect(c, "tester");
        // Joins the group ids with commas. An empty list gives an empty value, the same "all
        // owners" filter used in packetsReadAheadStayInOrder.
        auto total = [&](const QVariantList &groups) {
            QStringList ids;
            for (const QVariant &g : groups)
                ids << g.toString();
            QVariantList filter{true, false, QVariantList{QVariantList{"PEOPLE_GROUP", ids.join(',')}}};
            c.Call("CS_Set_Search_Filter", filter);
            QVariantList none;
            return c.Call("CS_Get_People_Search_Records_Count", none).toLongLong();
        };
        auto counted = [&](const QString &where, const QVariantList &values) {
            return Scalar(db, "SELECT COUNT(*) FROM PEOPLE WHERE " + where, values).toLongLong();
        };
        for (int round = 0; round < 2; ++round) { // the first count folds the rows (over 1000 of them)
            QCOMPARE(total({m_groupId}), counted("GROUP_ID = ?", {m_groupId}));
            QCOMPARE(total({other}), counted("GROUP_ID = ?", {other}));
            QCOMPARE(total({m_groupId, other}), counted("GROUP_ID IN (?, ?)", {m_groupId, other}));
            // The empty filter must give the whole table, including the owner whose group is now
            // null.
            QCOMPARE(total({}), counted("1 = 1", {}));
        }
        // The rows of kind 1 must stay few after the two rounds above.
        QVERIFY(Scalar(db, "SELECT COUNT(*) FROM SEARCH_COUNTS WHERE KIND = 1").toLongLong() <= 10);
        // Deleted after the server has counted them, so the totals must drop back as well.
        QVERIFY(Run(db, "DELETE FROM PEOPLE WHERE PEOPLE_ID >= 9000000000000000", {}));
        QCOMPARE(total({m_groupId, other}), counted("GROUP_ID IN (?, ?)", {m_groupId, other}));
    }

    // Killed in the middle of a large apply, the server keeps what was
    // committed before and nothing of the apply.
    void killDuringApply()
    {
        // Keys from kBase upward are far from the template's keys and from
        // searchTotalsFollowChanges' range. Each of the 15000 owners carries one nested address
        // with the same key.
        constexpr qint64 kBase = 8000000000000000;
        constexpr int kOwners = 15000;
        QList<TDeltaRow> delta;
        for (int i = 0; i < kOwners; ++i) {
            TDeltaRow owner;
            owner.RowId = i + 1;
            owner.Status = usInserted;
            owner.NewValues[QStringLiteral("PEOPLE_ID")] = kBase + i;
            owner.NewValues[QStringLiteral("LOGIN")] = QStringLiteral("KILL%1").arg(i);
            owner.NewValues[QStringLiteral("L_NAME")] = QStringLiteral("Applied");
            owner.NewValues[QStringLiteral("GROUP_ID")] = m_groupId;
            TDeltaRow address;
            address.RowId = 1;
            address.Status = usInserted;
            address.NewValues[QStringLiteral("ADDRESS_ID")] = kBase + i;
            address.NewValues[QStringLiteral("HOUSE")] = QStringLiteral("1");
            owner.Nested.append({QStringLiteral("PeopleAddressesQ"), {address}});
            delta << owner;
        }
        // answered becomes true only when the apply reply reports a commit. started is set once
        // the session is logged on.
        std::atomic<bool> answered{false}, started{false};
        std::thread apply([&] {
            try {
                TRemoteConnection c;
                Connect(c, "tester");
                started = true;
                const TApplyReply reply = c.ApplyUpdates("PeopleEditDSP", delta, 0);
                answered = reply.Committed;
            } catch (const ERemoteError &) {
                // the server went away: expected
            }
        });
        // The test waits until the apply thread is connected, then 400 ms more so the apply is
        // under way. SIGKILL then stops the server with no chance to clean up.
        QTRY_VERIFY_WITH_TIMEOUT(started, 20000);
        QTest::qWait(400);
        ::kill(pid_t(m_server.processId()), SIGKILL);
        apply.join();
        // The old process must have finished before StartServer reuses the QProcess. The new
        // server listens on a new m_port.
        QVERIFY(m_server.waitForFinished(20000));
        if (answered)
            qWarning("the apply finished before the kill; the test shows less than it could");
        StartServer();

        TDirectDb direct(m_root.path() + QLatin1Char('/'), "killed");
        QVERIFY2(direct.IsOpen(), qPrintable(direct.Error()));
        QSqlDatabase db = direct.Db();
        const qint64 owners = Scalar(db, "SELECT COUNT(*) FROM PEOPLE WHERE PEOPLE_ID >= ?", {kBase}).toLongLong();
        const qint64 addresses = Scalar(db, "SELECT COUNT(*) FROM ADDRESSES WHERE ADDRESS_ID >= ?", {kBase}).toLongLong();
        // The apply took effect entirely or not at all, and every owner has its address.
        QVERIFY2(owners == 0 || owners == kOwners, qPrintable(QString::number(owners)));
        QCOMPARE(addresses, owners);
        if (answered)
            QCOMPARE(owners, qint64(kOwners));
        // What was there before is still there, and the totals agree with the rows.
        QCOMPARE(Scalar(db, "SELECT COUNT(*) FROM PEOPLE WHERE PEOPLE_ID = ?", {m_ownerKey}).toLongLong(), 1);
        // The trigger totals of kind 1 must add up to the row count of PEOPLE even after the kill.
        QCOMPARE(Scalar(db, "SELECT SUM(DELTA) FROM SEARCH_COUNTS WHERE KIND = 1").toLongLong(),
                 Scalar(db, "SELECT COUNT(*) FROM PEOPLE").toLongLong());
        // Addresses are removed first, ahead of the owners they belong to.
        QVERIFY(Run(db, "DELETE FROM ADDRESSES WHERE ADDRESS_ID >= ?", {kBase}));
        QVERIFY(Run(db, "DELETE FROM PEOPLE WHERE PEOPLE_ID >= ?", {kBase}));
    }

    // A single SELECT for a logged-on user, with a row limit and a time limit
    // after which the statement is stopped and the session goes on.
    void dataByQuery()
    {
        TRemoteConnection c;
        Connect(c);
        // The query's rows come back in args[1]. rows may be null when only the error code
        // matters.
        auto query = [&](const QString &sql, TClientDataSet *rows) {
            QVariantList args{sql, QVariant()};
            c.Call("CS_Get_Data_By_Query", args);
            if (rows)
                LoadReferences(args[1], *rows);
        };
        QCOMPARE(ErrorCode([&] { query("SELECT 1 FROM RDB$DATABASE", nullptr); }), int(reNotLoggedOn));
        c.LogOn("looker", PasswordDigest("secret"));
        TClientDataSet one;
        query(QStringLiteral("SELECT LOGIN FROM PEOPLE WHERE PEOPLE_ID = %1").arg(m_ownerKey), &one);
        QCOMPARE(one.RecordCount(), 1);
        QCOMPARE(one.Fields(0)->AsString(), m_owner.value("LOGIN").toString());
        // Statements other than a single SELECT are refused: a delete, two statements, a block and
        // an update.
        for (const char *bad : {"DELETE FROM PEOPLE", "SELECT 1 FROM RDB$DATABASE; DELETE FROM PEOPLE",
                                "EXECUTE BLOCK AS BEGIN END", "UPDATE PEOPLE SET NOTES = 'x'"})
            QCOMPARE(ErrorCode([&] { query(bad, nullptr); }), int(reBadArguments));
        TClientDataSet many;
        // The three-way cross join is expected to stop at exactly 10000 rows.
        query("SELECT A.RDB$RELATION_ID FROM RDB$RELATIONS A, RDB$RELATIONS B, RDB$RELATIONS C", &many);
        QCOMPARE(many.RecordCount(), 10000);

        // Writes the setting through a direct connection that lives only inside the lambda, so it
        // is closed as soon as the write is done.
        auto setLimit = [&](const QString &sql) {
            TDirectDb direct(m_root.path() + QLatin1Char('/'), "limit");
            return direct.IsOpen() && Run(direct.Db(), sql, {});
        };
        // With the limit set, the costly count below must be stopped with reServer and a message
        // containing "stopped". The test allows 15 s for this.
        QVERIFY(setLimit("INSERT INTO SERVER_SETTINGS (NAME, INT_VALUE) VALUES ('QUERY_TIME_LIMIT', 1)"));
        QElapsedTimer t;
        t.start();
        try {
            query("SELECT COUNT(*) FROM RDB$FIELDS A, RDB$FIELDS B, RDB$FIELDS C", nullptr);
            QFAIL("the query was not stopped");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reServer));
            QVERIFY2(e.Message().contains("stopped"), qPrintable(e.Message()));
        }
        QVERIFY(t.elapsed() < 15000);
        TClientDataSet after;
        // The session still answers a query after the stopped statement.
        query("SELECT 1 FROM RDB$DATABASE", &after);
        QCOMPARE(after.RecordCount(), 1);
        // Removing the setting keeps the limit from reaching later tests.
        QVERIFY(setLimit("DELETE FROM SERVER_SETTINGS WHERE NAME = 'QUERY_TIME_LIMIT'"));
    }

    // Each row gives an object type and key, whether nothing refers to the key, the Message of the
    // reference row to find, and that row's Count.
    void checkForDelete_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("key");
        QTest::addColumn<bool>("free");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qint64>("count");
        QTest::newRow("group of owners") << int(otGroup) << m_groupId << false << "Owners in this group" << m_groupOwners;
        QTest::newRow("deleted documents do not count")
            << int(otDocumentType) << m_usedDocumentType << false << "Documents of this type" << qint64(1);
        QTest::newRow("only deleted documents") << int(otDocumentType) << m_deletedOnlyDocumentType << true << QString() << qint64(0);
        QTest::newRow("unused address type") << int(otAddressType) << m_unusedAddressType << true << QString() << qint64(0);
        QTest::newRow("city by a column without a foreign key")
            << int(otCity) << m_city << false << "Addresses in this city" << m_cityAddresses;
        // A key that does not exist and a type that nothing refers to both count as free.
        QTest::newRow("no such record") << int(otCountry) << qint64(987654321) << true << QString() << qint64(0);
        QTest::newRow("type nothing refers to") << int(otImport) << qint64(1) << true << QString() << qint64(0);
    }

    void checkForDelete()
    {
        QFETCH(int, type);
        QFETCH(qint64, key);
        QFETCH(bool, free);
        QFETCH(QString, message);
        QFETCH(qint64, count);
        TRemoteConnection c;
        Connect(c, "looker"); // a view-only user may still ask
        // args[2] starts as "stale", so a free answer must set it to null.
        QVariantList args{type, key, QString("stale")};
        QCOMPARE(c.Call("CS_Check_For_Delete", args).toBool(), free);
        if (free) {
            QVERIFY(args[2].isNull());
            return;
        }
        TClientDataSet refs;
        LoadReferences(args[2], refs);
        // Every reference row must have Message and Count fields and a positive count.
        QVERIFY(refs.FindField("Message") && refs.FindField("Count"));
        for (refs.First(); !refs.Eof(); refs.Next())
            QVERIFY2(refs.FieldByName("Count")->AsLargeInt() > 0, qPrintable(refs.FieldByName("Message")->AsString()));
        QVERIFY2(refs.Locate("Message", message), qPrintable(message));
        QCOMPARE(refs.FieldByName("Count")->AsLargeInt(), count);
    }

    // The server's list of references must not miss a foreign key of the schema.
    void checkForDeleteSeesEveryForeignKey_data()
    {
        // One row per sampled foreign key, tagged TABLE.COLUMN. The key of each row is referred to
        // by a live row of that table.
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("key");
        for (const TForeignKey &k : m_foreignKeys)
            QTest::newRow(qPrintable(k.Name)) << k.Type << k.Key;
    }

    void checkForDeleteSeesEveryForeignKey()
    {
        QFETCH(int, type);
        QFETCH(qint64, key);
        TRemoteConnection c;
        Connect(c, "tester");
        QVariantList args{type, key, QVariant()};
        // A false answer means the key is referred to, and the packet must then list at least one
        // reference.
        QVERIFY(!c.Call("CS_Check_For_Delete", args).toBool());
        TClientDataSet refs;
        LoadReferences(args[2], refs);
        QVERIFY(refs.RecordCount() > 0);
    }

    // Before log-on the check is refused. After log-on, each type value in the list is refused as
    // bad arguments.
    void checkForDeleteRefusals()
    {
        TRemoteConnection c;
        Connect(c);
        QVariantList before{int(otGroup), m_groupId, QVariant()};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Check_For_Delete", before); }), int(reNotLoggedOn));
        c.LogOn("tester", PasswordDigest("secret"));
        for (int type : {0, -1, 26, 27, 36, 99999}) {
            QVariantList args{type, qint64(1), QVariant()};
            QCOMPARE(ErrorCode([&] { c.Call("CS_Check_For_Delete", args); }), int(reBadArguments));
        }
    }

    // The database itself keeps the main department: neither removed nor
    // marked deleted while it is main, whatever writes to it.
    void mainDepartmentKeptByTheDatabase()
    {
        // The writes go through a direct connection, so only the database's own rules can refuse
        // them. For the main department, Run must fail both when marking it deleted and when
        // deleting it, and DELETED must stay 0.
        TDirectDb direct(m_root.path() + QLatin1Char('/'), "main");
        QVERIFY2(direct.IsOpen(), qPrintable(direct.Error()));
        const QVariant main = Scalar(direct.Db(), "SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0");
        QVERIFY(main.isValid());
        QVERIFY(!Run(direct.Db(), "UPDATE DIVISIONS SET DELETED = 1 WHERE DIVISION_ID = ?", {main}));
        QVERIFY(!Run(direct.Db(), "DELETE FROM DIVISIONS WHERE DIVISION_ID = ?", {main}));
        QCOMPARE(Scalar(direct.Db(), "SELECT DELETED FROM DIVISIONS WHERE DIVISION_ID = ?", {main}).toInt(), 0);
        // Another department marked deleted, and its mark taken back.
        const QVariant other = Scalar(direct.Db(), "SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE MAIN = 0 AND DELETED = 0");
        QVERIFY(other.isValid());
        QVERIFY(Run(direct.Db(), "UPDATE DIVISIONS SET DELETED = 1 WHERE DIVISION_ID = ?", {other}));
        QVERIFY(Run(direct.Db(), "UPDATE DIVISIONS SET DELETED = 0 WHERE DIVISION_ID = ?", {other}));
    }

    // Each returned row has five fields: type, name, label, value and text. The map keyed by name
    // lets every column saved in m_owner be compared with the server's value. A user with only
    // right 0001 is refused.
    void peopleInfo()
    {
        TRemoteConnection c;
        Connect(c, "looker");
        const QString login = m_owner.value("LOGIN").toString();
        QVariantList args{login, QVariant()};
        QVERIFY(c.Call("CS_Get_People_Info", args).toBool());
        const QVariantList rows = args[1].toList();
        QVERIFY(rows.size() >= 2);
        // Row 0 is the owner's key; a row is [type, name, label, value, text].
        const QVariantList first = rows[0].toList();
        QCOMPARE(first.value(1).toString(), QString("PEOPLE_ID"));
        QCOMPARE(first.value(3).toLongLong(), m_ownerKey);
        QVariantMap values;
        for (const QVariant &row : rows) {
            const QVariantList r = row.toList();
            QCOMPARE(r.size(), 5);
            QVERIFY(!r[4].toString().isEmpty());
            values.insert(r[1].toString(), r[3]);
        }
        for (auto it = m_owner.cbegin(); it != m_owner.cend(); ++it)
            QCOMPARE(values.value(it.key()), it.value());
        // The holder box shows the rows after the key, the owner's number first.
        QVERIFY(rows[1].toList().value(4).toString().contains(login));

        TRemoteConnection o;
        Connect(o, "outsider");
        QVariantList denied{login, QVariant()};
        QCOMPARE(ErrorCode([&] { o.Call("CS_Get_People_Info", denied); }), int(reAccessDenied));
    }

    // None of these logins may match an owner or break the statement: an unknown login, an empty
    // one, a quoted SQL fragment and 40 nines.
    void peopleInfoUnknown_data()
    {
        QTest::addColumn<QString>("login");
        QTest::newRow("unknown") << "NO-SUCH-OWNER";
        QTest::newRow("empty") << "";
        QTest::newRow("quote") << "' OR ''='";
        QTest::newRow("longer than any number") << QString(40, QLatin1Char('9'));
    }

    void peopleInfoUnknown()
    {
        QFETCH(QString, login);
        TRemoteConnection c;
        Connect(c, "tester");
        // args[1] starts as "stale", so the false answer must also clear it to null.
        QVariantList args{login, QString("stale")};
        QVERIFY(!c.Call("CS_Get_People_Info", args).toBool());
        QVERIFY(args[1].isNull());
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TstCsServer)
#include "tst_csserver.moc"
