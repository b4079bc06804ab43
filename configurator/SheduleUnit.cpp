/*
 * Reads scheduled transport files from an XML document into a list of items, writes them back,
 * describes each item in one line and edits one item in a dialog. Each Shedule element becomes an
 * item. An element that lacks or garbles an attribute its type needs is still added, holding the
 * element itself, so SaveToFile writes it back unchanged in its place. Add assigns each item a
 * run-time ID, which Find and Remove use. The dialog has one page per schedule type and, on OK,
 * writes back only the chosen page's fields.
 */
#include "SheduleUnit.h"

#include "Localization.h"
#include "XmlConfig.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

using namespace XmlConfig;

namespace {
// Delphi's day 0: a time without a date.
const QDate kNoDate(1899, 12, 30);

// Returns false and leaves problem untouched when the attribute is absent, so the caller decides
// whether absence matters. A present but non-numeric value replaces problem with its own message.
bool ReadInt(const QDomElement &e, const char *attr, int &value, QString &problem)
{
    const QString name = QString::fromLatin1(attr);
    if (!e.hasAttribute(name))
        return false;
    if (!ParseConfigInt(e.attribute(name), value)) {
        problem = FillMarks(TranslateText("%s is not a number"), {name});
        return false;
    }
    return true;
}
} // namespace

// Linear search. The pointer points into the list, so a later Add or Remove can leave it dangling.
TTransportSheduleItem *TTransportSheduleList::Find(int id)
{
    for (TTransportSheduleItem &i : m_items)
        if (i.ID == id)
            return &i;
    return nullptr;
}

// Any ID in the passed item is overwritten. IDs start at 1 and only rise, even across Remove and
// Clear, so an ID held by a list entry never names a different schedule.
TTransportSheduleItem &TTransportSheduleList::Add(const TTransportSheduleItem &item)
{
    m_items.append(item);
    m_items.last().ID = m_nextId++;
    return m_items.last();
}

// Removes the first item with that ID; an unknown ID does nothing.
void TTransportSheduleList::Remove(int id)
{
    for (int i = 0; i < m_items.size(); ++i)
        if (m_items.at(i).ID == id) {
            m_items.removeAt(i);
            return;
        }
}

