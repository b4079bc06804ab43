/*
 * Gives every editing frame a master client dataset whose insert, edit and delete events mark the
 * frame modified, and whose posts stamp UPDATE_DATE. It also provides the save, cancel and
 * ask-to-save steps around that dataset, and keeps the list of open frames. Save and CancelChanges
 * call KeepPositions before and after their work, so a derived frame can hook the moment around
 * each one. The base KeepPositions refreshes the master. SetModified reports each real change
 * through ModifiedChanged and then the ModifiedStateChanged signal. TFramesList numbers its
 * entries with IDs that only grow, and it deletes a frame when its entry is removed.
 */
#include "BaseFrame.h"

#include "F_BaseSingleExUnit.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>

#include <algorithm>

TFr_BaseFrame::TFr_BaseFrame(QWidget *parent) : QWidget(parent)
{
    // These three events only raise the flag. SetModified ignores a repeat, so a long editing run
    // emits the signal once.
    m_master.AfterInsert = [this](TClientDataSet &) { SetModified(true); };
    m_master.AfterEdit = [this](TClientDataSet &) { SetModified(true); };
    m_master.AfterDelete = [this](TClientDataSet &) { SetModified(true); };
    // Posting from any state other than edit or insert leaves the row as it is. The stamp is
    // written only when the dataset has an UPDATE_DATE field and the data module exists, and it
    // uses the server's date rather than the local clock.
    m_master.BeforePost = [](TClientDataSet &ds) {
        if (ds.State() != dsEdit && ds.State() != dsInsert)
            return;
        if (TField *f = ds.FindField(QStringLiteral("UPDATE_DATE")))
            if (TParentDM *dm = TParentDM::Instance())
                f->SetValue(dm->CS_Get_System_Date());
    };
    // A row the server refuses is reported and left cancelled (raCancel), so the rest of
    // ApplyUpdates goes on.
    m_master.OnReconcileError = [](TClientDataSet &, const TReconcileError &error, QVariantMap &) {
        ShowMessageBox(TranslateText("Error occured during the access to database!\r\rError information: %s")
                           .replace(QStringLiteral("%s"), error.Message),
                       mbOK, miError);
        return raCancel;
    };
    InitFrame();
}

TFr_BaseFrame::~TFr_BaseFrame()
{
    // The events capture this frame; the dataset outlives the body of the destructor.
    m_master.AfterInsert = nullptr;
    m_master.AfterEdit = nullptr;
    m_master.AfterDelete = nullptr;
    m_master.OnReconcileError = nullptr;
    DoneFrame();
}

void TFr_BaseFrame::FitColumnWidth(QTableView *view, int gridWidth, int column, int minimum)
{
    if (!view || !view->model() || column < 0 || column >= view->model()->columnCount())
        return;
    // Example: visible columns of 100 and 120 plus a 30-pixel row indicator give 100+120+30+18 =
    // 268. With gridWidth 500 the column gets 232. A result below minimum is raised to minimum.
    int others = 0;
    for (int c = 0; c < view->model()->columnCount(); ++c)
        if (c != column && !view->isColumnHidden(c))
            others += view->columnWidth(c);
    // The row indicator takes its own width and two more pixels of frame.
    others += view->verticalHeader()->isVisible() ? view->verticalHeader()->width() + 18 : 16;
    view->setColumnWidth(column, std::max(minimum, gridWidth - others));
}

void TFr_BaseFrame::SetModified(bool value)
{
    // Setting the same value again is a no-op, so neither the hook nor the signal fires.
    if (m_modified == value)
        return;
    m_modified = value;
    ModifiedChanged();
    emit ModifiedStateChanged(value);
}

void TFr_BaseFrame::InitFrame()
{
    m_modified = false;
    // Captions of the frame's own widgets (already built by a derived frame).
    for (QLabel *l : findChildren<QLabel *>())
        l->setText(TranslateText(l->text()));
    for (QAbstractButton *b : findChildren<QAbstractButton *>())
        b->setText(TranslateText(b->text()));
    for (QGroupBox *g : findChildren<QGroupBox *>())
        g->setTitle(TranslateText(g->title()));
}

