#pragma once
// The languages offered for an owner (display name, language identifier):
// the profile's language box and the owners' group change share them.

#include <QList>
#include <QPair>
#include <QString>

inline const QList<QPair<QString, int>> &ProgramLanguages()
{
    static const QList<QPair<QString, int>> list = {{QStringLiteral("English"), 1033},
                                                    {QStringLiteral("Русский"), 1049}};
    return list;
}
