// The PC/SC library against pcsc-lite's daemon, started by the test in the
// foreground with a reader configuration of its own: the virtual reader
// (vpcd) on a free loopback port and a virtual card (vicc) presented to it.
// The card's identifier must reach the engine's window.

#include "DeviceTestKit.h"
#include "IODevicesUnit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace {

const QString kPcscd = QStringLiteral("/usr/sbin/pcscd");
const QString kVpcd = QStringLiteral("/usr/lib/pcsc/drivers/serial/libifdvpcd.so");
const QString kVicc = QStringLiteral("/usr/bin/vicc");
const QString kViccModules = QStringLiteral("/usr/lib/python3/site-packages/virtualsmartcard");
const QString kCryptodome = QStringLiteral("/usr/lib/python3/dist-packages/Cryptodome");
// pcsc-lite 1.9 places the daemon's socket and pid file here whatever the
// environment says (PCSCLITE_CSOCK_NAME is read by the client library only).
const QString kRunFolder = QStringLiteral("/run/pcscd/");

int FreePort()
{
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

bool DaemonRunning()
{
    QFile pid(kRunFolder + QStringLiteral("pcscd.pid"));
    if (!pid.open(QIODevice::ReadOnly))
        return false;
    const int p = QString::fromLatin1(pid.readAll()).trimmed().toInt();
    return p > 0 && kill(p, 0) == 0;
}

void Stop(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
    }
}

} // namespace

class TstPcsc : public QObject
{
    Q_OBJECT

private slots:
    void virtualCardIdentifier()
    {
        for (const QString &file : {kPcscd, kVpcd, kVicc, DeviceLibraryFolder() + "iod_pcsc.so"})
            if (!QFile::exists(file))
                QSKIP(qPrintable(file + " is missing (scripts/install-deps.sh installs "
                                        "pcscd, vsmartcard-vpcd, "
                                        "vsmartcard-vpicc and libpcsclite-dev)"));
        if (DaemonRunning())
            QSKIP("Another pcscd runs on this machine: pcsc-lite 1.9 has one daemon "
                  "socket (/run/pcscd/pcscd.comm)");
        if (!QDir().mkpath(kRunFolder) || !QFileInfo(kRunFolder).isWritable())
            QSKIP("pcscd needs to write /run/pcscd/, which this user may not");

        QTemporaryDir dir;
        const int port = FreePort();
        QVERIFY(port > 0);
        QDir().mkpath(dir.path() + "/readers");
        QFile conf(dir.path() + "/readers/vpcd");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME "
                                  "/dev/null:0x%1\nLIBPATH %2\nCHANNELID 0x%1\n")
                       .arg(port, 0, 16)
                       .arg(kVpcd)
                       .toLatin1());
        conf.close();

        QProcess daemon;
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.start(kPcscd, {"--foreground", "--config", dir.path() + "/readers"});
        QVERIFY(daemon.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(kRunFolder + "pcscd.comm") || daemon.state() == QProcess::NotRunning,
                                 5000);
        QVERIFY2(daemon.state() == QProcess::Running, daemon.readAll().constData());

        const QString config = dir.path() + "/Config.xml";
        TIODevicesEngine engine(config, "IO_Devices", dir.path() + "/Logs", false, 0, DeviceLibraryFolder());
        TReadRecorder window;
        QString error;
        QVERIFY2(engine.InitializeDevice("iod_pcsc.so", error), qPrintable(error));
        engine.RegisterWindow(&window, 0x1400 + 1000);
        engine.EnableDevices();

        // The card is presented: vicc connects to the reader's port. Debian's
        // vicc imports "Crypto", which Debian ships as "Cryptodome".
        QProcess card;
        card.setProcessChannelMode(QProcess::MergedChannels);
        QStringList path{kViccModules};
        if (QFile::exists(kCryptodome)) {
            QVERIFY(QFile::link(kCryptodome, dir.path() + "/Crypto"));
            path << dir.path();
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PYTHONPATH", path.join(':'));
        card.setProcessEnvironment(env);
        card.start(kVicc, {"--hostname", "127.0.0.1", "--port", QString::number(port)});
        QVERIFY(card.waitForStarted());

        QTRY_VERIFY2_WITH_TIMEOUT(!window.Reads.isEmpty(), card.readAll().constData(), 15000);
        QString id;
        QVERIFY(engine.TakeMessage(window.Reads[0].WParam, id));
        // The virtual ISO 7816 card answers no UID: its ATR is the identifier.
        QVERIFY2(QRegularExpression("^3B[0-9A-F]{6,}$").match(id).hasMatch(), qPrintable(id));
        engine.DisableDevices();
        Stop(card);
        Stop(daemon);
    }
};

QTEST_GUILESS_MAIN(TstPcsc)
#include "tst_pcsc.moc"
