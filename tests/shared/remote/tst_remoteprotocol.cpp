// Frames, request and reply codecs, argument checks and the in-process server.

#include "RemoteProtocol.h"
#include "RemoteServer.h"
#include "RemoteTestRegistry.h"

#include <QCborArray>
#include <QTest>

#include <limits>

// These declarations let QFETCH carry request and argument-declaration values in data-driven rows.
Q_DECLARE_METATYPE(TRemoteRequest)
Q_DECLARE_METATYPE(QList<TArgDecl>)

namespace {

constexpr qint64 kBig = (qint64(1) << 53) + 1; // not exact as a double

// Frames arbitrary bytes by hand with a 4-byte big-endian length prefix, so tests can build frames
// with bodies EncodeFrame would never produce. For example, a 101-byte body gets the prefix 00 00
// 00 65.
QByteArray Frame(const QByteArray &body)
{
    QByteArray f(4, '\0');
    const quint32 n = quint32(body.size());
    f[0] = char(n >> 24);
    f[1] = char(n >> 16);
    f[2] = char(n >> 8);
    f[3] = char(n);
    return f + body;
}

QByteArray Cbor(const QCborValue &v)
{
    return v.toCbor();
}

// Every event of the decoder for the bytes, fed in pieces of the given size.
QStringList Events(TFrameDecoder &d, const QByteArray &bytes, int piece)
{
    QStringList events;
    // Feeds the stream in pieces and drains every complete result after each piece until NeedMore.
    // A piece that completes several frames therefore reports all of them, in order.
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        d.Feed(bytes.mid(at, piece));
        QCborMap body;
        for (;;) {
            const TFrameDecoder::TStatus s = d.Next(body);
            if (s == TFrameDecoder::NeedMore)
                break;
            // Each decoded frame is named by its "n" value, so the list shows both which frames
            // arrived and their order.
            events << (s == TFrameDecoder::Frame       ? QStringLiteral("frame %1").arg(body.value(QStringLiteral("n")).toInteger())
                       : s == TFrameDecoder::TooLarge ? QStringLiteral("too large")
                                                        : QStringLiteral("bad"));
        }
    }
    return events;
}

// A frame whose body is the map {n: n}, so Events can identify it.
QByteArray Numbered(int n)
{
    return EncodeFrame(QCborMap{{QStringLiteral("n"), n}});
}

TDeltaRow Row(qint64 id, TUpdateStatus status, const QCborMap &oldValues, const QCborMap &newValues)
{
    TDeltaRow r;
    r.RowId = id;
    r.Status = status;
    r.OldValues = oldValues;
    r.NewValues = newValues;
    return r;
}

// Compares two deltas member by member and recurses into each named nested list, so a mismatch is
// reported at the first differing member and depth.
void CompareDelta(const QList<TDeltaRow> &a, const QList<TDeltaRow> &b)
{
    QCOMPARE(a.size(), b.size());
    for (qsizetype i = 0; i < a.size(); ++i) {
        QCOMPARE(a[i].RowId, b[i].RowId);
        QCOMPARE(a[i].Status, b[i].Status);
        QCOMPARE(a[i].OldValues, b[i].OldValues);
        QCOMPARE(a[i].NewValues, b[i].NewValues);
        QCOMPARE(a[i].Nested.size(), b[i].Nested.size());
        for (qsizetype n = 0; n < a[i].Nested.size(); ++n) {
            QCOMPARE(a[i].Nested[n].first, b[i].Nested[n].first);
            CompareDelta(a[i].Nested[n].second, b[i].Nested[n].second);
        }
    }
}

} // namespace

// Checks the wire protocol from the bottom up. Framing is checked under arbitrary piece sizes and
// after bad frames, then request and reply encoding and decoding, rejection of malformed bodies,
// variant type preservation and argument checks. Last, an in-process server is checked through
// log-on, cursors, size limits and a failed session start.
class TstRemoteProtocol : public QObject
{
    Q_OBJECT

private slots:
    void frameDecoderFindsFramesInAnyPieces_data();
    void frameDecoderFindsFramesInAnyPieces();
    void frameDecoderRejectsBadFramesAndGoesOn_data();
    void frameDecoderRejectsBadFramesAndGoesOn();
    void frameDecoderReportsUnfinishedFrames();

    void requestRoundTrip_data();
    void requestRoundTrip();
    void badRequests_data();
    void badRequests();
    void replyRoundTrips();
    void malformedReplies();
    void variantsKeepTypesAndPrecision();

