/*
 * Edits properties and their fixed lists of values. A master row holds a name, an optional code
 * that must be unique when given, and a PROPERTY_TYPE bitmask that four checkboxes edit through
 * SetKindBit. Detail rows come from the nested PROPERTYVALUESQ field and hold a value name,
 * VALUE_VARIANT, and a VALUE_TYPE chosen from the in-memory ValueTypesCDS list. CheckPropertyValue
 * is the one check of a value against its type, shared by the Test action and DetailBeforePost.
 * RecordStateChanged copies the mask into the checkboxes under m_updating, so those programmatic
 * toggles are not written back.
 */
#include "EPropertiesUnit.h"

#include "DictionaryEditors.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QTableView>
#include <QToolButton>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

const QString kName = QStringLiteral("NAME");
const QString kCode = QStringLiteral("CODE_NAME");
const QString kKinds = QStringLiteral("PROPERTY_TYPE");
const QString kValue = QStringLiteral("VALUE_VARIANT");
const QString kValueType = QStringLiteral("VALUE_TYPE");

// Adds the expected format on a new line when there is one. For example, a failed type 4 value
// gives the message followed by "YYYY-MM-DD".
QString Refusal(const QString &format)
{
    const QString text = Tr("Wrong entered property value!");
    return format.isEmpty() ? text : text + QStringLiteral("\r\n") + format;
}

} // namespace

TEPropertiesForm::TEPropertiesForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("EPropertiesForm"));
    setWindowTitle(Tr("Properties"));
    resize(980, 600);
    MasterCDS.SetProviderName(QStringLiteral("PropertiesDSP"));
    RightCode = QStringLiteral("CARD_SYSTEM_0018");
    SoftDelete = true;
    AutoFitLastColumn = true;
    ObjectType = 5;
    KeyFieldName = QStringLiteral("PROPERTY_ID");
    SortColumnIndex = 0;
    DetailSoftDelete = true;
    DetailAutoFitLastColumn = true;
    DetailObjectType = 6;
    DetailKeyFieldName = QStringLiteral("PROPERTY_VALUE_ID");
    NestedFieldName = QStringLiteral("PROPERTYVALUESQ");
    DetailKeysFromServer = true;
    if (TParentDM *dm = TParentDM::Instance())
        SharedDictionary = &dm->PropertiesCDS;
    // These IDs are the type codes that CheckPropertyValue switches on.
    FillChoiceList(ValueTypesCDS, {{0, Tr("< No >")},
                                   {1, Tr("Integral number")},
                                   {2, Tr("Real number")},
                                   {3, Tr("Line")},
                                   {4, Tr("Date ")},
                                   {5, Tr("Time ")},
                                   {6, Tr("Date and time")}});

    NameDBTE = new TDBEdit(&MasterCDS, kName, MasterDataP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    AddMasterEditor(Tr("Name:"), NameDBTE);
    CodeDBTE = new TDBEdit(&MasterCDS, kCode, MasterDataP);
    CodeDBTE->setObjectName(QStringLiteral("CodeDBTE"));
    AddMasterEditor(Tr("Code:"), CodeDBTE);
    auto *kinds = new QWidget(MasterDataP);
    auto *kl = new QGridLayout(kinds);
    kl->setContentsMargins(0, 0, 0, 0);
    const struct
    {
        int Bit;
        const char *Caption;
    } bits[] = {{1, "Cards"}, {2, "Card groups"}, {4, "Customers"}, {8, "Customer groups"}};
    // KindCBs[i] gets bit 1, 2, 4 or 8 in this order. RecordStateChanged depends on that same
    // order in its own bit table.
    for (int i = 0; i < 4; ++i) {
        auto *box = new QCheckBox(Tr(bits[i].Caption), kinds);
        box->setObjectName(QStringLiteral("KindCB%1").arg(bits[i].Bit));
        kl->addWidget(box, 0, i);
        KindCBs << box;
        const int bit = bits[i].Bit;
        // toggled is emitted on setChecked as well as on clicks. The m_updating check in
        // SetKindBit is what keeps RecordStateChanged's sync from editing the record.
        connect(box, &QCheckBox::toggled, this, [this, bit](bool on) { Guard([=, this] { SetKindBit(bit, on); }); });
    }
    AddMasterEditor(Tr("Application field:"), kinds);
    AddColumn(kName, Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);

    AddDetailColumn(kName, Tr("Name"));
    AddDetailColumn(kValue, Tr("Value"));
    TModelColumn type;
    type.FieldName = kValueType;
    type.Title = Tr("Type");
    type.Editable = true;
    type.LookupDataSet = &ValueTypesCDS;
    type.LookupKeyField = QStringLiteral("ID");
    type.LookupResultField = QStringLiteral("Name");
    // The returned column index is where the type lookup delegate is installed below.
    const int typeColumn = AddPageColumn(DetailPage(0), type);
    AddDetailColumn(QStringLiteral("DELETED"), QString(), false, false);
    auto *types = new TLookupDelegate(&ValueTypesCDS, QStringLiteral("ID"), QStringLiteral("Name"), this);
    types->SetAllowNone(true);
    DetailGrid->setItemDelegateForColumn(typeColumn, types);
    TestValueA = new QAction(Tr("Test"), this);
    TestValueA->setObjectName(QStringLiteral("TestValueA"));
    TestValueA->setToolTip(Tr("Test the value against its type"));
    TestValueSB = new QToolButton(DetailPage(0).Page);
    TestValueSB->setDefaultAction(TestValueA);
    // The Test button goes at position 2 of the first detail page's button row.
    DetailPage(0).ButtonsL->insertWidget(2, TestValueSB);
    connect(TestValueA, &QAction::triggered, this, [this] { Guard([this] { TestValue(); }); });
    CreateDualForm();
}

