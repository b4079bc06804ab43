/*
 * Exercises TLogFile through the files it leaves on disk. Each slot builds a log in a fresh
 * temporary folder, writes lines and reads the folder back with the helpers below. The slots check
 * line format, level filtering, file naming per mode, numbered and time-stamped rotation, cleanup
 * of old daily files, error reporting and whole lines from several threads. The helpers read raw
 * bytes, so wrong line endings and torn lines show. TestLine gives each line numbers and a body
 * that CheckAllOnce can rebuild and compare. File ages are set with utime and sizes with a sparse
 * resize, so no slot waits or writes megabytes.
 */
#include "Log_File.h"
#include "PlatformUtils.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <utime.h>

namespace {

// The prefix of a stamped line: day.month.year, then hours:minutes:seconds.milliseconds, then ">
// ". lineFormat parses it with the matching QDateTime format.
const QString StampPattern = QStringLiteral(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> )");

// An empty file and one that cannot be opened both give an empty array, so callers cannot tell
// them apart.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lines of one file; every line must end with CR LF.
QStringList LinesOf(const QString &path)
{
    QByteArray data = ReadAll(path);
    if (data.isEmpty())
        return {};
    // A file whose last line lacks CR LF gives a single marker line naming the file instead of its
    // lines.
    if (!data.endsWith("\r\n"))
        return {QStringLiteral("<no CR LF at the end of %1>").arg(path)};
    // Example: "x\r\ny\r\n" becomes "x\r\ny\r" and splits into "x\r" and "y\r", which gives x and
    // y. A piece without CR becomes a marker, so any comparison against it fails visibly.
    data.chop(1); // the last LF; its CR stays for the check below
    QStringList lines;
    for (const QByteArray &l : data.split('\n'))
        lines << (l.endsWith('\r') ? QString::fromUtf8(l.chopped(1)) : QStringLiteral("<bare LF>"));
    return lines;
}

// Hidden files count too. The name-sorted list can be compared directly with an expected
// QStringList.
QStringList RegularFiles(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Every line of every regular file in the folder.
QStringList AllLines(const QString &dir)
{
    QStringList lines;
    // Files come in name order and their lines are concatenated. CheckAllOnce does not depend on
    // that order.
    for (const QString &name : RegularFiles(dir))
        lines += LinesOf(dir + QLatin1Char('/') + name);
    return lines;
}

// Writes head, then resizes to size, so the rest is zero bytes. numberedRing relies on this when
// it expects "file N" followed by a NUL. A QVERIFY failure here returns only from this helper, but
// it is still recorded.
void CreateFile(const QString &path, qint64 size, const QByteArray &head = QByteArray())
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(head);
    QVERIFY(f.resize(size)); // zero-filled (sparse) up to size
}

// Sets both access and modification time to the given number of days ago. The extra 60 seconds
// puts the file past the exact day boundary.
void SetAge(const QString &path, int days)
{
    const time_t t = std::time(nullptr) - time_t(days) * 86400 - 60;
    struct utimbuf times {t, t};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// The mode 1 name for base a.log, with two digits: n=3 gives a.03.log and n=12 gives a.12.log.
QString Numbered(const QString &dir, int n)
{
    return dir + (n <= 9 ? QStringLiteral("/a.0%1.log") : QStringLiteral("/a.%1.log")).arg(n);
}

// Numbered test lines with a body that shows a torn or mixed line.
QString TestLine(int thread, int i)
{
    return QStringLiteral("T%1 L%2 ").arg(thread).arg(i) + QString(70, QChar('a' + (i + thread) % 26));
}

// Checks that each expected line appears exactly once, whole, time-stamped.
void CheckAllOnce(const QStringList &lines, int threads, int perThread)
{
    // Group 1 is the whole text and groups 2 and 3 are the thread and line numbers. \4{69} makes
    // the first letter repeat 69 more times, 70 in all.
    static const QRegularExpression re(QStringLiteral("^") + StampPattern
                                       + QStringLiteral(R"((T(\d+) L(\d+) ([a-z])\4{69})$)"));
    QSet<QString> seen;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = re.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(QStringLiteral("bad line: ") + line.left(120)));
        const int t = m.captured(2).toInt(), i = m.captured(3).toInt();
        // Rebuilding the text from its numbers catches a body whose letter belongs to another
        // line.
        QVERIFY2(TestLine(t, i) == m.captured(1), qPrintable(line));
        QVERIFY2(!seen.contains(m.captured(1)), qPrintable(QStringLiteral("twice: ") + line));
        seen.insert(m.captured(1));
    }
    // Second pass: an expected line never seen is reported as lost.
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            QVERIFY2(seen.contains(TestLine(t, i)), qPrintable(QStringLiteral("lost: ") + TestLine(t, i)));
}

} // namespace

