#pragma once
// TEScriptEditorOptionsForm: the options of every script editor with a
// preview. Colour changes are written into the options at once; the general
// options only on OK.

#include <QDialog>
#include <QPushButton>

class QCheckBox;
class QComboBox;
class QFontComboBox;
class QListWidget;
class QSpinBox;
class QTabWidget;
class QsciLexerPascal;
class QsciScintilla;

// A button showing a colour; a click picks another.
class TColorButton : public QPushButton
{
    Q_OBJECT
public:
    explicit TColorButton(QWidget *parent = nullptr);
    QColor Color() const { return m_color; }
    void SetColor(const QColor &c, bool notify);

signals:
    void ColorChanged(const QColor &c);

private:
    QColor m_color;
};

class TEScriptEditorOptionsForm : public QDialog
{
    Q_OBJECT
public:
    explicit TEScriptEditorOptionsForm(QWidget *parent = nullptr);

    // Copies the general controls into the options (what OK does).
    void StoreGeneral();
    void ChooseElement(int n); // 1 to 20, 0 none
    void ChooseScheme(int index); // 0 light, 1 "Dark"

    QTabWidget *Pages;
    QCheckBox *VisibleRightMarginCB, *VisibleGutterCB, *AutoIndentCB, *GroupUndoCB, *SmartTabsDeleteCB, *SmartTabsCB,
        *TrimTrailingSpacesCB, *TabToSpacesCB, *TabIndentCB, *BoldCB, *ItalicCB, *UnderlineCB;
    QSpinBox *RightMarginSE, *GutterWidthSE;
    QFontComboBox *FontCB;
    QListWidget *ElementLB;
    TColorButton *ForegroundCB, *BackgroundCB;
    QComboBox *SchemeCB;
    QsciScintilla *Preview;
    QPushButton *OkBTN, *CancelBTN;

private:
    void LoadElement();
    void ElementChanged();
    void ApplyPreview();
    bool m_loading = false;
    QsciLexerPascal *m_lexer;
};
