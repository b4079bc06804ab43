/*
 * Provides data-aware editors and grid delegates bound to TClientDataSet fields. TDBEdit,
 * TDBCheckBox and TDBLookupCombo follow their dataset's change signals through Follow and reload
 * the current record's field into the widget. On user input they put the dataset into edit or
 * append through PrepareEdit before writing the field, and each widget's m_loading flag keeps a
 * write and the reload it provokes from feeding into each other. The delegates serve grid cells:
 * TLookupDelegate offers lookup rows by key, TBitsDelegate edits a bit set through check boxes,
 * and TColorDelegate paints and picks colours stored as 0x00BBGGRR integers.
 */
#include "DBControls.h"

#include "CheckCombo.h"
#include "ClientDataSet.h"
#include "DataSetModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QColorDialog>
#include <QDate>
#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>

namespace {

// A field can be written only when the dataset is set, open and writable and the field exists and
// is not read-only.
bool Editable(TClientDataSet *ds, const QString &field)
{
    if (!ds || !ds->Active() || ds->ReadOnly())
        return false;
    const TField *f = ds->FindField(field);
    return f && !f->ReadOnly();
}

bool IsDateField(const TField *f)
{
    return f->DataType() == ftDate || f->DataType() == ftDateTime;
}

bool HasRecord(TClientDataSet *ds)
{
    // A dataset in insert or edit state counts as having a current record even with no stored
    // rows, as after a fresh append.
    return ds && ds->Active() && (ds->State() == dsInsert || ds->State() == dsEdit || ds->RecordCount() > 0);
}

void PrepareEdit(TClientDataSet *ds)
{
    // Only browse state is changed: an empty dataset gets a new record appended, a non-empty one
    // edits its current record, and insert or edit state is left alone.
    if (ds->State() == dsBrowse) {
        if (ds->RecordCount() == 0)
            ds->Append();
        else
            ds->Edit();
    }
}

template <typename T> void Follow(T *editor, TClientDataSet *ds)
{
    // Each editor reloads on every kind of dataset change; the editor is the connection's context,
    // so the connections end when it is destroyed.
    QObject::connect(ds, &TClientDataSet::CurrentChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::LayoutChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::StateChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::RowChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::FieldChanged, editor, [editor] { editor->Reload(); });
}

} // namespace

void ApplyReadOnly(QWidget *editor, bool readOnly)
{
    // Line edits become read-only but stay enabled; every other widget is disabled instead.
    if (auto *e = qobject_cast<QLineEdit *>(editor))
        e->setReadOnly(readOnly);
    else if (editor)
        editor->setEnabled(!readOnly);
}

void FillChoiceList(TClientDataSet &list, const QList<QPair<int, QString>> &rows)
{
    list.Close();
    // The list is rebuilt from scratch with an integer ID and a 100-character Name, and each pair
    // is appended in the given order.
    list.FieldDefs() = {TFieldDef{QStringLiteral("ID"), ftInteger, 0, false, false, false, {}, {}},
                        TFieldDef{QStringLiteral("Name"), ftString, 100, false, false, false, {}, {}}};
    list.CreateDataSet();
    for (const auto &[id, name] : rows)
        list.AppendRecord({id, name});
    list.MergeChangeLog();
    list.SetReadOnly(true);
}

// ---------------------------------------------------------------- TDBEdit

TDBEdit::TDBEdit(TClientDataSet *dataSet, const QString &fieldName, QWidget *parent, bool digitsOnly)
    : QLineEdit(parent), m_ds(dataSet), m_field(fieldName), m_digits(digitsOnly)
{
    setObjectName(fieldName + QStringLiteral("DBTE"));
    if (m_digits)
        setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,19}")), this));
    // textEdited fires only for typing, not for the setText in Reload, so a reload never writes
    // back to the field.
    connect(this, &QLineEdit::textEdited, this, &TDBEdit::Store);
    Follow(this, m_ds);
    Reload();
}

void TDBEdit::Reload()
{
    // Set while Store writes, so the FieldChanged that write triggers does not replace half-typed
    // text such as an incomplete date.
    if (m_loading)
        return;
    m_loading = true;
    const TField *f = m_ds->Active() ? m_ds->FindField(m_field) : nullptr;
    QString text;
    if (f && HasRecord(m_ds) && !f->IsNull())
        text = IsDateField(f) ? f->AsDate().toString(QStringLiteral("dd.MM.yyyy")) : f->AsString();
    // The text is replaced only when it differs, and the cursor keeps its place clamped to the new
    // length: a cursor at 7 reloaded as "42" moves to 2.
    if (text != this->text()) {
        const int pos = cursorPosition();
        setText(text);
        setCursorPosition(std::min<int>(pos, int(text.size())));
    }
    setReadOnly(!Editable(m_ds, m_field));
    m_loading = false;
}

