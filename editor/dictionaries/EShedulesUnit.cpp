/*
 * Two dictionary editors built on TENameDictionaryForm live here. The contract-types editor keeps
 * a document template in DOC_BODY, which can be designed in a report designer or exported to and
 * imported from .tpl files. The schedules editor maps a type combo box and date, time,
 * day-of-month, period and weekday controls onto SCHEDULE_TYPE, DATETIME_VALUE and INTEGER_VALUE.
 * RecordStateChanged copies the field values into the controls while m_updating is set, so the
 * controls' change signals do not write back. User edits go through Guard to ChooseType,
 * StoreDateTime or StoreInteger, which switch the master to edit mode only when a value really
 * changes. ApplyPanelRule enables only the controls that the chosen type reads.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "ReportDesigner.h"
#include "SharedUtils.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QSaveFile>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

// Translates the char literals used as captions and messages through TranslateText.
QString Tr(const char *text)
{
    return TranslateText(text);
}

// Schedule type codes stored in SCHEDULE_TYPE, numbered from 1 (stInactive) to 7 (stOccasionally).
// They match the combo item data i + 1 set in the schedules constructor.
enum { stInactive = 1, stOnce, stDaily, stWeekly, stMonthly, stAnnually, stOccasionally };

// Types whose DATETIME_VALUE carries a time of day: every type except inactive and annually.
bool UsesTime(int type)
{
    return type == stOnce || type == stDaily || type == stWeekly || type == stMonthly || type == stOccasionally;
}

// Types whose DATETIME_VALUE carries a date. For the time-only types StoreDateTime writes the
// fixed date 2000-01-01 instead.
bool UsesDate(int type)
{
    return type == stOnce || type == stAnnually;
}

} // namespace

// ---------------------------------------------------------------- contract types

TEContractTypesForm::TEContractTypesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("ContractTypesDSP"), QStringLiteral("CONTRACT_TYPE_ID"), 28,
                            QStringLiteral("CARD_SYSTEM_0061"),
                            {Tr("Name of the agreement type was not defined!"),
                             Tr("There is the following type of agreement in the list!")},
                            nullptr},
                           parent)
{
    setObjectName(QStringLiteral("EContractTypesForm"));
    setWindowTitle(Tr("Documents"));
    AddEditor(Tr("Name:"), NameDBTE);
    FromDateDBTE = new TDBEdit(&MasterCDS, QStringLiteral("FROM_DATE"), MasterControlP);
    ToDateDBTE = new TDBEdit(&MasterCDS, QStringLiteral("TO_DATE"), MasterControlP);
    for (TDBEdit *e : {FromDateDBTE, ToDateDBTE})
        e->setPlaceholderText(Tr("dd.mm.yyyy"));
    AddEditor(Tr("Beginning:"), FromDateDBTE);
    AddEditor(Tr("End:"), ToDateDBTE);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    // The shared dictionary is pointed at the data module's ContractTypesCDS only when a data
    // module instance exists.
    if (TParentDM *dm = TParentDM::Instance())
        SharedDictionary = &dm->ContractTypesCDS;
    TemplateA = new QAction(Tr("Template"), this);
    TemplateExportA = new QAction(Tr("Template export"), this);
    TemplateImportA = new QAction(Tr("Template import"), this);
    MasterPM->addSeparator();
    MasterPM->addAction(TemplateA);
    connect(TemplateA, &QAction::triggered, this, [this] { Guard([this] { DesignTemplate(); }); });
    MasterPM->addAction(TemplateExportA);
    MasterPM->addAction(TemplateImportA);
    const QString filter = Tr("Template Files (*.tpl)|*.tpl");
    // The translated filter uses '|' to separate its parts, and its first section is the Qt dialog
    // filter. For example "Template Files (*.tpl)|*.tpl" gives "Template Files (*.tpl)".
    const QString qtFilter = QString(filter).section(QLatin1Char('|'), 0, 0);
    connect(TemplateExportA, &QAction::triggered, this, [this, qtFilter] {
        // The dialog starts in InstallRoot(). An empty name means the dialog was cancelled, so
        // nothing is exported.
        const QString name = QFileDialog::getSaveFileName(this, Tr("Template export"), InstallRoot(), qtFilter);
        if (!name.isEmpty())
            Guard([=, this] { ExportTemplate(name); });
    });
    connect(TemplateImportA, &QAction::triggered, this, [this, qtFilter] {
        const QString name = QFileDialog::getOpenFileName(this, Tr("Template import"), InstallRoot(), qtFilter);
        if (!name.isEmpty())
            Guard([=, this] { ImportTemplate(name); });
    });
    CreateForm();
}

void TEContractTypesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TENameDictionaryForm::RecordStateChanged(hasRecord, isDeleted);
    // Returns early while the template actions do not exist yet.
    if (!TemplateExportA)
        return;
    TemplateA->setEnabled(hasRecord);
    // Design needs only a current record, and the designer opens read-only otherwise. Export also
    // needs a stored body. Import also needs modify rights and a record that is not deleted.
    TemplateExportA->setEnabled(hasRecord && !MasterCDS.FieldByName(QStringLiteral("DOC_BODY"))->IsNull());
    TemplateImportA->setEnabled(hasRecord && CanModify() && !isDeleted);
}

void TEContractTypesForm::DesignTemplate()
{
    // Same checks as the menu state, so a disabled action does nothing even if it is invoked.
    if (!TemplateA->isEnabled())
        return;
    TReportDesigner designer(this);
    designer.ReadOnly = !CanModify() || IsCurrentDeleted();
    // The designer reads the body through OpenRoute and writes through SaveRoute. SaveRoute
    // refuses, returning false, when the record cannot change; otherwise it enters edit mode and
    // sets DOC_BODY without posting.
    designer.OpenRoute = [this] { return MasterCDS.FieldByName(QStringLiteral("DOC_BODY"))->AsBytes(); };
    designer.SaveRoute = [this](const QByteArray &body) {
        if (!CanModify() || IsCurrentDeleted())
            return false;
        if (MasterCDS.State() == dsBrowse)
            MasterCDS.Edit();
        MasterCDS.FieldByName(QStringLiteral("DOC_BODY"))->SetValue(body);
        return true;
    };
    designer.Open();
    designer.exec();
}

QString TEContractTypesForm::ExportTemplate(const QString &fileName)
{
    const QFileInfo info(fileName);
    // Forces the .tpl extension while keeping every earlier suffix. For example "/tmp/a.b.txt"
    // becomes "/tmp/a.b.tpl", and this adjusted name is the one returned.
    const QString name = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".tpl");
    const QByteArray body = MasterCDS.FieldByName(QStringLiteral("DOC_BODY"))->AsBytes();
    QSaveFile file(name);
    // QSaveFile writes to a temporary file that replaces the target only on commit, so a failed
    // write leaves any existing file intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit())
        RefuseWith(Tr("The file %1 cannot be written: %2").arg(name, file.errorString()));
    return name;
}

bool TEContractTypesForm::ImportTemplate(const QString &fileName)
{
    // Returns false without touching anything when the user lacks rights or the record is deleted.
    if (!CanModify() || IsCurrentDeleted())
        return false;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        RefuseWith(Tr("The file %1 cannot be read: %2").arg(fileName, file.errorString()));
    const QByteArray body = file.readAll();
    if (MasterCDS.State() == dsBrowse)
        MasterCDS.Edit();
    // The whole file becomes DOC_BODY in edit mode. Posting is left to the form's normal save
    // path.
    MasterCDS.FieldByName(QStringLiteral("DOC_BODY"))->SetValue(body);
    return true;
}

// ---------------------------------------------------------------- schedules

TEShedulesForm::TEShedulesForm(QWidget *parent)
    : TENameDictionaryForm({QStringLiteral("SchedulesDSP"), QStringLiteral("SCHEDULE_ID"), 24,
                            QStringLiteral("CARD_SYSTEM_0050"),
                            {Tr("Name of the scheduler was not defined !"),
                             Tr("The following scheduler already exists in the list!")},
                            nullptr},
                           parent)
{
    setObjectName(QStringLiteral("EShedulesForm"));
    setWindowTitle(Tr("Scheduler"));
    AddEditor(Tr("Name:"), NameDBTE);
    TypeCB = new QComboBox(MasterControlP);
    TypeCB->setObjectName(QStringLiteral("TypeCB"));
    const char *types[] = {"Inactive", "Once", "Daily", "Weekly", "Monthly", "Annually", "Occasionally"};
    for (int i = 0; i < 7; ++i)
        TypeCB->addItem(Tr(types[i]), i + 1);
    AddEditor(Tr("Type:"), TypeCB);
    DateDE = new QDateEdit(MasterControlP);
    DateDE->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    DateDE->setCalendarPopup(true);
    AddEditor(Tr("Date:"), DateDE);
    TimeTE = new QTimeEdit(MasterControlP);
    TimeTE->setDisplayFormat(QStringLiteral("HH:mm"));
    AddEditor(Tr("Time:"), TimeTE);
    DayOfMonthSE = new QSpinBox(MasterControlP);
    DayOfMonthSE->setRange(1, 31);
    AddEditor(Tr("Day of month:"), DayOfMonthSE);
    PeriodSE = new QSpinBox(MasterControlP);
    PeriodSE->setRange(1, 1000000);
    AddEditor(Tr("Period (min):"), PeriodSE);
    auto *days = new QWidget(MasterControlP);
    auto *grid = new QGridLayout(days);
    grid->setContentsMargins(0, 0, 0, 0);
    const char *names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i) {
        auto *box = new QCheckBox(Tr(names[i]), days);
        // Four columns: Monday to Thursday fill row 0, Friday to Sunday fill row 1.
        grid->addWidget(box, i / 4, i % 4);
        DayCBs << box;
        connect(box, &QCheckBox::toggled, this, [this] {
            if (m_updating)
                return;
            // Day d sets bit d, with Monday as bit 0. For example, Monday plus Wednesday gives 1 |
            // 4 = 5 in INTEGER_VALUE.
            int bits = 0;
            for (int d = 0; d < DayCBs.size(); ++d)
                if (DayCBs[d]->isChecked())
                    bits |= 1 << d;
            Guard([=, this] { StoreInteger(bits); });
        });
    }
    // Inserted before the layout's last item, so that item stays at the end.
    ControlLayout()->insertWidget(ControlLayout()->count() - 1, days);
    // activated fires only on a user choice, not on the setCurrentIndex call in
    // RecordStateChanged.
    connect(TypeCB, &QComboBox::activated, this, [this](int index) {
        const int type = TypeCB->itemData(index).toInt();
        Guard([=, this] { ChooseType(type); });
    });
    connect(TimeTE, &QTimeEdit::timeChanged, this, [this] { Guard([this] { StoreDateTime(); }); });
    connect(DateDE, &QDateEdit::dateChanged, this, [this] { Guard([this] { StoreDateTime(); }); });
    // Both spin boxes write INTEGER_VALUE. Only one of them is enabled for any type.
    connect(DayOfMonthSE, &QSpinBox::valueChanged, this, [this](int v) { Guard([=, this] { StoreInteger(v); }); });
    connect(PeriodSE, &QSpinBox::valueChanged, this, [this](int v) { Guard([=, this] { StoreInteger(v); }); });
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), Tr("Deleted"));
    CreateForm();
}

void TEShedulesForm::MasterAfterInsert()
{
    // New schedules start inactive.
    MasterCDS.FieldByName(QStringLiteral("SCHEDULE_TYPE"))->SetValue(stInactive);
}

void TEShedulesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TENameDictionaryForm::RecordStateChanged(hasRecord, isDeleted);
    if (m_updating || !TypeCB)
        return;
    m_updating = true;
    const TField *typeF = MasterCDS.FindField(QStringLiteral("SCHEDULE_TYPE"));
    // Missing or null fields fall back to defaults: inactive, today's date, 00:00 and 0.
    const int type = hasRecord && typeF && !typeF->IsNull() ? typeF->AsInteger() : stInactive;
    // An unknown code makes findData return -1, and max turns that into row 0, shown as
    // "Inactive".
    TypeCB->setCurrentIndex(std::max(0, TypeCB->findData(type)));
    const TField *dt = MasterCDS.FindField(QStringLiteral("DATETIME_VALUE"));
    const QDateTime when = hasRecord && dt && !dt->IsNull() ? dt->AsDateTime() : QDateTime();
    DateDE->setDate(when.isValid() ? when.date() : QDate::currentDate());
    TimeTE->setTime(when.isValid() ? when.time() : QTime(0, 0));
    const TField *iv = MasterCDS.FindField(QStringLiteral("INTEGER_VALUE"));
    const int value = hasRecord && iv && !iv->IsNull() ? iv->AsInteger() : 0;
    // A value is shown only in its own type's control. A monthly day is clamped to 1..31 (40 shows
    // as 31), the period is at least 1, and other types show defaults of 1 and 15 minutes.
    DayOfMonthSE->setValue(type == stMonthly ? std::clamp(value, 1, 31) : 1);
    PeriodSE->setValue(type == stOccasionally ? std::max(1, value) : 15);
    for (int d = 0; d < DayCBs.size(); ++d)
        DayCBs[d]->setChecked(type == stWeekly && (value & (1 << d)));
    // Editing needs a record, modify rights and a record that is not deleted.
    ApplyPanelRule(type, hasRecord && CanModify() && !isDeleted);
    m_updating = false;
}

void TEShedulesForm::ApplyPanelRule(int type, bool editable)
{
    TypeCB->setEnabled(editable);
    // A "Once" schedule keeps its date and its time.
    TimeTE->setEnabled(editable && UsesTime(type));
    DateDE->setEnabled(editable && UsesDate(type));
    DayOfMonthSE->setEnabled(editable && type == stMonthly);
    PeriodSE->setEnabled(editable && type == stOccasionally);
    for (QCheckBox *b : std::as_const(DayCBs))
        b->setEnabled(editable && type == stWeekly);
}

void TEShedulesForm::ChooseType(int type)
{
    if (m_updating || !CanModify())
        return;
    if (MasterCDS.State() == dsBrowse)
        MasterCDS.Edit();
    // Writing the type resets INTEGER_VALUE to the type's default: no weekdays, day 1, or 15
    // minutes. Other types keep the old value.
    MasterCDS.FieldByName(QStringLiteral("SCHEDULE_TYPE"))->SetValue(type);
    TField *iv = MasterCDS.FieldByName(QStringLiteral("INTEGER_VALUE"));
    if (type == stWeekly)
        iv->SetValue(0);
    else if (type == stMonthly)
        iv->SetValue(1);
    else if (type == stOccasionally)
        iv->SetValue(15);
    // Refreshes the controls and their enabled state for the new type. StoreDateTime then stores
    // the date and time already shown, so switching to Daily persists the visible time at once.
    RecordStateChanged(true, IsCurrentDeleted());
    if (UsesTime(type) || UsesDate(type))
        StoreDateTime();
}

void TEShedulesForm::StoreDateTime()
{
    if (m_updating || !CanModify())
        return;
    const TField *typeF = MasterCDS.FieldByName(QStringLiteral("SCHEDULE_TYPE"));
    const int type = typeF->IsNull() ? stInactive : typeF->AsInteger();
    if (!UsesTime(type) && !UsesDate(type))
        return;
    // Parts the type does not use are fixed, and seconds are dropped. For example, Daily at
    // 08:30:45 is stored as 2000-01-01 08:30.
    const QDate date = UsesDate(type) ? DateDE->date() : QDate(2000, 1, 1);
    const QTime time = UsesTime(type) ? TimeTE->time() : QTime(0, 0);
    const QDateTime value(date, QTime(time.hour(), time.minute()));
    TField *dt = MasterCDS.FieldByName(QStringLiteral("DATETIME_VALUE"));
    // An unchanged value returns early, so just showing a record never puts it into edit mode.
    if (!dt->IsNull() && dt->AsDateTime() == value)
        return;
    if (MasterCDS.State() == dsBrowse)
        MasterCDS.Edit();
    dt->SetValue(value);
}

void TEShedulesForm::StoreInteger(int value)
{
    if (m_updating || !CanModify())
        return;
    TField *iv = MasterCDS.FieldByName(QStringLiteral("INTEGER_VALUE"));
    // Like StoreDateTime, this skips equal values so that refreshes cause no edits.
    if (!iv->IsNull() && iv->AsInteger() == value)
        return;
    if (MasterCDS.State() == dsBrowse)
        MasterCDS.Edit();
    iv->SetValue(value);
}
