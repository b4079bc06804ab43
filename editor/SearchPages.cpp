/*
 * Builds the owner and card search tabs: a group tree that opens beside a grid over a read-only
 * client dataset, which the server fills in packets. A search sends a filter made from the
 * selected group to the server, takes the record count for the footer and reopens the dataset.
 * Further packets come as the grid scrolls to its last loaded row, or all at once in LoadAll. A
 * selection model keeps rows of other departments out of every selection, and an application-wide
 * Escape watcher stops paging and loading. Sorting is a local index, and owner edits are written
 * into loaded rows in place.
 */
#include "SearchPages.h"

#include "BandHeader.h"

#include "DPropertiesUnit.h"
#include "DataSetModel.h"
#include "EditorApplication.h"
#include "Localization.h"
#include "MessageWindow.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Rows per packet while browsing; LoadAll and RefreshRows switch to kLoadAllPacket and back.
constexpr int kPacket = 100;
constexpr int kLoadAllPacket = 2000;

// Escape as the keyboard has it: set on press, cleared on release.
class TEscapeWatcher : public QObject
{
public:
    // Read by paging and loading between packets; EscapeKey::SetHeld lets a caller set or clear
    // it.
    bool Held = false;
    // Sees every event of the application and never consumes one. Auto-repeat sends releases too,
    // so repeated events are ignored: otherwise Held would clear while the key is still down.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
            auto *k = static_cast<QKeyEvent *>(e);
            if (k->key() == Qt::Key_Escape && !k->isAutoRepeat())
                Held = e->type() == QEvent::KeyPress;
        } else if (e->type() == QEvent::ApplicationDeactivate) {
            Held = false; // a release while another program had the keyboard is never seen
        }
        return false;
    }
};

// Created once, on first use after the application object exists, owned by it and installed as its
// event filter; before that it returns nullptr.
TEscapeWatcher *Watcher()
{
    static TEscapeWatcher *watcher = nullptr;
    if (!watcher && qApp) {
        watcher = new TEscapeWatcher;
        watcher->setParent(qApp);
        qApp->installEventFilter(watcher);
    }
    return watcher;
}

// The grid of a search tab: "< No data >" across an empty grid.
class TSearchGrid : public QTableView
{
public:
    using QTableView::QTableView;

protected:
    void paintEvent(QPaintEvent *e) override
    {
        QTableView::paintEvent(e);
        // With rows, the plain table. Without a model or rows, the text is drawn near the top of
        // the viewport in the disabled text colour.
        if (model() && model()->rowCount() > 0)
            return;
        QPainter p(viewport());
        p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
        p.drawText(viewport()->rect().adjusted(0, 8, 0, 0), Qt::AlignHCenter | Qt::AlignTop, Tr("< No data >"));
    }
};

// Widths that fit the texts the columns usually hold.
int DefaultColumnWidth(const QString &field, const QFontMetrics &fm)
{
    // Widths by character count use the advance of '0' in the grid's font: with a 7-pixel '0',
    // FULL_NAME gets 210 pixels. LOGIN and CARD_CODE are a fixed 150.
    const int ch = fm.horizontalAdvance(QLatin1Char('0'));
    if (field == QLatin1String("LOGIN") || field == QLatin1String("CARD_CODE"))
        return 150;
    if (field == QLatin1String("FULL_NAME"))
        return 30 * ch;
    // Checked after FULL_NAME, which also ends in _NAME and so keeps its own width; L_NAME, F_NAME
    // and M_NAME land here.
    if (field.endsWith(QLatin1String("_NAME")))
        return 16 * ch;
    if (field == QLatin1String("BIRTHDAY") || field == QLatin1String("CARD_OFFERED") ||
        field == QLatin1String("CARD_EXPIRED_DATE"))
        return 13 * ch;
    if (field == QLatin1String("CARD_ASSIGNED") || field == QLatin1String("CARD_PIN"))
        return 8 * ch;
    if (field == QLatin1String("CARD_LOCK_REASON"))
        return 18 * ch;
    return 16 * ch;
}

// The rows as whole-row ranges in their order, a run of following rows in one
// range, so that a large selection stays a few ranges and keeps its order.
QItemSelection RowRuns(const QAbstractItemModel *model, const QList<int> &rows)
{
    QItemSelection out;
    const int last = model->columnCount() - 1;
    // Example: rows 3,4,5,9,10 become two ranges, 3–5 and 9–10, across every column. Rows out of
    // order just start new ranges, so the given order is kept.
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        out.select(model->index(rows[i], 0), model->index(rows[j], last));
        i = j + 1;
    }
    return out;
}

} // namespace

namespace EscapeKey {
void Watch()
{
    // Installs the watcher early, so a press is already known when paging asks.
    Watcher();
}
bool Held()
{
    TEscapeWatcher *w = Watcher();
    return w && w->Held;
}
void SetHeld(bool held)
{
    // Does nothing before the application object exists.
    if (TEscapeWatcher *w = Watcher())
        w->Held = held;
}
} // namespace EscapeKey

// ---------------------------------------------------------------- selection

TDivisionSelectionModel::TDivisionSelectionModel(QAbstractItemModel *model, TClientDataSet *dataSet, QObject *parent)
    : QItemSelectionModel(model, parent), m_ds(dataSet)
{
}

