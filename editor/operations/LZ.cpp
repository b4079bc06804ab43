#include "LZ.h"

#include "Localization.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace Lz {

namespace {

constexpr int kTableSize = 5021;
constexpr int kStep = 2048;

class TBitWriter
{
public:
    // Worst case: 12 bits per byte and a few codes more.
    explicit TBitWriter(qsizetype inputSize) : m_out(inputSize * 3 / 2 + 16, Qt::Uninitialized)
    {
        m_at = reinterpret_cast<quint8 *>(m_out.data());
    }
    void Put(int code, int width)
    {
        m_bits |= quint32(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            *m_at++ = quint8(m_bits & 0xFF);
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    QByteArray Finish()
    {
        if (m_count > 0)
            *m_at++ = quint8(m_bits & 0xFF);
        m_out.resize(m_at - reinterpret_cast<quint8 *>(m_out.data()));
        return m_out;
    }

private:
    QByteArray m_out;
    quint8 *m_at = nullptr;
    quint32 m_bits = 0;
    int m_count = 0;
};

// The writer's dictionary: (prefix, byte) -> code, open addressing.
class TDictionary
{
public:
    TDictionary() { Clear(); }
    void Clear()
    {
        m_code.fill(-1);
        m_next = kFirstFree;
    }
    // The slot of (prefix, byte): holds its code, or -1 where it would go.
    int Slot(int prefix, int byte) const
    {
        int i = prefix ^ (byte << 4);
        while (m_code[i] != -1 && (m_prefix[i] != prefix || m_byte[i] != byte)) {
            i += kStep;
            if (i >= kTableSize)
                i -= kTableSize;
        }
        return i;
    }
    int CodeAt(int slot) const { return m_code[slot]; }
    bool Full() const { return m_next > kMaxCode; }
    void Add(int slot, int prefix, int byte)
    {
        m_code[slot] = m_next++;
        m_prefix[slot] = prefix;
        m_byte[slot] = qint16(byte);
    }

private:
    std::array<int, kTableSize> m_code;
    std::array<int, kTableSize> m_prefix{};
    std::array<qint16, kTableSize> m_byte{};
    int m_next = kFirstFree;
};

} // namespace

QByteArray Compress(const QByteArray &input)
{
    TBitWriter bits(input.size());
    if (input.isEmpty()) {
        bits.Put(kEndCode, kMinWidth);
        return bits.Finish();
    }
    auto dict = std::make_unique<TDictionary>();
    int width = kMinWidth;
    int prefix = quint8(input[0]);
    const auto *p = reinterpret_cast<const quint8 *>(input.constData());
    for (qsizetype k = 1; k < input.size(); ++k) {
        const int c = p[k];
        const int slot = dict->Slot(prefix, c);
        if (dict->CodeAt(slot) != -1) {
            prefix = dict->CodeAt(slot);
            continue;
        }
        if (!dict->Full())
            dict->Add(slot, prefix, c);
        // A code may need several extra bits once it was written long after
        // the dictionary grew past the current width.
        while (prefix >= (1 << width) - 1 && width < kMaxWidth) {
            bits.Put(kWidenCode, width);
            ++width;
        }
        bits.Put(prefix, width);
        prefix = c;
        if (dict->Full()) {
            bits.Put(kClearCode, width);
            dict->Clear();
            width = kMinWidth;
        }
    }
    while (prefix >= (1 << width) - 1 && width < kMaxWidth) {
        bits.Put(kWidenCode, width);
        ++width;
    }
    bits.Put(prefix, width);
    bits.Put(kEndCode, width);
    return bits.Finish();
}

TDecodeResult Decompress(const QByteArray &stream)
{
    TDecodeResult r;
    // Every string of the dictionary was written out before: an entry is where
    // (and how long), so an expansion is one copy of earlier output.
    std::vector<qsizetype> offsetOf(kMaxCode + 1, 0);
    std::vector<int> lengthOf(kMaxCode + 1, 1);

    const auto *in = reinterpret_cast<const quint8 *>(stream.constData());
    const qsizetype size = stream.size();
    qsizetype pos = 0;
    quint32 bits = 0;
    int count = 0;
    int width = kMinWidth;
    int next = kFirstFree;
    int previous = -1;        // -1: the next code must be a literal
    qsizetype previousAt = 0; // where the previous code's string was written
    // The output grows by doubling; its used length is kept apart.
    QByteArray out(qMax<qsizetype>(64, stream.size() * 4), Qt::Uninitialized);
    qsizetype used = 0;
    auto read = [&](int &code) {
        while (count < width) {
            if (pos >= size)
                return false;
            bits |= quint32(in[pos++]) << count;
            count += 8;
        }
        code = int(bits & ((1u << width) - 1));
        bits >>= width;
        count -= width;
        return true;
    };
    // Appends the string of code.
    auto expand = [&](int code) {
        const int length = lengthOf[size_t(code)];
        if (used + length + 1 > out.size())
            out.resize(qMax(out.size() * 2, used + length + 1));
        char *data = out.data();
        if (code < 256)
            data[used] = char(code);
        else
            std::memcpy(data + used, data + offsetOf[size_t(code)], size_t(length));
        used += length;
    };

    int code = 0;
    while (read(code)) {
        if (code == kEndCode) {
            r.Complete = true;
            break;
        }
        if (code == kWidenCode) {
            if (width >= kMaxWidth) {
                r.Error = TranslateText("The compressed data widens its codes past %1 bits").arg(kMaxWidth);
                break;
            }
            ++width;
            continue;
        }
        if (code == kClearCode) {
            next = kFirstFree;
            width = kMinWidth;
            previous = -1;
            continue;
        }
        const qsizetype at = used;
        if (previous < 0) {
            if (code > 255) {
                r.Error = TranslateText("The compressed data starts with code %1 where a byte is expected").arg(code);
                break;
            }
            expand(code);
            previous = code;
            previousAt = at;
            continue;
        }
        if (code > next || (code == next && next > kMaxCode)) {
            r.Error =
                TranslateText("The compressed data holds code %1 beyond the next free code %2").arg(code).arg(next);
            break;
        }
        if (code < next) {
            expand(code);
        } else {
            // The code being defined: the previous string and its own first byte.
            expand(previous);
            out[used] = out[at];
            ++used;
        }
        if (next <= kMaxCode) {
            // The previous string and the first byte of this one, which follows it in the output.
            offsetOf[size_t(next)] = previousAt;
            lengthOf[size_t(next)] = lengthOf[size_t(previous)] + 1;
            ++next;
        }
        previous = code;
        previousAt = at;
    }
    out.resize(used);
    r.Data = out;
    return r;
}

} // namespace Lz
