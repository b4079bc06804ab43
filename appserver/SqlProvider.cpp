/*
 * Serves declared SQL lists to remote clients and applies their changes. GetRecords runs the
 * declaration's select with the client's parameters, the environment's extra condition and
 * optional keys, and WriteRows streams the rows in packets, hiding fields the session may not see
 * and filling nested lists per row. Unfinished queries stay in the session's data under a cursor
 * id, and their next packet is read while the session is idle. GetNestedRows serves one on-demand
 * nested list. ApplyUpdates runs a delta in one transaction through TApplier, which checks rights,
 * detects conflicts against the stored row and records failed rows as reconcile errors.
 */
#include "SqlProvider.h"

#include "DataPacket.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <atomic>
#include <exception>

namespace {

// Cursor ids of every session come from this one counter; pre-increment makes the first id 1, so a
// request's Cursor of 0 means that no cursor is open yet.
std::atomic<qint64> g_lastCursor{0};

// The session-data key a cursor is kept under; GetRecords, ReadAhead and CloseCursor all find the
// cursor through it.
QString CursorKey(qint64 id)
{
    return QStringLiteral("cursor:%1").arg(id);
}

// The next packet of a cursor, read while the client was busy with the last.
struct TAhead
{
    // Set once the idle callback has stored a packet; GetRecords takes the packet and resets the
    // struct so that the next read-ahead can fill it again.
    bool Ready = false;
    QByteArray Rows;
    int Count = 0;
    bool More = false;
    QList<bool> Sees; // which fields the rows carry (the session's rights when it was read)
    std::exception_ptr Error; // what reading it failed with, for the request that asks for it
};

// What an open cursor keeps in the session between requests. std::any_cast hands out copies, so
// the query, the pending flag and the read-ahead slot are shared pointers: a change made through
// one copy is seen through every other.
struct TCursor
{
    std::shared_ptr<QSqlQuery> Query;
    QString Provider;
    // True when the query already stands on the row that opens the next packet; WriteRows then
    // uses that row instead of calling next().
    std::shared_ptr<bool> Pending;
    TParamList Params;
    std::shared_ptr<TAhead> Ahead = std::make_shared<TAhead>();
};

bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// The columns an apply may write.
bool Writable(const TProviderFieldDef &f)
{
    // Computed fields and nested lists are shown to clients but never written by an apply.
    return !f.Computed && f.Type != ftDataSet;
}

// Position of a declared field by name, ignoring case; -1 when the declaration has no such field.
int FieldIndexOf(const TProviderDef &def, const QString &name)
{
    for (int i = 0; i < def.Fields.size(); ++i)
        if (def.Fields[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// The first field flagged as key; a declaration without one falls back to its first field, so
// callers always get index 0 at worst.
int KeyIndex(const TProviderDef &def)
{
    for (int i = 0; i < def.Fields.size(); ++i)
        if (def.Fields[i].Key)
            return i;
    return 0;
}

// The key column as the select names it (qualified when the select joins
// tables that share the name); the field's name when it is not a plain column.
QString KeyExpression(const TProviderDef &def)
{
    const QString name = def.Fields[KeyIndex(def)].Name;
    const QString select = def.Select.trimmed();
    // Only a select text that begins with "SELECT " is split; anything else keeps the plain field
    // name.
    if (!select.startsWith(QLatin1String("SELECT "), Qt::CaseInsensitive))
        return name;
    QStringList items;
    // Scanning starts after the seven characters of "SELECT "; commas inside brackets (function
    // calls, subqueries) do not end an item, and the first " FROM " at depth zero ends the list.
    int depth = 0, start = 7;
    for (int i = 7; i < select.size(); ++i) {
        const QChar c = select[i];
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        else if (depth == 0 && c == QLatin1Char(',')) {
            items << select.mid(start, i - start).trimmed();
            start = i + 1;
        } else if (depth == 0 && select.mid(i, 6).compare(QLatin1String(" FROM "), Qt::CaseInsensitive) == 0) {
            items << select.mid(start, i - start).trimmed();
            break;
        }
    }
    static const QRegularExpression column(QStringLiteral("^[A-Za-z_][A-Za-z0-9_$]*(\\.[A-Za-z_][A-Za-z0-9_$]*)?$"));
    // For "SELECT P.ID, P.NAME FROM PERSONS P" with key ID at index 0 the items are "P.ID" and
    // "P.NAME", and the result is "P.ID"; an item such as "P.ID AS X", or an index past the items
    // found, gives back "ID".
    const QString item = items.value(KeyIndex(def));
    return column.match(item).hasMatch() && item.section(QLatin1Char('.'), -1).compare(name, Qt::CaseInsensitive) == 0
               ? item
               : name;
}

// Whether the session sees a field's value; the answers of one request are
// kept, a right is looked up once.
class TVisibility
{
public:
    // Holds references to the session and the environment, so it must not outlive the request that
    // made it; its cached answers last as long as the object.
    TVisibility(TSession &session, const TSqlProviderEnv &env) : m_session(session), m_env(env) {}

    bool Sees(const TProviderFieldDef &f)
    {
        // Fields marked AfterLogon stay hidden from a session that has not logged on, whatever
        // rights it holds.
        if (f.AfterLogon && !m_session.LoggedOn())
            return false;
        return f.ReadRight.isEmpty() || Holds(f.ReadRight);
    }

    QList<bool> Sees(const TProviderDef &def)
    {
        QList<bool> sees;
        for (const TProviderFieldDef &f : def.Fields)
            sees << Sees(f);
        return sees;
    }

    bool Holds(const QString &rights)
    {
        // Each distinct rights text is asked of the environment once per object; without a Holds
        // callback every right counts as held.
        auto it = m_known.constFind(rights);
        if (it == m_known.constEnd())
            it = m_known.insert(rights, !m_env.Holds || m_env.Holds(m_session, rights));
        return it.value();
    }

private:
    TSession &m_session;
    const TSqlProviderEnv &m_env;
    QHash<QString, bool> m_known;
};

} // namespace

QString SqlWithCondition(const QString &select, const QString &condition)
{
    // An empty condition leaves the select untouched.
    if (condition.isEmpty())
        return select;
    // The declaration's own WHERE (if any) is kept whole and joined with AND.
    const int where = select.lastIndexOf(QLatin1String(" WHERE "), -1, Qt::CaseInsensitive);
    const int from = select.lastIndexOf(QLatin1String(" FROM "), -1, Qt::CaseInsensitive);
    // Only a WHERE after the last FROM belongs to the outer query: "SELECT A FROM T WHERE X = 1"
    // with "Y = 2" becomes "SELECT A FROM T WHERE (X = 1) AND (Y = 2)"; a WHERE before the last
    // FROM, such as one in a select-list subquery, is left alone and the condition is appended.
    if (where > from)
        return select.left(where) + QStringLiteral(" WHERE (") + select.mid(where + 7) + QStringLiteral(") AND (") +
               condition + QLatin1Char(')');
    // Here the condition is not bracketed, so callers that combine several parts bracket them
    // themselves, as in "(extra) AND key".
    return select + QStringLiteral(" WHERE ") + condition;
}

// Wraps the select as derived table L__ and orders the outer query by its columns. Each item loses
// its table qualifier and keeps its direction: "C.NUM DESC, NAME" gives "ORDER BY
// COALESCE(L__.NUM, L__.NUM) DESC, COALESCE(L__.NAME, L__.NAME)". COALESCE of a column with itself
// yields that column's value, so the order is unchanged, but the sort key is an expression rather
// than a plain column.
QString SortedInMemory(const QString &select, const QString &orderBy)
{
    QStringList items;
    for (const QString &raw : orderBy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString item = raw.trimmed();
        QString direction;
        // The direction is cut off before the qualifier is removed and reattached afterwards in
        // the text's own case.
        for (const char *d : {" DESC", " ASC"})
            if (item.endsWith(QLatin1String(d), Qt::CaseInsensitive)) {
                direction = item.right(int(qstrlen(d)));
                item.chop(int(qstrlen(d)));
            }
        item = item.trimmed().section(QLatin1Char('.'), -1); // the derived table's column
        items << QStringLiteral("COALESCE(L__.%1, L__.%1)").arg(item) + direction;
    }
    return QStringLiteral("SELECT L__.* FROM (") + select + QStringLiteral(") L__ ORDER BY ") + items.join(QLatin1String(", "));
}

bool IsPasswordDigest(const QString &text)
{
    // Exactly 32 characters, each a digit or an upper-case A to F; lower-case hex letters do not
    // match.
    static const QRegularExpression digest(QStringLiteral("^[0-9A-F]{32}$"));
    return digest.match(text).hasMatch();
}

namespace {

void BindNamed(QSqlQuery &q, const TParamList &params)
{
    // Each parameter is bound to the mark ":" plus its own name, so statements must name their
    // parameters that way.
    for (const TParam &p : params)
        q.bindValue(QLatin1Char(':') + p.Name, p.Value);
}

void WriteValue(TPacketWriter &w, const QVariant &raw, TFieldType type)
{
    bool ok = true;
    // A value that does not convert to the field's type is sent as a null of that type instead of
    // failing the packet.
    const QVariant v = NormalizeValue(raw, type, &ok);
    w.Value(ok ? v : QVariant(), type);
}

[[noreturn]] void DbFail(const QSqlError &e, const QString &what)
{
    // Prefers the database's own message and prefixes it with the list's name.
    throw ERemoteError(reServer, QStringLiteral("%1: %2").arg(what, e.databaseText().isEmpty() ? e.text() : e.databaseText()));
}

// Applies the rows of one delta, recursing into nested lists, and collects per-row failures in the
// reply; faults of the request itself (unknown fields, missing key fields, a denied write right, a
// change matching several rows) are thrown and end the whole apply.
class TApplier
{
public:
    TApplier(QSqlDatabase db, TSession &session, const TSqlProviderEnv &env, int maxErrors, TApplyReply &reply)
        : m_db(db), m_session(session), m_env(env), m_maxErrors(maxErrors), m_reply(reply), m_visibility(session, env)
    {
    }

    // A negative maxErrors never stops the apply; otherwise it stops once the errors exceed it,
    // e.g. with maxErrors 2 the third failed row ends the loop.
    bool TooMany() const { return m_maxErrors >= 0 && m_reply.Errors.size() > m_maxErrors; }

    void Rows(const TProviderDef &def, const QList<TDeltaRow> &rows, const QVariant &masterKey, const QString &linkField,
              bool nested)
    {
        // Checked before every row, nested rows included, because Row recurses through this same
        // loop.
        for (const TDeltaRow &row : rows) {
            if (TooMany())
                return;
            Row(def, row, masterKey, linkField, nested);
        }
    }

private:
    using TKeyValues = QList<QPair<int, QVariant>>;

    void Fail(const TDeltaRow &row, const QString &message, const TProviderDef &def, const TKeyValues &keys)
    {
        TReconcileError e;
        e.RowId = row.RowId;
        e.Status = row.Status;
        e.Message = message;
        // Without keys (a keyless row or a failed insert) no current values are looked up.
        if (!keys.isEmpty())
            e.CurrentValues = Current(def, keys);
        m_reply.Errors.append(e);
    }

    // The row as the database holds it now, found by every key column (a
    // composite key's first column alone could name another master's row).
    QCborMap Current(const TProviderDef &def, const TKeyValues &keys)
    {
        QStringList cols, where;
        QList<int> idx;
        // Only writable fields the session sees are returned; hashed fields are left out entirely.
        for (int i = 0; i < def.Fields.size(); ++i)
            if (Writable(def.Fields[i]) && !def.Fields[i].Hashed && m_visibility.Sees(def.Fields[i])) {
                cols << ColumnExpr(def, def.Fields[i]);
                idx << i;
            }
        for (const auto &k : keys)
            where << def.Fields[k.first].Name + QStringLiteral(" IS NOT DISTINCT FROM ?");
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3")
                      .arg(cols.join(QLatin1String(", ")), def.Table, where.join(QLatin1String(" AND "))));
        for (const auto &k : keys)
            q.addBindValue(k.second);
        QCborMap m;
        // A failed query or a row that no longer exists yields an empty map rather than an error.
        if (q.exec() && q.next())
            for (int c = 0; c < idx.size(); ++c)
                m[def.Fields[idx[c]].Name] =
                    EncodeValue(NormalizeValue(q.value(c), def.Fields[idx[c]].Type, nullptr), def.Fields[idx[c]].Type);
        return m;
    }

    // Values of one side of a delta row, checked against the declaration.
    bool Decode(const TProviderDef &def, const QCborMap &map, QList<QPair<int, QVariant>> &out, QString *why)
    {
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            // An unknown field name fails the whole apply; known but non-writable fields are
            // skipped below.
            const int i = FieldIndexOf(def, it.key().toString());
            if (i < 0) {
                *why = QStringLiteral("The field \"%1\" is not a field of %2").arg(it.key().toString(), def.Name);
                return false;
            }
            if (!Writable(def.Fields[i]))
                continue; // joined or computed: shown to the client, never written
            QVariant v;
            if (!DecodeValue(it.value(), def.Fields[i].Type, v)) {
                *why = QStringLiteral("The value of \"%1\" does not fit its type").arg(def.Fields[i].Name);
                return false;
            }
            out.append({i, v});
        }
        return true;
    }

    // The column of a field as the provider's table sees it: secrets live in a table of their own.
    static QString ColumnExpr(const TProviderDef &def, const TProviderFieldDef &f)
    {
        if (f.SecretTable.isEmpty())
            return f.Name;
        const QString key = def.Fields[KeyIndex(def)].Name;
        // For field PWD kept in SECRETS with key ID on table USERS this gives "(SELECT S__.PWD
        // FROM SECRETS S__ WHERE S__.ID = USERS.ID)", usable in a select list or in a WHERE on the
        // provider's table.
        return QStringLiteral("(SELECT S__.%1 FROM %2 S__ WHERE S__.%3 = %4.%3)").arg(f.Name, f.SecretTable, key, def.Table);
    }

    // Thrown rather than recorded, so ApplyUpdates rolls back the whole transaction, rows already
    // applied included.
    [[noreturn]] static void OneRowOnly(const TProviderDef &def)
    {
        throw ERemoteError(reBadDelta, QStringLiteral("A change of %1 names more than one row; nothing was saved").arg(def.Name));
    }

    void Row(const TProviderDef &def, const TDeltaRow &row, const QVariant &masterKey, const QString &linkField,
             bool nested)
    {
        // A list with no table, or marked read-only, refuses any row, unchanged ones included, and
        // that ends the apply.
        if (def.ReadOnly || def.Table.isEmpty())
            throw ERemoteError(reAccessDenied, QStringLiteral("%1 cannot be changed").arg(def.Name));
        const int keyIdx = KeyIndex(def);
        // -1 for top-level rows; for nested rows the field that ties the child to its master.
        const int linkIdx = linkField.isEmpty() ? -1 : FieldIndexOf(def, linkField);
        QList<QPair<int, QVariant>> olds, news;
        QString why;
        if (!Decode(def, row.OldValues, olds, &why) || !Decode(def, row.NewValues, news, &why))
            throw ERemoteError(reBadDelta, why);
        // The row is named by its whole key: every key field, the master's key for the link.
        QVariant key;
        TKeyValues keys;
        // An inserted row names itself by its new values, every other row by its old ones.
        const auto &named = row.Status == usInserted ? news : olds;
        for (int i = 0; i < def.Fields.size(); ++i) {
            if (!def.Fields[i].Key)
                continue;
            QVariant v;
            bool found = false;
            // For an existing nested row the link key is the key of the master being applied,
            // whatever the delta says.
            if (i == linkIdx && row.Status != usInserted) {
                v = masterKey;
                found = true;
            }
            for (const auto &p : named)
                if (p.first == i && !found) {
                    v = p.second;
                    found = true;
                }
            // An inserted row may leave key fields out, though its main key must still be non-null
            // below; any other row must name all of them.
            if (!found && row.Status != usInserted)
                throw ERemoteError(reBadDelta, QStringLiteral("The change of %1 does not name its key field %2")
                                                   .arg(def.Name, def.Fields[i].Name));
            if (i == keyIdx)
                key = v;
            if (found)
                keys << qMakePair(i, v);
        }
        // A null main key is a per-row failure, not a thrown error, so the rest of the delta still
        // applies.
        if (IsNull(key)) {
            Fail(row, QStringLiteral("The record has no key"), def, {});
            return;
        }
        // Rights: every changed row needs its list's right; adding a master row may need its own.
        if (m_env.RequireRight && (row.Status != usUnmodified || !nested)) {
            if (!nested && row.Status == usInserted && !def.InsertRight.isEmpty())
                m_env.RequireRight(m_session, def, def.InsertRight);
            else
                m_env.RequireRight(m_session, def, def.WriteRight);
        }
        // Fields with rights of their own: a value the session was never sent is
        // not compared; changing one needs its right; secrets are stored hashed.
        olds.removeIf([&](const QPair<int, QVariant> &p) {
            // Hashed fields reach the client only as a marker and hidden fields as null, so
            // comparing them would report a conflict wherever the stored value is not null.
            return def.Fields[p.first].Hashed || !m_visibility.Sees(def.Fields[p.first]);
        });
        for (auto &p : news) {
            const TProviderFieldDef &f = def.Fields[p.first];
            // Inserting a row with this field null is allowed without its write right; any other
            // value for it is refused and ends the apply.
            if (!f.WriteRight.isEmpty() && !m_visibility.Holds(f.WriteRight) && !(row.Status == usInserted && IsNull(p.second)))
                throw ERemoteError(reAccessDenied,
                                   QStringLiteral("Access is denied: changing %1 needs the right %2").arg(f.Name, f.WriteRight));
            // A non-null hashed field must arrive as a 32-character upper-case hex digest and is
            // stored as what HashSecret makes of it; with no HashSecret it cannot be stored at
            // all.
            if (f.Hashed && !IsNull(p.second)) {
                if (!IsPasswordDigest(p.second.toString()))
                    throw ERemoteError(reBadDelta, QStringLiteral("%1 takes a password digest").arg(f.Name));
                if (!m_env.HashSecret)
                    throw ERemoteError(reServer, QStringLiteral("%1 cannot be stored").arg(f.Name));
                p.second = m_env.HashSecret(p.second.toString());
            }
        }
        // The whole key, as a condition on the provider's table.
        QStringList keyWhere;
        QVariantList keyValues;
        for (const auto &k : keys) {
            keyWhere << def.Fields[k.first].Name + QStringLiteral(" IS NOT DISTINCT FROM ?");
            keyValues << k.second;
        }
        // Who may change a row is decided by the row as it is stored, never by what the delta claims.
        QVariantMap stored;
        // Inserted and unchanged rows have no stored copy to read, so CheckRow gets an empty map
        // for them.
        if (row.Status == usModified || row.Status == usDeleted) {
            QStringList cols;
            QList<int> idx;
            for (int i = 0; i < def.Fields.size(); ++i)
                if (Writable(def.Fields[i]) && def.Fields[i].SecretTable.isEmpty() && !IsBlobType(def.Fields[i].Type)) {
                    cols << def.Fields[i].Name;
                    idx << i;
                }
            QSqlQuery s(m_db);
            s.setForwardOnly(true);
            s.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3")
                          .arg(cols.join(QLatin1String(", ")), def.Table, keyWhere.join(QLatin1String(" AND "))));
            for (const QVariant &v : keyValues)
                s.addBindValue(v);
            if (!s.exec())
                DbFail(s.lastError(), def.Name);
            // No row under the whole key is a conflict, recorded for this row alone.
            if (!s.next()) {
                Fail(row, QStringLiteral("The record was changed or deleted by another user"), def, keys);
                return;
            }
            for (int c = 0; c < idx.size(); ++c)
                stored.insert(def.Fields[idx[c]].Name, NormalizeValue(s.value(c), def.Fields[idx[c]].Type, nullptr));
            // Two rows under one whole key end the apply.
            if (s.next())
                OneRowOnly(def);
        }
        // CheckRow sees the stored values and only the fields the delta sets, keyed by name;
        // refusing with ERowRefused records a row error, while any other exception ends the apply.
        if (m_env.CheckRow) {
            QVariantMap newValues;
            for (const auto &p : news)
                newValues.insert(def.Fields[p.first].Name, p.second);
            try {
                m_env.CheckRow(m_session, def, row.Status, key, stored, newValues);
            } catch (const ERowRefused &e) {
                Fail(row, QString::fromStdString(e.what()), def, keys);
                return;
            }
        }
        // Secrets go to their own table once the row itself is written.
        QHash<QString, QList<QPair<int, QVariant>>> secrets;
        // Grouped by table, so each secret table gets one upsert per row below.
        for (const auto &p : news)
            if (!def.Fields[p.first].SecretTable.isEmpty())
                secrets[def.Fields[p.first].SecretTable] << p;
        QSqlQuery q(m_db);
        switch (row.Status) {
        case usInserted: {
            QStringList cols, marks;
            QVariantList values;
            for (const auto &p : news) {
                // The link is skipped here and appended once with the master's key, so a value the
                // client sent for it is ignored.
                if (p.first == linkIdx || !def.Fields[p.first].SecretTable.isEmpty())
                    continue;
                cols << def.Fields[p.first].Name;
                marks << QStringLiteral("?");
                values << p.second;
            }
            if (linkIdx >= 0) { // a nested row always belongs to its master
                cols << def.Fields[linkIdx].Name;
                marks << QStringLiteral("?");
                values << masterKey;
            }
            q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                          .arg(def.Table, cols.join(QLatin1String(", ")), marks.join(QLatin1String(", "))));
            for (const QVariant &v : values)
                q.addBindValue(v);
            // A failed insert is a row error with no current values, since there is no stored row
            // to show.
            if (!q.exec()) {
                Fail(row, q.lastError().databaseText().isEmpty() ? q.lastError().text() : q.lastError().databaseText(),
                     def, {});
                return;
            }
            break;
        }
        case usModified:
        case usDeleted: {
            QString sql;
            QVariantList values;
            if (row.Status == usModified) {
                QStringList sets;
                for (const auto &p : news) {
                    if (p.first == keyIdx || p.first == linkIdx || !def.Fields[p.first].SecretTable.isEmpty())
                        continue; // neither the key nor the owner of a nested row moves
                    sets << def.Fields[p.first].Name + QStringLiteral(" = ?");
                    values << p.second;
                }
                // Only secrets changed: the row is still checked against its original values.
                sql = sets.isEmpty() ? QStringLiteral("SELECT COUNT(*) FROM %1").arg(def.Table)
                                     : QStringLiteral("UPDATE %1 SET %2").arg(def.Table, sets.join(QLatin1String(", ")));
            } else {
                sql = QStringLiteral("DELETE FROM %1").arg(def.Table);
            }
            // The key and the client's old values together form the condition: changing NAME from
            // "A" to "B" on key 7 gives "UPDATE T SET NAME = ? WHERE ID IS NOT DISTINCT FROM ? AND
            // NAME IS NOT DISTINCT FROM ?" with values B, 7, A.
            QStringList where = keyWhere;
            values << keyValues;
            // Another user's change to what this row changes is a conflict, never overwritten.
            for (const auto &p : olds) {
                // Key and link fields are already part of the condition; blobs are never compared.
                if (def.Fields[p.first].Key || p.first == linkIdx || IsBlobType(def.Fields[p.first].Type))
                    continue;
                where << ColumnExpr(def, def.Fields[p.first]) + QStringLiteral(" IS NOT DISTINCT FROM ?");
                values << p.second;
            }
            q.prepare(sql + QStringLiteral(" WHERE ") + where.join(QLatin1String(" AND ")));
            for (const QVariant &v : values)
                q.addBindValue(v);
            if (!q.exec()) {
                Fail(row, q.lastError().databaseText().isEmpty() ? q.lastError().text() : q.lastError().databaseText(),
                     def, keys);
                return;
            }
            // The count query returns the number of matching rows in its one result row; UPDATE
            // and DELETE report rows affected.
            const qint64 affected = sql.startsWith(QLatin1String("SELECT")) ? (q.next() ? q.value(0).toLongLong() : 0)
                                                                             : q.numRowsAffected();
            if (affected == 0) {
                Fail(row, QStringLiteral("The record was changed or deleted by another user"), def, keys);
                return;
            }
            if (affected > 1)
                OneRowOnly(def);
            break;
        }
        case usUnmodified:
            break;
        }
        // Secrets are written for inserts and changes only, after the row itself, so an inserted
        // row exists before its secret row is written.
        if (row.Status == usInserted || row.Status == usModified) {
            const QString keyName = def.Fields[keyIdx].Name;
            for (auto it = secrets.constBegin(); it != secrets.constEnd(); ++it) {
                QStringList cols{keyName}, marks{QStringLiteral("?")};
                QVariantList values{key};
                for (const auto &p : it.value()) {
                    cols << def.Fields[p.first].Name;
                    marks << QStringLiteral("?");
                    values << p.second;
                }
                QSqlQuery w(m_db);
                // UPDATE OR INSERT ... MATCHING updates the secret row with this key or adds one
                // when there is none; for key 7 and PWD it binds 7 and the hashed value.
                w.prepare(QStringLiteral("UPDATE OR INSERT INTO %1 (%2) VALUES (%3) MATCHING (%4)")
                              .arg(it.key(), cols.join(QLatin1String(", ")), marks.join(QLatin1String(", ")), keyName));
                for (const QVariant &v : values)
                    w.addBindValue(v);
                if (!w.exec())
                    DbFail(w.lastError(), def.Name);
            }
        }
        // Nested lists are applied after the master row, each child getting this row's key as
        // masterKey; they are processed for a deleted master too.
        for (const auto &n : row.Nested) {
            const TNestedDef *nd = nullptr;
            // When several nested declarations share a name, ignoring case, the last one wins.
            for (const TNestedDef &d : def.Nested)
                if (d.FieldName.compare(n.first, Qt::CaseInsensitive) == 0)
                    nd = &d;
            if (!nd)
                throw ERemoteError(reBadDelta, QStringLiteral("The field \"%1\" is not a nested list of %2").arg(n.first, def.Name));
            Rows(*nd->Child, n.second, key, nd->LinkField, true);
        }
    }

