/*
 * Edits account types as a master list with two detail pages: the type's levels (nested
 * ACCOUNTLEVELSQ) and its software classifier links (nested ACCOUNTLINKCLIENTQ), of which only one
 * direction is shown at a time. The constructor wires the provider, opens the scheme and
 * classifier lookup lists on the data module's broker, and builds the editors, grid columns and
 * lookup delegates. RecordStateChanged copies the current record into the combo boxes and labels
 * that are not bound to fields, then ApplyClassRule enables level editing only for classes that
 * have levels. Class, mechanism, link and detail state changes all rerun that rule. The
 * before-post hooks derive the transaction codes and refuse incomplete or duplicate rows, and
 * AfterSave drops the cached in-use answer and reloads the shared levels.
 */
#include "EAccountTypesUnit.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

const QString kName = QStringLiteral("NAME");
const QString kClass = QStringLiteral("ACCOUNT_CLASS");
const QString kMechanism = QStringLiteral("LEVEL_CHANGE_CONDITION");
const QString kClient = QStringLiteral("CLIENT_ID");
const QString kLinkType = QStringLiteral("LINK_TYPE");

// Reads a field as a 64-bit integer and gives 0 for a missing field or a null value, so callers
// can compare it without null checks.
qint64 IntOf(const TField *f)
{
    return f && !f->IsNull() ? f->AsLargeInt() : 0;
}

} // namespace

