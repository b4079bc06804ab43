// Running an installation: a database of the first schema version upgraded by
// the current cs_server, newer databases refused, backups made while sessions
// write and restored into new databases, and bad backups refused.

#include "CardSchema.h"
#include "FbStorage.h"
#include "RemoteConnection.h"
#include "ServerFixture.h"
#include "SharedUtils.h"
#include "UsersStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

struct TRun
{
    int Code = -1;
    QString Out, Err;
};

TRun Run(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/") + program, args);
    p.write(input);
    p.closeWriteChannel();
    TRun r;
    if (!p.waitForFinished(240000))
        p.kill();
    r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Every table's rows, as sorted texts per table (only the given columns of a table when named).
using TSnapshot = QMap<QString, QStringList>;
using TColumns = QMap<QString, QStringList>;

bool Snapshot(QSqlDatabase db, TSnapshot &out, TColumns &columns, QString *error)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (columns.isEmpty()) {
        if (!q.exec("SELECT TRIM(F.RDB$RELATION_NAME), TRIM(F.RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS F "
                    "JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = F.RDB$RELATION_NAME "
                    "WHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 AND R.RDB$VIEW_BLR IS NULL "
                    "ORDER BY 1, F.RDB$FIELD_POSITION")) {
            *error = q.lastError().text();
            return false;
        }
        while (q.next())
            columns[q.value(0).toString()] << q.value(1).toString();
    }
    for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
        if (!q.exec(QStringLiteral("SELECT %1 FROM %2").arg(it.value().join(QLatin1Char(',')), it.key()))) {
            *error = it.key() + QStringLiteral(": ") + q.lastError().text();
            return false;
        }
        QStringList &rows = out[it.key()];
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < q.record().count(); ++i) {
                const QVariant v = q.value(i);
                values << (v.isNull() ? QStringLiteral("<null>")
                                      : v.metaType().id() == QMetaType::QByteArray ? QString::fromLatin1(v.toByteArray().toHex())
                                                                                   : v.toString());
            }
            rows << values.join(QLatin1Char('|'));
        }
        rows.sort();
    }
    return true;
}

// A connection of the test to a database file, closed when it goes.
class TDb
{
public:
    TDb(const QString &file) : m_name(QStringLiteral("deploy_%1").arg(++s_count))
    {
        TStorageSettings st;
        st.Root = TServerFixture::Root();
        st.DatabaseName = file;
        m_open = FbStorage::OpenConnection(st, m_name, m_db, &m_error);
    }
    ~TDb()
    {
        m_db.close();
        m_db = QSqlDatabase();
        FbStorage::CloseConnection(m_name);
    }
    bool IsOpen() const { return m_open; }
    QString Error() const { return m_error; }
    QSqlDatabase Db() const { return m_db; }
    QVariant Scalar(const QString &sql)
    {
        QSqlQuery q(m_db);
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

private:
    static inline int s_count = 0;
    QString m_name, m_error;
    QSqlDatabase m_db;
    bool m_open = false;
};

QStringList DatabaseFiles(const QString &root)
{
    return QDir(root + QStringLiteral("Data")).entryList(QDir::Files);
}

} // namespace

class TstDeploy : public QObject
{
    Q_OBJECT

    QTemporaryDir m_other; // roots restored into

    QString OtherRoot(const QString &name)
    {
        const QString root = m_other.path() + QLatin1Char('/') + name + QLatin1Char('/');
        QDir(root).removeRecursively();
        QDir().mkpath(root + QStringLiteral("Data"));
        return root;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(FbStorage::PrepareEmbedded(TServerFixture::Root(), &error), qPrintable(error));
    }