    QSqlDatabase m_db;
    TSession &m_session;
    const TSqlProviderEnv &m_env;
    int m_maxErrors;
    TApplyReply &m_reply;
    // One cache of right answers for the whole apply, nested rows included.
    TVisibility m_visibility;
};

} // namespace

TSqlProvider::TSqlProvider(std::shared_ptr<TProviderDef> def, TSqlProviderEnv env) : m_def(std::move(def)), m_env(std::move(env))
{
}

// Field definitions sent to clients: plain fields first, then one ftDataSet entry per nested list,
// the same order in which WriteRows writes a row's values.
TFieldDefs TSqlProvider::FieldDefsOf(const TProviderDef &def)
{
    TFieldDefs out;
    for (const TProviderFieldDef &f : def.Fields) {
        TFieldDef d;
        d.Name = f.Name;
        d.DataType = f.Type;
        d.Size = f.Size;
        d.Required = f.Required;
        d.InKey = f.Key;
        // Computed fields are read-only to the client.
        d.ReadOnly = f.Computed;
        d.DisplayLabel = f.Label;
        out << d;
    }
    for (const TNestedDef &n : def.Nested) {
        TFieldDef d;
        d.Name = n.FieldName;
        d.DataType = ftDataSet;
        d.OnDemand = n.OnDemand;
        d.Children = FieldDefsOf(*n.Child);
        out << d;
    }
    return out;
}

