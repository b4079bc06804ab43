/*
 * Hosts a modal debugger window for Pascal-style scripts: a code editor with breakpoints, compiler
 * messages, watches and an output pane, plus a small watch list and a module-level log. Run, step
 * and run-to-cursor commands compile the editor text, register the host functions, then run the
 * script through m_script. During a run the script calls back OnIdle, which pumps the event loop,
 * and OnPaused, which marks the paused line and refreshes watches. Execute does the cleanup when a
 * run ends and finishes a close that was put off while it ran. ShowScriptDebugger runs the form in
 * a nested event loop and copies the text back only when the user chose to save.
 */
#include "ScriptDebuggerUnit.h"

#include "FileList.h"
#include "Localization.h"
#include "Log_File.h"
#include "ParentDModule.h"
#include "ScriptUtils.h"
#include "ScriptWatchEditUnit.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <Qsci/qscilexerpascal.h>
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDockWidget>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QStatusBar>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

namespace {
// Shared by every form: the constructor hands it to the file list and Compile passes it to the
// registered functions, so it must be set before a form is built.
TLogFile *g_log = nullptr;
const char kFileFilter[] = "Script (*.ps);;All files (*.*)";
} // namespace

// Stores the log used by forms created after this call.
void SetScriptDebuggerLog(TLogFile *log)
{
    g_log = log;
}

TLogFile *ScriptDebuggerLog()
{
    return g_log;
}

// Appends a watch and returns a reference to the stored item rather than a copy.
TWatchItem &TWatchList::Add(const QString &expression, int kind)
{
    m_items.push_back(TWatchItem{expression, kind});
    return m_items.back();
}

// Each bool match adds 1, so kinds {0, 1, 0} queried with 0 give 2.
int TWatchList::CountOfKind(int kind) const
{
    int n = 0;
    for (const TWatchItem &i : m_items)
        n += i.Kind == kind;
    return n;
}

