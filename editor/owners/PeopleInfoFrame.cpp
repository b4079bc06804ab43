/*
 * Edits one owner's profile: a tabbed frame whose personal-data controls mirror the fields of the
 * master dataset, with nested datasets for addresses, contacts, accounts, cards, relatives,
 * documents, contracts, contract links and property links, and helper page objects for the lists,
 * money, contracts and scans. Open fetches the provider's parameters, opens the master with the
 * owner id and contract-day settings, binds the nested datasets and then lets each page object
 * load. Controls write into the record through ControlsToRecord and the record flows back through
 * RecordToControls; both raise m_syncing so the signals each side emits do not bounce back. The
 * master's BeforePost runs CheckBeforePost, which trims and fills names, login and group and
 * aborts the post by throwing on bad input. KeepPositions remembers list cursors by key before a
 * re-read and puts them back after it.
 */
#include "PeopleInfoFrame.h"
#include "GroupPicker.h"
#include "EditorLanguages.h"
#include "SystemLanguages.h"
#include "PeopleListPages.h"
#include "PeopleMoneyPages.h"
#include "PeopleContractsPage.h"
#include "PeoplePhotoBox.h"
#include "PeopleScanPage.h"
#include "CardRules.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Text that Anonymous writes into the first, last, middle and full name fields in place of a real
// name.
const QString kNo = QStringLiteral("< No >");
// Maximum width in pixels of each personal-data column; extra window width goes to the
// zero-stretch spacer added after the two columns.
constexpr int kColumnWidth = 560; // of each column of the personal data

// Read-only boxes take the window's colour, as the disabled lists do, so that
// nothing in view mode looks as if it took typing.
void ShowReadOnly(QWidget *w, bool readOnly)
{
    QPalette pal = QApplication::palette(w);
    if (readOnly)
        pal.setColor(QPalette::Base, pal.color(QPalette::Window));
    w->setPalette(pal);
}

// A new owner speaks the language the editor is shown in.
int CurrentLanguageId()
{
    // Uses the name and extension of the current entry of the editor's language list, with the
    // extension's first character dropped by mid(1). When the list is empty, or the lookup gives
    // zero or a negative id, the function falls back to 1033.
    const TDictList &list = Languages();
    const int id = list.Count() > 0 ? TsxLanguages::LocaleOfLanguage(list.Name(list.CurrentIndex()),
                                                                     list.Extension(list.CurrentIndex()).mid(1))
                                    : 0;
    return id > 0 ? id : 1033;
}

// Every operator-facing text built from a literal in this file goes through TranslateText by way
// of this helper.
QString Str(const char *utf8) { return TranslateText(utf8); }

// The post is refused; the message has been shown already.
[[noreturn]] void AbortPost() { throw EDataSetError(QString()); }

} // namespace

TFr_PeopleInfoFrame::TFr_PeopleInfoFrame(QWidget *parent) : TFr_BaseFrame(parent)
{
    // BuildWidgets must come first: InitProfile fills LanguageBox, resets GroupBox and clears the
    // scan page's log, and all of these are created there.
    BuildWidgets();
    InitProfile();
    // Any insert, edit or delete in one of these datasets marks the frame modified, so changes
    // made on the list, money and contract pages count for saving just as master edits do.
    auto modified = [this](TClientDataSet &) { SetModified(true); };
    for (TClientDataSet *ds : {&AddressesCDS, &ContactsCDS, &AccountsCDS, &CardsCDS, &CardTransactionsCDS, &RelativesCDS,
                               &DocumentsCDS, &ContractsCDS, &PropertyLinksCDS, &ContractPeoplesCDS, &ContractContactsCDS,
                               &ContractAddressesCDS, &ContractDocumentsCDS, &ContractCardsCDS}) {
        ds->AfterInsert = modified;
        ds->AfterEdit = modified;
        ds->AfterDelete = modified;
    }
    // A new property link starts with DELETED at 0, so FillPropertyGrid and SetPropertyValue treat
    // it as a live link.
    PropertyLinksCDS.OnNewRecord = [](TClientDataSet &ds) {
        if (TField *f = ds.FindField(QStringLiteral("DELETED")))
            f->SetValue(0);
    };

    TClientDataSet &m = MasterCDS();
    // Whatever BeforePost handler the master already had is kept as stamp and runs first; only
    // then do the owner checks run, so installing CheckBeforePost does not drop it.
    auto stamp = m.BeforePost;
    m.BeforePost = [this, stamp](TClientDataSet &ds) {
        if (stamp)
            stamp(ds);
        CheckBeforePost(ds);
    };
    // Opening, scrolling, refreshing or cancelling replaces the whole record, so every control is
    // refilled from it.
    auto whole = [this](TClientDataSet &) { RecordToControls(); };
    m.AfterOpen = whole;
    m.AfterScroll = whole;
    m.AfterRefresh = whole;
    m.AfterCancel = whole;
    // Only these fields affect more than their own control (the number label, the full-name
    // variants, the boxes driven by index), so only their changes trigger a full refill;
    // RecordToControls itself returns at once while m_syncing is set.
    connect(&m, &TClientDataSet::FieldChanged, this, [this](int field) {
        const QString name = MasterCDS().Fields(field)->FieldName();
        static const QStringList watched = {QStringLiteral("SEX"), QStringLiteral("MARRITAL_STATUS"),
                                            QStringLiteral("LANG"), QStringLiteral("FULL_NAME"),
                                            QStringLiteral("L_NAME"), QStringLiteral("F_NAME"),
                                            QStringLiteral("M_NAME"), QStringLiteral("LOGIN")};
        if (watched.contains(name))
            RecordToControls();
    });
}

TFr_PeopleInfoFrame::~TFr_PeopleInfoFrame()
{
    // Each setting goes back only when the operator changed it here.
    if (TParentDM *dm = TParentDM::Instance()) {
        try {
            // Each value is compared with the one read in InitProfile, so an unchanged setting is
            // not written back. Write errors are swallowed because an exception must not leave a
            // destructor.
            if (m_dayEnabled != m_dayEnabledRead)
                dm->SetParamBool(QStringLiteral("PROFILE"), QStringLiteral("Contract_Show_DayEnabled"), true, m_dayEnabled);
            if (m_dayCount != m_dayCountRead)
                dm->SetParamInt(QStringLiteral("PROFILE"), QStringLiteral("Contract_Show_DayCount"), true, m_dayCount);
        } catch (const std::exception &) {
        }
    }
    // Pages going away change the current tab: nothing may follow that now.
    disconnect(Pages, nullptr, this, nullptr);
    delete MoneyPages; // its grids and hooks use the datasets below
    MoneyPages = nullptr;
    delete ListPages;
    ListPages = nullptr;
    // The page objects are deleted before the master's hooks are cleared; they are built on this
    // frame and its datasets, which still exist at this point.
    delete ContractsPage;
    ContractsPage = nullptr;
    TClientDataSet &m = MasterCDS();
    // The hooks installed in the constructor capture this and call members of this class; clearing
    // them and the FieldChanged connection keeps the master from calling into a half-destroyed
    // frame.
    m.BeforePost = nullptr;
    m.AfterOpen = m.AfterScroll = m.AfterRefresh = m.AfterCancel = nullptr;
    disconnect(&m, nullptr, this, nullptr);
}

// Asks the run state whether the operator holds the right with the given number; each gate in this
// frame passes its own number.
bool TFr_PeopleInfoFrame::Has(int right) const { return RunState().Right(TRunState::RightKey(right)); }

