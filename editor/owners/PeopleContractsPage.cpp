/*
 * Two classes serve the owner profile's contracts tab. TDContractParamsForm lists the owner's live
 * addresses, contacts, unblocked documents, cards with STATUS 1 and unblocked relatives in
 * checkable tabs, checked where the contract already links them, and Apply turns the choices into
 * link rows and into the lists of a THolderData. TPeopleContractsPage builds the toolbar and grids
 * over the frame's ContractsCDS and ContractPeoplesCDS, enables actions from rights and the
 * current contract's state, and hooks ContractsCDS so every post is checked and completed.
 * Printing saves if modified, then shows a sealed contract's stored document, or runs the dialog,
 * the type's template, PrepareContract and a preview or Seal.
 */
#include "PeopleContractsPage.h"

#include "DBControls.h"
#include "BaseFrame.h"
#include "DataSetModel.h"
#include "F_BaseSingleExUnit.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "ReportPreview.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

QString Str(const char *text) { return TranslateText(text); }

// The post is refused; the message has been shown already.
[[noreturn]] void AbortPost() { throw EDataSetError(QString()); }

// Invalid and null variants are treated alike, so a field missing from a row reads as null.
bool IsNull(const QVariant &v) { return !v.isValid() || v.isNull(); }

// Keys as decimal text: 42 gives "42", and null gives an empty string.
QString KeyText(const QVariant &v) { return IsNull(v) ? QString() : QString::number(v.toLongLong()); }

// The name of a dictionary row, or empty.
QString Name(TClientDataSet &dictionary, const char *keyField, const QVariant &key, const char *nameField = "NAME")
{
    // An inactive dictionary, a null key or a failed lookup all give an empty name, so filling a
    // list never stops on a dictionary.
    if (IsNull(key) || !dictionary.Active())
        return QString();
    try {
        return dictionary.Lookup(QString::fromLatin1(keyField), key, QString::fromLatin1(nameField)).toString();
    } catch (const std::exception &) {
        return QString();
    }
}

TModelColumn Column(const QString &field, const QString &title, bool editable = false)
{
    TModelColumn c;
    c.FieldName = field;
    c.Title = title;
    c.Editable = editable;
    return c;
}

// Grids with one selectable row at a time, no row numbers, 20-pixel rows and a stretched last
// column.
QTableView *NewGrid(QWidget *parent)
{
    auto *grid = new QTableView(parent);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->verticalHeader()->setDefaultSectionSize(20);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

// The value of a field in row r of a list's view.
QVariant At(TClientDataSet &ds, int r, const char *field)
{
    // A field the list lacks reads as an invalid QVariant, whose toInt is 0, so a list without
    // DELETED counts every row as live.
    const int i = ds.FieldIndex(QString::fromLatin1(field));
    return i < 0 ? QVariant() : ds.ViewValue(r, i);
}

// Day, month and four-digit year separated by dots; empty for null.
QString Date(const QVariant &v) { return IsNull(v) ? QString() : v.toDate().toString(QStringLiteral("dd.MM.yyyy")); }

} // namespace

// ------------------------------------------------------------------ the parameters dialog

TDContractParamsForm::TDContractParamsForm(TFr_PeopleInfoFrame &frame, bool readOnly, QWidget *parent)
    : QDialog(parent), m_frame(frame)
{
    setObjectName(QStringLiteral("DContractParamsForm"));
    setWindowTitle(Str("Contract setting"));
    auto *layout = new QVBoxLayout(this);
    Pages = new QTabWidget(this);
    layout->addWidget(Pages, 1);
    // Each tab gets a leading Choice column for the check box, plus read-only cells whose headers
    // follow in the order AddRow fills them.
    auto grid = [&](const char *title, const QStringList &columns) {
        auto *g = new QTableWidget(0, columns.size() + 1, Pages);
        g->setHorizontalHeaderLabels(QStringList{Str("Choice")} + columns);
        g->setSelectionBehavior(QAbstractItemView::SelectRows);
        g->setEditTriggers(QAbstractItemView::NoEditTriggers);
        g->verticalHeader()->hide();
        g->horizontalHeader()->setStretchLastSection(true);
        Pages->addTab(g, Str(title));
        return g;
    };
    AddressesG =
        grid("Addresses", {Str("Address type"), Str("Country"), Str("ZIP"), Str("Region"), Str("City"), Str("Street"),
                           Str("House"), Str("Building"), Str("Apartment"), Str("Additionally")});
    ContactsG = grid("Contacts", {Str("Contact Type"), Str("Contact"), Str("Note")});
    DocumentsG =
        grid("Documents", {Str("Document type"), Str("Series"), Str("Number"), Str("Issued by"), Str("Issued")});
    CardsG = grid("Cards",
                  {Str("Card"), Str("Status"), Str("Issued"), Str("Expires"), Str("Customer ID"), Str("Full name")});
    CustomersG = grid("Customers", {Str("Type of relationship"), Str("Trustee"), Str("Customer ID"), Str("Full name"),
                                    Str("Date of birth")});
    // Each page ties a grid to its link dataset in the frame, the key field a link row carries,
    // and the list name Apply stores its checked rows under; the order matches the tabs.
    m_pages = {{AddressesG, &frame.ContractAddressesCDS, QStringLiteral("ADDRESS_ID"), QStringLiteral("Addresses")},
               {ContactsG, &frame.ContractContactsCDS, QStringLiteral("CONTACT_ID"), QStringLiteral("Contacts")},
               {DocumentsG, &frame.ContractDocumentsCDS, QStringLiteral("DOCUMENT_ID"), QStringLiteral("Documents")},
               {CardsG, &frame.ContractCardsCDS, QStringLiteral("CARD_CODE"), QStringLiteral("Cards")},
               {CustomersG, &frame.ContractPeoplesCDS, QStringLiteral("LINK_ID"), QStringLiteral("Peoples")}};
    // Fill runs first because the loop below walks the rows it adds; AddRow always sets column 0,
    // so item(r, 0) exists.
    Fill();
    // In View mode the choices only show.
    for (const TPage &p : std::as_const(m_pages))
        for (int r = 0; r < p.Grid->rowCount(); ++r)
            if (readOnly)
                p.Grid->item(r, 0)->setFlags(p.Grid->item(r, 0)->flags() & ~Qt::ItemIsUserCheckable);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(900, 480);
}

