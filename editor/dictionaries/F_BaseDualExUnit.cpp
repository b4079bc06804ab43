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

qint64 KeyOf(const QVariant &v)
{
    bool ok = false;
    const qint64 key = v.toString().trimmed().toLongLong(&ok);
    return ok ? key : 0;
}

} // namespace

TFBaseDualExForm::TFBaseDualExForm(QWidget *parent) : TFBaseSingleExForm(parent)
{
    resize(900, 560);
    // The master's editors on top, the detail page below them.
    QVBoxLayout *panel = ControlLayout();
    MasterDataP = new QWidget(MasterControlP);
    MasterDataP->setObjectName(QStringLiteral("MasterDataP"));
    auto *md = new QVBoxLayout(MasterDataP);
    md->setContentsMargins(0, 0, 0, 0);
    panel->insertWidget(0, MasterDataP);
    DetailsPC = new QTabWidget(MasterControlP);
    DetailsPC->setObjectName(QStringLiteral("DetailsPC"));
    auto *page = new QWidget(DetailsPC);
    auto *pl = new QVBoxLayout(page);
    pl->setContentsMargins(2, 2, 2, 2);
    auto *buttons = new QHBoxLayout;
    AddDetailRecordSB = new QToolButton(page);
    AddDetailRecordSB->setObjectName(QStringLiteral("AddDetailRecordSB"));
    DeleteDetailRecordSB = new QToolButton(page);
    DeleteDetailRecordSB->setObjectName(QStringLiteral("DeleteDetailRecordSB"));
    for (QToolButton *b : {AddDetailRecordSB, DeleteDetailRecordSB}) {
        b->setAutoRaise(true);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    pl->addLayout(buttons);
    DetailGrid = new QTableView(page);
    DetailGrid->setObjectName(QStringLiteral("DetailGrid"));
    DetailGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DetailGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    DetailGrid->setShowGrid(false);
    DetailGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    DetailGrid->horizontalHeader()->setStretchLastSection(true);
    DetailGrid->verticalHeader()->setDefaultSectionSize(DetailGrid->fontMetrics().height() + 6);
    pl->addWidget(DetailGrid, 1);
    DetailsPC->addTab(page, TranslateText("Detalization"));
    // Replace the stretch: the detail page takes the remaining height.
    if (QLayoutItem *stretch = panel->takeAt(panel->count() - 1))
        delete stretch;
    panel->addWidget(DetailsPC, 1);

    auto action = [this](const char *name, const char *caption, QStyle::StandardPixmap icon) {
        auto *a = new QAction(TranslateText(caption), this);
        a->setObjectName(QString::fromLatin1(name));
        a->setIcon(style()->standardIcon(icon));
        return a;
    };
    AddDetailRecordA = action("AddDetailRecordA", "Add ", QStyle::SP_FileDialogNewFolder);
    DeleteDetailRecordA = action("DeleteDetailRecordA", "Delete", QStyle::SP_TrashIcon);
    RestoreDetailRecordA = action("RestoreDetailRecordA", "Restore", QStyle::SP_BrowserReload);
    AddDetailRecordSB->setDefaultAction(AddDetailRecordA);
    DeleteDetailRecordSB->setDefaultAction(DeleteDetailRecordA);
    auto *menu = new QMenu(this);
    menu->addAction(AddDetailRecordA);
    menu->addAction(DeleteDetailRecordA);
    menu->addAction(RestoreDetailRecordA);
    connect(DetailGrid, &QWidget::customContextMenuRequested, this,
            [this, menu](const QPoint &p) { menu->popup(DetailGrid->viewport()->mapToGlobal(p)); });
    connect(AddDetailRecordA, &QAction::triggered, this, [this] { Guard([this] { AddDetailRecord(); }); });
    connect(DeleteDetailRecordA, &QAction::triggered, this, [this] { Guard([this] { DeleteDetailRecord(); }); });
    connect(RestoreDetailRecordA, &QAction::triggered, this, [this] { Guard([this] { RestoreDetailRecord(); }); });

    DetailCDS.SetFiltered(true);
    DetailCDS.SetOnFilterRecord([this](TClientDataSet &ds) {
        if (!DetailSoftDelete || ShowDeleted())
            return true;
        const TField *f = ds.FindField(QStringLiteral("DELETED"));
        return !f || f->IsNull() || f->AsInteger() == 0;
    });
    DetailCDS.BeforePost = [this](TClientDataSet &) {
        DetailBasePostStep();
        DetailBeforePost();
    };
    DetailCDS.AfterPost = [this](TClientDataSet &) {
        if (RunState().AutoSaveChanges)
            SaveChanges();
        if (!DetailKeyFieldName.isEmpty() && DetailCDS.RecordCount() > 0 && m_lastPostedDetailKey != 0 &&
            KeyOf(DetailCDS.FieldValue(DetailKeyFieldName)) != m_lastPostedDetailKey)
            DetailCDS.Locate(DetailKeyFieldName, m_lastPostedDetailKey);
    };
    DetailCDS.OnReconcileError = ReconcileMessage;
    DetailModel = new TDataSetModel(&DetailCDS, this);
    DetailModel->SetRoleHook(
        DeletedRowsLook(&DetailGrid, [this](int row) { return DetailSoftDelete && IsDetailRowDeleted(row); }));
    for (auto signal : {&TClientDataSet::CurrentChanged, &TClientDataSet::RowChanged, &TClientDataSet::FieldChanged})
        connect(&DetailCDS, signal, this, [this] { UpdateDetailState(); });
    connect(&DetailCDS, &TClientDataSet::LayoutChanged, this, [this] { UpdateDetailState(); });
    connect(&DetailCDS, &TClientDataSet::StateChanged, this, [this] { UpdateDetailState(); });
}

TFBaseDualExForm::~TFBaseDualExForm()
{
    DetailCDS.BeforePost = nullptr;
    DetailCDS.AfterPost = nullptr;
    DetailCDS.OnReconcileError = nullptr;
    DetailCDS.SetOnFilterRecord(nullptr);
    DetailModel->SetRoleHook(nullptr);
    QObject::disconnect(&DetailCDS, nullptr, nullptr, nullptr);
    DetailCDS.Close();
}

void TFBaseDualExForm::AddDetailColumn(const QString &field, const QString &title, bool visible, bool editable)
{
    TModelColumn c;
    c.FieldName = field;
    c.Title = title;
    c.Editable = editable;
    DetailModel->AddColumn(c);
    if (!visible)
        m_hiddenDetail << DetailModel->Columns().size() - 1;
}

void TFBaseDualExForm::AddMasterEditor(const QString &label, QWidget *editor)
{
    auto *l = new QLabel(label, MasterDataP);
    l->setBuddy(editor);
    editor->setParent(MasterDataP);
    MasterDataP->layout()->addWidget(l);
    MasterDataP->layout()->addWidget(editor);
}

void TFBaseDualExForm::CreateDualForm()
{
    AddDetailRecordSB->setText(QString());
    DeleteDetailRecordSB->setText(QString());
    DetailsPC->setCurrentIndex(0);
    CreateForm();
    DetailCDS.SetReadOnly(IsReadOnly());
    if (!NestedFieldName.isEmpty() && MasterCDS.FindField(NestedFieldName)) {
        DetailCDS.SetDataSetField(&MasterCDS, NestedFieldName);
        DetailCDS.Open();
    }
    DetailModel->AttachView(DetailGrid);
    for (int c : std::as_const(m_hiddenDetail))
        DetailGrid->setColumnHidden(c, true);
    ApplyReadOnlyState();
    UpdateDetailState();
}

void TFBaseDualExForm::ApplyReadOnlyState()
{
    if (DetailGrid)
        DetailGrid->setEditTriggers(IsReadOnly() ? QAbstractItemView::NoEditTriggers
                                                 : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                                       QAbstractItemView::AnyKeyPressed);
}

void TFBaseDualExForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseSingleExForm::RecordStateChanged(hasRecord, isDeleted);
    const bool canAdd = hasRecord && DetailCDS.Active() && !DetailCDS.ReadOnly();
    if (!hasRecord) {
        DeleteDetailRecordA->setEnabled(false);
        RestoreDetailRecordA->setEnabled(false);
    }
    AddDetailRecordA->setEnabled(canAdd && !isDeleted);
}