void TFr_PeopleInfoFrame::BuildWidgets()
{
    auto *top = new QVBoxLayout(this);
    Pages = new QTabWidget(this);
    top->addWidget(Pages);

    PersonalPage = new QWidget;
    // Two columns of readable width, however wide the window is.
    auto *columns = new QHBoxLayout(PersonalPage);
    auto *leftColumn = new QWidget;
    auto *rightColumn = new QWidget;
    leftColumn->setMaximumWidth(kColumnWidth);
    rightColumn->setMaximumWidth(kColumnWidth);
    columns->addWidget(leftColumn, 1, Qt::AlignTop);
    columns->addWidget(rightColumn, 1);
    columns->addStretch(0);
    auto *form = new QFormLayout(leftColumn);
    auto *rightForm = new QFormLayout(rightColumn);
    form->setContentsMargins(0, 0, 0, 0);
    rightForm->setContentsMargins(0, 0, 0, 0);
    NumberLabel = new QLabel;
    NumberLabel->setObjectName(QStringLiteral("NumberLabel"));
    NumberLabel->setProperty("lngSkip", true); // the owner's number
    form->addRow(new QLabel(QStringLiteral("Number:")), NumberLabel);
    // A text row: the field's length is the column's.
    const auto lineRow = [](QFormLayout *in, const QString &label, int maxLength) {
        auto *edit = new QLineEdit;
        edit->setMaxLength(maxLength);
        in->addRow(new QLabel(label), edit);
        return edit;
    };
    LastNameEdit = lineRow(form, QStringLiteral("Surname:"), 60);
    FirstNameEdit = lineRow(form, QStringLiteral("First name:"), 60);
    MiddleNameEdit = lineRow(form, QStringLiteral("Patronymic:"), 60);
    // The editable box offers the full-name variants in its drop-down; NoInsert stops typed text
    // from becoming a list item, so the list only ever holds what RebuildFullNameVariants put
    // there.
    FullNameBox = new QComboBox;
    FullNameBox->setEditable(true);
    FullNameBox->setInsertPolicy(QComboBox::NoInsert);
    FullNameBox->lineEdit()->setMaxLength(200);
    form->addRow(new QLabel(QStringLiteral("Full name:")), FullNameBox);
    AnonymousButton = new QPushButton(QStringLiteral("Anonymous customer"));
    form->addRow(AnonymousButton);
    BirthdayEdit = new QDateEdit;
    BirthdayEdit->setCalendarPopup(true);
    BirthdayEdit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    // The lowest date stands for "no birthday"; the post checks the real lower bound.
    BirthdayEdit->setMinimumDate(QDate(1752, 9, 14));
    // A date edit shows its special value text when its date equals the minimum, so "no birthday"
    // appears as a blank instead of a date.
    BirthdayEdit->setSpecialValueText(QStringLiteral(" "));
    form->addRow(new QLabel(QStringLiteral("Birthday:")), BirthdayEdit);
    SexBox = new QComboBox;
    // The item index is the stored SEX value (0 or 1), written directly by the index handler
    // below; MaritalBox works the same way for MARRITAL_STATUS.
    SexBox->addItems({Str("Male"), Str("Female")});
    form->addRow(new QLabel(QStringLiteral("Sex:")), SexBox);
    MaritalBox = new QComboBox;
    MaritalBox->addItems({Str("Unmarried"), Str("Married")});
    form->addRow(new QLabel(QStringLiteral("Family status:")), MaritalBox);
    LanguageBox = new QComboBox;
    form->addRow(new QLabel(QStringLiteral("Language:")), LanguageBox);
    GroupBox = new TGroupPicker;
    GroupBox->setObjectName(QStringLiteral("GroupBox"));
    form->addRow(new QLabel(QStringLiteral("Group:")), GroupBox);
    UnpayTypeBox = new QComboBox;
    form->addRow(new QLabel(QStringLiteral("Non-payer type:")), UnpayTypeBox);
    PhotoBox = new TPeoplePhotoBox(*this);
    rightForm->addRow(new QLabel(Str("Photo:")), PhotoBox);
    FlagsList = new QListWidget;
    // Each flag's bit lives in the item's UserRole; FLAGS is the OR of the checked bits, so
    // checking the first and third items stores 1 | 4 = 5.
    const QList<QPair<const char *, int>> flags = {
        {"Automatic interlevel transfer", 1}, {"Allow mailing", 2}, {"Allow SMSing", 4}};
    for (const auto &[text, bit] : flags) {
        auto *item = new QListWidgetItem(Str(text), FlagsList);
        item->setData(Qt::UserRole, bit);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    FlagsList->setMaximumHeight(70);
    rightForm->addRow(new QLabel(QStringLiteral("Flags:")), FlagsList);
    SourceEdit = lineRow(rightForm, QStringLiteral("Source:"), 255);
    ExternalCodeEdit = lineRow(rightForm, QStringLiteral("External code:"), 60);
    InnEdit = lineRow(rightForm, QStringLiteral("VATIN:"), 20);
    NotesEdit = new QPlainTextEdit;
    rightForm->addRow(new QLabel(QStringLiteral("Additional notes:")), NotesEdit);
    Pages->addTab(PersonalPage, Str("Personal data"));

    PropertiesPage = new QWidget;
    auto *pl = new QVBoxLayout(PropertiesPage);
    // The hidden third column holds the linked value id as text, "0" when the property has no
    // value; ChoosePropertyValue reads it to preselect the current value.
    PropertyGrid = new QTableWidget(0, 3);
    PropertyGrid->setHorizontalHeaderLabels({Str("Property"), Str("Value"), QString()});
    PropertyGrid->setColumnHidden(2, true);
    PropertyGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PropertyGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    PropertyGrid->horizontalHeader()->setStretchLastSection(true);
    // The filter catches Alt+Backspace on the grid, which clears the current property's value (see
    // eventFilter).
    PropertyGrid->installEventFilter(this);
    pl->addWidget(PropertyGrid);
    Pages->addTab(PropertiesPage, Str("Properties"));
    ListPages = new TPeopleListPages(*this);
    for (QWidget *page : ListPages->Page)
        Pages->addTab(page, page->windowTitle());
    // The address page's cities and streets are only loaded when that tab is shown, not on every
    // profile open.
    connect(Pages, &QTabWidget::currentChanged, this, [this] {
        if (ListPages && Pages->currentWidget() == ListPages->Page[TPeopleListPages::plAddresses])
            ListPages->EnsurePlaces();
    });
    MoneyPages = new TPeopleMoneyPages(*this);
    Pages->addTab(MoneyPages->CardsPage, Str("Cards"));
    Pages->addTab(MoneyPages->AccountsPage, Str("Accounts"));
    Pages->addTab(MoneyPages->OperationsPage, Str("Operations"));
    ContractsPage = new TPeopleContractsPage(*this);
    Pages->addTab(ContractsPage->Page, Str("Contracts"));
    ScanPage = new TPeopleScanPage(*this);
    Pages->addTab(ScanPage->Page, ScanPage->Page->windowTitle());

    // Editors to record.
    auto text = [this](QLineEdit *e, const char *field) {
        connect(e, &QLineEdit::textEdited, this,
                [this, field](const QString &t) { ControlsToRecord(QString::fromLatin1(field), t); });
    };
    text(LastNameEdit, "L_NAME");
    text(FirstNameEdit, "F_NAME");
    text(MiddleNameEdit, "M_NAME");
    text(SourceEdit, "SOURCE");
    text(ExternalCodeEdit, "EXTERNAL_CODE");
    text(InnEdit, "INN");
    // currentTextChanged also fires on programmatic changes; those happen while m_syncing is set,
    // and ControlsToRecord ignores them then.
    connect(FullNameBox, &QComboBox::currentTextChanged, this,
            [this](const QString &t) { ControlsToRecord(QStringLiteral("FULL_NAME"), t); });
    // An index of -1 (no selection) stores null; otherwise the index itself is the value.
    connect(SexBox, &QComboBox::currentIndexChanged, this, [this](int i) {
        ControlsToRecord(QStringLiteral("SEX"), i < 0 ? QVariant() : QVariant(i));
    });
    connect(MaritalBox, &QComboBox::currentIndexChanged, this, [this](int i) {
        ControlsToRecord(QStringLiteral("MARRITAL_STATUS"), i < 0 ? QVariant() : QVariant(i));
    });
    connect(LanguageBox, &QComboBox::currentIndexChanged, this,
            [this](int i) { ControlsToRecord(QStringLiteral("LANG"), i < 0 ? QVariant() : LanguageBox->itemData(i)); });
    connect(GroupBox, &TGroupPicker::Chosen, this, [this](const QVariant &id) { ChooseGroup(id); });
    connect(UnpayTypeBox, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Index 0 is the blank item that Open puts first, so it and -1 both store null rather than
        // an id.
        ControlsToRecord(QStringLiteral("UNPAY_TYPE_ID"), i <= 0 ? QVariant() : UnpayTypeBox->itemData(i));
    });
    connect(BirthdayEdit, &QDateEdit::dateChanged, this, [this](QDate d) {
        // The minimum date is the blank "no birthday" state, so reaching it stores null.
        ControlsToRecord(QStringLiteral("BIRTHDAY"), d == BirthdayEdit->minimumDate() ? QVariant() : QVariant(d));
    });
    connect(NotesEdit, &QPlainTextEdit::textChanged, this,
            [this] { ControlsToRecord(QStringLiteral("NOTES"), NotesEdit->toPlainText()); });
    connect(FlagsList, &QListWidget::itemChanged, this, [this] {
        // The whole FLAGS value is rebuilt from every item on each change, so unchecking one item
        // clears only its bit.
        int flags = 0;
        for (int i = 0; i < FlagsList->count(); ++i)
            if (FlagsList->item(i)->checkState() == Qt::Checked)
                flags |= FlagsList->item(i)->data(Qt::UserRole).toInt();
        ControlsToRecord(QStringLiteral("FLAGS"), flags);
    });
    connect(AnonymousButton, &QPushButton::clicked, this, [this] { Anonymous(); });
    // Double-clicking a property row opens the value list for that row.
    connect(PropertyGrid, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { ChoosePropertyValue(row); });
}

