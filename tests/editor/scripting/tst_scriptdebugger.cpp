// The script debugger window, the watch dialog, the function sets with their
// stand-ins, the scripts' file list and the options dialog, on real windows.

#include "EScriptEditorOptions.h"
#include "FileList.h"
#include "Log_File.h"
#include "ScriptDebuggerUnit.h"
#include "ScriptFunctions.h"
#include "ScriptUtils.h"
#include "ScriptWatchEditUnit.h"
#include "SharedDialogs.h"

#include <Qsci/qscilexerpascal.h>
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

namespace {

// Reads a log file and returns its non-empty lines with everything up to and including the first
// "> " cut off, so the tests compare only message text, not whatever prefix the logger writes. If
// the file cannot be opened, readAll gives nothing and the list is empty.
QStringList LogLines(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QStringList out;
    for (const QString &l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Only the first "> " is cut, so a message that itself contains "> " keeps its later part:
        // "t> a> b" gives "a> b".
        const qsizetype cut = l.indexOf(QLatin1String("> "));
        QString line = cut >= 0 ? l.mid(cut + 2) : l;
        // Splitting on '\n' leaves a trailing '\r' on lines written with CR LF ends; dropping it
        // makes the comparison independent of the line-end style.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        out << line;
    }
    return out;
}

const char kDebugScript[] = "function Twice(x: Integer): Integer;\n" // 1
                            "begin\n"                                // 2
                            "  Result := x * 2;\n"                  // 3
                            "end;\n"                                 // 4
                            "\n"                                     // 5
                            "var i, Total: Integer;\n"               // 6
                            "begin\n"                                // 7
                            "  Total := 0;\n"                        // 8
                            "  for i := 1 to 3 do\n"                 // 9
                            "    Total := Total + Twice(i);\n"       // 10
                            "  AddLogMessage(IntToStr(Total));\n"    // 11
                            "end.\n";                                // 12

} // namespace

// QtTest runs each private slot in declaration order and calls init before each one; every test
// works on real widgets.
class TestScriptDebugger : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void breakpointStepsAndWatches();
    void stoppedByOperator();
    void compileErrorJumpsToItsLine();
    void breakpointsRefusedOnEmptyAndBegin();
    void closingAsksAndKeepsOrDiscards();
    void readOnlyWindow();
    void watchDialog();
    void functionSets_data();
    void functionSets();
    void fileList();
    void optionsChangeColoursAndFont();
    void darkSchemeSurvivesCancel();
    void windowsFitTheScreen();

private:
    // Shared by all tests for log files and the file list's folders; it is removed with the test
    // object.
    QTemporaryDir m_dir;
};

// Before each test: turns on the message-box hook whose answers the tests queue with QueueAnswer.
// Drops any boxes recorded by the previous test. Restores default editor options, so colour, font
// or gutter changes cannot leak from one test into the next.
void TestScriptDebugger::init()
{
    MessageBoxSeam::Enable(true);
    MessageBoxSeam::TakeShown();
    cfg_Editor::ScriptEditorOptions = TScriptEditorOptions();
}

