/*
 * Runs the "Add cards" dialog: it lists the department's card ranges and the account types open on
 * the server's date, checks a series of numbers against the chosen range and the database, then
 * creates the cards on the server one number at a time. Prepare fills the lists and the defaults
 * and must run before exec. RangeChosen keeps the "From" box at the range's next number.
 * CheckSeries and CreateCards share FindRange, which reads the bounds from the open, filtered
 * m_ranges set. While a run is going, SetRunning locks the inputs, and the Abort button sets
 * m_abort, which the loop reads after each card.
 */
#include "DCreateCardsUnit.h"

#include "GroupPicker.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

QString Str(const char *text)
{
    return TranslateText(text);
}

QString Fill(const QString &text, const QStringList &values)
{
    return FillMarks(text, values);
}

// Minutes, then ":SS.ZZZ" (0:01.250).
QString Took(qint64 ms)
{
    return QStringLiteral("%1:%2.%3").arg(ms / 60000).arg((ms / 1000) % 60, 2, 10, QLatin1Char('0')).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// Turns a creation code into its log line. A code with no case here gives an empty string, and the
// caller logs nothing for it. Code 4 is the only line without the elapsed time.
QString ResultLine(int code, const QString &number, const QString &error, const QString &took)
{
    switch (code) {
    case 0: return Fill(Str("   %s - Created (%s)"), {number, took});
    case 1: return Fill(Str("   %s - Was not created: Already exists in the database (%s)"), {number, took});
    case 2: return Fill(Str("   %s - Was not created: One of the account types does not have any levels (%s)"), {number, took});
    case 3: return Fill(Str("   %s - Was not found: Database error - \"%s\" (%s)"), {number, error, took});
    case 4: return Fill(Str("   %s - Не создана: Владелец не найден"), {number});
    case 5: return Fill(Str("   %s - Не создана: Ошибка при создании владельца - \"%s\" (%s)"), {number, error, took});
    case 6: return Fill(Str("   %s - Was not created: Error - \"%s\" (%s)"), {number, error, took});
    case 7: return Fill(Str("   %s - Was not created: Account creation error - \"%s\" (%s)"), {number, error, took});
    case 8: return Fill(Str("   %s - Was not created: Card creation error - \"%s\" (%s)"), {number, error, took});
    case 9: return Fill(Str("   %s - Was not created: One of the account types has a faulty class (%s)"), {number, took});
    case 13: return Fill(Str("   %s - Was not found: Attempt to create a card of the other department (%s)"), {number, took});
    default: return QString();
    }
}

// Focus moves only to an enabled widget, so a refusal aimed at a field that is switched off just
// shows the message.
void Refuse(const QString &message, QWidget *focus)
{
    ShowMessageBox(message, mbOK, miError);
    if (focus && focus->isEnabled())
        focus->setFocus();
}

} // namespace

