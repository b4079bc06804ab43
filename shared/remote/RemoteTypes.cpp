/*
 * Converts the remote protocol's values to and from CBOR: field definitions, typed field values,
 * untyped variants, parameter lists and delta rows each have an encoder and a decoder that checks
 * outside input and reports a text on failure. Dates, times and date-times travel as fixed-format
 * texts written and parsed by hand. Typed fields send them bare, while variants wrap them in tags
 * so the decoder knows which kind to rebuild. The recursive decoders of field definitions and
 * delta rows count their depth and refuse more than 8 nested levels. Like DecodeParams, they write
 * their output only after the whole input has been accepted.
 */
#include "RemoteTypes.h"

#include <QCborStreamReader>
#include <QDate>
#include <QDateTime>
#include <QTime>

namespace {

// Tags of dated variants: 1004 full date, 0 date-time (local, without offset),
// and ours for a time of day.
constexpr quint64 kTagDate = 1004;
constexpr quint64 kTagDateTime = 0;
constexpr quint64 kTagTime = 40001;

// Used by FormatDate only for invalid dates and for years outside 0 through 9999, which the
// four-digit writer cannot hold.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd");

// Dates cross the wire in one fixed form; parsed and written by hand, as the
// general format routines cost microseconds a value.
template <class S>
int Digits(const S &s, qsizetype at, int n)
{
    // Returns the value of exactly n decimal digits starting at index at, or -1 if the text ends
    // first or any character is not a digit. For example, Digits("2024-05-07", 5, 2) reads "05"
    // and gives 5. S may be any indexable text whose characters have unicode(), such as QString or
    // QLatin1StringView.
    if (at + n > s.size())
        return -1;
    int v = 0;
    for (qsizetype i = at; i < at + n; ++i) {
        const auto c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        v = v * 10 + int(c - u'0');
    }
    return v;
}

template <class S>
QDate ParseDateAt(const S &s, qsizetype at)
{
    // Needs at least ten characters from at, in the form yyyy-MM-dd. Digits checks each group, and
    // QDate itself rejects impossible values: "2023-02-30" passes the digit checks but yields an
    // invalid date.
    if (s.size() - at < 10 || s[at + 4] != QLatin1Char('-') || s[at + 7] != QLatin1Char('-'))
        return QDate();
    const int y = Digits(s, at, 4), m = Digits(s, at + 5, 2), d = Digits(s, at + 8, 2);
    return y < 0 || m < 0 || d < 0 ? QDate() : QDate(y, m, d);
}

// "HH:mm:ss" with an optional ".zzz", to the end of the text.
template <class S>
QTime ParseTimeAt(const S &s, qsizetype at)
{
    // The time must run exactly to the end of the text: 8 characters without milliseconds or 12
    // with them. "12:30:05" gives ms 0 and "12:30:05.250" gives 250, but "12:30:05.2" has neither
    // length and fails. QTime rejects out-of-range values such as hour 24.
    const qsizetype len = s.size() - at;
    if ((len != 8 && len != 12) || s[at + 2] != QLatin1Char(':') || s[at + 5] != QLatin1Char(':'))
        return QTime();
    const int h = Digits(s, at, 2), m = Digits(s, at + 3, 2), sec = Digits(s, at + 6, 2);
    int ms = 0;
    if (len == 12) {
        if (s[at + 8] != QLatin1Char('.'))
            return QTime();
        ms = Digits(s, at + 9, 3);
    }
    if (h < 0 || m < 0 || sec < 0 || ms < 0)
        return QTime();
    return QTime(h, m, sec, ms);
}

template <class S>
QDate ParseDateT(const S &s)
{
    // A bare date must be the whole text, so a date-time text is not accepted as a date.
    return s.size() == 10 ? ParseDateAt(s, 0) : QDate();
}

template <class S>
QDateTime ParseDateTimeT(const S &s)
{
    // The date is read from index 0 and the time from index 11 to the end. "2024-05-07T08:15:00"
    // is 19 characters, and with ".000" it is 23. The size check guards the read of index 10. The
    // result carries no offset, so it is a local date-time.
    if (s.size() < 19 || s[10] != QLatin1Char('T'))
        return QDateTime();
    const QDate d = ParseDateAt(s, 0);
    const QTime t = ParseTimeAt(s, 11);
    return d.isValid() && t.isValid() ? QDateTime(d, t) : QDateTime();
}

// QString entry points to the templates, used by NormalizeValue, DecodeValue and DecodeVariant.
QDate ParseDate(const QString &s)
{
    return ParseDateT(s);
}

QTime ParseTime(const QString &s)
{
    return ParseTimeAt(s, 0);
}

QDateTime ParseDateTime(const QString &s)
{
    return ParseDateTimeT(s);
}

// Writes v as exactly n digits from right to left, padding with zeros, then moves p past them: v 7
// with n 2 writes "07". Digits beyond n are dropped, so callers keep v below 10^n.
void Put(char16_t *&p, int v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        p[i] = char16_t(u'0' + v % 10);
        v /= 10;
    }
    p += n;
}