void TFr_BaseFrame::KeepPositions(bool, bool)
{
    if (m_master.Active() && m_master.ChangeCount() == 0)
        m_master.Refresh();
}

int TFr_BaseFrame::AskSave()
{
    if (!m_modified)
        return mrNo;
    return ShowMessageBox(TranslateText("Apply changes for \"%s\"").replace(QStringLiteral("%s"), GetCaption()),
                          mbYesNoCancel, miQuestion);
}

bool TFr_BaseFrame::Save()
{
    int errors = 0;
    try {
        KeepPositions(true, false);
        // An open edit is posted first so that it enters the change log that ApplyUpdates sends.
        if (m_master.State() == dsEdit || m_master.State() == dsInsert)
            m_master.Post();
        // The result is the count of rows that failed to apply. A zero allows no errors before the
        // apply stops.
        errors = m_master.ApplyUpdates(0);
    } catch (const std::exception &e) {
        // Nothing is lost: the changes stay in the change log for the next save.
        SetModified(true);
        const TParentDM *dm = TParentDM::Instance();
        const QString text = QString::fromUtf8(e.what());
        if (dm && !dm->Connected())
            TParentDM::ShowConnectionLost();
        else if (!text.isEmpty()) // a refused post has shown its own message already
            ShowMessageBox(text, mbOK, miError);
        return false;
    }
    // When rows failed, the frame stays modified and the refresh after the save is skipped.
    SetModified(errors > 0);
    if (errors == 0) {
        try {
            // A failure during this refresh is shown, but the save still counts as done because
            // the data is already applied.
            KeepPositions(false, false);
        } catch (const std::exception &e) {
            TParentDM::ShowError(QString::fromUtf8(e.what()));
        }
    }
    return errors == 0;
}

void TFr_BaseFrame::CancelChanges()
{
    // The open edit is cancelled first, then the whole change log is dropped, and only after that
    // is the frame marked unmodified.
    KeepPositions(true, true);
    if (m_master.State() == dsEdit || m_master.State() == dsInsert)
        m_master.Cancel();
    if (m_master.Active())
        m_master.CancelUpdates();
    SetModified(false);
    try {
        KeepPositions(false, true);
    } catch (const std::exception &e) {
        TParentDM::ShowError(QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------- TFramesList

TFramesList &TFramesList::Instance()
{
    static TFramesList list;
    return list;
}

TFrameItem &TFramesList::Add(int kind, TFr_BaseFrame *frame, QWidget *sheet)
{
    TFrameItem item;
    // IDs start at 1 and are never reused, even after Remove.
    item.ID = ++m_lastId;
    item.Kind = kind;
    item.Frame = frame;
    item.Sheet = sheet;
    if (sheet)
        sheet->setProperty("Tag", item.ID + 100000);
    m_items.append(item);
    return m_items.last();
}

TFrameItem *TFramesList::Find(int id)
{
    for (TFrameItem &item : m_items)
        if (item.ID == id)
            return &item;
    return nullptr;
}

void TFramesList::Remove(int id)
{
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items[i].ID == id) {
            // The pointer is taken before the entry goes. The frame is then deleted after the list
            // no longer holds it, and a frame that is already gone leaves a null pointer, so the
            // delete does nothing.
            QPointer<TFr_BaseFrame> frame = m_items[i].Frame;
            m_items.removeAt(i);
            delete frame.data();
            return;
        }
}

void TFramesList::Clear()
{
    // Remove always drops the entry it finds, so the loop ends.
    while (!m_items.isEmpty())
        Remove(m_items.first().ID);
}

// EDataSetError is caught before the general std::exception handler, so that an empty message,
// from a refused post that has already spoken, stays silent. An abort is swallowed without any
// message.
void RunPageCommand(const std::function<void()> &command)
{
    try {
        command();
    } catch (const EAbortError &) {
    } catch (const EDataSetError &e) {
        if (!e.Message().isEmpty())
            TParentDM::ShowError(e.Message());
    } catch (const std::exception &e) {
        TParentDM::ShowError(QString::fromUtf8(e.what()));
    }
}
