/*
 * Encodes and decodes the CBOR messages of the remote-data protocol, and splits a byte stream into
 * frames. A frame is a 4-byte big-endian body length followed by one CBOR map. Requests carry "id"
 * and "op", and replies carry "id" and "ok". TFrameDecoder keeps a buffer with a read position and
 * a count of bytes still to skip, so frames can be extracted as data trickles in and oversized
 * frames can be passed over. The Decode* functions check every member through the small
 * Required/Optional helpers, which report failures through Fail. The request and reply decoders
 * build into a local value and assign the caller's output only after every member has passed.
 */
#include "RemoteProtocol.h"

#include "Localization.h"

#include <QCborArray>
#include <QCborParserError>
#include <QtEndian>

#include <climits>

namespace {

// Member names.
const QLatin1String kId("id"), kOp("op"), kOk("ok"), kCode("code"), kError("error");
const QLatin1String kUser("user"), kDigest("digest");
const QLatin1String kProvider("provider"), kParams("params"), kPacket("packet"), kCursor("cursor");
const QLatin1String kNested("nested"), kKey("key"), kKeys("keys");
const QLatin1String kDelta("delta"), kMaxErrors("maxErrors");
const QLatin1String kMethod("method"), kArgs("args"), kResult("result");
const QLatin1String kUserId("userId"), kUserName("userName"), kFullName("fullName"), kFlags("flags");
const QLatin1String kFields("fields"), kRows("rows"), kCount("count"), kMore("more");
const QLatin1String kCommitted("committed"), kErrorCount("errorCount"), kErrors("errors");
const QLatin1String kStatus("status"), kMessage("message"), kCurrent("current");

// RFC 8949 "encoded CBOR data item": the rows travel as one byte string.
constexpr quint64 kTagEmbeddedCbor = 24;

// Pairs each operation with its wire name. kOps is searched in both directions, so names must stay
// unique.
struct TOpName
{
    TRemoteOp Op;
    const char *Name;
};
// An operation missing from this table encodes with an empty "op" and is rejected as unknown by
// RemoteOpFromName.
const TOpName kOps[] = {{TRemoteOp::Logon, "logon"},   {TRemoteOp::Params, "params"},
                        {TRemoteOp::Records, "records"}, {TRemoteOp::Apply, "apply"},
                        {TRemoteOp::Call, "call"},     {TRemoteOp::CloseCursor, "closecursor"},
                        {TRemoteOp::Close, "close"}};

// Returns false in every case, so a caller can write "return Fail(...)". The text is stored only
// when a pointer is given.
bool Fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// The template is translated first and the member name is inserted afterwards, so translations
// must keep the %1.
QString MemberText(const char *what, QLatin1String member)
{
    return TranslateText(what).arg(member);
}

// An optional integer member within [lo, hi]; absent gives def.
bool OptionalInt(const QCborMap &m, QLatin1String key, qint64 lo, qint64 hi, qint64 def, qint64 &out, QString *error)
{
    // Only a missing member counts as absent. An explicit null fails the integer check below.
    const QCborValue v = m.value(key);
    if (v.isUndefined()) {
        out = def;
        return true;
    }
    // For example, with the bounds -1 and INT_MAX, a packet of -2 or 3.5 is rejected. toInteger is
    // not reached for non-integers because of the short-circuit.
    if (!v.isInteger() || v.toInteger() < lo || v.toInteger() > hi)
        return Fail(error, MemberText("member \"%1\" is not a valid integer", key));
    out = v.toInteger();
    return true;
}

bool RequiredInt(const QCborMap &m, QLatin1String key, qint64 lo, qint64 hi, qint64 &out, QString *error)
{
    // The presence check comes first. The 0 passed as a default to OptionalInt below can never be
    // used.
    if (!m.value(key).isInteger())
        return Fail(error, MemberText("member \"%1\" is missing or not an integer", key));
    return OptionalInt(m, key, lo, hi, 0, out, error);
}

bool RequiredText(const QCborMap &m, QLatin1String key, bool allowEmpty, QString &out, QString *error)
{
    const QCborValue v = m.value(key);
    // A missing member, a non-text value and, when allowEmpty is false, an empty text all give the
    // same message.
    if (!v.isString() || (!allowEmpty && v.toString().isEmpty()))
        return Fail(error, MemberText("member \"%1\" is missing or not a text", key));
    out = v.toString();
    return true;
}

bool OptionalText(const QCborMap &m, QLatin1String key, QString &out, QString *error)
{
    const QCborValue v = m.value(key);
    // Absent and null both become an empty text, so the caller cannot tell them apart from "".
    if (v.isUndefined() || v.isNull()) {
        out.clear();
        return true;
    }
    return RequiredText(m, key, true, out, error);
}

bool RequiredBool(const QCborMap &m, QLatin1String key, bool &out, QString *error)
{
    const QCborValue v = m.value(key);
    if (!v.isBool())
        return Fail(error, MemberText("member \"%1\" is missing or not a boolean", key));
    out = v.toBool();
    return true;
}

// Requests name their operation, while replies built by OkHeader or EncodeErrorReply do not. The
// reply's id alone ties it to its request.
QCborMap Header(qint64 id, TRemoteOp op)
{
    QCborMap m;
    m[kId] = id;
    m[kOp] = RemoteOpName(op);
    return m;
}

QCborMap OkHeader(qint64 id)
{
    QCborMap m;
    m[kId] = id;
    m[kOk] = true;
    return m;
}

QCborArray EncodeVariants(const QVariantList &list)
{
    QCborArray a;
    for (const QVariant &v : list)
        a.append(EncodeVariant(v));
    return a;
}

bool DecodeVariants(const QCborValue &v, QVariantList &list, QString *error, QLatin1String key)
{
    if (!v.isArray())
        return Fail(error, MemberText("member \"%1\" is not an array", key));
    QVariantList out;
    const QCborArray a = v.toArray();
    // Builds into a local list, so the caller's list is left unchanged when v is not an array. The
    // key is used only in the message.
    out.reserve(a.size());
    for (const QCborValue &item : a)
        out.append(DecodeVariant(item));
    list = out;
    return true;
}

} // namespace

