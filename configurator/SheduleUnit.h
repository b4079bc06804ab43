#pragma once
// Scheduled transport files (Config/Transport_Shedules.xml) and the schedule
// editor.

#include <QDate>
#include <QDialog>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>

class QCheckBox;
class QDateEdit;
class QListWidget;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

enum TSheduleType { stManually = 0, stOccasionally, stOnce, stDaily, stWeekly, stMonthly };

struct TTransportSheduleItem
{
    int ID = 0; // stable while the program runs
    QString FileName;
    bool Enabled = false;
    int SheduleType = stManually;
    QTime Time;
    QDate Date;
    quint32 DayMask = 0;   // 1 Monday ... 64 Sunday
    quint32 MonthMask = 0; // 1 January ... 2048 December
    int MonthDay = 1;
    int Period = 10; // minutes
    // An element that could not be read: kept as it is and written back in
    // its place, so nothing leaves the file unless it is deleted here.
    QDomElement Unreadable;
    QString Problem;

    bool Readable() const { return Unreadable.isNull(); }
};

class TTransportSheduleList
{
public:
    int Count() const { return int(m_items.size()); }
    TTransportSheduleItem &Item(int index) { return m_items[index]; }
    const TTransportSheduleItem &Item(int index) const { return m_items[index]; }
    TTransportSheduleItem *Find(int id);
    TTransportSheduleItem &Add(const TTransportSheduleItem &item);
    void Remove(int id);
    void Clear() { m_items.clear(); }

    // Appends the file's schedules. False with *error when the file cannot be
    // read at all; elements that cannot be read are kept (Readable() false)
    // and described, with their lines, in *problems.
    bool LoadFromFile(const QString &path, QString *error, QStringList *problems = nullptr);
    bool SaveToFile(const QString &path, QString *error) const;

    // "YYYY-MM-DDTHH-NN-SS" and back; false for a text that gives no valid date.
    static QString DateTimeText(const QDate &date, const QTime &time);
    static bool ParseDateTime(const QString &text, QDate &date, QTime &time);
    // The text of the "Schedule:" box.
    static QString Description(const TTransportSheduleItem &item);

private:
    QList<TTransportSheduleItem> m_items;
    int m_nextId = 1;
};

// The "Schedule" dialog on one item; the item changes only on "OK".
class TSchedule_DLG : public QDialog
{
    Q_OBJECT
public:
    explicit TSchedule_DLG(TTransportSheduleItem &item, QWidget *parent = nullptr);
    // Stores the chosen page's values into the item (what "OK" does).
    void Store();

    QListWidget *TypeList() const { return m_typeLB; }

private:
    void Reset();
    void Show(const TTransportSheduleItem &item);

    TTransportSheduleItem &m_item;
    QListWidget *m_typeLB = nullptr;
    QStackedWidget *m_pages = nullptr;
    QSpinBox *m_periodSE = nullptr;
    QTimeEdit *m_onceTimeTE = nullptr;
    QDateEdit *m_onceDateDE = nullptr;
    QTimeEdit *m_dailyTimeTE = nullptr;
    QDateEdit *m_dailyDateDE = nullptr;
    QTimeEdit *m_weeklyTimeTE = nullptr;
    QList<QCheckBox *> m_days;
    QTimeEdit *m_monthlyTimeTE = nullptr;
    QSpinBox *m_monthDaySE = nullptr;
    QList<QCheckBox *> m_months;
};

// Opens the editor on the item; true when "OK" stored its values.
bool EditSchedule(TTransportSheduleItem &item, QWidget *parent);