void TFr_PeopleInfoFrame::InitProfile()
{
    TFr_BaseFrame::InitFrame();
    // The boxes are filled with m_syncing raised so their change signals write nothing to a
    // record.
    m_syncing = true;
    TsxLanguages::FillBox(LanguageBox);
    LanguageBox->setCurrentIndex(-1);
    GroupBox->SetGroup(-1, QString());
    ScanPage->ClearLog();
    m_syncing = false;
    if (TParentDM *dm = TParentDM::Instance()) {
        try {
            // Defaults are off and 7 days; both the current and the read copy get the value, so
            // the destructor writes nothing unless the operator changes them. If reading fails,
            // the members keep whatever values they already had.
            m_dayEnabled = m_dayEnabledRead =
                dm->GetParamBool(QStringLiteral("PROFILE"), QStringLiteral("Contract_Show_DayEnabled"), true, false);
            m_dayCount = m_dayCountRead =
                dm->GetParamInt(QStringLiteral("PROFILE"), QStringLiteral("Contract_Show_DayCount"), true, 7);
        } catch (const std::exception &) {
        }
    }
}

QString TFr_PeopleInfoFrame::CustomerNumber(qint64 peopleId)
{
    // CheckBeforePost uses this number as the login of an owner who has none.
    return OwnerNumber(peopleId);
}

bool TFr_PeopleInfoFrame::Open(int mode, qint64 key)
{
    // Returns false when there is no data module, when parameters cannot be fetched, when opening
    // fails, or when an existing owner's query returns no row; only true leaves the profile
    // loaded.
    TParentDM *dm = TParentDM::Instance();
    if (!dm)
        return false;
    m_mode = mode;
    m_peopleId = key;
    // Each opening starts on the first tab, the personal data.
    Pages->setCurrentIndex(0);
    for (TClientDataSet *d : {&dm->PeoplesGroupsCDS, &dm->CardsGroupsCDS, &dm->UnpayTypesCDS, &dm->PropertiesCDS}) {
        try {
            dm->RefreshDictionary(*d);
        } catch (const std::exception &e) {
            // A dictionary that fails to refresh is only warned about, so the profile still opens
            // with what was loaded before.
            qWarning("dictionary refresh: %s", e.what());
        }
    }

    // Private copies of the group dictionaries, so that moving here leaves the shared ones alone.
    for (auto [clone, source] : {std::pair{&PeoplesGroupsCloneCDS, &dm->PeoplesGroupsCDS},
                                 std::pair{&CardsGroupsCloneCDS, &dm->CardsGroupsCDS}}) {
        if (!source->Active())
            continue;
        clone->CloneCursor(source, true);
        // Deleted groups are hidden from the clones when the dictionary has a DELETED column, so
        // the picker cannot offer them.
        if (clone->FindField(QStringLiteral("DELETED"))) {
            clone->SetFilter(QStringLiteral("DELETED = 0"));
            clone->SetFiltered(true);
        }
    }
    m_syncing = true;
    GroupBox->SetDataSet(nullptr);
    GroupBox->SetDataSet(PeoplesGroupsCloneCDS.Active() ? &PeoplesGroupsCloneCDS : nullptr);
    UnpayTypeBox->clear();
    // The blank first item stands for "no non-payer type"; the index handler maps it to null.
    UnpayTypeBox->addItem(QString(), QVariant());
    if (dm->UnpayTypesCDS.Active()) {
        TClientDataSet &u = dm->UnpayTypesCDS;
        // When the dictionary has no UNPAY_TYPE_ID column, the ids are taken from column 0
        // instead.
        const int idField = std::max(u.FieldIndex(QStringLiteral("UNPAY_TYPE_ID")), 0);
        for (int r = 0; r < u.ViewCount(); ++r)
            UnpayTypeBox->addItem(u.ViewValue(r, u.FieldIndex(QStringLiteral("NAME"))).toString(), u.ViewValue(r, idField));
    }
    m_syncing = false;
    // Before any record is loaded, the box is preset to the clone's current group when that group
    // has a positive id.
    if (PeoplesGroupsCloneCDS.Active() && !PeoplesGroupsCloneCDS.IsEmpty()
        && PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("GROUP_ID")).toLongLong() > 0)
        GroupBox->SetGroup(PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("GROUP_ID")),
                           PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("NAME")).toString());

    TClientDataSet &m = MasterCDS();
    if (m.Active())
        m.Close();
    // Broker and provider are set on every opening, then FetchParams runs so that the FindParam
    // calls below find the provider's parameters.
    m.SetRemoteServer(&dm->Broker());
    m.SetProviderName(QStringLiteral("PeopleEditDSP"));
    try {
        m.FetchParams();
    } catch (const std::exception &e) {
        TParentDM::ShowError(QString::fromUtf8(e.what()));
        return false;
    }

    if (m_mode == pmNew) {
        // A new owner's id is requested in advance. An id of 0 shows an error, and any id below 1
        // (0 included) switches the frame to view mode, so no record is appended without a usable
        // id.
        m_peopleId = dm->CS_Get_Next_ID(9);
        if (m_peopleId == 0)
            ShowMessageBox(Str("ID obtaining error"), mbOK, miError);
        if (m_peopleId < 1)
            m_mode = pmView;
    }
    // Holding right 2 forces view mode, whatever mode was asked for.
    if (Has(2))
        m_mode = pmView;

    // The Properties tab is visible when the operator holds either right 35 or right 36.
    Pages->setTabVisible(Pages->indexOf(PropertiesPage), Has(35) || Has(36));
    // SetListsReadOnly reads m_mode, so it must run after the mode has been settled above.
    SetListsReadOnly();

    const bool view = m_mode == pmView;
    Pages->setTabVisible(Pages->indexOf(ScanPage->Page), ScanPage->Available(view));
    // View mode is applied to the master and to each control: edits become read-only, boxes and
    // lists are disabled, and ShowReadOnly greys the edit backgrounds.
    m.SetReadOnly(view);
    for (QLineEdit *e : {LastNameEdit, FirstNameEdit, MiddleNameEdit, SourceEdit, ExternalCodeEdit, InnEdit})
        e->setReadOnly(view);
    NotesEdit->setReadOnly(view);
    FullNameBox->setEnabled(!view);
    SexBox->setEnabled(!view);
    MaritalBox->setEnabled(!view);
    LanguageBox->setEnabled(!view);
    UnpayTypeBox->setEnabled(!view);
    BirthdayEdit->setReadOnly(view);
    FlagsList->setEnabled(!view);
    AnonymousButton->setEnabled(!view);
    GroupBox->SetReadOnly(view);
    PhotoBox->SetViewMode(view);
    for (QWidget *w : std::initializer_list<QWidget *>{LastNameEdit, FirstNameEdit, MiddleNameEdit, SourceEdit,
                                                        ExternalCodeEdit, InnEdit, NotesEdit, BirthdayEdit, GroupBox})
        ShowReadOnly(w, view);

    try {
        // A parameter is set only when the provider declares it.
        if (TParam *p = m.FindParam(QStringLiteral("PEOPLE_ID")))
            p->Value = m_peopleId;
        if (TParam *p = m.FindParam(QStringLiteral("Contract_Show_DayEnabled")))
            p->Value = m_dayEnabled ? 1 : 0;
        if (TParam *p = m.FindParam(QStringLiteral("Contract_Show_DayCount")))
            p->Value = m_dayCount;
        m.Open();
        // The nested datasets hang on fields of the master, so they can only be bound once the
        // master is open.
        BindNested();
        if (m_mode == pmNew) {
            AppendNewOwner();
        } else if (m.IsEmpty()) {
            m.Close();
            return false;
        }
    } catch (const std::exception &e) {
        TParentDM::ShowError(QString::fromUtf8(e.what()));
        if (m.Active())
            m.Close();
        return false;
    }
    // Controls are filled first, then the property grid and the list filters, and the page objects
    // load last, once the data they read is open.
    RecordToControls();
    FillPropertyGrid(2);
    ApplyListFilters();
    ListPages->ProfileOpened();
    MoneyPages->ProfileOpened();
    ContractsPage->ProfileOpened();
    return true;
}

