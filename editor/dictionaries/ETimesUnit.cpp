/*
 * Edits time schemes: named master records, each holding nested periods made of a time-of-day
 * interval, an inclusive date range and bit masks of months, weeks of the month and weekdays. The
 * form sets up the dual master-detail base with columns, delegates and new-row defaults before
 * CreateDualForm, and validates both levels before each post. A date-time box picks a moment.
 * RebuildRanges then collects the day fractions of every period that applies at that moment into
 * Ranges, and TTimeLinePB paints them on a 24-hour scale together with the current period and the
 * moment.
 */
#include "ETimesUnit.h"

#include "Localization.h"
#include "ParentDModule.h"

#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

const QString kName = QStringLiteral("NAME");

// An invalid variant and a null one both mean no value to every helper below.
bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// Gives the time of day as a fraction: milliseconds since midnight over 86 400 000, so 06:00 gives
// 0.25, and no value gives 0.
double DayFraction(const QVariant &time)
{
    return IsNull(time) ? 0.0 : time.toTime().msecsSinceStartOfDay() / 86400000.0;
}

QString Capitalised(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

// The bit index counts from the lowest bit. A mask with no value has no bits set, so a period with
// an empty MONTHS, WEEKS or DAYS never applies.
bool BitSet(const QVariant &bits, int index)
{
    return !IsNull(bits) && (bits.toLongLong() >> index) & 1;
}

} // namespace

// ---------------------------------------------------------------- timeline

TTimeLinePB::TTimeLinePB(const TsxTimeRanges *ranges, QWidget *parent) : QWidget(parent), m_ranges(ranges)
{
    setObjectName(QStringLiteral("TimeLinePB"));
    setMinimumHeight(40);
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(8);
    setFont(f);
}

void TTimeLinePB::SetPeriod(double start, double end, const QColor &color)
{
    m_periodStart = start;
    m_periodEnd = end;
    m_periodColor = color;
    update();
}

void TTimeLinePB::SetMoment(const QDateTime &moment)
{
    m_moment = moment;
    update();
}

// Example: with width 480 and label width 14, the limit is 42. Both 480 / 24 = 20 and 480 / 12 =
// 40 are within it, but 480 / 6 = 80 is not, giving 6 divisions labelled 4, 8 … 20. At 1 division
// no inner tick is drawn.
int TTimeLinePB::Divisions(int width, int labelWidth)
{
    int d = 24;
    while (d > 1 && width / d <= 3 * labelWidth)
        d = d == 3 ? 1 : d / 2;
    return d;
}

