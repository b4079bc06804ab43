// Two cs_server processes sharing one Firebird server (from Debian's
// packages, private configuration, loopback): the database moved there from
// the embedded engine by backup and restore, a save on one seen through the
// other, and a conflicting save across them refused.

#include "AppServerModule.h"
#include "ClientDataSet.h"
#include "FbStorage.h"
#include "FirebirdServer.h"
#include "RemoteConnection.h"
#include "ServerProcess.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

// Runs two cs_server processes against one Firebird server started by m_firebird, and checks that
// a save through one is read and guarded through the other. initTestCase backs the template
// database up through a cs_server on an embedded root, writes Config.xml for both roots naming the
// same server database, restores the backup through the first root, inserts the log-on user
// 'shared' straight into the database and only then starts both servers, whose ports land in
// m_ports. The test slot opens PeopleEditDSP for one owner through both servers, so every step of
// that setup must have run first.
class TstFbServer : public QObject
{
    Q_OBJECT

    TFirebirdServer m_firebird;
    // Holds the embedded copy, the backup file and both installation roots; QTemporaryDir removes
    // them all when the object is destroyed.
    QTemporaryDir m_dir;
    QProcess m_servers[2];
    // Filled by StartServerProcess from each server's listening line; Open connects to the entry
    // of the index it is given.
    int m_ports[2] = {0, 0};
    TStorageSettings m_storage;

    // Ends in a slash so "Config" can be appended directly; for example i = 1 gives <temp>/cs1/.
    QString Root(int i) const { return m_dir.path() + QStringLiteral("/cs%1/").arg(i); }

    // Config.xml of an installation whose database is on the Firebird server.
    bool Configure(const QString &root, QString *error)
    {
        QDir().mkpath(root + "Config");
        // The settings object is a shared global, so it is reset to defaults before the three
        // database fields are set; without that, values left by an earlier call would be written
        // into this file too.
        TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
        s = TCardSystemSettings();
        s.App_Server.InterBase.Database_Name = m_storage.DatabaseName;
        s.App_Server.InterBase.DB_User_Name = m_storage.User;
        s.App_Server.InterBase.DB_Password = m_storage.Password;
        return cfg_CardSystem::SaveConfig(root + "Config/Config.xml", error);
    }

