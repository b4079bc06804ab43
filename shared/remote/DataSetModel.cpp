/*
 * Shows a client dataset's rows in Qt item views without copying them: the table model reads each
 * cell through ViewValue, using field indexes that Reset caches per column, and the tree model
 * rebuilds a node array from a key field and a parent-key field whenever the dataset's layout or
 * any row changes. Lookup columns turn a key into a value from another dataset, through a
 * per-column cache that is cleared when that dataset changes. In each model, m_syncing is set
 * while one side moves the other, so that the dataset's CurrentChanged and the view's
 * currentChanged do not feed each other. AttachView wires the view side of this link.
 */
#include "DataSetModel.h"

#include <QAbstractItemView>
#include <QDate>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QLocale>

namespace {

// An invalid QVariant and a valid but null one both count as null.
bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// Keys as text: exact for 64-bit integers, and equal for 5 and 5.0.
QString KeyText(const QVariant &v)
{
    // A null key becomes an empty string, so all null keys share one hash entry.
    if (IsNull(v))
        return QString();
    if (v.typeId() == QMetaType::Double) {
        const double d = v.toDouble();
        // A whole double takes the integer's text: 5.0 becomes "5", the same text an integer 5
        // gives, while 5.5 goes on to toString.
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
    }
    return v.toString();
}

} // namespace

// ---------------------------------------------------------------- table

