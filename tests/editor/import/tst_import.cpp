// Transactions import on a real window against cs_server: a template's
// script over a text file, the preview it gives, the import that posts the
// ticked rows with their source lines, and no row posted twice whatever is
// pressed again; malformed lines, another encoding and a lost connection.

#include "EImportUnit.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "Windows1251.h"

#include <QAction>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Local IDs of the two test users that initTestCase creates.
constexpr qint32 kImporter = 951, kViewer = 952;
constexpr char kPassword[] = "Popcorn1";
// Class identifier passed to ConnectToAppServer on every connection, including the reconnect after
// a restart.
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");

// account;sum;remark
const char kScript[] = "var s, acc, sum: string; p: Integer;\n"
                       "begin\n"
                       "  GetDataFromLine(s);\n"
                       "  p := Pos(';', s);\n"
                       "  acc := Copy(s, 1, p - 1);\n"
                       "  s := Copy(s, p + 1, Length(s));\n"
                       "  p := Pos(';', s);\n"
                       "  sum := Copy(s, 1, p - 1);\n"
                       "  SetDataToTransaction(StrToInt64(acc), StrToFloat(sum), Copy(s, p + 1, Length(s)));\n"
                       "end.";

// Takes every box the seam has recorded since the last take, so calling it also empties the seam.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Builds the import's closing message. Summary(3, 2) gives a total of 3, with 2 successful and 1
// unsuccessful.
QString Summary(int ticked, int ok)
{
    return QStringLiteral("Total amount of transactions: %1\r  successfully completed: %2\r  unsuccessfully completed: %3")
        .arg(ticked)
        .arg(ok)
        .arg(ticked - ok);
}

// The importer's rights: all of AllRightsButViewOnly except 41.
QList<int> AllRights()
{
    QList<int> r = AllRightsButViewOnly();
    r.removeAll(41);
    return r;
}

} // namespace

