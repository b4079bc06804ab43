#pragma once
// The client dataset: records fetched from a provider of the application
// server (or built in memory), a cursor, edit states, a change log with the
// original values, nested datasets edited inside their master, clones sharing
// the data with their own cursor, filter and index, and the apply of the
// change log with reconcile handling.

#include "FilterExpr.h"
#include "RemoteTypes.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

class TClientDataSet;
class TDataStore;
struct TChangeLog;

// A failure of a dataset operation (wrong state, missing field, bad value).
class EDataSetError : public std::runtime_error
{
public:
    explicit EDataSetError(const QString &message);
    QString Message() const { return QString::fromUtf8(what()); }
};

// One record. Values are in field order; a nested dataset field holds its
// rows in Nested[field] instead of a value.
struct TRecord : std::enable_shared_from_this<TRecord>
{
    qint64 Id = 0; // unique in the dataset and its nested data; also the bookmark
    QVector<QVariant> Values;
    QVector<QVariant> Original; // values before the first change since the last merge (modified rows)
    std::vector<std::shared_ptr<TDataStore>> Nested;
    TUpdateStatus Status = usUnmodified;
};
using TRecordPtr = std::shared_ptr<TRecord>;

// The records that clones share.
class TDataStore
{
public:
    TFieldDefs Fields;
    std::vector<TRecordPtr> Rows;        // live rows in their natural order
    std::vector<TRecordPtr> DeletedRows; // deleted since the last merge, sent with the next apply
    std::shared_ptr<TChangeLog> Log;     // shared by a dataset and everything nested in it
    QList<QByteArray> Packets;           // received packets that texts of the rows point into
    TDataStore *Parent = nullptr;        // the store of the master record, for nested data
    TRecord *ParentRecord = nullptr;
    QString ParentField;
    quint64 Version = 0;                 // changes whenever rows or values change
    quint64 ValueVersion = 0;            // values changed
    quint64 StructVersion = 0;           // rows removed, inserted before the end or reordered
    std::vector<TClientDataSet *> Views;
    bool DetailsPending = false;         // on-demand nested rows the server has not sent yet

    enum TChange { chValues, chAppend, chStructure };
    void Touch(TChange change = chStructure);
    int IndexOf(const TRecord *rec) const;
};

struct TChangeLogEntry
{
    enum TKind { Insert, Modify, Delete } Kind = Modify;
    std::shared_ptr<TDataStore> Store;
    TRecordPtr Row;
    QVector<QVariant> Before;     // Modify: values before the change
    TUpdateStatus StatusBefore = usUnmodified;
    int Position = -1;            // Delete: where the row stood
};

struct TChangeLog
{
    std::vector<TChangeLogEntry> Entries;
    qint64 NextId = 1;
};

// A field of the current record.
class TField
{
public:
    TField(TClientDataSet *dataSet, int index) : m_dataSet(dataSet), m_index(index) {}

    TClientDataSet *DataSet() const { return m_dataSet; }
    int Index() const { return m_index; }
    const TFieldDef &Def() const;
    QString FieldName() const { return Def().Name; }
    TFieldType DataType() const { return Def().DataType; }
    int Size() const { return Def().Size; }

    bool Required() const { return m_required; }
    void SetRequired(bool on) { m_required = on; }
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool on) { m_readOnly = on; }
    bool Visible() const { return m_visible; }
    void SetVisible(bool on) { m_visible = on; }
    QString DisplayLabel() const { return m_label.isEmpty() ? FieldName() : m_label; }
    void SetDisplayLabel(const QString &label) { m_label = label; }
    QVariant DefaultValue() const { return m_default; }
    void SetDefaultValue(const QVariant &v) { m_default = v; }

    QVariant Value() const;
    QVariant OldValue() const; // the value before the record's first unsaved change
    void SetValue(const QVariant &value);
    void Clear() { SetValue(QVariant()); }
    bool IsNull() const;

    QString AsString() const;
    int AsInteger() const;
    qint64 AsLargeInt() const;
    double AsFloat() const;
    bool AsBoolean() const;
    QDate AsDate() const;
    QDateTime AsDateTime() const;
    QByteArray AsBytes() const;

