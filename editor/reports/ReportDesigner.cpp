/*
 * Edits a contract template as rich text and lets the user drop placeholders into it from a tree
 * of data sets, their fields and variables taken from THolderData. InsertItem turns a tree entry
 * into "[Set.Field]", "[Variable name]" or a "[Begin Set]"/"[End Set]" pair at the editor's
 * cursor. Open reads bytes from OpenRoute into the editor and applies ReadOnly to the editor and
 * to the Save and Insert actions, so the routes and ReadOnly must be set before Open is called;
 * the constructor does not call it. Save sends the editor's HTML through SaveRoute, and Preview
 * prepares the same HTML with sample data.
 */
#include "ReportDesigner.h"
#include "ReportPreview.h"

#include "Localization.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QString Str(const char *text) { return TranslateText(text); }

// Roles stored on tree items: a data-set node carries only the data-set name, a field leaf carries
// the data-set and field names, and a variable leaf carries only the variable name; the Variables
// heading carries none.
enum { kDataSetRole = Qt::UserRole, kFieldRole, kVariableRole };

} // namespace

TReportDesigner::TReportDesigner(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ReportDesigner"));
    setWindowTitle(Str("Template designer"));
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QToolBar(this);
    layout->addWidget(bar);
    // Slots receive the action's checked state; the lambdas that take no argument drop it, and the
    // checkable ones below use it.
    auto add = [&](const char *text, auto handler) {
        QAction *a = bar->addAction(Str(text));
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    OpenA = add("Open", [this] { Open(); });
    SaveA = add("Save", [this] { Save(); });
    PreviewA = add("Preview", [this] {
        // The preview is modal and opens in View mode, which offers saving the prepared sample but
        // not printing it.
        TReportPreview preview(SamplePrepared(), TReportPreview::View, this);
        preview.exec();
    });
    bar->addSeparator();
    InsertA = add("Insert", [this] { InsertItem(FieldsTV->currentItem()); });
    bar->addSeparator();
    // QTextEdit applies the weight to the selection, or to the text typed next when nothing is
    // selected.
    BoldA = add("Bold", [this](bool on) { TextE->setFontWeight(on ? QFont::Bold : QFont::Normal); });
    ItalicA = add("Italic", [this](bool on) { TextE->setFontItalic(on); });
    UnderlineA = add("Underline", [this](bool on) { TextE->setFontUnderline(on); });
    // Alignment is a paragraph property, so this toggle is not resynced by the char-format handler
    // below.
    CenterA = add("Centre", [this](bool on) { TextE->setAlignment(on ? Qt::AlignHCenter : Qt::AlignLeft); });
    for (QAction *a : {BoldA, ItalicA, UnderlineA, CenterA})
        a->setCheckable(true);

    auto *split = new QSplitter(this);
    FieldsTV = new QTreeWidget(split);
    FieldsTV->setObjectName(QStringLiteral("FieldsTV"));
    FieldsTV->setHeaderLabel(Str("Fields and sections"));
    TextE = new QTextEdit(split);
    TextE->setObjectName(QStringLiteral("TextE"));
    TextE->setAcceptRichText(true);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 3);
    layout->addWidget(split, 1);
    connect(FieldsTV, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) { InsertItem(item); });
    // Keeps the toggles in step with the text under the cursor; setChecked emits toggled, not
    // triggered, so this does not reapply the format.
    connect(TextE, &QTextEdit::currentCharFormatChanged, this, [this](const QTextCharFormat &f) {
        // Any weight from Bold upward, Black included, shows as bold.
        BoldA->setChecked(f.fontWeight() >= QFont::Bold);
        ItalicA->setChecked(f.fontItalic());
        UnderlineA->setChecked(f.fontUnderline());
    });
    FillFields();
    resize(1100, 720);
}

