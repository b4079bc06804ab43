#pragma once
// "Promotions": the operations the promotions service runs, each an internal
// script with typed parameters (the panel of TOperationParams) or an action
// library with its own configuration; exchanged with "*.csa" files.

#include "DBControls.h"
#include "F_BaseDialogUnit.h"
#include "F_BaseSingleExUnit.h"
#include "OperationParams.h"

class QDateTimeEdit;
class QLabel;
class QScrollArea;
class QToolButton;
class TLogFile;

// Asks for an imported operation's name and code.
class TDOperationParamsForm : public TFBaseDialogForm
{
    Q_OBJECT
public:
    explicit TDOperationParamsForm(QWidget *parent = nullptr);
    QLineEdit *NameTE = nullptr, *CodeTE = nullptr;
};

// Shows TDOperationParamsForm over name and code; true (both stored) on Done.
bool EditOperationNameAndCode(QString &name, QString &code, QWidget *parent = nullptr);

// The characters a code may be typed with.
bool IsOperationCodeCharacter(QChar c);

// A file name box that lists the action libraries of the program's folder when it drops down.
class TLibraryNameCombo : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;
    // The names of csa_*.so in the program's folder.
    static QStringList LibraryNames();
};

class TEOperationParamsForm : public TFBaseSingleExForm
{
    Q_OBJECT
public:
    explicit TEOperationParamsForm(QWidget *parent = nullptr);
    ~TEOperationParamsForm() override;

    TClientDataSet SchedulesCDS; // SchedulesListDSP
    TClientDataSet ClientsCDS;   // ClientsListDSP
    TOperationParams *Params = nullptr;
    TDBEdit *NameDBTE = nullptr, *CodeDBTE = nullptr;
    // Date and time; the lowest value shows empty and stands for none.
    QDateTimeEdit *NextTimeDTE = nullptr, *LastTimeDTE = nullptr;
    QComboBox *ModeCB = nullptr, *PriorityCB = nullptr;
    TLibraryNameCombo *FileNameCB = nullptr;
    QToolButton *ConfigBTN = nullptr;
    TDBLookupCombo *ScheduleLCB = nullptr, *ClientLCB = nullptr;
    QScrollArea *ParamsSB = nullptr;
    QLabel *ParamsErrorL = nullptr;
    QAction *DebugA = nullptr, *ExportA = nullptr, *ImportA = nullptr, *PrepareA = nullptr;
    bool DebugAllowed() const { return m_debugAllowed; }
    // The editor's log (the main window's), where parameter and library errors go.
    static std::function<TLogFile *()> LogSource;

    // The operator's commands (also for tests).
    void ChooseMode(int index); // 0 internal script, 1 external module, -1 none
    void ChoosePriority(int index);
    void ChooseLibrary(const QString &fileName);
    void ConfigureLibrary(); // "..."
    void DebugScript();      // "Debugging"
    bool ExportOperation(const QString &fileName);
    void ImportOperations(const QString &fileName);
    void PrepareOperationStart(); // "Preparation for starting"

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;

protected:
    void MasterBeforePost() override;
    void MasterAfterInsert() override;
    void ApplyReadOnlyState() override;
    void showEvent(QShowEvent *e) override;

private:
    void ShowOperation();
    void ShowMode(int mode);
    void ShowTimes();
    void EnsureEditing();
    [[noreturn]] void Refuse(const QString &message, QWidget *focus);
    bool m_debugAllowed = false;
    bool m_guard = false;
    bool m_importing = false;
    qint64 m_shownKey = -1;
    QByteArray m_shownStored;
    bool m_shownDamaged = false;
};