    void checkArguments_data();
    void checkArguments();

    void localServerSpeaksTheProtocol();
    void localServerRefusesOversizeAndGoesOn();
    void localServerAnswersFailedSessionStart();
};

void TstRemoteProtocol::frameDecoderFindsFramesInAnyPieces_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("3 bytes") << 3;
    // 1 << 30 exceeds the stream size, so mid hands the whole stream to a single Feed.
    QTest::newRow("all at once") << (1 << 30);
}

void TstRemoteProtocol::frameDecoderFindsFramesInAnyPieces()
{
    QFETCH(int, piece);
    // The third frame carries 5000 bytes of padding, so with small pieces its body spans many
    // feeds before it completes.
    const QByteArray stream = Numbered(1) + Numbered(2) + EncodeFrame(QCborMap{{QStringLiteral("n"), 3}, {QStringLiteral("pad"), QString(5000, 'x')}});
    TFrameDecoder d;
    QCOMPARE(Events(d, stream, piece), QStringList({"frame 1", "frame 2", "frame 3"}));
    QVERIFY(!d.HasPartialFrame());
}

void TstRemoteProtocol::frameDecoderRejectsBadFramesAndGoesOn_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("resyncs"); // the next frame is read
    // A 101-byte body is one byte over the 100-byte limit. The decoder reports it and skips
    // exactly its length, so frame 2 is still found.
    QTest::newRow("over the limit") << Frame(QByteArray(101, 'z')) << "too large" << "over the limit" << true;
    // No frame follows in the expected events: the length 0xffffffff claims more bytes than the
    // rest of the stream holds, and the decoder ends with a partial frame.
    QTest::newRow("length far over the limit") << QByteArray::fromHex("ffffffff") + QByteArray(50, 'z') << "too large" << "over the limit" << false;
    QTest::newRow("bad CBOR") << Frame(QByteArray::fromHex("ffffff")) << "bad" << "bad CBOR" << true;
    QTest::newRow("truncated CBOR") << Frame(QByteArray::fromHex("a26169")) << "bad" << "bad CBOR" << true;
    QTest::newRow("bytes after the item") << Frame(QByteArray::fromHex("a000")) << "bad" << "after the CBOR item" << true;
    QTest::newRow("not a map") << Frame(Cbor(QCborArray{1, 2})) << "bad" << "not a map" << true;
    // A zero-length body is treated as bad CBOR, not as an empty map.
    QTest::newRow("empty body") << Frame(QByteArray()) << "bad" << "bad CBOR" << true;
}

void TstRemoteProtocol::frameDecoderRejectsBadFramesAndGoesOn()
{
    QFETCH(QByteArray, bad);
    QFETCH(QString, event);
    QFETCH(QString, why);
    QFETCH(bool, resyncs);
    // The constructor argument is the largest body accepted. The rows show that 101 bytes is
    // rejected with this limit.
    TFrameDecoder d(100);
    const QByteArray stream = Numbered(1) + bad + Numbered(2);
    // A length of 4 GiB swallows what follows: those bytes are its body.
    QCOMPARE(Events(d, stream, 7), resyncs ? QStringList({"frame 1", event, "frame 2"}) : QStringList({"frame 1", event}));
    QCOMPARE(d.HasPartialFrame(), !resyncs);

    // A second decoder is fed only the bad bytes, in one go, to read the error text its Next call
    // returns.
    TFrameDecoder whole(100);
    whole.Feed(bad);
    QCborMap body;
    QString error;
    QVERIFY(whole.Next(body, &error) != TFrameDecoder::Frame);
    QVERIFY2(error.contains(why), qPrintable(error));
}

void TstRemoteProtocol::frameDecoderReportsUnfinishedFrames()
{
    TFrameDecoder d(100);
    QCborMap body;
    // Only 2 of the 4 length bytes arrive, which is too few to read a length.
    d.Feed(Numbered(1).left(2));
    QCOMPARE(d.Next(body), TFrameDecoder::NeedMore);
    QVERIFY(d.HasPartialFrame());
    d.Feed(Numbered(1).mid(2));
    QCOMPARE(d.Next(body), TFrameDecoder::Frame);
    QVERIFY(!d.HasPartialFrame());
    // An oversize frame is still partial while its bytes are being skipped.
    d.Feed(Frame(QByteArray(150, 'z')).left(60));
    QCOMPARE(d.Next(body), TFrameDecoder::TooLarge);
    QVERIFY(d.HasPartialFrame());
    d.Feed(QByteArray(94, 'z'));
    QVERIFY(!d.HasPartialFrame());
}

