/*
 * Builds and runs the four list pages of an owner's profile (addresses, contacts, relatives and
 * documents), each a toolbar over a grid bound through a TDataSetModel to one of the frame's
 * client datasets. Toolbar commands go through Guard, which runs the command and then recomputes
 * which actions are enabled from the rights, the frame mode, whether the owner is saved, and the
 * current row. Rows are soft-deleted through a DELETED flag. Every post passes through BeforePost,
 * which checks the row for its list, allocates keys and aborts the post through Refuse. Two
 * private city and street lists feed the address grid. Names quick-added to them stay in their
 * local caches, and the lists are not reopened, until ApplyNewPlaces sends them or CancelNewPlaces
 * drops them.
 */
#include "PeopleListPages.h"

#include "DBControls.h"
#include "BaseFrame.h"
#include "DataSetModel.h"
#include "F_BaseSingleExUnit.h"
#include "Localization.h"
#include "OwnerChooser.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QStyledItemDelegate>
#include <QLineEdit>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Every user-visible text goes through this, so the literals below are translation keys as well as
// fallback text.
QString Str(const char *utf8)
{
    return TranslateText(utf8);
}

// The post is refused; the message has been shown.
[[noreturn]] void Refuse(const QString &message)
{
    // The box is shown first, and then an empty EDataSetError unwinds the post, so the dataset's
    // Post fails and no second message needs text.
    ShowMessageBox(message, mbOK, miError);
    throw EDataSetError(QString());
}

// Builds one grid column. A column becomes editable, with a lookup by key into the result field
// (NAME unless given), only when a key field is passed. Plain columns stay with the default
// editability.
TModelColumn Column(const char *field, const QString &title, TClientDataSet *lookup = nullptr, const char *key = nullptr,
                    const char *result = "NAME")
{
    TModelColumn c;
    c.FieldName = QString::fromLatin1(field);
    c.Title = title;
    c.LookupDataSet = lookup;
    if (key) {
        c.LookupKeyField = QString::fromLatin1(key);
        c.LookupResultField = QString::fromLatin1(result);
        c.Editable = true;
    }
    return c;
}

// The digits of a telephone number as typed.
QString Digits(const QString &text)
{
    QString out;
    for (QChar c : text)
        if (c.isDigit())
            out += c;
    return out;
}

// A city or street cell: the names of the list, typed freely; Ctrl+Enter adds
// the typed name to the list (when the operator may).
class TPlaceDelegate : public TLookupDelegate
{
public:
    TPlaceDelegate(TClientDataSet *list, const QString &key, std::function<void()> prepare,
                   std::function<bool(const QString &)> quickAdd, QObject *parent)
        : TLookupDelegate(list, key, QStringLiteral("NAME"), parent), m_prepare(std::move(prepare)),
          m_quickAdd(std::move(quickAdd))
    {
    }

    // The list is prepared before the base class fills the combo, so its items are those of the
    // row's current country or city.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        m_prepare();
        auto *box = static_cast<QComboBox *>(TLookupDelegate::createEditor(parent, option, index));
        box->setEditable(true);
        box->setInsertPolicy(QComboBox::NoInsert);
        // The filter goes on both the combo and its line edit, because once the combo is editable,
        // key presses reach the line edit rather than the combo.
        box->installEventFilter(const_cast<TPlaceDelegate *>(this));
        box->lineEdit()->installEventFilter(const_cast<TPlaceDelegate *>(this));
        return box;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
                // When the key press came to the line edit, the combo is its parent.
                QComboBox *box = qobject_cast<QComboBox *>(watched);
                if (!box && watched->parent())
                    box = qobject_cast<QComboBox *>(watched->parent());
                if (box) {
                    const QString name = box->currentText().trimmed();
                    // The editor goes away with the new row's value in the cell.
                    emit const_cast<TPlaceDelegate *>(this)->closeEditor(box, QAbstractItemDelegate::RevertModelCache);
                    m_quickAdd(name);
                    // The Ctrl+Enter press is consumed even when quickAdd refuses the name.
                    return true;
                }
            }
        }
        return TLookupDelegate::eventFilter(watched, event);
    }

private:
    std::function<void()> m_prepare;
    std::function<bool(const QString &)> m_quickAdd;
};

// Columns shown but never edited in the grid.
class TReadOnlyDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // A null editor means a double-click or key press in these columns never opens an editor.
    QWidget *createEditor(QWidget *, const QStyleOptionViewItem &, const QModelIndex &) const override { return nullptr; }
};

} // namespace

