#pragma once
// The samples' settings dialog: a few values kept in an ini file of the
// library's own in the installation's Config folder.

#include <QString>
#include <QStringList>

// keys: the value names; shows them with their stored values and writes
// them back on "OK". Returns true on "OK".
bool ShowSampleSettings(const QString &title, const QString &iniFile, const QStringList &keys);