void TstRemoteProtocol::requestRoundTrip_data()
{
    QTest::addColumn<TRemoteRequest>("request");
    TRemoteRequest r;
    r.Id = 1;
    r.Op = TRemoteOp::Logon;
    // A Cyrillic user name checks that non-ASCII text survives the encoding.
    r.UserName = QStringLiteral("Иванов");
    r.PasswordDigest = QStringLiteral("opaque:digest");
    QTest::newRow("logon") << r;

    r = {};
    r.Id = 2;
    r.Op = TRemoteOp::Params;
    r.Provider = QStringLiteral("GroupsListDSP");
    QTest::newRow("params") << r;

    r = {};
    r.Id = 3;
    r.Op = TRemoteOp::Records;
    r.Records.Provider = QStringLiteral("StoredParamsDSP");
    // The parameters cover an int64 beyond double precision, a leap day, and a null of unknown
    // type with in/out direction.
    r.Records.Params = {TParam{"User_ID", ftInteger, ptInput, 7}, TParam{"Key", ftLargeint, ptInput, kBig},
                        TParam{"Since", ftDate, ptInput, QDate(2024, 2, 29)}, TParam{"Any", ftUnknown, ptInputOutput, QVariant()}};
    r.Records.PacketRecords = 50;
    r.Records.Cursor = kBig;
    QTest::newRow("records") << r;
    // The same request is reused across rows, so each row resets what the previous one set before
    // adding its own member.
    r.Records.Cursor = 0;
    r.Records.NestedField = QStringLiteral("CITYSTREETSQ");
    r.Records.MasterKey = kBig;
    QTest::newRow("records of one nested list") << r;
    r.Records.NestedField.clear();
    r.Records.MasterKey = QVariant();
    r.Records.Keys = {kBig, qint64(7)};
    QTest::newRow("records of some keys") << r;

    r = {};
    r.Id = 4;
    r.Op = TRemoteOp::Apply;
    r.Provider = QStringLiteral("PeopleEditDSP");
    r.MaxErrors = -1;
    // The master row is unmodified but carries nested inserts and deletes, so nested changes must
    // travel under a master that itself did not change.
    TDeltaRow master = Row(10, usUnmodified, {{QStringLiteral("ID"), kBig}}, {});
    master.Nested = {{QStringLiteral("PHONES"), {Row(11, usInserted, {}, {{QStringLiteral("PHONE"), QStringLiteral("+7 1")}}),
                                                 Row(12, usDeleted, {{QStringLiteral("PHONE_ID"), 3}}, {})}}};
    r.Delta = {master, Row(13, usModified, {{QStringLiteral("ID"), 2}, {QStringLiteral("NAME"), QStringLiteral("a")}},
                           {{QStringLiteral("NAME"), QStringLiteral("b")}})};
    QTest::newRow("apply with an unmodified master") << r;

    r = {};
    r.Id = 5;
    r.Op = TRemoteOp::Call;
    r.Method = QStringLiteral("CS_Create_Card");
    // Call arguments mix an int64 beyond double precision, a date, empty text, a list, null, a
    // bool and a double.
    r.Args = {kBig, 1, QDate(2030, 12, 31), QString(), QVariantList{qint64(1), qint64(2)}, QVariant(), true, 2.5};
    QTest::newRow("call") << r;

    r = {};
    r.Id = 6;
    r.Op = TRemoteOp::CloseCursor;
    r.Cursor = 99;
    QTest::newRow("closecursor") << r;

    r = {};
    // A request id beyond double precision checks that ids are carried as integers.
    r.Id = kBig;
    r.Op = TRemoteOp::Close;
    QTest::newRow("close") << r;
}

