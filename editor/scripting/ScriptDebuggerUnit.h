#pragma once
// TScriptDebuggerForm: the modal editor and debugger of operation, import and
// scheme scripts. It compiles and runs them in our engine against the
// function set of their kind (ScriptFunctions), in which the service's own
// functions are stand-ins that log what they were given.

#include "PsEngine.h"
#include "ScriptFunctions.h"

#include <QMainWindow>
#include <QSet>

#include <memory>
#include <vector>

class QAction;
class QDockWidget;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QTreeWidget;
class QsciLexerPascal;
class QsciScintilla;
class TFileList;
class TLogFile;

struct TWatchItem
{
    QString Expression;
    int Kind = 0; // 0: added by the user (the only ones listed)
};

class TWatchList
{
public:
    TWatchItem &Add(const QString &expression, int kind = 0);
    TWatchItem &Item(int i) { return m_items[size_t(i)]; }
    int Count() const { return int(m_items.size()); }
    int CountOfKind(int kind) const;
    void Remove(int i) { m_items.erase(m_items.begin() + i); }

private:
    std::vector<TWatchItem> m_items;
};

// The log the debugger's file list and stand-ins write to (the editor's log).
void SetScriptDebuggerLog(TLogFile *log);
TLogFile *ScriptDebuggerLog();

class TScriptDebuggerForm : public QMainWindow
{
    Q_OBJECT
public:
    explicit TScriptDebuggerForm(int kind, QWidget *parent = nullptr);
    ~TScriptDebuggerForm() override;

    void SetScriptText(const QString &text);
    QString ScriptText() const;
    void SetReadOnly(bool readOnly);
    bool ReadOnly() const { return m_readOnly; }
    int ResultCode() const { return m_resultCode; }
    int Kind() const { return m_kind; }

    // Step 4 and 6 of a run; both say whether they succeeded.
    bool Compile();
    bool Execute();
    // 1-based lines.
    void ToggleBreakpoint(int line);
    bool HasBreakpoint(int line) const { return m_breaks.contains(line); }
    int ExecutionLine() const { return m_execLine; }
    int ErrorLine() const { return m_errorLineOn ? m_errorLine : -1; }
    void JumpToMessage(int row);
    void RefreshWatches();
    void ApplyOptions();

    ps::TPsScript &Script() { return m_script; }
    TWatchList &Watches() { return m_watches; }
    TFileList &Files() { return *m_files; }
    QsciScintilla *Editor() const { return m_editor; }
    QListWidget *MessageList() const { return m_messages; }
    QTreeWidget *WatchView() const { return m_watchView; }
    QPlainTextEdit *OutputView() const { return m_output; }
    QLabel *StatusPanel(int i) const { return m_status[i]; }
    QStringList CompletionEntries() const { return m_completionTexts; }

    QAction *DownloadA, *SaveA, *ExitA, *RunScriptA, *StepOverA, *TraceIntoA, *RunToCursorA, *ResetA, *AddWatchA,
        *EditWatchA, *DeleteWatchA, *ToggleBreakpointA, *CopyValueA, *SettingsA, *MessagesViewA, *WatchesViewA,
        *OutputViewA;

signals:
    void Closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildActions();
    void BuildMenus();
    void UpdateActions();
    void BeginCommand();
    void AfterFailedCompile();
    // Trace into (over false) or step over; a script not running starts paused at its first line.
    void Step(bool over);
    void RunScript();
    void TraceInto();
    void StepOver();
    void RunToCursor();
    void Reset();
    void AddWatch();
    void EditWatch();
    void DeleteWatch();
    void CopyValue();
    void Download();
    void SaveToFile();
    void Settings();
    void ShowCompletion();
    void PaintLines();
    void ShowLine(int line);
    void OnPaused(int line);
    void OnIdle();
    void UpdateStatus();
    void ClearErrorLine();
    int CaretLine() const;

    int m_kind;
    bool m_readOnly = false;
    int m_resultCode = 2;
    int m_execLine = 0;
    int m_errorLine = -1;
    bool m_errorLineOn = false;
    bool m_closePending = false;
    QSet<int> m_breaks;
    ps::TPsScript m_script;
    TWatchList m_watches;
    std::unique_ptr<TFileList> m_files;
    QList<TScriptCompletion> m_completions;
    QStringList m_completionTexts;

    QsciScintilla *m_editor;
    QsciLexerPascal *m_lexer;
    QListWidget *m_messages;
    QTreeWidget *m_watchView;
    QPlainTextEdit *m_output;
    QDockWidget *m_messagesDock, *m_watchesDock, *m_outputDock;
    QLabel *m_status[4];
};

// Opens the debugger for script; true when the user closed it answering Yes
// to "Save changes?" (script then holds the edited text).
bool ShowScriptDebugger(int kind, QString &script, const QString &title, bool readOnly);
