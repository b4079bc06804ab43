#include "DBControls.h"

#include "ClientDataSet.h"

#include <QApplication>
#include <QDate>
#include <QRegularExpressionValidator>

namespace {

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
    return ds && ds->Active() && (ds->State() == dsInsert || ds->State() == dsEdit || ds->RecordCount() > 0);
}

void PrepareEdit(TClientDataSet *ds)
{
    if (ds->State() == dsBrowse) {
        if (ds->RecordCount() == 0)
            ds->Append();
        else
            ds->Edit();
    }
}

template <typename T> void Follow(T *editor, TClientDataSet *ds)
{
    QObject::connect(ds, &TClientDataSet::CurrentChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::LayoutChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::StateChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::RowChanged, editor, [editor] { editor->Reload(); });
    QObject::connect(ds, &TClientDataSet::FieldChanged, editor, [editor] { editor->Reload(); });
}

} // namespace

void ApplyReadOnly(QWidget *editor, bool readOnly)
{
    if (auto *e = qobject_cast<QLineEdit *>(editor))
        e->setReadOnly(readOnly);
    else if (editor)
        editor->setEnabled(!readOnly);
}

// ---------------------------------------------------------------- TDBEdit

TDBEdit::TDBEdit(TClientDataSet *dataSet, const QString &fieldName, QWidget *parent, bool digitsOnly)
    : QLineEdit(parent), m_ds(dataSet), m_field(fieldName), m_digits(digitsOnly)
{
    setObjectName(fieldName + QStringLiteral("DBTE"));
    if (m_digits)
        setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,19}")), this));
    connect(this, &QLineEdit::textEdited, this, &TDBEdit::Store);
    Follow(this, m_ds);
    Reload();
}

void TDBEdit::Reload()
{
    if (m_loading)
        return;
    m_loading = true;
    const TField *f = m_ds->Active() ? m_ds->FindField(m_field) : nullptr;
    QString text;
    if (f && HasRecord(m_ds) && !f->IsNull())
        text = IsDateField(f) ? f->AsDate().toString(QStringLiteral("dd.MM.yyyy")) : f->AsString();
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
            if (text.trimmed().isEmpty())
                f->Clear();
            else if (date.isValid())
                f->SetValue(date);
        } else {
            f->SetValue(text);
        }
    } catch (const std::exception &) {
        // A value the field cannot hold (past its range): the box shows the field again.
        m_loading = false;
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
    connect(this, &QCheckBox::toggled, this, [this](bool on) {
        if (m_loading || !Editable(m_ds, m_field))
            return;
        m_loading = true;
        PrepareEdit(m_ds);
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
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (m_loading || !Editable(m_ds, m_field))
            return;
        m_loading = true;
        try {
            PrepareEdit(m_ds);
            m_ds->FieldByName(m_field)->SetValue(itemData(index));
        } catch (...) {
            m_loading = false;
            throw;
        }
        m_loading = false;
    });
    Follow(this, m_ds);
}

void TDBLookupCombo::AddChoice(const QString &text, const QVariant &value)
{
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
    walker.CloneCursor(&lookup, true);
    for (walker.First(); !walker.Eof(); walker.Next()) {
        const TField *del = walker.FindField(QStringLiteral("DELETED"));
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
