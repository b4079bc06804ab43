#include "CardSchema.h"

#include <QFile>

static void InitCardSchemaResources()
{
    Q_INIT_RESOURCE(appserver);
}

namespace CardSchema {

namespace {

// Every change of the schema is a step here, in order, with its script in
// upgrades/ (one transaction each: a step that adds a column and then fills
// it is two steps). Version 1 stays as it was made.
struct TStepFile
{
    int Version;
    const char *Name;
    const char *Resource;
};
constexpr TStepFile kSteps[] = {
    {2, "the exception that guards the main department", ":/appserver/upgrades/0002.sql"},
    {3, "the main department cannot be deleted", ":/appserver/upgrades/0003.sql"},
    {4, "request keys of postings", ":/appserver/upgrades/0004.sql"},
    {5, "names searched without regard to case", ":/appserver/upgrades/0005.sql"},
};

QString Resource(const QString &name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("The schema resource %s is missing", qPrintable(name));
    return QString::fromUtf8(f.readAll());
}

} // namespace

TSchema Definition()
{
    InitCardSchemaResources();
    TSchema s;
    s.Title = QStringLiteral("card database");
    s.VersionTable = QStringLiteral("SCHEMA_UPGRADES");
    s.FirstScript = Resource(QStringLiteral(":/appserver/schema.sql")) + QStringLiteral("\n;;\n") +
                    Resource(QStringLiteral(":/appserver/server_schema.sql"));
    for (const TStepFile &step : kSteps)
        if (step.Resource)
            s.Steps.append({step.Version, QString::fromUtf8(step.Name), Resource(QString::fromLatin1(step.Resource))});
    return s;
}

} // namespace CardSchema
