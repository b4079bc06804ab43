#pragma once
// Section "Configurator": the settings tool's own choices.

#include <QString>

struct TConfiguratorSettings
{
    int Language_ID = 0; // interface language; 0 = none chosen

    bool operator==(const TConfiguratorSettings &) const = default;
};

namespace cfg_Configurator {

extern TConfiguratorSettings ConfiguratorSettings;

// False with a text in *error when the file cannot be read or holds values that
// do not convert; everything that could be read is still applied.
bool LoadConfig(const QString &fileName, QString *error = nullptr);
bool SaveConfig(const QString &fileName, QString *error = nullptr);

} // namespace cfg_Configurator