TEAccountTypesForm::TEAccountTypesForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("EAccountTypesForm"));
    setWindowTitle(Tr("Account types"));
    resize(1180, 720);
    MasterCDS.SetProviderName(QStringLiteral("AccountTypesDSP"));
    KeyFieldName = QStringLiteral("ACCOUNT_TYPE_ID");
    ObjectType = 12;
    RightCode = QStringLiteral("CARD_SYSTEM_0024");
    SoftDelete = true;
    AutoFitLastColumn = true;
    DetailSoftDelete = true;
    DetailAutoFitLastColumn = true;
    DetailObjectType = 13;
    DetailKeyFieldName = QStringLiteral("ACCOUNT_LEVEL_ID");
    NestedFieldName = QStringLiteral("ACCOUNTLEVELSQ");
    DetailKeysFromServer = true;

    // These IDs feed both ClassCB and the Class grid column; ClassHasLevels relies on them, giving
    // levels to 1, 2, 6 and 99 only.
    FillChoiceList(ClassesCDS, {{1, Tr("Bonus")},
                                {2, Tr("Discount")},
                                {3, Tr("Debet")},
                                {4, Tr("Credit")},
                                {5, Tr("Spent funds")},
                                {6, Tr("Subscription ")},
                                {99, Tr("User")}});
    // Range type 0 means no accumulation period; DetailBeforePost requires a RANGE_VALUE of at
    // least 1 for any other type.
    FillChoiceList(RangeTypesCDS,
                   {{0, Tr("< No >")}, {1, Tr("Day")}, {2, Tr("Week")}, {3, Tr("Month")}, {4, Tr("Year")}});
    TParentDM *dm = TParentDM::Instance();
    if (dm) {
        // Both lists are read-only lookups for the level schemes and the classifier links, and the
        // destructor closes them; without a data module they stay closed and SharedDictionary
        // stays unset.
        for (auto [ds, provider] :
             {std::pair{&SchemesCDS, "SchemesListDSP"}, std::pair{&ClientsCDS, "ClientsListDSP"}}) {
            ds->SetRemoteServer(&dm->Broker());
            ds->SetProviderName(QLatin1String(provider));
            ds->SetReadOnly(true);
            ds->Open();
        }
        SharedDictionary = &dm->AccountTypesCDS;
    }

    // The type's own editors.
    auto *fields = new QWidget(MasterDataP);
    auto *grid = new QGridLayout(fields);
    grid->setContentsMargins(0, 0, 0, 0);
    NumberL = new QLabel(fields);
    NumberL->setObjectName(QStringLiteral("NumberL"));
    QFont bold = NumberL->font();
    bold.setBold(true);
    NumberL->setFont(bold);
    grid->addWidget(new QLabel(Tr("Number:"), fields), 0, 0);
    grid->addWidget(NumberL, 0, 1);
    NameDBTE = new TDBEdit(&MasterCDS, kName, fields);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    grid->addWidget(new QLabel(Tr("Name:"), fields), 1, 0);
    grid->addWidget(NameDBTE, 1, 1, 1, 3);
    ClassCB = new QComboBox(fields);
    ClassCB->setObjectName(QStringLiteral("ClassCB"));
    // Each item carries its class ID as data, so findData in RecordStateChanged and itemData in
    // the activated handler translate between the combo box and ACCOUNT_CLASS.
    for (ClassesCDS.First(); !ClassesCDS.Eof(); ClassesCDS.Next())
        ClassCB->addItem(ClassesCDS.FieldByName(QStringLiteral("Name"))->AsString(),
                         ClassesCDS.FieldByName(QStringLiteral("ID"))->AsInteger());
    grid->addWidget(new QLabel(Tr("Class:"), fields), 2, 0);
    grid->addWidget(ClassCB, 2, 1);
    ActiveDBCB = new TDBCheckBox(Tr("Active"), &MasterCDS, QStringLiteral("IS_ACTIVE"), fields);
    ActiveDBCB->setObjectName(QStringLiteral("ActiveDBCB"));
    grid->addWidget(ActiveDBCB, 2, 2);
    MechanismL = new QLabel(Tr("Transferring mechanism:"), fields);
    MechanismCB = new QComboBox(fields);
    MechanismCB->setObjectName(QStringLiteral("MechanismCB"));
    MechanismCB->addItems({Tr("Table"), Tr("Script")});
    grid->addWidget(MechanismL, 3, 0);
    grid->addWidget(MechanismCB, 3, 1);
    // Levels change by their table only: the choice stays off the form.
    MechanismL->hide();
    MechanismCB->hide();
    ScriptFileL = new QLabel(Tr("Script file:"), fields);
    ScriptFileDBTE = new TDBEdit(&MasterCDS, QStringLiteral("SCRIPT_FILENAME"), fields);
    grid->addWidget(ScriptFileL, 4, 0);
    grid->addWidget(ScriptFileDBTE, 4, 1, 1, 3);
    DateFromDBTE = new TDBEdit(&MasterCDS, QStringLiteral("SUBSCRIBE_DATE_FROM"), fields);
    DateToDBTE = new TDBEdit(&MasterCDS, QStringLiteral("SUBSCRIBE_DATE_TO"), fields);
    grid->addWidget(new QLabel(Tr("Subscription from:"), fields), 5, 0);
    grid->addWidget(DateFromDBTE, 5, 1);
    grid->addWidget(new QLabel(Tr("till:"), fields), 5, 2);
    grid->addWidget(DateToDBTE, 5, 3);
    ChargingE = new QLineEdit(fields);
    ChargingE->setObjectName(QStringLiteral("ChargingE"));
    ChargingOffE = new QLineEdit(fields);
    ChargingOffE->setObjectName(QStringLiteral("ChargingOffE"));
    // Read-only because MasterBeforePost derives both codes from the key on every post.
    for (QLineEdit *e : {ChargingE, ChargingOffE})
        e->setReadOnly(true);
    grid->addWidget(new QLabel(Tr("Transactions:"), fields), 6, 0);
    auto *codes = new QHBoxLayout;
    codes->addWidget(new QLabel(Tr("Charging:"), fields));
    codes->addWidget(ChargingE);
    codes->addWidget(new QLabel(Tr("Charging-off:"), fields));
    codes->addWidget(ChargingOffE);
    grid->addLayout(codes, 6, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    MasterDataP->layout()->addWidget(fields);
    // activated is emitted only when the operator picks an item, not by setCurrentIndex, so the
    // sync in RecordStateChanged does not write back into the record.
    connect(ClassCB, &QComboBox::activated, this,
            [this](int index) { Guard([this, index] { ChooseClass(ClassCB->itemData(index).toInt()); }); });
    connect(MechanismCB, &QComboBox::activated, this,
            [this](int index) { Guard([this, index] { ChooseMechanism(index); }); });

    AddColumn(kName, Tr("Name"));
    AddColumn(kClass, Tr("Class"), true, false, &ClassesCDS, QStringLiteral("ID"), QStringLiteral("Name"));
    // Active shows as a check column but cannot be toggled in the grid; it changes through
    // ActiveDBCB.
    TModelColumn active = GridCheckColumn(QStringLiteral("IS_ACTIVE"), Tr("Active"));
    active.Editable = false;
    MasterModel->AddColumn(active);
    AddColumn(QStringLiteral("DELETED"), QString(), false);

    // Levels.
    DetailsPC->setTabText(0, Tr("Levels"));
    TDetailPage &levels = DetailPage(0);
    // Threshold and writing-off account types are looked up in the shared account types; without a
    // data module this pointer is null.
    TClientDataSet *types = dm ? &dm->AccountTypesCDS : nullptr;
    AddPageColumn(levels, GridColumn(QStringLiteral("LEVEL_NO"), Tr("Level")));
    AddPageColumn(levels, GridColumn(kName, Tr("Name")));
    const int scheme = AddPageColumn(levels, GridLookupColumn(QStringLiteral("SCHEME_ID"), Tr("Scheme"), &SchemesCDS,
                                                          QStringLiteral("SCHEME_ID"), kName));
    AddPageColumn(levels, GridColumn(QStringLiteral("THRESHOLD"), Tr("Threshold")));
    const int thresholdType =
        AddPageColumn(levels, GridLookupColumn(QStringLiteral("THRESHOLD_ACCOUNT_TYPE_ID"), Tr("Threshold account type"),
                                           types, QStringLiteral("ACCOUNT_TYPE_ID"), kName));
    AddPageColumn(levels, GridColumn(QStringLiteral("AMOUNT"), Tr("Writing-off sum")));
    const int amountType =
        AddPageColumn(levels, GridLookupColumn(QStringLiteral("AMOUNT_ACCOUNT_TYPE_ID"), Tr("Writing-off account type"),
                                           types, QStringLiteral("ACCOUNT_TYPE_ID"), kName));
    const int rangeType =
        AddPageColumn(levels, GridLookupColumn(QStringLiteral("RANGE_TYPE"), Tr("Period type"), &RangeTypesCDS,
                                           QStringLiteral("ID"), QStringLiteral("Name")));
    AddPageColumn(levels, GridColumn(QStringLiteral("RANGE_VALUE"), Tr("Period")));
    AddPageColumn(levels, GridCheckColumn(QStringLiteral("BLOCKED"), Tr("Locking")));
    AddPageColumn(levels, GridColumn(QStringLiteral("DELETED"), QString(), false), false);
    auto *schemes = new TLookupDelegate(&SchemesCDS, QStringLiteral("SCHEME_ID"), kName, this);
    schemes->AddListColumn(QStringLiteral("RATE"), Tr("Basic rate"));
    schemes->AddListColumn(QStringLiteral("SCHEME_ID"), Tr("Internal code"));
    schemes->AddListColumn(QStringLiteral("EXTERNAL_ID"), Tr("External code"));
    DetailGrid->setItemDelegateForColumn(scheme, schemes);
    // Both account-type delegates allow an empty choice, so a level may have no threshold or
    // writing-off type.
    for (int column : {thresholdType, amountType}) {
        auto *d = new TLookupDelegate(types, QStringLiteral("ACCOUNT_TYPE_ID"), kName, this);
        d->SetAllowNone(true);
        DetailGrid->setItemDelegateForColumn(column, d);
    }
    DetailGrid->setItemDelegateForColumn(
        rangeType, new TLookupDelegate(&RangeTypesCDS, QStringLiteral("ID"), QStringLiteral("Name"), this));
    // New levels start with period type 0 (no period) and unlocked.
    DetailCDS.OnNewRecord = [](TClientDataSet &ds) {
        ds.FieldByName(QStringLiteral("RANGE_TYPE"))->SetValue(0);
        ds.FieldByName(QStringLiteral("BLOCKED"))->SetValue(0);
    };
    DeleteTransferA = new QAction(Tr("Delete transferring information"), this);
    DeleteTransferA->setObjectName(QStringLiteral("DeleteTransferA"));
    levels.Menu->addSeparator();
    levels.Menu->addAction(DeleteTransferA);
    connect(DeleteTransferA, &QAction::triggered, this, [this] { Guard([this] { DeleteTransferInformation(); }); });

    // Classifier links, shown by direction.
    LinksPage = &AddDetailPage(Tr("Software classifiers "));
    LinksPage->Page->setObjectName(QStringLiteral("ClassifiersPage"));
    LinksPage->NestedFieldName = QStringLiteral("ACCOUNTLINKCLIENTQ");
    LinksPage->ObjectType = 0; // rows are removed after the plain question
    ChargingRB = new QRadioButton(Tr("Charging"), LinksPage->Page);
    ChargingOffRB = new QRadioButton(Tr("Charging-off"), LinksPage->Page);
    ChargingRB->setChecked(true);
    LinksPage->ButtonsL->insertWidget(2, ChargingRB);
    LinksPage->ButtonsL->insertWidget(3, ChargingOffRB);
    // Charging is link type 2 and charging-off is 1, the same numbers the links filter and
    // SetLinkType use.
    connect(ChargingRB, &QRadioButton::clicked, this, [this] { SetLinkType(2); });
    connect(ChargingOffRB, &QRadioButton::clicked, this, [this] { SetLinkType(1); });
    const int client =
        AddPageColumn(*LinksPage, GridLookupColumn(kClient, Tr("Software classifier"), &ClientsCDS, kClient, kName));
    AddPageColumn(*LinksPage, GridColumn(QStringLiteral("PRIORITY"), Tr("Priority")));
    AddPageColumn(*LinksPage, GridColumn(QStringLiteral("VALUE_K"), Tr("Coefficient")), false);
    AddPageColumn(*LinksPage, GridCheckColumn(QStringLiteral("BLOCKED"), Tr("Locking")));
    LinksPage->Grid->setItemDelegateForColumn(client, new TLookupDelegate(&ClientsCDS, kClient, kName, this));
    // Shows only links of the chosen direction; a link whose LINK_TYPE is null counts as charging
    // (2).
    LinksPage->CDS->SetOnFilterRecord([this](TClientDataSet &ds) {
        const TField *f = ds.FindField(kLinkType);
        return (!f || f->IsNull() ? 2 : f->AsInteger()) == m_linkType;
    });
    // New links take the shown direction so the filter keeps them visible.
    LinksPage->CDS->OnNewRecord = [this](TClientDataSet &ds) {
        ds.FieldByName(kLinkType)->SetValue(m_linkType);
        ds.FieldByName(QStringLiteral("BLOCKED"))->SetValue(0);
    };
    LinksPage->BeforePost = [this] { LinkBeforePost(); };
    LinksPage->StateChanged = [this](bool, bool, bool) {
        // A link is found by its classifier: the classifier of a saved link stays.
        if (TField *f = LinksPage->CDS->FindField(kClient))
            f->SetReadOnly(LinksPage->CDS->UpdateStatus() != usInserted);
        ApplyClassRule();
    };

    CreateDualForm();
    LinksPage->RestoreA->setVisible(false);
    // Levels are listed by LEVEL_NO.
    DetailCDS.SetIndexFieldNames(QStringLiteral("LEVEL_NO"));
    // The levels and links want the room: the list of types stays narrow.
    SplitterP->setSizes({380, 800});
    MasterGrid->setColumnWidth(0, 200);
    for (QTableView *g : {DetailGrid, LinksPage->Grid})
        g->resizeColumnsToContents();
    // Brings the unbound editors and the class rule in line with the current record once every
    // widget exists.
    RecordStateChanged(MasterCDS.RecordCount() > 0, IsCurrentDeleted());
}

