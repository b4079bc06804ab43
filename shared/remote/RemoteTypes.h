#pragma once
// Types shared by the client datasets, the application server and the wire
// protocol: field types and definitions, values as CBOR, parameters, the
// request and reply records, and the server interface a dataset talks to.

#include <QByteArray>
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QList>
#include <QString>
#include <QVariant>

#include <stdexcept>

// A text value held as UTF-8 bytes that point into a received packet, which the
// records' store keeps alive; turned into a QString where a value leaves the dataset.
struct TUtf8Text
{
    QByteArray Bytes;
};
// Relocatable and no bigger than a pointer triple: a QVariant keeps it inline
// instead of a heap block per text value.
Q_DECLARE_TYPEINFO(TUtf8Text, Q_RELOCATABLE_TYPE);
Q_DECLARE_METATYPE(TUtf8Text)

inline bool IsUtf8Text(const QVariant &v)
{
    return v.typeId() == qMetaTypeId<TUtf8Text>();
}
// The value as callers see it: packet texts become QString, the rest stays.
inline QVariant OutwardValue(const QVariant &v)
{
    return IsUtf8Text(v) ? QVariant(QString::fromUtf8(v.value<TUtf8Text>().Bytes)) : v;
}

// Field types; the numbers are those of FieldTypeName.
enum TFieldType {
    ftUnknown = 0, ftString = 1, ftSmallint = 2, ftInteger = 3, ftWord = 4, ftBoolean = 5, ftFloat = 6,
    ftCurrency = 7, ftBCD = 8, ftDate = 9, ftTime = 10, ftDateTime = 11, ftBytes = 12, ftVarBytes = 13,
    ftAutoInc = 14, ftBlob = 15, ftMemo = 16, ftGraphic = 17, ftFmtMemo = 18, ftParadoxOle = 19,
    ftDBaseOle = 20, ftTypedBinary = 21, ftCursor = 22, ftFixedChar = 23, ftWideString = 24, ftLargeint = 25,
    ftADT = 26, ftArray = 27, ftReference = 28, ftDataSet = 29, ftOraBlob = 30, ftOraClob = 31,
    ftVariant = 32, ftInterface = 33, ftIDispatch = 34, ftGuid = 35, ftTimeStamp = 36, ftFMTBcd = 37
};

bool IsStringType(TFieldType t);
bool IsIntegerType(TFieldType t); // Smallint, Integer, Word, AutoInc, Largeint
bool IsFloatType(TFieldType t);   // Float, Currency, BCD, FMTBcd
bool IsBlobType(TFieldType t);    // Blob, Memo, Graphic, FmtMemo, Bytes, VarBytes, ...

struct TFieldDef
{
    QString Name;
    TFieldType DataType = ftUnknown;
    int Size = 0;          // characters of a string field
    bool Required = false; // a record cannot be posted with it null
    bool ReadOnly = false;
    bool InKey = false;    // part of the key the server finds the row by
    QString DisplayLabel;
    QList<TFieldDef> Children; // fields of a nested dataset (ftDataSet)
    // A nested dataset whose rows are not sent with the master rows (null in
    // the packet): the client asks for one master row's rows when it needs them.
    bool OnDemand = false;

    bool operator==(const TFieldDef &) const = default;
};
using TFieldDefs = QList<TFieldDef>;

int IndexOfField(const TFieldDefs &defs, const QString &name); // case-insensitive; -1 when none

QCborArray EncodeFieldDefs(const TFieldDefs &defs);
// False with a text when the array does not describe fields.
bool DecodeFieldDefs(const QCborValue &value, TFieldDefs &defs, QString *error);

// Values of a known field type. Null is an invalid QVariant. Integers are
// qint64 for Largeint and int otherwise; floats double; texts QString; dates
// QDate, QTime, QDateTime; BLOBs QByteArray. Nested datasets are not values.
QVariant NormalizeValue(const QVariant &value, TFieldType type, bool *ok);
// A whole number within 64 bits, of any integer type.
bool IsIntegerVariant(const QVariant &v);
QCborValue EncodeValue(const QVariant &value, TFieldType type);
// False when the CBOR item does not fit the type.
bool DecodeValue(const QCborValue &cbor, TFieldType type, QVariant &value);

// The text form of a date (yyyy-MM-dd), time (HH:mm:ss[.zzz]) or date-time
// (yyyy-MM-ddTHH:mm:ss[.zzz]) into a value of that type; false when it does not parse.
bool DecodeDateText(QLatin1StringView text, TFieldType type, QVariant &value);

