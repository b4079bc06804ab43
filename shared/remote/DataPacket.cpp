#include "DataPacket.h"

#include "ClientDataSet.h"

#include <QCborStreamReader>

namespace {

class TRowReader
{
public:
    explicit TRowReader(const QByteArray &bytes) : m_reader(bytes), m_size(bytes.size()) {}

    bool Fail(const QString &why)
    {
        if (m_error.isEmpty())
            m_error = why;
        return false;
    }
    QString Error() const { return m_error; }

    bool ReadString(QString &out)
    {
        out.clear();
        auto r = m_reader.readString();
        while (r.status == QCborStreamReader::Ok) {
            out += r.data;
            r = m_reader.readString();
        }
        return r.status == QCborStreamReader::EndOfString || Fail(QStringLiteral("a text is cut short"));
    }

    bool ReadBytes(QByteArray &out)
    {
        out.clear();
        auto r = m_reader.readByteArray();
        while (r.status == QCborStreamReader::Ok) {
            out += r.data;
            r = m_reader.readByteArray();
        }
        return r.status == QCborStreamReader::EndOfString || Fail(QStringLiteral("a byte string is cut short"));
    }

    // Reads one plain item as a QCborValue-like variant for DecodeValue.
    bool ReadValue(TFieldType type, QVariant &out)
    {
        QCborValue item;
        if (!ReadItem(item, 0))
            return false;
        if (!DecodeValue(item, type, out))
            return Fail(QStringLiteral("a value does not fit its field type %1").arg(int(type)));
        return true;
    }

    bool ReadItem(QCborValue &item, int depth)
    {
        if (m_reader.lastError() != QCborError::NoError)
            return Fail(m_reader.lastError().toString());
        switch (m_reader.type()) {
        case QCborStreamReader::UnsignedInteger:
            if (m_reader.toUnsignedInteger() > quint64(LLONG_MAX))
                return Fail(QStringLiteral("an integer is out of range"));
            item = QCborValue(qint64(m_reader.toUnsignedInteger()));
            m_reader.next();
            return true;
        case QCborStreamReader::NegativeInteger: {
            const quint64 n = quint64(m_reader.toNegativeInteger());
            if (n > quint64(LLONG_MAX) + 1)
                return Fail(QStringLiteral("an integer is out of range"));
            item = QCborValue(qint64(-qint64(n - 1) - 1));
            m_reader.next();
            return true;
        }
        case QCborStreamReader::Float16:
            item = QCborValue(double(m_reader.toFloat16()));
            m_reader.next();
            return true;
        case QCborStreamReader::Float:
            item = QCborValue(double(m_reader.toFloat()));
            m_reader.next();
            return true;
        case QCborStreamReader::Double:
            item = QCborValue(m_reader.toDouble());
            m_reader.next();
            return true;
        case QCborStreamReader::SimpleType:
            if (m_reader.isNull())
                item = QCborValue(QCborValue::Null);
            else if (m_reader.isUndefined())
                item = QCborValue(QCborValue::Undefined);
            else if (m_reader.isBool())
                item = QCborValue(m_reader.toBool());
            else
                return Fail(QStringLiteral("an unknown simple value"));
            m_reader.next();
            return true;
        case QCborStreamReader::String: {
            QString s;
            if (!ReadString(s))
                return false;
            item = QCborValue(s);
            return true;
        }
        case QCborStreamReader::ByteArray: {
            QByteArray b;
            if (!ReadBytes(b))
                return false;
            item = QCborValue(b);
            return true;
        }
        case QCborStreamReader::Tag: {
            if (depth > 4)
                return Fail(QStringLiteral("tags nest too deeply"));
            const QCborTag tag = m_reader.toTag();
            m_reader.next();
            QCborValue inner;
            if (!ReadItem(inner, depth + 1))
                return false;
            item = QCborValue(tag, inner);
            return true;
        }
        default:
            return Fail(QStringLiteral("a value of an unexpected kind"));
        }
    }