bool TDivisionSelectionModel::RowSelectable(int row) const
{
    // A closed dataset or a dataset without DIVISION_ID leaves every row selectable. A row outside
    // the loaded records never is, and any other row only when its DIVISION_ID equals the run's
    // department.
    if (!m_ds->Active())
        return true;
    const int fi = m_ds->FieldIndex(QStringLiteral("DIVISION_ID"));
    if (fi < 0)
        return true;
    if (row < 0 || row >= m_ds->RecordCount())
        return false;
    const QVariant v = m_ds->ViewValue(row, fi);
    return !v.isNull() && v.toLongLong() == RunState().DivisionID;
}

void TDivisionSelectionModel::select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command)
{
    // A single index goes through the range version, so it gets the same filtering.
    select(QItemSelection(index, index), command);
}

void TDivisionSelectionModel::select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command)
{
    // Commands without the Select flag, such as Clear or Deselect, and empty selections go
    // straight to Qt.
    if (!(command & QItemSelectionModel::Select) || selection.isEmpty()) {
        QItemSelectionModel::select(selection, command);
        return;
    }
    // Split every range around the rows that may not be selected. Whole rows are
    // made here: Qt widens each range to its rows by merging it into all the
    // others, which takes seconds for the many ranges of a large selection.
    const bool rows = command & QItemSelectionModel::Rows;
    QItemSelection allowed;
    for (const QItemSelectionRange &r : selection) {
        // With Rows, each range is widened here to every column of its parent, and Rows is then
        // dropped from the command passed on.
        const int left = rows ? 0 : r.left();
        const int right = rows ? model()->columnCount(r.parent()) - 1 : r.right();
        int start = -1;
        // Runs one row past the bottom so that a run still open at the end gets closed. Example:
        // rows 0–4, with row 2 of another department, give ranges 0–1 and 3–4.
        for (int row = r.top(); row <= r.bottom() + 1; ++row) {
            const bool ok = row <= r.bottom() && RowSelectable(row);
            if (ok && start < 0)
                start = row;
            if (!ok && start >= 0) {
                allowed.select(model()->index(start, left, r.parent()), model()->index(row - 1, right, r.parent()));
                start = -1;
            }
        }
    }
    QItemSelectionModel::select(allowed, rows ? command & ~QItemSelectionModel::Rows : command);
}

// ---------------------------------------------------------------- page

TSearchPage::TSearchPage(TKind kind, TParentDM &dm, QWidget *parent) : QWidget(parent), m_kind(kind), m_dm(dm)
{
    // Installs the Escape watcher before any paging can ask for it.
    EscapeKey::Watch();
    const bool owners = kind == skOwners;
    setObjectName(owners ? QStringLiteral("PeoplesSearchPage") : QStringLiteral("CardsSearchPage"));
    // Tag -1 for the owners page, -2 for the cards page.
    setProperty("tag", owners ? -1 : -2);

    m_search.setObjectName(owners ? QStringLiteral("PeopleSearchCDS") : QStringLiteral("CardSearchCDS"));
    m_search.SetProviderName(owners ? QStringLiteral("PeopleSearchDSP") : QStringLiteral("CardSearchDSP"));
    // Browsing fetches 100 rows at a time from the provider named above, and the grid never edits
    // them.
    m_search.SetPacketRecords(kPacket);
    m_search.SetReadOnly(true);
    m_search.SetRemoteServer(&dm.Broker());

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_treeButton = new QToolButton(this);
    m_treeButton->setObjectName(QStringLiteral("GroupsButton"));
    m_treeButton->setCheckable(true);
    m_treeButton->setToolTip(Tr("Groups"));
    m_treeButton->setArrowType(Qt::RightArrow);
    m_treeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addWidget(m_treeButton);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(owners ? QStringLiteral("PeoplesSearchSplitter") : QStringLiteral("CardsSearchSplitter"));
    // Children never collapse to nothing; the tree is hidden by SetTreeOpen instead.
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter, 1);

    m_tree = new QTreeView(m_splitter);
    m_tree->setObjectName(owners ? QStringLiteral("PeoplesGroupsTree") : QStringLiteral("CardsGroupsTree"));
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The owner or card groups of the data module, nested by GROUP_ID and PARENT_ID with NAME as
    // the text; the tree opens fully again whenever the model resets.
    m_treeModel = new TDataSetTreeModel(owners ? &dm.PeoplesGroupsCDS : &dm.CardsGroupsCDS, QStringLiteral("GROUP_ID"),
                                        QStringLiteral("PARENT_ID"), QStringLiteral("NAME"), this);
    m_treeModel->SetTitle(Tr("Groups"));
    m_treeModel->AttachView(m_tree);
    m_tree->setHeaderHidden(false);
    m_tree->expandAll();
    connect(m_treeModel, &QAbstractItemModel::modelReset, m_tree, &QTreeView::expandAll);

    auto *right = new QWidget(m_splitter);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(2);
    m_grid = new TSearchGrid(right);
    if (!owners) {
        // Two bands over the cards grid: columns 0–7 are the card's and 8–14 the owner's, matching
        // the column order that BuildGrid sets.
        m_band = new TBandHeader(m_grid, {{Tr("Card"), 0, 7}, {Tr("Owner"), 8, 14}}, right);
        m_band->setObjectName(QStringLiteral("CardsBands"));
        rightLayout->addWidget(m_band);
    }
    m_grid->setObjectName(owners ? QStringLiteral("PeoplesGrid") : QStringLiteral("CardsGrid"));
    rightLayout->addWidget(m_grid, 1);
    auto *bottom = new QHBoxLayout;
    m_selectAll = new QPushButton(owners ? Tr("Select all holders") : Tr("Select all cards"), right);
    m_selectAll->setObjectName(QStringLiteral("SelectAllButton"));
    bottom->addWidget(m_selectAll);
    bottom->addStretch(1);
    m_footer = new QLabel(right);
    m_footer->setObjectName(QStringLiteral("Footer"));
    m_footer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bottom->addWidget(m_footer);
    rightLayout->addLayout(bottom);
    m_splitter->setStretchFactor(1, 1);
    // The tree is only opened and closed, never dragged.
    m_splitter->handle(1)->setEnabled(false);

    BuildGrid();
    // Starts closed with the button unchecked; toggling the button opens and closes it.
    SetTreeOpen(false);
    connect(m_treeButton, &QToolButton::toggled, this, [this](bool on) { SetTreeOpen(on); });
    connect(m_selectAll, &QPushButton::clicked, m_grid, &QTableView::selectAll);

    m_contextMenu = new QMenu(m_grid);
    m_contextMenu->setObjectName(QStringLiteral("GridContextMenu"));
    // The context menu's select-all action takes the button's caption and, when the menu is
    // requested, its enabled state; an empty menu is not shown.
    m_selectAllAction = new QAction(m_selectAll->text(), this);
    m_selectAllAction->setObjectName(owners ? QStringLiteral("SelectAllHoldersA") : QStringLiteral("SelectAllCardsA"));
    connect(m_selectAllAction, &QAction::triggered, m_grid, &QTableView::selectAll);
    m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_grid, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        m_selectAllAction->setEnabled(m_selectAll->isEnabled());
        if (!m_contextMenu->isEmpty())
            m_contextMenu->popup(m_grid->viewport()->mapToGlobal(pos));
    });
    UpdateFooter();
}

