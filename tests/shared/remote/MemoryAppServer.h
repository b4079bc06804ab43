/*
 * Keeps provider tables as TMemTable rows in a public hash that tests fill and inspect directly,
 * and answers IAppServer calls from them. GetRecords reads the cursor as a row offset and writes
 * each packet with TPacketWriter. ApplyUpdates copies the rows, runs the delta through the
 * recursive ApplyRows, and restores the copy when the errors go over the limit. Counters, the last
 * delta and the last params record what each call received. Unknown providers and every Call throw
 * ERemoteError.
 */
#pragma once
// An application server in memory for dataset tests: tables with keys,
// packets with continuation, and applies in one transaction that find rows by
// key and original values.

#include "DataPacket.h"
#include "RemoteTypes.h"

#include <QHash>
#include <vector>

struct TMemRow
{
    QVector<QVariant> Values;
    // Nested[i] holds the child rows of field i when that field is a dataset; WriteRow treats a
    // missing entry as an empty list.
    std::vector<std::vector<TMemRow>> Nested; // per field; empty for plain fields
};

struct TMemTable
{
    TFieldDefs Fields;
    std::vector<TMemRow> Rows;
    TParamList Params;
};

class TMemoryAppServer : public IAppServer
{
public:
    // Keyed by provider name; a name not in the hash makes every call on it throw
    // reUnknownProvider.
    QHash<QString, TMemTable> Tables;
    int ApplyCalls = 0;
    int GetRecordsCalls = 0;
    QList<TDeltaRow> LastDelta;
    TParamList LastParams;

    TParamList GetParams(const QString &provider) override { return Table(provider).Params; }

    TRecordsReply GetRecords(const TRecordsRequest &r) override
    {
        ++GetRecordsCalls;
        LastParams = r.Params;
        const TMemTable &t = Table(r.Provider);
        // The cursor is the index of the first row to send, so 0 starts at the top.
        const qsizetype start = r.Cursor;
        // A negative PacketRecords sends every remaining row. Example: with 10 rows and packets of
        // 4, cursors 0, 4 and 8 return 4, 4 and 2 rows, and the last reply has More false and
        // Cursor 0.
        const qsizetype count = r.PacketRecords < 0 ? qsizetype(t.Rows.size()) - start
                                                    : std::min<qsizetype>(r.PacketRecords, qsizetype(t.Rows.size()) - start);
        TPacketWriter w;
        w.BeginRows();
        for (qsizetype i = start; i < start + count; ++i)
            WriteRow(w, t.Fields, t.Rows[size_t(i)]);
        w.EndRows();
        TRecordsReply reply;
        reply.Fields = t.Fields;
        reply.Rows = w.Bytes();
        reply.Count = int(count);
        reply.More = start + count < qsizetype(t.Rows.size());
        reply.Cursor = reply.More ? start + count : 0;
        return reply;
    }

    TApplyReply ApplyUpdates(const QString &provider, const QList<TDeltaRow> &delta, int maxErrors) override
    {
        ++ApplyCalls;
        LastDelta = delta;
        TMemTable &t = Table(provider);
        // A full copy of the rows, taken before any change, is the only undo that a failed apply
        // has.
        const std::vector<TMemRow> saved = t.Rows;
        TApplyReply reply;
        ApplyRows(t.Fields, t.Rows, delta, maxErrors, reply);
        // A negative maxErrors never rolls back. With maxErrors 0, a single error undoes the whole
        // delta.
        if (maxErrors >= 0 && reply.Errors.size() > maxErrors) {
            t.Rows = saved; // nothing of a failed apply is kept
            reply.Committed = false;
        } else {
            reply.Committed = true;
        }
        reply.ErrorCount = int(reply.Errors.size());
        return reply;
    }

    QVariant Call(const QString &method, QVariantList &) override
    {
        throw ERemoteError(reUnknownMethod, QStringLiteral("Unknown method %1").arg(method));
    }
    // Nothing to release, because a cursor here is only a row offset.
    void CloseCursor(qint64) override {}

    // Finds a row by its key value in the first key field.
    TMemRow *Find(const QString &provider, const QVariant &key)
    {
        TMemTable &t = Table(provider);
        // Returns the first match, or null when no row has that key.
        const int k = KeyField(t.Fields);
        for (TMemRow &r : t.Rows)
            if (r.Values[k] == key)
                return &r;
        return nullptr;
    }

private:
    TMemTable &Table(const QString &name)
    {
        auto it = Tables.find(name);
        if (it == Tables.end())
            throw ERemoteError(reUnknownProvider, QStringLiteral("Unknown provider %1").arg(name));
        return it.value();
    }

    // Returns the first field flagged InKey, or field 0 when none is.
    static int KeyField(const TFieldDefs &defs)
    {
        for (int i = 0; i < defs.size(); ++i)
            if (defs[i].InKey)
                return i;
        return 0;
    }

