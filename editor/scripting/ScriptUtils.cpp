/*
 * Applies the script editor options in cfg_Editor::ScriptEditorOptions to a QScintilla editor and
 * its Pascal lexer, and paints or clears the debugger's special lines. Colours are stored as
 * 0x00BBGGRR integers and converted with ToColor and FromColor; Element turns a 1-based element
 * number into an entry of the colour table. ApplyScriptEditorOptions defines the markers and
 * indicators, so it must run before MarkSpecialLine, which reuses the same numbers to paint a
 * line. ClearSpecialLines removes every marker and indicator of those numbers again.
 */
#include "ScriptUtils.h"

#include <Qsci/qscilexerpascal.h>
#include <Qsci/qsciscintilla.h>

#include <QRegularExpression>

namespace ScriptUtils {

QColor ToColor(int bgr)
{
    // The low byte is red, so ToColor(0xFF) gives QColor(255, 0, 0); FromColor packs the channels
    // in the same order, so the two round-trip any colour that has no alpha.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

int FromColor(const QColor &c)
{
    return c.red() | (c.green() << 8) | (c.blue() << 16);
}

const TScriptColor &Element(int n)
{
    // Clamping makes any out-of-range number read the nearest end: zero or less gives element 1,
    // anything above kScriptColorCount the last one; the -1 turns the 1-based number into an
    // index.
    return cfg_Editor::ScriptEditorOptions.Colors[size_t(std::clamp(n, 1, kScriptColorCount) - 1)];
}

namespace {

// fs is a set of kScriptFont flags, and 0 gives a plain font; the monospace hint guides Qt's
// substitution when the family is not installed.
QFont StyledFont(const QString &family, int pointSize, int fs)
{
    QFont f(family, pointSize);
    f.setStyleHint(QFont::Monospace);
    f.setBold(fs & kScriptFontBold);
    f.setItalic(fs & kScriptFontItalic);
    f.setUnderline(fs & kScriptFontUnderline);
    return f;
}

// Indicators that colour the text of a special line (markers colour its background).
int IndicatorOf(int element)
{
    // Indicators 10, 11 and 12: every element other than kLineExec and kLineBreak, kLineError
    // included, gets 12.
    return element == kLineExec ? 10 : element == kLineBreak ? 11 : 12;
}

} // namespace

void ApplyScriptEditorOptions(QsciScintilla *editor, QsciLexerPascal *lexer)
{
    const TScriptEditorOptions &o = cfg_Editor::ScriptEditorOptions;
    if (o.SCE_VisibleRightMargin) {
        editor->setEdgeMode(QsciScintilla::EdgeLine);
        editor->setEdgeColumn(o.SCE_RightMarginPos);
    } else {
        editor->setEdgeMode(QsciScintilla::EdgeNone);
    }
    // Element 19's foreground colours the edge line whether or not the edge is shown.
    editor->setEdgeColor(ToColor(Element(19).FG));
    // The gutter: marks, then line numbers.
    editor->setMarginType(0, QsciScintilla::SymbolMargin);
    editor->setMarginType(1, QsciScintilla::NumberMargin);
    editor->setMarginSensitivity(0, true);
    editor->setMarginSensitivity(1, true);
    // The symbol margin width is clamped to 0..300 pixels; a hidden gutter gets width 0.
    editor->setMarginWidth(0, o.SCE_VisibleGutter ? std::clamp(o.SCE_GutterWidth, 0, 300) : 0);
    // The number margin is sized to fit five digits.
    editor->setMarginWidth(1, o.SCE_VisibleGutter ? QStringLiteral("00000") : QString());
    // A hidden gutter also sets the number margin to width 0.
    if (!o.SCE_VisibleGutter)
        editor->setMarginWidth(1, 0);
    editor->setAutoIndent(o.SCE_AutoIndentMode);
    // Tab indents when either smart tabs or tab-indent mode is on.
    editor->setTabIndents(o.SCE_SmartTabs || o.SCE_TabIndentMode);
    editor->setBackspaceUnindents(o.SCE_SmartTabsDelete);
    editor->setIndentationsUseTabs(!o.SCE_TabToSpaces);
    editor->setIndentationWidth(2);
    editor->setTabWidth(8);

    // Every style uses a 10-point font; only the family and the bold, italic and underline flags
    // come from the options.
    const int size = 10;
    const TScriptColor &ws = Element(1);
    lexer->setDefaultPaper(ToColor(ws.BG));
    lexer->setDefaultColor(ToColor(Element(4).FG));
    lexer->setDefaultFont(StyledFont(o.SCE_EditorFont, size, 0));
    // Styles 0 to 14 first get a plain font and element 1's background, so a style that apply does
    // not set below still matches the work space.
    for (int style = 0; style <= 14; ++style) {
        lexer->setFont(StyledFont(o.SCE_EditorFont, size, 0), style);
        lexer->setPaper(ToColor(ws.BG), style);
    }
    // Copies one colour element to each listed lexer style; withStyle false drops the element's
    // font flags, withFg false keeps the foreground set earlier.
    auto apply = [&](int element, std::initializer_list<int> styles, bool withStyle = true, bool withFg = true) {
        const TScriptColor &c = Element(element);
        for (int s : styles) {
            if (withFg)
                lexer->setColor(ToColor(c.FG), s);
            lexer->setPaper(ToColor(c.BG), s);
            lexer->setFont(StyledFont(o.SCE_EditorFont, size, withStyle ? c.FS : 0), s);
        }
    };
    // The default style keeps the default colour from element 4 and takes only element 1's
    // background and font flags.
    apply(1, {QsciLexerPascal::Default}, true, false);
    apply(2, {QsciLexerPascal::Comment, QsciLexerPascal::CommentParenthesis, QsciLexerPascal::CommentLine});
    apply(3, {QsciLexerPascal::Keyword});
    apply(4, {QsciLexerPascal::Identifier});
    apply(5, {QsciLexerPascal::Operator});
    apply(6, {QsciLexerPascal::SingleQuotedString, QsciLexerPascal::UnclosedString});
    apply(7, {QsciLexerPascal::Number});
    apply(8, {QsciLexerPascal::Asm});
    apply(9, {QsciLexerPascal::HexNumber});
    apply(18, {QsciLexerPascal::PreProcessor, QsciLexerPascal::PreProcessorParenthesis});
    // Characters take element 20's colours but a plain font.
    apply(20, {QsciLexerPascal::Character}, false);
    editor->setPaper(ToColor(ws.BG));
    // Selection: colours only.
    editor->setSelectionForegroundColor(ToColor(Element(11).FG));
    editor->setSelectionBackgroundColor(ToColor(Element(11).BG));
    // Special lines: background markers and text-colour indicators.
    for (int element : {kLineExec, kLineBreak, kLineError}) {
        editor->markerDefine(QsciScintilla::Background, element);
        editor->setMarkerBackgroundColor(ToColor(Element(element).BG), element);
        const int ind = IndicatorOf(element);
        editor->indicatorDefine(QsciScintilla::TextColorIndicator, ind);
        editor->setIndicatorForegroundColor(ToColor(Element(element).FG), ind);
        editor->setIndicatorDrawUnder(false, ind);
    }
    // Gutter symbols use numbers 1, 2 and 4, apart from the whole-line markers 13, 14 and 17;
    // their colours are fixed, not taken from the options.
    editor->markerDefine(QsciScintilla::RightArrow, kMarkExec);
    editor->markerDefine(QsciScintilla::RightTriangle, kMarkExecBreak);
    editor->markerDefine(QsciScintilla::Circle, kMarkBreak);
    editor->setMarkerBackgroundColor(QColor(0xFF, 0, 0), kMarkBreak);
    editor->setMarkerBackgroundColor(QColor(0, 0x80, 0), kMarkExec);
    editor->setMarkerBackgroundColor(QColor(0xFF, 0, 0), kMarkExecBreak);
    // The lexer is attached after all its styles are set; recolor restyles text already in the
    // editor.
    editor->setLexer(lexer);
    editor->recolor();
    editor->update();
}

void MarkSpecialLine(QsciScintilla *editor, int line, int element)
{
    // Lines outside the document are ignored.
    if (line < 0 || line >= editor->lines())
        return;
    editor->markerAdd(line, element);
    editor->fillIndicatorRange(line, 0, line, editor->text(line).size(), IndicatorOf(element));
}

void ClearSpecialLines(QsciScintilla *editor)
{
    // Each indicator is cleared from the start of the text to one past the end of the last line,
    // which covers the whole document.
    for (int element : {kLineExec, kLineBreak, kLineError}) {
        editor->markerDeleteAll(element);
        editor->clearIndicatorRange(0, 0, std::max(0, editor->lines() - 1), editor->text(std::max(0, editor->lines() - 1)).size() + 1,
                                    IndicatorOf(element));
    }
    for (int m : {kMarkExec, kMarkExecBreak, kMarkBreak})
        editor->markerDeleteAll(m);
}

QString TrimTrailingSpaces(const QString &text)
{
    // The lookahead keeps the line break: "a  \r\nb\t" becomes "a\r\nb".
    static const QRegularExpression trailing(QStringLiteral("[ \\t]+(?=\\r?\\n|$)"));
    return QString(text).remove(trailing);
}

} // namespace ScriptUtils