QString RemoteOpName(TRemoteOp op)
{
    // Unknown operations give a null text.
    for (const TOpName &o : kOps)
        if (o.Op == op)
            return QLatin1String(o.Name);
    return QString();
}

bool RemoteOpFromName(const QString &name, TRemoteOp &op)
{
    // The match is exact and case-sensitive. op is left unchanged when no name matches.
    for (const TOpName &o : kOps)
        if (name == QLatin1String(o.Name)) {
            op = o.Op;
            return true;
        }
    return false;
}

// Frames

QByteArray EncodeFrame(const QCborMap &body)
{
    // For example, a 10-byte CBOR body becomes the prefix 00 00 00 0A followed by those 10 bytes.
    const QByteArray cbor = QCborValue(body).toCbor();
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(cbor.size()), frame.data());
    frame += cbor;
    return frame;
}

TFrameDecoder::TFrameDecoder(qint64 maxFrameSize)
{
    // The limit goes through the same clamp as a later SetMaxFrameSize.
    SetMaxFrameSize(maxFrameSize);
}

void TFrameDecoder::SetMaxFrameSize(qint64 size)
{
    // A zero or negative size becomes 1, and a size above kFrameSizeCeiling becomes the ceiling.
    m_max = qBound(qint64(1), size, kFrameSizeCeiling);
}

void TFrameDecoder::Feed(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    // Bytes of an oversized frame are discarded before anything is buffered. For example, with
    // m_skip 100 and 150 bytes fed, 100 are dropped, 50 are appended and m_skip ends at 0.
    if (m_skip > 0) {
        const qint64 drop = qMin(m_skip, qint64(size));
        m_skip -= drop;
        data += drop;
        size -= qsizetype(drop);
    }
    if (size <= 0)
        return;
    // Keep the buffer from growing with consumed bytes.
    if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
        m_buf.remove(0, m_pos);
        m_pos = 0;
    }
    m_buf.append(data, size);
}

