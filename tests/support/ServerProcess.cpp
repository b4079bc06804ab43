/*
 * Starts a server program as a child process, takes its port from the first line it prints and
 * stops it with SIGTERM, falling back to a kill. StartServerProcess calls EndWithTest before
 * start, so a server started here gets SIGTERM when the test process dies.
 */
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <csignal>

#include <sys/prctl.h>

bool StartServerProcess(QProcess &process, const QString &program, const QStringList &arguments, const QString &banner,
                        int &port, QString *error)
{
    const QString name = QFileInfo(program).fileName();
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // A test that crashes or is killed takes its server with it.
    EndWithTest(process);
    process.start();
    if (!process.waitForStarted()) {
        *error = name + QStringLiteral(" did not start: ") + process.errorString();
        return false;
    }
    QElapsedTimer t;
    t.start();
    // Waits at most 30 s for one whole line, and stops early if the program exits; readLine below
    // then gets whatever was printed, possibly nothing, and the banner check fails.
    while (!process.canReadLine() && process.state() == QProcess::Running && t.elapsed() < 30000)
        process.waitForReadyRead(100);
    const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
    if (!line.startsWith(banner)) {
        *error = name + QStringLiteral(": ") + line + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    port = line.section(QLatin1Char(':'), -1).toInt();
    return true;
}

void StopServerProcess(QProcess &process)
{
    if (process.state() != QProcess::Running)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    // After the 20 s the process is killed, and the last wait reaps it.
    if (!process.waitForFinished(20000))
        process.kill();
    process.waitForFinished(5000);
}

void EndWithTest(QProcess &process)
{
    // The modifier runs in the forked child before exec, so the death signal is tied to this test
    // process.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}