// The declared parameters with their declared values; the session is not consulted.
TParamList TSqlProvider::GetParams(TSession &)
{
    return m_def->Params;
}

namespace {

// pending: the query already stands on a row not yet sent (read ahead to
// learn whether another packet follows); forward-only queries cannot step back.
// Parameters of a declaration with the values the request gave by name.
TParamList BoundParams(const TParamList &declared, const TParamList &given)
{
    // Starts from the declaration and takes a given value for each name that matches, ignoring
    // case; given names the declaration lacks are ignored, whereas RequestParams refuses them.
    TParamList out = declared;
    for (TParam &d : out)
        for (const TParam &g : given)
            if (d.Name.compare(g.Name, Qt::CaseInsensitive) == 0)
                d.Value = g.Value;
    return out;
}

// Writes up to limit rows of q (all when limit is negative) and sets count and more. With limit 2
// and three rows, rows 1 and 2 are written and the check after the loop moves onto row 3, so more
// and pending become true; the next call writes row 3 without calling next(), finds no further row
// and reports more false.
void WriteRows(TPacketWriter &w, QSqlQuery &q, const TProviderDef &def, QSqlDatabase db, int limit, int &count,
               bool &more, bool &pending, const TParamList &given, TVisibility &visibility)
{
    // Visibility is worked out once per packet; hidden fields are sent as null, so every row keeps
    // the declared field count.
    const QList<bool> sees = visibility.Sees(def);
    w.BeginRows();
    count = 0;
    more = false;
    const int keyIdx = KeyIndex(def);
    // Each nested list's select is prepared once and run again for every master row.
    std::vector<std::unique_ptr<QSqlQuery>> children(size_t(def.Nested.size()));
    while (limit < 0 || count < limit) {
        if (pending) {
            pending = false;
        } else if (!q.next()) {
            // next() returning false is either the end or a failure; only a valid error is thrown.
            if (q.lastError().isValid())
                DbFail(q.lastError(), def.Name);
            break;
        }
        w.BeginRow();
        for (int i = 0; i < def.Fields.size(); ++i) {
            // Columns are read by position, so the select must list the declared fields first and
            // in declared order.
            QVariant v = sees[i] ? q.value(i) : QVariant();
            if (def.Fields[i].Hashed && !IsNull(v))
                v = QString::fromLatin1(kSecretMarker); // that there is one, never what it is
            WriteValue(w, v, def.Fields[i].Type);
        }
        for (qsizetype ni = 0; ni < def.Nested.size(); ++ni) {
            const TNestedDef &n = def.Nested[ni];
            const TProviderDef &cd = *n.Child;
            // On-demand lists get a null placeholder; the client fetches them through
            // GetNestedRows.
            if (n.OnDemand) {
                w.Value(QVariant(), ftUnknown);
                continue;
            }
            if (!children[size_t(ni)]) {
                auto prepared = std::make_unique<QSqlQuery>(db);
                prepared->setForwardOnly(true);
                if (!prepared->prepare(SortedInMemory(SqlWithCondition(cd.Select, n.LinkField + QStringLiteral(" = :MasterKey__")),
                                                      cd.OrderBy.isEmpty() ? cd.Fields[KeyIndex(cd)].Name : cd.OrderBy)))
                    DbFail(prepared->lastError(), cd.Name);
                children[size_t(ni)] = std::move(prepared);
            }
            QSqlQuery &child = *children[size_t(ni)];
            // A nested list takes the master's parameters of the same name.
            BindNamed(child, BoundParams(cd.Params, given));
            // The master key is the current row's key column, taken by its position in the select.
            child.bindValue(QStringLiteral(":MasterKey__"), q.value(keyIdx));
            if (!child.exec())
                DbFail(child.lastError(), cd.Name);
            int childCount = 0;
            bool childMore = false, childPending = false;
            // Child rows are unlimited, and with a fresh pending flag the child query never
            // carries a row over to another call.
            WriteRows(w, child, cd, db, -1, childCount, childMore, childPending, given, visibility);
        }
        w.EndRow();
        ++count;
    }
    // A limit of 0 writes no rows but still reports whether any exist.
    if (limit >= 0 && count == limit && q.next())
        more = pending = true;
    w.EndRows();
}

} // namespace

