#pragma once
// Account types: their levels (the steps of a loyalty ladder, each bound to a
// bonus scheme) and the software classifiers that may charge or charge off
// accounts of the type.

#include "DBControls.h"
#include "F_BaseDualExUnit.h"

class QLabel;
class QRadioButton;

class TEAccountTypesForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TEAccountTypesForm(QWidget *parent = nullptr);
    ~TEAccountTypesForm() override;

    TClientDataSet ClassesCDS;    // ID, Name: the account classes
    TClientDataSet RangeTypesCDS; // ID, Name: the accumulation period types
    TClientDataSet SchemesCDS;    // SchemesListDSP
    TClientDataSet ClientsCDS;    // ClientsListDSP
    TDBEdit *NameDBTE = nullptr, *ScriptFileDBTE = nullptr, *DateFromDBTE = nullptr, *DateToDBTE = nullptr;
    TDBCheckBox *ActiveDBCB = nullptr;
    QComboBox *ClassCB = nullptr, *MechanismCB = nullptr;
    QLabel *MechanismL = nullptr, *ScriptFileL = nullptr;
    QLabel *NumberL = nullptr;
    QLineEdit *ChargingE = nullptr, *ChargingOffE = nullptr;
    QRadioButton *ChargingRB = nullptr, *ChargingOffRB = nullptr;
    QAction *DeleteTransferA = nullptr;
    TDetailPage *LinksPage = nullptr;

    // The number of a type: class as two digits, ".", key as five; empty when either is not positive.
    static QString AccountNumber(qint64 accountClass, qint64 key);
    // Whether accounts of the class have levels.
    static bool ClassHasLevels(int accountClass);

    // The operator's choices (also for tests).
    void ChooseClass(int accountClass);
    void ChooseMechanism(int index);
    // 2 charging, 1 charging-off; false (and the old one stays) while a link is edited.
    bool SetLinkType(int type);
    int LinkType() const { return m_linkType; }
    void DeleteTransferInformation();

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    void DetailRecordStateChanged(bool hasRow, bool rowDeleted, bool masterDeleted) override;

protected:
    void MasterBeforePost() override;
    void MasterAfterInsert() override;
    void DetailBeforePost() override;
    void AfterSave() override;

private:
    void LinkBeforePost();
    void ApplyClassRule();
    bool TypeInUse();
    int m_linkType = 2;
    bool m_updating = false;
    qint64 m_usedKey = -1;
    bool m_used = false;
};
