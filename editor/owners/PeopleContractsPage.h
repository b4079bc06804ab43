#pragma once
// The profile's Contracts page: the owner's contracts and those of other
// owners that cover him, the "Contract setting" dialog that chooses what a
// contract covers, draft printing, viewing and sealing for signature. A
// sealed contract keeps its prepared document and always shows that.

#include "ClientDataSet.h"
#include "ContractReport.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QSpinBox;
class QTabWidget;
class QTableView;
class QTableWidget;
class TDataSetModel;
class TFr_PeopleInfoFrame;

// "Contract setting": the owner's addresses, contacts, documents, cards and
// relatives, each with a "Choice" check box.
class TDContractParamsForm : public QDialog
{
    Q_OBJECT
public:
    TDContractParamsForm(TFr_PeopleInfoFrame &frame, bool readOnly, QWidget *parent = nullptr);
    QTabWidget *Pages = nullptr;
    QTableWidget *AddressesG = nullptr, *ContactsG = nullptr, *DocumentsG = nullptr, *CardsG = nullptr,
                 *CustomersG = nullptr;
    // Stores the choices as link rows of the current contract and fills the
    // holder's lists with the chosen items; true when a link changed.
    bool Apply(THolderData &data);

private:
    struct TPage
    {
        QTableWidget *Grid;
        TClientDataSet *Links;
        QString LinkKey; // key field of the link rows
        QString ListName;
    };
    void Fill();
    void AddRow(QTableWidget *grid, const QVariant &key, bool checked, const QStringList &cells,
                const QVariantMap &item);
    QString ListName(TClientDataSet &list, bool &read, const char *provider, const char *param,
                     const QVariant &paramValue, const char *keyField, const QVariant &id);
    QString CityName(const QVariant &id);
    QString StreetName(const QVariant &id);
    bool Linked(TClientDataSet &links, const QString &keyField, const QVariant &key, bool *anyLinks = nullptr);
    TFr_PeopleInfoFrame &m_frame;
    QList<TPage> m_pages;
    TClientDataSet m_cities, m_streets;
    bool m_citiesRead = false, m_streetsRead = false;
};

class TPeopleContractsPage : public QObject
{
    Q_OBJECT
public:
    explicit TPeopleContractsPage(TFr_PeopleInfoFrame &frame);
    ~TPeopleContractsPage() override;

    enum TPrintMode { pmSeal = 1, pmDraft = 2, pmShow = 3 };

    QWidget *Page = nullptr;
    QTableView *ContractsGrid = nullptr, *PeoplesGrid = nullptr;
    QAction *AddA = nullptr, *DeleteA = nullptr, *RestoreA = nullptr, *LockA = nullptr, *UnlockA = nullptr,
            *SealA = nullptr, *DraftA = nullptr, *ViewA = nullptr, *ShowDeletedA = nullptr;
    QCheckBox *DayEnabledCB = nullptr;
    QSpinBox *DayCountSE = nullptr;

    void ProfileOpened();
    void UpdateActions();

    // The commands (tests call them as the buttons do).
    void Add();
    void SetDeleted(bool deleted);
    void SetBlocked(bool blocked);
    void Print(int mode);

    bool Sealed() const;
    bool Foreign() const;

private:
    void ContractBeforePost(TClientDataSet &ds);
    // The holder data and the variables of the current contract; false when the operator cancelled.
    bool PrepareData(THolderData &data, QVariantMap &variables);
    void Seal(const TPreparedContract &doc);
    bool Has(int right) const;
    bool View() const;
    bool OwnerSaved() const;
    bool Live() const;
    void Guard(const std::function<void()> &command);
    void ApplyShowDeleted();

    TFr_PeopleInfoFrame &m_frame;
    TDataSetModel *m_contractsModel = nullptr, *m_peoplesModel = nullptr;
    QVariant m_deletedAtEdit;
};
