#pragma once
// Record filters as datasets take them: comparisons of fields with literals or
// other fields ("DELETED = 0", "NAME <> 'x'", "A >= B"), IS [NOT] NULL, LIKE
// with % and _, a trailing '*' for a partial match, joined by AND, OR, NOT and
// parentheses.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class TFilterExpr
{
public:
    struct TNode;
    // Resolves a field name to its index; -1 when unknown.
    using TFieldResolver = std::function<int(const QString &name)>;
    using TValueGetter = std::function<QVariant(int fieldIndex)>;

    TFilterExpr();
    ~TFilterExpr();
    TFilterExpr(TFilterExpr &&) noexcept;
    TFilterExpr &operator=(TFilterExpr &&) noexcept;

    // False with a text for a malformed expression or an unknown field.
    bool Parse(const QString &text, const TFieldResolver &resolve, QString *error);
    bool IsEmpty() const { return !m_root; }
    bool Matches(const TValueGetter &value, bool caseInsensitive, bool partialCompare = true) const;

private:
    std::unique_ptr<TNode> m_root;
};

// Ordering of two values of one field, as indexes and comparisons use it:
// null sorts first; texts compare case-sensitively unless asked.
int CompareValues(const QVariant &a, const QVariant &b, bool caseInsensitive);