// Every name the client sends must be declared, ignoring case, and its value must convert to the
// declared type, except for ftUnknown parameters, which take the value as sent; AdjustParams may
// then change any value.
TParamList TSqlProvider::RequestParams(TSession &session, const TRecordsRequest &request) const
{
    const TProviderDef &def = *m_def;
    // The declared parameters, with the client's values by name.
    TParamList params = def.Params;
    for (const TParam &p : request.Params) {
        bool found = false;
        for (TParam &d : params)
            if (d.Name.compare(p.Name, Qt::CaseInsensitive) == 0) {
                bool ok = true;
                d.Value = d.DataType == ftUnknown ? p.Value : NormalizeValue(p.Value, d.DataType, &ok);
                if (!ok)
                    throw ERemoteError(reBadArguments, QStringLiteral("The value of parameter %1 does not fit its type").arg(p.Name));
                found = true;
            }
        if (!found)
            throw ERemoteError(reBadArguments, QStringLiteral("%1 has no parameter %2").arg(def.Name, p.Name));
    }
    if (m_env.AdjustParams)
        m_env.AdjustParams(session, def, params);
    return params;
}

// Serves one on-demand nested list for one master row. The master key is converted to the key
// field's type, and the master row is selected under the environment's extra condition first, so
// children are listed only for a master the session's own list would return.
TRecordsReply TSqlProvider::GetNestedRows(TSession &session, const TRecordsRequest &request)
{
    const TProviderDef &def = *m_def;
    const TNestedDef *nested = nullptr;
    for (const TNestedDef &n : def.Nested)
        if (n.FieldName.compare(request.NestedField, Qt::CaseInsensitive) == 0)
            nested = &n;
    if (!nested)
        throw ERemoteError(reBadRequest, QStringLiteral("%1 has no nested list %2").arg(def.Name, request.NestedField));
    const TProviderDef &cd = *nested->Child;
    const TParamList params = RequestParams(session, request);
    bool ok = true;
    const QVariant key = NormalizeValue(request.MasterKey, def.Fields[KeyIndex(def)].Type, &ok);
    if (!ok || IsNull(key))
        throw ERemoteError(reBadArguments, QStringLiteral("The key of %1 does not fit its type").arg(def.Name));
    QSqlDatabase db = m_env.Connection(session);
    // own is true only when this call began a transaction, and only then does it commit or roll
    // back.
    const bool own = db.transaction();
    TPacketWriter w;
    int count = 0;
    try {
        // The master row must be one the session may read, under the same conditions as the list itself.
        QVariantList extraValues;
        const QString extra = m_env.ExtraWhere ? m_env.ExtraWhere(session, def, extraValues) : QString();
        // KeyExpression gives the qualified column when the select lists one, so the condition
        // names the master table's key even when joined tables share its name.
        const QString keyCondition = KeyExpression(def) + QStringLiteral(" = :MasterKey__");
        QSqlQuery master(db);
        master.setForwardOnly(true);
        if (!master.prepare(SqlWithCondition(def.Select, extra.isEmpty() ? keyCondition
                                                                         : QStringLiteral("(%1) AND %2").arg(extra, keyCondition))))
            DbFail(master.lastError(), def.Name);
        BindNamed(master, params);
        // ExtraWhere must name its values :Extra0__, :Extra1__ and so on; they are bound by those
        // names.
        for (int i = 0; i < extraValues.size(); ++i)
            master.bindValue(QStringLiteral(":Extra%1__").arg(i), extraValues[i]);
        master.bindValue(QStringLiteral(":MasterKey__"), key);
        if (!master.exec())
            DbFail(master.lastError(), def.Name);
        // A master outside the session's rows and one that does not exist give the same error.
        if (!master.next())
            throw ERemoteError(reServer, QStringLiteral("%1: there is no row with the key %2").arg(def.Name, key.toString()));
        QSqlQuery child(db);
        child.setForwardOnly(true);
        if (!child.prepare(SortedInMemory(SqlWithCondition(cd.Select, nested->LinkField + QStringLiteral(" = :MasterKey__")),
                                          cd.OrderBy.isEmpty() ? cd.Fields[KeyIndex(cd)].Name : cd.OrderBy)))
            DbFail(child.lastError(), cd.Name);
        // The child's declared parameters take the master's values of the same name.
        BindNamed(child, BoundParams(cd.Params, params));
        child.bindValue(QStringLiteral(":MasterKey__"), key);
        if (!child.exec())
            DbFail(child.lastError(), cd.Name);
        bool more = false, pending = false;
        TVisibility visibility(session, m_env);
        WriteRows(w, child, cd, db, -1, count, more, pending, params, visibility);
    } catch (...) {
        if (own)
            db.rollback();
        throw;
    }
    if (own)
        db.commit();
    TRecordsReply reply;
    reply.Fields = FieldDefsOf(cd);
    reply.Rows = w.Bytes();
    reply.Count = count;
    return reply;
}

