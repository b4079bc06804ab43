#pragma once
// Editors bound to a field of a client dataset: they show the current
// record's value and write what the operator types into the record, putting
// it in edit mode first. A read-only dataset or field makes them read-only.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>

#include "DataSetModel.h"

class TClientDataSet;

// Grid columns of the editors: a field, a look-up through another dataset,
// an integer shown as a check box.
inline TModelColumn GridColumn(const QString &field, const QString &title, bool editable = true)
{
    TModelColumn c;
    c.FieldName = field;
    c.Title = title;
    c.Editable = editable;
    return c;
}

inline TModelColumn GridLookupColumn(const QString &field, const QString &title, TClientDataSet *lookup,
                                     const QString &key, const QString &text = QStringLiteral("NAME"))
{
    TModelColumn c = GridColumn(field, title);
    c.LookupDataSet = lookup;
    c.LookupKeyField = key;
    c.LookupResultField = text;
    return c;
}

inline TModelColumn GridCheckColumn(const QString &field, const QString &title)
{
    TModelColumn c = GridColumn(field, title);
    c.CheckBox = true;
    return c;
}

class TDBEdit : public QLineEdit
{
    Q_OBJECT
public:
    // digitsOnly: a 64-bit whole number (card numbers), empty for null.
    TDBEdit(TClientDataSet *dataSet, const QString &fieldName, QWidget *parent = nullptr, bool digitsOnly = false);
    QString FieldName() const { return m_field; }
    TClientDataSet *DataSet() const { return m_ds; }
    // Shows the current value again (after the editor changed the record itself).
    void Reload();

private:
    void Store(const QString &text);
    TClientDataSet *m_ds;
    QString m_field;
    bool m_digits;
    bool m_loading = false;
};

// A check box over an integer field: checked 1, unchecked 0 (null unchecked).
class TDBCheckBox : public QCheckBox
{
    Q_OBJECT
public:
    TDBCheckBox(const QString &caption, TClientDataSet *dataSet, const QString &fieldName, QWidget *parent = nullptr);
    void Reload();

private:
    TClientDataSet *m_ds;
    QString m_field;
    bool m_loading = false;
};

// A fixed list over a field: each item carries the value it stores
// (Qt::UserRole); a lookup dataset fills it (key, text), or AddChoice does.
class TDBLookupCombo : public QComboBox
{
    Q_OBJECT
public:
    TDBLookupCombo(TClientDataSet *dataSet, const QString &fieldName, QWidget *parent = nullptr);
    void AddChoice(const QString &text, const QVariant &value);
    // Rows of the lookup dataset not marked deleted (and the current value's row).
    void FillFrom(TClientDataSet &lookup, const QString &keyField, const QString &textField);
    void Reload();

private:
    TClientDataSet *m_ds;
    QString m_field;
    bool m_loading = false;
};

// Keeps the read-only state of bound editors in line with their dataset.
void ApplyReadOnly(QWidget *editor, bool readOnly);

// A fixed list in memory, read-only: the fields ID (integer) and Name (text).
void FillChoiceList(TClientDataSet &list, const QList<QPair<int, QString>> &rows);

// Colours are kept as the system keeps them: 0x00BBGGRR (red in the low byte).
QColor ColorFromStored(const QVariant &value);
qint32 StoredColor(const QColor &color);

// Edits a lookup column of a grid (an editable TModelColumn with a lookup
// dataset): a drop-down of the lookup rows not marked deleted, which stores
// the chosen row's key at once. Further fields of the lookup rows may show as
// columns of the drop-down.
class TLookupDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    TLookupDelegate(TClientDataSet *lookup, const QString &keyField, const QString &textField, QObject *parent);
    void AddListColumn(const QString &field, const QString &title);
    // An empty first item that clears the value.
    void SetAllowNone(bool on) { m_allowNone = on; }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

private:
    TClientDataSet *m_lookup;
    QString m_key, m_text;
    QList<QPair<QString, QString>> m_columns;
    bool m_allowNone = false;
};

// An integer column of bits, bit i for item i: the short descriptions of the
// set bits in the cell, a check list to edit them.
class TBitsDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // Each item: description and short description.
    TBitsDelegate(const QList<QPair<QString, QString>> &items, const QString &emptyText, QObject *parent);
    QString Text(qint64 bits) const;

    QString displayText(const QVariant &value, const QLocale &locale) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

private:
    QList<QPair<QString, QString>> m_items;
    QString m_empty;
};

// A colour column: the cell is filled with the colour; a double-click chooses another.
class TColorDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *, const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return nullptr;
    }
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
};
