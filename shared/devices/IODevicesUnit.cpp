/*
 * Runs each device library (iod_*.so) inside its own iod_host process, joined to the engine by a
 * SOCK_SEQPACKET socket pair, so that a library fault costs only that process. Caller threads wrap
 * each call in a TRequest and push it to TLoop, then block on the request's condition variable.
 * The device thread polls an eventfd plus every host socket, sends requests, matches answers by
 * id, enforces deadlines and completes the requests. A notify packet from a host makes the loop
 * fetch a read itself, check and decode it, and post it to the last registered window, which
 * collects the text with TakeMessage. Timeouts, lost sockets, read floods and bad reads all go
 * through Fail, which switches the library off and kills its host; the constructor starts the
 * thread before scanning, and the destructor stops it before quitting the hosts.
 */
#include "IODevicesUnit.h"

#include "IODHostProtocol.h"
#include "Log_File.h"
#include "SharedUtils.h"
#include "Windows1251.h"
#include "iod_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that each host inherits this process's environment.
extern char **environ;

using namespace IodHost;
using TClock = std::chrono::steady_clock;

namespace {

// Keeps only the low 32 bits and pads to eight upper-case hex digits: 0x1a2b gives "00001A2B".
QString Hex8(quint64 v)
{
    return QStringLiteral("%1").arg(quint32(v), 8, 16, QLatin1Char('0')).toUpper();
}

// The kernel's thread id, not a pthread handle; it is never zero for a live thread, so run()
// storing it tells the constructor the thread has started.
quint32 CurrentThreadId()
{
    return quint32(syscall(SYS_gettid));
}

QString Quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Text from a host goes through the same checks as card reads, so any control character turns the
// whole string into "?".
QString FromLibrary(const std::string &s)
{
    QString text;
    QString reason;
    if (!TIODevicesEngine::DecodeRead(QByteArray::fromStdString(s), text, reason))
        return QStringLiteral("?");
    return text;
}

// The error text of a library's answer.
QString ReplyText(const std::string &reply)
{
    // The reply given here is the part of a packet after its header, as Packet hands it on with
    // Rest().
    TReader r(reply.data(), reply.size(), false);
    return FromLibrary(r.Text());
}

} // namespace

// ---------------------------------------------------------------- lists

TIODeviceLibraryItem *TIODeviceLibraryList::Add(const QString &fileName)
{
    // The ID comes from a counter that Clear does not reset, and the message number is that ID
    // above the list's base. The items are held by unique_ptr, so a returned pointer stays valid
    // while more items are added, until Clear.
    auto item = std::make_unique<TIODeviceLibraryItem>();
    item->ID = m_nextId++;
    item->FileName = fileName;
    item->MessageNumber = m_messageBase + quint32(item->ID);
    m_items.push_back(std::move(item));
    return m_items.back().get();
}

void TIODeviceLibraryList::Clear()
{
    // Destroys every item: any pointer from Add or Find is left dangling.
    m_items.clear();
}

TIODeviceLibraryItem *TIODeviceLibraryList::Find(const QString &fileName) const
{
    // Matches file names case-insensitively and returns the first match, or nullptr.
    for (const auto &item : m_items)
        if (item->FileName.compare(fileName, Qt::CaseInsensitive) == 0)
            return item.get();
    return nullptr;
}

// The returned reference points into the list, so it is valid only until the list next changes.
TIODeviceMessageItem &TIODeviceMessageList::Add(const QString &text, const QString &library)
{
    TIODeviceMessageItem item;
    item.ID = m_nextId++;
    item.Time = QDateTime::currentDateTime();
    item.Text = text;
    item.Library = library;
    m_items.append(item);
    return m_items.last();
}

int TIODeviceMessageList::IndexOf(int id) const
{
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items.at(i).ID == id)
            return i;
    return -1;
}

TIODeviceMessageItem *TIODeviceMessageList::Find(int id)
{
    const int i = IndexOf(id);
    // The pointer is valid only until the next Add or Remove.
    return i < 0 ? nullptr : &m_items[i];
}

void TIODeviceMessageList::Remove(int id)
{
    // An id that is not present is ignored.
    const int i = IndexOf(id);
    if (i >= 0)
        m_items.removeAt(i);
}

// ---------------------------------------------------------------- the device
// thread's side

// One call into a library's host, made on the device thread.
struct TIODevicesEngine::TRequest
{
    // Identifies the host to use; the loop looks the host up by this item.
    TIODeviceLibraryItem *Item = nullptr;
    // The packet type sent, which also selects the handling: ptHello registers a new host, and
    // every other type is sent to an existing one.
    quint32 Type = 0;
    std::string Payload;
    // The deadline runs from the moment the loop sends the packet or registers the host, not from
    // submission.
    int TimeoutMs = 0;
    bool Internal = false; // a read the thread made itself
    // Attaching a new host: its socket and process.
    int Socket = -1;
    // Used only with ptHello; once dispatched, the socket and process belong to the loop, which
    // closes and reaps them.
    int Pid = -1;

    // M guards Done, Answered, Result and Reply between the device thread and the thread that
    // waits.
    std::mutex M;
    std::condition_variable Cv;
    // Done is set by every completion, while Answered is set only when the host actually replied;
    // a fault or timeout completes the request with Answered false.
    bool Done = false;
    bool Answered = false;
    // The Result field of the answer's header; callers treat 1 as success.
    int Result = 0;
    std::string Reply;