// Closes the two lookup lists that the constructor opened.
TEAccountTypesForm::~TEAccountTypesForm()
{
    SchemesCDS.Close();
    ClientsCDS.Close();
}

// Class padded to two digits and key to five, joined by a dot: class 2 and key 37 give "02.00037".
// A class or key that is not positive gives an empty number.
QString TEAccountTypesForm::AccountNumber(qint64 accountClass, qint64 key)
{
    if (accountClass <= 0 || key <= 0)
        return QString();
    return QStringLiteral("%1.%2").arg(accountClass, 2, 10, QLatin1Char('0')).arg(key, 5, 10, QLatin1Char('0'));
}

// Bonus, Discount, Subscription and User (1, 2, 6, 99) have levels; every other class gets no
// level editing.
bool TEAccountTypesForm::ClassHasLevels(int accountClass)
{
    return accountClass == 1 || accountClass == 2 || accountClass == 6 || accountClass == 99;
}

// Asks the server once per key and keeps the answer in m_used and m_usedKey; a record being
// inserted, or one without a positive key, is never in use.
bool TEAccountTypesForm::TypeInUse()
{
    const qint64 key = CurrentKey();
    if (key <= 0 || MasterCDS.State() == dsInsert)
        return false;
    if (key != m_usedKey) {
        TParentDM *dm = TParentDM::Instance();
        m_used = dm && dm->CS_Get_Account_Used(qint32(key));
        m_usedKey = key;
    }
    return m_used;
}

void TEAccountTypesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseDualExForm::RecordStateChanged(hasRecord, isDeleted);
    // m_updating stops re-entry while the combo boxes are being set, and a null ClassCB skips
    // calls made before the editors are built.
    if (m_updating || !ClassCB)
        return;
    m_updating = true;
    const qint64 accountClass = hasRecord ? IntOf(MasterCDS.FindField(kClass)) : 0;
    const qint64 mechanism = hasRecord ? IntOf(MasterCDS.FindField(kMechanism)) : 0;
    ClassCB->setCurrentIndex(ClassCB->findData(int(accountClass)));
    // Mechanism 1 or 2 maps to index 0 or 1 (2 shows "Script"); any other value clears the
    // selection with -1.
    MechanismCB->setCurrentIndex(mechanism >= 1 && mechanism <= 2 ? int(mechanism) - 1 : -1);
    NumberL->setText(hasRecord ? AccountNumber(accountClass, CurrentKey()) : QString());
    const TField *credit = MasterCDS.FindField(QStringLiteral("TRANSACTION_CREDIT_ID"));
    const TField *debit = MasterCDS.FindField(QStringLiteral("TRANSACTION_DEBIT_ID"));
    ChargingE->setText(hasRecord && credit ? credit->AsString() : QString());
    ChargingOffE->setText(hasRecord && debit ? debit->AsString() : QString());
    bool used = false;
    // If the in-use query fails the type is treated as used, so its class cannot be changed.
    try {
        used = hasRecord && TypeInUse();
    } catch (...) {
        used = true; // unknown: the class stays as it is
    }
    // The class is locked once the type is in use, for a deleted record, and without modify
    // rights.
    ClassCB->setEnabled(hasRecord && CanModify() && !isDeleted && !used);
    m_updating = false;
    ApplyClassRule();
}

