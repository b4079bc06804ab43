/*
 * Builds the owner profile's Cards, Accounts and Operations pages, plus the dialogs for manual
 * charging or charging-off and for moving an account to its next level. The constructor builds the
 * three pages and hooks callbacks onto the frame's CardsCDS and AccountsCDS. Every toolbar command
 * runs through Guard, which afterwards recomputes which actions are enabled on both pages. That
 * refresh in turn copies the current row into the editor widgets, and edits in those widgets flow
 * back through EditCardField or EditAccountField. The m_syncing flag keeps the copy-in step from
 * writing back into the row. Posting a card stamps the server time, hashes a new password and logs
 * any status change; posting an account stamps the time and gives a new row its key.
 */
#include "PeopleMoneyPages.h"

#include "BandHeader.h"
#include "BaseFrame.h"
#include "CardRules.h"

#include "DAccountTypeUnit.h"
#include "DCreateCardsUnit.h"
#include "DFreeCardsUnit.h"
#include "F_BaseSingleExUnit.h"
#include "DPropertiesUnit.h"
#include "DataSetModel.h"
#include "GroupPicker.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpressionValidator>
#include <QScopeGuard>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Every visible text on these pages and dialogs goes through TranslateText here, so callers pass
// the untranslated English text.
QString Str(const char *text)
{
    return TranslateText(text);
}

// Worked split: an account key of 5·10^13 + 123 has a low part of 123 (key % prefix) and a high
// part of 5 (key / prefix); Format, Parse and the transactions query all use this factor.
constexpr qint64 kAccountPrefix = 10'000'000'000'000LL; // 10^13: the two parts of an account key in its number

// Two decimals with the thousands grouped ("###,###,##0.00").
QString Money(double value)
{
    // A copy of the system locale is used, so grouping and the decimal mark follow the user's
    // settings. Clearing OmitGroupSeparator forces the thousands separator on, and 'f' with 2
    // fixes two decimals, e.g. 1234567.5 shows as "1,234,567.50" under an English locale.
    QLocale locale = QLocale::system();
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', 2);
}

QString ClassName(int accountClass)
{
    // Any class outside 1–5 and 99 shows as "Unknown", including the 0 that Load starts with.
    switch (accountClass) {
    case 1: return Str("Bonus");
    case 2: return Str("Discount");
    case 3: return Str("Debet");
    case 4: return Str("Credit");
    case 5: return Str("Spent funds");
    case 99: return Str("User");
    default: return Str("Unknown");
    }
}

// Manual transfer reasons ("(Deleted = 0) And (Reason_Type = 1)") into a combo box, the first chosen.
void FillReasons(TClientDataSet &reasons, const QString &provider, QComboBox *box)
{
    // The box is cleared first, so without a data module it stays empty; ReasonId then reads 0 and
    // both dialogs refuse to accept.
    box->clear();
    TParentDM *dm = TParentDM::Instance();
    if (!dm)
        return;
    reasons.SetRemoteServer(&dm->Broker());
    reasons.SetProviderName(provider);
    // The dataset is read-only and the filter is applied after opening, so the loop below only
    // visits undeleted manual reasons; each item keeps TRANSFER_REASON_ID as its data.
    reasons.SetReadOnly(true);
    reasons.Open();
    reasons.SetFilter(QStringLiteral("(DELETED = 0) AND (REASON_TYPE = 1)"));
    reasons.SetFiltered(true);
    for (reasons.First(); !reasons.Eof(); reasons.Next())
        box->addItem(reasons.FieldByName(QStringLiteral("NAME"))->AsString(),
                     reasons.FieldByName(QStringLiteral("TRANSFER_REASON_ID"))->AsLargeInt());
    // Closed after copying: the combo box keeps its own copy of the names and ids, and the next
    // Load can reopen the dataset.
    reasons.Close();
    // The first reason is preselected, or nothing (-1) when the filter left no rows.
    box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}

// Grids are read-only and select whole rows; values are changed only through the editor widgets
// and commands below each grid.
QTableView *NewGrid(QWidget *parent)
{
    auto *grid = new QTableView(parent);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->setDefaultSectionSize(20);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

// Packs a field, a title and an optional lookup (dataset, key field, result field) into one column
// description; the lookup parameters default to none.
TModelColumn Column(const QString &field, const QString &title, TClientDataSet *lookup = nullptr,
                    const QString &key = QString(), const QString &result = QString())
{
    TModelColumn c;
    c.FieldName = field;
    c.Title = title;
    c.LookupDataSet = lookup;
    c.LookupKeyField = key;
    c.LookupResultField = result;
    return c;
}

} // namespace

// ------------------------------------------------------------------ text dialog

bool InputTextDialog(QWidget *parent, const QString &caption, const QString &prompt, QString &text)
{
    // Modal one-line prompt: on Cancel it returns false and leaves text untouched; on OK text gets
    // the edit's contents, at most 255 characters, and it returns true.
    QDialog d(parent);
    d.setObjectName(QStringLiteral("TextDialog"));
    d.setWindowTitle(caption);
    auto *layout = new QVBoxLayout(&d);
    layout->addWidget(new QLabel(prompt, &d));
    auto *edit = new QLineEdit(text, &d);
    edit->setObjectName(QStringLiteral("TextE"));
    edit->setMaxLength(255);
    layout->addWidget(edit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    layout->addWidget(buttons);
    d.resize(380, d.sizeHint().height());
    if (d.exec() != QDialog::Accepted)
        return false;
    text = edit->text();
    return true;
}

// ------------------------------------------------------------------ account code

TAccountCode TAccountCode::Parse(const QString &code)
{
    // Expects exactly four dot-separated integers, class.type.low.high. Any other shape, a
    // non-number, a class outside 1–999, a type below 1, a negative part, or a high part that
    // would overflow qint64 returns the default-constructed code. Example:
    // "01.00012.00000123.0005" gives Class 1, TypeId 12, AccountId 123 + 5·10^13.
    TAccountCode c;
    const QStringList parts = code.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return c;
    bool ok[4] = {};
    const qint64 cls = parts[0].trimmed().toLongLong(&ok[0]);
    const qint64 type = parts[1].trimmed().toLongLong(&ok[1]);
    const qint64 low = parts[2].trimmed().toLongLong(&ok[2]);
    const qint64 high = parts[3].trimmed().toLongLong(&ok[3]);
    // The overflow test is the rearranged form of low + high·10^13 ≤ qint64 max, so the
    // multiplication below can never overflow.
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || cls <= 0 || cls > 999 || type <= 0 || low < 0 || high < 0 ||
        high > (std::numeric_limits<qint64>::max() - low) / kAccountPrefix)
        return c;
    c.Class = qint32(cls);
    c.TypeId = type;
    // Recombines the two parts with the same factor that Format splits by.
    c.AccountId = low + high * kAccountPrefix;
    return c;
}

QString TAccountCode::Format(qint32 accountClass, qint64 typeId, qint64 accountId)
{
    // Pads class to 2, type to 5, low part to 8 and high part to 4 digits; these are minimum
    // widths, so wider numbers are printed whole. Example: Format(1, 12, 123 + 5·10^13) gives
    // "01.00012.00000123.0005", which Parse reads back unchanged.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(accountClass, 2, 10, QLatin1Char('0'))
        .arg(typeId, 5, 10, QLatin1Char('0'))
        .arg(accountId % kAccountPrefix, 8, 10, QLatin1Char('0'))
        .arg(accountId / kAccountPrefix, 4, 10, QLatin1Char('0'));
}

// ------------------------------------------------------------------ manual operation

TDManualOperationForm::TDManualOperationForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DManualOperationForm"));
    setWindowTitle(Str("Manual charging / charging-off"));
    auto *form = new QFormLayout(this);
    NumberL = new QLabel(this);
    TypeL = new QLabel(this);
    ClassL = new QLabel(this);
    BalanceL = new QLabel(this);
    ReasonCB = new QComboBox(this);
    SumE = new QDoubleSpinBox(this);
    SumE->setDecimals(2);
    // The sum is signed: ManualOperation treats a positive value as charging and any other value
    // as charging-off, and it checks the matching right.
    SumE->setRange(-1e11, 1e11);
    CommentE = new QLineEdit(this);
    CommentE->setMaxLength(500);
    form->addRow(Str("Account number:"), NumberL);
    form->addRow(Str("Account type:"), TypeL);
    form->addRow(Str("Account class:"), ClassL);
    form->addRow(Str("Balance:"), BalanceL);
    form->addRow(Str("Reason:"), ReasonCB);
    form->addRow(Str("Operation Sum:"), SumE);
    form->addRow(Str("Comment:"), CommentE);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    resize(460, sizeHint().height());
}

