/*
 * Edits the shared script editor options held in cfg_Editor::ScriptEditorOptions through a two-tab
 * dialog with a live QScintilla preview. The General tab's controls are filled from the options
 * when the dialog is built, and they are copied back only by StoreGeneral, which OK calls. On the
 * Colours tab the element list selects one colour entry, and LoadElement fills the colour buttons
 * and attribute boxes from it. Any user change goes through ElementChanged straight into the
 * options and re-renders the preview, and a scheme choice replaces all entries but the last.
 * m_loading separates filling the controls from user edits, so filling never writes back.
 */
#include "EScriptEditorOptions.h"

#include "Localization.h"
#include "ScriptUtils.h"

#include <Qsci/qscilexerpascal.h>
#include <Qsci/qsciscintilla.h>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFontComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The preview's sample; lines 16, 22 and 24 show the special lines.
const char kSample[] =
    "{ Sample script }\n"                          // 1
    "program Sample;\n"                            // 2
    "\n"                                           // 3
    "const\n"                                      // 4
    "  Rate = 5;\n"                                // 5
    "  Mask = $FF;\n"                              // 6
    "  Ratio = 1.25;\n"                            // 7
    "  Quote = #39;\n"                             // 8
    "\n"                                           // 9
    "var\n"                                        // 10
    "  People_ID: Int64;\n"                        // 11
    "  Text: string;\n"                            // 12
    "  i: Integer;\n"                              // 13
    "\n"                                           // 14
    "begin\n"                                      // 15
    "  i := Rate + ;  // an error line\n"          // 16
    "  (* the promotion's rate *)\n"               // 17
    "  if GetDataPeople(People_ID) then\n"         // 18
    "  begin\n"                                    // 19
    "    Text := 'Rate: ' + IntToStr(Rate);\n"     // 20
    "    {$IFDEF DEBUG} AddLogMessage(Text); {$ENDIF}\n" // 21
    "    SetDataToScheme(Text);  // a breakpoint\n" // 22
    "  end;\n"                                     // 23
    "  i := i * 2;  // the execution point\n"      // 24
    "end.\n";                                      // 25

} // namespace

TColorButton::TColorButton(QWidget *parent) : QPushButton(parent)
{
    // Wide enough for the colour name shown as the button's text.
    setMinimumWidth(90);
    connect(this, &QPushButton::clicked, this, [this] {
        // A cancelled colour dialog returns an invalid colour, which leaves the button unchanged
        // and emits nothing.
        const QColor c = QColorDialog::getColor(m_color, this);
        if (c.isValid())
            SetColor(c, true);
    });
}

void TColorButton::SetColor(const QColor &c, bool notify)
{
    m_color = c;
    setText(c.name().toUpper());
    // The text colour follows the lightness so the name stays readable: #202020 has lightness 32
    // and gets white text, while #E0E0E0 has lightness 224 and gets black.
    setStyleSheet(QStringLiteral("background-color: %1; color: %2").arg(c.name(), c.lightness() < 128 ? QStringLiteral("white") : QStringLiteral("black")));
    // Callers pass false when filling from stored values, so only a user's choice reaches
    // ColorChanged.
    if (notify)
        emit ColorChanged(c);
}