TPeopleListPages::TPeopleListPages(TFr_PeopleInfoFrame &frame) : QObject(&frame), m_frame(frame)
{
    // The city and street lists get a server and provider only when the data module exists.
    // Otherwise they stay unconfigured.
    TParentDM *dm = TParentDM::Instance();
    if (dm) {
        CitiesCDS.SetRemoteServer(&dm->Broker());
        CitiesCDS.SetProviderName(QStringLiteral("CitiesListDSP"));
        StreetsCDS.SetRemoteServer(&dm->Broker());
        StreetsCDS.SetProviderName(QStringLiteral("StreetsListDSP"));
    }
    // Each list gets its page, its post validation, a DELETED of 0 on new rows, and an action
    // refresh on every row move or relayout.
    for (TList l : {plAddresses, plContacts, plRelatives, plDocuments}) {
        BuildPage(l);
        TClientDataSet &ds = List(l);
        ds.BeforePost = [this, l](TClientDataSet &d) { BeforePost(l, d); };
        ds.OnNewRecord = [](TClientDataSet &d) {
            if (TField *f = d.FindField(QStringLiteral("DELETED")))
                f->SetValue(0);
        };
        connect(&ds, &TClientDataSet::CurrentChanged, this, [this] { UpdateActions(); });
        connect(&ds, &TClientDataSet::LayoutChanged, this, [this] { UpdateActions(); });
    }
    // "Mailing" is bit 1 of the contact's flags.
    connect(&m_frame.ContactsCDS, &TClientDataSet::FieldChanged, this, [this](int field) {
        TClientDataSet &c = m_frame.ContactsCDS;
        // Writing FLAGS raises FieldChanged again. m_syncing keeps that nested call from reacting,
        // and only ISDISPATCH edits are mirrored.
        if (m_syncing || c.Fields(field)->FieldName() != QLatin1String("ISDISPATCH"))
            return;
        TField *flags = c.FindField(QStringLiteral("FLAGS"));
        if (!flags)
            return;
        const int bits = flags->IsNull() ? 0 : flags->AsInteger();
        m_syncing = true;
        // For example, FLAGS 6 with ISDISPATCH set to 1 becomes 7, and FLAGS 7 with ISDISPATCH
        // cleared becomes 6. A null FLAGS counts as 0.
        flags->SetValue(c.FieldValue(QStringLiteral("ISDISPATCH")).toInt() == 1 ? (bits | 1) : (bits & ~1));
        m_syncing = false;
    });
}

TPeopleListPages::~TPeopleListPages()
{
    // The datasets belong to the frame, so their callbacks and connections into this object are
    // cleared first. Deleting each grid then also deletes the model and delegates parented to it.
    for (TList l : {plAddresses, plContacts, plRelatives, plDocuments}) {
        TClientDataSet &ds = List(l);
        ds.BeforePost = nullptr;
        ds.OnNewRecord = nullptr;
        disconnect(&ds, nullptr, this, nullptr);
        delete Grid[l];
        Grid[l] = nullptr;
    }
    disconnect(&m_frame.ContactsCDS, nullptr, this, nullptr);
}

TClientDataSet &TPeopleListPages::List(TList list) const
{
    // Any value other than the first three falls through to the documents dataset.
    switch (list) {
    case plAddresses: return m_frame.AddressesCDS;
    case plContacts: return m_frame.ContactsCDS;
    case plRelatives: return m_frame.RelativesCDS;
    case plDocuments: break;
    }
    return m_frame.DocumentsCDS;
}

bool TPeopleListPages::Has(int right) const
{
    // Maps the numeric right to its key and asks the current run state.
    return RunState().Right(TRunState::RightKey(right));
}

bool TPeopleListPages::View() const
{
    return m_frame.Mode() == pmView;
}

bool TPeopleListPages::OwnerSaved() const
{
    // MasterCDS is not const, hence the const_cast. The owner counts as saved only with an open,
    // non-empty master row that has a PEOPLE_ID, and only outside pmNew mode.
    TClientDataSet &m = const_cast<TFr_PeopleInfoFrame &>(m_frame).MasterCDS();
    return m.Active() && !m.IsEmpty() && !m.FieldValue(QStringLiteral("PEOPLE_ID")).isNull() && m_frame.Mode() != pmNew;
}

QVariant TPeopleListPages::Value(TClientDataSet &ds, const char *field) const
{
    return ds.FieldValue(QString::fromLatin1(field));
}

void TPeopleListPages::Guard(const std::function<void()> &command)
{
    // After the command runs, the action states are recomputed, so the toolbar follows any change
    // the command made to the current row.
    RunPageCommand(command);
    UpdateActions();
}

