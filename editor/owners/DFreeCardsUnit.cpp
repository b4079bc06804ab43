/*
 * Provides the "Unbound cards" dialog and the 64-bit card-number spin box it uses. When the dialog
 * opens, it reads the department's card ranges. Choosing a range asks the server for the free span
 * and its count, which bounds the "cards from" box. A debounce timer reloads the checkable list
 * after edits to "Show" or "cards from". Bind runs through the checked cards one server call at a
 * time, logging each result and pumping events so that Abort or closing can stop it between cards.
 * Afterwards the range is read again.
 */
#include "DFreeCardsUnit.h"

#include "Localization.h"
#include "OwnerChooser.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Translates the given text for display.
QString Str(const char *text)
{
    return TranslateText(text);
}

// Rethrows the exception currently being handled to read its message; an exception not derived
// from std::exception gives an empty string. It must be called only inside a catch handler,
// because a bare throw with no active exception terminates the program.
QString CurrentError()
{
    try {
        throw;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

} // namespace

// ---------------------------------------------------------------- spin box

TCardNumberSpinBox::TCardNumberSpinBox(QWidget *parent) : QAbstractSpinBox(parent)
{
    connect(this, &QAbstractSpinBox::editingFinished, this, &TCardNumberSpinBox::FromText);
    // Typing updates the value at once, but only when the text parses, lies in range and differs
    // from the current value. Anything else waits for editingFinished, where FromText clamps it.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
        bool ok = false;
        const qint64 v = lineEdit()->text().toLongLong(&ok);
        if (ok && v >= m_min && v <= m_max && v != m_value) {
            m_value = v;
            emit ValueChanged(v);
        }
    });
    // The initial value and range are both 0, so this only writes "0" into the line edit and emits
    // nothing.
    SetValue(0);
}

void TCardNumberSpinBox::SetValue(qint64 value)
{
    // Clamping keeps m_value within [m_min, m_max] whatever the caller passes, and ValueChanged
    // fires only on a real change.
    value = std::clamp(value, m_min, m_max);
    const bool changed = value != m_value;
    m_value = value;
    lineEdit()->setText(QString::number(value));
    if (changed)
        emit ValueChanged(value);
}

void TCardNumberSpinBox::SetRange(qint64 minimum, qint64 maximum)
{
    m_min = minimum;
    // A maximum below the minimum is raised to it, so the range is never empty. SetValue then
    // re-clamps the old value and emits if clamping moved it.
    m_max = std::max(minimum, maximum);
    SetValue(m_value);
}

void TCardNumberSpinBox::stepBy(int steps)
{
    // The comparisons avoid overflow near the 64-bit limits by saturating instead of adding. For
    // example, with value 5, max 7 and steps 10, 7-5=2 is less than 10, so the result is 7. With
    // value 1, min 0 and steps -3, 1-0=1 is less than 3, so the result is 0.
    SetValue(steps > 0 ? (m_max - m_value < steps ? m_max : m_value + steps)
                       : (m_value - m_min < -qint64(steps) ? m_min : m_value + steps));
}

QValidator::State TCardNumberSpinBox::validate(QString &input, int &) const
{
    if (input.isEmpty())
        return QValidator::Intermediate;
    // Only digits pass, so a sign or a space makes the text Invalid; negative numbers cannot be
    // typed.
    for (QChar c : input)
        if (!c.isDigit())
            return QValidator::Invalid;
    bool ok = false;
    const qint64 v = input.toLongLong(&ok);
    // A digit string too long for qint64 fails toLongLong and is rejected as Invalid rather than
    // wrapping.
    if (!ok)
        return QValidator::Invalid;
    // An out-of-range number is Intermediate rather than Invalid, so the user can keep typing
    // toward a valid value, for example "1" on the way to "1500".
    return v >= m_min && v <= m_max ? QValidator::Acceptable : QValidator::Intermediate;
}

void TCardNumberSpinBox::fixup(QString &input) const
{
    bool ok = false;
    const qint64 v = input.toLongLong(&ok);
    // Unparsable text falls back to the current value; a parsed number is clamped into the range.
    input = QString::number(ok ? std::clamp(v, m_min, m_max) : m_value);
}

QAbstractSpinBox::StepEnabled TCardNumberSpinBox::stepEnabled() const
{
    StepEnabled e = StepNone;
    if (m_value > m_min)
        e |= StepDownEnabled;
    if (m_value < m_max)
        e |= StepUpEnabled;
    return e;
}