void TTimeLinePB::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QFontMetrics fm(font());
    // The bottom strip, one font line plus three pixels, holds the ticks and hour labels; the bar
    // takes the rest of the height.
    const int strip = fm.height() + 3;
    const QRect area(0, 0, width() - 1, height() - strip - 1);
    p.setPen(QColor(0xC6, 0x69, 0x31));
    p.setBrush(QColor(0xEF, 0xD3, 0xC6));
    p.drawRect(area);
    const QRect inner = area.adjusted(1, 1, 0, 0);
    const int w = inner.width() + 1;
    auto x = [&](double fraction) { return inner.left() + int(std::floor(fraction * w)); };
    // Coloured ranges stop one pixel short of the top and bottom, so the bar's frame stays visible
    // around them.
    if (m_coloured) {
        for (const TsxTimeRange &r : m_ranges->All()) {
            const QColor c = ColorFromStored(r.Value);
            p.setPen(c);
            p.setBrush(c);
            p.drawRect(QRect(QPoint(x(r.Start), inner.top() + 1), QPoint(x(r.End), inner.bottom() - 1)));
        }
    } else {
        p.setPen(QColor(0x31, 0x69, 0xC6));
        p.setBrush(QColor(0xC6, 0xD3, 0xEF));
        for (const TsxTimeRange &r : m_ranges->All())
            p.drawRect(QRect(QPoint(x(r.Start), inner.top()), QPoint(x(r.End), inner.bottom())));
    }
    // The chosen period is painted over the ranges, inset by one pixel, so the range under it
    // keeps its outline.
    if (m_periodColor.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_periodColor);
        p.drawRect(
            QRect(QPoint(x(m_periodStart) + 1, inner.top() + 1), QPoint(x(m_periodEnd) - 1, inner.bottom() - 1)));
    }
    // Only the moment's time is used here, to place the two-pixel marker; its date is ignored.
    if (m_moment.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xDC, 0x14, 0x3C));
        p.drawRect(x(DayFraction(m_moment.time())), inner.top(), 2, inner.height());
    }
    // Ticks sit at h * w / divisions for h from 1 to divisions - 1, so neither end of the day gets
    // one. With 6 divisions, h = 2 is labelled 2 * (24 / 6) = 8.
    const int divisions = Divisions(w, fm.horizontalAdvance(QStringLiteral("23")));
    p.setPen(palette().color(QPalette::WindowText));
    for (int h = 1; h < divisions; ++h) {
        const int at = inner.left() + h * w / divisions;
        p.drawLine(at, area.bottom() + 2, at, area.bottom() + 5);
        const QString label = QString::number(h * (24 / divisions));
        p.drawText(at - fm.horizontalAdvance(label) / 2, area.bottom() + 5 + fm.ascent(), label);
    }
}

// The page's layout must be a QVBoxLayout, as BuildPage gives each page, because the cast is
// unchecked. The timeline goes after whatever the page already holds, and the box is handed back
// through dateTime.
TTimeLinePB *AddDayTimeline(QWidget *page, const TsxTimeRanges *ranges, QDateTimeEdit *&dateTime)
{
    auto *line = new QWidget(page);
    auto *ll = new QVBoxLayout(line);
    ll->setContentsMargins(0, 0, 0, 0);
    dateTime = new QDateTimeEdit(QDateTime::currentDateTime(), line);
    dateTime->setObjectName(QStringLiteral("DateTimeDE"));
    dateTime->setCalendarPopup(true);
    dateTime->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm"));
    auto *top = new QHBoxLayout;
    top->addWidget(dateTime);
    top->addStretch(1);
    ll->addLayout(top);
    auto *timeline = new TTimeLinePB(ranges, line);
    ll->addWidget(timeline);
    static_cast<QVBoxLayout *>(page->layout())->addWidget(line);
    return timeline;
}

// ---------------------------------------------------------------- editor