void TDBEdit::Store(const QString &text)
{
    if (m_loading || !Editable(m_ds, m_field))
        return;
    m_loading = true;
    try {
        PrepareEdit(m_ds);
        TField *f = m_ds->FieldByName(m_field);
        if (m_digits) {
            bool ok = false;
            const qint64 v = text.toLongLong(&ok);
            // Past the 64-bit range the field keeps its value; the box shows what was typed.
            if (text.isEmpty())
                f->Clear();
            else if (ok)
                f->SetValue(v);
        } else if (IsDateField(f)) {
            // Dates are typed day.month.year; the field changes once the date is whole.
            const QDate date = QDate::fromString(text.trimmed(), QStringLiteral("dd.MM.yyyy"));
            // Blank or space-only text clears the date to null.
            if (text.trimmed().isEmpty())
                f->Clear();
            else if (date.isValid())
                f->SetValue(date);
        } else {
            // Any other field takes the text as typed, on every keystroke.
            f->SetValue(text);
        }
    } catch (const std::exception &) {
        // A value the field cannot hold (past its range): the box shows the field again.
        m_loading = false;
        // m_loading is cleared first, or the Reload below would return at once without restoring
        // the box.
        QApplication::beep();
        Reload();
        return;
    }
    m_loading = false;
}

// ---------------------------------------------------------------- TDBCheckBox

TDBCheckBox::TDBCheckBox(const QString &caption, TClientDataSet *dataSet, const QString &fieldName, QWidget *parent)
    : QCheckBox(caption, parent), m_ds(dataSet), m_field(fieldName)
{
    // toggled also fires for the setChecked in Reload, and m_loading stops that from writing back.
    connect(this, &QCheckBox::toggled, this, [this](bool on) {
        if (m_loading || !Editable(m_ds, m_field))
            return;
        m_loading = true;
        PrepareEdit(m_ds);
        // The field gets 1 for checked and 0 for unchecked; Reload checks the box only for exactly
        // 1, so 2 or null shows unchecked.
        m_ds->FieldByName(m_field)->SetValue(on ? 1 : 0);
        m_loading = false;
    });
    Follow(this, m_ds);
    Reload();
}

void TDBCheckBox::Reload()
{
    if (m_loading)
        return;
    m_loading = true;
    const TField *f = m_ds->Active() ? m_ds->FindField(m_field) : nullptr;
    setChecked(f && HasRecord(m_ds) && !f->IsNull() && f->AsInteger() == 1);
    setEnabled(Editable(m_ds, m_field));
    m_loading = false;
}

// ---------------------------------------------------------------- TDBLookupCombo

TDBLookupCombo::TDBLookupCombo(TClientDataSet *dataSet, const QString &fieldName, QWidget *parent)
    : QComboBox(parent), m_ds(dataSet), m_field(fieldName)
{
    setObjectName(fieldName + QStringLiteral("LCB"));
    // activated fires only on a user's choice, so the setCurrentIndex in Reload never writes.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (m_loading || !Editable(m_ds, m_field))
            return;
        m_loading = true;
        try {
            PrepareEdit(m_ds);
            m_ds->FieldByName(m_field)->SetValue(itemData(index));
        } catch (...) {
            // The flag is cleared before the exception goes on, so later reloads are not blocked.
            m_loading = false;
            throw;
        }
        m_loading = false;
    });
    Follow(this, m_ds);
}

void TDBLookupCombo::AddChoice(const QString &text, const QVariant &value)
{
    // The Reload afterwards reselects the item matching the field, replacing the selection the
    // combo makes by itself when its first item is added.
    m_loading = true;
    addItem(text, value);
    m_loading = false;
    Reload();
}

