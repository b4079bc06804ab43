/*
 * Builds the owner and card search dialog and the functions that open it. The constructor creates
 * four tab pages through AddBox, which places each check box beside its value widgets and records
 * it in m_boxes by slot. BuildFilter reads the ticked, enabled boxes back into a 28-slot list of
 * [key, values...]. Select hands that list to the mode's results page, asks the user about the
 * count, and keeps the filter only when the rows are shown. ChooseMany opens the dialog, then
 * either reopens the caller's list with the server filter or copies the found rows into it.
 */
#include "DSearchUnit.h"

#include "CheckCombo.h"
#include "ClientDataSet.h"
#include "EditorLanguages.h"
#include "Localization.h"
#include "OwnerChooser.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SearchPages.h"
#include "SharedDialogs.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QWidgetAction>

namespace {

// Shorthand for TranslateText, used for every caption and message of the dialog.
QString Tr(const char *text)
{
    return TranslateText(text);
}

// Shared by every dialog and passed to each search in Select. It stays null until
// SetProgressWindow is called.
TMessageWindow *g_progress = nullptr;

struct TSlotKey
{
    int Slot;
    const char *Key;
};

// Kept untranslated; each use passes it through Tr, so the language current at that moment
// applies.
const QString kPatternHint = QStringLiteral("\"?\" stands for any one character, \"*\" for any run of characters");

// An empty date: the lowest date of the box, shown blank.
const QDate kNoDate(1900, 1, 1);

// Starts at today. At the minimum date the special value text, a single space, is shown, so
// kNoDate reads as a blank box.
QDateEdit *DateBox(QWidget *parent)
{
    auto *e = new QDateEdit(QDate::currentDate(), parent);
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    e->setMinimumDate(kNoDate);
    e->setSpecialValueText(QStringLiteral(" "));
    return e;
}

// Maps the blank minimum date to a null QVariant, so an unset bound reaches the filter as null.
// For example, 01.01.1900 gives null and 05.03.2020 gives that date.
QVariant DateValue(const QDateEdit *e)
{
    return e->date() > kNoDate ? QVariant(e->date()) : QVariant();
}

// Each pair's tag is the code that goes into the filter; only the text is translated.
TCheckComboBox *FixedList(QWidget *parent, const QList<std::pair<qint64, const char *>> &items)
{
    auto *c = new TCheckComboBox(parent);
    for (const auto &[tag, text] : items)
        c->AddItem(tag, Tr(text));
    return c;
}

// Joins the checked tags with commas. For example, Active (1) and Locked (4) ticked gives "1,4";
// nothing ticked gives an empty string.
QString CheckedCodes(const TCheckComboBox *c)
{
    QStringList codes;
    for (qint64 tag : c->CheckedTags())
        codes << QString::number(tag);
    return codes.join(QLatin1Char(','));
}

} // namespace

// Static, so it applies to every search run after the call, in any dialog.
void TSearchDialog::SetProgressWindow(TMessageWindow *window)
{
    g_progress = window;
}

TSearchDialog::TSearchDialog(TMode mode, QWidget *parent) : TFBaseDialogForm(parent), m_mode(mode)
{
    setObjectName(QStringLiteral("SearchDialog"));
    setWindowTitle(mode == smChooseOwner    ? Tr("Выбор владельца")
                   : mode == smChooseOwners ? Tr("Выбор владельцев")
                                            : Tr("Card selection"));
    // AddBox and BuildFilter index m_boxes by slot - 1, so all 28 entries must exist before the
    // pages are built. Slots without a box stay null.
    for (int i = 0; i < 28; ++i)
        m_boxes << nullptr;

    FilterPages = new QTabWidget(this);
    FilterPages->setObjectName(QStringLiteral("FilterPages"));
    Body()->addWidget(FilterPages);
    BuildOwnerPage();
    BuildCardsPage();
    BuildAccountsPage();
    BuildDocumentsPage();
    FilterPages->setCurrentIndex(0);

    auto *selectRow = new QHBoxLayout;
    SelectBtn = new QPushButton(Tr("Select"), this);
    SelectBtn->setObjectName(QStringLiteral("SelectBtn"));
    selectRow->addWidget(SelectBtn);
    selectRow->addStretch(1);
    Body()->addLayout(selectRow);
    connect(SelectBtn, &QPushButton::clicked, this, [this] { Select(); });

    TParentDM &dm = *TParentDM::Instance();
    // Exactly one of m_owners and m_cards is created, which is how Results() picks the page for
    // the mode.
    if (mode == smChooseCards) {
        m_cards = new TSearchPage(TSearchPage::skCards, dm, this);
        // The pin is shown only to a user who holds at least one of the two rights.
        m_cards->SetPinVisible(RunState().Right(TRunState::RightKey(78)) || RunState().Right(TRunState::RightKey(79)));
    } else {
        m_owners = new TSearchPage(TSearchPage::skOwners, dm, this);
    }
    Results()->HideGroups();
    Results()->SelectAllButton()->setVisible(mode != smChooseOwner);
    // One selected row is the chosen owner; accept and CurrentLogin read the current row.
    if (mode == smChooseOwner)
        Results()->Grid()->setSelectionMode(QAbstractItemView::SingleSelection);
    Body()->addWidget(Results(), 1);
    // "Select" is what Enter does while filling the filter; OK confirms the rows.
    OkBtn->setDefault(false);
    SelectBtn->setDefault(true);
    resize(980, 700);
}