TETimesForm::TETimesForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("ETimesForm"));
    setWindowTitle(Tr("Time periods"));
    resize(1180, 640);
    // CreateDualForm copies the Detail* settings into the first detail page, so everything here
    // must be assigned before that call below.
    MasterCDS.SetProviderName(QStringLiteral("TimesDSP"));
    KeyFieldName = QStringLiteral("TIME_ID");
    ObjectType = 14;
    RightCode = QStringLiteral("CARD_SYSTEM_0020");
    SoftDelete = true;
    AutoFitLastColumn = true;
    DetailSoftDelete = true;
    DetailAutoFitLastColumn = true;
    DetailObjectType = 15;
    DetailKeyFieldName = QStringLiteral("TIME_PERIOD_ID");
    NestedFieldName = QStringLiteral("TIMEPERIODSQ");
    DetailKeysFromServer = true;

    NameDBTE = new TDBEdit(&MasterCDS, kName, MasterDataP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    AddMasterEditor(Tr("Name:"), NameDBTE);
    AddColumn(kName, Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);

    // Grid column indexes follow the order of these calls: 0 PERIOD_ACTIVE, 1 COLOR, 2 NAME, 3 and
    // 4 the times, 5 and 6 the dates, 7 MONTHS, 8 WEEKS, 9 DAYS, 10 DELETED. The delegates below
    // use these numbers, so they must move with any inserted column.
    TDetailPage &periods = DetailPage(0);
    TModelColumn active;
    active.FieldName = QStringLiteral("PERIOD_ACTIVE");
    active.Title = Tr("Active");
    active.Editable = true;
    active.CheckBox = true;
    AddPageColumn(periods, active);
    AddDetailColumn(QStringLiteral("COLOR"), Tr("Colour"));
    AddDetailColumn(kName, Tr("Period name"));
    AddDetailColumn(QStringLiteral("TIME_FROM"), Tr("from"));
    AddDetailColumn(QStringLiteral("TIME_TO"), Tr("till"));
    AddDetailColumn(QStringLiteral("DATE_START"), Tr("Starts from"));
    AddDetailColumn(QStringLiteral("DATE_END"), Tr("till"));
    AddDetailColumn(QStringLiteral("MONTHS"), Tr("By month"));
    AddDetailColumn(QStringLiteral("WEEKS"), Tr("By weeks"));
    AddDetailColumn(QStringLiteral("DAYS"), Tr("By days"));
    AddDetailColumn(QStringLiteral("DELETED"), QString(), false, false);
    DetailGrid->setItemDelegateForColumn(1, new TColorDelegate(this));
    const QString none = Tr("Not specified");
    DetailGrid->setItemDelegateForColumn(7, new TBitsDelegate(MonthItems(), none, this));
    DetailGrid->setItemDelegateForColumn(8, new TBitsDelegate(WeekItems(), none, this));
    DetailGrid->setItemDelegateForColumn(9, new TBitsDelegate(DayItems(), none, this));
    // New periods start active and cover the whole current year, every time of day, and every
    // month, week and weekday. The year comes from the server date when the data module exists.
    DetailCDS.OnNewRecord = [this](TClientDataSet &ds) {
        QDate today = QDate::currentDate();
        if (TParentDM *dm = TParentDM::Instance())
            today = dm->CS_Get_System_Date().date();
        ds.FieldByName(QStringLiteral("PERIOD_ACTIVE"))->SetValue(1);
        // 00:00 to 00:00 is the whole day, since a till of 00:00 means the end of the day.
        ds.FieldByName(QStringLiteral("TIME_FROM"))->SetValue(QTime(0, 0));
        ds.FieldByName(QStringLiteral("TIME_TO"))->SetValue(QTime(0, 0));
        ds.FieldByName(QStringLiteral("DATE_START"))->SetValue(QDateTime(QDate(today.year(), 1, 1), QTime(0, 0)));
        // Through the last day of the year: the range is compared with moments of the day.
        ds.FieldByName(QStringLiteral("DATE_END"))->SetValue(QDateTime(QDate(today.year(), 12, 31), QTime(23, 59, 59)));
        // 4095 sets the 12 low bits, one per month index 0..11; the 127 below sets the 7 weekday
        // bits.
        ds.FieldByName(QStringLiteral("MONTHS"))->SetValue(4095);
        ds.FieldByName(QStringLiteral("WEEKS"))->SetValue(63); // every week of the month, the sixth too
        ds.FieldByName(QStringLiteral("DAYS"))->SetValue(127);
    };

    // The timeline under the periods.
    TimeLinePB = AddDayTimeline(periods.Page, &Ranges, DateTimeDE);
    connect(DateTimeDE, &QDateTimeEdit::dateTimeChanged, this, [this] { RebuildRanges(); });

    CreateDualForm();
    SplitterP->setSizes({300, 880});
    DetailGrid->resizeColumnsToContents();
    RebuildRanges();
}

QList<QPair<QString, QString>> TETimesForm::MonthItems()
{
    QList<QPair<QString, QString>> items;
    const QLocale locale;
    for (int m = 1; m <= 12; ++m)
        items << qMakePair(Capitalised(locale.standaloneMonthName(m, QLocale::LongFormat)),
                           Capitalised(locale.standaloneMonthName(m, QLocale::ShortFormat)));
    return items;
}

