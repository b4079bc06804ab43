/*
 * Linux helpers for the platform layer. They cover the process time zone; the program path, user
 * and host names; whole-file reading; atomic file replacement; an advisory lock beside a file; and
 * a thread that turns SIGTERM and SIGINT into a quit of the Qt event loop. Failures are reported
 * as false with an optional QString built from strerror, not by throwing. The signal mask is per
 * thread and inherited at thread creation, so only threads started after TStopSignals is built
 * leave those signals to its waiter.
 */
#include "PlatformUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

QString ErrnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QByteArray NativePath(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

void InitProcessEnvironment()
{
    // TZ is set only when unset and the zone file exists; the leading colon is the POSIX form that
    // names a zone file.
    if (qEnvironmentVariableIsEmpty("TZ") && QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
}

QString ProgramFilePath()
{
    char buf[4096];
    // readlink does not NUL-terminate, so the length comes from n and one byte of room is left.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return QString();
    return QFile::decodeName(QByteArray(buf, int(n)));
}

QString LoginUserName()
{
    struct passwd pwd;
    struct passwd *result = nullptr;
    char buf[4096];
    // The reentrant lookup is for the effective user; the USER variable is used only when it finds
    // no entry.
    if (::getpwuid_r(::geteuid(), &pwd, buf, sizeof(buf), &result) == 0 && result && result->pw_name)
        return QString::fromLocal8Bit(result->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

QString ComputerName()
{
    char buf[512] = {};
    // Passing size-1 keeps the zeroed last byte as a terminator even if the name is truncated.
    if (::gethostname(buf, sizeof(buf) - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(buf);
}

QString FirstIPv4OfHost()
{
    const QByteArray host = ComputerName().toLocal8Bit();
    if (host.isEmpty())
        return QString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // Resolves the machine's own name and returns the first IPv4 address in resolver order, or an
    // empty string when there is none.
    if (::getaddrinfo(host.constData(), nullptr, &hints, &res) != 0 || !res)
        return QString();
    QString text;
    for (addrinfo *p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET)
            continue;
        char out[INET_ADDRSTRLEN] = {};
        const auto *sa = reinterpret_cast<const sockaddr_in *>(p->ai_addr);
        if (::inet_ntop(AF_INET, &sa->sin_addr, out, sizeof(out))) {
            text = QString::fromLatin1(out);
            break;
        }
    }
    ::freeaddrinfo(res);
    return text;
}

bool ReadFileBytes(const QString &path, QByteArray &out, QString *error)
{
    out.clear();
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(NativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("Cannot open \"%1\": %2").arg(path, ErrnoText(errno));
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, int(n));
            continue;
        }
        // An interrupted read is retried, and a read of 0 ends the loop as end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            if (error)
                *error = QStringLiteral("Cannot read \"%1\": %2").arg(path, ErrnoText(err));
            return false;
        }
        break; // end of what is there
    }
    ::close(fd);
    return true;
}

bool WriteFileAtomically(const QString &path, const QByteArray &data, QString *error, mode_t newFileMode)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("Cannot create the folder \"%1\"").arg(dir);
        return false;
    }

    struct stat old {};
    const bool exists = ::stat(NativePath(path).constData(), &old) == 0;
    // An existing file keeps its permission bits, and a new one gets newFileMode.
    const mode_t mode = exists ? (old.st_mode & 07777) : newFileMode;

    // The temporary file sits in the same folder so the rename stays within one file system, and
    // the leading dot hides it from plain listings.
    QByteArray tmpl = NativePath(dir + QLatin1Char('/') + QLatin1Char('.') + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("Cannot write \"%1\": %2").arg(path, ErrnoText(errno));
        return false;
    }
    // Every failure after mkstemp closes and removes the temporary file, so nothing is left
    // behind.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.constData());
        if (error)
            *error = QStringLiteral("Cannot write \"%1\": %2").arg(path, ErrnoText(err));
        return false;
    };
    // mkstemp creates 0600; set the final bits before any content lands.
    if (::fchmod(fd, mode) != 0)
        return fail(errno);
    // EPERM is tolerated, so a writer without root rights still replaces the file, which then
    // belongs to that writer.
    if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Best effort: only root may give the file back to another owner.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail(errno);
    }
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        p += n;
        left -= n;
    }
    // The data reaches the disk before the rename, so the name never points at an incomplete file
    // after a crash.
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        if (error)
            *error = QStringLiteral("Cannot write \"%1\": %2").arg(path, ErrnoText(err));
        return false;
    }
    // rename replaces the old file in one step, and readers see either the old content or the new.
    if (::rename(tmpl.constData(), NativePath(path).constData()) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        if (error)
            *error = QStringLiteral("Cannot replace \"%1\": %2").arg(path, ErrnoText(err));
        return false;
    }
    // Make the rename itself durable.
    const int dfd = ::open(NativePath(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the folder cannot be opened, the file is already in place and only the durability of the
    // rename is lost.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// The lock lives in a separate ".lock" file, so replacing the data file by rename does not move
// the locked file.
TFileLock::TFileLock(const QString &lockedPath)
    : m_lockPath(lockedPath + QStringLiteral(".lock"))
{
}

TFileLock::~TFileLock()
{
    Unlock();
}

bool TFileLock::Lock(QString *error, int timeoutMs)
{
    // Already held by this object: no second descriptor is opened.
    if (m_fd >= 0)
        return true;
    QDir().mkpath(QFileInfo(m_lockPath).absolutePath());
    const int fd = ::open(NativePath(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("Cannot open the lock file \"%1\": %2").arg(m_lockPath, ErrnoText(errno));
        return false;
    }
    int waited = 0;
    for (;;) {
        // Non-blocking attempts every 10 ms: timeoutMs 100 gives 11 attempts (waited 0 to 100),
        // and timeoutMs 0 gives one.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int err = errno;
            ::close(fd);
            if (error)
                *error = QStringLiteral("Cannot lock \"%1\": %2").arg(m_lockPath, ErrnoText(err));
            return false;
        }
        if (waited >= timeoutMs) {
            ::close(fd);
            if (error)
                *error = QStringLiteral("\"%1\" stays locked by another program").arg(m_lockPath);
            return false;
        }
        QThread::msleep(10);
        waited += 10;
    }
}

void TFileLock::Unlock()
{
    // Unlock and close both release the lock; m_fd is reset so that a later Lock opens again.
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

TStopSignals::TStopSignals()
{
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGTERM);
    sigaddset(&m_set, SIGINT);
    // This blocks the signals in the constructing thread only; later threads inherit the mask.
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
}

TStopSignals::~TStopSignals()
{
    if (m_waiter.joinable()) {
        m_done = true;
        // m_done is set first, so the waiter woken by this SIGTERM does not quit the application.
        if (!m_stop) // still waiting: wake it
            pthread_kill(m_waiter.native_handle(), SIGTERM);
        m_waiter.join();
    }
    pthread_sigmask(SIG_UNBLOCK, &m_set, nullptr);
}

int TStopSignals::Serve()
{
    Start();
    // exec returns once the waiter's posted quit runs.
    return QCoreApplication::exec();
}

void TStopSignals::Start()
{
    // At most one waiter thread is started.
    if (m_waiter.joinable())
        return;
    m_waiter = std::thread([this] {
        int signal = 0;
        // sigwait takes the blocked signal in this thread, so the quit is posted from ordinary
        // code instead of a signal handler.
        sigwait(&m_set, &signal);
        if (!m_done) {
            m_stop = true;
            // Posted, so the loop quits on its own thread; one not yet running quits as it starts.
            if (QCoreApplication *app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    });
}

} // namespace Platform
