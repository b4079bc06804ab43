/*
 * Extends the single-record form with tabbed detail pages, each a TDetailPage that ties together a
 * dataset, its model and grid, its add, delete and restore actions, and optional callbacks. The
 * first page runs on DetailCDS and forwards its callbacks to virtual methods, while AddDetailPage
 * adds pages with their own dataset. A subclass adds columns and settings, then calls
 * CreateDualForm to bind nested datasets and hide columns. Dataset signals drive
 * UpdateDetailState, which refreshes the page and form actions, and posting runs PagePostStep. The
 * save and cancel paths handle pages before the master.
 */
#include "F_BaseDualExUnit.h"

#include "CheckRecordForDelete.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Keys are read through their trimmed text form: " 42 " gives 42, while null or non-numeric values
// give 0, which the code treats as no key.
qint64 KeyOf(const QVariant &v)
{
    bool ok = false;
    const qint64 key = v.toString().trimmed().toLongLong(&ok);
    return ok ? key : 0;
}

bool IsEditing(const TClientDataSet &ds)
{
    return ds.Active() && (ds.State() == dsEdit || ds.State() == dsInsert);
}

} // namespace

bool TDetailPage::Editing() const
{
    return CDS && IsEditing(*CDS);
}

// Gives 0 when the page has no key field or its dataset is closed; CDS must be set.
qint64 TDetailPage::CurrentKey() const
{
    return KeyFieldName.isEmpty() || !CDS->Active() ? 0 : KeyOf(CDS->FieldValue(KeyFieldName));
}

TFBaseDualExForm::TFBaseDualExForm(QWidget *parent) : TFBaseSingleExForm(parent)
{
    resize(900, 560);
    // The master's editors on top, the detail pages below them.
    QVBoxLayout *panel = ControlLayout();
    MasterDataP = new QWidget(MasterControlP);
    MasterDataP->setObjectName(QStringLiteral("MasterDataP"));
    auto *md = new QVBoxLayout(MasterDataP);
    md->setContentsMargins(0, 0, 0, 0);
    panel->insertWidget(0, MasterDataP);
    DetailsPC = new QTabWidget(MasterControlP);
    DetailsPC->setObjectName(QStringLiteral("DetailsPC"));
    auto *page = new QWidget(DetailsPC);
    DetailsPC->addTab(page, TranslateText("Detalization"));
    // Replace the stretch: the detail pages take the remaining height.
    if (QLayoutItem *stretch = panel->takeAt(panel->count() - 1))
        delete stretch;
    panel->addWidget(DetailsPC, 1);

    // The first page's widgets and actions are also exposed through the form's Detail* members and
    // their object names.
    TDetailPage &first = BuildPage(page, &DetailCDS);
    DetailModel = first.Model;
    DetailGrid = first.Grid;
    AddDetailRecordSB = first.AddSB;
    DeleteDetailRecordSB = first.DeleteSB;
    AddDetailRecordA = first.AddA;
    DeleteDetailRecordA = first.DeleteA;
    RestoreDetailRecordA = first.RestoreA;
    AddDetailRecordSB->setObjectName(QStringLiteral("AddDetailRecordSB"));
    DeleteDetailRecordSB->setObjectName(QStringLiteral("DeleteDetailRecordSB"));
    DetailGrid->setObjectName(QStringLiteral("DetailGrid"));
    AddDetailRecordA->setObjectName(QStringLiteral("AddDetailRecordA"));
    DeleteDetailRecordA->setObjectName(QStringLiteral("DeleteDetailRecordA"));
    RestoreDetailRecordA->setObjectName(QStringLiteral("RestoreDetailRecordA"));
    // The first page answers through the virtual operations.
    first.BeforePost = [this] { DetailBeforePost(); };
    first.StateChanged = [this](bool hasRow, bool rowDeleted, bool masterDeleted) {
        DetailRecordStateChanged(hasRow, rowDeleted, masterDeleted);
    };
    first.ConfirmDelete = [this] { return ConfirmDetailDelete(); };
    first.RowDeleted = [this](int row) { return IsDetailRowDeleted(row); };
}

