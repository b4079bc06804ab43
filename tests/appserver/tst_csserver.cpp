// cs_server as a program: a copy of the template database, the server started
// on a free loopback port, and what a client sees over the protocol.

#include "AppServerModule.h"
#include "ClientDataSet.h"
#include "FbStorage.h"
#include "RemoteConnection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

QString Digest(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex().toUpper());
}

int ErrorCode(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ERemoteError &e) {
        return e.Code();
    }
    return 0;
}

} // namespace

class TstCsServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QProcess m_server;
    int m_port = 0;
    qint64 m_ownerKey = 0;
    qint64 m_groupId = 0;

    void Connect(TRemoteConnection &c, const QString &user = QString())
    {
        c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_port);
        if (!user.isEmpty())
            c.LogOn(user, Digest(QStringLiteral("secret")));
    }

private slots:
    void initTestCase()
    {
        const QString tmpl = qEnvironmentVariable("CS_TEMPLATE_ROOT");
        QVERIFY2(QFileInfo::exists(tmpl + "/Data/CARDS.FDB"), "the template database is made by the cs_server_template test");
        const QString root = m_root.path() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(root + "Data"));
        QVERIFY(QFile::copy(tmpl + "/Data/CARDS.FDB", root + "Data/CARDS.FDB"));

        // Users with a known password, straight into the copy.
        QString error;
        QVERIFY2(FbStorage::PrepareEmbedded(root, &error), qPrintable(error));
        TStorageSettings st;
        st.Root = root;
        {
            QSqlDatabase db;
            QVERIFY2(FbStorage::OpenConnection(st, "setup", db, &error), qPrintable(error));
            QVERIFY(db.transaction());
            QSqlQuery q(db);
            const QString hash = TAppServerModule::HashDigest(Digest("secret"));
            for (const auto &u : {std::pair{10, "tester"}, std::pair{11, "looker"}}) {
                q.prepare("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, USER_PASSWORD, FLAGS, DELETED) "
                          "VALUES (?, ?, ?, 0, ?, 8, 0)");
                q.addBindValue(u.first);
                q.addBindValue(QString::fromLatin1(u.second));
                q.addBindValue(QString::fromLatin1(u.second));
                q.addBindValue(hash);
                QVERIFY(q.exec());
            }
            for (int r : {1, 5, 25, 26, 27, 28, 29, 65})
                QVERIFY(q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (10, 'CARD_SYSTEM_%1')").arg(r, 4, 10, QLatin1Char('0'))));
            for (int r : {1, 2, 5, 29})
                QVERIFY(q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (11, 'CARD_SYSTEM_%1')").arg(r, 4, 10, QLatin1Char('0'))));
            QVERIFY(q.exec("SELECT FIRST 1 PEOPLE_ID, GROUP_ID FROM PEOPLE ORDER BY PEOPLE_ID") && q.next());
            m_ownerKey = q.value(0).toLongLong();
            m_groupId = q.value(1).toLongLong();
            q.finish();
            QVERIFY(db.commit());
            db.close();
        }
        FbStorage::CloseConnection("setup");

        m_server.setProgram(qEnvironmentVariable("CS_DIST_DIR") + "/Bin/cs_server");
        m_server.setArguments({"--root", root, "--port", "0", "--listen", "127.0.0.1"});
        m_server.start();
        QVERIFY(m_server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_server.canReadLine() || m_server.state() != QProcess::Running, 30000);
        const QString line = QString::fromLocal8Bit(m_server.readLine()).trimmed();
        QVERIFY2(line.startsWith("cs_server listening on 127.0.0.1:"), qPrintable(line + m_server.readAllStandardError()));
        m_port = line.section(':', -1).toInt();
    }

    void cleanupTestCase()
    {
        if (m_server.state() == QProcess::Running) {
            ::kill(pid_t(m_server.processId()), SIGTERM);
            QVERIFY(m_server.waitForFinished(20000));
            QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_server.exitCode(), 0);
        }
    }

    void versionsBeforeLogOn()
    {
        TRemoteConnection c;
        Connect(c);
        QVariantList none;
        QCOMPARE(c.Call("CS_Get_AppServer_Version", none).toInt(), 504004);
        QVariantList version{5, 4};
        QVERIFY(c.Call("CS_Check_Version", version).toBool());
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

    void logOnAndRights()
    {
        TRemoteConnection c;
        Connect(c);
        QCOMPARE(ErrorCode([&] { c.LogOn("tester", Digest("wrong")); }), int(reAccessDenied));
        const TLogonInfo info = c.LogOn("TESTER", Digest("secret"));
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

    void ownerWithAddressInOnePacketAndConflicts()
    {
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
        addresses.SetDataSetField(&a, "PeopleAddressesQ");
        addresses.Open();
        const int before = addresses.RecordCount();
        QVariantList next{10};
        const qint64 addressKey = c1.Call("CS_Get_Next_ID", next).toLongLong();
        a.Edit();
        a.FieldByName("NOTES")->SetValue(QString::fromUtf8("Любит комедии"));
        a.Post();
        addresses.Append();
        addresses.FieldByName("ADDRESS_ID")->SetValue(addressKey);
        addresses.FieldByName("HOUSE")->SetValue("7");
        addresses.Post();
        QCOMPARE(a.ApplyUpdates(0), 0);
        QCOMPARE(a.ChangeCount(), 0);
        a.Refresh();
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
        QVariantList bad{true, false, QVariantList{QVariantList{"PEOPLE_GROUP", "1; DROP TABLE PEOPLE"}}};
        QCOMPARE(ErrorCode([&] { c.Call("CS_Set_Search_Filter", bad); }), int(reBadArguments));
    }
};

QTEST_GUILESS_MAIN(TstCsServer)
#include "tst_csserver.moc"
