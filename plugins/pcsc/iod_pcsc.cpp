// iod_pcsc: contactless and contact cards through PC/SC (pcsc-lite). When a
// card is presented, its identifier is read and posted as upper-case
// hexadecimal: the UID from GET DATA (FF CA 00 00 00) where the reader
// answers it (contactless), else the card's ATR. Settings:
//
//     <IO_Devices><iod_pcsc Reader="part of the reader's name"/></IO_Devices>
//
// With no Reader the first reader is watched.

#include "IodLibrary.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Carries identifiers from the watch thread, which pushes them, to the engine, which drains them
// through the exported buffer calls.
TIodReadQueue g_reads;
std::string g_lastError;
// The Reader setting; empty matches the first listed reader.
QString g_readerPart;
// One context shared by IOD_Initialize, the watch thread and Stop; 0 means not initialized.
SCARDCONTEXT g_context = 0;
std::thread g_thread;
// Stop sets this before cancelling the context, so the loop ends once its blocking wait returns.
std::atomic<bool> g_stop{false};

std::string Hex(const BYTE *p, DWORD n)
{
    // Two upper-case digits per byte, high nibble first: bytes 04 A2 give "04A2".
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (DWORD i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

bool Fail(const std::string &what, LONG rc)
{
    g_lastError = what + ": " + pcsc_stringify_error(rc);
    return false;
}

// The reader to watch, or empty when none is there.
std::string ChooseReader()
{
    DWORD size = 0;
    // The first call, with a null buffer, asks only for the size, and the second fills the buffer.
    // The result is a multi-string of names ended by zero bytes, closed by an empty name, which
    // stops the loop.
    if (SCardListReaders(g_context, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0)
        return std::string();
    std::string names(size, '\0');
    if (SCardListReaders(g_context, nullptr, names.data(), &size) != SCARD_S_SUCCESS)
        return std::string();
    for (const char *p = names.c_str(); *p; p += strlen(p) + 1)
        if (g_readerPart.isEmpty() || QString::fromUtf8(p).contains(g_readerPart, Qt::CaseInsensitive))
            return p;
    return std::string();
}

std::string ReadIdentifier(const std::string &reader)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(g_context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS)
        return std::string();
    std::string id;
    const BYTE getUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    BYTE answer[258];
    DWORD length = sizeof answer;
    // The request header must match the protocol the connection negotiated.
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    // An answer counts only if it ends in status 90 00 and carries at least one byte before it;
    // the two status bytes are left out of the hex.
    if (SCardTransmit(card, pci, getUid, sizeof getUid, nullptr, answer, &length) == SCARD_S_SUCCESS && length > 2 &&
        answer[length - 2] == 0x90 && answer[length - 1] == 0x00)
        id = Hex(answer, length - 2);
    // When the reader refuses GET DATA, the card's ATR is used instead.
    if (id.empty()) {
        BYTE atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr, state = 0, proto = 0, nameLength = 0;
        if (SCardStatus(card, nullptr, &nameLength, &state, &proto, atr, &atrLength) == SCARD_S_SUCCESS)
            id = Hex(atr, atrLength);
    }
    // The card is left as it is, so other applications can still use it.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return id;
}

void WatchLoop()
{
    std::string reader;
    // The last reported state is passed back as the current state, so the wait returns only on a
    // change. UNAWARE makes the first wait return at once.
    DWORD known = SCARD_STATE_UNAWARE;
    while (!g_stop) {
        if (reader.empty()) {
            reader = ChooseReader();
            known = SCARD_STATE_UNAWARE;
            if (reader.empty()) {
                // Wait for a reader to be plugged in.
                SCARD_READERSTATE pnp{};
                pnp.szReader = "\\\\?PnP?\\Notification";
                pnp.dwCurrentState = SCARD_STATE_UNAWARE;
                // This waits for PC/SC's plug-and-play notification reader for up to 500 ms, then
                // tries again to choose a reader, whatever the result.
                SCardGetStatusChange(g_context, 500, &pnp, 1);
                continue;
            }
        }
        SCARD_READERSTATE rs{};
        rs.szReader = reader.c_str();
        rs.dwCurrentState = known;
        const LONG rc = SCardGetStatusChange(g_context, 500, &rs, 1);
        // A timeout or Stop's SCardCancel returns here, and the loop checks g_stop again.
        if (rc == SCARD_E_TIMEOUT || rc == SCARD_E_CANCELLED)
            continue;
        // On another error, or when the reader is gone, the reader is forgotten and the next pass
        // chooses again.
        if (rc != SCARD_S_SUCCESS || (rs.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE))) {
            reader.clear();
            continue;
        }
        const bool wasPresent = known & SCARD_STATE_PRESENT;
        // CHANGED is masked off so the stored state can serve as dwCurrentState on the next wait.
        known = rs.dwEventState & ~SCARD_STATE_CHANGED;
        // One read per presentation: the card must leave before it counts again.
        if ((rs.dwEventState & SCARD_STATE_PRESENT) && !wasPresent && !(rs.dwEventState & SCARD_STATE_MUTE)) {
            // Push refuses the read, and it is lost, when the queue is full or disabled.
            const std::string id = ReadIdentifier(reader);
            if (!id.empty())
                g_reads.Push(id);
        }
    }
}

void Stop()
{
    // With no thread running it returns at once, so Finalize after Disable does nothing twice.
    if (!g_thread.joinable())
        return;
    g_stop = true;
    SCardCancel(g_context);
    g_thread.join();
}

} // namespace

