#pragma once
// What the benches of the editor's classes against a cs_server process share:
// the install root of the command line, the bench's own user made on the
// database before the server starts, and the data module logged on as it.

#include "AppServerModule.h"
#include "BenchDirect.h"
#include "FbStorage.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ServerProcess.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QFileInfo>
#include <QProcess>

// The install root named on the command line, absolute, with a trailing '/'
// (the engine's temporary files go below it).
inline TStorageSettings BenchStorage(const char *root)
{
    TStorageSettings storage;
    storage.Root = QFileInfo(QString::fromLocal8Bit(root)).absoluteFilePath();
    if (!storage.Root.endsWith(QLatin1Char('/')))
        storage.Root += QLatin1Char('/');
    return storage;
}

// The bench's user (password "bench") with these rights, made anew in the
// caller's transaction.
inline void BenchUser(const char *bench, QSqlDatabase db, qint32 id, const QList<int> &rights)
{
    BenchRun(bench, db, QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = ?"), {id});
    BenchRun(bench, db, QStringLiteral("DELETE FROM USER_SECRETS WHERE USER_ID = ?"), {id});
    BenchRun(bench, db, QStringLiteral("DELETE FROM USERS WHERE USER_ID = ?"), {id});
    BenchRun(bench, db,
             QStringLiteral("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                            "VALUES (?, ?, 'bench', 0, 8, 0)"),
             {id, QString::fromLatin1(bench)});
    BenchRun(bench, db, QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (?, ?)"),
             {id, TAppServerModule::HashDigest(PasswordDigest(QStringLiteral("bench")))});
    for (int r : rights)
        BenchRun(bench, db, QStringLiteral("INSERT INTO USER_RIGHTS VALUES (?, ?)"), {id, TRunState::RightKey(r)});
}

// Runs prepare(db) on a connection of its own, closed again before the server
// starts, so that the editor's figures are measured without it.
template <class F> void BenchPrepare(const char *bench, const TStorageSettings &storage, F prepare)
{
    QString error;
    {
        QSqlDatabase db;
        if (!FbStorage::PrepareEmbedded(storage.Root, &error) ||
            !FbStorage::OpenConnection(storage, QStringLiteral("setup"), db, &error))
            BenchFail(bench, error);
        prepare(db);
        db.close();
    }
    FbStorage::CloseConnection(QStringLiteral("setup"));
}

// cs_server of the root on a free loopback port, and the data module logged
// on as the bench's user, whose rights the run state holds.
inline void BenchConnect(const char *bench, QProcess &server, const char *program, const TStorageSettings &storage,
                         TParentDM &dm, qint32 userId, const QList<int> &rights)
{
    QString error;
    int port = 0;
    if (!StartServerProcess(server, QString::fromLocal8Bit(program),
                            {QStringLiteral("--root"), storage.Root, QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
                            QStringLiteral("cs_server listening on"), port, &error))
        BenchFail(bench, error);
    if (!dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), port, QString::fromLatin1(kCardAppServerGuid)))
        BenchFail(bench, dm.LastError());
    dm.Broker().LogOn(QString::fromLatin1(bench), PasswordDigest(QStringLiteral("bench")));
    TRunState &run = RunState();
    run.RightsSet.clear();
    for (int r : rights)
        run.RightsSet.insert(TRunState::RightKey(r), true);
    run.DivisionID = 1;
    run.CurrentUserID = userId;
    dm.OpenDictionaries();
}
