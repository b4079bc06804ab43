#pragma once
// The function set that the debugger offers to each kind of script. The
// functions that only the script-running service can answer are stand-ins:
// they return fixed values and write what they were given to the log.

#include "PsEngine.h"

#include <QString>
#include <QStringList>

class TFileList;
class TLogFile;
class TParentDM;

enum TScriptKind : int { OperationScript = 0, ImportScript = 1, SchemeScript = 2 };

// What an import template's script reads and sets for one source line.
struct TImportLineState
{
    QString Line;
    qint64 AccountId = -1; // -1: the script set no transaction
    double Sum = 0;        // currency, four decimals
    QString Remark;
};

// Registers the functions of kind into script. log, files and dm may be null
// (no logging; file functions answer 0 and false; data functions fail). An
// import script given importLine reads its line and sets its transaction
// there; without it the import functions are the debugger's stand-ins.
void RegisterScriptFunctions(ps::TPsScript &script, int kind, TLogFile *log, TFileList *files, TParentDM *dm,
                             TImportLineState *importLine = nullptr);

// One completion entry: "Function" or "Procedure", the name, the parameters shown.
struct TScriptCompletion
{
    QString Word;
    QString Name;
    QString Params;
};
QList<TScriptCompletion> ScriptCompletions(int kind);
