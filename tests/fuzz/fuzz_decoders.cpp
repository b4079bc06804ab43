// One CBOR item through one decoder, chosen by the first byte. What decodes
// must encode and decode again to the same bytes.

#include "FuzzRegistry.h"

#include <QCborParserError>

#include <cstdint>

namespace {

// Serializes a value to CBOR bytes, the form that every comparison uses.
QByteArray Bytes(const QCborValue &v)
{
    return v.toCbor();
}

// Input that fails to decode is ignored. Otherwise it is encoded, decoded again from those bytes
// and encoded once more, and the two encodings must be byte-identical. This checks stability after
// one pass, not equality with the fuzzed input.
template <typename T, typename Decode, typename Encode>
void RoundTrip(const QCborValue &value, Decode decode, Encode encode)
{
    T first;
    QString why;
    if (!decode(value, first, &why))
        return;
    const QCborValue encoded = encode(first);
    T second;
    FUZZ_CHECK(decode(QCborValue::fromCbor(Bytes(encoded)), second, &why));
    FUZZ_CHECK(Bytes(encode(second)) == Bytes(encoded));
}

// Feeds the same map to each reply decoder in turn. Results and errors are dropped; only an abort
// or crash counts.
void Replies(const QCborMap &m)
{
    QString why;
    TReplyHeader h;
    DecodeReplyHeader(m, h, &why);
    TLogonInfo info;
    DecodeLogonReply(m, info, &why);
    TParamList params;
    DecodeParamsReply(m, params, &why);
    TRecordsReply records;
    DecodeRecordsReply(m, records, &why);
    TApplyReply apply;
    DecodeApplyReply(m, apply, &why);
    QVariant result;
    QVariantList args;
    DecodeCallReply(m, result, args, &why);
}

void Values(const QCborValue &v)
{
    // Tries the value as every field type from ftUnknown through ftFMTBcd; for each type that
    // decodes, the normalized value must encode and decode again.
    for (int t = ftUnknown; t <= ftFMTBcd; ++t) {
        const TFieldType type = TFieldType(t);
        QVariant value;
        if (!DecodeValue(v, type, value))
            continue;
        bool ok = false;
        NormalizeValue(value, type, &ok);
        QVariant again;
        FUZZ_CHECK(DecodeValue(QCborValue::fromCbor(Bytes(EncodeValue(value, type))), type, again));
    }
}

void Arguments(const QCborValue &v, uint8_t seed)
{
    const QVariant decoded = DecodeVariant(v);
    // A list becomes the argument list as it is; any other value is wrapped as a single argument.
    QVariantList args = decoded.typeId() == QMetaType::QVariantList ? decoded.toList() : QVariantList{decoded};
    QList<TArgDecl> decls;
    for (qsizetype i = 0; i < args.size(); ++i)
        decls << TArgDecl{TArgKind((seed + i) % 9), (seed >> 4) & 1 ? TArgDir::InOut : TArgDir::In, bool((seed >> 5) & 1)};
    QString why;
    CheckArguments(decls, args, &why);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QCborParserError error;
    // The first byte picks the decoder, and the rest must parse as one CBOR item or the input is
    // skipped.
    const QCborValue value =
        QCborValue::fromCbor(QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)), &error);
    if (error.error != QCborError::NoError)
        return 0;
    switch (data[0] % 8) {
    case 0:
        RoundTrip<TFieldDefs>(value, DecodeFieldDefs, [](const TFieldDefs &d) { return QCborValue(EncodeFieldDefs(d)); });
        break;
    case 1:
        RoundTrip<TParamList>(value, DecodeParams, [](const TParamList &p) { return QCborValue(EncodeParams(p)); });
        break;
    case 2:
        RoundTrip<QList<TDeltaRow>>(value, DecodeDelta, [](const QList<TDeltaRow> &d) { return QCborValue(EncodeDelta(d)); });
        break;
    case 3:
        RoundTrip<QVariant>(
            value,
            [](const QCborValue &v, QVariant &out, QString *) {
                out = DecodeVariant(v);
                return true;
            },
            EncodeVariant);
        break;
    case 4:
        RoundTrip<TRemoteRequest>(
            value,
            [](const QCborValue &v, TRemoteRequest &r, QString *why) {
                int code = 0;
                // Non-map items are rejected before they reach the request decoder.
                return v.isMap() && DecodeRequest(v.toMap(), r, &code, why);
            },
            [](const TRemoteRequest &r) { return QCborValue(EncodeRequest(r)); });
        break;
    case 5:
        Replies(value.toMap());
        break;
    case 6:
        Values(value);
        break;
    case 7:
        // The seed is the selector byte, so in this case it is always 7 modulo 8.
        Arguments(value, data[0]);
        break;
    }
    return 0;
}