void TestScriptDebugger::breakpointStepsAndWatches()
{
    TScriptDebuggerForm form(SchemeScript);
    form.show();
    form.SetScriptText(QString::fromLatin1(kDebugScript));
    form.ToggleBreakpoint(10);
    QVERIFY(form.HasBreakpoint(10));
    // i and Total are globals, while x exists only inside Twice, so its watch shows whether a
    // pause is inside the function.
    form.Watches().Add(QStringLiteral("i"));
    form.Watches().Add(QStringLiteral("Total"));
    form.Watches().Add(QStringLiteral("x"));
    form.RefreshWatches();
    // Before any run, watches show "< Undefined >" rather than an evaluation error.
    QCOMPARE(form.WatchView()->topLevelItem(0)->text(1), QStringLiteral("< Undefined >"));

    QStringList seen;
    // The form's own pause handler is kept and called first, so the execution line and the watch
    // texts are already updated when the checks read them.
    auto onPause = form.Script().OnPause;
    int stop = 0;
    form.Script().OnPause = [&](int line) {
        onPause(line);
        QCOMPARE(form.ExecutionLine(), line);
        seen << QStringLiteral("%1 i=%2 Total=%3 x=%4")
                    .arg(line)
                    .arg(form.WatchView()->topLevelItem(0)->text(1), form.WatchView()->topLevelItem(1)->text(1),
                         form.WatchView()->topLevelItem(2)->text(1));
        // stop counts the pauses; each pause picks the next debugger command by its count.
        switch (stop++) {
        case 0: // at the breakpoint: into the function
            QVERIFY(form.ResetA->isEnabled());
            QVERIFY(form.RunToCursorA->isEnabled());
            QVERIFY(form.Editor()->markersAtLine(9) & (1 << ScriptUtils::kMarkExecBreak));
            form.TraceIntoA->trigger();
            break;
        case 1: // inside Twice, its parameter watched: over the rest and back
            QVERIFY(form.Editor()->markersAtLine(2) & (1 << ScriptUtils::kMarkExec));
            form.StepOverA->trigger();
            break;
        default:
            form.ToggleBreakpoint(10); // off: run to the end
            form.RunScriptA->trigger();
        }
    };
    form.RunScriptA->trigger();
    QCOMPARE(seen, (QStringList{QStringLiteral("10 i=1 Total=0 x=Unknown identifier 'x'"), QStringLiteral("3 i=1 Total=0 x=1"),
                                QStringLiteral("10 i=2 Total=2 x=Unknown identifier 'x'")}));
    QVERIFY(form.OutputView()->toPlainText().contains(QStringLiteral("Succesfully Execute")));
    // After the run, the execution line is back to 0, Reset is disabled, and watches read
    // undefined again.
    QCOMPARE(form.ExecutionLine(), 0);
    QVERIFY(!form.ResetA->isEnabled());
    QCOMPARE(form.WatchView()->topLevelItem(0)->text(1), QStringLiteral("< Undefined >"));
}

void TestScriptDebugger::stoppedByOperator()
{
    TScriptDebuggerForm form(OperationScript);
    form.show();
    form.SetScriptText(QStringLiteral("var i: Integer;\nbegin\n  while True do\n    i := i + 1;\nend."));
    // A step budget of 2^40 keeps the endless loop from ending on its step limit during the test,
    // so only Reset stops it.
    form.Script().Limits.Steps = 1LL << 40;
    // The timer fires while RunScriptA's trigger has not yet returned, which requires the running
    // script to keep processing events.
    QTimer::singleShot(300, &form, [&] {
        QVERIFY(form.Script().Running());
        QVERIFY(form.ResetA->isEnabled());
        form.ResetA->trigger();
    });
    form.RunScriptA->trigger();
    // Reset ends the run as a runtime error, "Script stopped", not as a success.
    QVERIFY(!form.Script().Running());
    QVERIFY2(form.OutputView()->toPlainText().contains(QStringLiteral("Runtime Error: Script stopped")),
             qPrintable(form.OutputView()->toPlainText()));
    // The window is usable afterwards: the next run of a good script succeeds.
    form.SetScriptText(QStringLiteral("begin\n  AddLogMessage('x');\nend."));
    form.RunScriptA->trigger();
    QVERIFY(form.OutputView()->toPlainText().contains(QStringLiteral("Succesfully Execute")));
}

