#pragma once
// Schema versions of a database. Version 1 is the first script; every later
// change is a step kept in the tree that takes the database one version up.
// A start upgrades an older database, one transaction per step, and refuses a
// newer one without writing to it.

#include "FbStorage.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct TSchemaStep
{
    int Version = 0; // the version the step makes
    QString Name;    // for the log and for errors
    QString Script;  // statements separated by lines holding only ";;"
};

struct TSchema
{
    QString Title;        // "card database", in messages
    QString VersionTable; // one row, column VERSION
    QString FirstScript;  // version 1, for a new database
    QList<TSchemaStep> Steps; // versions 2, 3, ... in order

    int Latest() const { return Steps.isEmpty() ? 1 : Steps.constLast().Version; }
};

namespace SchemaUpgrade {

using TLog = std::function<void(const QString &)>;

// Sets up the embedded engine, creates a missing embedded database (under
// another name, renamed when complete), gives an empty database on a server
// its tables, and upgrades an older one. False with *error otherwise.
bool Prepare(const TStorageSettings &storage, const TSchema &schema, const TLog &log, QString *error);

// Upgrades an existing database to the schema's latest version.
bool Upgrade(const TStorageSettings &storage, const TSchema &schema, const TLog &log, QString *error);

// The version recorded in the database; false with *error when the database
// has no version table (it is not one of this schema's).
bool ReadVersion(QSqlDatabase db, const TSchema &schema, int &version, QString *error);

} // namespace SchemaUpgrade