bool TDContractParamsForm::Linked(TClientDataSet &links, const QString &keyField, const QVariant &key, bool *anyLinks)
{
    // Scans the view rows of a link list, skipping rows marked deleted or belonging to another
    // owner; the result turns true when a row's key matches. anyLinks is set to true on the first
    // row that counts, whatever its key, and never set back, so callers start it at false. An
    // inactive list returns false and leaves anyLinks untouched.
    if (!links.Active())
        return false;
    const qint64 owner = m_frame.PeopleID();
    bool found = false;
    for (int r = 0; r < links.ViewCount(); ++r) {
        if (At(links, r, "DELETED").toInt() != 0 || At(links, r, "PEOPLE_ID").toLongLong() != owner)
            continue;
        if (anyLinks)
            *anyLinks = true;
        if (links.ViewValue(r, links.FieldIndex(keyField)).toLongLong() == key.toLongLong())
            found = true;
    }
    return found;
}

QString TDContractParamsForm::ListName(TClientDataSet &list, bool &read, const char *provider, const char *param,
                                       const QVariant &paramValue, const char *keyField, const QVariant &id)
{
    TParentDM *dm = TParentDM::Instance();
    // The owner's cities and streets come with any list of his; read once.
    if (!read && dm) {
        // read is set before the attempt, so a failed open is not retried for every row; the error
        // only goes to the log.
        read = true;
        try {
            list.SetRemoteServer(&dm->Broker());
            list.SetProviderName(QString::fromLatin1(provider));
            list.FetchParams();
            if (TParam *p = list.FindParam(QStringLiteral("People_ID")))
                p->Value = QString::number(m_frame.PeopleID());
            if (TParam *p = list.FindParam(QString::fromLatin1(param)))
                p->Value = paramValue;
            list.Open();
        } catch (const std::exception &e) {
            qWarning("%s: %s", provider, e.what());
        }
    }
    // A key with no name, or a list that could not open, shows the key itself: city 17 shows as
    // 17.
    const QString name = Name(list, keyField, id);
    return name.isEmpty() ? KeyText(id) : name;
}

QString TDContractParamsForm::CityName(const QVariant &id)
{
    // CityName and StreetName each keep their own dataset and read flag in the form, so each list
    // is opened at most once per dialog.
    return ListName(m_cities, m_citiesRead, "CitiesListDSP", "Country_ID", -1, "CITY_ID", id);
}

QString TDContractParamsForm::StreetName(const QVariant &id)
{
    return ListName(m_streets, m_streetsRead, "StreetsListDSP", "City_ID", QString(), "STREET_ID", id);
}

void TDContractParamsForm::AddRow(QTableWidget *grid, const QVariant &key, bool checked, const QStringList &cells,
                                  const QVariantMap &item)
{
    // Column 0 holds the check box, with the row's key in UserRole and the whole item map in
    // UserRole + 1; Apply reads both back. The visible cells fill columns 1 onward.
    const int row = grid->rowCount();
    grid->insertRow(row);
    auto *choice = new QTableWidgetItem;
    choice->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    choice->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    choice->setData(Qt::UserRole, key);
    choice->setData(Qt::UserRole + 1, item);
    grid->setItem(row, 0, choice);
    for (int c = 0; c < cells.size(); ++c)
        grid->setItem(row, c + 1, new QTableWidgetItem(cells[c]));
}

