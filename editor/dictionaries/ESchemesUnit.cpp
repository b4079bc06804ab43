/*
 * Edits rate schemes. A master row holds a name, base rate, external code and a script. The first
 * detail page lists rates per time scheme with priority, color and rate. A second page lists the
 * promotion operations attached to the scheme. The constructor opens read-only lookups of time
 * schemes and operations. RebuildRanges reopens PeriodsCDS for each rate's time scheme to draw a
 * day timeline at the moment in DateTimeDE. It runs when the scheme changes, when a detail row
 * changes, or when the moment is edited, and m_rebuilding blocks nested runs. Three BeforePost
 * handlers check names, ranges and duplicates.
 */
#include "ESchemesUnit.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ScriptDebuggerUnit.h"
#include "ScriptFunctions.h"
#include "SharedDialogs.h"

#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

const QString kName = QStringLiteral("NAME");
const QString kPriority = QStringLiteral("PRIORITY");
const QString kTime = QStringLiteral("TIME_ID");
const QString kOperation = QStringLiteral("OPERATION_PARAM_ID");

// Converts a time to its share of a day. For example, 06:00 is 21,600,000 ms, and 21,600,000 /
// 86,400,000 = 0.25. A null time gives 0.
double DayFraction(const QVariant &time)
{
    return time.isNull() || !time.isValid() ? 0.0 : time.toTime().msecsSinceStartOfDay() / 86400000.0;
}

// Null, invalid and whitespace-only values all count as empty.
bool Empty(const TClientDataSet &ds, const QString &field)
{
    const QVariant v = ds.FieldValue(field);
    return v.isNull() || !v.isValid() || v.toString().trimmed().isEmpty();
}

} // namespace