// The handlers installed by BuildPage capture this and the page. Each is cleared and every dataset
// signal is cut before the dataset is closed, so Close and later dataset activity don't call into
// a form that is being destroyed.
TFBaseDualExForm::~TFBaseDualExForm()
{
    for (const auto &p : m_pages) {
        TClientDataSet &ds = *p->CDS;
        ds.BeforePost = nullptr;
        ds.AfterPost = nullptr;
        ds.OnReconcileError = nullptr;
        ds.OnNewRecord = nullptr;
        ds.SetOnFilterRecord(nullptr);
        p->Model->SetRoleHook(nullptr);
        QObject::disconnect(&ds, nullptr, nullptr, nullptr);
        ds.Close();
    }
}

// m_pages owns the pages through unique_ptr, so the page address captured by every lambda below
// stays valid when the vector grows. The page's layout is a QVBoxLayout holding the buttons row
// and then the grid.
TDetailPage &TFBaseDualExForm::BuildPage(QWidget *page, TClientDataSet *dataSet)
{
    auto owned = std::make_unique<TDetailPage>();
    TDetailPage *p = owned.get();
    m_pages.push_back(std::move(owned));
    p->CDS = dataSet;
    p->Page = page;
    auto *pl = new QVBoxLayout(page);
    pl->setContentsMargins(2, 2, 2, 2);
    p->ButtonsL = new QHBoxLayout;
    p->AddSB = new QToolButton(page);
    p->DeleteSB = new QToolButton(page);
    for (QToolButton *b : {p->AddSB, p->DeleteSB}) {
        b->setAutoRaise(true);
        p->ButtonsL->addWidget(b);
    }
    p->ButtonsL->addStretch(1);
    pl->addLayout(p->ButtonsL);
    p->Grid = new QTableView(page);
    p->Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    p->Grid->setSelectionMode(QAbstractItemView::SingleSelection);
    p->Grid->setShowGrid(false);
    p->Grid->setContextMenuPolicy(Qt::CustomContextMenu);
    p->Grid->horizontalHeader()->setStretchLastSection(true);
    p->Grid->verticalHeader()->setDefaultSectionSize(p->Grid->fontMetrics().height() + 6);
    pl->addWidget(p->Grid, 1);

    auto action = [this](const char *caption, QStyle::StandardPixmap icon) {
        auto *a = new QAction(TranslateText(caption), this);
        a->setIcon(style()->standardIcon(icon));
        return a;
    };
    p->AddA = action("Add ", QStyle::SP_FileDialogNewFolder);
    p->DeleteA = action("Delete", QStyle::SP_TrashIcon);
    p->RestoreA = action("Restore", QStyle::SP_BrowserReload);
    p->AddSB->setDefaultAction(p->AddA);
    p->DeleteSB->setDefaultAction(p->DeleteA);
    p->Menu = new QMenu(this);
    p->Menu->addAction(p->AddA);
    p->Menu->addAction(p->DeleteA);
    p->Menu->addAction(p->RestoreA);
    connect(p->Grid, &QWidget::customContextMenuRequested, this,
            [p](const QPoint &at) { p->Menu->popup(p->Grid->viewport()->mapToGlobal(at)); });
    connect(p->AddA, &QAction::triggered, this, [this, p] { Guard([this, p] { AddPageRecord(*p); }); });
    connect(p->DeleteA, &QAction::triggered, this, [this, p] { Guard([this, p] { DeletePageRecord(*p); }); });
    connect(p->RestoreA, &QAction::triggered, this, [this, p] { Guard([this, p] { RestorePageRecord(*p); }); });

    TClientDataSet &ds = *dataSet;
    ds.SetFiltered(true);
    // With soft delete on, rows whose DELETED is non-zero are hidden unless ShowDeleted is set. A
    // null DELETED, or a dataset without the field, shows the row.
    ds.SetOnFilterRecord([this, p](TClientDataSet &d) {
        if (!p->SoftDelete || ShowDeleted())
            return true;
        const TField *f = d.FindField(QStringLiteral("DELETED"));
        return !f || f->IsNull() || f->AsInteger() == 0;
    });
    // PagePostStep runs first, so keys, DELETED and UPDATE_DATE are filled in before the page's
    // own BeforePost validates the row.
    ds.BeforePost = [this, p](TClientDataSet &) {
        PagePostStep(*p);
        if (p->BeforePost)
            p->BeforePost();
    };
    ds.AfterPost = [this, p](TClientDataSet &) { PageAfterPost(*p); };
    ds.OnReconcileError = ReconcileMessage;
    p->Model = new TDataSetModel(&ds, this);
    // When a page gives RowDeleted, it decides the deleted look. Otherwise a view row counts as
    // deleted when its DELETED equals exactly 1.
    p->Model->SetRoleHook(DeletedRowsLook(&p->Grid, [this, p](int row) {
        if (!p->SoftDelete)
            return false;
        if (p->RowDeleted)
            return p->RowDeleted(row);
        const int fi = p->CDS->FieldIndex(QStringLiteral("DELETED"));
        return fi >= 0 && row >= 0 && row < p->CDS->RecordCount() && p->CDS->ViewValue(row, fi).toInt() == 1;
    }));
    // Every cursor, row, field, layout or state change refreshes the actions of all pages.
    for (auto signal : {&TClientDataSet::CurrentChanged, &TClientDataSet::RowChanged, &TClientDataSet::FieldChanged})
        connect(&ds, signal, this, [this] { UpdateDetailState(); });
    connect(&ds, &TClientDataSet::LayoutChanged, this, [this] { UpdateDetailState(); });
    connect(&ds, &TClientDataSet::StateChanged, this, [this] { UpdateDetailState(); });
    return *p;
}