private:
    friend class TClientDataSet;
    TClientDataSet *m_dataSet;
    int m_index;
    bool m_required = false;
    bool m_readOnly = false;
    bool m_visible = true;
    QString m_label;
    QVariant m_default;
};

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum TLocateOption { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = int;

enum TIndexOption { ixCaseInsensitive = 1, ixDescending = 2 };

using TBookmark = qint64; // 0: none

class TClientDataSet : public QObject
{
    Q_OBJECT
public:
    explicit TClientDataSet(QObject *parent = nullptr);
    ~TClientDataSet() override;

    using TEvent = std::function<void(TClientDataSet &)>;
    using TFilterEvent = std::function<bool(TClientDataSet &)>;
    // Called once for every row the server rejected; corrections (field ->
    // value) are used by raCorrect.
    using TReconcileEvent =
        std::function<TReconcileAction(TClientDataSet &dataSet, const TReconcileError &error, QVariantMap &corrections)>;

    // --- where the data comes from
    IAppServer *RemoteServer() const { return m_server; }
    void SetRemoteServer(IAppServer *server) { m_server = server; }
    QString ProviderName() const { return m_provider; }
    void SetProviderName(const QString &name) { m_provider = name; }
    int PacketRecords() const { return m_packetRecords; }
    void SetPacketRecords(int n) { m_packetRecords = n == 0 ? -1 : n; }
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool on) { m_readOnly = on; }

    // --- parameters
    TParamList &Params() { return m_params; }
    void FetchParams();
    TParam &ParamByName(const QString &name); // throws when missing
    TParam *FindParam(const QString &name);

    // --- opening
    TFieldDefs &FieldDefs() { return m_fieldDefs; }
    void CreateDataSet();      // empty, in memory, from FieldDefs
    void Open();               // first packet from the provider
    void Close();
    bool Active() const { return m_state != dsInactive; }
    void SetActive(bool on) { on ? Open() : Close(); }
    void Refresh();            // fetch again; refused while changes are unsaved
    // Keys of the top-level rows the change log touches (nested changes count
    // for their top-level row); read them before an apply. Empty when a
    // touched row has no key yet.
    QVariantList ChangedKeys() const;
    // Reads again only the rows of these keys: changed rows take the server's
    // values, rows the server no longer gives leave; unsaved rows stay as they are.
    void RefreshRecords(const QVariantList &keys);
    int FetchNextPacket();     // rows added; 0 when all are there
    bool AllFetched() const { return m_allFetched; }
    // Takes a packet of rows (as a provider sends them) as the dataset's data.
    void LoadFromPacket(const TFieldDefs &fields, const QByteArray &rows);
    // A copy of another dataset's fields and current rows, unmodified.
    void CopyDataFrom(TClientDataSet &source);
    void EmptyDataSet();

    // --- fields
    int FieldCount() const { return int(m_fields.size()); }
    TField *Fields(int index) const;
    TField *FindField(const QString &name) const;
    TField *FieldByName(const QString &name) const; // throws when missing
    int FieldIndex(const QString &name) const;
    QVariant FieldValue(const QString &name) const;  // invalid when the field is missing
    const TFieldDefs &Defs() const;

    // --- cursor
    void First();
    void Last();
    void Next();
    void Prior();
    bool MoveBy(int distance);
    bool Eof() const { return m_eof; }
    bool Bof() const { return m_bof; }
    int RecNo() const;                // 1-based position in the view; 0 when none
    void SetRecNo(int recNo);
    int RecordCount() const;          // rows in the view
    bool IsEmpty() const { return RecordCount() == 0; }
    TBookmark Bookmark() const;
    bool BookmarkValid(TBookmark b) const;
    bool GotoBookmark(TBookmark b);

    // --- editing
    TDataSetState State() const { return m_state; }
    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    void CheckBrowseMode(); // posts a pending edit
    bool Modified() const { return m_bufferModified; }
    void AppendRecord(const QVariantList &values);
    TUpdateStatus UpdateStatus() const;

    // --- change log
    int ChangeCount() const;
    bool UndoLastChange(bool followChange);
    void RevertRecord();
    void CancelUpdates();
    void MergeChangeLog();
    // Applies the change log through the provider; returns the number of errors.
    int ApplyUpdates(int maxErrors);

    // --- filter and index
    QString Filter() const { return m_filterText; }
    void SetFilter(const QString &text); // throws on a malformed filter
    bool Filtered() const { return m_filtered; }
    void SetFiltered(bool on);
    bool FilterCaseInsensitive() const { return m_filterCaseInsensitive; }
    void SetFilterCaseInsensitive(bool on);
    void SetOnFilterRecord(TFilterEvent handler);
    QString IndexFieldNames() const { return m_indexFieldNames; }
    void SetIndexFieldNames(const QString &fields);
    void AddIndex(const QString &name, const QString &fields, int options = 0, const QString &descFields = QString());
    QString IndexName() const { return m_indexName; }
    void SetIndexName(const QString &name);
    void Resort() { InvalidateView(); }

    // --- search
    bool Locate(const QString &keyFields, const QVariant &keyValues, TLocateOptions options = 0);
    QVariant Lookup(const QString &keyFields, const QVariant &keyValues, const QString &resultFields);

    // --- clones and nested data
    void CloneCursor(TClientDataSet *source, bool reset, bool keepSettings = false);
    // Shows the rows of the master's current record in its nested field.
    void SetDataSetField(TClientDataSet *master, const QString &fieldName);
    TClientDataSet *Master() const { return m_master; }

    // --- display updates
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return m_disableCount > 0; }

    // --- rows by position, for grids (no cursor movement)
    int ViewCount() const { return RecordCount(); }
    const TRecord *ViewRecord(int row) const;
    QVariant ViewValue(int row, int field) const; // the edit buffer for the record being edited
    int CurrentRow() const;                       // 0-based; -1 when none
    int RowOfRecord(const TRecord *rec) const;

    // --- events
    TEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TEvent BeforeDelete, AfterDelete, OnNewRecord;
    TEvent BeforeScroll, AfterScroll;
    TEvent BeforeRefresh, AfterRefresh;
    TEvent BeforeApplyUpdates, AfterApplyUpdates;
    TReconcileEvent OnReconcileError;

    // Internal: the shared store changed under this view.
    void StoreTouched();

