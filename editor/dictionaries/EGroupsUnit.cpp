/*
 * Edits a tree of groups of one of two kinds and links each group to property values. The
 * constructor points the master dataset at the groups provider, passes the kind as the GroupType
 * parameter, and adds the editors, tree columns and a scrollable panel. When the master opens,
 * AfterMasterOpen opens the nested link rows and builds one combo box for each live property that
 * applies to this kind. On each record change, ShowLinks loads the stored links into the boxes.
 * Choosing a value in a box writes, marks or appends a link row, posts it, and may save.
 * m_updating keeps programmatic box updates from being treated as user choices.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"

#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// A row counts as live when there is no DELETED field, or it is null, or it is zero. A row with
// DELETED = 1 is skipped.
bool Live(const TClientDataSet &ds)
{
    const TField *f = ds.FindField(QStringLiteral("DELETED"));
    return !f || f->IsNull() || f->AsInteger() == 0;
}

} // namespace

// Any groupType other than 1 becomes 2. For example, 0 or 5 both give kind 2, so the rest of the
// form only ever sees 1 or 2.
TEGroupsForm::TEGroupsForm(int groupType, QWidget *parent) : TFBaseSingleTreeForm(parent), m_groupType(groupType == 1 ? 1 : 2)
{
    setObjectName(QStringLiteral("EGroupsForm"));
    setWindowTitle(Tr("Groups"));
    MasterCDS.SetProviderName(QStringLiteral("GroupsDSP"));
    KeyFieldName = QStringLiteral("GROUP_ID");
    ObjectType = 8;
    RightCode = m_groupType == 1 ? QStringLiteral("CARD_SYSTEM_0016") : QStringLiteral("CARD_SYSTEM_0044");
    SoftDelete = true;
    // Without the data module, the dataset gets no shared dictionary, broker or GroupType
    // parameter.
    if (TParentDM *dm = TParentDM::Instance()) {
        SharedDictionary = m_groupType == 1 ? &dm->CardsGroupsCDS : &dm->PeoplesGroupsCDS;
        MasterCDS.SetRemoteServer(&dm->Broker());
        // The parameters are fetched first so that ParamByName finds GroupType.
        MasterCDS.FetchParams();
        MasterCDS.ParamByName(QStringLiteral("GroupType")).Value = m_groupType;
    }
    NameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NAME"), MasterControlP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    AddEditor(Tr("Name:"), NameDBTE);
    GroupIdDBTE = new TDBEdit(&MasterCDS, QStringLiteral("GROUP_ID"), MasterControlP);
    GroupIdDBTE->setReadOnly(true);
    AddEditor(Tr("Identifier:"), GroupIdDBTE);
    auto *scroll = new QScrollArea(MasterControlP);
    scroll->setWidgetResizable(true);
    m_propertiesPanel = new QWidget(scroll);
    new QVBoxLayout(m_propertiesPanel);
    scroll->setWidget(m_propertiesPanel);
    // count() - 1 puts the properties panel just before the layout's last item, with stretch
    // factor 1 so it takes the spare height.
    ControlLayout()->insertWidget(ControlLayout()->count() - 1, scroll, 1);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    // GROUP_ID, PARENT_ID and DELETED are added untitled, with false as the third argument.
    AddColumn(QStringLiteral("GROUP_ID"), QString(), false);
    AddColumn(QStringLiteral("PARENT_ID"), QString(), false);
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateTreeForm();
    GroupIdDBTE->setReadOnly(true);
}

TEGroupsForm::~TEGroupsForm()
{
    // The link dataset's connections to this form are cut first, so closing it cannot call back
    // into a form that is being destroyed.
    disconnect(&LinksCDS, nullptr, this, nullptr);
    LinksCDS.Close();
}

void TEGroupsForm::AfterMasterOpen()
{
    // The link rows come from the master's nested GROUPLINKSQ field.
    LinksCDS.SetDataSetField(&MasterCDS, QStringLiteral("GROUPLINKSQ"));
    LinksCDS.Open();
    BuildPropertyBoxes();
}

void TEGroupsForm::BuildPropertyBoxes()
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm)
        return;
    PropertiesCDS.SetRemoteServer(&dm->Broker());
    PropertiesCDS.SetProviderName(QStringLiteral("PropertiesDSP"));
    PropertiesCDS.SetReadOnly(true);
    PropertiesCDS.Open();
    // values reads the nested PROPERTYVALUESQ rows of PropertiesCDS. Inside the loop it lists the
    // values of the current property, ordered by NAME.
    TClientDataSet values;
    values.SetDataSetField(&PropertiesCDS, QStringLiteral("PROPERTYVALUESQ"));
    values.Open();
    values.SetIndexFieldNames(QStringLiteral("NAME"));
    // A property applies when its PROPERTY_TYPE mask holds this kind's bit. For example, a mask of
    // 10 (2|8) shows on both kinds, and a mask of 1 shows on neither.
    const int bit = m_groupType == 1 ? 2 : 8;
    auto *layout = static_cast<QVBoxLayout *>(m_propertiesPanel->layout());
    for (PropertiesCDS.First(); !PropertiesCDS.Eof(); PropertiesCDS.Next()) {
        if (!Live(PropertiesCDS) || !(PropertiesCDS.FieldByName(QStringLiteral("PROPERTY_TYPE"))->AsInteger() & bit))
            continue;
        auto *name = new QLabel(PropertiesCDS.FieldByName(QStringLiteral("NAME"))->AsString(), m_propertiesPanel);
        name->setProperty("lngSkip", true); // a property's name: data, not a text of the program
        layout->addWidget(name);
        auto *box = new QComboBox(m_propertiesPanel);
        box->setFixedWidth(340);
        box->setProperty("PropertyId", PropertiesCDS.FieldByName(QStringLiteral("PROPERTY_ID"))->AsLargeInt());
        // Item 0 carries value 0. ChooseValue treats 0 as "no value" for the property.
        box->addItem(Tr("< No >"), qint64(0));
        for (values.First(); !values.Eof(); values.Next())
            if (Live(values))
                box->addItem(values.FieldByName(QStringLiteral("NAME"))->AsString(),
                             values.FieldByName(QStringLiteral("PROPERTY_VALUE_ID"))->AsLargeInt());
        // activated is emitted only on a user's choice, so the setCurrentIndex calls in ShowLinks
        // do not reach ChooseValue.
        connect(box, &QComboBox::activated, this, [this, box](int index) {
            const qint64 value = box->itemData(index).toLongLong();
            Guard([=, this] { ChooseValue(box, value); });
        });
        layout->addWidget(box);
        PropertyBoxes << box;
    }
    // The final stretch keeps the label and box pairs packed at the top of the scroll area.
    layout->addStretch(1);
    values.Close();
}

// Every box is reset to "< No >" first, so properties with no live link show no value. A linked
// value that is missing from its box also falls back to index 0.
void TEGroupsForm::ShowLinks()
{
    m_updating = true;
    const bool editable = CanModify() && !IsCurrentDeleted() && MasterCDS.RecordCount() > 0;
    for (QComboBox *box : std::as_const(PropertyBoxes)) {
        box->setCurrentIndex(0);
        box->setEnabled(editable);
    }
    if (LinksCDS.Active()) {
        TClientDataSet links;
        // A cloned cursor walks the links without moving LinksCDS's own current row.
        links.CloneCursor(&LinksCDS, false, false);
        for (links.First(); !links.Eof(); links.Next()) {
            if (!Live(links))
                continue;
            const qint64 property = links.FieldByName(QStringLiteral("PROPERTY_ID"))->AsLargeInt();
            const qint64 value = links.FieldByName(QStringLiteral("PROPERTY_VALUE_ID"))->AsLargeInt();
            for (QComboBox *box : std::as_const(PropertyBoxes))
                if (box->property("PropertyId").toLongLong() == property) {
                    const int at = box->findData(value);
                    box->setCurrentIndex(at < 0 ? 0 : at);
                }
        }
    }
    m_updating = false;
}

void TEGroupsForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseSingleTreeForm::RecordStateChanged(hasRecord, isDeleted);
    // ShowLinks sets m_updating, so a state change raised while the boxes are being filled does
    // not start a nested refresh.
    if (!m_updating)
        ShowLinks();
}

// Captures the group key before posting any pending master edit. If that post fails, the boxes are
// restored and the error is passed on. For example, if property 7 is linked to value 12, choosing
// "< No >" sets DELETED = 1 and keeps 12. Choosing "< No >" for an unlinked property writes
// nothing. After posting, and saving when AutoSaveChanges is set, LocateKey returns the cursor to
// the captured group.
void TEGroupsForm::ChooseValue(QComboBox *box, qint64 valueId)
{
    if (m_updating || !CanModify() || IsCurrentDeleted())
        return;
    const qint64 property = box->property("PropertyId").toLongLong();
    const qint64 own = CurrentKey();
    try {
        MasterCDS.CheckBrowseMode();
    } catch (...) {
        // The group itself was refused: the box goes back to what is stored.
        ShowLinks();
        throw;
    }
    if (LinksCDS.Locate(QStringLiteral("PROPERTY_ID"), property)) {
        LinksCDS.Edit();
        // "< No >" keeps the link, marked deleted.
        LinksCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(valueId == 0 ? 1 : 0);
        if (valueId != 0)
            LinksCDS.FieldByName(QStringLiteral("PROPERTY_VALUE_ID"))->SetValue(valueId);
    } else if (valueId != 0) {
        LinksCDS.Append();
        LinksCDS.FieldByName(QStringLiteral("PROPERTY_ID"))->SetValue(property);
        LinksCDS.FieldByName(QStringLiteral("PROPERTY_VALUE_ID"))->SetValue(valueId);
        LinksCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    } else {
        return;
    }
    if (TParentDM *dm = TParentDM::Instance())
        LinksCDS.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(dm->CS_Get_System_Date());
    LinksCDS.Post();
    UpdateActionsState();
    if (RunState().AutoSaveChanges)
        SaveChanges();
    LocateKey(own);
}

void TEGroupsForm::MasterBeforePost()
{
    CheckDictionaryName(*this, MasterCDS, KeyFieldName, NameDBTE,
                        {Tr("The group name was not defined!"), Tr("There is already the following group in the list!")});
    // Each group posted from this form is stamped with the form's kind.
    if (MasterCDS.State() == dsInsert || MasterCDS.State() == dsEdit)
        MasterCDS.FieldByName(QStringLiteral("GROUP_TYPE"))->SetValue(m_groupType);
}