TScriptDebuggerForm::TScriptDebuggerForm(int kind, QWidget *parent)
    : QMainWindow(parent), m_kind(kind), m_files(std::make_unique<TFileList>(g_log))
{
    setObjectName(QStringLiteral("ScriptDebuggerForm"));
    setWindowTitle(TranslateText("Script debugger"));
    // ShowScriptDebugger creates the form on the stack, so Qt must not delete it on close as well.
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(1000, 700);

    m_editor = new QsciScintilla(this);
    m_editor->setObjectName(QStringLiteral("ScriptEditor"));
    m_lexer = new QsciLexerPascal(m_editor);
    m_editor->setUtf8(true);
    m_editor->setContextMenuPolicy(Qt::CustomContextMenu);
    // The viewport receives mouse presses and the editor receives key presses; eventFilter uses
    // both to clear the error highlight.
    m_editor->viewport()->installEventFilter(this);
    m_editor->installEventFilter(this);
    setCentralWidget(m_editor);

    m_messages = new QListWidget(this);
    m_messages->setObjectName(QStringLiteral("CompilerMessagesLB"));
    m_watchView = new QTreeWidget(this);
    m_watchView->setObjectName(QStringLiteral("WatchesLV"));
    m_watchView->setHeaderLabels({TranslateText("Watch Name"), TranslateText("Value")});
    m_watchView->setRootIsDecorated(false);
    m_watchView->setContextMenuPolicy(Qt::CustomContextMenu);
    m_output = new QPlainTextEdit(this);
    m_output->setObjectName(QStringLiteral("OutputMemo"));
    m_output->setReadOnly(true);
    m_output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto dock = [&](const char *title, QWidget *w, const char *name) {
        auto *d = new QDockWidget(TranslateText(title), this);
        d->setObjectName(QLatin1String(name));
        d->setWidget(w);
        return d;
    };
    m_messagesDock = dock("Compiler messages", m_messages, "CompilerMessagesDock");
    m_watchesDock = dock("Watches", m_watchView, "WatchesDock");
    m_outputDock = dock("Output", m_output, "OutputDock");
    addDockWidget(Qt::BottomDockWidgetArea, m_messagesDock);
    // Compiler messages and watches share one tabbed area, and output sits beside them.
    tabifyDockWidget(m_messagesDock, m_watchesDock);
    addDockWidget(Qt::BottomDockWidgetArea, m_outputDock);
    m_messagesDock->raise();

    for (int i = 0; i < 4; ++i) {
        m_status[i] = new QLabel(this);
        // Label 2 holds the "Modified" text and gets more width than the line, column and mode
        // labels.
        m_status[i]->setMinimumWidth(i == 2 ? 90 : 60);
        statusBar()->addWidget(m_status[i]);
    }

    // Actions must come after the docks because BuildActions takes their toggle-view actions, and
    // menus must come after actions.
    BuildActions();
    BuildMenus();

    m_completions = ScriptCompletions(kind);
    // The display texts are built in the same order as m_completions, so an index into one is
    // valid for the other.
    for (const TScriptCompletion &c : m_completions)
        m_completionTexts << TranslateText(c.Word) + QLatin1Char(' ') + c.Name + c.Params;

    connect(m_messages, &QListWidget::itemDoubleClicked, this, [this] { JumpToMessage(m_messages->currentRow()); });
    connect(m_watchView, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
    connect(m_editor, &QsciScintilla::marginClicked, this, [this](int margin, int line, Qt::KeyboardModifiers) {
        (void)margin;
        // Scintilla reports 0-based lines, while breakpoints are kept 1-based.
        if (!m_readOnly)
            ToggleBreakpoint(line + 1);
    });
    connect(m_editor, &QsciScintilla::textChanged, this, [this] {
        ClearErrorLine();
        UpdateStatus();
    });
    connect(m_editor, &QsciScintilla::cursorPositionChanged, this, [this] { UpdateStatus(); });
    connect(m_editor, &QsciScintilla::modificationChanged, this, [this] { UpdateStatus(); });
    connect(m_editor, &QsciScintilla::userListActivated, this, [this](int id, const QString &text) {
        // Id 1 is the list that ShowCompletion opens; other user lists are ignored.
        if (id != 1)
            return;
        const qsizetype i = m_completionTexts.indexOf(text);
        // Only the bare name is inserted, not the word and parameters shown in the list.
        if (i >= 0)
            m_editor->insert(m_completions[i].Name);
        int line, col;
        m_editor->getCursorPosition(&line, &col);
        m_editor->setCursorPosition(line, col + int(m_completions[i >= 0 ? i : 0].Name.size()));
    });
    connect(m_editor, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        QMenu menu(this);
        menu.addAction(ToggleBreakpointA);
        QMenu *watch = menu.addMenu(TranslateText("Watch window"));
        watch->addAction(AddWatchA);
        watch->addAction(EditWatchA);
        watch->addAction(DeleteWatchA);
        menu.exec(m_editor->mapToGlobal(p));
    });
    connect(m_watchView, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        QMenu menu(this);
        menu.addAction(AddWatchA);
        menu.addAction(EditWatchA);
        menu.addAction(DeleteWatchA);
        menu.addAction(CopyValueA);
        menu.exec(m_watchView->viewport()->mapToGlobal(p));
    });
    auto *complete = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Space), m_editor);
    connect(complete, &QShortcut::activated, this, &TScriptDebuggerForm::ShowCompletion);

    // The script calls these hooks while Execute is running, which keeps the UI alive and reports
    // pauses.
    m_script.OnIdle = [this] { OnIdle(); };
    m_script.OnPause = [this](int line) { OnPaused(line); };
    ApplyOptions();
    UpdateActions();
    UpdateStatus();
}

TScriptDebuggerForm::~TScriptDebuggerForm()
{
    // Drops any files still held by the file list before it is destroyed.
    m_files->Clear();
}

