#include "Log_File.h"

#include "Localization.h"
#include "PlatformUtils.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray NativePath(const QString &path)
{
    return QFile::encodeName(path);
}

bool PathExists(const QString &path)
{
    struct stat st {};
    return ::lstat(NativePath(path).constData(), &st) == 0;
}

// Moves a file without replacing one that is there: two rotations within the
// same second would otherwise overwrite the earlier archive.
bool MoveNoReplace(const QString &from, const QString &to)
{
    const QByteArray src = NativePath(from), dst = NativePath(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE.
    if (PathExists(to))
        return false;
    return ::rename(src.constData(), dst.constData()) == 0;
}

// One write() per line keeps lines whole between threads and processes
// (O_APPEND); a short write is finished rather than dropped.
bool WriteAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

ELogFileError::ELogFileError(const QString &message)
    : std::runtime_error(message.toUtf8().toStdString())
{
}

TLogFile::TLogFile(const QString &fileName, int maxSizeKiB, int level, int rotationMode, int count,
                   bool addUserName)
    : m_fileName(fileName)
    , m_maxSizeKiB(maxSizeKiB)
    , m_level(level)
    , m_mode(rotationMode == NumberedFiles || rotationMode == DailyFiles ? rotationMode : SingleFile)
    // Fewer than one numbered file would keep reopening the full file forever.
    , m_count(m_mode == NumberedFiles && count < 1 ? 1 : count)
    // A non-positive maximum would rotate after every line and, in mode 1,
    // throw away all but the last few lines: it means no limit.
    , m_limit(maxSizeKiB > 0 ? qint64(maxSizeKiB) * 1024 : 0)
{
    const int slash = fileName.lastIndexOf(QLatin1Char('/'));
    m_folder = fileName.left(slash + 1);
    const QString file = fileName.mid(slash + 1);
    const int dot = file.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        m_ext = file.mid(dot);
        m_name = file.left(file.indexOf(m_ext));
    } else {
        // No extension: rotated names are NAME + suffix, like any other name.
        m_name = file;
    }
    if (addUserName) {
        const QString user = Platform::LoginUserName().trimmed();
        if (!user.isEmpty())
            m_name += QStringLiteral(".[") + user + QLatin1Char(']');
    }
    OpenAndRotateIfFull();
}

TLogFile::~TLogFile()
{
    CloseFile();
}

QString TLogFile::CurrentFilePath() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_path;
}

bool TLogFile::Rotates() const
{
    return m_mode != DailyFiles && m_limit > 0;
}

QString TLogFile::NumberedPath(int n) const
{
    const QString number = n <= 9 ? QStringLiteral("0") + QString::number(n) : QString::number(n);
    return m_folder + m_name + QLatin1Char('.') + number + m_ext;
}

qint64 TLogFile::FileSize() const
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return qint64(st.st_size);
}

void TLogFile::CloseFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Our daily files only: NAME + "." + YYYY-MM-DD + EXT.
bool TLogFile::IsDailyFileName(const QString &name) const
{
    const QString prefix = m_name + QLatin1Char('.');
    if (name.size() != prefix.size() + 10 + m_ext.size() || !name.startsWith(prefix)
        || !name.endsWith(m_ext))
        return false;
    const QString date = name.mid(prefix.size(), 10);
    for (int i = 0; i < 10; ++i) {
        const bool ok = (i == 4 || i == 7) ? date[i] == QLatin1Char('-')
                                           : (date[i] >= QLatin1Char('0') && date[i] <= QLatin1Char('9'));
        if (!ok)
            return false;
    }
    return true;
}

// Numbers 1 .. count-1 of the numbered files in the folder, highest first.
QList<int> TLogFile::NumberedFilesBelowCount() const
{
    QList<int> numbers;
    const QString prefix = m_name + QLatin1Char('.');
    const QStringList names = QDir(m_folder.isEmpty() ? QStringLiteral(".") : m_folder)
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const qsizetype digits = name.size() - prefix.size() - m_ext.size();
        if (digits < 2 || !name.startsWith(prefix) || !name.endsWith(m_ext))
            continue;
        bool ok = false;
        const int n = name.mid(prefix.size(), digits).toInt(&ok);
        if (ok && n >= 1 && n < m_count && m_folder + name == NumberedPath(n))
            numbers << n;
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<int>());
    return numbers;
}

void TLogFile::DeleteOldDailyFiles() const
{
    const QDir dir(m_folder.isEmpty() ? QStringLiteral(".") : m_folder);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const qint64 cutoff = qint64(std::time(nullptr)) - qint64(m_count) * 86400;
    for (const QString &name : names) {
        if (!IsDailyFileName(name))
            continue;
        const QByteArray path = NativePath(m_folder + name);
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && qint64(st.st_mtime) < cutoff)
            ::unlink(path.constData()); // a file we may not delete stays
    }
}

void TLogFile::Open()
{
    CloseFile();
    if (m_mode == DailyFiles) {
        // The day is fixed here: a log open past midnight keeps its file.
        m_path = m_folder + m_name + QLatin1Char('.')
                 + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + m_ext;
        if (!PathExists(m_path))
            DeleteOldDailyFiles();
    } else if (m_mode == NumberedFiles) {
        m_path = NumberedPath(1);
    } else {
        m_path = m_fileName;
    }
    if (m_path.isEmpty())
        return;
    m_fd = ::open(NativePath(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

void TLogFile::OpenAndRotateIfFull()
{
    Open();
    if (m_fd >= 0 && Rotates() && FileSize() >= m_limit)
        Rotate();
    else
        m_rotateAt = m_limit;
}

// A rotation that fails keeps writing to the file we have instead of losing
// every later line: mode 0 reopens the given path (still the full file when
// the move failed), mode 1 ignores failed deletes and moves and reopens .01.
// The file is then still full, and the next try waits until it has grown by
// another maximum size, so a lasting obstacle costs one try per maximum size
// rather than one per line.
void TLogFile::Rotate()
{
    CloseFile();
    if (m_mode == NumberedFiles) {
        // Moves n-1 to n for n from count down to 2, but only for the files
        // that are there: a huge count costs no more than a small one.
        const QList<int> present = NumberedFilesBelowCount();
        ::unlink(NativePath(NumberedPath(m_count)).constData());
        for (int n : present)
            ::rename(NativePath(NumberedPath(n)).constData(), NativePath(NumberedPath(n + 1)).constData());
    } else {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss"));
        MoveNoReplace(m_fileName, m_folder + m_name + QLatin1Char('.') + stamp + m_ext);
    }
    Open();
    const qint64 size = FileSize();
    m_rotateAt = size >= m_limit ? size + m_limit : m_limit;
}

QString TLogFile::OneLine(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\r')
            out += QLatin1String("\\r");
        else if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029 || u == 0x85)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void TLogFile::Log(int level, const QString &text, bool addTimeStamp)
{
    if (level > m_level)
        return;
    const QByteArray body = (m_oneLine ? OneLine(text) : text).toUtf8() + "\r\n";

    std::lock_guard<std::mutex> guard(m_lock);
    // Stamped under the lock, so the times in a file never go backwards.
    const QByteArray line =
        addTimeStamp ? QDateTime::currentDateTime()
                               .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz> "))
                               .toUtf8()
                           + body
                     : body;
    if (m_fd < 0)
        OpenAndRotateIfFull();
    if (m_fd < 0 || !WriteAll(m_fd, line))
        throw ELogFileError(TranslateText("Error Write To File")
                            + QStringLiteral(" \"") + m_fileName + QLatin1Char('"'));
    if (Rotates() && FileSize() >= m_rotateAt)
        Rotate();
}
