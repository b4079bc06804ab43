#pragma once

#include <QString>

// "EXTRACT_LANG": the translators' files of the program, written in folder.
bool ExtractLanguageFiles(const QString &folder);

int ConfiguratorMain(int argc, char **argv);
