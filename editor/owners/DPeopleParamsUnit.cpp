/*
 * Edits a batch of card-holder parameters: ten owner fields and, per account type, block, reason
 * and auto-level settings. Each value travels as a [flag, value] pair, and a check box beside each
 * owner field decides whether its value is sent. LoadParams fills the controls and an in-memory
 * account set (AccountsCDS) whose helper flag fields mark included, added and modified rows. A
 * grid model over that set and the side controls write the current row and post it at once; the
 * AfterPost hook re-checks duplicate types and refreshes the controls. StoreParams turns the
 * controls and rows back into pair lists, and EditOwnerParams runs load, read-only by right,
 * execute and store in that order.
 */
#include "DPeopleParamsUnit.h"

#include "DataSetModel.h"
#include "GroupPicker.h"
#include "Localization.h"
#include "SystemLanguages.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace {

// Translates the given text for display.
QString Tr(const char *text)
{
    return TranslateText(text);
}

// Names of helper fields in AccountsCDS that exist only in this dialog: included row, "Add"
// ticked, row added here, and the auto-level and lock change switches.
const QString kModified = QStringLiteral("Modified");
const QString kModeInsert = QStringLiteral("ModeInsert");
const QString kModeTypeEdit = QStringLiteral("ModeAccountTypeEdit");
const QString kAutoModified = QStringLiteral("Auto_Change_Levels_Modified");
const QString kBlockedModified = QStringLiteral("Blocked_Modified");
const QString kTypeField = QStringLiteral("ACCOUNT_TYPE_ID");
// The owner list has 10 pairs and each account set has 8 pairs; StoreParams always emits exactly
// these counts.
constexpr int kOwnerPositions = 10, kAccountPositions = 8;

bool IsNull(const QVariant &v)
{
    // A value counts as absent when it is either invalid or null.
    return !v.isValid() || v.isNull();
}

QVariant Pair(bool flag, const QVariant &value)
{
    return QVariantList{flag, value};
}

// Position (from 1) of a set of [flag, value] pairs; a missing one is [false, null].
QPair<bool, QVariant> PairAt(const QVariantList &set, int position)
{
    // An out-of-range position yields an empty variant, so its toList() is empty and the pair
    // reads as [false, null].
    const QVariantList pair = set.value(position - 1).toList();
    return {pair.value(0).toBool(), pair.value(1)};
}

// A flagged value that is there (the dialog shows only those).
QVariant Shown(const QVariantList &set, int position)
{
    const auto [flag, value] = PairAt(set, position);
    return flag && !IsNull(value) ? value : QVariant();
}

// The item of a two-item box for 0 or 1; nothing for anything else.
int ZeroOneIndex(const QVariant &v)
{
    if (IsNull(v))
        return -1;
    // A bool is mapped to 0 or 1 first, since the server may send either form. Any other number,
    // such as 2 or -1, selects no item.
    const qint64 n = v.typeId() == QMetaType::Bool ? (v.toBool() ? 1 : 0) : v.toLongLong();
    return n == 0 || n == 1 ? int(n) : -1;
}

QVariant IndexValue(int index)
{
    // This is the inverse of ZeroOneIndex: no selection (-1) becomes null rather than a number.
    return index == 0 || index == 1 ? QVariant(index) : QVariant();
}

QVariant BanAllowValue(const QComboBox *box)
{
    const int i = box->currentIndex();
    // The value is sent as a bool: index 1 ("Allow") gives true, index 0 gives false, and no
    // selection gives null.
    return i == 0 || i == 1 ? QVariant(i == 1) : QVariant();
}

// Typed text, or null when it is blank.
QVariant TextOrNull(const QString &text)
{
    // Only the blank test trims; non-blank text is returned with its spaces intact.
    return text.trimmed().isEmpty() ? QVariant() : QVariant(text);
}

