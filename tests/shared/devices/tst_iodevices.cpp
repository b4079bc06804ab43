// The device engine with real device libraries in their host processes: the
// engine's log, reads handed to the registered window, the libraries it
// refuses or cannot use, and libraries that crash, hang, flood or send what
// is no text.

#include "DeviceTestKit.h"
#include "IODevicesUnit.h"
#include "Log_File.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Event type registered with the engine for posting reads; each recorded read must carry it.
constexpr int kMessage = 0x1400 + 1000; // QEvent::User + 0x1000

// Owns one test's files: the configuration, the control FIFO and the log folder all sit in Dir,
// unless a config folder is given. The engine is created only by Start.
struct TRig
{
    QTemporaryDir Dir;
    QString Config, Fifo, Logs;
    std::unique_ptr<TIODevicesEngine> Engine;
    TReadRecorder Window;
    QString LogFile;

    // configFolder moves only Config.xml; the FIFO and the logs always stay in Dir.
    explicit TRig(const QHash<QString, QString> &more = {}, const QString &configFolder = QString())
    {
        const QString folder = configFolder.isEmpty() ? Dir.path() : configFolder;
        QDir().mkpath(folder);
        Config = folder + QStringLiteral("/Config.xml");
        Fifo = Dir.path() + QStringLiteral("/control");
        Logs = Dir.path() + QStringLiteral("/Logs/");
        WriteTestDeviceConfig(Config, Fifo, more);
    }
    // The handle given here appears in the log as "$0000ABCD". The log's path is taken as soon as
    // the engine exists, so it stays readable after Stop.
    TIODevicesEngine &Start(quintptr handle = 0xABCD)
    {
        Engine = std::make_unique<TIODevicesEngine>(Config, QStringLiteral("IO_Devices"), Logs, false, handle,
                                                    DeviceLibraryFolder());
        LogFile = Engine->Log()->CurrentFilePath();
        return *Engine;
    }
    // Initialised, enabled and reading into Window.
    TIODevicesEngine &Running(const QString &library = QStringLiteral("iod_test.so"))
    {
        TIODevicesEngine &e = Start();
        QString error;
        // A failed initialization only warns, so the test's own checks report the result.
        if (!e.InitializeDevice(library, error))
            qWarning("InitializeDevice: %s", qPrintable(error));
        e.RegisterWindow(&Window, kMessage);
        e.EnableDevices();
        return e;
    }
    QStringList Stop()
    {
        // The engine is destroyed before the log is read, so the lines written at shutdown, up to
        // "Engine Stopped", are in the file.
        Engine.reset();
        return LogTexts(LogFile);
    }
    QStringList Log() const { return LogTexts(LogFile); }
    QString Take(int index)
    {
        QString text;
        // The WParam of the recorded message names the engine's entry; TakeMessage fills text from
        // it.
        Engine->TakeMessage(Window.Reads.value(index).WParam, text);
        return text;
    }
};

// Matches part of a line, unlike QStringList::contains, which needs the whole line.
bool HasLineContaining(const QStringList &lines, const QString &part)
{
    for (const QString &l : lines)
        if (l.contains(part))
            return true;
    return false;
}

} // namespace

class TstIODevices : public QObject
{
    Q_OBJECT

private slots:
    // A read from start to end, and every line the engine logs on the way.
    void readAndLog()
    {
        TRig rig;
        TIODevicesEngine &e = rig.Running();
        QVERIFY(SendTestCommand(rig.Fifo, "read 1234-5678"));
        QTRY_COMPARE(rig.Window.Reads.size(), 1);
        QCOMPARE(rig.Window.Reads[0].Type, kMessage);
        // The first read's LParam is 0; the second read's is 1.
        QCOMPARE(rig.Window.Reads[0].LParam, 0);
        QCOMPARE(rig.Take(0), QString("1234-5678"));
        QCOMPARE(e.PendingReads(), 0);
        // Taken once only.
        QString again;
        // TakeMessage removes the entry, so taking the same WParam a second time fails.
        QVERIFY(!e.TakeMessage(rig.Window.Reads[0].WParam, again));
        e.UnregisterWindow();
        e.DisableDevices();
        const QStringList log = rig.Stop();
        // Other lines may come between these, but they must appear in this order.
        const QStringList expected{"",
                                   "***** IO Devices Engine Started *****",
                                   "      Config File Name  : " + rig.Config,
                                   "      Config Category   : IO_Devices",
                                   "      Application Handle: $0000ABCD",
                                   "*** ScanLibraries",
                                   "    Device library found - iod_serial.so",
                                   "    Device library found - iod_test.so",
                                   "    Device library found - iod_test_noenable.so",
                                   "*** ScanLibraries",
                                   "       Library loaded",
                                   "       Device type = \"7\"",
                                   "       Library initialized",
                                   "*** Enable Devices",
                                   "    Device \"Test reader\" enabled successful",
                                   "*** Enable Devices",
                                   "*** Disable Devices",
                                   "    Device \"Test reader\" disabled successful",
                                   "*** Disable Devices",
                                   "      Stop Thread",
                                   "***** IO Devices Engine Stopped *****"};
        QVERIFY2(MissingInOrder(log, expected) == -1, qPrintable(log.join('\n')));
        for (const char *line :
             {"      Hook Thread ID    : $", "      Listen Thread ID  : $", "      Message           : $00001400"})
            QVERIFY2(HasLineContaining(log, line), line);
        // Libraries the configuration does not switch on are listed, never loaded.
        QCOMPARE(log.count("       Library loaded"), 1);
        QVERIFY(HasLineContaining(log, "    Device \"\" function IOD_EnableDevice not found"));
    }