class TstLogFile : public QObject
{
    Q_OBJECT
private slots:
    void lineFormat()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.log");
        {
            // The arguments, as the data columns below name them, are path, maximum KiB, log
            // level, naming mode, count and add-user. The inner block destroys the log before the
            // file is read.
            TLogFile log(path, 1024, 1, 0, 5, false);
            log.Log(1, "first");
            // An empty text still gives a stamped line, checked against "" below.
            log.Log(1, "");
            // With false the text is written without a time stamp; the loop compares that line
            // whole.
            log.Log(1, "plain", false);
            log.Log(1, QString::fromUtf8("Карта №5"));
            WriteLog(&log, 1, "through the helper");
            WriteLog(nullptr, 1, "absent log"); // does nothing
        }
        const QStringList lines = LinesOf(path);
        QCOMPARE(lines.size(), 5);
        const QRegularExpression stamped(QStringLiteral("^(") + StampPattern + QStringLiteral(")(.*)$"));
        const QStringList texts = {"first", "", "plain", QString::fromUtf8("Карта №5"), "through the helper"};
        for (int i = 0; i < lines.size(); ++i) {
            if (texts[i] == "plain") {
                QCOMPARE(lines[i], texts[i]);
                continue;
            }
            const QRegularExpressionMatch m = stamped.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(m.captured(2), texts[i]);
            // The captured prefix ends with "> ", so the format string ends with it too.
            const QDateTime when = QDateTime::fromString(m.captured(1), "dd.MM.yyyy hh:mm:ss.zzz> ");
            QVERIFY(when.isValid());
            // Allows up to an hour of difference from the current local time.
            QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) < 3600);
        }
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Mask 0007 keeps the permission bits for others, and all of them must be clear.
        QCOMPARE(int(st.st_mode & 0007), 0); // not for everyone to read
    }

    void levelFilter_data()
    {
        QTest::addColumn<int>("logLevel");
        QTest::addColumn<int>("lineLevel");
        QTest::addColumn<bool>("written");
        // A line is written when its level is not above the log's level: level 1 under log level 0
        // is dropped, level 2 under log level 3 is kept.
        QTest::newRow("level 0 drops level 1") << 0 << 1 << false;
        QTest::newRow("same level") << 1 << 1 << true;
        QTest::newRow("lower line level") << 3 << 2 << true;
        QTest::newRow("higher line level") << 2 << 3 << false;
    }
    void levelFilter()
    {
        QFETCH(int, logLevel);
        QFETCH(int, lineLevel);
        QFETCH(bool, written);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.log");
        TLogFile log(path, 1024, logLevel, 0, 5, false);
        log.Log(lineLevel, "line");
        QCOMPARE(LinesOf(path).size(), written ? 1 : 0);
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("addUser");
        QTest::addColumn<QString>("expected"); // <today>, <user> filled in
        QTest::newRow("mode 0 writes the given name") << "a.log.old.log" << 0 << true << "a.log.old.log";
        // From a.log.old.log, modes 1 and 2 keep the part before the first dot and the last
        // extension, with the number or date between them. An added user name sits in brackets
        // before that.
        QTest::newRow("mode 1 cut at first extension") << "a.log.old.log" << 1 << false << "a.01.log";
        QTest::newRow("mode 2 cut at first extension") << "a.log.old.log" << 2 << false << "a.<today>.log";
        QTest::newRow("mode 1 user name") << "x.log" << 1 << true << "x.[<user>].01.log";
        QTest::newRow("mode 2 user name") << "x.log" << 2 << true << "x.[<user>].<today>.log";
        QTest::newRow("mode 1 no extension") << "noext" << 1 << false << "noext.01";
        QTest::newRow("mode 2 no extension") << "noext" << 2 << false << "noext.<today>";
        QTest::newRow("unknown mode as 0") << "x.log" << 7 << false << "x.log";
    }
    void fileNames()
    {
        QFETCH(QString, given);
        QFETCH(int, mode);
        QFETCH(bool, addUser);
        QFETCH(QString, expected);
        // Cases that need the user name are skipped when it is empty.
        const QString user = Platform::LoginUserName().trimmed();
        if (expected.contains("<user>") && user.isEmpty())
            QSKIP("no login user name");
        QTemporaryDir dir;
        const QString today = QDate::currentDate().toString("yyyy-MM-dd");
        TLogFile log(dir.filePath(given), 1, 1, mode, 5, addUser);
        log.Log(1, "line");
        expected.replace("<user>", user).replace("<today>", today);
        QCOMPARE(log.CurrentFilePath(), dir.filePath(expected));
        // Exactly one file exists, so nothing besides the current file was created.
        QCOMPARE(RegularFiles(dir.path()), QStringList{expected});
        QCOMPARE(LinesOf(dir.filePath(expected)).size(), 1);
    }

    // Mode 1 with a full first file: the ring shifts at opening, then keeps
    // exactly `count` files holding the newest lines, .01 the newest.
    void numberedRing_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("count 1") << 1;
        QTest::newRow("count 5") << 5;
        QTest::newRow("count 12") << 12;
    }
    void numberedRing()
    {
        QFETCH(int, count);
        QTemporaryDir dir;
        // a.01.log gets 1024 bytes, the 1 KiB limit, so opening must rotate. The others are 10
        // bytes, each starting with "file N" and then zeros.
        for (int n = 1; n <= count; ++n)
            CreateFile(Numbered(dir.path(), n), n == 1 ? 1024 : 10, QByteArray("file ") + QByteArray::number(n));

        QStringList expectedNames;
        for (int n = 1; n <= count; ++n)
            expectedNames << QFileInfo(Numbered(dir.path(), n)).fileName();
        expectedNames.sort();

        // Opening is expected to shift each .N to .N+1, drop the last file and start an empty .01.
        // The count of files stays the same.
        TLogFile log(dir.filePath("a.log"), 1, 1, 1, count, false);
        QCOMPARE(RegularFiles(dir.path()), expectedNames);
        QCOMPARE(ReadAll(Numbered(dir.path(), 1)), QByteArray());
        for (int n = 2; n <= count; ++n) // .09 went to .10, .11 to .12; the old last one is gone
            QVERIFY2(ReadAll(Numbered(dir.path(), n)).startsWith("file " + QByteArray::number(n - 1) + '\0'),
                     qPrintable(QString::number(n)));

        // About a dozen lines a file: more files than the ring holds.
        const int lines = (count + 3) * 20;
        // Each unstamped line is 78 to 80 bytes with CR LF, so about 13 fit in 1 KiB. For count 5
        // the 160 lines fill about a dozen files, more than the ring keeps.
        for (int i = 0; i < lines; ++i)
            log.Log(1, TestLine(0, i), false);
        QCOMPARE(RegularFiles(dir.path()), expectedNames);
        int next = -1;
        // Read from the oldest file down to .01, the line numbers must rise by one with no gap.
        for (int n = count; n >= 1; --n) { // oldest to newest: one unbroken run of lines
            for (const QString &line : LinesOf(Numbered(dir.path(), n))) {
                // Section 1 is "L<i>"; mid(1) drops the L.
                const int i = line.section(' ', 1, 1).mid(1).toInt();
                // next is negative only for the first line of the oldest file. That file starts
                // wherever the ring dropped older lines.
                QVERIFY2(next < 0 || i == next, qPrintable(line.left(20)));
                QCOMPARE(line, TestLine(0, i));
                next = i + 1;
            }
        }
        QCOMPARE(next, lines); // .01 ends with the newest line
    }

    void hugeCountKeepsEveryFile()
    {
        QTemporaryDir dir;
        // Each 1022-character line plus CR LF is 1024 bytes, which fills 1 KiB exactly. Four such
        // writes are expected to leave four full files and a fresh .01, and the five names show
        // none was dropped.
        TLogFile log(dir.filePath("a.log"), 1, 1, 1, std::numeric_limits<int>::max(), false);
        for (int i = 0; i < 4; ++i)
            log.Log(1, QString(1022, 'x'), false); // one full file each
        QCOMPARE(RegularFiles(dir.path()), (QStringList{"a.01.log", "a.02.log", "a.03.log", "a.04.log", "a.05.log"}));
    }

    void rotatesWhenSizeReachesLimit_data()
    {
        QTest::addColumn<int>("maxKiB");
        QTest::addColumn<qint64>("existing");
        QTest::addColumn<int>("lineBytes"); // with CR LF; 0 = nothing written
        QTest::addColumn<bool>("rotated");
        // A file rotates once its size reaches maxKiB*1024. 4096 KiB is 4194304 bytes: 4194302
        // bytes plus a 2-byte line reach it, while 4194301 plus 2 stays one short. maxKiB 0 never
        // rotates.
        QTest::newRow("opening at the limit") << 1 << qint64(1024) << 0 << true;
        QTest::newRow("opening below the limit") << 1 << qint64(1023) << 0 << false;
        QTest::newRow("write reaches the limit") << 1 << qint64(0) << 1024 << true;
        QTest::newRow("write stays below") << 1 << qint64(0) << 1023 << false;
        QTest::newRow("4096 KiB reached") << 4096 << qint64(4194302) << 2 << true;
        QTest::newRow("4096 KiB one byte short") << 4096 << qint64(4194301) << 2 << false;
        QTest::newRow("no maximum") << 0 << qint64(5000) << 1024 << false;
    }
    void rotatesWhenSizeReachesLimit()
    {
        QFETCH(int, maxKiB);
        QFETCH(qint64, existing);
        QFETCH(int, lineBytes);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        CreateFile(Numbered(dir.path(), 1), existing);
        TLogFile log(dir.filePath("a.log"), maxKiB, 1, 1, 3, false);
        // lineBytes-2 x characters plus CR LF make exactly lineBytes bytes.
        if (lineBytes > 0)
            log.Log(1, QString(lineBytes - 2, 'x'), false);
        const qint64 total = existing + lineBytes;
        // After a rotation .01 is new and empty and .02 holds every byte; otherwise .01 holds
        // them.
        QCOMPARE(QFileInfo(Numbered(dir.path(), 1)).size(), rotated ? 0 : total);
        QCOMPARE(QFileInfo::exists(Numbered(dir.path(), 2)), rotated);
        if (rotated)
            QCOMPARE(QFileInfo(Numbered(dir.path(), 2)).size(), total);
    }

    void singleFileRotation_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("archive"); // pattern
        QTest::newRow("extension") << "a.log.old.log" << R"(a\.\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)";
        QTest::newRow("no extension") << "noext" << R"(noext\.\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)";
    }
    void singleFileRotation()
    {
        QFETCH(QString, given);
        QFETCH(QString, archive);
        QTemporaryDir dir;
        TLogFile log(dir.filePath(given), 1, 1, 0, 5, false);
        // 1022 characters plus CR LF make 1024 bytes and reach the 1 KiB limit. The given name
        // stays current and empty, and the old content moves to one time-stamped archive.
        log.Log(1, QString(1022, 'x'), false);
        QCOMPARE(log.CurrentFilePath(), dir.filePath(given));
        QCOMPARE(QFileInfo(dir.filePath(given)).size(), qint64(0));
        const QStringList archives = RegularFiles(dir.path()).filter(
            QRegularExpression(QRegularExpression::anchoredPattern(archive)));
        QCOMPARE(archives.size(), 1);
        QCOMPARE(QFileInfo(dir.filePath(archives[0])).size(), qint64(1024));
        // Writing goes on in the given file after the rotation.
        log.Log(1, "after");
        QCOMPARE(LinesOf(dir.filePath(given)).size(), 1);
    }

    // Writers on several threads, rotating all the time: every line lands
    // once and whole (mode 0 also rotates twice within a second).
    void threadsLoseNoLine_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("single file") << 0;
        QTest::newRow("numbered files") << 1;
        QTest::newRow("daily file") << 2;
    }
    void threadsLoseNoLine()
    {
        QFETCH(int, mode);
        const int threads = 4, perThread = 400;
        QTemporaryDir dir;
        {
            // With a 1 KiB maximum and about 105 bytes a stamped line, 1600 lines need well over a
            // hundred files, and a count of 1000 keeps them all.
            TLogFile log(dir.filePath("a.log"), 1, 1, mode, 1000, false);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&log, t] {
                    for (int i = 0; i < perThread; ++i)
                        log.Log(1, TestLine(t, i));
                });
            for (std::thread &w : workers)
                w.join();
        }
        // Mode 2 is not required to have rotated.
        if (mode != 2)
            QVERIFY(RegularFiles(dir.path()).size() > 1); // it did rotate
        CheckAllOnce(AllLines(dir.path()), threads, perThread);
    }

    void dailyCleanup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("ageDays");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("todayExists");
        QTest::addColumn<bool>("kept");
        // With the count of 3 used below, a 10-day-old daily file is removed and a 2-day-old one
        // stays. A file is removed only when it has the same base, a date in place of the number,
        // the same extension, and is a regular file. It is also kept when today's file already
        // exists before the log opens.
        QTest::newRow("old daily file") << "a.2020-01-01.log" << 10 << false << false << false;
        QTest::newRow("recent daily file") << "a.2020-01-02.log" << 2 << false << false << true;
        QTest::newRow("other base name") << "b.2020-01-01.log" << 10 << false << false << true;
        QTest::newRow("longer base name") << "xa.2020-01-01.log" << 10 << false << false << true;
        QTest::newRow("no date") << "a.old.log" << 10 << false << false << true;
        QTest::newRow("ten characters, not a date") << "a.abcdefghij.log" << 10 << false << false << true;
        QTest::newRow("other extension") << "a.2020-01-01.txt" << 10 << false << false << true;
        QTest::newRow("the given file") << "a.log" << 10 << false << false << true;
        QTest::newRow("directory") << "a.2020-01-01.log" << 10 << true << false << true;
        QTest::newRow("today's file exists") << "a.2020-01-01.log" << 10 << false << true << true;
    }
    void dailyCleanup()
    {
        QFETCH(QString, name);
        QFETCH(int, ageDays);
        QFETCH(bool, isDir);
        QFETCH(bool, todayExists);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        if (isDir)
            QVERIFY(QDir().mkdir(path));
        else
            CreateFile(path, 10);
        // The age is set on a folder too, so only its type keeps it.
        SetAge(path, ageDays);
        if (todayExists)
            CreateFile(dir.filePath("a." + QDate::currentDate().toString("yyyy-MM-dd") + ".log"), 10);
        TLogFile log(dir.filePath("a.log"), 1, 1, 2, 3, false);
        log.Log(1, "line");
        QCOMPARE(QFileInfo::exists(path), kept);
    }

    void writeFailure_data()
    {
        QTest::addColumn<QString>("path"); // <dir> filled in
        QTest::addColumn<QString>("folderToCreate");
        // /dev/full opens but fails every write for lack of space.
        QTest::newRow("device full") << "/dev/full" << "";
        QTest::newRow("missing folder") << "<dir>/missing/a.log" << "<dir>/missing";
    }
    void writeFailure()
    {
        QFETCH(QString, path);
        QFETCH(QString, folderToCreate);
        QTemporaryDir dir;
        path.replace("<dir>", dir.path());
        folderToCreate.replace("<dir>", dir.path());
        if (path.startsWith("/dev/") && !QFileInfo::exists(path))
            QSKIP("no /dev/full here");
        TLogFile log(path, 1, 1, 0, 5, false); // creation never throws
        // A filtered line is never written, so it raises nothing.
        log.Log(2, "filtered lines are not written");
        try {
            log.Log(1, "line");
            QFAIL("no error raised");
        } catch (const std::runtime_error &e) {
            // Checks the exact message, and that the error is a std::runtime_error that is also an
            // ELogFileError.
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Error Write To File \"%1\"").arg(path));
            QVERIFY(dynamic_cast<const ELogFileError *>(&e));
        }
        if (!folderToCreate.isEmpty()) { // the log starts once its folder is there
            QVERIFY(QDir().mkpath(folderToCreate));
            log.Log(1, "later");
            QCOMPARE(LinesOf(path).size(), 1);
        }
    }

    // A rotation that cannot move the file keeps the lines coming; once the
    // obstacle is gone a later rotation succeeds.
    void failedRotationKeepsWriting_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("obstacle"); // a folder in the way, removed later
        // The time-stamped archive name is longer than a file name may be.
        QTest::newRow("single file") << QString(246, 'a') + ".log" << 0 << "";
        // A folder named a.02.log, with a file inside, blocks moving .01 to .02.
        QTest::newRow("numbered files") << "a.log" << 1 << "a.02.log";
    }
    void failedRotationKeepsWriting()
    {
        QFETCH(QString, given);
        QFETCH(int, mode);
        QFETCH(QString, obstacle);
        QTemporaryDir dir;
        if (!obstacle.isEmpty()) {
            QVERIFY(QDir().mkdir(dir.filePath(obstacle)));
            CreateFile(dir.filePath(obstacle + "/inside"), 1);
        }
        // A count of 2 means every rotation must move .01 to the blocked .02.
        TLogFile log(dir.filePath(given), 1, 1, mode, 2, false);
        const int firstRun = 60; // several times the maximum size
        for (int i = 0; i < firstRun; ++i)
            log.Log(1, TestLine(0, i));
        // While every rotation fails, the current file is the only one and holds every line.
        QCOMPARE(RegularFiles(dir.path()), QStringList{QFileInfo(log.CurrentFilePath()).fileName()});
        CheckAllOnce(LinesOf(log.CurrentFilePath()), 1, firstRun);
        if (obstacle.isEmpty())
            return;

        QVERIFY(QDir(dir.filePath(obstacle)).removeRecursively());
        int written = firstRun;
        // Writes up to 50 more lines, stopping as soon as .02 appears as a regular file.
        while (written < firstRun + 50 && !QFileInfo(dir.filePath(obstacle)).isFile())
            log.Log(1, TestLine(0, written++));
        QVERIFY(QFileInfo(dir.filePath(obstacle)).isFile()); // rotated this time
        // Every line from both runs must appear once across all files.
        CheckAllOnce(AllLines(dir.path()), 1, written);
    }
};

QTEST_GUILESS_MAIN(TstLogFile)
#include "tst_logfile.moc"
