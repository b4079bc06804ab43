// The pieces of the account-type, time-scheme and property editors that
// need no server: the time ranges list, the calendar rules of periods, the
// timeline's scale, the account number and the property value types.

#include "EAccountTypesUnit.h"
#include "EPropertiesUnit.h"
#include "ETimesUnit.h"
#include "sx_TimeRanges.h"

#include <QTest>

namespace {

// A time of day as a fraction of the day.
double T(int h, int m = 0, int s = 0, double ms = 0)
{
    // Seconds since midnight divided by 86400, so T(12) is 43200 / 86400 = 0.5 and T(10, 0, 0, 2)
    // lies 0.002 s after T(10).
    return ((h * 60 + m) * 60 + s + ms / 1000.0) / 86400.0;
}

// Holds the arguments of one AddRange call, which addRange passes in field order as priority,
// value, start and end.
struct TAdd
{
    // The rows show that the smaller priority number is the stronger one: a priority 1 range cuts
    // into a priority 2 range, never the reverse.
    int Priority, Value;
    double Start, End;
};

QString Text(double fraction)
{
    // Rounds to whole milliseconds and prints only seconds, so 10:00:00 plus 0.6 ms prints as
    // 10:00:00. addMSecs wraps at midnight, so a fraction of 1.0 would print 00:00:00; the
    // expected 23:59:59 ends therefore place the stored end inside the day's last second.
    return QTime(0, 0).addMSecs(int(qRound64(fraction * 86400000.0))).toString(QStringLiteral("HH:mm:ss"));
}

// "start-end p/v" for each range, in order.
QStringList Describe(const TsxTimeRanges &ranges)
{
    // Lists ranges in the order All returns them, so each expected list also checks the sort by
    // start.
    QStringList out;
    for (const TsxTimeRange &r : ranges.All())
        out << QStringLiteral("%1-%2 %3/%4").arg(Text(r.Start), Text(r.End)).arg(r.Priority).arg(r.Value);
    return out;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry a list of TAdd through a QVariant.
Q_DECLARE_METATYPE(QList<TAdd>)

class TstTimeRanges : public QObject
{
    Q_OBJECT

private slots:
    void addRange_data()
    {
        QTest::addColumn<QList<TAdd>>("adds");
        QTest::addColumn<QStringList>("expected");
        // The later call starts earlier, so the result must come back sorted, not in call order.
        QTest::newRow("apart") << QList<TAdd>{{1, 0, T(12), T(14)}, {1, 0, T(8), T(10)}}
                               << QStringList{"08:00:00-10:00:00 1/0", "12:00:00-14:00:00 1/0"};
        // Overlapping ranges of one priority merge into one span, and the value from the last call
        // covers all of it.
        QTest::newRow("overlap of one priority: one range, the new value")
            << QList<TAdd>{{1, 5, T(8), T(12)}, {1, 7, T(11), T(14)}} << QStringList{"08:00:00-14:00:00 1/7"};
        QTest::newRow("touching ends join")
            << QList<TAdd>{{1, 5, T(10), T(12)}, {1, 7, T(8), T(10)}} << QStringList{"08:00:00-12:00:00 1/7"};
        // These two rows bracket the join tolerance: 0.6 ms still joins and 2 ms keeps two ranges,
        // though both starts print as 10:00:00.
        QTest::newRow("less than a millisecond apart touch")
            << QList<TAdd>{{1, 1, T(8), T(10)}, {1, 1, T(10, 0, 0, 0.6), T(12)}}
            << QStringList{"08:00:00-12:00:00 1/1"};
        QTest::newRow("two milliseconds apart stay apart")
            << QList<TAdd>{{1, 1, T(8), T(10)}, {1, 1, T(10, 0, 0, 2), T(12)}}
            << QStringList{"08:00:00-10:00:00 1/1", "10:00:00-12:00:00 1/1"};
        // An end of 0.0 is read as the end of the day rather than as a time before the start,
        // while a start of 0.0 stays the day's beginning.
        QTest::newRow("an end of 00:00 is the end of the day")
            << QList<TAdd>{{1, 0, T(22), 0.0}} << QStringList{"22:00:00-23:59:59 1/0"};
        QTest::newRow("00:00 to 00:00 is the whole day")
            << QList<TAdd>{{1, 0, 0.0, 0.0}} << QStringList{"00:00:00-23:59:59 1/0"};
        // A range from 10:00 to 9:00 is dropped, not wrapped through midnight.
        QTest::newRow("an end before the start adds nothing") << QList<TAdd>{{1, 0, T(10), T(9)}} << QStringList{};
        QTest::newRow("a stronger range keeps its part")
            << QList<TAdd>{{1, 1, T(10), T(12)}, {2, 2, T(8), T(14)}}
            << QStringList{"08:00:00-10:00:00 2/2", "10:00:00-12:00:00 1/1", "12:00:00-14:00:00 2/2"};
        QTest::newRow("a weaker range is split")
            << QList<TAdd>{{2, 2, T(8), T(14)}, {1, 1, T(10), T(12)}}
            << QStringList{"08:00:00-10:00:00 2/2", "10:00:00-12:00:00 1/1", "12:00:00-14:00:00 2/2"};
        QTest::newRow("a weaker range is cut back") << QList<TAdd>{{2, 2, T(8), T(12)}, {1, 1, T(10), T(14)}}
                                                    << QStringList{"08:00:00-10:00:00 2/2", "10:00:00-14:00:00 1/1"};
        // The stronger new range covers the weaker one completely, so nothing of priority 2 is
        // left.
        QTest::newRow("a weaker range inside is replaced")
            << QList<TAdd>{{2, 2, T(10), T(11)}, {1, 1, T(9), T(12)}} << QStringList{"09:00:00-12:00:00 1/1"};
        QTest::newRow("inside a stronger range nothing is added")
            << QList<TAdd>{{1, 1, T(8), T(14)}, {2, 2, T(9), T(10)}} << QStringList{"08:00:00-14:00:00 1/1"};
        // Ranges that only share an end point are not cut, so both stay whole.
        QTest::newRow("a weaker range only touched stays whole")
            << QList<TAdd>{{2, 2, T(8), T(10)}, {1, 1, T(10), T(12)}}
            << QStringList{"08:00:00-10:00:00 2/2", "10:00:00-12:00:00 1/1"};
        // The two priority 2 ranges overlap and merge into 08:00 to 14:00 with value 2, and the
        // stronger 11:00 to 12:00 range keeps its piece out of the merged span.
        QTest::newRow("one priority around a stronger range")
            << QList<TAdd>{{1, 9, T(11), T(12)}, {2, 1, T(8), T(10)}, {2, 2, T(9), T(14)}}
            << QStringList{"08:00:00-11:00:00 2/2", "11:00:00-12:00:00 1/9", "12:00:00-14:00:00 2/2"};
        QTest::newRow("three priorities over a day")
            << QList<TAdd>{{3, 3, 0.0, 0.0}, {2, 2, T(18), T(23)}, {1, 1, T(20), T(21)}}
            << QStringList{"00:00:00-18:00:00 3/3", "18:00:00-20:00:00 2/2", "20:00:00-21:00:00 1/1",
                           "21:00:00-23:00:00 2/2", "23:00:00-23:59:59 3/3"};
        // The reverse order of calls must give the same five pieces, so the outcome depends on
        // priorities, not on call order.
        QTest::newRow("the same three added the other way round")
            << QList<TAdd>{{1, 1, T(20), T(21)}, {2, 2, T(18), T(23)}, {3, 3, 0.0, 0.0}}
            << QStringList{"00:00:00-18:00:00 3/3", "18:00:00-20:00:00 2/2", "20:00:00-21:00:00 1/1",
                           "21:00:00-23:00:00 2/2", "23:00:00-23:59:59 3/3"};
    }

    void addRange()
    {
        QFETCH(QList<TAdd>, adds);
        QFETCH(QStringList, expected);
        TsxTimeRanges ranges;
        for (const TAdd &a : adds)
            ranges.AddRange(a.Priority, a.Value, a.Start, a.End);
        // Text hides milliseconds, so the loop below checks the stored bounds directly and allows
        // kEpsilon of overlap.
        QCOMPARE(Describe(ranges), expected);
        // Sorted and free of overlaps whatever was added.
        for (int i = 1; i < ranges.Count(); ++i)
            QVERIFY(ranges.Items(i - 1).End <= ranges.Items(i).Start + TsxTimeRanges::kEpsilon);
        // Clear must empty the list after any of these sequences.
        ranges.Clear();
        QCOMPARE(ranges.Count(), 0);
    }

    void weekOfMonth_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("week");
        // Weeks start on Monday and the partial first row is week 1. 1 October 2023 is a Sunday,
        // so it alone forms week 1 and Monday the 2nd opens week 2.
        QTest::newRow("the 1st on a Sunday") << QDate(2023, 10, 1) << 1;
        QTest::newRow("the Monday after it") << QDate(2023, 10, 2) << 2;
        // From Monday the 2nd the weeks run 2, 3, 4, 5 and 6, so Monday the 30th is week 6.
        QTest::newRow("the 30th of that month") << QDate(2023, 10, 30) << 6;
        // When the 1st is a Monday, week 1 is a full seven days and ends on Sunday the 7th.
        QTest::newRow("the 1st on a Monday") << QDate(2024, 1, 1) << 1;
        QTest::newRow("the Sunday of that week") << QDate(2024, 1, 7) << 1;
        QTest::newRow("the next Monday") << QDate(2024, 1, 8) << 2;
    }

    void weekOfMonth()
    {
        QFETCH(QDate, day);
        QFETCH(int, week);
        QCOMPARE(TETimesForm::WeekOfMonth(day), week);
    }

    void periodApplies_data()
    {
        QTest::addColumn<QVariantMap>("change");
        QTest::addColumn<QDateTime>("moment");
        QTest::addColumn<bool>("applies");
        // Each row changes one field of the base period in periodApplies, and this moment passes
        // every check of that base.
        const QDateTime monday30(QDate(2023, 10, 30), QTime(12, 0)); // week 6 of a month that began on a Sunday
        QTest::newRow("every week") << QVariantMap{} << monday30 << true;
        // 31 sets the five low bits, and the row expects week 6 to fall outside them.
        QTest::newRow("weeks 1 to 5 only") << QVariantMap{{"WEEKS", 31}} << monday30 << false;
        // 126 is 127 without its lowest bit, which the row name ties to Monday.
        QTest::newRow("not on Mondays") << QVariantMap{{"DAYS", 126}} << monday30 << false;
        // 4095 sets twelve bits, one per month, and clearing 512 removes the bit the row name ties
        // to October.
        QTest::newRow("not in October") << QVariantMap{{"MONTHS", 4095 & ~512}} << monday30 << false;
        QTest::newRow("not active") << QVariantMap{{"PERIOD_ACTIVE", 0}} << monday30 << false;
        QTest::newRow("marked deleted") << QVariantMap{{"DELETED", 1}} << monday30 << false;
        QTest::newRow("before its dates")
            << QVariantMap{{"DATE_START", QDateTime(QDate(2023, 10, 31), QTime(0, 0))}} << monday30 << false;
        // DATE_END is inclusive, so a moment equal to it still applies.
        QTest::newRow("the last moment of its dates") << QVariantMap{{"DATE_END", monday30}} << monday30 << true;
        // A null end date stops the period from applying; it does not make the period open-ended.
        QTest::newRow("no end date") << QVariantMap{{"DATE_END", QVariant()}} << monday30 << false;
    }

    void periodApplies()
    {
        QFETCH(QVariantMap, change);
        QFETCH(QDateTime, moment);
        QFETCH(bool, applies);
        // The base period is active, not deleted and spans 2023, with every bit set for months,
        // weeks and days.
        QVariantMap period{{"PERIOD_ACTIVE", 1},
                           {"DELETED", 0},
                           {"DATE_START", QDateTime(QDate(2023, 1, 1), QTime(0, 0))},
                           {"DATE_END", QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59))},
                           {"MONTHS", 4095},
                           {"WEEKS", 63},
                           {"DAYS", 127}};
        // Keys in change replace the base entries, and a null QVariant is stored as a present but
        // empty value.
        for (auto it = change.begin(); it != change.end(); ++it)
            period[it.key()] = it.value();
        QCOMPARE(TETimesForm::PeriodApplies(period, moment), applies);
    }

    // The hour scale halves its divisions while they are too narrow for their labels.
    void timelineDivisions_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("divisions");
        QTest::newRow("wide") << 1000 << 24;
        QTest::newRow("half") << 600 << 12;
        QTest::newRow("narrow") << 200 << 3;
        QTest::newRow("very narrow") << 50 << 1;
    }

    void timelineDivisions()
    {
        QFETCH(int, width);
        QFETCH(int, divisions);
        // The second argument stays fixed, so the widths 1000, 600, 200 and 50 alone pin where the
        // halving stops.
        QCOMPARE(TTimeLinePB::Divisions(width, 12), divisions);
    }

    void accountNumber()
    {
        // The class is padded to two digits and the number to five, joined by a point.
        QCOMPARE(TEAccountTypesForm::AccountNumber(2, 7), QString("02.00007"));
        QCOMPARE(TEAccountTypesForm::AccountNumber(1, 12), QString("01.00012"));
        // A number wider than five digits is kept whole, not cut.
        QCOMPARE(TEAccountTypesForm::AccountNumber(99, 123456), QString("99.123456"));
        // A zero class or a zero number gives an empty string instead of a padded one.
        QCOMPARE(TEAccountTypesForm::AccountNumber(0, 12), QString());
        QCOMPARE(TEAccountTypesForm::AccountNumber(1, 0), QString());
        // Among the classes checked, 1, 2, 6 and 99 report levels while 3, 4, 5 and 0 do not.
        for (int c : {1, 2, 6, 99})
            QVERIFY(TEAccountTypesForm::ClassHasLevels(c));
        for (int c : {3, 4, 5, 0})
            QVERIFY(!TEAccountTypesForm::ClassHasLevels(c));
    }

    void propertyValueTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("format");
        // Real numbers accept either a comma or a point as the decimal separator.
        QTest::newRow("real with a comma") << 2 << "1,5" << true << "";
        QTest::newRow("real with a point") << 2 << "1.5" << true << "";
        QTest::newRow("real, not a number") << 2 << "one and a half" << false << "";
        // Whole numbers may have surrounding spaces, but a fraction fails.
        QTest::newRow("whole number") << 1 << " -42 " << true << "";
        QTest::newRow("whole number with a fraction") << 1 << "4.2" << false << "";
        // Dates must match the reported YYYY-MM-DD format, and impossible days such as 30 February
        // fail.
        QTest::newRow("date with dots") << 4 << "31.12.2024" << false << "YYYY-MM-DD";
        QTest::newRow("date") << 4 << "2024-12-31" << true << "YYYY-MM-DD";
        QTest::newRow("no such day") << 4 << "2024-02-30" << false << "YYYY-MM-DD";
        QTest::newRow("time") << 5 << "23:59:59" << true << "HH:NN:SS";
        QTest::newRow("no such hour") << 5 << "25:00:00" << false << "HH:NN:SS";
        QTest::newRow("date and time") << 6 << "2024-12-31 23:59:59" << true << "YYYY-MM-DD HH:NN:SS";
        // Date and time needs both parts, so a bare date fails.
        QTest::newRow("date without the time") << 6 << "2024-12-31" << false << "YYYY-MM-DD HH:NN:SS";
        QTest::newRow("a line takes anything") << 3 << "anything at all" << true << "";
        QTest::newRow("no type takes anything") << 0 << "12,3,4" << true << "";
        QTest::newRow("an unknown type takes anything") << 9 << "x" << true << "";
    }

    void propertyValueTypes()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, format);
        // Set to a non-empty marker, so the empty expected formats prove that CheckPropertyValue
        // clears the out parameter.
        QString expected = QStringLiteral("unset");
        QCOMPARE(TEPropertiesForm::CheckPropertyValue(type, text, &expected), valid);
        QCOMPARE(expected, format);
    }
};

// Generates main, which runs each private test slot once per row of its matching _data slot.
QTEST_MAIN(TstTimeRanges)
#include "tst_timeranges.moc"
