// Stored operation descriptions from outside: whatever the bytes, the LZW
// reader ends with its data, a refusal or an early end, and the XML reader
// behind it takes what it can; a description read back after saving keeps
// every value, and any bytes compress and decompress to themselves.
// The first byte picks the shape: even a stored (compressed) text, odd an XML text.

#include "FuzzCheck.h"
#include "LZ.h"
#include "OperationParams.h"

#include <cstdint>

namespace {

void Exercise(TOperationParams &p)
{
    QString script;
    if (p.BuildScript(script))
        FUZZ_CHECK(p.LastError().isEmpty());
    else
        FUZZ_CHECK(!p.LastError().isEmpty());
    // Every value rewritten: the saved description must give them back.
    for (TOperationParamsItem *item : p.Items())
        item->SetValue(item->Value + QStringLiteral("'&<\"x"));
    // Nothing changed (no parameters): the stored text goes back as it came.
    const bool rewritten = p.Modified();
    QByteArray stored;
    if (!p.SaveStored(stored) || !rewritten)
        return;
    TOperationParams back(nullptr, nullptr);
    back.Compressed = p.Compressed;
    FUZZ_CHECK(back.LoadStored(stored));
    FUZZ_CHECK(back.Body() == p.Body());
    for (const TOperationParamsItem *item : p.Items()) {
        // Codes may repeat: the first item of a code is the one written back.
        const TOperationParamsItem *first = p.FindItem(item->Code);
        const TOperationParamsItem *read = back.FindItem(item->Code);
        FUZZ_CHECK(read && read->Value == first->Value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if ((data[0] & 1) == 0) {
        const Lz::TDecodeResult r = Lz::Decompress(bytes);
        FUZZ_CHECK(r.Error.isEmpty() || !r.Complete);
        // Each code gives at most 4096 bytes.
        FUZZ_CHECK(r.Data.size() <= (bytes.size() * 8 / 9 + 1) * 4096);
        const Lz::TDecodeResult again = Lz::Decompress(Lz::Compress(bytes));
        FUZZ_CHECK(again.Complete && again.Error.isEmpty() && again.Data == bytes);
        TOperationParams p(nullptr, nullptr);
        p.Compressed = true;
        FUZZ_CHECK(p.LoadStored(bytes) == (r.Complete && r.Error.isEmpty()) || bytes.isEmpty());
        Exercise(p);
    } else {
        TOperationParams p(nullptr, nullptr);
        p.Compressed = (data[0] & 2) != 0;
        p.SetXml(QString::fromUtf8(bytes));
        Exercise(p);
    }
    return 0;
}
