/*
 * Edits departments through the shared name-dictionary form with a main-department flag. It adds a
 * check list of departments linked to the current one, held in the nested LinksCDS.
 * AfterMasterOpen binds the links to their nested field and builds the list. RebuildList recreates
 * the items from live departments, and ShowLinks ticks and locks them for the current department.
 * Ticking an item calls SetLink, which edits or appends a link row. After each master post the
 * department's own link is added if missing. m_updating keeps check changes made by code from
 * being taken as the operator's.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

TEDivisionsForm::TEDivisionsForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("DivisionsDSP"), QStringLiteral("DIVISION_ID"), 7,
                            QStringLiteral("CARD_SYSTEM_0004"),
                            {Tr("The department name was not defined!"), Tr("There is the follwing department in the list!")},
                            // The central-site flag of the run follows the main department.
                            TParentDM::Instance() ? &TParentDM::Instance()->DivisionsCDS : nullptr},
                           parent)
{
    setObjectName(QStringLiteral("EDivisionsForm"));
    setWindowTitle(Tr("Departments"));
    HasMainFlag = true;
    MainFlagFieldName = QStringLiteral("MAIN");
    SortColumnIndex = 0;
    AddEditor(Tr("Name:"), NameDBTE);
    FullNameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("FULL_NAME"), MasterControlP);
    AddEditor(Tr("Full name"), FullNameDBTE);
    ServerHostDBTE = new TDBEdit(&MasterCDS, QStringLiteral("SERVER_HOST"), MasterControlP);
    AddEditor(Tr("IP address:"), ServerHostDBTE);
    DivisionsCLB = new QListWidget(MasterControlP);
    DivisionsCLB->setObjectName(QStringLiteral("DivisionsCLB"));
    AddEditor(Tr("Departments:"), DivisionsCLB);
    MainBTN = new QPushButton(Tr("Main department"), MasterControlP);
    MainBTN->setObjectName(QStringLiteral("MainBTN"));
    // The button goes before the last item of the control layout and only triggers MainA;
    // RecordStateChanged keeps its enabled state in step with that action.
    ControlLayout()->insertWidget(ControlLayout()->count() - 1, MainBTN);
    connect(MainBTN, &QPushButton::clicked, MainA, &QAction::trigger);
    connect(DivisionsCLB, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        // Changes made while the list is filled or ticked by code also raise itemChanged;
        // m_updating drops them here.
        if (m_updating)
            return;
        const qint64 target = item->data(Qt::UserRole).toLongLong();
        const bool on = item->checkState() == Qt::Checked;
        Guard([=, this] { SetLink(target, on); });
    });
    AddColumn(QStringLiteral("MAIN"), Tr("Main"));
    AddColumn(QStringLiteral("DIVISION_ID"), Tr("Code"));
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    // The base's look of deleted rows, with the main flag as a check box.
    const TDataSetModel::TRoleHook deletedLook = DeletedRowsLook(&MasterGrid, [this](int row) { return IsRowDeleted(row); });
    MasterModel->SetRoleHook([this, deletedLook](int row, int column, int role) -> QVariant {
        if (column == 0) {
            // A read-only check box: 1 checked, anything else unchecked.
            if (role == Qt::DisplayRole)
                return QString();
            // The main flag shows as a check box: checked only when MAIN is 1.
            if (role == Qt::CheckStateRole)
                return MasterCDS.ViewValue(row, MasterCDS.FieldIndex(QStringLiteral("MAIN"))).toInt() == 1 ? Qt::Checked
                                                                                                          : Qt::Unchecked;
        }
        // All other columns and roles keep the base's look of deleted rows.
        return deletedLook(row, column, role);
    });
    CreateForm();
}

TEDivisionsForm::~TEDivisionsForm()
{
    // The link signals are cut before closing, so no handler reaches this form while it is being
    // destroyed.
    disconnect(&LinksCDS, nullptr, this, nullptr);
    LinksCDS.Close();
}

void TEDivisionsForm::AfterMasterOpen()
{
    LinksCDS.SetDataSetField(&MasterCDS, QStringLiteral("DIVISIONLINKSQ"));
    LinksCDS.Open();
    RebuildList();
}

void TEDivisionsForm::RebuildList()
{
    m_updating = true;
    DivisionsCLB->clear();
    // The unfiltered clone lists every department not marked deleted, whatever the grid's own
    // filter hides.
    TClientDataSet live;
    live.CloneCursor(&MasterCDS, false, false);
    live.SetFiltered(false);
    for (live.First(); !live.Eof(); live.Next()) {
        if (live.FieldByName(QStringLiteral("DELETED"))->AsInteger() != 0)
            continue;
        auto *item = new QListWidgetItem(live.FieldByName(QStringLiteral("NAME"))->AsString(), DivisionsCLB);
        item->setData(Qt::UserRole, live.FieldByName(QStringLiteral("DIVISION_ID"))->AsLargeInt());
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    m_updating = false;
    // New items start unchecked, and ShowLinks then ticks them for the current department.
    ShowLinks();
}

void TEDivisionsForm::ShowLinks()
{
    // The links open in AfterMasterOpen; before that there is nothing to show.
    if (!LinksCDS.Active())
        return;
    m_updating = true;
    const qint64 own = CurrentKey();
    QSet<qint64> linked;
    TClientDataSet links;
    links.CloneCursor(&LinksCDS, false, false);
    // Collects the targets of the live link rows.
    for (links.First(); !links.Eof(); links.Next())
        if (links.FieldByName(QStringLiteral("DELETED"))->AsInteger() == 0)
            linked.insert(links.FieldByName(QStringLiteral("TARGET_ID"))->AsLargeInt());
    const bool editable = CanModify() && !IsCurrentDeleted() && MasterCDS.State() != dsInsert;
    for (int i = 0; i < DivisionsCLB->count(); ++i) {
        QListWidgetItem *item = DivisionsCLB->item(i);
        const qint64 key = item->data(Qt::UserRole).toLongLong();
        // The department's own item is ticked even without a stored link, but only once it has a
        // positive key.
        item->setCheckState(linked.contains(key) || (key == own && own > 0) ? Qt::Checked : Qt::Unchecked);
        // A department always sees itself.
        item->setFlags(key == own || !editable ? Qt::ItemIsUserCheckable : Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    }
    m_updating = false;
}

void TEDivisionsForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TENameDictionaryForm::RecordStateChanged(hasRecord, isDeleted);
    if (!DivisionsCLB)
        return;
    MainBTN->setEnabled(MainA->isEnabled());
    // The list is rebuilt after a post flagged it and the master is back in browse mode; otherwise
    // only the ticks are refreshed.
    if (m_rebuild && MasterCDS.State() == dsBrowse) {
        m_rebuild = false;
        RebuildList();
    } else {
        ShowLinks();
    }
}

void TEDivisionsForm::MasterBeforePost()
{
    TENameDictionaryForm::MasterBeforePost();
    const TField *del = MasterCDS.FieldByName(QStringLiteral("DELETED"));
    // A new department or a change of its DELETED value, such as 0 to 1, alters the set of live
    // departments, so the list is rebuilt after the post.
    if (MasterCDS.State() == dsInsert || (del->AsInteger() != del->OldValue().toInt()))
        m_rebuild = true;
}

void TEDivisionsForm::MasterAfterPost()
{
    // Every department is linked to itself.
    const qint64 own = CurrentKey();
    // A department without a key yet, or with the links not open, gets no own link.
    if (own <= 0 || !LinksCDS.Active())
        return;
    // When a link row for the own key is found, nothing is added.
    if (LinksCDS.Locate(QStringLiteral("TARGET_ID"), own))
        return;
    LinksCDS.Append();
    LinksCDS.FieldByName(QStringLiteral("TARGET_ID"))->SetValue(own);
    LinksCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    if (TParentDM *dm = TParentDM::Instance())
        LinksCDS.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(dm->CS_Get_System_Date());
    LinksCDS.Post();
}

void TEDivisionsForm::SetLink(qint64 target, bool on)
{
    // Links of a read-only or deleted department are not changed.
    if (!CanModify() || IsCurrentDeleted())
        return;
    const qint64 own = CurrentKey();
    // The department's own link cannot be switched off.
    if (target == own)
        return;
    // The master returns to browse mode before the link rows change.
    MasterCDS.CheckBrowseMode();
    // An existing link is switched by its DELETED flag, not removed. A new row is appended only
    // when switching on, and switching off a link that has no row does nothing.
    if (LinksCDS.Locate(QStringLiteral("TARGET_ID"), target)) {
        LinksCDS.Edit();
        LinksCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(on ? 0 : 1);
    } else if (on) {
        LinksCDS.Append();
        LinksCDS.FieldByName(QStringLiteral("TARGET_ID"))->SetValue(target);
        LinksCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    } else {
        return;
    }
    if (TParentDM *dm = TParentDM::Instance())
        LinksCDS.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(dm->CS_Get_System_Date());
    LinksCDS.Post();
    // With auto-save on, each link change is saved at once.
    if (RunState().AutoSaveChanges)
        SaveChanges();
    // Saving may move the cursor, so the edited department is located again before the ticks are
    // refreshed.
    LocateKey(own);
    ShowLinks();
}