TFrameDecoder::TStatus TFrameDecoder::Next(QCborMap &body, QString *error)
{
    const qsizetype avail = m_buf.size() - m_pos;
    if (avail < 4)
        return NeedMore;
    // The prefix is read as unsigned 32 bits, so a length of up to 4294967295 is compared against
    // m_max without going negative.
    const qint64 length = qFromBigEndian<quint32>(m_buf.constData() + m_pos);
    if (length > m_max) {
        // Drop what is buffered of it now, the rest as it arrives.
        const qint64 buffered = qMin(qint64(avail - 4), length);
        m_pos += 4 + qsizetype(buffered);
        m_skip = length - buffered;
        if (m_pos == m_buf.size()) {
            m_buf.clear();
            m_pos = 0;
        }
        Fail(error, TranslateText("frame of %1 bytes is over the limit of %2 bytes").arg(length).arg(m_max));
        return TooLarge;
    }
    // The header stays unconsumed until the whole body is buffered, so the next call reads the
    // same length again.
    if (avail - 4 < length)
        return NeedMore;
    const QByteArray cbor = m_buf.mid(m_pos + 4, qsizetype(length));
    // The frame is consumed before it is parsed, so a BadFrame does not stop the frames behind it
    // from being read.
    m_pos += 4 + qsizetype(length);
    if (m_pos == m_buf.size()) {
        m_buf.clear();
        m_pos = 0;
    }
    QCborParserError perr;
    const QCborValue value = QCborValue::fromCbor(cbor, &perr);
    if (perr.error != QCborError::NoError) {
        Fail(error, TranslateText("bad CBOR at byte %1: %2").arg(perr.offset).arg(perr.errorString()));
        return BadFrame;
    }
    // The body must be exactly one CBOR item: a parse that stops before the frame length counts
    // the leftover bytes as an error.
    if (perr.offset != length) {
        Fail(error, TranslateText("%1 bytes after the CBOR item of the frame").arg(length - perr.offset));
        return BadFrame;
    }
    if (!value.isMap()) {
        Fail(error, TranslateText("the frame body is not a map"));
        return BadFrame;
    }
    body = value.toMap();
    return Frame;
}

bool TFrameDecoder::HasPartialFrame() const
{
    // Also true when a complete frame is buffered but not yet taken by Next.
    return m_skip > 0 || m_pos < m_buf.size();
}

// Requests

QCborMap EncodeLogonRequest(qint64 id, const QString &userName, const QString &passwordDigest)
{
    QCborMap m = Header(id, TRemoteOp::Logon);
    m[kUser] = userName;
    m[kDigest] = passwordDigest;
    return m;
}

QCborMap EncodeParamsRequest(qint64 id, const QString &provider)
{
    QCborMap m = Header(id, TRemoteOp::Params);
    m[kProvider] = provider;
    return m;
}

QCborMap EncodeRecordsRequest(qint64 id, const TRecordsRequest &request)
{
    QCborMap m = Header(id, TRemoteOp::Records);
    m[kProvider] = request.Provider;
    m[kParams] = EncodeParams(request.Params);
    // Packet and cursor are always sent, but the nested field and master key only together, and
    // keys only when there are any. DecodeRequest treats their absence as empty.
    m[kPacket] = request.PacketRecords;
    m[kCursor] = request.Cursor;
    if (!request.NestedField.isEmpty()) {
        m[kNested] = request.NestedField;
        m[kKey] = EncodeVariant(request.MasterKey);
    }
    if (!request.Keys.isEmpty())
        m[kKeys] = EncodeVariants(request.Keys);
    return m;
}

QCborMap EncodeApplyRequest(qint64 id, const QString &provider, const QList<TDeltaRow> &delta, int maxErrors)
{
    QCborMap m = Header(id, TRemoteOp::Apply);
    m[kProvider] = provider;
    m[kDelta] = EncodeDelta(delta);
    m[kMaxErrors] = maxErrors;
    return m;
}

QCborMap EncodeCallRequest(qint64 id, const QString &method, const QVariantList &args)
{
    QCborMap m = Header(id, TRemoteOp::Call);
    m[kMethod] = method;
    m[kArgs] = EncodeVariants(args);
    return m;
}

QCborMap EncodeCloseCursorRequest(qint64 id, qint64 cursor)
{
    QCborMap m = Header(id, TRemoteOp::CloseCursor);
    m[kCursor] = cursor;
    return m;
}

QCborMap EncodeCloseRequest(qint64 id)
{
    return Header(id, TRemoteOp::Close);
}