void TestScriptDebugger::compileErrorJumpsToItsLine()
{
    TScriptDebuggerForm form(ImportScript);
    form.show();
    QString text = QStringLiteral("var s: string;\nbegin\n");
    for (int i = 0; i < 80; ++i)
        text += QStringLiteral("  s := s + 'x';\n");
    text += QStringLiteral("  s := Undeclared + 1;\nend.");
    form.SetScriptText(text);
    form.RunScriptA->trigger();
    QCOMPARE(form.MessageList()->count(), 1);
    // One message; its position is the 1-based line and column.
    QCOMPARE(form.MessageList()->item(0)->text(), QStringLiteral("[Error] (83:8): Unknown identifier 'Undeclared'"));
    QCOMPARE(form.ErrorLine(), 83);
    int line, col;
    form.Editor()->getCursorPosition(&line, &col);
    QCOMPARE(line, 82);
    QCOMPARE(col, 7);
    // The editor scrolls so the error is visible: the first visible line lands between 41 and 82.
    QVERIFY(form.Editor()->firstVisibleLine() <= 82 && form.Editor()->firstVisibleLine() > 40); // scrolled to it
    QVERIFY(form.Editor()->markersAtLine(82) & (1 << ScriptUtils::kLineError));
    QVERIFY(!form.OutputView()->toPlainText().contains(QStringLiteral("Succesfully")));
    QVERIFY(form.RunToCursorA->isEnabled());
    // A key press in the editor clears the error line.
    QTest::keyClick(form.Editor(), Qt::Key_Right);
    QCOMPARE(form.ErrorLine(), -1);
    QVERIFY(!(form.Editor()->markersAtLine(82) & (1 << ScriptUtils::kLineError)));
    // SendSMS is offered for promotions but not registered.
    TScriptDebuggerForm op(OperationScript);
    QVERIFY(op.CompletionEntries().join(QLatin1Char('\n')).contains(QStringLiteral("SendSMS")));
    op.SetScriptText(QStringLiteral("begin\n  SendSMS;\nend."));
    // Compile reports failure because the call cannot be resolved, even though completion lists
    // the name.
    QVERIFY(!op.Compile());
}

void TestScriptDebugger::breakpointsRefusedOnEmptyAndBegin()
{
    TScriptDebuggerForm form(SchemeScript);
    form.SetScriptText(QString::fromLatin1(kDebugScript));
    form.ToggleBreakpoint(5);  // empty
    form.ToggleBreakpoint(7);  // begin
    form.ToggleBreakpoint(2);  // begin
    QVERIFY(!form.HasBreakpoint(5) && !form.HasBreakpoint(7) && !form.HasBreakpoint(2));
    form.Editor()->setCursorPosition(7, 3);
    form.ToggleBreakpointA->trigger();
    QVERIFY(form.HasBreakpoint(8));
    QVERIFY(form.Editor()->markersAtLine(7) & (1 << ScriptUtils::kMarkBreak));
    // A second trigger on the same line removes the breakpoint.
    form.ToggleBreakpointA->trigger();
    QVERIFY(!form.HasBreakpoint(8));
}

void TestScriptDebugger::closingAsksAndKeepsOrDiscards()
{
    // No: discards (result 2); Cancel keeps the window; Yes keeps the text.
    {
        TScriptDebuggerForm form(SchemeScript);
        form.show();
        form.SetScriptText(QStringLiteral("begin end."));
        // The text differs from what was set only in line layout and trailing blanks, yet the form
        // treats it as changed and asks.
        form.Editor()->setText(QStringLiteral("begin\nend.   "));
        // Cancel refuses the close and the window stays shown; the following No closes it with
        // result code 2.
        MessageBoxSeam::QueueAnswer(mrCancel);
        QVERIFY(!form.close());
        QVERIFY(form.isVisible());
        MessageBoxSeam::QueueAnswer(mrNo);
        QVERIFY(form.close());
        QCOMPARE(form.ResultCode(), 2);
        // One box per close attempt, each asking "Save changes?" with Yes, No and Cancel.
        const auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0].Text, QStringLiteral("Save changes?"));
        QCOMPARE(shown[0].Buttons, int(mbYesNoCancel));
    }
    QString script = QStringLiteral("begin end.");
    // ShowScriptDebugger returns only after its window closes, so the edit and close run from a
    // zero-delay timer. The timer prefers any visible debugger among the top-level widgets over
    // the active window.
    QTimer::singleShot(0, [] {
        auto *form = qobject_cast<TScriptDebuggerForm *>(QApplication::activeWindow());
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *f = qobject_cast<TScriptDebuggerForm *>(w); f && f->isVisible())
                form = f;
        QVERIFY(form);
        // The title ends with ": " followed by the name passed to ShowScriptDebugger.
        QVERIFY(form->windowTitle().endsWith(QStringLiteral(": Scheme A")));
        form->Editor()->setText(QStringLiteral("begin   \n  AddLogMessage('y');  \nend."));
        MessageBoxSeam::QueueAnswer(mrYes);
        form->close();
    });
    // With Yes, it returns true and writes the edited text back into script.
    QVERIFY(ShowScriptDebugger(SchemeScript, script, QStringLiteral("Scheme A"), false));
    QCOMPARE(script, QStringLiteral("begin\n  AddLogMessage('y');\nend.")); // trailing blanks trimmed
    // A run in progress is asked about first; Yes stops it and the window closes.
    TScriptDebuggerForm form(SchemeScript);
    form.show();
    form.SetScriptText(QStringLiteral("begin\n  while True do ;\nend."));
    // Same large step budget as in stoppedByOperator, so the loop runs until closing stops it.
    form.Script().Limits.Steps = 1LL << 40;
    bool closed = false;
    // Closed is emitted only once the window really closes; QTRY_VERIFY below keeps processing
    // events until it has been emitted or the timeout ends.
    connect(&form, &TScriptDebuggerForm::Closed, this, [&] { closed = true; });
    // During a run, close asks "Abort script execution?". No leaves the script running, as the
    // check between the two calls shows; Yes stops the run and lets the window close.
    QTimer::singleShot(200, &form, [&] {
        MessageBoxSeam::QueueAnswer(mrNo);
        form.close();
        QVERIFY(form.Script().Running());
        MessageBoxSeam::QueueAnswer(mrYes);
        form.close();
    });
    form.RunScriptA->trigger();
    QTRY_VERIFY(closed);
    // The abort question is the last box shown.
    QCOMPARE(MessageBoxSeam::TakeShown().last().Text, QStringLiteral("Abort script execution?"));
}