TSearchPage::~TSearchPage()
{
    // The views go before the dataset they read.
    delete m_splitter;
    m_splitter = nullptr;
    delete m_selection;
    delete m_gridModel;
    delete m_treeModel;
}

void TSearchPage::BuildGrid()
{
    const bool owners = m_kind == skOwners;
    m_gridModel = new TDataSetModel(&m_search, this);
    auto col = [](const char *field, const QString &title) {
        TModelColumn c;
        c.FieldName = QString::fromLatin1(field);
        c.Title = title;
        return c;
    };
    auto lookup = [&col](const char *field, const QString &title, TClientDataSet *ds, const char *key,
                         const char *result) {
        TModelColumn c = col(field, title);
        c.LookupDataSet = ds;
        c.LookupKeyField = QString::fromLatin1(key);
        c.LookupResultField = QString::fromLatin1(result);
        return c;
    };
    QList<TModelColumn> columns;
    QStringList hidden;
    if (owners) {
        columns << col("LOGIN", Tr("Owner number")) << col("L_NAME", Tr("Surname")) << col("F_NAME", Tr("First name"))
                << col("M_NAME", Tr("Patronymic")) << col("FULL_NAME", Tr("Full name"))
                << col("BIRTHDAY", Tr("Date of birth"))
                << lookup("GROUP_ID", Tr("Group"), &m_dm.PeoplesGroupsCDS, "GROUP_ID", "NAME");
        // These owner fields are columns so they can be read, but the grid hides them; their
        // titles are the raw field names.
        for (const char *f : {"PEOPLE_ID", "SEX", "MARRITAL_STATUS", "LANG", "DIVISION_ID"}) {
            columns << col(f, QString::fromLatin1(f));
            hidden << QString::fromLatin1(f);
        }
    } else {
        columns << col("CARD_CODE", Tr("Card"))
                << lookup("CARD_STATUS", Tr("Status"), &m_dm.CardStatusCDS, "ID", "Name")
                << col("CARD_OFFERED", Tr("Issued")) << col("CARD_EXPIRED_DATE", Tr("Expires"))
                << col("CARD_PIN", Tr("PIN")) << col("CARD_LOCK_REASON", Tr("Block reason"))
                << lookup("CARD_GROUP_ID", Tr("Group"), &m_dm.CardsGroupsCDS, "GROUP_ID", "NAME")
                << col("CARD_ASSIGNED", Tr("Bound")) << col("LOGIN", Tr("Owner number"))
                << col("L_NAME", Tr("Surname")) << col("F_NAME", Tr("First name")) << col("M_NAME", Tr("Patronymic"))
                << col("FULL_NAME", Tr("Full name")) << col("BIRTHDAY", Tr("Date of birth"))
                << col("DIVISION_ID", Tr("Department"));
        // The PIN stays hidden until SetPinVisible shows it.
        hidden << QStringLiteral("DIVISION_ID") << QStringLiteral("CARD_PIN");
    }
    m_gridModel->SetColumns(columns);
    // Column 7, CARD_ASSIGNED, is drawn as a check box: no text, and checked when the value is
    // non-zero. The owners grid has no such column.
    const int assigned = owners ? -1 : 7;
    m_gridModel->SetRoleHook([this, assigned](int row, int column, int role) -> QVariant {
        // Rows of other departments are drawn in red, by the same test that keeps them out of the
        // selection.
        if (role == Qt::ForegroundRole && !m_selection->RowSelectable(row))
            return QColor(Qt::red);
        if (column == assigned && (role == Qt::DisplayRole || role == Qt::CheckStateRole)) {
            if (role == Qt::DisplayRole)
                return QString();
            return m_gridModel->CellValue(row, column).toInt() != 0 ? Qt::Checked : Qt::Unchecked;
        }
        return QVariant();
    });
    m_gridModel->AttachView(m_grid);
    m_selection = new TDivisionSelectionModel(m_gridModel, &m_search, this);
    // The view's own selection model is replaced and deleted, so every selection goes through the
    // department filter.
    QItemSelectionModel *old = m_grid->selectionModel();
    m_grid->setSelectionModel(m_selection);
    delete old;
    // The model keeps the view and the cursor together through the view's
    // selection model; the new one has to follow the cursor too.
    connect(m_selection, &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        // Dataset records are numbered from 1, so grid row 0 is RecNo 1; the row check avoids
        // moving to the record that is already current.
        if (current.isValid() && m_search.Active() && current.row() != m_search.CurrentRow())
            m_search.SetRecNo(current.row() + 1);
    });
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows are six pixels taller than one line of the grid font.
    m_grid->verticalHeader()->setDefaultSectionSize(m_grid->fontMetrics().height() + 6);
    m_grid->verticalHeader()->hide();
    for (int c = 0; c < columns.size(); ++c)
        m_grid->setColumnWidth(c, DefaultColumnWidth(columns[c].FieldName, m_grid->fontMetrics()));
    // Hidden by field name, after the widths are set.
    for (const QString &f : std::as_const(hidden))
        m_grid->setColumnHidden(ColumnOf(f), true);
    // The last column takes what the others leave, so the grid never shows a bare strip.
    QHeaderView *header = m_grid->horizontalHeader();
    header->setStretchLastSection(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // The server sends the rows by the first column.
    header->setSortIndicator(0, Qt::AscendingOrder);
    // Clicking a header sorts the loaded rows locally through SortByColumn.
    connect(header, &QHeaderView::sortIndicatorChanged, this,
            [this](int column, Qt::SortOrder order) { SortByColumn(column, order); });

    // Each scroll may fetch the next packet once the last loaded row is in view.
    connect(m_grid->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { PageIfNeeded(); });
    // StateChanged tells listeners that the selection, the layout or the current row changed; a
    // new current row also updates the footer.
    connect(m_selection, &QItemSelectionModel::selectionChanged, this, &TSearchPage::StateChanged);
    connect(&m_search, &TClientDataSet::LayoutChanged, this, &TSearchPage::StateChanged);
    connect(&m_search, &TClientDataSet::CurrentChanged, this, [this] {
        UpdateFooter();
        emit StateChanged();
    });
}