QCborMap EncodeRequest(const TRemoteRequest &r)
{
    switch (r.Op) {
    case TRemoteOp::Logon:
        return EncodeLogonRequest(r.Id, r.UserName, r.PasswordDigest);
    case TRemoteOp::Params:
        return EncodeParamsRequest(r.Id, r.Provider);
    case TRemoteOp::Records:
        return EncodeRecordsRequest(r.Id, r.Records);
    case TRemoteOp::Apply:
        return EncodeApplyRequest(r.Id, r.Provider, r.Delta, r.MaxErrors);
    case TRemoteOp::Call:
        return EncodeCallRequest(r.Id, r.Method, r.Args);
    case TRemoteOp::CloseCursor:
        return EncodeCloseCursorRequest(r.Id, r.Cursor);
    case TRemoteOp::Close:
        // Close leaves the switch so that the function always returns. Any op value without a case
        // is also encoded as Close.
        break;
    }
    return EncodeCloseRequest(r.Id);
}

bool DecodeRequest(const QCborMap &body, TRemoteRequest &request, int *code, QString *error)
{
    TRemoteRequest r;
    // request.Id is cleared at once and set as soon as the id is valid, so a caller can address
    // its error reply to that id, or to 0 when the id was unreadable. The rest of request is
    // assigned only at the end.
    request.Id = 0;
    // Every failure reports reBadRequest except a bad delta, which switches to reBadDelta.
    if (code)
        *code = reBadRequest;
    const QCborValue id = body.value(kId);
    // Ids must be positive. 0 is left for replies to requests whose id could not be read.
    if (!id.isInteger() || id.toInteger() <= 0)
        return Fail(error, TranslateText("the request has no valid id"));
    r.Id = id.toInteger();
    request.Id = r.Id;

    const QCborValue op = body.value(kOp);
    if (!op.isString())
        return Fail(error, TranslateText("the request has no operation"));
    if (!RemoteOpFromName(op.toString(), r.Op))
        return Fail(error, TranslateText("unknown operation \"%1\"").arg(op.toString().left(64)));

    qint64 n = 0;
    switch (r.Op) {
    case TRemoteOp::Logon:
        // Both texts may be empty. Refusing them is left to whatever handles the log-on.
        if (!RequiredText(body, kUser, true, r.UserName, error) ||
            !RequiredText(body, kDigest, true, r.PasswordDigest, error))
            return false;
        break;
    case TRemoteOp::Params:
        if (!RequiredText(body, kProvider, false, r.Provider, error))
            return false;
        break;
    case TRemoteOp::Records: {
        if (!RequiredText(body, kProvider, false, r.Records.Provider, error))
            return false;
        const QCborValue params = body.value(kParams);
        QString why;
        // Parameters are optional. Without them the default list in r is kept.
        if (!params.isUndefined() && !DecodeParams(params, r.Records.Params, &why))
            return Fail(error, TranslateText("bad parameters: %1").arg(why));
        // The packet size accepts -1 up to INT_MAX and defaults to -1 when absent, so the int
        // conversion cannot overflow.
        if (!OptionalInt(body, kPacket, -1, INT_MAX, -1, n, error))
            return false;
        r.Records.PacketRecords = int(n);
        if (!OptionalInt(body, kCursor, 0, LLONG_MAX, 0, r.Records.Cursor, error))
            return false;
        if (!OptionalText(body, kNested, r.Records.NestedField, error))
            return false;
        // A master key is required only when a nested field is named, and it must be a single
        // value: null, arrays and maps are refused.
        if (!r.Records.NestedField.isEmpty()) {
            const QCborValue key = body.value(kKey);
            if (key.isUndefined() || key.isNull() || key.isArray() || key.isMap())
                return Fail(error, MemberText("member \"%1\" is missing or not a single value", kKey));
            r.Records.MasterKey = DecodeVariant(key);
        }
        const QCborValue keys = body.value(kKeys);
        if (!keys.isUndefined() && !DecodeVariants(keys, r.Records.Keys, error, kKeys))
            return false;
        // The limit is checked after all keys are decoded, so an oversized list is built in full
        // before it is refused.
        if (r.Records.Keys.size() > kMaxKeysPerRequest)
            return Fail(error, MemberText("member \"%1\" holds too many keys", kKeys));
        break;
    }
    case TRemoteOp::Apply: {
        if (!RequiredText(body, kProvider, false, r.Provider, error))
            return false;
        // maxErrors accepts -1 up to INT_MAX and defaults to 0 when absent.
        if (!OptionalInt(body, kMaxErrors, -1, INT_MAX, 0, n, error))
            return false;
        r.MaxErrors = int(n);
        QString why;
        if (!DecodeDelta(body.value(kDelta), r.Delta, &why)) {
            if (code)
                *code = reBadDelta;
            return Fail(error, TranslateText("bad delta: %1").arg(why));
        }
        break;
    }
    case TRemoteOp::Call: {
        if (!RequiredText(body, kMethod, false, r.Method, error))
            return false;
        const QCborValue args = body.value(kArgs);
        if (!args.isUndefined() && !DecodeVariants(args, r.Args, error, kArgs))
            return false;
        break;
    }
    case TRemoteOp::CloseCursor:
        // Unlike Records, where the cursor is optional with 0 as its default, closing needs an
        // explicit cursor.
        if (!RequiredInt(body, kCursor, 0, LLONG_MAX, r.Cursor, error))
            return false;
        break;
    case TRemoteOp::Close:
        break;
    }
    request = r;
    return true;
}