void TestScriptDebugger::readOnlyWindow()
{
    TScriptDebuggerForm form(OperationScript);
    form.show();
    form.SetScriptText(QStringLiteral("begin end."));
    // Read-only makes the editor read-only and disables every run, debug, watch, download and
    // settings action in the list below.
    form.SetReadOnly(true);
    QVERIFY(form.Editor()->isReadOnly());
    for (QAction *a : {form.RunScriptA, form.TraceIntoA, form.StepOverA, form.RunToCursorA, form.AddWatchA,
                       form.ToggleBreakpointA, form.ResetA, form.EditWatchA, form.DeleteWatchA, form.CopyValueA,
                       form.DownloadA, form.SettingsA})
        QVERIFY2(!a->isEnabled(), qPrintable(a->objectName()));
    form.Editor()->setText(QStringLiteral("changed")); // even so, closing asks nothing
    // A read-only window closes without asking and gives result 2, the same as answering No.
    QVERIFY(form.close());
    QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
    QCOMPARE(form.ResultCode(), 2);
}

void TestScriptDebugger::watchDialog()
{
    TScriptWatchEditForm form;
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("Watch Edit Form"));
    // OK stays disabled while the expression is empty or only blanks.
    QVERIFY(!form.OkButton()->isEnabled());
    form.ExpressionEdit()->setText(QStringLiteral("   "));
    QVERIFY(!form.OkButton()->isEnabled());
    form.ExpressionEdit()->setText(QStringLiteral("Total * 2"));
    QVERIFY(form.OkButton()->isEnabled());
    // Through the debugger: "Add to watch" offers the word at the caret.
    TScriptDebuggerForm dbg(SchemeScript);
    dbg.show();
    dbg.SetScriptText(QString::fromLatin1(kDebugScript));
    dbg.Editor()->setCursorPosition(7, 4); // in "Total"
    // The watch dialog is modal, so a zero-delay timer finds it as the active modal widget, checks
    // the offered word and accepts it.
    QTimer::singleShot(0, [] {
        auto *w = qobject_cast<TScriptWatchEditForm *>(QApplication::activeModalWidget());
        QVERIFY(w);
        QCOMPARE(w->ExpressionEdit()->text(), QStringLiteral("Total"));
        w->OkButton()->click();
    });
    dbg.AddWatchA->trigger();
    QCOMPARE(dbg.WatchView()->topLevelItemCount(), 1);
    dbg.WatchView()->setCurrentItem(dbg.WatchView()->topLevelItem(0));
    // Selecting the watch enables delete, edit and copy; deleting the only watch disables delete
    // again.
    QVERIFY(dbg.DeleteWatchA->isEnabled() && dbg.EditWatchA->isEnabled() && dbg.CopyValueA->isEnabled());
    dbg.DeleteWatchA->trigger();
    QCOMPARE(dbg.WatchView()->topLevelItemCount(), 0);
    QVERIFY(!dbg.DeleteWatchA->isEnabled());
}