TSearchDialog::~TSearchDialog()
{
    // The result list closes with the dialog, its cursor on the server too.
    Results()->SearchCDS().Close();
}

TSearchPage *TSearchDialog::Results() const
{
    // After construction one of the two is always set, so this is not null.
    return m_owners ? m_owners : m_cards;
}

QCheckBox *TSearchDialog::AddBox(int slot, QWidget *page, const QString &caption, const QList<QWidget *> &values)
{
    // The page must come from NewPage, which gives it the grid layout and the "perColumn"
    // property.
    auto *grid = qobject_cast<QGridLayout *>(page->layout());
    // Two columns of boxes: the first fills down, then the second.
    const int count = grid->property("boxes").toInt();
    const int perColumn = page->property("perColumn").toInt();
    // Each box takes two grid columns, its check box and its values. With perColumn 7, the eighth
    // box (count 7) goes to row 0, columns 2 and 3. With perColumn 0, every box goes to column 0,
    // one row per box.
    const int row = perColumn > 0 ? count % perColumn : count, column = perColumn > 0 ? count / perColumn * 2 : 0;
    // The running count is kept as a dynamic property of the grid, so AddBox needs no member per
    // page.
    grid->setProperty("boxes", count + 1);
    auto *box = new QCheckBox(caption, page);
    box->setObjectName(QStringLiteral("Box%1").arg(slot));
    auto *holder = new QWidget(page);
    auto *h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    for (QWidget *w : values) {
        w->setParent(holder);
        // Values start disabled and follow the check box; the lambda holds its own copy of the
        // list.
        w->setEnabled(false);
        // Labels keep their natural width, and value widgets share the rest of the row.
        h->addWidget(w, qobject_cast<QLabel *>(w) ? 0 : 1);
    }
    connect(box, &QCheckBox::toggled, holder, [values](bool on) {
        for (QWidget *w : values)
            w->setEnabled(on);
    });
    grid->addWidget(box, row, column);
    grid->addWidget(holder, row, column + 1);
    // A slot outside 1 to 28 is laid out but never read by BuildFilter.
    if (slot >= 1 && slot <= 28)
        m_boxes[slot - 1] = box;
    return box;
}

namespace {

QWidget *NewPage(QTabWidget *tabs, const QString &title, int perColumn)
{
    auto *page = new QWidget(tabs);
    auto *grid = new QGridLayout(page);
    // Columns 1 and 3 hold the values of the two box columns, so they take the spare width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    page->setProperty("perColumn", perColumn);
    tabs->addTab(page, title);
    return page;
}

QLineEdit *TextBox(QWidget *parent, const char *name, const QString &hint)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    // Text is capped at 1000 characters; the tooltip carries the search hint.
    e->setMaxLength(1000);
    e->setToolTip(hint);
    return e;
}