// The account rows: the include switch and "Add" as check boxes; which cells
// may change follows the row (one from the server or one added here).
class TAccountRowsModel : public TDataSetModel
{
public:
    // m_readOnly is a callback, so the model follows the dialog's current read-only state without
    // being told of changes.
    TAccountRowsModel(TClientDataSet *rows, std::function<bool()> readOnly, QObject *parent)
        : TDataSetModel(rows, parent), m_readOnly(std::move(readOnly))
    {
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        const int c = index.column();
        if (index.isValid() && (c == TDPeopleParamsForm::acInclude || c == TDPeopleParamsForm::acAdd)) {
            if (role == Qt::CheckStateRole)
                return Value(index.row(), c == TDPeopleParamsForm::acInclude ? kModified : kModeInsert) == 1
                           ? Qt::Checked
                           : Qt::Unchecked;
            // The numeric 0/1 is hidden so that only the check box shows in these cells.
            if (role == Qt::DisplayRole || role == Qt::EditRole)
                return QVariant();
        }
        return TDataSetModel::data(index, role);
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (m_readOnly())
            return f;
        // m means the row is included and n means the row was added in this dialog; the
        // permissions below combine the two.
        const bool m = Value(index.row(), kModified) == 1;
        const bool n = Value(index.row(), kModeTypeEdit) == 1;
        // A row added here is only deleted, never excluded.
        if (index.column() == TDPeopleParamsForm::acInclude && !n)
            f |= Qt::ItemIsUserCheckable;
        // The type of an added row can be edited while it is included; server rows keep their
        // type.
        if (index.column() == TDPeopleParamsForm::acType && m && n)
            f |= Qt::ItemIsEditable;
        // "Add" can be ticked only on included server rows; added rows are always inserts.
        if (index.column() == TDPeopleParamsForm::acAdd && m && !n)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }

    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        // Routing through flags() makes read-only mode and locked cells refuse edits as well as
        // input.
        if (!index.isValid() || !(flags(index) & (Qt::ItemIsUserCheckable | Qt::ItemIsEditable)))
            return false;
        QString field;
        QVariant v = value;
        if (index.column() == TDPeopleParamsForm::acType && role == Qt::EditRole) {
            field = kTypeField;
        } else if (index.column() != TDPeopleParamsForm::acType && role == Qt::CheckStateRole) {
            field = index.column() == TDPeopleParamsForm::acInclude ? kModified : kModeInsert;
            // Check states become 1 or 0 in the helper field, the same form data() reads back.
            v = value.toInt() == Qt::Checked ? 1 : 0;
        } else {
            return false;
        }
        // Each change is posted at once.
        TClientDataSet *ds = DataSet();
        // The dataset edits its current record, so it is moved there first; SetRecNo counts from
        // 1.
        if (index.row() != ds->CurrentRow())
            ds->SetRecNo(index.row() + 1);
        ds->Edit();
        ds->FieldByName(field)->SetValue(v);
        // Post fires AccountsCDS.AfterPost, so a new type is checked for duplicates and the side
        // controls refresh right away.
        ds->Post();
        // The whole row is refreshed because one flag changes which other cells are checkable or
        // editable.
        emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
        return true;
    }

private:
    int Value(int row, const QString &field) const
    {
        const int fi = DataSet()->FieldIndex(field);
        // A missing field reads as 0, which means unchecked and not added.
        return fi < 0 ? 0 : DataSet()->ViewValue(row, fi).toInt();
    }

    std::function<bool()> m_readOnly;
};

// "Account type" of a row added here: the live account types of the data module.
class TAccountTypeDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        // Without an active account-type set, the editor is an empty box and setModelData then
        // leaves the type unchanged.
        auto *box = new QComboBox(parent);
        box->setObjectName(QStringLiteral("AccountTypeEditor"));
        TParentDM *dm = TParentDM::Instance();
        if (!dm || !dm->AccountTypesCDS.Active())
            return box;
        TClientDataSet &types = dm->AccountTypesCDS;
        const int id = types.FieldIndex(kTypeField), name = types.FieldIndex(QStringLiteral("NAME")),
                  deleted = types.FieldIndex(QStringLiteral("DELETED"));
        for (int r = 0; id >= 0 && name >= 0 && r < types.ViewCount(); ++r)
            if (deleted < 0 || types.ViewValue(r, deleted).toInt() == 0)
                box->addItem(types.ViewValue(r, name).toString(), types.ViewValue(r, id).toLongLong());
        return box;
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *box = static_cast<QComboBox *>(editor);
        const auto *model = static_cast<const TDataSetModel *>(index.model());
        const int fi = model->DataSet()->FieldIndex(kTypeField);
        const QVariant type = fi < 0 ? QVariant() : model->DataSet()->ViewValue(index.row(), fi);
        // A null type, or one not in the list such as the 0 set by CheckRepeatedType, leaves
        // nothing selected.
        box->setCurrentIndex(IsNull(type) ? -1 : box->findData(type.toLongLong()));
    }

    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override
    {
        auto *box = static_cast<QComboBox *>(editor);
        // Closing the editor with nothing selected writes nothing.
        if (box->currentIndex() >= 0)
            model->setData(index, box->currentData(), Qt::EditRole);
    }
};

} // namespace

TDPeopleParamsForm::TDPeopleParamsForm(QWidget *parent) : TFBaseDialogForm(parent)
{
    setObjectName(QStringLiteral("DPeopleParamsForm"));
    setWindowTitle(Tr("Card holders parameters"));
    auto *columns = new QHBoxLayout;
    Body()->addLayout(columns);
    columns->addWidget(BuildOwnerControls());
    columns->addWidget(BuildAccountControls(), 1);
    resize(920, 460);
    // Both refreshes run on the empty state so the controls start consistently disabled or blank
    // before LoadParams.
    UpdateOwnerEnabling();
    RowToControls();
}