    // Always called on the device thread. It notifies while still holding the lock, and internal
    // reads complete the same way even though no thread waits on them.
    void Complete(bool answered, int result = 0, std::string reply = std::string())
    {
        std::lock_guard<std::mutex> lock(M);
        Answered = answered;
        Result = result;
        Reply = std::move(reply);
        Done = true;
        Cv.notify_all();
    }
};

struct TIODevicesEngine::THost
{
    // Points into the engine's library list, so the item must outlive the host.
    TIODeviceLibraryItem *Item = nullptr;
    int Socket = -1;
    int Pid = -1;
    // Starts at 1 because id 0 is kept for the hello answer, which Packet matches at 0.
    uint32_t NextId = 1;
    // Maps a request id to its request and deadline; the shared_ptr keeps the request alive even
    // if its caller has stopped waiting.
    std::map<uint32_t, std::pair<std::shared_ptr<TRequest>, TClock::time_point>> InFlight;
    // The number of notifications not yet turned into a read request.
    int WaitingReads = 0;
    // At most one internal read is in flight per host; further notifications wait in WaitingReads.
    bool Reading = false;
    // The times of notifications within the last second, used to limit reads per second.
    std::deque<TClock::time_point> Recent;
};

class TIODevicesEngine::TLoop
{
public:
    // The eventfd is a counter: several Wake calls before the loop reads it merge into one
    // wake-up.
    explicit TLoop(TIODevicesEngine &engine) : E(engine) { WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~TLoop()
    {
        // Kills and reaps any host still held; after QuitAll the list is already empty.
        for (auto &h : Hosts)
            Drop(*h, true);
        if (WakeFd >= 0)
            close(WakeFd);
    }

    void Wake()
    {
        const uint64_t one = 1;
        // The result is ignored: a failed write only means the counter is already nonzero, so the
        // loop wakes anyway.
        [[maybe_unused]] ssize_t w = write(WakeFd, &one, sizeof one);
    }

    void Push(const std::shared_ptr<TRequest> &r)
    {
        {
            std::lock_guard<std::mutex> lock(CommandLock);
            // The lock covers only the queue, and Wake runs after it is released.
            Commands.push_back(r);
        }
        Wake();
    }

    void Run(const std::atomic<bool> &terminated)
    {
        // One receive buffer is reused for every packet; on a seqpacket socket, bytes beyond its
        // size are dropped.
        std::string packet(kMaxPacket, '\0');
        while (!terminated) {
            // Slot 0 is always the wake descriptor, and host sockets follow; the list is rebuilt
            // on every pass because hosts come and go.
            std::vector<pollfd> fds{{WakeFd, POLLIN, 0}};
            for (auto &h : Hosts)
                fds.push_back({h->Socket, POLLIN, 0});
            // The poll timeout is the nearest deadline of any in-flight request, clamped at zero,
            // or -1 (wait forever) when nothing is in flight. With 300 ms and 50 ms left it is 50;
            // a deadline already passed gives 0, so CheckDeadlines runs at once.
            int timeout = -1;
            const auto now = TClock::now();
            for (auto &h : Hosts)
                for (auto &[id, f] : h->InFlight) {
                    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(f.second - now).count());
                    timeout = timeout < 0 ? std::max(left, 0) : std::min(timeout, std::max(left, 0));
                }
            // A poll error other than EINTR ends the loop, and the code after the loop then
            // answers queued commands.
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN) {
                uint64_t n;
                // Reading resets the eventfd counter to zero, so one read consumes every Wake
                // since the last pass.
                [[maybe_unused]] ssize_t rd = read(WakeFd, &n, sizeof n);
                std::deque<std::shared_ptr<TRequest>> commands;
                {
                    std::lock_guard<std::mutex> lock(CommandLock);
                    // Swapping lets Dispatch run without CommandLock held, so other threads can
                    // keep pushing.
                    commands.swap(Commands);
                }
                for (auto &c : commands)
                    Dispatch(c);
            }
            // Hosts may go while their packets are handled: by socket, not by index.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                THost *h = FindBySocket(fds[i].fd);
                while (h) {
                    // Drains every queued packet without blocking, one packet per recv. The loop
                    // ends when the socket is empty, the host is gone, or a packet is malformed;
                    // in the last case the remaining packets wait for the next poll.
                    const ssize_t n = recv(h->Socket, packet.data(), packet.size(), MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                        break;
                    // Zero means the host closed its end, usually because it exited; a hard error
                    // is treated the same way.
                    if (n <= 0) {
                        Lost(*h);
                        break;
                    }
                    TReader r(packet.data(), size_t(n));
                    if (!r.Ok() || !Packet(*h, r))
                        break;
                    // Looks the host up again because Packet may have destroyed it, in which case
                    // the loop ends.
                    h = FindBySocket(fds[i].fd);
                }
            }
            // Runs on every pass, including passes woken only by commands or packets.
            CheckDeadlines();
        }
        // Whatever waits for an answer is told now.
        std::lock_guard<std::mutex> lock(CommandLock);
        // Commands pushed but never dispatched get an unanswered completion so their callers stop
        // waiting; requests already in flight are not touched here.
        for (auto &c : Commands)
            c->Complete(false);
        Commands.clear();
    }

    TIODevicesEngine &E;
    int WakeFd = -1;
    std::mutex CommandLock;
    std::deque<std::shared_ptr<TRequest>> Commands;
    // Removing a host destroys it, so THost references held further up become invalid; Packet's
    // return value reports that.
    std::vector<std::unique_ptr<THost>> Hosts;