void TFBaseDualExForm::UpdateDetailState()
{
    if (!DetailCDS.Active() || !MasterCDS.Active())
        return;
    const bool masterDeleted = IsCurrentDeleted();
    const bool modifiable = !DetailCDS.ReadOnly();
    DetailGrid->setEditTriggers(modifiable && !masterDeleted
                                    ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                          QAbstractItemView::AnyKeyPressed
                                    : QAbstractItemView::NoEditTriggers);
    const bool editing = DetailCDS.State() == dsEdit || DetailCDS.State() == dsInsert;
    if (!editing && DetailCDS.RecordCount() == 0) {
        DeleteDetailRecordA->setEnabled(false);
        RestoreDetailRecordA->setEnabled(false);
        DetailRecordStateChanged(false, false, masterDeleted);
    } else {
        const TField *del = DetailCDS.FindField(QStringLiteral("DELETED"));
        const bool rowDeleted = DetailSoftDelete && del && !del->IsNull() && del->AsInteger() != 0;
        bool rowMain = false;
        if (HasDetailMainFlag) {
            const TField *f = DetailCDS.FindField(DetailMainFlagFieldName);
            rowMain = f && !f->IsNull() && f->AsInteger() == 1;
        }
        RestoreDetailRecordA->setEnabled(rowDeleted && modifiable && !masterDeleted);
        DeleteDetailRecordA->setEnabled(!rowDeleted && !rowMain && modifiable && !masterDeleted);
        DetailRecordStateChanged(true, rowDeleted, masterDeleted);
    }
    const bool changes = MasterCDS.ChangeCount() > 0 || DetailCDS.ChangeCount() > 0 || editing;
    SaveChangesA->setEnabled(changes);
    CancelChangesA->setEnabled(changes);
    m_detailDeletedAllowed = DetailCDS.ChangeCount() == 0 && !editing;
    const bool masterEditing = MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert;
    ShowDeletedA->setEnabled(m_detailDeletedAllowed && MasterCDS.ChangeCount() == 0 && !masterEditing);
    RefreshA->setEnabled(ShowDeletedA->isEnabled());
}