    // Logs on as the user inserted in initTestCase; the provider's parameters are fetched first so
    // that PEOPLE_ID exists before it is set and the data set opened.
    void Open(TRemoteConnection &c, TClientDataSet &d, int server, qint64 owner)
    {
        c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_ports[server]);
        c.LogOn(QStringLiteral("shared"), PasswordDigest(QStringLiteral("secret")));
        d.SetRemoteServer(&c);
        d.SetProviderName("PeopleEditDSP");
        d.FetchParams();
        d.ParamByName("PEOPLE_ID").Value = owner;
        d.Open();
    }

    // Lowest PEOPLE_ID in the shared database, read over a direct connection; MIN over an empty
    // table gives NULL, so the result stays 0 then, as it does when the connection or query fails.
    qint64 FirstOwner()
    {
        qint64 key = 0;
        {
            // The inner scope ends the query and the database handle before the named connection
            // is closed below.
            QSqlDatabase db;
            QString error;
            if (FbStorage::OpenConnection(m_storage, "owner", db, &error)) {
                QSqlQuery q(db);
                if (q.exec("SELECT MIN(PEOPLE_ID) FROM PEOPLE") && q.next())
                    key = q.value(0).toLongLong();
                q.finish();
                db.close();
            }
        }
        FbStorage::CloseConnection("owner");
        return key;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_firebird.Start(), qPrintable(m_firebird.Error()));
        m_storage.DatabaseName = m_firebird.DatabaseName("CARDS.FDB");
        m_storage.User = m_firebird.User();
        m_storage.Password = m_firebird.Password();

        // As an administrator moves an installation: a backup of the embedded
        // database, restored onto the server by a cs_server configured for it.
        const QString embedded = m_dir.path() + "/embedded/";
        QVERIFY(QDir().mkpath(embedded + "Data"));
        QVERIFY(QFile::copy(qEnvironmentVariable("CS_TEMPLATE_ROOT") + "/Data/CARDS.FDB", embedded + "Data/CARDS.FDB"));
        const QString program = qEnvironmentVariable("CS_DIST_DIR") + "/Bin/cs_server";
        QProcess p;
        p.start(program, {"--root", embedded, "--backup", m_dir.path() + "/move.fbk"});
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QString error;
        for (int i = 0; i < 2; ++i)
            QVERIFY2(Configure(Root(i), &error), qPrintable(error));
        // Only the first root restores: both Config.xml files name the same server database, so
        // one restore serves both servers.
        p.start(program, {"--root", Root(0), "--restore", m_dir.path() + "/move.fbk"});
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());

        // A user of the test's, straight into the shared database.
        {
            QSqlDatabase db;
            QVERIFY2(FbStorage::OpenConnection(m_storage, "setup", db, &error), qPrintable(error));
            QSqlQuery q(db);
            QVERIFY(q.exec("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                           "VALUES (950, 'shared', 'shared', 0, 8, 0)"));
            QVERIFY(q.prepare("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (950, ?)"));
            q.addBindValue(TAppServerModule::HashDigest(PasswordDigest("secret")));
            QVERIFY(q.exec());
            // Rights become four-digit keys; for example r = 5 gives CARD_SYSTEM_0005.
            for (int r : {1, 5, 25, 26, 27, 28, 29})
                QVERIFY(q.exec(QStringLiteral("INSERT INTO USER_RIGHTS VALUES (950, 'CARD_SYSTEM_%1')").arg(r, 4, 10, QLatin1Char('0'))));
            q.finish();
            db.close();
        }
        FbStorage::CloseConnection("setup");

        // Port 0 lets the system pick a free port, which each server reports on the line
        // StartServerProcess waits for.
        for (int i = 0; i < 2; ++i)
            QVERIFY2(StartServerProcess(m_servers[i], program, {"--root", Root(i), "--port", "0", "--listen", "127.0.0.1"},
                                        "cs_server listening on 127.0.0.1:", m_ports[i], &error),
                     qPrintable(error));
    }

    void cleanupTestCase()
    {
        for (QProcess &p : m_servers)
            StopServerProcess(p);
        m_firebird.Stop();
    }

    void savesSeenAndConflictsAcrossServers()
    {
        const qint64 owner = FirstOwner();
        TRemoteConnection c0, c1, c2;
        TClientDataSet a, b, stale;
        Open(c0, a, 0, owner);
        Open(c1, stale, 1, owner); // read before the save
        QCOMPARE(a.RecordCount(), 1);
        QCOMPARE(stale.RecordCount(), 1);

        const QString notes = QStringLiteral("Saved through the first server");
        a.Edit();
        a.FieldByName("NOTES")->SetValue(notes);
        a.Post();
        // ApplyUpdates(0) returns the number of rows that failed; 0 means the edit was stored.
        QCOMPARE(a.ApplyUpdates(0), 0);

        // The other server reads what the first saved.
        Open(c2, b, 1, owner);
        QCOMPARE(b.FieldByName("NOTES")->AsString(), notes);

        // A save through it from the old copy is refused; nothing is overwritten.
        stale.Edit();
        stale.FieldByName("NOTES")->SetValue("Saved from an old copy");
        stale.Post();
        int errors = 0;
        // Counts each row the server rejects and cancels it, so the expected single rejection
        // shows up as errors == 1.
        stale.OnReconcileError = [&](TClientDataSet &, const TReconcileError &, QVariantMap &) {
            ++errors;
            return raCancel;
        };
        // The row read before the save no longer matches what is stored, so the one changed row
        // fails.
        QCOMPARE(stale.ApplyUpdates(0), 1);
        QCOMPARE(errors, 1);
        // Rereading through the first server shows its saved text survived the rejected save.
        a.Refresh();
        QCOMPARE(a.FieldByName("NOTES")->AsString(), notes);
    }
};

QTEST_GUILESS_MAIN(TstFbServer)
#include "tst_fbserver.moc"