QString FormatDate(const QDate &d)
{
    // The four-digit writer holds only years 0 through 9999. Invalid dates and other years fall
    // back to QDate::toString with the same format.
    if (!d.isValid() || d.year() < 0 || d.year() > 9999)
        return d.toString(kDateFormat);
    // The text is allocated at its final length of 4+1+2+1+2 = 10 characters and filled in place
    // through its UTF-16 buffer.
    QString out(10, Qt::Uninitialized);
    char16_t *p = reinterpret_cast<char16_t *>(out.data());
    Put(p, d.year(), 4);
    *p++ = u'-';
    Put(p, d.month(), 2);
    *p++ = u'-';
    Put(p, d.day(), 2);
    return out;
}

QString FormatTime(const QTime &t)
{
    // An invalid time becomes an empty text, which the parsers reject. A valid one always gets
    // milliseconds, giving the 12-character form that ParseTimeAt accepts.
    if (!t.isValid())
        return QString();
    QString out(12, Qt::Uninitialized);
    char16_t *p = reinterpret_cast<char16_t *>(out.data());
    Put(p, t.hour(), 2);
    *p++ = u':';
    Put(p, t.minute(), 2);
    *p++ = u':';
    Put(p, t.second(), 2);
    *p++ = u'.';
    Put(p, t.msec(), 3);
    return out;
}

QString FormatDateTime(const QDateTime &dt)
{
    // 8:15 on 2024-05-07 gives "2024-05-07T08:15:00.000", the 23-character form that
    // ParseDateTimeT reads back. No time zone or offset is written.
    return FormatDate(dt.date()) + QLatin1Char('T') + FormatTime(dt.time());
}

bool IsNullVariant(const QVariant &v)
{
    // Both an invalid variant and one holding a null value count as null, so the encoders send
    // CBOR null for either.
    return !v.isValid() || v.isNull();
}

// QCborValue::toInteger casts a double unchecked (undefined out of range), and
// outside input may hold any double where an integer belongs.
qint64 IntegerOr(const QCborValue &v, qint64 absent, qint64 notInteger)
{
    // The caller chooses one result for a missing key and another for a wrong type. In
    // DecodeParams, a missing kind becomes ptInput, while a non-integer kind becomes -1 and then
    // fails the range check.
    return v.isInteger() ? v.toInteger() : v.isUndefined() ? absent : notInteger;
}

} // namespace

// Parses Latin-1 text directly, without building a QString. ftDate and ftTime pick their parsers,
// and every other type is read as a date-time. value is always written, holding an invalid date,
// time or date-time when parsing fails.
bool DecodeDateText(QLatin1StringView text, TFieldType type, QVariant &value)
{
    if (type == ftDate) {
        const QDate d = ParseDateT(text);
        value = d;
        return d.isValid();
    }
    if (type == ftTime) {
        const QTime t = ParseTimeAt(text, 0);
        value = t;
        return t.isValid();
    }
    const QDateTime dt = ParseDateTimeT(text);
    value = dt;
    return dt.isValid();
}

bool IsStringType(TFieldType t)
{
    // These type groups decide how NormalizeValue, EncodeValue and DecodeValue treat a field.
    // ftGuid counts as text.
    return t == ftString || t == ftFixedChar || t == ftWideString || t == ftGuid;
}