void TestScriptDebugger::functionSets_data()
{
    // Each row is a script kind, its Pascal source, and the log lines expected after LogLines has
    // cut the prefixes.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("log");

    // Registered functions log with "!PS" and the script's AddLogMessage with "!PSLog".
    // IncMonth(31.01.2024, 1) clamps to 29.02.2024, the last day of February. SendMessage logs the
    // message text as its own line. StringReplace replaces both 'X' and 'x' in 'aXbx', giving
    // "a-b-". A difference of 0.5/86400000 day, half a millisecond, makes CompareDateTime return
    // 0.
    QTest::newRow("operation") << int(OperationScript)
                               << "const Bonus = 5.5; Title = 'Autumn';\n"
                                  "var ID: Integer; Name, TType, Code, Response: string; d: TDateTime;\n"
                                  "begin\n"
                                  "  if GetTerminalInfo(ID, Name, TType, Code) then\n"
                                  "    AddLogMessage(Name + '/' + TType + '/' + Code);\n"
                                  "  d := IncMonth(EncodeDate(2024, 1, 31), 1);\n"
                                  "  SendMessage(Title + ' ' + FormatFloat('0.00', Bonus), Response);\n"
                                  "  AddLogMessage(Response + ' ' + StringReplace('aXbx', 'X', '-'));\n"
                                  "  CompareDateTime(d, d + 0.5 / 86400000);\n"
                                  "end."
                               << QStringList{QStringLiteral("!PS GetTerminalInfo: supported in CS_Script_Service"),
                                              QStringLiteral("!PSLog TerminalName/TerminalType/TerminalCode"),
                                              QStringLiteral("!PS IncMonth [31.01.2024]: 29.02.2024"),
                                              QStringLiteral("!PS FormatFloat [0.00]: 5.50 / 5.50"),
                                              QStringLiteral("!PS SendMessage..."), QStringLiteral("Autumn 5.50"),
                                              QStringLiteral("!PS StringReplace [aXbx]: a-b-"),
                                              QStringLiteral("!PSLog ResponseText a-b-"),
                                              QStringLiteral("!PS CompareDateTime [0]: 29.02.2024 00:00:00 = 29.02.2024 00:00:00")};
    // Copy up to the first ';' gives 1000000001. After Delete, "1234,5" is read with a comma
    // decimal and logged as 1,234.50. The remark is everything after the next ';'.
    // IncDay(01.03.2024, -1) is 29.02.2024, so CompareDate gives 0 and "same" is logged.
    QTest::newRow("import") << int(ImportScript)
                            << "var Line: string; p: Integer; Acc: Int64; Sum: Currency;\n"
                               "begin\n"
                               "  Line := '1000000001;1234,5;ticket';\n"
                               "  if GetDataFromLine(Line) then begin\n"
                               "    p := Pos(';', Line);\n"
                               "    Acc := StrToInt64(Copy(Line, 1, p - 1));\n"
                               "    Delete(Line, 1, p);\n"
                               "    p := Pos(';', Line);\n"
                               "    Sum := StrToFloat(Copy(Line, 1, p - 1));\n"
                               "    SetDataToTransaction(Acc, Sum, Copy(Line, p + 1, 100));\n"
                               "  end;\n"
                               "  if CompareDate(IncDay(EncodeDate(2024, 3, 1), -1), EncodeDate(2024, 2, 29)) = 0 then AddLogMessage('same');\n"
                               "end."
                            << QStringList{QStringLiteral("!PS 1000000001;1234,5;ticket"), QStringLiteral("!PS Transaction Params"),
                                           QStringLiteral("       Account ID  : 1000000001"),
                                           QStringLiteral("       Sum         : 1,234.50"), QStringLiteral("       Remark      : ticket"),
                                           QStringLiteral("!PS IncDay [01.03.2024]: 29.02.2024"),
                                           QStringLiteral("!PS CompareDate [0]: 29.02.2024 = 29.02.2024"), QStringLiteral("!PSLog same")};
    // GetDataPeople yields People = 0, so Rate doubles from 2.5 to 5, and FloatToStr gives
    // "RATE=5". CreateFile returns handle 1, which WriteFile and CloseFile log.
    QTest::newRow("scheme") << int(SchemeScript)
                            << "var People: Int64; Rate: Double; h: Cardinal;\n"
                               "begin\n"
                               "  Rate := 2.5;\n"
                               "  if GetDataPeople(People) and (People = 0) then\n"
                               "    Rate := Rate * 2;\n"
                               "  h := CreateFile('rate.txt');\n"
                               "  WriteFile(h, FormatDateTime('yyyy-mm-dd', EncodeDate(2024, 5, 6)));\n"
                               "  CloseFile(h);\n"
                               "  SetDataToScheme('RATE=' + FloatToStr(Rate));\n"
                               "end."
                            << QStringList{QStringLiteral("!PS GetDataPeople:"), QStringLiteral("   People_ID    = 0"),
                                           QStringLiteral("!PS CreateFile: rate.txt [1]"),
                                           QStringLiteral("!PS FormatDateTime [yyyy-mm-dd]: 2024-05-06 00:00:00 / 2024-05-06"),
                                           QStringLiteral("!PS WriteFile [1]: 2024-05-06"), QStringLiteral("!PS CloseFile: 1"),
                                           QStringLiteral("!PS SetDataToScheme:"), QStringLiteral("   Response  = RATE=5")};
}

