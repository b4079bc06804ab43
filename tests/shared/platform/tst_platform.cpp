/*
 * Unit tests for the platform helpers. They cover Windows-1251 conversion with and without numeric
 * character references, and atomic file writes that keep permissions and leave the old content
 * when they fail. They also cover file reads, an exclusive lock taken by two objects on one path,
 * and the user, computer and program names. Each slot works inside its own QTemporaryDir, which
 * deletes its files when the slot returns.
 */
#include "PlatformUtils.h"
#include "Windows1251.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <sys/stat.h>

using namespace Platform;

class TstPlatform : public QObject
{
    Q_OBJECT
private slots:
    void windows1251RoundTrip()
    {
        const QString text = QString::fromUtf8("Доступ запрещен! Ёё №€ abc");
        // With false as the second argument, text that fits the code page encodes to one byte per
        // character, which the size check relies on.
        const QByteArray bytes = EncodeWindows1251(text, false);
        QCOMPARE(bytes.size(), text.size()); // one byte a character
        QCOMPARE(quint8(bytes.at(0)), quint8(0xC4)); // 'Д'
        QCOMPARE(DecodeWindows1251(bytes), text);
        QVERIFY(FitsWindows1251(text));
    }
    void windows1251Unmappable()
    {
        const QString text = QString::fromUtf8("a\u4E2D\U0001F600b");
        QVERIFY(!FitsWindows1251(text));
        // With true, characters outside the code page become decimal character references; with
        // false, each becomes one '?'. The emoji is a surrogate pair in QString, yet it yields one
        // reference or one '?', not two.
        QCOMPARE(EncodeWindows1251(text, true), QByteArray("a&#20013;&#128512;b"));
        QCOMPARE(EncodeWindows1251(text, false), QByteArray("a??b"));
        // A byte with no mapping in the code page decodes to U+FFFD.
        QCOMPARE(DecodeWindows1251(QByteArray("\x98")), QString(QChar(0xFFFD)));
    }
    void atomicWriteKeepsPermissions()
    {
        QTemporaryDir dir;
        // The "sub" directory does not exist yet, so the write has to create it.
        const QString path = dir.filePath("sub/Config.xml");
        QString err;
        QVERIFY2(WriteFileAtomically(path, "one", &err), qPrintable(err));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // A newly created file gets read and write for the owner only.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // An administrator's choice of bits stays.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        // The second write must keep the 0640 bits that were set between the two writes.
        QVERIFY(WriteFileAtomically(path, "two", &err));
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0640);
        QByteArray data;
        QVERIFY(ReadFileBytes(path, data, &err));
        QCOMPARE(data, QByteArray("two"));
        QCOMPARE(QDir(dir.filePath("sub")).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temp left
    }
    void atomicWriteFailureLeavesFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        QString err;
        QVERIFY(WriteFileAtomically(path, "keep", &err));
        // A read-only directory (0500) stops new files from being created next to the target, so
        // the write has to fail.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
        // Permissions are restored before any check, because a failing QVERIFY returns at once and
        // would leave a directory that QTemporaryDir cannot delete.
        const bool wrote = WriteFileAtomically(path, "lost", &err);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        if (::geteuid() != 0) { // root writes anyway
            QVERIFY(!wrote);
            // The error text must name the target path.
            QVERIFY(err.contains(path));
            QByteArray data;
            QVERIFY(ReadFileBytes(path, data, &err));
            QCOMPARE(data, QByteArray("keep"));
        }
    }
    void readMissingFileFails()
    {
        QByteArray data;
        QString err;
        QVERIFY(!ReadFileBytes("/nonexistent/x.xml", data, &err));
        QVERIFY(err.contains("/nonexistent/x.xml"));
    }
    void fileLockExcludes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Config.xml");
        TFileLock a(path);
        QString err;
        QVERIFY(a.Lock(&err));
        TFileLock b(path);
        // While a holds the lock, b gives up after the short wait of 50 and reports an error
        // containing "locked".
        QVERIFY(!b.Lock(&err, 50));
        QVERIFY(err.contains("locked"));
        a.Unlock();
        // Once a unlocks, the same b object can take the lock.
        QVERIFY(b.Lock(&err, 50));
    }
    void names()
    {
        QVERIFY(!LoginUserName().isEmpty());
        QVERIFY(!ComputerName().isEmpty());
        // The test executable's path must end with its binary name.
        QVERIFY(ProgramFilePath().endsWith("tst_platform"));
    }
};

QTEST_GUILESS_MAIN(TstPlatform)
#include "tst_platform.moc"