void TFr_PeopleInfoFrame::AppendNewOwner()
{
    TClientDataSet &m = MasterCDS();
    // The new record takes the prefetched id, the operator's division, SEX and MARRITAL_STATUS 0
    // and the editor's language. GROUP_ID stays null; RecordToControls then offers the current
    // group.
    m.Append();
    m.FieldByName(QStringLiteral("PEOPLE_ID"))->SetValue(m_peopleId);
    m.FieldByName(QStringLiteral("DIVISION_ID"))->SetValue(RunState().DivisionID);
    m.FieldByName(QStringLiteral("SEX"))->SetValue(0);
    m.FieldByName(QStringLiteral("MARRITAL_STATUS"))->SetValue(0);
    m.FieldByName(QStringLiteral("LANG"))->SetValue(CurrentLanguageId());
}

void TFr_PeopleInfoFrame::BindNested()
{
    TClientDataSet &m = MasterCDS();
    const QList<QPair<TClientDataSet *, QString>> top = {
        {&AddressesCDS, QStringLiteral("PeopleAddressesQ")},   {&ContactsCDS, QStringLiteral("PeopleContactsQ")},
        {&AccountsCDS, QStringLiteral("PeopleAccountsQ")},     {&CardsCDS, QStringLiteral("PeopleCardsQ")},
        {&RelativesCDS, QStringLiteral("PeopleRelativesQ")},   {&DocumentsCDS, QStringLiteral("PeopleDocumentsQ")},
        {&ContractsCDS, QStringLiteral("PeopleContractsQ")},   {&PropertyLinksCDS, QStringLiteral("PeoplePropertiesQ")}};
    // Each list is bound to the master's nested field of that name and opened only when the master
    // has such a field.
    for (const auto &[ds, field] : top)
        if (m.FindField(field)) {
            ds->SetDataSetField(&m, field);
            ds->Open();
        }
    // Card transactions are nested one level deeper, under the current card.
    if (CardsCDS.FindField(QStringLiteral("PeopleCardTransactionsQ"))) {
        CardTransactionsCDS.SetDataSetField(&CardsCDS, QStringLiteral("PeopleCardTransactionsQ"));
        CardTransactionsCDS.Open();
    }
    const QList<QPair<TClientDataSet *, QString>> contract = {
        {&ContractPeoplesCDS, QStringLiteral("PeopleContractPeoplesQ")},
        {&ContractContactsCDS, QStringLiteral("PeopleContractContactsQ")},
        {&ContractAddressesCDS, QStringLiteral("PeopleContractAddressesQ")},
        {&ContractDocumentsCDS, QStringLiteral("PeopleContractDocumentsQ")},
        {&ContractCardsCDS, QStringLiteral("PeopleContractCardsQ")}};
    // The contract link lists are nested under the current contract and hide deleted rows whenever
    // their dataset has a DELETED column. ApplyListFilters does not touch them, so "show deleted"
    // never reveals deleted links.
    for (const auto &[ds, field] : contract)
        if (ContractsCDS.FindField(field)) {
            ds->SetDataSetField(&ContractsCDS, field);
            ds->Open();
            if (ds->FindField(QStringLiteral("DELETED"))) {
                ds->SetFilter(QStringLiteral("DELETED = 0"));
                ds->SetFiltered(true);
            }
        }
}

void TFr_PeopleInfoFrame::SetListsReadOnly()
{
    // Each list is read-only in view mode, or when the operator lacks that list's own right (for
    // example 73 for contracts).
    const bool view = m_mode == pmView;
    AddressesCDS.SetReadOnly(view || !Has(65));
    ContactsCDS.SetReadOnly(view || !Has(67));
    RelativesCDS.SetReadOnly(view || !Has(69));
    DocumentsCDS.SetReadOnly(view || !Has(71));
    ContractsCDS.SetReadOnly(view || !Has(73));
    AccountsCDS.SetReadOnly(view || !Has(33));
    CardsCDS.SetReadOnly(view || !Has(34));
    PropertyLinksCDS.SetReadOnly(view || !Has(36));
}