void TstRemoteProtocol::requestRoundTrip()
{
    QFETCH(TRemoteRequest, request);
    TFrameDecoder d;
    // Each request goes through the full path: encode, frame, unframe, decode.
    d.Feed(EncodeFrame(EncodeRequest(request)));
    QCborMap body;
    QCOMPARE(d.Next(body), TFrameDecoder::Frame);
    TRemoteRequest back;
    int code = 0;
    QString error;
    QVERIFY2(DecodeRequest(body, back, &code, &error), qPrintable(error));
    QCOMPARE(back.Id, request.Id);
    QCOMPARE(back.Op, request.Op);
    QCOMPARE(back.UserName, request.UserName);
    QCOMPARE(back.PasswordDigest, request.PasswordDigest);
    QCOMPARE(back.Provider, request.Provider);
    QCOMPARE(back.Records.Provider, request.Records.Provider);
    QCOMPARE(back.Records.Params.size(), request.Records.Params.size());
    for (qsizetype i = 0; i < back.Records.Params.size(); ++i) {
        QCOMPARE(back.Records.Params[i].Value, request.Records.Params[i].Value);
        // The type id is compared apart from the value, so a parameter that comes back as a
        // different numeric type fails even when its value compares equal.
        QCOMPARE(back.Records.Params[i].Value.typeId(), request.Records.Params[i].Value.typeId());
        QVERIFY(back.Records.Params[i] == request.Records.Params[i]);
    }
    QCOMPARE(back.Records.PacketRecords, request.Records.PacketRecords);
    QCOMPARE(back.Records.Cursor, request.Records.Cursor);
    QCOMPARE(back.Records.NestedField, request.Records.NestedField);
    QCOMPARE(back.Records.MasterKey, request.Records.MasterKey);
    QCOMPARE(back.Records.Keys, request.Records.Keys);
    QCOMPARE(back.MaxErrors, request.MaxErrors);
    CompareDelta(back.Delta, request.Delta);
    QCOMPARE(back.Method, request.Method);
    QCOMPARE(back.Args.size(), request.Args.size());
    for (qsizetype i = 0; i < back.Args.size(); ++i)
        QCOMPARE(back.Args[i], request.Args[i]);
    QCOMPARE(back.Cursor, request.Cursor);
}

void TstRemoteProtocol::badRequests_data()
{
    QTest::addColumn<QCborMap>("body");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<int>("code");
    const QString id = QStringLiteral("id"), op = QStringLiteral("op");
    // With no readable id the decoder leaves Id at 0. Once the id is valid (7), it stays set on
    // the failed request, so the error reply can name it.
    QTest::newRow("no id") << QCborMap{{op, "close"}} << qint64(0) << int(reBadRequest);
    QTest::newRow("id 0") << QCborMap{{id, 0}, {op, "close"}} << qint64(0) << int(reBadRequest);
    QTest::newRow("id a text") << QCborMap{{id, "7"}, {op, "close"}} << qint64(0) << int(reBadRequest);
    QTest::newRow("no op") << QCborMap{{id, 7}} << qint64(7) << int(reBadRequest);
    QTest::newRow("unknown op") << QCborMap{{id, 7}, {op, "drop table"}} << qint64(7) << int(reBadRequest);
    QTest::newRow("logon without digest") << QCborMap{{id, 7}, {op, "logon"}, {"user", "a"}} << qint64(7) << int(reBadRequest);
    QTest::newRow("params without provider") << QCborMap{{id, 7}, {op, "params"}} << qint64(7) << int(reBadRequest);
    QTest::newRow("records with empty provider") << QCborMap{{id, 7}, {op, "records"}, {"provider", ""}} << qint64(7) << int(reBadRequest);
    QTest::newRow("packet -2") << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"packet", -2}} << qint64(7) << int(reBadRequest);
    // 2^40 does not fit in an int, so the packet size is refused instead of being truncated.
    QTest::newRow("packet over int") << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"packet", qint64(1) << 40}} << qint64(7) << int(reBadRequest);
    QTest::newRow("negative cursor") << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"cursor", -1}} << qint64(7) << int(reBadRequest);
    QTest::newRow("params not an array") << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"params", 1}} << qint64(7) << int(reBadRequest);
    QTest::newRow("nested list without a key") << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"nested", "N"}} << qint64(7) << int(reBadRequest);
    QTest::newRow("nested list with a key array")
        << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"nested", "N"}, {"key", QCborArray{1, 2}}} << qint64(7) << int(reBadRequest);
    QTest::newRow("keys not an array") << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"keys", 1}} << qint64(7) << int(reBadRequest);
    // One key more than kMaxKeysPerRequest is the smallest list that must be refused.
    QTest::newRow("too many keys")
        << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"}, {"keys", QCborArray::fromVariantList(QVariantList(kMaxKeysPerRequest + 1, 1))}}
        << qint64(7) << int(reBadRequest);
    QTest::newRow("param value of a wrong type")
        << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"},
                    {"params", QCborArray{QCborMap{{"name", "N"}, {"type", int(ftInteger)}, {"value", "x"}}}}}
        << qint64(7) << int(reBadRequest);
    // Doubles where integers belong must not be cast (out of range that is undefined).
    QTest::newRow("param kind a huge double")
        << QCborMap{{id, 7}, {op, "records"}, {"provider", "P"},
                    {"params", QCborArray{QCborMap{{"name", "N"}, {"type", int(ftInteger)}, {"kind", 1e300}}}}}
        << qint64(7) << int(reBadRequest);
    // Problems inside the delta give reBadDelta, while problems elsewhere in an apply request,
    // such as maxErrors, still give reBadRequest.
    QTest::newRow("delta status a huge double")
        << QCborMap{{id, 7}, {op, "apply"}, {"provider", "P"}, {"delta", QCborArray{QCborMap{{"id", 1}, {"status", -1e300}}}}}
        << qint64(7) << int(reBadDelta);
    QTest::newRow("delta missing") << QCborMap{{id, 7}, {op, "apply"}, {"provider", "P"}} << qint64(7) << int(reBadDelta);
    QTest::newRow("delta row without status")
        << QCborMap{{id, 7}, {op, "apply"}, {"provider", "P"}, {"delta", QCborArray{QCborMap{{"id", 1}}}}} << qint64(7) << int(reBadDelta);
    QTest::newRow("delta values not a map")
        << QCborMap{{id, 7}, {op, "apply"}, {"provider", "P"}, {"delta", QCborArray{QCborMap{{"id", 1}, {"status", 1}, {"old", 3}}}}}
        << qint64(7) << int(reBadDelta);
    QTest::newRow("maxErrors a text") << QCborMap{{id, 7}, {op, "apply"}, {"provider", "P"}, {"delta", QCborArray()}, {"maxErrors", "0"}}
                                      << qint64(7) << int(reBadRequest);
    QTest::newRow("args not an array") << QCborMap{{id, 7}, {op, "call"}, {"method", "M"}, {"args", QCborMap()}} << qint64(7) << int(reBadRequest);
    QTest::newRow("closecursor without cursor") << QCborMap{{id, 7}, {op, "closecursor"}} << qint64(7) << int(reBadRequest);
}

