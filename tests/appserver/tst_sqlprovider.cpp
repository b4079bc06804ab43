// The SQL provider engine on a real embedded Firebird database, behind a real
// server and connection: packets over a session cursor, nested lists, applies
// in one transaction with conflicts found by original values, and rights.

#include "ClientDataSet.h"
#include "FbStorage.h"
#include "RemoteConnection.h"
#include "RemoteServer.h"
#include "SqlProvider.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace {

// Statements are separated by lines holding ";;"; TOKENS keeps SECRET wide enough for the "hash:"
// prefix that HashSecret adds to a digest.
const char *const kSchema = R"(
CREATE TABLE OWNERS (PEOPLE_ID BIGINT NOT NULL PRIMARY KEY, NAME VARCHAR(60) NOT NULL, GROUP_ID INTEGER,
  BIRTHDAY DATE, DELETED SMALLINT DEFAULT 0 NOT NULL)
;;
CREATE TABLE PHONES (PHONE_ID BIGINT NOT NULL PRIMARY KEY, PEOPLE_ID BIGINT NOT NULL REFERENCES OWNERS(PEOPLE_ID),
  PHONE VARCHAR(20))
;;
CREATE TABLE GROUPS (GROUP_ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(60))
;;
CREATE TABLE TOKENS (CODE BIGINT NOT NULL PRIMARY KEY, PIN INTEGER, SECRET VARCHAR(255), NOTE VARCHAR(60))
)";

// A PIN seen with 0078 or 0079 and changed with 0079; a secret never sent, stored hashed.
std::shared_ptr<TProviderDef> TokensDef()
{
    // A provider whose PIN and SECRET each need their own rights, on top of anything the table
    // needs.
    auto d = std::make_shared<TProviderDef>();
    d->Name = "TokensDSP";
    d->Table = "TOKENS";
    d->Select = "SELECT CODE, PIN, SECRET, NOTE FROM TOKENS";
    TProviderFieldDef pin{"PIN", ftInteger};
    // A "|" list means any one of the rights is enough; env.Holds in initTestCase splits on "|".
    pin.ReadRight = "CARD_SYSTEM_0078|CARD_SYSTEM_0079";
    pin.WriteRight = "CARD_SYSTEM_0079";
    // The size 32 matches the 32-character digest the client sends; the column itself stores the
    // longer hashed value.
    TProviderFieldDef secret{"SECRET", ftString, 32};
    secret.Hashed = true;
    secret.ReadRight = pin.ReadRight;
    secret.WriteRight = "CARD_SYSTEM_0079";
    d->Fields = {{"CODE", ftLargeint, 0, true, true}, pin, secret, {"NOTE", ftString, 60}};
    return d;
}