QString TFr_PeopleInfoFrame::GetCaption() const
{
    auto &m = const_cast<TFr_PeopleInfoFrame *>(this)->MasterCDS();
    if (!m.Active())
        return QString();
    // The caption is "login: full name", for example "1207: A B C".
    const QString login = m.FieldValue(QStringLiteral("LOGIN")).toString();
    const QString fullName = m.FieldValue(QStringLiteral("FULL_NAME")).toString();
    // A new owner has neither yet: the tab then shows its "new owner" text instead of a bare ":".
    if (login.isEmpty() && fullName.isEmpty())
        return QString();
    return login + QStringLiteral(": ") + fullName;
}

void TFr_PeopleInfoFrame::Fail(QWidget *focus, const QString &message)
{
    // Focus moves to the offending control only when it can take it; after the message, AbortPost
    // throws, so Fail never returns.
    if (focus && focus->isEnabled() && focus->isVisible())
        focus->setFocus();
    ShowMessageBox(message, mbOK, miError);
    AbortPost();
}

QStringList TFr_PeopleInfoFrame::FullNameVariants() const
{
    auto &m = const_cast<TFr_PeopleInfoFrame *>(this)->MasterCDS();
    if (!m.Active())
        return {};
    // Values come from the record, not from the edits. With surname A, first name B and patronymic
    // C the variants are "A B C" and "B C A", surname first and then surname last.
    const QString l = m.FieldValue(QStringLiteral("L_NAME")).toString();
    const QString f = m.FieldValue(QStringLiteral("F_NAME")).toString();
    const QString p = m.FieldValue(QStringLiteral("M_NAME")).toString();
    return {l + QLatin1Char(' ') + f + QLatin1Char(' ') + p, f + QLatin1Char(' ') + p + QLatin1Char(' ') + l};
}

void TFr_PeopleInfoFrame::CheckBeforePost(TClientDataSet &ds)
{
    // An inserted record with a null or non-positive id gets the id fetched in Open.
    if (ds.State() == dsInsert) {
        TField *id = ds.FieldByName(QStringLiteral("PEOPLE_ID"));
        if (id->IsNull() || id->AsLargeInt() <= 0)
            id->SetValue(m_peopleId);
    }
    // The checks run in order, and the first failure stops the post. Each name is written back
    // trimmed, so a name of only spaces becomes empty and fails.
    TField *first = ds.FieldByName(QStringLiteral("F_NAME"));
    first->SetValue(first->AsString().trimmed());
    if (first->AsString().isEmpty())
        Fail(FirstNameEdit, Str("Вы не указали имя владельца!"));
    TField *last = ds.FieldByName(QStringLiteral("L_NAME"));
    last->SetValue(last->AsString().trimmed());
    if (last->AsString().isEmpty())
        Fail(LastNameEdit, Str("Вы не указали фамилию владельца!"));
    TField *full = ds.FieldByName(QStringLiteral("FULL_NAME"));
    full->SetValue(full->AsString().trimmed());
    // An empty full name is filled with the surname-first variant, so the operator need not type
    // one.
    if (full->AsString().isEmpty()) {
        const QStringList variants = FullNameVariants();
        if (variants.isEmpty())
            Fail(FullNameBox, Str("Вы не указали полное имя владельца!"));
        full->SetValue(variants.first());
    }
    TField *login = ds.FieldByName(QStringLiteral("LOGIN"));
    // A record without a login gets the number computed from its PEOPLE_ID.
    if (login->IsNull())
        login->SetValue(CustomerNumber(ds.FieldByName(QStringLiteral("PEOPLE_ID"))->AsLargeInt()));
    TField *group = ds.FieldByName(QStringLiteral("GROUP_ID"));
    if (group->IsNull()) {
        // Only the group the box shows: a group the operator never saw is never saved.
        const QVariant id = GroupBox->GroupID();
        // A null, invalid or non-positive group id aborts the post with the focus on the group
        // box.
        if (id.isNull() || !id.isValid() || id.toLongLong() <= 0)
            Fail(GroupBox, Str("You did not specify the group!"));
        group->SetValue(id);
    }
    TField *birthday = ds.FieldByName(QStringLiteral("BIRTHDAY"));
    // Any birthday before 1 January 1900 is rejected, for example 31 December 1899, even though
    // the date edit accepts earlier dates.
    if (!birthday->IsNull() && birthday->AsDate().isValid() && birthday->AsDate() < QDate(1900, 1, 1))
        Fail(BirthdayEdit, Str("Установлена недопустимая дата рождения!\r\n\r\nУкажите дату начиная с 1900 года"));
}

void TFr_PeopleInfoFrame::RecordToControls()
{
    // Guards against re-entry: setting controls below raises their change signals, and those must
    // not write back or call this again.
    if (m_syncing)
        return;
    TClientDataSet &m = MasterCDS();
    m_syncing = true;
    // A record counts as open when it has a row or one is being inserted; otherwise every value
    // reads as null and all controls are blanked.
    const bool open = m.Active() && (!m.IsEmpty() || m.State() == dsInsert);
    auto value = [&](const char *field) { return open ? m.FieldValue(QString::fromLatin1(field)) : QVariant(); };
    // A text is set only when it differs, so an edit that already shows the value is left
    // untouched.
    auto setText = [](QLineEdit *e, const QString &t) {
        if (e->text() != t)
            e->setText(t);
    };
    NumberLabel->setText(value("LOGIN").toString());
    setText(LastNameEdit, value("L_NAME").toString());
    setText(FirstNameEdit, value("F_NAME").toString());
    setText(MiddleNameEdit, value("M_NAME").toString());
    setText(SourceEdit, value("SOURCE").toString());
    setText(ExternalCodeEdit, value("EXTERNAL_CODE").toString());
    setText(InnEdit, value("INN").toString());
    if (NotesEdit->toPlainText() != value("NOTES").toString())
        NotesEdit->setPlainText(value("NOTES").toString());
    const QVariant sex = value("SEX"), marital = value("MARRITAL_STATUS"), lang = value("LANG");
    // The stored value is the item index; null gives -1, meaning no selection.
    SexBox->setCurrentIndex(sex.isNull() ? -1 : sex.toInt());
    MaritalBox->setCurrentIndex(marital.isNull() ? -1 : marital.toInt());
    // An identifier the list lacks is still shown (as its number).
    if (!lang.isNull() && lang.toInt() > 0 && LanguageBox->findData(lang.toInt()) < 0)
        LanguageBox->addItem(QString::number(lang.toInt()), lang.toInt());
    // After the addition above, findData finds any positive id: for example LANG 5, absent from
    // the list, gets an item reading "5" and that item is selected.
    LanguageBox->setCurrentIndex(lang.isNull() ? -1 : LanguageBox->findData(lang.toInt()));
    const QDate birthday = value("BIRTHDAY").toDate();
    // No birthday is shown as the minimum date, which the special value text displays as blank.
    BirthdayEdit->setDate(birthday.isValid() ? birthday : BirthdayEdit->minimumDate());
    const int flags = value("FLAGS").toInt();
    for (int i = 0; i < FlagsList->count(); ++i)
        FlagsList->item(i)->setCheckState(flags & FlagsList->item(i)->data(Qt::UserRole).toInt() ? Qt::Checked
                                                                                                 : Qt::Unchecked);
    const QVariant group = value("GROUP_ID");
    // The box shows the private copy's row of the record's group.
    if (!group.isNull() && PeoplesGroupsCloneCDS.Active()
        && PeoplesGroupsCloneCDS.Locate(QStringLiteral("GROUP_ID"), group))
        GroupBox->SetGroup(group, PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("NAME")).toString());
    else if (group.isNull() && open && m.State() == dsInsert && PeoplesGroupsCloneCDS.Active()
             && !PeoplesGroupsCloneCDS.IsEmpty()
             && PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("GROUP_ID")).toLongLong() > 0)
        // A new owner is offered the current group, and the box shows it: what
        // the box shows is what the save stores.
        GroupBox->SetGroup(PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("GROUP_ID")),
                           PeoplesGroupsCloneCDS.FieldValue(QStringLiteral("NAME")).toString());
    else
        GroupBox->SetGroup(group.isNull() ? QVariant(-1) : group, QString());
    const QVariant unpay = value("UNPAY_TYPE_ID");
    // A non-payer id that the box does not list makes findData return -1, which qMax turns into
    // the blank item 0.
    UnpayTypeBox->setCurrentIndex(unpay.isNull() ? 0 : qMax(0, UnpayTypeBox->findData(unpay)));
    // The variants are rebuilt before the full name is put back, because rebuilding clears the
    // box.
    RebuildFullNameVariants();
    const QString full = value("FULL_NAME").toString();
    if (FullNameBox->currentText() != full)
        FullNameBox->setEditText(full);
    PhotoBox->Refresh();
    m_syncing = false;
}

