#pragma once
// Backup and restore with Firebird's own tool (gbak of Debian's
// firebird3.0-utils). A backup is a snapshot of one transaction, so it is
// consistent while servers keep writing. A restore makes a new database and
// never replaces one.

#include "SchemaUpgrade.h"

namespace FbBackup {

// The tool, or an empty string with *error when it is not installed.
QString Tool(QString *error);

// Writes a backup of the database into file, which must not exist yet (it
// appears only once complete).
bool Backup(const TStorageSettings &storage, const QString &file, const SchemaUpgrade::TLog &log, QString *error);

// Restores file into the database the settings name, which must not exist.
// A file that is not a whole backup of this schema (or one newer than it) is
// refused and nothing is left behind.
bool Restore(const TStorageSettings &storage, const TSchema &schema, const QString &file, const SchemaUpgrade::TLog &log,
             QString *error);

} // namespace FbBackup
