#pragma once
// The LZW coder of stored operation descriptions: 9- to 12-bit codes packed
// least significant bit first, 256 ends the data, 257 widens the codes by one
// bit, 258 restarts the dictionary, 259 is the first free code. The server
// reads the same stream, so the layout is fixed.

#include <QByteArray>
#include <QString>

namespace Lz {

constexpr int kEndCode = 256;
constexpr int kWidenCode = 257;
constexpr int kClearCode = 258;
constexpr int kFirstFree = 259;
constexpr int kMaxCode = 4095;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

// Any bytes, empty included. A code that does not fit the current width gets
// as many widening codes as it needs.
QByteArray Compress(const QByteArray &input);

struct TDecodeResult
{
    QByteArray Data;       // what was decoded up to the end code, a refusal or the end of the input
    bool Complete = false; // the end code was met
    QString Error;         // why the stream was refused (empty when it was not)
};

// Decodes a stream of Compress (also one that widens once per code). Refused:
// a code beyond the next free one, a first code that is not a literal,
// widening past 12 bits. Input ending in the middle leaves Complete false.
TDecodeResult Decompress(const QByteArray &stream);

} // namespace Lz
