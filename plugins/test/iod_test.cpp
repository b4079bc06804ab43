// iod_test: a device library the tests drive. Its settings element
// <IO_Devices><iod_test Control="FIFO" Fail_Initialize="text"
// Fail_Enable="text"/> names a FIFO; each line written to it is one command:
//
//     read TEXT          one read
//     reads A B C        several reads at once, one after the other
//     flood N            N reads of "1" as fast as they go
//     hex 41FF0A         one read of these bytes
//     hang               the next IOD_GetBuffer never returns
//     crash              the library's thread dies of SIGSEGV
//
// Built a second time without IOD_EnableDevice (iod_test_noenable.so).

#include "IodLibrary.h"

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

TIodReadQueue g_reads;
std::string g_lastError;
QString g_control;
std::thread g_thread;
int g_stop[2] = {-1, -1};
std::atomic<bool> g_hang{false};
QString g_failEnable;

#ifndef IOD_TEST_NO_ENABLE
void Command(const QByteArray &line)
{
    const int space = line.indexOf(' ');
    const QByteArray verb = space < 0 ? line : line.left(space);
    const QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
    if (verb == "read") {
        g_reads.Push(rest.toStdString());
    } else if (verb == "reads") {
        for (const QByteArray &r : rest.split(' '))
            if (!r.isEmpty())
                g_reads.Push(r.toStdString());
    } else if (verb == "flood") {
        for (int i = 0; i < rest.toInt(); ++i)
            g_reads.Push("1");
    } else if (verb == "hex") {
        g_reads.Push(QByteArray::fromHex(rest).toStdString());
    } else if (verb == "hang") {
        g_hang = true;
    } else if (verb == "crash") {
        raise(SIGSEGV);
    }
}

void ControlLoop(int fd)
{
    QByteArray pending;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        pending.append(buf, n);
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            Command(pending.left(nl));
            pending.remove(0, nl + 1);
        }
    }
    close(fd);
}
#endif

void Stop()
{
    if (!g_thread.joinable())
        return;
    const char c = 0;
    [[maybe_unused]] ssize_t w = write(g_stop[1], &c, 1);
    g_thread.join();
    close(g_stop[0]);
    close(g_stop[1]);
}

} // namespace

extern "C" {

IOD_QUEUE_EXPORTS(g_reads, g_lastError)

IOD_EXPORT uint32_t IOD_GetDeviceType(void)
{
    return 7;
}

IOD_EXPORT void IOD_DeviceDescription(const char **name, const char **description)
{
    *name = "Test reader";
    *description = "Reads that the tests make";
}

IOD_EXPORT IOD_BOOL IOD_Initialize(const IOD_Text *configFile, const IOD_Text *category, const IOD_Text *, uintptr_t)
{
    QHash<QString, QString> settings;
    QString error;
    if (!IodReadSettings(IodString(configFile), IodString(category), QStringLiteral("iod_test"), settings, error)) {
        g_lastError = error.toStdString();
        return 0;
    }
    if (!settings.value(QStringLiteral("Fail_Initialize")).isEmpty()) {
        g_lastError = settings.value(QStringLiteral("Fail_Initialize")).toStdString();
        return 0;
    }
    g_control = settings.value(QStringLiteral("Control"));
    if (g_control.isEmpty()) {
        g_lastError = "No Control FIFO in " + IodString(configFile).toStdString();
        return 0;
    }
    g_failEnable = settings.value(QStringLiteral("Fail_Enable"));
    return 1;
}

IOD_EXPORT void IOD_Finalize(void)
{
    Stop();
}

#ifndef IOD_TEST_NO_ENABLE
IOD_EXPORT IOD_BOOL IOD_EnableDevice(IOD_Queue *listen, IOD_Queue *, uint32_t message)
{
    if (!g_failEnable.isEmpty()) {
        g_lastError = g_failEnable.toStdString();
        return 0;
    }
    const int fd = open(g_control.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || pipe(g_stop) != 0) {
        g_lastError = "Cannot open the control FIFO";
        return 0;
    }
    g_reads.Enable(listen, message);
    g_thread = std::thread(ControlLoop, fd);
    return 1;
}
#endif

IOD_EXPORT IOD_BOOL IOD_DisableDevice(void)
{
    Stop();
    g_reads.Disable();
    return 1;
}

IOD_EXPORT const char *IOD_GetBuffer(void)
{
    while (g_hang)
        pause();
    return g_reads.Buffer();
}

} // extern "C"