TDPeopleParamsForm::~TDPeopleParamsForm()
{
    // The views go before the data they show; then the two in-memory sets close.
    delete AccountsGrid;
    AccountsGrid = nullptr;
    // The model was created without a parent, so it has to be deleted here explicitly.
    delete m_accountsModel;
    m_accountsModel = nullptr;
    delete GroupBox;
    GroupBox = nullptr;
    AccountsCDS.Close();
    DummyCDS.Close();
}

QWidget *TDPeopleParamsForm::BuildOwnerControls()
{
    auto *box = new QGroupBox(Tr("Card holders parameters"), this);
    box->setObjectName(QStringLiteral("OwnerParamsGB"));
    auto *grid = new QGridLayout(box);
    int row = 0;
    // Each owner field is a row of a check box and its editor. Toggling the check box re-runs
    // UpdateOwnerEnabling, so the editor is usable only while ticked.
    auto add = [&](QCheckBox *&check, const char *caption, const char *name, QWidget *editor) {
        check = new QCheckBox(Tr(caption), box);
        check->setObjectName(QString::fromLatin1(name));
        grid->addWidget(check, row, 0);
        grid->addWidget(editor, row, 1);
        ++row;
        connect(check, &QCheckBox::toggled, this, [this] { UpdateOwnerEnabling(); });
    };
    auto combo = [&](QComboBox *&cb, const char *name, const QStringList &items) {
        cb = new QComboBox(box);
        cb->setObjectName(QString::fromLatin1(name));
        cb->addItems(items);
        // The boxes start with no selection, which StoreParams turns into null for a ticked field.
        cb->setCurrentIndex(-1);
        return cb;
    };
    const QStringList banAllow{Tr("Ban"), Tr("Allow")};
    add(SexChk, "Sex", "SexChk", combo(SexCB, "SexCB", {Tr("Male"), Tr("Female")}));
    add(MaritalChk, "Family status", "MaritalChk", combo(MaritalCB, "MaritalCB", {Tr("Unmarried"), Tr("Married")}));
    GroupBox = new TGroupPicker(box);
    GroupBox->setObjectName(QStringLiteral("GroupBox"));
    add(GroupChk, "Group ", "GroupChk", GroupBox);
    combo(LanguageCB, "LanguageCB", {});
    TsxLanguages::FillBox(LanguageCB);
    // The selection is cleared after filling so that no language looks chosen before LoadParams.
    LanguageCB->setCurrentIndex(-1);
    add(LanguageChk, "Language", "LanguageChk", LanguageCB);
    SourceEdit = new QLineEdit(box);
    SourceEdit->setObjectName(QStringLiteral("SourceEdit"));
    SourceEdit->setMaxLength(255); // PEOPLE.SOURCE
    add(SourceChk, "Source", "SourceChk", SourceEdit);
    NotesEdit = new QLineEdit(box);
    NotesEdit->setObjectName(QStringLiteral("NotesEdit"));
    NotesEdit->setMaxLength(1000); // PEOPLE.NOTES
    add(NotesChk, "Additionally", "NotesChk", NotesEdit);
    add(AutoTransferChk, "Auto transfer between levels", "AutoTransferChk",
        combo(AutoTransferCB, "AutoTransferCB", banAllow));
    add(MailingChk, "Mailing", "MailingChk", combo(MailingCB, "MailingCB", banAllow));
    add(SmsChk, "SMSing", "SmsChk", combo(SmsCB, "SmsCB", banAllow));
    combo(UnpayTypeCB, "UnpayTypeCB", {});
    add(UnpayTypeChk, "Тип неплательщика", "UnpayTypeChk", UnpayTypeCB);
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(1, 1);

    // The owner groups (parents may be chosen too) and the chosen one in DummyCDS.
    PeoplesGroupsCDS.setObjectName(QStringLiteral("PeoplesGroupsCDS"));
    OpenGroupsList(PeoplesGroupsCDS, 2);
    if (PeoplesGroupsCDS.Active())
        GroupBox->SetDataSet(&PeoplesGroupsCDS);
    // The picker starts at group 0 with no name, matching the 0 placed in DummyCDS below.
    GroupBox->SetGroup(0, QString());
    DummyCDS.setObjectName(QStringLiteral("DummyCDS"));
    // DummyCDS is a one-row, one-field in-memory set that holds the chosen group id; StoreParams
    // reads position 4 from it.
    DummyCDS.FieldDefs() = {TFieldDef{QStringLiteral("GROUP_ID"), ftLargeint, 0, false, false, false, {}, {}}};
    DummyCDS.CreateDataSet();
    DummyCDS.AppendRecord({qint64(0)});
    // Every choice in the picker is posted into the DummyCDS row at once.
    connect(GroupBox, &TGroupPicker::Chosen, this, [this](const QVariant &id) {
        DummyCDS.Edit();
        DummyCDS.FieldByName(QStringLiteral("GROUP_ID"))->SetValue(id.toLongLong());
        DummyCDS.Post();
    });

    // Non-payer types: the empty first item clears the type.
    UnpayTypeCB->addItem(QString(), QVariant());
    if (TParentDM *dm = TParentDM::Instance(); dm && dm->UnpayTypesCDS.Active()) {
        TClientDataSet &types = dm->UnpayTypesCDS;
        const int id = types.FieldIndex(QStringLiteral("UNPAY_TYPE_ID")),
                  name = types.FieldIndex(QStringLiteral("NAME")),
                  code = types.FieldIndex(QStringLiteral("EXTERNAL_ID")),
                  deleted = types.FieldIndex(QStringLiteral("DELETED"));
        // Deleted types are skipped. The external code, when present, is appended in brackets, so
        // a type named "A" with code 12 shows as "A  [12]".
        for (int r = 0; id >= 0 && name >= 0 && r < types.ViewCount(); ++r) {
            if (deleted >= 0 && types.ViewValue(r, deleted).toInt() != 0)
                continue;
            QString text = types.ViewValue(r, name).toString();
            if (code >= 0 && !IsNull(types.ViewValue(r, code)))
                text += QStringLiteral("  [%1]").arg(types.ViewValue(r, code).toString());
            UnpayTypeCB->addItem(text, types.ViewValue(r, id).toLongLong());
        }
    }
    UnpayTypeCB->setCurrentIndex(-1);
    // m_unpayKey is what StoreParams sends. It starts at 0; no selection also gives 0, and the
    // empty first item gives null.
    m_unpayKey = qint64(0);
    connect(UnpayTypeCB, &QComboBox::currentIndexChanged, this,
            [this](int i) { m_unpayKey = i < 0 ? QVariant(qint64(0)) : UnpayTypeCB->itemData(i); });
    return box;
}