// One server call supplies the code, type name, balance and class. On failure the message is shown
// and false is returned, so the caller never executes an empty dialog.
bool TDManualOperationForm::Load(qint64 accountKey)
{
    TParentDM *dm = TParentDM::Instance();
    QString code, typeName;
    qint32 typeId = 0, accountClass = 0;
    double balance = 0;
    if (!dm || !dm->CS_Get_People_Account_Info(accountKey, code, typeId, typeName, balance, accountClass)) {
        ShowMessageBox(Str("Information on the account is not found!"), mbOK, miError);
        return false;
    }
    NumberL->setText(code);
    TypeL->setText(typeName);
    ClassL->setText(ClassName(accountClass));
    BalanceL->setText(Money(balance));
    // Filled from the TransferReasonsListDSP provider; the level-up dialog uses TransferReasonsDSP
    // instead.
    FillReasons(m_reasons, QStringLiteral("TransferReasonsListDSP"), ReasonCB);
    return true;
}

qint64 TDManualOperationForm::ReasonId() const
{
    // Returns 0 when the box is empty, which accept and the server call both treat as "no reason".
    return ReasonCB->currentIndex() < 0 ? 0 : ReasonCB->currentData().toLongLong();
}

QString TDManualOperationForm::Comment() const
{
    return CommentE->text().trimmed();
}

double TDManualOperationForm::Sum() const
{
    return SumE->value();
}

// Checks the reason first, then the sum; |sum| < 0.01 rejects zero and anything that rounds to
// zero at two decimals. A refusal keeps the dialog open and moves focus to the reason box, even
// when the sum was the problem.
void TDManualOperationForm::accept()
{
    QString refusal;
    if (ReasonId() <= 0)
        refusal = Str("You did not select the operation reason!");
    else if (std::abs(Sum()) < 0.01)
        refusal = Str("You mentioned the wrong operation sum!");
    if (!refusal.isEmpty()) {
        ShowMessageBox(refusal, mbOK, miError);
        ReasonCB->setFocus();
        return;
    }
    QDialog::accept();
}

// ------------------------------------------------------------------ level up

TDLevelUpForm::TDLevelUpForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DLevelUpForm"));
    setWindowTitle(Str("Transfer to the next level"));
    auto *form = new QFormLayout(this);
    auto label = [this] { return new QLabel(this); };
    AccountL = label();
    CurrentLevelL = label();
    NextLevelL = label();
    ThresholdAccountL = label();
    ThresholdSumL = label();
    ThresholdBalanceL = label();
    // Both "locked" labels are red and start hidden; Load shows them only for an account that is
    // present and locked.
    ThresholdLockedL = new QLabel(Str("Account is locked"), this);
    WriteOffAccountL = label();
    WriteOffSumL = label();
    WriteOffBalanceL = label();
    WriteOffLockedL = new QLabel(Str("Account is locked"), this);
    for (QLabel *l : {ThresholdLockedL, WriteOffLockedL}) {
        l->setStyleSheet(QStringLiteral("color: red"));
        l->hide();
    }
    ReasonCB = new QComboBox(this);
    CommentE = new QLineEdit(this);
    CommentE->setMaxLength(500);
    form->addRow(Str("Account:"), AccountL);
    form->addRow(Str("Current level:"), CurrentLevelL);
    form->addRow(Str("Next level:"), NextLevelL);
    auto *threshold = new QHBoxLayout;
    threshold->addWidget(ThresholdAccountL, 1);
    threshold->addWidget(ThresholdLockedL);
    form->addRow(Str("Threshold account:"), threshold);
    form->addRow(Str("Threshold sum:"), ThresholdSumL);
    form->addRow(Str("Current balance:"), ThresholdBalanceL);
    auto *writeOff = new QHBoxLayout;
    writeOff->addWidget(WriteOffAccountL, 1);
    writeOff->addWidget(WriteOffLockedL);
    form->addRow(Str("Writing-off account:"), writeOff);
    form->addRow(Str("Writing-off sum:"), WriteOffSumL);
    form->addRow(Str("Current balance:"), WriteOffBalanceL);
    form->addRow(Str("Transferring reason:"), ReasonCB);
    form->addRow(Str("Comment:"), CommentE);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    resize(520, sizeHint().height());
}

// m_info is a positional list returned by the server: v[0] marks the account locked, v[2] is shown
// after its code, v[20] is the current level and v[22] the next one. A v[21] below 1 means there
// is no next level.
bool TDLevelUpForm::Load(const QString &accountCode, qint64 accountKey)
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm || !dm->CS_Get_Account_Level_Up_Info(accountKey, m_info)) {
        ShowMessageBox(Str("Information on the account is not found!"), mbOK, miError);
        return false;
    }
    const QVariantList &v = m_info;
    AccountL->setText(QStringLiteral("%1 (%2)").arg(accountCode, v[2].toString()));
    // The account line turns red when v[0] is set; Refusal then refuses with "Account is locked".
    AccountL->setStyleSheet(v[0].toBool() ? QStringLiteral("color: red") : QString());
    CurrentLevelL->setText(v[20].toString());
    // Reasons are filled before the next-level check, so the combo box is populated even when no
    // next level exists.
    FillReasons(m_reasons, QStringLiteral("TransferReasonsDSP"), ReasonCB);
    // Without a next level, Load still returns true and the dialog opens with the threshold and
    // write-off rows left empty; Refusal rejects OK in that case.
    if (v[21].toLongLong() < 1) {
        NextLevelL->setText(Str("< Is not avaliable >"));
        return true;
    }
    NextLevelL->setText(v[22].toString());
    // at: the block's first value (sum); then missing, key, name, type, locked, balance, class.
    auto block = [&](int at, QLabel *account, QLabel *sum, QLabel *balance, QLabel *locked) {
        // Traced for the threshold block (at = 3): sum v[3], missing v[4], key v[5], name v[6],
        // type v[7], locked v[8], balance v[9], class v[10]. The write-off block (at = 11) uses
        // v[11]–v[18], the same indexes Refusal reads. A block counts as present only when it is
        // not marked missing and its key is positive.
        const bool present = !v[at + 1].toBool() && v[at + 2].toLongLong() > 0;
        if (present) {
            // The account is shown as its formatted code built from class, type and key, followed
            // by its name in brackets.
            account->setText(QStringLiteral("%1 (%2)")
                                 .arg(TAccountCode::Format(v[at + 7].toInt(), v[at + 4].toLongLong(), v[at + 2].toLongLong()),
                                      v[at + 3].toString()));
            account->setStyleSheet(QString());
            sum->setText(Money(v[at].toDouble()));
            balance->setText(Money(v[at + 6].toDouble()));
            // The sum turns red when it exceeds the balance, e.g. a sum of 500 against a balance
            // of 300.
            sum->setStyleSheet(v[at].toDouble() > v[at + 6].toDouble() ? QStringLiteral("color: red") : QString());
        } else {
            account->setText(Str("Account is not found"));
            account->setStyleSheet(QStringLiteral("color: red"));
            sum->clear();
            balance->clear();
        }
        // The locked marker is hidden for a missing account even when its locked flag is set.
        locked->setVisible(present && v[at + 5].toBool());
    };
    block(3, ThresholdAccountL, ThresholdSumL, ThresholdBalanceL, ThresholdLockedL);
    block(11, WriteOffAccountL, WriteOffSumL, WriteOffBalanceL, WriteOffLockedL);
    return true;
}

qint64 TDLevelUpForm::ReasonId() const
{
    return ReasonCB->currentIndex() < 0 ? 0 : ReasonCB->currentData().toLongLong();
}

