/*
 * Drives the SANE library for the scanning plugin. A process-wide count, guarded by one mutex,
 * starts the backends when the first session starts and shuts them down when the last started
 * session is destroyed. Device listing runs under the same lock. A scan opens the named device,
 * applies resolution, mode and the caller's options through a typed option setter, and starts a
 * single frame. It reads the frame in 64 KiB chunks up to a size cap and converts 1-, 8- or 16-bit
 * gray or interleaved RGB samples into an 8-bit QImage, while an owning pointer cancels and closes
 * the device on every return path.
 */
#include "SaneDevice.h"

#include <sane/sane.h>

#include <memory>
#include <mutex>

namespace {

// Guards g_saneUsers and the calls to sane_init and sane_exit, so two sessions starting or ending
// at once cannot both start or both shut down the library.
std::mutex g_saneLock;
// Number of TSaneSession objects that started successfully and are not yet destroyed; sane_init
// runs on the step from 0 to 1 and sane_exit on the step from 1 to 0.
int g_saneUsers = 0;

// A scanned frame above this is refused (a hand scanner may never stop).
constexpr qint64 kMaxFrameBytes = 512ll * 1024 * 1024;

// Turns a status code into the library's own text for use in error messages.
QString Status(SANE_Status s)
{
    return QString::fromUtf8(sane_strstatus(s));
}

// Deleter for the device handle: cancelling before closing ends any frame still in progress, so a
// return in the middle of reading leaves the device closed and idle.
struct TDeviceCloser
{
    void operator()(void *h) const
    {
        sane_cancel(h);
        sane_close(h);
    }
};
using TDevice = std::unique_ptr<void, TDeviceCloser>;

// Walks option descriptors from index 1 upward, since option 0 in SANE holds the option count,
// until the library returns null. Names are compared exactly as UTF-8; the result is the index
// with *found set, or -1 with *found untouched.
int FindOption(SANE_Handle h, const QString &name, const SANE_Option_Descriptor **found)
{
    const QByteArray key = name.toUtf8();
    for (int i = 1;; ++i) {
        const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, i);
        if (!d)
            return -1;
        // A descriptor may carry a null name, so that is checked before comparing.
        if (d->name && key == d->name) {
            *found = d;
            return i;
        }
    }
}