int TSearchPage::ColumnOf(const QString &fieldName) const
{
    // The position in the model's column list, or -1 when the grid has no such field.
    const QList<TModelColumn> &cols = m_gridModel->Columns();
    for (int i = 0; i < cols.size(); ++i)
        if (cols[i].FieldName == fieldName)
            return i;
    return -1;
}

void TSearchPage::SetPinVisible(bool visible)
{
    // Only the cards grid has a PIN column.
    if (m_kind == skCards)
        m_grid->setColumnHidden(ColumnOf(QStringLiteral("CARD_PIN")), !visible);
}

bool TSearchPage::TreeOpen() const
{
    return !m_tree->isHidden();
}

void TSearchPage::SetTreeOpen(bool open)
{
    // Keeps the width of an open, shown tree for the next opening; a tree on a tab not shown keeps
    // the width remembered earlier.
    if (!open && !m_tree->isHidden())
        m_treeWidth = m_tree->width() > 0 && m_tree->isVisible() ? m_tree->width() : m_treeWidth;
    m_tree->setHidden(!open);
    {
        // Blocked, or setting the button would call SetTreeOpen again through its toggled handler.
        const QSignalBlocker block(m_treeButton);
        m_treeButton->setChecked(open);
    }
    m_treeButton->setArrowType(open ? Qt::LeftArrow : Qt::RightArrow);
    if (open)
        SetTreeWidth(m_treeWidth);
}

int TSearchPage::TreeWidth() const
{
    if (!m_tree->isHidden() && m_tree->isVisible())
        return m_tree->width();
    return m_treeWidth;
}

void TSearchPage::SetTreeWidth(int width)
{
    if (width <= 0)
        width = 250; // a stored width that makes no sense
    m_treeWidth = width;
    QList<int> sizes = m_splitter->sizes();
    if (sizes.size() == 2) {
        // The splitter keeps its total but grows to leave the grid at least 100 pixels: sizes
        // 250+500 with width 300 give 300 and 450; sizes 0+0 give 300 and 100.
        const int total = std::max(sizes[0] + sizes[1], width + 100);
        m_splitter->setSizes({width, total - width});
    }
    m_tree->resize(width, m_tree->height());
}

void TSearchPage::AppendSubgroups(const QModelIndex &parent, QStringList &ids) const
{
    // Depth first, each child's key before its own children: group 1 with children 2 (which holds
    // 4) and 3 appends 2,4,3 after the caller's ids.
    for (int row = 0; row < m_treeModel->rowCount(parent); ++row) {
        const QModelIndex child = m_treeModel->index(row, 0, parent);
        ids << QString::number(m_treeModel->KeyOf(child).toLongLong());
        AppendSubgroups(child, ids);
    }
}