TDataSetModel::TDataSetModel(TClientDataSet *dataSet, QObject *parent) : QAbstractTableModel(parent), m_ds(dataSet)
{
    // A layout change can alter the row count and the field positions, so the whole model resets
    // and the column-to-field map is rebuilt.
    connect(m_ds, &TClientDataSet::LayoutChanged, this, &TDataSetModel::Reset);
    // Only the changed row is repainted; row numbers outside the model are ignored.
    connect(m_ds, &TClientDataSet::RowChanged, this, [this](int row) {
        if (row >= 0 && row < rowCount())
            emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
    // A state change repaints the cursor's row so that its shown values follow the dataset.
    connect(m_ds, &TClientDataSet::StateChanged, this, [this] {
        const int row = m_ds->CurrentRow();
        if (row >= 0 && row < rowCount())
            emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
    // The view follows the dataset's cursor and keeps its current column. m_syncing stops the
    // selection handler in AttachView from calling SetRecNo again for this move.
    connect(m_ds, &TClientDataSet::CurrentChanged, this, [this](int row) {
        if (!m_view || m_syncing || row < 0)
            return;
        m_syncing = true;
        const QModelIndex cur = m_view->currentIndex();
        m_view->setCurrentIndex(index(row, cur.isValid() ? cur.column() : 0));
        m_syncing = false;
    });
}

void TDataSetModel::Reset()
{
    // Field positions are looked up again inside the reset bracket, so views never see the old map
    // with the new layout; a name that is not found gives a negative index, and its cells stay
    // empty.
    beginResetModel();
    m_fieldIndex.clear();
    for (const TModelColumn &c : std::as_const(m_columns))
        m_fieldIndex << m_ds->FieldIndex(c.FieldName);
    endResetModel();
    // A reset drops the view's current index, so it is put back on the dataset's cursor row, in
    // column 0.
    if (m_view && !m_syncing && m_ds->CurrentRow() >= 0) {
        m_syncing = true;
        m_view->setCurrentIndex(index(m_ds->CurrentRow(), 0));
        m_syncing = false;
    }
}

void TDataSetModel::SetColumns(const QList<TModelColumn> &columns)
{
    // Each lookup dataset is connected once, tracked through m_lookupSources; replacing the
    // columns later does not disconnect a dataset that is no longer used.
    for (const TModelColumn &c : columns)
        if (c.LookupDataSet && !m_lookupSources.contains(c.LookupDataSet)) {
            m_lookupSources.insert(c.LookupDataSet);
            connect(c.LookupDataSet, &TClientDataSet::LayoutChanged, this, &TDataSetModel::InvalidateLookups);
            connect(c.LookupDataSet, &TClientDataSet::RowChanged, this, &TDataSetModel::InvalidateLookups);
            // When a lookup dataset is destroyed, the columns that point at it are cleared, so
            // CellValue shows their raw key and LookupValue is never called with a dead pointer.
            connect(c.LookupDataSet, &QObject::destroyed, this, [this, ds = c.LookupDataSet] {
                m_lookupSources.remove(ds);
                for (TModelColumn &col : m_columns)
                    if (col.LookupDataSet == ds)
                        col.LookupDataSet = nullptr;
                m_lookups.clear();
            });
        }
    m_columns = columns;
    // The lookup caches are keyed by column number, so they are dropped whenever the column list
    // changes.
    m_lookups.clear();
    Reset();
}

void TDataSetModel::InvalidateLookups()
{
    // Any cell of a lookup column may now resolve differently, so the whole table is marked
    // changed.
    m_lookups.clear();
    if (rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void TDataSetModel::AddColumn(const TModelColumn &column)
{
    // New columns go through SetColumns, so a lookup dataset in the added column is wired the same
    // way as in the full list.
    QList<TModelColumn> all = m_columns;
    all << column;
    SetColumns(all);
}

void TDataSetModel::AttachView(QAbstractItemView *view)
{
    m_view = view;
    // setModel comes first because the view makes its selection model for the new model, and that
    // selection model is what gets connected below.
    view->setModel(this);
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                // Moves made by the model itself are ignored, as are moves while the dataset is
                // inactive or when the cursor is already on this row.
                if (m_syncing || !current.isValid() || !m_ds->Active())
                    return;
                if (current.row() == m_ds->CurrentRow())
                    return;
                m_syncing = true;
                try {
                    // The dataset's record number counts from 1: view row 0 is record 1.
                    m_ds->SetRecNo(current.row() + 1);
                } catch (...) {
                    // A pending edit that cannot be posted keeps the cursor where it is.
                    m_syncing = false;
                    // The view goes back to the cursor's row, because the move failed. The
                    // exception is then passed on to the caller.
                    if (m_view && m_ds->CurrentRow() >= 0)
                        m_view->setCurrentIndex(index(m_ds->CurrentRow(), current.column()));
                    throw;
                }
                m_syncing = false;
            });
}

int TDataSetModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : m_ds->RecordCount();
}

int TDataSetModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant TDataSetModel::LookupValue(int column, const QVariant &key) const
{
    // The caller must give a column whose LookupDataSet is set; CellValue is the only caller, and
    // it checks this.
    const TModelColumn &c = m_columns[column];
    TClientDataSet *lds = c.LookupDataSet;
    if (!lds->Active() || IsNull(key))
        return QVariant();
    // operator[] creates an empty, unbuilt cache for the column on first use.
    TLookupCache &cache = m_lookups[column];
    const int keyIndex = lds->FieldIndex(c.LookupKeyField);
    const int resultIndex = lds->FieldIndex(c.LookupResultField);
    if (keyIndex < 0 || resultIndex < 0)
        return QVariant();
    // Built once per change of the lookup data, so a grid of many rows costs one pass.
    if (!cache.Built) {
        const int n = lds->ViewCount();
        // The first record with a key wins if keys repeat. Keys are compared as KeyText, so a
        // lookup key of 5.0 matches a record key of 5.
        for (int i = 0; i < n; ++i) {
            const QString k = KeyText(lds->ViewValue(i, keyIndex));
            if (!cache.Values.contains(k))
                cache.Values.insert(k, lds->ViewValue(i, resultIndex));
        }
        cache.Built = true;
    }
    // A key with no match gives an invalid value, which is shown as empty.
    return cache.Values.value(KeyText(key));
}

QVariant TDataSetModel::CellValue(int row, int column) const
{
    if (column < 0 || column >= m_columns.size())
        return QVariant();
    // value() with a default of -1 covers columns that have no cached field index.
    const int fi = m_fieldIndex.value(column, -1);
    if (fi < 0)
        return QVariant();
    const QVariant v = m_ds->ViewValue(row, fi);
    // A lookup column shows the resolved result, not the stored key.
    return m_columns[column].LookupDataSet ? LookupValue(column, v) : v;
}

QString TDataSetModel::DisplayText(const QVariant &v, TFieldType type)
{
    if (IsNull(v))
        return QString();
    // The choice is made by the value's own type; the field type only picks the number format:
    // currency is shown with two decimals, other doubles with up to 15 significant digits, in the
    // current locale.
    switch (v.typeId()) {
    case QMetaType::QDate:
        return v.toDate().toString(QStringLiteral("dd.MM.yyyy"));
    case QMetaType::QDateTime:
        return v.toDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    case QMetaType::QTime:
        return v.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::Double:
        return type == ftCurrency ? QLocale().toString(v.toDouble(), 'f', 2) : QLocale().toString(v.toDouble(), 'g', 15);
    case QMetaType::QByteArray:
        return QStringLiteral("(BLOB)");
    default:
        return v.toString();
    }
}

QVariant TDataSetModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    // The hook can answer any role first; if it returns an invalid value, the model's own handling
    // follows.
    if (m_hook) {
        const QVariant v = m_hook(index.row(), index.column(), role);
        if (v.isValid())
            return v;
    }
    const int fi = m_fieldIndex.value(index.column(), -1);
    const TModelColumn &c = m_columns[index.column()];
    // For a lookup column the result field's type counts, so alignment and check boxes follow the
    // shown value rather than the key.
    TFieldType type = fi >= 0 ? m_ds->Defs()[fi].DataType : ftUnknown;
    if (c.LookupDataSet) {
        const int ri = c.LookupDataSet->FieldIndex(c.LookupResultField);
        type = ri >= 0 ? c.LookupDataSet->Defs()[ri].DataType : ftUnknown;
    }
    switch (role) {
    case Qt::DisplayRole: {
        const QVariant v = CellValue(index.row(), index.column());
        // Booleans and check-box columns show no text; they are drawn from CheckStateRole.
        if (type == ftBoolean || c.CheckBox)
            return QVariant();
        return DisplayText(v, type);
    }
    case Qt::EditRole:
        // An editable lookup column edits the key.
        if (c.LookupDataSet && c.Editable)
            return fi >= 0 ? m_ds->ViewValue(index.row(), fi) : QVariant();
        return CellValue(index.row(), index.column());
    case Qt::CheckStateRole:
        if (type == ftBoolean && !c.LookupDataSet)
            return CellValue(index.row(), index.column()).toBool() ? Qt::Checked : Qt::Unchecked;
        if (c.CheckBox)
            return CellValue(index.row(), index.column()).toInt() == 1 ? Qt::Checked : Qt::Unchecked;
        return QVariant();
    case Qt::TextAlignmentRole:
        // Number types are always right-aligned, whatever alignment the column sets.
        if (IsIntegerType(type) || IsFloatType(type))
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(c.Alignment);
    default:
        return QVariant();
    }
}

bool TDataSetModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || (role != Qt::EditRole && role != Qt::CheckStateRole))
        return false;
    const TModelColumn &c = m_columns[index.column()];
    const int fi = m_fieldIndex.value(index.column(), -1);
    if (!c.Editable || fi < 0)
        return false;
    // Edits go through the dataset cursor, so the cursor first moves to the edited row, and a
    // browsing dataset is put into edit mode.
    if (index.row() != m_ds->CurrentRow())
        m_ds->SetRecNo(index.row() + 1);
    if (m_ds->State() == dsBrowse)
        m_ds->Edit();
    QVariant v = value;
    if (role == Qt::CheckStateRole)
        v = c.CheckBox ? QVariant(value.toInt() == Qt::Checked ? 1 : 0) : QVariant(value.toInt() == Qt::Checked);
    m_ds->Fields(fi)->SetValue(v);
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const TModelColumn &c = m_columns[index.column()];
    const int fi = m_fieldIndex.value(index.column(), -1);
    // A cell can be edited only when the column allows it, its field was found, and neither the
    // dataset nor the field is read-only.
    if (c.Editable && fi >= 0 && !m_ds->ReadOnly() && !m_ds->Fields(fi)->ReadOnly()) {
        f |= Qt::ItemIsEditable;
        // Check-box flags follow the same rules that data() uses for CheckStateRole.
        if ((m_ds->Defs()[fi].DataType == ftBoolean && !c.LookupDataSet) || c.CheckBox)
            f |= Qt::ItemIsUserCheckable;
    }
    return f;
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= m_columns.size())
        return QVariant();
    const TModelColumn &c = m_columns[section];
    // The header uses the column's own title, then the field's display label, then the bare field
    // name.
    if (!c.Title.isEmpty())
        return c.Title;
    const TField *f = m_ds->FindField(c.FieldName);
    return f ? f->DisplayLabel() : c.FieldName;
}

