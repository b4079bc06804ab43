#pragma once
// "Card holders parameters": what to change for many owners at once. Every
// parameter has its own switch; only switched ones are changed. The owner set
// is an array of ten [flag, value] pairs, the account set one element of
// eight such pairs per account type (see CS_Change_People_Params).

#include "ClientDataSet.h"
#include "F_BaseDialogUnit.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTableView;
class TDataSetModel;
class TGroupPicker;

class TDPeopleParamsForm : public TFBaseDialogForm
{
    Q_OBJECT
public:
    explicit TDPeopleParamsForm(QWidget *parent = nullptr);
    ~TDPeopleParamsForm() override;

    // Owner parameters: each check box switches its editor.
    QCheckBox *SexChk = nullptr, *MaritalChk = nullptr, *GroupChk = nullptr, *LanguageChk = nullptr,
              *SourceChk = nullptr, *NotesChk = nullptr, *AutoTransferChk = nullptr, *MailingChk = nullptr,
              *SmsChk = nullptr, *UnpayTypeChk = nullptr;
    QComboBox *SexCB = nullptr, *MaritalCB = nullptr, *LanguageCB = nullptr, *AutoTransferCB = nullptr,
              *MailingCB = nullptr, *SmsCB = nullptr, *UnpayTypeCB = nullptr;
    TGroupPicker *GroupBox = nullptr;
    QLineEdit *SourceEdit = nullptr, *NotesEdit = nullptr;

    // Account rows and the controls beside them for the current row.
    QTableView *AccountsGrid = nullptr;
    QPushButton *InsertBtn = nullptr, *DeleteBtn = nullptr;
    QCheckBox *BlockedChk = nullptr, *AutoLevelsChk = nullptr;
    QComboBox *BlockedCB = nullptr, *AutoLevelsCB = nullptr;
    QLineEdit *BlockReasonEdit = nullptr;

    TClientDataSet PeoplesGroupsCDS; // GroupsListDSP, GroupType 2
    TClientDataSet DummyCDS;         // GROUP_ID of the chosen owner group
    TClientDataSet AccountsCDS;      // the account rows

    void LoadParams(const QVariant &ownerParams, const QVariant &accountParams);
    // Rebuilds both sets from the dialog; positions whose switch is off keep
    // the value they came with.
    void StoreParams(QVariant &ownerParams, QVariant &accountParams);
    void SetReadOnly(bool readOnly);

    // The grid's Insert and Delete.
    void InsertAccountRow();
    void DeleteAccountRow();

    // Column of the grid: the include switch, "Account type", "Add".
    enum TAccountColumn { acInclude, acType, acAdd };

private:
    QWidget *BuildOwnerControls();
    QWidget *BuildAccountControls();
    void UpdateOwnerEnabling();
    void UpdateAccountEnabling();
    void RowToControls();
    void ControlsToRow(const QString &field, const QVariant &value);
    void CheckRepeatedType();

    TDataSetModel *m_accountsModel = nullptr;
    QVariant m_ownerIn;  // as it came, for the positions left off
    QVariant m_unpayKey; // the non-payer box's key: 0 nothing chosen, null cleared
    bool m_syncing = false;
    bool m_checkingTypes = false;
    bool m_readOnly = false;
};

// True when confirmed; both sets are then rebuilt from the dialog. View-only
// operators (0002) see the values but cannot confirm.
bool EditOwnerParams(QVariant &ownerParams, QVariant &accountParams, QWidget *parent = nullptr);