TEScriptEditorOptionsForm::TEScriptEditorOptionsForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("EScriptEditorOptionsForm"));
    setWindowTitle(TranslateText("Settings "));
    resize(760, 600);
    auto *main = new QVBoxLayout(this);
    Pages = new QTabWidget(this);
    main->addWidget(Pages);

    // General.
    auto *general = new QWidget(Pages);
    auto *g = new QVBoxLayout(general);
    auto *margin = new QGroupBox(TranslateText("Margin and gutter:"), general);
    auto *mf = new QFormLayout(margin);
    VisibleRightMarginCB = new QCheckBox(TranslateText("Visible right margin"), margin);
    RightMarginSE = new QSpinBox(margin);
    // The spin box ranges bound what StoreGeneral can write: right margin 1 to 1000, gutter width
    // 0 to 300.
    RightMarginSE->setRange(1, 1000);
    VisibleGutterCB = new QCheckBox(TranslateText("Visible gutter"), margin);
    GutterWidthSE = new QSpinBox(margin);
    GutterWidthSE->setRange(0, 300);
    mf->addRow(VisibleRightMarginCB, RightMarginSE);
    mf->addRow(VisibleGutterCB, GutterWidthSE);
    g->addWidget(margin);
    auto *opts = new QGroupBox(TranslateText("Editor options:"), general);
    auto *ov = new QVBoxLayout(opts);
    AutoIndentCB = new QCheckBox(TranslateText("Auto indent mode"), opts);
    GroupUndoCB = new QCheckBox(TranslateText("Group Undo"), opts);
    SmartTabsDeleteCB = new QCheckBox(TranslateText("Smart Tabs Delete"), opts);
    SmartTabsCB = new QCheckBox(TranslateText("Smart Tabs"), opts);
    TrimTrailingSpacesCB = new QCheckBox(TranslateText("Trim trailing spaces"), opts);
    TabToSpacesCB = new QCheckBox(TranslateText("Tab to spaces"), opts);
    TabIndentCB = new QCheckBox(TranslateText("Tab indent mode"), opts);
    for (QCheckBox *c : {AutoIndentCB, GroupUndoCB, SmartTabsDeleteCB, SmartTabsCB, TrimTrailingSpacesCB, TabToSpacesCB, TabIndentCB})
        ov->addWidget(c);
    g->addWidget(opts);
    auto *fontRow = new QHBoxLayout;
    fontRow->addWidget(new QLabel(TranslateText("Font:"), general));
    FontCB = new QFontComboBox(general);
    FontCB->setObjectName(QStringLiteral("FontCB"));
    fontRow->addWidget(FontCB, 1);
    g->addLayout(fontRow);
    g->addStretch();
    Pages->addTab(general, TranslateText("General"));

    // Colours.
    auto *colors = new QWidget(Pages);
    auto *ch = new QHBoxLayout(colors);
    auto *left = new QVBoxLayout;
    left->addWidget(new QLabel(TranslateText("Element:"), colors));
    ElementLB = new QListWidget(colors);
    ElementLB->setObjectName(QStringLiteral("ElementLB"));
    // Row r of the list is element r + 1, and the names come from cfg_Editor in element order.
    for (int n = 1; n <= kScriptColorCount; ++n)
        ElementLB->addItem(TranslateText(cfg_Editor::ScriptColorElementName(n)));
    left->addWidget(ElementLB, 1);
    auto *pickers = new QFormLayout;
    ForegroundCB = new TColorButton(colors);
    ForegroundCB->setObjectName(QStringLiteral("ForegroundCB"));
    BackgroundCB = new TColorButton(colors);
    BackgroundCB->setObjectName(QStringLiteral("BackgroundCB"));
    pickers->addRow(TranslateText("Foreground Color:"), ForegroundCB);
    pickers->addRow(TranslateText("Background Color:"), BackgroundCB);
    left->addLayout(pickers);
    auto *attrs = new QGroupBox(TranslateText("Text attributes:"), colors);
    auto *ah = new QHBoxLayout(attrs);
    BoldCB = new QCheckBox(TranslateText("Bold"), attrs);
    ItalicCB = new QCheckBox(TranslateText("Italic"), attrs);
    UnderlineCB = new QCheckBox(TranslateText("Underline"), attrs);
    ah->addWidget(BoldCB);
    ah->addWidget(ItalicCB);
    ah->addWidget(UnderlineCB);
    left->addWidget(attrs);
    auto *schemeRow = new QHBoxLayout;
    schemeRow->addWidget(new QLabel(TranslateText("Scheme:"), colors));
    SchemeCB = new QComboBox(colors);
    SchemeCB->setObjectName(QStringLiteral("SchemeCB"));
    SchemeCB->addItems({TranslateText("Default"), TranslateText("Dark")});
    // No scheme is shown as chosen, since the current colours need not match either one.
    SchemeCB->setCurrentIndex(-1);
    schemeRow->addWidget(SchemeCB, 1);
    left->addLayout(schemeRow);
    ch->addLayout(left, 2);
    Preview = new QsciScintilla(colors);
    Preview->setObjectName(QStringLiteral("PreviewEditor"));
    // The lexer is owned by the preview editor and is passed to every ApplyScriptEditorOptions
    // call.
    m_lexer = new QsciLexerPascal(Preview);
    // The sample is plain ASCII, so Latin-1 decoding is exact.
    Preview->setText(QString::fromLatin1(kSample));
    Preview->setReadOnly(true);
    ch->addWidget(Preview, 3);
    Pages->addTab(colors, TranslateText("Цвета"));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    OkBTN = new QPushButton(TranslateText("OK"), this);
    OkBTN->setObjectName(QStringLiteral("OkBTN"));
    OkBTN->setDefault(true);
    CancelBTN = new QPushButton(TranslateText("Cancel"), this);
    CancelBTN->setObjectName(QStringLiteral("CancelBTN"));
    buttons->addWidget(OkBTN);
    buttons->addWidget(CancelBTN);
    main->addLayout(buttons);
    // The general options are stored only here; colour edits have already been written by then.
    connect(OkBTN, &QPushButton::clicked, this, [this] {
        StoreGeneral();
        accept();
    });
    connect(CancelBTN, &QPushButton::clicked, this, &QDialog::reject);

    // The general controls from the options.
    const TScriptEditorOptions &o = cfg_Editor::ScriptEditorOptions;
    VisibleRightMarginCB->setChecked(o.SCE_VisibleRightMargin);
    RightMarginSE->setValue(o.SCE_RightMarginPos);
    VisibleGutterCB->setChecked(o.SCE_VisibleGutter);
    GutterWidthSE->setValue(o.SCE_GutterWidth);
    AutoIndentCB->setChecked(o.SCE_AutoIndentMode);
    GroupUndoCB->setChecked(o.SCE_GroupUndo);
    SmartTabsDeleteCB->setChecked(o.SCE_SmartTabsDelete);
    SmartTabsCB->setChecked(o.SCE_SmartTabs);
    TrimTrailingSpacesCB->setChecked(o.SCE_TrimTrailingSpaces);
    TabToSpacesCB->setChecked(o.SCE_TabToSpaces);
    TabIndentCB->setChecked(o.SCE_TabIndentMode);
    // setEditText afterwards shows the stored name as written, even when the combo box resolves
    // the font to another family.
    FontCB->setCurrentFont(QFont(o.SCE_EditorFont));
    FontCB->setEditText(o.SCE_EditorFont);

    // A cleared selection gives row -1, which becomes element 0 and disables the colour controls.
    connect(ElementLB, &QListWidget::currentRowChanged, this, [this](int row) { ChooseElement(row + 1); });
    connect(ForegroundCB, &TColorButton::ColorChanged, this, [this] { ElementChanged(); });
    connect(BackgroundCB, &TColorButton::ColorChanged, this, [this] { ElementChanged(); });
    for (QCheckBox *c : {BoldCB, ItalicCB, UnderlineCB})
        connect(c, &QCheckBox::toggled, this, [this] { ElementChanged(); });
    // activated is emitted only on user interaction, so the setCurrentIndex call inside
    // ChooseScheme does not re-enter it.
    connect(SchemeCB, &QComboBox::activated, this, [this](int index) { ChooseScheme(index); });
    Pages->setCurrentIndex(0);
    // Starts with no element chosen, so the colour controls begin disabled; ApplyPreview then
    // shows the options as they stand.
    ChooseElement(0);
    ApplyPreview();
}