// Runs the checks in a fixed order and returns the first failure, or an empty string when the
// transfer may go ahead. The size test covers a short or failed info list before any index up to
// 22 is read.
QString TDLevelUpForm::Refusal() const
{
    const QVariantList &v = m_info;
    if (v.size() < 23 || v[21].toLongLong() <= 0)
        return Str("The next level is not defined");
    if (v[0].toBool())
        return Str("Account is locked");
    const bool thresholdMissing = v[4].toBool(), writeOffMissing = v[12].toBool();
    const qint64 thresholdKey = v[5].toLongLong(), writeOffKey = v[13].toLongLong();
    if (!thresholdMissing && thresholdKey > 0 && v[8].toBool())
        return Str("Threshhold account is locked");
    if (!writeOffMissing && writeOffKey > 0 && v[16].toBool())
        return Str("Write-of account is locked");
    // A threshold account is required, with a key above 0, a type of at least 1, and no missing
    // flag.
    if (thresholdKey <= 0 || v[7].toLongLong() < 1 || thresholdMissing)
        return Str("Information on the threshold account is not correct");
    // A write-off account is optional: when it is marked missing, this check and its funds check
    // below are skipped.
    if (!writeOffMissing && (writeOffKey <= 0 || v[15].toLongLong() <= 0))
        return Str("Information of write-off aacount is not correct");
    // Threshold funds: refused when the sum (v[3]) exceeds the balance (v[9]), the same comparison
    // that colours the sum red.
    if (v[3].toDouble() > v[9].toDouble())
        return Str("There are not enough funds in the threshold account");
    if (!writeOffMissing && v[11].toDouble() > v[17].toDouble())
        return Str("There are not enough funds in the write-off account");
    if (ReasonId() <= 0)
        return Str("The reason is not defined");
    return QString();
}

void TDLevelUpForm::accept()
{
    const QString refusal = Refusal();
    if (!refusal.isEmpty()) {
        // The reason is spliced in by replacing "%s" after translation; \r breaks the lines of the
        // message.
        ShowMessageBox(Str("It is impossible to go for the next level.\rReason:\r\r%s").replace(QLatin1String("%s"), refusal),
                       mbOK, miError);
        return;
    }
    // The comment is captured only on a successful accept.
    m_comment = CommentE->text().trimmed();
    QDialog::accept();
}

// ------------------------------------------------------------------ the pages

TPeopleMoneyPages::TPeopleMoneyPages(TFr_PeopleInfoFrame &frame) : QObject(&frame), m_frame(frame)
{
    // Pages are built before any callback or signal is connected, so the first UpdateCardActions
    // and UpdateAccountActions find every widget in place.
    BuildCards();
    BuildAccounts();
    BuildOperations();
    TClientDataSet &cards = m_frame.CardsCDS;
    cards.BeforePost = [this](TClientDataSet &ds) { CardBeforePost(ds); };
    // The status captured at edit start lives in one shared QVariant. The BeforeEdit lambda writes
    // it and CardBeforePost, through m_statusAtEdit, compares against it and resets it.
    auto statusAtEdit = std::make_shared<QVariant>();
    cards.BeforeEdit = [statusAtEdit](TClientDataSet &ds) { *statusAtEdit = ds.FieldValue(QStringLiteral("STATUS")); };
    m_frame.AccountsCDS.BeforePost = [this](TClientDataSet &ds) { AccountBeforePost(ds); };
    // A change of current row, or a relayout, re-evaluates the actions and refills the editors
    // from the new row.
    connect(&cards, &TClientDataSet::CurrentChanged, this, [this] { UpdateCardActions(); });
    connect(&cards, &TClientDataSet::LayoutChanged, this, [this] { UpdateCardActions(); });
    connect(&m_frame.AccountsCDS, &TClientDataSet::CurrentChanged, this, [this] { UpdateAccountActions(); });
    connect(&m_frame.AccountsCDS, &TClientDataSet::LayoutChanged, this, [this] { UpdateAccountActions(); });
    // Status changes are compared with the value when the edit began.
    m_statusAtEdit = statusAtEdit;
}

TPeopleMoneyPages::~TPeopleMoneyPages()
{
    // The grids read the frame's datasets: they go first, while those still exist.
    delete CardsPage;
    delete AccountsPage;
    delete OperationsPage;
    // The callbacks are cleared so that later posts or edits on the frame's datasets do not call
    // into this destroyed object.
    m_frame.CardsCDS.BeforePost = nullptr;
    m_frame.CardsCDS.BeforeEdit = nullptr;
    m_frame.AccountsCDS.BeforePost = nullptr;
}

bool TPeopleMoneyPages::Has(int right) const
{
    // Right numbers are checked against the current session's rights in RunState.
    return RunState().Right(TRunState::RightKey(right));
}

bool TPeopleMoneyPages::View() const
{
    // In view mode every command and editor that changes data is disabled by the Update methods.
    return m_frame.Mode() == pmView;
}

// Cards and accounts need the owner's saved key: the master row must be open, not new or
// inserting, and PEOPLE_ID must be positive. The const_cast is needed only because MasterCDS is
// not const.
bool TPeopleMoneyPages::OwnerSaved() const
{
    TClientDataSet &m = const_cast<TFr_PeopleInfoFrame &>(m_frame).MasterCDS();
    return m.Active() && m_frame.Mode() != pmNew && m.State() != dsInsert && m.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong() > 0;
}

// Looks up the ACCOUNT_CLASS of an account type in the shared dictionary, and returns 0 when there
// is no data module or the dictionary is closed.
int TPeopleMoneyPages::TypeClass(qint64 accountTypeId) const
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm || !dm->AccountTypesCDS.Active())
        return 0;
    return dm->AccountTypesCDS.Lookup(QStringLiteral("ACCOUNT_TYPE_ID"), accountTypeId, QStringLiteral("ACCOUNT_CLASS")).toInt();
}

// The command runs through RunPageCommand; the actions and editors of both pages are then
// re-evaluated, whatever the command did.
void TPeopleMoneyPages::Guard(const std::function<void()> &command)
{
    RunPageCommand(command);
    UpdateCardActions();
    UpdateAccountActions();
}

// ---- cards