std::shared_ptr<TProviderDef> OwnersDef()
{
    // The child provider, linked to owners by PEOPLE_ID through the nested definition below.
    auto phones = std::make_shared<TProviderDef>();
    phones->Name = "PhonesDSP";
    phones->Table = "PHONES";
    phones->Select = "SELECT PHONE_ID, PEOPLE_ID, PHONE FROM PHONES";
    phones->Fields = {{"PHONE_ID", ftLargeint, 0, true, true}, {"PEOPLE_ID", ftLargeint}, {"PHONE", ftString, 20}};
    auto d = std::make_shared<TProviderDef>();
    d->Name = "OwnersDSP";
    d->Table = "OWNERS";
    // The CAST ... IS NULL branch makes a null GROUP_ID select every owner, so with no value all
    // 250 rows come back and with 1 the 125 odd ones do. The LEFT JOIN leaves G.NAME null for
    // group 0, which GROUPS does not hold.
    d->Select = "SELECT O.PEOPLE_ID, O.NAME, O.GROUP_ID, O.BIRTHDAY, O.DELETED, G.NAME FROM OWNERS O "
                "LEFT JOIN GROUPS G ON G.GROUP_ID = O.GROUP_ID WHERE O.GROUP_ID = :GROUP_ID OR CAST(:GROUP_ID AS INTEGER) IS NULL";
    // Names are zero-padded ("Owner 000" to "Owner 249"), so name order is also key order and the
    // first row is kBig.
    d->OrderBy = "O.NAME";
    d->Fields = {{"PEOPLE_ID", ftLargeint, 0, true, true},
                 {"NAME", ftString, 60, true},
                 {"GROUP_ID", ftInteger},
                 {"BIRTHDAY", ftDate},
                 {"DELETED", ftSmallint},
                 {"GROUP_NAME", ftString, 60, false, false, true}};
    // A null default is what lets the select return every owner when no parameter is given.
    d->Params = {TParam{"GROUP_ID", ftInteger, ptInput, QVariant()}};
    // Editing needs CARD_SYSTEM_0028 and adding needs CARD_SYSTEM_0027; deltaAndRightsAreChecked
    // drops the latter to get an insert refused.
    d->WriteRight = "CARD_SYSTEM_0028";
    d->InsertRight = "CARD_SYSTEM_0027";
    // Each owner row carries its PHONESQ rows, matched on PEOPLE_ID.
    d->Nested = {TNestedDef{"PHONESQ", "PEOPLE_ID", phones}};
    return d;
}

// 2^53 + 1 is the first integer a double cannot hold exactly, so a key that passed through a
// double would not compare equal to kBig.
constexpr qint64 kBig = (qint64(1) << 53) + 1;

} // namespace