// The page keeps ownership of its new dataset in OwnCDS; BuildPage stored only the raw pointer.
TDetailPage &TFBaseDualExForm::AddDetailPage(const QString &title)
{
    auto *page = new QWidget(DetailsPC);
    DetailsPC->addTab(page, title);
    auto dataSet = std::make_unique<TClientDataSet>();
    TClientDataSet *ds = dataSet.get();
    TDetailPage &p = BuildPage(page, ds);
    p.OwnCDS = std::move(dataSet);
    return p;
}

// Switches to the page and, when the field is a grid column and a row is current, selects that
// cell before RefuseWith reports the message.
void TFBaseDualExForm::RefuseOnPage(const TDetailPage &page, const QString &field, const QString &message)
{
    DetailsPC->setCurrentWidget(page.Page);
    for (int c = 0; c < page.Model->columnCount(); ++c)
        if (page.Model->Columns()[c].FieldName == field && page.CDS->CurrentRow() >= 0) {
            page.Grid->setCurrentIndex(page.Model->index(page.CDS->CurrentRow(), c));
            break;
        }
    RefuseWith(message, page.Grid);
}

void TFBaseDualExForm::AddDetailColumn(const QString &field, const QString &title, bool visible, bool editable)
{
    TModelColumn c;
    c.FieldName = field;
    c.Title = title;
    c.Editable = editable;
    AddPageColumn(*m_pages.front(), c, visible);
}

// Returns the new column's index. Hidden columns are applied only in CreateDualForm, so columns
// must be added before it runs.
int TFBaseDualExForm::AddPageColumn(TDetailPage &page, const TModelColumn &column, bool visible)
{
    page.Model->AddColumn(column);
    const int index = int(page.Model->Columns().size()) - 1;
    if (!visible)
        page.Hidden << index;
    return index;
}

// The label becomes the editor's buddy, so the label's mnemonic moves focus to the editor.
void TFBaseDualExForm::AddMasterEditor(const QString &label, QWidget *editor)
{
    auto *l = new QLabel(label, MasterDataP);
    l->setBuddy(editor);
    editor->setParent(MasterDataP);
    MasterDataP->layout()->addWidget(l);
    MasterDataP->layout()->addWidget(editor);
}

