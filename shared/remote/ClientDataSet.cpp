/*
 * Implements an in-memory client dataset over shared TDataStore objects. Each store holds rows,
 * deleted rows, field definitions and a change log whose entries name the store they touched, so
 * one log can also cover nested stores. Any number of TClientDataSet views attach to a store, each
 * keeping its own filtered and sorted list of row pointers and a current record; the store bumps
 * version counters and calls back every view, and EnsureView rebuilds lazily by comparing those
 * counters. Edits go through a per-view buffer that Post writes into the store while logging
 * Insert, Modify or Delete entries, which undo, cancel, merge and ApplyUpdates later take out by
 * reverting or accepting them.
 */
#include "ClientDataSet.h"

#include "DataPacket.h"
#include "Localization.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>

namespace {

// An invalid QVariant and a valid QVariant holding null both count as null.
bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// Case-sensitive equality under CompareValues; callers that must tell null from an equal-comparing
// value also compare IsNull.
bool SameValue(const QVariant &a, const QVariant &b)
{
    return CompareValues(a, b, false) == 0;
}

// Dataset rule violations are thrown as EDataSetError; the function never returns.
[[noreturn]] void Fail(const QString &text)
{
    throw EDataSetError(text);
}

// Splits a ';'-separated list, trimming each name and dropping blank ones: " a; ;b " gives ["a",
// "b"].
QStringList SplitFieldNames(const QString &names)
{
    QStringList out;
    for (const QString &part : names.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// Walks the Parent chain from s, so a store counts as within itself; a null s gives false.
bool IsWithin(const TDataStore *s, const TDataStore *ancestor)
{
    for (; s; s = s->Parent)
        if (s == ancestor)
            return true;
    return false;
}

// Removes the first entry holding rec, compared by address; a record not in the list leaves it
// unchanged.
void RemoveRow(std::vector<TRecordPtr> &rows, const TRecord *rec)
{
    auto it = std::find_if(rows.begin(), rows.end(), [rec](const TRecordPtr &p) { return p.get() == rec; });
    if (it != rows.end())
        rows.erase(it);
}

// Notifies every dataset that shows the store.
void Changed(TDataStore &store, TDataStore::TChange change = TDataStore::chStructure)
{
    // Touch bumps the version counters that views compare in EnsureView, then notifies them.
    store.Touch(change);
}

// Undoes one entry of the log.
void Revert(const TChangeLogEntry &e)
{
    // An insert is undone by dropping the row, a Modify by restoring the saved values and status,
    // and a Delete by moving the row from DeletedRows back to its old store index.
    TDataStore &store = *e.Store;
    TRecord &rec = *e.Row;
    switch (e.Kind) {
    case TChangeLogEntry::Insert:
        RemoveRow(store.Rows, &rec);
        break;
    case TChangeLogEntry::Modify:
        // A row whose status returns to unmodified no longer needs Original, since OriginalValue
        // and the delta fall back to Values when it is empty.
        rec.Values = e.Before;
        rec.Status = e.StatusBefore;
        if (rec.Status == usUnmodified)
            rec.Original.clear();
        Changed(store, TDataStore::chValues);
        // Only values changed here, so the structure notice at the end, meant for inserts and
        // deletes, is skipped.
        return;
    case TChangeLogEntry::Delete: {
        RemoveRow(store.DeletedRows, &rec);
        rec.Status = e.StatusBefore;
        // The old index is clamped to the current row count in case rows before it were removed
        // since: deleted at position 5 with 3 rows left, it goes back at index 3, the end.
        const size_t pos = size_t(std::clamp(e.Position, 0, int(store.Rows.size())));
        store.Rows.insert(store.Rows.begin() + qsizetype(pos), e.Row);
        break;
    }
    }
    Changed(store);
}

// Marks a row as saved: what it holds now is what the server holds.
void Accept(const TChangeLogEntry &e)
{
    // A saved delete leaves DeletedRows for good; any other row becomes unmodified. Either way
    // Original is dropped, so the next edit takes a fresh snapshot.
    TRecord &rec = *e.Row;
    if (rec.Status == usDeleted)
        RemoveRow(e.Store->DeletedRows, &rec);
    else
        rec.Status = usUnmodified;
    rec.Original.clear();
}

// Drops the entries selected by pred; undo reverts them, otherwise they are accepted.
template <class Pred>
void TakeEntries(TChangeLog &log, Pred pred, bool undo)
{
    // Entries are copied out of the log, so the taken ones stay alive while they are reverted even
    // though the log no longer holds them.
    std::vector<TChangeLogEntry> taken, kept;
    for (auto &e : log.Entries)
        (pred(e) ? taken : kept).push_back(e);
    log.Entries = std::move(kept);
    if (undo) {
        // Newest first, so each entry meets its row as it was right after that change: for a
        // Modify followed by a Delete of one row, the delete is undone before the values are
        // restored.
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            Revert(*it);
    } else {
        // Each store is notified once, after all its entries are accepted, rather than once per
        // entry.
        std::vector<TDataStore *> stores;
        for (const auto &e : taken) {
            Accept(e);
            if (std::find(stores.begin(), stores.end(), e.Store.get()) == stores.end())
                stores.push_back(e.Store.get());
        }
        for (TDataStore *s : stores)
            Changed(*s, TDataStore::chValues);
    }
}

QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

EDataSetError::EDataSetError(const QString &message) : std::runtime_error(message.toStdString())
{
}

void TDataStore::Touch(TChange change)
{
    // Version counts every change; ValueVersion and StructVersion count only their own kind, so
    // any other kind, such as chAppend, moves Version alone.
    ++Version;
    if (change == chValues)
        ++ValueVersion;
    else if (change == chStructure)
        ++StructVersion;
    const auto views = Views; // a view may detach while being told
    for (TClientDataSet *v : views)
        v->StoreTouched();
}

// Position in Rows by address, -1 when the record is not there, for example a deleted one.
int TDataStore::IndexOf(const TRecord *rec) const
{
    for (size_t i = 0; i < Rows.size(); ++i)
        if (Rows[i].get() == rec)
            return int(i);
    return -1;
}

// ---------------------------------------------------------------- TField

const TFieldDef &TField::Def() const
{
    // Reads the dataset's current definitions by index, so after the field list changes
    // BuildFields must renumber the fields first.
    return m_dataSet->Defs()[m_index];
}

QVariant TField::Value() const
{
    // Goes through CurrentValue, so depending on the dataset's state the filter record, the edit
    // buffer or the current row answers.
    return m_dataSet->CurrentValue(m_index);
}

QVariant TField::OldValue() const
{
    return m_dataSet->OriginalValue(m_index);
}

void TField::SetValue(const QVariant &value)
{
    // Validation and conversion happen in SetBufferValue, which fails outside edit or insert
    // state.
    m_dataSet->SetBufferValue(m_index, value);
}

bool TField::IsNull() const
{
    return ::IsNull(Value());
}

QString TField::AsString() const
{
    // Null gives an empty string; dates use day.month.year and booleans the literal True or False,
    // whatever the locale.
    const QVariant v = Value();
    if (::IsNull(v))
        return QString();
    switch (DataType()) {
    case ftDate:
        return v.toDate().toString(QStringLiteral("dd.MM.yyyy"));
    case ftDateTime:
    case ftTimeStamp:
        return v.toDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    case ftTime:
        return v.toTime().toString(QStringLiteral("HH:mm:ss"));
    case ftBoolean:
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
        return v.toString();
    }
}

int TField::AsInteger() const
{
    const QVariant v = Value();
    if (::IsNull(v))
        return 0;
    bool ok = false;
    // A double is rounded (2.5 gives 3) and never fails; any other type must convert to a 64-bit
    // integer and then fit in int, so 3000000000 fails with the range message.
    const qint64 n = v.typeId() == QMetaType::Double ? qRound64(v.toDouble()) : v.toLongLong(&ok);
    if (v.typeId() != QMetaType::Double && !ok)
        Fail(Tr("'%1' is not a valid integer value").arg(v.toString()));
    if (n < INT_MIN || n > INT_MAX)
        Fail(Tr("%1 is not a valid integer value for field '%2'").arg(n).arg(FieldName()));
    return int(n);
}

qint64 TField::AsLargeInt() const
{
    const QVariant v = Value();
    if (::IsNull(v))
        return 0;
    // Unlike AsInteger there is no int range check; only the conversion itself can fail.
    if (v.typeId() == QMetaType::Double)
        return qRound64(v.toDouble());
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!ok)
        Fail(Tr("'%1' is not a valid integer value").arg(v.toString()));
    return n;
}

double TField::AsFloat() const
{
    const QVariant v = Value();
    return ::IsNull(v) ? 0.0 : v.toDouble();
}

bool TField::AsBoolean() const
{
    const QVariant v = Value();
    return !::IsNull(v) && v.toBool();
}

QDate TField::AsDate() const
{
    const QVariant v = Value();
    if (::IsNull(v))
        return QDate();
    return v.typeId() == QMetaType::QDateTime ? v.toDateTime().date() : v.toDate();
}

QDateTime TField::AsDateTime() const
{
    const QVariant v = Value();
    if (::IsNull(v))
        return QDateTime();
    // A date alone becomes midnight of that day; a time alone is placed on 30 December 1899, the
    // zero day of the OLE date convention, so 14:05 becomes 1899-12-30 14:05.
    if (v.typeId() == QMetaType::QDate)
        return QDateTime(v.toDate(), QTime(0, 0));
    if (v.typeId() == QMetaType::QTime)
        return QDateTime(QDate(1899, 12, 30), v.toTime());
    return v.toDateTime();
}

QByteArray TField::AsBytes() const
{
    const QVariant v = Value();
    return ::IsNull(v) ? QByteArray() : v.toByteArray();
}

// ---------------------------------------------------------------- set-up

TClientDataSet::TClientDataSet(QObject *parent) : QObject(parent)
{
}

TClientDataSet::~TClientDataSet()
{
    // Unlinks in both directions so neither side keeps a dangling pointer: the master forgets this
    // detail, and each detail loses its master without being closed.
    if (m_master)
        m_master->m_details.removeAll(this);
    for (TClientDataSet *d : std::as_const(m_details))
        d->m_master = nullptr;
    DetachStore();
}

TDataStore *TClientDataSet::Store() const
{
    // A detail first follows its master's current record, so the store returned can differ between
    // calls.
    SyncWithMaster();
    return m_store.get();
}

std::shared_ptr<TDataStore> TClientDataSet::StorePtr() const
{
    SyncWithMaster();
    return m_store;
}

void TClientDataSet::AttachStore(const std::shared_ptr<TDataStore> &store)
{
    // Attaching the same store again keeps the view and the current record.
    if (store == m_store)
        return;
    DetachStore();
    m_store = store;
    // Registration in Views makes the store's Touch call StoreTouched on this dataset.
    if (m_store)
        m_store->Views.push_back(this);
    // The current record belonged to the old store, so it is forgotten and the view is rebuilt on
    // next use.
    m_viewValid = false;
    m_current = nullptr;
    m_currentRow = -1;
}

void TClientDataSet::DetachStore()
{
    if (m_store) {
        m_closedDefs = m_store->Fields; // the fields outlive the data
        auto &v = m_store->Views;
        // Erase-remove drops every registration of this dataset from the store.
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    m_store.reset();
    m_viewValid = false;
    m_view.clear();
    m_current = nullptr;
    m_currentRow = -1;
}

// Runs before most reads, through Store and EnsureView, and first brings the master's view up to
// date. While the master inserts, its current record counts as none, so the detail shows no rows
// until the insert is posted.
void TClientDataSet::SyncWithMaster() const
{
    if (!m_master || m_state == dsInactive)
        return;
    m_master->EnsureView();
    const TRecord *rec = m_master->m_state == dsInsert ? nullptr : m_master->m_current;
    // The same master record with a store already attached, or no record and no store, needs
    // nothing; no record but a store still attached falls through and detaches it.
    if (rec == m_masterRecord && (rec || !m_store))
        return;
    // The function is const for its callers but must switch stores, hence the cast.
    auto *self = const_cast<TClientDataSet *>(this);
    self->m_masterRecord = rec;
    std::shared_ptr<TDataStore> child;
    if (rec) {
        // The nested store sits in Nested at the index of the master field; a record with fewer
        // entries gives no store.
        const int fi = m_master->FieldIndex(m_masterField);
        if (fi >= 0 && size_t(fi) < rec->Nested.size())
            child = rec->Nested[size_t(fi)];
        // Rows the server has not delivered yet are fetched the first time the record is shown.
        if (child && child->DetailsPending)
            self->FetchDetails(*rec, *child);
    }
    self->AttachStore(child);
    // Starts on the first visible row, or with bof and eof both set when the view is empty.
    self->m_eof = self->m_bof = true;
    self->RebuildView();
    if (!m_view.empty()) {
        self->m_current = m_view.front();
        self->m_currentRow = 0;
        self->m_eof = self->m_bof = false;
    }
}

void TClientDataSet::FetchDetails(const TRecord &masterRecord, TDataStore &store)
{
    // Only a provider's own rows can be asked for by their key.
    const TClientDataSet *master = m_master;
    // Asks only when the master is itself top-level and has a server and a provider; any other
    // detail just shows its store as it is.
    if (!master || master->m_master || !master->m_server || master->m_provider.isEmpty())
        return;
    int keyIdx = -1;
    // The first key field of the master supplies the key sent with the request; a master without a
    // key field cannot ask.
    for (int i = 0; i < master->Defs().size() && keyIdx < 0; ++i)
        if (master->Defs()[i].InKey)
            keyIdx = i;
    if (keyIdx < 0 || keyIdx >= masterRecord.Values.size())
        return;
    TRecordsRequest req;
    req.Provider = master->m_provider;
    req.Params = master->m_params;
    req.NestedField = m_masterField;
    // The stored key goes out in its outward form, as CurrentValue would give it.
    req.MasterKey = OutwardValue(masterRecord.Values[keyIdx]);
    try {
        const TRecordsReply reply = master->m_server->GetRecords(req);
        QString error;
        // Names and types of the reply's fields must match the store's definitions position by
        // position before the rows are decoded into it.
        bool same = reply.Fields.size() == store.Fields.size();
        for (qsizetype i = 0; same && i < reply.Fields.size(); ++i)
            same = reply.Fields[i].Name == store.Fields[i].Name && reply.Fields[i].DataType == store.Fields[i].DataType;
        if (!same || !DecodeRows(reply.Rows, store, &error))
            throw ERemoteError(reBadRequest, error.isEmpty() ? Tr("The rows of %1 do not match its fields").arg(m_masterField) : error);
        store.DetailsPending = false;
    } catch (const ERemoteError &e) {
        // Shown empty and asked for again next time; a lost connection is
        // reported by the connection itself.
        qWarning("%s: the rows of %s could not be read: %s", qPrintable(master->m_provider), qPrintable(m_masterField),
                 qPrintable(e.Message()));
    }
}

void TClientDataSet::StoreTouched()
{
    // A closed dataset ignores store changes; an open one only tells its controls, because the
    // view is rebuilt lazily.
    if (m_state == dsInactive)
        return;
    EmitLayout();
}

void TClientDataSet::CheckActive() const
{
    if (m_state == dsInactive)
        Fail(Tr("Cannot perform this operation on a closed dataset"));
}

void TClientDataSet::CheckCanModify() const
{
    CheckActive();
    if (m_readOnly)
        Fail(Tr("Cannot modify a read-only dataset"));
}

const TFieldDefs &TClientDataSet::Defs() const
{
    // Sources in order: the attached store, definitions set by hand, then those kept from the last
    // store if they still cover every field object, else an empty list. The static empty list
    // keeps the returned reference valid.
    static const TFieldDefs none;
    if (m_store)
        return m_store->Fields;
    if (!m_fieldDefs.isEmpty())
        return m_fieldDefs;
    return m_closedDefs.size() >= qsizetype(m_fields.size()) ? m_closedDefs : none;
}

void TClientDataSet::BuildFields()
{
    // Old fields are matched by case-insensitive name and equal data type: a field renamed only in
    // case keeps its object, one whose type changed gets a new object with settings from its
    // definition. Unmatched old fields are dropped when m_fields is replaced.
    const TFieldDefs &defs = m_store ? m_store->Fields : m_fieldDefs;
    std::vector<std::unique_ptr<TField>> fields;
    for (int i = 0; i < defs.size(); ++i) {
        std::unique_ptr<TField> f;
        // A field that stays keeps its object (windows hold it) and its settings.
        for (auto &old : m_fields)
            if (old && old->Def().Name.compare(defs[i].Name, Qt::CaseInsensitive) == 0 &&
                old->Def().DataType == defs[i].DataType) {
                f = std::move(old);
                break;
            }
        if (!f) {
            f = std::make_unique<TField>(this, i);
            f->m_required = defs[i].Required;
            f->m_readOnly = defs[i].ReadOnly;
            f->m_label = defs[i].DisplayLabel;
        }
        // Renumbered every time, because a kept field may have moved, for example from position 3
        // to 1 when two fields before it vanished.
        f->m_index = i;
        fields.push_back(std::move(f));
    }
    m_fields = std::move(fields);
}

TField *TClientDataSet::Fields(int index) const
{
    // Throws for a bad index, where FindField returns null for an unknown name.
    if (index < 0 || size_t(index) >= m_fields.size())
        Fail(Tr("Field index out of range"));
    return m_fields[size_t(index)].get();
}

int TClientDataSet::FieldIndex(const QString &name) const
{
    // Case-insensitive; when two fields differ only in case, the first one wins.
    for (size_t i = 0; i < m_fields.size(); ++i)
        if (m_fields[i]->FieldName().compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

TField *TClientDataSet::FindField(const QString &name) const
{
    const int i = FieldIndex(name);
    return i < 0 ? nullptr : m_fields[size_t(i)].get();
}

TField *TClientDataSet::FieldByName(const QString &name) const
{
    TField *f = FindField(name);
    if (!f)
        Fail(Tr("Field '%1' not found").arg(name));
    return f;
}

QVariant TClientDataSet::FieldValue(const QString &name) const
{
    // An unknown name gives an invalid QVariant rather than an error.
    const int i = FieldIndex(name);
    return i < 0 ? QVariant() : CurrentValue(i);
}

// ---------------------------------------------------------------- parameters

void TClientDataSet::FetchParams()
{
    if (!m_server)
        Fail(Tr("Missing remote server"));
    if (m_provider.isEmpty())
        Fail(Tr("Missing provider name"));
    // The server's list replaces the local one: parameters it no longer lists are dropped, and new
    // ones come with the values the server gave.
    TParamList fetched = m_server->GetParams(m_provider);
    // Values already set by name survive the fetch.
    for (TParam &p : fetched)
        if (TParam *old = FindParam(p.Name); old && old->Value.isValid())
            p.Value = old->Value;
    m_params = fetched;
}

TParam *TClientDataSet::FindParam(const QString &name)
{
    for (TParam &p : m_params)
        if (p.Name.compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

TParam &TClientDataSet::ParamByName(const QString &name)
{
    TParam *p = FindParam(name);
    if (!p)
        Fail(Tr("Parameter '%1' not found").arg(name));
    return *p;
}

// ---------------------------------------------------------------- opening

void TClientDataSet::FinishOpen()
{
    // Fields are built before the view. The first row becomes current; bof is always set and eof
    // only for an empty view.
    BuildFields();
    m_state = dsBrowse;
    m_viewValid = false;
    RebuildView();
    m_bof = true;
    m_eof = m_view.empty();
    m_current = m_view.empty() ? nullptr : m_view.front();
    m_currentRow = m_view.empty() ? -1 : 0;
    EmitLayout();
    EmitCurrent();
    emit StateChanged();
}

void TClientDataSet::CreateDataSet()
{
    // Needs definitions set by hand; an open dataset is closed first, dropping its store and log
    // from this view.
    if (m_fieldDefs.isEmpty())
        Fail(Tr("Missing data provider or data packet"));
    if (Active())
        Close();
    auto store = std::make_shared<TDataStore>();
    store->Fields = m_fieldDefs;
    store->Log = std::make_shared<TChangeLog>();
    AttachStore(store);
    // A local store has no server cursor, so there is nothing more to fetch.
    m_allFetched = true;
    m_cursor = 0;
    FinishOpen();
}

void TClientDataSet::FetchPacket(bool first)
{
    TRecordsRequest req;
    req.Provider = m_provider;
    req.Params = m_params;
    req.PacketRecords = m_packetRecords;
    // The first packet starts a new cursor at 0; each later one continues with the cursor the
    // previous reply returned.
    req.Cursor = first ? 0 : m_cursor;
    const TRecordsReply reply = m_server->GetRecords(req);
    if (first) {
        auto store = std::make_shared<TDataStore>();
        store->Fields = reply.Fields;
        store->Log = std::make_shared<TChangeLog>();
        QString error;
        if (!DecodeRows(reply.Rows, *store, &error)) {
            // On undecodable rows a cursor the reply left open is closed before the error is
            // thrown, and nothing has been attached yet.
            if (reply.More && reply.Cursor)
                m_server->CloseCursor(reply.Cursor);
            throw ERemoteError(reBadRequest, error);
        }
        AttachStore(store);
    } else {
        QString error;
        if (!DecodeRows(reply.Rows, *m_store, &error))
            throw ERemoteError(reBadRequest, error);
    }
    // A reply with no more rows also forgets the cursor, leaving FetchNextPacket and Close nothing
    // to do.
    m_allFetched = !reply.More;
    m_cursor = reply.More ? reply.Cursor : 0;
}

void TClientDataSet::Open()
{
    if (Active())
        return;
    if (BeforeOpen)
        BeforeOpen(*this);
    // The state is set to browse only so that SyncWithMaster, which does nothing while inactive,
    // attaches the master record's store; it is reset to inactive right after so that FinishOpen
    // sets up as for any fresh open.
    if (m_master) {
        if (!m_master->Active())
            Fail(Tr("Cannot open a nested dataset while its master is closed"));
        m_state = dsBrowse;
        m_masterRecord = nullptr;
        {
            const int fi = m_master->FieldIndex(m_masterField);
            // The master field must exist and be of nested-dataset type; its Children become the
            // detail's definitions even when no master record supplies a store.
            if (fi < 0 || m_master->Defs()[fi].DataType != ftDataSet) {
                m_state = dsInactive;
                Fail(Tr("Field '%1' is not a nested dataset field").arg(m_masterField));
            }
            m_fieldDefs = m_master->Defs()[fi].Children;
        }
        m_store.reset();
        SyncWithMaster();
        BuildFields();
        m_state = dsInactive;
        FinishOpen();
    } else if (m_server && !m_provider.isEmpty()) {
        FetchPacket(true);
        FinishOpen();
    } else if (!m_fieldDefs.isEmpty()) {
        CreateDataSet();
        return;
    } else {
        Fail(Tr("Missing data provider or data packet"));
    }
    if (AfterOpen)
        AfterOpen(*this);
}

void TClientDataSet::Close()
{
    if (!Active())
        return;
    if (BeforeClose)
        BeforeClose(*this);
    // Details close before this dataset drops its store, which their master record pointers point
    // into.
    for (TClientDataSet *d : std::as_const(m_details))
        d->Close();
    // Pending edits are discarded without Post and without the cancel handlers.
    if (m_state == dsEdit || m_state == dsInsert) {
        m_buffer.clear();
        m_bufferModified = false;
    }
    // The server cursor of a partly fetched result is closed; any error from the server is
    // swallowed, so Close always completes.
    if (m_cursor && m_server) {
        try {
            m_server->CloseCursor(m_cursor);
        } catch (...) {
            // The server may be gone; a cursor left open there ends with the session.
        }
    }
    m_cursor = 0;
    m_allFetched = true;
    DetachStore();
    m_masterRecord = nullptr;
    m_state = dsInactive;
    m_eof = m_bof = true;
    // Controls are notified after the store is gone, so they can clear.
    EmitLayout();
    emit StateChanged();
    if (AfterClose)
        AfterClose(*this);
}

void TClientDataSet::Refresh()
{
    CheckActive();
    CheckBrowseMode();
    // Nested datasets and those without a server or provider have nothing to fetch, so a refresh
    // only repaints.
    if (m_master || !m_server || m_provider.isEmpty()) {
        EmitLayout();
        return;
    }
    // Unapplied changes would be lost with the old store, so Refresh refuses instead.
    if (ChangeCount() > 0)
        Fail(Tr("Must apply updates before refreshing data"));
    if (BeforeRefresh)
        BeforeRefresh(*this);
    // Come back to the same record by its key, else to the same position.
    QList<int> keys;
    // Key values and the row are read from the current record before the new store replaces it.
    for (int i = 0; i < Defs().size(); ++i)
        if (Defs()[i].InKey)
            keys << i;
    QVariantList keyValues;
    for (int k : keys)
        keyValues << CurrentValue(k);
    const int oldRow = CurrentRow();
    if (m_cursor) {
        try {
            m_server->CloseCursor(m_cursor);
        } catch (...) {
        }
        m_cursor = 0;
    }
    // Details must pick their nested store again from the new master records.
    for (TClientDataSet *d : std::as_const(m_details))
        d->m_masterRecord = nullptr;
    FetchPacket(true);
    BuildFields();
    m_viewValid = false;
    RebuildView();
    int row = -1;
    if (!keys.isEmpty() && m_current == nullptr && oldRow >= 0) {
        for (size_t i = 0; i < m_view.size() && row < 0; ++i)
            if (RecordMatches(m_view[i], keys, keyValues, 0))
                row = int(i);
    }
    // Without a key match the old position is kept, clipped to the new row count: old row 7 with 5
    // rows gives row 4.
    if (row < 0)
        row = std::min(oldRow, int(m_view.size()) - 1);
    m_current = nullptr;
    // Clearing m_current makes SetCurrent treat the move as real; max keeps the row at 0 or above
    // when there are rows, as when oldRow was -1.
    SetCurrent(std::max(row, m_view.empty() ? -1 : 0), false);
    EmitLayout();
    if (AfterRefresh)
        AfterRefresh(*this);
}

namespace {

// The first key field or -1; refreshing by records uses only this one field as the key.
int FirstKeyIndex(const TFieldDefs &defs)
{
    for (int i = 0; i < defs.size(); ++i)
        if (defs[i].InKey)
            return i;
    return -1;
}

// Keys are compared as the text of their outward value, so 5 and "5" meet in the sets and hash
// below.
QString KeyText(const QVariant &value)
{
    return OutwardValue(value).toString();
}

// The top-level record a change belongs to (nested changes ride in it), and its store.
std::pair<const TRecord *, const TDataStore *> TopRecord(const TChangeLogEntry &e)
{
    // Climbs from a nested store to its top-level ancestor, taking each level's ParentRecord, so a
    // change several levels deep maps to the top-level row that contains it.
    const TDataStore *s = e.Store.get();
    const TRecord *rec = e.Row.get();
    while (s && s->Parent) {
        rec = s->ParentRecord;
        s = s->Parent;
    }
    return {rec, s};
}

} // namespace

QVariantList TClientDataSet::ChangedKeys() const
{
    QVariantList keys;
    // Only an open top-level dataset with a log reports keys; details and closed datasets give an
    // empty list.
    if (!m_store || m_master || !m_store->Log)
        return keys;
    const int k = FirstKeyIndex(m_store->Fields);
    if (k < 0)
        return keys;
    QSet<const TRecord *> seen;
    for (const TChangeLogEntry &e : m_store->Log->Entries) {
        const auto [rec, s] = TopRecord(e);
        // Each top-level record of this store appears once, in the order of its first log entry;
        // deleted records still carry their values and count too.
        if (s != m_store.get() || !rec || seen.contains(rec) || k >= rec->Values.size())
            continue;
        seen.insert(rec);
        const QVariant v = OutwardValue(rec->Values[k]);
        if (!v.isValid() || v.isNull())
            return {}; // the server gives its key: only a whole refresh finds the row
        keys << v;
    }
    return keys;
}

void TClientDataSet::RefreshRecords(const QVariantList &keys)
{
    CheckActive();
    CheckBrowseMode();
    // Nothing to ask for, or nobody to ask: only a repaint.
    if (m_master || !m_server || m_provider.isEmpty() || keys.isEmpty()) {
        EmitLayout();
        return;
    }
    const int k = FirstKeyIndex(m_store->Fields);
    // Without a key field, or with more keys than one request may carry, a full Refresh is done
    // instead, and only when no changes are pending; otherwise nothing happens.
    if (k < 0 || keys.size() > kMaxKeysPerRequest) {
        if (ChangeCount() == 0)
            Refresh();
        return;
    }
    TRecordsRequest req;
    req.Provider = m_provider;
    req.Params = m_params;
    req.Keys = keys;
    const TRecordsReply reply = m_server->GetRecords(req);
    // The fresh store takes the field list and log of the current one and only holds the decoded
    // rows until they are merged below.
    auto fresh = std::make_shared<TDataStore>();
    fresh->Fields = m_store->Fields;
    fresh->Log = m_store->Log;
    QString error;
    // Only the field count of the reply is compared before its rows are decoded.
    if (reply.Fields.size() != m_store->Fields.size() || !DecodeRows(reply.Rows, *fresh, &error))
        throw ERemoteError(reBadRequest, error.isEmpty() ? Tr("The rows of %1 do not match its fields").arg(m_provider) : error);

    QSet<QString> wanted;
    for (const QVariant &key : keys)
        wanted.insert(KeyText(key));
    // Rows with unsaved changes are the operator's: never overwritten.
    QSet<const TRecord *> unsaved;
    for (const TChangeLogEntry &e : m_store->Log->Entries)
        unsaved.insert(TopRecord(e).first);
    QHash<QString, TRecord *> local;
    for (const TRecordPtr &rec : m_store->Rows) {
        const QString key = KeyText(rec->Values.value(k));
        if (wanted.contains(key))
            local.insert(key, rec.get());
    }
    // The packets the fresh rows were decoded from are kept with the store's own.
    m_store->Packets.append(fresh->Packets);
    QSet<QString> given;
    for (TRecordPtr &row : fresh->Rows) {
        const QString key = KeyText(row->Values.value(k));
        given.insert(key);
        TRecord *rec = local.value(key);
        // A row with unsaved changes keeps its local version, and the server's copy of it is
        // dropped.
        if (rec && unsaved.contains(rec))
            continue;
        // A key the store did not hold is appended as a new row. A known row has its values,
        // status and nested stores replaced in place, so its address and Id, which views and
        // bookmarks use, stay the same.
        if (!rec) {
            m_store->Rows.push_back(row);
            rec = row.get();
        } else {
            rec->Values = row->Values;
            rec->Original.clear();
            rec->Status = usUnmodified;
            rec->Nested = std::move(row->Nested);
        }
        // New or moved nested stores are re-parented to this store and record, so TopRecord and
        // IsWithin walk to the right row.
        for (auto &child : rec->Nested)
            if (child) {
                child->Parent = m_store.get();
                child->ParentRecord = rec;
            }
    }
    // A requested key the server did not return means the row is gone there, so it is removed here
    // unless it has unsaved changes: with keys 1, 2 and 3 asked and only 1 and 3 given, row 2 is
    // dropped.
    std::erase_if(m_store->Rows, [&](const TRecordPtr &rec) {
        const QString key = KeyText(rec->Values.value(k));
        return wanted.contains(key) && !given.contains(key) && !unsaved.contains(rec.get());
    });
    for (TClientDataSet *d : std::as_const(m_details))
        d->m_masterRecord = nullptr;
    m_store->Touch(TDataStore::chStructure);
    m_viewValid = false;
    RebuildView();
    // The same position is kept, clipped by SetCurrent to the new row count.
    SetCurrent(m_currentRow, false);
    EmitLayout();
}

int TClientDataSet::FetchNextPacket()
{
    CheckActive();
    if (m_allFetched || !m_server || m_master)
        return 0;
    // Returns the number of rows the packet added; 0 when all rows are fetched, for a detail and
    // without a server.
    const size_t before = m_store->Rows.size();
    FetchPacket(false);
    return int(m_store->Rows.size() - before);
}

void TClientDataSet::LoadFromPacket(const TFieldDefs &fields, const QByteArray &rows)
{
    if (Active())
        Close();
    auto store = std::make_shared<TDataStore>();
    store->Fields = fields;
    store->Log = std::make_shared<TChangeLog>();
    QString error;
    // A packet that does not decode fails before anything is attached, after the old data has
    // already been closed.
    if (!DecodeRows(rows, *store, &error))
        Fail(error);
    AttachStore(store);
    m_allFetched = true;
    FinishOpen();
}

void TClientDataSet::CopyDataFrom(TClientDataSet &source)
{
    source.CheckActive();
    // Only the source's rows and definitions are copied, through an encode and decode round trip;
    // the copy starts with an empty change log of its own.
    const QByteArray rows = EncodeRows(*source.Store());
    const TFieldDefs defs = source.Defs();
    LoadFromPacket(defs, rows);
}

void TClientDataSet::EmptyDataSet()
{
    CheckActive();
    // An edit in progress is discarded, not posted.
    Cancel();
    TDataStore *s = Store();
    if (!s)
        return;
    // Every row goes, and with it every change the log held for this data.
    TChangeLog &log = *s->Log;
    // Log entries of this store and of stores nested under it go; entries of other stores sharing
    // the log stay.
    log.Entries.erase(std::remove_if(log.Entries.begin(), log.Entries.end(),
                                     [s](const TChangeLogEntry &e) { return IsWithin(e.Store.get(), s); }),
                      log.Entries.end());
    s->Rows.clear();
    s->DeletedRows.clear();
    Changed(*s);
    // The rebuild has already cleared the current record, so SetCurrent sees no move, yet
    // fireScroll still raises CurrentChanged and AfterScroll.
    SetCurrent(-1, true);
}

// ---------------------------------------------------------------- view

void TClientDataSet::InvalidateView()
{
    // Forces a full rebuild on the next access and tells the controls now.
    m_viewValid = false;
    EmitLayout();
}

bool TClientDataSet::Accepts(const TRecord *rec) const
{
    // With filtering off every row is accepted, whatever filter text or handler is set.
    if (!m_filtered)
        return true;
    // The expression reads each field by index in its outward form; the handler is asked only for
    // rows the expression lets through.
    if (!m_filter.IsEmpty() &&
        !m_filter.Matches([rec](int i) { return OutwardValue(rec->Values.value(i)); }, m_filterCaseInsensitive))
        return false;
    if (m_onFilterRecord) {
        // The handler reads the record through the dataset's fields.
        const TRecord *saved = m_filterRecord;
        m_filterRecord = rec;
        bool ok = true;
        try {
            ok = m_onFilterRecord(*const_cast<TClientDataSet *>(this));
        } catch (...) {
            m_filterRecord = saved;
            throw;
        }
        m_filterRecord = saved;
        return ok;
    }
    return true;
}

void TClientDataSet::RebuildView() const
{
    TDataStore *s = m_store.get();
    // The current record and row are saved before the view is cleared, to find the record again
    // afterwards.
    const TRecord *current = m_current;
    const int oldRow = m_currentRow;
    m_view.clear();
    m_scanned = 0;
    if (!s) {
        m_viewValid = true;
        m_current = nullptr;
        m_currentRow = -1;
        return;
    }
    m_view.reserve(s->Rows.size());
    for (const TRecordPtr &r : s->Rows)
        if (Accepts(r.get()))
            m_view.push_back(r.get());
    // m_scanned counts the store rows already considered, so EnsureView can extend an unsorted
    // view with appended rows alone.
    m_scanned = s->Rows.size();
    if (!m_sortFields.isEmpty()) {
        const QList<int> fields = m_sortFields;
        const QList<bool> desc = m_sortDesc;
        const bool ci = m_sortCaseInsensitive;
        // Stands in for a field index beyond a record's values; static, so the returned reference
        // stays valid.
        static const QVariant none;
        // By reference: a copy of each value per comparison was most of a sort's cost.
        auto at = [](const TRecord *r, int f) -> const QVariant & { return f >= 0 && f < r->Values.size() ? r->Values[f] : none; };
        // stable_sort keeps store order among rows with equal keys. Fields compare in turn, each
        // reversed when descending: sorted by A descending then B, rows with equal A stay ordered
        // by B ascending.
        std::stable_sort(m_view.begin(), m_view.end(), [&](const TRecord *a, const TRecord *b) {
            for (int k = 0; k < fields.size(); ++k) {
                int c = CompareValues(at(a, fields[k]), at(b, fields[k]), ci);
                if (desc.value(k))
                    c = -c;
                if (c)
                    return c < 0;
            }
            return false;
        });
    }
    // The versions seen let EnsureView skip rebuilds until the store changes again.
    m_seenValues = s->ValueVersion;
    m_seenStruct = s->StructVersion;
    m_viewValid = true;
    // Keep the current record; when it left the view, stay at the same place.
    if (current) {
        auto it = std::find(m_view.begin(), m_view.end(), current);
        if (it != m_view.end()) {
            m_currentRow = int(it - m_view.begin());
            return;
        }
    }
    if (m_view.empty()) {
        m_current = nullptr;
        m_currentRow = -1;
    } else {
        // The old row is clipped into the new view: row 9 with 4 rows left becomes row 3, and the
        // record there becomes current.
        m_currentRow = std::clamp(oldRow, 0, int(m_view.size()) - 1);
        m_current = m_view[size_t(m_currentRow)];
    }
}

void TClientDataSet::EnsureView() const
{
    SyncWithMaster();
    TDataStore *s = m_store.get();
    // An invalidated view always rebuilds, and with no store the rebuild just clears it.
    if (!m_viewValid || !s) {
        RebuildView();
        return;
    }
    const bool ordered = !m_sortFields.isEmpty();
    // Only what changed is redone: value edits of a plain view and rows added
    // at the end (packets, appends) cost nothing per existing row.
    if (s->StructVersion != m_seenStruct || (s->ValueVersion != m_seenValues && (m_filtered || ordered)) ||
        (ordered && m_scanned != s->Rows.size())) {
        // A structure change, a value change that a filter or sort may react to, or new rows under
        // a sort rebuild everything.
        RebuildView();
        return;
    }
    // A plain view only takes in rows added at the store's end since the last scan, filtering each
    // one.
    m_seenValues = s->ValueVersion;
    for (; m_scanned < s->Rows.size(); ++m_scanned)
        if (Accepts(s->Rows[m_scanned].get()))
            m_view.push_back(s->Rows[m_scanned].get());
    // When the current record was cleared but a row number is still held, the record at that row,
    // clipped to the end, becomes current.
    if (!m_current && !m_view.empty() && m_currentRow >= 0) {
        m_currentRow = std::min(m_currentRow, int(m_view.size()) - 1);
        m_current = m_view[size_t(m_currentRow)];
    }
}

int TClientDataSet::RecordCount() const
{
    if (!Active())
        return 0;
    EnsureView();
    return int(m_view.size());
}

const TRecord *TClientDataSet::ViewRecord(int row) const
{
    EnsureView();
    return row >= 0 && size_t(row) < m_view.size() ? m_view[size_t(row)] : nullptr;
}

QVariant TClientDataSet::ViewValue(int row, int field) const
{
    EnsureView();
    if (row < 0 || size_t(row) >= m_view.size())
        return QVariant();
    const TRecord *rec = m_view[size_t(row)];
    // The row being edited shows the buffer, so grids display input that is not posted yet; a
    // record being inserted has no view row yet.
    if (m_state == dsEdit && rec == m_current)
        return m_buffer.value(field);
    return OutwardValue(rec->Values.value(field));
}

int TClientDataSet::CurrentRow() const
{
    EnsureView();
    // -1 when there is no current record, even if m_currentRow still holds a number.
    return m_current ? m_currentRow : -1;
}

int TClientDataSet::RowOfRecord(const TRecord *rec) const
{
    EnsureView();
    auto it = std::find(m_view.begin(), m_view.end(), rec);
    return it == m_view.end() ? -1 : int(it - m_view.begin());
}

void TClientDataSet::EmitLayout()
{
    // While controls are disabled the notice is only noted, and EnableControls sends it once.
    if (m_disableCount > 0) {
        m_pendingLayout = true;
        return;
    }
    emit LayoutChanged();
    // Details repaint with the master, because their rows hang on the master's current record.
    for (TClientDataSet *d : std::as_const(m_details))
        if (d->Active())
            d->EmitLayout();
}

void TClientDataSet::EmitCurrent()
{
    if (m_disableCount > 0) {
        m_pendingCurrent = true;
        return;
    }
    emit CurrentChanged(m_current ? m_currentRow : -1);
    // A new master row means new detail rows, so active details get a layout notice rather than a
    // current notice.
    for (TClientDataSet *d : std::as_const(m_details))
        if (d->Active())
            d->EmitLayout();
}

void TClientDataSet::DisableControls()
{
    ++m_disableCount;
}

void TClientDataSet::EnableControls()
{
    // Surplus EnableControls calls are ignored, so the count never goes below zero; noted notices
    // go out when the last DisableControls is matched, layout first, then current.
    if (m_disableCount == 0)
        return;
    if (--m_disableCount == 0) {
        if (m_pendingLayout) {
            m_pendingLayout = false;
            EmitLayout();
        }
        if (m_pendingCurrent) {
            m_pendingCurrent = false;
            EmitCurrent();
        }
    }
}

// ---------------------------------------------------------------- cursor

void TClientDataSet::SetCurrent(int row, bool fireScroll)
{
    EnsureView();
    // Any row is clipped into the view: -5 gives 0, 100 with 10 rows gives 9, and an empty view
    // always gives none.
    if (m_view.empty())
        row = -1;
    else
        row = std::clamp(row, 0, int(m_view.size()) - 1);
    const TRecord *next = row >= 0 ? m_view[size_t(row)] : nullptr;
    const bool moved = next != m_current;
    if (moved) {
        // Before the record changes, active details post or cancel their edits, since those rows
        // belong to the old master record.
        for (TClientDataSet *d : std::as_const(m_details))
            if (d->Active())
                d->CheckBrowseMode();
        if (fireScroll && BeforeScroll)
            BeforeScroll(*this);
    }
    m_current = next;
    m_currentRow = row;
    // Notices and AfterScroll go out when the record changed or a scroll was asked for;
    // BeforeScroll fires only for a real change.
    if (moved || fireScroll) {
        EmitCurrent();
        if (fireScroll && AfterScroll)
            AfterScroll(*this);
    }
}

void TClientDataSet::First()
{
    CheckActive();
    CheckBrowseMode();
    SetCurrent(0);
    // Set after SetCurrent, which does not touch bof or eof itself.
    m_bof = true;
    m_eof = m_view.empty();
}

void TClientDataSet::Last()
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    SetCurrent(int(m_view.size()) - 1);
    m_eof = true;
    m_bof = m_view.empty();
}

void TClientDataSet::Next()
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    // At the last row, or with no current record, Next does not move and only sets eof.
    if (m_current && m_currentRow + 1 < int(m_view.size())) {
        SetCurrent(m_currentRow + 1);
        m_bof = m_eof = false;
    } else {
        m_eof = true;
    }
}

void TClientDataSet::Prior()
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    if (m_current && m_currentRow > 0) {
        SetCurrent(m_currentRow - 1);
        m_bof = m_eof = false;
    } else {
        m_bof = true;
    }
}

bool TClientDataSet::MoveBy(int distance)
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    if (!m_current)
        return false;
    // The target may lie outside the view; SetCurrent clips it and bof or eof records the
    // overshoot: MoveBy(-3) from row 1 lands on row 0 with bof set.
    const int target = m_currentRow + distance;
    SetCurrent(target);
    m_bof = target < 0;
    m_eof = target >= int(m_view.size());
    return true;
}

int TClientDataSet::RecNo() const
{
    // 1-based; 0 when closed, while inserting, or with no current record.
    if (!Active() || m_state == dsInsert)
        return 0;
    EnsureView();
    return m_current ? m_currentRow + 1 : 0;
}

void TClientDataSet::SetRecNo(int recNo)
{
    CheckActive();
    CheckBrowseMode();
    // Out-of-range numbers are clipped to the first or last row; bof and eof are both set only for
    // an empty view.
    SetCurrent(recNo - 1);
    m_bof = m_eof = m_view.empty();
}

TBookmark TClientDataSet::Bookmark() const
{
    EnsureView();
    // Bookmarks are record Ids, so they survive sorting and filtering; 0 means no record.
    return m_current ? m_current->Id : 0;
}

bool TClientDataSet::BookmarkValid(TBookmark b) const
{
    EnsureView();
    // Only a record visible in the current view counts, so the bookmark of a filtered-out record
    // is not valid.
    return b && std::any_of(m_view.begin(), m_view.end(), [b](const TRecord *r) { return r->Id == b; });
}

bool TClientDataSet::GotoBookmark(TBookmark b)
{
    CheckActive();
    CheckBrowseMode();
    EnsureView();
    for (size_t i = 0; i < m_view.size(); ++i)
        if (m_view[i]->Id == b) {
            SetCurrent(int(i));
            m_bof = m_eof = false;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------- values

QVariant TClientDataSet::CurrentValue(int field) const
{
    // While a filter handler runs, values come from the record under test; while editing or
    // inserting, from the buffer; otherwise from the current row in outward form.
    if (m_filterRecord)
        return OutwardValue(m_filterRecord->Values.value(field));
    if (m_state == dsEdit || m_state == dsInsert)
        return m_buffer.value(field);
    EnsureView();
    return m_current ? OutwardValue(m_current->Values.value(field)) : QVariant();
}

QVariant TClientDataSet::OriginalValue(int field) const
{
    EnsureView();
    // An inserted record, whether still buffered or already posted, has no original value.
    if (m_state == dsInsert || !m_current)
        return QVariant();
    if (m_current->Status == usInserted)
        return QVariant();
    // Original is filled only on the first edit of an unmodified row; until then Values are the
    // originals.
    if (!m_current->Original.isEmpty())
        return OutwardValue(m_current->Original.value(field));
    return OutwardValue(m_current->Values.value(field));
}

QVariant TClientDataSet::BufferValue(int field) const
{
    return m_buffer.value(field);
}

void TClientDataSet::SetBufferValue(int field, const QVariant &value)
{
    if (m_state != dsEdit && m_state != dsInsert)
        Fail(Tr("Dataset not in edit or insert mode"));
    const TField *f = Fields(field);
    if (f->DataType() == ftDataSet)
        Fail(Tr("Field '%1' cannot be modified").arg(f->FieldName()));
    bool ok = true;
    // The value is converted to the field's type; one that does not convert raises an error naming
    // the field's display label.
    const QVariant v = NormalizeValue(value, f->DataType(), &ok);
    if (!ok)
        Fail(Tr("'%1' is not a valid value for field '%2'").arg(value.toString(), f->DisplayLabel()));
    // Setting an equal value again is ignored, with no FieldChanged and no modified mark; a null
    // and an equal-comparing non-null value still count as different.
    if (SameValue(m_buffer.value(field), v) && IsNull(m_buffer.value(field)) == IsNull(v))
        return;
    m_buffer[field] = v;
    m_bufferModified = true;
    emit FieldChanged(field);
    // Grids repaint the edited row only while an existing record is edited and controls are
    // enabled; inserts show through the layout notice.
    if (m_disableCount == 0 && m_current && m_state == dsEdit)
        emit RowChanged(m_currentRow);
}

TUpdateStatus TClientDataSet::UpdateStatus() const
{
    // In insert state the buffered record counts as inserted, though it is not in the store yet.
    if (m_state == dsInsert)
        return usInserted;
    EnsureView();
    return m_current ? m_current->Status : usUnmodified;
}

// ---------------------------------------------------------------- editing

void TClientDataSet::PostIfNestedInsert()
{
    // A detail can only hold changes under a stored master record, so an insert in progress on the
    // master is posted first; if the detail still has no store afterwards, the change fails.
    if (!m_master)
        return;
    if (m_master->State() == dsInsert)
        m_master->Post();
    SyncWithMaster();
    if (!m_store)
        Fail(Tr("Cannot modify a nested dataset without a master record"));
}

void TClientDataSet::StartBuffer(const TRecord *from)
{
    const int n = int(Defs().size());
    // Edit starts from a copy of the row's stored values, insert from a buffer of invalid values
    // sized to the definitions.
    m_buffer = from ? from->Values : QVector<QVariant>(n);
    // Values IsUtf8Text selects are turned into their outward form, so the buffer holds what
    // CurrentValue would show.
    for (QVariant &v : m_buffer)
        if (IsUtf8Text(v))
            v = OutwardValue(v);
    m_bufferModified = false;
}

void TClientDataSet::Edit()
{
    CheckCanModify();
    if (m_state == dsEdit || m_state == dsInsert)
        return;
    EnsureView();
    // Editing with no current record turns into an insert.
    if (!m_current) {
        Insert();
        return;
    }
    PostIfNestedInsert();
    if (BeforeEdit)
        BeforeEdit(*this);
    StartBuffer(m_current);
    m_state = dsEdit;
    emit StateChanged();
    if (AfterEdit)
        AfterEdit(*this);
}

void TClientDataSet::DoInsert(bool append)
{
    CheckCanModify();
    CheckBrowseMode();
    PostIfNestedInsert();
    if (BeforeInsert)
        BeforeInsert(*this);
    EnsureView();
    // The view row the insert belongs at: the end when appending or with no current record, else
    // the current row; Post returns there when the new row is filtered out.
    m_insertRow = append || !m_current ? int(m_view.size()) : m_currentRow;
    // The record goes before the current one in the natural order, or at the end.
    StartBuffer(nullptr);
    m_state = dsInsert;
    m_appendMode = append;
    // The store position is found at Post by this record's address, after other rows may have
    // moved.
    m_insertBefore = append ? nullptr : m_current;
    // Field defaults fill the buffer before OnNewRecord, so the handler sees them and may override
    // them.
    for (const auto &f : m_fields)
        if (f->DefaultValue().isValid())
            m_buffer[f->Index()] = NormalizeValue(f->DefaultValue(), f->DataType(), nullptr);
    if (OnNewRecord)
        OnNewRecord(*this);
    emit StateChanged();
    EmitLayout();
    if (AfterInsert)
        AfterInsert(*this);
}

void TClientDataSet::Insert()
{
    DoInsert(false);
}

void TClientDataSet::Append()
{
    DoInsert(true);
}

void TClientDataSet::AppendRecord(const QVariantList &values)
{
    Append();
    try {
        // Values go to fields by position, nested fields skipped and extra values ignored. Any
        // failure cancels the append before rethrowing, so the dataset is back in browse state.
        for (int i = 0; i < values.size() && i < FieldCount(); ++i)
            if (Fields(i)->DataType() != ftDataSet)
                SetBufferValue(i, values[i]);
        Post();
    } catch (...) {
        Cancel();
        throw;
    }
}

void TClientDataSet::Post()
{
    CheckActive();
    if (m_state != dsEdit && m_state != dsInsert)
        return;
    if (BeforePost)
        BeforePost(*this);
    // Required fields are checked after BeforePost, so that handler can still fill them; nested
    // fields are exempt.
    for (const auto &f : m_fields)
        if (f->Required() && f->DataType() != ftDataSet && IsNull(m_buffer.value(f->Index())))
            Fail(Tr("Field '%1' must have a value").arg(f->DisplayLabel()));
    TDataStore *s = Store();
    if (!s)
        Fail(Tr("Cannot modify a nested dataset without a master record"));
    TChangeLog &log = *s->Log;
    if (m_state == dsInsert) {
        // The new record takes buffer values up to the smaller of the two sizes.
        TRecordPtr rec = NewRecord(*s);
        for (int i = 0; i < rec->Values.size() && i < m_buffer.size(); ++i)
            rec->Values[i] = m_buffer[i];
        rec->Status = usInserted;
        // Store placement: before the record that was current at Insert if it is still in the
        // store, otherwise at the end.
        int pos = int(s->Rows.size());
        if (!m_appendMode && m_insertBefore) {
            const int at = s->IndexOf(m_insertBefore);
            if (at >= 0)
                pos = at;
        }
        const bool atEnd = pos == int(s->Rows.size());
        s->Rows.insert(s->Rows.begin() + pos, rec);
        // The entry records unmodified as the status before and the store index, so Revert can
        // remove the row again.
        log.Entries.push_back({TChangeLogEntry::Insert, StorePtr(), rec, {}, usUnmodified, pos});
        m_state = dsBrowse;
        m_buffer.clear();
        m_bufferModified = false;
        m_current = rec.get();
        m_insertBefore = nullptr;
        // An insert at the end is announced as an append, which an unsorted view simply picks up;
        // one in the middle changes the structure and rebuilds the view.
        Changed(*s, atEnd ? TDataStore::chAppend : TDataStore::chStructure);
        EnsureView();
        // After an append the new record is usually the view's last row; otherwise, as under a
        // sort, it is searched for wherever it landed.
        m_currentRow = (atEnd && !m_view.empty() && m_view.back() == rec.get()) ? int(m_view.size()) - 1
                                                                                : RowOfRecord(rec.get());
        if (m_currentRow < 0) { // filtered out: stay near where it was inserted
            m_current = nullptr;
            SetCurrent(m_insertRow, false);
        }
    } else {
        auto *rec = const_cast<TRecord *>(m_current);
        bool changed = false;
        // Compares the buffer with the stored values; an edit that ends at the old values writes
        // no log entry and sends no value notice.
        for (int i = 0; i < m_buffer.size() && !changed; ++i)
            changed = !(SameValue(m_buffer[i], rec->Values.value(i)) &&
                        IsNull(m_buffer[i]) == IsNull(rec->Values.value(i)));
        if (changed) {
            // The Modify entry keeps the values and status from before this edit, so each undo
            // restores one step; Original is set only on the first edit, keeping the values from
            // before any edit.
            log.Entries.push_back({TChangeLogEntry::Modify, StorePtr(), rec->shared_from_this(), rec->Values, rec->Status, -1});
            if (rec->Status == usUnmodified) {
                rec->Original = rec->Values;
                rec->Status = usModified;
            }
            for (int i = 0; i < rec->Values.size() && i < m_buffer.size(); ++i)
                rec->Values[i] = m_buffer[i];
        }
        m_state = dsBrowse;
        m_buffer.clear();
        m_bufferModified = false;
        if (changed)
            Changed(*s, TDataStore::chValues);
        // The view keeps the record current, or moves to its neighbour when it left.
        EnsureView();
    }
    emit StateChanged();
    EmitCurrent();
    if (AfterPost)
        AfterPost(*this);
}

void TClientDataSet::Cancel()
{
    if (m_state != dsEdit && m_state != dsInsert)
        return;
    if (BeforeCancel)
        BeforeCancel(*this);
    // Canceling an insert changes the rows shown, so the layout is redone; canceling an edit
    // repaints just its row.
    const bool wasInsert = m_state == dsInsert;
    m_state = dsBrowse;
    m_buffer.clear();
    m_bufferModified = false;
    m_insertBefore = nullptr;
    emit StateChanged();
    if (wasInsert)
        EmitLayout();
    else if (m_current && m_disableCount == 0)
        emit RowChanged(m_currentRow);
    if (AfterCancel)
        AfterCancel(*this);
}

void TClientDataSet::CheckBrowseMode()
{
    // A modified buffer is posted, which may throw, for example for an empty required field; an
    // untouched one is cancelled.
    if (m_state == dsEdit || m_state == dsInsert) {
        if (m_bufferModified)
            Post();
        else
            Cancel();
    }
}

void TClientDataSet::Delete()
{
    CheckCanModify();
    // Deleting the record being inserted just discards it, with no log entry.
    if (m_state == dsInsert) {
        Cancel();
        return;
    }
    if (m_state == dsEdit)
        Cancel();
    EnsureView();
    if (!m_current)
        Fail(Tr("Cannot perform this operation on an empty dataset"));
    PostIfNestedInsert();
    if (BeforeDelete)
        BeforeDelete(*this);
    TDataStore *s = Store();
    const int pos = s->IndexOf(m_current);
    TRecordPtr rec = s->Rows[size_t(pos)];
    const int row = m_currentRow;
    // The entry records the store index and status before the delete, so Revert can put the row
    // back at the same place in the same state.
    s->Log->Entries.push_back({TChangeLogEntry::Delete, StorePtr(), rec, {}, rec->Status, pos});
    s->Rows.erase(s->Rows.begin() + pos);
    // A row inserted and not yet applied simply disappears; any other row waits in DeletedRows
    // with deleted status, to be sent as a delete.
    if (rec->Status != usInserted) {
        rec->Status = usDeleted;
        s->DeletedRows.push_back(rec);
    }
    m_current = nullptr;
    Changed(*s);
    EnsureView();
    // The row that followed the deleted one becomes current at the same view row, or the new last
    // row when the deleted one was last.
    SetCurrent(row, false);
    // eof tells that the deleted row was the last one or that nothing is left.
    m_eof = m_view.empty() || row >= int(m_view.size());
    EmitCurrent();
    if (AfterDelete)
        AfterDelete(*this);
    if (AfterScroll)
        AfterScroll(*this);
}

// ---------------------------------------------------------------- change log

int TClientDataSet::ChangeCount() const
{
    if (!Active())
        return 0;
    TDataStore *s = Store();
    if (!s || !s->Log)
        return 0;
    int n = 0;
    // Counts entries of this store and stores nested in it, so a detail counts only the changes
    // under its current master record.
    for (const auto &e : s->Log->Entries)
        if (IsWithin(e.Store.get(), s))
            ++n;
    return n;
}

bool TClientDataSet::UndoLastChange(bool followChange)
{
    CheckActive();
    Cancel();
    TDataStore *s = Store();
    if (!s)
        return false;
    auto &entries = s->Log->Entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!IsWithin(it->Store.get(), s))
            continue;
        const TChangeLogEntry e = *it;
        // next(it).base() converts the reverse iterator to a forward one pointing at the same
        // entry.
        entries.erase(std::next(it).base());
        Revert(e);
        EnsureView();
        // With followChange the cursor moves to the record the undone change touched when it
        // belongs to this store and is visible; a nested change keeps the position.
        if (followChange && e.Store.get() == s) {
            const int row = RowOfRecord(e.Row.get());
            if (row >= 0)
                SetCurrent(row);
        } else {
            SetCurrent(m_currentRow, false);
        }
        return true;
    }
    return false;
}

void TClientDataSet::RevertRecord()
{
    CheckActive();
    Cancel();
    EnsureView();
    if (!m_current)
        return;
    const TRecord *rec = m_current;
    TDataStore *s = Store();
    // The record's own changes and those of the rows nested in it.
    TakeEntries(
        *s->Log,
        [rec](const TChangeLogEntry &e) {
            // Selects the record's own entries and every entry whose store lies under it at any
            // depth; they are reverted newest first.
            if (e.Row.get() == rec)
                return true;
            for (TDataStore *st = e.Store.get(); st; st = st->Parent)
                if (st->ParentRecord == rec)
                    return true;
            return false;
        },
        true);
    EnsureView();
    SetCurrent(m_currentRow, false);
}

void TClientDataSet::CancelUpdates()
{
    CheckActive();
    Cancel();
    TDataStore *s = Store();
    if (!s)
        return;
    // Every change in this store and below is undone, newest first; changes of other stores in a
    // shared log stay.
    TakeEntries(*s->Log, [s](const TChangeLogEntry &e) { return IsWithin(e.Store.get(), s); }, true);
    EnsureView();
    SetCurrent(m_currentRow, false);
}

void TClientDataSet::MergeChangeLog()
{
    CheckActive();
    CheckBrowseMode();
    TDataStore *s = Store();
    if (!s)
        return;
    // The changes are accepted locally without being sent: statuses become unmodified and deleted
    // rows are dropped, so the server never receives them.
    TakeEntries(*s->Log, [s](const TChangeLogEntry &e) { return IsWithin(e.Store.get(), s); }, false);
}

// ---------------------------------------------------------------- apply

namespace {

// Turns a log into delta rows. changed holds every row with an entry of its own, hasNested every
// row above a changed nested store, so Rows sends only the branches of the tree that changed.
struct TDeltaBuilder
{
    QSet<const TRecord *> changed;    // rows with entries
    QSet<const TRecord *> hasNested;  // rows with changes somewhere below them
    QHash<qint64, std::pair<TRecord *, TDataStore *>> rowsById;

    explicit TDeltaBuilder(const TChangeLog &log, const TDataStore *root)
    {
        for (const auto &e : log.Entries) {
            if (!IsWithin(e.Store.get(), root))
                continue;
            changed.insert(e.Row.get());
            // Climbs from the entry's store up to, but not including, root, marking the parent
            // record at each level.
            for (TDataStore *st = e.Store.get(); st && st != root; st = st->Parent)
                if (st->ParentRecord)
                    hasNested.insert(st->ParentRecord);
        }
    }

    static QCborValue Encode(const QVariant &v, const TFieldDef &d)
    {
        return EncodeValue(v, d.DataType);
    }

    TDeltaRow RowOf(TRecord &rec, TDataStore &store)
    {
        TDeltaRow d;
        d.RowId = rec.Id;
        // A row sent only because something below it changed goes as unmodified, carrying the
        // values that identify it.
        d.Status = changed.contains(&rec) ? rec.Status : usUnmodified;
        rowsById.insert(rec.Id, {&rec, &store});
        const TFieldDefs &defs = store.Fields;
        bool anyKey = false;
        // Without any key field, every field's old value identifies the row.
        for (const TFieldDef &f : defs)
            anyKey = anyKey || f.InKey;
        // Old values are Original when set, else the current Values, as for a row never edited.
        const QVector<QVariant> &orig = rec.Original.isEmpty() ? rec.Values : rec.Original;
        for (int i = 0; i < defs.size(); ++i) {
            const TFieldDef &f = defs[i];
            if (f.DataType == ftDataSet)
                continue;
            const bool differs = !(SameValue(rec.Values[i], orig.value(i)) && IsNull(rec.Values[i]) == IsNull(orig.value(i)));
            // Inserted rows send only non-null new values and deleted rows every old value.
            // Modified rows send the old values of key and changed fields (all fields without a
            // key) and the new values of changed ones; unmodified rows send only identifying old
            // values. With key ID and an edited NAME: old ID and NAME, new NAME.
            switch (d.Status) {
            case usInserted:
                if (!IsNull(rec.Values[i]))
                    d.NewValues[f.Name] = Encode(rec.Values[i], f);
                break;
            case usDeleted:
                d.OldValues[f.Name] = Encode(orig.value(i), f);
                break;
            case usModified:
                if (f.InKey || differs || !anyKey)
                    d.OldValues[f.Name] = Encode(orig.value(i), f);
                if (differs)
                    d.NewValues[f.Name] = Encode(rec.Values[i], f);
                break;
            case usUnmodified:
                if (f.InKey || !anyKey)
                    d.OldValues[f.Name] = Encode(rec.Values[i], f);
                break;
            }
        }
        // Nested stores of the row are walked recursively and added under their field name when
        // they give any rows.
        if (hasNested.contains(&rec)) {
            for (int i = 0; i < defs.size(); ++i)
                if (defs[i].DataType == ftDataSet && size_t(i) < rec.Nested.size() && rec.Nested[size_t(i)]) {
                    QList<TDeltaRow> child = Rows(*rec.Nested[size_t(i)]);
                    if (!child.isEmpty())
                        d.Nested.append({defs[i].Name, child});
                }
        }
        return d;
    }

    QList<TDeltaRow> Rows(TDataStore &store)
    {
        QList<TDeltaRow> out;
        for (const TRecordPtr &r : store.Rows)
            if (changed.contains(r.get()) || hasNested.contains(r.get()))
                out.append(RowOf(*r, store));
        // Deleted rows are sent without checking changed.
        for (const TRecordPtr &r : store.DeletedRows)
            out.append(RowOf(*r, store));
        return out;
    }
};

QVector<QVariant> DecodeCurrent(const QCborMap &values, const TFieldDefs &defs, const QVector<QVariant> &fallback)
{
    // Starts from the fallback, so fields the server left out, nested fields and undecodable
    // values keep their old value.
    QVector<QVariant> out = fallback;
    for (int i = 0; i < defs.size(); ++i) {
        const QCborValue v = values.value(defs[i].Name);
        if (v.isUndefined() || defs[i].DataType == ftDataSet)
            continue;
        QVariant value;
        if (DecodeValue(v, defs[i].DataType, value))
            out[i] = value;
    }
    return out;
}

} // namespace

int TClientDataSet::ApplyUpdates(int maxErrors)
{
    CheckActive();
    // A detail applies through its top-level master, whose delta covers the nested changes, and
    // returns the master's result.
    if (m_master) {
        CheckBrowseMode();
        TClientDataSet *root = m_master;
        while (root->m_master)
            root = root->m_master;
        return root->ApplyUpdates(maxErrors);
    }
    CheckBrowseMode();
    // Edits in progress in this dataset and its active details are posted or cancelled first, so
    // they reach the log.
    for (TClientDataSet *d : std::as_const(m_details))
        if (d->Active())
            d->CheckBrowseMode();
    if (ChangeCount() == 0)
        return 0;
    if (!m_server)
        Fail(Tr("Missing remote server"));
    if (m_provider.isEmpty())
        Fail(Tr("Missing provider name"));
    if (BeforeApplyUpdates)
        BeforeApplyUpdates(*this);
    TDataStore *root = m_store.get();
    TDeltaBuilder builder(*root->Log, root);
    const QList<TDeltaRow> delta = builder.Rows(*root);
    const TApplyReply reply = m_server->ApplyUpdates(m_provider, delta, maxErrors);

    QSet<qint64> failed;
    for (const TReconcileError &e : reply.Errors)
        failed.insert(e.RowId);
    // Without a commit no entry is accepted, so every change stays for another try.
    if (reply.Committed) {
        // What the server kept leaves the log; rejected rows stay for another try.
        TakeEntries(*root->Log, [&](const TChangeLogEntry &e) { return IsWithin(e.Store.get(), root) && !failed.contains(e.Row->Id); },
                    false);
    }
    for (const TReconcileError &e : reply.Errors) {
        // Errors name rows by Id; an Id not in the delta finds no row, yet the handler is still
        // asked.
        const auto where = builder.rowsById.value(e.RowId, {nullptr, nullptr});
        // The dataset that shows the row's data handles it, else this one.
        TClientDataSet *handler = this;
        // The first view of the row's store that has a handler gets the error, so a detail's
        // handler sees its own rows.
        if (where.second)
            for (TClientDataSet *v : where.second->Views)
                if (v->OnReconcileError) {
                    handler = v;
                    break;
                }
        TReconcileAction action = raSkip;
        QVariantMap corrections;
        if (handler->OnReconcileError)
            action = handler->OnReconcileError(*handler, e, corrections);
        // Abort stops handling the remaining errors; their rows keep their entries as they are.
        if (action == raAbort)
            break;
        if (where.first)
            ReconcileRow(e, where.first, where.second, action, corrections);
    }
    EnsureView();
    SetCurrent(m_currentRow, false);
    EmitLayout();
    if (AfterApplyUpdates)
        AfterApplyUpdates(*this);
    // The server's error count when it gives one, else the number of errors listed.
    return reply.ErrorCount ? reply.ErrorCount : int(reply.Errors.size());
}

void TClientDataSet::ReconcileRow(const TReconcileError &error, TRecord *rec, TDataStore *store, TReconcileAction action,
                                  const QVariantMap &corrections)
{
    TChangeLog &log = *store->Log;
    // Selects the log entries of this exact row, not those of rows nested in it.
    auto ofRow = [rec](const TChangeLogEntry &e) { return e.Row.get() == rec; };
    switch (action) {
    case raSkip:
    case raAbort:
        break;
    case raCancel:
        // Cancel undoes the row's changes, newest first.
        TakeEntries(log, ofRow, true);
        break;
    case raCorrect: {
        const TChangeLogEntry *last = nullptr;
        for (const auto &e : log.Entries)
            if (e.Row.get() == rec)
                last = &e;
        // Correcting needs a logged change to hang the new entry on, and a deleted row has no
        // values left to correct.
        if (!last || rec->Status == usDeleted)
            break;
        // The entry snapshots values and status before the corrections, so one UndoLastChange
        // removes just the corrections.
        TChangeLogEntry entry{TChangeLogEntry::Modify, last->Store, last->Row, rec->Values, rec->Status, -1};
        bool any = false;
        for (auto it = corrections.constBegin(); it != corrections.constEnd(); ++it) {
            // Unknown and nested fields and values that do not convert are skipped; the entry is
            // logged only if at least one correction took.
            const int i = IndexOfField(store->Fields, it.key());
            if (i < 0 || store->Fields[i].DataType == ftDataSet)
                continue;
            bool ok = false;
            const QVariant v = NormalizeValue(it.value(), store->Fields[i].DataType, &ok);
            if (ok) {
                rec->Values[i] = v;
                any = true;
            }
        }
        if (any) {
            log.Entries.push_back(entry);
            Changed(*store, TDataStore::chValues);
        }
        break;
    }
    case raMerge:
        // Keep the local change but take the server's row as its original, so
        // applying again no longer conflicts.
        if (!error.CurrentValues.isEmpty() && rec->Status == usModified) {
            // Fields missing from the server's values keep their old original.
            rec->Original = DecodeCurrent(error.CurrentValues, store->Fields, rec->Original);
            Changed(*store, TDataStore::chValues);
        }
        break;
    case raRefresh: {
        // The row as the server has it now; gone there, gone here.
        std::shared_ptr<TRecord> owner;
        // Holds the record through its log entry while the entries and its DeletedRows slot are
        // dropped, so a row deleted here can be put back.
        for (const auto &e : log.Entries)
            if (e.Row.get() == rec)
                owner = e.Row;
        // Accepted rather than reverted, since the row's state is about to be replaced by the
        // server's.
        TakeEntries(log, ofRow, false);
        RemoveRow(store->DeletedRows, rec);
        // No current values means the server has no such row, so it leaves the store.
        if (error.CurrentValues.isEmpty()) {
            RemoveRow(store->Rows, rec);
        } else {
            // A row deleted here that still exists on the server comes back, at the end of the
            // store.
            if (store->IndexOf(rec) < 0 && owner)
                store->Rows.push_back(owner);
            rec->Values = DecodeCurrent(error.CurrentValues, store->Fields, rec->Values);
            rec->Status = usUnmodified;
            rec->Original.clear();
        }
        Changed(*store);
        break;
    }
    }
}

// ---------------------------------------------------------------- filter and index

void TClientDataSet::SetFilter(const QString &text)
{
    TFilterExpr expr;
    QString error;
    const TFieldDefs &defs = Defs();
    if (!expr.Parse(text, [&defs](const QString &name) { return IndexOfField(defs, name); }, &error))
        Fail(error);
    // Stored only after the parse succeeded, so a bad filter leaves the previous one in force.
    m_filterText = text;
    m_filter = std::move(expr);
    if (m_filtered)
        InvalidateView();
}

void TClientDataSet::SetFiltered(bool on)
{
    if (on == m_filtered)
        return;
    // Pending edits are settled before rows can vanish from the view.
    CheckBrowseMode();
    // A filter set before the fields were known is resolved now.
    if (on && !m_filterText.isEmpty() && m_filter.IsEmpty())
        SetFilter(m_filterText);
    m_filtered = on;
    InvalidateView();
    if (Active()) {
        // The current record stays if it passes, else the record at the same row is taken, and
        // controls are told.
        SetCurrent(m_currentRow, false);
        EmitCurrent();
    }
}

void TClientDataSet::SetFilterCaseInsensitive(bool on)
{
    m_filterCaseInsensitive = on;
    if (m_filtered)
        InvalidateView();
}

void TClientDataSet::SetOnFilterRecord(TFilterEvent handler)
{
    m_onFilterRecord = std::move(handler);
    if (m_filtered)
        InvalidateView();
}

void TClientDataSet::ApplyIndexFields(const QStringList &fields, int options, const QStringList &desc)
{
    m_sortFields.clear();
    m_sortDesc.clear();
    // Options apply to every field; descending can also be asked per field through desc, compared
    // case-insensitively.
    m_sortCaseInsensitive = options & ixCaseInsensitive;
    for (const QString &name : fields) {
        const int i = IndexOfField(Defs(), name);
        if (i < 0)
            Fail(Tr("Field '%1' not found").arg(name));
        m_sortFields << i;
        bool d = options & ixDescending;
        for (const QString &dn : desc)
            d = d || dn.compare(name, Qt::CaseInsensitive) == 0;
        m_sortDesc << d;
    }
    InvalidateView();
    if (Active())
        EmitCurrent();
}

void TClientDataSet::SetIndexFieldNames(const QString &fields)
{
    CheckBrowseMode();
    m_indexFieldNames = fields;
    m_indexName.clear();
    // Without fields known yet, only the names are stored.
    if (Active() || !Defs().isEmpty())
        ApplyIndexFields(SplitFieldNames(fields), 0, {});
}

void TClientDataSet::AddIndex(const QString &name, const QString &fields, int options, const QString &descFields)
{
    for (TIndexDef &d : m_indexes)
        if (d.Name.compare(name, Qt::CaseInsensitive) == 0) {
            // An index of the same name, in any case, is replaced; adding an index does not make
            // it active.
            d = {name, SplitFieldNames(fields), options, SplitFieldNames(descFields)};
            return;
        }
    m_indexes.append({name, SplitFieldNames(fields), options, SplitFieldNames(descFields)});
}

void TClientDataSet::SetIndexName(const QString &name)
{
    CheckBrowseMode();
    // An empty name clears both index settings and removes the sort.
    if (name.isEmpty()) {
        m_indexName.clear();
        m_indexFieldNames.clear();
        ApplyIndexFields({}, 0, {});
        return;
    }
    for (const TIndexDef &d : std::as_const(m_indexes))
        if (d.Name.compare(name, Qt::CaseInsensitive) == 0) {
            m_indexName = d.Name;
            m_indexFieldNames.clear();
            if (Active() || !Defs().isEmpty())
                ApplyIndexFields(d.Fields, d.Options, d.DescFields);
            return;
        }
    Fail(Tr("Index '%1' not found").arg(name));
}

// ---------------------------------------------------------------- search

QList<int> TClientDataSet::ResolveFields(const QString &names) const
{
    QList<int> out;
    for (const QString &n : SplitFieldNames(names)) {
        const int i = FieldIndex(n);
        if (i < 0)
            Fail(Tr("Field '%1' not found").arg(n));
        out << i;
    }
    // An empty or all-blank list fails as well as an unknown name.
    if (out.isEmpty())
        Fail(Tr("No fields to search by"));
    return out;
}

bool TClientDataSet::RecordMatches(const TRecord *rec, const QList<int> &fields, const QVariantList &values,
                                   TLocateOptions o) const
{
    const bool ci = o & loCaseInsensitive;
    for (int k = 0; k < fields.size(); ++k) {
        const QVariant have = OutwardValue(rec->Values.value(fields[k]));
        const QVariant want = values.value(k);
        // Null matches only null, so a null wanted value finds rows where the field is null.
        if (IsNull(want) || IsNull(have)) {
            if (IsNull(want) != IsNull(have))
                return false;
            continue;
        }
        // Partial key applies only to string values, as a prefix: "ab" matches "abc".
        if ((o & loPartialKey) && want.typeId() == QMetaType::QString) {
            if (!have.toString().startsWith(want.toString(), ci ? Qt::CaseInsensitive : Qt::CaseSensitive))
                return false;
            continue;
        }
        if (CompareValues(have, want, ci) != 0)
            return false;
    }
    return true;
}

bool TClientDataSet::Locate(const QString &keyFields, const QVariant &keyValues, TLocateOptions options)
{
    CheckActive();
    CheckBrowseMode();
    const QList<int> fields = ResolveFields(keyFields);
    // A single key field takes the value as it is; several expect a list in field order, with
    // missing items read as null.
    const QVariantList values = fields.size() == 1 ? QVariantList{keyValues} : keyValues.toList();
    EnsureView();
    // Searches the visible rows in view order; the first match becomes current.
    for (size_t i = 0; i < m_view.size(); ++i)
        if (RecordMatches(m_view[i], fields, values, options)) {
            SetCurrent(int(i));
            m_bof = m_eof = false;
            return true;
        }
    return false;
}

QVariant TClientDataSet::Lookup(const QString &keyFields, const QVariant &keyValues, const QString &resultFields)
{
    CheckActive();
    const QList<int> fields = ResolveFields(keyFields);
    const QList<int> result = ResolveFields(resultFields);
    const QVariantList values = fields.size() == 1 ? QVariantList{keyValues} : keyValues.toList();
    EnsureView();
    // The cursor does not move; one result field gives its value, several give a list, and no
    // match gives an invalid QVariant.
    for (const TRecord *rec : m_view)
        if (RecordMatches(rec, fields, values, 0)) {
            if (result.size() == 1)
                return OutwardValue(rec->Values.value(result[0]));
            QVariantList out;
            for (int r : result)
                out << OutwardValue(rec->Values.value(r));
            return out;
        }
    return QVariant();
}

// ---------------------------------------------------------------- clones and nesting

void TClientDataSet::CloneCursor(TClientDataSet *source, bool reset, bool keepSettings)
{
    if (!source || !source->Active())
        Fail(Tr("Cannot clone a closed dataset"));
    if (Active())
        Close();
    source->EnsureView();
    // The clone shares the source's store, and so its data and change log; it copies the
    // connection settings but has no server cursor of its own.
    m_server = source->m_server;
    m_provider = source->m_provider;
    m_params = source->m_params;
    m_readOnly = source->m_readOnly;
    m_packetRecords = source->m_packetRecords;
    // reset drops the clone's own filter and sort, keepSettings keeps the clone's own, and
    // otherwise the source's settings are copied.
    if (reset) {
        m_filterText.clear();
        m_filter = TFilterExpr();
        m_filtered = false;
        m_onFilterRecord = nullptr;
        m_indexFieldNames.clear();
        m_indexName.clear();
        m_sortFields.clear();
        m_sortDesc.clear();
    } else if (!keepSettings) {
        m_filterText = source->m_filterText;
        m_filtered = source->m_filtered;
        m_filterCaseInsensitive = source->m_filterCaseInsensitive;
        m_onFilterRecord = source->m_onFilterRecord;
        m_indexFieldNames = source->m_indexFieldNames;
        m_indexName = source->m_indexName;
        m_indexes = source->m_indexes;
        m_sortFields = source->m_sortFields;
        m_sortDesc = source->m_sortDesc;
        m_sortCaseInsensitive = source->m_sortCaseInsensitive;
    }
    AttachStore(source->StorePtr());
    m_allFetched = true;
    m_cursor = 0;
    FinishOpen();
    // The filter text is parsed again against the shared fields.
    if (!m_filterText.isEmpty())
        SetFilter(m_filterText);
    if (!reset && keepSettings) {
        if (!m_indexName.isEmpty())
            SetIndexName(m_indexName);
        else if (!m_indexFieldNames.isEmpty())
            SetIndexFieldNames(m_indexFieldNames);
    }
    if (!reset) {
        // Without reset the clone moves to the source's current record when that record is visible
        // in the clone.
        const int row = source->CurrentRow();
        if (row >= 0)
            GotoBookmark(source->Bookmark());
    }
}

void TClientDataSet::SetDataSetField(TClientDataSet *master, const QString &fieldName)
{
    // Rebinding closes the dataset; the new master is neither opened nor checked, and null
    // detaches it.
    if (Active())
        Close();
    if (m_master)
        m_master->m_details.removeAll(this);
    m_master = master;
    m_masterField = fieldName;
    m_masterRecord = nullptr;
    if (m_master)
        m_master->m_details.append(this);
}
