// A card read from the test device library to the owner's opened profile in
// a real main window against cs_server on the demo database (library thread,
// iod_host, the engine's thread, the posted event, the card mask,
// CS_IsExists_Card and the profile), against opening the same kind of
// profile directly through OpenOwnerProfile in the same run.
//
//   bench_cardread <install tree Bin/ of the build> <install root holding
//   Data/CARDS.FDB made by cs_server --demo>

#include "BaseFrame.h"
#include "BenchEditor.h"
#include "IodLibrary.h"
#include "MainForm.h"
#include "PeopleInfoFrame.h"
#include "SharedDialogs.h"
#include "cfg_Editor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Times a card read from the test device library until the owner's profile opens in the main
// window, against opening the same kind of profile by calling OpenOwnerProfile, and prints both
// medians and their ratio. main makes the bench user and picks the cards, links the test host and
// library into the root, writes a control FIFO into the device settings, starts cs_server and
// points the config at it. Rounds then alternate between the two ways of opening. At the end the
// server stops and the saved Config.xml is copied back.
constexpr char kBench[] = "bench_cardread";
// User id that BenchUser creates and the log-on answers for; the other benches use their own ids.
constexpr qint32 kBenchUser = 905;
// Samples per method; cards holds twice this many because even rounds read a card and odd rounds
// call OpenOwnerProfile.
constexpr int kRounds = 20;

// True once any frame in the frames list is a people info frame showing this owner; the polling
// loop in main pays this linear scan on every pass.
bool ProfileOpen(qint64 owner)
{
    for (const TFrameItem &item : TFramesList::Instance().Items())
        if (auto *frame = qobject_cast<TFr_PeopleInfoFrame *>(item.Frame.data()))
            if (frame->PeopleID() == owner)
                return true;
    return false;
}

// Writes one command line to the control FIFO. With O_NONBLOCK, open returns fd < 0 at once when
// nothing has the FIFO open for reading, instead of blocking; that and a short write are both
// reported as the library not listening.
void Command(const QString &fifo, const QByteArray &line)
{
    const int fd = open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || write(fd, line.constData(), size_t(line.size())) != line.size())
        BenchFail(kBench, QStringLiteral("The test library does not listen on ") + fifo);
    close(fd);
}