void TPeopleMoneyPages::BuildCards()
{
    // Pages are created without a parent; the destructor deletes them explicitly.
    CardsPage = new QWidget;
    CardsPage->setObjectName(QStringLiteral("CardsPage"));
    auto *layout = new QVBoxLayout(CardsPage);
    auto *bar = new QToolBar(CardsPage);
    // Each toolbar action's trigger goes through Guard, so every command ends with a refresh of
    // the actions.
    auto add = [&](const char *text, std::function<void()> f) {
        QAction *a = bar->addAction(Str(text));
        connect(a, &QAction::triggered, this, [this, f] { Guard(f); });
        return a;
    };
    AddCardA = add("Add", [this] { AddCards(); });
    BindFreeCardsA = add("Bind free cards to the owner", [this] { BindCards(); });
    bar->addSeparator();
    // Card statuses used throughout this file: 4 lock, 3 cancel, 2 deactivate, 1 activate.
    LockCardA = add("Lock the card", [this] { SetCardStatus(4); });
    CancelCardA = add("Cancel card", [this] { SetCardStatus(3); });
    DeactivateCardA = add("Deactivate card", [this] { SetCardStatus(2); });
    ActivateCardA = add("Activate card", [this] { SetCardStatus(1); });
    bar->addSeparator();
    CardPropertiesA = add("Card properties", [this] { CardProperties(); });
    layout->addWidget(bar);

    CardsGrid = NewGrid(CardsPage);
    CardsGrid->setObjectName(QStringLiteral("CardsGrid"));
    // Extended selection lets CardProperties act on several selected cards at once.
    CardsGrid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TParentDM *dm = TParentDM::Instance();
    m_cardsModel = new TDataSetModel(&m_frame.CardsCDS, CardsGrid);
    // Column order is significant: the role hook addresses PIN as column 5 and the password as
    // column 6, and the band header groups columns 0–7 and 8–13.
    m_cardsModel->SetColumns({Column("CARD_CODE", Str("Card")),
                              Column("STATUS", Str("Status"), dm ? &dm->CardStatusCDS : nullptr, "ID", "NAME"),
                              Column("GROUP_NAME", Str("Group ")), Column("OFFERED", Str("Issued")),
                              Column("EXP_DATE", Str("Expires")), Column("PIN", Str("PIN")),
                              Column("TEXT_PASSWORD_EDIT", Str("Password")), Column("LOCK_REASON", Str("Block reason")),
                              Column("LOGIN", Str("Customer ID")), Column("L_NAME", Str("Surname")),
                              Column("F_NAME", Str("Name ")), Column("M_NAME", Str("Patronymic")),
                              Column("FULL_NAME", Str("Full name")), Column("BIRTHDAY", Str("Date of birth"))});
    // A card held by another person is drawn green; PINs with four digits, passwords masked.
    m_cardsModel->SetRoleHook([this](int row, int column, int role) -> QVariant {
        TClientDataSet &c = m_frame.CardsCDS;
        if (role == Qt::ForegroundRole) {
            const int owner = c.FieldIndex(QStringLiteral("OWNER_ID"));
            if (owner >= 0 && !c.ViewValue(row, owner).isNull())
                return QColor(Qt::darkGreen);
        }
        if (role == Qt::DisplayRole && column == 5) {
            const QVariant pin = c.ViewValue(row, c.FieldIndex(QStringLiteral("PIN")));
            // A stored PIN of 42 shows as "0042"; a null PIN shows empty.
            return pin.isNull() ? QVariant(QString()) : QVariant(QStringLiteral("%1").arg(pin.toInt(), 4, 10, QLatin1Char('0')));
        }
        if (role == Qt::DisplayRole && column == 6) {
            const QVariant pw = c.ViewValue(row, c.FieldIndex(QStringLiteral("TEXT_PASSWORD_EDIT")));
            // The stored value is never shown; any non-null password shows as eight stars.
            return pw.isNull() ? QVariant(QString()) : QVariant(QStringLiteral("********"));
        }
        // An empty QVariant is returned for every role and column not handled above.
        return QVariant();
    });
    m_cardsModel->AttachView(CardsGrid);
    auto *bands = new TBandHeader(CardsGrid, {{Str("Card"), 0, 7}, {Str("Holder"), 8, 13}}, CardsPage);
    bands->setObjectName(QStringLiteral("CardsBands"));
    auto *banded = new QVBoxLayout;
    banded->setSpacing(0);
    banded->addWidget(bands);
    banded->addWidget(CardsGrid, 1);
    layout->addLayout(banded, 1);

    // The current card's editable values.
    auto *editors = new QFormLayout;
    CardGroupBox = new TGroupPicker(CardsPage);
    CardGroupBox->setObjectName(QStringLiteral("CardGroupBox"));
    IssuedE = new QDateEdit(CardsPage);
    ExpiresE = new QDateEdit(CardsPage);
    for (QDateEdit *e : {IssuedE, ExpiresE}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        // The minimum date, 1900-01-01, stands for "no date" and shows as a blank. CardToEditors
        // puts null dates there, and dateChanged turns that date back into null.
        e->setSpecialValueText(QStringLiteral(" "));
        e->setMinimumDate(QDate(1900, 1, 1));
    }
    PinE = new QLineEdit(CardsPage);
    // The PIN cannot be typed; it changes only through the New PIN action.
    PinE->setReadOnly(true);
    auto *pinRow = new QHBoxLayout;
    pinRow->addWidget(PinE, 1);
    auto *pinBar = new QToolBar(CardsPage);
    NewPinA = pinBar->addAction(Str("New PIN"));
    connect(NewPinA, &QAction::triggered, this, [this] { Guard([this] { NewPin(); }); });
    pinRow->addWidget(pinBar);
    PasswordE = new QLineEdit(CardsPage);
    PasswordE->setEchoMode(QLineEdit::Password);
    PasswordE->setMaxLength(32);
    // Digits and Latin letters only; other keys are dropped.
    PasswordE->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Za-z ]*")), PasswordE));
    editors->addRow(Str("Group "), CardGroupBox);
    auto *dates = new QHBoxLayout;
    dates->addWidget(new QLabel(Str("Issued"), CardsPage));
    dates->addWidget(IssuedE);
    dates->addWidget(new QLabel(Str("Expires"), CardsPage));
    dates->addWidget(ExpiresE);
    dates->addStretch(1);
    editors->addRow(QString(), dates);
    editors->addRow(Str("PIN"), pinRow);
    editors->addRow(Str("Password"), PasswordE);
    layout->addLayout(editors);

    // A chosen group with a positive id writes both its id and name; any other choice clears both.
    // Both writes happen in one Guard, so they land in the same edit of the row.
    connect(CardGroupBox, &TGroupPicker::Chosen, this, [this](const QVariant &id, const QString &name) {
        Guard([&] {
            EditCardField(QStringLiteral("GROUP_ID"), id.toLongLong() > 0 ? id : QVariant());
            EditCardField(QStringLiteral("GROUP_NAME"), id.toLongLong() > 0 ? QVariant(name) : QVariant());
        });
    });
    // Each date editor is paired with the card field it writes.
    for (auto [edit, field] : {std::pair{IssuedE, "OFFERED"}, std::pair{ExpiresE, "EXP_DATE"}})
        connect(edit, &QDateEdit::dateChanged, this, [this, edit = edit, field = field](const QDate &d) {
            // Picking the minimum date stores null instead of a date.
            Guard([&] { EditCardField(QString::fromLatin1(field), d == edit->minimumDate() ? QVariant() : QVariant(d)); });
        });
    // The row is written only when the user changed the text, since CardToEditors clears the
    // modified flag after filling it. The post runs at once, so CardBeforePost validates and
    // hashes the new password; the flag is cleared in every case.
    connect(PasswordE, &QLineEdit::editingFinished, this, [this] {
        if (PasswordE->isModified())
            Guard([this] {
                EditCardField(QStringLiteral("TEXT_PASSWORD_EDIT"), PasswordE->text());
                m_frame.CardsCDS.Post();
            });
        PasswordE->setModified(false);
    });
}

void TPeopleMoneyPages::ProfileOpened()
{
    if (TParentDM *dm = TParentDM::Instance()) {
        // Account types and levels are refreshed only when closed. A failure is only logged, so
        // the profile still opens, but lookups and TypeClass then lack that dictionary.
        for (TClientDataSet *d : {&dm->AccountTypesCDS, &dm->AccountLevelsCDS}) {
            try {
                if (!d->Active())
                    dm->RefreshDictionary(*d);
            } catch (const std::exception &e) {
                qWarning("dictionary refresh: %s", e.what());
            }
        }
    }
    // The group picker gets the groups clone only while it is open; otherwise it gets no dataset.
    CardGroupBox->SetDataSet(m_frame.CardsGroupsCloneCDS.Active() ? &m_frame.CardsGroupsCloneCDS : nullptr);
    // The PIN and password columns are shown only with right 78 or 79.
    const bool secrets = Has(78) || Has(79);
    CardsGrid->setColumnHidden(5, !secrets);
    CardsGrid->setColumnHidden(6, !secrets);
    // The period is reset to today and any earlier transactions are closed, so the Operations page
    // starts empty until it is refreshed.
    const QDate today = QDate::currentDate();
    FromE->setDate(today);
    ToE->setDate(today);
    if (TransactionsCDS.Active())
        TransactionsCDS.Close();
    UpdateCardActions();
    UpdateAccountActions();
    CardsGrid->resizeColumnsToContents();
    AccountsGrid->resizeColumnsToContents();
}

void TPeopleMoneyPages::UpdateCardActions()
{
    TClientDataSet &c = m_frame.CardsCDS;
    // A card counts as present only with a saved owner, an open non-empty dataset and a positive
    // CARD_CODE.
    const bool present = OwnerSaved() && c.Active() && !c.IsEmpty() && c.FieldValue(QStringLiteral("CARD_CODE")).toLongLong() > 0;
    const int status = present ? c.FieldValue(QStringLiteral("STATUS")).toInt() : 0;
    AddCardA->setEnabled(OwnerSaved() && !View() && Has(30) && Has(34));
    BindFreeCardsA->setEnabled(OwnerSaved() && !View() && Has(31) && Has(34));
    // A cancelled card (3) allows no further status change, and each status action is off when the
    // card already has that status. E.g. status 2 leaves Lock, Cancel and Activate on and
    // Deactivate off.
    const bool mayChange = present && !View() && Has(34) && status != 3;
    LockCardA->setEnabled(mayChange && status != 4);
    CancelCardA->setEnabled(mayChange);
    DeactivateCardA->setEnabled(mayChange && status != 2);
    ActivateCardA->setEnabled(mayChange && status != 1);
    CardPropertiesA->setEnabled(present && (Has(45) || Has(46)));
    // Editors open only for a card that is neither locked (4) nor cancelled (3), outside view
    // mode, and with right 79.
    const bool editable = present && status != 4 && status != 3 && !View() && Has(79);
    CardGroupBox->SetReadOnly(!editable);
    IssuedE->setEnabled(editable);
    ExpiresE->setEnabled(editable);
    PasswordE->setEnabled(editable);
    PasswordE->setVisible(Has(78) || Has(79));
    PinE->setVisible(Has(78) || Has(79));
    NewPinA->setVisible(Has(79));
    NewPinA->setEnabled(editable);
    // Each refresh ends by refilling the editors, so they always mirror the current card.
    CardToEditors();
}