void TScriptDebuggerForm::BuildActions()
{
    auto act = [&](const char *text, const char *name, QKeySequence key, void (TScriptDebuggerForm::*slot)()) {
        auto *a = new QAction(TranslateText(text), this);
        a->setObjectName(QLatin1String(name));
        if (!key.isEmpty())
            a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        // Adding each action to the window keeps its shortcut working even when the action sits
        // only in a popup menu.
        addAction(a);
        return a;
    };
    DownloadA = act("Download", "DownloadA", QKeySequence(Qt::CTRL | Qt::Key_O), &TScriptDebuggerForm::Download);
    SaveA = act("Save into file", "SaveA", QKeySequence(Qt::CTRL | Qt::Key_S), &TScriptDebuggerForm::SaveToFile);
    ExitA = act("Exit ", "ExitA", QKeySequence(), nullptr);
    // Exit closes the window, so the slot connected by the helper is dropped and replaced.
    disconnect(ExitA, &QAction::triggered, this, nullptr);
    connect(ExitA, &QAction::triggered, this, &QWidget::close);
    RunScriptA = act("Run Script", "RunScriptA", QKeySequence(Qt::Key_F9), &TScriptDebuggerForm::RunScript);
    TraceIntoA = act("Trace Into", "TraceIntoA", QKeySequence(Qt::Key_F7), &TScriptDebuggerForm::TraceInto);
    StepOverA = act("Step Over", "StepOverA", QKeySequence(Qt::Key_F8), &TScriptDebuggerForm::StepOver);
    RunToCursorA = act("Run To Cursor", "RunToCursorA", QKeySequence(Qt::Key_F4), &TScriptDebuggerForm::RunToCursor);
    ResetA = act("Reset", "ResetA", QKeySequence(Qt::CTRL | Qt::Key_F2), &TScriptDebuggerForm::Reset);
    AddWatchA = act("Add to watch", "AddWatchA", QKeySequence(), &TScriptDebuggerForm::AddWatch);
    EditWatchA = act("Edit watch", "EditWatchA", QKeySequence(), &TScriptDebuggerForm::EditWatch);
    DeleteWatchA = act("Delete watch", "DeleteWatchA", QKeySequence(), &TScriptDebuggerForm::DeleteWatch);
    ToggleBreakpointA = act("Toggle breakpoint", "ToggleBreakpointA", QKeySequence(Qt::Key_F5), nullptr);
    // The breakpoint action needs the caret line as its argument, so it gets a lambda instead of a
    // plain slot.
    disconnect(ToggleBreakpointA, &QAction::triggered, this, nullptr);
    connect(ToggleBreakpointA, &QAction::triggered, this, [this] { ToggleBreakpoint(CaretLine()); });
    CopyValueA = act("Copy value to clipboard", "CopyValueA", QKeySequence(), &TScriptDebuggerForm::CopyValue);
    SettingsA = act("Settings", "SettingsA", QKeySequence(), &TScriptDebuggerForm::Settings);
    // Dock toggle actions follow each dock's visibility on their own, so the View menu needs no
    // extra syncing.
    MessagesViewA = m_messagesDock->toggleViewAction();
    MessagesViewA->setText(TranslateText("Compiler messages"));
    WatchesViewA = m_watchesDock->toggleViewAction();
    WatchesViewA->setText(TranslateText("Watches"));
    OutputViewA = m_outputDock->toggleViewAction();
    OutputViewA->setText(TranslateText("Output"));
}

