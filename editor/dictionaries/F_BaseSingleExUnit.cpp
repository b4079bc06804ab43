/*
 * The single-table dictionary editor: a grid of MasterCDS rows beside a panel of bound editors,
 * with add, hard or soft delete, restore, a "main" flag, and save or undo of the dataset's change
 * log. Dataset events drive the flow: BeforePost runs BasePostStep and then the concrete
 * MasterBeforePost, AfterPost may auto-save and return to the last posted key, and every cursor,
 * row or field change re-runs UpdateActionsState, which enables commands and reports to
 * RecordStateChanged. Commands run inside Guard, which swallows the EAbortError that RefuseWith
 * throws after its own message. Columns and editors are added before CreateForm, which opens the
 * dataset, attaches the grid and applies rights. Closing goes through CloseQuery, which posts or
 * cancels pending edits through overridable hooks.
 */
#include "F_BaseSingleExUnit.h"

#include "CheckRecordForDelete.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Treats an invalid QVariant and a typed null alike, so FindDuplicate matches an unset field with
// a cleared one.
bool IsNullValue(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// Keys pass through text: "  42 " gives 42, while empty, non-numeric or overflowing text gives 0,
// which callers read as "no key".
qint64 KeyOf(const QVariant &v)
{
    bool ok = false;
    const qint64 key = v.toString().trimmed().toLongLong(&ok);
    return ok ? key : 0;
}

} // namespace

// The exception's what() is AbortErrorText, so Guard and CloseQuery can recognise it even when
// they catch it only as std::exception.
EAbortError::EAbortError() : std::runtime_error(AbortErrorText().toStdString()) {}

QString AbortErrorText()
{
    // The text serves only as a marker that Guard compares against; it is not meant to reach the
    // operator.
    return TranslateText("Сообщение нужно перехватить и заблокировать (переводить на другие языки не обязательно)");
}

// Focuses the offending control only when it can take focus, shows the error, then throws
// EAbortError so a post in progress and the command around it stop without a second message.
void RefuseWith(const QString &message, QWidget *focus)
{
    if (focus && focus->isEnabled() && focus->isVisible())
        focus->setFocus();
    ShowMessageBox(message, mbOK, miError);
    throw EAbortError();
}

// Writes back only when trimming changes the text, so an untouched field does not mark the record
// modified; the trimmed text is returned for the caller's checks.
QString TrimFieldValue(TClientDataSet &dataSet, const QString &field)
{
    TField *f = dataSet.FieldByName(field);
    const QString trimmed = f->AsString().trimmed();
    if (trimmed != f->AsString())
        f->SetValue(trimmed);
    return trimmed;
}

// A record is live when the dataset has no DELETED field or its value is null or 0.
bool IsLiveRecord(const TClientDataSet &dataSet)
{
    const TField *del = dataSet.FindField(QStringLiteral("DELETED"));
    return !del || del->IsNull() || del->AsInteger() == 0;
}

