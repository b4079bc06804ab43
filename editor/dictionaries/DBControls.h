#pragma once
// Editors bound to a field of a client dataset: they show the current
// record's value and write what the operator types into the record, putting
// it in edit mode first. A read-only dataset or field makes them read-only.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

class TClientDataSet;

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
