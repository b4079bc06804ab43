/*
 * Keeps the files a script opens by name, each in a TFileItem with a numeric handle that later
 * read, write, seek and close calls use. Names must be relative and free of ".." (NameAllowed),
 * and they resolve under the default folder. Create_File moves an existing file aside under a
 * date-time name and opens a fresh one, while Open_File opens or creates the file in place.
 * Write_File appends UTF-8 lines ending in CRLF, and Read_File returns the next such line from a
 * per-item read position. Failures are logged rather than reported to the caller, and a recursive
 * mutex guards the list.
 */
#include "FileList.h"

#include "Log_File.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

// Folder, base name and extension of a name (folder with its trailing '/').
void SplitName(const QString &name, QString &folder, QString &base, QString &ext)
{
    // "dir/a.b.txt" gives folder "dir/", base "a.b" and extension ".txt".
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    folder = slash >= 0 ? name.left(slash + 1) : QString();
    const QString file = name.mid(slash + 1);
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    // The test is dot > 0, so a leading dot stays part of the base: ".profile" has no extension.
    base = dot > 0 ? file.left(dot) : file;
    ext = dot > 0 ? file.mid(dot) : QString();
}

} // namespace

TFileItem::TFileItem(const QString &name, TLogFile *log) : FileName(name), m_log(log) {}

TFileItem::~TFileItem()
{
    if (File && File->isOpen()) {
        // errno is cleared so only a failure in this close is logged; the log's own exceptions are
        // swallowed because an exception leaving a destructor would end the program.
        errno = 0;
        File->close();
        if (File->error() != QFileDevice::NoError && errno) {
            try {
                WriteLog(m_log, 1, QStringLiteral("Close File failed: Error=%1: %2").arg(errno).arg(QString::fromLocal8Bit(std::strerror(errno))));
            } catch (const ELogFileError &) {
            }
        }
    }
}

TFileList::TFileList(TLogFile *log) : m_log(log) {}

TFileList::~TFileList()
{
    Clear();
}

QString TFileList::DefaultFolder() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_folder;
}

void TFileList::SetDefaultFolder(const QString &folder)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_folder = folder;
    // A trailing '/' is added so the folder can be joined directly in front of relative names.
    if (!m_folder.isEmpty() && !m_folder.endsWith(QLatin1Char('/')))
        m_folder += QLatin1Char('/');
}

bool TFileList::NameAllowed(const QString &name, QString *error)
{
    // Backslashes count as separators; a leading '/' or a drive letter such as "C:" marks an
    // absolute name.
    const QString n = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).trimmed();
    if (n.startsWith(QLatin1Char('/')) || (n.size() > 1 && n[1] == QLatin1Char(':'))) {
        if (error)
            *error = QStringLiteral("absolute file names are not allowed");
        return false;
    }
    // Any segment equal to ".." after trimming is refused, such as "a/../b" or "a/ .. /b".
    for (const QString &part : n.split(QLatin1Char('/')))
        if (part.trimmed() == QLatin1String("..")) {
            if (error)
                *error = QStringLiteral("\"..\" is not allowed in file names");
            return false;
        }
    return true;
}

void TFileList::LogSystemError(const QString &prefix, int code, const QString &text)
{
    try {
        // A zero code logs the prefix followed by "0", with no text.
        if (code)
            WriteLog(m_log, 1, prefix + QStringLiteral("%1: %2").arg(code).arg(text));
        else
            WriteLog(m_log, 1, prefix + QLatin1Char('0'));
    } catch (const ELogFileError &) {
    }
}

TFileItem *TFileList::Add(const QString &name)
{
    // Every Create_File and Open_File call adds an item, whether it opens or not; an item that
    // never got a handle cannot be removed by Close_File, which ignores 0, so only Clear drops it.
    m_items.push_back(std::make_unique<TFileItem>(name, m_log));
    return m_items.back().get();
}

// Linear search; callers hold the lock.
TFileItem *TFileList::Find(quint32 handle) const
{
    for (const auto &i : m_items)
        if (i->Handle == handle)
            return i.get();
    return nullptr;
}

bool TFileList::OpenReadWrite(TFileItem *item, const QString &path)
{
    // Reading and writing, made when missing; other readers are not kept out.
    if (!m_folder.isEmpty())
        QDir().mkpath(m_folder);
    // Creates the default folder and the file's own folder first, since opening the file does not
    // create missing folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    item->File = std::make_unique<QFile>(path);
    errno = 0;
    // ReadWrite creates the file when it does not exist and keeps any existing content; errno was
    // cleared just before, so callers log this open's own error.
    if (!item->File->open(QIODevice::ReadWrite)) {
        // A failed open drops the QFile and leaves the handle unset.
        item->File.reset();
        return false;
    }
    // Handles come from a running counter and are assigned only on success.
    item->Handle = m_nextHandle++;
    item->ReadPosition = 0;
    return true;
}