QList<QPair<QString, QString>> TETimesForm::WeekItems()
{
    // There are six entries because WeekOfMonth never exceeds 6; the short text is the week's
    // number.
    static const char *const weeks[] = {"1st week", "2nd week", "3rd week", "4th week", "5th week", "6th week"};
    QList<QPair<QString, QString>> items;
    for (int w = 0; w < 6; ++w)
        items << qMakePair(Tr(weeks[w]), QString::number(w + 1));
    return items;
}

QList<QPair<QString, QString>> TETimesForm::DayItems()
{
    QList<QPair<QString, QString>> items;
    const QLocale locale;
    for (int d = 1; d <= 7; ++d) // Monday first
        items << qMakePair(Capitalised(locale.standaloneDayName(d, QLocale::LongFormat)),
                           Capitalised(locale.standaloneDayName(d, QLocale::ShortFormat)));
    return items;
}

// Weeks break on Mondays. For a month starting on a Wednesday (3), day 5, a Sunday, gives (4 + 2)
// / 7 + 1 = 1, and day 6, a Monday, gives 2. A 31-day month starting on a Sunday reaches (30 + 6)
// / 7 + 1 = 6.
int TETimesForm::WeekOfMonth(const QDate &date)
{
    const int firstWeekday = QDate(date.year(), date.month(), 1).dayOfWeek(); // Monday 1
    return (date.day() - 1 + firstWeekday - 1) / 7 + 1;
}

bool TETimesForm::PeriodApplies(const QVariantMap &period, const QDateTime &moment)
{
    const QVariant deleted = period.value(QStringLiteral("DELETED"));
    // A null DELETED counts as not deleted, but a null PERIOD_ACTIVE reads as 0 and rejects the
    // period.
    if ((!IsNull(deleted) && deleted.toInt() != 0) || period.value(QStringLiteral("PERIOD_ACTIVE")).toInt() != 1)
        return false;
    const QVariant start = period.value(QStringLiteral("DATE_START")), end = period.value(QStringLiteral("DATE_END"));
    // Both ends are inclusive, and a missing date rejects the period.
    if (IsNull(start) || IsNull(end) || moment < start.toDateTime() || moment > end.toDateTime())
        return false;
    const QDate day = moment.date();
    return BitSet(period.value(QStringLiteral("MONTHS")), day.month() - 1) &&
           BitSet(period.value(QStringLiteral("WEEKS")), WeekOfMonth(day) - 1) &&
           BitSet(period.value(QStringLiteral("DAYS")), day.dayOfWeek() - 1);
}

// Row is a position in the dataset's filtered view, the one ViewCount counts, so the values match
// the grid's rows.
QVariantMap TETimesForm::PeriodRow(int row) const
{
    QVariantMap out;
    for (int f = 0; f < DetailCDS.FieldCount(); ++f)
        out.insert(DetailCDS.Fields(f)->FieldName(), DetailCDS.ViewValue(row, f));
    return out;
}

// The explicit rebuild covers a moment equal to the current one, for which dateTimeChanged is not
// emitted.
void TETimesForm::SetMoment(const QDateTime &moment)
{
    DateTimeDE->setDateTime(moment);
    RebuildRanges();
}