void TstRemoteProtocol::badRequests()
{
    QFETCH(QCborMap, body);
    QFETCH(qint64, id);
    QFETCH(int, code);
    TRemoteRequest r;
    // Id is preset to a value no row expects, to prove that DecodeRequest writes the id even when
    // decoding fails.
    r.Id = 12345;
    int gotCode = 0;
    QString error;
    QVERIFY(!DecodeRequest(body, r, &gotCode, &error));
    QCOMPARE(r.Id, id);
    QCOMPARE(gotCode, code);
    QVERIFY(!error.isEmpty());
}

void TstRemoteProtocol::replyRoundTrips()
{
    // Frames and unframes a reply map so that each reply is checked after the same wire path as
    // requests. The decoder status is ignored here.
    auto through = [](const QCborMap &m) {
        TFrameDecoder d;
        d.Feed(EncodeFrame(m));
        QCborMap body;
        d.Next(body);
        return body;
    };
    TReplyHeader h;
    QString error;

    QVERIFY(DecodeReplyHeader(through(EncodeErrorReply(9, reBadArguments, QStringLiteral("argument 1"))), h, &error));
    QCOMPARE(h.Id, 9);
    QVERIFY(!h.Ok);
    QCOMPARE(h.Code, int(reBadArguments));
    QCOMPARE(h.Error, QStringLiteral("argument 1"));

    QVERIFY(DecodeReplyHeader(through(EncodeOkReply(10)), h, &error));
    QVERIFY(h.Ok);
    QCOMPARE(h.Id, 10);

    const TLogonInfo info{kBig, QStringLiteral("alice"), QStringLiteral("Алиса"), 3};
    TLogonInfo infoBack;
    QVERIFY(DecodeLogonReply(through(EncodeLogonReply(1, info)), infoBack, &error));
    QVERIFY(infoBack == info);

    // The date-time carries 5 milliseconds, so the round trip must keep sub-second precision.
    const TParamList params{TParam{"GroupType", ftInteger, ptInput, 2}, TParam{"At", ftDateTime, ptOutput, QDateTime(QDate(2024, 3, 31), QTime(2, 30, 0, 5))}};
    TParamList paramsBack;
    QVERIFY(DecodeParamsReply(through(EncodeParamsReply(2, params)), paramsBack, &error));
    QVERIFY(paramsBack == params);

    TRecordsReply records;
    records.Fields = ItemFields();
    TFieldDef nested{"PHONES", ftDataSet};
    nested.Children = {TFieldDef{"PHONE", ftString, 20}};
    // A nested dataset with child fields and one with none both have to survive encoding the field
    // definitions.
    records.Fields << nested << TFieldDef{"EMPTY", ftDataSet}; // a nested dataset without fields
    // Rows are pre-encoded CBOR: one row holding an int64 beyond double precision, text, null, one
    // nested row and an empty nested list.
    records.Rows = QCborValue(QCborArray{QCborArray{kBig, "a", QCborValue::Null, QCborArray{QCborArray{"+7"}}, QCborArray()}}).toCbor();
    records.Count = 1;
    records.More = true;
    records.Cursor = 77;
    TRecordsReply recordsBack;
    QVERIFY(DecodeRecordsReply(through(EncodeRecordsReply(3, records)), recordsBack, &error));
    // Field definitions are compared through their encoded form, which covers nested children in
    // one comparison.
    QCOMPARE(EncodeFieldDefs(recordsBack.Fields), EncodeFieldDefs(records.Fields));
    QCOMPARE(recordsBack.Rows, records.Rows);
    QCOMPARE(recordsBack.Count, 1);
    QVERIFY(recordsBack.More);
    QCOMPARE(recordsBack.Cursor, 77);
    // Rows are the embedded-CBOR tag over a byte string.
    QCOMPARE(EncodeRecordsReply(3, records).value(QStringLiteral("rows")).tag(), QCborTag(24));

    TApplyReply apply;
    apply.ErrorCount = 2;
    apply.Errors = {TReconcileError{5, usModified, QStringLiteral("changed by another user"), QCborMap{{QStringLiteral("NAME"), "x"}}},
                    TReconcileError{6, usDeleted, QStringLiteral("gone"), {}}};
    TApplyReply applyBack;
    QVERIFY(DecodeApplyReply(through(EncodeApplyReply(4, apply)), applyBack, &error));
    QCOMPARE(applyBack.Committed, false);
    QCOMPARE(applyBack.ErrorCount, 2);
    QCOMPARE(applyBack.Errors.size(), 2);
    QCOMPARE(applyBack.Errors[0].RowId, 5);
    QCOMPARE(applyBack.Errors[0].Status, usModified);
    QCOMPARE(applyBack.Errors[0].Message, apply.Errors[0].Message);
    QCOMPARE(applyBack.Errors[0].CurrentValues, apply.Errors[0].CurrentValues);
    QCOMPARE(applyBack.Errors[1].Status, usDeleted);

    const QVariantList args{kBig, QStringLiteral("out"), QVariant(), QDate(2024, 1, 31)};
    QVariant result;
    QVariantList argsBack;
    // The result kBig + 1 must come back exactly, together with the out arguments in order and
    // with their types.
    QVERIFY(DecodeCallReply(through(EncodeCallReply(5, kBig + 1, args)), result, argsBack, &error));
    QCOMPARE(result, QVariant(kBig + 1));
    QCOMPARE(argsBack, args);
}