void TScriptDebuggerForm::BuildMenus()
{
    QMenu *file = menuBar()->addMenu(TranslateText("File"));
    file->addAction(DownloadA);
    file->addAction(SaveA);
    file->addSeparator();
    file->addAction(ExitA);
    QMenu *view = menuBar()->addMenu(TranslateText("View"));
    QMenu *items = view->addMenu(TranslateText("Items"));
    items->addAction(MessagesViewA);
    items->addAction(WatchesViewA);
    items->addAction(OutputViewA);
    QMenu *script = menuBar()->addMenu(TranslateText("Script"));
    script->addAction(RunScriptA);
    script->addAction(StepOverA);
    script->addAction(TraceIntoA);
    script->addAction(RunToCursorA);
    script->addAction(ResetA);
    QMenu *debugging = script->addMenu(TranslateText("Debugging"));
    debugging->addAction(AddWatchA);
    debugging->addAction(EditWatchA);
    debugging->addAction(DeleteWatchA);
    debugging->addAction(ToggleBreakpointA);
    menuBar()->addAction(SettingsA);
    QToolBar *tools = addToolBar(TranslateText("Script"));
    tools->setObjectName(QStringLiteral("ScriptToolBar"));
    tools->addAction(RunScriptA);
    tools->addAction(TraceIntoA);
    tools->addAction(StepOverA);
}

void TScriptDebuggerForm::ApplyOptions()
{
    // Reapplying the options resets editor styling, so the line highlights and markers are drawn
    // again afterwards.
    ScriptUtils::ApplyScriptEditorOptions(m_editor, m_lexer);
    PaintLines();
}

void TScriptDebuggerForm::SetScriptText(const QString &text)
{
    m_editor->setText(text);
    m_editor->setModified(false);
    UpdateStatus();
}

QString TScriptDebuggerForm::ScriptText() const
{
    const QString text = m_editor->text();
    // Only the text handed out is trimmed; the editor keeps its trailing spaces, and Compile uses
    // the untrimmed text.
    return cfg_Editor::ScriptEditorOptions.SCE_TrimTrailingSpaces ? ScriptUtils::TrimTrailingSpaces(text) : text;
}

void TScriptDebuggerForm::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    m_editor->setReadOnly(readOnly);
    // Read-only mode also blocks loading a file and changing options; UpdateActions then disables
    // every run and watch command.
    DownloadA->setEnabled(!readOnly);
    SettingsA->setEnabled(!readOnly);
    UpdateActions();
}

int TScriptDebuggerForm::CaretLine() const
{
    int line, col;
    m_editor->getCursorPosition(&line, &col);
    // Returns a 1-based line, the numbering used by breakpoints and by the run-to-line target.
    return line + 1;
}

void TScriptDebuggerForm::UpdateActions()
{
    const bool selected = !m_watchView->selectedItems().isEmpty();
    if (m_readOnly) {
        // In read-only mode nothing may run or change watches, whatever the run state.
        for (QAction *a : {RunScriptA, TraceIntoA, StepOverA, RunToCursorA, AddWatchA, ToggleBreakpointA, ResetA,
                           EditWatchA, DeleteWatchA, CopyValueA})
            a->setEnabled(false);
        return;
    }
    const bool running = m_script.Running();
    const bool paused = m_script.State() == ps::TPsScript::sPaused;
    // While a run goes freely only Reset (and the watches) act.
    RunScriptA->setEnabled(!running || paused);
    TraceIntoA->setEnabled(!running || paused);
    StepOverA->setEnabled(!running || paused);
    AddWatchA->setEnabled(true);
    ToggleBreakpointA->setEnabled(true);
    // Reset only means something once a run exists, paused or not.
    ResetA->setEnabled(running);
    RunToCursorA->setEnabled(!running || paused);
    // Edit, delete and copy act on the current watch row, so they need one to be selected.
    EditWatchA->setEnabled(selected);
    DeleteWatchA->setEnabled(selected);
    CopyValueA->setEnabled(selected);
}

void TScriptDebuggerForm::BeginCommand()
{
    // The wait cursor is shown only when a new run starts; resuming a paused run keeps the normal
    // cursor.
    if (!m_script.Running())
        QApplication::setOverrideCursor(Qt::WaitCursor);
    for (QAction *a : {RunScriptA, TraceIntoA, StepOverA, RunToCursorA, AddWatchA, ToggleBreakpointA, ResetA})
        a->setEnabled(false);
    // Lets the disabled buttons and cursor repaint before the blocking compile or run begins.
    QCoreApplication::processEvents();
}

