// iod_serial: magnetic-stripe and barcode readers that send one line per card
// over a serial port. Settings, under the category of the configuration file:
//
//     <IO_Devices><iod_serial Port="/dev/ttyUSB0" Speed="9600"
//     Line_Ending="CR"/></IO_Devices>
//
// Line_Ending is CR, LF or CRLF.

#include "IodLibrary.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The element name read by IOD_Initialize and written by the settings dialog.
const QString kElement = QStringLiteral("iod_serial");
// Longer lines are noise (a wrong speed, a stuck reader): they are dropped.
constexpr size_t kMaxLine = 1024;

// Pairs a baud rate with its termios constant. kSpeeds feeds both SpeedCode and the dialog's list.
struct TSpeed
{
    int Baud;
    speed_t Code;
};
const TSpeed kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                          {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

// Filled by the reader thread and exported through IOD_QUEUE_EXPORTS together with g_lastError.
TIodReadQueue g_reads;
std::string g_lastError;
QString g_configFile, g_category;
QString g_port;
int g_speed = 9600;
QString g_ending = QStringLiteral("CR");
// The open port from a successful IOD_Initialize until IOD_Finalize, and -1 otherwise.
int g_fd = -1;
std::thread g_thread;
// A pipe created by each IOD_EnableDevice. A byte written to its write end wakes ReadLoop's poll
// so the thread can end.
int g_stop[2] = {-1, -1};

// Only the rates in kSpeeds are accepted: 14400 fails, and OpenPort reports it as unsupported.
bool SpeedCode(int baud, speed_t &code)
{
    for (const TSpeed &s : kSpeeds)
        if (s.Baud == baud) {
            code = s.Code;
            return true;
        }
    return false;
}

// Records the message and returns false, so callers can report and fail in one statement.
bool Fail(const std::string &text)
{
    g_lastError = text;
    return false;
}

bool OpenPort()
{
    speed_t code;
    if (!SpeedCode(g_speed, code))
        return Fail("Unsupported speed " + std::to_string(g_speed));
    const QByteArray path = g_port.toLocal8Bit();
    // O_NONBLOCK keeps open and read from waiting on the line. O_NOCTTY keeps the port from
    // becoming the process's controlling terminal.
    const int fd = open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Fail("Cannot open " + path.toStdString() + ": " + std::strerror(errno));
    termios t{};
    // tcgetattr fails on a file that is not a terminal, and the descriptor is closed before
    // returning.
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return Fail(path.toStdString() + " is not a serial port");
    }
    // Raw mode turns off line editing and CR/LF translation, so the line ending arrives as the
    // reader sends it. CLOCAL ignores the modem lines and CREAD turns the receiver on.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    tcsetattr(fd, TCSANOW, &t);
    g_fd = fd;
    return true;
}

void ReadLoop()
{
    // "LF" and "CRLF" both split on LF. For CRLF, the CR before it is stripped when the line ends.
    const char delimiter = g_ending == QLatin1String("CR") ? '\r' : '\n';
    std::string line;
    bool overlong = false;
    for (;;) {
        // Waits with no timeout on both the port and the stop pipe.
        pollfd fds[2] = {{g_fd, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A stop request ends the loop before the port is read again.
        if (fds[1].revents)
            break;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The port went away (a pty's other end closed, a USB reader pulled):
            // wait and look again.
            pollfd stop{g_stop[0], POLLIN, 0};
            // Waits 200 ms while still watching the stop pipe, so Stop is not held up by a missing
            // port.
            if (poll(&stop, 1, 200) > 0)
                break;
            continue;
        }
        char buf[512];
        const ssize_t n = read(g_fd, buf, sizeof buf);
        // On a non-blocking port an empty or failed read just goes back to poll.
        if (n <= 0)
            continue;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == delimiter) {
                if (delimiter == '\n' && !line.empty() && line.back() == '\r')
                    line.pop_back();
                // Empty lines are dropped, and so is a line that grew past kMaxLine. The flag is
                // reset at the delimiter, so the next line is read normally: 1500 bytes and a CR
                // push nothing.
                if (!overlong && !line.empty())
                    g_reads.Push(line);
                line.clear();
                overlong = false;
            } else if ((c == '\n' || c == '\r') && g_ending != QLatin1String("CRLF")) {
                // The other line-end character of a reader set up for one of them.
            } else if (line.size() >= kMaxLine) {
                // Bytes past kMaxLine are discarded, and the whole line is marked to be dropped at
                // its delimiter.
                overlong = true;
            } else {
                line.push_back(c);
            }
        }
    }
}

void Stop()
{
    // Does nothing when no reader thread runs, so it is safe after a failed or absent enable.
    if (!g_thread.joinable())
        return;
    const char c = 0;
    // Any byte wakes the thread; the value written does not matter.
    [[maybe_unused]] ssize_t w = write(g_stop[1], &c, 1);
    g_thread.join();
    // The pipe is closed only after join, so the thread never polls a closed descriptor.
    close(g_stop[0]);
    close(g_stop[1]);
}

