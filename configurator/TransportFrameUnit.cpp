/*
 * Provides the transport module's settings page: a logging level and a checkable list of scheduled
 * transport files backed by a TTransportSheduleList. Each list entry stores its schedule's ID
 * under kIdRole, and every handler maps an entry back through Find, so entries and items stay
 * linked as rows are added or deleted. LoadSettings reads the shared configuration and the
 * schedules file, and SaveSettings writes both. m_filling keeps check changes made in code from
 * being written back into the schedules.
 */
#include "TransportFrameUnit.h"

#include "AppServerUtils.h"
#include "Localization.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Transport.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

using namespace FrameTools;

namespace {
constexpr int kIdRole = Qt::UserRole;
}

TTransport_FRM::TTransport_FRM(QWidget *parent) : TBase_FRM(parent)
{
    setObjectName(QStringLiteral("Transport_FRM"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto *top = new QHBoxLayout;
    m_logLevelSE = Spin(this, "LogLevelSE", 1, 100);
    top->addWidget(Label(this, "Logging level:"));
    top->addWidget(m_logLevelSE);
    top->addStretch();
    v->addLayout(top);
    auto *box = new QGroupBox(TranslateText("Schedules"), this);
    auto *g = new QGridLayout(box);
    m_schedulesCLB = new QListWidget(box);
    m_schedulesCLB->setObjectName(QStringLiteral("SchedulesCLB"));
    m_addBTN = new QPushButton(TranslateText("Add schedule"), box);
    m_addBTN->setObjectName(QStringLiteral("AddScheduleBTN"));
    m_deleteBTN = new QPushButton(TranslateText("Delete schedule"), box);
    m_deleteBTN->setObjectName(QStringLiteral("DeleteScheduleBTN"));
    // Delete and the "..." edit button stay disabled until ShowSelected finds a current schedule.
    m_deleteBTN->setEnabled(false);
    m_scheduleTE = Edit(box, "ScheduleTE");
    m_scheduleTE->setReadOnly(true);
    m_scheduleBTN = new QPushButton(QStringLiteral("..."), box);
    m_scheduleBTN->setObjectName(QStringLiteral("ScheduleBTN"));
    m_scheduleBTN->setFixedWidth(28);
    m_scheduleBTN->setEnabled(false);
    g->addWidget(m_schedulesCLB, 0, 0, 3, 3);
    g->addWidget(m_addBTN, 0, 3);
    g->addWidget(m_deleteBTN, 1, 3);
    g->addWidget(Label(box, "Schedule:"), 3, 0);
    g->addWidget(m_scheduleTE, 3, 1);
    g->addWidget(m_scheduleBTN, 3, 2);
    g->setRowStretch(2, 1);
    g->setColumnStretch(1, 1);
    v->addWidget(box, 1);
    setMinimumSize(526, 435);

    connect(m_addBTN, &QPushButton::clicked, this, [this] {
        // A cancelled file dialog returns an empty name, and nothing is added.
        const QString file = QFileDialog::getOpenFileName(this, QString(), InstallRoot() + QStringLiteral("Bin/"),
                                                          TranslateText("Transport files (*.trs);;All files (*)"));
        if (!file.isEmpty())
            AddSchedule(file);
    });
    connect(m_deleteBTN, &QPushButton::clicked, this, &TTransport_FRM::DeleteSchedule);
    connect(m_scheduleBTN, &QPushButton::clicked, this, &TTransport_FRM::EditSelected);
    connect(m_schedulesCLB, &QListWidget::itemChanged, this, &TTransport_FRM::EntryChanged);
    connect(m_schedulesCLB, &QListWidget::currentItemChanged, this, &TTransport_FRM::ShowSelected);
}

QString TTransport_FRM::GetCaption() const
{
    return TranslateText("\"Transport\" system");
}

QString TTransport_FRM::SchedulesFile()
{
    return InstallRoot() + QStringLiteral("Config/Transport_Shedules.xml");
}

bool TTransport_FRM::LoadSettings(const QString &configFile)
{
    ClearError();
    QString error;
    if (!cfg_Transport::LoadConfig(configFile, &error))
        return Fail(error);
    // The four folders under Transport are created on each load; mkpath also succeeds when they
    // already exist.
    for (const char *dir : {"Errors", "Outgoing", "Sent", "Temp"})
        QDir().mkpath(InstallRoot() + QStringLiteral("Transport/") + QLatin1String(dir));
    m_logLevelSE->setValue(cfg_Transport::TransportSettings.Log_Level);

    // Read into a local list, so a failed read leaves the current schedules as they were. The
    // assignment also takes over that list's ID counter.
    TTransportSheduleList loaded;
    QStringList problems;
    if (!loaded.LoadFromFile(SchedulesFile(), &error, &problems))
        return Fail(error);
    m_schedules = loaded;
    m_filling = true;
    m_schedulesCLB->clear();
    for (int i = 0; i < m_schedules.Count(); ++i)
        AddEntry(m_schedules.Item(i));
    m_filling = false;
    // setCurrentRow reaches ShowSelected through currentItemChanged only when the current item
    // changes, so the explicit call covers an empty list that stays at -1.
    m_schedulesCLB->setCurrentRow(m_schedulesCLB->count() > 0 ? 0 : -1);
    ShowSelected();
    // Unreadable schedules are only a warning. The load still succeeds, so the module saves, and
    // those elements are written back as they were read.
    if (!problems.isEmpty())
        ShowMessageBox(FillMarks(TranslateText("Some schedules of \"%s\" could not be read; they stay in the file "
                                               "until they are deleted here:"),
                                 {SchedulesFile()}) +
                           QStringLiteral("\n\n") + problems.join(QLatin1Char('\n')),
                       mbOK, miWarning);
    return true;
}

bool TTransport_FRM::SaveSettings(const QString &configFile)
{
    ClearError();
    cfg_Transport::TransportSettings.Log_Level = m_logLevelSE->value();
    QString error;
    // The schedules file is written only after the configuration saved, and error holds the
    // message of whichever step failed.
    if (!cfg_Transport::SaveConfig(configFile, &error) || !m_schedules.SaveToFile(SchedulesFile(), &error))
        return Fail(error);
    return true;
}

QListWidgetItem *TTransport_FRM::AddEntry(const TTransportSheduleItem &item)
{
    // The previous flag is restored rather than cleared, so a call during LoadSettings' fill keeps
    // m_filling set.
    const bool wasFilling = m_filling;
    m_filling = true;
    // An unreadable entry shows its file name, or "?" when there is none, followed by the
    // translated "unreadable".
    auto *entry =
        new QListWidgetItem(item.Readable() ? item.FileName
                                            : (item.FileName.isEmpty() ? QStringLiteral("?") : item.FileName) +
                                                  QStringLiteral(" (") + TranslateText("unreadable") + QLatin1Char(')'),
                            m_schedulesCLB);
    entry->setData(kIdRole, item.ID);
    if (item.Readable()) {
        // Only readable schedules get a check box. Setting its state emits itemChanged, which
        // EntryChanged ignores because m_filling is set.
        entry->setFlags(entry->flags() | Qt::ItemIsUserCheckable);
        entry->setCheckState(item.Enabled ? Qt::Checked : Qt::Unchecked);
    } else {
        entry->setForeground(Qt::red);
        entry->setToolTip(item.Problem);
    }
    m_filling = wasFilling;
    return entry;
}

void TTransport_FRM::EntryChanged(QListWidgetItem *entry)
{
    if (m_filling)
        return;
    // Only readable schedules take the check state.
    if (TTransportSheduleItem *item = m_schedules.Find(entry->data(kIdRole).toInt()); item && item->Readable())
        item->Enabled = entry->checkState() == Qt::Checked;
}

void TTransport_FRM::ShowSelected()
{
    QListWidgetItem *entry = m_schedulesCLB->currentItem();
    const TTransportSheduleItem *item = entry ? m_schedules.Find(entry->data(kIdRole).toInt()) : nullptr;
    // An unreadable schedule can still be deleted but not edited.
    m_deleteBTN->setEnabled(item != nullptr);
    m_scheduleBTN->setEnabled(item && item->Readable());
    m_scheduleTE->setText(item ? TTransportSheduleList::Description(*item) : QString());
}

bool TTransport_FRM::AddSchedule(const QString &fileName)
{
    // A path that is not an existing file is refused without a message.
    if (!QFileInfo(fileName).isFile())
        return false;
    TTransportSheduleItem item;
    item.FileName = fileName;
    item.Enabled = true;
    item.SheduleType = stManually;
    // Cancelling the dialog adds nothing.
    if (!EditSchedule(item, this))
        return false;
    const TTransportSheduleItem &added = m_schedules.Add(item);
    QListWidgetItem *entry = AddEntry(added);
    // The new entry becomes current only when it is the first one; otherwise the selection stays
    // where it was.
    if (m_schedulesCLB->count() == 1)
        m_schedulesCLB->setCurrentItem(entry);
    ShowSelected();
    return true;
}

void TTransport_FRM::DeleteSchedule()
{
    QListWidgetItem *entry = m_schedulesCLB->currentItem();
    if (!entry || ShowMessageBox(TranslateText("Delete file from the list?"), mbYesNo, miQuestion) != mrYes)
        return;
    // The ID stored on the entry finds the schedule, and deleting the entry removes it from the
    // widget. The selection then returns to the first row, or to none.
    m_schedules.Remove(entry->data(kIdRole).toInt());
    delete entry;
    m_schedulesCLB->setCurrentRow(m_schedulesCLB->count() > 0 ? 0 : -1);
    ShowSelected();
}

void TTransport_FRM::EditSelected()
{
    QListWidgetItem *entry = m_schedulesCLB->currentItem();
    TTransportSheduleItem *item = entry ? m_schedules.Find(entry->data(kIdRole).toInt()) : nullptr;
    // The dialog edits the schedule in place. Only the description needs refreshing, since the
    // file name and check state do not change.
    if (item && item->Readable() && EditSchedule(*item, this))
        ShowSelected();
}