void TDContractParamsForm::Fill()
{
    TParentDM *dm = TParentDM::Instance();
    // Without the data module every tab stays empty.
    if (!dm)
        return;
    TFr_PeopleInfoFrame &f = m_frame;
    // The rule shared by all five lists: a row is live while DELETED reads 0.
    auto live = [](TClientDataSet &ds, int r) { return At(ds, r, "DELETED").toInt() == 0; };

    TClientDataSet &a = f.AddressesCDS;
    for (int r = 0; a.Active() && r < a.ViewCount(); ++r) {
        if (!live(a, r))
            continue;
        // City and street names are looked up only for non-null ids, so those lists open only when
        // an address needs them.
        const QVariant key = At(a, r, "ADDRESS_ID");
        QVariantMap item = {{"AddressID", KeyText(key)},
                            {"AddressTypeID", At(a, r, "ADDRESS_TYPE")},
                            {"AddressType", Name(dm->AddressTypesCDS, "ADDRESS_TYPE_ID", At(a, r, "ADDRESS_TYPE"))},
                            {"CountryID", At(a, r, "COUNTRY")},
                            {"Country", Name(dm->CountriesCDS, "COUNTRY_ID", At(a, r, "COUNTRY"))},
                            {"ZIP", At(a, r, "ZIP").toString()},
                            {"RegionCode", At(a, r, "REGCODE").toString()},
                            {"Region", At(a, r, "REGION").toString()},
                            {"City", IsNull(At(a, r, "CITY")) ? QString() : CityName(At(a, r, "CITY"))},
                            {"Street", IsNull(At(a, r, "STREET")) ? QString() : StreetName(At(a, r, "STREET"))},
                            {"House", At(a, r, "HOUSE").toString()},
                            {"Building", At(a, r, "BUILDING").toString()},
                            {"Appartaments", At(a, r, "APPARTAMENTS").toString()},
                            {"Extended", At(a, r, "EXTENDED").toString()}};
        // Addresses are checked only where the contract already has a live link for this owner and
        // key.
        AddRow(AddressesG, key, Linked(f.ContractAddressesCDS, QStringLiteral("ADDRESS_ID"), key),
               {item["AddressType"].toString(), item["Country"].toString(), item["ZIP"].toString(),
                item["Region"].toString(), item["City"].toString(), item["Street"].toString(), item["House"].toString(),
                item["Building"].toString(), item["Appartaments"].toString(), item["Extended"].toString()},
               item);
    }

    // Without any contact links every contact is offered checked; the same for documents.
    bool anyContacts = false, anyDocuments = false;
    // These calls pass a null key only to learn whether any live contact or document link exists.
    Linked(f.ContractContactsCDS, QStringLiteral("CONTACT_ID"), QVariant(), &anyContacts);
    Linked(f.ContractDocumentsCDS, QStringLiteral("DOCUMENT_ID"), QVariant(), &anyDocuments);
    TClientDataSet &c = f.ContactsCDS;
    for (int r = 0; c.Active() && r < c.ViewCount(); ++r) {
        // Contacts with a blank value are not offered.
        if (!live(c, r) || At(c, r, "CONTACT_VALUE").toString().trimmed().isEmpty())
            continue;
        const QVariant key = At(c, r, "CONTACT_ID");
        QVariantMap item = {{"ContactID", KeyText(key)},
                            {"ContactTypeID", At(c, r, "CONTACT_TYPE")},
                            {"ContactType", Name(dm->ContactTypesCDS, "CONTACT_TYPE_ID", At(c, r, "CONTACT_TYPE"))},
                            {"Contact", At(c, r, "CONTACT_VALUE").toString()},
                            {"Remarks", At(c, r, "CONTACT_NOTES").toString()}};
        // With no contact links at all, every offered contact starts checked.
        AddRow(ContactsG, key, !anyContacts || Linked(f.ContractContactsCDS, QStringLiteral("CONTACT_ID"), key),
               {item["ContactType"].toString(), item["Contact"].toString(), item["Remarks"].toString()}, item);
    }

    TClientDataSet &d = f.DocumentsCDS;
    for (int r = 0; d.Active() && r < d.ViewCount(); ++r) {
        // Blocked documents are not offered.
        if (!live(d, r) || At(d, r, "BLOCKED").toInt() != 0)
            continue;
        const QVariant key = At(d, r, "DOCUMENT_ID");
        QVariantMap item = {{"DocumentID", KeyText(key)},
                            {"DocumentTypeID", At(d, r, "DOCUMENT_TYPE")},
                            {"DocumentType", Name(dm->DocumentTypesCDS, "DOCUMENT_TYPE_ID", At(d, r, "DOCUMENT_TYPE"))},
                            {"Series", At(d, r, "SERIES").toString()},
                            {"Number", At(d, r, "DOC_NUMBER").toString()},
                            {"Produced", At(d, r, "PRODUCED").toString()},
                            {"Offered", At(d, r, "OFFERED")}};
        AddRow(DocumentsG, key, !anyDocuments || Linked(f.ContractDocumentsCDS, QStringLiteral("DOCUMENT_ID"), key),
               {item["DocumentType"].toString(), item["Series"].toString(), item["Number"].toString(),
                item["Produced"].toString(), Date(item["Offered"])},
               item);
    }

    TClientDataSet &k = f.CardsCDS;
    for (int r = 0; k.Active() && r < k.ViewCount(); ++r) {
        // Only cards whose STATUS is 1 are offered.
        if (!live(k, r) || At(k, r, "STATUS").toInt() != 1)
            continue;
        const QVariant key = At(k, r, "CARD_CODE");
        QVariantMap item = {{"CardCode", KeyText(key)},
                            {"Status", Name(dm->CardStatusCDS, "ID", At(k, r, "STATUS"))},
                            {"Offered", At(k, r, "OFFERED")},
                            {"Expired", At(k, r, "EXP_DATE")},
                            {"Owner_ID", KeyText(At(k, r, "OWNER_ID"))},
                            {"Owner_Login", At(k, r, "LOGIN").toString()},
                            {"Owner_LName", At(k, r, "L_NAME").toString()},
                            {"Owner_FName", At(k, r, "F_NAME").toString()},
                            {"Owner_MName", At(k, r, "M_NAME").toString()},
                            {"Owner_FullName", At(k, r, "FULL_NAME").toString()},
                            {"Owner_Birthday", At(k, r, "BIRTHDAY")}};
        AddRow(CardsG, key, Linked(f.ContractCardsCDS, QStringLiteral("CARD_CODE"), key),
               {item["CardCode"].toString(), item["Status"].toString(), Date(item["Offered"]), Date(item["Expired"]),
                item["Owner_Login"].toString(), item["Owner_FullName"].toString()},
               item);
    }

    TClientDataSet &p = f.RelativesCDS;
    for (int r = 0; p.Active() && r < p.ViewCount(); ++r) {
        if (!live(p, r) || At(p, r, "BLOCKED").toInt() != 0)
            continue;
        // The relative's LINK_ID is both the row key and the item's "PeopleID" text.
        const QVariant key = At(p, r, "LINK_ID");
        QVariantMap item = {{"PeopleID", KeyText(key)},
                            {"RelativeTypeID", At(p, r, "RELATIVE_TYPE")},
                            {"RelativeType", Name(dm->RelativeTypesCDS, "RELATIVE_TYPE_ID", At(p, r, "RELATIVE_TYPE"))},
                            {"Trusted", At(p, r, "TRUSTED").toInt()},
                            {"Login", At(p, r, "LOGIN").toString()},
                            {"LName", At(p, r, "L_NAME").toString()},
                            {"FName", At(p, r, "F_NAME").toString()},
                            {"MName", At(p, r, "M_NAME").toString()},
                            {"FullName", At(p, r, "FULL_NAME").toString()},
                            {"Birthday", At(p, r, "BIRTHDAY")}};
        AddRow(CustomersG, key, Linked(f.ContractPeoplesCDS, QStringLiteral("LINK_ID"), key),
               {item["RelativeType"].toString(), item["Trusted"].toInt() ? Str("Yes") : QString(),
                item["Login"].toString(), item["FullName"].toString(), Date(item["Birthday"])},
               item);
    }
    // Columns are sized once all rows are in.
    for (const TPage &pg : std::as_const(m_pages))
        pg.Grid->resizeColumnsToContents();
}