void TFr_PeopleInfoFrame::RebuildFullNameVariants()
{
    // clear() wipes the edit text, so the text is saved first and restored afterwards; index -1
    // keeps the first variant from replacing it.
    const QString text = FullNameBox->currentText();
    FullNameBox->clear();
    FullNameBox->addItems(FullNameVariants());
    FullNameBox->setCurrentIndex(-1);
    FullNameBox->setEditText(text);
}

void TFr_PeopleInfoFrame::EnsureEdit()
{
    TClientDataSet &m = MasterCDS();
    // Only a browsing record is put into edit; a record already being edited or inserted is left
    // as it is.
    if (m.State() == dsBrowse)
        m.Edit();
}

void TFr_PeopleInfoFrame::ControlsToRecord(const QString &field, const QVariant &value)
{
    TClientDataSet &m = MasterCDS();
    // Ignored while syncing, when the master is closed, or when it is read-only, as in view mode.
    if (m_syncing || !m.Active() || m.ReadOnly())
        return;
    m_syncing = true;
    try {
        EnsureEdit();
        QVariant v = value;
        // Empty strings are stored as null, except FULL_NAME, which stays an empty string so that
        // CheckBeforePost can fill in a variant.
        if (v.typeId() == QMetaType::QString && v.toString().isEmpty() && field != QLatin1String("FULL_NAME"))
            v = QVariant();
        // Only a differing value is written, so refocusing or retyping the same text does not put
        // the record into a changed state.
        if (m.FieldValue(field) != v)
            m.FieldByName(field)->SetValue(v);
    } catch (const std::exception &e) {
        // A failed write is reported, and m_syncing is still reset below so later edits are not
        // blocked.
        TParentDM::ShowError(QString::fromUtf8(e.what()));
    }
    m_syncing = false;
    // After a name part changes, the variants are rebuilt under the guard so that the box's text
    // signal does not write FULL_NAME back.
    if (field == QLatin1String("L_NAME") || field == QLatin1String("F_NAME") || field == QLatin1String("M_NAME")) {
        m_syncing = true;
        RebuildFullNameVariants();
        m_syncing = false;
    }
}

void TFr_PeopleInfoFrame::ChooseGroup(const QVariant &id)
{
    TClientDataSet &m = MasterCDS();
    // A null choice from the picker, a closed master or a read-only master leaves GROUP_ID
    // unchanged.
    if (id.isNull() || !m.Active() || m.ReadOnly())
        return;
    ControlsToRecord(QStringLiteral("GROUP_ID"), id);
}

void TFr_PeopleInfoFrame::Anonymous()
{
    TClientDataSet &m = MasterCDS();
    if (!m.Active() || m.ReadOnly())
        return;
    const bool empty = m.FieldValue(QStringLiteral("F_NAME")).toString().isEmpty()
                       && m.FieldValue(QStringLiteral("L_NAME")).toString().isEmpty()
                       && m.FieldValue(QStringLiteral("M_NAME")).toString().isEmpty();
    // The question is asked only when some name part is filled; a blank record is made anonymous
    // without asking.
    if (!empty
        && ShowMessageBox(Str("Изменить имя, фамилию и пр. владельца на анонимное?"), mbYesNo, miQuestion, 2) != mrYes)
        return;
    EnsureEdit();
    // Writing the fields directly raises FieldChanged for watched names; the final
    // RecordToControls leaves the controls in step with all four fields.
    for (const char *f : {"F_NAME", "L_NAME", "M_NAME", "FULL_NAME"})
        m.FieldByName(QString::fromLatin1(f))->SetValue(kNo);
    RecordToControls();
}

void TFr_PeopleInfoFrame::KeepPositions(bool remember, bool cancelling)
{
    const QList<QPair<TClientDataSet *, QString>> lists = {
        {&AddressesCDS, QStringLiteral("ADDRESS_ID")},  {&ContactsCDS, QStringLiteral("CONTACT_ID")},
        {&AccountsCDS, QStringLiteral("PEOPLE_ACCOUNT_ID")}, {&CardsCDS, QStringLiteral("CARD_CODE")},
        {&RelativesCDS, QStringLiteral("RELATIVE_ID")}, {&DocumentsCDS, QStringLiteral("DOCUMENT_ID")},
        {&ContractsCDS, QStringLiteral("CONTRACT_ID")}};
    // Called twice around a re-read: first with remember true to save the cursors, then with false
    // to reload the data and restore them.
    if (remember) {
        m_positions.clear();
        for (const auto &[ds, key] : lists) {
            if (!ds->Active() || ds->IsEmpty())
                continue;
            // A pending list edit is posted, or cancelled when cancelling is set, so the key read
            // next belongs to a stored row.
            if (ds->State() == dsEdit || ds->State() == dsInsert)
                cancelling ? ds->Cancel() : ds->Post();
            const QVariant v = ds->FieldValue(key);
            // Keys are stored as integers under their field name; null or blank keys are skipped,
            // and that list is not relocated later.
            if (!v.isNull() && v.isValid() && !v.toString().trimmed().isEmpty())
                m_positions.insert(key, v.toLongLong());
        }
        return;
    }
    TClientDataSet &m = MasterCDS();
    try {
        if (m.Active()) {
            // A pending master edit is cancelled, and the refresh happens only when the master has
            // no unapplied changes, so a re-read never discards work.
            if (m.State() == dsEdit || m.State() == dsInsert)
                m.Cancel();
            if (m.ChangeCount() == 0) {
                // A new owner is on the server now: read it as an ordinary one.
                if (m_mode == pmNew && !m.IsEmpty()) {
                    m_peopleId = m.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong();
                    m_mode = pmEdit;
                }
                m.Refresh();
            }
        }
    } catch (const std::exception &e) {
        qWarning("profile re-read: %s", e.what());
    }
    // Each list goes back to its remembered key; if the row is gone or the locate fails, the
    // cursor stays where the refresh left it.
    for (const auto &[ds, key] : lists) {
        if (!m_positions.contains(key) || !ds->Active())
            continue;
        try {
            ds->CheckBrowseMode();
            ds->Locate(key, m_positions.value(key));
        } catch (const std::exception &) {
        }
    }
    RecordToControls();
    FillPropertyGrid(2);
}