// Builds the form: the series settings and the customer box on the left, and the log, the progress
// bar and the buttons on the right. "Close" accepts the dialog; the caller gets no values back.
TDCreateCardsForm::TDCreateCardsForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DCreateCardsForm"));
    setWindowTitle(Str("Add cards"));
    auto *top = new QHBoxLayout(this);
    auto *left = new QVBoxLayout;
    top->addLayout(left, 1);

    auto *series = new QFormLayout;
    RangeCB = new QComboBox(this);
    FromE = new QLineEdit(this);
    FromE->setMaxLength(20);
    FromE->setValidator(nullptr);
    CheckFromBTN = new QPushButton(QStringLiteral("..."), this);
    auto *fromRow = new QHBoxLayout;
    fromRow->addWidget(FromE, 1);
    fromRow->addWidget(CheckFromBTN);
    QuantityE = new QSpinBox(this);
    // Zero is allowed here so the box can start empty; both the quantity check button and
    // CreateCards refuse a value below 1.
    QuantityE->setRange(0, 1'000'000);
    CheckQuantityBTN = new QPushButton(QStringLiteral("..."), this);
    auto *quantityRow = new QHBoxLayout;
    quantityRow->addWidget(QuantityE, 1);
    quantityRow->addWidget(CheckQuantityBTN);
    StatusCB = new QComboBox(this);
    // The item data is the status value that CreateCards sends to the server.
    StatusCB->addItem(Str("Active"), 1);
    StatusCB->addItem(Str("Inactive"), 2);
    StatusCB->addItem(Str("Locked"), 4);
    ExpiryE = new QDateEdit(this);
    ExpiryE->setCalendarPopup(true);
    ExpiryE->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    CardGroupBox = new TGroupPicker(this);
    series->addRow(Str("Cards range:"), RangeCB);
    series->addRow(Str("From:"), fromRow);
    series->addRow(Str("Quantity:"), quantityRow);
    series->addRow(Str("Status:"), StatusCB);
    series->addRow(Str("Expiry date:"), ExpiryE);
    series->addRow(Str("Group:"), CardGroupBox);
    left->addLayout(series);

    auto *customer = new QGroupBox(Str(" Customer"), this);
    auto *cf = new QFormLayout(customer);
    OwnerModeCB = new QComboBox(customer);
    OwnerModeCB->addItems({Str("Don't create owners, only cards"), Str("Create one owner for all cards"),
                           Str("Create owner for every card")});
    SurnameE = new QLineEdit(customer);
    NameE = new QLineEdit(customer);
    PatronymicE = new QLineEdit(customer);
    for (QLineEdit *e : {SurnameE, NameE, PatronymicE})
        e->setMaxLength(100);
    AccountTypesLB = new QListWidget(customer);
    AccountTypesLB->setMaximumHeight(110);
    OwnerGroupBox = new TGroupPicker(customer);
    OptionsLB = new QListWidget(customer);
    OptionsLB->setMaximumHeight(70);
    // The bit values are OR-ed into the options mask in CreateCards. For example, checking the
    // first and third items gives 1 | 4 = 5.
    for (auto [bit, text] : {std::pair{1, "Automatic interlevel transfer"}, std::pair{2, "Allow mailing"}, std::pair{4, "Allow SMSing"}}) {
        auto *item = new QListWidgetItem(Str(text), OptionsLB);
        item->setData(Qt::UserRole, bit);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    cf->addRow(OwnerModeCB);
    cf->addRow(Str("Surname:"), SurnameE);
    cf->addRow(Str("Name:"), NameE);
    cf->addRow(Str("Patronymic:"), PatronymicE);
    cf->addRow(Str("Account types:"), AccountTypesLB);
    cf->addRow(Str("Group:"), OwnerGroupBox);
    cf->addRow(Str("Options:"), OptionsLB);
    left->addWidget(customer);

    auto *right = new QVBoxLayout;
    top->addLayout(right, 1);
    LogM = new QPlainTextEdit(this);
    LogM->setReadOnly(true);
    LogM->setObjectName(QStringLiteral("LogM"));
    right->addWidget(LogM, 1);
    Progress = new QProgressBar(this);
    right->addWidget(Progress);
    auto *buttons = new QHBoxLayout;
    CreateBTN = new QPushButton(Str("Create cards"), this);
    AbortBTN = new QPushButton(Str("Abort"), this);
    // Stays hidden until SetRunning(true) shows it for the length of a run.
    AbortBTN->hide();
    CloseBTN = new QPushButton(Str("Close "), this);
    buttons->addStretch(1);
    buttons->addWidget(CreateBTN);
    buttons->addWidget(AbortBTN);
    buttons->addWidget(CloseBTN);
    right->addLayout(buttons);

    connect(RangeCB, &QComboBox::currentIndexChanged, this, [this] { RangeChosen(); });
    connect(OwnerModeCB, &QComboBox::currentIndexChanged, this, [this] { OwnerModeChanged(); });
    connect(CheckFromBTN, &QPushButton::clicked, this, [this] { CheckSeries(false, false); });
    connect(CheckQuantityBTN, &QPushButton::clicked, this, [this] {
        // The quantity is checked before the series check, because CheckSeries(true, …) takes the
        // quantity as it stands.
        if (QuantityE->value() <= 0)
            Refuse(Str("The quantity of cards is wrong defined!"), QuantityE);
        else
            CheckSeries(true, false);
    });
    connect(CreateBTN, &QPushButton::clicked, this, [this] { CreateCards(); });
    connect(AbortBTN, &QPushButton::clicked, this, [this] { Abort(); });
    connect(CloseBTN, &QPushButton::clicked, this, &QDialog::accept);
    resize(960, 620);
}

TDCreateCardsForm::~TDCreateCardsForm() = default;