void TstRemoteProtocol::malformedReplies()
{
    TReplyHeader h;
    QString error;
    // A reply without an id is refused even though it is marked ok.
    QVERIFY(!DecodeReplyHeader(QCborMap{{QStringLiteral("ok"), true}}, h, &error));
    QVERIFY(!DecodeReplyHeader(QCborMap{{QStringLiteral("id"), 1}, {QStringLiteral("ok"), false}}, h, &error)); // no code
    TRecordsReply r;
    // Rows given as text instead of a byte string make the records reply invalid.
    QVERIFY(!DecodeRecordsReply(QCborMap{{QStringLiteral("fields"), QCborArray()}, {QStringLiteral("rows"), "text"},
                                         {QStringLiteral("count"), 0}, {QStringLiteral("more"), false}},
                                r, &error));
    // A size that is not an integer is no size.
    QVERIFY(DecodeRecordsReply(QCborMap{{QStringLiteral("fields"), QCborArray{QCborMap{{"name", "A"}, {"type", int(ftString)}, {"size", 1e300}}}},
                                        {QStringLiteral("rows"), QByteArray("\x80", 1)}, {QStringLiteral("count"), 0},
                                        {QStringLiteral("more"), false}},
                               r, &error));
    // The reply is still accepted, and the field size of 1e300 reads as 0.
    QCOMPARE(r.Fields.value(0).Size, 0);
    QVariant result;
    QVariantList args;
    QVERIFY(!DecodeCallReply(QCborMap{{QStringLiteral("result"), 1}}, result, args, &error));
    TApplyReply a;
    // One error entry with status 9 is enough to make the decoder refuse the whole apply reply.
    QVERIFY(!DecodeApplyReply(QCborMap{{QStringLiteral("committed"), true}, {QStringLiteral("errorCount"), 0},
                                       {QStringLiteral("errors"), QCborArray{QCborMap{{QStringLiteral("id"), 1}, {QStringLiteral("status"), 9}}}}},
                              a, &error));
}