class TSerialSettingsDialog : public QDialog
{
public:
    // Starts from the current globals, which hold the values loaded by IOD_Initialize.
    TSerialSettingsDialog()
    {
        setWindowTitle(QStringLiteral("Serial card reader"));
        auto *form = new QFormLayout(this);
        m_port = new QLineEdit(g_port, this);
        m_port->setObjectName(QStringLiteral("PortE"));
        m_speed = new QComboBox(this);
        m_speed->setObjectName(QStringLiteral("SpeedCB"));
        for (const TSpeed &s : kSpeeds)
            m_speed->addItem(QString::number(s.Baud), s.Baud);
        // A speed missing from kSpeeds gives findData -1, so the first entry is shown.
        m_speed->setCurrentIndex(qMax(0, m_speed->findData(g_speed)));
        m_ending = new QComboBox(this);
        m_ending->setObjectName(QStringLiteral("EndingCB"));
        m_ending->addItems({QStringLiteral("CR"), QStringLiteral("LF"), QStringLiteral("CRLF")});
        m_ending->setCurrentText(g_ending);
        form->addRow(QStringLiteral("Port:"), m_port);
        form->addRow(QStringLiteral("Speed:"), m_speed);
        form->addRow(QStringLiteral("Line ending:"), m_ending);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        form->addRow(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &TSerialSettingsDialog::Save);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }

private:
    // Only writes the configuration file. The globals and the open port keep their values until
    // the next IOD_Initialize.
    void Save()
    {
        const QString port = m_port->text().trimmed();
        if (port.isEmpty()) {
            QMessageBox::warning(this, windowTitle(), QStringLiteral("Enter the serial port, such as /dev/ttyUSB0."));
            return;
        }
        QString error;
        const QHash<QString, QString> values{{QStringLiteral("Port"), port},
                                             {QStringLiteral("Speed"), m_speed->currentData().toString()},
                                             {QStringLiteral("Line_Ending"), m_ending->currentText()}};
        if (!IodWriteSettings(g_configFile, g_category, kElement, values, error)) {
            QMessageBox::critical(this, windowTitle(), error);
            return;
        }
        accept();
    }

    QLineEdit *m_port;
    QComboBox *m_speed, *m_ending;
};

} // namespace

extern "C" {

IOD_QUEUE_EXPORTS(g_reads, g_lastError)

IOD_EXPORT uint32_t IOD_GetDeviceType(void)
{
    return 1;
}

IOD_EXPORT void IOD_DeviceDescription(const char **name, const char **description)
{
    *name = "Serial card reader";
    *description = "Magnetic-stripe and barcode readers sending one line per "
                   "card over a serial port";
}

// Stores the file and category for the dialog, validates the settings with defaults of 9600 and
// CR, and opens the port.
IOD_EXPORT IOD_BOOL IOD_Initialize(const IOD_Text *configFile, const IOD_Text *category, const IOD_Text *, uintptr_t)
{
    g_configFile = IodString(configFile);
    g_category = IodString(category);
    QHash<QString, QString> settings;
    QString error;
    if (!IodReadSettings(g_configFile, g_category, kElement, settings, error))
        return Fail(error.toStdString());
    g_port = settings.value(QStringLiteral("Port"));
    bool ok = true;
    // A Speed such as "fast" fails to convert and is reported.
    g_speed = settings.value(QStringLiteral("Speed"), QStringLiteral("9600")).toInt(&ok);
    if (!ok)
        return Fail("The speed is not a number");
    // Upper-cased, so "lf" is accepted as LF.
    g_ending = settings.value(QStringLiteral("Line_Ending"), QStringLiteral("CR")).toUpper();
    if (g_ending != QLatin1String("CR") && g_ending != QLatin1String("LF") && g_ending != QLatin1String("CRLF"))
        return Fail("Line_Ending must be CR, LF or CRLF");
    if (g_port.isEmpty())
        return Fail("No serial port is set up");
    return OpenPort();
}

IOD_EXPORT void IOD_Finalize(void)
{
    // The thread is stopped before the port is closed, so ReadLoop never polls a closed
    // descriptor.
    Stop();
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
}

IOD_EXPORT IOD_BOOL IOD_EnableDevice(IOD_Queue *listen, IOD_Queue *, uint32_t message)
{
    // Needs the port opened by a successful IOD_Initialize.
    if (g_fd < 0)
        return Fail("The port is not open");
    // A second enable while the thread runs succeeds without starting another thread.
    if (g_thread.joinable())
        return 1;
    if (pipe(g_stop) != 0)
        return Fail(std::strerror(errno));
    // The queue is enabled before the thread starts, so the thread's first Push already has its
    // listener.
    g_reads.Enable(listen, message);
    g_thread = std::thread(ReadLoop);
    return 1;
}

IOD_EXPORT IOD_BOOL IOD_DisableDevice(void)
{
    // The thread is stopped before the queue is disabled, so no Push comes after Disable.
    Stop();
    g_reads.Disable();
    return 1;
}

IOD_EXPORT const char *IOD_GetBuffer(void)
{
    return g_reads.Buffer();
}

IOD_EXPORT void IOD_ConfigDialog(void)
{
    TSerialSettingsDialog dialog;
    // Runs modally; saved values take effect only after the next IOD_Initialize.
    dialog.exec();
}

} // extern "C"
