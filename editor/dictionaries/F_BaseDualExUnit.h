#pragma once
// The master-detail editor: the single-table editor plus the rows of a nested
// table of the current master record in a grid below the master's editors.
// Detail changes travel in the master's change log: one save applies both.
// Further nested tables of the master get pages of their own (AddDetailPage)
// with the same cycle.

#include "F_BaseSingleExUnit.h"

#include <memory>
#include <vector>

class QTabWidget;

// One page of DetailsPC: the rows of one nested table of the current master
// record in a grid, with its add, delete and restore commands.
struct TDetailPage
{
    TClientDataSet *CDS = nullptr; // the form's DetailCDS on the first page
    TDataSetModel *Model = nullptr;
    QWidget *Page = nullptr;
    QHBoxLayout *ButtonsL = nullptr; // the button panel above the grid; pages add their own controls
    QTableView *Grid = nullptr;
    QToolButton *AddSB = nullptr, *DeleteSB = nullptr;
    QAction *AddA = nullptr, *DeleteA = nullptr, *RestoreA = nullptr;
    QMenu *Menu = nullptr; // the grid's context menu

    // Settings (the first page takes them from the form's Detail... settings).
    bool SoftDelete = false;
    int ObjectType = 0;
    QString KeyFieldName;
    bool HasMainFlag = false;
    QString MainFlagFieldName;
    QString NestedFieldName;
    bool KeysFromServer = false;

    // What a concrete editor adds: its checks after the base's post step, what
    // follows a change of the current row, and the confirmation of a delete
    // (default: the reference check of the detail's object type).
    std::function<void()> BeforePost;
    std::function<void(bool hasRow, bool rowDeleted, bool masterDeleted)> StateChanged;
    std::function<bool()> ConfirmDelete;
    std::function<bool(int row)> RowDeleted;

    qint64 LastPostedKey = 0;
    bool DeletedAllowed = true; // no unsaved change and no pending edit
    QList<int> Hidden;
    std::unique_ptr<TClientDataSet> OwnCDS; // further pages

    bool Editing() const;
    qint64 CurrentKey() const;
};

class TFBaseDualExForm : public TFBaseSingleExForm
{
    Q_OBJECT
public:
    explicit TFBaseDualExForm(QWidget *parent = nullptr);
    ~TFBaseDualExForm() override;

    TClientDataSet DetailCDS;
    TDataSetModel *DetailModel = nullptr;
    QWidget *MasterDataP = nullptr;
    QTabWidget *DetailsPC = nullptr;
    QTableView *DetailGrid = nullptr;
    QToolButton *AddDetailRecordSB = nullptr, *DeleteDetailRecordSB = nullptr;
    QAction *AddDetailRecordA = nullptr, *DeleteDetailRecordA = nullptr, *RestoreDetailRecordA = nullptr;

    virtual void DetailRecordStateChanged(bool hasRow, bool rowDeleted, bool masterDeleted);
    virtual bool ConfirmDetailDelete();
    virtual bool IsDetailRowDeleted(int row) const;

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    void BeginMasterUpdate() override;
    void EndMasterUpdate() override;
    void SaveChanges() override;

    void AddDetailRecord();
    void DeleteDetailRecord();
    void RestoreDetailRecord();

    // The detail pages: the first is DetailCDS's.
    int DetailPageCount() const { return int(m_pages.size()); }
    TDetailPage &DetailPage(int index) const { return *m_pages.at(size_t(index)); }
    void AddPageRecord(TDetailPage &page);
    void DeletePageRecord(TDetailPage &page);
    void RestorePageRecord(TDetailPage &page);

protected:
    bool DetailSoftDelete = false;
    bool DetailAutoFitLastColumn = false;
    int DetailObjectType = 0;
    QString DetailKeyFieldName;
    bool HasDetailMainFlag = false;
    QString DetailMainFlagFieldName;
    QString NestedFieldName;
    bool DetailKeysFromServer = false;

    // Call instead of CreateForm.
    void CreateDualForm();
    void AddDetailColumn(const QString &field, const QString &title, bool visible = true, bool editable = true);
    // A column of a page; returns its index.
    int AddPageColumn(TDetailPage &page, const TModelColumn &column, bool visible = true);
    // A labelled row of the master's editors.
    void AddMasterEditor(const QString &label, QWidget *editor);
    // A further page for another nested table; call before CreateDualForm.
    TDetailPage &AddDetailPage(const QString &title);
    // Refuses a post of the page's row: shows the page, puts the cursor into
    // the column of field and shows the message.
    [[noreturn]] void RefuseOnPage(const TDetailPage &page, const QString &field, const QString &message);
    virtual void DetailBeforePost() {}
    bool PendingEdits() const override;
    void PostPendingEdits() override;
    void CancelPendingEdits() override;
    void UpdateDetailState();
    void ApplyReadOnlyState() override;

private:
    TDetailPage &BuildPage(QWidget *page, TClientDataSet *dataSet);
    void PagePostStep(TDetailPage &page);
    void PageAfterPost(TDetailPage &page);
    void UpdatePageState(TDetailPage &page, bool masterDeleted);
    bool AnyPageEditing() const;
    void PostPendingPages();
    std::vector<std::unique_ptr<TDetailPage>> m_pages;
};