// Day, month and year lists with a calendar that sets all three.
QWidget *BirthBoundBox(QWidget *parent, QComboBox *lists[3], const char *name)
{
    auto *w = new QWidget(parent);
    w->setObjectName(QLatin1String(name));
    auto *h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 3; ++i) {
        lists[i] = new QComboBox(w);
        // "--" at index 0 means unset. That makes a day's or month's index equal its number, and a
        // year's index equal year - 1899.
        lists[i]->addItem(QStringLiteral("--"));
        // The ranges are days 1 to 31, months 1 to 12 and years 1900 to 2100.
        const int from = i == 2 ? 1900 : 1, to = i == 0 ? 31 : (i == 1 ? 12 : 2100);
        for (int v = from; v <= to; ++v)
            lists[i]->addItem(i == 2 ? QString::number(v) : QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')));
        h->addWidget(lists[i]);
    }
    auto *pick = new QToolButton(w);
    pick->setText(QStringLiteral("..."));
    // Hides the menu arrow so the button shows only "...". InstantPopup opens the calendar on a
    // single click.
    pick->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    pick->setToolTip(TranslateText("Choose a date"));
    pick->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(pick);
    auto *calendar = new QCalendarWidget(menu);
    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(calendar);
    menu->addAction(action);
    pick->setMenu(menu);
    QComboBox *day = lists[0], *month = lists[1], *year = lists[2];
    // The calendar sets the three lists by index. For example, 05.03.1985 gives day index 5, month
    // 3 and year 86. A year outside 1900 to 2100 falls back to "--".
    QObject::connect(calendar, &QCalendarWidget::clicked, w, [day, month, year, menu](QDate d) {
        day->setCurrentIndex(d.day());
        month->setCurrentIndex(d.month());
        year->setCurrentIndex(d.year() >= 1900 && d.year() <= 2100 ? d.year() - 1899 : 0);
        menu->close();
    });
    h->addWidget(pick);
    return w;
}

// The two date boxes come back through the references, so the caller can store them in its
// members.
QWidget *DatePair(QWidget *parent, QDateEdit *&from, QDateEdit *&to)
{
    auto *w = new QWidget(parent);
    auto *h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    from = DateBox(w);
    to = DateBox(w);
    h->addWidget(new QLabel(TranslateText("from"), w));
    h->addWidget(from, 1);
    h->addWidget(new QLabel(TranslateText("to"), w));
    h->addWidget(to, 1);
    return w;
}

} // namespace

// Each tooltip joins two separately translated texts, so it has to be rebuilt rather than
// translated as one text.
void TSearchDialog::DocumentHints()
{
    const QString hint = Tr(kPatternHint.toUtf8().constData());
    DocSeriesE->setToolTip(Tr("Series: ") + hint);
    DocNumberE->setToolTip(Tr("Number: ") + hint);
}

bool TSearchDialog::event(QEvent *e)
{
    // Hints made of two texts are made again in the new language.
    if (e->type() == kLanguageChangedEvent && DocSeriesE)
        DocumentHints();
    return TFBaseDialogForm::event(e);
}

void TSearchDialog::BuildOwnerPage()
{
    // Seven boxes per column. The slot, not the order of creation, sets a box's place in the
    // filter, which is why Number uses slot 25.
    QWidget *page = NewPage(FilterPages, Tr("Owner"), 7);
    const QString hint = Tr(kPatternHint.toUtf8().constData());
    SurnameE = TextBox(page, "SurnameE", hint);
    NameE = TextBox(page, "NameE", hint);
    PatronymicE = TextBox(page, "PatronymicE", hint);
    AddBox(1, page, Tr("Surname:"), {SurnameE});
    AddBox(2, page, Tr("Name:"), {NameE});
    AddBox(3, page, Tr("Patronymic:"), {PatronymicE});
    QWidget *birth = new QWidget(page);
    auto *bh = new QHBoxLayout(birth);
    bh->setContentsMargins(0, 0, 0, 0);
    bh->addWidget(new QLabel(Tr("from"), birth));
    bh->addWidget(BirthBoundBox(birth, BirthFrom, "BirthFrom"));
    bh->addWidget(new QLabel(Tr("to"), birth));
    bh->addWidget(BirthBoundBox(birth, BirthTo, "BirthTo"));
    AddBox(4, page, Tr("Date of birth:"), {birth});
    SexCB = FixedList(page, {{0, "Male"}, {1, "Female"}});
    AddBox(5, page, Tr("Sex:"), {SexCB});
    FamilyCB = FixedList(page, {{0, "Unmarried"}, {1, "Married"}});
    AddBox(6, page, Tr("Family status:"), {FamilyCB});
    LoginE = TextBox(page, "LoginE", hint);
    AddBox(25, page, Tr("Number:"), {LoginE});
    NotesE = TextBox(page, "NotesE", hint);
    AddBox(8, page, Tr("Additionally:"), {NotesE});
    SourceE = TextBox(page, "SourceE", hint);
    AddBox(9, page, Tr("Source:"), {SourceE});
    ContactsE = TextBox(page, "ContactsE", hint);
    AddBox(24, page, Tr("Contacts:"), {ContactsE});
    DivisionCB = new TCheckComboBox(page);
    QCheckBox *division = AddBox(14, page, Tr("Department:"), {DivisionCB});
    // The department list is filled each time the box is ticked, not when the dialog opens.
    connect(division, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            FillCheckCombo(DivisionCB, TParentDM::Instance()->DivisionsCDS, QStringLiteral("DIVISION_ID"),
                           QStringLiteral("NAME"), false);
    });
    // The language box is there for the filter's sake and never ticked.
    LangCB = new TCheckComboBox(page);
    QCheckBox *lang = AddBox(7, page, Tr("Language:"), {LangCB});
    lang->hide();
    // The holder of the values is hidden as well. The box still counts toward the grid placement,
    // and its slot stays null in the filter because it cannot be ticked.
    LangCB->parentWidget()->hide();
}

