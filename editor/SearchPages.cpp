#include "SearchPages.h"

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
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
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

constexpr int kPacket = 100;
constexpr int kLoadAllPacket = 2000;

// Escape as the keyboard has it: set on press, cleared on release.
class TEscapeWatcher : public QObject
{
public:
    bool Held = false;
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

} // namespace

namespace EscapeKey {
void Watch()
{
    Watcher();
}
bool Held()
{
    TEscapeWatcher *w = Watcher();
    return w && w->Held;
}
void SetHeld(bool held)
{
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
    select(QItemSelection(index, index), command);
}

void TDivisionSelectionModel::select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command)
{
    if (!(command & QItemSelectionModel::Select) || selection.isEmpty()) {
        QItemSelectionModel::select(selection, command);
        return;
    }
    // Split every range around the rows that may not be selected.
    QItemSelection allowed;
    for (const QItemSelectionRange &r : selection) {
        int start = -1;
        for (int row = r.top(); row <= r.bottom() + 1; ++row) {
            const bool ok = row <= r.bottom() && RowSelectable(row);
            if (ok && start < 0)
                start = row;
            if (!ok && start >= 0) {
                allowed.select(model()->index(start, r.left(), r.parent()), model()->index(row - 1, r.right(), r.parent()));
                start = -1;
            }
        }
    }
    QItemSelectionModel::select(allowed, command);
}

// ---------------------------------------------------------------- page

TSearchPage::TSearchPage(TKind kind, TParentDM &dm, QWidget *parent) : QWidget(parent), m_kind(kind), m_dm(dm)
{
    EscapeKey::Watch();
    const bool owners = kind == skOwners;
    setObjectName(owners ? QStringLiteral("PeoplesSearchPage") : QStringLiteral("CardsSearchPage"));
    setProperty("tag", owners ? -1 : -2);

    m_search.setObjectName(owners ? QStringLiteral("PeopleSearchCDS") : QStringLiteral("CardSearchCDS"));
    m_search.SetProviderName(owners ? QStringLiteral("PeopleSearchDSP") : QStringLiteral("CardSearchDSP"));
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
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter, 1);

    m_tree = new QTreeView(m_splitter);
    m_tree->setObjectName(owners ? QStringLiteral("PeoplesGroupsTree") : QStringLiteral("CardsGroupsTree"));
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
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
    if (!owners) {
        m_band = new QLabel(right);
        m_band->setObjectName(QStringLiteral("CardsBands"));
        rightLayout->addWidget(m_band);
    }
    m_grid = new QTableView(right);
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
    SetTreeOpen(false);
    connect(m_treeButton, &QToolButton::toggled, this, [this](bool on) { SetTreeOpen(on); });
    connect(m_selectAll, &QPushButton::clicked, m_grid, &QTableView::selectAll);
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
        columns << col("LOGIN", Tr("Owner number")) << col("L_NAME", Tr("Surname")) << col("F_NAME", Tr("Name"))
                << col("M_NAME", Tr("Patronymic")) << col("FULL_NAME", Tr("Full name"))
                << col("BIRTHDAY", Tr("Date of birth"))
                << lookup("GROUP_ID", Tr("Group"), &m_dm.PeoplesGroupsCDS, "GROUP_ID", "NAME");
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
                << col("L_NAME", Tr("Surname")) << col("F_NAME", Tr("Name")) << col("M_NAME", Tr("Patronymic"))
                << col("FULL_NAME", Tr("Full name")) << col("BIRTHDAY", Tr("Date of birth"))
                << col("DIVISION_ID", Tr("Department"));
        hidden << QStringLiteral("DIVISION_ID") << QStringLiteral("CARD_PIN");
    }
    m_gridModel->SetColumns(columns);
    const int assigned = owners ? -1 : 7;
    m_gridModel->SetRoleHook([this, assigned](int row, int column, int role) -> QVariant {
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
    QItemSelectionModel *old = m_grid->selectionModel();
    m_grid->setSelectionModel(m_selection);
    delete old;
    // The model keeps the view and the cursor together through the view's
    // selection model; the new one has to follow the cursor too.
    connect(m_selection, &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        if (current.isValid() && m_search.Active() && current.row() != m_search.CurrentRow())
            m_search.SetRecNo(current.row() + 1);
    });
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->verticalHeader()->setDefaultSectionSize(m_grid->fontMetrics().height() + 6);
    m_grid->verticalHeader()->hide();
    m_grid->setColumnWidth(0, 150);
    for (const QString &f : std::as_const(hidden))
        m_grid->setColumnHidden(ColumnOf(f), true);

    if (m_band) {
        auto bands = [this] {
            int card = 0, owner = 0;
            for (int c = 0; c < m_gridModel->columnCount(); ++c)
                if (!m_grid->isColumnHidden(c))
                    (c < 8 ? card : owner) += m_grid->columnWidth(c);
            m_band->setText(QStringLiteral("<table cellspacing=0 cellpadding=0><tr><td width=%1 align=center>%2</td>"
                                           "<td width=%3 align=center>%4</td></tr></table>")
                                .arg(card)
                                .arg(Tr("Card").toHtmlEscaped())
                                .arg(owner)
                                .arg(Tr("Owner").toHtmlEscaped()));
        };
        connect(m_grid->horizontalHeader(), &QHeaderView::sectionResized, this, bands);
        bands();
    }

    connect(m_grid->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { PageIfNeeded(); });
    connect(m_selection, &QItemSelectionModel::selectionChanged, this, &TSearchPage::StateChanged);
    connect(&m_search, &TClientDataSet::LayoutChanged, this, &TSearchPage::StateChanged);
    connect(&m_search, &TClientDataSet::CurrentChanged, this, [this] {
        UpdateFooter();
        emit StateChanged();
    });
}