bool TDContractParamsForm::Apply(THolderData &data)
{
    // For each page, the checked rows' item maps become the list named by the page, whatever
    // happens to the links. Link rows are written only when the link list is active and not
    // read-only. Returns true when any link row was changed.
    TParentDM *dm = TParentDM::Instance();
    const qint64 owner = m_frame.PeopleID();
    bool changed = false;
    QDateTime now;
    // The server time is fetched at most once per Apply, and only when a link row is written;
    // without the data module it stays an invalid QDateTime.
    auto stamp = [&] {
        if (!now.isValid() && dm)
            now = dm->CS_Get_System_Date();
        return now;
    };
    for (const TPage &page : std::as_const(m_pages)) {
        TClientDataSet &links = *page.Links;
        QList<TReportRow> rows;
        for (int r = 0; r < page.Grid->rowCount(); ++r) {
            const QTableWidgetItem *choice = page.Grid->item(r, 0);
            const bool checked = choice->checkState() == Qt::Checked;
            const QVariant key = choice->data(Qt::UserRole);
            if (checked) {
                TReportRow row;
                row.Values = choice->data(Qt::UserRole + 1).toMap();
                rows << row;
            }
            if (!links.Active() || links.ReadOnly())
                continue;
            // Deleted links count: a link comes back rather than twice.
            TClientDataSet all;
            // The clone with the filter off also sees rows marked deleted, so a link unchecked
            // earlier is found and revived instead of being appended twice. The first row matching
            // the owner and key decides.
            all.CloneCursor(&links, false, false);
            all.SetFiltered(false);
            bool found = false, foundLive = false;
            for (all.First(); !all.Eof(); all.Next())
                if (all.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong() == owner
                    && all.FieldValue(page.LinkKey).toLongLong() == key.toLongLong()) {
                    found = true;
                    foundLive = all.FieldValue(QStringLiteral("DELETED")).toInt() == 0;
                    break;
                }
            // A checked row whose link is marked deleted gets DELETED 0, and an unchecked row with
            // a live link gets DELETED 1; matching states are left alone.
            if (found && checked != foundLive) {
                all.Edit();
                all.FieldByName(QStringLiteral("DELETED"))->SetValue(checked ? 0 : 1);
                all.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(stamp());
                all.Post();
                changed = true;
            } else if (!found && checked) {
                links.Append();
                // CONTRACT_ID comes from the current ContractsCDS row, so Apply must run while the
                // contract being printed is current.
                links.FieldByName(QStringLiteral("CONTRACT_ID"))
                    ->SetValue(m_frame.ContractsCDS.FieldValue(QStringLiteral("CONTRACT_ID")));
                links.FieldByName(QStringLiteral("PEOPLE_ID"))->SetValue(owner);
                links.FieldByName(page.LinkKey)->SetValue(key);
                links.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
                links.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(stamp());
                links.Post();
                changed = true;
            }
        }
        // The list is replaced even when nothing is checked, so the report then gets an empty
        // list.
        data.Holder.Lists[page.ListName] = rows;
    }
    return changed;
}

// ------------------------------------------------------------------ the page