void TestScriptDebugger::functionSets()
{
    QFETCH(int, kind);
    QFETCH(QString, source);
    QFETCH(QStringList, log);
    // One log per kind, deleted first so lines from an earlier run cannot end up in the
    // comparison.
    const QString logPath = m_dir.filePath(QStringLiteral("sets-%1.log").arg(kind));
    QFile::remove(logPath);
    TLogFile logFile(logPath, 1024, 1, TLogFile::SingleFile, 1, false);
    TFileList files(&logFile);
    // The file functions create their files under this per-kind folder.
    files.SetDefaultFolder(m_dir.filePath(QStringLiteral("run-%1").arg(kind)));
    ps::TPsScript s;
    // Registers the set for kind, logging to logFile and opening files through files; no data
    // module is passed.
    RegisterScriptFunctions(s, kind, &logFile, &files, nullptr);
    // If compiling fails, the first compiler message is shown as the reason.
    QVERIFY2(s.Compile(source), qPrintable(s.Messages().empty() ? QString() : s.Messages()[0].Text));
    QVERIFY2(s.Execute(), qPrintable(s.LastError().Text));
    QCOMPARE(LogLines(logPath), log);
}

void TestScriptDebugger::fileList()
{
    const QString logPath = m_dir.filePath(QStringLiteral("files.log"));
    TLogFile log(logPath, 1024, 1, TLogFile::SingleFile, 1, false);
    TFileList files(&log);
    const QString folder = m_dir.filePath(QStringLiteral("files"));
    files.SetDefaultFolder(folder);
    // Lines one by one without their ends; a last line without CR LF whole.
    TFileItem *w = files.Create_File(QStringLiteral("data.txt"));
    // A created file gets a nonzero handle; handle 0 is refused by Seek_File below.
    QVERIFY(w->Handle != 0);
    QVERIFY(files.Write_File(w->Handle, QStringLiteral("first")));
    QVERIFY(files.Write_File(w->Handle, QStringLiteral("second")));
    // Writing straight to the QFile bypasses Write_File, so "tail" has no line end. The flush
    // makes it visible to the reading handle.
    w->File->write("tail");
    w->File->flush();
    TFileItem *r = files.Open_File(QStringLiteral("data.txt"));
    QStringList lines;
    QString text;
    // Each true result yields one line without its end; after the last line it returns false and
    // leaves text empty.
    while (files.Read_File(r->Handle, text))
        lines << text;
    QCOMPARE(lines, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("tail")}));
    QVERIFY(text.isEmpty());
    // Seeking: method 3 refused with its log line; past the end stops at the end.
    QVERIFY(!files.Seek_File(r->Handle, 0, 3));
    // Method 0 seeks from the start; an offset of 1000 in a short file stops at its size.
    QVERIFY(files.Seek_File(r->Handle, 1000, 0));
    QCOMPARE(r->File->pos(), r->File->size());
    QVERIFY(!files.Seek_File(0, 0, 0));
    const quint32 wh = w->Handle;
    files.Close_File(wh);
    // A closed handle no longer accepts writes.
    QVERIFY(!files.Write_File(wh, QStringLiteral("closed")));
    // An existing file moves aside under its date-time; a second one in the same second gets ".1".
    TFileItem *again = files.Create_File(QStringLiteral("data.txt"));
    QVERIFY(again->Handle != 0);
    // The new file starts empty.
    QCOMPARE(again->File->size(), 0);
    files.Close_File(again->Handle);
    // A third create moves the second file aside too. Names are "data.<stamp>.txt" and, for a
    // repeat within the same second, "data.<stamp>.1.txt". An equal dot count means the stamps
    // differ, so the ".1" case cannot be checked.
    files.Create_File(QStringLiteral("data.txt"));
    const QStringList aside = QDir(folder).entryList({QStringLiteral("data.*.txt")}, QDir::Files, QDir::Name);
    QVERIFY2(aside.size() == 2, qPrintable(aside.join(QLatin1Char(','))));
    if (aside[0].count(QLatin1Char('.')) == aside[1].count(QLatin1Char('.')))
        QSKIP("the two files were moved aside in different seconds");
    QVERIFY(aside[1].endsWith(QStringLiteral(".1.txt")) || aside[0].endsWith(QStringLiteral(".1.txt")));
    // Clear leaves no items in the list.
    files.Clear();
    QCOMPARE(files.Count(), 0);
    // The refused seek logged its move method.
    QVERIFY(LogLines(logPath).contains(QStringLiteral("Error (TFileList.Seek_File): MoveMethod=3")));
    // Outside the run's folder: refused with a run-time error naming the line.
    ps::TPsScript s;
    RegisterScriptFunctions(s, OperationScript, &log, &files, nullptr);
    for (const char *name : {"../escape.txt", "/tmp/abs.txt", "sub/../../x"}) {
        QVERIFY(s.Compile(QStringLiteral("var h: Cardinal;\nbegin\n  h := CreateFile('%1');\nend.").arg(QLatin1String(name))));
        QVERIFY(!s.Execute());
        QVERIFY2(s.LastError().Text.startsWith(QStringLiteral("File name \"")), qPrintable(s.LastError().Text));
        QCOMPARE(s.LastError().Line, 3);
    }
    // Nothing was created outside the run folder.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("escape.txt"))));
    // GetDataFromSQL without a data module is the run-time error of a failed query.
    QVERIFY(s.Compile(QStringLiteral("var v: Variant;\nbegin\n  v := GetDataFromSQL('select 1 from rdb$database');\nend.")));
    // No data module was passed to RegisterScriptFunctions, so the query fails at run time with
    // this text.
    QVERIFY(!s.Execute());
    QCOMPARE(s.LastError().Text, QStringLiteral("Error opening dataset!"));
}

