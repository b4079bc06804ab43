// iod_host: runs one card-reader device library on behalf of the device
// engine, so that a library that crashes or hangs takes down only this
// process. The engine hands over one end of a socket pair as descriptor 3:
//
//     iod_host --socket 3 --library /opt/cardsystem/Bin/iod_serial.so
//
// With --dialog the host shows the library's own settings dialog instead:
//
//     iod_host --dialog LIBRARY CONFIG_FILE CATEGORY LOG_FOLDER

#include "IODHostProtocol.h"
#include "iod_api.h"

#include <QApplication>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace IodHost;

namespace {

// The library's entry points as dlsym found them; each stays null when the library lacks that
// export, and every use below checks for null before calling.
struct TExports
{
    IOD_GetDeviceType_t GetDeviceType = nullptr;
    IOD_GetLastErrorText_t GetLastErrorText = nullptr;
    IOD_Initialize_t Initialize = nullptr;
    IOD_Finalize_t Finalize = nullptr;
    IOD_EnableDevice_t EnableDevice = nullptr;
    IOD_DisableDevice_t DisableDevice = nullptr;
    IOD_GetInputBufferLen_t GetInputBufferLen = nullptr;
    IOD_GetBuffer_t GetBuffer = nullptr;
    IOD_ClearBuffer_t ClearBuffer = nullptr;
    IOD_DeviceDescription_t DeviceDescription = nullptr;
    IOD_ConfigDialog_t ConfigDialog = nullptr;
};

// Sets the export's bit in mask only when the symbol was found, so the mask sent in the hello
// packet tells the engine which calls the library offers.
template <typename T> void Resolve(void *module, const char *name, T &fn, uint32_t bit, uint32_t &mask)
{
    fn = reinterpret_cast<T>(dlsym(module, name));
    if (fn)
        mask |= bit;
}

uint32_t ResolveAll(void *module, TExports &x)
{
    uint32_t mask = 0;
    Resolve(module, "IOD_GetDeviceType", x.GetDeviceType, exGetDeviceType, mask);
    Resolve(module, "IOD_GetLastErrorText", x.GetLastErrorText, exGetLastErrorText, mask);
    Resolve(module, "IOD_Initialize", x.Initialize, exInitialize, mask);
    Resolve(module, "IOD_Finalize", x.Finalize, exFinalize, mask);
    Resolve(module, "IOD_EnableDevice", x.EnableDevice, exEnableDevice, mask);
    Resolve(module, "IOD_DisableDevice", x.DisableDevice, exDisableDevice, mask);
    Resolve(module, "IOD_GetInputBufferLen", x.GetInputBufferLen, exGetInputBufferLen, mask);
    Resolve(module, "IOD_GetBuffer", x.GetBuffer, exGetBuffer, mask);
    Resolve(module, "IOD_ClearBuffer", x.ClearBuffer, exClearBuffer, mask);
    Resolve(module, "IOD_DeviceDescription", x.DeviceDescription, exDeviceDescription, mask);
    Resolve(module, "IOD_ConfigDialog", x.ConfigDialog, exConfigDialog, mask);
    return mask;
}

// Copies a text the library returned, stopping at its zero byte or after kMaxTextBytes bytes,
// whichever comes first, so a text without a terminator is not read without end; null gives an
// empty string.
std::string Bounded(const char *text)
{
    return text ? std::string(text, strnlen(text, kMaxTextBytes)) : std::string();
}

// 32-bit length, the bytes, a zero byte.
std::string MakeText(const std::string &s)
{
    // The length is copied in the host's byte order; for "abc" the result is 8 bytes: a length of
    // 3 in four bytes, then 'a', 'b', 'c' and a zero byte.
    const uint32_t n = uint32_t(s.size());
    std::string t(reinterpret_cast<const char *>(&n), sizeof n);
    t += s;
    t.push_back('\0');
    return t;
}

// Views a MakeText result as an IOD_Text without copying; the string must outlive the library call
// that receives the pointer.
const IOD_Text *AsText(const std::string &t)
{
    return reinterpret_cast<const IOD_Text *>(t.data());
}

// Only the low byte counts: 0x100 gives 0x100 & 0xff = 0, a failure, while 1 and 0x101 are both
// successes.
bool Succeeded(IOD_BOOL r)
{
    return (r & 0xff) != 0;
}

// The listen queue: libraries post from their own threads; the host's main
// thread drains it. Bounded, so a flooding library cannot grow it.
struct TPosted
{
    uint32_t Message;
};
// Posts beyond 256 waiting entries are refused with 0 until the main thread drains the queue.
constexpr size_t kMaxQueued = 256;
std::mutex g_queueLock;
std::deque<TPosted> g_queued;
// The eventfd that Post writes after each queued message, waking the poll in RunHost.
int g_wakeFd = -1;
// Both queues are handed to IOD_EnableDevice and share Post, which tells them apart by address.
IOD_Queue g_listen;
IOD_Queue g_hook;

// Runs on the library's threads. Hook posts are accepted and discarded, posts to any other queue
// pointer are refused, and listen posts are queued under the lock before the eventfd is written,
// so the woken main thread always finds the message. Only the message number is kept; wParam and
// lParam are dropped.
IOD_BOOL Post(IOD_Queue *queue, uint32_t message, uintptr_t, intptr_t)
{
    if (queue != &g_listen)
        return queue == &g_hook ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        if (g_queued.size() >= kMaxQueued)
            return 0;
        g_queued.push_back({message});
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(g_wakeFd, &one, sizeof one);
    return 1;
}

// Descriptor 3 unless --socket names another.
int g_socket = 3;

// MSG_NOSIGNAL, with SIGPIPE also ignored in main, turns a closed engine end into an error return
// instead of a signal; the host then exits at once.
void Send(const TWriter &w)
{
    const std::string &d = w.Data();
    if (send(g_socket, d.data(), d.size(), MSG_NOSIGNAL) < 0)
        _exit(0); // the engine is gone
}

// State of the one loaded library: whether Initialize and EnableDevice have succeeded, and the
// message number it was enabled with, which Drain compares every post against.
struct THost
{
    TExports X;
    bool Initialized = false;
    bool Enabled = false;
    uint32_t Message = 0;