// Opens a cursor when the request has none or continues an existing one; a nested-list request
// goes to GetNestedRows before anything else.
TRecordsReply TSqlProvider::GetRecords(TSession &session, const TRecordsRequest &request)
{
    const TProviderDef &def = *m_def;
    QSqlDatabase db = m_env.Connection(session);
    std::shared_ptr<QSqlQuery> query;
    auto pending = std::make_shared<bool>(false);
    TParamList params;
    qint64 cursor = request.Cursor;
    if (!request.NestedField.isEmpty())
        return GetNestedRows(session, request);
    if (cursor == 0) {
        params = RequestParams(session, request);
        QVariantList extraValues;
        QString condition = m_env.ExtraWhere ? m_env.ExtraWhere(session, def, extraValues) : QString();
        // Only the rows of the given keys (a client re-reading what it wrote).
        QVariantList keyValues;
        if (!request.Keys.isEmpty()) {
            // The number of keys is limited before any of them is converted.
            if (request.Keys.size() > kMaxKeysPerRequest)
                throw ERemoteError(reBadArguments, QStringLiteral("At most %1 keys may be asked for at once").arg(kMaxKeysPerRequest));
            const TProviderFieldDef &key = def.Fields[KeyIndex(def)];
            QStringList marks;
            for (const QVariant &k : request.Keys) {
                bool ok = true;
                const QVariant v = NormalizeValue(k, key.Type, &ok);
                if (!ok || IsNull(v))
                    throw ERemoteError(reBadArguments, QStringLiteral("A key of %1 does not fit its type").arg(def.Name));
                // Each key gets its own mark, e.g. three keys give "ID IN
                // (:Key0__,:Key1__,:Key2__)".
                marks << QStringLiteral(":Key%1__").arg(keyValues.size());
                keyValues << v;
            }
            const QString keyCondition = QStringLiteral("%1 IN (%2)").arg(KeyExpression(def), marks.join(QLatin1Char(',')));
            condition = condition.isEmpty() ? keyCondition : QStringLiteral("(%1) AND %2").arg(condition, keyCondition);
        }
        query = std::make_shared<QSqlQuery>(db);
        query->setForwardOnly(true);
        // Without a declared order the rows follow the key field, so paging proceeds along the
        // key.
        const QString order = def.OrderBy.isEmpty() ? def.Fields[KeyIndex(def)].Name : def.OrderBy;
        query->prepare(SqlWithCondition(def.Select, condition) + QStringLiteral(" ORDER BY ") + order);
        BindNamed(*query, params);
        for (int i = 0; i < extraValues.size(); ++i)
            query->bindValue(QStringLiteral(":Extra%1__").arg(i), extraValues[i]);
        for (int i = 0; i < keyValues.size(); ++i)
            query->bindValue(QStringLiteral(":Key%1__").arg(i), keyValues[i]);
        if (!query->exec())
            DbFail(query->lastError(), def.Name);
    } else {
        // A cursor must exist in this session and belong to this provider; otherwise the request
        // is refused.
        auto it = session.Data.find(CursorKey(cursor));
        if (it == session.Data.end())
            throw ERemoteError(reBadRequest, QStringLiteral("No open cursor %1").arg(cursor));
        const TCursor c = std::any_cast<TCursor>(it.value());
        if (c.Provider != def.Name)
            throw ERemoteError(reBadRequest, QStringLiteral("Cursor %1 is not a cursor of %2").arg(cursor).arg(def.Name));
        // A packet already read ahead is returned without touching the query; when none is ready
        // the request falls through to an ordinary read below.
        if (c.Ahead->Ready) {
            // Read ahead with the last request's packet size; sent as it is.
            TAhead ahead = std::move(*c.Ahead);
            *c.Ahead = TAhead();
            if (ahead.Error)
                std::rethrow_exception(ahead.Error);
            // A log-on since changed what the session may see: those rows are
            // gone from the cursor and cannot be sent as they were read.
            if (TVisibility(session, m_env).Sees(def) != ahead.Sees) {
                // The cursor is dropped so its rows cannot be continued under the new rights.
                session.Data.remove(CursorKey(cursor));
                throw ERemoteError(reAccessDenied,
                                   QStringLiteral("Cursor %1 of %2 was read under other rights; open the list again").arg(cursor).arg(def.Name));
            }
            TRecordsReply reply;
            reply.Fields = FieldDefsOf(def);
            reply.Rows = ahead.Rows;
            reply.Count = ahead.Count;
            reply.More = ahead.More;
            // More rows: the same id goes back and the next packet is read ahead with this
            // request's size.
            if (ahead.More) {
                reply.Cursor = cursor;
                ReadAhead(session, cursor, request.PacketRecords);
            } else {
                session.Data.remove(CursorKey(cursor));
            }
            return reply;
        }
        // The copies share the query and pending flag, so reading below advances the cursor kept
        // in the session.
        query = c.Query;
        pending = c.Pending;
        params = c.Params;
    }
    TPacketWriter w;
    TRecordsReply reply;
    bool more = false;
    // The nested lists of a packet share one transaction (the master's cursor
    // keeps its own); a transaction per list costs a page write each.
    const bool own = !def.Nested.isEmpty() && db.transaction();
    try {
        TVisibility visibility(session, m_env);
        // For a continued cursor, pending may already hold the row read at the end of the last
        // packet.
        WriteRows(w, *query, def, db, request.PacketRecords, reply.Count, more, *pending, params, visibility);
    } catch (...) {
        if (own)
            db.rollback();
        throw;
    }
    if (own)
        db.commit();
    reply.Fields = FieldDefsOf(def);
    reply.Rows = w.Bytes();
    reply.More = more;
    // A list that ends within its first packet never gets a cursor; a continued cursor that ends
    // is removed.
    if (more) {
        if (cursor == 0) {
            // Only a new cursor is stored; a continued one is already in the session and shares
            // its state through the pointers.
            cursor = ++g_lastCursor;
            session.Data.insert(CursorKey(cursor), TCursor{query, def.Name, pending, params});
        }
        reply.Cursor = cursor;
        ReadAhead(session, cursor, request.PacketRecords);
    } else if (cursor) {
        session.Data.remove(CursorKey(cursor));
    }
    return reply;
}