// True when another row holds equal values in every listed field; a null matches only a null.
// Example with NAME, CODE: current "A", null against a row "A", null gives true; against "A", "1"
// it gives false.
bool FindDuplicate(TClientDataSet &dataSet, const QString &keyFieldName, bool skipDeleted, const QStringList &fields)
{
    if (!dataSet.Active())
        throw EDataSetError(Tr("Master dataset is not active!"));
    const QString key = keyFieldName.trimmed();
    QStringList names;
    for (const QString &f : fields)
        names << f.trimmed();
    QVariantList values;
    for (const QString &n : names)
        values << dataSet.FieldByName(n)->Value();
    // In dsInsert every row of the clone is compared; otherwise the current row is skipped, by key
    // value or, without a key field, by record identity.
    const bool inserting = dataSet.State() == dsInsert;
    const QVariant ownKey = key.isEmpty() ? QVariant() : dataSet.FieldByName(key)->Value();
    const TRecord *own = dataSet.CurrentRow() >= 0 ? dataSet.ViewRecord(dataSet.CurrentRow()) : nullptr;

    // A cloned cursor walks the rows without moving the form's cursor, and with filtering off it
    // also sees rows the form's filter hides; skipDeleted then drops soft-deleted ones if asked.
    TClientDataSet clone;
    clone.CloneCursor(&dataSet, false, false);
    clone.SetFiltered(false);
    for (clone.First(); !clone.Eof(); clone.Next()) {
        if (skipDeleted) {
            const TField *del = clone.FindField(QStringLiteral("DELETED"));
            if (del && !del->IsNull() && del->AsInteger() != 0)
                continue;
        }
        if (!inserting) {
            if (key.isEmpty()) {
                if (own && clone.ViewRecord(clone.CurrentRow()) == own)
                    continue;
            } else if (clone.FieldByName(key)->AsString() == ownKey.toString()) {
                continue;
            }
        }
        bool same = true;
        for (int i = 0; i < names.size() && same; ++i) {
            const QVariant theirs = clone.FieldByName(names[i])->Value();
            const QVariant mine = values[i];
            // Two nulls count as equal for this field; a null against a value, or different text,
            // ends the comparison for this row.
            if (IsNullValue(mine) && IsNullValue(theirs))
                continue;
            same = !IsNullValue(mine) && !IsNullValue(theirs) && mine.toString() == theirs.toString();
        }
        if (same)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- form

TFBaseSingleExForm::TFBaseSingleExForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("FBaseSingleExForm"));
    resize(760, 480);
    BuildLayout();
    BuildActions();

    // Filtering stays on; the hook hides rows whose DELETED is non-zero only while SoftDelete is
    // set and deleted rows are not shown, and ToggleShowDeleted refreshes to re-run it.
    MasterCDS.SetFiltered(true);
    MasterCDS.SetOnFilterRecord([this](TClientDataSet &ds) {
        if (!SoftDelete || m_showDeleted)
            return true;
        const TField *f = ds.FindField(QStringLiteral("DELETED"));
        return !f || f->IsNull() || f->AsInteger() == 0;
    });
    // The base step fills keys, dates and flags first, so the concrete MasterBeforePost checks see
    // final values; a throw from either stops the post.
    MasterCDS.BeforePost = [this](TClientDataSet &) {
        BasePostStep();
        MasterBeforePost();
    };
    // After a post: the concrete hook, an optional auto-save, then a return to the posted key,
    // because a save or an index on an edited field can move the cursor off that row.
    MasterCDS.AfterPost = [this](TClientDataSet &) {
        MasterAfterPost();
        if (RunState().AutoSaveChanges)
            SaveChanges();
        if (!KeyFieldName.isEmpty() && MasterCDS.RecordCount() > 0 && CurrentKey() != m_lastPostedKey)
            LocateKey(m_lastPostedKey);
    };
    MasterCDS.AfterInsert = [this](TClientDataSet &) {
        MasterAfterInsert();
        if (!FocusOnInsert || !MasterControlP->isVisible() || !FocusContainer)
            return;
        // The first focusable, enabled child of FocusContainer is found once and reused on later
        // inserts.
        if (!m_lastInsertFocus) {
            const QList<QWidget *> children = FocusContainer->findChildren<QWidget *>();
            for (QWidget *w : children)
                if (w->focusPolicy() != Qt::NoFocus && w->isEnabled()) {
                    m_lastInsertFocus = w;
                    break;
                }
        }
        if (m_lastInsertFocus)
            m_lastInsertFocus->setFocus();
    };
    // Each server rejection shows its message; the change is answered with raCancel.
    MasterCDS.OnReconcileError = ReconcileMessage;

    MasterModel = new TDataSetModel(&MasterCDS, this);
    // Deleted rows are drawn red and bold only while SoftDelete is on; the hook reads MasterGrid
    // through its address at paint time.
    MasterModel->SetRoleHook(DeletedRowsLook(&MasterGrid, [this](int row) { return SoftDelete && IsRowDeleted(row); }));
    // Any change of cursor, row, layout, state or field re-evaluates which commands are enabled.
    for (auto signal : {&TClientDataSet::CurrentChanged, &TClientDataSet::RowChanged})
        connect(&MasterCDS, signal, this, [this] { UpdateActionsState(); });
    connect(&MasterCDS, &TClientDataSet::LayoutChanged, this, [this] { UpdateActionsState(); });
    connect(&MasterCDS, &TClientDataSet::StateChanged, this, [this] { UpdateActionsState(); });
    connect(&MasterCDS, &TClientDataSet::FieldChanged, this, [this] {
        // The grid shows what is being typed.
        MasterGrid->viewport()->update();
        UpdateActionsState();
    });
}

TFBaseSingleExForm::~TFBaseSingleExForm()
{
    // The events capture the form; the dataset outlives the destructor's body.
    MasterCDS.BeforePost = nullptr;
    MasterCDS.AfterPost = nullptr;
    MasterCDS.AfterInsert = nullptr;
    MasterCDS.OnReconcileError = nullptr;
    MasterCDS.SetOnFilterRecord(nullptr);
    // The model's hook captures the form as well, so it is cleared with the dataset's events.
    MasterModel->SetRoleHook(nullptr);
    // The grid and the bound editors outlive the dataset (they go with the window's children).
    QObject::disconnect(&MasterCDS, nullptr, nullptr, nullptr);
}