void TFBaseDualExForm::DetailRecordStateChanged(bool, bool, bool) {}

bool TFBaseDualExForm::ConfirmDetailDelete()
{
    const qint64 key = DetailKeyFieldName.isEmpty() ? -1 : KeyOf(DetailCDS.FieldValue(DetailKeyFieldName));
    return CheckRecordForDelete(DetailObjectType, key, this);
}

bool TFBaseDualExForm::IsDetailRowDeleted(int row) const
{
    const int fi = DetailCDS.FieldIndex(QStringLiteral("DELETED"));
    if (fi < 0 || row < 0 || row >= DetailCDS.RecordCount())
        return false;
    return DetailCDS.ViewValue(row, fi).toInt() == 1;
}

void TFBaseDualExForm::BeginMasterUpdate()
{
    TFBaseSingleExForm::BeginMasterUpdate();
    DetailCDS.DisableControls();
}

void TFBaseDualExForm::EndMasterUpdate()
{
    DetailCDS.EnableControls();
    TFBaseSingleExForm::EndMasterUpdate();
}

void TFBaseDualExForm::SaveChanges()
{
    if (DetailCDS.Active() && (DetailCDS.State() == dsEdit || DetailCDS.State() == dsInsert))
        DetailCDS.Post();
    TFBaseSingleExForm::SaveChanges();
    if (DetailKeysFromServer && m_lastPostedDetailKey != 0 && DetailCDS.Active() && DetailCDS.RecordCount() > 0)
        DetailCDS.Locate(DetailKeyFieldName, m_lastPostedDetailKey);
    UpdateDetailState();
}

