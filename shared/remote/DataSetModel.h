#pragma once
// Grids over client datasets: a table model and a tree model (records linked
// by a parent key) that read the dataset's rows in place, follow its changes
// and keep a view's current row and the dataset's cursor together.

#include "ClientDataSet.h"

#include <QAbstractItemModel>
#include <QPointer>

#include <functional>

class QAbstractItemView;

struct TModelColumn
{
    QString FieldName;
    QString Title; // empty: the field's display label
    // A lookup column shows ResultField of the lookup dataset's record whose
    // LookupKeyField equals this record's FieldName.
    TClientDataSet *LookupDataSet = nullptr;
    QString LookupKeyField;
    QString LookupResultField;
    // An editable lookup column takes the key of the chosen lookup record.
    bool Editable = false;
    // An integer column shown and edited as a check box: 1 checked, 0 not.
    bool CheckBox = false;
    Qt::Alignment Alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

class TDataSetModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TDataSetModel(TClientDataSet *dataSet, QObject *parent = nullptr);

    TClientDataSet *DataSet() const { return m_ds; }
    void SetColumns(const QList<TModelColumn> &columns);
    void AddColumn(const TModelColumn &column);
    const QList<TModelColumn> &Columns() const { return m_columns; }
    // Extra roles (colours, fonts) per cell: return an invalid value for the default.
    using TRoleHook = std::function<QVariant(int row, int column, int role)>;
    void SetRoleHook(TRoleHook hook) { m_hook = std::move(hook); }
    // Qt's fetch-more asks the dataset for its next packet when on.
    void SetAutoFetch(bool on) { m_autoFetch = on; }

    // Keeps the view's current row and the dataset's cursor together.
    void AttachView(QAbstractItemView *view);

    // The displayed value of a cell (lookup resolved).
    QVariant CellValue(int row, int column) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // A column's title (the language switch re-titles the columns).
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant &value,
                       int role = Qt::EditRole) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private slots:
    void InvalidateLookups();

private:
    struct TLookupCache
    {
        bool Built = false;
        QHash<QString, QVariant> Values;
    };
    void Reset();
    QVariant LookupValue(int column, const QVariant &key) const;
    static QString DisplayText(const QVariant &v, TFieldType type);

    TClientDataSet *m_ds;
    QList<TModelColumn> m_columns;
    QList<int> m_fieldIndex;
    mutable QHash<int, TLookupCache> m_lookups;
    QSet<TClientDataSet *> m_lookupSources;
    TRoleHook m_hook;
    bool m_autoFetch = false;
    bool m_syncing = false;
    QPointer<QAbstractItemView> m_view;
};

// Records as a tree by key and parent key (groups, departments). A record
// whose parent key is null, zero, its own key or not in the data is a root.
class TDataSetTreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    TDataSetTreeModel(TClientDataSet *dataSet, const QString &keyField, const QString &parentField,
                      const QString &textField, QObject *parent = nullptr);

    TClientDataSet *DataSet() const { return m_ds; }
    QModelIndex IndexOfKey(const QVariant &key) const;
    QVariant KeyOf(const QModelIndex &index) const;
    // Keys of the record and everything below it.
    QVariantList KeysBelow(const QModelIndex &index) const;
    void AttachView(QAbstractItemView *view);
    // Title of the one column (the text field's label when empty).
    void SetTitle(const QString &title) { m_title = title; }

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant &value,
                       int role = Qt::EditRole) override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    struct TNode
    {
        int ViewRow = 0; // row of the dataset's view
        int Parent = -1; // node index
        int Row = 0;     // position among its siblings
        QList<int> Children;
    };
    void Rebuild();
    QModelIndex IndexOfNode(int node) const;

    TClientDataSet *m_ds;
    QString m_keyField, m_parentField, m_textField, m_title;
    std::vector<TNode> m_nodes;
    QList<int> m_roots;
    QHash<QString, int> m_byKey;
    bool m_syncing = false;
    QPointer<QAbstractItemView> m_view;
};