// The window: a command bar, a splitter with the grid left and the editors' panel right in a 3:2
// stretch, and a bottom bar with Close.
void TFBaseSingleExForm::BuildLayout()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(4, 4, 4, 4);
    TopP = new QWidget(this);
    TopP->setObjectName(QStringLiteral("TopP"));
    TopP->setFixedHeight(28);
    auto *top = new QHBoxLayout(TopP);
    top->setContentsMargins(0, 0, 0, 0);
    // Buttons get their actions in BuildActions; here they are only created, named and placed.
    auto button = [this, top](const char *name) {
        auto *b = new QToolButton(TopP);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoRaise(true);
        top->addWidget(b);
        return b;
    };
    AddRecordSB = button("AddRecordSB");
    DeleteRecordSB = button("DeleteRecordSB");
    ShowDeletedSB = button("ShowDeletedSB");
    top->addStretch(1);
    SaveChangesSB = button("SaveChangesSB");
    CancelChangesSB = button("CancelChangesSB");
    root->addWidget(TopP);

    SplitterP = new QSplitter(Qt::Horizontal, this);
    SplitterP->setObjectName(QStringLiteral("SplitterP"));
    SplitterP->setHandleWidth(3);
    MasterGridP = new QWidget(SplitterP);
    MasterGridP->setObjectName(QStringLiteral("MasterGridP"));
    auto *gl = new QVBoxLayout(MasterGridP);
    gl->setContentsMargins(0, 0, 0, 0);
    MasterGrid = new QTableView(MasterGridP);
    MasterGrid->setObjectName(QStringLiteral("MasterGrid"));
    MasterGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    MasterGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    MasterGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    MasterGrid->setShowGrid(false);
    MasterGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    MasterGrid->verticalHeader()->setDefaultSectionSize(MasterGrid->fontMetrics().height() + 6);
    // The last column fills the grid's width (AutoFitLastColumn keeps it so on every resize).
    MasterGrid->horizontalHeader()->setStretchLastSection(true);
    MasterGrid->horizontalHeader()->setMinimumSectionSize(80);
    gl->addWidget(MasterGrid);
    MasterControlP = new QWidget(SplitterP);
    MasterControlP->setObjectName(QStringLiteral("MasterControlP"));
    m_controlLayout = new QVBoxLayout(MasterControlP);
    m_controlLayout->setContentsMargins(6, 0, 0, 0);
    // The trailing stretch keeps editors at the top; AddEditor inserts before it.
    m_controlLayout->addStretch(1);
    SplitterP->addWidget(MasterGridP);
    SplitterP->addWidget(MasterControlP);
    SplitterP->setStretchFactor(0, 3);
    SplitterP->setStretchFactor(1, 2);
    root->addWidget(SplitterP, 1);

    BottomP = new QWidget(this);
    BottomP->setObjectName(QStringLiteral("BottomP"));
    auto *bottom = new QHBoxLayout(BottomP);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addStretch(1);
    CloseBTN = new QPushButton(Tr("Close "), BottomP);
    CloseBTN->setObjectName(QStringLiteral("CloseBTN"));
    CloseBTN->setAutoDefault(false);
    // Close goes through reject, so it runs the same CloseQuery as Esc.
    connect(CloseBTN, &QPushButton::clicked, this, &TFBaseSingleExForm::reject);
    bottom->addWidget(CloseBTN);
    root->addWidget(BottomP);
}

