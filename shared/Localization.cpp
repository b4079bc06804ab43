#include "Localization.h"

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
