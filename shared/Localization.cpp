/*
 * Keeps one translator for the whole process in an atomic pointer that TranslateText reads; with
 * none installed, every text passes unchanged. FillMarks fills printf-style marks by plain text
 * replacement.
 */
#include "Localization.h"

#include <algorithm>

#include <atomic>

namespace {
std::atomic<TTextTranslator> g_translator{nullptr};
}

void SetTextTranslator(TTextTranslator translator)
{
    g_translator.store(translator);
}

QString TranslateText(const QString &text)
{
    const TTextTranslator t = g_translator.load();
    if (!t || text.isEmpty())
        return text;
    return t(text);
}

QString FillMarks(QString text, const QStringList &values)
{
    qsizetype from = 0;
    for (const QString &v : values) {
        // After what was put in: a value holding "%s" stays as it is.
        const qsizetype s = text.indexOf(QLatin1String("%s"), from), d = text.indexOf(QLatin1String("%d"), from);
        // The earlier mark wins. For example, "%d of %s" with "3" and "7" puts 3 at 0, searches
        // again from 1, and gives "3 of 7". Surplus values are ignored and unfilled marks stay.
        const qsizetype at = s < 0 ? d : (d < 0 ? s : std::min(s, d));
        if (at < 0)
            break;
        text.replace(at, 2, v);
        from = at + v.size();
    }
    return text;
}