// Resets the form for a new session. Without a data module, the lists stay empty and today falls
// back to the local clock.
void TDCreateCardsForm::Prepare(qint64 firstNumber, qint64 ownerId)
{
    TParentDM *dm = TParentDM::Instance();
    QuantityE->setValue(0);
    FromE->clear();
    FillRanges();
    OpenGroupsList(m_cardGroups, 1);
    OpenGroupsList(m_ownerGroups, 2);
    CardGroupBox->SetDataSet(&m_cardGroups);
    OwnerGroupBox->SetDataSet(&m_ownerGroups);
    // -1 means no group is chosen; CreateCards refuses that for the card group, and for the owner
    // group when owners are made.
    CardGroupBox->SetGroup(-1, QString());
    OwnerGroupBox->SetGroup(-1, QString());
    // Account types open for subscription on the server's day.
    AccountTypesLB->clear();
    // The default expiry and the subscription filter both use the server's date, so a wrong local
    // clock does not change them.
    const QDate today = dm ? dm->CS_Get_System_Date().date() : QDate::currentDate();
    if (dm) {
        m_types.SetRemoteServer(&dm->Broker());
        m_types.SetProviderName(QStringLiteral("AccountTypesListDSP"));
        m_types.SetReadOnly(true);
        m_types.Open();
        for (m_types.First(); !m_types.Eof(); m_types.Next()) {
            const QVariant from = m_types.FieldValue(QStringLiteral("SUBSCRIBE_DATE_FROM")),
                           to = m_types.FieldValue(QStringLiteral("SUBSCRIBE_DATE_TO"));
            // A type is skipped when its subscription window has not opened yet or has already
            // closed; an empty bound counts as open on that side.
            if ((!from.isNull() && from.toDate() > today) || (!to.isNull() && to.toDate() < today))
                continue;
            // The DELETED test runs only when the provider returns that column.
            if (m_types.FindField(QStringLiteral("DELETED")) && m_types.FieldValue(QStringLiteral("DELETED")).toInt() != 0)
                continue;
            auto *item = new QListWidgetItem(m_types.FieldValue(QStringLiteral("NAME")).toString(), AccountTypesLB);
            item->setData(Qt::UserRole, m_types.FieldValue(QStringLiteral("ACCOUNT_TYPE_ID")).toLongLong());
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        m_types.Close();
    }
    ExpiryE->setDate(today.addMonths(12));
    // A bound owner forces "no owners" mode and locks the mode box. OwnerModeChanged is called
    // directly because setCurrentIndex does not signal when the index is already 0.
    m_owner = ownerId > 0 ? ownerId : -1;
    if (m_owner > 0)
        OwnerModeCB->setCurrentIndex(0);
    OwnerModeCB->setEnabled(m_owner <= 0);
    OwnerModeChanged();
    // Choosing the range triggers RangeChosen, which overwrites FromE. The given number is
    // therefore written only after that. If the number's range is not in the list, the current
    // range stays and FromE still gets the number.
    if (firstNumber > 0 && dm) {
        const qint64 range = dm->CS_Get_Range_For_Card_Number(firstNumber);
        const int at = RangeCB->findData(range);
        if (at >= 0)
            RangeCB->setCurrentIndex(at);
        FromE->setText(QString::number(firstNumber));
    }
}

// Reloads the ranges of the run's division. m_ranges stays open and filtered afterwards, because
// FindRange looks up the bounds in it.
void TDCreateCardsForm::FillRanges()
{
    TParentDM *dm = TParentDM::Instance();
    // Signals are blocked so that clearing and refilling does not ask the server for a next number
    // on each change; RangeChosen is called once at the end.
    RangeCB->blockSignals(true);
    RangeCB->clear();
    if (dm) {
        m_ranges.Close();
        m_ranges.SetRemoteServer(&dm->Broker());
        m_ranges.SetProviderName(QStringLiteral("CardsRangesListDSP"));
        m_ranges.SetReadOnly(true);
        m_ranges.Open();
        const QString division = QString::number(RunState().DivisionID);
        // The Deleted condition is added only when the provider has that column; otherwise the
        // filter is on the division alone.
        m_ranges.SetFilter(m_ranges.FindField(QStringLiteral("DELETED"))
                               ? QStringLiteral("(Deleted = 0) And (Division_ID = ") + division + QLatin1Char(')')
                               : QStringLiteral("(Division_ID = ") + division + QLatin1Char(')'));
        m_ranges.SetFiltered(true);
        for (m_ranges.First(); !m_ranges.Eof(); m_ranges.Next())
            RangeCB->addItem(m_ranges.FieldValue(QStringLiteral("NAME")).toString(),
                             m_ranges.FieldValue(QStringLiteral("CARDS_RANGE_ID")).toLongLong());
    }
    RangeCB->blockSignals(false);
    RangeCB->setCurrentIndex(RangeCB->count() > 0 ? 0 : -1);
    RangeChosen();
}

// Asks the server for the range's current card number. A result of 0 or less leaves "From" empty.
void TDCreateCardsForm::RangeChosen()
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm || RangeCB->currentIndex() < 0)
        return;
    const qint64 next = dm->CS_Get_Current_Card_Number_For_Range(qint32(RangeCB->currentData().toLongLong()));
    FromE->setText(next > 0 ? QString::number(next) : QString());
}

