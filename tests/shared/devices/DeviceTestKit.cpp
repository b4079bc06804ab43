/*
 * Helpers shared by the device tests, all working on files and the POSIX terminal and FIFO
 * interfaces. A test writes the test library's configuration, which points it to a control FIFO
 * created here, and then sends text commands through that FIFO. TPseudoTerminal gives a serial
 * library a device to open while the test writes to the other end. TReadRecorder keeps every
 * device event posted to it. LogTexts and MissingInOrder turn the engine's log into plain lines
 * and check that expected lines appear in order.
 */
#include "DeviceTestKit.h"

#include "IodLibrary.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

QString DeviceLibraryFolder()
{
    // The folder comes from CS_DIST_DIR; when the variable is unset the result is just "/Bin/".
    return qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/");
}

bool WriteTestDeviceConfig(const QString &configFile, const QString &fifo, const QHash<QString, QString> &more)
{
    // The FIFO is created only when nothing exists at that path; any existing file there is reused
    // as is.
    if (!QFile::exists(fifo) && mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        return false;
    QHash<QString, QString> values = more;
    // The Control entry is inserted last, so it replaces a Control entry given in more;
    // IodWriteSettings' error text is discarded.
    values.insert(QStringLiteral("Control"), fifo);
    QString error;
    return IodWriteSettings(configFile, QStringLiteral("IO_Devices"), QStringLiteral("iod_test"), values, error);
}

bool SendTestCommand(const QString &fifo, const QString &line)
{
    // Opening a FIFO for writing with O_NONBLOCK fails when no process has it open for reading,
    // which is how a missing reader turns into false.
    const int fd = open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    // A short write counts as a failure, like an error.
    const bool ok = write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    close(fd);
    return ok;
}

TPseudoTerminal::TPseudoTerminal()
{
    // On any failure here m_master stays -1, so Ok() reports false and the slave name stays empty.
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    // grantpt and unlockpt must succeed before the slave side can be opened by name.
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        close(fd);
        return;
    }
    m_slave = QString::fromLocal8Bit(ptsname(fd));
    m_master = fd;
}

TPseudoTerminal::~TPseudoTerminal()
{
    if (m_master >= 0)
        close(m_master);
}

// Only a complete write succeeds; without a master the write fails and gives false.
bool TPseudoTerminal::Write(const QByteArray &bytes)
{
    return write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

bool TReadRecorder::event(QEvent *e)
{
    // Any TIODeviceEvent is recorded with its type and both parameters and is consumed; other
    // events go to QObject's normal handling.
    if (auto *read = dynamic_cast<TIODeviceEvent *>(e)) {
        Reads.append({int(read->type()), read->WParam, read->LParam});
        return true;
    }
    return QObject::event(e);
}

// Returns an empty list when the file cannot be opened. Lines are split on CRLF, so a log ending
// in CRLF gives a last empty string.
QStringList LogTexts(const QString &file)
{
    QFile f(file);
    QStringList lines;
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    // A stamp such as "dd.mm.yyyy hh:mm:ss.zzz> " at the start of a line is removed, leaving only
    // the text logged.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}> "));
    for (QString line : QString::fromLocal8Bit(f.readAll()).split(QStringLiteral("\r\n"))) {
        line.remove(stamp);
        lines << line;
    }
    return lines;
}

// Each expected line must be found after the one matched before it; other lines may lie between.
// With lines a, b, c, the list a, c gives -1, while c, a gives 1, since no a comes after c. An
// empty expected list gives -1.
int MissingInOrder(const QStringList &lines, const QStringList &expected)
{
    int at = 0;
    for (int i = 0; i < expected.size(); ++i) {
        while (at < lines.size() && lines.at(at) != expected.at(i))
            ++at;
        if (at == lines.size())
            return i;
        ++at;
    }
    return -1;
}