    std::string LastError() const { return X.GetLastErrorText ? Bounded(X.GetLastErrorText()) : std::string(); }

    void Handle(TReader &r)
    {
        const THeader &in = r.Header();
        // Replies carry the request's type and identifier back so the engine can pair them; Result
        // starts at 0.
        THeader out{in.Type, in.Id, 0, 0};
        switch (in.Type) {
        case ptInitialize: {
            // The three texts and the handle are read in the order the engine wrote them, and each
            // text is reframed as an IOD_Text whose string lives until the call returns.
            const std::string config = MakeText(r.Text()), category = MakeText(r.Text()), logs = MakeText(r.Text());
            const uint64_t handle = r.U64();
            // A short or malformed request leaves the switch for the -1 reply below without
            // calling the library.
            if (!r.Ok())
                break;
            // A missing export counts as success.
            Initialized = !X.Initialize ||
                          Succeeded(X.Initialize(AsText(config), AsText(category), AsText(logs), uintptr_t(handle)));
            out.Result = Initialized ? 1 : 0;
            Send(TWriter(out).Text(Initialized ? std::string() : LastError()));
            return;
        }
        case ptFinalize:
            if (X.Finalize)
                X.Finalize();
            Initialized = false;
            Send(TWriter(out));
            return;
        case ptEnable: {
            Message = r.U32();
            const bool ok = X.EnableDevice && Succeeded(X.EnableDevice(&g_listen, &g_hook, Message));
            // Once an enable has succeeded the flag stays set; a failed enable keeps the earlier
            // state.
            Enabled = Enabled || ok;
            out.Result = ok ? 1 : 0;
            Send(TWriter(out).Text(ok ? std::string() : LastError()));
            return;
        }
        case ptDisable: {
            const bool ok = X.DisableDevice && Succeeded(X.DisableDevice());
            // Only a successful disable clears the flag, so Drain keeps forwarding posts after a
            // failed disable.
            Enabled = Enabled && !ok;
            out.Result = ok ? 1 : 0;
            Send(TWriter(out).Text(ok ? std::string() : LastError()));
            return;
        }
        case ptRead: {
            std::string bytes;
            // Both exports are needed to read; without them Result stays 0 and an empty body is
            // sent, but the buffer is still cleared below.
            if (X.GetInputBufferLen && X.GetBuffer) {
                const uint32_t len = X.GetInputBufferLen();
                const char *text = X.GetBuffer();
                if (len > 0 && text) {
                    // Never past the bound, whatever length the library claims.
                    const size_t n = strnlen(text, std::min<uint32_t>(len, kMaxReadBytes + 1));
                    // strnlen stops at the first zero byte or at kMaxReadBytes + 1 bytes; reaching
                    // that extra byte marks the read as too long, so for a longer text n is
                    // kMaxReadBytes + 1, the body holds kMaxReadBytes bytes and Extra is 1.
                    bytes.assign(text, std::min<size_t>(n, kMaxReadBytes));
                    out.Result = 1;
                    out.Extra = n > kMaxReadBytes ? 1 : 0;
                }
            }
            // The buffer is cleared after every read request, whether or not anything was taken.
            if (X.ClearBuffer)
                X.ClearBuffer();
            Send(TWriter(out).Bytes(bytes.data(), bytes.size()));
            return;
        }
        // Disables and finalises only what succeeded earlier, replies, and ends the process
        // without running destructors; _exit does not return, so nothing reaches default.
        case ptQuit:
            if (Enabled && X.DisableDevice)
                X.DisableDevice();
            if (Initialized && X.Finalize)
                X.Finalize();
            Send(TWriter(out));
            _exit(0);
        default:
            break;
        }
        // Unknown request types and unreadable initialise requests get Result -1.
        out.Result = -1;
        Send(TWriter(out));
    }