    // A database made by the first version's script from the tree, with rows
    // of every kind, is upgraded by cs_server with every row kept.
    void firstVersionUpgraded()
    {
        // In the folder whose engine lock the test shares, as the server's database.
        const QString root = TServerFixture::Root();
        QFile::remove(root + QStringLiteral("Data/CARDS.FDB"));
        QString error;
        TStorageSettings st;
        st.Root = root;
        QVERIFY2(FbStorage::CreateDatabase(st, CardSchema::Definition().FirstScript, &error), qPrintable(error));
        QFile rows(QFINDTESTDATA("first_version_rows.sql"));
        QVERIFY(rows.open(QIODevice::ReadOnly));
        TSnapshot before;
        TColumns columns;
        {
            TDb db(root + QStringLiteral("Data/CARDS.FDB"));
            QVERIFY2(db.IsOpen(), qPrintable(db.Error()));
            for (const QString &stmt : FbStorage::SplitScript(QString::fromUtf8(rows.readAll()))) {
                QSqlQuery q(db.Db());
                QVERIFY2(q.exec(stmt), qPrintable(q.lastError().text()));
            }
            QCOMPARE(db.Scalar("SELECT VERSION FROM SCHEMA_UPGRADES").toInt(), 1);
            QVERIFY2(Snapshot(db.Db(), before, columns, &error), qPrintable(error));
        }
        QCOMPARE(before.value("PEOPLE").size(), 500);

        const TRun r = Run("cs_server", {"--root", root, "--init"});
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        TDb db(root + QStringLiteral("Data/CARDS.FDB"));
        QVERIFY2(db.IsOpen(), qPrintable(db.Error()));
        QCOMPARE(db.Scalar("SELECT VERSION FROM SCHEMA_UPGRADES").toInt(), CardSchema::Definition().Latest());
        // Names are searched without regard to case through their own indexes.
        QCOMPARE(db.Scalar("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME IN "
                           "('IX_PEOPLE_L_NAME_UPPER', 'IX_PEOPLE_F_NAME_UPPER')").toInt(), 2);
        TSnapshot after;
        QVERIFY2(Snapshot(db.Db(), after, columns, &error), qPrintable(error));
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.key() != QLatin1String("SCHEMA_UPGRADES"))
                QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
    }

    // A database of a newer program is refused and left as it is.
    void newerRefused_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("latest");
        QTest::newRow("cs_server") << "cs_server" << "CARDS.FDB" << "SCHEMA_UPGRADES" << CardSchema::Definition().Latest();
        QTest::newRow("users_server") << "users_server" << "USERS.FDB" << "USERS_SCHEMA" << TUsersStore::Schema().Latest();
    }

    void newerRefused()
    {
        QFETCH(QString, program);
        QFETCH(QString, file);
        QFETCH(QString, table);
        QFETCH(int, latest);
        const QString root = OtherRoot(QStringLiteral("newer"));
        TRun r = Run(program, {"--root", root, "--init"});
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        {
            TDb db(root + "Data/" + file);
            QVERIFY2(db.IsOpen(), qPrintable(db.Error()));
            QSqlQuery q(db.Db());
            QVERIFY(q.exec(QStringLiteral("UPDATE %1 SET VERSION = %2").arg(table).arg(latest + 1)));
        }
        r = Run(program, {"--root", root, "--init"});
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Err.contains(QStringLiteral("newer than this program's %1").arg(latest)), qPrintable(r.Err));
        TDb db(root + "Data/" + file);
        QCOMPARE(db.Scalar(QStringLiteral("SELECT VERSION FROM %1").arg(table)).toInt(), latest + 1);
    }

    // A backup made while sessions write holds whole transactions; restored
    // into a new database it equals the source.
    void backupWhileWriting()
    {
        TServerFixture server;
        TTestUser tester;
        tester.Id = 900;
        tester.Name = "writer";
        tester.Password = "secret";
        tester.Rights = {1, 5};
        QVERIFY2(server.Start({tester}), qPrintable(server.Error()));

        // Each apply saves two rows in one transaction: a backup holds both or neither.
        std::atomic<bool> stop{false};
        std::atomic<int> applies{0}, failures{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 3; ++w)
            writers.emplace_back([&, w] {
                try {
                    TRemoteConnection c;
                    c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), server.Port());
                    c.LogOn(QStringLiteral("writer"), PasswordDigest(QStringLiteral("secret")));
                    for (int i = 0; !stop; ++i) {
                        QList<TDeltaRow> delta;
                        for (int half = 0; half < 2; ++half) {
                            TDeltaRow r;
                            r.RowId = half + 1;
                            r.Status = usInserted;
                            r.NewValues[QStringLiteral("SECTION_NAME")] = QStringLiteral("W%1").arg(w);
                            r.NewValues[QStringLiteral("PARAM_NAME")] = QStringLiteral("%1 %2").arg(i).arg(half);
                            r.NewValues[QStringLiteral("USER_ID")] = 900;
                            r.NewValues[QStringLiteral("INTEGER_VALUE")] = i;
                            delta << r;
                        }
                        if (!c.ApplyUpdates(QStringLiteral("StoredParamsDSP"), delta, 0).Committed)
                            ++failures;
                        ++applies;
                    }
                } catch (...) {
                    ++failures;
                }
            });
        QTRY_VERIFY_WITH_TIMEOUT(applies >= 30 || failures > 0, 60000);
        const QString file = m_other.path() + "/serving.fbk";
        const TRun backup = Run("cs_server", {"--root", TServerFixture::Root(), "--backup", file});
        const int during = applies;
        QTRY_VERIFY_WITH_TIMEOUT(applies >= during + 10 || failures > 0, 60000);
        stop = true;
        for (std::thread &t : writers)
            t.join();
        QCOMPARE(failures.load(), 0);
        QVERIFY2(backup.Code == 0, qPrintable(backup.Err));
        QVERIFY(!QFileInfo::exists(file + ".part"));

        const QString root = OtherRoot(QStringLiteral("restored"));
        const TRun restore = Run("cs_server", {"--root", root, "--restore", file});
        QVERIFY2(restore.Code == 0, qPrintable(restore.Err));
        QCOMPARE(DatabaseFiles(root), QStringList{"CARDS.FDB"});

        QString error;
        TSnapshot source, restored;
        TColumns columns;
        {
            TDb db(TServerFixture::Root() + "Data/CARDS.FDB");
            QVERIFY2(Snapshot(db.Db(), source, columns, &error), qPrintable(error));
        }
        {
            TDb db(root + "Data/CARDS.FDB");
            QVERIFY2(db.IsOpen(), qPrintable(db.Error()));
            QVERIFY2(Snapshot(db.Db(), restored, columns, &error), qPrintable(error));
        }
        for (auto it = source.cbegin(); it != source.cend(); ++it)
            if (it.key() != QLatin1String("STORED_PARAMS"))
                QVERIFY2(restored.value(it.key()) == it.value(), qPrintable(it.key()));
        // The rows written while it ran: some, every one as saved, each pair whole.
        const QStringList got = restored.value("STORED_PARAMS");
        const QSet<QString> all(source.value("STORED_PARAMS").cbegin(), source.value("STORED_PARAMS").cend());
        int written = 0;
        for (const QString &row : got) {
            QVERIFY2(all.contains(row), qPrintable(row));
            if (!row.startsWith('W'))
                continue;
            ++written;
            QString pair = row;
            const QString name = row.section('|', 1, 1);
            pair.replace(name, name.section(' ', 0, 0) + (name.endsWith(" 0") ? " 1" : " 0"));
            QVERIFY2(got.contains(pair), qPrintable(row));
        }
        QVERIFY(written >= 60);
        QVERIFY(written < all.size());

        // The restored database serves.
        const TRun init = Run("cs_server", {"--root", root, "--init"});
        QVERIFY2(init.Code == 0, qPrintable(init.Err));
    }

    // What is not a whole backup of a card database is refused and creates nothing.
    void badBackupsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("truncated") << "truncated" << "truncated";
        QTest::newRow("not a backup") << "text" << "it is not a backup";
        QTest::newRow("a database file") << "database" << "it is not a backup";
        QTest::newRow("empty") << "empty" << "is empty, not a backup";
        QTest::newRow("missing") << "missing" << "Cannot read the backup";
        QTest::newRow("users database") << "users" << "is not a backup of a card database";
    }

    void badBackupsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString whole = m_other.path() + "/whole.fbk";
        if (!QFileInfo::exists(whole)) {
            const QString root = OtherRoot("whole");
            QVERIFY(QFile::copy(qEnvironmentVariable("CS_TEMPLATE_ROOT") + "/Data/CARDS.FDB", root + "Data/CARDS.FDB"));
            const TRun r = Run("cs_server", {"--root", root, "--backup", whole});
            QVERIFY2(r.Code == 0, qPrintable(r.Err));
        }
        const QString file = m_other.path() + "/bad-" + kind;
        QFile::remove(file);
        QFile out(file);
        QFile in(whole);
        QVERIFY(in.open(QIODevice::ReadOnly));
        if (kind == "truncated") {
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(in.read(in.size() * 2 / 3));
        } else if (kind == "text") {
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("-- not a backup\n");
        } else if (kind == "database") {
            QVERIFY(QFile::copy(qEnvironmentVariable("CS_TEMPLATE_ROOT") + "/Data/CARDS.FDB", file));
        } else if (kind == "empty") {
            QVERIFY(out.open(QIODevice::WriteOnly));
        } else if (kind == "users") {
            const QString users = OtherRoot("users");
            TRun r = Run("users_server", {"--root", users, "--init"});
            QVERIFY2(r.Code == 0, qPrintable(r.Err));
            r = Run("users_server", {"--root", users, "--backup", file});
            QVERIFY2(r.Code == 0, qPrintable(r.Err));
        }
        out.close();
        const QString root = OtherRoot("bad");
        const TRun r = Run("cs_server", {"--root", root, "--restore", file});
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Err.contains(message), qPrintable(r.Err));
        QCOMPARE(DatabaseFiles(root), QStringList());
    }

    // Neither a restore nor a backup replaces what is there.
    void nothingReplaced()
    {
        const QString root = OtherRoot("live");
        const QString db = root + "Data/CARDS.FDB";
        QVERIFY(QFile::copy(qEnvironmentVariable("CS_TEMPLATE_ROOT") + "/Data/CARDS.FDB", db));
        const QString file = m_other.path() + "/live.fbk";
        QFile::remove(file);
        TRun r = Run("cs_server", {"--root", root, "--backup", file});
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        const QByteArray backup = [&] { QFile f(file); f.open(QIODevice::ReadOnly); return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256); }();
        const qint64 size = QFileInfo(db).size();

        r = Run("cs_server", {"--root", root, "--restore", file});
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Err.contains("a restore never replaces a database"), qPrintable(r.Err));
        QCOMPARE(QFileInfo(db).size(), size);
        QCOMPARE(DatabaseFiles(root), QStringList{"CARDS.FDB"});

        r = Run("cs_server", {"--root", root, "--backup", file});
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Err.contains("a backup never replaces a file"), qPrintable(r.Err));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256), backup);
        // The database itself named as the backup file.
        r = Run("cs_server", {"--root", root, "--backup", db});
        QCOMPARE(r.Code, 1);
        QCOMPARE(QFileInfo(db).size(), size);
    }

    // The users server's backup round trip.
    void usersRoundTrip()
    {
        const QString root = OtherRoot("users-source");
        TRun r = Run("users_server", {"--root", root, "--add-user", "alice", "--full-name", "Alice Archer", "--password"},
                     "s3cret\n");
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        r = Run("users_server", {"--root", root, "--add-object", "Kestrel Cinemas"});
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        const QString file = m_other.path() + "/users.fbk";
        QFile::remove(file);
        r = Run("users_server", {"--root", root, "--backup", file});
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        const QString target = OtherRoot("users-target");
        r = Run("users_server", {"--root", target, "--restore", file});
        QVERIFY2(r.Code == 0, qPrintable(r.Err));
        for (const char *list : {"--list-users", "--list-objects"}) {
            const TRun a = Run("users_server", {"--root", root, list});
            const TRun b = Run("users_server", {"--root", target, list});
            QCOMPARE(b.Code, 0);
            QVERIFY(a.Out.contains("Kestrel") || a.Out.contains("alice"));
            QCOMPARE(b.Out, a.Out);
        }
        // A card database's backup is not a users database.
        const QString other = OtherRoot("users-bad");
        r = Run("users_server", {"--root", other, "--restore", m_other.path() + "/serving.fbk"});
        QCOMPARE(r.Code, 1);
        QCOMPARE(DatabaseFiles(other), QStringList());
    }
};

QTEST_GUILESS_MAIN(TstDeploy)
#include "tst_deploy.moc"