private:
    THost *FindBySocket(int fd)
    {
        for (auto &h : Hosts)
            if (h->Socket == fd)
                return h.get();
        return nullptr;
    }
    // Returns the first host for the item, or nullptr if the library has no live host.
    THost *FindByItem(TIODeviceLibraryItem *item)
    {
        for (auto &h : Hosts)
            if (h->Item == item)
                return h.get();
        return nullptr;
    }

    void Dispatch(const std::shared_ptr<TRequest> &r)
    {
        // Nothing is sent for a hello: the new host speaks first, and its answer is matched at id
        // 0 against this request's deadline.
        if (r->Type == ptHello) {
            auto h = std::make_unique<THost>();
            h->Item = r->Item;
            h->Socket = r->Socket;
            h->Pid = r->Pid;
            h->InFlight[0] = {r, TClock::now() + std::chrono::milliseconds(r->TimeoutMs)};
            Hosts.push_back(std::move(h));
            return;
        }
        THost *h = FindByItem(r->Item);
        // With no live host, for example when the library was never loaded or has been switched
        // off, the caller is answered at once with Answered false.
        if (!h) {
            r->Complete(false);
            return;
        }
        Send(*h, r);
    }

    void Send(THost &h, const std::shared_ptr<TRequest> &r)
    {
        // Ids grow per host; reused ids are not a concern because a host that times out is
        // dropped.
        const uint32_t id = h.NextId++;
        std::string data = TWriter(THeader{r->Type, id, 0, 0}).Data() + r->Payload;
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The request is
        // completed before Lost, because it is not yet in InFlight, where Fail would complete it.
        if (send(h.Socket, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
            r->Complete(false);
            Lost(h);
            return;
        }
        // The deadline starts now, when the packet has actually been sent.
        h.InFlight[id] = {r, TClock::now() + std::chrono::milliseconds(r->TimeoutMs)};
    }

    // False when the host went while it was handled.
    bool Packet(THost &h, TReader &r)
    {
        // The header comes first; whatever follows in the reader is the body that belongs to this
        // packet type.
        const THeader head = r.Header();
        // Notifications carry no id and answer no request.
        if (head.Type == ptNotify) {
            return Notified(h);
        }
        // A hello answer is always matched at id 0, whatever id it carries.
        const uint32_t id = head.Type == ptHello ? 0 : head.Id;
        auto it = h.InFlight.find(id);
        // An answer with no waiting request is ignored.
        if (it == h.InFlight.end())
            return true;
        std::shared_ptr<TRequest> req = it->second.first;
        h.InFlight.erase(it);
        // Reads the loop started itself go to ReadDone, which checks them, instead of to a waiting
        // caller.
        if (req->Internal) {
            const std::string bytes = r.Text();
            return ReadDone(h, head, bytes);
        }
        // The caller gets the header's result and the raw body; LoadLibrary and ReplyText parse
        // it.
        req->Complete(true, head.Result, r.Rest());
        // A failed hello removes the host without Fail, so Failed stays unset, nothing is logged
        // and DeviceFailed is not emitted; a later LoadLibrary can try again.
        if (head.Type == ptHello && head.Result != 1) {
            // A library that did not load: its host ends by itself, quietly.
            for (size_t i = 0; i < Hosts.size(); ++i)
                if (Hosts[i].get() == &h) {
                    std::unique_ptr<THost> gone = std::move(Hosts[i]);
                    Hosts.erase(Hosts.begin() + qsizetype(i));
                    Drop(*gone, true);
                    break;
                }
            return false;
        }
        return true;
    }

    bool Notified(THost &h)
    {
        // The flags are shared with engine threads, hence m_stateLock; notifications from a
        // disabled or failed library are dropped.
        TIODeviceLibraryItem *item = h.Item;
        {
            std::lock_guard<std::mutex> lock(E.m_stateLock);
            if (!item->Enabled || item->Failed)
                return true;
        }
        const auto now = TClock::now();
        h.Recent.push_back(now);
        // Keeps a sliding one-second window. If the limit were 10, the eleventh notification
        // within any second would switch the library off.
        while (!h.Recent.empty() && now - h.Recent.front() > std::chrono::seconds(1))
            h.Recent.pop_front();
        if (int(h.Recent.size()) > kMaxReadsPerSecond) {
            Fail(h,
                 QStringLiteral("!   Device library %1 sends more than %2 reads a "
                                "second: switched off")
                     .arg(item->FileName)
                     .arg(kMaxReadsPerSecond),
                 QStringLiteral("The card reader sends more reads than a person can make."));
            return false;
        }
        // Each notification owes one read, and the reads are sent one after another.
        ++h.WaitingReads;
        StartRead(h);
        return true;
    }

    void StartRead(THost &h)
    {
        // Returns at once when a read is already in flight or none is owed.
        if (h.Reading || h.WaitingReads == 0)
            return;
        --h.WaitingReads;
        h.Reading = true;
        auto r = std::make_shared<TRequest>();
        r->Item = h.Item;
        r->Type = ptRead;
        // Reads use their own timeout, m_readTimeoutMs, instead of the call timeout.
        r->TimeoutMs = E.m_readTimeoutMs;
        r->Internal = true;
        Send(h, r);
    }

    bool ReadDone(THost &h, const THeader &head, const std::string &bytes)
    {
        // Cleared first, so the StartRead at the end can send the next owed read.
        h.Reading = false;
        TIODeviceLibraryItem *item = h.Item;
        // Any other result means no read was available: nothing is delivered, and the next owed
        // read is started.
        if (head.Result == 1) {
            QString text, reason;
            // A nonzero Extra means the host reported a read over kMaxReadBytes. If decoding
            // fails, DecodeRead has already set the reason, and any reason switches the library
            // off.
            if (head.Extra)
                reason = QStringLiteral("longer than %1 bytes").arg(kMaxReadBytes);
            else if (bytes.empty())
                reason = QStringLiteral("no text");
            else if (DecodeRead(QByteArray::fromStdString(bytes), text, reason) && text.size() > kMaxReadLength)
                reason = QStringLiteral("longer than %1 characters").arg(kMaxReadLength);
            if (!reason.isEmpty()) {
                Fail(h,
                     QStringLiteral("!   Device library %1 sent a read that is not a "
                                    "card number (%2): switched off")
                         .arg(item->FileName, reason),
                     QStringLiteral("The card reader sent something that is not a card number."));
                return false;
            }
            // Input made only of line ends decodes to empty text, which is accepted but not
            // delivered.
            if (!text.isEmpty())
                E.Deliver(item, text);
        }
        StartRead(h);
        return true;
    }

    void CheckDeadlines()
    {
        const auto now = TClock::now();
        // Fail removes the host at index i, so --i makes the next pass revisit that index;
        // unsigned wrap-around at 0 brings i back to 0.
        for (size_t i = 0; i < Hosts.size(); ++i) {
            THost &h = *Hosts[i];
            for (auto &[id, f] : h.InFlight) {
                // Only the first overdue request of a host matters, because failing the host ends
                // every other request too.
                if (f.second > now)
                    continue;
                const QString call = f.first->Type == ptRead    ? QStringLiteral("IOD_GetBuffer")
                                     : f.first->Type == ptHello ? QStringLiteral("loading")
                                                                : QStringLiteral("a call");
                Fail(h,
                     QStringLiteral("!   Device library %1 did not return from %2 "
                                    "within %3 ms: switched off")
                         .arg(h.Item->FileName, call)
                         .arg(f.first->TimeoutMs),
                     QStringLiteral("The card reader stopped answering."));
                --i;
                // Fail has cleared InFlight and destroyed the host, so this iteration must not go
                // on.
                break;
            }
        }
    }

    void Lost(THost &h)
    {
        int status = 0;
        QString how = QStringLiteral("ended");
        pid_t done = 0;
        // Tries to reap the host up to 100 times, 10 ms apart (about one second), so the log can
        // say how it ended; the device thread is blocked meanwhile.
        for (int i = 0; h.Pid > 0 && i < 100 && (done = waitpid(h.Pid, &status, WNOHANG)) == 0; ++i)
            usleep(10000);
        // Once reaped, Pid is cleared so Drop does not kill or wait on a process that no longer
        // exists; if it was not reaped, Drop sends SIGKILL and waits.
        if (h.Pid > 0 && done == h.Pid) {
            h.Pid = -1;
            if (WIFSIGNALED(status))
                how = QStringLiteral("crashed (signal %1)").arg(WTERMSIG(status));
            else if (WIFEXITED(status))
                how = QStringLiteral("ended (exit code %1)").arg(WEXITSTATUS(status));
        }
        Fail(h, QStringLiteral("!   Device library %1 %2: switched off").arg(h.Item->FileName, how),
             QStringLiteral("The card reader's library stopped working."));
    }

    // Switches the library off: its host is killed and whatever waited on it is
    // told.
    void Fail(THost &h, const QString &logText, const QString &userText)
    {
        // The item pointer is kept because h is destroyed before the log line is written.
        TIODeviceLibraryItem *item = h.Item;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(E.m_stateLock);
            // Only the first failure of a library is logged and signalled; later ones just clear
            // flags.
            first = !item->Failed;
            item->Failed = true;
            item->Enabled = false;
            item->Initialized = false;
            item->Loaded = false;
        }
        // Every waiting caller is released at once with Answered false, instead of waiting for its
        // backstop.
        for (auto &[id, f] : h.InFlight)
            f.first->Complete(false);
        h.InFlight.clear();
        for (size_t i = 0; i < Hosts.size(); ++i)
            if (Hosts[i].get() == &h) {
                std::unique_ptr<THost> gone = std::move(Hosts[i]);
                Hosts.erase(Hosts.begin() + qsizetype(i));
                Drop(*gone, true);
                break;
            }
        if (first) {
            E.WriteLine(logText);
            // Emitted on the device thread, so receivers in other threads get it as a queued call.
            emit E.DeviceFailed(item->FileName, userText);
        }
    }