void TPeopleListPages::BuildPage(TList list)
{
    TParentDM *dm = TParentDM::Instance();
    // Both tables are indexed by the list value, so the enumerators must run 0 to 3 in the order
    // plAddresses, plContacts, plRelatives, plDocuments.
    static const char *const names[] = {"Addresses", "Contacts", "Relationship", "Documents"};
    static const char *const objects[] = {"AddressesPage", "ContactsPage", "RelativesPage", "DocumentsPage"};
    auto *page = new QWidget;
    page->setObjectName(QLatin1String(objects[list]));
    page->setWindowTitle(Str(names[list]));
    Page[list] = page;
    auto *layout = new QVBoxLayout(page);
    auto *bar = new QToolBar(page);
    // Each toolbar action is wrapped in Guard. bar is captured by reference, which is only valid
    // while BuildPage runs, and add is used only here.
    auto add = [&](const char *text, std::function<void()> f) {
        QAction *a = bar->addAction(Str(text));
        connect(a, &QAction::triggered, this, [this, f] { Guard(f); });
        return a;
    };
    // On the relatives page, Add opens the owner chooser and appends a linked row instead of a
    // blank one.
    AddA[list] = add("Add", [this, list] { list == plRelatives ? ChooseRelative(true) : Add(list); });
    DeleteA[list] = add("Delete", [this, list] { Delete(list); });
    RestoreA[list] = add("Restore", [this, list] { Restore(list); });
    if (list == plRelatives) {
        EditRelativeA = add("Change", [this] { ChooseRelative(false); });
        bar->addSeparator();
        LockRelativeA = add("Lock", [this] {
            if (ShowMessageBox(Str("Block the relative?"), mbYesNo, miQuestion, 2) == mrYes)
                SetFlag(plRelatives, QStringLiteral("BLOCKED"), 1);
        });
        UnlockRelativeA = add("Unlock", [this] {
            if (ShowMessageBox(Str("Unblock the relative?"), mbYesNo, miQuestion, 2) == mrYes)
                SetFlag(plRelatives, QStringLiteral("BLOCKED"), 0);
        });
        TrustA = add("Issue a power of attorney", [this] {
            if (ShowMessageBox(Str("Issue power of attorney to the relative?"), mbYesNo, miQuestion, 2) == mrYes)
                SetFlag(plRelatives, QStringLiteral("TRUSTED"), 1);
        });
        DistrustA = add("Take away a power of attorney", [this] {
            if (ShowMessageBox(Str("Take power of attorney away from the relative?"), mbYesNo, miQuestion, 2) == mrYes)
                SetFlag(plRelatives, QStringLiteral("TRUSTED"), 0);
        });
    } else if (list == plDocuments) {
        bar->addSeparator();
        LockDocumentA = add("Lock", [this] {
            if (ShowMessageBox(Str("Block document?"), mbYesNo, miQuestion, 2) == mrYes)
                SetFlag(plDocuments, QStringLiteral("BLOCKED"), 1);
        });
        UnlockDocumentA = add("Unlock", [this] {
            if (ShowMessageBox(Str("Unblock document?"), mbYesNo, miQuestion, 2) == mrYes)
                SetFlag(plDocuments, QStringLiteral("BLOCKED"), 0);
        });
    }
    bar->addSeparator();
    ShowDeletedA[list] = bar->addAction(Str("Show deleted records"));
    ShowDeletedA[list]->setCheckable(true);
    // Checking this asks the frame to change its setting. The check marks of all four pages are
    // aligned in ShowDeletedChanged and ProfileOpened.
    connect(ShowDeletedA[list], &QAction::triggered, this, [this](bool on) { m_frame.SetShowDeleted(on); });
    layout->addWidget(bar);

    auto *grid = new QTableView(page);
    // The object name comes from the display key, giving for example "AddressesGrid" or
    // "RelationshipGrid".
    grid->setObjectName(QStringLiteral("%1Grid").arg(QLatin1String(names[list])));
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::AnyKeyPressed);
    grid->verticalHeader()->setDefaultSectionSize(22);
    grid->verticalHeader()->hide();
    Grid[list] = grid;
    TClientDataSet &ds = List(list);
    auto *model = new TDataSetModel(&ds, grid);
    m_models[list] = model;
    QList<TModelColumn> cols;
    int stretch = 0;
    switch (list) {
    case plAddresses:
        cols = {Column("ADDRESS_TYPE", Str("Address type"), dm ? &dm->PeopleEdit_AddressTypesCDS : nullptr, "ADDRESS_TYPE_ID"),
                Column("COUNTRY", Str("Country"), dm ? &dm->CountriesCDS : nullptr, "COUNTRY_ID"),
                Column("ZIP", Str("ZIP")),
                Column("REGION", Str("Region")),
                Column("CITY", Str("City"), &CitiesCDS, "CITY_ID"),
                Column("STREET", Str("Street"), &StreetsCDS, "STREET_ID"),
                Column("HOUSE", Str("House")),
                Column("BUILDING", Str("Building")),
                Column("ENTRY", Str("Entrance")),
                Column("ENTRY_CODE", Str("Intercom")),
                Column("FLOOR", Str("Floor")),
                Column("APPARTAMENTS", Str("Apartment")),
                Column("EXTENDED", Str("Additionally"))};
        // The stretching column is EXTENDED, the 13th and last address column.
        stretch = 12;
        break;
    case plContacts: {
        TModelColumn mailing = Column("ISDISPATCH", Str("Mailing"));
        mailing.CheckBox = true;
        cols = {Column("CONTACT_TYPE", Str("Contact Type"), dm ? &dm->PeopleEdit_ContactTypesCDS : nullptr, "CONTACT_TYPE_ID"),
                Column("CONTACT_VALUE", Str("Contact")), Column("CONTACT_NOTES", Str("Note")), mailing};
        // CONTACT_VALUE, the second contact column, stretches.
        stretch = 1;
        break;
    }
    case plRelatives: {
        TModelColumn locked = Column("BLOCKED", Str("Locked")), trusted = Column("TRUSTED", Str("Trustee"));
        locked.CheckBox = trusted.CheckBox = true;
        cols = {Column("RELATIVE_TYPE", Str("Type of relationship"), dm ? &dm->PeopleEdit_RelativeTypesCDS : nullptr,
                       "RELATIVE_TYPE_ID"),
                Column("LOGIN", Str("Customer ID")), Column("L_NAME", Str("Surname")), Column("F_NAME", Str("Name ")),
                Column("M_NAME", Str("Patronymic")), Column("FULL_NAME", Str("Full name")),
                Column("BIRTHDAY", Str("Date of birth")), locked, trusted};
        // FULL_NAME, at index 5, stretches.
        stretch = 5;
        break;
    }
    case plDocuments: {
        TModelColumn locked = Column("BLOCKED", Str("Locked"));
        locked.CheckBox = true;
        cols = {Column("DOCUMENT_TYPE", Str("Document type"), dm ? &dm->PeopleEdit_DocumentTypesCDS : nullptr,
                       "DOCUMENT_TYPE_ID"),
                Column("SERIES", Str("Series")), Column("DOC_NUMBER", Str("Number")), Column("OFFERED", Str("Issued")),
                Column("PRODUCED", Str("Issued by")), locked};
        // PRODUCED, at index 4, stretches.
        stretch = 4;
        break;
    }
    }
    model->SetColumns(cols);
    // Deleted rows in bold red.
    model->SetRoleHook([&ds](int row, int, int role) -> QVariant {
        // The field index is looked up on each call. A dataset without DELETED gives -1, and no
        // row is styled.
        const int del = ds.FieldIndex(QStringLiteral("DELETED"));
        const bool deleted = del >= 0 && ds.ViewValue(row, del).toInt() == 1;
        if (!deleted)
            return QVariant();
        if (role == Qt::ForegroundRole)
            return QColor(Qt::red);
        if (role == Qt::FontRole) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return QVariant();
    });
    model->AttachView(grid);
    for (int c = 0; c < cols.size(); ++c) {
        const TModelColumn &col = cols[c];
        // Lookup columns get a plain combo delegate. CITY and STREET are left out because they get
        // the free-typing delegates below.
        if (col.LookupDataSet && col.FieldName != QLatin1String("CITY") && col.FieldName != QLatin1String("STREET"))
            grid->setItemDelegateForColumn(c, new TLookupDelegate(col.LookupDataSet, col.LookupKeyField,
                                                                   QStringLiteral("NAME"), grid));
    }
    if (list == plAddresses) {
        // Columns 4 and 5 are the CITY and STREET positions in the address column list above, so
        // reordering those columns means changing these numbers.
        grid->setItemDelegateForColumn(4, new TPlaceDelegate(&CitiesCDS, QStringLiteral("CITY_ID"), [this] { PrepareCities(); },
                                                             [this](const QString &n) { return QuickAdd(true, n); }, grid));
        grid->setItemDelegateForColumn(5, new TPlaceDelegate(&StreetsCDS, QStringLiteral("STREET_ID"),
                                                             [this] { PrepareStreets(); },
                                                             [this](const QString &n) { return QuickAdd(false, n); }, grid));
    }
    // The read-only copies of the related person are not edited in the grid.
    if (list == plRelatives)
        for (int c = 1; c <= 6; ++c)
            grid->setItemDelegateForColumn(c, new TReadOnlyDelegate(grid));
    QHeaderView *header = grid->horizontalHeader();
    // A header click sorts, but never under a row being edited.
    header->setSectionsClickable(true);
    connect(header, &QHeaderView::sectionClicked, this, [this, list, cols](int column) {
        TClientDataSet &d = List(list);
        // Sorting is skipped while the row is in edit or insert state, because re-indexing then
        // would move the row being edited.
        if (column < 0 || column >= cols.size() || !d.Active() || d.State() != dsBrowse)
            return;
        Guard([&] { d.SetIndexFieldNames(cols[column].FieldName); });
    });
    for (int c = 0; c < cols.size(); ++c)
        header->resizeSection(c, c == stretch ? 200 : (c == 0 ? 190 : 110)); // the type names are long
    header->setStretchLastSection(false);
    header->setSectionResizeMode(stretch, QHeaderView::Stretch);
    if (list == plRelatives)
        connect(grid, &QTableView::doubleClicked, this, [this] {
            const QVariant link = m_frame.RelativesCDS.FieldValue(QStringLiteral("LINK_ID"));
            // Only a positive LINK_ID opens the related owner. A row without a chosen person does
            // nothing on double-click.
            if (!link.isNull() && link.toLongLong() > 0)
                emit m_frame.OpenRelatedOwner(link.toLongLong());
        });
    layout->addWidget(grid, 1);
}