// Order matters here. First the first page takes the Detail* settings and the base builds its
// form. Then each page is made read-only as needed, bound and opened on its nested field, attached
// to its grid, and given its hidden columns.
void TFBaseDualExForm::CreateDualForm()
{
    TDetailPage &first = *m_pages.front();
    first.SoftDelete = DetailSoftDelete;
    first.ObjectType = DetailObjectType;
    first.KeyFieldName = DetailKeyFieldName;
    first.HasMainFlag = HasDetailMainFlag;
    first.MainFlagFieldName = DetailMainFlagFieldName;
    first.NestedFieldName = NestedFieldName;
    first.KeysFromServer = DetailKeysFromServer;
    for (const auto &p : m_pages) {
        p->AddSB->setText(QString());
        p->DeleteSB->setText(QString());
    }
    DetailsPC->setCurrentIndex(0);
    CreateForm();
    for (const auto &p : m_pages) {
        p->CDS->SetReadOnly(IsReadOnly());
        // A page is bound only when its nested field exists in MasterCDS; otherwise its dataset is
        // left as it was.
        if (!p->NestedFieldName.isEmpty() && MasterCDS.FindField(p->NestedFieldName)) {
            p->CDS->SetDataSetField(&MasterCDS, p->NestedFieldName);
            p->CDS->Open();
        }
        p->Model->AttachView(p->Grid);
        for (int c : std::as_const(p->Hidden))
            p->Grid->setColumnHidden(c, true);
    }
    ApplyReadOnlyState();
    UpdateDetailState();
}

void TFBaseDualExForm::ApplyReadOnlyState()
{
    for (const auto &p : m_pages)
        p->Grid->setEditTriggers(IsReadOnly() ? QAbstractItemView::NoEditTriggers
                                              : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                                    QAbstractItemView::AnyKeyPressed);
}

// Without a master record, delete and restore are switched off. Add needs a master record that is
// not deleted and an open, writable page dataset.
void TFBaseDualExForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseSingleExForm::RecordStateChanged(hasRecord, isDeleted);
    for (const auto &p : m_pages) {
        const bool canAdd = hasRecord && p->CDS->Active() && !p->CDS->ReadOnly();
        if (!hasRecord) {
            p->DeleteA->setEnabled(false);
            p->RestoreA->setEnabled(false);
        }
        p->AddA->setEnabled(canAdd && !isDeleted);
    }
}

// Editing is disabled on read-only datasets and under a deleted master. A page with no rows and no
// pending edit has nothing to delete or restore.
void TFBaseDualExForm::UpdatePageState(TDetailPage &p, bool masterDeleted)
{
    TClientDataSet &ds = *p.CDS;
    const bool modifiable = !ds.ReadOnly();
    p.Grid->setEditTriggers(modifiable && !masterDeleted
                                ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                      QAbstractItemView::AnyKeyPressed
                                : QAbstractItemView::NoEditTriggers);
    const bool editing = p.Editing();
    if (!editing && ds.RecordCount() == 0) {
        p.DeleteA->setEnabled(false);
        p.RestoreA->setEnabled(false);
        if (p.StateChanged)
            p.StateChanged(false, false, masterDeleted);
    } else {
        const TField *del = ds.FindField(QStringLiteral("DELETED"));
        // The main row, whose flag is 1, can't be deleted, and a soft-deleted row can only be
        // restored.
        const bool rowDeleted = p.SoftDelete && del && !del->IsNull() && del->AsInteger() != 0;
        bool rowMain = false;
        if (p.HasMainFlag) {
            const TField *f = ds.FindField(p.MainFlagFieldName);
            rowMain = f && !f->IsNull() && f->AsInteger() == 1;
        }
        p.RestoreA->setEnabled(rowDeleted && modifiable && !masterDeleted);
        p.DeleteA->setEnabled(!rowDeleted && !rowMain && modifiable && !masterDeleted);
        if (p.StateChanged)
            p.StateChanged(true, rowDeleted, masterDeleted);
    }
    // The page allows show-deleted only when it has no unsaved changes and no pending edit.
    p.DeletedAllowed = ds.ChangeCount() == 0 && !editing;
}

