#pragma once
// The program entry of the card editor.

#include "PlatformUtils.h"

#include <QString>

// One editor per user: a lock in the user's runtime folder, held while the
// process lives.
class TSingleInstance
{
public:
    explicit TSingleInstance(const QString &name);
    // False when another process (or another holder) has it.
    bool Acquired() const { return m_lock.IsLocked(); }

private:
    Platform::TFileLock m_lock;
};

constexpr char kEditorInstanceName[] = "Kestrum_Vistrano_CardsSystem_Editor_5xx";

// Whether the first argument switches on language capture ("/Langer", "-Langer", "Langer").
bool IsLangerSwitch(const QString &argument);

// Puts every dictionary editor behind its menu action.
void RegisterDictionaryEditors();

// Runs the editor; the process's exit code.
int VelmoraMain(int argc, char **argv);