void TFBaseSingleExForm::BuildActions()
{
    // SP_CustomBase means "no icon"; shortcuts are window-wide so they work from the editors as
    // well as the grid.
    auto action = [this](const char *name, const char *caption, const QKeySequence &key, QStyle::StandardPixmap icon) {
        auto *a = new QAction(Tr(caption), this);
        a->setObjectName(QString::fromLatin1(name));
        a->setToolTip(Tr(caption));
        a->setShortcut(key);
        a->setShortcutContext(Qt::WindowShortcut);
        if (icon != QStyle::SP_CustomBase)
            a->setIcon(style()->standardIcon(icon));
        addAction(a);
        return a;
    };
    AddRecordA = action("AddRecordA", "Add", QKeySequence(Qt::Key_Insert), QStyle::SP_FileDialogNewFolder);
    DeleteRecordA = action("DeleteRecordA", "Delete", QKeySequence(Qt::CTRL | Qt::Key_Delete), QStyle::SP_TrashIcon);
    RestoreRecordA = action("RestoreRecordA", "Restore", QKeySequence(Qt::CTRL | Qt::Key_R), QStyle::SP_BrowserReload);
    SaveChangesA = action("SaveChangesA", "Save changes", QKeySequence(Qt::CTRL | Qt::Key_S), QStyle::SP_DialogSaveButton);
    // Not Ctrl+C: copying a cell must never drop the operator's edits.
    CancelChangesA = action("CancelChangesA", "Undo changes", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace),
                            QStyle::SP_DialogDiscardButton);
    ShowDeletedA = action("ShowDeletedA", "Show deleted records", QKeySequence(Qt::CTRL | Qt::Key_D),
                          QStyle::SP_FileDialogDetailedView);
    ShowDeletedA->setCheckable(true);
    MainA = action("MainA", "Basic", QKeySequence(), QStyle::SP_DialogApplyButton);
    RefreshA = action("RefreshA", "Refresh", QKeySequence(Qt::Key_F5), QStyle::SP_BrowserReload);

    AddRecordSB->setDefaultAction(AddRecordA);
    DeleteRecordSB->setDefaultAction(DeleteRecordA);
    ShowDeletedSB->setDefaultAction(ShowDeletedA);
    SaveChangesSB->setDefaultAction(SaveChangesA);
    CancelChangesSB->setDefaultAction(CancelChangesA);
    for (QToolButton *b : {AddRecordSB, DeleteRecordSB, ShowDeletedSB, SaveChangesSB, CancelChangesSB})
        b->setToolButtonStyle(Qt::ToolButtonIconOnly);

    MasterPM = new QMenu(this);
    MasterPM->setObjectName(QStringLiteral("MasterPM"));
    MasterPM->addAction(AddRecordA);
    MasterPM->addAction(DeleteRecordA);
    MasterPM->addAction(RestoreRecordA);
    MasterPM->addSeparator();
    MasterPM->addAction(SaveChangesA);
    MasterPM->addAction(CancelChangesA);
    MasterPM->addSeparator();
    MasterPM->addAction(ShowDeletedA);
    MasterPM->addAction(RefreshA);
    MasterPM->addAction(MainA);
    connect(MasterGrid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &p) { MasterPM->popup(MasterGrid->viewport()->mapToGlobal(p)); });

    // Each command runs in Guard, so refusals and errors end in a message and a refreshed command
    // state instead of escaping to the event loop.
    connect(AddRecordA, &QAction::triggered, this, [this] { Guard([this] { AddRecord(); }); });
    connect(DeleteRecordA, &QAction::triggered, this, [this] { Guard([this] { DeleteRecord(); }); });
    connect(RestoreRecordA, &QAction::triggered, this, [this] { Guard([this] { RestoreRecord(); }); });
    connect(SaveChangesA, &QAction::triggered, this, [this] { Guard([this] { SaveChanges(); }); });
    connect(CancelChangesA, &QAction::triggered, this, [this] { Guard([this] { CancelChanges(); }); });
    connect(ShowDeletedA, &QAction::triggered, this, [this] { Guard([this] { ToggleShowDeleted(); }); });
    connect(MainA, &QAction::triggered, this, [this] { Guard([this] { MakeMain(); }); });
    connect(RefreshA, &QAction::triggered, this, [this] { Guard([this] { RefreshMaster(); }); });
}

// EAbortError is swallowed because RefuseWith already showed its message. Other errors show
// "connection lost" when the data module exists but is disconnected, and otherwise their text
// unless it is the abort marker. Command state is refreshed after either outcome.
void TFBaseSingleExForm::Guard(const std::function<void()> &command)
{
    try {
        command();
    } catch (const EAbortError &) {
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        const TParentDM *dm = TParentDM::Instance();
        if (dm && !dm->Connected())
            TParentDM::ShowConnectionLost();
        else if (text != AbortErrorText())
            ShowMessageBox(text, mbOK, miError);
    }
    UpdateActionsState();
}

// Hidden columns are remembered by index and hidden in CreateForm once the grid is attached, so
// columns must be added before CreateForm.
void TFBaseSingleExForm::AddColumn(const QString &field, const QString &title, bool visible, bool editable,
                                   TClientDataSet *lookup, const QString &lookupKey, const QString &lookupResult)
{
    TModelColumn c;
    c.FieldName = field;
    c.Title = title;
    c.Editable = editable;
    c.LookupDataSet = lookup;
    c.LookupKeyField = lookupKey;
    c.LookupResultField = lookupResult;
    MasterModel->AddColumn(c);
    if (!visible)
        m_pendingHidden << MasterModel->Columns().size() - 1;
}

void TFBaseSingleExForm::AddEditor(const QString &label, QWidget *editor)
{
    // The label is the editor's buddy, so its mnemonic moves focus to the editor.
    auto *l = new QLabel(label, MasterControlP);
    l->setBuddy(editor);
    editor->setParent(MasterControlP);
    const int at = m_controlLayout->count() - 1; // before the stretch
    m_controlLayout->insertWidget(at, l);
    m_controlLayout->insertWidget(at + 1, editor);
}