// Variants of method arguments carry their type: integers, doubles, texts,
// booleans, bytes, null, arrays of variants, and tagged dates and times.
QCborValue EncodeVariant(const QVariant &value);
QVariant DecodeVariant(const QCborValue &cbor);

enum TParamType { ptUnknown = 0, ptInput = 1, ptOutput = 2, ptInputOutput = 3 };

struct TParam
{
    QString Name;
    TFieldType DataType = ftUnknown;
    TParamType ParamType = ptInput;
    QVariant Value;

    bool operator==(const TParam &) const = default;
};
using TParamList = QList<TParam>;

QCborArray EncodeParams(const TParamList &params);
bool DecodeParams(const QCborValue &value, TParamList &params, QString *error);

// Records of a provider, one packet at a time.
struct TRecordsRequest
{
    QString Provider;
    TParamList Params;
    int PacketRecords = -1; // -1: all
    qint64 Cursor = 0;      // 0: start; otherwise the Cursor of the previous reply
    // Set: the rows of this on-demand nested field of the master row whose key
    // is MasterKey (Params still apply; PacketRecords and Cursor do not).
    QString NestedField;
    QVariant MasterKey;
    // Not empty: only the rows with these keys (at most kMaxKeysPerRequest).
    QVariantList Keys;
};
inline constexpr int kMaxKeysPerRequest = 1000;

struct TRecordsReply
{
    TFieldDefs Fields;
    // A CBOR array of rows, each an array of values in field order; a nested
    // dataset value is again an array of rows. Kept as bytes so the dataset
    // decodes it straight into its records.
    QByteArray Rows;
    int Count = 0;
    bool More = false;  // another packet can be fetched with Cursor
    qint64 Cursor = 0;
};

// One changed row of an apply; nested changes ride inside their master row.
enum TUpdateStatus { usUnmodified = 0, usModified = 1, usInserted = 2, usDeleted = 3 };

struct TDeltaRow
{
    qint64 RowId = 0; // the client's id for the row, echoed in errors
    TUpdateStatus Status = usUnmodified;
    QCborMap OldValues; // original values: key fields and every changed field (all fields of a deleted row)
    QCborMap NewValues; // changed fields (all non-null fields of an inserted row)
    QList<QPair<QString, QList<TDeltaRow>>> Nested; // nested field name -> its changed rows
};

enum TReconcileAction { raSkip = 0, raAbort = 1, raMerge = 2, raCorrect = 3, raCancel = 4, raRefresh = 5 };

struct TReconcileError
{
    qint64 RowId = 0;
    TUpdateStatus Status = usUnmodified;
    QString Message;
    QCborMap CurrentValues; // the row as the server has it now, when it still exists
};

struct TApplyReply
{
    bool Committed = false; // false: nothing of the apply was kept
    int ErrorCount = 0;
    QList<TReconcileError> Errors;
};

QCborArray EncodeDelta(const QList<TDeltaRow> &rows);
bool DecodeDelta(const QCborValue &value, QList<TDeltaRow> &rows, QString *error);

// A failure reported by the server or the connection.
class ERemoteError : public std::runtime_error
{
public:
    ERemoteError(int code, const QString &message);
    int Code() const { return m_code; }
    QString Message() const { return QString::fromUtf8(what()); }

private:
    int m_code;
};

// Error codes of answers.
enum TRemoteErrorCode {
    reServer = 1,         // the provider or method failed; the text is the server's
    reBadRequest = 2,     // malformed request, bad CBOR, missing or mistyped members
    reTooLarge = 3,       // frame over the size limit
    reUnknownProvider = 4,
    reUnknownMethod = 5,
    reBadArguments = 6,   // wrong number or types of arguments
    reNotLoggedOn = 7,    // the session may not do this before log-on
    reAccessDenied = 8,   // the user lacks the right
    reBadDelta = 9,       // a delta that does not match the provider's fields
    reConnection = 10     // the connection failed or was closed
};

// What a client dataset and the data module need of an application server.
// Every member throws ERemoteError on failure.
class IAppServer
{
public:
    virtual ~IAppServer() = default;
    virtual TParamList GetParams(const QString &provider) = 0;
    virtual TRecordsReply GetRecords(const TRecordsRequest &request) = 0;
    virtual TApplyReply ApplyUpdates(const QString &provider, const QList<TDeltaRow> &delta, int maxErrors) = 0;
    // Arguments are in/out: values the server writes back replace them.
    virtual QVariant Call(const QString &method, QVariantList &args) = 0;
    // Drops a records cursor the client no longer needs.
    virtual void CloseCursor(qint64 cursor) = 0;
};