void TestScriptDebugger::optionsChangeColoursAndFont()
{
    TScriptDebuggerForm dbg(SchemeScript);
    dbg.show();
    auto *lexer = qobject_cast<QsciLexerPascal *>(dbg.Editor()->lexer());
    QVERIFY(lexer);
    // Defaults: keywords are black and bold.
    QCOMPARE(lexer->color(QsciLexerPascal::Keyword), QColor(0, 0, 0));
    QVERIFY(lexer->font(QsciLexerPascal::Keyword).bold());

    TEScriptEditorOptionsForm form(&dbg);
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("Settings "));
    QCOMPARE(form.Pages->currentIndex(), 0);
    // Colour controls stay disabled until an element is chosen.
    QVERIFY(!form.ForegroundCB->isEnabled());
    // Element 3 in the list edits Colors[2], as the checks below show.
    form.ChooseElement(3); // "Reserved word"
    QVERIFY(form.ForegroundCB->isEnabled());
    QVERIFY(form.BoldCB->isChecked());
    // The colour is stored with red in the low byte: red 0x12, green 0x34, blue 0x56 become
    // 0x563412.
    form.ForegroundCB->SetColor(QColor(0x12, 0x34, 0x56), true);
    form.BoldCB->setChecked(false);
    // Colour and style edits reach the options at once, before OK; clearing bold makes FS 0.
    QCOMPARE(cfg_Editor::ScriptEditorOptions.Colors[2].FG, 0x563412);
    QCOMPARE(cfg_Editor::ScriptEditorOptions.Colors[2].FS, 0);
    auto *preview = qobject_cast<QsciLexerPascal *>(form.Preview->lexer());
    QCOMPARE(preview->color(QsciLexerPascal::Keyword), QColor(0x12, 0x34, 0x56));
    QVERIFY(form.Preview->markersAtLine(15) & (1 << ScriptUtils::kLineError));
    QVERIFY(form.Preview->markersAtLine(21) & (1 << ScriptUtils::kLineBreak));
    QVERIFY(form.Preview->markersAtLine(23) & (1 << ScriptUtils::kLineExec));
    // General options: only on OK.
    form.FontCB->setEditText(QStringLiteral("DejaVu Sans Mono"));
    form.VisibleGutterCB->setChecked(false);
    form.RightMarginSE->setValue(100);
    form.OkBTN->click();
    QCOMPARE(cfg_Editor::ScriptEditorOptions.SCE_EditorFont, QStringLiteral("DejaVu Sans Mono"));
    QCOMPARE(cfg_Editor::ScriptEditorOptions.SCE_RightMarginPos, 100);
    // The open debugger takes changed options only when ApplyOptions is called.
    dbg.ApplyOptions();
    QCOMPARE(lexer->color(QsciLexerPascal::Keyword), QColor(0x12, 0x34, 0x56));
    QVERIFY(!lexer->font(QsciLexerPascal::Keyword).bold());
    QCOMPARE(lexer->font(QsciLexerPascal::Identifier).family(), QStringLiteral("DejaVu Sans Mono"));
    // A hidden gutter gives margin 0 a width of 0, and the right-margin value becomes the edge
    // column.
    QCOMPARE(dbg.Editor()->marginWidth(0), 0);
    QCOMPARE(dbg.Editor()->edgeColumn(), 100);
}

