/*
 * Keeps the transport server's Log_Level in the global TransportSettings and moves it to and from
 * the Transport element of the XML configuration file with the XmlConfig helpers.
 */
#include "cfg_Transport.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_Transport {

TTransportSettings TransportSettings;

namespace {
const QString kSection = QStringLiteral("Transport");
}

bool LoadConfig(const QString &fileName, QString *error)
{
    return ReadConfig(
        fileName,
        [](const QDomElement &root, TConfigReader &r) {
            r.Int(FindChild(root, kSection), QStringLiteral("Log_Level"), TransportSettings.Log_Level);
        },
        error);
}

bool SaveConfig(const QString &fileName, QString *error)
{
    // Saving works from a copy of the global, and the callback always reports success to
    // UpdateDocument.
    const TTransportSettings s = TransportSettings;
    return UpdateDocument(
        fileName,
        [&s](QDomElement &root, QString *) {
            SetInt(FindOrAddChild(root, kSection), QStringLiteral("Log_Level"), s.Log_Level);
            return true;
        },
        error);
}

} // namespace cfg_Transport