void TEScriptEditorOptionsForm::StoreGeneral()
{
    TScriptEditorOptions &o = cfg_Editor::ScriptEditorOptions;
    o.SCE_VisibleRightMargin = VisibleRightMarginCB->isChecked();
    o.SCE_RightMarginPos = RightMarginSE->value();
    o.SCE_VisibleGutter = VisibleGutterCB->isChecked();
    o.SCE_GutterWidth = GutterWidthSE->value();
    o.SCE_AutoIndentMode = AutoIndentCB->isChecked();
    o.SCE_GroupUndo = GroupUndoCB->isChecked();
    o.SCE_SmartTabsDelete = SmartTabsDeleteCB->isChecked();
    o.SCE_SmartTabs = SmartTabsCB->isChecked();
    o.SCE_TrimTrailingSpaces = TrimTrailingSpacesCB->isChecked();
    o.SCE_TabToSpaces = TabToSpacesCB->isChecked();
    o.SCE_TabIndentMode = TabIndentCB->isChecked();
    // An empty font field keeps the previous font rather than storing a blank name.
    const QString font = FontCB->currentText().trimmed();
    if (!font.isEmpty())
        o.SCE_EditorFont = font;
}

void TEScriptEditorOptionsForm::ChooseElement(int n)
{
    // setCurrentRow emits currentRowChanged, which calls back here with the same n; the row check
    // stops that call from setting the row again.
    if (n >= 1 && n <= kScriptColorCount && ElementLB->currentRow() != n - 1)
        ElementLB->setCurrentRow(n - 1);
    // Any n outside 1..kScriptColorCount, 0 included, disables the controls but leaves the list
    // selection as it was.
    const bool chosen = n >= 1 && n <= kScriptColorCount;
    ForegroundCB->setEnabled(chosen);
    BackgroundCB->setEnabled(chosen);
    for (QCheckBox *c : {BoldCB, ItalicCB, UnderlineCB})
        c->setEnabled(chosen);
    if (chosen)
        LoadElement();
}