    // Reads that come before the window takes the first are entries of their
    // own, each message naming its entry.
    void twoReadsBeforeHandling()
    {
        TRig rig;
        TIODevicesEngine &e = rig.Running();
        QVERIFY(SendTestCommand(rig.Fifo, "reads 1111 2222"));
        QTRY_COMPARE(rig.Window.Reads.size(), 2);
        // Both reads wait as separate entries until the window takes them, and they can be taken
        // in any order.
        QCOMPARE(e.PendingReads(), 2);
        QVERIFY(rig.Window.Reads[0].WParam != rig.Window.Reads[1].WParam);
        QCOMPARE(rig.Window.Reads[1].LParam, 1);
        QCOMPARE(rig.Take(1), QString("2222"));
        QCOMPARE(rig.Take(0), QString("1111"));
        // No window: the read is dropped.
        e.UnregisterWindow();
        QVERIFY(SendTestCommand(rig.Fifo, "read 3333"));
        // A fixed wait is used here, since the check is that no message arrives.
        QTest::qWait(300);
        QCOMPARE(rig.Window.Reads.size(), 2);
        QCOMPARE(e.PendingReads(), 0);
    }

    void libraryWithoutEnable()
    {
        TRig rig;
        TIODevicesEngine &e = rig.Running(QStringLiteral("iod_test_noenable.so"));
        // This library never starts reading the FIFO, so the command finds no reader and fails.
        QVERIFY(!SendTestCommand(rig.Fifo, "read 1234")); // nobody listens
        QTest::qWait(200);
        QVERIFY(rig.Window.Reads.isEmpty());
        e.DisableDevices();
        const QStringList log = rig.Stop();
        QVERIFY2(log.contains("    Device \"Test reader\" function IOD_EnableDevice not found"),
                 qPrintable(log.join('\n')));
    }

