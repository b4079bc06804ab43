#pragma once
// The direct side of the benches: the selects the server runs, on the
// database itself, so that each figure has its yardstick from the same run.

#include "ProviderDefs.h"
#include "SqlProvider.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

inline double Ms(qint64 ns)
{
    return double(ns) / 1e6;
}

inline double Median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// A bench stops at its first error, with the text.
[[noreturn]] inline void BenchFail(const char *bench, const QString &what)
{
    std::fprintf(stderr, "%s: %s\n", bench, qPrintable(what));
    std::exit(1);
}

// One statement with its values; an error ends the bench.
inline QSqlQuery BenchRun(const char *bench, QSqlDatabase db, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        BenchFail(bench, q.lastError().text() + QStringLiteral(" in ") + sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        BenchFail(bench, q.lastError().text() + QStringLiteral(" in ") + sql);
    return q;
}

// The catalogue's provider of that name, or null.
inline std::shared_ptr<TProviderDef> FindProvider(const QString &name)
{
    for (const auto &d : ProviderCatalogue())
        if (d->Name == name)
            return d;
    return nullptr;
}

// A provider's select with a condition, in the provider's order.
inline QString OrderedSelect(const TProviderDef &def, const QString &where)
{
    return SqlWithCondition(def.Select, where) + QStringLiteral(" ORDER BY ") +
           (def.OrderBy.isEmpty() ? def.Fields[0].Name : def.OrderBy);
}

// Each nested list of a provider as the server reads it for one master key,
// the one value to bind: parameters null, as the provider binds them without
// values, and sorted as the server sorts them.
inline QStringList NestedSelects(const TProviderDef &def)
{
    QStringList selects;
    for (const TNestedDef &n : def.Nested) {
        QString sel = n.Child->Select;
        for (const TParam &p : n.Child->Params)
            sel.replace(QLatin1Char(':') + p.Name, QStringLiteral("NULL"));
        const QString order = n.Child->OrderBy.isEmpty() ? n.Child->Fields[0].Name : n.Child->OrderBy;
        selects << SortedInMemory(SqlWithCondition(sel, n.LinkField + QStringLiteral(" = ?")), order);
    }
    return selects;
}

// The kept total of a search by group, as the server reads it (kind 1:
// owners, 2: cards; then the group).
inline const QString kGroupTotalSql =
    QStringLiteral("SELECT COALESCE(SUM(DELTA), 0) FROM SEARCH_COUNTS WHERE KIND = ? AND GROUP_ID IN (?)");

// Reads every value of up to limit rows (all when negative) of an executed query.
inline int ReadRows(QSqlQuery &q, int limit)
{
    int n = 0;
    const int cols = q.record().count();
    while ((limit < 0 || n < limit) && q.next()) {
        for (int c = 0; c < cols; ++c)
            (void)q.value(c);
        ++n;
    }
    return n;
}
