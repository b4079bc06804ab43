#pragma once
// The two fixed tabs of the main window: a tree of groups beside a grid of
// owners or cards found on the server, fetched packet by packet.

#include "ClientDataSet.h"

#include <QHash>

#include <functional>
#include <QItemSelectionModel>
#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableView;
class QToolButton;
class QTreeView;
class TDataSetModel;
class TDataSetTreeModel;
class TMessageWindow;
class TParentDM;

// Whether Escape is held down now: the long loops poll it between packets.
namespace EscapeKey {
void Watch();          // installs the watcher on the application (idempotent)
bool Held();
void SetHeld(bool held); // for the watcher, and for tests
} // namespace EscapeKey

// Rows of another department cannot be selected; without a DIVISION_ID field
// every row can.
class TDivisionSelectionModel : public QItemSelectionModel
{
    Q_OBJECT
public:
    TDivisionSelectionModel(QAbstractItemModel *model, TClientDataSet *dataSet, QObject *parent = nullptr);
    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override;
    void select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command) override;
    bool RowSelectable(int row) const;

private:
    TClientDataSet *m_ds;
};

class TSearchPage : public QWidget
{
    Q_OBJECT
public:
    enum TKind { skOwners = 1, skCards = 2 };

    TSearchPage(TKind kind, TParentDM &dm, QWidget *parent = nullptr);
    ~TSearchPage() override;

    TKind Kind() const { return m_kind; }
    TClientDataSet &SearchCDS() { return m_search; }
    QTreeView *Tree() const { return m_tree; }
    TDataSetTreeModel *TreeModel() const { return m_treeModel; }
    QTableView *Grid() const { return m_grid; }
    TDataSetModel *GridModel() const { return m_gridModel; }
    QLabel *Footer() const { return m_footer; }
    QPushButton *SelectAllButton() const { return m_selectAll; }
    QToolButton *TreeButton() const { return m_treeButton; }
    qint32 Total() const { return m_total; }

    // The group tree beside the grid: open or closed, and its width.
    bool TreeOpen() const;
    void SetTreeOpen(bool open);
    int TreeWidth() const;
    void SetTreeWidth(int width);

    // The filter the next search sends: [[name, "id,id,..."]].
    QVariant BuildFilter() const;
    // Count, then the first packet. False when the count failed (message shown).
    bool RunSearch(TMessageWindow *progress);
    // The same with another filter; confirm (when given) sees the count first
    // and may decline showing the rows, leaving the list as it was.
    bool RunSearchWith(const QVariant &filter, TMessageWindow *progress,
                       const std::function<bool(qint32 count)> &confirm = {});
    // The list shows what a search made elsewhere on the server's session
    // found with filter: opened again (unless it was), paged as usual, the
    // first row current.
    void AdoptSearch(const QVariant &filter, qint32 total, bool reopen = true);
    // Inside a dialog: no group tree.
    void HideGroups();
    // Fetches the next packet when the view shows the last loaded row.
    void PageIfNeeded();
    // Every remaining row, with the status-bar bar; Escape stops.
    void LoadAll(QProgressBar *bar);
    void UpdateFooter();

    int SelectedCount() const;
    // Rows of the selection in the order they were selected, each once.
    QList<int> SelectedRows() const;
    // Reads the loaded rows again (with the total), keeping the current and
    // the selected rows by their keys.
    void RefreshRows();
    // CARD_CODE on the cards tab, PEOPLE_ID on the owners tab.
    QString KeyFieldName() const;
    // Keys of the selected rows, in selection order.
    QList<qint64> SelectedKeys() const;
    // Selects the rows of the keys, in their order.
    void SelectKeys(const QList<qint64> &keys);
    bool HasRows() const;
    // The current record has an owner of this installation's department.
    bool CurrentIsOwn() const;
    bool CurrentHasOwner() const;
    bool CurrentCardPresent() const;
    // Column of a field in the grid (-1 when none).
    int ColumnOf(const QString &fieldName) const;
    void SetPinVisible(bool visible);

    // Column widths the operator set, by field name (hidden columns left out).
    QHash<QString, int> ColumnWidths() const;
    void SetColumnWidths(const QHash<QString, int> &widths);
    // The grid's context menu; the main window fills it with its actions.
    QMenu *ContextMenu() const { return m_contextMenu; }
    QAction *SelectAllAction() const { return m_selectAllAction; }
    // Rows of this owner show the values of the record just saved.
    void RefreshOwnerRows(TClientDataSet &owner);
    // The values of field in the selected rows, top to bottom (null when none is selected).
    QVariant SelectedKeys(const QString &field) const;
    // The properties of the selected owners (cards): read from the server, shown in
    // the properties dialog, and written back when the operator confirms.
    void EditSelectedProperties(QWidget *dialogParent);

signals:
    // Selection, cursor or data changed: the actions follow.
    void StateChanged();

private:
    void BuildGrid();
    void AppendSubgroups(const QModelIndex &parent, QStringList &ids) const;
    void SortByColumn(int column, Qt::SortOrder order);
    void ApplySort();

    TKind m_kind;
    TParentDM &m_dm;
    TClientDataSet m_search;
    qint32 m_total = 0;
    QSplitter *m_splitter = nullptr;
    QToolButton *m_treeButton = nullptr;
    QTreeView *m_tree = nullptr;
    TDataSetTreeModel *m_treeModel = nullptr;
    QTableView *m_grid = nullptr;
    TDataSetModel *m_gridModel = nullptr;
    TDivisionSelectionModel *m_selection = nullptr;
    QLabel *m_footer = nullptr;
    QWidget *m_band = nullptr;
    QMenu *m_contextMenu = nullptr;
    QAction *m_selectAllAction = nullptr;
    QPushButton *m_selectAll = nullptr;
    int m_treeWidth = 250;
    // Column of the local sort (-1: the server's order) and its direction.
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    bool m_paging = false;
    // The filter of the rows shown, and the data module's filter generation after it was sent.
    QVariant m_lastFilter;
    quint64 m_filterGeneration = 0;
    void ResendFilterIfReplaced();
    void ShowFirstRow();
};
