// A sample authorization module of the access-control server: its
// description and its settings dialog.

#include "AccessPlugin.h"
#include "AccessSampleDialog.h"

ACCESS_EXPORT void SAM_Description(unsigned char *buffer)
{
    PutShortText(buffer, QStringLiteral("Sample authorization by card list"));
}

ACCESS_EXPORT void SAM_ShowConfigDialog(void *, unsigned char *configFolder)
{
    ShowSampleSettings(QStringLiteral("Sample authorization module"),
                       GetShortText(configFolder) + QStringLiteral("sam_sample.ini"),
                       {QStringLiteral("Card_List_File"), QStringLiteral("Refresh_Minutes")});
}