bool TEPropertiesForm::CheckPropertyValue(int type, const QString &text, QString *format)
{
    QString expected;
    bool ok = true;
    // The text is trimmed before parsing, so surrounding spaces never make a value fail.
    const QString t = text.trimmed();
    switch (type) {
    case 1:
        // Only the parse result matters. "12" passes and "1.5" fails.
        t.toLongLong(&ok);
        break;
    case 2: {
        // "," and "." alike, whatever the machine's separator.
        QString number = t;
        // For example, "3,5" becomes "3.5" and parses with the C locale as 3.5.
        number.replace(QLatin1Char(','), QLatin1Char('.'));
        QLocale::c().toDouble(number, &ok);
        break;
    }
    case 4:
        expected = QStringLiteral("YYYY-MM-DD");
        ok = QDate::fromString(t, QStringLiteral("yyyy-MM-dd")).isValid();
        break;
    case 5:
        expected = QStringLiteral("HH:NN:SS");
        ok = QTime::fromString(t, QStringLiteral("HH:mm:ss")).isValid();
        break;
    case 6:
        expected = QStringLiteral("YYYY-MM-DD HH:NN:SS");
        ok = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid();
        break;
    default:
        break; // none, a line, or a type this editor does not know: any text
    }
    // format is filled even on success. It stays empty for types 0 to 3 and for unknown types.
    if (format)
        *format = expected;
    return ok;
}

void TEPropertiesForm::TestValue()
{
    // Does nothing with no detail rows, unless a row is being inserted.
    if (!DetailCDS.Active() || (DetailCDS.RecordCount() == 0 && DetailCDS.State() != dsInsert))
        return;
    const TField *type = DetailCDS.FieldByName(kValueType);
    QString format;
    // A null type is checked as 0, which accepts any text.
    if (CheckPropertyValue(type->IsNull() ? 0 : type->AsInteger(), DetailCDS.FieldByName(kValue)->AsString(), &format))
        ShowMessageBox(Tr("Test is successfully completed!"), mbOK, miInformation);
    else
        ShowMessageBox(Refusal(format), mbOK, miError);
}

void TEPropertiesForm::SetKindBit(int bit, bool on)
{
    if (m_updating || !CanModify())
        return;
    // Browse mode is switched to Edit only when a row exists. With an empty list the toggle writes
    // nothing.
    if (MasterCDS.State() == dsBrowse) {
        if (MasterCDS.RecordCount() == 0)
            return;
        MasterCDS.Edit();
    }
    TField *f = MasterCDS.FieldByName(kKinds);
    const int kinds = f->IsNull() ? 0 : f->AsInteger();
    // A null mask counts as 0. For example, with mask 5 (1|4), turning bit 2 on gives 7, and
    // turning bit 4 off gives 1.
    f->SetValue(on ? (kinds | bit) : (kinds & ~bit));
}

void TEPropertiesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseDualExForm::RecordStateChanged(hasRecord, isDeleted);
    // Does nothing before the checkboxes exist.
    if (m_updating || KindCBs.isEmpty())
        return;
    m_updating = true;
    const TField *f = MasterCDS.FindField(kKinds);
    // With no record, every box is unchecked.
    const int kinds = hasRecord && f && !f->IsNull() ? f->AsInteger() : 0;
    static const int bits[] = {1, 2, 4, 8};
    for (int i = 0; i < KindCBs.size(); ++i) {
        KindCBs[i]->setChecked(kinds & bits[i]);
        // The boxes are enabled only for a current, modifiable, non-deleted record.
        KindCBs[i]->setEnabled(hasRecord && CanModify() && !isDeleted);
    }
    m_updating = false;
}

void TEPropertiesForm::MasterBeforePost()
{
    if (MasterCDS.State() != dsInsert && MasterCDS.State() != dsEdit)
        return;
    CheckDictionaryName(
        *this, MasterCDS, KeyFieldName, NameDBTE,
        {Tr("The name of the property was not defined!"), Tr("There is already a property with the following name!")});
    // An empty code is no code: codes are unique only where they are given.
    if (TrimFieldValue(MasterCDS, kCode).isEmpty()) {
        // A blank or whitespace code is stored as null, and the return skips the code duplicate
        // check.
        MasterCDS.FieldByName(kCode)->Clear();
        return;
    }
    if (FindDuplicate(MasterCDS, KeyFieldName, false, {kCode}))
        RefuseWith(Tr("There is already the property with the following code in the list!"), CodeDBTE);
}

void TEPropertiesForm::DetailBeforePost()
{
    if (DetailCDS.State() != dsInsert && DetailCDS.State() != dsEdit)
        return;
    const TDetailPage &page = DetailPage(0);
    if (TrimFieldValue(DetailCDS, kName).isEmpty())
        RefuseOnPage(page, kName, Tr("Name of the property value was not defined!"));
    // Duplicate value names are checked only for live rows, so a deleted row may share a name.
    if (IsLiveRecord(DetailCDS) && FindDuplicate(DetailCDS, DetailKeyFieldName, true, {kName}))
        RefuseOnPage(page, kName, Tr("There is already the property value with the following name!"));
    const TField *type = DetailCDS.FieldByName(kValueType);
    QString format;
    // A value with a null type is not checked.
    if (!type->IsNull() && !CheckPropertyValue(type->AsInteger(), DetailCDS.FieldByName(kValue)->AsString(), &format))
        RefuseOnPage(page, kValue, Refusal(format));
}