bool TFr_PeopleInfoFrame::Save()
{
    if (!MasterCDS().Active())
        return false;
    // Saving is refused while a scan is running.
    if (ScanPage->ScanPending()) {
        ShowMessageBox(Str("Please wait, scanning is in progress!"), mbOK, miWarning);
        return false;
    }
    // Quickly added cities and streets go first: no address may name one the server does not have.
    QString refused;
    if (!ListPages->ApplyNewPlaces(refused)) {
        ShowMessageBox(refused, mbOK, miError);
        return false;
    }
    // The base class performs the save itself; the lists and scan highlights are reset only when
    // it succeeds.
    const bool ok = TFr_BaseFrame::Save();
    if (ok) {
        ListPages->ProfileOpened(); // the city and street lists are read again when next shown
        ScanPage->ResetHighlights();
    }
    // The controls are refilled after both outcomes, so they show the record as it now stands.
    RecordToControls();
    if (ok)
        emit OwnerSaved();
    return ok;
}

void TFr_PeopleInfoFrame::CancelChanges()
{
    if (ScanPage->ScanPending()) {
        ShowMessageBox(Str("Please wait, scanning is in progress!"), mbOK, miWarning);
        return;
    }
    ScanPage->ResetHighlights();
    // Read before the base cancel, which may reload the data.
    const bool wasNew = m_mode == pmNew;
    TFr_BaseFrame::CancelChanges();
    ListPages->CancelNewPlaces();
    ListPages->UpdateActions();
    // An unsaved new owner starts again from an empty record.
    TClientDataSet &m = MasterCDS();
    // An unsaved new owner whose record is now empty gets a fresh record; SetModified(false) keeps
    // that blank record from counting as a change.
    if (wasNew && m.Active() && m.IsEmpty() && !m.ReadOnly()) {
        AppendNewOwner();
        SetModified(false);
    }
    RecordToControls();
}

bool TFr_PeopleInfoFrame::LinkedPerson(TClientDataSet *&dataSet, QString &keyField)
{
    TClientDataSet &m = MasterCDS();
    // Only an owner of the operator's own division can lead to a linked person. The result is true
    // when the focused list's current row names someone in keyField.
    if (!m.Active() || m.IsEmpty() || m.FieldValue(QStringLiteral("DIVISION_ID")).toLongLong() != RunState().DivisionID)
        return false;
    QWidget *page = Pages->currentWidget();
    if (page == MoneyPages->CardsPage) {
        dataSet = &CardsCDS;
        keyField = QStringLiteral("OWNER_ID");
    } else if (page == ListPages->Page[TPeopleListPages::plRelatives]) {
        dataSet = &RelativesCDS;
        keyField = QStringLiteral("LINK_ID");
    } else if (page == ContractsPage->Page && ContractsPage->PeoplesGrid->hasFocus()) {
        // A person the contract covers, other than the owner.
        dataSet = &ContractPeoplesCDS;
        keyField = QStringLiteral("LINK_ID");
        // The owner himself on the contract's people list does not count as a linked person.
        if (dataSet->Active() && !dataSet->IsEmpty() && dataSet->FieldValue(keyField).toLongLong() == m_peopleId)
            return false;
    } else if (page == ContractsPage->Page && ContractsPage->ContractsGrid->hasFocus()) {
        // A contract of another owner in which this one takes part.
        dataSet = &ContractsCDS;
        keyField = QStringLiteral("PEOPLE_ID");
        // A contract whose PEOPLE_ID is this owner belongs to him, so it names no other person.
        if (dataSet->Active() && !dataSet->IsEmpty() && dataSet->FieldValue(keyField).toLongLong() == m_peopleId)
            return false;
    } else {
        return false;
    }
    // dataSet and keyField are set on each matching branch even when the result is false.
    return dataSet->Active() && !dataSet->IsEmpty() && !dataSet->FieldValue(keyField).isNull();
}

void TFr_PeopleInfoFrame::SetShowDeleted(bool on)
{
    m_showDeleted = on;
    // The lists hold their deleted rows; showing them is a filter of ours.
    ApplyListFilters();
    ListPages->ShowDeletedChanged(on);
    emit ShowDeletedChanged(on);
}

void TFr_PeopleInfoFrame::ApplyListFilters()
{
    for (TClientDataSet *ds : {&AddressesCDS, &ContactsCDS, &RelativesCDS, &DocumentsCDS, &ContractsCDS}) {
        // Only the main lists with a DELETED column are filtered; Filtered is the inverse of
        // m_showDeleted, so deleted rows are hidden by default.
        if (!ds->Active() || !ds->FindField(QStringLiteral("DELETED")))
            continue;
        ds->SetFilter(QStringLiteral("DELETED = 0"));
        ds->SetFiltered(!m_showDeleted);
    }
}

void TFr_PeopleInfoFrame::RefreshProfile()
{
    if (TParentDM *dm = TParentDM::Instance()) {
        // Dictionary refresh errors are ignored here; the grid is refilled with whatever is
        // loaded.
        for (TClientDataSet *d : {&dm->PeoplesGroupsCDS, &dm->UnpayTypesCDS, &dm->PropertiesCDS})
            try {
                dm->RefreshDictionary(*d);
            } catch (const std::exception &) {
            }
    }
    FillPropertyGrid(2);
    // When there are unsaved changes and the operator declines, nothing more happens. Otherwise
    // Save runs, even when nothing was modified.
    if (Modified()
        && ShowMessageBox(Str("It is necessary to accept changes before the information updating!\r\rAccept?"), mbYesNo,
                          miInformation) != mrYes)
        return;
    Save();
}

bool TFr_PeopleInfoFrame::CloseData()
{
    // The transaction lists are closed before the master they depend on. The result is true in
    // every case.
    MoneyPages->TransactionsCDS.Close();
    CardTransactionsCDS.Close();
    if (MasterCDS().Active())
        MasterCDS().Close();
    return true;
}

// ---------------------------------------------------------------- Properties page

void TFr_PeopleInfoFrame::RefreshPropertyColumns() { FillPropertyGrid(2); }

