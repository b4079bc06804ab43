/*
 * Reads and writes one library's settings as the attributes of an element under a category element
 * of an XML configuration file, using the XmlConfig load, lookup and update helpers. Writing
 * creates the category and element when they are absent and changes only the given attributes.
 */
#include "IodLibrary.h"

#include "XmlConfig.h"

#include <QDomNamedNodeMap>

bool IodReadSettings(const QString &configFile, const QString &category, const QString &element,
                     QHash<QString, QString> &values, QString &error)
{
    QDomDocument doc;
    // Only a Failed load counts as an error. Values already in the hash stay, and attributes with
    // the same name replace them.
    if (XmlConfig::LoadDocument(configFile, doc, &error) == XmlConfig::TLoadResult::Failed)
        return false;
    const QDomElement e = XmlConfig::FindChild(XmlConfig::FindChild(doc.documentElement(), category), element);
    const QDomNamedNodeMap attributes = e.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr a = attributes.item(i).toAttr();
        values.insert(a.name(), a.value());
    }
    return true;
}

bool IodWriteSettings(const QString &configFile, const QString &category, const QString &element,
                      const QHash<QString, QString> &values, QString &error)
{
    return XmlConfig::UpdateDocument(
        configFile,
        [&](QDomElement &root, QString *) {
            QDomElement e = XmlConfig::FindOrAddChild(XmlConfig::FindOrAddChild(root, category), element);
            for (auto v = values.begin(); v != values.end(); ++v)
                XmlConfig::SetText(e, v.key(), v.value());
            return true;
        },
        &error);
}