// Schedules the next packet to be read while the session is idle; assigning session.Idle replaces
// whatever callback it held before.
void TSqlProvider::ReadAhead(TSession &session, qint64 cursor, int packetRecords)
{
    // Lists with nested data read a transaction's worth per packet: not ahead.
    if (packetRecords <= 0 || !m_def->Nested.isEmpty())
        return;
    // The callback finds the cursor again by id, so a cursor closed or finished in the meantime is
    // simply skipped.
    session.Idle = [this, &session, cursor, packetRecords] {
        auto it = session.Data.constFind(CursorKey(cursor));
        if (it == session.Data.constEnd())
            return;
        const TCursor c = std::any_cast<TCursor>(it.value());
        // A packet already waiting is never overwritten.
        if (c.Ahead->Ready)
            return;
        TAhead ahead;
        try {
            QSqlDatabase db = m_env.Connection(session);
            TPacketWriter w;
            TVisibility visibility(session, m_env);
            // The rights at read time are kept with the packet; GetRecords compares them with the
            // rights at send time.
            ahead.Sees = visibility.Sees(*m_def);
            WriteRows(w, *c.Query, *m_def, db, packetRecords, ahead.Count, ahead.More, *c.Pending, c.Params, visibility);
            ahead.Rows = w.Bytes();
        } catch (...) {
            // Any failure is kept for the request that takes the packet instead of escaping the
            // callback.
            ahead.Error = std::current_exception();
        }
        ahead.Ready = true;
        *c.Ahead = std::move(ahead);
    };
}