// Arms a 50 ms repeating timer that answers the log-on dialog once it is the active modal widget.
// It is armed before Startup so that it fires inside the dialog's own modal loop.
void AnswerLogOn()
{
    QTimer *t = new QTimer;
    QObject::connect(t, &QTimer::timeout, t, [t] {
        QWidget *d = QApplication::activeModalWidget();
        auto *user = d ? d->findChild<QLineEdit *>(QStringLiteral("UserEdit")) : nullptr;
        auto *password = d ? d->findChild<QLineEdit *>(QStringLiteral("PasswordEdit")) : nullptr;
        auto *ok = d ? d->findChild<QAbstractButton *>(QStringLiteral("OKButton")) : nullptr;
        // Ticks before the dialog exists, or while one of the three named children is missing, do
        // nothing and wait for the next tick.
        if (!user || !password || !ok)
            return;
        user->setText(QString::fromLatin1(kBench));
        password->setText(QStringLiteral("bench"));
        // Deletion is scheduled before the click, so the timer ends together with the answer.
        t->deleteLater();
        ok->click();
    });
    t->start(50);
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is built, because the platform is chosen when it is constructed; the
    // main window then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3)
        BenchFail(kBench, QStringLiteral("usage: bench_cardread <Bin folder of the "
                                         "build> <demo install root>"));
    const QString bin = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    const TStorageSettings storage = BenchStorage(argv[2]);
    const QString root = storage.Root;
    // Rights 1 to 97 without 2, the same set bench_editor builds in BenchRights.
    QList<int> rights;
    for (int r = 1; r <= 97; ++r)
        if (r != 2)
            rights << r;
    QList<QPair<qint64, qint64>> cards; // card, owner
    BenchPrepare(kBench, storage, [&](QSqlDatabase db) {
        // The user is committed in a transaction of its own, before the cards are read.
        db.transaction();
        BenchUser(kBench, db, kBenchUser, rights);
        db.commit();
        // Asks for 2 * kRounds cards (40 with kRounds = 20) that have an owner in division 1.
        // Ordering by code makes every run use the same cards.
        QSqlQuery q = BenchRun(kBench, db,
                               QStringLiteral("SELECT FIRST %1 CARD_CODE, PEOPLE_ID FROM CARDS WHERE "
                                              "PEOPLE_ID > 0 "
                                              "AND DELETED = 0 AND DIVISION_ID = 1 ORDER BY CARD_CODE")
                                   .arg(2 * kRounds));
        while (q.next())
            cards.append({q.value(0).toLongLong(), q.value(1).toLongLong()});
    });
    // With fewer rows, cards.at(i) in the loop would run past the end.
    if (cards.size() < 2 * kRounds)
        BenchFail(kBench, QStringLiteral("The demo database has too few cards"));

    // The library beside the programs of the root, switched on; the configuration
    // as it was is put back.
    QTemporaryDir temp;
    // The copy in temp is the one restored at the end; it lives until temp is destroyed when main
    // returns, which is after the restore.
    const QString config = root + QStringLiteral("Config/Config.xml");
    QFile::copy(config, temp.path() + QStringLiteral("/Config.xml"));
    // Any old file or link is removed first because QFile::link will not replace an existing name;
    // mkpath creates Bin when the root lacks it.
    for (const char *file : {"iod_host", "iod_test.so"}) {
        QFile::remove(root + QStringLiteral("Bin/") + QLatin1String(file));
        QDir().mkpath(root + QStringLiteral("Bin"));
        QFile::link(bin + QLatin1String(file), root + QStringLiteral("Bin/") + QLatin1String(file));
    }
    const QString fifo = temp.path() + QStringLiteral("/control");
    mkfifo(QFile::encodeName(fifo).constData(), 0600);
    QString error;
    // Stores the FIFO path as the Control setting of iod_test, so the library listens on the same
    // FIFO that Command writes to.
    if (!IodWriteSettings(config, QStringLiteral("IO_Devices"), QStringLiteral("iod_test"),
                          {{QStringLiteral("Control"), fifo}}, error))
        BenchFail(kBench, error);

    QProcess server;
    int port = 0;
    // Port 0 lets the server choose a free port; port is filled from the server's listening line,
    // whose prefix is given here.
    if (!StartServerProcess(server, bin + QStringLiteral("cs_server"),
                            {QStringLiteral("--root"), root, QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--listen"), QStringLiteral("127.0.0.1")},
                            QStringLiteral("cs_server listening on 127.0.0.1:"), port, &error))
        BenchFail(kBench, error);
    // Loaded only after IodWriteSettings has written the file, so the config saved below starts
    // from the version that holds the FIFO setting.
    cfg_CardSystem::LoadConfig(config);
    TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
    s.App_Server_Client.Address = QStringLiteral("127.0.0.1");
    s.App_Server_Client.Port = port;
    s.Enabled_IODevices = {QStringLiteral("iod_test.so")};
    s.Auth_Server.Card_Mask = QStringLiteral("=Value");
    if (!cfg_CardSystem::SaveConfig(config, &error))
        BenchFail(kBench, error);

    SetInstallRoot(root);
    MessageBoxSeam::Enable(true);
    double readMs = 0, directMs = 0;
    {
        TMainForm form;
        AnswerLogOn();
        if (!form.Startup())
            BenchFail(kBench, QStringLiteral("The editor did not start"));
        form.show();
        QList<double> reads, direct;
        QElapsedTimer t;
        for (int i = 0; i < 2 * kRounds; ++i) {
            const auto [card, owner] = cards.at(i);
            // The clock starts before the command, so a read's time covers the FIFO write, the
            // device path, the posted event and the profile opening.
            t.start();
            if (i % 2 == 0) {
                Command(fifo, "read " + QByteArray::number(card) + '\n');
                // The posted read is handled only inside this loop. It gives up after 10000 ms and
                // processes events for at most 5 ms per call.
                while (!ProfileOpen(owner) && t.elapsed() < 10000)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                // Checked again because the loop may have ended on the timeout.
                if (!ProfileOpen(owner))
                    BenchFail(kBench, QStringLiteral("The read of card %1 opened nothing").arg(card));
                reads << Ms(t.nsecsElapsed());
            } else {
                // The direct call is synchronous, so one check right after it is enough.
                form.OpenOwnerProfile(1, owner);
                if (!ProfileOpen(owner))
                    BenchFail(kBench, QStringLiteral("The profile of owner %1 did not open").arg(owner));
                direct << Ms(t.nsecsElapsed());
            }
            // All tabs are closed so the next owner opens anew, and processEvents lets the closing
            // finish before the next round's clock starts.
            form.CloseAllProfileTabs();
            QCoreApplication::processEvents();
        }
        readMs = Median(reads);
        directMs = Median(direct);
        // Queued before close, so a question asked while the window closes gets mrYes.
        MessageBoxSeam::QueueAnswer(mrYes);
        form.close();
    }
    server.terminate();
    // Waits up to 15000 ms for the server to exit.
    server.waitForFinished(15000);
    // Removed first because QFile::copy will not overwrite an existing file.
    QFile::remove(config);
    QFile::copy(temp.path() + QStringLiteral("/Config.xml"), config);
    std::printf("card read to the opened profile (median of %d): %.1f ms (goal "
                "under 100 ms)\n",
                kRounds, readMs);
    std::printf("OpenOwnerProfile directly (median of %d):     %.1f ms\n", kRounds, directMs);
    // Prints 0.0 instead of dividing when the direct median is 0.
    std::printf("ratio read / direct: %.2f\n", directMs > 0 ? readMs / directMs : 0.0);
    return 0;
}