// Replies

QCborMap EncodeErrorReply(qint64 id, int code, const QString &text)
{
    // An error reply carries no payload, only the numeric code and the text that
    // TAppServerClient::Request throws.
    QCborMap m;
    m[kId] = id;
    m[kOk] = false;
    m[kCode] = code;
    m[kError] = text;
    return m;
}

QCborMap EncodeOkReply(qint64 id)
{
    return OkHeader(id);
}

QCborMap EncodeLogonReply(qint64 id, const TLogonInfo &info)
{
    QCborMap m = OkHeader(id);
    m[kUserId] = info.UserId;
    m[kUserName] = info.UserName;
    m[kFullName] = info.FullName;
    m[kFlags] = info.Flags;
    return m;
}

QCborMap EncodeParamsReply(qint64 id, const TParamList &params)
{
    QCborMap m = OkHeader(id);
    m[kParams] = EncodeParams(params);
    return m;
}

QCborMap EncodeRecordsReply(qint64 id, const TRecordsReply &reply)
{
    QCborMap m = OkHeader(id);
    m[kFields] = EncodeFieldDefs(reply.Fields);
    // The rows go out as a byte string tagged as embedded CBOR. DecodeRecordsReply accepts them
    // with or without that tag.
    m[kRows] = QCborValue(QCborTag(kTagEmbeddedCbor), QCborValue(reply.Rows));
    m[kCount] = reply.Count;
    m[kMore] = reply.More;
    m[kCursor] = reply.Cursor;
    return m;
}

QCborMap EncodeApplyReply(qint64 id, const TApplyReply &reply)
{
    QCborMap m = OkHeader(id);
    m[kCommitted] = reply.Committed;
    m[kErrorCount] = reply.ErrorCount;
    QCborArray errors;
    for (const TReconcileError &e : reply.Errors) {
        QCborMap em;
        em[kId] = e.RowId;
        em[kStatus] = int(e.Status);
        em[kMessage] = e.Message;
        // "current" is left out when empty, and the decoder treats a missing or null member as an
        // empty map.
        if (!e.CurrentValues.isEmpty())
            em[kCurrent] = e.CurrentValues;
        errors.append(em);
    }
    m[kErrors] = errors;
    return m;
}

QCborMap EncodeCallReply(qint64 id, const QVariant &result, const QVariantList &args)
{
    QCborMap m = OkHeader(id);
    m[kResult] = EncodeVariant(result);
    m[kArgs] = EncodeVariants(args);
    return m;
}

bool DecodeReplyHeader(const QCborMap &body, TReplyHeader &header, QString *error)
{
    TReplyHeader h;
    // Id 0 is accepted here, unlike in requests, so that replies to unreadable requests decode.
    // The code and text are read only for refusals.
    if (!RequiredInt(body, kId, 0, LLONG_MAX, h.Id, error) || !RequiredBool(body, kOk, h.Ok, error))
        return false;
    if (!h.Ok) {
        qint64 code = 0;
        // A refusal must carry an int-sized code, while its text may be missing.
        if (!RequiredInt(body, kCode, INT_MIN, INT_MAX, code, error) || !OptionalText(body, kError, h.Error, error))
            return false;
        h.Code = int(code);
    }
    header = h;
    return true;
}