TPeopleContractsPage::TPeopleContractsPage(TFr_PeopleInfoFrame &frame) : QObject(&frame), m_frame(frame)
{
    // Page has no parent; this object deletes it in the destructor.
    Page = new QWidget;
    Page->setObjectName(QStringLiteral("ContractsPage"));
    auto *layout = new QVBoxLayout(Page);
    auto *bar = new QToolBar(Page);
    auto add = [&](const char *text, std::function<void()> f) {
        QAction *a = bar->addAction(Str(text));
        // Every command runs through Guard, so RunPageCommand wraps it and the actions are
        // refreshed afterwards.
        connect(a, &QAction::triggered, this, [this, f] { Guard(f); });
        return a;
    };
    AddA = add("Add", [this] { Add(); });
    DeleteA = add("Delete", [this] { SetDeleted(true); });
    RestoreA = add("Restore", [this] { SetDeleted(false); });
    bar->addSeparator();
    LockA = add("Lock", [this] { SetBlocked(true); });
    UnlockA = add("Unlock", [this] { SetBlocked(false); });
    bar->addSeparator();
    SealA = add("Seal for signature", [this] { Print(pmSeal); });
    DraftA = add("Draft printing", [this] { Print(pmDraft); });
    ViewA = add("View", [this] { Print(pmShow); });
    bar->addSeparator();
    ShowDeletedA = bar->addAction(Str("Show deleted records"));
    ShowDeletedA->setCheckable(true);
    // The action only tells the frame; the frame's ShowDeletedChanged signal then reapplies the
    // filter through ApplyShowDeleted.
    connect(ShowDeletedA, &QAction::triggered, this,
            [this](bool on) { Guard([this, on] { m_frame.SetShowDeleted(on); }); });
    connect(&m_frame, &TFr_PeopleInfoFrame::ShowDeletedChanged, this, [this] { ApplyShowDeleted(); });
    layout->addWidget(bar);

    auto *period = new QHBoxLayout;
    DayEnabledCB = new QCheckBox(Str("Display the last"), Page);
    DayCountSE = new QSpinBox(Page);
    DayCountSE->setRange(0, 365);
    period->addWidget(DayEnabledCB);
    period->addWidget(DayCountSE);
    period->addWidget(new QLabel(Str("Days"), Page));
    period->addStretch(1);
    layout->addLayout(period);
    // Either control passes both values to the frame, so the flag and the day count always travel
    // together.
    auto periodChanged = [this] {
        Guard([this] { m_frame.SetContractDays(DayEnabledCB->isChecked(), DayCountSE->value()); });
    };
    connect(DayEnabledCB, &QCheckBox::toggled, this, periodChanged);
    connect(DayCountSE, &QSpinBox::valueChanged, this, periodChanged);

    auto *split = new QSplitter(Qt::Vertical, Page);
    ContractsGrid = NewGrid(split);
    ContractsGrid->setObjectName(QStringLiteral("ContractsGrid"));
    TParentDM *dm = TParentDM::Instance();
    m_contractsModel = new TDataSetModel(&m_frame.ContractsCDS, ContractsGrid);
    // The type column is editable and takes its names from ContractTypesCDS only when the data
    // module exists.
    TModelColumn type = Column("CONTRACT_TYPE", Str("contract type"), true);
    if (dm) {
        type.LookupDataSet = &dm->ContractTypesCDS;
        type.LookupKeyField = QStringLiteral("CONTRACT_TYPE_ID");
        type.LookupResultField = QStringLiteral("NAME");
    }
    TModelColumn blocked = Column("BLOCKED", Str("Locked"));
    blocked.CheckBox = true;
    m_contractsModel->SetColumns({Column("NAME", Str("Name"), true), type, Column("OFFERED", Str("Start"), true),
                                  Column("EXP_DATE", Str("End"), true), Column("SIGNATURE", Str("Signature")), blocked,
                                  Column("LOGIN", Str("Owner")), Column("FULL_NAME", Str("Full name")),
                                  Column("REMARKS", Str("Note"), true)});
    // Deleted contracts in bold red, as the other lists of the profile.
    m_contractsModel->SetRoleHook([this](int row, int, int role) -> QVariant {
        // Rows not marked deleted get the default look; row is the model row, read from the view
        // through At.
        TClientDataSet &c = m_frame.ContractsCDS;
        if (At(c, row, "DELETED").toInt() == 0)
            return QVariant();
        if (role == Qt::ForegroundRole)
            return QColor(Qt::red);
        if (role == Qt::FontRole) {
            QFont font;
            font.setBold(true);
            return font;
        }
        return QVariant();
    });
    m_contractsModel->AttachView(ContractsGrid);
    // Column 1 is the type column, second in SetColumns; the delegate edits it through the same
    // dictionary.
    if (dm)
        ContractsGrid->setItemDelegateForColumn(1, new TLookupDelegate(&dm->ContractTypesCDS,
                                                                       QStringLiteral("CONTRACT_TYPE_ID"),
                                                                       QStringLiteral("NAME"), ContractsGrid));
    PeoplesGrid = NewGrid(split);
    PeoplesGrid->setObjectName(QStringLiteral("ContractPeoplesGrid"));
    // The linked people are only shown here, never edited.
    PeoplesGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_peoplesModel = new TDataSetModel(&m_frame.ContractPeoplesCDS, PeoplesGrid);
    m_peoplesModel->SetColumns({Column("LOGIN", Str("Customer ID")), Column("L_NAME", Str("Surname")),
                                Column("F_NAME", Str("Name ")), Column("M_NAME", Str("Patronymic")),
                                Column("BIRTHDAY", Str("Date of birth"))});
    m_peoplesModel->AttachView(PeoplesGrid);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);

    TClientDataSet &c = m_frame.ContractsCDS;
    c.BeforePost = [this](TClientDataSet &ds) { ContractBeforePost(ds); };
    // The DELETED value at the start of an edit is kept for ContractBeforePost, which refuses
    // posts that leave a deleted contract deleted.
    c.BeforeEdit = [this](TClientDataSet &ds) { m_deletedAtEdit = ds.FieldValue(QStringLiteral("DELETED")); };
    // A new row has no earlier state, so the stored value is cleared.
    c.BeforeInsert = [this](TClientDataSet &) { m_deletedAtEdit = QVariant(); };
    // New contracts start not deleted, unblocked, and starting and ending today.
    c.OnNewRecord = [](TClientDataSet &ds) {
        ds.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
        ds.FieldByName(QStringLiteral("BLOCKED"))->SetValue(0);
        ds.FieldByName(QStringLiteral("OFFERED"))->SetValue(QDate::currentDate());
        ds.FieldByName(QStringLiteral("EXP_DATE"))->SetValue(QDate::currentDate());
    };
    // Actions are refreshed on row moves, layout and state changes of the contracts, and any
    // change of the frame's modified state.
    connect(&c, &TClientDataSet::CurrentChanged, this, [this] { UpdateActions(); });
    connect(&c, &TClientDataSet::LayoutChanged, this, [this] { UpdateActions(); });
    connect(&c, &TClientDataSet::StateChanged, this, [this] { UpdateActions(); });
    connect(&m_frame, &TFr_BaseFrame::ModifiedStateChanged, this, [this] { UpdateActions(); });
}

