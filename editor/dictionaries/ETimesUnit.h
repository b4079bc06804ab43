#pragma once
// Time schemes: named sets of periods (time of day, date range, months, weeks
// of the month, weekdays) with a day timeline of the hours a scheme covers on
// a chosen date.

#include "DBControls.h"
#include "F_BaseDualExUnit.h"
#include "sx_TimeRanges.h"

#include <QDateTime>

class QDateTimeEdit;

// The day's hours with the ranges of a list, the chosen period and the moment.
class TTimeLinePB : public QWidget
{
    Q_OBJECT
public:
    explicit TTimeLinePB(const TsxTimeRanges *ranges, QWidget *parent = nullptr);
    // The chosen period's own interval (times of day) and colour; an invalid colour: none.
    void SetPeriod(double start, double end, const QColor &color);
    void SetMoment(const QDateTime &moment);
    // Each range drawn in its own value (a stored colour) instead of the scheme's blue.
    void SetRangesColoured(bool on) { m_coloured = on; }
    // Hour divisions of the scale: 24 halved (24, 12, 6, 3, then 1) while a
    // division is at most three label widths wide.
    static int Divisions(int width, int labelWidth);
    QSize sizeHint() const override { return QSize(400, 48); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const TsxTimeRanges *m_ranges;
    double m_periodStart = 0, m_periodEnd = 0;
    QColor m_periodColor;
    QDateTime m_moment;
    bool m_coloured = false;
};

// A date-time box over a day timeline of ranges, added at the bottom of a
// detail page; the box starts at the current moment.
TTimeLinePB *AddDayTimeline(QWidget *page, const TsxTimeRanges *ranges, QDateTimeEdit *&dateTime);

class TETimesForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TETimesForm(QWidget *parent = nullptr);

    TDBEdit *NameDBTE = nullptr;
    QDateTimeEdit *DateTimeDE = nullptr;
    TTimeLinePB *TimeLinePB = nullptr;
    // The ranges of the current scheme's periods that apply at the chosen moment.
    TsxTimeRanges Ranges;

    // Calendar weeks beginning on Monday: the week that holds the 1st is week 1.
    static int WeekOfMonth(const QDate &date);
    // Whether a period applies at the moment (its DELETED, PERIOD_ACTIVE, date
    // range, and the bits of the moment's month, week of the month and weekday).
    static bool PeriodApplies(const QVariantMap &period, const QDateTime &moment);
    // The check-list items of the months, weeks and weekdays: description, short description.
    static QList<QPair<QString, QString>> MonthItems();
    static QList<QPair<QString, QString>> WeekItems();
    static QList<QPair<QString, QString>> DayItems();

    void SetMoment(const QDateTime &moment);
    void RebuildRanges();

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    void DetailRecordStateChanged(bool hasRow, bool rowDeleted, bool masterDeleted) override;

protected:
    void MasterBeforePost() override;
    void DetailBeforePost() override;

private:
    QVariantMap PeriodRow(int row) const;
    bool m_rebuilding = false;
};