void TFr_PeopleInfoFrame::FillPropertyGrid(int kind)
{
    PropertyGrid->setRowCount(0);
    TParentDM *dm = TParentDM::Instance();
    if (!dm || !dm->PropertiesCDS.Active())
        return;
    TClientDataSet &props = dm->PropertiesCDS;
    // Kind 1 selects properties with type bit 1, and any other kind selects bit 4. For example, a
    // PROPERTY_TYPE of 5 has both bits and appears for either kind, while 4 appears only for kind
    // 2, the kind every caller in this file passes.
    const int bit = kind == 1 ? 1 : 4;
    const int idF = props.FieldIndex(QStringLiteral("PROPERTY_ID")), nameF = props.FieldIndex(QStringLiteral("NAME")),
              typeF = props.FieldIndex(QStringLiteral("PROPERTY_TYPE")), delF = props.FieldIndex(QStringLiteral("DELETED"));
    for (int r = 0; r < props.ViewCount(); ++r) {
        if (delF >= 0 && props.ViewValue(r, delF).toInt() != 0)
            continue;
        if (typeF < 0 || !(props.ViewValue(r, typeF).toInt() & bit))
            continue;
        const qint64 propertyId = props.ViewValue(r, idF).toLongLong();
        const int row = PropertyGrid->rowCount();
        PropertyGrid->insertRow(row);
        auto *name = new QTableWidgetItem(props.ViewValue(r, nameF).toString());
        name->setData(Qt::UserRole, propertyId);
        PropertyGrid->setItem(row, 0, name);
        PropertyGrid->setItem(row, 1, new QTableWidgetItem(QString()));
        // Each row starts with an empty value and "0" in the hidden id column; these stand when
        // the property has no live link.
        PropertyGrid->setItem(row, 2, new QTableWidgetItem(QStringLiteral("0")));
        try {
            if (!PropertyLinksCDS.Active())
                continue;
            const int pF = PropertyLinksCDS.FieldIndex(QStringLiteral("PROPERTY_ID")),
                      vF = PropertyLinksCDS.FieldIndex(QStringLiteral("PROPERTY_VALUE_ID")),
                      dF = PropertyLinksCDS.FieldIndex(QStringLiteral("DELETED"));
            for (int l = 0; l < PropertyLinksCDS.ViewCount(); ++l) {
                // The first link of this property that is not deleted gives the row its value;
                // later links are ignored because of the break.
                if (PropertyLinksCDS.ViewValue(l, pF).toLongLong() != propertyId
                    || (dF >= 0 && PropertyLinksCDS.ViewValue(l, dF).toInt() != 0))
                    continue;
                const qint64 valueId = PropertyLinksCDS.ViewValue(l, vF).toLongLong();
                QString valueName;
                TClientDataSet &values = dm->PropertyValuesCDS;
                // The value name is searched for by value id across the whole PropertyValuesCDS
                // view. Locate moves the properties cursor, but the outer loop reads by view row
                // index, so its iteration is not affected.
                if (props.Locate(QStringLiteral("PROPERTY_ID"), propertyId) && values.Active()) {
                    const int vi = values.FieldIndex(QStringLiteral("PROPERTY_VALUE_ID")),
                              vn = values.FieldIndex(QStringLiteral("NAME"));
                    for (int v = 0; v < values.ViewCount(); ++v)
                        if (values.ViewValue(v, vi).toLongLong() == valueId)
                            valueName = values.ViewValue(v, vn).toString();
                }
                PropertyGrid->item(row, 1)->setText(valueName);
                PropertyGrid->item(row, 2)->setText(QString::number(valueId));
                break;
            }
        } catch (const std::exception &) {
            // This row stays as it is; the others go on.
        }
    }
    PropertyGrid->resizeColumnToContents(0);
}

void TFr_PeopleInfoFrame::SetPropertyValue(int row, qint64 valueId)
{
    // Nothing happens for a row out of range, a closed or read-only link list, or an operator
    // without right 36.
    if (row < 0 || row >= PropertyGrid->rowCount() || !PropertyLinksCDS.Active() || PropertyLinksCDS.ReadOnly()
        || !Has(36))
        return;
    const qint64 propertyId = PropertyGrid->item(row, 0)->data(Qt::UserRole).toLongLong();
    try {
        MasterCDS().CheckBrowseMode();
        // An existing link for the property, deleted or not, is reused. A value id of 0 clears the
        // value: an existing link gets DELETED 1 and keeps its old value id, and with no link
        // there is nothing to clear.
        if (PropertyLinksCDS.Locate(QStringLiteral("PROPERTY_ID"), propertyId)) {
            PropertyLinksCDS.Edit();
        } else {
            if (valueId == 0)
                return;
            PropertyLinksCDS.Append();
            PropertyLinksCDS.FieldByName(QStringLiteral("PROPERTY_ID"))->SetValue(propertyId);
            if (TField *f = PropertyLinksCDS.FindField(QStringLiteral("PEOPLE_ID")))
                f->SetValue(m_peopleId);
        }
        if (valueId != 0)
            PropertyLinksCDS.FieldByName(QStringLiteral("PROPERTY_VALUE_ID"))->SetValue(valueId);
        PropertyLinksCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(valueId == 0 ? 1 : 0);
        PropertyLinksCDS.Post();
        SetModified(true);
    } catch (const std::exception &e) {
        // A failed write cancels the half-made link row before the error is shown.
        if (PropertyLinksCDS.State() != dsBrowse)
            PropertyLinksCDS.Cancel();
        TParentDM::ShowError(QString::fromUtf8(e.what()));
    }
    // The grid is refilled, so it reflects the stored link or the state after a failure.
    FillPropertyGrid(2);
}

void TFr_PeopleInfoFrame::ChoosePropertyValue(int row)
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm || !Has(36) || row < 0 || MasterCDS().ReadOnly())
        return;
    const qint64 propertyId = PropertyGrid->item(row, 0)->data(Qt::UserRole).toLongLong();
    if (!dm->PropertiesCDS.Locate(QStringLiteral("PROPERTY_ID"), propertyId) || !dm->PropertyValuesCDS.Active())
        return;
    TClientDataSet &values = dm->PropertyValuesCDS;
    auto *list = new QListWidget(PropertyGrid);
    list->setWindowFlags(Qt::Popup);
    const int vi = values.FieldIndex(QStringLiteral("PROPERTY_VALUE_ID")), vn = values.FieldIndex(QStringLiteral("NAME"));
    // The current value id is read from the hidden column; a value with no match leaves the first
    // item selected instead.
    const qint64 current = PropertyGrid->item(row, 2)->text().toLongLong();
    for (int v = 0; v < values.ViewCount(); ++v) {
        auto *item = new QListWidgetItem(values.ViewValue(v, vn).toString(), list);
        item->setData(Qt::UserRole, values.ViewValue(v, vi));
        if (values.ViewValue(v, vi).toLongLong() == current)
            list->setCurrentItem(item);
    }
    if (!list->currentItem() && list->count())
        list->setCurrentRow(0);
    // The list shows between 1 and 8 rows: 20 values give 8 rows with a scroll bar, and an empty
    // list still takes one row's height.
    const int rows = qMin(qMax(list->count(), 1), 8);
    list->resize(PropertyGrid->columnWidth(1), rows * list->sizeHintForRow(0) + 4);
    list->move(PropertyGrid->viewport()->mapToGlobal(
        QPoint(PropertyGrid->columnViewportPosition(1), PropertyGrid->rowViewportPosition(row))));
    // Clicking or activating an item stores its value id, then closes the popup and deletes it
    // later, since it is still emitting the signal.
    auto store = [this, list, row](QListWidgetItem *item) {
        if (item)
            SetPropertyValue(row, item->data(Qt::UserRole).toLongLong());
        list->close();
        list->deleteLater();
    };
    connect(list, &QListWidget::itemClicked, this, store);
    connect(list, &QListWidget::itemActivated, this, store);
    list->show();
}

bool TFr_PeopleInfoFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == PropertyGrid && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Alt+Backspace clears the current row's value by passing id 0; the key is consumed so the
        // grid does not also act on it.
        if (key->key() == Qt::Key_Backspace && key->modifiers() & Qt::AltModifier) {
            SetPropertyValue(PropertyGrid->currentRow(), 0);
            return true;
        }
    }
    return TFr_BaseFrame::eventFilter(watched, event);
}

// ---------------------------------------------------------------- list settings

void TFr_PeopleInfoFrame::SetContractDays(bool enabled, int days)
{
    m_dayEnabled = enabled;
    // The count is clamped to 0–365 days, so 400 becomes 365 and -3 becomes 0; the parameters take
    // effect at the next opening or re-read.
    m_dayCount = std::clamp(days, 0, 365);
    TClientDataSet &m = MasterCDS();
    if (TParam *p = m.FindParam(QStringLiteral("Contract_Show_DayEnabled")))
        p->Value = m_dayEnabled ? 1 : 0;
    if (TParam *p = m.FindParam(QStringLiteral("Contract_Show_DayCount")))
        p->Value = m_dayCount;
    // The contract list is re-read at once only when nothing is pending; the cursors are
    // remembered without cancelling and then restored.
    if (m.Active() && m.ChangeCount() == 0 && !Modified()) {
        KeepPositions(true, false);
        KeepPositions(false, false);
    }
}
