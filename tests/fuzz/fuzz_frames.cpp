// Bytes from a peer: cut into frames, answered by the server's dispatch, and
// every answer must be a well-formed reply. The first byte sets the piece
// size the stream arrives in, the second the frame limit.

#include "FuzzRegistry.h"

#include <cstdint>

namespace {

// Only the header is needed for an error reply, whose code must lie between reServer and
// reConnection. A successful reply is told apart by the first of these keys it holds. A body with
// none of them passes on its header alone.
void CheckReply(const QCborMap &body)
{
    TReplyHeader h;
    QString why;
    FUZZ_CHECK(DecodeReplyHeader(body, h, &why));
    if (!h.Ok) {
        FUZZ_CHECK(h.Code >= reServer && h.Code <= reConnection);
        return;
    }
    const auto has = [&](const char *key) { return body.contains(QLatin1String(key)); };
    if (has("fields")) {
        TRecordsReply r;
        FUZZ_CHECK(DecodeRecordsReply(body, r, &why));
    } else if (has("committed")) {
        TApplyReply r;
        FUZZ_CHECK(DecodeApplyReply(body, r, &why));
    } else if (has("args")) {
        QVariant result;
        QVariantList args;
        FUZZ_CHECK(DecodeCallReply(body, result, args, &why));
    } else if (has("userId")) {
        TLogonInfo info;
        FUZZ_CHECK(DecodeLogonReply(body, info, &why));
    } else if (has("params")) {
        TParamList params;
        FUZZ_CHECK(DecodeParamsReply(body, params, &why));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Pieces run from 1 to 97 bytes; for example, a first byte of 200 gives 1 + 200 % 97 = 7.
    const int piece = 1 + data[0] % 97;
    static const qint64 kLimits[] = {16, 300, 4096, kMaxFrameSize};
    // The server decoder's limit is one of four values, chosen by the second byte; the client
    // decoder keeps its default.
    TFrameDecoder server(kLimits[data[1] % 4]);
    TFrameDecoder client;
    TProviderRegistry &registry = FuzzRegistry();
    TSession session(1, QStringLiteral("fuzz"));
    registry.BeginSession(session);

    const QByteArray stream(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    bool closed = false;
    // Once the server reports the session closed, the rest of the stream is never sent.
    for (qsizetype at = 0; at < stream.size() && !closed; at += piece) {
        // Whatever the server answers to this piece is fed to the client decoder, which then takes
        // out each whole reply.
        client.Feed(registry.HandleBytes(session, server, stream.mid(at, piece), &closed));
        for (;;) {
            QCborMap body;
            const TFrameDecoder::TStatus status = client.Next(body);
            if (status == TFrameDecoder::NeedMore)
                break;
            // A decoder status other than Frame or NeedMore fails the run.
            FUZZ_CHECK(status == TFrameDecoder::Frame);
            CheckReply(body);
        }
    }
    // Every answer must end on a frame boundary, so no half reply may be left over.
    FUZZ_CHECK(!client.HasPartialFrame());
    registry.EndSession(session);
    return 0;
}
