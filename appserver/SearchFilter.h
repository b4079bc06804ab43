#pragma once
// The owner and card search filter of the search dialog: 28 slots, each null
// or [key, values...]. Everything the operator typed is parsed here and bound
// as values; the SQL text is made only of fixed pieces.

#include <QString>
#include <QVariant>

namespace SearchFilter {

enum class TTarget { Owners, Cards };

// A condition on the search's select (owners are P; cards C left-joined to P),
// with "?" marks for Values in order. Empty Sql: no condition.
struct TWhere
{
    QString Sql;
    QVariantList Values;
};

constexpr int kSlots = 28;

// The dialog's filter (as opposed to the main window's [[name, groups]]).
bool IsSlotFilter(const QVariantList &filter);

// Throws ERemoteError (bad arguments) with a message naming the filter box.
TWhere Build(const QVariantList &filter, TTarget target);

// A typed text pattern: "?" one character, "*" any run, the rest literal.
// The condition on expr, compared without regard to case.
TWhere TextCondition(const QString &expr, const QString &typed, const QString &box);

// A card-number expression on a BIGINT column: numbers, "?"/"*" masks,
// ranges "[a..b]" "(a..b)" (either end may be open or left out),
// comparisons (">= 1000"), lists joined by "," or "or", "and", "not",
// brackets for grouping. Words also in Russian.
TWhere CardNumberCondition(const QString &column, const QString &text, const QString &box);

} // namespace SearchFilter
