/*
 * Implements two dialogs: the system-parameters dialog and the About window. The parameters dialog
 * copies the run state into its controls when it is built. After "Done", Store writes the check
 * boxes back to the run state and to the data module's GLOBAL parameters. The processing mode and
 * enterprise code are written only when the operator holds the needed rights and the value
 * actually changed. The About window lists version, connection and user lines, and any click or
 * key closes it.
 */
#include "DSystemParamsUnit.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Name of the parameter section that every value written by Store goes under.
const QString kGlobal = QStringLiteral("GLOBAL");

} // namespace

TDSystemParamsForm::TDSystemParamsForm(QWidget *parent) : TFBaseDialogForm(parent)
{
    setObjectName(QStringLiteral("DSystemParamsForm"));
    setWindowTitle(Tr("Parameters of the system"));
    TParentDM *dm = TParentDM::Instance();
    const TRunState &run = RunState();
    auto *form = new QFormLayout;
    DivisionKindL = new QLabel(dm && dm->IsCentralSite() ? Tr("Central") : Tr("Local"), this);
    DivisionCodeL = new QLabel(QString::number(run.DivisionID), this);
    CorpCodeSE = new QSpinBox(this);
    CorpCodeSE->setObjectName(QStringLiteral("CorpCodeSE"));
    CorpCodeSE->setRange(0, INT_MAX);
    CorpCodeSE->setValue(run.CorpCode);
    // The enterprise code is editable only when the operator holds one of these two rights and
    // lacks the other. Store checks the same flag before writing the mode or the code.
    m_mayChangeSystem = run.Right(TRunState::RightKey(97)) && !run.Right(TRunState::RightKey(2));
    CorpCodeSE->setReadOnly(!m_mayChangeSystem);
    ProcessingModeCB = new QComboBox(this);
    ProcessingModeCB->addItem(Tr("OnLine charging"), 1);
    ProcessingModeCB->addItem(Tr("Postpone charging"), 2);
    // A stored mode of 2 selects the second item, and any other stored value selects the first,
    // whose data is 1.
    ProcessingModeCB->setCurrentIndex(run.ProcessingMode == 2 ? 1 : 0);
    // The box is always disabled, so the mode the operator sees is the one Store compares against.
    ProcessingModeCB->setEnabled(false);
    AutoSaveCB = new QCheckBox(Tr("Autosave"), this);
    AutoSaveCB->setObjectName(QStringLiteral("AutoSaveCB"));
    AutoSaveCB->setChecked(run.AutoSaveChanges);
    DataSubgroupCB = new QCheckBox(Tr("Groups show data of subgroups"), this);
    DataSubgroupCB->setObjectName(QStringLiteral("DataSubgroupCB"));
    DataSubgroupCB->setChecked(run.DataSubgroup);
    form->addRow(Tr("Department:"), DivisionKindL);
    form->addRow(Tr("Department code:"), DivisionCodeL);
    form->addRow(Tr("Enterprise code:"), CorpCodeSE);
    form->addRow(Tr("Bonus charging:"), ProcessingModeCB);
    form->addRow(AutoSaveCB);
    form->addRow(DataSubgroupCB);
    Body()->addLayout(form);
}

bool TDSystemParamsForm::Execute()
{
    // Store runs only after the base dialog reports "Done". A cancelled dialog leaves the run
    // state untouched.
    if (!TFBaseDialogForm::Execute())
        return false;
    Store();
    return true;
}

void TDSystemParamsForm::Store()
{
    TRunState &run = RunState();
    // The two check boxes go into the run state before the data-module check, so they take effect
    // for this run even when no module exists to store them.
    run.AutoSaveChanges = AutoSaveCB->isChecked();
    run.DataSubgroup = DataSubgroupCB->isChecked();
    const int mode = ProcessingModeCB->currentData().toInt();
    // A value nobody changed is not written back: a stored 0 stays 0.
    const bool modeChanged = mode != (run.ProcessingMode == 2 ? 2 : 1);
    const bool corpChanged = CorpCodeSE->value() != run.CorpCode;
    TParentDM *dm = TParentDM::Instance();
    if (!dm)
        return;
    dm->SetParamBool(kGlobal, QStringLiteral("AUTO SAVE CHANGES"), true, run.AutoSaveChanges);
    dm->SetParamBool(kGlobal, QStringLiteral("DATA SUBGROUP"), true, run.DataSubgroup);
    // Without the rights, neither the mode nor the enterprise code is written, even if their
    // controls differ from the run state.
    if (!m_mayChangeSystem)
        return;
    if (modeChanged) {
        run.ProcessingMode = mode;
        dm->SetParamInt(kGlobal, QStringLiteral("PROCESSING MODE"), false, mode);
    }
    if (corpChanged) {
        run.CorpCode = CorpCodeSE->value();
        dm->SetParamInt(kGlobal, QStringLiteral("CORP CODE"), false, run.CorpCode);
    }
}

// ---------------------------------------------------------------- About

TAboutForm::TAboutForm(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    // The window is frameless, so it has no close button. The mouse and key handlers below are the
    // way out.
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(Tr("About"));
    auto *root = new QVBoxLayout(this);
    auto *title = new QLabel(Tr("Card editor"), this);
    QFont f = title->font();
    f.setPointSize(f.pointSize() + 6);
    f.setBold(true);
    title->setFont(f);
    root->addWidget(title);
    TParentDM *dm = TParentDM::Instance();
    QStringList lines;
    lines << Tr("Version: %1").arg(TParentDM::GetVersionText());
    if (dm) {
        QString dbName;
        int kind = -1;
        try {
            // An exception while reading the database type leaves kind at -1, and the line then
            // shows "Unknown" instead of stopping the window.
            kind = dm->GetDatabaseType(dbName);
        } catch (const std::exception &) {
            kind = -1;
        }
        lines << Tr("Connection type: %1").arg(dm->GetConnectionKindText())
              << Tr("Server address: %1").arg(dm->GetConnectionAddressText())
              << Tr("Server type: %1").arg(kind >= 0 ? dbName : Tr("Unknown"))
              << Tr("Server identifier: %1").arg(dm->ClassId());
    }
    // Shows the full user name when one is set, otherwise the login name.
    lines << Tr("User: %1").arg(RunState().CurrentUserFullName.isEmpty() ? RunState().CurrentUserName
                                                                          : RunState().CurrentUserFullName);
    InfoL = new QLabel(lines.join(QLatin1Char('\n')), this);
    InfoL->setObjectName(QStringLiteral("InfoL"));
    // Marks the label so its text is passed over when the form's captions are translated.
    InfoL->setProperty("lngSkip", true); // the run's data, its captions translated already
    root->addWidget(InfoL);
}

void TAboutForm::mousePressEvent(QMouseEvent *)
{
    // Any mouse press closes the window with accept.
    accept();
}

void TAboutForm::keyPressEvent(QKeyEvent *)
{
    accept();
}