// Any mode past the first makes owners. The owner fields stay off during a run even when owners
// are made. Account types are unchecked when owners are switched off, so no earlier choice is
// kept.
void TDCreateCardsForm::OwnerModeChanged()
{
    const bool owners = OwnerModeCB->currentIndex() > 0;
    for (QWidget *w : std::initializer_list<QWidget *>{SurnameE, NameE, PatronymicE, AccountTypesLB, OwnerGroupBox, OptionsLB})
        w->setEnabled(owners && !m_running);
    if (!owners)
        for (int i = 0; i < AccountTypesLB->count(); ++i)
            AccountTypesLB->item(i)->setCheckState(Qt::Unchecked);
}

// Returns false, leaving start and end unchanged, when no range is chosen, the set is closed, or
// the id is not in the filtered set. On success the bounds come from the located record.
bool TDCreateCardsForm::FindRange(qint64 &start, qint64 &end)
{
    if (RangeCB->currentIndex() < 0 || !m_ranges.Active() ||
        !m_ranges.Locate(QStringLiteral("CARDS_RANGE_ID"), RangeCB->currentData().toLongLong()))
        return false;
    start = m_ranges.FieldValue(QStringLiteral("START_CODE")).toLongLong();
    end = m_ranges.FieldValue(QStringLiteral("END_CODE")).toLongLong();
    return true;
}

// With whole false only the first number is checked (quantity 1); with whole true the whole series
// is checked. Quiet mode skips every message, which is how CreateCards uses it.
int TDCreateCardsForm::CheckSeries(bool whole, bool quiet)
{
    bool ok = false;
    const qint64 first = FromE->text().trimmed().toLongLong(&ok);
    if (RangeCB->currentIndex() < 0 || !ok || first <= 0) {
        if (!quiet)
            Refuse(Str("The wrong card number!"), FromE);
        return -1;
    }
    qint64 start = 0, end = 0;
    if (!FindRange(start, end)) {
        if (!quiet)
            Refuse(Str("The information on the card range is not found!"), RangeCB);
        return -1;
    }
    const int quantity = whole ? QuantityE->value() : 1;
    // Example: with range 1000–1999, first 1995 and quantity 10, the last number is 2004, so the
    // series is refused.
    if (first < start || first + quantity - 1 > end) {
        if (!quiet)
            Refuse(Str("Some card numbers overstep the bound of the selected card range!"), FromE);
        return -1;
    }
    qint32 existing = 0;
    TParentDM::Instance()->CS_Check_Card_Numbers_For_Exists(first, quantity, existing);
    if (!quiet) {
        if (existing > 0)
            ShowMessageBox(quantity == 1 ? Str("Card with the following number already exists in the database!")
                                         : Fill(Str("Cards from the range (%s - %s) already exisit in the database in the number of %d card(s)!"),
                                                {QString::number(first), QString::number(first + quantity - 1), QString::number(existing)}),
                           mbOK, miError);
        else
            ShowMessageBox(quantity == 1 ? Str("There is no card with the following card number in the database!")
                                         : Str("Card with the following number does not exist in the database!"),
                           mbOK, miInformation);
    }
    // Example: a series of 10 with 3 numbers already taken returns 7. A return of 0 means every
    // number is taken.
    return quantity - existing;
}

void TDCreateCardsForm::Log(const QString &line)
{
    LogM->appendPlainText(line);
}

// The mode box is enabled only when idle and no owner is bound. OwnerModeChanged then reapplies
// the state of the customer fields from m_running.
void TDCreateCardsForm::SetRunning(bool running)
{
    m_running = running;
    for (QWidget *w : std::initializer_list<QWidget *>{RangeCB, FromE, QuantityE, CheckFromBTN, CheckQuantityBTN, StatusCB, ExpiryE,
                                                        CardGroupBox, CreateBTN, CloseBTN})
        w->setEnabled(!running);
    OwnerModeCB->setEnabled(!running && m_owner <= 0);
    AbortBTN->setVisible(running);
    OwnerModeChanged();
}