QString TTransportSheduleList::DateTimeText(const QDate &date, const QTime &time)
{
    // Fields are zero-padded, and hyphens also separate the time parts. For example, kNoDate with
    // 08:30 gives "1899-12-30T08-30-00".
    return QString::asprintf("%.4d-%.2d-%.2dT%.2d-%.2d-%.2d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute(), time.second());
}

bool TTransportSheduleList::ParseDateTime(const QString &text, QDate &date, QTime &time)
{
    // Field by field; a missing separator makes every later field 0.
    static const QChar separators[] = {u'-', u'-', u'T', u'-', u'-'};
    // The fields are year, month, day, hour, minute and second, and separators[f] is the character
    // expected after field f. Text after the sixth field is ignored.
    int fields[6] = {0, 0, 0, 0, 0, 0};
    int pos = 0;
    for (int f = 0; f < 6; ++f) {
        int value = 0;
        // Only ASCII digits count, and an empty field reads as 0. A field above 100000 fails at
        // once, which also keeps value * 10 from overflowing.
        while (pos < text.size() && text.at(pos).isDigit() && text.at(pos).unicode() < 128) {
            value = value * 10 + text.at(pos).digitValue();
            if (value > 100000)
                return false;
            ++pos;
        }
        fields[f] = value;
        if (f == 5)
            break;
        if (pos >= text.size() || text.at(pos) != separators[f])
            break;
        ++pos;
    }
    date = QDate(fields[0], fields[1], fields[2]);
    time = QTime(fields[3], fields[4], fields[5]);
    // "1899-12-30T08-30-00" gives a valid date and 08:30, so the result is true. "08:30" stops at
    // ':' after the first field, giving QDate(8, 0, 0), which is invalid, so the result is false;
    // an empty text fails the same way.
    return date.isValid() && time.isValid();
}

// A missing file is not an error: the result is true and nothing is added. Items are appended to
// what the list already holds.
bool TTransportSheduleList::LoadFromFile(const QString &path, QString *error, QStringList *problems)
{
    QDomDocument doc;
    const TLoadResult loaded = LoadDocument(path, doc, error);
    if (loaded == TLoadResult::Missing)
        return true;
    if (loaded == TLoadResult::Failed)
        return false;
    for (QDomElement e = doc.documentElement().firstChildElement(QStringLiteral("Shedule")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("Shedule"))) {
        TTransportSheduleItem item;
        QString problem;
        item.FileName = e.attribute(QStringLiteral("File_Name"));
        // A missing Enabled keeps the default false.
        if (e.hasAttribute(QStringLiteral("Enabled")) &&
            !ParseConfigBool(e.attribute(QStringLiteral("Enabled")), item.Enabled))
            problem = TranslateText("Enabled is not a boolean");
        // A missing or non-numeric Shedule_Type leaves -1, which the range check below reports as
        // missing.
        int type = -1;
        ReadInt(e, "Shedule_Type", type, problem);
        item.SheduleType = type;
        // need records a problem only when none is set yet, so an earlier, more specific message
        // is kept.
        auto need = [&](bool ok, const char *attr) {
            if (!ok && problem.isEmpty())
                problem = FillMarks(TranslateText("%s is missing"), {QString::fromLatin1(attr)});
        };
        // Returns false with no problem when the attribute is absent, so need reports it as
        // missing. A present but unparseable value gets its own message, quoting the text.
        auto dateTime = [&](const char *attr, QDate &date, QTime &time) {
            const QString name = QString::fromLatin1(attr);
            if (!e.hasAttribute(name))
                return false;
            if (!ParseDateTime(e.attribute(name), date, time)) {
                if (problem.isEmpty())
                    problem = FillMarks(TranslateText("%s is not a valid date: \"%s\""), {name, e.attribute(name)});
                return false;
            }
            return true;
        };
        if (item.FileName.trimmed().isEmpty())
            need(false, "File_Name");
        // The required attributes depend on the type: Periodic_Times for Occasionally, Date_Begin
        // for Once and Daily, Time_Begin for every type from Once on, Day_Mask for Weekly, and
        // Month_Mask with Month_Day for Monthly. Manually needs only the file name.
        if (type < stManually || type > stMonthly) {
            need(false, "Shedule_Type");
        } else {
            int v = 0;
            QDate d, unusedDate;
            QTime t, unusedTime;
            if (type == stOccasionally) {
                need(ReadInt(e, "Periodic_Times", v, problem), "Periodic_Times");
                item.Period = v;
            }
            if (type == stOnce || type == stDaily) {
                // Only the date half of Date_Begin and the time half of Time_Begin are used, which
                // matches how SaveToFile writes them.
                need(dateTime("Date_Begin", d, unusedTime), "Date_Begin");
                item.Date = d;
            }
            if (type >= stOnce) {
                need(dateTime("Time_Begin", unusedDate, t), "Time_Begin");
                item.Time = t;
            }
            if (type == stWeekly) {
                need(ReadInt(e, "Day_Mask", v, problem), "Day_Mask");
                item.DayMask = quint32(v);
            }
            if (type == stMonthly) {
                need(ReadInt(e, "Month_Mask", v, problem), "Month_Mask");
                item.MonthMask = quint32(v);
                need(ReadInt(e, "Month_Day", v, problem), "Month_Day");
                item.MonthDay = v;
            }
        }
        // A flawed element is kept whole, which makes Readable() false, and its message carries
        // the element's line number.
        if (!problem.isEmpty()) {
            item.Unreadable = e;
            item.Problem = FillMarks(TranslateText("line %s: %s"), {QString::number(e.lineNumber()), problem});
            if (problems)
                problems->append(item.Problem);
        }
        Add(item);
    }
    return true;
}

bool TTransportSheduleList::SaveToFile(const QString &path, QString *error) const
{
    // Checked before UpdateDocument, so the callback knows whether it is filling a new file, whose
    // root then gets the Shedules tag.
    const bool isNew = !QFile::exists(path);
    const QList<TTransportSheduleItem> items = m_items;
    return UpdateDocument(
        path,
        [&](QDomElement &root, QString *) {
            if (isNew)
                root.setTagName(QStringLiteral("Shedules"));
            // Every child is rewritten from the list, so deleted items disappear and the file's
            // order follows the list.
            RemoveAllChildren(root);
            QDomDocument doc = root.ownerDocument();
            for (const TTransportSheduleItem &i : items) {
                if (!i.Readable()) {
                    // importNode makes a deep copy owned by this document, since the kept element
                    // belongs to the document read at load time.
                    root.appendChild(doc.importNode(i.Unreadable, true));
                    continue;
                }
                QDomElement e = doc.createElement(QStringLiteral("Shedule"));
                SetText(e, QStringLiteral("File_Name"), i.FileName);
                SetBool(e, QStringLiteral("Enabled"), i.Enabled);
                SetInt(e, QStringLiteral("Shedule_Type"), i.SheduleType);
                // Only the attributes the type uses are written, the same set that LoadFromFile
                // requires.
                if (i.SheduleType == stOccasionally)
                    SetInt(e, QStringLiteral("Periodic_Times"), i.Period);
                if (i.SheduleType == stOnce || i.SheduleType == stDaily)
                    SetText(e, QStringLiteral("Date_Begin"), DateTimeText(i.Date, QTime(0, 0)));
                if (i.SheduleType >= stOnce)
                    SetText(e, QStringLiteral("Time_Begin"), DateTimeText(kNoDate, i.Time));
                if (i.SheduleType == stWeekly)
                    SetInt(e, QStringLiteral("Day_Mask"), int(i.DayMask));
                if (i.SheduleType == stMonthly) {
                    SetInt(e, QStringLiteral("Month_Mask"), int(i.MonthMask));
                    SetInt(e, QStringLiteral("Month_Day"), i.MonthDay);
                }
                root.appendChild(e);
            }
            return true;
        },
        error);
}

QString TTransportSheduleList::Description(const TTransportSheduleItem &item)
{
    // An unreadable item is described by its problem text instead of a schedule.
    if (!item.Readable())
        return item.Problem;
    const QLocale locale;
    const QString time = item.Time.toString(QStringLiteral("HH:mm"));
    switch (item.SheduleType) {
    case stOccasionally:
        return FillMarks(TranslateText("At time, every %d minutes"), {QString::number(item.Period)});
    case stOnce:
        return FillMarks(TranslateText("Once %s"),
                         {item.Date.toString(QStringLiteral("dd.MM.yyyy")) + QLatin1Char(' ') + time});
    case stDaily:
        return FillMarks(TranslateText("Daily at %s from %s"),
                         {time, item.Date.toString(QStringLiteral("dd.MM.yyyy"))});
    case stWeekly: {
        QStringList days;
        // Bit d maps to Qt day d+1, where 1 is Monday. DayMask 5 sets bits 0 and 2, so it lists
        // the short names for Monday and Wednesday in the default locale.
        for (int d = 0; d < 7; ++d)
            if (item.DayMask & (1u << d))
                days << locale.dayName(d + 1, QLocale::ShortFormat);
        return FillMarks(TranslateText("Weekly at %s till %s"), {time, days.join(QStringLiteral(", "))});
    }
    case stMonthly: {
        QStringList months;
        // Bit m maps to month m+1, so MonthMask 2048 lists only December.
        for (int m = 0; m < 12; ++m)
            if (item.MonthMask & (1u << m))
                months << locale.monthName(m + 1, QLocale::ShortFormat);
        return FillMarks(TranslateText("Monthly at %s every %d at %s"),
                         {time, QString::number(item.MonthDay), months.join(QStringLiteral(", "))});
    }
    // Manually and any out-of-range type are both described as manual.
    default:
        return TranslateText("Manually");
    }
}

// The dialog keeps a reference to the item, so the item must outlive it; EditSchedule runs it
// modally on the stack.
TSchedule_DLG::TSchedule_DLG(TTransportSheduleItem &item, QWidget *parent) : QDialog(parent), m_item(item)
{
    setObjectName(QStringLiteral("Schedule_DLG"));
    setWindowTitle(TranslateText("Schedule"));
    auto *v = new QVBoxLayout(this);
    auto *h = new QHBoxLayout;
    m_typeLB = new QListWidget(this);
    m_typeLB->setObjectName(QStringLiteral("TypeLB"));
    // Rows follow the TSheduleType order, so a row number equals the type value.
    for (const char *t : {"Manually", "Occasionally", "Once", "Daily", "Weekly", "Monthly"})
        m_typeLB->addItem(TranslateText(t));
    m_typeLB->setFixedWidth(120);
    m_pages = new QStackedWidget(this);
    h->addWidget(m_typeLB);
    h->addWidget(m_pages, 1);
    v->addLayout(h);

    // Pages are added in the same order as the list rows, which lets currentRowChanged switch
    // pages by index directly.
    auto page = [this](const char *name) {
        auto *w = new QWidget(m_pages);
        w->setObjectName(QString::fromLatin1(name));
        m_pages->addWidget(w);
        return new QGridLayout(w);
    };
    auto timeEdit = [this](const char *name) {
        auto *t = new QTimeEdit(this);
        t->setObjectName(QString::fromLatin1(name));
        t->setDisplayFormat(QStringLiteral("HH:mm"));
        return t;
    };
    auto dateEdit = [this](const char *name) {
        auto *d = new QDateEdit(this);
        d->setObjectName(QString::fromLatin1(name));
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        d->setCalendarPopup(true);
        return d;
    };
    page("ManuallyPage")->setRowStretch(0, 1);
    QGridLayout *g = page("OccasionallyPage");
    m_periodSE = new QSpinBox(this);
    m_periodSE->setObjectName(QStringLiteral("PeriodSE"));
    m_periodSE->setRange(1, 1440);
    g->addWidget(new QLabel(TranslateText("Every"), this), 0, 0);
    g->addWidget(m_periodSE, 0, 1);
    g->addWidget(new QLabel(TranslateText("minutes"), this), 0, 2);
    g->setRowStretch(1, 1);
    g = page("OncePage");
    m_onceTimeTE = timeEdit("OnceTimeTE");
    m_onceDateDE = dateEdit("OnceDateDE");
    g->addWidget(new QLabel(TranslateText("Time:"), this), 0, 0);
    g->addWidget(m_onceTimeTE, 0, 1);
    g->addWidget(new QLabel(TranslateText("Date:"), this), 1, 0);
    g->addWidget(m_onceDateDE, 1, 1);
    g->setRowStretch(2, 1);
    g = page("DailyPage");
    m_dailyTimeTE = timeEdit("DailyTimeTE");
    m_dailyDateDE = dateEdit("DailyDateDE");
    g->addWidget(new QLabel(TranslateText("Starting time:"), this), 0, 0);
    g->addWidget(m_dailyTimeTE, 0, 1);
    g->addWidget(new QLabel(TranslateText("Starting date:"), this), 1, 0);
    g->addWidget(m_dailyDateDE, 1, 1);
    g->setRowStretch(2, 1);
    g = page("WeeklyPage");
    m_weeklyTimeTE = timeEdit("WeeklyTimeTE");
    g->addWidget(new QLabel(TranslateText("Starting time:"), this), 0, 0);
    g->addWidget(m_weeklyTimeTE, 0, 1, 1, 3);
    int i = 0;
    for (const char *d : {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"}) {
        auto *c = new QCheckBox(TranslateText(d), this);
        c->setObjectName(QStringLiteral("Day%1CB").arg(i));
        m_days << c;
        // Three boxes per row: Monday to Wednesday on row 1, Thursday to Saturday on row 2 and
        // Sunday alone on row 3. Box i matches bit i of DayMask.
        g->addWidget(c, 1 + i / 3, i % 3);
        ++i;
    }
    g->setRowStretch(4, 1);
    g = page("MonthlyPage");
    m_monthlyTimeTE = timeEdit("MonthlyTimeTE");
    m_monthDaySE = new QSpinBox(this);
    m_monthDaySE->setObjectName(QStringLiteral("MonthDaySE"));
    m_monthDaySE->setRange(1, 31);
    g->addWidget(new QLabel(TranslateText("Starting time:"), this), 0, 0);
    g->addWidget(m_monthlyTimeTE, 0, 1);
    g->addWidget(new QLabel(TranslateText("Date:"), this), 0, 2);
    g->addWidget(m_monthDaySE, 0, 3);
    i = 0;
    for (const char *m : {"January", "February", "March", "April", "May", "June", "July", "August", "September",
                          "October", "November", "December"}) {
        auto *c = new QCheckBox(TranslateText(m), this);
        c->setObjectName(QStringLiteral("Month%1CB").arg(i));
        m_months << c;
        // Four boxes per row over rows 1 to 3, and box i matches bit i of MonthMask.
        g->addWidget(c, 1 + i / 4, i % 4);
        ++i;
    }
    g->setRowStretch(4, 1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    v->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        Store();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected before Reset and Show, so their setCurrentRow calls also switch the page.
    connect(m_typeLB, &QListWidget::currentRowChanged, m_pages, &QStackedWidget::setCurrentIndex);
    // Reset fills every page with defaults, and Show then overwrites only the item's own page, so
    // switching to another type starts from the defaults.
    Reset();
    Show(item);
}

void TSchedule_DLG::Reset()
{
    const QTime now = QTime::currentTime();
    const QDate tomorrow = QDate::currentDate().addDays(1);
    for (QTimeEdit *t : {m_onceTimeTE, m_dailyTimeTE, m_weeklyTimeTE, m_monthlyTimeTE})
        t->setTime(now);
    m_onceDateDE->setDate(tomorrow);
    m_dailyDateDE->setDate(tomorrow);
    m_periodSE->setValue(10);
    for (int d = 0; d < 7; ++d)
        m_days[d]->setChecked(d == tomorrow.dayOfWeek() - 1);
    for (QCheckBox *m : m_months)
        m->setChecked(false);
    m_monthDaySE->setValue(1);
    m_typeLB->setCurrentRow(stManually);
}

void TSchedule_DLG::Show(const TTransportSheduleItem &item)
{
    // The row is clamped to 0..5, and a type outside that range fills no page below.
    m_typeLB->setCurrentRow(qBound(0, item.SheduleType, int(stMonthly)));
    switch (item.SheduleType) {
    case stOccasionally:
        m_periodSE->setValue(item.Period);
        break;
    case stOnce:
        m_onceTimeTE->setTime(item.Time);
        m_onceDateDE->setDate(item.Date);
        break;
    case stDaily:
        m_dailyTimeTE->setTime(item.Time);
        m_dailyDateDE->setDate(item.Date);
        break;
    case stWeekly:
        m_weeklyTimeTE->setTime(item.Time);
        for (int d = 0; d < 7; ++d)
            m_days[d]->setChecked(item.DayMask & (1u << d));
        break;
    case stMonthly:
        m_monthlyTimeTE->setTime(item.Time);
        m_monthDaySE->setValue(item.MonthDay);
        for (int m = 0; m < 12; ++m)
            m_months[m]->setChecked(item.MonthMask & (1u << m));
        break;
    default:
        break;
    }
}

void TSchedule_DLG::Store()
{
    TTransportSheduleItem &i = m_item;
    // No selected row (-1) counts as Manually.
    i.SheduleType = qMax(0, m_typeLB->currentRow());
    // Only the chosen type's fields are written, and the others keep their earlier values. The
    // masks are rebuilt from zero.
    switch (i.SheduleType) {
    case stOccasionally:
        i.Period = m_periodSE->value();
        break;
    case stOnce:
        i.Time = m_onceTimeTE->time();
        i.Date = m_onceDateDE->date();
        break;
    case stDaily:
        i.Time = m_dailyTimeTE->time();
        i.Date = m_dailyDateDE->date();
        break;
    case stWeekly:
        i.Time = m_weeklyTimeTE->time();
        i.DayMask = 0;
        for (int d = 0; d < 7; ++d)
            if (m_days[d]->isChecked())
                i.DayMask |= 1u << d;
        break;
    case stMonthly:
        i.Time = m_monthlyTimeTE->time();
        i.MonthDay = m_monthDaySE->value();
        i.MonthMask = 0;
        for (int m = 0; m < 12; ++m)
            if (m_months[m]->isChecked())
                i.MonthMask |= 1u << m;
        break;
    default:
        break;
    }
}

// Cancel, or closing the dialog, leaves the item unchanged and returns false.
bool EditSchedule(TTransportSheduleItem &item, QWidget *parent)
{
    TSchedule_DLG dialog(item, parent);
    return dialog.exec() == QDialog::Accepted;
}
