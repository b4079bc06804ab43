/*
 * Carries out the two bulk edits of the search tabs. For cards, CardsGroupChange folds each column
 * of the selected rows into a TCommon to find the values that all rows share, and lets the
 * operator edit them. ChangeCardParams then sends the card codes in batches under a progress
 * dialog that can stop between calls, and the outcome is reported. For owners, PeoplesGroupChange
 * makes one reading call and one writing call to the same server method, each inside a TBusy
 * marquee. Both read the grid again afterwards while the server is still connected.
 */
#include "GroupChange.h"

#include "DCardParamsUnit.h"
#include "DPeopleParamsUnit.h"
#include "EditorApplication.h"
#include "Localization.h"
#include "MessageWindow.h"
#include "ParentDModule.h"
#include "SearchPages.h"
#include "SharedDialogs.h"

#include <QCoreApplication>
#include <QProgressDialog>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Whether all rows share the value; null rows share null.
struct TCommon
{
    // Any: at least one value was added. Same: every value so far matched the first one.
    bool Any = false, Same = true;
    QVariant Value;
    void Add(const QVariant &v)
    {
        // An invalid variant and a null variant both count as null.
        const bool null = !v.isValid() || v.isNull();
        if (!Any) {
            Any = true;
            Value = null ? QVariant() : v;
        } else if (Same && (null != (!Value.isValid()) || (!null && v != Value))) {
            // Set when exactly one of the pair is null, or when both are non-null and unequal. For
            // example, adding 3, 3, null ends with Same false, while null, null keeps Same true
            // with an invalid Value.
            Same = false;
        }
    }
    // Mixed values, or no values at all, give an invalid variant, which the callers treat as not
    // given.
    QVariant Shared() const { return Any && Same ? Value : QVariant(); }
};

// After a run that did not go through the operator hears what happened; a
// lost server is told in the system's words.
void Report(TParentDM &dm, const QString &text, int icon)
{
    if (!dm.Connected())
        TParentDM::ShowConnectionLost();
    else
        ShowMessageBox(text, mbOK, icon);
}

} // namespace

TCardChangeOutcome ChangeCardParams(TParentDM &dm, const QList<qint64> &cards, const TCardChange &change,
                                    const std::function<bool(int done, int total)> &progress)
{
    TCardChangeOutcome out;
    const int total = int(cards.size());
    // The loop also ends once Error is set, so a refusal stops the later batches. For example,
    // 2500 cards make calls starting at 0, 1000 and 2000.
    for (int from = 0; from < total && out.Error.isEmpty(); from += kCardsPerCall) {
        // Asked before each batch with the number of cards changed so far, not the number sent.
        if (progress && !progress(out.Changed, total)) {
            out.Cancelled = true;
            break;
        }
        QList<qint64> batch = cards.mid(from, kCardsPerCall);
        // A refused card undoes its call; the cards before it go again without it.
        while (!batch.isEmpty()) {
            // Read below as a list of position, card code and text when the call returns false.
            QVariant refused;
            try {
                if (dm.CS_Change_Card_Params(batch, change.Status, change.Issued, change.Expires, change.Group,
                                             change.Reason, refused)) {
                    out.Changed += int(batch.size());
                    break;
                }
            } catch (...) {
                // A thrown call ends the whole run without naming a card; FailedCard 0 marks that
                // case.
                out.Error = TEditorApplication::CurrentErrorText();
                out.FailedCard = 0;
                break;
            }
            const QVariantList answer = refused.toList();
            // A missing position gives -1, which ends the retry below.
            const qsizetype position = answer.value(0, -1).toLongLong();
            out.FailedCard = answer.value(1).toLongLong();
            out.Error = answer.value(2).toString();
            if (out.Error.isEmpty())
                out.Error = Tr("The server refused the change without saying why.");
            // A refusal at position 400 of a 1000-card batch resends the first 400 cards. At
            // position 0 the batch becomes empty and the retry ends. A position outside the batch
            // cannot shorten it, so the batch is given up.
            if (position < 0 || position >= batch.size())
                break;
            batch = batch.mid(0, position);
        }
    }
    // Counts every card not confirmed, including those skipped after a refusal or a stop.
    out.NotChanged = total - out.Changed;
    return out;
}