void TPeopleListPages::ProfileOpened()
{
    // The check marks follow the frame's saved show-deleted setting for the newly opened profile.
    const bool show = m_frame.ShowDeleted();
    for (TList l : {plAddresses, plContacts, plRelatives, plDocuments})
        ShowDeletedA[l]->setChecked(show);
    // The lists' own dictionaries, read once; the dictionary editors keep them current.
    if (TParentDM *dm = TParentDM::Instance())
        for (TClientDataSet *d : {&dm->PeopleEdit_AddressTypesCDS, &dm->CountriesCDS, &dm->PeopleEdit_ContactTypesCDS,
                                  &dm->PeopleEdit_RelativeTypesCDS, &dm->PeopleEdit_DocumentTypesCDS})
            if (!d->Active())
                try {
                    // A dictionary that fails to load is only logged. Its lookup column then shows
                    // no names, but the profile still opens.
                    dm->RefreshDictionary(*d);
                } catch (const std::exception &e) {
                    qWarning("dictionary refresh: %s", e.what());
                }
    // The city and street lists are read when the addresses are first shown.
    m_placesStale = true;
    // If the addresses page is already showing, the lists cannot wait for the page switch and are
    // read now.
    if (m_frame.Pages->currentWidget() == Page[plAddresses])
        EnsurePlaces();
    UpdateActions();
}

void TPeopleListPages::ShowDeletedChanged(bool on)
{
    for (TList l : {plAddresses, plContacts, plRelatives, plDocuments})
        ShowDeletedA[l]->setChecked(on);
    UpdateActions();
}