TPeopleContractsPage::~TPeopleContractsPage()
{
    delete Page; // its grids read the frame's datasets
    TClientDataSet &c = m_frame.ContractsCDS;
    // The hooks capture this page; clearing them keeps later posts on the frame's dataset from
    // calling into a destroyed object.
    c.BeforePost = c.BeforeEdit = c.BeforeInsert = c.OnNewRecord = nullptr;
}

// Rights are checked by number through RunState.
bool TPeopleContractsPage::Has(int right) const { return RunState().Right(TRunState::RightKey(right)); }

bool TPeopleContractsPage::View() const { return m_frame.Mode() == pmView; }

bool TPeopleContractsPage::OwnerSaved() const
{
    // True only for an owner already stored: the master is active, the profile is not new, no
    // insert is pending and PEOPLE_ID is positive.
    TClientDataSet &m = const_cast<TFr_PeopleInfoFrame &>(m_frame).MasterCDS();
    return m.Active() && m_frame.Mode() != pmNew && m.State() != dsInsert
           && m.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong() > 0;
}

bool TPeopleContractsPage::Live() const
{
    // A contract appended but not yet posted has no CONTRACT_ID, since BeforePost assigns it, so
    // it does not count as live.
    TClientDataSet &c = m_frame.ContractsCDS;
    return c.Active() && !c.IsEmpty() && !IsNull(c.FieldValue(QStringLiteral("CONTRACT_ID")));
}

bool TPeopleContractsPage::Sealed() const
{
    TClientDataSet &c = m_frame.ContractsCDS;
    // Either a signature time or a stored document marks the contract sealed.
    return Live()
           && (!IsNull(c.FieldValue(QStringLiteral("SIGNATURE"))) || !IsNull(c.FieldValue(QStringLiteral("DOC_BODY"))));
}

bool TPeopleContractsPage::Foreign() const
{
    TClientDataSet &c = m_frame.ContractsCDS;
    // True when the current contract's PEOPLE_ID differs from this profile's owner.
    return Live() && c.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong() != m_frame.PeopleID();
}

void TPeopleContractsPage::ProfileOpened()
{
    // Signals are blocked so loading the frame's values does not send them back through
    // SetContractDays.
    DayEnabledCB->blockSignals(true);
    DayCountSE->blockSignals(true);
    DayEnabledCB->setChecked(m_frame.ContractDaysEnabled());
    DayCountSE->setValue(m_frame.ContractDayCount());
    DayEnabledCB->blockSignals(false);
    DayCountSE->blockSignals(false);
    ApplyShowDeleted();
    ContractsGrid->resizeColumnsToContents();
    UpdateActions();
}

void TPeopleContractsPage::ApplyShowDeleted()
{
    TClientDataSet &c = m_frame.ContractsCDS;
    // The action follows the frame even while the contracts are closed.
    ShowDeletedA->setChecked(m_frame.ShowDeleted());
    if (!c.Active())
        return;
    // The filter text is set every time; only whether it applies changes.
    c.SetFilter(QStringLiteral("DELETED = 0"));
    c.SetFiltered(!m_frame.ShowDeleted());
    UpdateActions();
}

void TPeopleContractsPage::UpdateActions()
{
    TClientDataSet &c = m_frame.ContractsCDS;
    // Changes need a stored owner and a mode other than View; ViewA needs only the stored owner.
    const bool saved = OwnerSaved(), edit = saved && !View(), live = Live();
    const bool deleted = live && c.FieldValue(QStringLiteral("DELETED")).toInt() != 0;
    const bool blocked = live && c.FieldValue(QStringLiteral("BLOCKED")).toInt() != 0;
    const bool sealed = Sealed(), foreign = Foreign(), r73 = Has(73);
    const bool hasId = live && c.FieldValue(QStringLiteral("CONTRACT_ID")).toLongLong() > 0;
    AddA->setEnabled(edit && Has(72) && r73);
    // Deleting refuses sealed contracts but restoring does not; sealing and drafting need a
    // CONTRACT_ID above 0, and drafting refuses sealed contracts. Every action on the current
    // contract except ViewA refuses other owners' contracts.
    DeleteA->setEnabled(edit && live && !deleted && r73 && !sealed && !foreign);
    RestoreA->setEnabled(edit && live && deleted && r73 && !foreign);
    LockA->setEnabled(edit && live && !deleted && r73 && !foreign && !blocked);
    UnlockA->setEnabled(edit && live && !deleted && r73 && !foreign && blocked);
    SealA->setEnabled(edit && live && !deleted && r73 && Has(75) && !blocked && hasId && !foreign);
    DraftA->setEnabled(edit && live && !deleted && r73 && Has(74) && !sealed && hasId && !foreign);
    ViewA->setEnabled(saved && live && r73 && hasId);
    // Show-deleted and the period controls are enabled only while neither the master nor the frame
    // holds unsaved changes.
    ShowDeletedA->setEnabled(m_frame.MasterCDS().Active() && m_frame.MasterCDS().ChangeCount() == 0
                             && !m_frame.Modified());
    DayEnabledCB->setEnabled(ShowDeletedA->isEnabled());
    DayCountSE->setEnabled(ShowDeletedA->isEnabled());
    // Only unsealed contracts of this owner are edited in the grid.
    const bool editable = !c.ReadOnly() && (!live || (!sealed && !foreign && !deleted));
    // When no contract is live, as on an empty list or an unposted new row, the grid stays
    // editable so the new row can be typed in.
    ContractsGrid->setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                                  | QAbstractItemView::AnyKeyPressed
                                            : QAbstractItemView::NoEditTriggers);
}

void TPeopleContractsPage::Guard(const std::function<void()> &command)
{
    // Every toolbar command and period change goes through here, so the actions match the data
    // after each one.
    RunPageCommand(command);
    UpdateActions();
}

