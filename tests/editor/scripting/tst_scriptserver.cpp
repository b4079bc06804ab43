// The scripts' data functions against a real cs_server: GetDataFromSQL goes
// through CS_Get_Data_By_Query and meets the server's limits, GetDatabaseType
// asks the server.

#include "FileList.h"
#include "Log_File.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ScriptFunctions.h"
#include "ServerFixture.h"
#include "SharedUtils.h"

#include <QTemporaryDir>
#include <QTest>

namespace {
// Id of the single test user the fixture creates; the logon below turns it into the run state's
// current user.
constexpr qint32 kTester = 910;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
} // namespace

class TestScriptServer : public QObject
{
    Q_OBJECT
private slots:
    // The order matters: the server must run before the data module connects to its port, and the
    // logon must succeed before its user id is copied into the run state. The script functions use
    // the run state to act as that user.
    void initTestCase()
    {
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("ps_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        QVERIFY2(m_dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId), qPrintable(m_dm.LastError()));
        const TLogonInfo info = m_dm.Broker().LogOn(QStringLiteral("ps_tester"), PasswordDigest(kPassword));
        RunState().CurrentUserID = qint32(info.UserId);
    }

    // Each row holds a script body, the error text the run must stop with (empty means it must
    // succeed) and text the log must contain.
    void dataFunctions_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("lastLog");
        QTest::newRow("a query answers its rows")
            << "v := GetDataFromSQL('SELECT COUNT(*) FROM DIVISIONS');\n  if VarIsNull(v) or VarIsEmpty(v) then RaiseException(0, 'no data');"
            << "" << "!PS \r\nSELECT COUNT(*) FROM DIVISIONS";
        // A refused statement still leaves its SQL in the log, because the expected log line is
        // checked on failure too.
        QTest::newRow("a statement that writes is refused by the server")
            << "v := GetDataFromSQL('DELETE FROM DIVISIONS');" << "Error opening dataset!" << "!PS \r\nDELETE FROM DIVISIONS";
        QTest::newRow("a second statement is refused")
            << "v := GetDataFromSQL('SELECT 1 FROM RDB$DATABASE; DELETE FROM DIVISIONS');" << "Error opening dataset!"
            << "!PS \r\nSELECT 1 FROM RDB$DATABASE; DELETE FROM DIVISIONS";
        QTest::newRow("database type") << "n := GetDatabaseType(s);\n  if (n <> 1) or (s <> 'Firebird 2 dialect 3') then RaiseException(0, s);"
                                       << "" << "!PS GetDatabaseType: [1] Firebird 2 dialect 3";
    }

    // Each row gets its own log, named after the data tag with spaces turned into underscores, so
    // "database type" writes database_type.log in the temporary directory.
    void dataFunctions()
    {
        QFETCH(QString, body);
        QFETCH(QString, error);
        QFETCH(QString, lastLog);
        const QString logPath = m_dir.filePath(QStringLiteral("%1.log").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
        TLogFile log(logPath, 1024, 1, TLogFile::SingleFile, 1, false);
        TFileList files(&log);
        ps::TPsScript s;
        RegisterScriptFunctions(s, OperationScript, &log, &files, &m_dm);
        QVERIFY2(s.Compile(QStringLiteral("var v: Variant; s: string; n: Integer;\nbegin\n  %1\nend.").arg(body)),
                 qPrintable(s.Messages().empty() ? QString() : s.Messages()[0].Text));
        const bool ok = s.Execute();
        // A run is expected to succeed exactly when the row gives no error text.
        QCOMPARE(ok, error.isEmpty());
        if (!ok) {
            QCOMPARE(s.LastError().Text, error);
            QCOMPARE(s.LastError().Line, 3);
        }
        // The log is read while the TLogFile is still in scope, so whatever was written during the
        // run must already be in the file.
        QFile f(logPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY2(text.contains(lastLog), qPrintable(text));
        // The connection is still good for the next call.
        QString name;
        // After a refused statement the same data module must still answer; 0 is the result this
        // check expects from its GetDatabaseType.
        QCOMPARE(m_dm.GetDatabaseType(name), 0);
    }

private:
    // One server and one data module serve every row; m_dir holds each row's log file.
    TServerFixture m_server;
    TParentDM m_dm;
    QTemporaryDir m_dir;
};

// Qt runs the private slots in declaration order, so initTestCase connects before any row of
// dataFunctions.
QTEST_MAIN(TestScriptServer)
#include "tst_scriptserver.moc"