void TCardNumberSpinBox::FromText()
{
    QString text = lineEdit()->text();
    fixup(text);
    // fixup always leaves a valid in-range number, so this SetValue cannot see bad text.
    SetValue(text.toLongLong());
}

// ---------------------------------------------------------------- dialog

TDFreeCardsForm::TDFreeCardsForm(qint64 ownerId, QWidget *parent) : QDialog(parent), m_owner(ownerId)
{
    setObjectName(QStringLiteral("DFreeCardsForm"));
    setWindowTitle(Str("Unbound cards"));
    auto *root = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    root->addLayout(grid);
    grid->addWidget(new QLabel(Str("Range:"), this), 0, 0);
    RangeCB = new QComboBox(this);
    RangeCB->setObjectName(QStringLiteral("RangeCB"));
    grid->addWidget(RangeCB, 0, 1, 1, 3);
    grid->addWidget(new QLabel(Str("Free cards:"), this), 1, 0);
    FreeL = new QLabel(this);
    FreeL->setObjectName(QStringLiteral("FreeL"));
    grid->addWidget(FreeL, 1, 1, 1, 3);
    grid->addWidget(new QLabel(Str("Show"), this), 2, 0);
    ShowE = new QSpinBox(this);
    ShowE->setObjectName(QStringLiteral("ShowE"));
    ShowE->setRange(0, 100);
    grid->addWidget(ShowE, 2, 1);
    grid->addWidget(new QLabel(Str("cards from"), this), 2, 2);
    FromE = new TCardNumberSpinBox(this);
    FromE->setObjectName(QStringLiteral("FromE"));
    grid->addWidget(FromE, 2, 3);
    grid->setColumnStretch(3, 1);

    CardsLB = new QListWidget(this);
    CardsLB->setObjectName(QStringLiteral("CardsLB"));
    CardsLB->setFlow(QListView::LeftToRight);
    CardsLB->setWrapping(true);
    CardsLB->setResizeMode(QListView::Adjust);
    CardsLB->setUniformItemSizes(true);
    CardsLB->setContextMenuPolicy(Qt::CustomContextMenu);
    root->addWidget(CardsLB, 2);
    auto *menu = new QMenu(CardsLB);
    menu->addAction(Str("Select all cards"), this, [this] { CheckAll(true); });
    menu->addAction(Str("Unselect"), this, [this] { CheckAll(false); });
    connect(CardsLB, &QWidget::customContextMenuRequested, this,
            [this, menu](const QPoint &p) { menu->popup(CardsLB->viewport()->mapToGlobal(p)); });

    auto *holder = new QHBoxLayout;
    holder->addWidget(new QLabel(Str("Holder:"), this));
    HolderCB = new QComboBox(this);
    HolderCB->setObjectName(QStringLiteral("HolderCB"));
    holder->addWidget(HolderCB, 1);
    CheckHolderBTN = new QPushButton(Str("Check"), this);
    CheckHolderBTN->setObjectName(QStringLiteral("CheckHolderBTN"));
    ClearHolderBTN = new QPushButton(Str("Clear"), this);
    ClearHolderBTN->setObjectName(QStringLiteral("ClearHolderBTN"));
    holder->addWidget(CheckHolderBTN);
    holder->addWidget(ClearHolderBTN);
    root->addLayout(holder);

    LogM = new QPlainTextEdit(this);
    LogM->setObjectName(QStringLiteral("LogM"));
    LogM->setReadOnly(true);
    root->addWidget(LogM, 1);
    Progress = new QProgressBar(this);
    Progress->setObjectName(QStringLiteral("Progress"));
    Progress->setValue(0);
    root->addWidget(Progress);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    BindBTN = new QPushButton(Str("Bind"), this);
    BindBTN->setObjectName(QStringLiteral("BindBTN"));
    AbortBTN = new QPushButton(Str("Abort"), this);
    AbortBTN->setObjectName(QStringLiteral("AbortBTN"));
    AbortBTN->hide();
    CloseBTN = new QPushButton(Str("Close"), this);
    CloseBTN->setObjectName(QStringLiteral("CloseBTN"));
    buttons->addWidget(BindBTN);
    buttons->addWidget(AbortBTN);
    buttons->addWidget(CloseBTN);
    root->addLayout(buttons);

    // Debounce: each change in "Show" or "cards from" restarts the 400 ms single-shot timer, so
    // the list loads once after the last edit rather than on every keystroke.
    m_reload = new QTimer(this);
    m_reload->setSingleShot(true);
    m_reload->setInterval(400);
    connect(m_reload, &QTimer::timeout, this, [this] { LoadCards(); });
    connect(ShowE, &QSpinBox::valueChanged, m_reload, qOverload<>(&QTimer::start));
    connect(FromE, &TCardNumberSpinBox::ValueChanged, m_reload, qOverload<>(&QTimer::start));
    connect(RangeCB, &QComboBox::currentIndexChanged, this, [this] { RangeChosen(); });
    connect(CheckHolderBTN, &QPushButton::clicked, this, [this] {
        QString login;
        if (ChooseOwner(this, login) && !login.isEmpty())
            SetHolder(login);
    });
    connect(ClearHolderBTN, &QPushButton::clicked, this, [this] { ClearHolder(); });
    connect(BindBTN, &QPushButton::clicked, this, [this] { Bind(); });
    connect(AbortBTN, &QPushButton::clicked, this, [this] { Abort(); });
    connect(CloseBTN, &QPushButton::clicked, this, &QDialog::reject);
    resize(720, 620);

    // The department's ranges; the first is chosen.
    TParentDM *dm = TParentDM::Instance();
    m_ranges.SetRemoteServer(&dm->Broker());
    m_ranges.SetProviderName(QStringLiteral("CardsRangesListDSP"));
    m_ranges.SetReadOnly(true);
    m_cards.SetRemoteServer(&dm->Broker());
    m_cards.SetProviderName(QStringLiteral("FreeCardsListDSP"));
    m_cards.SetReadOnly(true);
    m_cards.SetPacketRecords(-1);
    {
        // Blocking RangeCB stops each addItem from triggering RangeChosen; it is called once,
        // explicitly, after filling.
        const QSignalBlocker block(RangeCB);
        try {
            m_ranges.Open();
            const QString division = QString::number(RunState().DivisionID);
            // The Deleted condition is added only when the dataset actually has a DELETED field.
            m_ranges.SetFilter(m_ranges.FindField(QStringLiteral("DELETED"))
                                   ? QStringLiteral("(Deleted = 0) And (Division_ID = ") + division + QLatin1Char(')')
                                   : QStringLiteral("(Division_ID = ") + division + QLatin1Char(')'));
            m_ranges.SetFiltered(true);
            // Each item's data is the range id, which RangeChosen passes to the server.
            for (m_ranges.First(); !m_ranges.Eof(); m_ranges.Next())
                RangeCB->addItem(m_ranges.FieldValue(QStringLiteral("NAME")).toString(),
                                 m_ranges.FieldValue(QStringLiteral("CARDS_RANGE_ID")).toLongLong());
        } catch (...) {
            // On a failed read the box keeps whatever ranges were added before the error, and
            // RangeChosen still runs below.
            ShowMessageBox(CurrentError(), mbOK, miError);
        }
        RangeCB->setCurrentIndex(RangeCB->count() > 0 ? 0 : -1);
    }
    RangeChosen();
}