QVariant TSearchPage::BuildFilter() const
{
    // Only a single selected group filters; none or several leave the group list empty. With the
    // run's subgroup setting, the whole subtree joins the group, as in "1,2,4,3". The result is a
    // list of one name/value pair, PEOPLE_GROUP or CARD_GROUP.
    const QModelIndexList selected = m_tree->selectionModel()->selectedRows(0);
    QString groups;
    if (selected.size() == 1) {
        QStringList ids{QString::number(m_treeModel->KeyOf(selected[0]).toLongLong())};
        if (RunState().DataSubgroup)
            AppendSubgroups(selected[0], ids);
        groups = ids.join(QLatin1Char(','));
    }
    const QString name = m_kind == skOwners ? QStringLiteral("PEOPLE_GROUP") : QStringLiteral("CARD_GROUP");
    return QVariantList{QVariant(QVariantList{name, groups})};
}

bool TSearchPage::RunSearch(TMessageWindow *progress)
{
    return RunSearchWith(BuildFilter(), progress);
}

bool TSearchPage::RunSearchWith(const QVariant &filter, TMessageWindow *progress,
                                const std::function<bool(qint32 count)> &confirm)
{
    // Sends the filter and asks for the count under a marquee bar. With confirm, the bar goes
    // before the question; a refusal leaves the rows as they are and still returns true. A failure
    // shows the error and returns false.
    const bool owners = m_kind == skOwners;
    if (progress)
        progress->ShowProgress(0, Tr("Searching in progress..."), true);
    // Hides the bar on every way out, the error path included; a second HideProgress after the one
    // below does nothing, since the page is already gone.
    struct THide
    {
        TMessageWindow *w;
        ~THide()
        {
            if (w)
                w->HideProgress();
        }
    } hide{progress};
    qint32 total = 0;
    try {
        m_dm.CS_Set_Search_Filter(owners, !owners, filter);
        total = owners ? m_dm.CS_Get_People_Search_Records_Count() : m_dm.CS_Get_Card_Search_Records_Count();
    } catch (...) {
        const QString why = TEditorApplication::CurrentErrorText();
        // The main window's search forgets its total; a dialog keeps the rows of
        // the last filter that worked.
        if (!confirm) {
            m_total = 0;
            UpdateFooter();
        }
        ShowMessageBox(Tr("An error occurred while date retrival!\rCheck the correctness of filter parameters!") +
                           (why.isEmpty() ? QString() : QStringLiteral("\r\r") + why),
                       mbOK, miError);
        return false;
    }
    if (confirm) {
        if (progress)
            progress->HideProgress();
        if (!confirm(total))
            return true;
    }
    AdoptSearch(filter, total);
    return true;
}

void TSearchPage::AdoptSearch(const QVariant &filter, qint32 total, bool reopen)
{
    // The data module's filter generation is recorded with the filter, so ResendFilterIfReplaced
    // can tell when another list has sent its own.
    m_lastFilter = filter;
    m_filterGeneration = m_dm.SearchFilterGeneration();
    m_total = total;
    if (reopen) {
        m_search.Close();
        m_search.Open();
    }
    ShowFirstRow();
    UpdateFooter();
    emit StateChanged();
}

void TSearchPage::ShowFirstRow()
{
    // Selects and focuses the first row; an empty result leaves the selection and focus as they
    // were.
    if (m_gridModel->rowCount() > 0) {
        m_grid->clearSelection();
        m_grid->setCurrentIndex(m_gridModel->index(0, 0));
        m_grid->selectRow(0);
        m_grid->setFocus();
    }
}

void TSearchPage::ResendFilterIfReplaced()
{
    // Nothing to resend before the first search, or while this page's filter is still the last one
    // sent.
    if (!m_lastFilter.isValid() || m_filterGeneration == m_dm.SearchFilterGeneration())
        return;
    const bool owners = m_kind == skOwners;
    m_dm.CS_Set_Search_Filter(owners, !owners, m_lastFilter);
    m_filterGeneration = m_dm.SearchFilterGeneration();
}

void TSearchPage::HideGroups()
{
    // The tree is closed and its button removed, so the user cannot open it again.
    SetTreeOpen(false);
    m_treeButton->hide();
}

void TSearchPage::PageIfNeeded()
{
    // No paging while a fetch is already running (the scroll restore below moves the bar again),
    // once everything is loaded, or while Escape is held.
    if (m_paging || !m_search.Active() || m_search.AllFetched() || EscapeKey::Held())
        return;
    const int loaded = m_search.RecordCount();
    if (loaded == 0)
        return;
    // Only when the last loaded row has come into view.
    const int lastVisible = m_grid->rowAt(m_grid->viewport()->height() - 1);
    // rowAt gives -1 below the last row, so a grid shorter than its viewport also pages.
    if (lastVisible >= 0 && lastVisible < loaded - 1)
        return;
    m_paging = true;
    // A new packet resets the model: keep the selection and the scroll position.
    const QList<int> rows = SelectedRows();
    const int scroll = m_grid->verticalScrollBar()->value();
    try {
        m_search.FetchNextPacket();
    } catch (...) {
        // The flag is cleared before the error goes on, so later scrolls can page again.
        m_paging = false;
        throw;
    }
    // The saved rows are selected again by number, and the scroll bar is put back.
    m_selection->select(RowRuns(m_gridModel, rows), QItemSelectionModel::ClearAndSelect);
    m_grid->verticalScrollBar()->setValue(scroll);
    m_paging = false;
    UpdateFooter();
    QCoreApplication::processEvents();
}