extern "C" {

// Exports the last error text, the head read's length and clearing that read, all over g_reads.
IOD_QUEUE_EXPORTS(g_reads, g_lastError)

IOD_EXPORT uint32_t IOD_GetDeviceType(void)
{
    return 2;
}

IOD_EXPORT void IOD_DeviceDescription(const char **name, const char **description)
{
    *name = "PC/SC card reader";
    *description = "Contactless and contact cards through PC/SC: the card's UID, "
                   "else its ATR";
}

IOD_EXPORT IOD_BOOL IOD_Initialize(const IOD_Text *configFile, const IOD_Text *category, const IOD_Text *, uintptr_t)
{
    QHash<QString, QString> settings;
    QString error;
    // The settings come from the iod_pcsc element under the given category; attributes other than
    // Reader are ignored.
    if (!IodReadSettings(IodString(configFile), IodString(category), QStringLiteral("iod_pcsc"), settings, error)) {
        g_lastError = error.toStdString();
        return 0;
    }
    g_readerPart = settings.value(QStringLiteral("Reader"));
    const LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_context);
    if (rc != SCARD_S_SUCCESS)
        return Fail("The PC/SC service cannot be reached", rc);
    return 1;
}

IOD_EXPORT void IOD_Finalize(void)
{
    // The thread uses the context, so it is joined before the context is released.
    Stop();
    if (g_context)
        SCardReleaseContext(g_context);
    g_context = 0;
}

IOD_EXPORT IOD_BOOL IOD_EnableDevice(IOD_Queue *listen, IOD_Queue *, uint32_t message)
{
    if (!g_context) {
        g_lastError = "Not initialized";
        return 0;
    }
    // A running thread means the device is already enabled; success is returned without changing
    // the listener or message.
    if (g_thread.joinable())
        return 1;
    g_stop = false;
    // The queue is enabled before the thread starts, so the first read can already be posted.
    g_reads.Enable(listen, message);
    g_thread = std::thread(WatchLoop);
    return 1;
}

IOD_EXPORT IOD_BOOL IOD_DisableDevice(void)
{
    // The thread is joined before the queue is disabled and emptied, so no read from this run
    // arrives after the clear.
    Stop();
    g_reads.Disable();
    return 1;
}

IOD_EXPORT const char *IOD_GetBuffer(void)
{
    // The pointer stays valid until the next queue call. The read stays at the head until
    // IOD_ClearBuffer removes it.
    return g_reads.Buffer();
}

} // extern "C"