void TPeopleListPages::UpdateActions()
{
    // Page[plAddresses] is set by the first BuildPage. Until then the actions this loop touches do
    // not exist.
    if (!Page[plAddresses])
        return;
    // Both tables are indexed by the list value, pairing each list's add right with its edit
    // right.
    static const int addRight[] = {64, 66, 68, 70}, editRight[] = {65, 67, 69, 71};
    const bool saved = OwnerSaved(), view = View();
    // Switching the show-deleted mode is offered only when neither the frame nor the master
    // dataset holds unsaved changes.
    const bool clean = !m_frame.Modified() && m_frame.MasterCDS().ChangeCount() == 0;
    for (TList l : {plAddresses, plContacts, plRelatives, plDocuments}) {
        TClientDataSet &ds = List(l);
        // A row is live when the dataset is open, not empty, and its first field is set.
        const bool live = ds.Active() && !ds.IsEmpty() && !ds.Fields(0)->IsNull();
        const bool deleted = live && Value(ds, "DELETED").toInt() == 1;
        const bool edit = Has(editRight[l]);
        // Adding needs both the list's add right and its edit right, besides a saved owner outside
        // view mode.
        AddA[l]->setEnabled(saved && !view && Has(addRight[l]) && edit);
        DeleteA[l]->setEnabled(saved && !view && live && !deleted && edit);
        RestoreA[l]->setEnabled(saved && !view && live && deleted && edit);
        ShowDeletedA[l]->setEnabled(clean);
        // Without the edit right, or in view mode, no cell editor opens, and delete, restore and
        // the flag actions are disabled as well.
        Grid[l]->setEditTriggers(view || !edit ? QAbstractItemView::NoEditTriggers
                                               : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                                     QAbstractItemView::AnyKeyPressed);
        if (l == plRelatives) {
            const bool may = saved && !view && live && !deleted && edit;
            // Change needs no live row, because ChooseRelative appends when the list is empty.
            EditRelativeA->setEnabled(saved && !view && edit);
            LockRelativeA->setEnabled(may && Value(ds, "BLOCKED").toInt() == 0);
            UnlockRelativeA->setEnabled(may && Value(ds, "BLOCKED").toInt() == 1);
            TrustA->setEnabled(may && Value(ds, "TRUSTED").toInt() == 0);
            DistrustA->setEnabled(may && Value(ds, "TRUSTED").toInt() == 1);
        } else if (l == plDocuments) {
            const bool may = saved && !view && live && !deleted && edit;
            LockDocumentA->setEnabled(may && Value(ds, "BLOCKED").toInt() == 0);
            UnlockDocumentA->setEnabled(may && Value(ds, "BLOCKED").toInt() == 1);
        }
    }
}

void TPeopleListPages::Add(TList list)
{
    // The state computed by UpdateActions is checked again, so a stale trigger cannot bypass the
    // rights or the mode.
    if (!AddA[list]->isEnabled())
        return;
    TClientDataSet &ds = List(list);
    // Any edit in progress is settled before the append, so only one row is ever in insert or edit
    // state.
    ds.CheckBrowseMode();
    ds.Append();
    if (TField *f = ds.FindField(QStringLiteral("PEOPLE_ID")))
        f->SetValue(m_frame.PeopleID());
    Grid[list]->setFocus();
}

void TPeopleListPages::Delete(TList list)
{
    if (!DeleteA[list]->isEnabled())
        return;
    static const char *const questions[] = {"Delete the address?", "Delete the contact?", "Delete the relative?",
                                            "Delete the document?"};
    // Deleting only sets DELETED to 1 and posts at once. The row stays and can be restored.
    if (ShowMessageBox(Str(questions[list]), mbYesNo, miQuestion, 2) != mrYes)
        return;
    SetFlag(list, QStringLiteral("DELETED"), 1);
}

void TPeopleListPages::Restore(TList list)
{
    if (!RestoreA[list]->isEnabled())
        return;
    if (ShowMessageBox(Str("Restore entry?"), mbYesNo, miQuestion, 2) != mrYes)
        return;
    SetFlag(list, QStringLiteral("DELETED"), 0);
}

// Edits the current row, sets the field and posts immediately, so BeforePost validates the change.
// If the post is refused, the edit is cancelled and the error rethrown, which leaves the dataset
// browsing.
void TPeopleListPages::SetFlag(TList list, const QString &field, int value)
{
    TClientDataSet &ds = List(list);
    ds.CheckBrowseMode();
    ds.Edit();
    try {
        ds.FieldByName(field)->SetValue(value);
        ds.Post();
    } catch (...) {
        ds.Cancel();
        throw;
    }
}

void TPeopleListPages::ChooseRelative(bool append)
{
    QAction *command = append ? AddA[plRelatives] : EditRelativeA;
    if (!command->isEnabled())
        return;
    QString login;
    // An empty login counts as a cancelled choice.
    if (!ChooseOwner(m_frame.window(), login) || login.isEmpty())
        return;
    QVariant data;
    if (!TParentDM::Instance()->CS_Get_People_Info(login, data)) {
        ShowMessageBox(Str("Владелец не найден"), mbOK, miError);
        return;
    }
    QHash<QString, QVariant> info;
    // Each returned row is read as a list whose item 1 is a field name and item 3 its value. The
    // names are upper-cased, so the lookups below match regardless of case. Names missing from the
    // result give null values.
    for (const QVariant &row : data.toList()) {
        const QVariantList r = row.toList();
        info.insert(r.value(1).toString().toUpper(), r.value(3));
    }
    TClientDataSet &ds = m_frame.RelativesCDS;
    ds.CheckBrowseMode();
    // With an empty list, Change behaves like Add, because there is no row to edit.
    if (append || ds.IsEmpty())
        ds.Append();
    else
        ds.Edit();
    try {
        ds.FieldByName(QStringLiteral("PEOPLE_ID"))->SetValue(m_frame.PeopleID());
        ds.FieldByName(QStringLiteral("LOGIN"))->SetValue(login);
        for (const char *f : {"L_NAME", "F_NAME", "M_NAME", "FULL_NAME", "BIRTHDAY"})
            if (TField *field = ds.FindField(QLatin1String(f)))
                field->SetValue(info.value(QLatin1String(f)));
        // LINK_ID takes the chosen person's PEOPLE_ID. BeforePost uses it to refuse duplicates and
        // self-links.
        ds.FieldByName(QStringLiteral("LINK_ID"))->SetValue(info.value(QStringLiteral("PEOPLE_ID")));
    } catch (...) {
        ds.Cancel();
        throw;
    }
    // The relationship type is chosen in the grid; the row posts when it is left.
    Grid[plRelatives]->setFocus();
}