    static void WriteRow(TPacketWriter &w, const TFieldDefs &defs, const TMemRow &row)
    {
        w.BeginRow();
        for (int i = 0; i < defs.size(); ++i) {
            // A dataset field is written as a nested row list in place of a value, using the child
            // field defs recursively.
            if (defs[i].DataType == ftDataSet) {
                w.BeginRows();
                if (size_t(i) < row.Nested.size())
                    for (const TMemRow &c : row.Nested[size_t(i)])
                        WriteRow(w, defs[i].Children, c);
                w.EndRows();
            } else {
                w.Value(row.Values[i], defs[i].DataType);
            }
        }
        w.EndRow();
    }

    // Builds a CBOR map of the row's plain fields by name, sent as CurrentValues so the client
    // sees the server's copy of the row.
    static QCborMap Current(const TFieldDefs &defs, const TMemRow &row)
    {
        QCborMap m;
        for (int i = 0; i < defs.size(); ++i)
            if (defs[i].DataType != ftDataSet)
                m[defs[i].Name] = EncodeValue(row.Values[i], defs[i].DataType);
        return m;
    }

    // Every field in old must exist, decode and equal the row's value, with two nulls counting as
    // equal. An empty old map always matches.
    static bool Matches(const TFieldDefs &defs, const TMemRow &row, const QCborMap &old)
    {
        for (auto it = old.constBegin(); it != old.constEnd(); ++it) {
            const int i = IndexOfField(defs, it.key().toString());
            QVariant v;
            if (i < 0 || !DecodeValue(it.value(), defs[i].DataType, v))
                return false;
            if (!(v == row.Values[i]) && !(v.isNull() && row.Values[i].isNull()))
                return false;
        }
        return true;
    }

    static void ApplyRows(const TFieldDefs &defs, std::vector<TMemRow> &rows, const QList<TDeltaRow> &delta, int maxErrors,
                          TApplyReply &reply)
    {
        const int k = KeyField(defs);
        for (const TDeltaRow &d : delta) {
            // The limit is checked before each row, so the loop stops right after the error that
            // crosses it. Nested calls share the same reply and check it too.
            if (maxErrors >= 0 && reply.Errors.size() > maxErrors)
                return;
            auto fail = [&](const QString &why, const TMemRow *row) {
                TReconcileError e;
                e.RowId = d.RowId;
                e.Status = d.Status;
                e.Message = why;
                if (row)
                    e.CurrentValues = Current(defs, *row);
                reply.Errors.append(e);
            };
            QVariant key;
            // An inserted row carries its key only in NewValues; every other status finds its row
            // by the old key.
            const QCborMap &keySource = d.Status == usInserted ? d.NewValues : d.OldValues;
            // The decode result is ignored, so a failed decode leaves key as an invalid QVariant.
            DecodeValue(keySource.value(defs[k].Name), defs[k].DataType, key);
            auto it = std::find_if(rows.begin(), rows.end(), [&](const TMemRow &r) { return r.Values[k] == key; });
            TMemRow *row = it == rows.end() ? nullptr : &*it;
            if (d.Status == usInserted) {
                if (row) {
                    fail(QStringLiteral("Duplicate key"), row);
                    continue;
                }
                // Dataset fields are not decoded here; their rows come only from the Nested deltas
                // below.
                TMemRow r;
                r.Values.resize(defs.size());
                r.Nested.resize(size_t(defs.size()));
                for (int i = 0; i < defs.size(); ++i)
                    if (defs[i].DataType != ftDataSet)
                        DecodeValue(d.NewValues.value(defs[i].Name), defs[i].DataType, r.Values[i]);
                rows.push_back(r);
                // Points at the appended row so that its nested deltas land in it.
                row = &rows.back();
            } else if (!row) {
                fail(QStringLiteral("Record not found or changed by another user"), nullptr);
                continue;
            } else if (!Matches(defs, *row, d.OldValues)) {
                fail(QStringLiteral("Record changed by another user"), row);
                continue;
            } else if (d.Status == usDeleted) {
                // A deleted row skips its nested deltas.
                rows.erase(it);
                continue;
            } else if (d.Status == usModified) {
                // Only fields named in NewValues change, and names not in defs are ignored.
                for (auto v = d.NewValues.constBegin(); v != d.NewValues.constEnd(); ++v) {
                    const int i = IndexOfField(defs, v.key().toString());
                    if (i >= 0)
                        DecodeValue(v.value(), defs[i].DataType, row->Values[i]);
                }
            }
            // Sized to the field count so that any row, including one loaded without Nested
            // entries, can be indexed by field.
            row->Nested.resize(size_t(defs.size()));
            for (const auto &n : d.Nested) {
                const int i = IndexOfField(defs, n.first);
                // Child errors go into the same reply and count toward the same maxErrors.
                ApplyRows(defs[i].Children, row->Nested[size_t(i)], n.second, maxErrors, reply);
            }
        }
    }
};