bool TDataSetModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role)
{
    if ((role != Qt::EditRole && role != Qt::DisplayRole) || orientation != Qt::Horizontal || section < 0
        || section >= m_columns.size())
        return false;
    // The title is stored in the column, so a later SetColumns with new columns replaces it.
    m_columns[section].Title = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}

bool TDataSetModel::canFetchMore(const QModelIndex &parent) const
{
    // Fetching more is offered only for the top level when auto-fetch is on and the active dataset
    // still has unfetched packets.
    return m_autoFetch && !parent.isValid() && m_ds->Active() && !m_ds->AllFetched();
}

void TDataSetModel::fetchMore(const QModelIndex &parent)
{
    if (canFetchMore(parent))
        m_ds->FetchNextPacket();
}

// ---------------------------------------------------------------- tree

TDataSetTreeModel::TDataSetTreeModel(TClientDataSet *dataSet, const QString &keyField, const QString &parentField,
                                     const QString &textField, QObject *parent)
    : QAbstractItemModel(parent), m_ds(dataSet), m_keyField(keyField), m_parentField(parentField), m_textField(textField)
{
    // Any changed row can move a node under a new parent, so the tree is rebuilt in full each
    // time.
    connect(m_ds, &TClientDataSet::LayoutChanged, this, &TDataSetTreeModel::Rebuild);
    connect(m_ds, &TClientDataSet::RowChanged, this, &TDataSetTreeModel::Rebuild);
    connect(m_ds, &TClientDataSet::CurrentChanged, this, [this] {
        if (!m_view || m_syncing)
            return;
        m_syncing = true;
        // A key that is not in the tree gives an invalid index, which clears the view's current
        // item.
        m_view->setCurrentIndex(IndexOfKey(m_ds->FieldValue(m_keyField)));
        m_syncing = false;
    });
    Rebuild();
}