void TEScriptEditorOptionsForm::LoadElement()
{
    const int n = ElementLB->currentRow() + 1;
    // Nothing is loaded when no row is selected.
    if (n < 1)
        return;
    const TScriptColor &c = ScriptUtils::Element(n);
    // The setChecked calls below emit toggled, which would run ElementChanged with the styles only
    // partly loaded; m_loading makes those calls return.
    m_loading = true;
    ForegroundCB->SetColor(ScriptUtils::ToColor(c.FG), false);
    BackgroundCB->SetColor(ScriptUtils::ToColor(c.BG), false);
    BoldCB->setChecked(c.FS & kScriptFontBold);
    ItalicCB->setChecked(c.FS & kScriptFontItalic);
    UnderlineCB->setChecked(c.FS & kScriptFontUnderline);
    m_loading = false;
}

void TEScriptEditorOptionsForm::ElementChanged()
{
    const int n = ElementLB->currentRow() + 1;
    // Ignores the signals raised while LoadElement fills the controls.
    if (m_loading || n < 1)
        return;
    // Written at once: Cancel keeps colour changes.
    TScriptColor &c = cfg_Editor::ScriptEditorOptions.Colors[size_t(n - 1)];
    // Colours are stored through ScriptUtils::FromColor, just as LoadElement reads them through
    // ToColor.
    c.FG = ScriptUtils::FromColor(ForegroundCB->Color());
    c.BG = ScriptUtils::FromColor(BackgroundCB->Color());
    // The style bits are rebuilt from the three boxes: Bold and Underline checked give
    // kScriptFontBold | kScriptFontUnderline.
    c.FS = (BoldCB->isChecked() ? kScriptFontBold : 0) | (ItalicCB->isChecked() ? kScriptFontItalic : 0) |
           (UnderlineCB->isChecked() ? kScriptFontUnderline : 0);
    // Re-rendering after every edit keeps the preview in step with the options.
    ApplyPreview();
}

void TEScriptEditorOptionsForm::ChooseScheme(int index)
{
    // -1 is what the combo box reports when nothing is chosen; it changes nothing.
    if (index < 0)
        return;
    // Keeps the combo box showing the scheme when this method is called directly.
    SchemeCB->setCurrentIndex(index);
    // Element 20 keeps what it has: neither scheme gives it.
    TScriptColors &colors = cfg_Editor::ScriptEditorOptions.Colors;
    // The last entry is saved before the whole array is replaced and is put back afterwards.
    const TScriptColor keep = colors[kScriptColorCount - 1];
    // Any index other than 1 selects the light colours.
    colors = index == 1 ? cfg_Editor::DarkScriptColors() : cfg_Editor::LightScriptColors();
    colors[kScriptColorCount - 1] = keep;
    ApplyPreview();
    // Refreshes the chosen element's controls from the new scheme; m_loading keeps that refresh
    // from writing back.
    LoadElement();
}

void TEScriptEditorOptionsForm::ApplyPreview()
{
    ScriptUtils::ApplyScriptEditorOptions(Preview, m_lexer);
    // Each reapply clears the marks and sets the three again on the sample's error, breakpoint and
    // execution-point lines.
    ScriptUtils::ClearSpecialLines(Preview);
    ScriptUtils::MarkSpecialLine(Preview, 15, ScriptUtils::kLineError);
    ScriptUtils::MarkSpecialLine(Preview, 21, ScriptUtils::kLineBreak);
    ScriptUtils::MarkSpecialLine(Preview, 23, ScriptUtils::kLineExec);
}

bool ShowScriptEditorOptions(QWidget *parent)
{
    TEScriptEditorOptionsForm form(parent);
    // True only when the dialog was closed through OK.
    return form.exec() == QDialog::Accepted;
}
