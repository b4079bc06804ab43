/*
 * Loads and saves the single Language_ID value, kept under Configurator/View of the XML
 * configuration file, between that file and the global ConfiguratorSettings using the XmlConfig
 * helpers.
 */
#include "cfg_Configurator.h"

#include "XmlConfig.h"

using namespace XmlConfig;

namespace cfg_Configurator {

TConfiguratorSettings ConfiguratorSettings;

namespace {
const QString kSection = QStringLiteral("Configurator");
const QString kView = QStringLiteral("View");
}

bool LoadConfig(const QString &fileName, QString *error)
{
    return ReadConfig(
        fileName,
        [](const QDomElement &root, TConfigReader &r) {
            const QDomElement view = FindChild(FindChild(root, kSection), kView);
            r.Int(view, QStringLiteral("Language_ID"), ConfiguratorSettings.Language_ID);
        },
        error);
}

bool SaveConfig(const QString &fileName, QString *error)
{
    // Saving works from a copy of the global, which the update lambda captures by reference and
    // writes out.
    const TConfiguratorSettings s = ConfiguratorSettings;
    return UpdateDocument(
        fileName,
        [&s](QDomElement &root, QString *) {
            QDomElement view = FindOrAddChild(FindOrAddChild(root, kSection), kView);
            SetInt(view, QStringLiteral("Language_ID"), s.Language_ID);
            return true;
        },
        error);
}

} // namespace cfg_Configurator
