#pragma once
// TLogFile: an append-only text log of time-stamped lines with a level filter
// and three ways of keeping the file small (0 rename with a time stamp, 1 a
// ring of numbered files, 2 one file per day). Several threads may log to one
// instance; creation and destruction are the owner's business.

#include <QList>
#include <QString>

#include <mutex>
#include <stdexcept>

// Raised when a line cannot be written.
class ELogFileError : public std::runtime_error
{
public:
    explicit ELogFileError(const QString &message);
    QString Message() const { return QString::fromUtf8(what()); }
};

class TLogFile
{
public:
    enum TRotationMode { SingleFile = 0, NumberedFiles = 1, DailyFiles = 2 };

    // maxSizeKiB: the file is rotated when its size in bytes reaches
    // maxSizeKiB * 1024 (modes 0 and 1). count: mode 1 the number of numbered
    // files kept, mode 2 the number of days kept. Never throws: a file that
    // cannot be opened makes the writes fail instead.
    TLogFile(const QString &fileName, int maxSizeKiB, int level, int rotationMode, int count,
             bool addUserName);
    ~TLogFile();
    TLogFile(const TLogFile &) = delete;
    TLogFile &operator=(const TLogFile &) = delete;

    // Writes text as one line when level is not above the log's level.
    // Throws ELogFileError when the write fails.
    void Log(int level, const QString &text, bool addTimeStamp = true);
    // Servers log what peers send: with this set, line breaks and other
    // control characters in an entry are written as escapes (\r, \n, \xNN),
    // so an entry is always exactly one line. Off by default.
    void SetOneLinePerEntry(bool on) { m_oneLine = on; }
    static QString OneLine(const QString &text);

    QString FileName() const { return m_fileName; } // as given
    QString CurrentFilePath() const;                 // the file lines go to now
    int Level() const { return m_level; }
    int MaxSizeKiB() const { return m_maxSizeKiB; }
    int RotationMode() const { return m_mode; }
    int Count() const { return m_count; }

    // Name parts as used for rotated files: folder (with its trailing '/'),
    // base name (cut at the first occurrence of the extension, user name
    // added when asked) and extension (with its dot, may be empty).
    QString Folder() const { return m_folder; }
    QString BaseName() const { return m_name; }
    QString Extension() const { return m_ext; }

private:
    bool m_oneLine = false;
    void Open();
    void OpenAndRotateIfFull();
    void Rotate();
    void CloseFile();
    bool Rotates() const;
    bool IsDailyFileName(const QString &name) const;
    void DeleteOldDailyFiles() const;
    QList<int> NumberedFilesBelowCount() const;
    QString NumberedPath(int n) const;
    qint64 FileSize() const;

    const QString m_fileName;
    const int m_maxSizeKiB;
    const int m_level;
    const int m_mode;  // anything but 1 and 2 behaves as 0
    const int m_count; // at least 1 in mode 1
    const qint64 m_limit; // bytes; 0 = no limit

    QString m_folder, m_name, m_ext;
    QString m_path; // file currently open (or to be opened)
    int m_fd = -1;
    qint64 m_rotateAt = 0; // size at which the next rotation is tried
    mutable std::mutex m_lock;
};

// Logging through a log that may be absent: a null log does nothing.
inline void WriteLog(TLogFile *log, int level, const QString &text, bool addTimeStamp = true)
{
    if (log)
        log->Log(level, text, addTimeStamp);
}
