#pragma once
// Section "Transport": the transport server's own settings (its schedules
// live in a file of their own).

#include <QString>

struct TTransportSettings
{
    int Log_Level = 1; // 1 to 100

    bool operator==(const TTransportSettings &) const = default;
};

namespace cfg_Transport {

extern TTransportSettings TransportSettings;

// False with a text in *error when the file cannot be read or holds values that
// do not convert; everything that could be read is still applied.
bool LoadConfig(const QString &fileName, QString *error = nullptr);
bool SaveConfig(const QString &fileName, QString *error = nullptr);

} // namespace cfg_Transport
