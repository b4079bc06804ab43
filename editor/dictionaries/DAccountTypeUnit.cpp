/*
 * Lets the operator pick the account type and level for a new account. ChooseNewAccount builds
 * TDAccountTypeForm and fills it through FillTypes for the server's system date. It then runs the
 * form modally or through the test hook and reads the chosen class, type key and level key back
 * out. FillTypes opens the types dataset and its nested levels on the first fill and loads the
 * types valid for the day. ChooseType refills the level combo from the selected type's nested
 * levels whenever the selection changes.
 */
#include "DAccountTypeUnit.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

std::function<bool(TDAccountTypeForm &)> g_hook;

// Item role holding a type's account class; the type key itself sits in Qt::UserRole, where
// addItem puts its user data.
constexpr int kClassRole = Qt::UserRole + 1;

QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

void SetNewAccountDialogHook(std::function<bool(TDAccountTypeForm &)> hook)
{
    g_hook = std::move(hook);
}

TDAccountTypeForm::TDAccountTypeForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DAccountTypeForm"));
    setWindowTitle(Tr("New account"));
    auto *root = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    AccountTypeCB = new QComboBox(this);
    AccountTypeCB->setObjectName(QStringLiteral("AccountTypeCB"));
    AccountTypeCB->setMinimumWidth(300);
    LevelCB = new QComboBox(this);
    LevelCB->setObjectName(QStringLiteral("LevelCB"));
    form->addRow(Tr("Account type:"), AccountTypeCB);
    form->addRow(Tr("Level:"), LevelCB);
    root->addLayout(form);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    OkBTN = new QPushButton(Tr("OK"), this);
    OkBTN->setDefault(true);
    CancelBTN = new QPushButton(Tr("Cancel"), this);
    buttons->addWidget(OkBTN);
    buttons->addWidget(CancelBTN);
    root->addLayout(buttons);
    connect(OkBTN, &QPushButton::clicked, this, &TDAccountTypeForm::Confirm);
    connect(CancelBTN, &QPushButton::clicked, this, &QDialog::reject);
    connect(AccountTypeCB, &QComboBox::currentIndexChanged, this, &TDAccountTypeForm::ChooseType);

    // Without a data module the dataset gets no remote server.
    if (TParentDM *dm = TParentDM::Instance())
        AccountTypesCDS.SetRemoteServer(&dm->Broker());
    AccountTypesCDS.SetProviderName(QStringLiteral("AccountTypesDSP"));
    AccountTypesCDS.SetReadOnly(true);
}

TDAccountTypeForm::~TDAccountTypeForm()
{
    LevelsCDS.Close();
    AccountTypesCDS.Close();
}

void TDAccountTypeForm::FillTypes(const QDate &day)
{
    // Signals are blocked while the list is rebuilt, so ChooseType runs once, explicitly, at the
    // end instead of for every added item.
    const QSignalBlocker quiet(AccountTypeCB);
    AccountTypeCB->clear();
    // The datasets are opened and filtered only on the first fill; later fills reuse them as they
    // are.
    if (!AccountTypesCDS.Active()) {
        AccountTypesCDS.Open();
        AccountTypesCDS.SetFilter(QStringLiteral("(Deleted = 0) AND (Is_Active = 1)"));
        AccountTypesCDS.SetFiltered(true);
        // The levels come from the ACCOUNTLEVELSQ field of the types dataset, filtered to
        // undeleted rows and ordered by level number.
        LevelsCDS.SetDataSetField(&AccountTypesCDS, QStringLiteral("ACCOUNTLEVELSQ"));
        LevelsCDS.Open();
        LevelsCDS.SetFilter(QStringLiteral("Deleted = 0"));
        LevelsCDS.SetFiltered(true);
        LevelsCDS.SetIndexFieldNames(QStringLiteral("LEVEL_NO"));
    }
    for (AccountTypesCDS.First(); !AccountTypesCDS.Eof(); AccountTypesCDS.Next()) {
        const TField *from = AccountTypesCDS.FieldByName(QStringLiteral("SUBSCRIBE_DATE_FROM"));
        const TField *to = AccountTypesCDS.FieldByName(QStringLiteral("SUBSCRIBE_DATE_TO"));
        // A null bound leaves that side open, and a day equal to a bound is kept, since only
        // strictly earlier or later days are skipped.
        if ((!from->IsNull() && day < from->AsDate()) || (!to->IsNull() && day > to->AsDate()))
            continue;
        AccountTypeCB->addItem(AccountTypesCDS.FieldByName(QStringLiteral("NAME"))->AsString(),
                               AccountTypesCDS.FieldByName(QStringLiteral("ACCOUNT_TYPE_ID"))->AsLargeInt());
        AccountTypeCB->setItemData(AccountTypeCB->count() - 1,
                                   AccountTypesCDS.FieldByName(QStringLiteral("ACCOUNT_CLASS"))->AsInteger(),
                                   kClassRole);
    }
    // With no type open for the day nothing is selected, and ChooseType(-1) leaves the level list
    // empty and disabled.
    AccountTypeCB->setCurrentIndex(AccountTypeCB->count() > 0 ? 0 : -1);
    ChooseType(AccountTypeCB->currentIndex());
}