void TPeopleMoneyPages::CardToEditors()
{
    // Filling the widgets emits their change signals. m_syncing makes those signals fall through
    // EditCardField without writing, and it also blocks re-entry.
    if (m_syncing)
        return;
    m_syncing = true;
    TClientDataSet &c = m_frame.CardsCDS;
    const bool any = c.Active() && !c.IsEmpty();
    auto value = [&](const char *f) { return any ? c.FieldValue(QString::fromLatin1(f)) : QVariant(); };
    // A missing group is passed to the picker as id -1.
    CardGroupBox->SetGroup(value("GROUP_ID").isNull() ? QVariant(-1) : value("GROUP_ID"), value("GROUP_NAME").toString());
    IssuedE->setDate(value("OFFERED").isNull() ? IssuedE->minimumDate() : value("OFFERED").toDate());
    ExpiresE->setDate(value("EXP_DATE").isNull() ? ExpiresE->minimumDate() : value("EXP_DATE").toDate());
    const QVariant pin = value("PIN");
    PinE->setText(pin.isNull() ? QString() : QStringLiteral("%1").arg(pin.toInt(), 4, 10, QLatin1Char('0')));
    PasswordE->setText(value("TEXT_PASSWORD_EDIT").isNull() ? QString() : QStringLiteral("********"));
    // Clearing the modified flag makes the editingFinished handler ignore the text set here.
    PasswordE->setModified(false);
    m_syncing = false;
}

void TPeopleMoneyPages::EditCardField(const QString &field, const QVariant &value)
{
    TClientDataSet &c = m_frame.CardsCDS;
    // The write is silently dropped during a sync, on a closed, empty or read-only dataset, or
    // when the value is unchanged, so repeated signals never start a needless edit.
    if (m_syncing || !c.Active() || c.IsEmpty() || c.ReadOnly())
        return;
    if (c.FieldValue(field) == value)
        return;
    // Edit is entered only from browse, so several fields can collect in one edit. Nothing is
    // posted here: the password and PIN handlers post themselves, while group and date changes
    // leave the row in edit state.
    if (c.State() == dsBrowse)
        c.Edit();
    c.FieldByName(field)->SetValue(value);
}

void TPeopleMoneyPages::SetCardStatus(int status)
{
    TClientDataSet &c = m_frame.CardsCDS;
    QString reason;
    // Lock and cancel need a reason text, and cancelling that prompt aborts the command. Activate
    // and deactivate ask a yes/no question instead, and any answer other than Yes aborts.
    if (status == 4 || status == 3) {
        if (!InputTextDialog(m_frame.window(), status == 4 ? Str("Card locking") : Str("Card cancellation"),
                             status == 4 ? Str("Card locking reason:") : Str("Card cancellation reason:"), reason))
            return;
    } else if (ShowMessageBox(status == 1 ? Str("Activate card?") : Str("Deactivate card?"), mbYesNo, miQuestion, 2) != mrYes) {
        return;
    }
    c.CheckBrowseMode();
    c.Edit();
    c.FieldByName(QStringLiteral("STATUS"))->SetValue(status);
    // The reason is kept only for lock and cancel; activate and deactivate clear it.
    c.FieldByName(QStringLiteral("LOCK_REASON"))->SetValue(status == 4 || status == 3 ? QVariant(reason) : QVariant());
    // Posting runs CardBeforePost, which writes the status-change transaction row.
    c.Post();
}

void TPeopleMoneyPages::AddCards()
{
    // The enabled state is checked again because the command can be called without the button;
    // unsaved owner changes must be accepted and saved first.
    if (!AddCardA->isEnabled() ||
        !SavedFirst(Str("It is necessary to accept changes before the new cards adding!\r\rAccept?")))
        return;
    // Positions are kept while the card dialog runs; the scope guard switches this off on every
    // exit path.
    m_frame.KeepPositions(true, false);
    auto restore = qScopeGuard([this] { m_frame.KeepPositions(false, false); });
    ::CreateCards(m_frame.window(), 0, m_frame.PeopleID());
}

void TPeopleMoneyPages::BindCards()
{
    if (!BindFreeCardsA->isEnabled() ||
        !SavedFirst(Str("It is necessary to accept changes before the new cards adding!\r\rAccept?")))
        return;
    // The owner's DIVISION_ID is passed to the free-card dialog together with the owner key.
    const qint64 division = m_frame.MasterCDS().FieldValue(QStringLiteral("DIVISION_ID")).toLongLong();
    m_frame.KeepPositions(true, false);
    auto restore = qScopeGuard([this] { m_frame.KeepPositions(false, false); });
    ::BindFreeCards(division, m_frame.PeopleID(), m_frame.window());
}

void TPeopleMoneyPages::NewPin()
{
    if (!NewPinA->isEnabled())
        return;
    // Uniform over 0000-9999 from the system's cryptographic source.
    EditCardField(QStringLiteral("PIN"), int(QRandomGenerator::system()->bounded(10000)));
    // Posted at once, so the new PIN is stored with a fresh UPDATE_DATE.
    m_frame.CardsCDS.Post();
}