void TSearchPage::LoadAll(QProgressBar *bar)
{
    if (!m_search.Active())
        return;
    if (bar) {
        // The bar runs up to the server's count, starting at the rows already loaded; a negative
        // count is taken as 0.
        bar->setRange(0, std::max(m_total, 0));
        bar->setTextVisible(false);
        bar->setValue(std::min(m_search.RecordCount(), std::max(m_total, 0)));
    }
    QString stopped;
    {
        // With the controls disabled, the grid is not redrawn for each packet.
        m_search.DisableControls();
        // Nothing is drawn until the end, so packets bigger than a screenful cost
        // fewer round trips; Escape is still seen between them.
        m_search.SetPacketRecords(kLoadAllPacket);
        // A local sort would order every row again for each packet: once at the end does.
        if (!m_search.IndexName().isEmpty())
            m_search.SetIndexName(QString());
        // However the loop ends: the usual packets, the sort, the display and an empty bar.
        struct TRestore
        {
            TSearchPage *Page;
            QProgressBar *Bar;
            ~TRestore()
            {
                Page->m_search.SetPacketRecords(kPacket);
                Page->m_search.EnableControls();
                if (Page->m_sortColumn >= 0)
                    Page->ApplySort();
                if (Bar)
                    Bar->reset();
            }
        } restore{this, bar};
        // Stops on Escape, on a server error or on a packet that adds nothing; the message is
        // shown only after the restore has run.
        while (m_search.RecordCount() < m_total && !EscapeKey::Held()) {
            int added = 0;
            try {
                added = m_search.FetchNextPacket();
            } catch (...) {
                stopped = Tr("Loading stopped: the server could not send more rows.\r\r%1")
                              .arg(TEditorApplication::CurrentErrorText());
                break;
            }
            if (added <= 0) {
                // Fewer rows than counted (deleted meanwhile): looping would never end.
                stopped = Tr("Loading stopped: the server sent no more rows (%1 of %2).")
                              .arg(m_search.RecordCount())
                              .arg(m_total);
                break;
            }
            UpdateFooter();
            if (bar)
                bar->setValue(std::min(m_search.RecordCount(), bar->maximum()));
            // Lets the bar paint, and lets Escape be seen between packets.
            QCoreApplication::processEvents();
        }
    }
    UpdateFooter();
    if (bar)
        bar->setValue(0);
    if (!stopped.isEmpty())
        ShowMessageBox(stopped, mbOK, miWarning);
    emit StateChanged();
}

void TSearchPage::UpdateFooter()
{
    const int loaded = m_search.Active() ? m_search.RecordCount() : 0;
    // The cards footer reads 0 / 0 when nothing is loaded, whatever the count; the owners footer
    // keeps its count, as in 0 / 57.
    if (m_kind == skCards && loaded == 0) {
        m_footer->setText(QStringLiteral("0 / 0"));
        return;
    }
    m_footer->setText(QStringLiteral("%1 / %2").arg(loaded).arg(m_total));
}

int TSearchPage::SelectedCount() const
{
    return int(SelectedRows().size());
}

QList<int> TSearchPage::SelectedRows() const
{
    // Qt's selectedRows() looks through every range for every row: with rows of
    // other departments between them, a large selection is many ranges.
    const int rows = m_gridModel->rowCount();
    std::vector<bool> seen(size_t(std::max(rows, 0)), false);
    QList<int> out;
    // Row numbers once each, in selection order, clipped to the model's rows: ranges 5–7 and 6–9
    // give 5,6,7,8,9.
    const QItemSelection selection = m_selection->selection();
    for (const QItemSelectionRange &r : selection)
        for (int row = std::max(r.top(), 0); row <= r.bottom() && row < rows; ++row)
            if (!seen[size_t(row)]) {
                seen[size_t(row)] = true;
                out << row;
            }
    return out;
}

QString TSearchPage::KeyFieldName() const
{
    return m_kind == skCards ? QStringLiteral("CARD_CODE") : QStringLiteral("PEOPLE_ID");
}

QList<qint64> TSearchPage::SelectedKeys() const
{
    const int keyField = m_search.FieldIndex(KeyFieldName());
    QList<qint64> keys;
    for (int row : SelectedRows())
        keys << m_search.ViewValue(row, keyField).toLongLong();
    return keys;
}

void TSearchPage::SelectKeys(const QList<qint64> &keys)
{
    const int keyField = m_search.FieldIndex(KeyFieldName());
    QHash<qint64, int> rowOf;
    // One pass maps keys to view rows. Keys no longer present are left out, and the rows are
    // selected in the order of the keys. Without a key field or keys, the empty selection just
    // clears.
    for (int r = 0; keyField >= 0 && !keys.isEmpty() && r < m_search.ViewCount(); ++r)
        rowOf.insert(m_search.ViewValue(r, keyField).toLongLong(), r);
    QList<int> rows;
    for (qint64 key : keys)
        if (const auto it = rowOf.constFind(key); it != rowOf.constEnd())
            rows << it.value();
    m_selection->select(RowRuns(m_gridModel, rows), QItemSelectionModel::ClearAndSelect);
}