class TstSqlProvider : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Root points into the temporary directory, so the database is removed with it when the test
    // ends.
    TStorageSettings m_storage;
    TProviderRegistry m_registry;
    std::unique_ptr<TRemoteServer> m_server;
    // Read by the env lambdas on every request, so a test that changes it has to put back the
    // default set before it ends.
    QSet<QString> m_rights; // what the test user holds
    // Incremented inside env.Holds and polled by QTRY_VERIFY, which is why it is atomic.
    std::atomic<int> m_rightsAsked{0}; // field rights looked up by the server

    // Opens the "test" connection directly on the database, bypassing the providers, to set up or
    // check stored values; a failure aborts the run. cleanupTestCase closes it.
    QSqlDatabase Db()
    {
        QSqlDatabase db;
        QString error;
        if (!FbStorage::OpenConnection(m_storage, QStringLiteral("test"), db, &error))
            qFatal("%s", qPrintable(error));
        return db;
    }

    // The logon handler accepts any user and password, so "x" is enough.
    void Connect(TRemoteConnection &c)
    {
        c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server->Port());
        c.LogOn(QStringLiteral("tester"), QStringLiteral("x"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_storage.Root = m_dir.path() + QLatin1Char('/');
        QString error;
        QVERIFY2(FbStorage::PrepareEmbedded(m_storage.Root, &error), qPrintable(error));
        QVERIFY2(FbStorage::CreateDatabase(m_storage, QString::fromLatin1(kSchema), &error), qPrintable(error));
        QSqlDatabase db = Db();
        QVERIFY(db.transaction());
        QSqlQuery q(db);
        QVERIFY(q.exec("INSERT INTO GROUPS VALUES (1, 'Gold')"));
        // 250 owners with keys kBig to kBig + 249; i % 2 puts even ones in group 0 and odd ones in
        // group 1, 125 each.
        for (int i = 0; i < 250; ++i) {
            q.prepare("INSERT INTO OWNERS (PEOPLE_ID, NAME, GROUP_ID) VALUES (?, ?, ?)");
            q.addBindValue(kBig + i);
            q.addBindValue(QStringLiteral("Owner %1").arg(i, 3, 10, QLatin1Char('0')));
            q.addBindValue(i % 2);
            QVERIFY(q.exec());
        }
        // Only owner kBig has phones, two of them.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO PHONES VALUES (1, %1, '+7001')").arg(kBig)));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO PHONES VALUES (2, %1, '+7002')").arg(kBig)));
        // Token 1 starts with PIN 4321 and a stored hash; token 2 has no secret.
        QVERIFY(q.exec("INSERT INTO TOKENS VALUES (1, 4321, 'hash:OLD', 'first')"));
        QVERIFY(q.exec("INSERT INTO TOKENS VALUES (2, 1234, NULL, 'second')"));
        QVERIFY(db.commit());

        TSqlProviderEnv env;
        // Each session gets its own database connection, named "s" plus the session id; the end
        // hook closes it by the same name. An open failure reaches the client as reServer.
        env.Connection = [this](TSession &s) {
            QSqlDatabase db;
            QString e;
            if (!FbStorage::OpenConnection(m_storage, QStringLiteral("s%1").arg(s.Id()), db, &e))
                throw ERemoteError(reServer, e);
            return db;
        };
        // An empty right is always allowed; any other right must be in m_rights, or the request is
        // refused with reAccessDenied.
        env.RequireRight = [this](TSession &, const TProviderDef &, const QString &right) {
            if (!right.isEmpty() && !m_rights.contains(right))
                throw ERemoteError(reAccessDenied, QStringLiteral("missing %1").arg(right));
        };
        // True when any "|" alternative is held. Every call is counted, and
        // readAheadKeepsFieldRights relies on that count.
        env.Holds = [this](TSession &, const QString &rights) {
            bool held = false;
            for (const QString &r : rights.split('|'))
                held = held || m_rights.contains(r);
            ++m_rightsAsked;
            return held;
        };
        // A visible prefix, so tests can tell that a stored secret went through hashing.
        env.HashSecret = [](const QString &digest) { return QStringLiteral("hash:") + digest; };
        m_registry.RegisterProvider("OwnersDSP", std::make_shared<TSqlProvider>(OwnersDef(), env));
        // The same definition under another name, but with the phones sent only when asked for.
        auto lazy = OwnersDef();
        lazy->Name = "OwnersLazyDSP";
        lazy->Nested[0].OnDemand = true;
        m_registry.RegisterProvider("OwnersLazyDSP", std::make_shared<TSqlProvider>(lazy, env));
        m_registry.RegisterProvider("TokensDSP", std::make_shared<TSqlProvider>(TokensDef(), env));
        m_registry.SetLogonHandler([](TSession &, const QString &u, const QString &) {
            TLogonInfo i;
            i.UserId = 1;
            i.UserName = u;
            return i;
        });
        // The end hook clears the session's data and closes the connection opened by
        // env.Connection.
        m_registry.SetSessionHooks([](TSession &) {}, [](TSession &s) {
            s.Data.clear();
            FbStorage::CloseConnection(QStringLiteral("s%1").arg(s.Id()));
        });
        m_server = std::make_unique<TRemoteServer>(m_registry);
        // Port 0 lets the system pick a free port; Connect reads it back through Port().
        QVERIFY(m_server->Start(QHostAddress::LocalHost, 0));
        // The default rights: insert and edit owners, but none of the TOKENS field rights.
        m_rights = {"CARD_SYSTEM_0027", "CARD_SYSTEM_0028"};
    }

    void cleanupTestCase()
    {
        m_server->Stop();
        FbStorage::CloseConnection(QStringLiteral("test"));
    }

    void packetsParamsAndNested()
    {
        TRemoteConnection c;
        Connect(c);
        TClientDataSet ds;
        ds.SetRemoteServer(&c);
        ds.SetProviderName("OwnersDSP");
        // 250 rows in packets of 100 arrive as 100, then 100, then 50, and the third packet marks
        // the end.
        ds.SetPacketRecords(100);
        ds.Open();
        QCOMPARE(ds.RecordCount(), 100);
        QCOMPARE(ds.FetchNextPacket(), 100);
        QCOMPARE(ds.FetchNextPacket(), 50);
        QVERIFY(ds.AllFetched());
        ds.First();
        QCOMPARE(ds.FieldByName("PEOPLE_ID")->AsLargeInt(), kBig);
        // Owner kBig is in group 0, which has no GROUPS row, so the joined name is empty.
        QCOMPARE(ds.FieldByName("GROUP_NAME")->AsString(), QString());
        TClientDataSet phones;
        // The nested set follows the master's current row (kBig), which has two phones.
        phones.SetDataSetField(&ds, "PHONESQ");
        phones.Open();
        QCOMPARE(phones.RecordCount(), 2);
        ds.Close();
        // The parameters have to be fetched before GROUP_ID can be set for the next open.
        ds.FetchParams();
        ds.ParamByName("GROUP_ID").Value = 1;
        ds.SetPacketRecords(-1);
        // Group 1 holds the 125 odd owners; the first is kBig + 1, whose joined name is Gold.
        ds.Open();
        QCOMPARE(ds.RecordCount(), 125);
        QCOMPARE(ds.FieldByName("GROUP_NAME")->AsString(), QString("Gold"));
    }

    void applyNestedConflictsAndRollback()
    {
        // Two connections give two sessions, so each data set keeps its own original values.
        TRemoteConnection c1, c2;
        Connect(c1);
        Connect(c2);
        TClientDataSet a, b;
        for (TClientDataSet *d : {&a, &b}) {
            d->SetRemoteServer(d == &a ? &c1 : &c2);
            d->SetProviderName("OwnersDSP");
            d->Open();
            // Both data sets sit on owner kBig + 2, the row they will later both edit.
            QVERIFY(d->Locate("PEOPLE_ID", kBig + 2));
        }
        // An owner with a phone in one apply.
        TClientDataSet phones;
        // Bound to a's PHONESQ before the append, so the new phone belongs to the new owner and
        // goes in the same apply.
        phones.SetDataSetField(&a, "PHONESQ");
        phones.Open();
        a.Append();
        a.FieldByName("PEOPLE_ID")->SetValue(kBig + 1000);
        a.FieldByName("NAME")->SetValue(QString::fromUtf8("Новый"));
        a.FieldByName("BIRTHDAY")->SetValue(QDate(1990, 5, 6));
        a.FieldByName("GROUP_NAME")->SetValue("ignored"); // joined: never written
        a.Post();
        phones.Append();
        phones.FieldByName("PHONE_ID")->SetValue(100);
        phones.FieldByName("PEOPLE_ID")->SetValue(kBig + 7); // another owner's key: the master's wins
        phones.FieldByName("PHONE")->SetValue("+7100");
        phones.Post();
        // Zero errors are allowed and none are returned: owner and phone were written together.
        QCOMPARE(a.ApplyUpdates(0), 0);
        QSqlQuery q(Db());
        QVERIFY(q.exec(QStringLiteral("SELECT PEOPLE_ID FROM PHONES WHERE PHONE_ID = 100")) && q.next());
        QCOMPARE(q.value(0).toLongLong(), kBig + 1000);

        // Both edit owner 2; the second apply meets the first's change.
        QVERIFY(a.Locate("PEOPLE_ID", kBig + 2));
        a.Edit();
        a.FieldByName("NAME")->SetValue("First");
        a.Post();
        // a's change is committed, so the name b still holds as its original no longer matches the
        // stored row.
        QCOMPARE(a.ApplyUpdates(0), 0);
        b.Edit();
        b.FieldByName("NAME")->SetValue("Second");
        b.Post();
        // A second change in the same apply: kBig + 3 is odd, so its group moves from 1 to 0.
        b.Locate("PEOPLE_ID", kBig + 3);
        b.Edit();
        b.FieldByName("GROUP_ID")->SetValue(0);
        b.Post();
        QString message;
        QString current;
        // Records the message and the server's current NAME, then skips the row, so the changes
        // stay pending.
        b.OnReconcileError = [&](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
            message = e.Message;
            current = e.CurrentValues.value(QStringLiteral("NAME")).toString();
            return raSkip;
        };
        // One error: the apply is rolled back as a whole, so kBig + 3's change is undone with it.
        QCOMPARE(b.ApplyUpdates(0), 1);
        QVERIFY(message.contains("another user"));
        QCOMPARE(current, QString("First"));
        QVERIFY(q.exec(QStringLiteral("SELECT NAME, GROUP_ID FROM OWNERS WHERE PEOPLE_ID IN (%1, %2) ORDER BY PEOPLE_ID")
                           .arg(kBig + 2)
                           .arg(kBig + 3)));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QString("First")); // never overwritten
        QVERIFY(q.next());
        QCOMPARE(q.value(1).toInt(), 1); // rolled back with the conflicting row
        QCOMPARE(b.ChangeCount(), 2); // nothing kept, both wait
    }

    // Nested rows sent only for the master row shown: read when needed, edited
    // and applied like any others, and only for a row the list itself gives.
    void onDemandNestedRows()
    {
        TRemoteConnection c;
        Connect(c);
        TClientDataSet ds;
        ds.SetRemoteServer(&c);
        ds.SetProviderName("OwnersLazyDSP");
        ds.Open();
        // The on-demand flag reaches the client in the field definitions.
        QVERIFY(ds.Defs()[ds.FieldIndex("PHONESQ")].OnDemand);
        // Owner kBig + 4 has no phones, so the nested set opens empty.
        QVERIFY(ds.Locate("PEOPLE_ID", kBig + 4));
        TClientDataSet phones;
        phones.SetDataSetField(&ds, "PHONESQ");
        phones.Open();
        QCOMPARE(phones.RecordCount(), 0);
        // The new phone gets no PEOPLE_ID here; after the apply and refresh, it is found under
        // kBig + 4.
        phones.Append();
        phones.FieldByName("PHONE_ID")->SetValue(400);
        phones.FieldByName("PHONE")->SetValue("+7400");
        phones.Post();
        // Moving to kBig reads his two phones when needed, while the row added for kBig + 4 stays
        // pending.
        QVERIFY(ds.Locate("PEOPLE_ID", kBig));
        QCOMPARE(phones.RecordCount(), 2);
        QCOMPARE(phones.FieldByName("PHONE")->AsString(), QString("+7001"));
        phones.Edit();
        phones.FieldByName("PHONE")->SetValue("+7011");
        phones.Post();
        // The added phone and the edited one go in the same apply.
        QCOMPARE(ds.ApplyUpdates(0), 0);
        ds.Refresh();
        QVERIFY(ds.Locate("PEOPLE_ID", kBig + 4));
        QCOMPARE(phones.RecordCount(), 1);
        QVERIFY(ds.Locate("PEOPLE_ID", kBig));
        QVERIFY(phones.Locate("PHONE_ID", 1));
        QCOMPARE(phones.FieldByName("PHONE")->AsString(), QString("+7011"));

        // Owner kBig is in group 0: a list of group 1 does not give his phones.
        TRecordsRequest req;
        // A hand-built request for kBig's phones within a list of group 1, which does not contain
        // him.
        req.Provider = "OwnersLazyDSP";
        req.Params = {TParam{"GROUP_ID", ftInteger, ptInput, 1}};
        req.NestedField = "PHONESQ";
        req.MasterKey = kBig;
        // The same request fails with reServer for a real nested field, and with reBadRequest for
        // a field the provider does not have.
        for (const auto &[field, code] : {std::pair{"PHONESQ", int(reServer)}, std::pair{"NOPESQ", int(reBadRequest)}}) {
            req.NestedField = field;
            try {
                c.GetRecords(req);
                QFAIL("the rows were given");
            } catch (const ERemoteError &e) {
                QCOMPARE(e.Code(), code);
            }
        }
        // With no parameter the list holds every owner, so kBig's two phones are given.
        req.Params.clear();
        req.NestedField = "PHONESQ";
        QCOMPARE(c.GetRecords(req).Count, 2);
    }

    // Reading again only some rows: they take the server's values (joined ones
    // too), a row gone on the server leaves, unsaved edits and other rows stay.
    void refreshRecordsByKey()
    {
        TRemoteConnection c;
        Connect(c);
        TClientDataSet ds;
        ds.SetRemoteServer(&c);
        ds.SetProviderName("OwnersDSP");
        ds.Open();
        // Counts every row the earlier tests left, so the check below only measures what the
        // refresh removes.
        const int before = ds.RecordCount();
        QSqlDatabase db = Db();
        QSqlQuery q(db);
        // These changes go through a separate connection, unknown to the data set: 105 and 107
        // change, 106 is deleted, and 108 changes under a local edit.
        QVERIFY(q.exec(QStringLiteral("UPDATE OWNERS SET NAME = 'Owner 105 again', GROUP_ID = 1 WHERE PEOPLE_ID = %1").arg(kBig + 105)));
        QVERIFY(q.exec(QStringLiteral("UPDATE OWNERS SET NAME = 'Owner 107 elsewhere' WHERE PEOPLE_ID = %1").arg(kBig + 107)));
        QVERIFY(q.exec(QStringLiteral("DELETE FROM OWNERS WHERE PEOPLE_ID = %1").arg(kBig + 106)));
        QVERIFY(q.exec(QStringLiteral("UPDATE OWNERS SET NAME = 'Owner 108 there' WHERE PEOPLE_ID = %1").arg(kBig + 108)));
        QVERIFY(ds.Locate("PEOPLE_ID", kBig + 108));
        ds.Edit();
        ds.FieldByName("NAME")->SetValue("Owner 108 here");
        ds.Post();
        QVERIFY(ds.Locate("PEOPLE_ID", kBig + 105));
        // Only these three keys are read again; 107 is left out on purpose to show untouched rows
        // keep their old values.
        ds.RefreshRecords({kBig + 105, kBig + 106, kBig + 108});
        QCOMPARE(ds.RecordCount(), before - 1);
        QCOMPARE(ds.FieldByName("PEOPLE_ID")->AsLargeInt(), kBig + 105); // still the current row
        QCOMPARE(ds.FieldByName("NAME")->AsString(), QString("Owner 105 again"));
        QCOMPARE(ds.FieldByName("GROUP_NAME")->AsString(), QString("Gold"));
        QVERIFY(!ds.Locate("PEOPLE_ID", kBig + 106));
        QVERIFY(ds.Locate("PEOPLE_ID", kBig + 108));
        QCOMPARE(ds.FieldByName("NAME")->AsString(), QString("Owner 108 here"));
        // The unsaved edit on 108 survives the refresh and is still the only pending change.
        QCOMPARE(ds.ChangeCount(), 1);
        QVERIFY(ds.Locate("PEOPLE_ID", kBig + 107));
        QCOMPARE(ds.FieldByName("NAME")->AsString(), QString("Owner 107"));
        QCOMPARE(ds.ChangedKeys(), QVariantList{kBig + 108});
    }

    void deltaAndRightsAreChecked()
    {
        TRemoteConnection c;
        Connect(c);
        TClientDataSet d;
        d.SetRemoteServer(&c);
        d.SetProviderName("OwnersDSP");
        d.Open();
        // Without CARD_SYSTEM_0027 the appended row cannot be inserted.
        m_rights = {"CARD_SYSTEM_0028"}; // may edit, may not add
        d.Append();
        d.FieldByName("PEOPLE_ID")->SetValue(kBig + 2000);
        d.FieldByName("NAME")->SetValue("x");
        d.Post();
        QVERIFY_THROWS_EXCEPTION(ERemoteError, d.ApplyUpdates(0));
        // Drops the refused insert, so the row does not stay pending on this data set.
        d.CancelUpdates();
        m_rights = {"CARD_SYSTEM_0027", "CARD_SYSTEM_0028"};

        // A delta naming a field the provider does not have is refused whole.
        TDeltaRow row;
        // A modification keyed by kBig that names PASSWORD, a field OwnersDSP lacks; the whole
        // delta must be refused with reBadDelta.
        row.RowId = 1;
        row.Status = usModified;
        row.OldValues[QStringLiteral("PEOPLE_ID")] = kBig;
        row.NewValues[QStringLiteral("PASSWORD")] = QStringLiteral("x");
        try {
            c.ApplyUpdates("OwnersDSP", {row}, 0);
            QFAIL("no error");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reBadDelta));
        }
    }

    // Values a user may not see are sent null and never compared; changing
    // them needs their own right; a secret is stored hashed and never sent.
    void fieldRightsAndSecrets()
    {
        TRemoteConnection c;
        Connect(c);
        // Opens TokensDSP through the shared connection and moves to token 1.
        auto open = [&](TClientDataSet &d) {
            d.SetRemoteServer(&c);
            d.SetProviderName("TokensDSP");
            d.Open();
            QVERIFY(d.Locate("CODE", 1));
        };
        // Reads a column of token 1 straight from the database, bypassing the provider and its
        // rights.
        auto stored = [&](const QString &column) {
            QSqlQuery q(Db());
            q.exec("SELECT " + column + " FROM TOKENS WHERE CODE = 1");
            return q.next() ? q.value(0) : QVariant();
        };

        // Neither CARD_SYSTEM_0078 nor 0079 is held, so PIN and SECRET arrive null.
        m_rights = {"CARD_SYSTEM_0034"};
        {
            TClientDataSet d;
            open(d);
            QVERIFY(d.FieldByName("PIN")->IsNull());
            QVERIFY(d.FieldByName("SECRET")->IsNull());
            d.Edit();
            // Editing NOTE still applies even though PIN and SECRET are hidden, since hidden
            // values are not compared.
            d.FieldByName("NOTE")->SetValue("edited blind");
            d.Post();
            QCOMPARE(d.ApplyUpdates(0), 0);
            d.Edit();
            // Changing PIN needs CARD_SYSTEM_0079, so this apply throws.
            d.FieldByName("PIN")->SetValue(1111);
            d.Post();
            QVERIFY_THROWS_EXCEPTION(ERemoteError, d.ApplyUpdates(0));
            d.CancelUpdates();
            // A reconcile error shows the current row without what the user may not see.
            QVERIFY(QSqlQuery(Db()).exec("UPDATE TOKENS SET NOTE = 'changed' WHERE CODE = 1"));
            d.Edit();
            d.FieldByName("NOTE")->SetValue("stale");
            d.Post();
            TReconcileError error;
            d.OnReconcileError = [&](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
                error = e;
                return raCancel;
            };
            QCOMPARE(d.ApplyUpdates(-1), 1);
            QCOMPARE(error.CurrentValues.value(QStringLiteral("NOTE")).toString(), QString("changed"));
            // The hidden fields are left out of the current values altogether, not sent as null.
            QVERIFY(!error.CurrentValues.contains(QStringLiteral("PIN")));
            QVERIFY(!error.CurrentValues.contains(QStringLiteral("SECRET")));
        }
        // None of the refused or cancelled applies touched the stored PIN.
        QCOMPARE(stored("PIN").toInt(), 4321);

        // CARD_SYSTEM_0078 is enough to read the PIN but not to write it.
        m_rights = {"CARD_SYSTEM_0034", "CARD_SYSTEM_0078"};
        {
            TClientDataSet d;
            open(d);
            QCOMPARE(d.FieldByName("PIN")->AsInteger(), 4321);
            d.Edit();
            d.FieldByName("PIN")->SetValue(2222);
            d.Post();
            QVERIFY_THROWS_EXCEPTION(ERemoteError, d.ApplyUpdates(0));
        }

        // CARD_SYSTEM_0079 is in both PIN lists, so it allows both reading and writing.
        m_rights = {"CARD_SYSTEM_0034", "CARD_SYSTEM_0079"};
        {
            TClientDataSet d;
            open(d);
            d.Edit();
            d.FieldByName("PIN")->SetValue(3333);
            // A 32-character digest, stored as the "hash:" prefix followed by the digest itself.
            d.FieldByName("SECRET")->SetValue("0123456789ABCDEF0123456789ABCDEF");
            d.Post();
            QCOMPARE(d.ApplyUpdates(0), 0);
            QCOMPARE(stored("PIN").toInt(), 3333);
            QCOMPARE(stored("SECRET").toString(), QString("hash:0123456789ABCDEF0123456789ABCDEF"));
            d.Refresh();
            QVERIFY(d.Locate("CODE", 1));
            // After a refresh the client sees only the marker, never the stored hash.
            QCOMPARE(d.FieldByName("SECRET")->AsString(), QString(kSecretMarker));
            // Only a digest is taken.
            d.Edit();
            d.FieldByName("SECRET")->SetValue("plain text");
            d.Post();
            QVERIFY_THROWS_EXCEPTION(ERemoteError, d.ApplyUpdates(0));
            d.CancelUpdates();
            // Cleared: stored null, no conflict with the hash the client never saw.
            d.Edit();
            // The client never held the stored hash as an original value, so clearing the secret
            // causes no conflict.
            d.FieldByName("SECRET")->Clear();
            d.FieldByName("NOTE")->SetValue("cleared");
            d.Post();
            QCOMPARE(d.ApplyUpdates(0), 0);
            QVERIFY(stored("SECRET").isNull());
        }
        m_rights = {"CARD_SYSTEM_0027", "CARD_SYSTEM_0028"};
    }

    // A packet read ahead carries the field rights of the time it was read:
    // sent while they hold, refused once the session's rights have changed.
    void readAheadKeepsFieldRights_data()
    {
        // Each row reads the first packet under one set of rights; the second row changes them
        // before the next fetch.
        QTest::addColumn<bool>("rightsChange");
        QTest::newRow("same rights") << false;
        QTest::newRow("rights changed") << true;
    }

    void readAheadKeepsFieldRights()
    {
        QFETCH(bool, rightsChange);
        TRemoteConnection c;
        Connect(c);
        // Holding CARD_SYSTEM_0078 makes PIN readable in both packets.
        m_rights = {"CARD_SYSTEM_0078"};
        m_rightsAsked = 0;
        TClientDataSet d;
        d.SetRemoteServer(&c);
        d.SetProviderName("TokensDSP");
        // One row per packet, so token 2 is the packet read ahead.
        d.SetPacketRecords(1);
        d.Open();
        QVERIFY(!d.FieldByName("PIN")->IsNull());
        // Asked once for the packet sent and once for the one read ahead.
        QTRY_VERIFY(m_rightsAsked >= 2);
        if (!rightsChange) {
            // The packet read ahead is delivered under the same rights, with token 2's PIN.
            QCOMPARE(d.FetchNextPacket(), 1);
            QVERIFY(d.Locate("CODE", 2));
            QCOMPARE(d.FieldByName("PIN")->AsInteger(), 1234);
        } else {
            // Without CARD_SYSTEM_0078, the packet read ahead under the old rights must be refused
            // with reAccessDenied.
            m_rights = {"CARD_SYSTEM_0034"};
            try {
                d.FetchNextPacket();
                QFAIL("rows read under other rights were sent");
            } catch (const ERemoteError &e) {
                QCOMPARE(e.Code(), int(reAccessDenied));
            }
            d.Close();
            // Reopening reads under the new rights, so PIN is null.
            d.Open();
            QVERIFY(d.FieldByName("PIN")->IsNull());
        }
        // Puts back the default rights that the other tests expect.
        m_rights = {"CARD_SYSTEM_0027", "CARD_SYSTEM_0028"};
    }
};

QTEST_GUILESS_MAIN(TstSqlProvider)
#include "tst_sqlprovider.moc"
