#pragma once
// The packets between the device engine and iod_host, the process each device
// library runs in: one packet per SOCK_SEQPACKET message, a fixed header and a
// payload of 32-bit numbers and length-prefixed byte strings. A crash or a
// hang of a library then costs only its host.

#include <cstdint>
#include <cstring>
#include <string>

namespace IodHost {

enum TPacketType : uint32_t {
    ptHello = 1,      // host: the library is loaded (Result 1) or not (payload: the error)
    ptInitialize = 2, // engine: config file, category, log folder, handle; reply:
                      // Result, error text
    ptFinalize = 3,
    ptEnable = 4,  // engine: message number; reply: Result, error text
    ptDisable = 5, // reply: Result, error text
    ptRead = 6,    // reply: Result 1 with the bytes, 0 no input; Extra 1: longer
                   // than kMaxReadBytes
    ptQuit = 7,    // disable and finalize what is on, then end
    ptNotify = 8,  // host: the library posted its message
};

// Bits of the exports found, in this order.
enum TExport : uint32_t {
    exGetDeviceType = 1u << 0,
    exGetLastErrorText = 1u << 1,
    exInitialize = 1u << 2,
    exFinalize = 1u << 3,
    exEnableDevice = 1u << 4,
    exDisableDevice = 1u << 5,
    exGetInputBufferLen = 1u << 6,
    exGetBuffer = 1u << 7,
    exClearBuffer = 1u << 8,
    exDeviceDescription = 1u << 9,
    exConfigDialog = 1u << 10,
};

struct THeader
{
    uint32_t Type = 0;
    uint32_t Id = 0;
    int32_t Result = 0;
    uint32_t Extra = 0;
};

// A read longer than this is refused whole.
constexpr uint32_t kMaxReadBytes = 1024;
// Texts the library gives back (names, error texts) are cut here.
constexpr uint32_t kMaxTextBytes = 4096;
constexpr size_t kMaxPacket = 64 * 1024;

class TWriter
{
public:
    explicit TWriter(const THeader &h) { m_data.append(reinterpret_cast<const char *>(&h), sizeof h); }
    TWriter &U32(uint32_t v)
    {
        m_data.append(reinterpret_cast<const char *>(&v), sizeof v);
        return *this;
    }
    TWriter &U64(uint64_t v)
    {
        m_data.append(reinterpret_cast<const char *>(&v), sizeof v);
        return *this;
    }
    TWriter &Bytes(const char *p, size_t n)
    {
        U32(uint32_t(n));
        m_data.append(p, n);
        return *this;
    }
    TWriter &Text(const std::string &s) { return Bytes(s.data(), s.size()); }
    const std::string &Data() const { return m_data; }

private:
    std::string m_data;
};

class TReader
{
public:
    // withHeader false: a payload on its own.
    TReader(const char *p, size_t n, bool withHeader = true) : m_p(p), m_n(n)
    {
        if (!withHeader) {
            m_ok = true;
        } else if (n >= sizeof(THeader)) {
            std::memcpy(&m_header, p, sizeof m_header);
            m_at = sizeof m_header;
            m_ok = true;
        }
    }
    const THeader &Header() const { return m_header; }
    // What follows the part read so far.
    std::string Rest() const { return m_ok ? std::string(m_p + m_at, m_n - m_at) : std::string(); }
    bool Ok() const { return m_ok; }
    uint32_t U32()
    {
        uint32_t v = 0;
        Take(&v, sizeof v);
        return v;
    }
    uint64_t U64()
    {
        uint64_t v = 0;
        Take(&v, sizeof v);
        return v;
    }
    std::string Text()
    {
        const uint32_t n = U32();
        if (!m_ok || n > m_n - m_at) {
            m_ok = false;
            return std::string();
        }
        std::string s(m_p + m_at, n);
        m_at += n;
        return s;
    }

private:
    void Take(void *v, size_t n)
    {
        if (!m_ok || n > m_n - m_at) {
            m_ok = false;
            return;
        }
        std::memcpy(v, m_p + m_at, n);
        m_at += n;
    }
    const char *m_p;
    size_t m_n;
    size_t m_at = 0;
    bool m_ok = false;
    THeader m_header;
};

} // namespace IodHost
