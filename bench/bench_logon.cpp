// cs_server under load from outside: 50 clients logging on at once (latency
// percentiles against one log-on alone, measured in the same run), and the
// server's memory and threads holding 1,000 idle connections that never log
// on (against the same server idle).
//
//   bench_logon <path of cs_server>

#include "RemoteConnection.h"
#include "RemoteTypes.h"
#include "ServerProcess.h"
#include "SharedUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Seeds a demo database in a temporary directory with cs_server --demo, reads the admin password
// from its output and starts the server with connection limits above the load. It times one log-on
// alone as the baseline. Then 50 threads, released together by a barrier, each time one
// connect-and-log-on into their own slot, and the run reports nearest-rank percentiles. Snapshots
// of the server's /proc status, taken before and after opening 1,000 raw sockets that never log
// on, give the growth in memory and threads.
struct TProcStatus
{
    // Resident set size in KiB, as the VmRSS line gives it; 0 when the file or line is missing.
    qint64 RssKiB = 0;
    int Threads = 0;
};

// Reads /proc/<pid>/status. A line such as "VmRSS:   12345 kB" yields 12345 once the six-character
// label, the blanks and the unit are cut off.
TProcStatus Status(qint64 pid)
{
    TProcStatus s;
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return s;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            s.RssKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        else if (line.startsWith("Threads:"))
            s.Threads = line.mid(8).trimmed().toInt();
    }
    return s;
}

// The time covers both opening the socket and logging on, in milliseconds.
double LogOnMs(int port, const QString &password)
{
    TRemoteConnection c;
    QElapsedTimer t;
    t.start();
    c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), port);
    c.LogOn(QStringLiteral("admin"), PasswordDigest(password));
    return t.nsecsElapsed() / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's order alone, then picks the nearest
// rank. With 50 values, p = 0.95 gives index 47 (0.95 * 49 + 0.5 = 47.05), p = 0.5 gives 25 and p
// = 1.0 gives the maximum at 49.
double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_logon <path of cs_server>\n");
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    // 1,000 sockets of our own, too.
    struct rlimit rl{};
    // Raises the soft open-file limit to the hard limit so this process can hold the 1,000 idle
    // sockets plus the clients. A failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    QTemporaryDir dir;
    const QString root = dir.path() + QLatin1Char('/');
    QProcess demo;
    // Demo generation runs to completion first, with a wait of up to five minutes. The password is
    // then taken from the first "admin <word>" in its output.
    demo.start(program, {QStringLiteral("--root"), root, QStringLiteral("--demo"), QStringLiteral("100")});
    demo.waitForFinished(300000);
    const QString printed = QString::fromLocal8Bit(demo.readAllStandardOutput());
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("admin\\s+(\\S+)")).match(printed);
    if (!m.hasMatch())
        qFatal("no demo password: %s", qPrintable(printed + demo.readAllStandardError()));
    const QString password = m.captured(1);

    QProcess server;
    EndWithTest(server);
    int port = 0;
    QString error;
    // Limits of 1,200 connections, overall and per address, leave room for 1,000 idle sockets from
    // one address plus the log-ons.
    if (!StartServerProcess(server, program,
                            {QStringLiteral("--root"), root, QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--max-connections"), QStringLiteral("1200"), QStringLiteral("--max-per-address"),
                             QStringLiteral("1200")},
                            QStringLiteral("cs_server listening on"), port, &error))
        qFatal("%s", qPrintable(error));
    const qint64 pid = server.processId();

    // One log-on alone: the baseline (best of five, the first warms the engine).
    double alone = 1e18;
    // The minimum of five runs is the baseline, so the first, warming run does not count against
    // it.
    for (int i = 0; i < 5; ++i)
        alone = std::min(alone, LogOnMs(port, password));

    constexpr int kClients = 50;
    std::vector<double> times(kClients);
    {
        // The barrier releases all 50 threads at once. Each thread writes only its own slot of
        // times, so no lock is needed.
        std::barrier start(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                start.arrive_and_wait();
                times[size_t(i)] = LogOnMs(port, password);
            });
        for (std::thread &t : clients)
            t.join();
    }
    const double p50 = Percentile(times, 0.5), p95 = Percentile(times, 0.95), worst = Percentile(times, 1.0);
    std::printf("50 concurrent log-ons: p50 %.0f ms, p95 %.0f ms, max %.0f ms; one alone %.0f ms; p95 / alone %.1fx (goal p95 < 1000 ms)\n",
                p50, p95, worst, alone, p95 / alone);

    // Idle connections that never log on.
    QThread::msleep(500);
    const TProcStatus idle = Status(pid);
    constexpr int kIdle = 1000;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int open = 0;
    for (int i = 0; i < kIdle; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        // A socket that fails to connect within five seconds is still kept, but only connected
        // sockets count in open.
        if (s->waitForConnected(5000))
            ++open;
        sockets.push_back(std::move(s));
    }
    // After two seconds, the count of sockets still connected shows whether the server dropped any
    // of them.
    QThread::msleep(2000);
    int still = 0;
    for (auto &s : sockets)
        still += s->state() == QAbstractSocket::ConnectedState;
    const TProcStatus loaded = Status(pid);
    // The per-connection growth divides by at least one, so a run with no open socket cannot
    // divide by zero.
    std::printf("%d idle connections (%d still open): server RSS %lld -> %lld MiB (%.0f KiB each), threads %d -> %d\n", open,
                still, idle.RssKiB / 1024, loaded.RssKiB / 1024, double(loaded.RssKiB - idle.RssKiB) / std::max(open, 1),
                idle.Threads, loaded.Threads);
    // The server still logs on a real client while they wait.
    std::printf("log-on with %d idle connections open: %.0f ms (alone %.0f ms)\n", still, LogOnMs(port, password), alone);
    sockets.clear();
    StopServerProcess(server);
    return 0;
}
