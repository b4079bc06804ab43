#pragma once
// The owner profile's Addresses, Contacts, Relationship and Documents pages:
// lists saved with the owner whose rows are marked deleted instead of being
// removed, each checked before it is posted; the address grid adds missing
// cities and streets on the spot.

#include "ClientDataSet.h"

#include <QObject>

#include <functional>

class QAction;
class QTableView;
class QToolBar;
class TDataSetModel;
class TFr_PeopleInfoFrame;

class TPeopleListPages : public QObject
{
    Q_OBJECT
public:
    enum TList { plAddresses, plContacts, plRelatives, plDocuments };

    explicit TPeopleListPages(TFr_PeopleInfoFrame &frame);
    ~TPeopleListPages() override;

    QWidget *Page[4] = {};
    QTableView *Grid[4] = {};
    QAction *AddA[4] = {}, *DeleteA[4] = {}, *RestoreA[4] = {}, *ShowDeletedA[4] = {};
    QAction *LockRelativeA = nullptr, *UnlockRelativeA = nullptr, *TrustA = nullptr, *DistrustA = nullptr,
            *EditRelativeA = nullptr, *LockDocumentA = nullptr, *UnlockDocumentA = nullptr;
    // The cities of the address's country and the streets of its city, with the owner's own.
    TClientDataSet CitiesCDS, StreetsCDS;

    TClientDataSet &List(TList list) const;
    void ProfileOpened();
    void UpdateActions();

    // The commands (tests call them as the buttons do).
    void Add(TList list);
    void Delete(TList list);
    void Restore(TList list);
    // Relatives: "Add" and the navigator's edit choose the person through the owner search.
    void ChooseRelative(bool append);
    void SetFlag(TList list, const QString &field, int value);
    // Ctrl+Enter in the City or Street cell: the typed name as a new city
    // (street) of the address's country (city); false when refused.
    bool QuickAdd(bool city, const QString &name);
    // The city and street lists as the owner's addresses need them (read again after a save).
    void EnsurePlaces();
    // The city and street lists for the current address (re-opened when it changed).
    void PrepareCities();
    void PrepareStreets();
    // Sends the quickly added cities and streets; false with the server's text when refused.
    bool ApplyNewPlaces(QString &error);
    void CancelNewPlaces();
    bool HasNewPlaces() const;
    // "Show deleted records" changed on the frame.
    void ShowDeletedChanged(bool on);

private:
    void BuildPage(TList list);
    void BeforePost(TList list, TClientDataSet &ds);
    // The deleted-row rule and the server's time; the key of a new row.
    void CommonBeforePost(TClientDataSet &ds);
    void AssignKey(TClientDataSet &ds, const char *keyField, int idKind);
    void Guard(const std::function<void()> &command);
    bool Has(int right) const;
    bool View() const;
    bool OwnerSaved() const;
    QVariant Value(TClientDataSet &ds, const char *field) const;
    void ReopenPlaces(TClientDataSet &ds, const QString &param, const QVariant &value);

    TFr_PeopleInfoFrame &m_frame;
    TDataSetModel *m_models[4] = {};
    // Row keys whose DELETED was 1 when the edit began.
    QVariant m_openedFor[2];
    bool m_syncing = false;
    bool m_placesStale = true;
};
