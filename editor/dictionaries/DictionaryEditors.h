#pragma once
// The reference dictionaries of the References menu, each a base editor with
// its settings and its own checks.

#include "DBControls.h"
#include "F_BaseDualExUnit.h"
#include "F_BaseSingleTreeUnit.h"

#include <functional>

class QListWidget;
class QPushButton;
class QScrollArea;

// A dictionary of named rows: NameDBTE over NAME, the common name checks
// (trimmed, not empty, unique among rows not marked deleted).
struct TNameRule
{
    QString EmptyMessage;
    QString DuplicateMessage;
};

// Settings shared by the named dictionaries.
struct TDictionarySettings
{
    QString Provider;
    QString KeyField;
    int ObjectType = 0;
    QString RightCode;
    TNameRule Messages;
    TClientDataSet *Shared = nullptr;
};

class TENameDictionaryForm : public TFBaseSingleExForm
{
    Q_OBJECT
public:
    TENameDictionaryForm(const TDictionarySettings &settings, QWidget *parent = nullptr);
    TDBEdit *NameDBTE = nullptr;

protected:
    void MasterBeforePost() override;
    TNameRule m_rule;
};

// The common name rule for any editor: trims NAME, refuses an empty one and a twin.
void CheckDictionaryName(TFBaseSingleExForm &form, TClientDataSet &ds, const QString &keyField, QWidget *nameEdit,
                         const TNameRule &rule);

class TECountriesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TECountriesForm(QWidget *parent = nullptr);
    // The names offered while typing (translatable).
    static QStringList CountryNames();
};

class TEAddressTypesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEAddressTypesForm(QWidget *parent = nullptr);
};

class TEContactTypesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEContactTypesForm(QWidget *parent = nullptr);
    QCheckBox *EmailCB = nullptr, *PhoneCB = nullptr, *MailingCB = nullptr;
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;

private:
    void FlagClicked(int bit, bool on);
    bool m_updating = false;
};

class TETransferReasonsForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TETransferReasonsForm(QWidget *parent = nullptr);
    TClientDataSet ReasonTypesCDS; // ID, Name
    TDBLookupCombo *ReasonTypeLCB = nullptr;

protected:
    void MasterBeforePost() override;
};

class TERelativeTypesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TERelativeTypesForm(QWidget *parent = nullptr);
};

class TEDocumentTypesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEDocumentTypesForm(QWidget *parent = nullptr);
};

class TEUnpayTypesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEUnpayTypesForm(QWidget *parent = nullptr);
    TDBEdit *ExternalIdDBTE = nullptr;
};

// The dictionary editors by the tag of their menu action.
using TDictionaryFactory = std::function<QDialog *(QWidget *parent)>;
QList<QPair<int, TDictionaryFactory>> DictionaryEditorFactories();

class TEDivisionsForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEDivisionsForm(QWidget *parent = nullptr);
    ~TEDivisionsForm() override;
    TClientDataSet LinksCDS; // DIVISIONLINKSQ of the current department
    TDBEdit *FullNameDBTE = nullptr, *ServerHostDBTE = nullptr;
    QListWidget *DivisionsCLB = nullptr;
    QPushButton *MainBTN = nullptr;
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    // Ticks or clears the link to the department (by key).
    void SetLink(qint64 target, bool on);

protected:
    void MasterBeforePost() override;
    void MasterAfterPost() override;
    void AfterMasterOpen() override;

private:
    void RebuildList();
    void ShowLinks();
    bool m_updating = false;
    bool m_rebuild = false;
};

class TECardRangesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TECardRangesForm(QWidget *parent = nullptr);
    TDBEdit *StartCodeDBTE = nullptr, *EndCodeDBTE = nullptr, *CurrentCodeDBTE = nullptr;
    TDBLookupCombo *DivisionLCB = nullptr;

protected:
    void MasterBeforePost() override;
};

// Card groups (type 1) and owner groups (type 2) as a tree, with each group's
// default value of the properties of its kind.
class TEGroupsForm : public TFBaseSingleTreeForm
{
    Q_OBJECT
public:
    TEGroupsForm(int groupType, QWidget *parent = nullptr);
    ~TEGroupsForm() override;
    int GroupType() const { return m_groupType; }
    TDBEdit *NameDBTE = nullptr;
    TDBEdit *GroupIdDBTE = nullptr;
    TClientDataSet PropertiesCDS;  // PropertiesDSP, read once
    TClientDataSet LinksCDS;       // GROUPLINKSQ of the current group
    QList<QComboBox *> PropertyBoxes; // tag: PROPERTY_ID in the "PropertyId" property
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    // Stores the value of the property box (0: "< No >").
    void ChooseValue(QComboBox *box, qint64 valueId);

protected:
    void MasterBeforePost() override;
    void AfterMasterOpen() override;

private:
    void BuildPropertyBoxes();
    void ShowLinks();
    int m_groupType;
    QWidget *m_propertiesPanel = nullptr;
    bool m_updating = false;
};

class TECitiesForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TECitiesForm(QWidget *parent = nullptr);
    ~TECitiesForm() override;
    TClientDataSet CountriesCDS; // CountriesListDSP
    TDBEdit *NameDBTE = nullptr;
    TDBLookupCombo *CountryLCB = nullptr;

protected:
    void MasterBeforePost() override;
    void DetailBeforePost() override;
};

// Contract types (documents) without the template designer.
class TEContractTypesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEContractTypesForm(QWidget *parent = nullptr);
    TDBEdit *FromDateDBTE = nullptr, *ToDateDBTE = nullptr;
    QAction *TemplateA = nullptr, *TemplateExportA = nullptr, *TemplateImportA = nullptr;
    // The designer on the current record's template; its save puts the record in edit mode.
    void DesignTemplate();
    // The template of the current record to a file whose extension becomes ".tpl"; the name written.
    QString ExportTemplate(const QString &fileName);
    // The file's bytes become the current record's template (the record is put in edit mode).
    bool ImportTemplate(const QString &fileName);
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
};

class QDateEdit;
class QSpinBox;
class QTimeEdit;

// Named schedules of the server-side actions.
class TEShedulesForm : public TENameDictionaryForm
{
    Q_OBJECT
public:
    explicit TEShedulesForm(QWidget *parent = nullptr);
    QComboBox *TypeCB = nullptr;
    QTimeEdit *TimeTE = nullptr;
    QDateEdit *DateDE = nullptr;
    QSpinBox *DayOfMonthSE = nullptr, *PeriodSE = nullptr;
    QList<QCheckBox *> DayCBs; // Monday .. Sunday: bits 1 .. 64
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    // The operator picks a type (also for tests).
    void ChooseType(int type);

protected:
    void MasterAfterInsert() override;

private:
    void ApplyPanelRule(int type, bool editable);
    void StoreDateTime();
    void StoreInteger(int value);
    bool m_updating = false;
};

class QRadioButton;

// Software classifiers with the account types each may charge and charge off.
class TEClientsForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TEClientsForm(QWidget *parent = nullptr);
    ~TEClientsForm() override;
    TClientDataSet AccountTypesCDS; // AccountTypesListDSP
    TDBEdit *NameDBTE = nullptr, *ClientTypeDBTE = nullptr, *QualifierDBTE = nullptr;
    QPushButton *DecCodeBTN = nullptr, *HexCodeBTN = nullptr, *AlphaCodeBTN = nullptr;
    QRadioButton *ChargingRB = nullptr, *ChargingOffRB = nullptr;
    TDBLookupCombo *AccountTypeLCB = nullptr;
    // 1 charging-off, 2 charging.
    int LinkType() const { return m_linkType; }
    // Switches the shown direction; false (and the old one stays) while a link is edited.
    bool SetLinkType(int type);
    enum TCodeKind { ckDecimal, ckHex, ckAlphanumeric };
    static QString GenerateCode(TCodeKind kind);
    void PutCode(TCodeKind kind);

protected:
    void MasterBeforePost() override;
    void DetailBeforePost() override;
    void ApplyReadOnlyState() override;

private:
    int m_linkType = 2;
    bool m_mayEditCode = false;
};

// The four-answer question of the table import.
class TDTableAndFieldReplaceForm : public QDialog
{
    Q_OBJECT
public:
    enum TAnswer { taCancelled, taYes, taYesForAll, taNo, taNoForAll };
    TDTableAndFieldReplaceForm(const QString &text, QWidget *parent = nullptr);
    TAnswer Answer() const { return m_answer; }
    static TAnswer Ask(const QString &text, QWidget *parent = nullptr);
    // Tests answer instead of an operator.
    static void SetHook(std::function<TAnswer(const QString &text)> hook);

private:
    TAnswer m_answer = taCancelled;
};

TDTableAndFieldReplaceForm::TAnswer AskAddFieldsToTable(const QString &tableName, QWidget *parent = nullptr);
TDTableAndFieldReplaceForm::TAnswer AskUpdateField(const QString &tableName, const QString &fieldName,
                                                   QWidget *parent = nullptr);

// The catalogue of tables and fields, exchanged with "*.cst" files.
class TETablesForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TETablesForm(QWidget *parent = nullptr);
    TDBEdit *NameDBTE = nullptr, *TableNameDBTE = nullptr, *NotesDBTE = nullptr;
    QCheckBox *LoggingCB = nullptr;
    QAction *ImportA = nullptr, *ExportA = nullptr, *ExportAllA = nullptr;
    // The current table or every table shown; false with a message on failure.
    bool ExportTables(const QString &fileName, bool all);
    // Reads the file into the catalogue (one apply with the rest of the log). False
    // with a message naming the file and line when it cannot be taken as a whole.
    bool ImportTables(const QString &fileName);
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;

private:
    bool m_importing = false;
    bool m_updating = false;
};
