/*
 * Implements the editors for simple named dictionaries (countries, address and contact types,
 * transfer reasons, relationship, document and non-payer types). Each is a TENameDictionaryForm
 * configured by a settings block: provider, key field, object type, right code, the two refusal
 * messages and an optional shared dataset of the data module. Before a record is posted,
 * CheckDictionaryName trims the NAME field and refuses an empty name, or a name already used by
 * another record that is not deleted. Some editors add controls: contact types keep three flag
 * bits in FLAGS, and transfer reasons choose a type from a fixed in-memory list.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"

#include <QCompleter>
#include <QListWidget>
#include <QPushButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Returns a pointer to the given member of the data module instance, or null when there is none,
// so a dictionary built without a module gets no shared dataset.
TClientDataSet *Shared(TClientDataSet TParentDM::*member)
{
    TParentDM *dm = TParentDM::Instance();
    return dm ? &(dm->*member) : nullptr;
}

} // namespace

void CheckDictionaryName(TFBaseSingleExForm &, TClientDataSet &ds, const QString &keyField, QWidget *nameEdit,
                         const TNameRule &rule)
{
    // Only a record being inserted or edited is checked. In browse state nothing is validated.
    if (ds.State() != dsInsert && ds.State() != dsEdit)
        return;
    TField *name = ds.FieldByName(QStringLiteral("NAME"));
    const QString trimmed = name->AsString().trimmed();
    // Writes back only when trimming changed the text, so an unchanged name does not touch the
    // field again.
    if (trimmed != name->AsString())
        name->SetValue(trimmed);
    if (trimmed.isEmpty())
        RefuseWith(rule.EmptyMessage, nameEdit);
    const TField *del = ds.FindField(QStringLiteral("DELETED"));
    // A record marked deleted skips the duplicate test, so a soft-deleted entry may keep a name
    // that a live entry also uses.
    const bool deleted = del && !del->IsNull() && del->AsInteger() != 0;
    // Looks for another record with the same NAME, using keyField to tell it apart from the
    // current one.
    if (!deleted && FindDuplicate(ds, keyField, true, {QStringLiteral("NAME")}))
        RefuseWith(rule.DuplicateMessage, nameEdit);
}

TENameDictionaryForm::TENameDictionaryForm(const TDictionarySettings &settings, QWidget *parent)
    : TFBaseSingleExForm(parent), m_rule(settings.Messages)
{
    MasterCDS.SetProviderName(settings.Provider);
    KeyFieldName = settings.KeyField;
    ObjectType = settings.ObjectType;
    RightCode = settings.RightCode;
    // Deletion marks records rather than removing them. This is why every form below adds a
    // DELETED column and the name check looks at it.
    SoftDelete = true;
    FocusOnInsert = false;
    SharedDictionary = settings.Shared;
    NameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NAME"), MasterControlP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
}

void TENameDictionaryForm::MasterBeforePost()
{
    // Subclasses that add their own checks call this first, so a bad name is refused before
    // anything else is tested.
    CheckDictionaryName(*this, MasterCDS, KeyFieldName, NameDBTE, m_rule);
}

// ---------------------------------------------------------------- countries

QStringList TECountriesForm::CountryNames()
{
    static const char *const names[] = {
        "Australia", "Austria", "Azerbaijan", "Albania", "Algeria", "Angola", "Andorra", "Antigua and Barbuda",
        "Argentina", "Armenia", "Afghanistan", "Bahamas", "Bangladesh", "Barbados", "Bahrain", "Belarus", "Belize",
        "Belgium", "Benin", "Bulgaria", "Bolivia", "Bosnia and Herzegovina", "Botswana", "Brazil", "Brunei",
        "Burkina Faso", "Burundi", "Bhutan", "Vanuatu", "Vatican City", "United Kingdom", "Hungary", "Venezuela",
        "East Timor", "Vietnam", "Gabon", "Haiti", "Guyana", "Gambia", "Ghana", "Guatemala", "Guinea",
        "Guinea-Bissau", "Germany", "Honduras", "Grenada", "Greece", "Georgia", "Denmark", "Djibouti", "Dominica",
        "Dominican Republic", "Egypt", "Zambia", "Zimbabwe", "Israel", "India", "Indonesia", "Jordan", "Iraq", "Iran",
        "Ireland", "Iceland", "Spain", "Italy", "Yemen", "Cape Verde", "Kazakhstan", "Cambodia", "Cameroon", "Canada",
        "Qatar", "Kenya", "Cyprus", "Kyrgyzstan", "Kiribati", "China", "Colombia", "Comoros", "Congo",
        "Democratic Republic of the Congo", "North Korea", "South Korea", "Costa Rica", "Ivory Coast", "Cuba",
        "Kuwait", "Laos", "Latvia", "Lesotho", "Liberia", "Lebanon", "Libya", "Lithuania", "Liechtenstein",
        "Luxembourg", "Mauritius", "Mauritania", "Madagascar", "Malawi", "Malaysia", "Mali", "Maldives", "Malta",
        "Morocco", "Marshall Islands", "Mexico", "Mozambique", "Moldova", "Monaco", "Mongolia", "Montenegro",
        "Myanmar", "Namibia", "Nauru", "Nepal", "Niger", "Nigeria", "Netherlands", "Nicaragua", "New Zealand",
        "Norway", "United Arab Emirates", "Oman", "Pakistan", "Palau", "Panama", "Papua New Guinea", "Paraguay",
        "Peru", "Poland", "Portugal", "Russia", "Rwanda", "Romania", "El Salvador", "Samoa", "San Marino",
        "Sao Tome and Principe", "Saudi Arabia", "North Macedonia", "Seychelles", "Senegal",
        "Saint Vincent and the Grenadines", "Saint Kitts and Nevis", "Saint Lucia", "Serbia", "Singapore", "Syria",
        "Slovakia", "Slovenia", "United States", "Solomon Islands", "Somalia", "Sudan", "Suriname", "Sierra Leone",
        "Tajikistan", "Thailand", "Tanzania", "Togo", "Tonga", "Trinidad and Tobago", "Tuvalu", "Tunisia",
        "Turkmenistan", "Turkey", "Uganda", "Uzbekistan", "Ukraine", "Uruguay", "Micronesia", "Fiji", "Philippines",
        "Finland", "France", "Croatia", "Central African Republic", "Chad", "Czech Republic", "Chile", "Switzerland",
        "Sweden", "Sri Lanka", "Ecuador", "Equatorial Guinea", "Eritrea", "Eswatini", "Estonia", "Ethiopia",
        "South Africa", "South Sudan", "Jamaica", "Japan"};
    QStringList out;
    // The names are translated on every call, so the completer offers them in the current
    // language.
    for (const char *n : names)
        out << TranslateText(n);
    return out;
}

TECountriesForm::TECountriesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("CountriesDSP"), QStringLiteral("COUNTRY_ID"), 1,
                            QStringLiteral("CARD_SYSTEM_0006"),
                            {Tr("Name of the page was not defined!"), Tr("There is the following country in the list!")},
                            Shared(&TParentDM::CountriesCDS)},
                           parent)
{
    setObjectName(QStringLiteral("ECountriesForm"));
    setWindowTitle(Tr("Countries"));
    auto *completer = new QCompleter(CountryNames(), NameDBTE);
    // The completer only suggests names. NAME still accepts any text, and CheckDictionaryName is
    // the only rule applied to it.
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    NameDBTE->setCompleter(completer);
    AddEditor(Tr("Name:"), NameDBTE);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
}

// ---------------------------------------------------------------- address types

TEAddressTypesForm::TEAddressTypesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("AddressTypesDSP"), QStringLiteral("ADDRESS_TYPE_ID"), 2,
                            QStringLiteral("CARD_SYSTEM_0008"),
                            {Tr("Name of the address type was not defined!"),
                             Tr("There is the following address type in the list!")},
                            Shared(&TParentDM::AddressTypesCDS)},
                           parent)
{
    setObjectName(QStringLiteral("EAddressTypesForm"));
    setWindowTitle(Tr("Address types"));
    AddEditor(Tr("Name:"), NameDBTE);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
}

// ---------------------------------------------------------------- contact types

TEContactTypesForm::TEContactTypesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("ContactTypesDSP"), QStringLiteral("CONTACT_TYPE_ID"), 3,
                            QStringLiteral("CARD_SYSTEM_0010"),
                            {Tr("Contact type was not defined!"), Tr("There is such contakt type in the list!")},
                            Shared(&TParentDM::ContactTypesCDS)},
                           parent)
{
    setObjectName(QStringLiteral("EContactTypesForm"));
    setWindowTitle(Tr("Contact types"));
    AddEditor(Tr("Name:"), NameDBTE);
    EmailCB = new QCheckBox(Tr("E-mail"), MasterControlP);
    EmailCB->setObjectName(QStringLiteral("EmailCB"));
    PhoneCB = new QCheckBox(Tr("telephone"), MasterControlP);
    PhoneCB->setObjectName(QStringLiteral("PhoneCB"));
    MailingCB = new QCheckBox(Tr("allow mailing"), MasterControlP);
    MailingCB->setObjectName(QStringLiteral("MailingCB"));
    // Inserting before the layout's last item keeps that item last, and the three boxes follow
    // each other in order.
    const int at = ControlLayout()->count() - 1;
    ControlLayout()->insertWidget(at, EmailCB);
    ControlLayout()->insertWidget(at + 1, PhoneCB);
    ControlLayout()->insertWidget(at + 2, MailingCB);
    // Each box maps to its bit of FLAGS: e-mail 1, telephone 2, mailing 4.
    connect(EmailCB, &QCheckBox::toggled, this, [this](bool on) { Guard([=, this] { FlagClicked(1, on); }); });
    connect(PhoneCB, &QCheckBox::toggled, this, [this](bool on) { Guard([=, this] { FlagClicked(2, on); }); });
    connect(MailingCB, &QCheckBox::toggled, this, [this](bool on) { Guard([=, this] { FlagClicked(4, on); }); });
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
}

void TEContactTypesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TENameDictionaryForm::RecordStateChanged(hasRecord, isDeleted);
    // m_updating stops the setChecked calls below from reaching FlagClicked and writing FLAGS
    // back. The EmailCB test returns when this is called before the constructor has made the
    // boxes.
    if (m_updating || !EmailCB)
        return;
    m_updating = true;
    const TField *f = MasterCDS.FindField(QStringLiteral("FLAGS"));
    // With no current record, a missing FLAGS field or a null value, all three boxes are cleared.
    const int flags = hasRecord && f && !f->IsNull() ? f->AsInteger() : 0;
    EmailCB->setChecked(flags & 1);
    PhoneCB->setChecked(flags & 2);
    MailingCB->setChecked(flags & 4);
    // The boxes are enabled only for a current, not deleted record that the operator may modify.
    const bool editable = hasRecord && CanModify() && !isDeleted;
    for (QCheckBox *b : {EmailCB, PhoneCB, MailingCB})
        b->setEnabled(editable);
    m_updating = false;
}

void TEContactTypesForm::FlagClicked(int bit, bool on)
{
    // Ignores toggles that come from RecordStateChanged or from the unchecking below, and any
    // toggle when the operator may not modify.
    if (m_updating || !CanModify())
        return;
    m_updating = true;
    try {
        // Puts the record into edit mode only from browse. An insert or edit already in progress
        // is kept.
        if (MasterCDS.State() == dsBrowse)
            MasterCDS.Edit();
        TField *f = MasterCDS.FieldByName(QStringLiteral("FLAGS"));
        int flags = f->IsNull() ? 0 : f->AsInteger();
        flags = on ? (flags | bit) : (flags & ~bit);
        // A contact type is e-mail or telephone, never both.
        if (on && bit == 1) {
            // For example, flags 1 with telephone switched on gives 1|2 = 3, and clearing bit 1
            // leaves 2. The e-mail box is then unchecked while m_updating holds, so its toggle
            // does not write again.
            flags &= ~2;
            PhoneCB->setChecked(false);
        } else if (on && bit == 2) {
            flags &= ~1;
            EmailCB->setChecked(false);
        }
        f->SetValue(flags);
    } catch (...) {
        // Resets the guard before rethrowing, so a failed write does not leave every later toggle
        // ignored.
        m_updating = false;
        throw;
    }
    m_updating = false;
}

// ---------------------------------------------------------------- funds transferring reasons

TETransferReasonsForm::TETransferReasonsForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("TransferReasonsDSP"), QStringLiteral("TRANSFER_REASON_ID"), 4,
                            QStringLiteral("CARD_SYSTEM_0014"),
                            {Tr("Funds transferring reason was not defined!"),
                             Tr("There is the following reason in the list!")},
                            nullptr},
                           parent)
{
    setObjectName(QStringLiteral("ETransferReasonsForm"));
    setWindowTitle(Tr("Funds transferring reasons"));
    // Reason types live only in this in-memory dataset, with integer ID and text Name, and are not
    // loaded from the server.
    ReasonTypesCDS.FieldDefs() = {TFieldDef{QStringLiteral("ID"), ftInteger, 0, false, false, false, {}, {}},
                                  TFieldDef{QStringLiteral("Name"), ftString, 100, false, false, false, {}, {}}};
    ReasonTypesCDS.CreateDataSet();
    ReasonTypesCDS.AppendRecord({1, Tr("Manual operations")});
    ReasonTypesCDS.AppendRecord({2, Tr("Automated operations")});
    // Merges the two appended rows into the dataset's base data before it is made read-only.
    ReasonTypesCDS.MergeChangeLog();
    ReasonTypesCDS.SetReadOnly(true);
    AddEditor(Tr("Name:"), NameDBTE);
    ReasonTypeLCB = new TDBLookupCombo(&MasterCDS, QStringLiteral("REASON_TYPE"), MasterControlP);
    AddEditor(Tr("Type"), ReasonTypeLCB);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("REASON_TYPE"), Tr("Type"), true, false, &ReasonTypesCDS, QStringLiteral("ID"),
              QStringLiteral("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
    // The combo is filled only after CreateForm, from the same in-memory rows the grid's
    // REASON_TYPE column looks up.
    ReasonTypeLCB->FillFrom(ReasonTypesCDS, QStringLiteral("ID"), QStringLiteral("Name"));
}

void TETransferReasonsForm::MasterBeforePost()
{
    TENameDictionaryForm::MasterBeforePost();
    // A null REASON_TYPE is refused after the name check, with focus sent to the type combo.
    if (MasterCDS.FieldByName(QStringLiteral("REASON_TYPE"))->IsNull())
        RefuseWith(Tr("Reason type of the funds transferring was not defined!"), ReasonTypeLCB);
}

// ---------------------------------------------------------------- relationship and document types

TERelativeTypesForm::TERelativeTypesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("RelativeTypesDSP"), QStringLiteral("RELATIVE_TYPE_ID"), 29,
                            QStringLiteral("CARD_SYSTEM_0063"),
                            {Tr("Name of the relationship type was not defined!"),
                             Tr("There is the following relationship type in the list!")},
                            Shared(&TParentDM::RelativeTypesCDS)},
                           parent)
{
    setObjectName(QStringLiteral("ERelativeTypesForm"));
    setWindowTitle(Tr("Relationship types"));
    AddEditor(Tr("Name:"), NameDBTE);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
}

TEDocumentTypesForm::TEDocumentTypesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("DocumentTypesDSP"), QStringLiteral("DOCUMENT_TYPE_ID"), 31,
                            QStringLiteral("CARD_SYSTEM_0059"),
                            {Tr("Name of the document type was not defined!"),
                             Tr("There is the following document type in the list!")},
                            Shared(&TParentDM::DocumentTypesCDS)},
                           parent)
{
    setObjectName(QStringLiteral("EDocumentTypesForm"));
    setWindowTitle(Tr("Document types"));
    AddEditor(Tr("Name:"), NameDBTE);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    CreateForm();
}

// ---------------------------------------------------------------- non-payer types

TEUnpayTypesForm::TEUnpayTypesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("UnpayTypesDSP"), QStringLiteral("UNPAY_TYPE_ID"), 40,
                            QStringLiteral("CARD_SYSTEM_0095"),
                            {Tr("Вы не указали название неплательщика!"),
                             Tr("Такой неплательщик уже присутствует в списке!")},
                            Shared(&TParentDM::UnpayTypesCDS)},
                           parent)
{
    setObjectName(QStringLiteral("EUnpayTypesForm"));
    setWindowTitle(Tr("Non-payer types"));
    AddEditor(Tr("Name:"), NameDBTE);
    // The last argument makes the external code a 64-bit whole number, and an empty editor stores
    // null.
    ExternalIdDBTE = new TDBEdit(&MasterCDS, QStringLiteral("EXTERNAL_ID"), MasterControlP, true);
    ExternalIdDBTE->setObjectName(QStringLiteral("ExternalIdDBTE"));
    AddEditor(Tr("External code:"), ExternalIdDBTE);
    AddColumn(QStringLiteral("EXTERNAL_ID"), Tr("External code"));
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    // Index 1 is the NAME column, because EXTERNAL_ID was added first at index 0.
    SortColumnIndex = 1;
    CreateForm();
}