// Checks run in this order: quantity, first number, range, bounds, existing numbers, owner data,
// then the card group. Each refusal focuses the field it is about, and nothing is created until
// every check passes.
void TDCreateCardsForm::CreateCards()
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm || m_running)
        return;
    const int quantity = QuantityE->value();
    if (quantity < 1)
        return Refuse(Str("The quantity of cards is wrong defined!"), QuantityE);
    bool ok = false;
    const qint64 first = FromE->text().trimmed().toLongLong(&ok);
    if (!ok || first <= 0)
        return Refuse(Str("The wrong card number!"), FromE);
    if (RangeCB->currentIndex() < 0)
        return Refuse(Str("Card range was not defined!"), RangeCB);
    qint64 start = 0, end = 0;
    if (RangeCB->currentData().toLongLong() <= 0 || !FindRange(start, end))
        return Refuse(Str("The information on the card range is not found!"), RangeCB);
    // A first number outside the range focuses "From"; a series that only runs past the end
    // focuses the quantity instead.
    if (first < start || first > end)
        return Refuse(Str("Some card numbers overstep the bound of the selected card range!"), FromE);
    if (first + quantity - 1 > end)
        return Refuse(Str("Some card numbers overstep the bound of the selected card range!"), QuantityE);
    const qint64 last = first + quantity - 1;
    bool skip = false;
    const int free = CheckSeries(true, true);
    // Skipping goes past the numbers that exist, but every number tried counts:
    // no more tries than the series and the numbers found taken in it, so a
    // range full of cards ends instead of being walked to its end.
    const qint64 maxTries = qint64(quantity) + std::max(quantity - std::max(free, 0), 0);
    if (free >= 0 && free < quantity) {
        if (quantity == 1) {
            if (ShowMessageBox(Str("Card with the following number already exists in the database!\r\rProceed card creation with the next avaliable number?"),
                               mbYesNo, miQuestion) != mrYes)
                return;
            skip = true;
        } else {
            if (ShowMessageBox(Fill(Str("%s card(s) from the range (%s - %s) are already in the database!\r\rProceed card creation?"),
                                    {QString::number(quantity - free), QString::number(first), QString::number(last)}),
                               mbYesNo, miQuestion) != mrYes)
                return;
            // "Yes" creates the full quantity by skipping taken numbers. "No" tries only the
            // numbers of the series, so at most `free` cards are created.
            skip = ShowMessageBox(Fill(Str("Press \"Yes\" for %s card(s) creation from %s\r\rPress \"No\" for %s card(s) creation from (%s - %s)"),
                                       {QString::number(quantity), QString::number(first), QString::number(free), QString::number(first),
                                        QString::number(last)}),
                                  mbYesNo, miQuestion) == mrYes;
        }
    }
    // Modes are 1 (cards only), 2 (one owner for all) and 3 (one owner per card), from the combo
    // index plus one.
    const int mode = OwnerModeCB->currentIndex() + 1;
    QString surname, name, patronymic;
    qint32 ownerGroup = -1;
    QVariant types;
    int options = 0;
    if (mode != 1) {
        surname = SurnameE->text().trimmed();
        name = NameE->text().trimmed();
        patronymic = PatronymicE->text().trimmed();
        if (surname.isEmpty() || name.isEmpty())
            return Refuse(Str("Неправильно указано имя и/или фамилия владельца!\r\n\r\nНеобходимо корректно указать имя владельца и его фамилию."),
                          SurnameE);
        // -1 or null means no group was picked, and any other value of 0 or less is refused
        // separately as not found.
        if (OwnerGroupBox->GroupID().toLongLong() == -1 || OwnerGroupBox->GroupID().isNull())
            return Refuse(Str("The group was not defined!"), OwnerGroupBox);
        if (OwnerGroupBox->GroupID().toLongLong() <= 0)
            return Refuse(Str("Information on the group is not found!"), OwnerGroupBox);
        ownerGroup = qint32(OwnerGroupBox->GroupID().toLongLong());
        QVariantList checked;
        for (int i = 0; i < AccountTypesLB->count(); ++i)
            if (AccountTypesLB->item(i)->checkState() == Qt::Checked)
                checked << AccountTypesLB->item(i)->data(Qt::UserRole).toLongLong();
        if (checked.isEmpty()) {
            // When no account type is checked and the operator agrees, types stays a null QVariant
            // and the owners get no accounts.
            if (ShowMessageBox(mode == 2 ? Str("Вы не указали ни одного типа счета!\r\n\r\nВ этом случае владелец будет создан без счетов.\r\n\r\nПродолжить?")
                                         : Str("Вы не указали ни одного типа счета!\r\n\r\nВ этом случае владельцы будут созданы без счетов.\r\n\r\nПродолжить?"),
                               mbYesNo, miQuestion, 2) != mrYes)
                return;
        } else {
            types = checked;
        }
        for (int i = 0; i < OptionsLB->count(); ++i)
            if (OptionsLB->item(i)->checkState() == Qt::Checked)
                options |= OptionsLB->item(i)->data(Qt::UserRole).toInt();
    }
    if (CardGroupBox->GroupID().isNull() || CardGroupBox->GroupID().toLongLong() == -1)
        return Refuse(Str("The group was not defined!"), CardGroupBox);
    if (CardGroupBox->GroupID().toLongLong() <= 0)
        return Refuse(Str("Information on the group is not found!"), CardGroupBox);
    const qint32 cardGroup = qint32(CardGroupBox->GroupID().toLongLong());
    const qint32 status = StatusCB->currentData().toInt();

    SetRunning(true);
    m_abort = false;
    Progress->setRange(0, quantity);
    Progress->setValue(0);
    // A blank line separates this run from the log of an earlier one. The translated header breaks
    // lines with '\r', which is replaced by '\n' for the log.
    if (!LogM->toPlainText().isEmpty())
        Log(QString());
    Log(Fill(Str("Cards creation from the range (%s - %s)\rfrom the card %s in number of %d card(s):"),
             {QString::number(start), QString::number(end), QString::number(first), QString::number(quantity)})
            .replace(QLatin1Char('\r'), QLatin1Char('\n')));
    QElapsedTimer total;
    total.start();
    int created = 0;
    try {
        qint64 owner = -1, current = first, tries = 0;
        int remaining = quantity;
        // Without skipping, each try uses up one card of the quantity whatever its result. With
        // skipping, only a created card does, and maxTries ends a run where the numbers keep being
        // taken.
        while (remaining >= 1 && tries < (skip ? maxTries : qint64(quantity))) {
            ++tries;
            // Only in mode 2 does owner keep its value from one try to the next; the other modes
            // start each card with -1. A bound owner overrides both.
            if (mode != 2)
                owner = -1;
            if (m_owner > 0)
                owner = m_owner;
            QElapsedTimer call;
            call.start();
            QString error;
            const int code = dm->CS_Create_Card(current, status, ExpiryE->date(), mode, RunState().DivisionID, cardGroup, owner,
                                                name, surname, patronymic, ownerGroup, types, error, options);
            const QString line = ResultLine(code, QString::number(current), error, Took(call.elapsed()));
            if (!line.isEmpty())
                Log(line);
            // The progress bar counts what is used up of the quantity, so when skipping, failed
            // numbers do not move it.
            if (code == 0 || !skip) {
                Progress->setValue(Progress->value() + 1);
                --remaining;
            }
            if (code == 0)
                ++created;
            ++current;
            // Going past the range's end stops the run, even if cards remain to be made.
            if (current > end)
                break;
            // processEvents lets the Abort click through; m_abort is read after it, so the card in
            // progress is always finished first.
            QApplication::processEvents();
            if (m_abort) {
                Log(Str("Aborted!"));
                break;
            }
        }
        Log(Fill(Str("Were created %d cards (%s)"), {QString::number(created), Took(total.elapsed())}));
    } catch (const std::exception &e) {
        Log(Fill(Str("Were created %d cards (%s)"), {QString::number(created), Took(total.elapsed())}));
        SetRunning(false);
        RangeChosen();
        Progress->setValue(0);
        m_abort = false;
        TParentDM::ShowError(QString::fromUtf8(e.what()));
        return;
    }
    SetRunning(false);
    // Refreshes "From" to the server's next number after the run.
    RangeChosen();
    Progress->setValue(0);
    m_abort = false;
}

// Prepare must come before exec so the lists and defaults are in place when the dialog shows.
void CreateCards(QWidget *parent, qint64 firstNumber, qint64 ownerId)
{
    TDCreateCardsForm dialog(parent);
    dialog.Prepare(firstNumber, ownerId);
    dialog.exec();
}
