#pragma once
// "Parameters of the system": the installation's department and the four
// stored parameters of the editor; and the About window.

#include "F_BaseDialogUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QSpinBox;

class TDSystemParamsForm : public TFBaseDialogForm
{
    Q_OBJECT
public:
    explicit TDSystemParamsForm(QWidget *parent = nullptr);
    QLabel *DivisionKindL = nullptr, *DivisionCodeL = nullptr;
    QSpinBox *CorpCodeSE = nullptr;
    QComboBox *ProcessingModeCB = nullptr;
    QCheckBox *AutoSaveCB = nullptr, *DataSubgroupCB = nullptr;
    // Shows the dialog; on "Done" the values go to the run and the parameter store.
    bool Execute() override;
    // What "Done" does (also for tests).
    void Store();

private:
    bool m_mayChangeSystem = false;
};

class TAboutForm : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutForm(QWidget *parent = nullptr);
    QLabel *InfoL = nullptr;

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
};
