/*
 * Reads and writes rows packets, which are CBOR arrays of rows. Each row is an array of values in
 * field order, and a nested dataset field holds its own array of rows in its place. TRowReader
 * walks a QCborStreamReader over the packet and builds records with NewRecord. It decodes the
 * common value kinds directly, sends the rest through ReadItem and DecodeValue, and keeps the
 * first error it meets. DecodeRows gives the reader an owned packet and adds the parsed rows to
 * the store only when the whole packet parsed, keeping the packet because texts of the rows point
 * into it. EncodeRows drives TPacketWriter through WriteStoreRows, which writes CBOR heads and
 * bytes straight into one array and recurses into nested stores.
 */
#include "DataPacket.h"

#include "ClientDataSet.h"

#include <QCborStreamReader>
#include <QtEndian>

namespace {

class TRowReader
{
public:
    // m_bytes and m_reader cover the same bytes, so the offsets the reader reports index m_bytes
    // directly; m_size bounds every length check.
    explicit TRowReader(const QByteArray &bytes) : m_bytes(bytes), m_reader(bytes), m_size(bytes.size()) {}

    // Only the first failure is kept, so the innermost cause survives the chain of returns; it
    // always returns false so callers can write return Fail(...).
    bool Fail(const QString &why)
    {
        if (m_error.isEmpty())
            m_error = why;
        return false;
    }
    QString Error() const { return m_error; }

    bool ReadString(QString &out)
    {
        // The UTF-8 bytes go through one reused buffer, so a text costs one allocation.
        m_utf8.resize(0);
        for (;;) {
            // A declared chunk size longer than what remains of the packet fails before the buffer
            // grows.
            const qsizetype want = m_reader.currentStringChunkSize();
            const qsizetype have = m_utf8.size();
            // A length beyond the packet is a lie; never allocate for it.
            if (want > m_size - m_reader.currentOffset())
                return Fail(QStringLiteral("a text is longer than the packet"));
            if (want > 0)
                m_utf8.resize(have + want);
            const auto r = m_reader.readStringChunk(m_utf8.data() + have, std::max<qsizetype>(want, 0));
            // The loop ends only at EndOfString; each other chunk shrinks the buffer back to the
            // bytes actually read.
            if (r.status == QCborStreamReader::EndOfString)
                break;
            if (r.status != QCborStreamReader::Ok || r.data < 0)
                return Fail(QStringLiteral("a text is cut short"));
            m_utf8.resize(have + r.data);
        }
        out = QString::fromUtf8(m_utf8);
        return true;
    }

    // A short ASCII text (dates and times) into a buffer, without allocating.
    bool ReadShortText(char *buf, qsizetype cap, qsizetype &len)
    {
        // Date and time texts are read into the caller's fixed buffer; a text that fills the
        // buffer is refused rather than cut.
        len = 0;
        for (;;) {
            const auto r = m_reader.readStringChunk(buf + len, cap - len);
            if (r.status == QCborStreamReader::EndOfString)
                return true;
            if (r.status != QCborStreamReader::Ok || r.data < 0)
                return Fail(QStringLiteral("a date or time text is malformed"));
            len += r.data;
            if (len >= cap)
                return Fail(QStringLiteral("a date or time text is too long"));
        }
    }

    bool ReadBytes(QByteArray &out)
    {
        out.clear();
        // Only byte strings of definite length can be checked against the packet; indefinite ones
        // are gathered chunk by chunk until the reader stops.
        if (m_reader.isLengthKnown() && m_reader.length() > quint64(m_size - m_reader.currentOffset()))
            return Fail(QStringLiteral("a byte string is longer than the packet"));
        auto r = m_reader.readByteArray();
        while (r.status == QCborStreamReader::Ok) {
            out += r.data;
            r = m_reader.readByteArray();
        }
        // Success needs EndOfString; any other end status becomes a recorded failure.
        return r.status == QCborStreamReader::EndOfString || Fail(QStringLiteral("a byte string is cut short"));
    }

