#pragma once
// One action library loaded for one use: its entry points, its log lines and
// its configuration dialog. Libraries are loaded only by bare file name from
// the program's folder; one whose initialisation failed is not called again
// in the run.

#include "ActionLibrary.h"

#include <QString>

#include <functional>

class QWidget;
class TLogFile;

// Answers the data packet of a query (CS_Get_Data_By_Query); false on error.
using TActionQuery = std::function<bool(const QString &query, QVariant &packet)>;

class TActionDllParams
{
public:
    explicit TActionDllParams(qint64 operationKey);
    ~TActionDllParams();
    TActionDllParams(const TActionDllParams &) = delete;
    TActionDllParams &operator=(const TActionDllParams &) = delete;

    // Loads fileName (a bare name) from the program's folder and initialises it;
    // what happens goes to log at level 1. The editor loads in mode "Config".
    void LoadActionLibrary(const QString &fileName, const QString &mode, TLogFile *log);
    void UnloadActionLibrary();
    // The library's dialog over config; true with the new text when accepted.
    // The query answers the library's questions while the dialog is open.
    bool ShowLibraryConfigDialog(QWidget *mainWindow, QString &config, const TActionQuery &query);

    bool Loaded() const { return m_handle != nullptr; }
    bool Initialized() const { return m_initialized; }
    bool Configurable() const { return m_configurable; }
    QString Description() const;
    QString LastErrorText() const;
    QString FileName() const { return m_fileName; }
    QString LogFolder() const { return m_logFolder; }

    // The folder libraries load from: the program's folder unless a test set another.
    static QString ProgramFolder();
    static void SetProgramFolder(const QString &folder);
    // Forgets the libraries whose initialisation failed (tests).
    static void ResetFailedLibraries();

private:
    void Log(const QString &text);
    void *Lookup(const char *name) const;

    qint64 m_key;
    void *m_handle = nullptr;
    QString m_logFolder;
    TLogFile *m_log = nullptr;
    QString m_fileName;
    bool m_initialized = false;
    bool m_configurable = false;
    CSA_Initialize_t m_initialize = nullptr;
    CSA_Finalize_t m_finalize = nullptr;
    CSA_Generic_t m_clearBuffer = nullptr;
    CSA_Description_t m_description = nullptr;
    CSA_ShowConfigDialog_t m_showConfigDialog = nullptr;
    CSA_LastErrorText_t m_lastErrorText = nullptr;
    CSA_Generic_t m_run = nullptr, m_extension = nullptr, m_setTerminal = nullptr, m_setAction = nullptr,
                  m_sendToServer = nullptr, m_stop = nullptr;
};

// The answer of a query as the libraries get it (Kind 1: a table as text);
// exposed for tests.
QByteArray QueryAnswerText(const QVariant &packet, int &rows, int &columns);