bool IsIntegerType(TFieldType t)
{
    return t == ftSmallint || t == ftInteger || t == ftWord || t == ftAutoInc || t == ftLargeint;
}

bool IsFloatType(TFieldType t)
{
    return t == ftFloat || t == ftCurrency || t == ftBCD || t == ftFMTBcd;
}

bool IsBlobType(TFieldType t)
{
    // Includes the text blobs too. The value functions test IsTextBlob before this predicate, so
    // memo-like fields travel as strings and not as bytes.
    return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo || t == ftBytes || t == ftVarBytes ||
           t == ftTypedBinary || t == ftOraBlob || t == ftOraClob || t == ftParadoxOle || t == ftDBaseOle;
}

namespace {
bool IsTextBlob(TFieldType t)
{
    return t == ftMemo || t == ftFmtMemo || t == ftOraClob;
}
} // namespace

// Linear, case-insensitive search in which the first match wins. Returns -1 when no field has the
// name.
int IndexOfField(const TFieldDefs &defs, const QString &name)
{
    for (int i = 0; i < defs.size(); ++i)
        if (defs[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QCborArray EncodeFieldDefs(const TFieldDefs &defs)
{
    // Name and type are always written. Size and the flags appear only when set, so an absent key
    // decodes as 0, false or empty.
    QCborArray out;
    for (const TFieldDef &d : defs) {
        QCborMap m;
        m[QLatin1String("name")] = d.Name;
        m[QLatin1String("type")] = int(d.DataType);
        if (d.Size)
            m[QLatin1String("size")] = d.Size;
        if (d.Required)
            m[QLatin1String("required")] = true;
        if (d.ReadOnly)
            m[QLatin1String("readonly")] = true;
        if (d.InKey)
            m[QLatin1String("key")] = true;
        if (!d.DisplayLabel.isEmpty())
            m[QLatin1String("label")] = d.DisplayLabel;
        if (d.OnDemand)
            m[QLatin1String("ondemand")] = true;
        // The decoder needs children on every nested dataset, even an empty list.
        if (!d.Children.isEmpty() || d.DataType == ftDataSet)
            m[QLatin1String("children")] = EncodeFieldDefs(d.Children);
        out.append(m);
    }
    return out;
}

namespace {

// Level 0 is the top list and each nested dataset adds one, so levels 0 through 8 are accepted.
bool DecodeFieldDefsAt(const QCborValue &value, TFieldDefs &defs, QString *error, int depth)
{
    if (depth > 8) {
        if (error)
            *error = QStringLiteral("field definitions nest too deeply");
        return false;
    }
    if (!value.isArray()) {
        if (error)
            *error = QStringLiteral("field definitions are not an array");
        return false;
    }
    TFieldDefs out;
    for (const QCborValue &item : value.toArray()) {
        if (!item.isMap()) {
            if (error)
                *error = QStringLiteral("a field definition is not a map");
            return false;
        }
        const QCborMap m = item.toMap();
        TFieldDef d;
        const QCborValue name = m.value(QLatin1String("name"));
        const QCborValue type = m.value(QLatin1String("type"));
        // The type must be an integer from 0 to ftFMTBcd, the highest value accepted here. An
        // integer outside that range never reaches the TFieldType cast.
        if (!name.isString() || name.toString().isEmpty() || !type.isInteger() || type.toInteger() < 0 ||
            type.toInteger() > ftFMTBcd) {
            if (error)
                *error = QStringLiteral("a field definition lacks a name or a valid type");
            return false;
        }
        d.Name = name.toString();
        d.DataType = TFieldType(type.toInteger());
        // A missing or non-integer size becomes 0; it is not an error.
        d.Size = int(IntegerOr(m.value(QLatin1String("size")), 0, 0));
        d.Required = m.value(QLatin1String("required")).toBool(false);
        d.ReadOnly = m.value(QLatin1String("readonly")).toBool(false);
        d.InKey = m.value(QLatin1String("key")).toBool(false);
        d.DisplayLabel = m.value(QLatin1String("label")).toString();
        // ondemand counts only on ftDataSet fields. Children are decoded only for those fields,
        // and there they must be an array, even an empty one, which is why the encoder always
        // writes them.
        d.OnDemand = d.DataType == ftDataSet && m.value(QLatin1String("ondemand")).toBool(false);
        if (d.DataType == ftDataSet && !DecodeFieldDefsAt(m.value(QLatin1String("children")), d.Children, error, depth + 1))
            return false;
        out.append(d);
    }
    defs = out;
    return true;
}

} // namespace

bool DecodeFieldDefs(const QCborValue &value, TFieldDefs &defs, QString *error)
{
    return DecodeFieldDefsAt(value, defs, error, 0);
}

QVariant NormalizeValue(const QVariant &value, TFieldType type, bool *ok)
{
    // UTF-8 text wrappers are unwrapped through OutwardValue and normalized again. A null input
    // yields a null value with *ok true. A value that does not fit also yields null but sets *ok
    // false, so callers need ok to tell the two apart.
    if (IsUtf8Text(value))
        return NormalizeValue(OutwardValue(value), type, ok);
    if (ok)
        *ok = true;
    if (IsNullVariant(value))
        return QVariant();
    bool good = true;
    QVariant out;
    if (IsIntegerType(type)) {
        qint64 v = 0;
        // Doubles are rounded: 2.5 becomes 3. The ±9.2e18 bound keeps the double inside qint64
        // before qRound64. Strings are trimmed first, so " 42 " gives 42. For any type except
        // ftLargeint the result must fit an int, so 3000000000 fails for ftInteger.
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
            const double d = value.toDouble();
            good = d >= -9.2e18 && d <= 9.2e18;
            v = qRound64(d);
        } else if (value.typeId() == QMetaType::QString) {
            v = value.toString().trimmed().toLongLong(&good);
        } else {
            v = value.toLongLong(&good);
        }
        if (good && type != ftLargeint && (v < INT_MIN || v > INT_MAX))
            good = false;
        out = type == ftLargeint ? QVariant(v) : QVariant(int(v));
    } else if (IsFloatType(type)) {
        const double d = value.typeId() == QMetaType::QString ? value.toString().trimmed().toDouble(&good)
                                                               : value.toDouble(&good);
        out = d;
    } else if (type == ftBoolean) {
        // A string must be true, false, 1 or 0, in any case and ignoring surrounding spaces, so
        // "yes" fails. Other kinds rely on QVariant's conversion to bool.
        if (value.typeId() == QMetaType::QString) {
            const QString s = value.toString().trimmed().toLower();
            good = s == QLatin1String("true") || s == QLatin1String("false") || s == QLatin1String("1") ||
                   s == QLatin1String("0");
            out = s == QLatin1String("true") || s == QLatin1String("1");
        } else {
            good = value.canConvert<bool>();
            out = value.toBool();
        }
    } else if (type == ftDate) {
        QDate d;
        if (value.typeId() == QMetaType::QDateTime)
            d = value.toDateTime().date();
        else if (value.typeId() == QMetaType::QString)
            d = ParseDate(value.toString());
        else
            d = value.toDate();
        good = d.isValid();
        out = d;
    } else if (type == ftTime) {
        QTime t;
        if (value.typeId() == QMetaType::QDateTime)
            t = value.toDateTime().time();
        else if (value.typeId() == QMetaType::QString)
            t = ParseTime(value.toString());
        else
            t = value.toTime();
        good = t.isValid();
        out = t;
    } else if (type == ftDateTime || type == ftTimeStamp) {
        QDateTime dt;
        // A bare date given for a date-time field becomes midnight of that day.
        if (value.typeId() == QMetaType::QDate)
            dt = QDateTime(value.toDate(), QTime(0, 0));
        else if (value.typeId() == QMetaType::QString)
            dt = ParseDateTime(value.toString());
        else
            dt = value.toDateTime();
        good = dt.isValid();
        out = dt;
    } else if (IsTextBlob(type) || IsStringType(type)) {
        // A list is refused for a text field, whatever QVariant would convert it to.
        good = value.canConvert<QString>() && value.typeId() != QMetaType::QVariantList;
        out = value.toString();
    } else if (IsBlobType(type)) {
        // Only byte arrays and strings are accepted, and a string is stored as its UTF-8 bytes.
        // Any type not matched below fails.
        good = value.typeId() == QMetaType::QByteArray || value.typeId() == QMetaType::QString;
        out = value.typeId() == QMetaType::QString ? value.toString().toUtf8() : value.toByteArray();
    } else if (type == ftVariant) {
        out = value;
    } else {
        good = false;
    }
    if (ok)
        *ok = good;
    return good ? out : QVariant();
}

QCborValue EncodeValue(const QVariant &value, TFieldType type)
{
    // The field type decides the encoding, not the variant's own type: an ftInteger field holding
    // the string "12" goes out as the integer 12 through toLongLong. Dates are sent untagged,
    // since the field type tells the decoder what they are. Unknown types become null.
    if (IsUtf8Text(value))
        return EncodeValue(OutwardValue(value), type);
    if (IsNullVariant(value))
        return QCborValue(QCborValue::Null);
    if (IsIntegerType(type))
        return QCborValue(value.toLongLong());
    if (IsFloatType(type))
        return QCborValue(value.toDouble());
    if (type == ftBoolean)
        return QCborValue(value.toBool());
    if (type == ftDate)
        return QCborValue(FormatDate(value.toDate()));
    if (type == ftTime)
        return QCborValue(FormatTime(value.toTime()));
    if (type == ftDateTime || type == ftTimeStamp)
        return QCborValue(FormatDateTime(value.toDateTime()));
    if (IsStringType(type) || IsTextBlob(type))
        return QCborValue(value.toString());
    if (IsBlobType(type))
        return QCborValue(value.toByteArray());
    if (type == ftVariant)
        return EncodeVariant(value);
    return QCborValue(QCborValue::Null);
}

bool DecodeValue(const QCborValue &cbor, TFieldType type, QVariant &value)
{
    // Decoding is strict: the CBOR type must match the field's group, except that float fields
    // also take integers. Null and undefined give a null value for any type, and integers outside
    // int fail for every type except ftLargeint.
    if (cbor.isNull() || cbor.isUndefined()) {
        value = QVariant();
        return true;
    }
    if (IsIntegerType(type)) {
        if (!cbor.isInteger())
            return false;
        const qint64 v = cbor.toInteger();
        if (type == ftLargeint) {
            value = v;
            return true;
        }
        if (v < INT_MIN || v > INT_MAX)
            return false;
        value = int(v);
        return true;
    }
    if (IsFloatType(type)) {
        if (cbor.isDouble())
            value = cbor.toDouble();
        else if (cbor.isInteger())
            value = double(cbor.toInteger());
        else
            return false;
        return true;
    }
    if (type == ftBoolean) {
        if (!cbor.isBool())
            return false;
        value = cbor.toBool();
        return true;
    }
    if (type == ftDate || type == ftTime || type == ftDateTime || type == ftTimeStamp) {
        // Tagged and bare strings are both accepted, so a date written by EncodeVariant also
        // decodes into a date field. value is written even when parsing fails.
        const QCborValue inner = cbor.isTag() ? cbor.taggedValue() : cbor;
        if (!inner.isString())
            return false;
        const QString s = inner.toString();
        if (type == ftDate) {
            const QDate d = ParseDate(s);
            value = d;
            return d.isValid();
        }
        if (type == ftTime) {
            const QTime t = ParseTime(s);
            value = t;
            return t.isValid();
        }
        const QDateTime dt = ParseDateTime(s);
        value = dt;
        return dt.isValid();
    }
    if (IsStringType(type) || IsTextBlob(type)) {
        if (!cbor.isString())
            return false;
        value = cbor.toString();
        return true;
    }
    if (IsBlobType(type)) {
        if (!cbor.isByteArray())
            return false;
        value = cbor.toByteArray();
        return true;
    }
    if (type == ftVariant) {
        value = DecodeVariant(cbor);
        return true;
    }
    return false;
}

QCborValue EncodeVariant(const QVariant &value)
{
    // The encoding follows the variant's own type. Dates, times and date-times are tagged so
    // DecodeVariant can rebuild them.
    if (IsNullVariant(value))
        return QCborValue(QCborValue::Null);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QCborValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return QCborValue(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // An unsigned value above LLONG_MAX cannot be sent as a qint64, so it goes out as a
        // double.
        return value.toULongLong() > quint64(LLONG_MAX) ? QCborValue(value.toDouble())
                                                        : QCborValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return QCborValue(value.toDouble());
    case QMetaType::QByteArray:
        return QCborValue(value.toByteArray());
    case QMetaType::QDate:
        return QCborValue(QCborTag(kTagDate), FormatDate(value.toDate()));
    case QMetaType::QTime:
        return QCborValue(QCborTag(kTagTime), FormatTime(value.toTime()));
    case QMetaType::QDateTime:
        return QCborValue(QCborTag(kTagDateTime), FormatDateTime(value.toDateTime()));
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QCborArray a;
        for (const QVariant &v : value.toList())
            a.append(EncodeVariant(v));
        return a;
    }
    default:
        // Any other type is sent as its text, so it decodes back as a string.
        return QCborValue(value.toString());
    }
}

QVariant DecodeVariant(const QCborValue &cbor)
{
    // Qt turns some tags into extended types (tag 0 becomes DateTime); isTag() covers both.
    if (cbor.isTag()) {
        const QCborValue inner = cbor.taggedValue();
        const quint64 tag = quint64(cbor.tag());
        if (inner.isString()) {
            if (tag == kTagDate)
                return QVariant(ParseDate(inner.toString()));
            if (tag == kTagTime)
                return QVariant(ParseTime(inner.toString()));
            if (tag == kTagDateTime)
                return QVariant(ParseDateTime(inner.toString()));
        }
        return DecodeVariant(inner);
    }
    switch (cbor.type()) {
    case QCborValue::Integer:
        // Every integer comes back as qint64, whatever its original width. Null, undefined, maps
        // and other simple values give an invalid QVariant.
        return QVariant(cbor.toInteger());
    case QCborValue::Double:
        return QVariant(cbor.toDouble());
    case QCborValue::True:
    case QCborValue::False:
        return QVariant(cbor.toBool());
    case QCborValue::String:
        return QVariant(cbor.toString());
    case QCborValue::ByteArray:
        return QVariant(cbor.toByteArray());
    case QCborValue::Array: {
        QVariantList list;
        for (const QCborValue &v : cbor.toArray())
            list.append(DecodeVariant(v));
        return list;
    }
    default:
        return QVariant();
    }
}

QCborArray EncodeParams(const TParamList &params)
{
    QCborArray out;
    for (const TParam &p : params) {
        QCborMap m;
        m[QLatin1String("name")] = p.Name;
        m[QLatin1String("type")] = int(p.DataType);
        m[QLatin1String("kind")] = int(p.ParamType);
        // A parameter of type ftUnknown has no field type to encode by, so its value goes out as a
        // variant. DecodeParams makes the same choice on the way back.
        m[QLatin1String("value")] = p.DataType == ftUnknown ? EncodeVariant(p.Value) : EncodeValue(p.Value, p.DataType);
        out.append(m);
    }
    return out;
}

bool DecodeParams(const QCborValue &value, TParamList &params, QString *error)
{
    if (!value.isArray()) {
        if (error)
            *error = QStringLiteral("parameters are not an array");
        return false;
    }
    TParamList out;
    for (const QCborValue &item : value.toArray()) {
        const QCborMap m = item.toMap();
        const QCborValue name = m.value(QLatin1String("name"));
        // A missing type is an error, while a missing kind defaults to ptInput. Both must lie in
        // their enum ranges.
        const qint64 type = IntegerOr(m.value(QLatin1String("type")), -1, -1);
        const qint64 kind = IntegerOr(m.value(QLatin1String("kind")), ptInput, -1);
        if (!item.isMap() || !name.isString() || type < 0 || type > ftFMTBcd || kind < 0 || kind > ptInputOutput) {
            if (error)
                *error = QStringLiteral("a parameter lacks a name or a valid type");
            return false;
        }
        TParam p;
        p.Name = name.toString();
        p.DataType = TFieldType(type);
        p.ParamType = TParamType(kind);
        const QCborValue v = m.value(QLatin1String("value"));
        if (p.DataType == ftUnknown)
            p.Value = DecodeVariant(v);
        else if (!DecodeValue(v, p.DataType, p.Value)) {
            if (error)
                *error = QStringLiteral("the value of parameter %1 does not fit its type").arg(p.Name);
            return false;
        }
        out.append(p);
    }
    params = out;
    return true;
}

namespace {

QCborArray EncodeDeltaRows(const QList<TDeltaRow> &rows)
{
    // Old and new values are written only when non-empty. Nested changes become a map from field
    // name to that field's rows, encoded recursively.
    QCborArray out;
    for (const TDeltaRow &r : rows) {
        QCborMap m;
        m[QLatin1String("id")] = r.RowId;
        m[QLatin1String("status")] = int(r.Status);
        if (!r.OldValues.isEmpty())
            m[QLatin1String("old")] = r.OldValues;
        if (!r.NewValues.isEmpty())
            m[QLatin1String("new")] = r.NewValues;
        if (!r.Nested.isEmpty()) {
            QCborMap nested;
            for (const auto &n : r.Nested)
                nested[n.first] = EncodeDeltaRows(n.second);
            m[QLatin1String("nested")] = nested;
        }
        out.append(m);
    }
    return out;
}

bool DecodeDeltaRows(const QCborValue &value, QList<TDeltaRow> &rows, QString *error, int depth)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // The same 8-level depth limit as field definitions, counted over nested rows.
    if (depth > 8)
        return fail(QStringLiteral("the delta nests too deeply"));
    if (!value.isArray())
        return fail(QStringLiteral("the delta is not an array"));
    QList<TDeltaRow> out;
    for (const QCborValue &item : value.toArray()) {
        if (!item.isMap())
            return fail(QStringLiteral("a delta row is not a map"));
        const QCborMap m = item.toMap();
        TDeltaRow r;
        const QCborValue id = m.value(QLatin1String("id"));
        const qint64 status = IntegerOr(m.value(QLatin1String("status")), -1, -1);
        // An unmodified master row carries the changes of its nested rows.
        if (!id.isInteger() || status < usUnmodified || status > usDeleted)
            return fail(QStringLiteral("a delta row lacks an id or a valid status"));
        r.RowId = id.toInteger();
        r.Status = TUpdateStatus(status);
        const QCborValue oldv = m.value(QLatin1String("old"));
        const QCborValue newv = m.value(QLatin1String("new"));
        // Absent old or new values are allowed and become empty maps, but a present value that is
        // not a map fails.
        if ((!oldv.isUndefined() && !oldv.isMap()) || (!newv.isUndefined() && !newv.isMap()))
            return fail(QStringLiteral("the values of a delta row are not maps"));
        r.OldValues = oldv.toMap();
        r.NewValues = newv.toMap();
        const QCborValue nested = m.value(QLatin1String("nested"));
        if (!nested.isUndefined()) {
            if (!nested.isMap())
                return fail(QStringLiteral("the nested changes of a delta row are not a map"));
            const QCborMap nestedMap = nested.toMap();
            for (auto it = nestedMap.constBegin(); it != nestedMap.constEnd(); ++it) {
                if (!it.key().isString())
                    return fail(QStringLiteral("a nested field name is not a text"));
                QList<TDeltaRow> child;
                if (!DecodeDeltaRows(it.value(), child, error, depth + 1))
                    return false;
                r.Nested.append({it.key().toString(), child});
            }
        }
        out.append(r);
    }
    rows = out;
    return true;
}

} // namespace

QCborArray EncodeDelta(const QList<TDeltaRow> &rows)
{
    return EncodeDeltaRows(rows);
}

bool DecodeDelta(const QCborValue &value, QList<TDeltaRow> &rows, QString *error)
{
    return DecodeDeltaRows(value, rows, error, 0);
}

// what() carries the message converted through toStdString; the code is kept separately in m_code.
ERemoteError::ERemoteError(int code, const QString &message)
    : std::runtime_error(message.toStdString()), m_code(code)
{
}

bool IsIntegerVariant(const QVariant &v)
{
    // Returns true for the integer types. A ULongLong counts only when it fits qint64, because
    // above that EncodeVariant sends it as a double.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::ULong:
        return true;
    case QMetaType::ULongLong:
        return v.toULongLong() <= quint64(LLONG_MAX);
    default:
        return false;
    }
}