QWidget *TDPeopleParamsForm::BuildAccountControls()
{
    auto *box = new QGroupBox(Tr("Accounts"), this);
    box->setObjectName(QStringLiteral("AccountsGB"));
    auto *layout = new QVBoxLayout(box);
    auto *buttons = new QHBoxLayout;
    InsertBtn = new QPushButton(Tr("Insert"), box);
    InsertBtn->setObjectName(QStringLiteral("InsertBtn"));
    DeleteBtn = new QPushButton(Tr("Delete"), box);
    DeleteBtn->setObjectName(QStringLiteral("DeleteBtn"));
    buttons->addWidget(InsertBtn);
    buttons->addWidget(DeleteBtn);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(InsertBtn, &QPushButton::clicked, this, [this] { InsertAccountRow(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { DeleteAccountRow(); });

    AccountsCDS.setObjectName(QStringLiteral("AccountsCDS"));
    auto def = [](const char *name, TFieldType type, int size = 0) {
        return TFieldDef{QString::fromLatin1(name), type, size, false, false, false, {}, {}};
    };
    // These are the account columns plus the helper flag fields used by the model, the side
    // controls and StoreParams.
    AccountsCDS.FieldDefs() = {def("ACCOUNT_TYPE_ID", ftLargeint),
                               def("ACCOUNT_LEVEL_ID", ftInteger),
                               def("CREDIT_DEPTH", ftFloat),
                               def("BALANCE", ftFloat),
                               def("DELETED", ftSmallint),
                               def("EditEnabled", ftSmallint),
                               def("AUTO_CHANGE_LEVELS", ftSmallint),
                               def("BLOCKED", ftSmallint),
                               def("BLOCK_REASON", ftString, 500),
                               def("Modified", ftSmallint),
                               def("ModeInsert", ftSmallint),
                               def("ModeAccountTypeEdit", ftSmallint),
                               def("Auto_Change_Levels_Modified", ftSmallint),
                               def("Blocked_Modified", ftSmallint)};
    AccountsCDS.CreateDataSet();

    AccountsGrid = new QTableView(box);
    AccountsGrid->setObjectName(QStringLiteral("AccountsGrid"));
    // The model is created without a parent and is deleted in the destructor.
    m_accountsModel = new TAccountRowsModel(
        &AccountsCDS, [this] { return m_readOnly; }, nullptr);
    TModelColumn include;
    include.FieldName = kModified;
    include.Title = QStringLiteral(" "); // a check box column without a caption (empty would show the field name)
    TModelColumn type;
    type.FieldName = kTypeField;
    type.Title = Tr("Account type");
    if (TParentDM *dm = TParentDM::Instance()) {
        // The type column shows the type's NAME looked up in the account-type set, not the raw id.
        type.LookupDataSet = &dm->AccountTypesCDS;
        type.LookupKeyField = kTypeField;
        type.LookupResultField = QStringLiteral("NAME");
    }
    TModelColumn add;
    add.FieldName = kModeInsert;
    add.Title = Tr("Add");
    m_accountsModel->SetColumns({include, type, add});
    m_accountsModel->AttachView(AccountsGrid);
    // Editing a type goes through the combo box delegate, which offers only non-deleted types.
    AccountsGrid->setItemDelegateForColumn(acType, new TAccountTypeDelegate(AccountsGrid));
    AccountsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    AccountsGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    AccountsGrid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                  QAbstractItemView::EditKeyPressed);
    AccountsGrid->verticalHeader()->hide();
    AccountsGrid->setColumnWidth(acInclude, 28);
    AccountsGrid->setColumnWidth(acType, 220);
    AccountsGrid->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(AccountsGrid, 1);

    auto *side = new QGridLayout;
    BlockedChk = new QCheckBox(Tr("Account locking"), box);
    BlockedChk->setObjectName(QStringLiteral("BlockedChk"));
    BlockedCB = new QComboBox(box);
    BlockedCB->setObjectName(QStringLiteral("BlockedCB"));
    BlockedCB->addItems({Tr("Unlock"), Tr("Lock")});
    BlockReasonEdit = new QLineEdit(box);
    BlockReasonEdit->setObjectName(QStringLiteral("BlockReasonEdit"));
    BlockReasonEdit->setMaxLength(500); // PEOPLE_ACCOUNTS.BLOCK_REASON
    AutoLevelsChk = new QCheckBox(Tr("Auto transfer between levels"), box);
    AutoLevelsChk->setObjectName(QStringLiteral("AutoLevelsChk"));
    AutoLevelsCB = new QComboBox(box);
    AutoLevelsCB->setObjectName(QStringLiteral("AutoLevelsCB"));
    AutoLevelsCB->addItems({Tr("Ban"), Tr("Allow")});
    side->addWidget(BlockedChk, 0, 0);
    side->addWidget(BlockedCB, 0, 1);
    side->addWidget(new QLabel(Tr("Reason:"), box), 1, 0);
    side->addWidget(BlockReasonEdit, 1, 1);
    side->addWidget(AutoLevelsChk, 2, 0);
    side->addWidget(AutoLevelsCB, 2, 1);
    side->setColumnStretch(1, 1);
    layout->addLayout(side);

    // The controls write the current row and post it; the row shows in them.
    connect(BlockedChk, &QCheckBox::toggled, this, [this](bool on) { ControlsToRow(kBlockedModified, on ? 1 : 0); });
    connect(BlockedCB, &QComboBox::currentIndexChanged, this,
            [this](int i) { ControlsToRow(QStringLiteral("BLOCKED"), i == 0 || i == 1 ? i : -1); });
    // textEdited fires only on user typing, so the setText in RowToControls does not write back.
    connect(BlockReasonEdit, &QLineEdit::textEdited, this,
            [this](const QString &text) { ControlsToRow(QStringLiteral("BLOCK_REASON"), text); });
    connect(AutoLevelsChk, &QCheckBox::toggled, this, [this](bool on) { ControlsToRow(kAutoModified, on ? 1 : 0); });
    connect(AutoLevelsCB, &QComboBox::currentIndexChanged, this,
            [this](int i) { ControlsToRow(QStringLiteral("AUTO_CHANGE_LEVELS"), i == 0 || i == 1 ? i : -1); });
    connect(&AccountsCDS, &TClientDataSet::CurrentChanged, this, [this] { RowToControls(); });
    // After every post, the duplicate-type check runs first and can reset the type; the controls
    // then show the final row.
    AccountsCDS.AfterPost = [this](TClientDataSet &) {
        CheckRepeatedType();
        RowToControls();
    };
    AccountsCDS.AfterDelete = [this](TClientDataSet &) { RowToControls(); };
    return box;
}

void TDPeopleParamsForm::UpdateOwnerEnabling()
{
    const bool edit = !m_readOnly;
    const QList<QPair<QCheckBox *, QWidget *>> pairs = {{SexChk, SexCB},
                                                        {MaritalChk, MaritalCB},
                                                        {GroupChk, GroupBox},
                                                        {LanguageChk, LanguageCB},
                                                        {SourceChk, SourceEdit},
                                                        {NotesChk, NotesEdit},
                                                        {AutoTransferChk, AutoTransferCB},
                                                        {MailingChk, MailingCB},
                                                        {SmsChk, SmsCB},
                                                        {UnpayTypeChk, UnpayTypeCB}};
    for (const auto &[check, editor] : pairs) {
        check->setEnabled(edit);
        // An editor is usable only in edit mode and while its check box is ticked, so a field is
        // changed only when it is also sent.
        editor->setEnabled(edit && check->isChecked());
    }
}

void TDPeopleParamsForm::UpdateAccountEnabling()
{
    const bool edit = !m_readOnly;
    const bool row = AccountsCDS.Active() && AccountsCDS.RecordCount() > 0 && AccountsCDS.CurrentRow() >= 0;
    const bool m = row && AccountsCDS.FieldValue(kModified).toInt() == 1;
    const bool n = row && AccountsCDS.FieldValue(kModeTypeEdit).toInt() == 1;
    InsertBtn->setEnabled(edit);
    // Only rows added in this dialog can be deleted.
    DeleteBtn->setEnabled(edit && n);
    BlockedChk->setEnabled(edit && m);
    BlockedCB->setEnabled(edit && m && BlockedChk->isChecked());
    // A reason is typed only when locking is switched on and "Lock" (index 1) is chosen, matching
    // the rule StoreParams uses for sending it.
    BlockReasonEdit->setEnabled(edit && m && BlockedChk->isChecked() && BlockedCB->currentIndex() == 1);
    // The auto-level switch applies to server rows only; an added row is inserted with it already
    // on (see InsertAccountRow).
    AutoLevelsChk->setEnabled(edit && m && !n);
    AutoLevelsCB->setEnabled(edit && m && AutoLevelsChk->isChecked());
}

void TDPeopleParamsForm::RowToControls()
{
    if (m_syncing)
        return;
    // setChecked and setCurrentIndex below emit the signals wired to ControlsToRow. The flag
    // blocks those signals, which would otherwise post the row again and re-enter through
    // AfterPost.
    m_syncing = true;
    const bool row = AccountsCDS.Active() && AccountsCDS.RecordCount() > 0 && AccountsCDS.CurrentRow() >= 0;
    // With no current row, every control is reset: unchecked, no selection and blank text.
    auto value = [&](const QString &field) { return row ? AccountsCDS.FieldValue(field) : QVariant(); };
    BlockedChk->setChecked(value(kBlockedModified).toInt() == 1);
    AutoLevelsChk->setChecked(value(kAutoModified).toInt() == 1);
    BlockedCB->setCurrentIndex(ZeroOneIndex(value(QStringLiteral("BLOCKED"))));
    AutoLevelsCB->setCurrentIndex(ZeroOneIndex(value(QStringLiteral("AUTO_CHANGE_LEVELS"))));
    BlockReasonEdit->setText(value(QStringLiteral("BLOCK_REASON")).toString());
    m_syncing = false;
    UpdateAccountEnabling();
}

void TDPeopleParamsForm::ControlsToRow(const QString &field, const QVariant &value)
{
    // This ignores the echo of control signals raised while RowToControls fills the controls.
    if (m_syncing)
        return;
    // With no current row, the control change is not stored; only the enabling is refreshed.
    if (AccountsCDS.RecordCount() > 0 && AccountsCDS.CurrentRow() >= 0) {
        AccountsCDS.Edit();
        AccountsCDS.FieldByName(field)->SetValue(value);
        AccountsCDS.Post();
    }
    UpdateAccountEnabling();
}

void TDPeopleParamsForm::CheckRepeatedType()
{
    // The guard is set both while this method posts its own reset, which fires AfterPost again,
    // and while LoadParams fills rows from the server.
    if (m_checkingTypes || AccountsCDS.CurrentRow() < 0)
        return;
    const QVariant current = AccountsCDS.FieldValue(kTypeField);
    // A null or 0 type means none is chosen yet and is never a duplicate.
    if (IsNull(current) || current.toLongLong() == 0)
        return;
    const int fi = AccountsCDS.FieldIndex(kTypeField);
    int found = 0;
    for (int r = 0; r < AccountsCDS.ViewCount(); ++r)
        if (AccountsCDS.ViewValue(r, fi).toLongLong() == current.toLongLong())
            ++found;
    if (found < 2)
        return;
    // The row just set takes no type; the operator chooses another.
    m_checkingTypes = true;
    AccountsCDS.Edit();
    AccountsCDS.FieldByName(kTypeField)->SetValue(qint64(0));
    AccountsCDS.Post();
    m_checkingTypes = false;
    ShowMessageBox(Tr("The following account type alrady exists in the list!"), mbOK, miError);
}

void TDPeopleParamsForm::InsertAccountRow()
{
    if (m_readOnly)
        return;
    // Any edit still open is posted first, so Append does not leave it pending.
    AccountsCDS.CheckBrowseMode();
    AccountsCDS.Append();
    // An added row starts included and marked as an insert, with auto-level transfer switched on
    // as "Ban" (0) and locking left untouched; its type stays null until chosen.
    const QList<QPair<QString, QVariant>> values = {{kModeTypeEdit, 1},
                                                    {kModeInsert, 1},
                                                    {kModified, 1},
                                                    {kAutoModified, 1},
                                                    {QStringLiteral("AUTO_CHANGE_LEVELS"), 0},
                                                    {kBlockedModified, 0},
                                                    {QStringLiteral("BLOCKED"), 0},
                                                    {QStringLiteral("BLOCK_REASON"), QString()}};
    for (const auto &[field, value] : values)
        AccountsCDS.FieldByName(field)->SetValue(value);
    AccountsCDS.Post();
    // The operator picks the type next.
    const QModelIndex typeCell = m_accountsModel->index(AccountsCDS.CurrentRow(), acType);
    AccountsGrid->setCurrentIndex(typeCell);
    // The editor opens only on a shown dialog; when hidden, only the current cell is set.
    if (isVisible())
        AccountsGrid->edit(typeCell);
}

void TDPeopleParamsForm::DeleteAccountRow()
{
    // Only rows added here can go; no question is asked.
    if (m_readOnly || AccountsCDS.CurrentRow() < 0 || AccountsCDS.FieldValue(kModeTypeEdit).toInt() != 1)
        return;
    AccountsCDS.Delete();
}

void TDPeopleParamsForm::LoadParams(const QVariant &ownerParams, const QVariant &accountParams)
{
    // The incoming owner pairs are kept so that StoreParams can return the original value for
    // every field the operator leaves unticked.
    m_ownerIn = ownerParams;
    const QVariantList owner = ownerParams.toList();
    // 10: non-payer type.
    const QVariant unpay = Shown(owner, 10);
    if (!IsNull(unpay)) {
        const int i = UnpayTypeCB->findData(unpay.toLongLong());
        // i > 0 skips the empty first item; a key that is not in the list leaves the box
        // unselected but is still kept in m_unpayKey.
        UnpayTypeCB->setCurrentIndex(i > 0 ? i : -1);
        m_unpayKey = unpay.toLongLong();
    }
    // 4: owner group.
    const QVariant group = Shown(owner, 4);
    if (!IsNull(group)) {
        // The group id is stored even when the group list cannot find it; the picker then shows
        // only what it could locate.
        DummyCDS.Edit();
        DummyCDS.FieldByName(QStringLiteral("GROUP_ID"))->SetValue(group.toLongLong());
        DummyCDS.Post();
        if (PeoplesGroupsCDS.Active() && PeoplesGroupsCDS.Locate(QStringLiteral("GROUP_ID"), group.toLongLong()))
            GroupBox->SetGroup(PeoplesGroupsCDS.FieldValue(QStringLiteral("GROUP_ID")),
                               PeoplesGroupsCDS.FieldValue(QStringLiteral("NAME")).toString());
    }
    // 3: language.
    const QVariant language = Shown(owner, 3);
    if (!IsNull(language) && language.toInt() > 0 && LanguageCB->findData(language.toInt()) < 0)
        LanguageCB->addItem(QString::number(language.toInt()), language.toInt()); // not in the list: still shown
    LanguageCB->setCurrentIndex(!IsNull(language) && language.toLongLong() > 0 ? LanguageCB->findData(language.toInt())
                                                                               : -1);
    // 1, 2: sex and family status; 5, 6, 7: Ban / Allow.
    SexCB->setCurrentIndex(ZeroOneIndex(Shown(owner, 1)));
    MaritalCB->setCurrentIndex(ZeroOneIndex(Shown(owner, 2)));
    AutoTransferCB->setCurrentIndex(ZeroOneIndex(Shown(owner, 5)));
    MailingCB->setCurrentIndex(ZeroOneIndex(Shown(owner, 6)));
    SmsCB->setCurrentIndex(ZeroOneIndex(Shown(owner, 7)));
    // 8, 9: texts.
    SourceEdit->setText(Shown(owner, 8).toString());
    NotesEdit->setText(Shown(owner, 9).toString());
    // All check boxes start unticked, so nothing counts as changed until the operator ticks a
    // field.
    for (QCheckBox *c : {SexChk, MaritalChk, GroupChk, LanguageChk, SourceChk, NotesChk, AutoTransferChk, MailingChk,
                         SmsChk, UnpayTypeChk})
        c->setChecked(false);
    UpdateOwnerEnabling();

    // One row per account type the server listed.
    AccountsCDS.DisableControls();
    AccountsCDS.EmptyDataSet();
    // Turning off the duplicate check keeps server rows as given while they are appended.
    m_checkingTypes = true;
    for (const QVariant &element : accountParams.toList()) {
        const QVariantList set = element.toList();
        const QVariant autoLevels = Shown(set, 8);
        // Position 3 is the lock state; a value other than 0 or 1, or an unflagged one, is stored
        // as -1.
        const int blocked = ZeroOneIndex(Shown(set, 3));
        const QVariant reason = Shown(set, 4);
        AccountsCDS.Append();
        const QList<QPair<QString, QVariant>> values = {
            {kModeTypeEdit, 0},
            {kModeInsert, 0},
            {kModified, 0},
            {kTypeField, PairAt(set, 1).second.toLongLong()},
            {kAutoModified, 0},
            {QStringLiteral("AUTO_CHANGE_LEVELS"), IsNull(autoLevels) ? -1 : autoLevels.toInt()},
            {kBlockedModified, 0},
            {QStringLiteral("BLOCKED"), blocked},
            {QStringLiteral("BLOCK_REASON"), IsNull(reason) ? QString() : reason.toString()}};
        for (const auto &[field, value] : values)
            AccountsCDS.FieldByName(field)->SetValue(value);
        AccountsCDS.Post();
    }
    m_checkingTypes = false;
    // The first row becomes current before the view is re-enabled and the controls are filled from
    // it.
    AccountsCDS.First();
    AccountsCDS.EnableControls();
    RowToControls();
}

void TDPeopleParamsForm::StoreParams(QVariant &ownerParams, QVariant &accountParams)
{
    // A pending grid edit is posted so that the rows below are complete.
    AccountsCDS.CheckBrowseMode();
    const QVariantList in = m_ownerIn.toList();
    const QVariant language = LanguageCB->currentIndex() >= 0 ? LanguageCB->currentData() : QVariant();
    // The order here (sex, marital status, language, group, three Ban/Allow fields, source, notes,
    // non-payer type) gives pair positions 1 to 10 and must match the checks array and LoadParams.
    const QVariant values[kOwnerPositions] = {IndexValue(SexCB->currentIndex()),
                                              IndexValue(MaritalCB->currentIndex()),
                                              !IsNull(language) && language.toInt() > 0 ? language : QVariant(),
                                              DummyCDS.FieldValue(QStringLiteral("GROUP_ID")),
                                              BanAllowValue(AutoTransferCB),
                                              BanAllowValue(MailingCB),
                                              BanAllowValue(SmsCB),
                                              TextOrNull(SourceEdit->text()),
                                              TextOrNull(NotesEdit->text()),
                                              m_unpayKey};
    const QCheckBox *checks[kOwnerPositions] = {SexChk,     MaritalChk, LanguageChk, GroupChk, AutoTransferChk,
                                                MailingChk, SmsChk,     SourceChk,   NotesChk, UnpayTypeChk};
    QVariantList owner;
    for (int i = 0; i < kOwnerPositions; ++i)
        owner << (checks[i]->isChecked() ? Pair(true, values[i]) : Pair(false, PairAt(in, i + 1).second));
    ownerParams = owner;

    QVariantList accounts;
    const auto value = [this](int row, const QString &field) {
        return AccountsCDS.ViewValue(row, AccountsCDS.FieldIndex(field));
    };
    for (int r = 0; r < AccountsCDS.ViewCount(); ++r) {
        const bool added = value(r, kModeTypeEdit).toInt() == 1;
        const qint64 type = value(r, kTypeField).toLongLong();
        // A server row not marked "Add" is sent with the negated type id, while added rows and
        // "Add" rows keep it positive. For example, type 7 on a plain server row goes as -7.
        const qint64 sent = added || value(r, kModeInsert).toInt() == 1 ? type : -type;
        const bool lockChanged = value(r, kBlockedModified).toInt() == 1;
        const int blocked = ZeroOneIndex(value(r, QStringLiteral("BLOCKED")));
        // Every row is sent, including those not included (position 1 flag false); positions 2, 5,
        // 6 and 7 always stay [false, null].
        QVariantList set(kAccountPositions, Pair(false, QVariant()));
        set[0] = Pair(value(r, kModified).toInt() == 1, sent);
        set[2] = Pair(lockChanged, blocked >= 0 ? QVariant(blocked) : QVariant());
        // The reason is flagged only when the lock is changed and set to 1, and blank text goes as
        // null.
        set[3] = Pair(lockChanged && blocked == 1, TextOrNull(value(r, QStringLiteral("BLOCK_REASON")).toString()));
        set[7] = Pair(value(r, kAutoModified).toInt() == 1,
                      IndexValue(value(r, QStringLiteral("AUTO_CHANGE_LEVELS")).toInt()));
        accounts << QVariant(set);
    }
    accountParams = accounts;
}

void TDPeopleParamsForm::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    GroupBox->SetReadOnly(readOnly);
    // In read-only mode OK is disabled and Cancel becomes the default button, so Enter closes
    // without storing.
    OkBtn->setEnabled(!readOnly);
    if (readOnly)
        CancelBtn->setDefault(true);
    UpdateOwnerEnabling();
    UpdateAccountEnabling();
}

bool EditOwnerParams(QVariant &ownerParams, QVariant &accountParams, QWidget *parent)
{
    TDPeopleParamsForm dialog(parent);
    dialog.LoadParams(ownerParams, accountParams);
    // When RunState reports right key 2, the dialog opens read-only.
    dialog.SetReadOnly(RunState().Right(TRunState::RightKey(2)));
    if (!dialog.Execute())
        return false;
    // The caller's parameters are overwritten only when the dialog is accepted; cancelling leaves
    // both untouched.
    dialog.StoreParams(ownerParams, accountParams);
    return true;
}
