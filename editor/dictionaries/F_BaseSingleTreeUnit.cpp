/*
 * Shows the single-table editor's table as a tree built from the key field and PARENT_ID, in place
 * of the flat grid. The constructor hides the grid, puts a tree view in its panel and hooks the
 * dataset's BeforeInsert; CreateTreeForm then runs the base creation step and binds the tree
 * model. A new row's parent is captured in BeforeInsert and written in MasterAfterInsert. A
 * left-button press and release over the tree, farther apart than the drag distance, moves the
 * pressed node under the node it was released on, through MoveNode.
 */
#include "F_BaseSingleTreeUnit.h"

#include "Localization.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QSplitter>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

TFBaseSingleTreeForm::TFBaseSingleTreeForm(QWidget *parent) : TFBaseSingleExForm(parent)
{
    MasterGrid->hide();
    MasterTreeList = new QTreeView(MasterGridP);
    MasterTreeList->setObjectName(QStringLiteral("MasterTreeList"));
    MasterTreeList->setContextMenuPolicy(Qt::CustomContextMenu);
    MasterTreeList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Mouse presses arrive at the viewport, not the view, so the filter watches the viewport to
    // detect drags.
    MasterTreeList->viewport()->installEventFilter(this);
    MasterGridP->layout()->addWidget(MasterTreeList);
    connect(MasterTreeList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &p) { MasterPM->popup(MasterTreeList->viewport()->mapToGlobal(p)); });
    // Before the append the current row is still the one Add was pressed on.
    MasterCDS.BeforeInsert = [this](TClientDataSet &) { m_parentForInsert = CurrentKey(); };
}

TFBaseSingleTreeForm::~TFBaseSingleTreeForm()
{
    // The base destructor runs after this one, so MasterCDS would otherwise keep a hook that
    // captures a destroyed this.
    MasterCDS.BeforeInsert = nullptr;
}

void TFBaseSingleTreeForm::CreateTreeForm()
{
    CreateForm();
    TreeModel = new TDataSetTreeModel(&MasterCDS, KeyFieldName, QStringLiteral("PARENT_ID"), QStringLiteral("NAME"), this);
    TreeModel->SetTitle(TranslateText("Name"));
    TreeModel->AttachView(MasterTreeList);
    MasterTreeList->expandAll();
    // Re-expanding on every reset keeps the whole tree open after reloads.
    connect(TreeModel, &QAbstractItemModel::modelReset, MasterTreeList, &QTreeView::expandAll);
    const QModelIndex cur = TreeModel->IndexOfKey(CurrentKey());
    if (cur.isValid())
        MasterTreeList->setCurrentIndex(cur);
}

void TFBaseSingleTreeForm::MasterAfterInsert()
{
    // Top-level rows keep a null parent, as the rest of the system stores them.
    TField *parent = MasterCDS.FieldByName(QStringLiteral("PARENT_ID"));
    // A key above 0 becomes the parent: Add pressed on row 5 gives PARENT_ID 5; a key of 0 or less
    // leaves the new row at the top.
    if (m_parentForInsert > 0)
        parent->SetValue(m_parentForInsert);
    else
        parent->Clear();
}

void TFBaseSingleTreeForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseSingleExForm::RecordStateChanged(hasRecord, isDeleted);
    // A row marked deleted cannot receive children.
    AddRecordA->setEnabled(AddRecordA->isEnabled() && !IsCurrentDeleted());
}

bool TFBaseSingleTreeForm::MoveNode(qint64 key, qint64 newParent)
{
    // Moving a node onto itself is refused here without a message; deeper descendants are caught
    // by the walk below.
    if (!CanModify() || key <= 0 || key == newParent)
        return false;
    // Walk up from the new parent: meeting the node means a loop.
    TClientDataSet walker;
    // A second, unfiltered cursor reads every row without moving MasterCDS's current record.
    walker.CloneCursor(&MasterCDS, false, false);
    walker.SetFiltered(false);
    QHash<qint64, qint64> parents;
    for (walker.First(); !walker.Eof(); walker.Next())
        parents.insert(walker.FieldByName(KeyFieldName)->AsLargeInt(),
                       walker.FieldByName(QStringLiteral("PARENT_ID"))->IsNull()
                           ? 0
                           : walker.FieldByName(QStringLiteral("PARENT_ID"))->AsLargeInt());
    QSet<qint64> seen;
    // Example: moving 3 under 7, where 7's parent is 5 and 5's parent is 3, walks 7, 5, 3 and
    // refuses. The walk ends at a null parent or an unknown key, and seen stops it on a loop
    // already in the data.
    for (qint64 p = newParent; p > 0 && parents.contains(p) && !seen.contains(p); p = parents.value(p)) {
        if (p == key) {
            ShowMessageBox(TranslateText("A group cannot be moved into itself or into one of its subgroups!"), mbOK,
                           miError);
            return false;
        }
        seen.insert(p);
    }
    if (!MasterCDS.Locate(KeyFieldName, key))
        return false;
    MasterCDS.Edit();
    if (newParent > 0)
        MasterCDS.FieldByName(QStringLiteral("PARENT_ID"))->SetValue(newParent);
    else
        MasterCDS.FieldByName(QStringLiteral("PARENT_ID"))->Clear();
    MasterCDS.Post();
    return true;
}

bool TFBaseSingleTreeForm::eventFilter(QObject *watched, QEvent *event)
{
    if (MasterTreeList && watched == MasterTreeList->viewport()) {
        auto *me = static_cast<QMouseEvent *>(event);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (me->button() == Qt::LeftButton) {
                const QModelIndex at = MasterTreeList->indexAt(me->position().toPoint());
                // A press on empty space gives key 0, so the release starts no move.
                m_dragKey = at.isValid() ? TreeModel->KeyOf(at).toLongLong() : 0;
                m_dragStart = me->position().toPoint();
            }
            break;
        case QEvent::MouseButtonRelease:
            if (me->button() == Qt::LeftButton && m_dragKey > 0 &&
                (me->position().toPoint() - m_dragStart).manhattanLength() >= QApplication::startDragDistance()) {
                const QModelIndex target = MasterTreeList->indexAt(me->position().toPoint());
                const qint64 key = m_dragKey;
                m_dragKey = 0;
                // Dropped on empty space: to the top.
                const qint64 parent = target.isValid() ? TreeModel->KeyOf(target).toLongLong() : 0;
                if (parent != key)
                    Guard([&] { MoveNode(key, parent); });
                // The release is consumed even when the node was dropped on itself.
                return true;
            }
            // A short move or another button cancels the drag, and the event goes on to the view.
            m_dragKey = 0;
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}
