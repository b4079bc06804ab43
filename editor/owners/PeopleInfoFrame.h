#pragma once
// The owner profile: one owner with all his dependent lists in one nested
// record set, edited on a tab of the main window and saved in one apply.

#include "BaseFrame.h"

#include <QHash>

class QCheckBox;
class QComboBox;
class TGroupPicker;
class TPeopleListPages;
class TPeopleMoneyPages;
class TPeopleContractsPage;
class TPeoplePhotoBox;
class TPeopleScanPage;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;

enum TProfileMode { pmNew = 0, pmEdit = 1, pmView = 2 };

class TFr_PeopleInfoFrame : public TFr_BaseFrame
{
    Q_OBJECT

public:
    explicit TFr_PeopleInfoFrame(QWidget *parent = nullptr);
    ~TFr_PeopleInfoFrame() override;

    // mode: 0 new (key ignored), 1 edit, 2 view. False when the owner does not exist.
    bool Open(int mode, qint64 key);
    int Mode() const { return m_mode; }
    qint64 PeopleID() const { return m_peopleId; }
    QString KeyFieldName() const { return QStringLiteral("PEOPLE_ID"); }

    QString GetCaption() const override;
    bool Save() override;
    void CancelChanges() override;
    bool CloseData() override;
    void KeepPositions(bool remember, bool cancelling) override;
    void RefreshProfile();
    // Rebuilds the Properties page (owner properties).
    void RefreshPropertyColumns();

    // "C" + id div 10^13 (3 digits) + "." + id mod 10^13 (7 digits), at most 20 characters.
    static QString CustomerNumber(qint64 peopleId);

    // The dependent lists, each bound to its nested field of the owner record.
    TClientDataSet AddressesCDS, ContactsCDS, AccountsCDS, CardsCDS, CardTransactionsCDS, RelativesCDS, DocumentsCDS,
        ContractsCDS, PropertyLinksCDS, ContractPeoplesCDS, ContractContactsCDS, ContractAddressesCDS,
        ContractDocumentsCDS, ContractCardsCDS;
    // Private copies of the shared group dictionaries.
    TClientDataSet CardsGroupsCloneCDS, PeoplesGroupsCloneCDS;

    // Editors of the personal-data page (tests drive them like an operator).
    QLineEdit *LastNameEdit = nullptr, *FirstNameEdit = nullptr, *MiddleNameEdit = nullptr;
    QComboBox *FullNameBox = nullptr, *SexBox = nullptr, *MaritalBox = nullptr, *LanguageBox = nullptr,
              *UnpayTypeBox = nullptr;
    TGroupPicker *GroupBox = nullptr;
    QDateEdit *BirthdayEdit = nullptr;
    QLineEdit *SourceEdit = nullptr, *ExternalCodeEdit = nullptr, *InnEdit = nullptr;
    QPlainTextEdit *NotesEdit = nullptr;
    QListWidget *FlagsList = nullptr;
    QLabel *NumberLabel = nullptr;
    QPushButton *AnonymousButton = nullptr;
    QTabWidget *Pages = nullptr;
    QWidget *PersonalPage = nullptr, *PropertiesPage = nullptr;
    QTableWidget *PropertyGrid = nullptr;
    // Cards, Accounts and Operations.
    TPeopleMoneyPages *MoneyPages = nullptr;
    // Addresses, Contacts, Relationship and Documents.
    TPeopleListPages *ListPages = nullptr;
    TPeopleContractsPage *ContractsPage = nullptr;
    // The owner's portrait (PHOTO) and its menu.
    TPeoplePhotoBox *PhotoBox = nullptr;
    // The scan log and the passport scan (shown when the scanning worker is ready).
    TPeopleScanPage *ScanPage = nullptr;

    // The person under the cursor of the active page (a card's holder, a
    // relative), for the main window's open-profile commands; false when none.
    bool LinkedPerson(TClientDataSet *&dataSet, QString &keyField);

    // "Show deleted records", shared by the lists of the profile (off at the start).
    bool ShowDeleted() const { return m_showDeleted; }
    void SetShowDeleted(bool on);
    // The contract list's period, sent with every read of the owner.
    bool ContractDaysEnabled() const { return m_dayEnabled; }
    int ContractDayCount() const { return m_dayCount; }
    void SetContractDays(bool enabled, int days);

    // Stores the value for the property row (0: removes the link).
    void SetPropertyValue(int row, qint64 valueId);

signals:
    // The owner is on the server as the master record now shows it.
    void OwnerSaved();
    // A double click on a relative: his profile, in this profile's mode.
    void OpenRelatedOwner(qint64 peopleId);
    void ShowDeletedChanged(bool on);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TPeopleScanPage;
    void BuildWidgets();
    void InitProfile();
    // The empty record of a new owner, with the defaults of a new one.
    void AppendNewOwner();
    void BindNested();
    void SetListsReadOnly();
    void CheckBeforePost(TClientDataSet &ds);
    void RecordToControls();
    void RebuildFullNameVariants();
    void ControlsToRecord(const QString &field, const QVariant &value);
    void EnsureEdit();
    void Anonymous();
    void ChooseGroup(const QVariant &id);
    void ChoosePropertyValue(int row);
    void FillPropertyGrid(int kind);
    void Fail(QWidget *focus, const QString &message);
    bool Has(int right) const;
    QStringList FullNameVariants() const;

    void ApplyListFilters();

    int m_mode = pmEdit;
    bool m_showDeleted = false;
    qint64 m_peopleId = 0;
    bool m_syncing = false;
    bool m_dayEnabled = false, m_dayEnabledRead = false;
    int m_dayCount = 7, m_dayCountRead = 7;
    QHash<QString, qint64> m_positions; // key field -> remembered key of each list
};