void TScriptDebuggerForm::AfterFailedCompile()
{
    // Override cursors stack, so they are popped until none is left rather than restored once.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    UpdateActions();
    RunToCursorA->setEnabled(true);
}

bool TScriptDebuggerForm::Compile()
{
    m_messages->clear();
    m_output->clear();
    // Functions are cleared before they are registered again so registrations from an earlier
    // compile do not pile up.
    m_script.ClearFunctions();
    RegisterScriptFunctions(m_script, m_kind, g_log, m_files.get(), TParentDM::Instance());
    if (m_script.Compile(m_editor->text())) {
        m_output->appendPlainText(TranslateText("Succesfully compiled"));
        return true;
    }
    for (const ps::TPsMessage &m : m_script.Messages())
        m_messages->addItem(QStringLiteral("[Error] (%1:%2): %3").arg(m.Line).arg(m.Col).arg(m.Text));
    m_messages->setCurrentRow(0);
    m_messagesDock->show();
    m_messagesDock->raise();
    // Puts the caret on the first error and shows the message pane in front.
    JumpToMessage(0);
    return false;
}

bool TScriptDebuggerForm::Execute()
{
    // Files of this run live in a folder of their own.
    m_files->SetDefaultFolder(InstallRoot() + QStringLiteral("Logs/Scripts/") +
                              QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QLatin1Char('/'));
    UpdateActions();
    // Blocks until the run ends; in the meantime OnIdle and OnPaused keep the window responsive
    // and show pauses.
    const bool ok = m_script.Execute();
    if (ok) {
        m_output->appendPlainText(TranslateText("Succesfully Execute"));
    } else {
        const ps::TPsRunError &e = m_script.LastError();
        m_output->appendPlainText(TranslateText("Runtime Error: ") + e.Text +
                                  QStringLiteral(" at [%1:%2] bytecode pos:%3:%4").arg(e.Line).arg(e.Col).arg(e.Proc).arg(e.Pos));
    }
    // With the run over, the execution marker and any run-to-line target are cleared so the next
    // run starts with no stop point.
    m_execLine = 0;
    m_script.RunToLine(0);
    PaintLines();
    UpdateActions();
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    // Files opened by the run are released once it has finished.
    m_files->Clear();
    // Not running any more, so every watch now shows the undefined placeholder.
    RefreshWatches();
    if (m_closePending) {
        m_closePending = false;
        // The close was refused while the run unwound; a zero-delay timer closes the window only
        // after this call stack has returned.
        QTimer::singleShot(0, this, &QWidget::close);
    }
    return ok;
}

void TScriptDebuggerForm::RunScript()
{
    BeginCommand();
    // A running script here is paused, since the action is disabled during a free run, so this
    // continues it and removes the exec marker.
    if (m_script.Running()) {
        m_script.Resume();
        m_execLine = 0;
        PaintLines();
        return;
    }
    if (Compile())
        Execute();
    else
        AfterFailedCompile();
}

void TScriptDebuggerForm::TraceInto()
{
    Step(false);
}

void TScriptDebuggerForm::StepOver()
{
    Step(true);
}

void TScriptDebuggerForm::Step(bool over)
{
    BeginCommand();
    if (m_script.Running()) {
        over ? m_script.StepOver() : m_script.StepInto();
        return;
    }
    // Not running yet: either way the run starts paused at its first line.
    if (Compile()) {
        // StopAtFirstLine makes a fresh run pause on its first line, so the first step from idle
        // shows where the run begins.
        m_script.StopAtFirstLine(true);
        Execute();
    } else {
        AfterFailedCompile();
    }
}

void TScriptDebuggerForm::RunToCursor()
{
    BeginCommand();
    // The target is set first so that a fresh run started below already knows where to stop.
    m_script.RunToLine(CaretLine());
    if (!m_script.Running()) {
        if (Compile())
            Execute();
        else
            AfterFailedCompile();
    } else if (m_script.State() == ps::TPsScript::sPaused) {
        // A paused run continues until it reaches the caret line; during a free run only the
        // target changes.
        m_script.Resume();
    }
}