void TPeopleMoneyPages::CardBeforePost(TClientDataSet &ds)
{
    TParentDM *dm = TParentDM::Instance();
    // One server time for the card and its status row.
    const QDateTime now = dm ? dm->CS_Get_System_Date() : QDateTime::currentDateTime();
    ds.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(now);
    TField *edit = ds.FieldByName(QStringLiteral("TEXT_PASSWORD_EDIT"));
    // A password is processed only when it changed, is not null and is not the eight-star mask. A
    // blank value after trimming clears both the edit field and TEXT_PASSWORD.
    if (edit->Value() != edit->OldValue() && !edit->IsNull() && edit->AsString() != QLatin1String("********")) {
        const QString text = edit->AsString().trimmed();
        if (text.isEmpty()) {
            edit->Clear();
            ds.FieldByName(QStringLiteral("TEXT_PASSWORD"))->Clear();
        } else {
            static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z]+$"));
            // The untrimmed text is matched, so an inner or outer space is rejected here. The
            // throw leaves the callback before the digest and before any transaction row is
            // written.
            if (!allowed.match(edit->AsString()).hasMatch()) {
                ShowMessageBox(Str("Строка пароля должна содержать только цифры (0..9) и латинские буквы (A..Z или a..z)!"),
                               mbOK, miError);
                throw EAbortError();
            }
            // Stored as the 32-character uppercase hex MD5 of the UTF-8 text, in both the edit
            // field and TEXT_PASSWORD.
            const QString digest =
                QString::fromLatin1(QCryptographicHash::hash(edit->AsString().toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
            edit->SetValue(digest);
            ds.FieldByName(QStringLiteral("TEXT_PASSWORD"))->SetValue(digest);
        }
    }
    const QVariant status = ds.FieldValue(QStringLiteral("STATUS"));
    // Only edits are logged, so new cards are not, and only when STATUS differs from the value
    // captured in BeforeEdit. A status missing from the table maps to operation 0 through
    // QHash::value.
    if (ds.State() == dsEdit && status != *m_statusAtEdit) {
        static const QHash<int, int> operation = {{1, 8}, {2, 9}, {3, 10}, {4, 7}};
        const qint64 id = dm ? dm->CS_Get_Next_ID(19) : 0;
        // Without a key nothing is appended; the throw leaves the card unposted.
        if (id == 0) {
            ShowMessageBox(Str("ID obtaining error"), mbOK, miError);
            throw EAbortError();
        }
        TClientDataSet &t = m_frame.CardTransactionsCDS;
        t.Append();
        t.FieldByName(QStringLiteral("TRANSACTION_ID"))->SetValue(id);
        t.FieldByName(QStringLiteral("TRANSACTION_TIME"))->SetValue(now);
        t.FieldByName(QStringLiteral("OPERATION_TYPE"))->SetValue(operation.value(status.toInt()));
        t.FieldByName(QStringLiteral("CARD_CODE"))->SetValue(ds.FieldValue(QStringLiteral("CARD_CODE")));
        t.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(now);
        const qint32 user = RunState().CurrentUserID;
        // A user id below 1 is stored as null.
        t.FieldByName(QStringLiteral("USER_ID"))->SetValue(user < 1 ? QVariant() : QVariant(user));
        t.Post();
        *m_statusAtEdit = status; // a second post of the same edit writes no second row
    }
}

void TPeopleMoneyPages::CardProperties()
{
    TClientDataSet &c = m_frame.CardsCDS;
    if (!CardPropertiesA->isEnabled())
        return;
    QVariantList cards;
    // Takes the CARD_CODE of every selected row, or the current card when nothing is selected.
    const QModelIndexList rows = CardsGrid->selectionModel() ? CardsGrid->selectionModel()->selectedRows() : QModelIndexList();
    const int code = c.FieldIndex(QStringLiteral("CARD_CODE"));
    for (const QModelIndex &i : rows)
        cards << c.ViewValue(i.row(), code).toLongLong();
    if (cards.isEmpty())
        cards << c.FieldValue(QStringLiteral("CARD_CODE")).toLongLong();
    TParentDM *dm = TParentDM::Instance();
    QVariant values = dm->CS_Get_Properties_For_Cards(cards);
    // The dialog is read-only without right 46, and properties are written back only when it
    // returns true.
    if (ShowPropertiesDialog(m_frame.window(), values, 1, c.FieldValue(QStringLiteral("CARD_CODE")).toString(), !Has(46)))
        dm->CS_Set_Properties_For_Cards(cards, values);
}

// ---- accounts

void TPeopleMoneyPages::BuildAccounts()
{
    AccountsPage = new QWidget;
    AccountsPage->setObjectName(QStringLiteral("AccountsPage"));
    auto *layout = new QVBoxLayout(AccountsPage);
    auto *bar = new QToolBar(AccountsPage);
    auto add = [&](const char *text, std::function<void()> f) {
        QAction *a = bar->addAction(Str(text));
        connect(a, &QAction::triggered, this, [this, f] { Guard(f); });
        return a;
    };
    AddAccountA = add("Add", [this] { AddAccount(); });
    LockAccountA = add("Lock", [this] { LockAccount(true); });
    UnlockAccountA = add("Unlock", [this] { LockAccount(false); });
    bar->addSeparator();
    ManualOperationA = add("Manual charging / charging-off funds", [this] { ManualOperation(); });
    LevelUpA = add("Manual transfer to the next level", [this] { LevelUp(); });
    layout->addWidget(bar);

    AccountsGrid = NewGrid(AccountsPage);
    AccountsGrid->setObjectName(QStringLiteral("AccountsGrid"));
    TParentDM *dm = TParentDM::Instance();
    m_accountsModel = new TDataSetModel(&m_frame.AccountsCDS, AccountsGrid);
    // Hook column indexes: 1 is the opening date, 4 and 7 are check boxes, 5 and 6 are money.
    m_accountsModel->SetColumns(
        {Column("Account_Code", Str("Account number")), Column("CREATE_DATE", Str("Opened")),
         Column("ACCOUNT_TYPE_ID", Str("Account type"), dm ? &dm->AccountTypesCDS : nullptr, "ACCOUNT_TYPE_ID", "NAME"),
         Column("ACCOUNT_LEVEL_ID", Str("Current level"), dm ? &dm->AccountLevelsCDS : nullptr, "ACCOUNT_LEVEL_ID", "NAME"),
         Column("AUTO_CHANGE_LEVELS", Str("Auto transfer")), Column("BALANCE", Str("Balance")),
         Column("CREDIT_DEPTH", Str("Credit depth")), Column("BLOCKED", Str("Locked")),
         Column("BLOCK_REASON", Str("Block reason"))});
    m_accountsModel->SetRoleHook([this](int row, int column, int role) -> QVariant {
        TClientDataSet &a = m_frame.AccountsCDS;
        if (role == Qt::DisplayRole && column == 1) {
            const QVariant d = a.ViewValue(row, a.FieldIndex(QStringLiteral("CREATE_DATE")));
            // The opening date shows as dd.MM.yyyy, or empty when null.
            return d.isNull() ? QString() : d.toDate().toString(QStringLiteral("dd.MM.yyyy"));
        }
        if (role == Qt::DisplayRole && (column == 5 || column == 6))
            return Money(a.ViewValue(row, a.FieldIndex(QLatin1String(column == 5 ? "BALANCE" : "CREDIT_DEPTH"))).toDouble());
        if (role == Qt::TextAlignmentRole && (column == 5 || column == 6))
            return int(Qt::AlignRight | Qt::AlignVCenter);
        if ((column == 4 || column == 7) && (role == Qt::DisplayRole || role == Qt::CheckStateRole)) {
            const bool on = a.ViewValue(row, a.FieldIndex(QLatin1String(column == 4 ? "AUTO_CHANGE_LEVELS" : "BLOCKED"))).toInt() != 0;
            // Flag columns show no text, only a check state; any non-zero value counts as checked.
            return role == Qt::DisplayRole ? QVariant(QString()) : QVariant(on ? Qt::Checked : Qt::Unchecked);
        }
        return QVariant();
    });
    m_accountsModel->AttachView(AccountsGrid);
    layout->addWidget(AccountsGrid, 1);
    // Accounts are listed in ascending account-number order.
    AccountsGrid->sortByColumn(0, Qt::AscendingOrder);

    auto *editors = new QHBoxLayout;
    AutoTransferCB = new QCheckBox(Str("Auto transfer"), AccountsPage);
    CreditDepthE = new QDoubleSpinBox(AccountsPage);
    CreditDepthE->setDecimals(2);
    // Credit depth cannot go negative; its upper bound is the largest 32-bit int.
    CreditDepthE->setRange(0, 2147483647.0);
    editors->addWidget(AutoTransferCB);
    editors->addWidget(new QLabel(Str("Credit depth"), AccountsPage));
    editors->addWidget(CreditDepthE);
    editors->addStretch(1);
    layout->addLayout(editors);
    // The toggle is posted only when EditAccountField actually entered edit, so a toggle caused by
    // AccountToEditors or an unchanged value never posts.
    connect(AutoTransferCB, &QCheckBox::toggled, this, [this](bool on) {
        Guard([&] {
            EditAccountField(QStringLiteral("AUTO_CHANGE_LEVELS"), on ? 1 : 0);
            if (m_frame.AccountsCDS.State() == dsEdit)
                m_frame.AccountsCDS.Post();
        });
    });
    // Credit depth is written on editingFinished, not on every value change.
    connect(CreditDepthE, &QDoubleSpinBox::editingFinished, this, [this] {
        Guard([this] {
            EditAccountField(QStringLiteral("CREDIT_DEPTH"), CreditDepthE->value());
            if (m_frame.AccountsCDS.State() == dsEdit)
                m_frame.AccountsCDS.Post();
        });
    });
}

void TPeopleMoneyPages::UpdateAccountActions()
{
    TClientDataSet &a = m_frame.AccountsCDS;
    // An account counts as present only with a saved owner, an open non-empty dataset and a
    // positive PEOPLE_ACCOUNT_ID.
    const bool saved = OwnerSaved();
    const bool present = saved && a.Active() && !a.IsEmpty() && a.FieldValue(QStringLiteral("PEOPLE_ACCOUNT_ID")).toLongLong() > 0;
    const bool blocked = present && a.FieldValue(QStringLiteral("BLOCKED")).toInt() != 0;
    const int rowClass = present ? a.FieldValue(QStringLiteral("ACCOUNT_CLASS")).toInt() : 0;
    AddAccountA->setEnabled(saved && !View() && Has(32) && Has(33));
    LockAccountA->setEnabled(present && !blocked && !View() && Has(33));
    UnlockAccountA->setEnabled(present && blocked && !View() && Has(33));
    // ManualOperationRights gives the right pair for the row's class, (charging, charging-off); a
    // 0 means no right exists for that direction. Holding either right enables the command.
    const QPair<int, int> rights = ManualOperationRights(rowClass);
    ManualOperationA->setEnabled(present && !blocked && !View() &&
                                 ((rights.first && Has(rights.first)) || (rights.second && Has(rights.second))));
    // Level transfer is offered only for unblocked accounts of row classes 1, 2 or 6.
    LevelUpA->setEnabled(present && !blocked && !View() && (rowClass == 1 || rowClass == 2 || rowClass == 6));
    // Auto transfer depends on the class that the dictionary gives for the account's type, not on
    // the row's ACCOUNT_CLASS.
    const int typeClass = present ? TypeClass(a.FieldValue(QStringLiteral("ACCOUNT_TYPE_ID")).toLongLong()) : 0;
    AutoTransferCB->setEnabled(present && !View() && Has(33) && (typeClass == 1 || typeClass == 2));
    CreditDepthE->setEnabled(present && !View() && Has(33));
    AccountToEditors();
}

void TPeopleMoneyPages::AccountToEditors()
{
    // Same guard as CardToEditors: setChecked and setValue emit signals that would otherwise write
    // back into the row.
    if (m_syncing)
        return;
    m_syncing = true;
    TClientDataSet &a = m_frame.AccountsCDS;
    const bool any = a.Active() && !a.IsEmpty();
    AutoTransferCB->setChecked(any && a.FieldValue(QStringLiteral("AUTO_CHANGE_LEVELS")).toInt() != 0);
    CreditDepthE->setValue(any ? a.FieldValue(QStringLiteral("CREDIT_DEPTH")).toDouble() : 0);
    m_syncing = false;
}

void TPeopleMoneyPages::EditAccountField(const QString &field, const QVariant &value)
{
    TClientDataSet &a = m_frame.AccountsCDS;
    // The same rules as EditCardField in one test: a sync, a closed, empty or read-only dataset,
    // or an unchanged value skips the write.
    if (m_syncing || !a.Active() || a.IsEmpty() || a.ReadOnly() || a.FieldValue(field) == value)
        return;
    if (a.State() == dsBrowse)
        a.Edit();
    a.FieldByName(field)->SetValue(value);
}

void TPeopleMoneyPages::AccountBeforePost(TClientDataSet &ds)
{
    TParentDM *dm = TParentDM::Instance();
    // UPDATE_DATE comes from the server clock when the data module exists, otherwise from local
    // time.
    ds.FieldByName(QStringLiteral("UPDATE_DATE"))->SetValue(dm ? dm->CS_Get_System_Date() : QDateTime::currentDateTime());
    const int typeClass = TypeClass(ds.FieldValue(QStringLiteral("ACCOUNT_TYPE_ID")).toLongLong());
    // Auto transfer is forced off for any type outside classes 1 and 2, which includes the 0 that
    // TypeClass returns when the dictionary is unavailable.
    if (typeClass != 1 && typeClass != 2 && ds.FieldValue(QStringLiteral("AUTO_CHANGE_LEVELS")).toInt() == 1)
        ds.FieldByName(QStringLiteral("AUTO_CHANGE_LEVELS"))->SetValue(0);
    // Only an inserted row without a positive key gets one; a key of 0 from the server aborts the
    // post.
    if (ds.State() == dsInsert && ds.FieldValue(QStringLiteral("PEOPLE_ACCOUNT_ID")).toLongLong() < 1) {
        const qint64 id = dm ? dm->CS_Get_Next_ID(18) : 0;
        if (id == 0) {
            ShowMessageBox(Str("ID obtaining error"), mbOK, miError);
            throw EAbortError();
        }
        ds.FieldByName(QStringLiteral("PEOPLE_ACCOUNT_ID"))->SetValue(id);
    }
}

bool TPeopleMoneyPages::SavedFirst(const QString &question)
{
    // Returns true when nothing is modified. Otherwise the user must answer Yes and the frame must
    // save successfully, or the calling command stops.
    if (m_frame.Modified()) {
        if (ShowMessageBox(question, mbYesNo, miInformation, 1) != mrYes)
            return false;
        if (!m_frame.Save())
            return false;
    }
    return true;
}

void TPeopleMoneyPages::AddAccount()
{
    if (!AddAccountA->isEnabled() ||
        !SavedFirst(Str("It is necessary to accept changes before the new accounts adding!\r\rAccept?")))
        return;
    qint32 accountClass = 0;
    qint64 typeId = 0, levelId = 0;
    // Cancelling the chooser, or a type id below 1, ends the command without adding anything.
    if (!ChooseNewAccount(m_frame.window(), accountClass, typeId, levelId) || typeId <= 0)
        return;
    // Accounts of classes 1, 2 and 6 need a level, the same classes for which level transfer is
    // offered.
    if ((accountClass == 1 || accountClass == 2 || accountClass == 6) && levelId <= 0) {
        ShowMessageBox(Str("Level(s) are required for adding the following account type!"), mbOK, miQuestion);
        return;
    }
    TClientDataSet &a = m_frame.AccountsCDS;
    // Deleted accounts count too: an owner has one account of a type.
    TClientDataSet all;
    // The scan runs on a separate clone with filtering turned off, so rows hidden by the frame's
    // filter are compared too.
    all.CloneCursor(&a, false, false);
    all.SetFiltered(false);
    for (all.First(); !all.Eof(); all.Next())
        if (all.FieldValue(QStringLiteral("ACCOUNT_TYPE_ID")).toLongLong() == typeId) {
            ShowMessageBox(Str("Client already has the following account type!"), mbOK, miError);
            return;
        }
    // The new row is left in insert state; its key is assigned by AccountBeforePost when it is
    // posted.
    a.Append();
    a.FieldByName(QStringLiteral("ACCOUNT_TYPE_ID"))->SetValue(typeId);
    a.FieldByName(QStringLiteral("ACCOUNT_LEVEL_ID"))->SetValue(levelId > 0 ? QVariant(levelId) : QVariant());
    a.FieldByName(QStringLiteral("BLOCKED"))->SetValue(0);
    a.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
    a.FieldByName(QStringLiteral("CREDIT_DEPTH"))->SetValue(0);
    a.FieldByName(QStringLiteral("PEOPLE_ID"))->SetValue(m_frame.PeopleID());
    const int flags = m_frame.MasterCDS().FieldValue(QStringLiteral("FLAGS")).toInt();
    // Bit 1 of the owner's FLAGS sets the initial auto transfer; AccountBeforePost turns it off
    // again for types outside classes 1 and 2.
    a.FieldByName(QStringLiteral("AUTO_CHANGE_LEVELS"))->SetValue((flags & 1) ? 1 : 0);
}

void TPeopleMoneyPages::LockAccount(bool lock)
{
    TClientDataSet &a = m_frame.AccountsCDS;
    if (!(lock ? LockAccountA : UnlockAccountA)->isEnabled())
        return;
    QString reason;
    // Locking asks for a reason and unlocking asks for confirmation; cancelling either ends the
    // command without changes.
    if (lock) {
        if (!InputTextDialog(m_frame.window(), Str("Account locking"), Str("Account bocking reason:"), reason))
            return;
    } else if (ShowMessageBox(Str("Release the blocked account?"), mbYesNo, miQuestion, 2) != mrYes) {
        return;
    }
    a.CheckBrowseMode();
    a.Edit();
    a.FieldByName(QStringLiteral("BLOCKED"))->SetValue(lock ? 1 : 0);
    // The reason is stored only when locking; unlocking clears it.
    a.FieldByName(QStringLiteral("BLOCK_REASON"))->SetValue(lock ? QVariant(reason) : QVariant());
    a.Post();
}

void TPeopleMoneyPages::ManualOperation()
{
    if (!ManualOperationA->isEnabled() ||
        !SavedFirst(Str("It is necessary to accept changes before the manual operations!\r\rAccept?")))
        return;
    TClientDataSet &a = m_frame.AccountsCDS;
    m_frame.KeepPositions(true, false);
    // Code and key are read after KeepPositions is switched on; the scope guard switches it off on
    // every return below.
    const QString code = a.FieldValue(QStringLiteral("Account_Code")).toString();
    const qint64 account = a.FieldValue(QStringLiteral("PEOPLE_ACCOUNT_ID")).toLongLong();
    auto restore = qScopeGuard([this] { m_frame.KeepPositions(false, false); });
    if (code.trimmed().isEmpty()) {
        ShowMessageBox(Str("Wrong account number."), mbOK, miError);
        return;
    }
    // The class comes from parsing the account code, not from the row's ACCOUNT_CLASS; a code that
    // fails to parse gives the default class.
    const int accountClass = TAccountCode::Parse(code).Class;
    TDManualOperationForm dialog(m_frame.window());
    if (!dialog.Load(account) || dialog.exec() != QDialog::Accepted)
        return;
    const double sum = dialog.Sum();
    const QPair<int, int> rights = ManualOperationRights(accountClass);
    // A positive sum needs the charging right and any other sum needs the charging-off right; a
    // right of 0 means none is defined, so the operation is refused.
    const int right = sum > 0 ? rights.first : rights.second;
    if (right == 0 || !Has(right)) {
        ShowMessageBox((sum > 0 ? Str("There are no rights on charging for the account %s ")
                                : Str("There are no charge-off rights for the account %s "))
                           .replace(QLatin1String("%s"), code),
                       mbOK, miError);
        return;
    }
    QString error;
    // The dialog's values go to the server with the current user. On refusal the server's error
    // text replaces "%s" in the message.
    if (!TParentDM::Instance()->CS_Add_Manual_Transaction(account, RunState().CurrentUserID, qint32(dialog.ReasonId()),
                                                         dialog.Comment(), QVariantList{false}, sum, error))
        ShowMessageBox(Str("The error occured during  the manual operation performance.\r\r%s").replace(QLatin1String("%s"), error),
                       mbOK, miError);
}

void TPeopleMoneyPages::LevelUp()
{
    if (!LevelUpA->isEnabled() ||
        !SavedFirst(Str("It is necessary to accept changes before the manual operations!\r\rAccept?")))
        return;
    TClientDataSet &a = m_frame.AccountsCDS;
    m_frame.KeepPositions(true, false);
    auto restore = qScopeGuard([this] { m_frame.KeepPositions(false, false); });
    const qint64 account = a.FieldValue(QStringLiteral("PEOPLE_ACCOUNT_ID")).toLongLong();
    TDLevelUpForm dialog(m_frame.window());
    if (!dialog.Load(a.FieldValue(QStringLiteral("Account_Code")).toString(), account) || dialog.exec() != QDialog::Accepted)
        return;
    QString error;
    // The server reports success as code 0; any other code is shown together with the server's
    // text.
    const qint32 code = TParentDM::Instance()->CS_Account_Level_Up(account, RunState().CurrentUserID, qint32(dialog.ReasonId()),
                                                                   dialog.Comment(), error);
    if (code != 0)
        ShowMessageBox(Str("Error occured at the attempt to transfer to the next level            Code: %d\rText: %s")
                           .replace(QLatin1String("%d"), QString::number(code))
                           .replace(QLatin1String("%s"), error),
                       mbOK, miError);
}

// ---- operations

void TPeopleMoneyPages::BuildOperations()
{
    OperationsPage = new QWidget;
    OperationsPage->setObjectName(QStringLiteral("OperationsPage"));
    auto *layout = new QVBoxLayout(OperationsPage);
    auto *top = new QHBoxLayout;
    FromE = new QDateEdit(OperationsPage);
    ToE = new QDateEdit(OperationsPage);
    for (QDateEdit *e : {FromE, ToE}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    }
    top->addWidget(new QLabel(Str("Period from"), OperationsPage));
    top->addWidget(FromE);
    top->addWidget(new QLabel(Str("till"), OperationsPage));
    top->addWidget(ToE);
    auto *bar = new QToolBar(OperationsPage);
    RefreshOperationsA = bar->addAction(Str("Update transaction information"));
    connect(RefreshOperationsA, &QAction::triggered, this, [this] { Guard([this] { RefreshOperations(); }); });
    top->addWidget(bar);
    top->addStretch(1);
    layout->addLayout(top);
    OperationsGrid = NewGrid(OperationsPage);
    OperationsGrid->setObjectName(QStringLiteral("OperationsGrid"));
    TParentDM *dm = TParentDM::Instance();
    // Transactions are a local read-only dataset owned by these pages, unlike the frame's card and
    // account datasets.
    TransactionsCDS.SetReadOnly(true);
    m_operationsModel = new TDataSetModel(&TransactionsCDS, OperationsGrid);
    m_operationsModel->SetColumns(
        {Column("TRANSACTION_TIME", Str("Time ")),
         Column("ACCOUNT_TYPE_ID", Str("Account type"), dm ? &dm->AccountTypesCDS : nullptr, "ACCOUNT_TYPE_ID", "NAME"),
         Column("Account_Code", Str("Account")), Column("CARD_CODE", Str("Card")), Column("SUMM", Str("Sum")),
         Column("TRANSFER_REASON_NAME", Str("Transferring reason")), Column("CLIENT_NAME", Str("Software classifier")),
         Column("DIVISION_NAME", Str("Department")), Column("OPERATION_TYPE_TEXT", Str("Operation")),
         Column("NOTES", Str("Comment"))});
    m_operationsModel->SetRoleHook([this](int row, int column, int role) -> QVariant {
        // The sum column uses the grouped two-decimal format and is right-aligned.
        if (column == 4 && role == Qt::DisplayRole)
            return Money(TransactionsCDS.ViewValue(row, TransactionsCDS.FieldIndex(QStringLiteral("SUMM"))).toDouble());
        if (column == 4 && role == Qt::TextAlignmentRole)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    });
    m_operationsModel->AttachView(OperationsGrid);
    layout->addWidget(OperationsGrid, 1);
    OperationsTotalL = new QLabel(OperationsPage);
    OperationsTotalL->setObjectName(QStringLiteral("OperationsTotalL"));
    layout->addWidget(OperationsTotalL);
}

void TPeopleMoneyPages::RefreshOperations()
{
    // An invalid date on either side is replaced by today, both in the editor and in the query.
    QDate from = FromE->date(), to = ToE->date();
    if (!from.isValid())
        FromE->setDate(from = QDate::currentDate());
    if (!to.isValid())
        ToE->setDate(to = QDate::currentDate());
    if (from > to)
        ShowMessageBox(Str("Wrong entered dates!"), mbOK, miError);
    TParentDM *dm = TParentDM::Instance();
    // The provider is configured and its parameters fetched only on the first refresh, before any
    // parameter is assigned below.
    if (!TransactionsCDS.Active()) {
        TransactionsCDS.SetRemoteServer(&dm->Broker());
        TransactionsCDS.SetProviderName(QStringLiteral("TransactionInfoDSP"));
        TransactionsCDS.FetchParams();
    }
    // Dates are sent as dd.MM.yyyy strings; PREF_ID passes the same 10^13 factor that splits
    // account keys.
    TransactionsCDS.ParamByName(QStringLiteral("DATEFROM")).Value = from.toString(QStringLiteral("dd.MM.yyyy"));
    TransactionsCDS.ParamByName(QStringLiteral("DATETO")).Value = to.toString(QStringLiteral("dd.MM.yyyy"));
    TransactionsCDS.ParamByName(QStringLiteral("PEOPLE_ID")).Value = m_frame.PeopleID();
    TransactionsCDS.ParamByName(QStringLiteral("PREF_ID")).Value = kAccountPrefix;
    TransactionsCDS.ParamByName(QStringLiteral("ACCOUNT_ID")).Value = qint64(-1);
    // The dataset is closed and reopened so that the new parameters take effect.
    if (TransactionsCDS.Active()) {
        TransactionsCDS.Close();
    }
    TransactionsCDS.SetIndexFieldNames(QStringLiteral("TRANSACTION_TIME"));
    TransactionsCDS.Open();
    // Newest first.
    TransactionsCDS.AddIndex(QStringLiteral("ByTimeDesc"), QStringLiteral("TRANSACTION_TIME"), ixDescending);
    TransactionsCDS.SetIndexName(QStringLiteral("ByTimeDesc"));
    double sum = 0;
    const int summ = TransactionsCDS.FieldIndex(QStringLiteral("SUMM"));
    // The total is summed over the rows in the current view, while the count shown beside it comes
    // from RecordCount.
    for (int r = 0; r < TransactionsCDS.ViewCount(); ++r)
        sum += TransactionsCDS.ViewValue(r, summ).toDouble();
    OperationsTotalL->setText(Str("Operations: %1, sum: %2").arg(TransactionsCDS.RecordCount()).arg(Money(sum)));
    // The view is left on its last row before the columns are resized.
    TransactionsCDS.Last();
    OperationsGrid->resizeColumnsToContents();
}