void TstRemoteProtocol::variantsKeepTypesAndPrecision()
{
    const QDateTime at(QDate(2024, 12, 31), QTime(23, 59, 59, 999));
    const QVariantList values{kBig, -kBig, std::numeric_limits<qint64>::max(), 0.1, true, QStringLiteral("ё"),
                              QByteArray("\x00\xff", 2), QDate(1900, 1, 1), QTime(0, 0, 0, 1), at, QVariant(),
                              QVariantList{QVariantList{kBig}}};
    for (const QVariant &v : values) {
        // Each value is encoded, serialised to bytes, parsed and decoded. The cases include int64
        // max, a byte array with a zero byte, dates, null and a nested list, and both the value
        // and the type must come back.
        const QVariant back = DecodeVariant(QCborValue::fromCbor(EncodeVariant(v).toCbor()));
        QCOMPARE(back, v);
        QCOMPARE(back.typeId(), v.typeId());
    }
}

void TstRemoteProtocol::checkArguments_data()
{
    QTest::addColumn<QList<TArgDecl>>("decls");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QVariantList>("converted");
    const QDate day(2024, 5, 6);
    const QDateTime midnight(day, QTime(0, 0));
    // Reading the "all kinds" row pairwise: qint64(-5) becomes int -5, qint64(3) becomes double
    // 3.0, a midnight QDateTime becomes a QDate for a Date argument, and a QDate becomes a
    // midnight QDateTime for a DateTime argument.
    QTest::newRow("all kinds") << QList<TArgDecl>{ArgIn(TArgKind::Int), ArgIn(TArgKind::Int64), ArgIn(TArgKind::Bool),
                                                  ArgIn(TArgKind::Double), ArgIn(TArgKind::String), ArgIn(TArgKind::Date),
                                                  ArgIn(TArgKind::DateTime), ArgIn(TArgKind::Variant), ArgIn(TArgKind::Array)}
                               << QVariantList{qint64(-5), kBig, false, qint64(3), QStringLiteral("s"), midnight, day,
                                               QStringLiteral("v"), QVariantList{1}}
                               << true
                               << QVariantList{-5, kBig, false, 3.0, QStringLiteral("s"), day, midnight, QStringLiteral("v"),
                                               QVariantList{1}};
    // Null is accepted for an in/out argument, for a Variant argument and for an Int input
    // declared with true. The "null for in int" row shows that a plain Int input refuses null.
    QTest::newRow("null in/out and variant") << QList<TArgDecl>{ArgInOut(TArgKind::String), ArgIn(TArgKind::Variant), ArgIn(TArgKind::Int, true)}
                                             << QVariantList{QVariant(), QVariant(), QVariant()} << true
                                             << QVariantList{QVariant(), QVariant(), QVariant()};
    QTest::newRow("too few") << QList<TArgDecl>{ArgIn(TArgKind::Int)} << QVariantList{} << false << QVariantList{};
    QTest::newRow("too many") << QList<TArgDecl>{} << QVariantList{1} << false << QVariantList{};
    // kBig needs more than 32 bits, so it cannot be narrowed to Int.
    QTest::newRow("int over 32 bits") << QList<TArgDecl>{ArgIn(TArgKind::Int)} << QVariantList{kBig} << false << QVariantList{};
    QTest::newRow("text for int64") << QList<TArgDecl>{ArgIn(TArgKind::Int64)} << QVariantList{QStringLiteral("12")} << false << QVariantList{};
    QTest::newRow("int for bool") << QList<TArgDecl>{ArgIn(TArgKind::Bool)} << QVariantList{1} << false << QVariantList{};
    QTest::newRow("null for in int") << QList<TArgDecl>{ArgIn(TArgKind::Int)} << QVariantList{QVariant()} << false << QVariantList{};
    QTest::newRow("invalid date") << QList<TArgDecl>{ArgIn(TArgKind::Date)} << QVariantList{QDate()} << false << QVariantList{};
    QTest::newRow("text for array") << QList<TArgDecl>{ArgIn(TArgKind::Array)} << QVariantList{QStringLiteral("a")} << false << QVariantList{};
    QTest::newRow("wrong in/out type") << QList<TArgDecl>{ArgInOut(TArgKind::Double)} << QVariantList{true} << false << QVariantList{};
}