void TSearchDialog::BuildCardsPage()
{
    // Six boxes per column.
    QWidget *page = NewPage(FilterPages, Tr("Cards"), 6);
    CardCodeE = TextBox(page, "CardCodeE",
                        Tr("A card number, or a mask: \"?\" stands for any one digit, \"*\" for any run of digits.\n"
                           "A range: [1000..2000] with both ends, (1000..2000) without them, [1000..2000) and\n"
                           "(1000..2000] with one; an end may be left out: [1000..].\n"
                           "A comparison: >= 1000, > 1000, <= 2000, < 2000, = 1500, <> 1500.\n"
                           "Several joined: 1001, 1005, [2000..2100] (any of them); \"and\", \"or\", \"not\"\n"
                           "(also \"и\", \"или\", \"не\") and brackets: >= 1000 and not [1100..1200]."));
    AddBox(10, page, Tr("Card number:"), {CardCodeE});
    RangeCB = new QComboBox(page);
    RangeCB->setObjectName(QStringLiteral("RangeCB"));
    QCheckBox *range = AddBox(11, page, Tr("Card range:"), {RangeCB});
    connect(range, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            FillRanges();
    });
    // Codes are not in display order: Locked is 4 and Canceled is 3.
    CardStatusCB = FixedList(page, {{1, "Active"}, {2, "Inactive"}, {4, "Locked"}, {3, "Canceled"}});
    AddBox(12, page, Tr("Status:"), {CardStatusCB});
    AddBox(15, page, Tr("Issued:"), {DatePair(page, IssuedFrom, IssuedTo)});
    AddBox(16, page, Tr("Expires:"), {DatePair(page, ExpiresFrom, ExpiresTo)});
    BindingCB = FixedList(page, {{0, "Cards without holder"}, {1, "Cards with holder"}});
    // ticked() also requires the box to be enabled, so in the owner modes slot 17 never enters the
    // filter.
    QCheckBox *binding = AddBox(17, page, Tr("Binding:"), {BindingCB});
    // Owners are found by their cards; a card without holder has no owner to find.
    binding->setEnabled(m_mode == smChooseCards);
}

void TSearchDialog::BuildAccountsPage()
{
    // Five boxes per column.
    QWidget *page = NewPage(FilterPages, Tr("Accounts"), 5);
    AccountNumberE = TextBox(page, "AccountNumberE", Tr(kPatternHint.toUtf8().constData()));
    AddBox(18, page, Tr("Account number:"), {AccountNumberE});
    AccountTypeCB = new TCheckComboBox(page);
    QCheckBox *types = AddBox(19, page, Tr("Account type:"), {AccountTypeCB});
    connect(types, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            FillCheckCombo(AccountTypeCB, TParentDM::Instance()->AccountTypesCDS, QStringLiteral("ACCOUNT_TYPE_ID"),
                           QStringLiteral("NAME"), false);
    });
    // The codes are sent as listed; Subscription is 6, shown before Spent funds (5), and User is
    // 99.
    AccountClassCB = FixedList(page, {{1, "Bonus"},
                                      {2, "Discount"},
                                      {3, "Debet"},
                                      {4, "Credit"},
                                      {6, "Subscription "},
                                      {5, "Spent funds"},
                                      {99, "User"}});
    AddBox(20, page, Tr("Account class:"), {AccountClassCB});
    AddBox(21, page, Tr("Opened:"), {DatePair(page, OpenedFrom, OpenedTo)});
    AccountStatusCB = FixedList(page, {{0, "Active"}, {1, "Locked"}});
    AddBox(22, page, Tr("Status:"), {AccountStatusCB});
}

