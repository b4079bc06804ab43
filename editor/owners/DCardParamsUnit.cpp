/*
 * Implements the dialog that edits one card's status, lock reason, issue and expiry dates and
 * group, along with the date box it uses. Dates go in and out as day counts from 30 December 1899.
 * Two sentinel values mean no date: kDateNotGiven, accepted on load, and kEmptyDateValue, produced
 * on store. EditCardParams builds the dialog, loads the values into it, and sets it read-only
 * according to a run-state right. It writes values back only when the dialog is accepted. Combo
 * indices 0 to 3 correspond to statuses 1 to 4, and -1 stands for no status on both sides.
 */
#include "DCardParamsUnit.h"

#include "GroupPicker.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"

#include <QComboBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>

namespace {

const QDate kDateBase(1899, 12, 30);

QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

double DateValue(const QDate &date)
{
    // Example: 1 January 1900 is 2 days after the base and gives 2.0. An invalid date gives
    // kEmptyDateValue.
    return date.isValid() ? double(kDateBase.daysTo(date)) : kEmptyDateValue;
}

QDate DateOfValue(double value)
{
    // Non-finite values and both sentinels give an empty date.
    if (!std::isfinite(value) || value == kDateNotGiven || value == kEmptyDateValue)
        return QDate();
    // The fraction (time of day) is dropped: 2.75 gives 1 January 1900, and -0.5 floors to -1,
    // giving 29 December 1899.
    const QDate date = kDateBase.addDays(qint64(std::floor(value)));
    // Before the first year a date box holds there is nothing to show.
    return date.isValid() && date.year() >= 1 && date.year() <= 9999 ? date : QDate();
}

// ---------------------------------------------------------------- date box

TDateBox::TDateBox(QWidget *parent) : QDateEdit(parent)
{
    setCalendarPopup(true);
    setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    setMinimumDate(QDate(1752, 9, 14));
    // The minimum stands for "no date".
    setSpecialValueText(QStringLiteral(" "));
    Clear();
}

void TDateBox::keyPressEvent(QKeyEvent *e)
{
    // Delete or Backspace empties the box only when it is editable and either already empty or
    // fully selected. Otherwise the key edits the date as usual.
    if ((e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) && !isReadOnly() &&
        (IsEmpty() || lineEdit()->selectedText() == lineEdit()->text())) {
        Clear();
        return;
    }
    QDateEdit::keyPressEvent(e);
}

// ---------------------------------------------------------------- dialog

TDCardParamsForm::TDCardParamsForm(QWidget *parent) : TFBaseDialogForm(parent)
{
    setObjectName(QStringLiteral("DCardParamsForm"));
    setWindowTitle(Tr("Card parameters"));
    auto *form = new QFormLayout;
    Body()->addLayout(form);
    StatusCB = new QComboBox(this);
    StatusCB->setObjectName(QStringLiteral("StatusCB"));
    // The order of these items fixes the mapping of combo index to status, which is index + 1.
    StatusCB->addItems({Tr("Active"), Tr("Inactive"), Tr("Canceled"), Tr("Locked")});
    form->addRow(Tr("Status:"), StatusCB);
    ReasonLbl = new QLabel(Tr("Reason:"), this);
    ReasonEdit = new QLineEdit(this);
    ReasonEdit->setObjectName(QStringLiteral("ReasonEdit"));
    ReasonEdit->setMaxLength(255); // CARDS.LOCK_REASON
    form->addRow(ReasonLbl, ReasonEdit);
    IssuedEdit = new TDateBox(this);
    IssuedEdit->setObjectName(QStringLiteral("IssuedEdit"));
    form->addRow(Tr("Issued:"), IssuedEdit);
    ExpiresEdit = new TDateBox(this);
    ExpiresEdit->setObjectName(QStringLiteral("ExpiresEdit"));
    form->addRow(Tr("Expires:"), ExpiresEdit);
    GroupBox = new TGroupPicker(this);
    GroupBox->setObjectName(QStringLiteral("GroupBox"));
    form->addRow(Tr("Group:"), GroupBox);
    setMinimumWidth(420);

    // Parents may be chosen too.
    CardsGroupsCDS.setObjectName(QStringLiteral("CardsGroupsCDS"));
    // When the groups dataset fails to open, the picker gets no dataset and offers no choice,
    // while the dialog still opens.
    OpenGroupsList(CardsGroupsCDS, 1);
    if (CardsGroupsCDS.Active())
        GroupBox->SetDataSet(&CardsGroupsCDS);
    GroupBox->SetGroup(-1, QString());
    connect(StatusCB, &QComboBox::currentIndexChanged, this, [this] { StatusChanged(); });
    // The index starts at none, and StatusChanged is called directly so that the reason fields
    // start disabled whether or not the signal fired.
    StatusCB->setCurrentIndex(-1);
    StatusChanged();
}

TDCardParamsForm::~TDCardParamsForm()
{
    // The tree goes before the groups it shows.
    delete GroupBox;
    GroupBox = nullptr;
}

void TDCardParamsForm::StatusChanged()
{
    // A reason goes with "Canceled" and "Locked" only.
    const bool reason = StatusCB->currentIndex() == 2 || StatusCB->currentIndex() == 3;
    ReasonLbl->setEnabled(reason);
    ReasonEdit->setEnabled(reason);
}

void TDCardParamsForm::LoadValues(qint32 status, double issueDate, double expiryDate, const QString &lockReason,
                                  qint32 groupId)
{
    GroupBox->SetGroup(-1, QString());
    // The group is cleared first, so an ID that is zero, negative or not found leaves no group
    // chosen.
    if (groupId > 0 && CardsGroupsCDS.Active() && CardsGroupsCDS.Locate(QStringLiteral("GROUP_ID"), groupId))
        GroupBox->SetGroup(CardsGroupsCDS.FieldValue(QStringLiteral("GROUP_ID")),
                           CardsGroupsCDS.FieldValue(QStringLiteral("NAME")).toString());
    // Example: status 4 selects index 3 (Locked), -1 leaves nothing selected, and an unknown
    // status such as 7 falls back to index 0 (Active).
    StatusCB->setCurrentIndex(status == -1 ? -1 : status >= 1 && status <= 4 ? status - 1 : 0);
    ReasonEdit->setText(status == 3 || status == 4 ? lockReason : QString());
    // A date given as kDateNotGiven shows an empty box. Stored back, that empty box becomes
    // kEmptyDateValue.
    IssuedEdit->SetValue(issueDate != kDateNotGiven ? DateOfValue(issueDate) : QDate());
    ExpiresEdit->SetValue(expiryDate != kDateNotGiven ? DateOfValue(expiryDate) : QDate());
    StatusChanged();
}

void TDCardParamsForm::StoreValues(qint32 &status, double &issueDate, double &expiryDate, QString &lockReason,
                                   qint32 &groupId) const
{
    const int index = StatusCB->currentIndex();
    // A lock reason is returned only for indices 2 and 3; for any other status it comes back
    // empty, even if it was typed.
    status = index < 0 ? -1 : index + 1;
    lockReason = index == 2 || index == 3 ? ReasonEdit->text() : QString();
    issueDate = DateValue(IssuedEdit->Value());
    expiryDate = DateValue(ExpiresEdit->Value());
    const QVariant group = GroupBox->GroupID();
    // A missing or non-positive group is returned as -1.
    groupId = group.isNull() ? -1 : group.toInt();
    if (groupId <= 0)
        groupId = -1;
}

void TDCardParamsForm::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    StatusCB->setEnabled(!readOnly);
    ReasonEdit->setReadOnly(readOnly);
    IssuedEdit->setReadOnly(readOnly);
    ExpiresEdit->setReadOnly(readOnly);
    GroupBox->SetReadOnly(readOnly);
    // A read-only dialog cannot be accepted. Cancel becomes the default button, so Enter closes
    // the dialog without storing anything.
    OkBtn->setEnabled(!readOnly);
    if (readOnly)
        CancelBtn->setDefault(true);
}

bool EditCardParams(qint32 &status, double &issueDate, double &expiryDate, QString &lockReason, qint32 &groupId,
                    QWidget *parent)
{
    TDCardParamsForm dialog(parent);
    dialog.LoadValues(status, issueDate, expiryDate, lockReason, groupId);
    dialog.SetReadOnly(RunState().Right(TRunState::RightKey(2)));
    if (!dialog.Execute())
        return false;
    dialog.StoreValues(status, issueDate, expiryDate, lockReason, groupId);
    return true;
}