void TPeopleContractsPage::Add()
{
    // Each command checks its own action again, so a call made while the action is disabled does
    // nothing.
    if (!AddA->isEnabled())
        return;
    TClientDataSet &c = m_frame.ContractsCDS;
    c.CheckBrowseMode();
    c.Append();
}

void TPeopleContractsPage::SetDeleted(bool deleted)
{
    if (!(deleted ? DeleteA : RestoreA)->isEnabled())
        return;
    // Only a Yes answer goes on.
    if (ShowMessageBox(deleted ? Str("Delete the agreement?") : Str("Restore entry?"), mbYesNo, miQuestion, 2) != mrYes)
        return;
    TClientDataSet &c = m_frame.ContractsCDS;
    c.CheckBrowseMode();
    c.Edit();
    // The post goes through ContractBeforePost: deleting (0 to 1) and restoring (1 to 0) both
    // pass, but any other edit of a deleted contract is refused there.
    c.FieldByName(QStringLiteral("DELETED"))->SetValue(deleted ? 1 : 0);
    c.Post();
}

void TPeopleContractsPage::SetBlocked(bool blocked)
{
    if (!(blocked ? LockA : UnlockA)->isEnabled())
        return;
    if (ShowMessageBox(blocked ? Str("Block the agreement?") : Str("Unblock the agreement?"), mbYesNo, miQuestion, 2)
        != mrYes)
        return;
    TClientDataSet &c = m_frame.ContractsCDS;
    c.CheckBrowseMode();
    c.Edit();
    c.FieldByName(QStringLiteral("BLOCKED"))->SetValue(blocked ? 1 : 0);
    c.Post();
}

void TPeopleContractsPage::ContractBeforePost(TClientDataSet &ds)
{
    TParentDM *dm = TParentDM::Instance();
    // Only edits that began on a row marked deleted count, because BeforeInsert cleared the stored
    // value for new rows.
    const bool deletedBefore = ds.State() == dsEdit && m_deletedAtEdit.toInt() != 0;
    // A row may leave the deleted state, as SetDeleted(false) does, but nothing else is posted
    // while it stays deleted; AbortPost stops the post after the message.
    if (deletedBefore && ds.FieldValue(QStringLiteral("DELETED")).toInt() != 0) {
        ShowMessageBox(Str("Editing of deleted records is prohibited"), mbOK, miError);
        AbortPost();
    }
    if (dm)
        ds.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(dm->CS_Get_System_Date());
    TField *id = ds.FieldByName(QStringLiteral("CONTRACT_ID"));
    // An ID is drawn only for an insert without a positive ID; a 0 from the server, or a missing
    // data module, stops the post with an error.
    if (ds.State() == dsInsert && (id->IsNull() || id->AsLargeInt() < 1)) {
        const qint64 next = dm ? dm->CS_Get_Next_ID(33) : 0;
        if (next == 0)
            throw EDataSetError(Str("ID obtaining error"));
        id->SetValue(next);
    }
    TField *type = ds.FieldByName(QStringLiteral("CONTRACT_TYPE"));
    // A missing or non-positive type stops the post.
    if (type->IsNull() || type->AsLargeInt() <= 0) {
        ShowMessageBox(Str("Agreement type was not defined!"), mbOK, miError);
        AbortPost();
    }
    TField *owner = ds.FieldByName(QStringLiteral("PEOPLE_ID"));
    // An empty owner takes the profile's PEOPLE_ID.
    if (owner->IsNull())
        owner->SetValue(m_frame.PeopleID());
    TField *name = ds.FieldByName(QStringLiteral("NAME"));
    // A blank name becomes the ID as text: ID 1005 gives "1005".
    if (name->AsString().trimmed().isEmpty())
        name->SetValue(QString::number(id->AsLargeInt()));
}

bool TPeopleContractsPage::PrepareData(THolderData &data, QVariantMap &variables)
{
    TClientDataSet &c = m_frame.ContractsCDS;
    TClientDataSet &m = m_frame.MasterCDS();
    auto owner = [&](const char *field) { return m.FieldValue(QString::fromLatin1(field)); };
    // The report variables come from the contract's name and the owner's master row.
    variables = {{"ContractName", c.FieldValue(QStringLiteral("NAME")).toString()},
                 {"Login", owner("LOGIN").toString()},
                 {"L_Name", owner("L_NAME").toString()},
                 {"F_Name", owner("F_NAME").toString()},
                 {"M_Name", owner("M_NAME").toString()},
                 {"Full_Name", owner("FULL_NAME").toString()},
                 {"BirthDay", owner("BIRTHDAY")}};
    // data is reset first, so a cancelled dialog leaves it empty and the result is false.
    data = THolderData();
    TDContractParamsForm dialog(m_frame, View(), m_frame.window());
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // PeopleID comes from the contract; the other values come from the master row.
    data.Holder.Values = {{"PeopleID", KeyText(c.FieldValue(QStringLiteral("PEOPLE_ID")))},
                          {"Login", owner("LOGIN").toString()},
                          {"LName", owner("L_NAME").toString()},
                          {"FName", owner("F_NAME").toString()},
                          {"MName", owner("M_NAME").toString()},
                          {"FullName", owner("FULL_NAME").toString()},
                          {"Birthday", owner("BIRTHDAY")}};
    if (!View())
        dialog.Apply(data);
    else {
        THolderData unchanged;
        // In View mode nothing is stored: the choices only fill the report.
        TClientDataSet *links[] = {&m_frame.ContractAddressesCDS, &m_frame.ContractContactsCDS,
                                   &m_frame.ContractDocumentsCDS, &m_frame.ContractCardsCDS,
                                   &m_frame.ContractPeoplesCDS};
        // Apply skips read-only link lists, so with all five made read-only the lists fill the
        // report but no link row is written; the saved states are restored afterwards, in the same
        // order as the dialog's pages.
        const bool wasReadOnly[] = {links[0]->ReadOnly(), links[1]->ReadOnly(), links[2]->ReadOnly(),
                                    links[3]->ReadOnly(), links[4]->ReadOnly()};
        for (TClientDataSet *l : links)
            l->SetReadOnly(true);
        dialog.Apply(data);
        for (int i = 0; i < 5; ++i)
            links[i]->SetReadOnly(wasReadOnly[i]);
    }
    return true;
}