TESchemesForm::TESchemesForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("ESchemesForm"));
    setWindowTitle(Tr("Schemes"));
    resize(1180, 700);
    MasterCDS.SetProviderName(QStringLiteral("SchemesDSP"));
    KeyFieldName = QStringLiteral("SCHEME_ID");
    ObjectType = 16;
    RightCode = QStringLiteral("CARD_SYSTEM_0022");
    SoftDelete = true;
    AutoFitLastColumn = true;
    SortColumnIndex = 2;
    DetailSoftDelete = true;
    DetailAutoFitLastColumn = false;
    DetailObjectType = 17;
    DetailKeyFieldName = QStringLiteral("SCHEME_PARAM_ID");
    NestedFieldName = QStringLiteral("SCHEMEPARAMSQ");
    DetailKeysFromServer = true;

    TParentDM *dm = TParentDM::Instance();
    if (dm) {
        // Each lookup is opened on its own. A failure is shown in a message box, and the next
        // lookup is still tried.
        for (auto [ds, provider] :
             {std::pair{&TimesCDS, "TimesListDSP"}, std::pair{&OperationsCDS, "OperationParamsListDSP"}}) {
            ds->SetRemoteServer(&dm->Broker());
            ds->SetProviderName(QLatin1String(provider));
            ds->SetReadOnly(true);
            try {
                ds->Open();
            } catch (const std::exception &e) {
                ShowMessageBox(QString::fromUtf8(e.what()), mbOK, miError);
            }
        }
        // PeriodsCDS is only configured here. RebuildRanges opens it once per time scheme.
        PeriodsCDS.SetRemoteServer(&dm->Broker());
        PeriodsCDS.SetProviderName(QStringLiteral("GraphTimePeriodsDSP"));
        PeriodsCDS.SetReadOnly(true);
        try {
            // The script stays locked when the user lacks the right or when the check throws.
            ScriptLocked = !dm->CheckRight(RunState().CurrentUserID, QStringLiteral("CARD_SYSTEM_0054"));
        } catch (const std::exception &) {
            ScriptLocked = true;
        }
    }

    // The scheme's own editors.
    auto *fields = new QWidget(MasterDataP);
    auto *grid = new QGridLayout(fields);
    grid->setContentsMargins(0, 0, 0, 0);
    NameDBTE = new TDBEdit(&MasterCDS, kName, fields);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    grid->addWidget(new QLabel(Tr("Name:"), fields), 0, 0);
    grid->addWidget(NameDBTE, 0, 1, 1, 3);
    RateDBTE = new TDBEdit(&MasterCDS, QStringLiteral("RATE"), fields);
    RateDBTE->setObjectName(QStringLiteral("RateDBTE"));
    grid->addWidget(new QLabel(Tr("Base rate:"), fields), 1, 0);
    grid->addWidget(RateDBTE, 1, 1);
    ExternalDBTE = new TDBEdit(&MasterCDS, QStringLiteral("EXTERNAL_ID"), fields, true);
    ExternalDBTE->setObjectName(QStringLiteral("ExternalDBTE"));
    grid->addWidget(new QLabel(Tr("External code:"), fields), 1, 2);
    grid->addWidget(ExternalDBTE, 1, 3);
    ScriptB = new QPushButton(Tr("Add-on rate"), fields);
    ScriptB->setObjectName(QStringLiteral("ScriptB"));
    grid->addWidget(ScriptB, 2, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    MasterDataP->layout()->addWidget(fields);
    connect(ScriptB, &QPushButton::clicked, this, [this] { Guard([this] { EditScript(); }); });

    AddColumn(kName, Tr("Name"));
    AddColumn(QStringLiteral("RATE"), Tr("Base rate"));
    AddColumn(QStringLiteral("EXTERNAL_ID"), Tr("External code"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);

    // Rates by time.
    DetailsPC->setTabText(0, Tr("Schemes"));
    TDetailPage &rates = DetailPage(0);
    AddPageColumn(rates, GridColumn(QStringLiteral("SCHEME_PARAM_ID"), Tr("Code (internal)"), false), false);
    AddPageColumn(rates, GridColumn(QStringLiteral("EXTERNAL_ID"), Tr("External code")));
    const int color = AddPageColumn(rates, GridColumn(QStringLiteral("COLOR"), Tr("Color")));
    AddPageColumn(rates, GridColumn(kPriority, Tr("Priority")));
    const int time = AddPageColumn(rates, GridLookupColumn(kTime, Tr("Time scheme"), &TimesCDS, kTime));
    AddPageColumn(rates, GridColumn(QStringLiteral("RATE"), Tr("Rate")));
    AddPageColumn(rates, GridColumn(QStringLiteral("DELETED"), QString(), false), false);
    DetailGrid->setItemDelegateForColumn(color, new TColorDelegate(this));
    DetailGrid->setItemDelegateForColumn(time, new TLookupDelegate(&TimesCDS, kTime, kName, this));
    // New rate rows start with RATE 0, which passes the 0 to 100 check.
    DetailCDS.OnNewRecord = [](TClientDataSet &ds) { ds.FieldByName(QStringLiteral("RATE"))->SetValue(0); };

    // The timeline under the rates.
    TimeLinePB = AddDayTimeline(rates.Page, &Ranges, DateTimeDE);
    TimeLinePB->SetRangesColoured(true);
    // Editing the moment redraws the timeline, because which periods apply depends on it.
    connect(DateTimeDE, &QDateTimeEdit::dateTimeChanged, this, [this] { RebuildRanges(); });

    // Promotions: operations that run with the scheme.
    PromotionsPage = &AddDetailPage(Tr("Promotions"));
    PromotionsPage->Page->setObjectName(QStringLiteral("PromotionsPage"));
    PromotionsPage->NestedFieldName = QStringLiteral("SCHEMEOPERATIONSQ");
    PromotionsPage->SoftDelete = true;
    PromotionsPage->ObjectType = 0; // rows go after the plain question
    PromotionsPage->KeyFieldName = kOperation;
    AddPageColumn(*PromotionsPage, GridColumn(kPriority, Tr("Priority")));
    const int operation =
        AddPageColumn(*PromotionsPage, GridLookupColumn(kOperation, Tr("Name"), &OperationsCDS, kOperation));
    AddPageColumn(*PromotionsPage, GridColumn(QStringLiteral("SCHEME_ID"), QString(), false), false);
    AddPageColumn(*PromotionsPage, GridColumn(QStringLiteral("DELETED"), QString(), false), false);
    PromotionsPage->Grid->setItemDelegateForColumn(operation,
                                                   new TLookupDelegate(&OperationsCDS, kOperation, kName, this));
    // Promotion rows are checked by PromotionBeforePost before they post.
    PromotionsPage->BeforePost = [this] { PromotionBeforePost(); };

    CreateDualForm();
    SplitterP->setSizes({360, 820});
    MasterGrid->setColumnWidth(0, 220);
    for (QTableView *g : {DetailGrid, PromotionsPage->Grid})
        g->resizeColumnsToContents();
    // Called once here so the script button and timeline match the first record before any state
    // change arrives.
    RecordStateChanged(MasterCDS.RecordCount() > 0, IsCurrentDeleted());
}

TESchemesForm::~TESchemesForm()
{
    for (TClientDataSet *ds : {&TimesCDS, &OperationsCDS, &PeriodsCDS})
        if (ds->Active())
            ds->Close();
}

void TESchemesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseDualExForm::RecordStateChanged(hasRecord, isDeleted);
    if (!ScriptB)
        return;
    ScriptB->setEnabled(hasRecord && MasterCDS.Active() && !MasterCDS.ReadOnly());
    // No record is keyed as -1. The timeline is rebuilt only when the key differs from the last
    // one shown, so repeated calls for the same scheme cost nothing.
    const qint64 key = hasRecord ? CurrentKey() : -1;
    if (key != m_shownScheme) {
        m_shownScheme = key;
        RebuildRanges();
    }
}