// Case-insensitive; the first match wins and -1 means no such column.
int TFBaseSingleExForm::ColumnOf(const QString &field) const
{
    const QList<TModelColumn> &cols = MasterModel->Columns();
    for (int i = 0; i < cols.size(); ++i)
        if (cols[i].FieldName.compare(field, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void TFBaseSingleExForm::CreateForm()
{
    m_showDeleted = false;
    m_deletedAllowed = true;
    m_firstShow = true;
    TParentDM *dm = TParentDM::Instance();
    const TRunState &run = RunState();
    bool holdsReadOnlyRight = false;
    if (!RightCode.isEmpty() && dm)
        holdsReadOnlyRight = dm->CheckRight(run.CurrentUserID, RightCode);
    // Read-only when the user holds the right named by RightCode, when the run state's right is
    // set, when there is no data module, or when the site is not central.
    m_readOnly = holdsReadOnlyRight || run.Right(TRunState::RightKey(2)) || !dm || !dm->IsCentralSite();
    MasterCDS.SetReadOnly(m_readOnly);
    AddRecordSB->setText(QString());
    DeleteRecordSB->setText(QString());
    ShowDeletedSB->setText(QString());
    // The broker is assigned only when no remote server was set beforehand.
    if (dm && !MasterCDS.RemoteServer())
        MasterCDS.SetRemoteServer(&dm->Broker());
    MasterCDS.Open();
    MasterModel->AttachView(MasterGrid);
    // Hiding waits until the model is attached, since the grid has no columns before that.
    for (int c : std::as_const(m_pendingHidden))
        MasterGrid->setColumnHidden(c, true);
    if (MasterCDS.ReadOnly())
        MasterGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    MasterCDS.First();
    if (!HasMainFlag)
        MainA->setVisible(false);
    // AfterMasterOpen runs with the cursor on the first row and before the sort order is applied.
    AfterMasterOpen();
    if (SortColumnIndex >= 0 && SortColumnIndex < MasterModel->columnCount())
        MasterGrid->horizontalHeader()->setSortIndicator(SortColumnIndex, Qt::AscendingOrder);
    // Sorting by the column's field reorders rows, so the cursor goes back to the first row in the
    // new order.
    if (SortColumnIndex >= 0 && SortColumnIndex < MasterModel->columnCount()) {
        MasterCDS.SetIndexFieldNames(MasterModel->Columns()[SortColumnIndex].FieldName);
        MasterCDS.First();
    }
    if (MasterCDS.CurrentRow() >= 0)
        MasterGrid->setCurrentIndex(MasterModel->index(MasterCDS.CurrentRow(), 0));
    // ApplyReadOnlyState runs before UpdateActionsState so the enabled commands reflect the final
    // read-only state.
    ApplyReadOnlyState();
    UpdateActionsState();
}

bool TFBaseSingleExForm::CanModify() const
{
    return MasterCDS.Active() && !MasterCDS.ReadOnly();
}

// 0 without a key field, with a closed dataset or a missing field; otherwise the key as KeyOf
// reads it.
qint64 TFBaseSingleExForm::CurrentKey() const
{
    if (KeyFieldName.isEmpty() || !MasterCDS.Active())
        return 0;
    const TField *f = MasterCDS.FindField(KeyFieldName);
    return f ? KeyOf(f->Value()) : 0;
}

bool TFBaseSingleExForm::LocateKey(qint64 key)
{
    // Key 0 is never searched, so a row whose key could not be read leaves the cursor where it is.
    if (KeyFieldName.isEmpty() || key == 0 || !MasterCDS.Active())
        return false;
    return MasterCDS.Locate(KeyFieldName, key);
}

void TFBaseSingleExForm::UpdateActionsState()
{
    // Does nothing until the dataset is open and the actions exist.
    if (!MasterCDS.Active() || !AddRecordA)
        return;
    const bool modifiable = CanModify();
    AddRecordA->setEnabled(modifiable);
    const bool editing = MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert;
    // A row being inserted counts as present even while RecordCount is still 0.
    const bool hasRecord = editing || MasterCDS.RecordCount() > 0;
    if (!hasRecord) {
        DeleteRecordA->setEnabled(false);
        RestoreRecordA->setEnabled(false);
        MainA->setEnabled(false);
        RecordStateChanged(false, false);
    } else {
        const bool deleted = IsCurrentDeleted();
        bool main = false;
        if (HasMainFlag) {
            const TField *f = MasterCDS.FindField(MainFlagFieldName);
            main = f && !f->IsNull() && f->AsInteger() == 1;
        }
        RestoreRecordA->setEnabled(SoftDelete && deleted && modifiable);
        // The main record can be neither deleted nor made main again; a soft-deleted row in a
        // modifiable form offers only Restore.
        DeleteRecordA->setEnabled(!deleted && !main && modifiable);
        MainA->setEnabled(!deleted && !main && modifiable);
        RecordStateChanged(true, deleted);
    }
    const bool changes = MasterCDS.ChangeCount() > 0;
    // Save needs logged changes or a modified edit; Undo is offered for any edit, modified or not.
    SaveChangesA->setEnabled(changes || (editing && MasterCDS.Modified()));
    CancelChangesA->setEnabled(changes || editing);
    // Show-deleted and Refresh re-read the dataset, so they are allowed only with no logged change
    // and no pending edit.
    m_deletedAllowed = !changes && !editing;
    ShowDeletedA->setEnabled(m_deletedAllowed);
    RefreshA->setEnabled(m_deletedAllowed);
}

// ---------------------------------------------------------------- virtual operations

void TFBaseSingleExForm::RecordStateChanged(bool, bool) {}

bool TFBaseSingleExForm::ConfirmDelete()
{
    // The default check before a delete, by the form's object type and the current key.
    return CheckRecordForDelete(ObjectType, CurrentKey(), this);
}

bool TFBaseSingleExForm::IsRowDeleted(int row) const
{
    // Reads the row's view value, not the cursor's, and counts only 1; false without a DELETED
    // field, without a DELETED column in the model, or for a row out of range.
    const int fi = MasterCDS.FieldIndex(QStringLiteral("DELETED"));
    if (fi < 0 || ColumnOf(QStringLiteral("DELETED")) < 0 || row < 0 || row >= MasterCDS.RecordCount())
        return false;
    return MasterCDS.ViewValue(row, fi).toInt() == 1;
}

bool TFBaseSingleExForm::IsCurrentDeleted() const
{
    // Reads the cursor's row, counts any non-zero value, and is always false without SoftDelete.
    if (!SoftDelete || !MasterCDS.Active())
        return false;
    const TField *f = MasterCDS.FindField(QStringLiteral("DELETED"));
    return f && !f->IsNull() && f->AsInteger() != 0;
}

void TFBaseSingleExForm::AfterMasterOpen() {}

// Paired with EndMasterUpdate around bulk work in SaveChanges, CancelChanges and MakeMain; derived
// editors override both.
void TFBaseSingleExForm::BeginMasterUpdate()
{
    MasterCDS.DisableControls();
}

void TFBaseSingleExForm::EndMasterUpdate()
{
    MasterCDS.EnableControls();
}

void TFBaseSingleExForm::SaveChanges()
{
    if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert)
        MasterCDS.Post(); // under Autosave the post saves by itself
    if (MasterCDS.ChangeCount() == 0)
        return;
    int errors = 0;
    BeginMasterUpdate();
    try {
        // Only the rows written are read again: a whole large dictionary costs
        // more than the save itself (Refresh shows what others changed).
        const QVariantList written = MasterCDS.ChangedKeys();
        const bool anyWithoutKey = written.isEmpty();
        // Keys accumulate over failed attempts, so a later successful save re-reads rows written
        // by earlier ones too.
        m_unrefreshedKeys += written;
        errors = MasterCDS.ApplyUpdates(0);
        // Rejected changes stay for another try; nothing else to fetch then.
        if (errors == 0 && MasterCDS.ChangeCount() == 0) {
            // When ChangedKeys returned nothing, the whole dataset is refreshed instead.
            anyWithoutKey ? MasterCDS.Refresh() : MasterCDS.RefreshRecords(m_unrefreshedKeys);
            m_unrefreshedKeys.clear();
        }
    } catch (...) {
        // On failure controls are restored, the cursor returns to the last posted key for typed
        // objects, command state is updated, and the error goes on to Guard.
        EndMasterUpdate();
        if (ObjectType > 0)
            LocateKey(m_lastPostedKey);
        UpdateActionsState();
        throw;
    }
    EndMasterUpdate();
    if (errors == 0) {
        if (ObjectType > 0)
            LocateKey(m_lastPostedKey);
        // A shared dictionary's cache is reloaded only after an error-free save.
        if (SharedDictionary)
            if (TParentDM *dm = TParentDM::Instance())
                dm->RefreshDictionary(*SharedDictionary);
        AfterSave();
    }
    UpdateActionsState();
}

int TFBaseSingleExForm::Execute()
{
    return exec();
}

// ---------------------------------------------------------------- commands

void TFBaseSingleExForm::CancelChanges()
{
    // Order matters: cancel the edit, discard the log, then re-read from the server.
    BeginMasterUpdate();
    try {
        if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert)
            MasterCDS.Cancel();
        MasterCDS.CancelUpdates();
        MasterCDS.Refresh();
    } catch (...) {
        EndMasterUpdate();
        throw;
    }
    EndMasterUpdate();
    UpdateActionsState();
}

void TFBaseSingleExForm::AddRecord()
{
    if (!CanModify())
        return;
    // Append fires AfterInsert, which may focus FocusContainer's first control; a usable NameEdit
    // then takes the focus over, with the grid cursor on the NAME column.
    MasterCDS.Append();
    if (NameEdit && NameEdit->isVisible() && NameEdit->isEnabled()) {
        const int col = ColumnOf(QStringLiteral("NAME"));
        if (col >= 0 && MasterCDS.CurrentRow() >= 0)
            MasterGrid->setCurrentIndex(MasterModel->index(MasterCDS.CurrentRow(), col));
        NameEdit->setFocus();
    }
}

void TFBaseSingleExForm::DeleteRecord()
{
    // The enabled state of DeleteRecordA is checked too, so the main record and deleted rows
    // cannot be deleted through the shortcut path.
    if (!CanModify() || !DeleteRecordA->isEnabled())
        return;
    if (MasterCDS.State() == dsInsert) {
        MasterCDS.Cancel(); // a record never saved has nothing to check
        return;
    }
    DeleteCurrentRow(MasterCDS, SoftDelete, [this] { return ConfirmDelete(); });
}

TReconcileAction TFBaseSingleExForm::ReconcileMessage(TClientDataSet &, const TReconcileError &error, QVariantMap &)
{
    ShowMessageBox(error.Message, mbOK, miError);
    // raCancel is returned for every error, after the message is shown.
    return raCancel;
}

TDataSetModel::TRoleHook TFBaseSingleExForm::DeletedRowsLook(QTableView *const *grid, std::function<bool(int row)> deleted)
{
    // Returns an empty QVariant for live rows and for roles other than foreground and font.
    return [grid, deleted = std::move(deleted)](int row, int, int role) -> QVariant {
        if (!deleted(row))
            return QVariant();
        if (role == Qt::ForegroundRole)
            return QColor(Qt::red);
        if (role == Qt::FontRole) {
            QFont f = *grid ? (*grid)->font() : QFont();
            f.setBold(true);
            return f;
        }
        return QVariant();
    };
}

void TFBaseSingleExForm::DeleteCurrentRow(TClientDataSet &ds, bool soft, const std::function<bool()> &confirm)
{
    // A pending edit is ended before the confirmation runs.
    ds.CheckBrowseMode();
    if (!confirm())
        return;
    // A soft delete is a normal post, so BeforePost, AfterPost and auto-save run there; a hard
    // delete fires no post, so it saves here under auto-save.
    if (soft) {
        ds.Edit();
        ds.FieldByName(QStringLiteral("DELETED"))->SetValue(1);
        ds.Post();
    } else {
        ds.Delete();
        if (RunState().AutoSaveChanges)
            SaveChanges();
    }
}

void TFBaseSingleExForm::RestoreRecord()
{
    // The post below passes BasePostStep's deleted check: the old value is 1 but the new one is 0.
    if (!SoftDelete || !CanModify() || !IsCurrentDeleted())
        return;
    // Default button 2 is passed with the Yes/No question.
    if (ShowMessageBox(Tr("Restore entry?"), mbYesNo, miQuestion, 2) != mrYes)
        return;
    MasterCDS.Edit();
    MasterCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    MasterCDS.Post();
}

void TFBaseSingleExForm::ToggleShowDeleted()
{
    if (!m_deletedAllowed)
        return;
    const bool on = !m_showDeleted;
    // The key is taken before the refresh so the cursor can return to the same record if it is
    // still shown.
    const qint64 key = CurrentKey();
    m_showDeleted = on;
    ShowDeletedA->setChecked(on);
    ShowDeletedSB->setDown(on);
    MasterCDS.Refresh(); // re-runs the filter
    LocateKey(key);
}

// Returns false when the operator declines to post or logged changes remain, so a refresh never
// drops unsaved work.
bool TFBaseSingleExForm::RefreshMaster()
{
    if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert) {
        if (ShowMessageBox(Tr("Save changes?"), mbYesNo, miQuestion, 2) != mrYes)
            return false;
        MasterCDS.Post();
    }
    if (MasterCDS.ChangeCount() > 0)
        return false;
    MasterCDS.Refresh();
    return true;
}