void TPeopleContractsPage::Print(int mode)
{
    // The action matching the mode decides; a disabled action or no data module means nothing
    // happens.
    QAction *action = mode == pmSeal ? SealA : mode == pmDraft ? DraftA : ViewA;
    TParentDM *dm = TParentDM::Instance();
    if (!action->isEnabled() || !dm)
        return;
    TClientDataSet &c = m_frame.ContractsCDS;
    // The ID is kept to find the same contract again after saving.
    const qint64 contractId = c.FieldValue(QStringLiteral("CONTRACT_ID")).toLongLong();
    if (m_frame.Modified()) {
        // Cancel stops; Yes saves and stops only if the save fails.
        const int answer = ShowMessageBox(Str("Save changes?"), mbYesNoCancel, miQuestion, 1);
        if (answer == mrCancel)
            return;
        if (answer == mrYes) {
            if (!m_frame.Save())
                return;
        } else if (!Sealed()) {
            // "No" keeps the edits unsaved, and only what is saved is printed: the
            // operator is asked again next time. A sealed contract's stored document
            // does not depend on them.
            return;
        }
        // If the contract cannot be found after saving, nothing is printed.
        if (!c.Locate(QStringLiteral("CONTRACT_ID"), contractId))
            return;
    }
    // A sealed contract is shown from its stored document; neither the dialog nor the template is
    // used.
    if (Sealed()) {
        TPreparedContract stored;
        QString error;
        if (!TPreparedContract::Load(c.FieldByName(QStringLiteral("DOC_BODY"))->AsBytes(), stored, &error)) {
            ShowMessageBox(error, mbOK, miError);
            return;
        }
        TReportPreview preview(stored, TReportPreview::Stored, m_frame.window());
        preview.exec();
        return;
    }
    THolderData data;
    QVariantMap variables;
    if (!PrepareData(data, variables))
        return;
    QByteArray bytes;
    // The template bytes are chosen by the contract type, and a false result stops printing.
    if (!dm->GetContractBody(qint32(c.FieldValue(QStringLiteral("CONTRACT_TYPE")).toLongLong()), bytes, true))
        return;
    TContractTemplate tpl;
    QString error;
    if (!TContractTemplate::Load(bytes, tpl, &error)) {
        ShowMessageBox(error, mbOK, miError);
        return;
    }
    // The template is filled with the dialog's lists and the owner's values.
    const TPreparedContract doc = PrepareContract(tpl, data, variables);
    if (mode == pmSeal) {
        // Sealing prints and stores the document instead of previewing it.
        Seal(doc);
        return;
    }
    TReportPreview preview(doc, mode == pmDraft ? TReportPreview::Draft : TReportPreview::View, m_frame.window());
    preview.exec();
}

void TPeopleContractsPage::Seal(const TPreparedContract &doc)
{
    TParentDM *dm = TParentDM::Instance();
    TClientDataSet &c = m_frame.ContractsCDS;
    const qint64 contractId = c.FieldValue(QStringLiteral("CONTRACT_ID")).toLongLong();
    // A failed print leaves the contract as it was.
    if (!ContractPrinting::Print(doc, 2, m_frame.window())) {
        ShowMessageBox(Str("The contract was not printed; it stays unsealed."), mbOK, miWarning);
        return;
    }
    QString failure;
    try {
        // The signature time and the document go in together: no seal without its document.
        const QDateTime now = dm->CS_Get_System_Date();
        c.CheckBrowseMode();
        c.Edit();
        c.FieldByName(QStringLiteral("SIGNATURE"))->SetValue(now);
        c.FieldByName(QStringLiteral("DOC_BODY"))->SetValue(doc.Save());
        c.Post();
        // A false Save gives its own message; exceptions from the edit, post or save give theirs.
        if (!m_frame.Save())
            failure = Str("The changes could not be saved.");
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // Empty failure text means the seal and the profile were both stored.
    if (failure.isEmpty())
        return;
    // Whatever else the profile holds stays; only the seal is taken back.
    try {
        // A pending edit is cancelled before the row is found again.
        if (c.State() != dsBrowse)
            c.Cancel();
        // Only a seal whose SIGNATURE had no old value is taken back, so a signature stored
        // earlier is left alone.
        if (c.Locate(QStringLiteral("CONTRACT_ID"), contractId)
            && (!IsNull(c.FieldValue(QStringLiteral("SIGNATURE"))) || !IsNull(c.FieldValue(QStringLiteral("DOC_BODY"))))
            && c.FieldByName(QStringLiteral("SIGNATURE"))->OldValue().isNull()) {
            c.Edit();
            c.FieldByName(QStringLiteral("SIGNATURE"))->SetValue(QVariant());
            c.FieldByName(QStringLiteral("DOC_BODY"))->SetValue(QVariant());
            c.Post();
        }
    } catch (const std::exception &e) {
        // Errors while taking the seal back are only logged, so the message below is still shown.
        qWarning("unsealing: %s", e.what());
    }
    ShowMessageBox(
        Str("The contract was not sealed: %1\r\rIt stays unsealed; the changes of the profile are kept.").arg(failure),
        mbOK, miError);
}