public:
    static void Drop(THost &h, bool kill)
    {
        // Closing the socket before reaping means a host blocked on the socket sees it end.
        if (h.Socket >= 0)
            close(h.Socket);
        h.Socket = -1;
        if (h.Pid > 0) {
            if (kill)
                ::kill(h.Pid, SIGKILL);
            // Blocks until the process is gone; without kill, this waits for the host to exit by
            // itself.
            waitpid(h.Pid, nullptr, 0);
            h.Pid = -1;
        }
    }

    // Hosts the engine lets go at its end: each gets a moment to finish.
    void QuitAll(int timeoutMs)
    {
        // One deadline is shared by all hosts: if the first takes 2.9 s of 3 s, the second gets
        // 0.1 s.
        const auto until = TClock::now() + std::chrono::milliseconds(timeoutMs);
        // Every host is told to quit before any is waited on, so they all shut down together.
        for (auto &h : Hosts) {
            if (h->Socket >= 0) {
                const std::string q = TWriter(THeader{ptQuit, h->NextId++, 0, 0}).Data();
                [[maybe_unused]] ssize_t s = send(h->Socket, q.data(), q.size(), MSG_NOSIGNAL);
            }
        }
        for (auto &h : Hosts) {
            while (h->Pid > 0 && TClock::now() < until) {
                if (waitpid(h->Pid, nullptr, WNOHANG) == h->Pid) {
                    h->Pid = -1;
                    break;
                }
                usleep(10000);
            }
            // Kills whatever has not exited by the deadline, and closes every socket.
            Drop(*h, true);
        }
        Hosts.clear();
    }
};