void TDAccountTypeForm::ChooseType(int index)
{
    LevelCB->clear();
    const int accountClass = index >= 0 ? AccountTypeCB->itemData(index, kClassRole).toInt() : 0;
    // Only classes 1, 2, 6 and 99 take a level; for any other class the level combo stays empty
    // and disabled.
    const bool levels = accountClass == 1 || accountClass == 2 || accountClass == 6 || accountClass == 99;
    // Locate moves the types dataset onto the chosen type, so the nested LevelsCDS walked next
    // holds that type's levels; if the type is not found no level is offered.
    if (levels && AccountTypesCDS.Locate(QStringLiteral("ACCOUNT_TYPE_ID"), AccountTypeCB->itemData(index)) &&
        LevelsCDS.Active())
        for (LevelsCDS.First(); !LevelsCDS.Eof(); LevelsCDS.Next())
            LevelCB->addItem(LevelsCDS.FieldByName(QStringLiteral("NAME"))->AsString(),
                             LevelsCDS.FieldByName(QStringLiteral("ACCOUNT_LEVEL_ID"))->AsLargeInt());
    LevelCB->setCurrentIndex(LevelCB->count() > 0 ? 0 : -1);
    LevelCB->setEnabled(levels);
}

void TDAccountTypeForm::Confirm()
{
    // The check looks at the type combo alone, so an empty level list does not block OK.
    if (AccountTypeCB->currentIndex() < 0) {
        ShowMessageBox(Tr("Thre are no levels for this account type.\rThat is why you cannot select it for the new "
                          "account creation!"),
                       mbOK, miError);
        return;
    }
    accept();
}

qint32 TDAccountTypeForm::ChosenClass() const
{
    const int i = AccountTypeCB->currentIndex();
    return i >= 0 ? AccountTypeCB->itemData(i, kClassRole).toInt() : 0;
}

qint64 TDAccountTypeForm::ChosenType() const
{
    const int i = AccountTypeCB->currentIndex();
    return i >= 0 ? AccountTypeCB->itemData(i).toLongLong() : 0;
}

qint64 TDAccountTypeForm::ChosenLevel() const
{
    const int i = LevelCB->currentIndex();
    // A disabled level combo reports 0, which is the answer for a class without levels.
    return LevelCB->isEnabled() && i >= 0 ? LevelCB->itemData(i).toLongLong() : 0;
}

bool ChooseNewAccount(QWidget *parent, qint32 &accountClass, qint64 &accountTypeId, qint64 &levelId)
{
    TDAccountTypeForm dialog(parent);
    // The server's system date decides which types are open when a data module exists; otherwise
    // the local date does.
    QDate today = QDate::currentDate();
    if (TParentDM *dm = TParentDM::Instance())
        today = dm->CS_Get_System_Date().date();
    dialog.FillTypes(today);
    const bool confirmed = g_hook ? g_hook(dialog) : dialog.exec() == QDialog::Accepted;
    // The out-parameters are written only on confirmation; a cancelled dialog leaves them as the
    // caller set them.
    if (!confirmed)
        return false;
    accountClass = dialog.ChosenClass();
    accountTypeId = dialog.ChosenType();
    levelId = dialog.ChosenLevel();
    return true;
}