void TDataSetTreeModel::Rebuild()
{
    beginResetModel();
    m_nodes.clear();
    m_roots.clear();
    m_byKey.clear();
    // Node i belongs to view row i; m_byKey maps key text to that node number.
    const int ki = m_ds->FieldIndex(m_keyField);
    const int pi = m_ds->FieldIndex(m_parentField);
    // An inactive dataset, or a key or parent field that is not found, gives an empty tree.
    const int n = m_ds->Active() ? m_ds->ViewCount() : 0;
    if (ki >= 0 && pi >= 0) {
        m_nodes.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            m_nodes[size_t(i)].ViewRow = i;
            // QHash::insert replaces, so if keys repeat the last row with that key becomes the
            // parent target.
            m_byKey.insert(KeyText(m_ds->ViewValue(i, ki)), i);
        }
        for (int i = 0; i < n; ++i) {
            const QString parentKey = KeyText(m_ds->ViewValue(i, pi));
            const QString ownKey = KeyText(m_ds->ViewValue(i, ki));
            int p = -1;
            // A parent key that is null, "0" (from an integer 0 or a double 0.0), equal to the
            // record's own key, or not found makes the record a root.
            if (!parentKey.isEmpty() && parentKey != QLatin1String("0") && parentKey != ownKey)
                p = m_byKey.value(parentKey, -1);
            // A parent chain that loops back is cut: such a record becomes a root.
            for (int a = p, guard = 0; a >= 0 && guard <= n; a = m_nodes[size_t(a)].Parent, ++guard)
                if (a == i || guard == n) {
                    p = -1;
                    break;
                }
            m_nodes[size_t(i)].Parent = p;
            QList<int> &siblings = p < 0 ? m_roots : m_nodes[size_t(p)].Children;
            // Row is the node's position in its sibling list, as index() and parent() report it.
            m_nodes[size_t(i)].Row = int(siblings.size());
            siblings << i;
        }
    }
    endResetModel();
}