void TEAccountTypesForm::DetailRecordStateChanged(bool, bool, bool)
{
    ApplyClassRule();
}

void TEAccountTypesForm::ApplyClassRule()
{
    if (!MechanismCB || !LinksPage)
        return;
    // Counts as having a record while inserting into an empty list as well as when rows exist.
    const bool hasRecord = MasterCDS.Active() && (MasterCDS.State() != dsBrowse || MasterCDS.RecordCount() > 0);
    const bool levels = hasRecord && ClassHasLevels(int(IntOf(MasterCDS.FindField(kClass))));
    const bool editable = hasRecord && CanModify() && !IsCurrentDeleted();
    MechanismL->setEnabled(levels);
    MechanismCB->setEnabled(levels && editable);
    // The script file editors are shown only for mechanism 2, and they are editable only for
    // classes with levels.
    const bool script = IntOf(MasterCDS.FindField(kMechanism)) == 2;
    ScriptFileL->setVisible(script);
    ScriptFileDBTE->setVisible(script);
    ScriptFileDBTE->setEnabled(levels);
    DetailGrid->setEnabled(levels);
    // Besides disabling the grid, the level actions are switched off so a class without levels
    // cannot gain rows.
    if (!levels)
        for (QAction *a : {AddDetailRecordA, DeleteDetailRecordA, RestoreDetailRecordA})
            a->setEnabled(false);
    // Clearing transfer data needs a saved level: rows present, not being inserted, with a
    // positive key, and on a live, writable detail row.
    const bool levelSaved = DetailCDS.Active() && DetailCDS.RecordCount() > 0 && DetailCDS.State() != dsInsert &&
                            DetailPage(0).CurrentKey() > 0;
    DeleteTransferA->setEnabled(levels && editable && levelSaved && !DetailCDS.ReadOnly() && IsLiveRecord(DetailCDS));
}