void TPeopleListPages::CommonBeforePost(TClientDataSet &ds)
{
    TField *deleted = ds.FindField(QStringLiteral("DELETED"));
    // A row that was deleted before this edit takes no change but its restoring.
    if (deleted && deleted->OldValue().toInt() == 1 && deleted->AsInteger() == 1)
        Refuse(Str("Editing of deleted records is prohibited"));
    // A null DELETED is stored as 0, so later checks for 1 treat the row as not deleted.
    if (deleted && deleted->IsNull())
        deleted->SetValue(0);
    TParentDM *dm = TParentDM::Instance();
    if (TField *stamp = ds.FindField(QStringLiteral("UPDATE_DATE")))
        stamp->SetValue(dm ? dm->CS_Get_System_Date() : QDateTime::currentDateTime());
}

void TPeopleListPages::AssignKey(TClientDataSet &ds, const char *keyField, int idKind)
{
    TField *key = ds.FieldByName(QLatin1String(keyField));
    // An existing key of 1 or more is kept, so editing a posted row never renumbers it.
    if (!key->IsNull() && key->Value().toLongLong() >= 1)
        return;
    TParentDM *dm = TParentDM::Instance();
    // Without a data module the id is 0, which is refused like a failed allocation.
    const qint64 id = dm ? dm->CS_Get_Next_ID(idKind) : 0;
    if (id <= 0)
        Refuse(Str("ID obtaining error"));
    key->SetValue(id);
}