QModelIndex TDataSetTreeModel::IndexOfNode(int node) const
{
    if (node < 0 || size_t(node) >= m_nodes.size())
        return QModelIndex();
    // The index's internal id holds the node number; the other tree methods read it back.
    return createIndex(m_nodes[size_t(node)].Row, 0, quintptr(node));
}

QModelIndex TDataSetTreeModel::IndexOfKey(const QVariant &key) const
{
    return IndexOfNode(m_byKey.value(KeyText(key), -1));
}

QVariant TDataSetTreeModel::KeyOf(const QModelIndex &index) const
{
    if (!index.isValid())
        return QVariant();
    const int ki = m_ds->FieldIndex(m_keyField);
    return m_ds->ViewValue(m_nodes[size_t(index.internalId())].ViewRow, ki);
}

QVariantList TDataSetTreeModel::KeysBelow(const QModelIndex &index) const
{
    QVariantList out;
    if (!index.isValid())
        return out;
    const int ki = m_ds->FieldIndex(m_keyField);
    // The walk goes breadth-first from the given node, so its own key comes first in the result.
    QList<int> todo{int(index.internalId())};
    while (!todo.isEmpty()) {
        const int n = todo.takeFirst();
        out << m_ds->ViewValue(m_nodes[size_t(n)].ViewRow, ki);
        todo << m_nodes[size_t(n)].Children;
    }
    return out;
}

void TDataSetTreeModel::AttachView(QAbstractItemView *view)
{
    m_view = view;
    view->setModel(this);
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &cur) {
        if (m_syncing || !cur.isValid() || !m_ds->Active())
            return;
        m_syncing = true;
        // The dataset is moved by key, because tree order differs from the dataset's row order.
        m_ds->Locate(m_keyField, KeyOf(cur));
        m_syncing = false;
    });
}

QModelIndex TDataSetTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return QModelIndex();
    // A valid parent lists its children; the invisible root lists the root nodes.
    const QList<int> &list = parent.isValid() ? m_nodes[size_t(parent.internalId())].Children : m_roots;
    return row < list.size() ? createIndex(row, 0, quintptr(list[row])) : QModelIndex();
}

QModelIndex TDataSetTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return QModelIndex();
    return IndexOfNode(m_nodes[size_t(child.internalId())].Parent);
}

int TDataSetTreeModel::rowCount(const QModelIndex &parent) const
{
    // Only column 0 has children.
    if (parent.column() > 0)
        return 0;
    return int(parent.isValid() ? m_nodes[size_t(parent.internalId())].Children.size() : m_roots.size());
}

int TDataSetTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant TDataSetTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section != 0)
        return QVariant();
    if (!m_title.isEmpty())
        return m_title;
    const TField *f = m_ds->FindField(m_textField);
    return f ? f->DisplayLabel() : m_textField;
}

bool TDataSetTreeModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role)
{
    if ((role != Qt::EditRole && role != Qt::DisplayRole) || orientation != Qt::Horizontal || section != 0)
        return false;
    m_title = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}

QVariant TDataSetTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return QVariant();
    const int ti = m_ds->FieldIndex(m_textField);
    // Both the display role and the edit role show the text field of the node's row.
    return m_ds->ViewValue(m_nodes[size_t(index.internalId())].ViewRow, ti);
}