    // The eventfd is read first and the queue swapped out after, so a post landing in between is
    // taken now and its wake only causes one empty drain later. Each post matching the enabled
    // message yields one ptNotify with Result 1; other posts, and all posts while disabled, are
    // dropped.
    void Drain()
    {
        uint64_t n;
        [[maybe_unused]] ssize_t rd = read(g_wakeFd, &n, sizeof n);
        std::deque<TPosted> posted;
        {
            std::lock_guard<std::mutex> lock(g_queueLock);
            posted.swap(g_queued);
        }
        for (const TPosted &p : posted)
            if (Enabled && p.Message == Message)
                Send(TWriter(THeader{ptNotify, 0, 1, 0}));
    }
};

// Sends one hello packet, then serves requests until the engine closes its end or asks to quit.
int RunHost(const char *library)
{
    // Ends with the engine's process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect leaves this process adopted by init with no
    // death signal to come, so it stops here.
    if (getppid() == 1)
        return 0;
    g_listen = IOD_Queue{sizeof(IOD_Queue), &Post};
    g_hook = IOD_Queue{sizeof(IOD_Queue), &Post};
    // Non-blocking, so Drain's read returns at once even when the counter is already zero.
    g_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    THost host;
    void *module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *e = dlerror();
        // When the library cannot be opened the hello carries Result 0 and the loader's text, and
        // the host exits.
        Send(TWriter(THeader{ptHello, 0, 0, 0}).Text(Bounded(e ? e : "dlopen failed")));
        return 1;
    }
    const uint32_t mask = ResolveAll(module, host.X);
    const uint32_t type = host.X.GetDeviceType ? host.X.GetDeviceType() : 0;
    const char *name = nullptr, *description = nullptr;
    if (host.X.DeviceDescription)
        host.X.DeviceDescription(&name, &description);
    // A successful hello carries the export mask, the device type (0 without that export), and the
    // bounded name and description.
    Send(TWriter(THeader{ptHello, 0, 1, 0}).U32(mask).U32(type).Text(Bounded(name)).Text(Bounded(description)));

    std::string packet(kMaxPacket, '\0');
    for (;;) {
        pollfd fds[2] = {{g_socket, POLLIN, 0}, {g_wakeFd, POLLIN, 0}};
        // No timeout: the loop sleeps until a request arrives or the library posts; an interrupted
        // poll is retried.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // Queued posts are forwarded before a request arriving in the same wake is handled.
        if (fds[1].revents & POLLIN)
            host.Drain();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Each recv is parsed as one packet of at most kMaxPacket bytes; a packet TReader
            // rejects is dropped without a reply.
            const ssize_t n = recv(g_socket, packet.data(), packet.size(), 0);
            if (n <= 0)
                _exit(0); // the engine closed its end
            TReader r(packet.data(), size_t(n));
            if (r.Ok())
                host.Handle(r);
        }
    }
}

// Needs argv[2] to argv[5]: the library, configuration file, category and log folder. A
// QApplication exists before the library is loaded, and Initialize receives 0 as the application
// handle.
int RunDialog(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "iod_host --dialog LIBRARY CONFIG_FILE CATEGORY LOG_FOLDER\n");
        return 2;
    }
    QApplication app(argc, argv);
    void *module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    TExports x;
    ResolveAll(module, x);
    if (!x.ConfigDialog) {
        std::fprintf(stderr, "The library has no settings dialog\n");
        return 1;
    }
    const std::string config = MakeText(argv[3]), category = MakeText(argv[4]), logs = MakeText(argv[5]);
    // The dialog is where wrong settings are mended: it shows also when they do
    // not work.
    const bool initialized =
        !x.Initialize || Succeeded(x.Initialize(AsText(config), AsText(category), AsText(logs), 0));
    if (!initialized)
        std::fprintf(stderr, "%s\n", x.GetLastErrorText ? Bounded(x.GetLastErrorText()).c_str() : "");
    x.ConfigDialog();
    if (initialized && x.Finalize)
        x.Finalize();
    // _exit skips stdio flushing, so stdout is flushed by hand first.
    std::fflush(stdout);
    _exit(0);
}

} // namespace

// Ignoring SIGPIPE makes a send on a closed socket fail instead of killing the host.
int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string(argv[1]) == "--dialog")
        return RunDialog(argc, argv);
    const char *library = nullptr;
    // Options are read in pairs; an unknown option skips its value and a last option without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--socket")
            g_socket = std::atoi(argv[i + 1]);
        else if (opt == "--library")
            library = argv[i + 1];
    }
    if (!library) {
        std::fprintf(stderr, "iod_host --socket FD --library PATH\n");
        return 2;
    }
    return RunHost(library);
}
