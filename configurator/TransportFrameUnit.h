#pragma once
// "\"Transport\" system": the transport's logging level and its scheduled
// transport files.

#include "BaseFrameUnit.h"
#include "SheduleUnit.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;

class TTransport_FRM : public TBase_FRM
{
    Q_OBJECT
public:
    explicit TTransport_FRM(QWidget *parent = nullptr);

    QString GetCaption() const override;
    bool LoadSettings(const QString &configFile) override;
    bool SaveSettings(const QString &configFile) override;

    static QString SchedulesFile();
    TTransportSheduleList &Schedules() { return m_schedules; }
    // "Add schedule" after the file is chosen: false when it does not exist
    // or the editor was cancelled.
    bool AddSchedule(const QString &fileName);
    // "Delete schedule" on the selected entry, after asking.
    void DeleteSchedule();
    // The "..." of "Schedule:" on the selected entry.
    void EditSelected();

private:
    QListWidgetItem *AddEntry(const TTransportSheduleItem &item);
    void EntryChanged(QListWidgetItem *entry);
    void ShowSelected();

    TTransportSheduleList m_schedules;
    bool m_filling = false;
    QSpinBox *m_logLevelSE = nullptr;
    QListWidget *m_schedulesCLB = nullptr;
    QPushButton *m_addBTN = nullptr;
    QPushButton *m_deleteBTN = nullptr;
    QLineEdit *m_scheduleTE = nullptr;
    QPushButton *m_scheduleBTN = nullptr;
};