void TESchemesForm::DetailRecordStateChanged(bool hasRow, bool rowDeleted, bool masterDeleted)
{
    TFBaseDualExForm::DetailRecordStateChanged(hasRow, rowDeleted, masterDeleted);
    RebuildRanges();
}

void TESchemesForm::RebuildRanges()
{
    // The m_rebuilding flag stops a call made while a rebuild is under way, and a form without a
    // timeline does nothing.
    if (m_rebuilding || !TimeLinePB)
        return;
    m_rebuilding = true;
    const QDateTime moment = DateTimeDE->dateTime();
    // Ranges is cleared even when nothing can be loaded, so the timeline never shows the previous
    // scheme.
    Ranges.Clear();
    if (DetailCDS.Active() && MasterCDS.Active() && MasterCDS.RecordCount() > 0 && PeriodsCDS.RemoteServer()) {
        // Every rate of the scheme, including those marked deleted.
        TClientDataSet rates;
        rates.CloneCursor(&DetailCDS, true);
        rates.SetFiltered(false);
        const int timeField = rates.FieldIndex(kTime), priorityField = rates.FieldIndex(kPriority),
                  colorField = rates.FieldIndex(QStringLiteral("COLOR"));
        // Rates without a time scheme add no range.
        for (int row = 0; row < rates.ViewCount(); ++row) {
            const QVariant time = rates.ViewValue(row, timeField);
            if (time.isNull() || !time.isValid())
                continue;
            try {
                if (PeriodsCDS.Active())
                    PeriodsCDS.Close();
                // The parameters are fetched on first use only. Later calls just set TIME_ID.
                if (PeriodsCDS.Params().isEmpty())
                    PeriodsCDS.FetchParams();
                PeriodsCDS.ParamByName(kTime).Value = time;
                PeriodsCDS.Open();
                for (int pr = 0; pr < PeriodsCDS.ViewCount(); ++pr) {
                    QVariantMap period;
                    for (int f = 0; f < PeriodsCDS.FieldCount(); ++f)
                        period.insert(PeriodsCDS.Fields(f)->FieldName(), PeriodsCDS.ViewValue(pr, f));
                    period.remove(QStringLiteral("DELETED"));
                    // Each period row, as a name-to-value map, is kept only when
                    // TETimesForm::PeriodApplies accepts it for the chosen moment.
                    if (!TETimesForm::PeriodApplies(period, moment))
                        continue;
                    // Each accepted period becomes one range carrying the rate's priority and
                    // color. It runs from the period's TIME_FROM to its TIME_TO as day fractions.
                    Ranges.AddRange(rates.ViewValue(row, priorityField).toInt(),
                                    rates.ViewValue(row, colorField).toInt(),
                                    DayFraction(period.value(QStringLiteral("TIME_FROM"))),
                                    DayFraction(period.value(QStringLiteral("TIME_TO"))));
                }
            } catch (const std::exception &e) {
                // A failure on one rate is only logged, and the remaining rates are still drawn.
                qWarning("scheme timeline: %s", e.what());
            }
            // Closed after every rate so the next one reopens it with its own TIME_ID.
            if (PeriodsCDS.Active())
                PeriodsCDS.Close();
        }
    }
    TimeLinePB->SetMoment(moment);
    TimeLinePB->update();
    m_rebuilding = false;
}

// Returns true only when the script was edited and stored. The debugger also opens read-only, for
// a read-only dataset or a locked script, and then nothing is written.
bool TESchemesForm::EditScript()
{
    if (!MasterCDS.Active() || MasterCDS.RecordCount() == 0)
        return false;
    QString script = MasterCDS.FieldValue(QStringLiteral("PASCAL_SCRIPT")).toString();
    const bool readOnly = MasterCDS.ReadOnly() || ScriptLocked;
    if (!ShowScriptDebugger(SchemeScript, script, MasterCDS.FieldValue(kName).toString(), readOnly) || readOnly)
        return false;
    // Edit is called only from browse mode, so a pending insert or edit keeps its state.
    if (MasterCDS.State() != dsEdit && MasterCDS.State() != dsInsert)
        MasterCDS.Edit();
    MasterCDS.FieldByName(QStringLiteral("PASCAL_SCRIPT"))->SetValue(script);
    return true;
}