void TScriptDebuggerForm::Reset()
{
    if (m_script.Running())
        m_script.Stop();
}

void TScriptDebuggerForm::ToggleBreakpoint(int line)
{
    // Takes a 1-based line; lines outside the document are ignored.
    if (line < 1 || line > m_editor->lines())
        return;
    const QString text = m_editor->text(line - 1).trimmed();
    // Blank lines and lines that hold only "begin", in any case such as "  BEGIN ", get no
    // breakpoint.
    if (text.isEmpty() || text.compare(QLatin1String("begin"), Qt::CaseInsensitive) == 0)
        return;
    const bool on = !m_breaks.contains(line);
    if (on)
        m_breaks.insert(line);
    else
        m_breaks.remove(line);
    // The form's set and the script's breakpoints are changed together so the markers match where
    // the run will stop.
    m_script.SetBreakpoint(line, on);
    PaintLines();
}

void TScriptDebuggerForm::PaintLines()
{
    using namespace ScriptUtils;
    // Every highlight is cleared and drawn again, so the state comes from m_breaks, m_execLine and
    // the error fields alone.
    ClearSpecialLines(m_editor);
    for (int line : m_breaks) {
        // A breakpoint on the current line gets the execution highlight and a combined marker
        // instead of two separate ones.
        if (line == m_execLine) {
            MarkSpecialLine(m_editor, line - 1, kLineExec);
            m_editor->markerAdd(line - 1, kMarkExecBreak);
        } else {
            MarkSpecialLine(m_editor, line - 1, kLineBreak);
            m_editor->markerAdd(line - 1, kMarkBreak);
        }
    }
    if (m_execLine > 0 && !m_breaks.contains(m_execLine)) {
        MarkSpecialLine(m_editor, m_execLine - 1, kLineExec);
        m_editor->markerAdd(m_execLine - 1, kMarkExec);
    }
    // The error highlight is drawn last, after the breakpoint and execution highlights.
    if (m_errorLineOn && m_errorLine > 0)
        MarkSpecialLine(m_editor, m_errorLine - 1, kLineError);
    m_editor->update();
}

void TScriptDebuggerForm::ShowLine(int line)
{
    // Keep two lines of room above and below; otherwise centre the line.
    const int first = m_editor->firstVisibleLine();
    const int visible = std::max(1, int(m_editor->SendScintilla(QsciScintilla::SCI_LINESONSCREEN)));
    if (line - 1 < first + 2 || line - 1 > first + visible - 3)
        m_editor->setFirstVisibleLine(std::max(0, line - 1 - visible / 2));
}

void TScriptDebuggerForm::JumpToMessage(int row)
{
    // The row must be valid in both the list widget and the message vector, as they are filled
    // together.
    if (row < 0 || row >= m_messages->count() || row >= int(m_script.Messages().size()))
        return;
    const ps::TPsMessage &m = m_script.Messages()[size_t(row)];
    ShowLine(m.Line);
    // Message columns are 1-based; the clamp keeps a column of 0 from becoming -1.
    m_editor->setCursorPosition(m.Line - 1, std::max(0, m.Col - 1));
    m_errorLine = m.Line;
    m_errorLineOn = true;
    PaintLines();
    m_editor->setFocus();
}

void TScriptDebuggerForm::ClearErrorLine()
{
    // The early return saves a repaint on every keystroke when no error is shown.
    if (!m_errorLineOn)
        return;
    m_errorLineOn = false;
    m_errorLine = -1;
    PaintLines();
}

bool TScriptDebuggerForm::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_editor->viewport() && event->type() == QEvent::MouseButtonPress) ||
        (watched == m_editor && event->type() == QEvent::KeyPress))
        ClearErrorLine();
    // Passes the event on, so clearing the highlight never swallows a click or a key.
    return QMainWindow::eventFilter(watched, event);
}