void TDBLookupCombo::FillFrom(TClientDataSet &lookup, const QString &keyField, const QString &textField)
{
    m_loading = true;
    clear();
    TClientDataSet walker;
    // The rows are read through a cloned cursor instead of by stepping lookup itself.
    walker.CloneCursor(&lookup, true);
    for (walker.First(); !walker.Eof(); walker.Next()) {
        const TField *del = walker.FindField(QStringLiteral("DELETED"));
        // Rows whose DELETED field is non-zero are skipped; a lookup without that field keeps
        // every row.
        if (del && !del->IsNull() && del->AsInteger() != 0)
            continue;
        addItem(walker.FieldByName(textField)->AsString(), walker.FieldByName(keyField)->Value());
    }
    m_loading = false;
    Reload();
}

void TDBLookupCombo::Reload()
{
    if (m_loading)
        return;
    m_loading = true;
    const TField *f = m_ds->Active() ? m_ds->FindField(m_field) : nullptr;
    int index = -1;
    // Values are matched as text, so an integer field holding 5 matches an item stored as "5"; no
    // match or a null field leaves nothing selected.
    if (f && HasRecord(m_ds) && !f->IsNull())
        for (int i = 0; i < count(); ++i)
            if (itemData(i).toString() == f->AsString()) {
                index = i;
                break;
            }
    setCurrentIndex(index);
    setEnabled(Editable(m_ds, m_field));
    m_loading = false;
}

// ---------------------------------------------------------------- colours

QColor ColorFromStored(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QColor();
    // Only the low 24 bits count: red in bits 0-7, green in 8-15 and blue in 16-23, so 255 is pure
    // red and 65280 pure green; a null or invalid value gives an invalid colour.
    const quint32 v = quint32(value.toLongLong());
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

qint32 StoredColor(const QColor &color)
{
    // Inverse of ColorFromStored with alpha dropped: blue 255 alone stores as 16711680.
    return qint32(quint32(color.red()) | (quint32(color.green()) << 8) | (quint32(color.blue()) << 16));
}

// ---------------------------------------------------------------- TLookupDelegate

TLookupDelegate::TLookupDelegate(TClientDataSet *lookup, const QString &keyField, const QString &textField,
                                 QObject *parent)
    : QStyledItemDelegate(parent), m_lookup(lookup), m_key(keyField), m_text(textField)
{
}

void TLookupDelegate::AddListColumn(const QString &field, const QString &title)
{
    m_columns << qMakePair(field, title);
}

QWidget *TLookupDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const
{
    auto *box = new QComboBox(parent);
    // Column 0 holds the lookup's text, with the key in Qt::UserRole, which the combo's itemData
    // and currentData read; one column per added list column follows.
    auto *items = new QStandardItemModel(0, 1 + int(m_columns.size()), box);
    QStringList titles{QString()};
    for (const auto &c : m_columns)
        titles << c.second;
    items->setHorizontalHeaderLabels(titles);
    const QVariant current = index.data(Qt::EditRole);
    auto add = [items](const QList<QVariant> &cells, const QVariant &key) {
        QList<QStandardItem *> row;
        for (const QVariant &cell : cells)
            row << new QStandardItem(cell.toString());
        row.front()->setData(key, Qt::UserRole);
        items->appendRow(row);
    };
    // The no-value row comes first, with empty cells and a null key.
    if (m_allowNone)
        add(QList<QVariant>(1 + m_columns.size()), QVariant());
    if (m_lookup && m_lookup->Active()) {
        TClientDataSet walker;
        walker.CloneCursor(m_lookup, true);
        for (walker.First(); !walker.Eof(); walker.Next()) {
            const QVariant key = walker.FieldByName(m_key)->Value();
            const TField *del = walker.FindField(QStringLiteral("DELETED"));
            // Rows marked deleted are not offered, but a value that names one still shows.
            if (del && !del->IsNull() && del->AsInteger() != 0 && key.toString() != current.toString())
                continue;
            QList<QVariant> cells{walker.FieldByName(m_text)->Value()};
            for (const auto &c : m_columns)
                cells << walker.FieldByName(c.first)->Value();
            add(cells, key);
        }
    }
    box->setModel(items);
    // Only with added columns does the popup become a table with headers; otherwise the combo's
    // plain list shows the text column.
    if (!m_columns.isEmpty()) {
        auto *list = new QTableView(box);
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->verticalHeader()->hide();
        list->horizontalHeader()->setStretchLastSection(true);
        list->setMinimumWidth(420);
        box->setView(list);
    }
    // The choice is stored at once.
    connect(box, &QComboBox::activated, this,
            [this, box] { emit const_cast<TLookupDelegate *>(this)->commitData(box); });
    return box;
}

void TLookupDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *box = static_cast<QComboBox *>(editor);
    // Keys are matched as text, so a null cell and the null key of the no-value row both read as
    // empty and match.
    const QString current = index.data(Qt::EditRole).toString();
    int at = -1;
    for (int i = 0; i < box->count(); ++i)
        if (box->itemData(i).toString() == current) {
            at = i;
            break;
        }
    box->setCurrentIndex(at);
}

void TLookupDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    auto *box = static_cast<QComboBox *>(editor);
    // With nothing selected the cell is left as it was.
    if (box->currentIndex() < 0)
        return;
    const QVariant chosen = box->currentData();
    // Writing when only null-ness differs lets the no-value row clear a cell holding an empty
    // string, whose text equals the null key's.
    if (chosen.toString() != index.data(Qt::EditRole).toString() ||
        chosen.isNull() != index.data(Qt::EditRole).isNull())
        model->setData(index, chosen);
}

// ---------------------------------------------------------------- TBitsDelegate

TBitsDelegate::TBitsDelegate(const QList<QPair<QString, QString>> &items, const QString &emptyText, QObject *parent)
    : QStyledItemDelegate(parent), m_items(items), m_empty(emptyText)
{
}

QString TBitsDelegate::Text(qint64 bits) const
{
    // Bit i stands for item i, so with items A, B and C the value 5 reads "A, C" and 0 shows the
    // empty text; bits past the item count are ignored.
    QStringList parts;
    for (int i = 0; i < m_items.size(); ++i)
        if (bits & (qint64(1) << i))
            parts << m_items[i].second;
    return parts.isEmpty() ? m_empty : parts.join(QStringLiteral(", "));
}

QString TBitsDelegate::displayText(const QVariant &value, const QLocale &) const
{
    return Text(value.toLongLong());
}

QWidget *TBitsDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const
{
    auto *box = new TCheckComboBox(parent);
    // Item i gets tag 1 << i, the same bit order Text reads.
    for (int i = 0; i < m_items.size(); ++i)
        box->AddItem(qint64(1) << i, m_items[i].first, m_items[i].second);
    box->SetEmptyText(m_empty);
    connect(box, &TCheckComboBox::CheckedChanged, this,
            [this, box] { emit const_cast<TBitsDelegate *>(this)->commitData(box); });
    return box;
}

void TBitsDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *box = static_cast<TCheckComboBox *>(editor);
    const qint64 bits = index.data(Qt::EditRole).toLongLong();
    // Signals are blocked so that setting the checks does not emit CheckedChanged and commit the
    // value back before the user changes anything.
    const QSignalBlocker quiet(box);
    for (int i = 0; i < box->ItemCount(); ++i)
        box->SetChecked(i, bits & box->ItemTag(i));
}

void TBitsDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    qint64 bits = 0;
    for (qint64 tag : static_cast<TCheckComboBox *>(editor)->CheckedTags())
        bits |= tag;
    // A null cell is written even when no box is checked, so it becomes 0.
    if (bits != index.data(Qt::EditRole).toLongLong() || index.data(Qt::EditRole).isNull())
        model->setData(index, bits);
}

// ---------------------------------------------------------------- TColorDelegate

void TColorDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The text is cleared so that only the item panel and the swatch are drawn, not the stored
    // number.
    opt.text.clear();
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, option.widget); // background and selection
    const QColor color = ColorFromStored(index.data(Qt::EditRole));
    // A null or invalid stored value leaves the cell with its background only.
    if (!color.isValid())
        return;
    painter->save();
    painter->setPen(Qt::black);
    painter->setBrush(color);
    // The swatch is inset 3 pixels from the left and top and 4 from the right and bottom of the
    // cell.
    painter->drawRect(option.rect.adjusted(3, 3, -4, -4));
    painter->restore();
}

bool TColorDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                 const QModelIndex &index)
{
    // Only a double-click on an editable cell opens the colour dialog; every other event goes to
    // the base class.
    if (event->type() != QEvent::MouseButtonDblClick || !(model->flags(index) & Qt::ItemIsEditable))
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const QColor chosen =
        QColorDialog::getColor(ColorFromStored(index.data(Qt::EditRole)), const_cast<QWidget *>(option.widget));
    // A cancelled dialog returns an invalid colour and leaves the cell unchanged; the double-click
    // is consumed either way.
    if (chosen.isValid())
        model->setData(index, StoredColor(chosen));
    return true;
}