    bool ReadRows(TDataStore &store, std::vector<TRecordPtr> &rows, int depth)
    {
        if (depth > 8)
            return Fail(QStringLiteral("nested rows go too deep"));
        if (!m_reader.isArray())
            return Fail(QStringLiteral("rows are not an array"));
        if (!m_reader.enterContainer())
            return Fail(m_reader.lastError().toString());
        const int fieldCount = int(store.Fields.size());
        while (m_reader.lastError() == QCborError::NoError && m_reader.hasNext()) {
            if (!m_reader.isArray())
                return Fail(QStringLiteral("a row is not an array"));
            if (m_reader.isLengthKnown() && m_reader.length() != quint64(fieldCount))
                return Fail(QStringLiteral("a row has %1 values for %2 fields").arg(m_reader.length()).arg(fieldCount));
            if (!m_reader.enterContainer())
                return Fail(m_reader.lastError().toString());
            TRecordPtr rec = NewRecord(store);
            for (int i = 0; i < fieldCount; ++i) {
                if (!m_reader.hasNext())
                    return Fail(QStringLiteral("a row has too few values"));
                const TFieldDef &def = store.Fields[i];
                if (def.DataType == ftDataSet) {
                    if (m_reader.isNull()) {
                        m_reader.next();
                        continue;
                    }
                    TDataStore &child = *rec->Nested[size_t(i)];
                    if (!ReadRows(child, child.Rows, depth + 1))
                        return false;
                } else if (!ReadValue(def.DataType, rec->Values[i])) {
                    return false;
                }
            }
            if (m_reader.hasNext())
                return Fail(QStringLiteral("a row has too many values"));
            if (!m_reader.leaveContainer())
                return Fail(m_reader.lastError().toString());
            rows.push_back(std::move(rec));
        }
        if (m_reader.lastError() != QCborError::NoError)
            return Fail(m_reader.lastError().toString());
        if (!m_reader.leaveContainer())
            return Fail(m_reader.lastError().toString());
        return true;
    }

    bool AtEnd()
    {
        return m_reader.lastError() == QCborError::NoError && m_reader.currentOffset() == m_size;
    }

private:
    QCborStreamReader m_reader;
    qint64 m_size;
    QString m_error;
};

void WriteStoreRows(TPacketWriter &w, const TDataStore &store)
{
    w.BeginRows();
    for (const TRecordPtr &rec : store.Rows) {
        w.BeginRow();
        for (int i = 0; i < store.Fields.size(); ++i) {
            if (store.Fields[i].DataType == ftDataSet) {
                const auto &child = rec->Nested[size_t(i)];
                if (child)
                    WriteStoreRows(w, *child);
                else
                    w.Value(QVariant(), ftUnknown);
            } else {
                w.Value(rec->Values[i], store.Fields[i].DataType);
            }
        }
        w.EndRow();
    }
    w.EndRows();
}

} // namespace

std::shared_ptr<TDataStore> NewNestedStore(TDataStore &parent, TRecord &record, const TFieldDef &field)
{
    auto child = std::make_shared<TDataStore>();
    child->Fields = field.Children;
    child->Log = parent.Log;
    child->Parent = &parent;
    child->ParentRecord = &record;
    child->ParentField = field.Name;
    return child;
}

std::shared_ptr<TRecord> NewRecord(TDataStore &store)
{
    auto rec = std::make_shared<TRecord>();
    rec->Id = store.Log ? store.Log->NextId++ : 0;
    const int n = int(store.Fields.size());
    rec->Values.resize(n);
    for (int i = 0; i < n; ++i) {
        if (store.Fields[i].DataType == ftDataSet) {
            rec->Nested.resize(size_t(n));
            rec->Nested[size_t(i)] = NewNestedStore(store, *rec, store.Fields[i]);
        }
    }
    return rec;
}

bool DecodeRows(const QByteArray &bytes, TDataStore &store, QString *error)
{
    TRowReader reader(bytes);
    std::vector<TRecordPtr> rows;
    const qint64 firstId = store.Log ? store.Log->NextId : 0;
    bool ok = reader.ReadRows(store, rows, 0) && (reader.AtEnd() || reader.Fail(QStringLiteral("data after the rows")));
    if (!ok) {
        if (store.Log)
            store.Log->NextId = firstId;
        if (error)
            *error = QStringLiteral("Malformed rows packet: %1").arg(reader.Error());
        return false;
    }
    store.Rows.insert(store.Rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    store.Touch(TDataStore::chAppend);
    return true;
}

TPacketWriter::TPacketWriter() : m_writer(std::make_unique<QCborStreamWriter>(&m_bytes))
{
}

void TPacketWriter::BeginRows()
{
    m_writer->startArray();
}

void TPacketWriter::BeginRow()
{
    m_writer->startArray();
}

void TPacketWriter::EndRow()
{
    m_writer->endArray();
}

void TPacketWriter::EndRows()
{
    m_writer->endArray();
}

void TPacketWriter::Value(const QVariant &value, TFieldType type)
{
    if (!value.isValid() || value.isNull()) {
        m_writer->append(nullptr);
        return;
    }
    if (IsIntegerType(type)) {
        m_writer->append(qint64(value.toLongLong()));
    } else if (IsFloatType(type)) {
        m_writer->append(value.toDouble());
    } else if (type == ftBoolean) {
        m_writer->append(value.toBool());
    } else if (IsStringType(type) || type == ftMemo || type == ftFmtMemo || type == ftOraClob) {
        m_writer->append(value.toString());
    } else if (IsBlobType(type)) {
        m_writer->append(value.toByteArray());
    } else {
        EncodeValue(value, type).toCbor(*m_writer);
    }
}

QByteArray EncodeRows(const TDataStore &store)
{
    TPacketWriter w;
    WriteStoreRows(w, store);
    return w.Bytes();
}
