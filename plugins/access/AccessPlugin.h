#pragma once
// What the access-control samples share: length-prefixed texts of 256 bytes
// (first byte the length, then up to 255 bytes of UTF-8).

#include <QByteArray>
#include <QString>

#include <cstring>

#define ACCESS_EXPORT extern "C" __attribute__((visibility("default")))

inline void PutShortText(unsigned char *buffer, const QString &text)
{
    QByteArray bytes = text.toUtf8().left(255);
    buffer[0] = static_cast<unsigned char>(bytes.size());
    std::memcpy(buffer + 1, bytes.constData(), size_t(bytes.size()));
}

inline QString GetShortText(const unsigned char *buffer)
{
    return buffer ? QString::fromUtf8(reinterpret_cast<const char *>(buffer + 1), buffer[0]) : QString();
}