void TSearchDialog::BuildDocumentsPage()
{
    // perColumn 0 puts every box in one column.
    QWidget *page = NewPage(FilterPages, Tr("Information on owner"), 0);
    DocTypeCB = new TCheckComboBox(page);
    QCheckBox *types = AddBox(26, page, Tr("Document type:"), {DocTypeCB});
    connect(types, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            FillCheckCombo(DocTypeCB, TParentDM::Instance()->DocumentTypesCDS, QStringLiteral("DOCUMENT_TYPE_ID"),
                           QStringLiteral("NAME"), false);
    });
    const QString hint = Tr(kPatternHint.toUtf8().constData());
    DocSeriesE = TextBox(page, "DocSeriesE", hint);
    DocNumberE = TextBox(page, "DocNumberE", hint);
    DocSeriesE->setPlaceholderText(Tr("series"));
    DocNumberE->setPlaceholderText(Tr("number"));
    DocumentHints();
    QCheckBox *doc = AddBox(27, page, Tr("Document:"), {DocSeriesE, DocNumberE});
    // Series and number share one box.
    m_boxes[27] = doc;
    // The stretch on row 2, below the two boxes, keeps them at the top of the page.
    qobject_cast<QGridLayout *>(page->layout())->setRowStretch(2, 1);
}

void TSearchDialog::FillRanges()
{
    // Ranges are matched by id rather than index, so the selection survives a reload. value()
    // returns -1 for an index past the list.
    const qint64 previous = RangeCB->currentIndex() >= 0 ? m_rangeIds.value(RangeCB->currentIndex(), -1) : -1;
    TClientDataSet &ranges = TParentDM::Instance()->CardsRangesCDS;
    RangeCB->clear();
    m_rangeIds.clear();
    try {
        if (!ranges.Active())
            ranges.Open();
        // m_rangeIds stays parallel to the combo items: each entry that is kept adds one id and
        // one name.
        for (ranges.First(); !ranges.Eof(); ranges.Next()) {
            const QVariant deleted = ranges.FieldValue(QStringLiteral("DELETED"));
            // A null or zero DELETED counts as a live range.
            if (deleted.isValid() && !deleted.isNull() && deleted.toInt() != 0)
                continue;
            m_rangeIds << ranges.FieldValue(QStringLiteral("CARDS_RANGE_ID")).toLongLong();
            RangeCB->addItem(ranges.FieldValue(QStringLiteral("NAME")).toString());
        }
    } catch (const std::exception &e) {
        ShowMessageBox(QString::fromUtf8(e.what()), mbOK, miError);
    }
    const int keep = int(m_rangeIds.indexOf(previous));
    // A previous id that no longer exists falls back to the first range, or to none when the list
    // is empty.
    RangeCB->setCurrentIndex(keep >= 0 ? keep : (RangeCB->count() > 0 ? 0 : -1));
}

int TSearchDialog::BirthBound(QComboBox *const lists[3]) const
{
    const int day = lists[0]->currentIndex(), month = lists[1]->currentIndex(), year = lists[2]->currentIndex();
    // Encodes yyyymmdd with zeros for unset parts. For example, day 5, month 3 and year index 86
    // give 1985*10000 + 3*100 + 5 = 19850305; only month 3 set gives 300. std::max turns an empty
    // list's -1 into 0.
    return (year > 0 ? year + 1899 : 0) * 10000 + std::max(month, 0) * 100 + std::max(day, 0);
}

