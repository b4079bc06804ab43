#pragma once
// The readable form of a language file kept in the repository:
//   @name Russian            header lines first (@name, @ext, @charset,
//   @source) < source text            then pairs: "< " source, "> " translation
//   > translated text        (\n, \r, \t and \\ escaped; "#" lines are
//   comments)

#include "EditorLanguages.h"

bool ReadLanguageSource(const QString &fileName, TDictionary *out, QString *error);
bool WriteLanguageSource(const QString &fileName, const TDictionary &dictionary, QString *error);