void CardsGroupChange(TSearchPage &page, TParentDM &dm, QWidget *parent)
{
    TClientDataSet &ds = page.SearchCDS();
    const QList<int> rows = page.SelectedRows();
    // Nothing happens without an open result set and at least one selected row.
    if (!ds.Active() || rows.isEmpty())
        return;
    // What the selected cards share; the rest is "mixed".
    TCommon status, issued, expires, group, reason;
    const auto field = [&ds](const char *name) { return ds.FieldIndex(QString::fromLatin1(name)); };
    const int fStatus = field("CARD_STATUS"), fIssued = field("CARD_OFFERED"), fExpires = field("CARD_EXPIRED_DATE"),
              fGroup = field("CARD_GROUP_ID"), fReason = field("CARD_LOCK_REASON"), fCode = field("CARD_CODE");
    // Dates are compared by day only, so a time of day does not make a column mixed.
    const auto dateOnly = [](const QVariant &v) { return v.isNull() ? QVariant() : QVariant(v.toDate()); };
    QList<qint64> cards;
    for (int row : rows) {
        status.Add(ds.ViewValue(row, fStatus));
        issued.Add(dateOnly(ds.ViewValue(row, fIssued)));
        expires.Add(dateOnly(ds.ViewValue(row, fExpires)));
        group.Add(ds.ViewValue(row, fGroup));
        reason.Add(ds.ViewValue(row, fReason));
        const qint64 card = ds.ViewValue(row, fCode).toLongLong();
        // Rows without a positive card code still shape the shared values but are not sent.
        if (card > 0)
            cards << card;
    }
    // A mixed or null value becomes the dialog's "not given" marker: -1 for status and group,
    // kDateNotGiven for dates, and an empty reason.
    qint32 newStatus = status.Shared().isNull() ? -1 : status.Shared().toInt();
    double newIssued = issued.Shared().isNull() ? kDateNotGiven : DateValue(issued.Shared().toDate());
    double newExpires = expires.Shared().isNull() ? kDateNotGiven : DateValue(expires.Shared().toDate());
    qint32 newGroup = group.Shared().isNull() ? -1 : group.Shared().toInt();
    QString newReason = reason.Shared().toString();
    // The dialog edits these variables in place; false means the operator cancelled.
    if (!EditCardParams(newStatus, newIssued, newExpires, newReason, newGroup, parent))
        return;

    TCardChange change;
    change.Status = newStatus;
    change.Issued = DateOfValue(newIssued);
    change.Expires = DateOfValue(newExpires);
    change.Group = newGroup;
    change.Reason = newReason;
    TCardChangeOutcome outcome;
    {
        // Between calls the operator sees how far it got and may stop.
        QProgressDialog progress(Tr("Changing the parameters of the selected cards..."), Tr("Cancel"), 0,
                                 int(cards.size()), parent);
        progress.setWindowTitle(Tr("Card parameters"));
        progress.setWindowModality(Qt::WindowModal);
        // The dialog appears only if the work lasts longer than 500 ms.
        progress.setMinimumDuration(500);
        outcome = ChangeCardParams(dm, cards, change, [&progress](int done, int) {
            progress.setValue(done);
            // Events are processed so that a click on Cancel is seen between batches.
            QCoreApplication::processEvents();
            return !progress.wasCanceled();
        });
        // Setting the maximum lets the dialog close itself before the result is shown.
        progress.setValue(progress.maximum());
    }
    const QString counts = Tr("Cards changed: %1; not changed: %2.").arg(outcome.Changed).arg(outcome.NotChanged);
    // A named card gets its own message, and an error without a card (a thrown call) gets the
    // general text. A stop without an error is reported as information, and a clean run shows
    // nothing.
    if (!outcome.Error.isEmpty() && outcome.FailedCard != 0)
        Report(dm,
               Tr("The parameters of the card %1 were not changed:\r\r%2\r\r%3")
                   .arg(outcome.FailedCard)
                   .arg(outcome.Error, counts),
               miError);
    else if (!outcome.Error.isEmpty())
        Report(dm, Tr("The card parameters could not be changed:\r\r%1\r\r%2").arg(outcome.Error, counts), miError);
    else if (outcome.Cancelled)
        Report(dm, Tr("Stopped.\r\r%1").arg(counts), miInformation);
    // The grid shows what the server has now, whatever happened.
    if (dm.Connected())
        page.RefreshRows();
}

namespace {

// The progress window's marquee while one long call runs.
class TBusy
{
public:
    // With no window given, TBusy does nothing.
    TBusy(TMessageWindow *window, const QString &text) : m_window(window)
    {
        if (m_window)
            m_window->ShowProgress(0, text, true);
    }
    // The marquee is hidden even when the call inside its scope throws.
    ~TBusy()
    {
        if (m_window)
            m_window->HideProgress();
    }
    TBusy(const TBusy &) = delete;
    TBusy &operator=(const TBusy &) = delete;

private:
    TMessageWindow *m_window;
};

} // namespace

void PeoplesGroupChange(TSearchPage &page, TParentDM &dm, TMessageWindow *progress, QWidget *parent)
{
    if (!page.SearchCDS().Active())
        return;
    const QList<qint64> keys = page.SelectedKeys();
    if (keys.isEmpty())
        return;
    QVariantList owners;
    for (qint64 key : keys)
        owners << key;
    QVariant params, accounts;
    try {
        TBusy busy(progress, Tr("Reading the parameters of the selected owners..."));
        // Called with true under the reading message; params and accounts then feed the dialog.
        dm.CS_Change_People_Params(true, owners, params, accounts);
    } catch (...) {
        Report(dm,
               Tr("The parameters of the selected owners could not be read:\r\r%1")
                   .arg(TEditorApplication::CurrentErrorText()),
               miError);
        return;
    }
    // The operator's edits go back into params and accounts, which the second call sends with
    // false.
    if (!EditOwnerParams(params, accounts, parent))
        return;
    QString error;
    try {
        TBusy busy(progress, Tr("Changing the parameters of the selected owners..."));
        dm.CS_Change_People_Params(false, owners, params, accounts);
    } catch (...) {
        // The error text decides below whether a failure is reported; the grid is refreshed either
        // way.
        error = TEditorApplication::CurrentErrorText();
    }
    // One transaction: either every owner changed or none did.
    if (!error.isEmpty())
        Report(
            dm,
            Tr("The parameters of the selected owners were not changed:\r\r%1\r\rOwners changed: 0; not changed: %2.")
                .arg(error)
                .arg(keys.size()),
            miError);
    if (dm.Connected())
        page.RefreshRows();
}
