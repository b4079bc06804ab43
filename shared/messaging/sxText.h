#pragma once
// Fills the system's printf-style message texts ("%s", "%d", "%x") after they
// have passed the translator, so a translated text keeps its placeholders.

#include "Localization.h"

#include <QString>

#include <initializer_list>

namespace sxText {

inline QString Format(const char *text, std::initializer_list<QString> args)
{
    const QString pattern = TranslateText(text);
    QString out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('%') && i + 1 < pattern.size()) {
            const QChar kind = pattern.at(i + 1);
            if (kind == QLatin1Char('%')) {
                out += c;
                ++i;
                continue;
            }
            if (kind == QLatin1Char('s') || kind == QLatin1Char('d') || kind == QLatin1Char('x')) {
                if (next != args.end())
                    out += *next++;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace sxText