void TFBaseDualExForm::AddDetailRecord()
{
    if (!AddDetailRecordA->isEnabled() || !DetailCDS.Active())
        return;
    MasterCDS.CheckBrowseMode();
    DetailCDS.Append();
    // Straight into the first visible editable column.
    for (int c = 0; c < DetailModel->columnCount(); ++c)
        if (!DetailGrid->isColumnHidden(c) && DetailModel->Columns()[c].Editable) {
            const QModelIndex at = DetailModel->index(DetailCDS.CurrentRow(), c);
            DetailGrid->setCurrentIndex(at);
            DetailGrid->setFocus();
            break;
        }
}

void TFBaseDualExForm::DeleteDetailRecord()
{
    if (!DeleteDetailRecordA->isEnabled() || !DetailCDS.Active())
        return;
    if (DetailCDS.State() == dsInsert) {
        DetailCDS.Cancel();
        return;
    }
    DeleteCurrentRow(DetailCDS, DetailSoftDelete, [this] { return ConfirmDetailDelete(); });
}

void TFBaseDualExForm::RestoreDetailRecord()
{
    if (!DetailSoftDelete || !RestoreDetailRecordA->isEnabled())
        return;
    if (ShowMessageBox(TranslateText("Restore entry?"), mbYesNo, miQuestion) != mrYes)
        return;
    DetailCDS.Edit();
    DetailCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    DetailCDS.Post();
}

void TFBaseDualExForm::DetailBasePostStep()
{
    TParentDM *dm = TParentDM::Instance();
    const TDataSetState state = DetailCDS.State();
    if (state == dsInsert) {
        if (DetailKeysFromServer) {
            if (HasDetailMainFlag && DetailCDS.RecordCount() == 0)
                DetailCDS.FieldByName(DetailMainFlagFieldName)->SetValue(1);
            const qint64 id = dm ? dm->CS_Get_Next_ID(DetailObjectType) : 0;
            if (id == 0)
                throw EDataSetError(TranslateText("ID obtaining error"));
            DetailCDS.FieldByName(DetailKeyFieldName)->SetValue(QString::number(id));
        }
        if (DetailSoftDelete)
            DetailCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    }
    if (state == dsInsert || state == dsEdit) {
        if (TField *upd = DetailCDS.FindField(QStringLiteral("UPDATE_DATE")))
            if (dm)
                upd->SetValue(dm->CS_Get_System_Date());
        if (!DetailKeyFieldName.isEmpty())
            m_lastPostedDetailKey = KeyOf(DetailCDS.FieldValue(DetailKeyFieldName));
    }
}

bool TFBaseDualExForm::CloseQuery()
{
    if (!MasterCDS.Active())
        return true;
    const bool detailEditing = DetailCDS.Active() && (DetailCDS.State() == dsEdit || DetailCDS.State() == dsInsert);
    const bool masterEditing = MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert;
    if (!detailEditing && !masterEditing && MasterCDS.ChangeCount() == 0)
        return true;
    const int answer = ShowMessageBox(TranslateText("Save changes?"), mbYesNoCancel, miQuestion);
    if (answer == mrYes) {
        try {
            if (DetailCDS.Active() && (DetailCDS.State() == dsEdit || DetailCDS.State() == dsInsert))
                DetailCDS.Post();
            if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert)
                MasterCDS.Post();
            SaveChanges();
        } catch (const EAbortError &) {
            return false;
        } catch (const std::exception &e) {
            ShowMessageBox(QString::fromUtf8(e.what()), mbOK, miError);
            return false;
        }
        return MasterCDS.ChangeCount() == 0;
    }
    if (answer == mrNo) {
        if (detailEditing)
            DetailCDS.Cancel();
        if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert)
            MasterCDS.Cancel();
        MasterCDS.CancelUpdates();
        return true;
    }
    return false;
}