// Save is enabled by any change count, by a page being edited, or by a modified master edit, and
// Cancel also by an unmodified master edit. Show-deleted and Refresh need the master and every
// active page free of pending work. Nothing changes while no page dataset is open.
void TFBaseDualExForm::UpdateDetailState()
{
    if (!MasterCDS.Active())
        return;
    const bool masterDeleted = IsCurrentDeleted();
    bool changes = MasterCDS.ChangeCount() > 0;
    bool deletedAllowed = true;
    bool anyActive = false;
    for (const auto &p : m_pages) {
        if (!p->CDS->Active())
            continue;
        anyActive = true;
        UpdatePageState(*p, masterDeleted);
        changes = changes || p->CDS->ChangeCount() > 0 || p->Editing();
        deletedAllowed = deletedAllowed && p->DeletedAllowed;
    }
    if (!anyActive)
        return;
    const bool masterEditing = IsEditing(MasterCDS);
    SaveChangesA->setEnabled(changes || (masterEditing && MasterCDS.Modified()));
    CancelChangesA->setEnabled(changes || masterEditing);
    ShowDeletedA->setEnabled(deletedAllowed && MasterCDS.ChangeCount() == 0 && !masterEditing);
    RefreshA->setEnabled(ShowDeletedA->isEnabled());
}

void TFBaseDualExForm::DetailRecordStateChanged(bool, bool, bool) {}

bool TFBaseDualExForm::ConfirmDetailDelete()
{
    // Without a key field, the check gets key -1.
    const qint64 key = DetailKeyFieldName.isEmpty() ? -1 : KeyOf(DetailCDS.FieldValue(DetailKeyFieldName));
    return CheckRecordForDelete(DetailObjectType, key, this);
}

// Only a DELETED value of exactly 1 counts. Out-of-range rows and datasets without the field give
// false.
bool TFBaseDualExForm::IsDetailRowDeleted(int row) const
{
    const int fi = DetailCDS.FieldIndex(QStringLiteral("DELETED"));
    if (fi < 0 || row < 0 || row >= DetailCDS.RecordCount())
        return false;
    return DetailCDS.ViewValue(row, fi).toInt() == 1;
}

// Pages are disabled after the base here and enabled before it in EndMasterUpdate, so the two
// calls nest in reverse order.
void TFBaseDualExForm::BeginMasterUpdate()
{
    TFBaseSingleExForm::BeginMasterUpdate();
    for (const auto &p : m_pages)
        p->CDS->DisableControls();
}

void TFBaseDualExForm::EndMasterUpdate()
{
    for (const auto &p : m_pages)
        p->CDS->EnableControls();
    TFBaseSingleExForm::EndMasterUpdate();
}

bool TFBaseDualExForm::AnyPageEditing() const
{
    for (const auto &p : m_pages)
        if (p->Editing())
            return true;
    return false;
}

void TFBaseDualExForm::PostPendingPages()
{
    for (const auto &p : m_pages)
        if (p->Editing())
            p->CDS->Post();
}

// Open page edits are posted first so the base save includes them. Afterwards, pages with server
// keys move back to the last posted row, and then the actions are refreshed.
void TFBaseDualExForm::SaveChanges()
{
    PostPendingPages();
    TFBaseSingleExForm::SaveChanges();
    for (const auto &p : m_pages)
        if (p->KeysFromServer && p->LastPostedKey != 0 && p->CDS->Active() && p->CDS->RecordCount() > 0)
            p->CDS->Locate(p->KeyFieldName, p->LastPostedKey);
    UpdateDetailState();
}

void TFBaseDualExForm::AddDetailRecord()
{
    AddPageRecord(*m_pages.front());
}

void TFBaseDualExForm::DeleteDetailRecord()
{
    DeletePageRecord(*m_pages.front());
}

void TFBaseDualExForm::RestoreDetailRecord()
{
    RestorePageRecord(*m_pages.front());
}

// Does nothing unless the page's add action is enabled, so the rules in RecordStateChanged also
// guard calls made from code.
void TFBaseDualExForm::AddPageRecord(TDetailPage &p)
{
    if (!p.AddA->isEnabled() || !p.CDS->Active())
        return;
    MasterCDS.CheckBrowseMode();
    p.CDS->Append();
    // Straight into the first visible editable column.
    for (int c = 0; c < p.Model->columnCount(); ++c)
        if (!p.Grid->isColumnHidden(c) && p.Model->Columns()[c].Editable) {
            p.Grid->setCurrentIndex(p.Model->index(p.CDS->CurrentRow(), c));
            p.Grid->setFocus();
            break;
        }
}