void TFBaseSingleExForm::MakeMain()
{
    if (!HasMainFlag || !CanModify())
        return;
    const qint64 key = CurrentKey();
    // A pending edit is ended first so the clone sees the row's current values.
    MasterCDS.CheckBrowseMode();
    BeginMasterUpdate();
    std::exception_ptr failure;
    try {
        TClientDataSet walker;
        walker.CloneCursor(&MasterCDS, false, false);
        walker.SetFiltered(false);
        // Rows to change first: a changed flag moves its row under an index on the flag.
        QList<QVariant> changes;
        for (walker.First(); !walker.Eof(); walker.Next()) {
            // Example: choosing key 7 with rows 5 (flag 1), 7 (flag 0), 9 (flag 0) collects 5 and
            // 7; row 5 then gets 0 and row 7 gets 1.
            const int want = KeyOf(walker.FieldByName(KeyFieldName)->Value()) == key ? 1 : 0;
            const TField *flag = walker.FieldByName(MainFlagFieldName);
            if (flag->IsNull() || flag->AsInteger() != want)
                changes << walker.FieldByName(KeyFieldName)->Value();
        }
        for (const QVariant &rowKey : std::as_const(changes)) {
            if (!walker.Locate(KeyFieldName, rowKey))
                continue;
            const int want = KeyOf(rowKey) == key ? 1 : 0;
            TField *flag = walker.FieldByName(MainFlagFieldName);
            walker.Edit();
            flag->SetValue(want);
            if (TField *upd = walker.FindField(QStringLiteral("UPDATE_DATE")))
                if (TParentDM *dm = TParentDM::Instance())
                    upd->SetValue(dm->CS_Get_System_Date());
            walker.Post();
        }
    } catch (...) {
        // The failure is held so controls are re-enabled and the save and relocation still happen
        // before it is rethrown.
        failure = std::current_exception();
    }
    EndMasterUpdate();
    // Set so SaveChanges and AfterPost come back to the chosen record.
    m_lastPostedKey = key;
    if (RunState().AutoSaveChanges)
        SaveChanges();
    LocateKey(key);
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- posting

void TFBaseSingleExForm::BasePostStep()
{
    TParentDM *dm = TParentDM::Instance();
    const TDataSetState state = MasterCDS.State();
    if (state == dsInsert) {
        // The first record of an empty dictionary becomes the main one.
        if (HasMainFlag && MasterCDS.RecordCount() == 0)
            MasterCDS.FieldByName(MainFlagFieldName)->SetValue(1);
        if (SoftDelete)
            MasterCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
        if (ObjectType >= 1) {
            TField *key = MasterCDS.FieldByName(KeyFieldName);
            // A key is fetched from the server only when missing or non-positive; a returned 0
            // stops the post.
            if (KeyOf(key->Value()) <= 0) {
                const qint64 id = dm ? dm->CS_Get_Next_ID(ObjectType) : 0;
                if (id == 0)
                    throw EDataSetError(Tr("ID obtaining error"));
                key->SetValue(QString::number(id));
            }
        }
    }
    if (state == dsInsert || state == dsEdit) {
        if (TField *upd = MasterCDS.FindField(QStringLiteral("UPDATE_DATE")))
            if (dm)
                upd->SetValue(dm->CS_Get_System_Date());
        if (const TField *del = MasterCDS.FindField(QStringLiteral("DELETED")))
            if (state == dsEdit && !del->IsNull() && del->AsInteger() == 1 && del->OldValue().toInt() == 1)
                throw EDataSetError(Tr("Editing of deleted records is prohibited"));
        // Remembered for AfterPost and SaveChanges to return to this row.
        if (!KeyFieldName.isEmpty())
            m_lastPostedKey = KeyOf(MasterCDS.FieldByName(KeyFieldName)->Value());
    }
}

// ---------------------------------------------------------------- closing and showing

bool TFBaseSingleExForm::CloseQuery()
{
    if (!MasterCDS.Active())
        return true;
    // Nothing pending and an empty log closes without asking.
    if (!PendingEdits() && MasterCDS.ChangeCount() == 0)
        return true;
    const int answer = ShowMessageBox(Tr("Save changes?"), mbYesNoCancel, miQuestion);
    // Yes posts and saves; the window closes only if the log is empty afterwards, so rows the
    // server rejected keep it open.
    if (answer == mrYes) {
        try {
            PostPendingEdits();
            SaveChanges();
        } catch (const EAbortError &) {
            return false;
        } catch (const std::exception &e) {
            ShowMessageBox(QString::fromUtf8(e.what()), mbOK, miError);
            return false;
        }
        return MasterCDS.ChangeCount() == 0;
    }
    // No discards pending edits and the log; Cancel keeps the window open.
    if (answer == mrNo) {
        CancelPendingEdits();
        MasterCDS.CancelUpdates();
        return true;
    }
    return false;
}

// Derived editors override this and the two hooks below to include their own pending edits.
bool TFBaseSingleExForm::PendingEdits() const
{
    return MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert;
}

void TFBaseSingleExForm::PostPendingEdits()
{
    if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert)
        MasterCDS.Post();
}

void TFBaseSingleExForm::CancelPendingEdits()
{
    if (MasterCDS.State() == dsEdit || MasterCDS.State() == dsInsert)
        MasterCDS.Cancel();
}

void TFBaseSingleExForm::reject()
{
    // While CloseQuery runs or QDialog::reject closes the window, m_closing makes a nested reject
    // do nothing and lets closeEvent accept without asking again.
    if (m_closing)
        return;
    m_closing = true;
    const bool ok = CloseQuery();
    m_closing = false;
    if (ok)
        QDialog::reject();
}

void TFBaseSingleExForm::closeEvent(QCloseEvent *e)
{
    if (m_closing || CloseQuery())
        e->accept();
    else
        e->ignore();
}

void TFBaseSingleExForm::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    // Only on the first show, and only in browse state, the first row is selected so the grid
    // highlights it without disturbing an edit.
    if (m_firstShow) {
        m_firstShow = false;
        if (MasterCDS.Active() && MasterCDS.RecordCount() > 0 && MasterCDS.State() == dsBrowse) {
            MasterCDS.First();
            MasterGrid->setCurrentIndex(MasterModel->index(MasterCDS.CurrentRow(), 0));
        }
    }
}
