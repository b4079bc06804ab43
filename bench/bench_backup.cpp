// Backup and restore through cs_server against gbak run directly on the same
// database in the same run, and an upgrade step adding an indexed column.
// Usage: bench_backup DEMO_ROOT (a root holding Data/CARDS.FDB; left unchanged).

#include "CardSchema.h"
#include "FbStorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

double Timed(const QString &program, const QStringList &args)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        std::fprintf(stderr, "bench_backup: %s failed\n", qPrintable(program));
        std::exit(1);
    }
    return t.elapsed() / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_backup DEMO_ROOT\n");
        return 2;
    }
    const QString demo = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + QLatin1Char('/');
    const QString server = QCoreApplication::applicationDirPath() + QStringLiteral("/../dist/Bin/cs_server");
    QTemporaryDir work(demo + QStringLiteral("bench-backup-XXXXXX"));
    const QString w = work.path() + QLatin1Char('/');
    // The same root for every run, so gbak and cs_server share the engine's private folder.
    QString error;
    if (!FbStorage::PrepareEmbedded(demo, &error)) {
        std::fprintf(stderr, "bench_backup: %s\n", qPrintable(error));
        return 1;
    }
    const QString db = demo + QStringLiteral("Data/CARDS.FDB");
    const QString gbak = QStringLiteral("/usr/bin/gbak");
    std::printf("database %s, %.0f MB\n", qPrintable(db), QFileInfo(db).size() / 1048576.0);

    const double directBackup = Timed(gbak, {"-b", "-g", db, w + "direct.fbk", "-user", "SYSDBA"});
    const double ourBackup = Timed(server, {"--root", demo, "--backup", w + "ours.fbk"});
    std::printf("backup:  gbak %.2f s, cs_server --backup %.2f s, ratio %.2f\n", directBackup, ourBackup, ourBackup / directBackup);

    QDir().mkpath(w + "restored/Data");
    const double directRestore = Timed(gbak, {"-c", w + "direct.fbk", w + "direct.fdb", "-user", "SYSDBA"});
    const double ourRestore = Timed(server, {"--root", w + "restored", "--restore", w + "ours.fbk"});
    std::printf("restore: gbak %.2f s, cs_server --restore %.2f s, ratio %.2f\n", directRestore, ourRestore, ourRestore / directRestore);

    // One step adding an indexed column to the owners, on the restored copy.
    TSchema schema = CardSchema::Definition();
    schema.Steps << TSchemaStep{schema.Latest() + 1, QStringLiteral("owners get an indexed column"),
                                QStringLiteral("ALTER TABLE PEOPLE ADD BENCH_CODE INTEGER\n;;\n"
                                               "CREATE INDEX PEOPLE_BENCH_CODE ON PEOPLE (BENCH_CODE)")};
    TStorageSettings st;
    st.Root = demo;
    st.DatabaseName = w + "direct.fdb";
    QElapsedTimer t;
    t.start();
    if (!SchemaUpgrade::Upgrade(st, schema, {}, &error)) {
        std::fprintf(stderr, "bench_backup: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("upgrade step adding an indexed column to PEOPLE: %.2f s\n", t.elapsed() / 1000.0);
    return 0;
}