void TETimesForm::RebuildRanges()
{
    // The flag turns a call that arrives during a rebuild into a no-op. Calls made before the
    // constructor creates the timeline are ignored too.
    if (m_rebuilding || !TimeLinePB)
        return;
    m_rebuilding = true;
    const QDateTime moment = DateTimeDE->dateTime();
    Ranges.Clear();
    QColor color;
    double from = 0, till = 0;
    if (DetailCDS.Active() && MasterCDS.Active() && !IsCurrentDeleted()) {
        for (int row = 0; row < DetailCDS.ViewCount(); ++row) {
            const QVariantMap period = PeriodRow(row);
            if (!PeriodApplies(period, moment))
                continue;
            const double start = DayFraction(period.value(QStringLiteral("TIME_FROM")));
            const double end = DayFraction(period.value(QStringLiteral("TIME_TO")));
            Ranges.AddRange(1, 0, start, end);
            // Only the current row sets the highlighted period. If that row doesn't apply at the
            // moment, color stays invalid and no period is painted.
            if (row == DetailCDS.CurrentRow()) {
                color = ColorFromStored(period.value(QStringLiteral("COLOR"))); // none: not drawn
                from = start;
                // A till of 00:00 becomes kEndOfDay for the highlight, while Ranges above keeps
                // the stored 0.
                till = end == 0 ? TsxTimeRanges::kEndOfDay : end;
            }
        }
    }
    TimeLinePB->SetPeriod(from, till, color);
    TimeLinePB->SetMoment(moment);
    m_rebuilding = false;
}

void TETimesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseDualExForm::RecordStateChanged(hasRecord, isDeleted);
    RebuildRanges();
}

// Called through the first page's StateChanged on each cursor, row, field or state change of the
// periods, so edits reach the timeline at once.
void TETimesForm::DetailRecordStateChanged(bool, bool, bool)
{
    RebuildRanges();
}

// Only a pending insert or edit is checked, and a scheme marked deleted skips the duplicate check.
void TETimesForm::MasterBeforePost()
{
    if (MasterCDS.State() != dsInsert && MasterCDS.State() != dsEdit)
        return;
    if (TrimFieldValue(MasterCDS, kName).isEmpty())
        RefuseWith(Tr("The name of time scheme was not defined!"), NameDBTE);
    if (!IsCurrentDeleted() && FindDuplicate(MasterCDS, KeyFieldName, true, {kName}))
        RefuseWith(Tr("The folowing time scheme alreagy exists in the list!"), NameDBTE);
}

void TETimesForm::DetailBeforePost()
{
    if (DetailCDS.State() != dsInsert && DetailCDS.State() != dsEdit)
        return;
    const TDetailPage &page = DetailPage(0);
    if (TrimFieldValue(DetailCDS, kName).isEmpty())
        RefuseOnPage(page, kName, Tr("The range name was not defined!"));
    const TField *start = DetailCDS.FieldByName(QStringLiteral("DATE_START"));
    const TField *end = DetailCDS.FieldByName(QStringLiteral("DATE_END"));
    if (start->IsNull())
        RefuseOnPage(page, start->FieldName(), Tr("The starting date of the valid period was not defined!"));
    if (end->IsNull())
        RefuseOnPage(page, end->FieldName(), Tr("The terminationed date of the valid period was not defined!"));
    if (end->AsDateTime() < start->AsDateTime())
        RefuseOnPage(page, end->FieldName(), Tr("The wrong date range of the valid period was defined!"));
    TField *from = DetailCDS.FieldByName(QStringLiteral("TIME_FROM"));
    TField *till = DetailCDS.FieldByName(QStringLiteral("TIME_TO"));
    // Empty times are stored as 00:00, so an unset till means the end of the day.
    for (TField *t : {from, till})
        if (t->IsNull())
            t->SetValue(QTime(0, 0));
    // 00:00 as "till" is the end of the day.
    const int tillMs = till->Value().toTime().msecsSinceStartOfDay();
    // So 22:00 to 00:00 passes, while 22:00 to 06:00 is refused: a period can't cross midnight.
    if (tillMs != 0 && tillMs < from->Value().toTime().msecsSinceStartOfDay())
        RefuseOnPage(page, till->FieldName(), Tr("The wrong time range was defined!"));
    if (IsLiveRecord(DetailCDS) && FindDuplicate(DetailCDS, DetailKeyFieldName, true, {kName}))
        RefuseOnPage(page, kName, Tr("There is the following range in the list!"));
}