void TScriptDebuggerForm::OnPaused(int line)
{
    // Called by the script with the 1-based line it paused on.
    m_execLine = line;
    ShowLine(line);
    m_editor->setCursorPosition(line - 1, 0);
    PaintLines();
    // Pops the wait cursor so the user can work with the window while the script waits.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    // Refreshed while paused, so Evaluate reads the script's current values.
    RefreshWatches();
    UpdateActions();
}

void TScriptDebuggerForm::OnIdle()
{
    // Runs often during a run; pumping events here is what lets buttons, Reset and closing work
    // while the script executes.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (m_script.State() == ps::TPsScript::sPaused) {
        // The short sleep stops the paused loop from spinning the CPU while it waits for the next
        // command.
        QThread::msleep(5); // waiting for the operator
        // A pause that skipped OnPaused still gets its marker from the script's current line.
        if (m_execLine == 0 && m_script.CurrentLine() > 0) {
            m_execLine = m_script.CurrentLine();
            PaintLines();
        }
    } else if (m_execLine != 0) {
        m_execLine = 0;
        PaintLines();
    }
    UpdateActions();
}

void TScriptDebuggerForm::RefreshWatches()
{
    QString selected;
    // The selection is remembered by expression text because the rows are built again from
    // scratch.
    if (QTreeWidgetItem *cur = m_watchView->currentItem())
        selected = cur->text(0);
    m_watchView->clear();
    for (int i = 0; i < m_watches.Count(); ++i) {
        const TWatchItem &w = m_watches.Item(i);
        // Only kind-0 watches are shown; other kinds stay in the list and keep their positions.
        if (w.Kind != 0)
            continue;
        QString value;
        if (m_script.Running())
            m_script.Evaluate(w.Expression, value);
        else
            value = TranslateText("< Undefined >");
        auto *item = new QTreeWidgetItem(m_watchView, {w.Expression, value});
        // The row stores the index into m_watches, not its row number, because skipped kinds make
        // the two differ; EditWatch and DeleteWatch rely on this.
        item->setData(0, Qt::UserRole, i);
        if (!selected.isEmpty() && w.Expression.compare(selected, Qt::CaseInsensitive) == 0)
            m_watchView->setCurrentItem(item);
    }
    if (m_watches.CountOfKind(0) == 0) {
        EditWatchA->setEnabled(false);
        DeleteWatchA->setEnabled(false);
        CopyValueA->setEnabled(false);
    }
    // UpdateActions then sets the watch actions again from the current selection.
    UpdateActions();
}

void TScriptDebuggerForm::AddWatch()
{
    // The word under the caret is offered as the starting expression.
    QString word = m_editor->wordAtLineIndex(CaretLine() - 1, [this] {
        int line, col;
        m_editor->getCursorPosition(&line, &col);
        return col;
    }());
    // Returns false when the user cancels the dialog, and then nothing is added.
    if (!EditWatchExpression(word, this))
        return;
    m_watches.Add(word, 0);
    RefreshWatches();
}

void TScriptDebuggerForm::EditWatch()
{
    QTreeWidgetItem *cur = m_watchView->currentItem();
    if (!cur)
        return;
    const int i = cur->data(0, Qt::UserRole).toInt();
    QString expr = m_watches.Item(i).Expression;
    // The view is rebuilt only when the dialog was confirmed and the text really changed.
    if (EditWatchExpression(expr, this) && expr != m_watches.Item(i).Expression) {
        m_watches.Item(i).Expression = expr;
        RefreshWatches();
    }
}

void TScriptDebuggerForm::DeleteWatch()
{
    QTreeWidgetItem *cur = m_watchView->currentItem();
    if (!cur)
        return;
    // Indices after the removed entry shift, but RefreshWatches rebuilds every row, so the stored
    // indices match again.
    m_watches.Remove(cur->data(0, Qt::UserRole).toInt());
    RefreshWatches();
}