    // Names that are no library of the program's folder load nothing.
    void namesAndMissingLibraries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused");
        // An absent library is not refused by name; it fails with an empty error. Every other name
        // is refused and logged as refused.
        QTest::newRow("absent") << "iod_absent.so" << false;
        QTest::newRow("parent folder") << "../Bin/iod_test.so" << true;
        QTest::newRow("absolute") << (DeviceLibraryFolder() + "iod_test.so") << true;
        QTest::newRow("sub folder") << "x/iod_test.so" << true;
        QTest::newRow("dots") << "iod_..so" << true;
        QTest::newRow("other library") << "libc.so.6" << true;
    }
    void namesAndMissingLibraries()
    {
        QFETCH(QString, name);
        QFETCH(bool, refused);
        TRig rig;
        TIODevicesEngine &e = rig.Start();
        // The error starts with text, so the check shows InitializeDevice clears it when the name
        // is allowed and the library is absent, and fills it when the name is refused.
        QString error = "unchanged";
        QVERIFY(!e.InitializeDevice(name, error));
        QCOMPARE(error.isEmpty(), !refused);
        const QStringList log = rig.Stop();
        QVERIFY(!log.contains("       Library loaded"));
        QCOMPARE(log.contains("!   Device name refused - " + name), refused);
    }

    void initializeFails()
    {
        // Fail_Initialize makes the test library fail with this 310-character text, which must
        // come back and be logged in full.
        TRig rig({{"Fail_Initialize", QString(300, 'x') + " unplugged"}});
        TIODevicesEngine &e = rig.Start();
        QString error;
        QVERIFY(!e.InitializeDevice("IOD_TEST.SO",
                                    error)); // the name's case does not matter
        QCOMPARE(error, QString(300, 'x') + " unplugged");
        e.EnableDevices();
        const QStringList log = rig.Stop();
        QVERIFY(log.contains("       Library not initialized. Error text - \"" + error + "\""));
        QVERIFY(log.contains("    Device \"Test reader\" function IOD_EnableDevice not found"));
    }

    // The configuration file's path reaches the library whole, however long.
    void longConfigPath()
    {
        QTemporaryDir dir;
        QString folder = dir.path();
        // 26-character segments are appended until the folder is at least 300 characters long.
        while (folder.size() < 300)
            folder += QStringLiteral("/a_rather_long_folder_name");
        TRig rig({}, folder);
        QVERIFY(rig.Config.size() > 300);
        rig.Running();
        QVERIFY(SendTestCommand(rig.Fifo, "read 42"));
        QTRY_COMPARE(rig.Window.Reads.size(), 1);
        QCOMPARE(rig.Take(0), QString("42"));
    }

    // A library at fault is switched off with one log line and one signal;
    // the engine and its caller go on.
    void faults_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("logged");
        // Each row gives the commands that drive the test library into a fault and a part of the
        // one log line that must report it.
        QTest::newRow("crash") << QStringList{"crash"} << "crashed (signal 11): switched off";
        QTest::newRow("hang in IOD_GetBuffer") << QStringList{"hang", "read 1"} << "did not return from IOD_GetBuffer";
        QTest::newRow("flood") << QStringList{"flood 500"} << "sends more than 20 reads a second";
        QTest::newRow("not text") << QStringList{"hex 31329833"} << "not a card number";
        QTest::newRow("binary") << QStringList{"hex 00FF01"} << "not a card number (no text)";
        QTest::newRow("control characters") << QStringList{"hex 31321B5B324A"} << "not a card number";
        QTest::newRow("too long") << QStringList{"read " + QString(1500, '7')} << "longer than 1024 bytes";
    }
    void faults()
    {
        QFETCH(QStringList, commands);
        QFETCH(QString, logged);
        TRig rig;
        TIODevicesEngine &e = rig.Start();
        // The call timeouts are set before the library is initialized, so the hang row has a
        // chance to fail within the 5000 ms wait below.
        e.SetCallTimeouts(3000, 500);
        QString error;
        QVERIFY(e.InitializeDevice("iod_test.so", error));
        e.RegisterWindow(&rig.Window, kMessage);
        e.EnableDevices();
        // The spy is connected only after enabling, so it counts only the fault caused by the
        // commands.
        QSignalSpy failed(&e, &TIODevicesEngine::DeviceFailed);
        for (const QString &c : commands)
            QVERIFY(SendTestCommand(rig.Fifo, c));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
        // The signal carries the library's file name and a reason that is not empty.
        QCOMPARE(failed[0][0].toString(), QString("iod_test.so"));
        QVERIFY(!failed[0][1].toString().isEmpty());
        // Whatever was read before the fault stays bounded and nothing else comes.
        QVERIFY(rig.Window.Reads.size() <= TIODevicesEngine::kMaxReadsPerSecond);
        QTest::qWait(200);
        QCOMPARE(failed.size(), 1);
        QVERIFY(e.Libraries().Find("iod_test.so")->Failed);
        // Switched off for good; the calls that follow do not wait on it.
        QElapsedTimer t;
        t.start();
        QVERIFY(!e.InitializeDevice("iod_test.so", error));
        e.DisableDevices();
        // Less than a second for both calls shows neither one waits for the failed library to time
        // out.
        QVERIFY(t.elapsed() < 1000);
        const QStringList log = rig.Stop();
        QVERIFY2(HasLineContaining(log, logged), qPrintable(log.join('\n')));
        QVERIFY(log.contains("    Device \"Test reader\" function IOD_DisableDevice not found"));
    }

    // Reads the window does not take are kept up to a bound.
    void pendingReadsBounded()
    {
        TRig rig;
        TIODevicesEngine &e = rig.Running();
        QStringList batch;
        // 17 reads in one batch stay below the 20 a second that counts as a flood.
        for (int i = 0; i < 17; ++i)
            batch << QString::number(1000 + i);
        QVERIFY(SendTestCommand(rig.Fifo, "reads " + batch.join(' ')));
        QTRY_COMPARE(rig.Window.Reads.size(), 17);
        // The pause lets the rate window pass, so the second batch is not counted as a flood.
        QTest::qWait(1100); // under the rate that counts as a flood
        QVERIFY(SendTestCommand(rig.Fifo, "reads " + batch.join(' ')));
        // No message is posted once kMaxPendingReads reads are pending and untaken; the reads
        // beyond that bound are dropped and logged.
        QTRY_COMPARE(rig.Window.Reads.size(), TIODevicesEngine::kMaxPendingReads);
        QTest::qWait(200);
        QCOMPARE(e.PendingReads(), TIODevicesEngine::kMaxPendingReads);
        QVERIFY(HasLineContaining(rig.Log(), "!   Read of iod_test.so dropped"));
    }

    void decodeRead_data()
    {
        // Trailing CR and LF are stripped, while control characters, tabs and line breaks inside
        // the text are refused; the Windows-1251 row is not valid UTF-8 and is still accepted.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::newRow("digits") << QByteArray("1234") << true << "1234";
        QTest::newRow("line end") << QByteArray("1234\r\n") << true << "1234";
        QTest::newRow("UTF-8") << QByteArray("Иван 7") << true << "Иван 7";
        QTest::newRow("Windows-1251") << QByteArray("\xC8\xE2\xE0\xED") << true << "Иван";
        QTest::newRow("control") << QByteArray("12\x01"
                                               "34")
                                 << false << "";
        QTest::newRow("tab") << QByteArray("12\t34") << false << "";
        QTest::newRow("line break inside") << QByteArray("12\r\n34") << false << "";
        QTest::newRow("escape") << QByteArray("\x1b[2J") << false << "";
    }
    void decodeRead()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        QString got, reason;
        QCOMPARE(TIODevicesEngine::DecodeRead(bytes, got, reason), ok);
        QCOMPARE(got, text);
        // A reason is given exactly when the bytes are refused, and a refused read leaves the text
        // empty.
        QCOMPARE(reason.isEmpty(), ok);
    }

    // The serial library reading lines from a pseudo-terminal.
    void serialOverPty_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QByteArray>("written");
        // The Line_Ending value decides which bytes end a line; each row writes two or three lines
        // with that ending.
        QTest::newRow("CR") << "CR" << QByteArray("5550001\r\n5550002\r");
        QTest::newRow("LF") << "LF" << QByteArray("5550001\n5550002\n");
        QTest::newRow("CRLF, in pieces") << "CRLF" << QByteArray("555\r\n0001\r\n5550002\r\n");
    }
    void serialOverPty()
    {
        QFETCH(QString, ending);
        QFETCH(QByteArray, written);
        TPseudoTerminal pty;
        QVERIFY(pty.Ok());
        TRig rig;
        QString error;
        // The serial library's element, pointing to the pseudo-terminal, is added to the
        // configuration before the engine starts.
        QVERIFY(IodWriteSettingsForTest(rig.Config, pty.SlaveName(), ending));
        TIODevicesEngine &e = rig.Running(QStringLiteral("iod_serial.so"));
        QVERIFY(pty.Write(written));
        if (ending == "CRLF") {
            // In the CRLF row "555" and "0001" each end in CRLF, so they come as two reads before
            // "5550002", three in all.
            QTRY_COMPARE(rig.Window.Reads.size(), 3);
            QCOMPARE(rig.Take(0), QString("555"));
            QCOMPARE(rig.Take(1), QString("0001"));
            QCOMPARE(rig.Take(2), QString("5550002"));
        } else {
            QTRY_COMPARE(rig.Window.Reads.size(), 2);
            QCOMPARE(rig.Take(0), QString("5550001"));
            QCOMPARE(rig.Take(1), QString("5550002"));
        }
        e.DisableDevices();
        const QStringList log = rig.Stop();
        QVERIFY(log.contains("    Device \"Serial card reader\" enabled successful"));
    }

    void serialPortMissing()
    {
        TRig rig;
        // The port does not exist, so initialization must fail with an error that names it.
        QVERIFY(IodWriteSettingsForTest(rig.Config, "/dev/no-such-port", "CR"));
        TIODevicesEngine &e = rig.Start();
        QString error;
        QVERIFY(!e.InitializeDevice("iod_serial.so", error));
        QVERIFY2(error.startsWith("Cannot open /dev/no-such-port"), qPrintable(error));
    }

private:
    static bool IodWriteSettingsForTest(const QString &config, const QString &port, const QString &ending);
};

#include "IodLibrary.h"

// Writes the iod_serial element with the port, a fixed speed of 9600 and the line ending; the
// error text is discarded.
bool TstIODevices::IodWriteSettingsForTest(const QString &config, const QString &port, const QString &ending)
{
    QString error;
    return IodWriteSettings(config, "IO_Devices", "iod_serial",
                            {{"Port", port}, {"Speed", "9600"}, {"Line_Ending", ending}}, error);
}

QTEST_GUILESS_MAIN(TstIODevices)
#include "tst_iodevices.moc"