void TPeopleListPages::BeforePost(TList list, TClientDataSet &ds)
{
    auto trimmed = [&ds](const char *f) { return ds.FieldValue(QLatin1String(f)).toString().trimmed(); };
    auto positive = [&ds](const char *f) {
        const QVariant v = ds.FieldValue(QLatin1String(f));
        return !v.isNull() && v.toLongLong() > 0;
    };
    switch (list) {
    case plAddresses:
        // CommonBeforePost runs first in every branch, so a deleted row is refused before any
        // other check or key allocation.
        CommonBeforePost(ds);
        AssignKey(ds, "ADDRESS_ID", 10);
        if (!positive("ADDRESS_TYPE"))
            Refuse(Str("Address type was not defined!"));
        if (!positive("COUNTRY"))
            Refuse(Str("Country was not defined!"));
        if (trimmed("CITY").isEmpty())
            Refuse(Str("The city was not defined!"));
        if (trimmed("STREET").isEmpty())
            Refuse(Str("The street was not defined!"));
        break;
    case plContacts: {
        CommonBeforePost(ds);
        AssignKey(ds, "CONTACT_ID", 11);
        if (!positive("CONTACT_TYPE"))
            Refuse(Str("Contact type was not defined!"));
        if (trimmed("CONTACT_VALUE").isEmpty())
            Refuse(Str("The contact was not defined!"));
        TParentDM *dm = TParentDM::Instance();
        // A contact type counts as a telephone when its FLAGS value has 2 set. For example, FLAGS
        // 3 gives 3 & 2 = 2, which is a telephone.
        const bool telephone = dm && (dm->PeopleEdit_ContactTypesCDS.Lookup(QStringLiteral("CONTACT_TYPE_ID"),
                                                                          Value(ds, "CONTACT_TYPE"), QStringLiteral("FLAGS"))
                                              .toInt() & 2);
        // Deleted contacts skip the normalisation and the duplicate check.
        if (Value(ds, "DELETED").toInt() != 1 && telephone) {
            const QString digits = Digits(ds.FieldValue(QStringLiteral("CONTACT_VALUE")).toString());
            TField *stored = ds.FieldByName(QStringLiteral("CONTACT_VALUE_A"));
            // A number with no digits clears the stored digits instead of checking them.
            if (digits.isEmpty()) {
                stored->Clear();
            } else {
                // A true answer from the server check refuses the post. The normalised digits are
                // stored in CONTACT_VALUE_A only after the check passes.
                if (dm->CS_Check_Contact(Value(ds, "CONTACT_ID").toLongLong(), -1, 2, digits))
                    Refuse(FillMarks(Str("Номер телефона \"%s\" уже зарегистрирован в систем!"), {digits}));
                stored->SetValue(digits);
            }
        }
        break;
    }
    case plRelatives: {
        CommonBeforePost(ds);
        // One link per person, also when the earlier one is deleted.
        const QVariant link = Value(ds, "LINK_ID"), self = Value(ds, "RELATIVE_ID");
        const int linkField = ds.FieldIndex(QStringLiteral("LINK_ID")), keyField = ds.FieldIndex(QStringLiteral("RELATIVE_ID"));
        // The clone has its filter turned off, so rows hidden by the show-deleted filter still
        // count as holding a link.
        TClientDataSet all;
        all.CloneCursor(&ds, true);
        all.SetFiltered(false);
        for (int r = 0; r < all.ViewCount(); ++r) {
            const QVariant otherKey = all.ViewValue(r, keyField);
            // Rows without a key, and the row being posted (matched by its RELATIVE_ID), are
            // skipped. The check runs before AssignKey, so a new row still has a null key at this
            // point.
            if (otherKey.isNull() || (!self.isNull() && otherKey.toLongLong() == self.toLongLong()))
                continue;
            if (!link.isNull() && all.ViewValue(r, linkField).toLongLong() == link.toLongLong())
                Refuse(Str("Выбранный родственник уже присутствует в списке!"));
        }
        // The key is allocated only after the duplicate check, so a refused duplicate uses up no
        // id.
        AssignKey(ds, "RELATIVE_ID", 30);
        if (!positive("RELATIVE_TYPE"))
            Refuse(Str("Type of the relationship was not defined!"));
        if (Value(ds, "PEOPLE_ID").isNull())
            ds.FieldByName(QStringLiteral("PEOPLE_ID"))->SetValue(m_frame.PeopleID());
        // For example, for owner 500, choosing the person whose PEOPLE_ID is 500 is refused.
        if (!link.isNull() && link.toLongLong() == Value(ds, "PEOPLE_ID").toLongLong())
            Refuse(Str("You try to assign to the relationship field the very customer!"));
        break;
    }
    case plDocuments: {
        CommonBeforePost(ds);
        if (!positive("DOCUMENT_TYPE"))
            Refuse(Str("Document type was not defined!"));
        if (Value(ds, "PEOPLE_ID").isNull())
            ds.FieldByName(QStringLiteral("PEOPLE_ID"))->SetValue(m_frame.PeopleID());
        const QDate issued = Value(ds, "OFFERED").toDate();
        // A null or unparsable date is not valid and passes this check.
        if (issued.isValid() && issued < QDate(1900, 1, 1))
            Refuse(Str("The issue date cannot be earlier than 01.01.1900!"));
        const QString series = trimmed("SERIES"), number = trimmed("DOC_NUMBER");
        // The duplicate check runs only for a row that is not deleted and has a series or a
        // number.
        if (Value(ds, "DELETED").toInt() != 1 && !(series.isEmpty() && number.isEmpty())) {
            const QVariant self = Value(ds, "DOCUMENT_ID"), type = Value(ds, "DOCUMENT_TYPE");
            TClientDataSet all;
            all.CloneCursor(&ds, true);
            all.SetFiltered(false);
            // The clone shares the dataset's field layout, so indexes taken from ds address the
            // same columns in the clone.
            const int key = ds.FieldIndex(QStringLiteral("DOCUMENT_ID")), typeField = ds.FieldIndex(QStringLiteral("DOCUMENT_TYPE")),
                      del = ds.FieldIndex(QStringLiteral("DELETED")), ser = ds.FieldIndex(QStringLiteral("SERIES")),
                      num = ds.FieldIndex(QStringLiteral("DOC_NUMBER"));
            for (int r = 0; r < all.ViewCount(); ++r) {
                const QVariant other = all.ViewValue(r, key);
                if (!self.isNull() && !other.isNull() && other.toLongLong() == self.toLongLong())
                    continue;
                // Other rows are skipped when they are deleted or of another document type.
                if (all.ViewValue(r, del).toInt() == 1 || all.ViewValue(r, typeField).toLongLong() != type.toLongLong())
                    continue;
                // Both values are compared trimmed. For example, series " 12 34" with number
                // "567890" matches series "12 34" with number "567890".
                if (all.ViewValue(r, ser).toString().trimmed() == series && all.ViewValue(r, num).toString().trimmed() == number)
                    Refuse(Str("Указанный документ уже присутствует в системе!"));
            }
        }
        AssignKey(ds, "DOCUMENT_ID", 32);
        break;
    }
    }
}

// ---------------------------------------------------------------- cities and streets

void TPeopleListPages::ReopenPlaces(TClientDataSet &ds, const QString &param, const QVariant &value)
{
    // Reopening would discard quick-added rows that are not yet applied, so the list keeps its
    // current contents until the owner is saved or cancelled.
    if (ds.Active() && ds.ChangeCount() > 0)
        return; // quickly added names wait for the owner's save
    ds.Close();
    ds.FetchParams();
    // Each parameter is set only if the provider declares it. The owner's id goes in as text.
    if (TParam *p = ds.FindParam(QStringLiteral("People_ID")))
        p->Value = QString::number(m_frame.PeopleID());
    if (TParam *p = ds.FindParam(param))
        p->Value = value;
    ds.Open();
}

void TPeopleListPages::EnsurePlaces()
{
    // The lists are read once per profile, and not while quick-added names are pending.
    if (!m_placesStale || HasNewPlaces())
        return;
    // The flag is cleared before reading, so a failed read is only logged and not retried until
    // the next ProfileOpened.
    m_placesStale = false;
    CitiesCDS.Close();
    StreetsCDS.Close();
    // Clearing the remembered filter values makes the next PrepareCities or PrepareStreets reopen
    // the list for the actual country or city.
    m_openedFor[0] = m_openedFor[1] = QVariant();
    try {
        ReopenPlaces(CitiesCDS, QStringLiteral("Country_ID"), -1);
        ReopenPlaces(StreetsCDS, QStringLiteral("City_ID"), QStringLiteral("-1"));
    } catch (const std::exception &e) {
        qWarning("city and street lists: %s", e.what());
    }
}