class TstImport : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // The data module the import form works through; Connect replaces it whenever the test
    // switches users.
    std::unique_ptr<TParentDM> m_dm;
    QTemporaryDir m_dir;
    qint64 m_accountA = 0, m_accountB = 0;

    // Drops the old data module before building the new one, connects, and logs on through the
    // broker. It then sets the user, division 1 and the rights by hand, with auto-save off, and
    // opens the dictionaries last, once the session and run state exist. It returns false only
    // when the connection fails; the result of the log-on is not checked.
    bool Connect(const QString &user, qint32 id)
    {
        m_dm.reset();
        m_dm = std::make_unique<TParentDM>();
        if (!m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId))
            return false;
        m_dm->Broker().LogOn(user, PasswordDigest(kPassword));
        RunState().RightsSet.clear();
        RunState().CurrentUserID = id;
        RunState().DivisionID = 1;
        RunState().AutoSaveChanges = false;
        m_dm->OpenDictionaries();
        return true;
    }

    // If the file cannot be opened the path is still returned, and it is the later LoadSource call
    // that fails.
    QString File(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        return path;
    }

    // Counts transactions that carry a source line; tests compare this count before and after an
    // import to learn what it posted.
    qint64 Postings() { return m_server.Scalar("SELECT COUNT(*) FROM TRANSACTIONS WHERE SOURCE_LINE IS NOT NULL").toLongLong(); }

    // A saved template with the script, current in the form.
    void NewTemplate(TEImportForm &form, const QString &name)
    {
        form.AddRecordA->trigger();
        form.MasterCDS.FieldByName("NAME")->SetValue(name);
        // The script splits each line at its first two semicolons: "123;10.50;Кинобар" gives
        // account 123, sum 10.50 and remark "Кинобар". A line with no ';' leaves the account text
        // empty, so StrToInt64 fails on it.
        form.ScriptMemo->setPlainText(QString::fromLatin1(kScript));
        form.SaveChangesA->trigger();
        // Saving a template must show no message at all.
        QCOMPARE(ShownTexts(), QStringList{});
        // The script is stored on the server exactly as typed.
        QCOMPARE(m_server.Scalar("SELECT PASCAL_SCRIPT FROM IMPORTS WHERE NAME = ?", {name}).toString(),
                 QString::fromLatin1(kScript));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_server.Start({TTestUser{kImporter, "imp_user", kPassword, AllRights()},
                                 TTestUser{kViewer, "imp_viewer", kPassword, {1, 40, 41}}}),
                 qPrintable(m_server.Error()));
        MessageBoxSeam::Enable(true);
        // Picks the two lowest-numbered accounts that are active, unblocked and not deleted, of
        // account class 1, and owned by people in division 1, the division Connect sets. LIST
        // returns their IDs joined by commas.
        const QString accounts = m_server
                                     .Scalar("SELECT LIST(PEOPLE_ACCOUNT_ID) FROM (SELECT FIRST 2 A.PEOPLE_ACCOUNT_ID "
                                             "FROM PEOPLE_ACCOUNTS A JOIN ACCOUNT_TYPES T ON T.ACCOUNT_TYPE_ID = "
                                             "A.ACCOUNT_TYPE_ID JOIN PEOPLE P ON P.PEOPLE_ID = A.PEOPLE_ID WHERE "
                                             "T.ACCOUNT_CLASS = 1 AND T.IS_ACTIVE = 1 AND A.BLOCKED = 0 AND A.DELETED = "
                                             "0 AND P.DIVISION_ID = 1 ORDER BY A.PEOPLE_ACCOUNT_ID)")
                                     .toString();
        const QStringList keys = accounts.split(QLatin1Char(','));
        QCOMPARE(keys.size(), 2);
        m_accountA = keys[0].toLongLong();
        m_accountB = keys[1].toLongLong();
        QVERIFY(Connect(QStringLiteral("imp_user"), kImporter));
    }

    // Drains leftover boxes, so one test's messages are never read by the next.
    void cleanup() { ShownTexts(); }

    // Preview and post; "Import" again and the same file again post nothing new.
    void previewAndPost()
    {
        TEImportForm form;
        form.show();
        NewTemplate(form, QStringLiteral("Bar receipts"));
        QVERIFY(form.GenerateA->isEnabled());
        // Five lines: accounts A and B, an account that does not exist, a line the script cannot
        // read, and a repeat of the first line.
        const QByteArray text = QStringLiteral("%1;10.50;Кинобар\n%2;250;Билеты\r\n999999999;5;Нет такого счёта\n"
                                               "garbage line\n%1;10.50;Кинобар\n")
                                    .arg(m_accountA)
                                    .arg(m_accountB)
                                    .toUtf8();
        QVERIFY(form.LoadSource(File("bar.txt", text)));
        QCOMPARE(form.SourceLineCount(), 5);
        // Four rows, one for every line except the unreadable fourth.
        QCOMPARE(form.GenerateData(), 4);
        // The line the script could not read is named and makes no row.
        QCOMPARE(form.FailedLines(), QList<int>{4});
        const QStringList warned = ShownTexts();
        QCOMPARE(warned.size(), 1);
        // A single warning names the failed line.
        QVERIFY2(warned.first().contains("(lines 4)"), qPrintable(warned.first()));
        TClientDataSet &p = form.PreviewCDS;
        QCOMPARE(p.RecordCount(), 4);
        p.First();
        QCOMPARE(p.FieldValue("Import").toInt(), 1);
        QCOMPARE(p.FieldValue("Sum").toDouble(), 10.5);
        QCOMPARE(p.FieldValue("Remarks").toString(), QStringLiteral("Кинобар"));
        QVERIFY(!p.FieldValue("AccountNumber").toString().isEmpty());
        // DopInfo holds the source line's bytes as they were read, without the line ending.
        QCOMPARE(p.FieldValue("DopInfo").toByteArray(), QStringLiteral("%1;10.50;Кинобар").arg(m_accountA).toUtf8());
        p.SetRecNo(3);
        QCOMPARE(p.FieldValue("Account_ID").toLongLong(), 999999999LL);
        QCOMPARE(p.FieldValue("Import").toInt(), 0); // no such account: not ticked

        const qint64 before = Postings();
        const double balanceA = m_server.Scalar("SELECT BALANCE FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {m_accountA}).toDouble();
        int ticked = -1, ok = -1;
        form.ImportRows(&ticked, &ok);
        QCOMPARE(ShownTexts(), QStringList{Summary(3, 3)});
        QCOMPARE(Postings(), before + 3);
        QCOMPARE(m_server.Scalar("SELECT BALANCE FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {m_accountA}).toDouble(),
                 balanceA + 21.0);
        QCOMPARE(m_server
                     .Scalar("SELECT FIRST 1 CAST(SOURCE_LINE AS VARCHAR(200) CHARACTER SET OCTETS) FROM TRANSACTIONS "
                             "WHERE ACCOUNT_ID = ? AND SOURCE_LINE IS NOT NULL ORDER BY TRANSACTION_ID DESC",
                             {m_accountB})
                     .toByteArray(),
                 QStringLiteral("%1;250;Билеты").arg(m_accountB).toUtf8());

        // Pressed again: nothing is sent.
        form.ImportRows(&ticked, &ok);
        // Rows already posted are no longer ticked, so the import counts 0 of 0 and sends nothing.
        QCOMPARE(ShownTexts(), QStringList{Summary(0, 0)});
        QCOMPARE(Postings(), before + 3);

        // The same file generated again beside the posted rows: the server knows the rows.
        MessageBoxSeam::QueueAnswer(mrNo);
        QCOMPARE(form.GenerateData(), 4);
        QCOMPARE(ShownTexts().first(), QStringLiteral("The preview already holds 4 rows.\r\rClear them before the data are generated?"));
        QCOMPARE(p.RecordCount(), 8);
        form.ImportRows(&ticked, &ok);
        // The three new ticked rows are reported as successful, yet neither the posting count nor
        // the balance moves.
        QCOMPARE(ShownTexts(), QStringList{Summary(3, 3)});
        QCOMPARE(Postings(), before + 3);
        QCOMPARE(m_server.Scalar("SELECT BALANCE FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {m_accountA}).toDouble(),
                 balanceA + 21.0);

        // Cancel leaves the preview as it is.
        MessageBoxSeam::QueueAnswer(mrCancel);
        // Cancel generates nothing and returns 0.
        QCOMPARE(form.GenerateData(), 0);
        QCOMPARE(p.RecordCount(), 8);
    }

    // A refused row counts as unsuccessful; a lost connection stops the run,
    // says so, and a later run posts only what was not posted.
    void refusalsAndLostConnection()
    {
        TEImportForm form;
        form.show();
        NewTemplate(form, QStringLiteral("Refunds"));
        const QByteArray text = QStringLiteral("%1;0;Нулевая сумма\n%1;1.25;Первый\n%2;2.50;Второй\n")
                                    .arg(m_accountA)
                                    .arg(m_accountB)
                                    .toUtf8();
        QVERIFY(form.LoadSource(File("refunds.txt", text)));
        QCOMPARE(form.GenerateData(), 3);
        const qint64 before = Postings();
        // The zero-sum row is refused and its reason is written into the preview's Result; the
        // other two rows are posted.
        form.ImportRows();
        TClientDataSet &p = form.PreviewCDS;
        p.SetRecNo(2);
        QCOMPARE(ShownTexts(), QStringList{Summary(3, 2)});
        p.First();
        QCOMPARE(p.FieldValue("Posted").toInt(), 0);
        QCOMPARE(p.FieldValue("Result").toString(), QStringLiteral("The operation sum must be at least 0.01"));
        QCOMPARE(Postings(), before + 2);

        // A second file; the connection goes before it is imported.
        QVERIFY(form.LoadSource(File("more.txt", QStringLiteral("%1;3;Третий\n%2;4;Четвёртый\n").arg(m_accountA).arg(m_accountB).toUtf8())));
        // "Yes" clears the preview, so it holds only the two new rows.
        MessageBoxSeam::QueueAnswer(mrYes);
        QCOMPARE(form.GenerateData(), 2);
        // Takes the clearing question, so the next take holds only the import's boxes.
        ShownTexts();
        // Stopping the server before the import makes the first send fail.
        m_server.Stop();
        form.ImportRows();
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 2);
        // The run stopped at its first row: one row counted and none successful, while the second
        // row was not counted at all.
        QCOMPARE(shown[0], Summary(1, 0));
        QVERIFY2(shown[1].startsWith("The import stopped: "), qPrintable(shown[1]));
        QVERIFY(m_server.Restart());
        // Nothing from the failed run reached the server.
        QCOMPARE(Postings(), before + 2);
        // The same data module reconnects and logs on again; the preview still holds both unposted
        // rows, and this time both are posted.
        QVERIFY(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId));
        m_dm->Broker().LogOn(QStringLiteral("imp_user"), PasswordDigest(kPassword));
        form.ImportRows();
        QCOMPARE(ShownTexts(), QStringList{Summary(2, 2)});
        QCOMPARE(Postings(), before + 4);
    }

    // A file in Windows-1251 reads as its Cyrillic text; a binary file is refused
    // and the loaded lines stay.
    void encodings()
    {
        TEImportForm form;
        form.show();
        NewTemplate(form, QStringLiteral("Legacy"));
        // The text is stored as Windows-1251 bytes, not UTF-8.
        const QByteArray legacy = Platform::EncodeWindows1251(QStringLiteral("%1;7;Попкорн\n").arg(m_accountA), false);
        QVERIFY(form.LoadSource(File("legacy.txt", legacy)));
        // The memo shows the decoded Cyrillic text, without the trailing line feed.
        QCOMPARE(form.SourceMemo->toPlainText(), QStringLiteral("%1;7;Попкорн").arg(m_accountA));
        QCOMPARE(form.GenerateData(), 1);
        QCOMPARE(form.PreviewCDS.FieldValue("Remarks").toString(), QStringLiteral("Попкорн"));
        // DopInfo keeps the file's own bytes, the legacy encoding minus its final line feed, not a
        // UTF-8 copy.
        QCOMPARE(form.PreviewCDS.FieldValue("DopInfo").toByteArray(), legacy.chopped(1));
        // Bytes that are not text, including NULs, are refused.
        QVERIFY(!form.LoadSource(File("image.txt", QByteArray("\x89PNG\r\n\x1a\n\0\0\0", 11))));
        QCOMPARE(ShownTexts().size(), 1);
        // The refused file leaves the one line loaded before it in place.
        QCOMPARE(form.SourceLineCount(), 1);
    }

    // Without the run right the commands stay off; the templates are read-only for 0041.
    void rights()
    {
        // The viewer holds only rights 1, 40 and 41; with them the form keeps generating and
        // importing off.
        QVERIFY(Connect(QStringLiteral("imp_viewer"), kViewer));
        {
            TEImportForm form;
            form.show();
            QVERIFY(!form.GenerateA->isEnabled());
            QVERIFY(!form.ImportA->isEnabled());
            QVERIFY(form.ScriptMemo->isReadOnly());
            // With the command off, generating returns no rows.
            QCOMPARE(form.GenerateData(), 0);
        }
        // Reconnects as the importer, so the shared data module is back in its usual state.
        QVERIFY(Connect(QStringLiteral("imp_user"), kImporter));
    }
};

QTEST_MAIN(TstImport)
#include "tst_import.moc"
