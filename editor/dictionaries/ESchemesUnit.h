#pragma once
// Bonus schemes: a base rate, rates that apply in the hours of time schemes
// (by priority, each with its colour), the promotions that run with the
// scheme, its add-on-rate script, and a day timeline of which rate applies
// at each hour of a chosen date.

#include "DBControls.h"
#include "ETimesUnit.h"
#include "F_BaseDualExUnit.h"
#include "sx_TimeRanges.h"

class QDateTimeEdit;
class QPushButton;

class TESchemesForm : public TFBaseDualExForm
{
    Q_OBJECT
public:
    explicit TESchemesForm(QWidget *parent = nullptr);
    ~TESchemesForm() override;

    TClientDataSet TimesCDS;      // TimesListDSP
    TClientDataSet OperationsCDS; // OperationParamsListDSP
    TClientDataSet PeriodsCDS;    // GraphTimePeriodsDSP of one time scheme
    TDBEdit *NameDBTE = nullptr, *RateDBTE = nullptr, *ExternalDBTE = nullptr;
    QPushButton *ScriptB = nullptr;
    QDateTimeEdit *DateTimeDE = nullptr;
    TTimeLinePB *TimeLinePB = nullptr;
    TsxTimeRanges Ranges;
    TDetailPage *PromotionsPage = nullptr;
    // Without CARD_SYSTEM_0054 the add-on-rate script is shown read-only.
    bool ScriptLocked = true;

    void RebuildRanges();
    // "Add-on rate": the scheme's script in the debugger; true when a text was stored.
    bool EditScript();

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    void DetailRecordStateChanged(bool hasRow, bool rowDeleted, bool masterDeleted) override;

protected:
    void MasterBeforePost() override;
    void DetailBeforePost() override;

private:
    void PromotionBeforePost();
    qint64 m_shownScheme = -1;
    bool m_rebuilding = false;
};