void TSearchPage::RefreshRows()
{
    if (!m_search.Active())
        return;
    // Reloads at least as many rows as were loaded, then puts back the current record and the
    // selection by key, since the rows may now stand elsewhere.
    const QString keyName = KeyFieldName();
    const int loaded = m_search.RecordCount();
    const QVariant currentKey = m_search.CurrentRow() >= 0 ? m_search.FieldValue(keyName) : QVariant();
    const QList<qint64> selected = SelectedKeys();
    // Another list (a search dialog) may have sent its own filter since.
    ResendFilterIfReplaced();
    // A change may move rows out of the groups searched.
    m_total = m_kind == skOwners ? m_dm.CS_Get_People_Search_Records_Count() : m_dm.CS_Get_Card_Search_Records_Count();
    {
        m_search.DisableControls();
        m_search.SetPacketRecords(kLoadAllPacket);
        const QString index = m_search.IndexName();
        if (!index.isEmpty())
            m_search.SetIndexName(QString());
        struct TRestore
        {
            TClientDataSet &Search;
            QString Index;
            // Restores the packet size, the index and the controls on every way out, including a
            // Refresh or fetch that fails.
            ~TRestore()
            {
                Search.SetPacketRecords(kPacket);
                if (!Index.isEmpty())
                    Search.SetIndexName(Index);
                Search.EnableControls();
            }
        } restore{m_search, index};
        m_search.Refresh();
        // Packets of 2000 are fetched until the rows loaded before are back or everything has
        // come; a packet that adds nothing ends the loop early.
        while (m_search.RecordCount() < loaded && !m_search.AllFetched())
            if (m_search.FetchNextPacket() <= 0)
                break;
    }
    // A null key means no row was current, so the cursor is left where the refresh put it.
    if (!currentKey.isNull())
        m_search.Locate(keyName, currentKey);
    SelectKeys(selected);
    UpdateFooter();
    emit StateChanged();
}

bool TSearchPage::HasRows() const
{
    return m_search.Active() && m_search.RecordCount() > 0;
}

bool TSearchPage::CurrentHasOwner() const
{
    if (!HasRows() || m_search.CurrentRow() < 0)
        return false;
    return !m_search.FieldValue(QStringLiteral("PEOPLE_ID")).isNull();
}

bool TSearchPage::CurrentIsOwn() const
{
    if (!CurrentHasOwner())
        return false;
    const QVariant division = m_search.FieldValue(QStringLiteral("DIVISION_ID"));
    // Own means the owner's DIVISION_ID matches the run's department, the same rule the selection
    // keeps.
    return !division.isNull() && division.toLongLong() == RunState().DivisionID;
}

bool TSearchPage::CurrentCardPresent() const
{
    return HasRows() && m_search.CurrentRow() >= 0 && !m_search.FieldValue(QStringLiteral("CARD_CODE")).isNull();
}

// ---------------------------------------------------------------- sorting and columns

void TSearchPage::SortByColumn(int column, Qt::SortOrder order)
{
    // The server's order is the first column ascending; any other is kept by
    // an index over the rows loaded so far, and every later packet joins it.
    if (column == 0 && order == Qt::AscendingOrder)
        m_sortColumn = -1;
    else
        m_sortColumn = column;
    m_sortOrder = order;
    ApplySort();
}

void TSearchPage::ApplySort()
{
    const QList<TModelColumn> &cols = m_gridModel->Columns();
    // A std::exception while building or setting the index leaves the order as it was.
    try {
        if (m_sortColumn < 0 || m_sortColumn >= cols.size()) {
            if (!m_search.IndexName().isEmpty())
                m_search.SetIndexName(QString());
        } else {
            // The sort ignores case, and descending adds the descending option; the index always
            // goes under the one name GridSort.
            int options = ixCaseInsensitive;
            if (m_sortOrder == Qt::DescendingOrder)
                options |= ixDescending;
            m_search.AddIndex(QStringLiteral("GridSort"), cols[m_sortColumn].FieldName, options);
            m_search.SetIndexName(QStringLiteral("GridSort"));
        }
    } catch (const std::exception &) {
        return; // a column the dataset lacks is not sorted
    }
    if (m_search.Active() && m_search.CurrentRow() >= 0) {
        const QModelIndex current = m_gridModel->index(m_search.CurrentRow(), 0);
        // The current record becomes the only selection and is scrolled into view, since the sort
        // moves its row; this passes the department filter, so a current row of another department
        // stays unselected.
        m_grid->selectionModel()->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect |
                                                                QItemSelectionModel::Rows);
        m_grid->scrollTo(current);
    }
    emit StateChanged();
}

QHash<QString, int> TSearchPage::ColumnWidths() const
{
    QHash<QString, int> widths;
    const QList<TModelColumn> &cols = m_gridModel->Columns();
    QHeaderView *h = m_grid->horizontalHeader();
    for (int c = 0; c < cols.size(); ++c) {
        // The stretched last column's width is the window's, not a choice.
        if (m_grid->isColumnHidden(c) || c == h->logicalIndex(h->count() - 1 - h->hiddenSectionCount()))
            continue;
        // Keyed by field name, the key that SetColumnWidths reads back.
        widths.insert(cols[c].FieldName, m_grid->columnWidth(c));
    }
    return widths;
}

void TSearchPage::SetColumnWidths(const QHash<QString, int> &widths)
{
    const QList<TModelColumn> &cols = m_gridModel->Columns();
    for (int c = 0; c < cols.size(); ++c) {
        // -1 for a field that was not stored, which the range check skips.
        const int w = widths.value(cols[c].FieldName, -1);
        // A stored width that makes no sense leaves the column as it is.
        if (w >= 10 && w <= 2000)
            m_grid->setColumnWidth(c, w);
    }
}

