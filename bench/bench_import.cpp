// Transactions import against cs_server on the demo database: a file of
// transaction lines read, previewed through a template's script and posted
// by the import window, against the same postings made directly through the
// server method (with the same source lines attached) in the same run.
//
//   bench_import <cs_server program> <install root holding Data/CARDS.FDB made by cs_server --demo> [lines]

#include "AppServerModule.h"
#include "BenchDirect.h"
#include "EImportUnit.h"
#include "FbStorage.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ServerProcess.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// The bench's own user: Prepare deletes and recreates it on every run, and main makes it the
// current user before logging on.
constexpr qint32 kBenchUser = 904;
// Key of the import template. Prepare writes it with UPDATE OR INSERT MATCHING, so repeated runs
// overwrite the one row, and main finds the template in the form's list by this key.
constexpr qint64 kTemplate = 9'650'001;
// Accounts the lines are spread over. Line i posts to accounts[i % 1000], so the default 100,000
// lines give each account 100 postings.
constexpr int kAccounts = 1000;

// The template's script cuts a line at its first two semicolons. For example, "42;3.25;x" gives
// account "42", sum "3.25" and the remainder "x" as the transaction text.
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

// Runs in one transaction committed at the end. It resets the user, its secret and its rights,
// writes the template, and returns the first kAccounts live, unblocked accounts of the division
// stored in the global DIVISION ID parameter.
QList<qint64> Prepare(QSqlDatabase db)
{
    db.transaction();
    // Rows that refer to the user are deleted before the user row itself, so a rerun starts from
    // nothing.
    BenchRun("bench_import", db, QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = ?"), {kBenchUser});
    BenchRun("bench_import", db, QStringLiteral("DELETE FROM USER_SECRETS WHERE USER_ID = ?"), {kBenchUser});
    BenchRun("bench_import", db, QStringLiteral("DELETE FROM USERS WHERE USER_ID = ?"), {kBenchUser});
    BenchRun("bench_import", db,
             QStringLiteral("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                            "VALUES (?, 'bench_import', 'bench', 0, 8, 0)"),
             {kBenchUser});
    // The stored secret is HashDigest of PasswordDigest("bench"). The later LogOn sends
    // PasswordDigest of the same word.
    BenchRun("bench_import", db, QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)"),
             {kBenchUser, TAppServerModule::HashDigest(PasswordDigest(QStringLiteral("bench")))});
    // Rights are stored as names padded to four digits, so 28 becomes CARD_SYSTEM_0028.
    for (int r : {1, 28, 33, 40, 42, 52, 53, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91})
        BenchRun("bench_import", db, QStringLiteral("INSERT INTO USER_RIGHTS VALUES (?, ?)"),
                 {kBenchUser, QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))});
    BenchRun("bench_import", db,
             QStringLiteral("UPDATE OR INSERT INTO IMPORTS (IMPORT_ID, NAME, PASCAL_SCRIPT, DELETED) VALUES (?, "
                            "'Bench import', ?, 0) MATCHING (IMPORT_ID)"),
             {kTemplate, QString::fromLatin1(kScript)});
    // The ORDER BY with FIRST picks the same accounts on every run of the same database.
    QSqlQuery q = BenchRun("bench_import", db,
                           QStringLiteral("SELECT FIRST %1 A.PEOPLE_ACCOUNT_ID FROM PEOPLE_ACCOUNTS A JOIN PEOPLE P ON "
                                          "P.PEOPLE_ID = A.PEOPLE_ID WHERE A.DELETED = 0 AND A.BLOCKED = 0 AND "
                                          "P.DIVISION_ID = (SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = "
                                          "'GLOBAL' AND PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL) ORDER BY "
                                          "A.PEOPLE_ACCOUNT_ID")
                               .arg(kAccounts));
    QList<qint64> accounts;
    while (q.next())
        accounts << q.value(0).toLongLong();
    // Fails with fewer accounts than kAccounts, since the lines index into this list.
    if (accounts.size() < kAccounts)
        BenchFail("bench_import", QStringLiteral("the demo database has only %1 usable accounts").arg(accounts.size()));
    if (!db.commit())
        BenchFail("bench_import", db.lastError().text());
    return accounts;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_import <cs_server program> <root with a demo database> [lines]\n");
        return 2;
    }
    // atoi returns 0 for text that is not a number, and std::max raises that to one line. Without
    // a third argument the bench uses 100,000 lines.
    const int lines = argc > 3 ? std::max(1, atoi(argv[3])) : 100000;
    TStorageSettings storage;
    storage.Root = QString::fromLocal8Bit(argv[2]);
    // Root is used as a directory prefix, so it must end in a slash.
    if (!storage.Root.endsWith(QLatin1Char('/')))
        storage.Root += QLatin1Char('/');
    QString error;
    QList<qint64> accounts;
    {
        QSqlDatabase db;
        if (!FbStorage::PrepareEmbedded(storage.Root, &error)
            || !FbStorage::OpenConnection(storage, QStringLiteral("setup"), db, &error))
            BenchFail("bench_import", error);
        accounts = Prepare(db);
        db.close();
    }
    // The setup connection is closed before cs_server is started on the same root.
    FbStorage::CloseConnection(QStringLiteral("setup"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("receipts.txt"));
    QList<QByteArray> direct;
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            BenchFail("bench_import", f.errorString());
        // The millisecond stamp makes each run's transaction texts differ from earlier runs.
        const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
        for (int i = 0; i < lines; ++i) {
            // For example, with i = 9 the line uses accounts[9] and sum 1 + 9 % 7 = 3, giving
            // "3.25", and the text ends with the stamp and "-9".
            const QByteArray line = QStringLiteral("%1;%2.25;Чек %3-%4")
                                        .arg(accounts[i % accounts.size()])
                                        .arg(1 + i % 7)
                                        .arg(stamp)
                                        .arg(i)
                                        .toUtf8();
            f.write(line + '\n');
            // The same bytes written to the file are kept, so the direct postings attach exactly
            // the lines the import reads.
            direct << line;
        }
    }

    QProcess server;
    int port = 0;
    if (!StartServerProcess(server, QString::fromLocal8Bit(argv[1]),
                            {QStringLiteral("--root"), storage.Root, QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
                            QStringLiteral("cs_server listening on"), port, &error))
        BenchFail("bench_import", error);
    TParentDM dm;
    if (!dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), port, QString::fromLatin1(kCardAppServerGuid)))
        BenchFail("bench_import", dm.LastError());
    dm.Broker().LogOn(QStringLiteral("bench_import"), PasswordDigest(QStringLiteral("bench")));
    RunState().CurrentUserID = kBenchUser;
    RunState().DivisionID = 1;
    RunState().AutoSaveChanges = false;
    dm.OpenDictionaries();
    // Message boxes go through the seam. On a preview failure, TakeShown supplies the first shown
    // message's text.
    MessageBoxSeam::Enable(true);

    // The yardstick: every line posted directly, with its line attached.
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < lines; ++i) {
        // The fields are account, sum and text. The details carry a flag, the line's byte length
        // and the line itself, as the attached source line.
        const QList<QByteArray> parts = direct[i].split(';');
        QString text;
        const QVariantList details{true, qint64(direct[i].size()), direct[i]};
        if (!dm.CS_Add_Manual_Transaction(parts[0].toLongLong(), kBenchUser, 2, QString::fromUtf8(parts[2]), details,
                                          parts[1].toDouble(), text))
            BenchFail("bench_import", QStringLiteral("a direct posting was refused: ") + text);
    }
    // Only the direct postings are timed here; the import window is built after this.
    const double directMs = Ms(t.nsecsElapsed());

    TEImportForm form;
    form.show();
    if (!form.MasterCDS.Locate(QStringLiteral("IMPORT_ID"), kTemplate))
        BenchFail("bench_import", QStringLiteral("the bench template is not in the list"));
    form.RecordStateChanged(true, false);
    t.restart();
    // Both steps must succeed, and GenerateData must report one preview row per line. value(0)
    // gives an empty message when none was shown.
    if (!form.LoadSource(path) || form.GenerateData() != lines)
        BenchFail("bench_import", QStringLiteral("the preview does not hold every line: ")
                                      + MessageBoxSeam::TakeShown().value(0).Text);
    const double previewMs = Ms(t.nsecsElapsed());
    t.restart();
    int ticked = 0, ok = 0;
    // ImportRows reports how many rows were ticked and how many posted. Both must equal the line
    // count.
    form.ImportRows(&ticked, &ok);
    const double postMs = Ms(t.nsecsElapsed());
    if (ticked != lines || ok != lines)
        BenchFail("bench_import", QStringLiteral("posted %1 of %2").arg(ok).arg(lines));
    // The ratio is preview plus post over direct. For example, 3,000 + 6,000 ms against 4,000 ms
    // gives 2.25x.
    std::printf("import of %d lines: preview %.0f ms + post %.0f ms = %.0f ms; direct postings %.0f ms; ratio %.2fx "
                "(goal <= 3x)\n",
                lines, previewMs, postMs, previewMs + postMs, directMs, (previewMs + postMs) / directMs);
    StopServerProcess(server);
    return 0;
}
