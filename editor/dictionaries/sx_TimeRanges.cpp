#include "sx_TimeRanges.h"

#include <algorithm>
#include <cmath>

namespace {

using TSpan = std::pair<double, double>;

bool Equal(double a, double b)
{
    return std::fabs(a - b) < TsxTimeRanges::kEpsilon;
}

// a is before b by at least the tolerance.
bool Before(double a, double b)
{
    return a < b && !Equal(a, b);
}

// The part of span outside [from, to]: none, one or two spans.
QList<TSpan> Subtract(const TSpan &span, double from, double to)
{
    if (!Before(from, span.second) || !Before(span.first, to))
        return {span}; // apart or touching only
    QList<TSpan> out;
    if (Before(span.first, from))
        out << TSpan{span.first, from};
    if (Before(to, span.second))
        out << TSpan{to, span.second};
    return out;
}

} // namespace

void TsxTimeRanges::AddRange(int priority, int value, double start, double end)
{
    if (Equal(end, 0))
        end = kEndOfDay;
    if (!Before(start, end))
        return;

    // What the new range takes: itself less the stronger ranges.
    QList<TSpan> taken{{start, end}};
    for (const TsxTimeRange &r : std::as_const(m_items)) {
        if (r.Priority >= priority)
            continue;
        QList<TSpan> rest;
        for (const TSpan &s : std::as_const(taken))
            rest << Subtract(s, r.Start, r.End);
        taken = rest;
    }

    QList<TsxTimeRange> kept;
    QList<TSpan> grown = taken; // the new range's parts with the ranges of its priority it meets
    for (const TsxTimeRange &r : std::as_const(m_items)) {
        if (r.Priority < priority) {
            kept << r;
        } else if (r.Priority > priority) {
            QList<TSpan> left{{r.Start, r.End}};
            for (const TSpan &t : std::as_const(taken)) {
                QList<TSpan> rest;
                for (const TSpan &s : std::as_const(left))
                    rest << Subtract(s, t.first, t.second);
                left = rest;
            }
            for (const TSpan &s : std::as_const(left))
                kept << TsxTimeRange{s.first, s.second, r.Priority, r.Value};
        } else if (!Before(r.End, start) && !Before(end, r.Start)) {
            grown << TSpan{r.Start, r.End}; // meets or touches the new range
        } else {
            kept << r;
        }
    }

    // The grown parts: one range wherever they overlap or touch.
    std::sort(grown.begin(), grown.end());
    QList<TSpan> merged;
    for (const TSpan &s : std::as_const(grown)) {
        if (!merged.isEmpty() && !Before(merged.back().second, s.first))
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged << s;
    }
    for (const TSpan &s : std::as_const(merged))
        kept << TsxTimeRange{s.first, s.second, priority, value};

    std::sort(kept.begin(), kept.end(), [](const TsxTimeRange &a, const TsxTimeRange &b) { return a.Start < b.Start; });
    // Neighbours of one priority that meet become one, with the first one's value.
    m_items.clear();
    for (const TsxTimeRange &r : std::as_const(kept)) {
        if (!m_items.isEmpty() && m_items.back().Priority == r.Priority && Equal(m_items.back().End, r.Start))
            m_items.back().End = std::max(m_items.back().End, r.End);
        else
            m_items << r;
    }
}
