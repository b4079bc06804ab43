#pragma once
// The "New account" dialog: the operator picks the account type (and its
// level) of an owner's new account among the types open for subscription today.

#include "ClientDataSet.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QPushButton;

class TDAccountTypeForm : public QDialog
{
    Q_OBJECT
public:
    explicit TDAccountTypeForm(QWidget *parent = nullptr);
    ~TDAccountTypeForm() override;

    TClientDataSet AccountTypesCDS; // AccountTypesDSP, live and active types
    TClientDataSet LevelsCDS;       // their nested levels, live ones
    QComboBox *AccountTypeCB = nullptr, *LevelCB = nullptr;
    QPushButton *OkBTN = nullptr, *CancelBTN = nullptr;

    // Lists the types whose subscription window holds the day (whole days; an empty end is open).
    void FillTypes(const QDate &day);
    void ChooseType(int index);
    // OK: refused with a message while no type is chosen.
    void Confirm();

    qint32 ChosenClass() const;
    qint64 ChosenType() const;
    qint64 ChosenLevel() const;
};

// True when the operator confirmed; the class, the type's key and the level's key (0: none).
bool ChooseNewAccount(QWidget *parent, qint32 &accountClass, qint64 &accountTypeId, qint64 &levelId);
// Tests answer instead of an operator: the hook gets the filled dialog and answers whether it was confirmed.
void SetNewAccountDialogHook(std::function<bool(TDAccountTypeForm &)> hook);
