// Bytes from a users-server peer: the client's reading of an answer (status
// line, headers, body, as the read loop feeds them), the sealed-body records,
// and the server's request parser with requests following one another. The
// first byte picks the reader, the second the piece size the stream arrives in.

#include "FuzzCheck.h"
#include "sxProtocol.h"
#include "sxResponseMessage.h"
#include "sxTCPClient.h"

#include <cstdint>
#include <exception>

namespace {

void ReadAnswer(const QByteArray &stream, int piece)
{
    TsxResponseMessage response;
    TsxAnswerReader reader(response);
    TsxAnswerReader::TResult result = TsxAnswerReader::arNeedMore;
    try {
        for (qsizetype at = 0; at < stream.size() && result == TsxAnswerReader::arNeedMore; at += piece)
            result = reader.Feed(stream.mid(at, piece));
    } catch (const std::exception &) {
        return; // conversion errors reach the caller of the request
    }
    FUZZ_CHECK(response.ContentLength() >= 0 && response.ContentLength() <= sxProtocol::kMaxBody);
    FUZZ_CHECK(response.Body().size() <= response.ContentLength());
    if (result == TsxAnswerReader::arComplete) {
        FUZZ_CHECK(response.State() == TsxResponseMessage::psComplete);
        FUZZ_CHECK(response.StatusCode() == 200 || (response.StatusCode() >= 400 && response.StatusCode() <= 409));
        FUZZ_CHECK(response.Body().size() == response.ContentLength());
    }
}

void Unpack(const QByteArray &body)
{
    QByteArray data, token, padding;
    QString error;
    if (sxProtocol::UnpackSealed(body, data, token, padding, &error)) {
        FUZZ_CHECK(15 + data.size() + token.size() + padding.size() <= body.size());
        FUZZ_CHECK(sxProtocol::PackSealed(data, token, padding).size() <= body.size());
    } else {
        FUZZ_CHECK(!error.isEmpty());
        FUZZ_CHECK(data.isEmpty() && token.isEmpty() && padding.isEmpty());
    }
}

void ParseRequests(const QByteArray &stream, int piece)
{
    sxProtocol::TRequestParser parser;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        sxProtocol::TRequestParser::TResult r = parser.Feed(stream.mid(at, piece));
        // Every complete request in what has arrived, as a server answers them.
        while (r == sxProtocol::TRequestParser::rpComplete) {
            FUZZ_CHECK(parser.MessageID() > 0);
            FUZZ_CHECK(parser.Body().size() <= sxProtocol::kMaxBody);
            parser.Reset();
            r = parser.Feed(QByteArray());
        }
        if (r == sxProtocol::TRequestParser::rpError) {
            const int s = parser.ErrorStatus();
            FUZZ_CHECK(s == 400 || s == 401 || s == 402 || s == 405);
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int piece = 1 + data[1] % 130;
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    switch (data[0] % 3) {
    case 0: ReadAnswer(stream, piece); break;
    case 1: Unpack(stream); break;
    default: ParseRequests(stream, piece); break;
    }
    return 0;
}
