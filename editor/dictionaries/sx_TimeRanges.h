#pragma once
// Time-of-day ranges with a priority and a value, kept sorted by start and
// free of overlaps: where ranges meet, the lower priority number wins. The
// time schemes timeline uses one priority, the bonus schemes several.

#include <QList>

// Times are fractions of a day (0.5 is noon).
struct TsxTimeRange
{
    double Start = 0;
    double End = 0;
    int Priority = 0;
    int Value = 0;
};

class TsxTimeRanges
{
public:
    // Times less than this apart (one millisecond) count as equal.
    static constexpr double kEpsilon = 1.0 / 86400000.0;
    // 23:59:59, where a range that ends at 00:00 ends.
    static constexpr double kEndOfDay = 86399.0 / 86400.0;

    void Clear() { m_items.clear(); }
    int Count() const { return int(m_items.size()); }
    const TsxTimeRange &Items(int index) const { return m_items.at(index); }
    const QList<TsxTimeRange> &All() const { return m_items; }

    // Adds [start, end] (an end of 00:00 is the end of the day). Where it meets
    // a range of the same priority, that range grows to cover it and takes
    // value; a weaker range (higher number) gives way to it; a stronger one
    // keeps its part. Neighbours of one priority that meet are joined, keeping
    // the first one's value. A range that ends before it starts adds nothing.
    void AddRange(int priority, int value, double start, double end);

private:
    QList<TsxTimeRange> m_items;
};