TFileItem *TFileList::Create_File(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TFileItem *item = Add(name);
    const QString n = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // An empty or refused name returns the unopened item without logging.
    if (n.trimmed().isEmpty() || !NameAllowed(n))
        return item;
    QString folder, base, ext;
    SplitName(n, folder, base, ext);
    if (base.trimmed().isEmpty())
        return item;
    // Tries one folder. An existing file is renamed aside first, so "out.txt" becomes
    // "out.<stamp>.txt", or "out.<stamp>.1.txt" and so on when that name is also taken. A failed
    // rename leaves the item unopened.
    auto attempt = [&](const QString &dir) {
        const QString full = dir + base + ext;
        try {
            if (QFileInfo::exists(full)) {
                // The old file moves aside under its date-time.
                const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
                QString aside = dir + base + QLatin1Char('.') + stamp + ext;
                for (int k = 1; QFileInfo::exists(aside); ++k)
                    aside = dir + base + QLatin1Char('.') + stamp + QLatin1Char('.') + QString::number(k) + ext;
                if (QFile::rename(full, aside))
                    OpenReadWrite(item, full);
            } else {
                OpenReadWrite(item, full);
            }
        } catch (const std::exception &e) {
            WriteLog(m_log, 1, QStringLiteral("Error (TFileList.Create_File): ") + QString::fromUtf8(e.what()));
        }
    };
    // The first attempt is under the default folder plus the name's own folder; if that fails and
    // the name had a folder, the second is directly in the default folder.
    attempt(m_folder + folder);
    if (!item->Handle && !folder.isEmpty())
        attempt(m_folder);
    if (!item->Handle) {
        // errno still holds the code of the last failure; a zero code is logged as an open failure
        // with code 0.
        const int code = errno;
        if (code)
            LogSystemError(QStringLiteral("Create File failed: Error="), code, QString::fromLocal8Bit(std::strerror(code)));
        else
            LogSystemError(QStringLiteral("Open File failed: Error="), 0, QString());
    }
    return item;
}

TFileItem *TFileList::Open_File(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TFileItem *item = Add(name);
    const QString n = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!NameAllowed(n))
        return item;
    QString folder, base, ext;
    SplitName(n, folder, base, ext);
    // Unlike Create_File, an empty name is not refused here, and an existing file is opened as it
    // is, with the read position at its start.
    if (!OpenReadWrite(item, m_folder + folder + base + ext)) {
        const int code = errno;
        LogSystemError(QStringLiteral("Open File failed: Error="), code, code ? QString::fromLocal8Bit(std::strerror(code)) : QString());
    }
    return item;
}

bool TFileList::Seek_File(quint32 handle, qint32 distance, quint32 method)
{
    if (handle == 0)
        return false;
    // Methods 0, 1 and 2 measure from the start, the current position and the end; any other
    // method is logged and refused.
    if (method >= 3) {
        WriteLog(m_log, 1, QStringLiteral("Error (TFileList.Seek_File): MoveMethod=%1").arg(method));
        return false;
    }
    TFileItem *item;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        item = Find(handle);
    }
    if (!item || !item->File)
        return false;
    const qint64 size = item->File->size();
    // From the end, the distance counts backwards, and the result is clamped to the file. With
    // size 100, method 2 and distance 10 give 90; method 1 from position 95 with distance 20 gives
    // 100.
    qint64 pos = method == 0 ? distance : method == 1 ? item->File->pos() + distance : size - distance;
    pos = std::clamp<qint64>(pos, 0, size);
    if (!item->File->seek(pos)) {
        WriteLog(m_log, 1, QStringLiteral("Error (TFileList.Seek_File): ") + item->File->errorString());
        return false;
    }
    return true;
}

bool TFileList::Write_File(quint32 handle, const QString &text)
{
    if (handle == 0)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TFileItem *item = Find(handle);
    if (!item || !item->File)
        return false;
    // Each call writes one line in UTF-8 with a CRLF ending and flushes it at once.
    const QByteArray bytes = text.toUtf8() + "\r\n";
    errno = 0;
    const bool ok = item->File->write(bytes) == bytes.size() && item->File->flush();
    // Only failures that set errno are logged.
    if (!ok && errno)
        LogSystemError(QStringLiteral("Write File failed: Error="), errno, QString::fromLocal8Bit(std::strerror(errno)));
    return ok;
}

bool TFileList::Read_File(quint32 handle, QString &text)
{
    text.clear();
    if (handle == 0)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TFileItem *item = Find(handle);
    if (!item || !item->File)
        return false;
    QFile &f = *item->File;
    const qint64 size = f.size();
    // The read position is kept per item, separate from the QFile position; reading at or past the
    // end returns false with empty text.
    if (item->ReadPosition >= size)
        return false;
    if (!f.seek(item->ReadPosition))
        return false;
    QByteArray line;
    bool ok = true;
    while (true) {
        // Reads in pieces of at most 4096 bytes until a CRLF or the end of the file is reached.
        const QByteArray piece = f.read(std::min<qint64>(4096, size - f.pos()));
        // An empty read before the end counts as a read error.
        if (piece.isEmpty() && f.pos() < size) {
            LogSystemError(QStringLiteral("Read File failed: Error="), errno, QString::fromLocal8Bit(std::strerror(errno)));
            ok = false;
            break;
        }
        const qsizetype crlf = piece.indexOf("\r\n");
        if (crlf >= 0) {
            line += piece.left(crlf);
            break;
        }
        line += piece;
        if (f.pos() >= size)
            break;
    }
    text = QString::fromUtf8(line);
    // The position moves past the line and its CRLF, capped at the quint32 range. For "ab\r\ncd",
    // the first call returns "ab" and moves to 4; the second returns "cd" and moves to 8, beyond
    // size 6, so a third call returns false.
    item->ReadPosition = quint32(std::min<qint64>(qint64(item->ReadPosition) + line.size() + 2, 0xFFFFFFFFLL));
    // The file is left at the new read position, clamped to the file size.
    f.seek(std::min<qint64>(item->ReadPosition, size));
    return ok;
}

void TFileList::Close_File(quint32 handle)
{
    if (handle == 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto it = m_items.begin(); it != m_items.end(); ++it)
        if ((*it)->Handle == handle) {
            // Erasing destroys the item, whose destructor closes the file.
            m_items.erase(it);
            return;
        }
}

void TFileList::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_items.clear();
}

int TFileList::Count() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Counts every item, including those whose open failed.
    return int(m_items.size());
}