TDFreeCardsForm::~TDFreeCardsForm() = default;

void TDFreeCardsForm::RangeChosen()
{
    // Any pending debounced reload is dropped, because this method reloads the list itself.
    m_reload->stop();
    qint32 count = 0;
    m_firstFree = m_lastFree = 0;
    bool found = false;
    if (RangeCB->currentIndex() >= 0) {
        try {
            // The server call fills m_firstFree, m_lastFree and count by reference. An exception
            // leaves found false, so the no-free-cards branch runs.
            found = TParentDM::Instance()->CS_Get_Free_Cards_In_Range(qint32(RangeCB->currentData().toLongLong()),
                                                                     m_firstFree, m_lastFree, count);
        } catch (...) {
            ShowMessageBox(CurrentError(), mbOK, miError);
        }
    }
    // Without these blockers, setting ShowE and FromE below would restart the reload timer and
    // load the list a second time.
    const QSignalBlocker blockShow(ShowE), blockFrom(FromE);
    if (found && count > 0) {
        FreeL->setText(FillMarks(Str("%d cards (from %s to %s)"),
                                 {QString::number(count), QString::number(m_firstFree), QString::number(m_lastFree)}));
        // The count is capped at 100, which is ShowE's own maximum; for example, 250 free cards
        // preset "Show" to 100.
        ShowE->setValue(std::min(count, 100));
        FromE->SetRange(m_firstFree, m_lastFree);
        FromE->SetValue(m_firstFree);
        // During a bind run the range is re-chosen but the page controls stay disabled;
        // SetRunning(false) precedes the RangeChosen call that re-enables them.
        ShowE->setEnabled(!m_running);
        FromE->setEnabled(!m_running);
        CardsLB->setEnabled(true);
        LoadCards();
    } else {
        FreeL->setText(Str("there are no free cards"));
        ShowE->setValue(0);
        FromE->SetRange(0, 0);
        FromE->SetValue(0);
        ShowE->setEnabled(false);
        FromE->setEnabled(false);
        CardsLB->clear();
        CardsLB->setEnabled(false);
    }
}

