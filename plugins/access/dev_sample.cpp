// A sample controller driver of the access-control server: its description,
// the interface language and its settings dialog.

#include "AccessPlugin.h"
#include "AccessSampleDialog.h"

namespace {
// The name from the last LANG_SwitchToLang; while it is empty the description has no language
// suffix.
QString g_language;
}

ACCESS_EXPORT void DEV_Description(unsigned char *buffer)
{
    PutShortText(buffer, g_language.isEmpty()
                             ? QStringLiteral("Sample passage controller (serial line)")
                             : QStringLiteral("Sample passage controller (serial line), ") + g_language);
}

ACCESS_EXPORT void LANG_SwitchToLang(const char *name, int number)
{
    // A zero number clears the language; any other keeps name, so the description becomes "...,
    // <name>".
    g_language = number ? QString::fromUtf8(name) : QString();
}

ACCESS_EXPORT void DEV_ConfigureLibrary(void *, unsigned char *configFolder)
{
    // The folder comes as a length-prefixed text, and the file name is appended with no separator
    // added.
    ShowSampleSettings(QStringLiteral("Sample passage controller"),
                       GetShortText(configFolder) + QStringLiteral("dev_sample.ini"),
                       {QStringLiteral("Port"), QStringLiteral("Speed"), QStringLiteral("Address")});
}
