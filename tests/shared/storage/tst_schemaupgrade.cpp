// Upgrade steps on a small schema of the test's own: steps in order, one
// transaction each, a failed step leaving the last complete version, and a
// process killed inside a step finished by the next start.

#include "SchemaUpgrade.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>

namespace {

// The parent and the killed child must work in one folder: the parent passes its path in
// UPGRADE_ROOT, otherwise one temporary folder per process is made on the first call and kept
// until exit, returned with a trailing slash.
QString Root()
{
    if (qEnvironmentVariableIsSet("UPGRADE_ROOT")) // the child works in its parent's folder
        return qEnvironmentVariable("UPGRADE_ROOT");
    static QTemporaryDir dir;
    return dir.path() + QLatin1Char('/');
}

TStorageSettings Storage(const QString &name)
{
    TStorageSettings s;
    s.Root = Root();
    // Each test uses its own database file under Data/, so no test sees another's schema version.
    s.DatabaseName = Root() + QStringLiteral("Data/") + name;
    return s;
}

TSchema TestSchema(int upTo)
{
    // Version 1 comes from FirstScript with 1000 items; steps 2 to 5 are kept only up to upTo, so
    // TestSchema(2) stops after the code column and TestSchema(5) is the whole schema, with ";;"
    // lines between statements.
    TSchema s;
    s.Title = QStringLiteral("test database");
    s.VersionTable = QStringLiteral("TEST_VERSION");
    s.FirstScript = QStringLiteral(
        "CREATE TABLE TEST_VERSION (VERSION INTEGER NOT NULL)\n;;\n"
        "INSERT INTO TEST_VERSION (VERSION) VALUES (1)\n;;\n"
        "CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))\n;;\n"
        "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 1000) DO BEGIN "
        "INSERT INTO ITEMS (ID, NAME) VALUES (:i, 'item ' || :i); i = i + 1; END END");
    const QList<TSchemaStep> steps = {
        {2, QStringLiteral("items get an indexed code"),
         QStringLiteral("ALTER TABLE ITEMS ADD CODE INTEGER\n;;\nCREATE INDEX ITEMS_CODE ON ITEMS (CODE)")},
        {3, QStringLiteral("codes filled"), QStringLiteral("UPDATE ITEMS SET CODE = ID * 2")},
        // A table is used by statements only after the step that made it.
        {4, QStringLiteral("notes of their own"), QStringLiteral("CREATE TABLE NOTES (ID INTEGER NOT NULL, TEXT VARCHAR(40))")},
        {5, QStringLiteral("notes filled"), QStringLiteral("INSERT INTO NOTES (ID, TEXT) SELECT ID, NAME FROM ITEMS")},
    };
    for (const TSchemaStep &step : steps)
        if (step.Version <= upTo)
            s.Steps << step;
    return s;
}

// A step long enough to be killed inside.
TSchema SlowSchema()
{
    // Adds 400000 rows, IDs 1001 to 401000, in a single block after the 1000 from version 1.
    TSchema s = TestSchema(1);
    s.Steps << TSchemaStep{2, QStringLiteral("many rows"),
                           QStringLiteral("EXECUTE BLOCK AS DECLARE i INTEGER = 1001; BEGIN WHILE (i <= 401000) DO BEGIN "
                                          "INSERT INTO ITEMS (ID, NAME) VALUES (:i, 'many'); i = i + 1; END END")};
    return s;
}

QVariant Scalar(const TStorageSettings &st, const QString &sql)
{
    // Returns the first column of the first row, or an invalid QVariant when the query fails or
    // has no row; a failed open comes back as text, so any comparison with a number fails.
    QVariant v;
    {
        QSqlDatabase db;
        QString error;
        if (!FbStorage::OpenConnection(st, QStringLiteral("check"), db, &error))
            return QStringLiteral("cannot open: ") + error;
        QSqlQuery q(db);
        if (q.exec(sql) && q.next())
            v = q.value(0);
        q.finish();
        db.close();
    }
    // The inner scope destroys the query and database handle before the named connection is
    // closed.
    FbStorage::CloseConnection(QStringLiteral("check"));
    return v;
}

// The child of killedInsideAStep: upgrades with the slow step, telling each step as it starts.
int RunChild(const QString &name)
{
    QString error;
    const bool ok = SchemaUpgrade::Prepare(Storage(name), SlowSchema(), [](const QString &line) {
        // Flushed at once, so the parent reads the step's start line while the child is still
        // running, and a kill cannot drop it from a buffer.
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }, &error);
    return ok ? 0 : 1;
}

} // namespace

class TstSchemaUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(FbStorage::PrepareEmbedded(Root(), &error), qPrintable(error));
    }

    void stepsInOrderKeepRows()
    {
        const TStorageSettings st = Storage(QStringLiteral("steps.fdb"));
        QStringList log;
        QString error;
        QVERIFY2(SchemaUpgrade::Prepare(st, TestSchema(2), [&](const QString &l) { log << l; }, &error), qPrintable(error));
        QCOMPARE(Scalar(st, "SELECT VERSION FROM TEST_VERSION").toInt(), 2);
        QVERIFY2(SchemaUpgrade::Prepare(st, TestSchema(5), [&](const QString &l) { log << l; }, &error), qPrintable(error));
        QCOMPARE(Scalar(st, "SELECT VERSION FROM TEST_VERSION").toInt(), 5);
        QCOMPARE(Scalar(st, "SELECT COUNT(*) FROM ITEMS WHERE CODE = ID * 2 AND NAME = 'item ' || ID").toInt(), 1000);
        QCOMPARE(Scalar(st, "SELECT COUNT(*) FROM NOTES").toInt(), 1000);
        // The callback receives a line per step as it starts.
        QVERIFY(log.join('\n').contains("to version 3: codes filled"));
        // At the latest version a start changes nothing.
        log.clear();
        QVERIFY2(SchemaUpgrade::Prepare(st, TestSchema(5), [&](const QString &l) { log << l; }, &error), qPrintable(error));
        QVERIFY(log.isEmpty());
        // An older program refuses it.
        QVERIFY(!SchemaUpgrade::Prepare(st, TestSchema(3), {}, &error));
        QVERIFY2(error.contains("has schema version 5, newer than this program's 3"), qPrintable(error));
        QCOMPARE(Scalar(st, "SELECT VERSION FROM TEST_VERSION").toInt(), 5);
    }

    // A failing step is rolled back whole; the database stays at the last complete version.
    void failedStepLeavesLastVersion_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("first statement") << "UPDATE NO_SUCH_TABLE SET X = 1\n;;\nUPDATE ITEMS SET CODE = ID * 2";
        QTest::newRow("last statement") << "UPDATE ITEMS SET CODE = ID * 2\n;;\nCREATE TABLE NOTES2 (ID INTEGER)\n;;\n"
                                           "INSERT INTO ITEMS (ID) VALUES (1)";
    }

    void failedStepLeavesLastVersion()
    {
        QFETCH(QString, script);
        // The data tag, spaces turned into dashes, names the file, so each row starts with a new
        // database.
        const TStorageSettings st = Storage(QStringLiteral("failed-%1.fdb").arg(QTest::currentDataTag()).replace(' ', '-'));
        TSchema schema = TestSchema(5);
        // Steps[1] is version 3; version 2 is applied first on its own, so only the replaced step
        // can fail.
        schema.Steps[1].Script = script;
        QString error;
        QVERIFY2(SchemaUpgrade::Prepare(st, TestSchema(2), {}, &error), qPrintable(error));
        QVERIFY(!SchemaUpgrade::Prepare(st, schema, {}, &error));
        QVERIFY2(error.contains("Upgrade step 3 (codes filled)") && error.contains("stays at version 2"), qPrintable(error));
        QCOMPARE(Scalar(st, "SELECT VERSION FROM TEST_VERSION").toInt(), 2);
        // Nothing of the failed step survived: all 1000 codes are still null, and neither the
        // later NOTES nor the step's own NOTES2 exists.
        QCOMPARE(Scalar(st, "SELECT COUNT(*) FROM ITEMS WHERE CODE IS NULL").toInt(), 1000);
        QCOMPARE(Scalar(st, "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN ('NOTES', 'NOTES2')").toInt(), 0);
        // Fixed, the next start goes on from there.
        QVERIFY2(SchemaUpgrade::Prepare(st, TestSchema(5), {}, &error), qPrintable(error));
        QCOMPARE(Scalar(st, "SELECT COUNT(*) FROM ITEMS WHERE CODE = ID * 2").toInt(), 1000);
    }

    void killedInsideAStep()
    {
        const QString name = QStringLiteral("killed.fdb");
        QString error;
        // Version 1 first, so the child's only work is the slow step.
        QVERIFY2(SchemaUpgrade::Prepare(Storage(name), TestSchema(1), {}, &error), qPrintable(error));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("UPGRADE_CHILD", name);
        env.insert("UPGRADE_ROOT", Root());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        // Waits up to 30 s for the child's first line, or for it to stop early.
        QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() != QProcess::Running, 30000);
        QVERIFY(QString::fromLocal8Bit(child.readLine()).contains("to version 2: many rows"));
        // 300 ms later the child must still be running, so the kill lands inside the slow step.
        QTest::qWait(300);
        QCOMPARE(child.state(), QProcess::Running); // still inside the step
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        // The unfinished step does not count: the database still reads version 1.
        QCOMPARE(Scalar(Storage(name), "SELECT VERSION FROM TEST_VERSION").toInt(), 1);

        // The next run carries out the step in full: 400000 new rows, with the original 1000
        // untouched.
        QVERIFY2(SchemaUpgrade::Prepare(Storage(name), SlowSchema(), {}, &error), qPrintable(error));
        QCOMPARE(Scalar(Storage(name), "SELECT VERSION FROM TEST_VERSION").toInt(), 2);
        QCOMPARE(Scalar(Storage(name), "SELECT COUNT(*) FROM ITEMS WHERE NAME = 'many'").toInt(), 400000);
        QCOMPARE(Scalar(Storage(name), "SELECT COUNT(*) FROM ITEMS WHERE NAME = 'item ' || ID").toInt(), 1000);
    }

    void notOfThisSchemaRefused()
    {
        const TStorageSettings st = Storage(QStringLiteral("other.fdb"));
        QString error;
        // A database made outside the schema, without the version table.
        QVERIFY2(FbStorage::CreateDatabase(st, QStringLiteral("CREATE TABLE OTHER (ID INTEGER)"), &error), qPrintable(error));
        QVERIFY(!SchemaUpgrade::Prepare(st, TestSchema(5), {}, &error));
        QVERIFY2(error.contains("is not a test database"), qPrintable(error));
        // The refusal changed nothing: no version table was created.
        QCOMPARE(Scalar(st, "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TEST_VERSION'").toInt(), 0);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The same executable serves as the child: with UPGRADE_CHILD set it prepares the embedded
    // engine on the shared folder and runs only the upgrade, exiting 0 on success, 1 on a failed
    // upgrade and 2 when the engine cannot be prepared.
    if (qEnvironmentVariableIsSet("UPGRADE_CHILD")) {
        QString error;
        if (!FbStorage::PrepareEmbedded(Root(), &error))
            return 2;
        return RunChild(qEnvironmentVariable("UPGRADE_CHILD"));
    }
    TstSchemaUpgrade test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_schemaupgrade.moc"