void TPeopleListPages::PrepareCities()
{
    EnsurePlaces();
    const QVariant country = Value(m_frame.AddressesCDS, "COUNTRY");
    // For example, moving from a row with country 3 to one with country 7 reopens the cities with
    // 7, and a row without a country uses -1.
    const QVariant wanted = country.isNull() ? QVariant(-1) : QVariant(country.toLongLong());
    if (CitiesCDS.Active() && m_openedFor[0] == wanted)
        return;
    Guard([&] { ReopenPlaces(CitiesCDS, QStringLiteral("Country_ID"), wanted.toInt()); });
    // The filter value is remembered only if the reopen happened. With pending additions
    // ReopenPlaces keeps the old contents, and the next call tries again.
    if (CitiesCDS.ChangeCount() == 0)
        m_openedFor[0] = wanted;
}

void TPeopleListPages::PrepareStreets()
{
    EnsurePlaces();
    const QVariant city = Value(m_frame.AddressesCDS, "CITY");
    // The street filter is passed as text, and a row without a city uses "-1".
    const QVariant wanted = city.isNull() ? QVariant(QStringLiteral("-1")) : QVariant(QString::number(city.toLongLong()));
    if (StreetsCDS.Active() && m_openedFor[1] == wanted)
        return;
    Guard([&] { ReopenPlaces(StreetsCDS, QStringLiteral("City_ID"), wanted); });
    if (StreetsCDS.ChangeCount() == 0)
        m_openedFor[1] = wanted;
}

bool TPeopleListPages::QuickAdd(bool city, const QString &name)
{
    // Quick adding requires right 92 and neither right 93 nor right 2. It is not allowed in view
    // mode or for a blank name.
    if (!Has(92) || Has(93) || Has(2) || View() || name.trimmed().isEmpty())
        return false;
    TClientDataSet &address = m_frame.AddressesCDS;
    TClientDataSet &list = city ? CitiesCDS : StreetsCDS;
    TParentDM *dm = TParentDM::Instance();
    bool added = false;
    Guard([&] {
        if (!list.Active())
            city ? PrepareCities() : PrepareStreets();
        // The new id is allocated on the server. For a city, the new row's parent is the address
        // row's COUNTRY, and for a street it is the row's CITY.
        const qint64 id = dm->CS_Get_Next_ID(city ? 38 : 39);
        if (id <= 0)
            Refuse(Str("ID obtaining error"));
        list.Append();
        list.FieldByName(city ? QStringLiteral("CITY_ID") : QStringLiteral("STREET_ID"))->SetValue(id);
        if (city)
            list.FieldByName(QStringLiteral("COUNTRY_ID"))->SetValue(Value(address, "COUNTRY"));
        else
            list.FieldByName(QStringLiteral("CITY_ID"))->SetValue(Value(address, "CITY"));
        list.FieldByName(QStringLiteral("NAME"))->SetValue(name.trimmed());
        list.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
        list.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(dm->CS_Get_System_Date());
        // The post only goes into the list's local cache, which raises ChangeCount. The row
        // reaches the server through ApplyNewPlaces.
        list.Post();
        if (address.State() == dsBrowse)
            address.Edit();
        address.FieldByName(city ? QStringLiteral("CITY") : QStringLiteral("STREET"))->SetValue(id);
        // The address row now refers to an unsaved city or street, so the frame is marked modified
        // to force a save that applies the new place.
        m_frame.SetModified(true);
        // This is set only after every step succeeds, so a refused id or post returns false.
        added = true;
    });
    return added;
}

bool TPeopleListPages::HasNewPlaces() const
{
    return (CitiesCDS.Active() && CitiesCDS.ChangeCount() > 0) || (StreetsCDS.Active() && StreetsCDS.ChangeCount() > 0);
}

bool TPeopleListPages::ApplyNewPlaces(QString &error)
{
    for (TClientDataSet *ds : {&CitiesCDS, &StreetsCDS}) {
        if (!ds->Active() || ds->ChangeCount() == 0)
            continue;
        QString refused;
        // The handler keeps the first server message and skips the row. It captures the local
        // string, so it is removed again before this iteration ends.
        ds->OnReconcileError = [&refused](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
            if (refused.isEmpty())
                refused = e.Message;
            return raSkip;
        };
        int errors = 0;
        try {
            errors = ds->ApplyUpdates(0);
        } catch (const std::exception &e) {
            refused = QString::fromUtf8(e.what());
            // An exception counts as at least one error, with its text as the message.
            errors = std::max(errors, 1);
        }
        ds->OnReconcileError = nullptr;
        // The first list that fails stops the loop, so the streets are not sent when the cities
        // fail.
        if (errors > 0 || !refused.isEmpty()) {
            error = refused.isEmpty() ? Str("The new city or street was not saved.") : refused;
            return false;
        }
    }
    return true;
}

void TPeopleListPages::CancelNewPlaces()
{
    // Pending quick-added rows are discarded, which lets ReopenPlaces reload these lists again.
    for (TClientDataSet *ds : {&CitiesCDS, &StreetsCDS})
        if (ds->Active() && ds->ChangeCount() > 0)
            ds->CancelUpdates();
}