void TDFreeCardsForm::LoadCards()
{
    m_reload->stop();
    CardsLB->clear();
    // FromE is disabled when there are no free cards or a run is in progress, and then the list
    // stays empty.
    if (ShowE->value() <= 0 || !FromE->isEnabled())
        return;
    // FromE is already clamped to the range; the min is an extra guard against reading past the
    // last free card.
    const qint64 from = std::min(FromE->Value(), m_lastFree);
    try {
        m_cards.Close();
        m_cards.FetchParams();
        m_cards.ParamByName(QStringLiteral("FROM_NUMBER")).Value = from;
        // The requested interval covers "Show" numbers. For example, from 1000 with Show 100 asks
        // for 1000..1099, and only the free cards in that span come back, so the list can be
        // shorter.
        m_cards.ParamByName(QStringLiteral("TO_NUMBER")).Value = from + ShowE->value() - 1;
        m_cards.Open();
        for (m_cards.First(); !m_cards.Eof(); m_cards.Next()) {
            auto *item = new QListWidgetItem(m_cards.FieldValue(QStringLiteral("CARD_CODE")).toString(), CardsLB);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        // The dataset is closed after copying the codes, so each load starts from a fresh query
        // with new parameters.
        m_cards.Close();
    } catch (...) {
        ShowMessageBox(CurrentError(), mbOK, miError);
    }
    UpdateColumns();
}

void TDFreeCardsForm::UpdateColumns()
{
    // Three columns, whether or not the scroll bar shows.
    const int bar = CardsLB->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // The width is split into three cells after removing both frame edges, the scroll bar and 6 px
    // of slack, with a floor of 80 px. For example, a 400 px list with a 1 px frame and a 16 px
    // bar gives (400-2-16-6)/3 = 125.
    const int width = std::max(80, (CardsLB->width() - 2 * CardsLB->frameWidth() - bar - 6) / 3);
    CardsLB->setGridSize(QSize(width, CardsLB->fontMetrics().height() + 8));
}

void TDFreeCardsForm::resizeEvent(QResizeEvent *e)
{
    QDialog::resizeEvent(e);
    // The cell width depends on the list width, so every resize recomputes the grid.
    UpdateColumns();
}

void TDFreeCardsForm::CheckAll(bool on)
{
    for (int i = 0; i < CardsLB->count(); ++i)
        CardsLB->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

bool TDFreeCardsForm::SetHolder(const QString &login)
{
    QVariant data;
    bool found = false;
    try {
        // A server exception counts as "not found", so the operator sees the same message either
        // way.
        found = TParentDM::Instance()->CS_Get_People_Info(login, data);
    } catch (...) {
        found = false;
    }
    if (!found) {
        ShowMessageBox(Str("Владелец не найден"), mbOK, miError);
        return false;
    }
    // The login is stored only after the server confirms it; a failed check keeps the previous
    // holder.
    m_holderLogin = login;
    HolderCB->clear();
    const QVariantList rows = data.toList();
    // The first row is the owner's key.
    for (int i = 1; i < rows.size(); ++i)
        HolderCB->addItem(rows[i].toList().value(4).toString());
    HolderCB->setCurrentIndex(HolderCB->count() > 0 ? 0 : -1);
    return true;
}

void TDFreeCardsForm::ClearHolder()
{
    m_holderLogin.clear();
    HolderCB->clear();
}

void TDFreeCardsForm::SetRunning(bool running)
{
    m_running = running;
    RangeCB->setEnabled(!running);
    // Afterwards the range is read again, which enables these as the free cards allow.
    if (running) {
        ShowE->setEnabled(false);
        FromE->setEnabled(false);
        CardsLB->setEnabled(false);
    }
    BindBTN->setEnabled(!running);
    CloseBTN->setEnabled(!running);
    CheckHolderBTN->setEnabled(!running);
    ClearHolderBTN->setEnabled(!running);
    // Abort is visible only during a run, in the place where Bind and Close are disabled.
    AbortBTN->setVisible(running);
}

void TDFreeCardsForm::Log(const QString &line)
{
    LogM->appendPlainText(line);
}

void TDFreeCardsForm::Bind()
{
    // Bind pumps events, so this guard stops a second click from starting a nested run.
    if (m_running)
        return;
    QList<qint64> checked;
    // The card numbers are taken from the item text before the run, so list reloads during the run
    // cannot change the set being bound.
    for (int i = 0; i < CardsLB->count(); ++i)
        if (CardsLB->item(i)->checkState() == Qt::Checked)
            checked << CardsLB->item(i)->text().toLongLong();
    m_abort = false;
    SetRunning(true);
    int assigned = 0;
    TParentDM *dm = TParentDM::Instance();
    // The work sits in an immediately invoked lambda so that every early return still reaches the
    // summary log, SetRunning(false) and the range reload below.
    [&] {
        if (checked.isEmpty())
            return;
        Progress->setRange(0, int(checked.size()));
        Progress->setValue(0);
        // A blank line separates this run's log from an earlier one.
        if (!LogM->toPlainText().isEmpty())
            Log(QString());
        if (!m_holderLogin.isEmpty()) {
            QVariant data;
            bool found = false;
            try {
                // The holder is checked again on the server before any card is sent. If it no
                // longer resolves, nothing is assigned and the summary reports 0.
                found = dm->CS_Get_People_Info(m_holderLogin, data);
            } catch (...) {
                found = false;
            }
            if (!found) {
                Log(Str("Владелец не найден"));
                return;
            }
        }
        Log(Str("Card assigning to the holder:"));
        for (qint64 card : checked) {
            Progress->setValue(Progress->value() + 1);
            QString holder = m_holderLogin, error;
            // The default 1 makes an exception from the server call be logged as a database error
            // with its message.
            qint32 code = 1;
            try {
                code = dm->CS_Assign_Card_To_Client(card, qint32(RunState().DivisionID), m_owner, holder, error);
            } catch (...) {
                code = 1;
                error = CurrentError();
            }
            const QString number = QString::number(card);
            switch (code) {
            case 0:
                ++assigned;
                Log(FillMarks(Str("   card %s - assigned"), {number}) +
                    (m_holderLogin.isEmpty() ? QString() : QStringLiteral(" [") + m_holderLogin + QLatin1Char(']')));
                break;
            case 1: Log(FillMarks(Str("   card %s - is not assigned. Database error: %s"), {number, error})); break;
            case 2:
                Log(FillMarks(Str("   карта %s - не привязана. Карта и владелец относятся к разным подразделениям"), {number}));
                break;
            case 3: Log(FillMarks(Str("   card %s - is not assigned. Card is already occupied"), {number})); break;
            case 4: Log(FillMarks(Str("   card %s - is not assigned. Card is not found"), {number})); break;
            // A code-5 result ends the whole run rather than moving to the next card.
            case 5: Log(FillMarks(Str("   карта %s - не привязана. Владелец не найден"), {number})); return;
            default:
                Log(FillMarks(Str("   card %s - is not assigned. Unknown error: %s"), {number, error}));
                break;
            }
            // The abort flag is checked only after a card's result is logged, so the card in
            // flight always completes.
            if (m_abort) {
                Log(Str("Card assigning is aborted by the user "));
                return;
            }
            // Processing events lets Abort, Escape or the window close reach reject()/Abort()
            // between cards and keeps the progress bar and log repainting.
            QApplication::processEvents();
        }
    }();
    Log(FillMarks(Str("Card assigning is completed. Assigned %d cards"), {QString::number(assigned)}));
    SetRunning(false);
    // The range is read again so that the cards just bound drop out of the free count and the
    // list.
    RangeChosen();
    Progress->setValue(0);
}

void TDFreeCardsForm::reject()
{
    // Closing waits for the run: "Abort" ends it between two cards.
    if (m_running) {
        // A close request during a run only asks the loop in Bind to stop; the dialog stays open
        // until the run has ended and is closed again.
        m_abort = true;
        return;
    }
    QDialog::reject();
}

void BindFreeCards(qint64 department, qint64 ownerId, QWidget *parent)
{
    // The owner's department must equal the running installation's department; otherwise the
    // dialog is not opened at all.
    if (department != RunState().DivisionID) {
        ShowMessageBox(Str("Вы не можете назначать карты владельцам из другого подразделения!"), mbOK, miError);
        return;
    }
    // The dialog lives on the stack and is destroyed when exec returns.
    TDFreeCardsForm form(ownerId, parent);
    form.exec();
}
