// Row packets into a client dataset: a packet either loads or is refused with
// an error; what loads encodes and loads again to the same rows, and survives
// sorting, filtering and a walk of the cursor.

#include "ClientDataSet.h"
#include "DataPacket.h"

#include <cstdint>
#include <cstdlib>

namespace {

TFieldDefs Shape(uint8_t kind)
{
    TFieldDef nested{"CHILDREN", ftDataSet};
    nested.Children = {TFieldDef{"ID", ftLargeint}, TFieldDef{"TEXT", ftString, 20}};
    switch (kind % 4) {
    case 0:
        return {TFieldDef{"ID", ftLargeint}, TFieldDef{"NAME", ftString, 60}};
    case 1:
        return {TFieldDef{"ID", ftInteger}, TFieldDef{"D", ftDate}, TFieldDef{"T", ftTime}, TFieldDef{"DT", ftDateTime}};
    case 2:
        return {TFieldDef{"F", ftFloat}, TFieldDef{"B", ftBoolean}, TFieldDef{"BLOB", ftBlob}, TFieldDef{"MEMO", ftMemo}};
    default:
        return {TFieldDef{"ID", ftLargeint}, nested, TFieldDef{"V", ftVariant}};
    }
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const TFieldDefs defs = Shape(data[0]);
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    TClientDataSet ds;
    try {
        ds.LoadFromPacket(defs, bytes);
    } catch (const EDataSetError &) {
        Check(!ds.Active());
        return 0;
    }
    const int count = ds.RecordCount();
    TClientDataSet again;
    again.CopyDataFrom(ds);
    Check(again.RecordCount() == count);
    for (ds.First(), again.First(); !ds.Eof(); ds.Next(), again.Next())
        for (int f = 0; f < ds.FieldCount(); ++f)
            if (ds.Fields(f)->DataType() != ftDataSet)
                Check(CompareValues(ds.Fields(f)->Value(), again.Fields(f)->Value(), false) == 0);
    ds.SetIndexFieldNames(defs[0].Name);
    ds.SetFilter(defs[0].Name + QStringLiteral(" IS NOT NULL"));
    ds.SetFiltered(true);
    for (ds.Last(); !ds.Bof(); ds.Prior())
        (void)ds.Fields(0)->AsString();
    return 0;
}
