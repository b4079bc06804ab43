#pragma once
// The Linux side of the operating-system services the system uses: own path,
// user and computer names, cross-process file locks, safe file replacement.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace Platform {

// Process-wide settings every program makes first: local-time conversions
// would otherwise look at the zone file again on every call.
void InitProcessEnvironment();

// Absolute path of the running program, from /proc/self/exe (works before the
// Qt application object exists).
QString ProgramFilePath();

// Name of the user the process runs as (passwd entry, then $USER).
QString LoginUserName();

// The machine's host name.
QString ComputerName();

// First IPv4 address that the machine's host name resolves to, dotted; empty when none.
QString FirstIPv4OfHost();

// Reads a whole file. Stops at the end of what is there when it is read, so a
// file shortened under the reader ends the read instead of making it wait.
bool ReadFileBytes(const QString &path, QByteArray &out, QString *error);

// Replaces a file's contents atomically: writes a temporary file in the same
// folder, flushes it to disk and renames it over the target. An existing file
// keeps its permission bits (and owner, when we may set it); a new one gets
// newFileMode.
bool WriteFileAtomically(const QString &path, const QByteArray &data, QString *error,
                         mode_t newFileMode = 0600);

// An exclusive advisory lock between processes, held on a side file
// (path + ".lock"). The kernel drops it when the process dies, so a crash never
// leaves a stale lock behind.
class TFileLock
{
public:
    explicit TFileLock(const QString &lockedPath);
    ~TFileLock();
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

    // Waits up to timeoutMs for the lock.
    bool Lock(QString *error, int timeoutMs = 15000);
    void Unlock();
    bool IsLocked() const { return m_fd >= 0; }

private:
    QString m_lockPath;
    int m_fd = -1;
};

// SIGTERM and SIGINT for a server, taken on one thread of its own: delivered
// to any thread they interrupt the database engine's waits, and the engine then
// never finishes its shutdown at exit. Construct it before the engine starts
// its threads, so that they all inherit the blocked signals.
class TStopSignals
{
public:
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals &) = delete;
    TStopSignals &operator=(const TStopSignals &) = delete;
    // Starts waiting for one of the signals; Requested() then tells, and the
    // application's event loop is asked to quit.
    void Start();
    bool Requested() const { return m_stop; }
    // Runs the application's event loop until a signal asks the server to stop.
    int Serve();

private:
    sigset_t m_set;
    std::thread m_waiter;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
};

} // namespace Platform