void TIODevicesThread::Terminate()
{
    // The flag is set before the wake, so a poll returning early sees it on its next check.
    m_terminated = true;
    m_engine.m_loop->Wake();
}

void TIODevicesThread::run()
{
    // Stored before the loop starts; the constructor waits until this is nonzero.
    m_tid = CurrentThreadId();
    m_engine.m_loop->Run(m_terminated);
}

// ---------------------------------------------------------------- engine

TIODevicesEngine::TIODevicesEngine(const QString &configFile, const QString &category, const QString &logFolder,
                                   bool initializeAtScan, quintptr applicationHandle, const QString &libraryFolder,
                                   QObject *parent)
    : QObject(parent), m_configFile(configFile), m_category(category), m_applicationHandle(applicationHandle),
      m_initializeAtScan(initializeAtScan), m_libraries(IOD_MESSAGE_BASE)
{
    const QString programFolder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    // The library folder defaults to the program's folder, which is also where iod_host is looked
    // for.
    m_libraryFolder = libraryFolder.isEmpty() ? programFolder : AddFolderDelimiter(libraryFolder);
    m_logFolder = AddFolderDelimiter(logFolder);
    // If the log folder cannot be created, the log goes into the program's folder.
    if (!QDir().mkpath(m_logFolder))
        m_logFolder = programFolder;
    // The id of the thread that builds the engine, logged as the hook thread.
    m_hookThreadId = CurrentThreadId();
    m_log = std::make_unique<TLogFile>(m_logFolder + QStringLiteral("IO_Devices.log"), 4096, 1, TLogFile::NumberedFiles,
                                       5, false);
    // A blank line without a time stamp separates this run from earlier runs in the log.
    WriteLine(QStringLiteral("\r\n"), false);
    WriteLine(QStringLiteral("***** IO Devices Engine Started *****"));
    // The loop must exist before the thread starts, because run() uses it right away.
    m_loop = std::make_unique<TLoop>(*this);
    m_thread = std::make_unique<TIODevicesThread>(*this);
    m_thread->start();
    // Waits for the thread's id to be known, or for the thread to end, so the id logged below is
    // real.
    while (m_thread->ThreadIdentifier() == 0 && m_thread->isRunning())
        QThread::usleep(100);
    WriteLine(QStringLiteral("      Config File Name  : ") + m_configFile);
    WriteLine(QStringLiteral("      Config Category   : ") + m_category);
    WriteLine(QStringLiteral("      Application Handle: $") + Hex8(m_applicationHandle));
    WriteLine(QStringLiteral("      Hook Thread ID    : $") + Hex8(m_hookThreadId));
    WriteLine(QStringLiteral("      Listen Thread ID  : $") + Hex8(m_thread->ThreadIdentifier()));
    WriteLine(QStringLiteral("      Message           : $") + Hex8(IOD_MESSAGE_BASE));
    // Scanning comes last because initializing at scan needs the device thread already running.
    ScanLibraries();
}

TIODevicesEngine::~TIODevicesEngine()
{
    WriteLine(QString());
    WriteLine(QStringLiteral("      Stop Thread"));
    // The thread is stopped and joined first, so QuitAll and the loop's destructor use Hosts
    // without the thread running.
    m_thread->Terminate();
    m_thread->wait();
    // Initialised libraries are disabled and finalised by their hosts as they
    // quit.
    m_loop->QuitAll(3000);
    // Runs after QuitAll has emptied Hosts, so its destructor only closes the eventfd.
    m_loop.reset();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_windows.clear();
        m_messages = TIODeviceMessageList();
    }
    // Library items go only after every host is gone, because hosts point at them.
    m_libraries.Clear();
    WriteLine(QStringLiteral("***** IO Devices Engine Stopped *****"));
    // The log goes last, since everything above writes to it.
    m_log.reset();
}