bool DecodeLogonReply(const QCborMap &body, TLogonInfo &info, QString *error)
{
    TLogonInfo i;
    // Only the user id is required. The names default to empty and the flags to 0.
    if (!RequiredInt(body, kUserId, LLONG_MIN, LLONG_MAX, i.UserId, error) ||
        !OptionalText(body, kUserName, i.UserName, error) || !OptionalText(body, kFullName, i.FullName, error) ||
        !OptionalInt(body, kFlags, LLONG_MIN, LLONG_MAX, 0, i.Flags, error))
        return false;
    info = i;
    return true;
}

bool DecodeParamsReply(const QCborMap &body, TParamList &params, QString *error)
{
    QString why;
    if (!DecodeParams(body.value(kParams), params, &why))
        return Fail(error, TranslateText("bad parameters: %1").arg(why));
    return true;
}

bool DecodeRecordsReply(const QCborMap &body, TRecordsReply &reply, QString *error)
{
    TRecordsReply r;
    QString why;
    if (!DecodeFieldDefs(body.value(kFields), r.Fields, &why))
        return Fail(error, TranslateText("bad field definitions: %1").arg(why));
    QCborValue rows = body.value(kRows);
    // Only tag 24 is removed. Bytes under any other tag fail the byte-string check below.
    if (rows.isTag() && quint64(rows.tag()) == kTagEmbeddedCbor)
        rows = rows.taggedValue();
    if (!rows.isByteArray())
        return Fail(error, MemberText("member \"%1\" is missing or not a byte string", kRows));
    r.Rows = rows.toByteArray();
    qint64 n = 0;
    // The count is required to be within int range, while the cursor is optional and defaults to
    // 0.
    if (!RequiredInt(body, kCount, 0, INT_MAX, n, error))
        return false;
    r.Count = int(n);
    if (!RequiredBool(body, kMore, r.More, error) ||
        !OptionalInt(body, kCursor, 0, LLONG_MAX, 0, r.Cursor, error))
        return false;
    reply = r;
    return true;
}

bool DecodeApplyReply(const QCborMap &body, TApplyReply &reply, QString *error)
{
    TApplyReply r;
    qint64 n = 0;
    if (!RequiredBool(body, kCommitted, r.Committed, error) ||
        !RequiredInt(body, kErrorCount, 0, INT_MAX, n, error))
        return false;
    r.ErrorCount = int(n);
    const QCborValue errors = body.value(kErrors);
    // A missing error list leaves Errors empty. A present list must be an array of maps, and one
    // bad entry fails the whole reply.
    if (!errors.isUndefined()) {
        if (!errors.isArray())
            return Fail(error, MemberText("member \"%1\" is not an array", kErrors));
        for (const QCborValue &item : errors.toArray()) {
            if (!item.isMap())
                return Fail(error, TranslateText("a reconcile error is not a map"));
            const QCborMap em = item.toMap();
            TReconcileError e;
            qint64 status = 0;
            // The status is range-checked against usUnmodified..usDeleted before it is cast to
            // TUpdateStatus, so no value outside the enum's range is stored.
            if (!RequiredInt(em, kId, LLONG_MIN, LLONG_MAX, e.RowId, error) ||
                !RequiredInt(em, kStatus, usUnmodified, usDeleted, status, error) ||
                !OptionalText(em, kMessage, e.Message, error))
                return false;
            e.Status = TUpdateStatus(status);
            const QCborValue current = em.value(kCurrent);
            if (!current.isUndefined() && !current.isNull()) {
                if (!current.isMap())
                    return Fail(error, MemberText("member \"%1\" is not a map", kCurrent));
                e.CurrentValues = current.toMap();
            }
            r.Errors.append(e);
        }
    }
    reply = r;
    return true;
}

bool DecodeCallReply(const QCborMap &body, QVariant &result, QVariantList &args, QString *error)
{
    QVariantList a;
    // The out-arguments are required, because a missing member is not an array. The result is
    // decoded from whatever is present, without checks, and both outputs are written only after
    // the arguments decode.
    if (!DecodeVariants(body.value(kArgs), a, error, kArgs))
        return false;
    result = DecodeVariant(body.value(kResult));
    args = a;
    return true;
}