void TSearchPage::RefreshOwnerRows(TClientDataSet &owner)
{
    // Copies the edited owner's current field values into every loaded row of that owner, matched
    // on PEOPLE_ID, without asking the server.
    if (!m_search.Active() || m_search.IsEmpty() || !owner.Active() || owner.IsEmpty())
        return;
    const QVariant id = owner.FieldValue(QStringLiteral("PEOPLE_ID"));
    const int idField = m_search.FieldIndex(QStringLiteral("PEOPLE_ID"));
    if (id.isNull() || idField < 0)
        return;
    // The owner's fields this grid shows, by name.
    QList<QPair<int, QVariant>> values;
    for (int f = 0; f < m_search.FieldCount(); ++f) {
        const QString name = m_search.Fields(f)->FieldName();
        if (name == QLatin1String("PEOPLE_ID"))
            continue;
        // The cards grid's own columns are the card's, whatever the owner holds.
        if (m_kind == skCards && name.startsWith(QLatin1String("CARD_")))
            continue;
        // Only fields that both datasets have.
        if (owner.FindField(name))
            values.append({f, owner.FieldValue(name)});
    }
    // Each row by its own key: editing may move rows in a sorted view.
    const QString keyName = m_kind == skCards ? QStringLiteral("CARD_CODE") : QStringLiteral("PEOPLE_ID");
    const int keyField = m_search.FieldIndex(keyName);
    if (keyField < 0)
        return;
    QVariantList keys;
    for (int r = 0; r < m_search.ViewCount(); ++r)
        if (m_search.ViewValue(r, idField).toLongLong() == id.toLongLong())
            keys << m_search.ViewValue(r, keyField);
    if (keys.isEmpty())
        return;
    const QVariant currentKey = m_search.CurrentRow() >= 0 ? m_search.FieldValue(keyName) : QVariant();
    const QList<qint64> selectedKeys = SelectedKeys();
    // The rows are the server's: changed here without leaving anything to save.
    m_search.DisableControls();
    m_search.SetReadOnly(false);
    try {
        for (const QVariant &key : std::as_const(keys)) {
            // A row that can no longer be found is skipped.
            if (!m_search.Locate(keyName, key))
                continue;
            m_search.Edit();
            for (const auto &[f, v] : values)
                m_search.Fields(f)->SetValue(v);
            m_search.Post();
        }
        m_search.MergeChangeLog();
    } catch (const std::exception &) {
        // After an error, the open edit is cancelled and what was posted is still merged;
        // read-only and the controls come back either way.
        if (m_search.State() != dsBrowse)
            m_search.Cancel();
        m_search.MergeChangeLog();
    }
    m_search.SetReadOnly(true);
    if (!currentKey.isNull())
        m_search.Locate(keyName, currentKey);
    m_search.EnableControls();
    SelectKeys(selectedKeys);
    m_grid->viewport()->update();
}

// ---------------------------------------------------------------- properties of the selected rows

QVariant TSearchPage::SelectedKeys(const QString &field) const
{
    // Keys of the selected rows in row order, with nulls left out. No active dataset, no such
    // field or no non-null key gives an invalid QVariant.
    const int f = m_search.FieldIndex(field);
    if (!m_search.Active() || f < 0)
        return QVariant();
    QList<int> rows;
    for (const QModelIndex &i : m_selection->selectedRows())
        rows << i.row();
    std::sort(rows.begin(), rows.end());
    QVariantList keys;
    for (int r : std::as_const(rows)) {
        const QVariant key = m_search.ViewValue(r, f);
        if (!key.isNull())
            keys << key;
    }
    return keys.isEmpty() ? QVariant() : QVariant(keys);
}

void TSearchPage::EditSelectedProperties(QWidget *dialogParent)
{
    if (!m_search.Active())
        return;
    const bool cards = m_kind == skCards;
    const QVariant keys = SelectedKeys(cards ? QStringLiteral("CARD_CODE") : QStringLiteral("PEOPLE_ID"));
    const TRunState &run = RunState();
    // Read-only unless the right of the kind (46 for cards, 36 for owners) is held and right 2 is
    // not.
    const bool readOnly = !run.Right(TRunState::RightKey(cards ? 46 : 36)) || run.Right(TRunState::RightKey(2));
    // One owner or card names itself in the caption.
    QString title;
    const QModelIndexList selected = m_selection->selectedRows();
    // One row names itself: by the card code, or by the owner's FULL_NAME; an owner grid without
    // FULL_NAME falls back to the key.
    if (selected.size() == 1 && keys.isValid()) {
        const int name = m_search.FieldIndex(QStringLiteral("FULL_NAME"));
        title = cards || name < 0 ? keys.toList().front().toString()
                                  : m_search.ViewValue(selected.front().row(), name).toString();
    }
    try {
        // values goes in with the server's properties and comes back edited from the dialog; only
        // a confirmed dialog writes it back. Errors are shown through the data module.
        QVariant values = cards ? m_dm.CS_Get_Properties_For_Cards(keys) : m_dm.CS_Get_Properties_For_Peoples(keys);
        if (!ShowPropertiesDialog(dialogParent, values, cards ? 1 : 2, title.trimmed(), readOnly))
            return;
        if (cards)
            m_dm.CS_Set_Properties_For_Cards(keys, values);
        else
            m_dm.CS_Set_Properties_For_Peoples(keys, values);
    } catch (const std::exception &e) {
        TParentDM::ShowError(QString::fromUtf8(e.what()));
    }
}