void TESchemesForm::MasterBeforePost()
{
    if (MasterCDS.State() != dsInsert && MasterCDS.State() != dsEdit)
        return;
    // A blank external code takes the key's value. For example, a scheme keyed 42 gets external
    // code 42.
    if (Empty(MasterCDS, QStringLiteral("EXTERNAL_ID")))
        MasterCDS.FieldByName(QStringLiteral("EXTERNAL_ID"))->SetValue(MasterCDS.FieldValue(KeyFieldName));
    if (TrimFieldValue(MasterCDS, kName).isEmpty())
        RefuseWith(Tr("The scheme name was not defined!"), NameDBTE);
    // Duplicate names are refused only for rows not marked deleted.
    if (!IsCurrentDeleted() && FindDuplicate(MasterCDS, KeyFieldName, true, {kName}))
        RefuseWith(Tr("There is already the following scheme in the list!"), NameDBTE);
    const QVariant rate = MasterCDS.FieldValue(QStringLiteral("RATE"));
    // A null rate is allowed. Otherwise the bounds are inclusive: 100 passes and 100.5 is refused.
    if (!rate.isNull() && rate.isValid() && (rate.toDouble() < 0 || rate.toDouble() > 100))
        RefuseWith(Tr("The rate must be from 0 to 100!"), RateDBTE);
}

void TESchemesForm::DetailBeforePost()
{
    if (DetailCDS.State() != dsInsert && DetailCDS.State() != dsEdit)
        return;
    const TDetailPage &page = DetailPage(0);
    // As for schemes, a blank external code on a rate row takes the row's key.
    if (Empty(DetailCDS, QStringLiteral("EXTERNAL_ID")))
        DetailCDS.FieldByName(QStringLiteral("EXTERNAL_ID"))->SetValue(DetailCDS.FieldValue(DetailKeyFieldName));
    const QVariant priority = DetailCDS.FieldValue(kPriority);
    if (Empty(DetailCDS, kPriority))
        RefuseOnPage(page, kPriority, Tr("The priority was not mentioned!"));
    // For example, 0 and 32768 are refused, and 1 and 32767 pass.
    if (priority.toLongLong() < 1 || priority.toLongLong() > 32767)
        RefuseOnPage(page, kPriority, Tr("The priority must be from 1 to 32767!"));
    if (Empty(DetailCDS, kTime))
        RefuseOnPage(page, kTime, Tr("Time scheme was not mentioned!"));
    const QVariant rate = DetailCDS.FieldValue(QStringLiteral("RATE"));
    if (!rate.isNull() && rate.isValid() && (rate.toDouble() < 0 || rate.toDouble() > 100))
        RefuseOnPage(page, QStringLiteral("RATE"), Tr("The rate must be from 0 to 100!"));
    // Deleted rows skip the duplicate checks, so a removed rate may keep the time scheme or
    // priority of a live one.
    if (!IsLiveRecord(DetailCDS))
        return;
    // Within one scheme, each time scheme and each priority may appear on only one live rate row.
    if (FindDuplicate(DetailCDS, DetailKeyFieldName, true, {kTime}))
        RefuseOnPage(page, kTime, Tr("The folowing time scheme alreagy exists in the list!"));
    if (FindDuplicate(DetailCDS, DetailKeyFieldName, true, {kPriority}))
        RefuseOnPage(page, kPriority, Tr("There is aready a scheme parameter in the list!"));
}

void TESchemesForm::PromotionBeforePost()
{
    TClientDataSet &ds = *PromotionsPage->CDS;
    if (ds.State() != dsInsert && ds.State() != dsEdit)
        return;
    if (Empty(ds, kOperation))
        RefuseOnPage(*PromotionsPage, kOperation, Tr("The promotion was not chosen!"));
    // The promotion belongs to its scheme, whatever rate is current.
    if (Empty(ds, QStringLiteral("SCHEME_ID")))
        ds.FieldByName(QStringLiteral("SCHEME_ID"))->SetValue(MasterCDS.FieldValue(KeyFieldName));
    // A live promotion may appear only once per scheme.
    if (IsLiveRecord(ds) && FindDuplicate(ds, QString(), false, {kOperation}))
        RefuseOnPage(*PromotionsPage, kOperation, Tr("The promotion is already in the list!"));
}