// Sets option name to text in its own type; false with the reason.
bool SetOption(SANE_Handle h, const QString &name, const QString &text, QString &why)
{
    const SANE_Option_Descriptor *d = nullptr;
    const int index = FindOption(h, name, &d);
    if (index < 0) {
        why = QStringLiteral("the scanner has no such option");
        return false;
    }
    // Only an option that software may set and that is currently active is written; otherwise the
    // call stops here with a reason.
    if (!SANE_OPTION_IS_SETTABLE(d->cap) || !SANE_OPTION_IS_ACTIVE(d->cap)) {
        why = QStringLiteral("the option cannot be set now");
        return false;
    }
    SANE_Int info = 0;
    // Starts as INVAL so a path that never calls the driver cannot look like success; every such
    // path also clears ok or returns early.
    SANE_Status s = SANE_STATUS_INVAL;
    bool ok = true;
    const QString t = text.trimmed();
    switch (d->type) {
    // Accepts yes, true and 1 or no, false and 0, the words in any case; anything else, such as
    // "on", clears ok and is reported as unsuitable.
    case SANE_TYPE_BOOL: {
        SANE_Bool v;
        if (t.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 || t == QLatin1String("1")
            || t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            v = SANE_TRUE;
        else if (t.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0 || t == QLatin1String("0")
                 || t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            v = SANE_FALSE;
        else
            ok = false;
        if (ok)
            s = sane_control_option(h, index, SANE_ACTION_SET_VALUE, &v, &info);
        break;
    }
    case SANE_TYPE_INT: {
        const SANE_Int v = t.toInt(&ok);
        // Only a single-word integer is written; an option whose size shows an array of words is
        // refused. For example "600" parses to 600 and is set.
        if (ok && d->size == sizeof(SANE_Word))
            s = sane_control_option(h, index, SANE_ACTION_SET_VALUE, const_cast<SANE_Int *>(&v), &info);
        else
            ok = false;
        break;
    }
    case SANE_TYPE_FIXED: {
        const double v = t.toDouble(&ok);
        // SANE_FIX scales the double into the library's fixed-point word, so "1.5" is sent as 1.5
        // in that format.
        SANE_Fixed f = SANE_FIX(v);
        if (ok && d->size == sizeof(SANE_Word))
            s = sane_control_option(h, index, SANE_ACTION_SET_VALUE, &f, &info);
        else
            ok = false;
        break;
    }
    case SANE_TYPE_STRING: {
        QByteArray v = t.toUtf8();
        // The driver gets a buffer of exactly d->size bytes that must end in a zero, so the text
        // must be at least one byte shorter: with size 32 a 31-byte value fits and a 32-byte one
        // is refused.
        if (v.size() >= d->size) {
            why = QStringLiteral("the value is too long");
            return false;
        }
        v.resize(d->size, '\0');
        s = sane_control_option(h, index, SANE_ACTION_SET_VALUE, v.data(), &info);
        break;
    }
    // Buttons, groups and other types have no value that text could set.
    default:
        why = QStringLiteral("options of this kind cannot be set");
        return false;
    }
    if (!ok) {
        why = QStringLiteral("the value does not suit the option");
        return false;
    }
    // The info flags the driver returns, for instance when it adjusted the value, are not
    // inspected; only the status decides.
    if (s != SANE_STATUS_GOOD) {
        why = Status(s);
        return false;
    }
    return true;
}

// One sample of a frame line as 8 bits.
inline uchar Sample(const uchar *line, int depth, int index)
{
    // For depth 8 the sample is the byte; for depth 16 the high byte of the native-order word is
    // kept, so 0xABCD gives 0xAB. For depth 1 the index picks a bit, most significant first: index
    // 10 is byte 1, mask 0x20.
    if (depth == 8)
        return line[index];
    if (depth == 16)
        return reinterpret_cast<const quint16 *>(line)[index] >> 8;
    return (line[index >> 3] & (0x80 >> (index & 7))) ? 0 : 255; // 1 bit: set is black
}

} // namespace

// Only a session whose Start succeeded holds a count, so an unstarted one releases nothing.
TSaneSession::~TSaneSession()
{
    if (!m_started)
        return;
    std::lock_guard<std::mutex> lock(g_saneLock);
    if (--g_saneUsers == 0)
        sane_exit();
}

// A second call on the same object returns true without adding a count. A failed sane_init leaves
// the count at zero and m_started false, so a later call tries again.
bool TSaneSession::Start(QString &error)
{
    if (m_started)
        return true;
    std::lock_guard<std::mutex> lock(g_saneLock);
    if (g_saneUsers == 0) {
        SANE_Int version = 0;
        const SANE_Status s = sane_init(&version, nullptr);
        if (s != SANE_STATUS_GOOD) {
            error = QStringLiteral("SANE cannot start: ") + Status(s);
            return false;
        }
    }
    ++g_saneUsers;
    m_started = true;
    return true;
}

// The second argument asks for local devices only, so network backends are left out of the list.
bool TSaneSession::Devices(QStringList &names, QString &error)
{
    if (!Start(error))
        return false;
    // The returned array belongs to the library and lasts only until the next listing or exit, so
    // names are copied out while the lock is held.
    std::lock_guard<std::mutex> lock(g_saneLock); // the list is shared by the process
    const SANE_Device **list = nullptr;
    const SANE_Status s = sane_get_devices(&list, SANE_TRUE);
    if (s != SANE_STATUS_GOOD) {
        error = QStringLiteral("The scanners cannot be listed: ") + Status(s);
        return false;
    }
    names.clear();
    // Entries with a null or empty name are skipped; a null list yields an empty result and
    // success.
    for (int i = 0; list && list[i]; ++i)
        if (list[i]->name && *list[i]->name)
            names << QString::fromUtf8(list[i]->name);
    return true;
}

// SANE must already be started, which a TSaneSession does; the device is opened here and closed
// before returning.
bool SaneScan(const QString &device, const TSaneScanSettings &settings, QImage &picture, QString &error)
{
    SANE_Handle raw = nullptr;
    SANE_Status s = sane_open(device.toUtf8().constData(), &raw);
    if (s != SANE_STATUS_GOOD || !raw) {
        error = QStringLiteral("The scanner %1 cannot be opened: %2").arg(device, Status(s));
        return false;
    }
    // From here on, every return cancels and closes the device through TDeviceCloser.
    TDevice h(raw);

    // Not every device has these; what it refuses is left at its own value.
    QString ignored;
    SetOption(raw, QStringLiteral("resolution"), QString::number(settings.Resolution), ignored);
    if (!settings.Mode.isEmpty())
        SetOption(raw, QStringLiteral("mode"), settings.Mode, ignored);
    // Unlike resolution and mode, each listed option must be accepted, in list order, or the scan
    // is abandoned before it starts.
    for (const auto &[name, value] : settings.Options) {
        QString why;
        if (!SetOption(raw, name, value, why)) {
            error = QStringLiteral("The scanner option %1 cannot be set to \"%2\": %3").arg(name, value, why);
            return false;
        }
    }

    // Only one frame is read; formats that need several frames are refused below.
    s = sane_start(raw);
    if (s != SANE_STATUS_GOOD) {
        error = QStringLiteral("The scanner stopped: ") + Status(s);
        return false;
    }
    SANE_Parameters p{};
    s = sane_get_parameters(raw, &p);
    if (s != SANE_STATUS_GOOD) {
        error = QStringLiteral("The scanner stopped: ") + Status(s);
        return false;
    }
    // Red, green and blue sent as separate frames are refused; only gray and interleaved RGB in
    // one frame are accepted.
    if (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB) {
        error = QStringLiteral("The scanner sends colours in separate frames, which are not supported");
        return false;
    }
    // Accepts depths 1, 8 and 16, with 1 bit only for gray, and requires one line's samples to fit
    // in bytes_per_line so Sample stays inside a line. For example, 2550 RGB pixels at depth 8
    // need 61200 bits, so bytes_per_line must be at least 7650.
    if ((p.depth != 1 && p.depth != 8 && p.depth != 16) || (p.depth == 1 && p.format != SANE_FRAME_GRAY)
        || p.pixels_per_line <= 0 || p.bytes_per_line <= 0
        || qint64(p.pixels_per_line) * (p.format == SANE_FRAME_RGB ? 3 : 1) * p.depth > qint64(p.bytes_per_line) * 8) {
        error = QStringLiteral("The scanner sends pictures of a kind that is not supported (depth %1)").arg(p.depth);
        return false;
    }

    QByteArray data;
    if (p.lines > 0) {
        // When the height is known in advance, the whole frame is checked against the cap and
        // reserved at once; 3508 lines of 7650 bytes is 26836200 bytes, well under 512 MiB.
        if (qint64(p.lines) * p.bytes_per_line > kMaxFrameBytes) {
            error = QStringLiteral("The scanned picture is too large");
            return false;
        }
        data.reserve(qsizetype(p.lines) * p.bytes_per_line);
    }
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
        SANE_Int got = 0;
        // Reads until EOF ends the frame. Each reported count and the running total are checked
        // against the buffer and the cap before appending, which also stops a device of unknown
        // height that never ends.
        s = sane_read(raw, reinterpret_cast<SANE_Byte *>(chunk.data()), SANE_Int(chunk.size()), &got);
        if (s == SANE_STATUS_EOF)
            break;
        if (s != SANE_STATUS_GOOD) {
            error = QStringLiteral("The scanner stopped: ") + Status(s);
            return false;
        }
        if (got < 0 || got > chunk.size() || data.size() + got > kMaxFrameBytes) {
            error = QStringLiteral("The scanned picture is too large");
            return false;
        }
        data.append(chunk.constData(), got);
    }

    // A hand scanner does not know its height beforehand.
    const qsizetype lines = data.size() / p.bytes_per_line;
    // Height comes from the bytes actually received, not p.lines, and a trailing partial line is
    // dropped: 10000 bytes at 3000 per line gives 3 lines.
    if (lines <= 0) {
        error = QStringLiteral("The scanner sent an empty picture");
        return false;
    }
    const bool rgb = p.format == SANE_FRAME_RGB;
    // Gray and 1-bit data become Grayscale8 and colour becomes RGB32; a null image means the
    // allocation failed.
    QImage out(p.pixels_per_line, int(lines), rgb ? QImage::Format_RGB32 : QImage::Format_Grayscale8);
    if (out.isNull()) {
        error = QStringLiteral("The scanned picture is too large");
        return false;
    }
    // RGB samples are interleaved per pixel, so pixel x uses samples 3x, 3x+1 and 3x+2, counted in
    // bytes at depth 8 and in words at depth 16.
    for (int y = 0; y < out.height(); ++y) {
        const uchar *line = reinterpret_cast<const uchar *>(data.constData()) + qsizetype(y) * p.bytes_per_line;
        if (rgb) {
            QRgb *dst = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x)
                dst[x] = qRgb(Sample(line, p.depth, 3 * x), Sample(line, p.depth, 3 * x + 1),
                              Sample(line, p.depth, 3 * x + 2));
        } else {
            uchar *dst = out.scanLine(y);
            for (int x = 0; x < out.width(); ++x)
                dst[x] = Sample(line, p.depth, x);
        }
    }
    // The caller's picture is written only on success.
    picture = out;
    return true;
}
