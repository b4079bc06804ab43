#pragma once
// TFileList: the files a script opens while it runs in the debugger. Each run
// has a folder of its own; names are taken inside it. Handles given to the
// script count up from 1 (0 means no file).

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class QFile;
class TLogFile;

class TFileItem
{
public:
    explicit TFileItem(const QString &name, TLogFile *log);
    // Closes the file; a failed close is logged.
    ~TFileItem();
    TFileItem(const TFileItem &) = delete;
    TFileItem &operator=(const TFileItem &) = delete;

    QString FileName;          // as given
    quint32 Handle = 0;        // 0 when not open
    quint32 ReadPosition = 0;  // byte offset of the next line to read
    std::unique_ptr<QFile> File;

private:
    TLogFile *m_log;
};

class TFileList
{
public:
    explicit TFileList(TLogFile *log);
    ~TFileList();

    // Folder that names are taken in (with a trailing '/'); created on first use.
    QString DefaultFolder() const;
    void SetDefaultFolder(const QString &folder);

    // Refuses absolute names and names with ".." (error holds the reason).
    static bool NameAllowed(const QString &name, QString *error = nullptr);

    // The new item (its handle 0 when the file could not be opened).
    TFileItem *Create_File(const QString &name);
    TFileItem *Open_File(const QString &name);
    bool Seek_File(quint32 handle, qint32 distance, quint32 method);
    bool Write_File(quint32 handle, const QString &text);
    bool Read_File(quint32 handle, QString &text);
    void Close_File(quint32 handle);
    // Closes every file (at the end of a run).
    void Clear();
    int Count() const;

private:
    TFileItem *Find(quint32 handle) const;
    TFileItem *Add(const QString &name);
    bool OpenReadWrite(TFileItem *item, const QString &path);
    void LogSystemError(const QString &prefix, int code, const QString &text);

    TLogFile *m_log;
    QString m_folder;
    std::vector<std::unique_ptr<TFileItem>> m_items;
    quint32 m_nextHandle = 1;
    mutable std::recursive_mutex m_lock;
};