void TstRemoteProtocol::checkArguments()
{
    QFETCH(QList<TArgDecl>, decls);
    QFETCH(QVariantList, args);
    QFETCH(bool, ok);
    QFETCH(QVariantList, converted);
    const QVariantList before = args;
    QString error;
    QCOMPARE(CheckArguments(decls, args, &error), ok);
    // On success the arguments are converted in place and each must have the exact expected type.
    // On failure the list must be left untouched, with no partial conversion.
    if (ok) {
        QCOMPARE(args, converted);
        for (qsizetype i = 0; i < args.size(); ++i)
            QCOMPARE(args[i].typeId(), converted[i].typeId());
    } else {
        QCOMPARE(args, before);
        QVERIFY(!error.isEmpty());
    }
}

void TstRemoteProtocol::localServerSpeaksTheProtocol()
{
    TProviderRegistry registry;
    TTestState state;
    SetUpRegistry(registry, state);
    {
        // The inner scope ends the server, so the session end hook can be counted after it.
        TLocalAppServer local(registry);
        QVariantList none;
        // The version call answers before log-on, while the provider read just below is refused
        // with reNotLoggedOn.
        QCOMPARE(local.Call(QStringLiteral("version"), none), QVariant(qint64(504004)));
        try {
            local.GetParams(QStringLiteral("ItemsDSP"));
            QFAIL("read before log-on");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reNotLoggedOn));
        }
        QCOMPARE(local.LogOn(QString::fromLatin1(kUser), QString::fromLatin1(kDigest)).UserId, 7);
        QCOMPARE(local.GetParams(QStringLiteral("ItemsDSP")).size(), 1);
        // A packet of 4 rows from cursor 0 returns rows 1 to 4 and sets More, leaving a server
        // cursor open for the next read.
        TRecordsRequest q{QStringLiteral("ItemsDSP"), {}, 4, 0};
        const TRecordsReply first = local.GetRecords(q);
        QCOMPARE(RowIds(first), QList<qint64>({1, 2, 3, 4}));
        QVERIFY(first.More);
        // Closing the cursor must reach the items provider exactly once.
        local.CloseCursor(first.Cursor);
        QCOMPARE(state.Items->ClosedCursors.load(), 1);
        QCOMPARE(state.SessionsStarted.load(), 1);
    }
    QCOMPARE(state.SessionsEnded.load(), 1);
}

void TstRemoteProtocol::localServerRefusesOversizeAndGoesOn()
{
    TProviderRegistry registry;
    TTestState state;
    SetUpRegistry(registry, state);
    TLocalAppServer local(registry);
    // With a 200-byte limit, the 300-character string in the arguments makes the request frame too
    // large.
    local.SetMaxFrameSize(200);
    QVariantList args{QVariantList(QVariantList() << QString(300, 'x')), 1, true, 1.0, QString()};
    try {
        local.Call(QStringLiteral("Sum"), args);
        QFAIL("an oversize request went through");
    } catch (const ERemoteError &e) {
        QCOMPARE(e.Code(), int(reTooLarge));
    }
    QVariantList none;
    // After refusing the oversize request, the server still answers the next call.
    QCOMPARE(local.Call(QStringLiteral("Version"), none).toInt(), 504004);
}

void TstRemoteProtocol::localServerAnswersFailedSessionStart()
{
    TProviderRegistry registry;
    TTestState state;
    SetUpRegistry(registry, state);
    // The registry's session start is made to fail, so the very first call must surface that
    // failure.
    state.FailSessionStart = true;
    TLocalAppServer local(registry);
    QVariantList none;
    try {
        local.Call(QStringLiteral("Version"), none);
        QFAIL("a session that did not start answered");
    } catch (const ERemoteError &e) {
        QCOMPARE(e.Code(), int(reServer));
        // The error message carries the text of the session-start failure through to the client.
        QVERIFY2(e.Message().contains(QLatin1String("database is down")), e.what());
    }
    QVERIFY(local.Closed());
    QCOMPARE(state.SessionsEnded.load(), 0); // its end hook does not run for a start that failed
}

// This test needs no widgets, so the GUI-less test main is used.
QTEST_GUILESS_MAIN(TstRemoteProtocol)
#include "tst_remoteprotocol.moc"