QVariantList TSearchDialog::BuildFilter() const
{
    QVariantList f;
    // Every slot starts null, and the server sees null for a box that is not ticked.
    for (int i = 0; i < 28; ++i)
        f << QVariant();
    auto ticked = [this](int slot) {
        // value() returns null for a slot with no box, so ticked() is false there.
        const QCheckBox *b = m_boxes.value(slot - 1);
        return b && b->isChecked() && b->isEnabled();
    };
    auto put = [&f](int slot, const char *key, const QVariantList &values) {
        // The key goes first, then the values. For example, surname "Iv*" gives slot 1 =
        // ["L_NAME", "Iv*"].
        QVariantList item{QString::fromLatin1(key)};
        item << values;
        f[slot - 1] = item;
    };
    const struct
    {
        int Slot;
        const char *Key;
        QLineEdit *Edit;
    } texts[] = {{1, "L_NAME", SurnameE},     {2, "F_NAME", NameE},         {3, "M_NAME", PatronymicE},
                 {8, "NOTES", NotesE},        {9, "SOURCE", SourceE},       {10, "CARD_CODE", CardCodeE},
                 {18, "ACCOUNT_NUMBER", AccountNumberE}, {24, "PEOPLE_CONTACTS", ContactsE}, {25, "LOGIN", LoginE}};
    for (const auto &t : texts)
        if (ticked(t.Slot))
            put(t.Slot, t.Key, {t.Edit->text()});
    const struct
    {
        int Slot;
        const char *Key;
        TCheckComboBox *List;
    } lists[] = {{5, "SEX", SexCB},
                 {6, "MARRITAL_STATUS", FamilyCB},
                 {7, "LANG", LangCB},
                 {12, "CARD_STATUS", CardStatusCB},
                 {14, "DIVISION", DivisionCB},
                 {17, "CARD_ASSIGN", BindingCB},
                 {19, "ACCOUNT_TYPE", AccountTypeCB},
                 {20, "ACCOUNT_CLASS", AccountClassCB},
                 {22, "ACCOUNT_STATUS", AccountStatusCB},
                 {26, "DOCUMENT_TYPE", DocTypeCB}};
    for (const auto &l : lists)
        if (ticked(l.Slot))
            put(l.Slot, l.Key, {CheckedCodes(l.List)});
    if (ticked(4))
        put(4, "BIRTH_DAY", {BirthBound(BirthFrom), BirthBound(BirthTo)});
    // No range chosen (none in the dictionary): the slot stays empty.
    if (ticked(11) && RangeCB->currentIndex() >= 0 && RangeCB->currentIndex() < m_rangeIds.size())
        put(11, "CARD_RANGE", {m_rangeIds[RangeCB->currentIndex()]});
    const struct
    {
        int Slot;
        const char *Key;
        QDateEdit *From, *To;
    } dates[] = {{15, "CARD_OFFERED", IssuedFrom, IssuedTo},
                 {16, "CARD_EXPIRED", ExpiresFrom, ExpiresTo},
                 {21, "ACCOUNT_CREATE", OpenedFrom, OpenedTo}};
    // Either bound can be null when its box is left blank.
    for (const auto &d : dates)
        if (ticked(d.Slot))
            put(d.Slot, d.Key, {DateValue(d.From), DateValue(d.To)});
    // One box fills two slots, series in 27 and number in 28.
    if (ticked(27)) {
        put(27, "DOCUMENT_SERIES", {DocSeriesE->text()});
        put(28, "DOCUMENT_NUMBER", {DocNumberE->text()});
    }
    return f;
}

bool TSearchDialog::Select()
{
    // Both owner modes search owners; only smChooseCards searches cards.
    const bool owners = m_mode != smChooseCards;
    const QVariantList filter = BuildFilter();
    auto confirm = [owners](qint32 count) {
        // A count of zero or less reports that nothing was found and declines.
        if (count <= 0) {
            ShowMessageBox(owners ? Tr("Не найдено ни одного владельца, удовлетворяющего указанным критериям поиска!")
                                  : Tr("No cards with the defined search criteria are found!"),
                           mbOK, miInformation);
            return false;
        }
        const QString question =
            owners ? FillMarks(Tr("В выборке, удовлетворяющей указанному фильтру содержится %d владельцев.\r\n\r\n"
                                  "Показать их?"),
                               {QString::number(count)})
                   : FillMarks(Tr("There are%d cards in the selection that meets the defined filter.\r\rShow?"),
                               {QString::number(count)});
        // The question defaults to Yes, and only Yes counts as agreement.
        return ShowMessageBox(question, mbYesNo, miQuestion, mrYes) == mrYes;
    };
    bool shown = false;
    // The callback's answer is returned to RunSearchWith and also kept in shown. If the callback
    // is never called, shown stays false.
    const bool ok = Results()->RunSearchWith(filter, g_progress, [&](qint32 count) {
        shown = confirm(count);
        return shown;
    });
    // The filter is kept only when the search succeeded and the user chose to see the rows. Until
    // then LastFilter stays invalid, which ChooseMany reads as nothing chosen.
    if (ok && shown)
        m_lastFilter = filter;
    return ok;
}

