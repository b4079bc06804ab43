/*
 * Edits software classifiers, with their links to account types as nested detail rows. Links have
 * two directions, charging (LINK_TYPE 2) and charging-off (1), and the detail grid shows one
 * direction at a time. The constructor opens a read-only account-type list and reads a separate
 * right for editing the code. It adds buttons that put a random code into the current classifier,
 * and radio buttons that call SetLinkType. It also installs the detail filter and the new-row
 * defaults. Before a post, a classifier needs a trimmed non-empty name and a unique code. A link
 * needs an account type and must not repeat its type within its direction.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

TEClientsForm::TEClientsForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("EClientsForm"));
    setWindowTitle(Tr("Software classifier"));
    MasterCDS.SetProviderName(QStringLiteral("ClientsDSP"));
    KeyFieldName = QStringLiteral("CLIENT_ID");
    ObjectType = 21;
    RightCode = QStringLiteral("CARD_SYSTEM_0039");
    SoftDelete = true;
    AutoFitLastColumn = true;
    SortColumnIndex = 1;
    DetailObjectType = 22;
    DetailKeyFieldName = QStringLiteral("ACCOUNT_TYPE_ID");
    NestedFieldName = QStringLiteral("CLIENTACCOUNTTYPESQ");
    TParentDM *dm = TParentDM::Instance();
    if (dm) {
        AccountTypesCDS.SetRemoteServer(&dm->Broker());
        AccountTypesCDS.SetProviderName(QStringLiteral("AccountTypesListDSP"));
        AccountTypesCDS.SetReadOnly(true);
        AccountTypesCDS.Open();
        // Whether the code may be edited depends on this separate right, applied in
        // ApplyReadOnlyState.
        m_mayEditCode = dm->CheckRight(RunState().CurrentUserID, QStringLiteral("CARD_SYSTEM_0055"));
    }
    NameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NAME"), MasterDataP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    AddMasterEditor(Tr("Name:"), NameDBTE);
    ClientTypeDBTE = new TDBEdit(&MasterCDS, QStringLiteral("CLIENT_TYPE"), MasterDataP);
    AddMasterEditor(Tr("Type:"), ClientTypeDBTE);
    QualifierDBTE = new TDBEdit(&MasterCDS, QStringLiteral("QUALIFIER"), MasterDataP);
    QualifierDBTE->setObjectName(QStringLiteral("QualifierDBTE"));
    AddMasterEditor(Tr("Code:"), QualifierDBTE);
    auto *codes = new QWidget(MasterDataP);
    auto *cl = new QHBoxLayout(codes);
    cl->setContentsMargins(0, 0, 0, 0);
    DecCodeBTN = new QPushButton(Tr("Digital code (dec)"), codes);
    HexCodeBTN = new QPushButton(Tr("Digital code (hex)"), codes);
    AlphaCodeBTN = new QPushButton(Tr("Alphanumeric code"), codes);
    for (QPushButton *b : {DecCodeBTN, HexCodeBTN, AlphaCodeBTN}) {
        b->setAutoDefault(false);
        cl->addWidget(b);
    }
    MasterDataP->layout()->addWidget(codes);
    connect(DecCodeBTN, &QPushButton::clicked, this, [this] { Guard([this] { PutCode(ckDecimal); }); });
    connect(HexCodeBTN, &QPushButton::clicked, this, [this] { Guard([this] { PutCode(ckHex); }); });
    connect(AlphaCodeBTN, &QPushButton::clicked, this, [this] { Guard([this] { PutCode(ckAlphanumeric); }); });

    DetailsPC->setTabText(0, Tr("Account types"));
    auto *direction = new QWidget(DetailsPC->widget(0));
    auto *dl = new QHBoxLayout(direction);
    dl->setContentsMargins(0, 0, 0, 0);
    ChargingRB = new QRadioButton(Tr("Charging"), direction);
    ChargingOffRB = new QRadioButton(Tr("Charging-off"), direction);
    // Charging is the direction checked when the form opens.
    ChargingRB->setChecked(true);
    dl->addWidget(ChargingRB);
    dl->addWidget(ChargingOffRB);
    dl->addStretch(1);
    AccountTypeLCB = new TDBLookupCombo(&DetailCDS, QStringLiteral("ACCOUNT_TYPE_ID"), direction);
    dl->addWidget(AccountTypeLCB);
    // The direction row is placed above the content of the first detail tab; this cast relies on
    // that page having a vertical layout.
    static_cast<QVBoxLayout *>(DetailsPC->widget(0)->layout())->insertWidget(0, direction);
    connect(ChargingRB, &QRadioButton::clicked, this, [this] { SetLinkType(2); });
    connect(ChargingOffRB, &QRadioButton::clicked, this, [this] { SetLinkType(1); });

    AddColumn(QStringLiteral("QUALIFIER"), Tr("Code"));
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    TModelColumn type;
    type.FieldName = QStringLiteral("ACCOUNT_TYPE_ID");
    type.Title = Tr("Account type");
    type.LookupDataSet = &AccountTypesCDS;
    type.LookupKeyField = QStringLiteral("ACCOUNT_TYPE_ID");
    type.LookupResultField = QStringLiteral("NAME");
    DetailModel->AddColumn(type);
    AddDetailColumn(QStringLiteral("BLOCKED"), Tr("Locking"));
    AddDetailColumn(QStringLiteral("PRIORITY"), Tr("Priority"));
    AddDetailColumn(QStringLiteral("VALUE_K"), QString(), false);
    // The links of the chosen direction only; an empty direction is charging.
    DetailCDS.SetOnFilterRecord([this](TClientDataSet &ds) {
        const TField *f = ds.FindField(QStringLiteral("LINK_TYPE"));
        // A missing or null LINK_TYPE counts as 2, so links without a direction appear under
        // charging.
        const int type = !f || f->IsNull() ? 2 : f->AsInteger();
        return type == m_linkType;
    });
    // A new link takes the direction on show, so it stays visible under the filter, and starts
    // unblocked.
    DetailCDS.OnNewRecord = [this](TClientDataSet &ds) {
        ds.FieldByName(QStringLiteral("LINK_TYPE"))->SetValue(m_linkType);
        ds.FieldByName(QStringLiteral("BLOCKED"))->SetValue(0);
    };
    CreateDualForm();
    RestoreDetailRecordA->setVisible(false);
    if (AccountTypesCDS.Active())
        AccountTypeLCB->FillFrom(AccountTypesCDS, QStringLiteral("ACCOUNT_TYPE_ID"), QStringLiteral("NAME"));
    ApplyReadOnlyState();
}

TEClientsForm::~TEClientsForm()
{
    // The handler captures this form, so it is cleared before the form's members are destroyed.
    DetailCDS.OnNewRecord = nullptr;
    AccountTypesCDS.Close();
}

void TEClientsForm::ApplyReadOnlyState()
{
    TFBaseDualExForm::ApplyReadOnlyState();
    // Returns early while the code editor does not yet exist; this applies to any call made before
    // the constructor creates it.
    if (!QualifierDBTE)
        return;
    // The code is the classifier's identity towards the server: its own right.
    const bool codeEditable = m_mayEditCode && !IsReadOnly();
    QualifierDBTE->setReadOnly(!codeEditable);
    // The field is locked as well as the editor, so the code cannot change through other controls
    // bound to it either.
    if (TField *f = MasterCDS.FindField(QStringLiteral("QUALIFIER")))
        f->SetReadOnly(!codeEditable);
    for (QPushButton *b : {DecCodeBTN, HexCodeBTN, AlphaCodeBTN})
        b->setEnabled(codeEditable);
}

bool TEClientsForm::SetLinkType(int type)
{
    // Choosing the direction already shown succeeds without any change.
    if (type == m_linkType)
        return true;
    // Switching during an edit would let the filter hide the row being edited. The click has
    // already moved the radio buttons, so they are set back to the kept direction.
    if (DetailCDS.Active() && (DetailCDS.State() == dsEdit || DetailCDS.State() == dsInsert)) {
        ShowMessageBox(Tr("It is necessary to save changes in the account types"), mbOK, miError);
        ChargingRB->setChecked(m_linkType == 2);
        ChargingOffRB->setChecked(m_linkType == 1);
        return false;
    }
    m_linkType = type;
    ChargingRB->setChecked(type == 2);
    ChargingOffRB->setChecked(type == 1);
    // Turning the filter off and on makes the dataset apply it again with the new m_linkType.
    DetailCDS.SetFiltered(false);
    DetailCDS.SetFiltered(true);
    UpdateDetailState();
    return true;
}

QString TEClientsForm::GenerateCode(TCodeKind kind)
{
    // The operating system's cryptographic source: codes identify clients to the server.
    QRandomGenerator *random = QRandomGenerator::system();
    QString code;
    if (kind == ckAlphanumeric) {
        // Builds 20 characters. Each picks digit, capital or small letter with equal chance, then
        // a character uniformly within that class.
        for (int i = 0; i < 20; ++i) {
            switch (random->bounded(3)) {
            case 0:
                code += QChar(u'0' + random->bounded(10));
                break;
            case 1:
                code += QChar(u'A' + random->bounded(26));
                break;
            default:
                code += QChar(u'a' + random->bounded(26));
                break;
            }
        }
        return code;
    }
    for (int i = 0; i < 3; ++i) {
        // bounded(175497517) gives 0 to 175497516, so n runs from 1234567890 to 1410065406: always
        // ten decimal digits, and eight hex digits after padding.
        const quint32 n = 1234567890u + random->bounded(175497517u);
        code += kind == ckHex ? QStringLiteral("%1").arg(n, 8, 16, QLatin1Char('0')).toUpper() : QString::number(n);
    }
    // Three numbers give 30 decimal or 24 hex characters, and both are cut to the first 20.
    return code.left(20);
}

void TEClientsForm::PutCode(TCodeKind kind)
{
    // Without the right to modify, or while the code editor is read-only, the buttons put nothing.
    if (!CanModify() || QualifierDBTE->isReadOnly())
        return;
    // In browse mode an empty list has no row to take the code, so nothing happens; otherwise the
    // current row is put into edit.
    if (MasterCDS.State() == dsBrowse) {
        if (MasterCDS.RecordCount() == 0)
            return;
        MasterCDS.Edit();
    }
    TField *f = MasterCDS.FieldByName(QStringLiteral("QUALIFIER"));
    // The field is unlocked only to write the generated code, then locked again according to the
    // code right.
    f->SetReadOnly(false);
    f->SetValue(GenerateCode(kind));
    f->SetReadOnly(!m_mayEditCode);
}

void TEClientsForm::MasterBeforePost()
{
    // Only a classifier being inserted or edited is checked.
    if (MasterCDS.State() != dsInsert && MasterCDS.State() != dsEdit)
        return;
    TField *name = MasterCDS.FieldByName(QStringLiteral("NAME"));
    const QString trimmed = name->AsString().trimmed();
    if (trimmed != name->AsString())
        name->SetValue(trimmed);
    if (trimmed.isEmpty())
        RefuseWith(Tr("Classifier names were not defined!"), NameDBTE);
    // Codes are unique among all classifiers, those marked deleted too.
    if (!MasterCDS.FieldByName(QStringLiteral("QUALIFIER"))->AsString().isEmpty() &&
        FindDuplicate(MasterCDS, KeyFieldName, false, {QStringLiteral("QUALIFIER")}))
        RefuseWith(Tr("Classifier with the following code already exists in the list!"), QualifierDBTE);
}

void TEClientsForm::DetailBeforePost()
{
    if (DetailCDS.State() != dsInsert && DetailCDS.State() != dsEdit)
        return;
    if (DetailCDS.FieldByName(QStringLiteral("ACCOUNT_TYPE_ID"))->IsNull())
        RefuseWith(Tr("Type account was not defined!"), AccountTypeLCB);
    TField *link = DetailCDS.FieldByName(QStringLiteral("LINK_TYPE"));
    // A link without a direction is stored as charging.
    if (link->IsNull())
        link->SetValue(2);
    TField *client = DetailCDS.FieldByName(QStringLiteral("CLIENT_ID"));
    // A new link takes the key of the current classifier when it has no owner yet.
    if (client->IsNull())
        client->SetValue(MasterCDS.FieldByName(KeyFieldName)->Value());
    // The pair of account type and direction is compared, so the same type may be linked once for
    // charging and once for charging-off.
    if (FindDuplicate(DetailCDS, QString(), false, {QStringLiteral("ACCOUNT_TYPE_ID"), QStringLiteral("LINK_TYPE")}))
        RefuseWith(Tr("Classifier already has the following account type in the list!"), AccountTypeLCB);
}