void TFBaseDualExForm::DeletePageRecord(TDetailPage &p)
{
    if (!p.DeleteA->isEnabled() || !p.CDS->Active())
        return;
    // An unposted new row is discarded instead of deleted.
    if (p.CDS->State() == dsInsert) {
        p.CDS->Cancel();
        return;
    }
    // Uses the page's ConfirmDelete when it is set, otherwise CheckRecordForDelete with the page's
    // object type and current key.
    DeleteCurrentRow(*p.CDS, p.SoftDelete, [this, &p] {
        return p.ConfirmDelete ? p.ConfirmDelete() : CheckRecordForDelete(p.ObjectType, p.CurrentKey(), this);
    });
}

// Setting DELETED to 0 posts through BeforePost, so PagePostStep stamps UPDATE_DATE and the page's
// validation runs again.
void TFBaseDualExForm::RestorePageRecord(TDetailPage &p)
{
    if (!p.SoftDelete || !p.RestoreA->isEnabled())
        return;
    if (ShowMessageBox(TranslateText("Restore entry?"), mbYesNo, miQuestion) != mrYes)
        return;
    p.CDS->Edit();
    p.CDS->FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    p.CDS->Post();
}

// On an insert with server keys, the first row of a page with a main flag becomes the main row. A
// new ID from the data module is stored as text, and an ID of 0, which is also what a missing data
// module gives, raises EDataSetError.
void TFBaseDualExForm::PagePostStep(TDetailPage &p)
{
    TParentDM *dm = TParentDM::Instance();
    TClientDataSet &ds = *p.CDS;
    const TDataSetState state = ds.State();
    if (state == dsInsert) {
        if (p.KeysFromServer) {
            if (p.HasMainFlag && ds.RecordCount() == 0)
                ds.FieldByName(p.MainFlagFieldName)->SetValue(1);
            const qint64 id = dm ? dm->CS_Get_Next_ID(p.ObjectType) : 0;
            if (id == 0)
                throw EDataSetError(TranslateText("ID obtaining error"));
            ds.FieldByName(p.KeyFieldName)->SetValue(QString::number(id));
        }
        if (p.SoftDelete)
            ds.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    }
    // Each insert or edit records the row's key in LastPostedKey, which is used after posting and
    // saving to find the row again.
    if (state == dsInsert || state == dsEdit) {
        if (TField *upd = ds.FindField(QStringLiteral("UPDATE_DATE")))
            if (dm)
                upd->SetValue(dm->CS_Get_System_Date());
        if (!p.KeyFieldName.isEmpty())
            p.LastPostedKey = KeyOf(ds.FieldValue(p.KeyFieldName));
    }
}

// After an optional auto-save, the cursor returns to the last posted row when the current key
// differs from it.
void TFBaseDualExForm::PageAfterPost(TDetailPage &p)
{
    if (RunState().AutoSaveChanges)
        SaveChanges();
    TClientDataSet &ds = *p.CDS;
    if (!p.KeyFieldName.isEmpty() && ds.RecordCount() > 0 && p.LastPostedKey != 0 && p.CurrentKey() != p.LastPostedKey)
        ds.Locate(p.KeyFieldName, p.LastPostedKey);
}

bool TFBaseDualExForm::PendingEdits() const
{
    return AnyPageEditing() || TFBaseSingleExForm::PendingEdits();
}

void TFBaseDualExForm::PostPendingEdits()
{
    PostPendingPages();
    TFBaseSingleExForm::PostPendingEdits();
}

// As in the post and check paths above, pages are handled before the master's pending edits.
void TFBaseDualExForm::CancelPendingEdits()
{
    for (const auto &p : m_pages)
        if (p->Editing())
            p->CDS->Cancel();
    TFBaseSingleExForm::CancelPendingEdits();
}