void TReportDesigner::FillFields()
{
    for (const TReportDataSet &ds : THolderData::Layout()) {
        auto *node = new QTreeWidgetItem(FieldsTV, {ds.FullName});
        node->setData(0, kDataSetRole, ds.Name);
        // Only data sets with a list name can be inserted as a section; the tooltip tells the user
        // which kind a node is.
        node->setToolTip(0, ds.ListName.isEmpty() ? Str("Insert a field")
                                                  : Str("Insert: a repeating section over the list"));
        for (const QString &f : ds.Fields) {
            auto *leaf = new QTreeWidgetItem(node, {f});
            leaf->setData(0, kDataSetRole, ds.Name);
            leaf->setData(0, kFieldRole, f);
        }
    }
    auto *vars = new QTreeWidgetItem(FieldsTV, {Str("Variables")});
    for (const QString &v : THolderData::VariableNames()) {
        auto *leaf = new QTreeWidgetItem(vars, {v});
        leaf->setData(0, kVariableRole, v);
    }
}

void TReportDesigner::InsertItem(QTreeWidgetItem *item)
{
    // ReadOnly is checked here as well, since a double-click reaches this method even after Open
    // has disabled the Insert action.
    if (!item || ReadOnly)
        return;
    // Variables are tested first, then fields; anything else is looked up as a data set and
    // inserted as a section only when that set has a list name, so a plain set node does nothing.
    if (!item->data(0, kVariableRole).toString().isEmpty())
        InsertVariable(item->data(0, kVariableRole).toString());
    else if (!item->data(0, kFieldRole).toString().isEmpty())
        InsertField(item->data(0, kDataSetRole).toString(), item->data(0, kFieldRole).toString());
    else if (const TReportDataSet *ds = THolderData::DataSet(item->data(0, kDataSetRole).toString());
             ds && !ds->ListName.isEmpty())
        InsertSection(ds->Name);
}

void TReportDesigner::InsertField(const QString &dataSet, const QString &field)
{
    TextE->textCursor().insertText(QStringLiteral("[%1.%2]").arg(dataSet, field));
}

void TReportDesigner::InsertVariable(const QString &name)
{
    TextE->textCursor().insertText(QStringLiteral("[Variable %1]").arg(name));
}

void TReportDesigner::InsertSection(const QString &dataSet)
{
    QTextCursor c = TextE->textCursor();
    // One edit block, so a single undo removes the whole section.
    c.beginEditBlock();
    // A non-empty paragraph is split at the cursor so the Begin marker gets a paragraph of its
    // own.
    if (!c.block().text().isEmpty())
        c.insertBlock();
    c.insertText(QStringLiteral("[Begin %1]").arg(dataSet));
    c.insertBlock();
    // The empty middle paragraph: for "Items" on an empty line, the result is "[Begin Items]", an
    // empty paragraph, then "[End Items]", with the cursor left in the empty paragraph for the
    // section's body.
    const int inside = c.position();
    c.insertBlock();
    c.insertText(QStringLiteral("[End %1]").arg(dataSet));
    c.endEditBlock();
    c.setPosition(inside);
    TextE->setTextCursor(c);
}

// Stored as HTML so the formatting set with the toolbar travels with the template.
TContractTemplate TReportDesigner::Template() const { return TContractTemplate{TextE->toHtml()}; }

TPreparedContract TReportDesigner::SamplePrepared() const
{
    return PrepareContract(Template(), THolderData::Sample(), THolderData::SampleVariables());
}

void TReportDesigner::Open()
{
    TContractTemplate t;
    QString error;
    // Without an OpenRoute nothing is loaded and t stays default-constructed; a failed load is
    // reported, and the editor then shows whatever t holds.
    if (OpenRoute && !TContractTemplate::Load(OpenRoute(), t, &error))
        ShowMessageBox(error, mbOK, miError);
    if (t.Html.isEmpty())
        TextE->clear();
    else
        TextE->setHtml(t.Html);
    // The loaded text starts out unmodified.
    TextE->document()->setModified(false);
    TextE->setReadOnly(ReadOnly);
    // An empty SaveRoute converts to false, which leaves Save disabled.
    SaveA->setEnabled(!ReadOnly && SaveRoute);
    InsertA->setEnabled(!ReadOnly);
}

bool TReportDesigner::Save()
{
    if (ReadOnly || !SaveRoute)
        return false;
    // The modified flag is cleared only after the route reports success, so a failed save keeps
    // the text marked as changed.
    if (!SaveRoute(Template().Save()))
        return false;
    TextE->document()->setModified(false);
    return true;
}