void TScriptDebuggerForm::CopyValue()
{
    QTreeWidgetItem *cur = m_watchView->currentItem();
    // A watch with no value leaves the clipboard as it was.
    if (cur && !cur->text(1).isEmpty())
        QApplication::clipboard()->setText(cur->text(1));
}

void TScriptDebuggerForm::Download()
{
    const QString name = QFileDialog::getOpenFileName(this, TranslateText("Download"), QString(), TranslateText(kFileFilter));
    if (name.isEmpty())
        return;
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ShowMessageBox(f.errorString(), mbOK, miError);
        return;
    }
    // The loaded text counts as modified so that closing asks whether to save it.
    m_editor->setText(QString::fromUtf8(f.readAll()));
    m_editor->setModified(true);
}

void TScriptDebuggerForm::SaveToFile()
{
    const QString name = QFileDialog::getSaveFileName(this, TranslateText("Save into file"), QString(), TranslateText(kFileFilter));
    if (name.isEmpty())
        return;
    QFile f(name);
    // The saved text goes through ScriptText, so trailing spaces are trimmed when that option is
    // on.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) || f.write(ScriptText().toUtf8()) < 0) {
        ShowMessageBox(f.errorString(), mbOK, miError);
        return;
    }
}

void TScriptDebuggerForm::Settings()
{
    ShowScriptEditorOptions(this);
    // Applies the changed options at once and draws the line markers again.
    ApplyOptions();
}

void TScriptDebuggerForm::ShowCompletion()
{
    if (!m_completionTexts.isEmpty() && !m_readOnly)
        m_editor->showUserList(1, m_completionTexts);
}

void TScriptDebuggerForm::UpdateStatus()
{
    int line, col;
    m_editor->getCursorPosition(&line, &col);
    // Scintilla positions are 0-based; the status bar shows them 1-based.
    m_status[0]->setText(QString::number(line + 1));
    m_status[1]->setText(QString::number(col + 1));
    m_status[2]->setText(m_editor->isModified() ? TranslateText("Modified") : QString());
    m_status[3]->setText(m_editor->overwriteMode() ? TranslateText("Overwrite") : TranslateText("Insert"));
}

void TScriptDebuggerForm::closeEvent(QCloseEvent *event)
{
    if (m_script.Running()) {
        // Any answer but Yes keeps both the window and the run.
        if (ShowMessageBox(TranslateText("Abort script execution?"), mbYesNo, miQuestion) != mrYes) {
            event->ignore();
            return;
        }
        // The run unwinds first; the window closes when it has ended.
        m_closePending = true;
        m_script.Stop();
        event->ignore();
        return;
    }
    if (!m_readOnly && m_editor->isModified()) {
        const int answer = ShowMessageBox(TranslateText("Save changes?"), mbYesNoCancel, miQuestion);
        if (answer == mrCancel) {
            event->ignore();
            return;
        }
        // Result code 1 means save and 2 means discard; when no question is asked the code keeps
        // its earlier value.
        m_resultCode = answer == mrYes ? 1 : 2;
    }
    event->accept();
    // Closed ends the nested event loop in ShowScriptDebugger.
    emit Closed();
}

bool ShowScriptDebugger(int kind, QString &script, const QString &title, bool readOnly)
{
    // The form is a local object, which is why it is not deleted on close; it lives until this
    // function returns.
    TScriptDebuggerForm form(kind, QApplication::activeWindow());
    form.setWindowFlag(Qt::Window, true);
    form.setWindowTitle(form.windowTitle() + QStringLiteral(": ") + title);
    form.SetScriptText(script);
    form.SetReadOnly(readOnly);
    // Application modality with a local event loop blocks other windows, yet this call only
    // returns after Closed is emitted.
    form.setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    QObject::connect(&form, &TScriptDebuggerForm::Closed, &loop, &QEventLoop::quit);
    form.show();
    loop.exec();
    // Only result code 1, set when the user chooses to save on close, replaces the caller's script
    // and returns true.
    if (form.ResultCode() != 1)
        return false;
    script = form.ScriptText();
    return true;
}
