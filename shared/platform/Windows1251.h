#pragma once
// Windows-1251 text, the code page of the configuration and exchange files.

#include <QByteArray>
#include <QString>

namespace Platform {

QString DecodeWindows1251(const QByteArray &bytes);

// Characters the code page lacks become XML character references when
// xmlCharRefs is set (the file then still reads back intact), otherwise '?'.
QByteArray EncodeWindows1251(const QString &text, bool xmlCharRefs);

// True when every character of the text has a Windows-1251 code.
bool FitsWindows1251(const QString &text);

} // namespace Platform
