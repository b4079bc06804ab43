#pragma once
// The wire protocol between a client (editor, tools) and an application
// server: frames of a 4-byte big-endian length and one CBOR map, requests
// {"id", "op", ...} and replies {"id", "ok", ...}. docs/protocol.md describes
// every member; this unit turns them into the records of RemoteTypes.h.

#include "RemoteTypes.h"

#include <QByteArray>
#include <QCborMap>
#include <QString>
#include <QVariant>

// Port of the application server when none is given (connection kind 1).
constexpr quint16 kDefaultAppServerPort = 211;

// Largest frame body either side accepts. Records replies are the big ones;
// clients fetch in packets well below this.
constexpr qint64 kMaxFrameSize = 64LL * 1024 * 1024;
// The length prefix is 32 bits, so no limit can go above this.
constexpr qint64 kFrameSizeCeiling = 0xFFFFFFFFLL;

enum class TRemoteOp { Logon, Params, Records, Apply, Call, CloseCursor, Close };

QString RemoteOpName(TRemoteOp op);
bool RemoteOpFromName(const QString &name, TRemoteOp &op);

// What a successful log-on answers.
struct TLogonInfo
{
    qint64 UserId = 0;
    QString UserName;
    QString FullName;
    qint64 Flags = 0; // the server's own bits (administrator, ...)

    bool operator==(const TLogonInfo &) const = default;
};

// A decoded request; only the members of its op are filled.
struct TRemoteRequest
{
    qint64 Id = 0;
    TRemoteOp Op = TRemoteOp::Close;
    QString UserName;       // logon
    QString PasswordDigest; // logon: opaque to the protocol, never logged
    QString Provider;       // params, apply (records: Records.Provider)
    TRecordsRequest Records; // records
    QList<TDeltaRow> Delta; // apply
    int MaxErrors = 0;      // apply: -1 no limit
    QString Method;         // call
    QVariantList Args;      // call
    qint64 Cursor = 0;      // closecursor
};

// Frames

// The frame of one body: length prefix and the body's CBOR.
QByteArray EncodeFrame(const QCborMap &body);

// Cuts a byte stream into frames. Feed bytes as they come, then take events
// with Next until it answers NeedMore. Errors never lose the stream's place:
// a bad body is dropped whole, and the bytes of an oversize frame are skipped
// as they arrive, so the next frame is read normally.
class TFrameDecoder
{
public:
    enum TStatus { NeedMore, Frame, TooLarge, BadFrame };

    explicit TFrameDecoder(qint64 maxFrameSize = kMaxFrameSize);

    void Feed(const char *data, qsizetype size);
    void Feed(const QByteArray &data) { Feed(data.constData(), data.size()); }

    // Frame: body holds the map. TooLarge, BadFrame: error holds why.
    TStatus Next(QCborMap &body, QString *error = nullptr);

    // Bytes of an unfinished frame are waiting; if the stream ends now the
    // frame is truncated. A skipped oversize frame counts too.
    bool HasPartialFrame() const;
    qint64 MaxFrameSize() const { return m_max; }
    void SetMaxFrameSize(qint64 size);

private:
    QByteArray m_buf;
    qsizetype m_pos = 0;
    qint64 m_skip = 0; // bytes of an oversize frame still to drop
    qint64 m_max;
};

// Requests. Ids are chosen by the client, increase, and are never 0.

QCborMap EncodeLogonRequest(qint64 id, const QString &userName, const QString &passwordDigest);
QCborMap EncodeParamsRequest(qint64 id, const QString &provider);
QCborMap EncodeRecordsRequest(qint64 id, const TRecordsRequest &request);
QCborMap EncodeApplyRequest(qint64 id, const QString &provider, const QList<TDeltaRow> &delta, int maxErrors);
QCborMap EncodeCallRequest(qint64 id, const QString &method, const QVariantList &args);
QCborMap EncodeCloseCursorRequest(qint64 id, qint64 cursor);
QCborMap EncodeCloseRequest(qint64 id);
QCborMap EncodeRequest(const TRemoteRequest &request);

// False with an error code (reBadRequest, reBadDelta) and a text when the map
// is not a valid request; request.Id is set whenever the id could be read,
// else it is 0.
bool DecodeRequest(const QCborMap &body, TRemoteRequest &request, int *code, QString *error);

// Replies. Id 0 answers a frame whose request could not be identified.

QCborMap EncodeErrorReply(qint64 id, int code, const QString &text);
QCborMap EncodeOkReply(qint64 id); // close, closecursor
QCborMap EncodeLogonReply(qint64 id, const TLogonInfo &info);
QCborMap EncodeParamsReply(qint64 id, const TParamList &params);
QCborMap EncodeRecordsReply(qint64 id, const TRecordsReply &reply);
QCborMap EncodeApplyReply(qint64 id, const TApplyReply &reply);
QCborMap EncodeCallReply(qint64 id, const QVariant &result, const QVariantList &args);

struct TReplyHeader
{
    qint64 Id = 0;
    bool Ok = false;
    int Code = 0;  // when not Ok
    QString Error; // when not Ok
};
// False when the map lacks a valid id or ok (or, for an error, its code).
bool DecodeReplyHeader(const QCborMap &body, TReplyHeader &header, QString *error);

// The bodies of successful replies; false with a text when malformed.
bool DecodeLogonReply(const QCborMap &body, TLogonInfo &info, QString *error);
bool DecodeParamsReply(const QCborMap &body, TParamList &params, QString *error);
bool DecodeRecordsReply(const QCborMap &body, TRecordsReply &reply, QString *error);
bool DecodeApplyReply(const QCborMap &body, TApplyReply &reply, QString *error);
bool DecodeCallReply(const QCborMap &body, QVariant &result, QVariantList &args, QString *error);
