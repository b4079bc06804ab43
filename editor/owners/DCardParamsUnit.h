#pragma once
// "Card parameters": the values to change for many cards at once. A value the
// selected cards do not share comes in "mixed" (status -1, date 0, empty
// reason, group -1) and goes back so unless the operator sets it.

#include "ClientDataSet.h"
#include "F_BaseDialogUnit.h"

#include <QDate>
#include <QDateEdit>

class QComboBox;
class QLabel;
class QLineEdit;
class TGroupPicker;

// Dates as the parameter dialogs take and give them: days since 30.12.1899;
// 0 is "not given" on input and an empty box gives -700000.
constexpr double kDateNotGiven = 0;
constexpr double kEmptyDateValue = -700000;
double DateValue(const QDate &date); // kEmptyDateValue for an invalid date
QDate DateOfValue(double value);     // invalid for 0, -700000 and what no calendar holds

// A date box that may be empty: Delete or Backspace empties it.
class TDateBox : public QDateEdit
{
    Q_OBJECT
public:
    explicit TDateBox(QWidget *parent = nullptr);
    bool IsEmpty() const { return date() == minimumDate(); }
    void Clear() { setDate(minimumDate()); }
    // An invalid date empties the box.
    void SetValue(const QDate &value) { setDate(value.isValid() ? value : minimumDate()); }
    QDate Value() const { return IsEmpty() ? QDate() : date(); }

protected:
    void keyPressEvent(QKeyEvent *e) override;
};

class TDCardParamsForm : public TFBaseDialogForm
{
    Q_OBJECT
public:
    explicit TDCardParamsForm(QWidget *parent = nullptr);
    ~TDCardParamsForm() override;

    QComboBox *StatusCB = nullptr;
    QLabel *ReasonLbl = nullptr;
    QLineEdit *ReasonEdit = nullptr;
    TDateBox *IssuedEdit = nullptr, *ExpiresEdit = nullptr;
    TGroupPicker *GroupBox = nullptr;
    TClientDataSet CardsGroupsCDS; // GroupsListDSP, GroupType 1

    void LoadValues(qint32 status, double issueDate, double expiryDate, const QString &lockReason, qint32 groupId);
    void StoreValues(qint32 &status, double &issueDate, double &expiryDate, QString &lockReason, qint32 &groupId) const;
    // Everything shown, nothing changed: the dialog can only be cancelled.
    void SetReadOnly(bool readOnly);

private:
    void StatusChanged();
    bool m_readOnly = false;
};

// True when confirmed; only then are the values written back. View-only
// operators (0002) see the values but cannot confirm.
bool EditCardParams(qint32 &status, double &issueDate, double &expiryDate, QString &lockReason, qint32 &groupId,
                    QWidget *parent = nullptr);