void TEAccountTypesForm::ChooseClass(int accountClass)
{
    // Ignores changes made during syncing or while the class is locked; in browse mode it starts
    // editing, and on an empty list it does nothing.
    if (m_updating || !CanModify() || !ClassCB->isEnabled())
        return;
    if (MasterCDS.State() == dsBrowse) {
        if (MasterCDS.RecordCount() == 0)
            return;
        MasterCDS.Edit();
    }
    MasterCDS.FieldByName(kClass)->SetValue(accountClass);
    // The number follows the new class at once, before saving.
    NumberL->setText(AccountNumber(accountClass, CurrentKey()));
    // Levels may have become available or unavailable, so the detail actions are refreshed before
    // the rule runs.
    UpdateDetailState();
    ApplyClassRule();
}

void TEAccountTypesForm::ChooseMechanism(int index)
{
    if (m_updating || !CanModify() || index < 0)
        return;
    if (MasterCDS.State() == dsBrowse) {
        if (MasterCDS.RecordCount() == 0)
            return;
        MasterCDS.Edit();
    }
    // Stores index + 1, the reverse of the mapping in RecordStateChanged.
    MasterCDS.FieldByName(kMechanism)->SetValue(index + 1);
    ApplyClassRule();
}

void TEAccountTypesForm::MasterAfterInsert()
{
    // Uses the server date when a data module exists, otherwise the local date.
    QDate today = QDate::currentDate();
    if (TParentDM *dm = TParentDM::Instance())
        today = dm->CS_Get_System_Date().date();
    // New types start active, with class 1 and mechanism 1 (table) and a subscription of twelve
    // months from that date.
    MasterCDS.FieldByName(QStringLiteral("IS_ACTIVE"))->SetValue(1);
    MasterCDS.FieldByName(kClass)->SetValue(1);
    MasterCDS.FieldByName(kMechanism)->SetValue(1);
    MasterCDS.FieldByName(QStringLiteral("SUBSCRIBE_DATE_FROM"))->SetValue(today);
    MasterCDS.FieldByName(QStringLiteral("SUBSCRIBE_DATE_TO"))->SetValue(today.addMonths(12));
}

void TEAccountTypesForm::MasterBeforePost()
{
    if (MasterCDS.State() != dsInsert && MasterCDS.State() != dsEdit)
        return;
    // Debit is key * 10 + 1 and credit is key * 10 + 2: key 37 gives 371 and 372. They are
    // recomputed on every post.
    const qint64 key = CurrentKey();
    MasterCDS.FieldByName(QStringLiteral("TRANSACTION_DEBIT_ID"))->SetValue(key * 10 + 1);
    MasterCDS.FieldByName(QStringLiteral("TRANSACTION_CREDIT_ID"))->SetValue(key * 10 + 2);
    if (TrimFieldValue(MasterCDS, kName).isEmpty())
        RefuseWith(Tr("Account type was not defined!"), NameDBTE);
}

