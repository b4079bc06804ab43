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
    // Counting cards: the owner's name narrows through its index and the
    // cards are many, so the owners are best joined by hashing them once
    // instead of looking each card's owner up.
    bool HashOwnerJoin = false;
};

constexpr int kSlots = 28;

// The dialog's filter (as opposed to the main window's [[name, groups]]).
bool IsSlotFilter(const QVariantList &filter);

// Throws ERemoteError (bad arguments) with a message naming the filter box.
TWhere Build(const QVariantList &filter, TTarget target);

// The count of a search with that condition.
QString CountSql(TTarget target, const TWhere &where);

// A typed text pattern: "?" one character, "*" any run, the rest literal.
// The condition on expr, compared without regard to case.
TWhere TextCondition(const QString &expr, const QString &typed, const QString &box);

// A card-number expression on a BIGINT column: numbers, "?"/"*" masks,
// ranges "[a..b]" "(a..b)" (either end may be open or left out),
// comparisons (">= 1000"), lists joined by "," or "or", "and", "not",
// brackets for grouping. Words also in Russian.
// span receives at most how many numbers the expression can match (infinity
// when it is not bounded).
TWhere CardNumberCondition(const QString &column, const QString &text, const QString &box, double *span = nullptr);

} // namespace SearchFilter
