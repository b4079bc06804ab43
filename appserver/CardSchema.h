#pragma once
// The schema of the card database: version 1 (schema.sql and
// server_schema.sql, never changed again) and the upgrade steps after it.

#include "SchemaUpgrade.h"

namespace CardSchema {

TSchema Definition();

} // namespace CardSchema