signals:
    void LayoutChanged();          // rows added, removed or reordered; opened or closed
    void RowChanged(int row);      // values of one row changed
    void CurrentChanged(int row);  // the cursor moved
    void StateChanged();
    void FieldChanged(int field);  // a field of the edit buffer changed

private:
    friend class TField;
    struct TIndexDef
    {
        QString Name;
        QStringList Fields;
        int Options = 0;
        QStringList DescFields;
    };

    TDataStore *Store() const;
    std::shared_ptr<TDataStore> StorePtr() const;
    void AttachStore(const std::shared_ptr<TDataStore> &store);
    void DetachStore();
    void SyncWithMaster() const;
    void CheckActive() const;
    void CheckCanModify() const;
    void EnsureView() const;
    void InvalidateView();
    void RebuildView() const;
    bool Accepts(const TRecord *rec) const;
    void SetCurrent(int row, bool fireScroll = true);
    void NotifyStoreChanged(const TRecord *changedRow);
    void FinishOpen();
    void BuildFields();
    void FetchPacket(bool first);
    void StartBuffer(const TRecord *from);
    void DoInsert(bool append);
    QVariant BufferValue(int field) const;
    void SetBufferValue(int field, const QVariant &value);
    QVariant CurrentValue(int field) const;
    QVariant OriginalValue(int field) const;
    bool RecordMatches(const TRecord *rec, const QList<int> &fields, const QVariantList &values, TLocateOptions o) const;
    QList<int> ResolveFields(const QString &names) const;
    void ApplyIndexFields(const QStringList &fields, int options, const QStringList &desc);
    // Reads the on-demand rows of the master record's nested store.
    void FetchDetails(const TRecord &masterRecord, TDataStore &store);
    void PostIfNestedInsert();
    void ReconcileRow(const TReconcileError &error, TRecord *rec, TDataStore *store, TReconcileAction action,
                      const QVariantMap &corrections);
    void EmitLayout();
    void EmitCurrent();

    IAppServer *m_server = nullptr;
    QString m_provider;
    int m_packetRecords = -1;
    bool m_readOnly = false;
    TParamList m_params;
    TFieldDefs m_fieldDefs;
    TFieldDefs m_closedDefs; // definitions of the fields kept over a close (their data went with the store)

    std::shared_ptr<TDataStore> m_store;
    std::vector<std::unique_ptr<TField>> m_fields;
    TDataSetState m_state = dsInactive;
    qint64 m_cursor = 0;
    bool m_allFetched = true;

    // view: the rows of the store this dataset shows, filtered and ordered
    mutable std::vector<TRecord *> m_view;
    mutable quint64 m_seenValues = 0, m_seenStruct = 0;
    mutable size_t m_scanned = 0; // rows of the store the view has looked at
    mutable bool m_viewValid = false;
    mutable const TRecord *m_current = nullptr;
    mutable const TRecord *m_filterRecord = nullptr; // the record a filter handler is looking at
    mutable int m_currentRow = -1;
    bool m_eof = true, m_bof = true;

    // edit buffer
    QVector<QVariant> m_buffer;
    bool m_bufferModified = false;
    int m_insertRow = -1; // where an inserted record shows while being edited
    bool m_appendMode = false;
    const TRecord *m_insertBefore = nullptr;

    // filter and index
    QString m_filterText;
    TFilterExpr m_filter;
    bool m_filtered = false;
    bool m_filterCaseInsensitive = false;
    TFilterEvent m_onFilterRecord;
    QString m_indexFieldNames;
    QString m_indexName;
    QList<TIndexDef> m_indexes;
    QList<int> m_sortFields;
    QList<bool> m_sortDesc;
    bool m_sortCaseInsensitive = false;

    // nested
    TClientDataSet *m_master = nullptr;
    QString m_masterField;
    mutable const TRecord *m_masterRecord = nullptr;
    QList<TClientDataSet *> m_details;

    int m_disableCount = 0;
    bool m_pendingLayout = false;
    bool m_pendingCurrent = false;
};
