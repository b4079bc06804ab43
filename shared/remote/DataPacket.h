#pragma once
// Row packets: a CBOR array of rows, each an array of values in field order;
// the value of a nested dataset field is again an array of rows.

#include "RemoteTypes.h"

#include <QByteArray>

#include <memory>
#include <vector>

struct TRecord;
class TDataStore;
struct TChangeLog;

// Decodes rows into new records of the store (appended only when the whole
// packet is valid). Nested stores are created for nested fields.
bool DecodeRows(const QByteArray &bytes, TDataStore &store, QString *error);

// Creates an empty record for the store's fields (nested stores included).
std::shared_ptr<TRecord> NewRecord(TDataStore &store);
std::shared_ptr<TDataStore> NewNestedStore(TDataStore &parent, TRecord &record, const TFieldDef &field);

// Writes rows value by value, as a provider produces them.
class TPacketWriter
{
public:
    TPacketWriter();
    void BeginRows();            // an array of rows (top level or a nested field's value)
    void BeginRow();
    void Value(const QVariant &value, TFieldType type);
    void EndRow();
    void EndRows();
    QByteArray Bytes() const { return m_bytes; }
    qsizetype Size() const { return m_bytes.size(); }

private:
    void Head(quint8 major, quint64 argument);
    void Text(const char *utf8, qsizetype size);

    QByteArray m_bytes;
};

// Rows of a store as a packet (current values).
QByteArray EncodeRows(const TDataStore &store);