QString TSearchDialog::CurrentLogin() const
{
    TClientDataSet &ds = Results()->SearchCDS();
    // Gives an empty login when the list is closed, empty, or has no current row. A null LOGIN
    // gives one too.
    if (!ds.Active() || ds.RecordCount() == 0 || ds.CurrentRow() < 0)
        return QString();
    const QVariant login = ds.FieldValue(QStringLiteral("LOGIN"));
    return login.isNull() ? QString() : login.toString();
}

void TSearchDialog::accept()
{
    if (m_mode == smChooseOwner) {
        TClientDataSet &ds = Results()->SearchCDS();
        if (ds.Active() && ds.RecordCount() > 0 && ds.CurrentRow() >= 0) {
            const QVariant division = ds.FieldValue(QStringLiteral("DIVISION_ID"));
            // In single-owner mode an owner of another department keeps the dialog open. A null
            // DIVISION_ID is accepted.
            if (!division.isNull() && division.toLongLong() != RunState().DivisionID) {
                ShowMessageBox(Tr("Selection is made from the other department!"), mbOK, miInformation);
                return;
            }
        }
    }
    TFBaseDialogForm::accept();
}

namespace {

bool ChooseMany(TSearchDialog::TMode mode, QWidget *parent, TClientDataSet &target, qint32 &count, QVariant *filter)
{
    // Reset first, so every false return reports zero.
    count = 0;
    TSearchDialog dialog(mode, parent);
    // Cancel, or OK without a confirmed search, ends here.
    if (!dialog.Execute() || !dialog.LastFilter().isValid())
        return false;
    TSearchPage *results = dialog.Results();
    TClientDataSet &found = results->SearchCDS();
    if (!found.Active())
        return false;
    const bool owners = mode != TSearchDialog::smChooseCards;
    TParentDM &dm = *TParentDM::Instance();
    // The filter is written before the rows are moved, including for a copy.
    if (filter)
        *filter = dialog.LastFilter();
    // The names are compared ignoring case.
    if (target.ProviderName().compare(found.ProviderName(), Qt::CaseInsensitive) == 0) {
        // The same search: the target pages through the rows from the server
        // instead of holding a copy of a million of them.
        dm.CS_Set_Search_Filter(owners, !owners, dialog.LastFilter());
        // The count is the server's total, not a count of loaded rows.
        count = results->Total();
        target.Close();
        target.Open();
        return true;
    }
    // The question defaults to No. If the user declines, only the rows loaded so far are copied;
    // for example, 1000 of 5000 gives a count of 1000.
    if (!found.AllFetched() &&
        ShowMessageBox(FillMarks(Tr("The selection holds %d rows, %d of them are loaded.\r\rLoad all of them?"),
                                 {QString::number(results->Total()), QString::number(found.RecordCount())}),
                       mbYesNo, miQuestion, mrNo) == mrYes)
        results->LoadAll(nullptr);
    // The copy has to happen here, while the dialog still exists, because its destructor closes
    // the found list.
    target.CopyDataFrom(found);
    count = target.RecordCount();
    return true;
}

} // namespace

bool ChooseOwners(QWidget *parent, TClientDataSet &target, qint32 &count, QVariant *filter)
{
    return ChooseMany(TSearchDialog::smChooseOwners, parent, target, count, filter);
}

bool ChooseCards(QWidget *parent, TClientDataSet &target, qint32 &count, QVariant *filter)
{
    return ChooseMany(TSearchDialog::smChooseCards, parent, target, count, filter);
}

void InstallSearchDialog()
{
    // Accepting returns true even when the current row has no login, in which case login is empty.
    SetChooseOwnerHandler([](QWidget *parent, QString &login) {
        TSearchDialog dialog(TSearchDialog::smChooseOwner, parent);
        if (!dialog.Execute())
            return false;
        login = dialog.CurrentLogin();
        return true;
    });
}
