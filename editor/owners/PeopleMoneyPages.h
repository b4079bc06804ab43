#pragma once
// The owner profile's Cards, Accounts and Operations pages, the account
// dialogs (manual operation, transfer to the next level) and the one-line
// text dialog that asks for lock reasons. Card and account edits stay in the
// owner's change log and are saved with the owner; manual operations and
// level transfers are server calls on a saved owner.

#include "ClientDataSet.h"

#include <QDialog>

#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QTableView;
class QToolBar;
class TDataSetModel;
class TFr_PeopleInfoFrame;
class TGroupPicker;

// OK answers true with the text as typed (it may be empty).
bool InputTextDialog(QWidget *parent, const QString &caption, const QString &prompt, QString &text);

// The account's number as its parts: class, type, identifier (0 when the text is not a valid number).
struct TAccountCode
{
    qint32 Class = 0;
    qint64 TypeId = 0;
    qint64 AccountId = 0;
    bool Valid() const { return Class > 0 && TypeId > 0 && AccountId > 0; }
    static TAccountCode Parse(const QString &code);
    static QString Format(qint32 accountClass, qint64 typeId, qint64 accountId);
};

class TDManualOperationForm : public QDialog
{
    Q_OBJECT
public:
    explicit TDManualOperationForm(QWidget *parent = nullptr);
    // Reads the account; false (shown as an error) when it is not found.
    bool Load(qint64 accountKey);
    QLabel *NumberL = nullptr, *TypeL = nullptr, *ClassL = nullptr, *BalanceL = nullptr;
    QComboBox *ReasonCB = nullptr;
    QDoubleSpinBox *SumE = nullptr;
    QLineEdit *CommentE = nullptr;
    qint64 ReasonId() const;
    QString Comment() const;
    double Sum() const;
    void accept() override;

private:
    TClientDataSet m_reasons;
};

class TDLevelUpForm : public QDialog
{
    Q_OBJECT
public:
    explicit TDLevelUpForm(QWidget *parent = nullptr);
    bool Load(const QString &accountCode, qint64 accountKey);
    QLabel *AccountL = nullptr, *CurrentLevelL = nullptr, *NextLevelL = nullptr;
    QLabel *ThresholdAccountL = nullptr, *ThresholdSumL = nullptr, *ThresholdBalanceL = nullptr, *ThresholdLockedL = nullptr;
    QLabel *WriteOffAccountL = nullptr, *WriteOffSumL = nullptr, *WriteOffBalanceL = nullptr, *WriteOffLockedL = nullptr;
    QComboBox *ReasonCB = nullptr;
    QLineEdit *CommentE = nullptr;
    qint64 ReasonId() const;
    QString Comment() const { return m_comment; }
    // The first reason OK refuses with; empty when the transfer may go ahead.
    QString Refusal() const;
    void accept() override;

private:
    TClientDataSet m_reasons;
    QVariantList m_info;
    QString m_comment;
};

// The three pages, built into the profile's page control; the frame deletes
// this before its datasets go.
class TPeopleMoneyPages : public QObject
{
    Q_OBJECT
public:
    explicit TPeopleMoneyPages(TFr_PeopleInfoFrame &frame);
    ~TPeopleMoneyPages() override;

    QWidget *CardsPage = nullptr, *AccountsPage = nullptr, *OperationsPage = nullptr;
    QTableView *CardsGrid = nullptr, *AccountsGrid = nullptr, *OperationsGrid = nullptr;
    QAction *AddCardA = nullptr, *BindFreeCardsA = nullptr, *LockCardA = nullptr, *CancelCardA = nullptr,
            *DeactivateCardA = nullptr, *ActivateCardA = nullptr, *CardPropertiesA = nullptr, *NewPinA = nullptr;
    QAction *AddAccountA = nullptr, *LockAccountA = nullptr, *UnlockAccountA = nullptr, *ManualOperationA = nullptr,
            *LevelUpA = nullptr;
    TGroupPicker *CardGroupBox = nullptr;
    QDateEdit *IssuedE = nullptr, *ExpiresE = nullptr;
    QLineEdit *PinE = nullptr, *PasswordE = nullptr;
    QCheckBox *AutoTransferCB = nullptr;
    QDoubleSpinBox *CreditDepthE = nullptr;
    QDateEdit *FromE = nullptr, *ToE = nullptr;
    QAction *RefreshOperationsA = nullptr;
    QLabel *OperationsTotalL = nullptr;
    TClientDataSet TransactionsCDS;

    // Called when the profile opens (mode and rights are known).
    void ProfileOpened();
    void UpdateCardActions();
    void UpdateAccountActions();

    // The commands (tests call them as the buttons do).
    void AddCards();
    void BindCards();
    void SetCardStatus(int status);
    void NewPin();
    void CardProperties();
    void AddAccount();
    void LockAccount(bool lock);
    void ManualOperation();
    void LevelUp();
    void RefreshOperations();

private:
    void BuildCards();
    void BuildAccounts();
    void BuildOperations();
    void CardBeforePost(TClientDataSet &ds);
    void AccountBeforePost(TClientDataSet &ds);
    void CardToEditors();
    void AccountToEditors();
    void EditCardField(const QString &field, const QVariant &value);
    void EditAccountField(const QString &field, const QVariant &value);
    // Asks to save a changed owner first; false when the command must stop.
    bool SavedFirst(const QString &question);
    bool Has(int right) const;
    bool View() const;
    bool OwnerSaved() const;
    int TypeClass(qint64 accountTypeId) const;
    void Guard(const std::function<void()> &command);

    TFr_PeopleInfoFrame &m_frame;
    TDataSetModel *m_cardsModel = nullptr, *m_accountsModel = nullptr, *m_operationsModel = nullptr;
    bool m_syncing = false;
    std::shared_ptr<QVariant> m_statusAtEdit;
};