void TestScriptDebugger::darkSchemeSurvivesCancel()
{
    TEScriptEditorOptionsForm form;
    form.show();
    // Choosing element 1 and changing the gutter width, a general option, happen before the switch
    // to the dark scheme (scheme 1).
    form.ChooseElement(1);
    form.GutterWidthSE->setValue(77);
    form.ChooseScheme(1);
    QCOMPARE(form.BackgroundCB->Color(), QColor(0, 0, 0)); // reloaded from the dark element
    // Cancel drops the general change but keeps the scheme's colours. The stored set is the dark
    // one, except its last entry, which keeps the light set's value.
    form.CancelBTN->click();
    QCOMPARE(cfg_Editor::ScriptEditorOptions.Colors, []() {
        TScriptColors dark = cfg_Editor::DarkScriptColors();
        dark[kScriptColorCount - 1] = cfg_Editor::LightScriptColors()[kScriptColorCount - 1];
        return dark;
    }());
    QCOMPARE(cfg_Editor::ScriptEditorOptions.SCE_GutterWidth, 30); // general options unchanged
}

void TestScriptDebugger::windowsFitTheScreen()
{
    TScriptDebuggerForm dbg(OperationScript);
    dbg.show();
    TEScriptEditorOptionsForm options;
    options.show();
    TScriptWatchEditForm watch;
    watch.show();
    // Each window as shown, and its minimum size hint, must fit within 1280 by 800.
    for (QWidget *w : {static_cast<QWidget *>(&dbg), static_cast<QWidget *>(&options), static_cast<QWidget *>(&watch)}) {
        QVERIFY2(w->frameGeometry().width() <= 1280 && w->frameGeometry().height() <= 800, qPrintable(w->objectName()));
        QVERIFY2(w->minimumSizeHint().width() <= 1280 && w->minimumSizeHint().height() <= 800, qPrintable(w->objectName()));
    }
}

// Creates the application object the widgets need and runs every test slot; the moc include
// supplies the Q_OBJECT code for a class declared in this .cpp.
QTEST_MAIN(TestScriptDebugger)
#include "tst_scriptdebugger.moc"