// Drops the session's entry for the cursor; a scheduled read-ahead then finds nothing and does
// nothing.
void TSqlProvider::CloseCursor(TSession &session, qint64 cursor)
{
    session.Data.remove(CursorKey(cursor));
}

// Runs a whole delta in one transaction. CheckApply is called before the rows with true and after
// them with false, the latter only when no row failed.
TApplyReply TSqlProvider::ApplyUpdates(TSession &session, const QList<TDeltaRow> &delta, int maxErrors)
{
    QSqlDatabase db = m_env.Connection(session);
    TApplyReply reply;
    // Without a transaction the delta is never run.
    if (!db.transaction())
        DbFail(db.lastError(), m_def->Name);
    try {
        if (m_env.CheckApply)
            m_env.CheckApply(session, *m_def, db, true);
        TApplier applier(db, session, m_env, maxErrors, reply);
        // Top-level rows have no master key and no link field.
        applier.Rows(*m_def, delta, QVariant(), QString(), false);
        if (m_env.CheckApply && reply.Errors.isEmpty())
            m_env.CheckApply(session, *m_def, db, false);
    } catch (...) {
        db.rollback();
        throw;
    }
    reply.ErrorCount = int(reply.Errors.size());
    // With maxErrors 0 and one conflicting row, ErrorCount 1 exceeds 0 and nothing is committed;
    // with maxErrors -1 the rows that succeeded are committed and the failed ones reported.
    if (maxErrors >= 0 && reply.ErrorCount > maxErrors) {
        db.rollback(); // nothing of a failed apply is kept
        reply.Committed = false;
        return reply;
    }
    // A failed commit is rolled back and reported as the server's error.
    if (!db.commit()) {
        const QSqlError e = db.lastError();
        db.rollback();
        DbFail(e, m_def->Name);
    }
    reply.Committed = true;
    return reply;
}
