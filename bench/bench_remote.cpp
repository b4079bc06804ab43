// Remote-data layer: rows fetched over loopback into a client dataset and
// modified rows applied back, against decoding the same CBOR bytes alone.

#include "ClientDataSet.h"
#include "DataPacket.h"
#include "PlatformUtils.h"
#include "RemoteConnection.h"
#include "RemoteServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>

#include <cstdio>

namespace {

// kRows is both the provider's row count and the count that every load and fetch is checked
// against; kApplied is how many rows the edit loop walks from the first row and sends back.
constexpr int kRows = 100000;
constexpr int kApplied = 10000;

// Field order here is the column order of every row: GetRecords writes m_rows[i][f] with
// defs[f].DataType, so MakeRow must list its values in this same order. PEOPLE_ID is the only key
// field, and ApplyUpdates finds rows by it.
TFieldDefs Fields()
{
    TFieldDef key{"PEOPLE_ID", ftLargeint};
    key.InKey = true;
    return {key,
            TFieldDef{"GROUP_ID", ftInteger},
            TFieldDef{"LOGIN", ftString, 20},
            TFieldDef{"FULL_NAME", ftString, 100},
            TFieldDef{"BIRTHDAY", ftDate},
            TFieldDef{"UPDATE_DATE", ftDateTime},
            TFieldDef{"BALANCE", ftFloat},
            TFieldDef{"ANONYMOUS", ftBoolean},
            TFieldDef{"DELETED", ftSmallint},
            TFieldDef{"CARD_CODE", ftLargeint},
            TFieldDef{"PHONE", ftString, 20},
            TFieldDef{"LIMIT_SUM", ftCurrency}};
}

// Values depend only on i, so keys are distinct and every run builds the same data. For i = 3,
// GROUP_ID is 3, LOGIN is zero-padded to seven digits as "C007.0000003", BALANCE is 3.75 and
// ANONYMOUS is false.
QVariantList MakeRow(int i)
{
    const qint64 key = 10000000000000LL * 7 + i;
    return {key,
            i % 50,
            QStringLiteral("C007.%1").arg(i, 7, 10, QLatin1Char('0')),
            QStringLiteral("Иванов Иван Иванович %1").arg(i),
            QDate(1950, 1, 1).addDays(i % 20000),
            QDateTime(QDate(2024, 1, 1).addDays(i % 300), QTime(10, i % 60, 0)),
            i * 1.25,
            i % 7 == 0,
            0,
            9007199254740993LL + i,
            QStringLiteral("+7916%1").arg(i, 7, 10, QLatin1Char('0')),
            double(i % 1000)};
}

// Rows in memory, served in packets; applies find rows by key and original values.
class TBenchProvider : public IProvider
{
public:
    // Fills all rows first, then maps each PEOPLE_ID to its row position, so ApplyUpdates can find
    // a row by key without scanning.
    TBenchProvider()
    {
        m_rows.reserve(kRows);
        for (int i = 0; i < kRows; ++i)
            m_rows.push_back(MakeRow(i));
        for (int i = 0; i < kRows; ++i)
            m_index.insert(m_rows[i][0].toLongLong(), i);
    }
    TParamList GetParams(TSession &) override { return {}; }
    // Serves one packet starting at r.Cursor; a negative PacketRecords means every remaining row.
    // With Cursor 200 and PacketRecords 100 it writes rows 200 to 299, sets More and returns
    // Cursor 300; the final packet returns Cursor 0. m_lock keeps a read from interleaving with
    // ApplyUpdates' writes to m_rows.
    TRecordsReply GetRecords(TSession &, const TRecordsRequest &r) override
    {
        QMutexLocker lock(&m_lock);
        const TFieldDefs defs = Fields();
        const qint64 start = r.Cursor;
        // The cap keeps the last packet inside the data: Cursor 99950 with PacketRecords 100 gives
        // n = 50.
        const qint64 n = r.PacketRecords < 0 ? kRows - start : std::min<qint64>(r.PacketRecords, kRows - start);
        TPacketWriter w;
        w.BeginRows();
        for (qint64 i = start; i < start + n; ++i) {
            w.BeginRow();
            for (int f = 0; f < defs.size(); ++f)
                w.Value(m_rows[size_t(i)][f], defs[f].DataType);
            w.EndRow();
        }
        w.EndRows();
        TRecordsReply reply;
        reply.Fields = defs;
        reply.Rows = w.Bytes();
        reply.Count = int(n);
        reply.More = start + n < kRows;
        reply.Cursor = reply.More ? start + n : 0;
        return reply;
    }
    // Each delta row is found by its original PEOPLE_ID. An unknown key adds a "not found" error
    // and the remaining rows still apply, while Committed stays true. Each new value is decoded
    // with its field's type. A field name not in Fields(), or a value that fails to decode, is
    // skipped without an error.
    TApplyReply ApplyUpdates(TSession &, const QList<TDeltaRow> &delta, int) override
    {
        QMutexLocker lock(&m_lock);
        const TFieldDefs defs = Fields();
        TApplyReply reply;
        reply.Committed = true;
        for (const TDeltaRow &d : delta) {
            const int at = m_index.value(d.OldValues.value(QStringLiteral("PEOPLE_ID")).toInteger(), -1);
            if (at < 0) {
                reply.Errors.append({d.RowId, d.Status, QStringLiteral("not found"), {}});
                continue;
            }
            for (auto it = d.NewValues.constBegin(); it != d.NewValues.constEnd(); ++it) {
                const int f = IndexOfField(defs, it.key().toString());
                QVariant v;
                if (f >= 0 && DecodeValue(it.value(), defs[f].DataType, v))
                    m_rows[size_t(at)][f] = v;
            }
        }
        reply.ErrorCount = int(reply.Errors.size());
        return reply;
    }
    // Runs GetRecords with a default-constructed request. main exits with code 2 or 3 unless the
    // returned bytes hold all kRows rows.
    QByteArray AllRowsBytes()
    {
        TSession s(0, QStringLiteral("bench"));
        TRecordsRequest r;
        return GetRecords(s, r).Rows;
    }

private:
    QMutex m_lock;
    std::vector<QVariantList> m_rows;
    QHash<qint64, int> m_index;
};

// Converts elapsed nanoseconds to fractional milliseconds, so sub-millisecond packet times keep
// their precision.
double Ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    Platform::InitProcessEnvironment();
    QCoreApplication app(argc, argv);
    auto provider = std::make_shared<TBenchProvider>();
    TProviderRegistry registry;
    registry.RegisterProvider(QStringLiteral("BenchDSP"), provider);
    TRemoteServer server(registry);
    // Port 0 lets the system pick a free port; the connection then reads that port back through
    // server.Port().
    if (!server.Start(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(server.LastError()));
        return 1;
    }
    TRemoteConnection conn;
    conn.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), server.Port());

    // Built once, outside the timed rounds, so the server-side packet writing never counts toward
    // the decode or load times.
    const QByteArray bytes = provider->AllRowsBytes();
    std::printf("rows: %d x %d fields, packet of all rows %.1f MiB\n", kRows, int(Fields().size()),
                bytes.size() / 1048576.0);

    // Baseline and dataset on the same bytes, best of 3 each.
    double plain = 1e18, load = 1e18;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer t;
        t.start();
        const QCborValue v = QCborValue::fromCbor(bytes);
        plain = std::min(plain, Ms(t));
        if (v.toArray().size() != kRows)
            return 2;
        // A fresh dataset each round, so every load starts empty. A wrong row count exits with
        // code 2 or 3 before any figure is printed.
        TClientDataSet ds;
        t.restart();
        ds.LoadFromPacket(Fields(), bytes);
        load = std::min(load, Ms(t));
        if (ds.RecordCount() != kRows)
            return 3;
    }
    std::printf("decode CBOR alone (QCborValue)  %8.1f ms  %10.0f rows/s\n", plain, kRows / plain * 1000);
    // The ratio divides the two best times: plain 200 ms and load 260 ms give 1.30, inside the
    // 1.50 goal.
    std::printf("load into client dataset        %8.1f ms  %10.0f rows/s  ratio %.2f (goal <= 1.50)\n", load,
                kRows / load * 1000, load / plain);

    // End to end over loopback: one request for everything.
    TClientDataSet ds;
    ds.SetRemoteServer(&conn);
    ds.SetProviderName(QStringLiteral("BenchDSP"));
    QElapsedTimer t;
    t.start();
    ds.Open();
    const double fetch = Ms(t);
    std::printf("fetch over loopback, one packet %8.1f ms  %10.0f rows/s  ratio to plain decode %.2f\n", fetch,
                kRows / fetch * 1000, fetch / plain);

    // Packets of 100 rows: the round trip of one packet.
    TClientDataSet paged;
    paged.SetRemoteServer(&conn);
    paged.SetProviderName(QStringLiteral("BenchDSP"));
    // The 500 timed packets ask for 50,000 rows. Even with whatever packet Open reads, that stays
    // under kRows, so every timed round trip carries rows.
    paged.SetPacketRecords(100);
    paged.Open();
    constexpr int kPackets = 500;
    t.restart();
    for (int i = 0; i < kPackets; ++i)
        paged.FetchNextPacket();
    // Average time per packet: 600 ms for 500 packets prints 1.200 ms.
    const double perPacket = Ms(t) / kPackets;
    std::printf("100-row packet round trip       %8.3f ms  (goal < 2 ms)\n", perPacket);
    paged.Close();

    // Apply 10,000 modified rows.
    t.restart();
    // Edits the first kApplied rows of ds, the dataset filled by the one-packet fetch. Each Edit
    // and Post pair changes two fields of the current row, then Next moves on. The edit loop is
    // timed apart from ApplyUpdates, so dataset editing and the send-back are reported separately.
    ds.DisableControls();
    ds.First();
    for (int i = 0; i < kApplied; ++i) {
        ds.Edit();
        ds.FieldByName(QStringLiteral("FULL_NAME"))->SetValue(QStringLiteral("Changed %1").arg(i));
        ds.FieldByName(QStringLiteral("BALANCE"))->SetValue(i * 2.5);
        ds.Post();
        ds.Next();
    }
    ds.EnableControls();
    const double edit = Ms(t);
    t.restart();
    // ApplyUpdates returns the error count printed below; ChangeCount shows how many changes the
    // dataset still keeps after the apply.
    const int errors = ds.ApplyUpdates(0);
    const double apply = Ms(t);
    std::printf("edit %d rows in the dataset  %8.1f ms  %10.0f rows/s\n", kApplied, edit, kApplied / edit * 1000);
    std::printf("apply %d modified rows       %8.1f ms  %10.0f rows/s  errors %d, change log left %d\n", kApplied,
                apply, kApplied / apply * 1000, errors, ds.ChangeCount());
    conn.Close();
    server.Stop();
    // Exit codes tell the failures apart: 1 server start, 2 and 3 wrong row counts, 4 rows the
    // provider reported as errors.
    return errors == 0 ? 0 : 4;
}