    // Reads one plain item as a QCborValue-like variant for DecodeValue.
    bool ReadValue(TFieldType type, QVariant &out)
    {
        // The common kinds straight into the value; the rest through DecodeValue.
        switch (m_reader.type()) {
        case QCborStreamReader::UnsignedInteger:
            // Only values up to INT_MAX take this path, even for ftLargeint; larger unsigned
            // integers go through ReadItem and DecodeValue below.
            if (IsIntegerType(type) && m_reader.toUnsignedInteger() <= quint64(INT_MAX)) {
                const auto v = m_reader.toUnsignedInteger();
                out = type == ftLargeint ? QVariant(qint64(v)) : QVariant(int(v));
                m_reader.next();
                return true;
            }
            break;
        case QCborStreamReader::String:
            // Temporal texts are parsed from the stack buffer by DecodeDateText, with no QString
            // made.
            if (type == ftDate || type == ftTime || type == ftDateTime || type == ftTimeStamp) {
                char buf[40];
                qsizetype len = 0;
                if (!ReadShortText(buf, sizeof(buf), len))
                    return false;
                if (!DecodeDateText(QLatin1StringView(buf, len), type, out))
                    return Fail(QStringLiteral("a value does not fit its field type %1").arg(int(type)));
                return true;
            }
            if (IsStringType(type) || type == ftMemo || type == ftFmtMemo || type == ftOraClob) {
                // A definite-length text that lies wholly inside the packet is kept as a TUtf8Text
                // view of its UTF-8 bytes, with no copy and no decoding; others are decoded
                // through ReadString.
                if (m_reader.isLengthKnown()) {
                    const qint64 at = m_reader.currentOffset();
                    const quint64 len = m_reader.length();
                    const int info = static_cast<unsigned char>(m_bytes.at(at)) & 0x1f;
                    // The head length comes from the low five bits of the first byte. For example,
                    // a 30-byte text has those bits at 24 and one length byte after them, so the
                    // head is 2 bytes and the text starts at at + 2.
                    const int header = info < 24 ? 1 : info == 24 ? 2 : info == 25 ? 3 : info == 26 ? 5 : 9;
                    if (at + header + qint64(len) <= m_size) {
                        out = QVariant::fromValue(
                            TUtf8Text{QByteArray::fromRawData(m_bytes.constData() + at + header, qsizetype(len))});
                        // next() moves past the text the view already covers.
                        if (!m_reader.next())
                            return Fail(QStringLiteral("a text is cut short"));
                        return true;
                    }
                }
                QString text;
                if (!ReadString(text))
                    return false;
                out = text;
                return true;
            }
            break;
        case QCborStreamReader::Double:
            if (IsFloatType(type)) {
                out = m_reader.toDouble();
                m_reader.next();
                return true;
            }
            break;
        case QCborStreamReader::SimpleType:
            if (m_reader.isNull()) {
                out = QVariant();
                m_reader.next();
                return true;
            }
            break;
        default:
            break;
        }
        // Any kind not handled above, or a kind that does not match the field type, is read as a
        // generic item and converted by DecodeValue.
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
            // QCborValue holds signed 64-bit integers, so larger unsigned values are refused
            // rather than wrapped.
            if (m_reader.toUnsignedInteger() > quint64(LLONG_MAX))
                return Fail(QStringLiteral("an integer is out of range"));
            item = QCborValue(qint64(m_reader.toUnsignedInteger()));
            m_reader.next();
            return true;
        case QCborStreamReader::NegativeInteger: {
            // n is the magnitude of the negative number, and up to LLONG_MAX + 1 is allowed.
            const quint64 n = quint64(m_reader.toNegativeInteger());
            if (n > quint64(LLONG_MAX) + 1)
                return Fail(QStringLiteral("an integer is out of range"));
            // Subtracting in two steps reaches the smallest value without overflow: with n = 2^63
            // this gives -(2^63 - 1) - 1, which is LLONG_MIN.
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
            // Depth counts consecutive tags, so at most five tags can wrap one value and a sixth
            // fails.
            if (depth > 4)
                return Fail(QStringLiteral("tags nest too deeply"));
            // The tag is taken before next(), which moves on to the tagged item that the recursive
            // call reads.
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
        // The top level has depth 0, so rows can nest through nine levels before this refuses
        // them.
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
            // A definite-length row must match the field count here; an indefinite-length row is
            // checked value by value with hasNext below.
            if (m_reader.isLengthKnown() && m_reader.length() != quint64(fieldCount))
                return Fail(QStringLiteral("a row has %1 values for %2 fields").arg(m_reader.length()).arg(fieldCount));
            if (!m_reader.enterContainer())
                return Fail(m_reader.lastError().toString());
            // The record takes its id from the log before the row is known to be valid; DecodeRows
            // winds NextId back if the packet fails.
            TRecordPtr rec = NewRecord(store);
            for (int i = 0; i < fieldCount; ++i) {
                if (!m_reader.hasNext())
                    return Fail(QStringLiteral("a row has too few values"));
                const TFieldDef &def = store.Fields[i];
                if (def.DataType == ftDataSet) {
                    // A null nested field leaves the child store empty, and it is marked pending
                    // only when the field definition is on demand.
                    if (m_reader.isNull()) {
                        m_reader.next();
                        rec->Nested[size_t(i)]->DetailsPending = def.OnDemand;
                        continue;
                    }
                    TDataStore &child = *rec->Nested[size_t(i)];
                    // The child keeps its own reference to the packet because its texts also point
                    // into it.
                    child.Packets.append(m_bytes);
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
            // A record joins rows only once all its values and its closing have been read.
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
        // The whole packet must be consumed; trailing bytes make DecodeRows fail.
        return m_reader.lastError() == QCborError::NoError && m_reader.currentOffset() == m_size;
    }

private:
    QByteArray m_bytes; // the packet; texts of definite length are kept as views into it
    QCborStreamReader m_reader;
    qint64 m_size;
    QByteArray m_utf8;
    QString m_error;
};

// Writes the same layout ReadRows expects: an array of rows and, inside each row, a nested store's
// rows in its field's place, recursively.
void WriteStoreRows(TPacketWriter &w, const TDataStore &store)
{
    w.BeginRows();
    for (const TRecordPtr &rec : store.Rows) {
        w.BeginRow();
        for (int i = 0; i < store.Fields.size(); ++i) {
            if (store.Fields[i].DataType == ftDataSet) {
                const auto &child = rec->Nested[size_t(i)];
                // A record with no child store for a dataset field writes a null value there.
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
    // The child shares the master's change log, so ids drawn from NextId stay unique across the
    // dataset and its nested data.
    child->Log = parent.Log;
    child->Parent = &parent;
    child->ParentRecord = &record;
    child->ParentField = field.Name;
    return child;
}

std::shared_ptr<TRecord> NewRecord(TDataStore &store)
{
    auto rec = std::make_shared<TRecord>();
    // A store without a log gives id 0.
    rec->Id = store.Log ? store.Log->NextId++ : 0;
    const int n = int(store.Fields.size());
    rec->Values.reserve(n); // exactly n: resizing an empty list leaves room to grow
    rec->Values.resize(n);
    for (int i = 0; i < n; ++i) {
        if (store.Fields[i].DataType == ftDataSet) {
            // Nested gets one slot per field, indexed like Values, only when some field is a
            // dataset field; records without such fields keep Nested empty.
            rec->Nested.resize(size_t(n));
            rec->Nested[size_t(i)] = NewNestedStore(store, *rec, store.Fields[i]);
        }
    }
    return rec;
}

bool DecodeRows(const QByteArray &received, TDataStore &store, QString *error)
{
    // Texts point into the packet, so the store must own it.
    QByteArray bytes = received;
    // A received array that has no data block of its own is deep-copied, so the text views the
    // reader makes rest on memory the store will keep.
    if (!bytes.data_ptr().d_ptr())
        bytes = QByteArray(received.constData(), received.size());
    TRowReader reader(bytes);
    std::vector<TRecordPtr> rows;
    // NextId is saved so that a failed parse gives back the ids its discarded records took.
    const qint64 firstId = store.Log ? store.Log->NextId : 0;
    // The packet counts as good only if the rows parse and nothing follows them.
    bool ok = reader.ReadRows(store, rows, 0) && (reader.AtEnd() || reader.Fail(QStringLiteral("data after the rows")));
    if (!ok) {
        if (store.Log)
            store.Log->NextId = firstId;
        if (error)
            *error = QStringLiteral("Malformed rows packet: %1").arg(reader.Error());
        return false;
    }
    // The packet is stored before the rows are added, and only on success, so every view inside
    // the new rows points into memory the store holds.
    store.Packets.append(bytes);
    store.Rows.insert(store.Rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    // The rows go at the end only, so Touch is told this was an append and not a change of
    // structure.
    store.Touch(TDataStore::chAppend);
    return true;
}

// The packet is written byte by byte: a stream writer goes through a QIODevice
// for every item, which cost more than the rest of a row together.
TPacketWriter::TPacketWriter() = default;

void TPacketWriter::Head(quint8 major, quint64 argument)
{
    // The major type goes into the top three bits of the first byte.
    const char m = char(major << 5);
    if (argument < 24) {
        // Small arguments share the first byte. A larger argument follows in the fewest big-endian
        // bytes that hold it: 300 goes past 0xff, so the first byte carries 25 and two bytes 0x01
        // 0x2C follow.
        m_bytes.append(char(m | char(argument)));
    } else if (argument <= 0xff) {
        m_bytes.append(char(m | 24));
        m_bytes.append(char(argument));
    } else if (argument <= 0xffff) {
        char b[3] = {char(m | 25)};
        qToBigEndian(quint16(argument), b + 1);
        m_bytes.append(b, 3);
    } else if (argument <= 0xffffffffu) {
        char b[5] = {char(m | 26)};
        qToBigEndian(quint32(argument), b + 1);
        m_bytes.append(b, 5);
    } else {
        char b[9] = {char(m | 27)};
        qToBigEndian(argument, b + 1);
        m_bytes.append(b, 9);
    }
}

void TPacketWriter::Text(const char *utf8, qsizetype size)
{
    Head(3, quint64(size));
    m_bytes.append(utf8, size);
}

void TPacketWriter::BeginRows()
{
    m_bytes.append(char(0x9f)); // an array of indefinite length
}

void TPacketWriter::BeginRow()
{
    m_bytes.append(char(0x9f));
}

// Closes the indefinite-length array BeginRow opened.
void TPacketWriter::EndRow()
{
    m_bytes.append(char(0xff));
}

void TPacketWriter::EndRows()
{
    m_bytes.append(char(0xff));
}

void TPacketWriter::Value(const QVariant &value, TFieldType type)
{
    // Invalid and null values are written as one byte, whatever the field type.
    if (!value.isValid() || value.isNull()) {
        m_bytes.append(char(0xf6));
        return;
    }
    if (IsIntegerType(type)) {
        const qint64 v = value.toLongLong();
        // Negative n is written as -1 - n, without overflow for the smallest.
        if (v >= 0)
            Head(0, quint64(v));
        else
            Head(1, quint64(-(v + 1)));
    } else if (IsFloatType(type)) {
        char b[9] = {char(0xfb)};
        qToBigEndian(value.toDouble(), b + 1);
        m_bytes.append(b, 9);
    } else if (type == ftBoolean) {
        m_bytes.append(value.toBool() ? char(0xf5) : char(0xf4));
    } else if (IsStringType(type) || type == ftMemo || type == ftFmtMemo || type == ftOraClob) {
        // A text still held as a view into a received packet is written from its UTF-8 bytes
        // without a round trip through QString.
        if (IsUtf8Text(value)) {
            const QByteArray &b = value.value<TUtf8Text>().Bytes;
            Text(b.constData(), b.size());
        } else {
            const QByteArray b = value.toString().toUtf8();
            Text(b.constData(), b.size());
        }
    } else if (IsBlobType(type)) {
        // Blobs are written with major type 2 and their length as the head, then the raw bytes.
        const QByteArray b = value.toByteArray();
        Head(2, quint64(b.size()));
        m_bytes.append(b);
    } else {
        // Types not handled above are encoded by EncodeValue and serialised whole.
        m_bytes.append(EncodeValue(value, type).toCbor());
    }
}

QByteArray EncodeRows(const TDataStore &store)
{
    TPacketWriter w;
    WriteStoreRows(w, store);
    return w.Bytes();
}