void TEAccountTypesForm::DetailBeforePost()
{
    if (DetailCDS.State() != dsInsert && DetailCDS.State() != dsEdit)
        return;
    // Each failed check points the operator at the offending column of the levels page.
    const TDetailPage &levels = DetailPage(0);
    if (TrimFieldValue(DetailCDS, kName).isEmpty())
        RefuseOnPage(levels, kName, Tr("Level name was not mentioned!"));
    if (IntOf(DetailCDS.FieldByName(QStringLiteral("LEVEL_NO"))) <= 0)
        RefuseOnPage(levels, QStringLiteral("LEVEL_NO"), Tr("The level number was not defined!"));
    if (IntOf(DetailCDS.FieldByName(QStringLiteral("SCHEME_ID"))) <= 0)
        RefuseOnPage(levels, QStringLiteral("SCHEME_ID"), Tr("The level scheme was not defined!"));
    // Uniqueness of number, name and scheme is checked only for a live row.
    if (IsLiveRecord(DetailCDS)) {
        const struct
        {
            const char *Field, *Message;
        } unique[] = {{"LEVEL_NO", "There is a level with the following number!"},
                      {"NAME", "There is a level with the following name!"},
                      {"SCHEME_ID", "There is a level with the following scheme!"}};
        for (const auto &u : unique)
            if (FindDuplicate(DetailCDS, DetailKeyFieldName, true, {QLatin1String(u.Field)}))
                RefuseOnPage(levels, QLatin1String(u.Field), Tr(u.Message));
    }
    // Any period type other than 0 needs a period of at least 1: Month (3) with RANGE_VALUE 0 is
    // refused.
    if (IntOf(DetailCDS.FieldByName(QStringLiteral("RANGE_TYPE"))) > 0 &&
        IntOf(DetailCDS.FieldByName(QStringLiteral("RANGE_VALUE"))) < 1)
        RefuseOnPage(levels, QStringLiteral("RANGE_VALUE"), Tr("The accumulation period was not defined!"));
}

void TEAccountTypesForm::LinkBeforePost()
{
    TClientDataSet &links = *LinksPage->CDS;
    if (links.State() != dsInsert && links.State() != dsEdit)
        return;
    if (links.FieldByName(kClient)->IsNull())
        RefuseOnPage(*LinksPage, kClient, Tr("The classifier was not selected!"));
    // A link left without a direction takes the shown one before the duplicate check, so that
    // check compares it with the right rows.
    TField *type = links.FieldByName(kLinkType);
    if (type->IsNull())
        type->SetValue(m_linkType);
    // A classifier may appear once per direction, so the same classifier can be in both the
    // charging and the charging-off list.
    if (FindDuplicate(links, QString(), false, {kClient, kLinkType}))
        RefuseOnPage(*LinksPage, kClient, Tr("The account type alrady has the following classifier in the list!"));
}

bool TEAccountTypesForm::SetLinkType(int type)
{
    if (type == m_linkType)
        return true;
    // While a link is being edited the switch is refused, and the radio buttons go back to the old
    // direction.
    if (LinksPage->Editing()) {
        ChargingRB->setChecked(m_linkType == 2);
        ChargingOffRB->setChecked(m_linkType == 1);
        ShowMessageBox(Tr("It is necessary to accept changes in classifiers"), mbOK, miError);
        return false;
    }
    m_linkType = type;
    ChargingRB->setChecked(type == 2);
    ChargingOffRB->setChecked(type == 1);
    // Turning the filter off and on again reapplies the filter function with the new m_linkType.
    LinksPage->CDS->SetFiltered(false);
    LinksPage->CDS->SetFiltered(true);
    UpdateDetailState();
    return true;
}

void TEAccountTypesForm::DeleteTransferInformation()
{
    // Relies on the enabled state that ApplyClassRule sets, so a trigger on a disabled action does
    // nothing.
    if (!DeleteTransferA->isEnabled())
        return;
    if (ShowMessageBox(Tr("Delete information on the transfer to the other level?"), mbYesNo, miQuestion, 2) != mrYes)
        return;
    if (DetailCDS.State() == dsBrowse)
        DetailCDS.Edit();
    // Threshold and writing-off fields are cleared together and posted at once, so the level's
    // transfer data is removed as a whole and DetailBeforePost still checks the row.
    for (const char *field : {"THRESHOLD", "THRESHOLD_ACCOUNT_TYPE_ID", "AMOUNT", "AMOUNT_ACCOUNT_TYPE_ID"})
        DetailCDS.FieldByName(QLatin1String(field))->Clear();
    DetailCDS.Post();
}

void TEAccountTypesForm::AfterSave()
{
    // Forces TypeInUse to ask the server again, since the save may have changed whether the type
    // is used.
    m_usedKey = -1;
    // The shared types are reloaded by the base; the levels go with them.
    if (TParentDM *dm = TParentDM::Instance())
        dm->RefreshDictionary(dm->AccountLevelsCDS);
}