int TSearchPage::ColumnOf(const QString &fieldName) const
{
    const QList<TModelColumn> &cols = m_gridModel->Columns();
    for (int i = 0; i < cols.size(); ++i)
        if (cols[i].FieldName == fieldName)
            return i;
    return -1;
}

void TSearchPage::SetPinVisible(bool visible)
{
    if (m_kind == skCards)
        m_grid->setColumnHidden(ColumnOf(QStringLiteral("CARD_PIN")), !visible);
}

bool TSearchPage::TreeOpen() const
{
    return !m_tree->isHidden();
}

void TSearchPage::SetTreeOpen(bool open)
{
    if (!open && !m_tree->isHidden())
        m_treeWidth = m_tree->width() > 0 && m_tree->isVisible() ? m_tree->width() : m_treeWidth;
    m_tree->setHidden(!open);
    {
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
        const int total = std::max(sizes[0] + sizes[1], width + 100);
        m_splitter->setSizes({width, total - width});
    }
    m_tree->resize(width, m_tree->height());
}

void TSearchPage::AppendSubgroups(const QModelIndex &parent, QStringList &ids) const
{
    for (int row = 0; row < m_treeModel->rowCount(parent); ++row) {
        const QModelIndex child = m_treeModel->index(row, 0, parent);
        ids << QString::number(m_treeModel->KeyOf(child).toLongLong());
        AppendSubgroups(child, ids);
    }
}

QVariant TSearchPage::BuildFilter() const
{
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
    const bool owners = m_kind == skOwners;
    m_total = 0;
    if (progress)
        progress->ShowProgress(0, Tr("Searching in progress..."), true);
    struct THide
    {
        TMessageWindow *w;
        ~THide()
        {
            if (w)
                w->HideProgress();
        }
    } hide{progress};
    try {
        m_dm.CS_Set_Search_Filter(owners, !owners, BuildFilter());
        m_total = owners ? m_dm.CS_Get_People_Search_Records_Count() : m_dm.CS_Get_Card_Search_Records_Count();
    } catch (...) {
        m_total = 0;
        UpdateFooter();
        ShowMessageBox(Tr("An error occurred while date retrival!\rCheck the correctness of filter parameters!"), mbOK,
                       miError);
        return false;
    }
    m_search.Close();
    m_search.Open();
    if (m_gridModel->rowCount() > 0) {
        m_grid->clearSelection();
        m_grid->setCurrentIndex(m_gridModel->index(0, 0));
        m_grid->selectRow(0);
        m_grid->setFocus();
    }
    UpdateFooter();
    emit StateChanged();
    return true;
}

void TSearchPage::PageIfNeeded()
{
    if (m_paging || !m_search.Active() || m_search.AllFetched() || EscapeKey::Held())
        return;
    const int loaded = m_search.RecordCount();
    if (loaded == 0)
        return;
    // Only when the last loaded row has come into view.
    const int lastVisible = m_grid->rowAt(m_grid->viewport()->height() - 1);
    if (lastVisible >= 0 && lastVisible < loaded - 1)
        return;
    m_paging = true;
    // A new packet resets the model: keep the selection and the scroll position.
    const QModelIndexList rows = m_selection->selectedRows();
    const int scroll = m_grid->verticalScrollBar()->value();
    try {
        m_search.FetchNextPacket();
    } catch (...) {
        m_paging = false;
        throw;
    }
    QItemSelection keep;
    for (const QModelIndex &i : rows)
        keep.select(m_gridModel->index(i.row(), 0), m_gridModel->index(i.row(), m_gridModel->columnCount() - 1));
    m_selection->select(keep, QItemSelectionModel::ClearAndSelect);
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
        bar->setRange(0, std::max(m_total, 0));
        bar->setTextVisible(false);
        bar->setValue(std::min(m_search.RecordCount(), std::max(m_total, 0)));
    }
    QString stopped;
    {
        m_search.DisableControls();
        // Nothing is drawn until the end, so packets bigger than a screenful cost
        // fewer round trips; Escape is still seen between them.
        m_search.SetPacketRecords(kLoadAllPacket);
        // However the loop ends: the usual packets, the display and an empty bar.
        struct TRestore
        {
            TClientDataSet &Ds;
            QProgressBar *Bar;
            ~TRestore()
            {
                Ds.SetPacketRecords(kPacket);
                Ds.EnableControls();
                if (Bar)
                    Bar->reset();
            }
        } restore{m_search, bar};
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
    if (m_kind == skCards && loaded == 0) {
        m_footer->setText(QStringLiteral("0 / 0"));
        return;
    }
    m_footer->setText(QStringLiteral("%1 / %2").arg(loaded).arg(m_total));
}

int TSearchPage::SelectedCount() const
{
    return int(m_selection->selectedRows().size());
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
    return !division.isNull() && division.toLongLong() == RunState().DivisionID;
}

bool TSearchPage::CurrentCardPresent() const
{
    return HasRows() && m_search.CurrentRow() >= 0 && !m_search.FieldValue(QStringLiteral("CARD_CODE")).isNull();
}