void TIODevicesEngine::WriteLine(const QString &text, bool timeStamp)
{
    try {
        // Only log-file errors are swallowed; any other exception still propagates.
        WriteLog(m_log.get(), 1, text, timeStamp);
    } catch (const ELogFileError &) {
        // A full disk must not stop the readers.
    }
}

bool TIODevicesEngine::ValidLibraryName(const QString &fileName)
{
    // The pattern allows no slash, so only a plain file name in the folder can match;
    // "iod_card.so" passes, while "iod_x/y.so" does not.
    static const QRegularExpression name(QStringLiteral("^iod_[A-Za-z0-9_.-]*\\.so$"),
                                         QRegularExpression::CaseInsensitiveOption);
    // ".." is refused separately: "iod_a..so" matches the pattern but is still rejected.
    return name.match(fileName).hasMatch() && !fileName.contains(QLatin1String(".."));
}

void TIODevicesEngine::ScanLibraries()
{
    WriteLine(QString());
    WriteLine(QStringLiteral("*** ScanLibraries"));
    // Existing items are destroyed before rescanning, and IDs keep counting from where they were.
    m_libraries.Clear();
    // Sorted by name, so IDs and message numbers follow name order.
    const QStringList files = QDir(m_libraryFolder).entryList({QStringLiteral("iod_*.so")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        if (!ValidLibraryName(file))
            continue;
        WriteLine(QStringLiteral("    Device library found - ") + file);
        TIODeviceLibraryItem *item = m_libraries.Add(file);
        // Only what the configuration switches on is loaded, when it is asked for.
        if (m_initializeAtScan) {
            QString error;
            // Errors are already logged inside InitializeItem, and the scan goes on with the next
            // file.
            InitializeItem(item, error);
        }
    }
    WriteLine(QStringLiteral("*** ScanLibraries"));
}

void TIODevicesEngine::Submit(const std::shared_ptr<TRequest> &request)
{
    m_loop->Push(request);
}

bool TIODevicesEngine::Call(TIODeviceLibraryItem *item, quint32 type, const std::string &payload, int timeoutMs,
                            int &result, std::string &reply)
{
    // The caller holds the request only through the shared_ptr, so it survives in the loop even if
    // this wait gives up.
    auto r = std::make_shared<TRequest>();
    r->Item = item;
    r->Type = type;
    r->Payload = payload;
    r->TimeoutMs = timeoutMs;
    Submit(r);
    std::unique_lock<std::mutex> lock(r->M);
    // The device thread gives up on the host at the deadline; this is only a
    // backstop.
    if (!r->Cv.wait_for(lock, std::chrono::milliseconds(timeoutMs + 2000), [&r] { return r->Done; }))
        return false;
    result = r->Result;
    reply = r->Reply;
    // True with a result other than 1 means the library itself refused; callers check result for
    // that.
    return r->Answered;
}

bool TIODevicesEngine::LoadLibrary(TIODeviceLibraryItem *item, QString &errorText)
{
    if (item->Loaded)
        return true;
    // A library switched off by Fail stays off: no new host is started for it.
    if (item->Failed) {
        errorText = QStringLiteral("The library was switched off after a fault");
        return false;
    }
    const QByteArray host = QFile::encodeName(m_libraryFolder + QStringLiteral("iod_host"));
    const QByteArray library = QFile::encodeName(m_libraryFolder + item->FileName);
    int pair[2];
    // A seqpacket pair keeps packet boundaries, so each send arrives as one recv on the other
    // side.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        errorText = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    // The host's end becomes its descriptor 3; it must not be 3 already.
    int child = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    close(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child, 3);
    const char *argv[] = {host.constData(), "--socket", "3", "--library", library.constData(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, host.constData(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the host's end is closed, so when the host dies recv sees end-of-file
    // and Lost runs.
    close(child);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        close(pair[0]);
        errorText = QStringLiteral("Cannot start %1: %2")
                        .arg(QString::fromLocal8Bit(host), QString::fromLocal8Bit(strerror(rc)));
        return false;
    }
    auto r = std::make_shared<TRequest>();
    r->Item = item;
    r->Type = ptHello;
    r->Socket = pair[0];
    r->Pid = pid;
    r->TimeoutMs = m_callTimeoutMs;
    // From here the loop owns pair[0] and pid; every failure path below leaves cleanup to it.
    Submit(r);
    {
        std::unique_lock<std::mutex> lock(r->M);
        // Returns when the request is done or when the backstop runs out, and Answered covers both
        // cases.
        r->Cv.wait_for(lock, std::chrono::milliseconds(m_callTimeoutMs + 2000), [&r] { return r->Done; });
    }
    if (!r->Answered) {
        errorText = QStringLiteral("The library's host did not start");
        return false;
    }
    // The loop has already removed this host, and the reply holds the library's error text.
    if (r->Result != 1) {
        TReader e(r->Reply.data(), r->Reply.size(), false);
        errorText = FromLibrary(e.Text());
        return false;
    }
    // A successful hello answer carries, in order, the export mask, the device type, the device
    // name and the description.
    TReader h(r->Reply.data(), r->Reply.size(), false);
    const quint32 mask = h.U32(), type = h.U32();
    const QString name = FromLibrary(h.Text()), description = FromLibrary(h.Text());
    {
        // The device thread reads these flags, so they change under m_stateLock.
        std::lock_guard<std::mutex> lock(m_stateLock);
        item->Loaded = true;
        item->Exports = mask;
        item->DeviceType = type;
        item->DeviceName = name;
        item->Description = description;
        item->HasSettingsDialog = item->Has(exConfigDialog);
    }
    WriteLine(QStringLiteral("       Library loaded"));
    WriteLine(QStringLiteral("       Device type = ") + Quoted(QString::number(type)));
    return true;
}

bool TIODevicesEngine::InitializeItem(TIODeviceLibraryItem *item, QString &errorText)
{
    // Already initialized: nothing is sent again.
    if (item->Initialized)
        return true;
    if (!LoadLibrary(item, errorText)) {
        WriteLine(QStringLiteral("!   Error load library: ") + errorText);
        return false;
    }
    // A writer over an empty header is used only to serialize the body; the header bytes are cut
    // off because Send adds its own.
    const std::string payload = TWriter(THeader{})
                                    .Text(m_configFile.toStdString())
                                    .Text(m_category.toStdString())
                                    .Text(m_logFolder.toStdString())
                                    .U64(m_applicationHandle)
                                    .Data()
                                    .substr(sizeof(THeader));
    int result = 0;
    std::string reply;
    const bool answered = Call(item, ptInitialize, payload, m_callTimeoutMs, result, reply);
    const bool ok = answered && result == 1;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        item->Initialized = ok;
    }
    // With no answer there is no reply to read, so a fixed text is used.
    errorText = ok ? QString() : answered ? ReplyText(reply) : QStringLiteral("The library stopped answering");
    if (ok)
        WriteLine(QStringLiteral("       Library initialized"));
    else
        WriteLine(QStringLiteral("       Library not initialized. Error text - ") + Quoted(errorText));
    return ok;
}

bool TIODevicesEngine::InitializeDevice(const QString &fileName, QString &errorText)
{
    // Cleared first, so an unknown file name returns false with an empty error.
    errorText.clear();
    if (!ValidLibraryName(fileName)) {
        errorText = QStringLiteral("Not the file name of a device library in the program's folder");
        WriteLine(QStringLiteral("!   Device name refused - ") + fileName);
        return false;
    }
    // Only libraries found by the last scan can be initialized.
    TIODeviceLibraryItem *item = m_libraries.Find(fileName);
    if (!item)
        return false;
    return InitializeItem(item, errorText);
}

bool TIODevicesEngine::InitializeLibrary(TIODeviceLibraryItem *item, QString *errorText)
{
    QString error;
    // A null item gives false with an empty error; errorText may be null.
    const bool ok = item && InitializeItem(item, error);
    if (errorText)
        *errorText = error;
    return ok;
}

bool TIODevicesEngine::DescribeLibrary(TIODeviceLibraryItem *item, QString *errorText)
{
    QString error;
    // Loads only, without initializing: the hello answer is enough to fill in the exports, type,
    // name and description.
    const bool ok = item && LoadLibrary(item, error);
    if (errorText)
        *errorText = error;
    return ok;
}

void TIODevicesEngine::FinalizeLibrary(TIODeviceLibraryItem *item)
{
    if (!item || !item->Initialized)
        return;
    int result = 0;
    std::string reply;
    // Disables before finalizing when the library exports that call. Both answers are ignored, and
    // the flags below are cleared whatever happened.
    if (item->Has(exDisableDevice))
        Call(item, ptDisable, std::string(), m_callTimeoutMs, result, reply);
    Call(item, ptFinalize, std::string(), m_callTimeoutMs, result, reply);
    std::lock_guard<std::mutex> lock(m_stateLock);
    item->Initialized = false;
    item->Enabled = false;
}

bool TIODevicesEngine::ShowSettingsDialog(TIODeviceLibraryItem *item, QString &errorText)
{
    // The file-name check also guards the command line built below.
    if (!item || !ValidLibraryName(item->FileName)) {
        errorText = QStringLiteral("No such device library");
        return false;
    }
    // In a host of its own, so a fault in the dialog costs only that process.
    QProcess host;
    host.setProgram(m_libraryFolder + QStringLiteral("iod_host"));
    host.setArguments(
        {QStringLiteral("--dialog"), m_libraryFolder + item->FileName, m_configFile, m_category, m_logFolder});
    // A nested event loop keeps this thread's events flowing while the dialog runs, and it quits
    // on exit or on a process error.
    QEventLoop loop;
    connect(&host, &QProcess::finished, &loop, &QEventLoop::quit);
    connect(&host, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    host.start();
    if (!host.waitForStarted()) {
        errorText = host.errorString();
        return false;
    }
    // If the process has already ended, its finished signal is past, and exec would wait forever.
    if (host.state() != QProcess::NotRunning)
        loop.exec();
    if (host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0) {
        // The host's stderr becomes the error, with a fixed text when stderr is empty.
        errorText = QString::fromLocal8Bit(host.readAllStandardError()).trimmed();
        if (errorText.isEmpty())
            errorText = QStringLiteral("The settings dialog ended abnormally");
        return false;
    }
    return true;
}

void TIODevicesEngine::EnableDevices()
{
    SwitchDevices(true);
}

void TIODevicesEngine::DisableDevices()
{
    SwitchDevices(false);
}

void TIODevicesEngine::SwitchDevices(bool enable)
{
    const QString title = enable ? QStringLiteral("*** Enable Devices") : QStringLiteral("*** Disable Devices");
    const QString function = enable ? QStringLiteral("IOD_EnableDevice") : QStringLiteral("IOD_DisableDevice");
    WriteLine(QString());
    WriteLine(title);
    for (int i = 0; i < m_libraries.Count(); ++i) {
        TIODeviceLibraryItem *item = m_libraries.Item(i);
        const QString prefix = QStringLiteral("    Device ") + Quoted(item->DeviceName);
        // Libraries that lack the export, are not initialized or have failed are all logged as
        // "function not found".
        if (!item->Has(enable ? exEnableDevice : exDisableDevice) || !item->Initialized || item->Failed) {
            WriteLine(prefix + QStringLiteral(" function ") + function + QStringLiteral(" not found"));
            continue;
        }
        if (enable) {
            // Set first: a read may come before the answer does.
            std::lock_guard<std::mutex> lock(m_stateLock);
            // Notified drops notifications while Enabled is false, hence setting it before the
            // call.
            item->Enabled = true;
        }
        int result = 0;
        std::string reply;
        // Enabling sends the library's message number as the only payload; disabling sends
        // nothing.
        const std::string payload =
            enable ? TWriter(THeader{}).U32(item->MessageNumber).Data().substr(sizeof(THeader)) : std::string();
        const bool answered = Call(item, enable ? ptEnable : ptDisable, payload, m_callTimeoutMs, result, reply);
        const bool ok = answered && result == 1;
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            // After enabling, Enabled stays true only if the call succeeded and the library did
            // not fail meanwhile; a failed disable leaves Enabled as it was.
            if (enable)
                item->Enabled = ok && !item->Failed;
            else if (ok)
                item->Enabled = false;
        }
        if (ok)
            WriteLine(prefix +
                      (enable ? QStringLiteral(" enabled successful") : QStringLiteral(" disabled successful")));
        else
            WriteLine(
                prefix +
                (enable ? QStringLiteral(" not enabled. Error text ") : QStringLiteral(" not disabled. Error text ")) +
                Quoted(answered ? ReplyText(reply) : QStringLiteral("The library stopped answering")));
    }
    WriteLine(title);
}

void TIODevicesEngine::RegisterWindow(QObject *window, int message)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Windows form a stack: reads always go to the last one registered.
    m_windows.append({window, message});
}

void TIODevicesEngine::UnregisterWindow()
{
    // Pops the most recent registration, whatever window it belongs to.
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_windows.isEmpty())
        m_windows.removeLast();
}

