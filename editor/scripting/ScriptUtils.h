#pragma once
// Applying the script editor options (cfg_Editor::ScriptEditorOptions) to an
// editor and its Pascal highlighter, and the options dialog.

#include "cfg_Editor.h"

#include <QColor>

class QsciScintilla;
class QsciLexerPascal;
class QWidget;

namespace ScriptUtils {

// Markers and indicators of the special lines (shared by every script editor).
enum : int {
    kMarkExec = 1,       // gutter: the execution line
    kMarkExecBreak = 2,  // gutter: the execution line on a breakpoint
    kMarkBreak = 4,      // gutter: a breakpoint
    kLineExec = 13,      // whole-line colours, numbered like the colour elements
    kLineBreak = 14,
    kLineError = 17,
};

// A colour of the file (0x00BBGGRR) as Qt's.
QColor ToColor(int bgr);
int FromColor(const QColor &c);

// Element n (1 to 20) of the options.
const TScriptColor &Element(int n);

// Margin, gutter, font, editing switches and the twenty colour elements.
void ApplyScriptEditorOptions(QsciScintilla *editor, QsciLexerPascal *lexer);
// Paints line (0-based) in the colours of element kLineExec, kLineBreak or
// kLineError; ClearSpecialLines removes them all.
void MarkSpecialLine(QsciScintilla *editor, int line, int element);
void ClearSpecialLines(QsciScintilla *editor);
// Blanks at line ends removed (the "trim trailing spaces" option).
QString TrimTrailingSpaces(const QString &text);

} // namespace ScriptUtils

// The options dialog; the general options change only on OK, colours at once.
bool ShowScriptEditorOptions(QWidget *parent = nullptr);