bool TIODevicesEngine::TakeMessage(int id, QString &text)
{
    // One-shot: the text is removed once it is taken, so a second call with the same id returns
    // false.
    std::lock_guard<std::mutex> lock(m_lock);
    TIODeviceMessageItem *entry = m_messages.Find(id);
    if (!entry)
        return false;
    text = entry->Text;
    m_messages.Remove(id);
    return true;
}

int TIODevicesEngine::PendingReads()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Counts reads that were delivered but not yet taken.
    return m_messages.Count();
}

// Runs on the device thread, with m_lock guarding the windows and messages against GUI-thread
// calls.
void TIODevicesEngine::Deliver(TIODeviceLibraryItem *item, const QString &text)
{
    QString dropped;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_windows.isEmpty())
            return; // nobody to take it: dropped, as the buffer is already cleared
        // Once kMaxPendingReads reads are waiting, new ones are dropped and logged.
        if (m_messages.Count() >= kMaxPendingReads) {
            dropped = QStringLiteral("!   Read of %1 dropped: %2 reads are waiting")
                          .arg(item->FileName)
                          .arg(kMaxPendingReads);
        } else {
            TIODeviceMessageItem &entry = m_messages.Add(text, item->FileName);
            const auto &[window, message] = m_windows.last();
            // The event carries the window's message, the entry's ID and its index in the list;
            // postEvent takes ownership of the event.
            QCoreApplication::postEvent(window, new TIODeviceEvent(message, entry.ID, m_messages.Count() - 1));
            entry.Notified = true;
        }
    }
    if (!dropped.isEmpty())
        WriteLine(dropped);
}

bool TIODevicesEngine::DecodeRead(const QByteArray &bytes, QString &text, QString &reason)
{
    QByteArray b = bytes;
    // Strips every trailing CR and LF: "1234\r\n" becomes "1234".
    while (b.endsWith('\n') || b.endsWith('\r'))
        b.chop(1);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    text = utf8.decode(b);
    // Any invalid UTF-8 makes the whole input decode as Windows-1251 instead.
    if (utf8.hasError())
        text = Platform::DecodeWindows1251(b);
    for (const QChar c : std::as_const(text)) {
        const char16_t u = c.unicode();
        // Refuses C0 controls (including tab), DEL and the C1 range, U+FFFD whether sent or
        // produced by decoding, and format characters. Any one of them clears the text and fails
        // the whole read.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0xfffd || c.category() == QChar::Other_Format) {
            reason = QStringLiteral("control characters or bytes that are no text");
            text.clear();
            return false;
        }
    }
    return true;
}
