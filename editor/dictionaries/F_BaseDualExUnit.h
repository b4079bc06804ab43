#pragma once
// The master-detail editor: the single-table editor plus the rows of a nested
// table of the current master record in a grid below the master's editors.
// Detail changes travel in the master's change log: one save applies both.

#include "F_BaseSingleExUnit.h"

class QTabWidget;

class TFBaseDualExForm : public TFBaseSingleExForm
{
    Q_OBJECT
public:
    explicit TFBaseDualExForm(QWidget *parent = nullptr);
    ~TFBaseDualExForm() override;

    TClientDataSet DetailCDS;
    TDataSetModel *DetailModel = nullptr;
    QWidget *MasterDataP = nullptr;
    QTabWidget *DetailsPC = nullptr;
    QTableView *DetailGrid = nullptr;
    QToolButton *AddDetailRecordSB = nullptr, *DeleteDetailRecordSB = nullptr;
    QAction *AddDetailRecordA = nullptr, *DeleteDetailRecordA = nullptr, *RestoreDetailRecordA = nullptr;

    virtual void DetailRecordStateChanged(bool hasRow, bool rowDeleted, bool masterDeleted);
    virtual bool ConfirmDetailDelete();
    virtual bool IsDetailRowDeleted(int row) const;

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    void BeginMasterUpdate() override;
    void EndMasterUpdate() override;
    void SaveChanges() override;

    void AddDetailRecord();
    void DeleteDetailRecord();
    void RestoreDetailRecord();

protected:
    bool DetailSoftDelete = false;
    bool DetailAutoFitLastColumn = false;
    int DetailObjectType = 0;
    QString DetailKeyFieldName;
    bool HasDetailMainFlag = false;
    QString DetailMainFlagFieldName;
    QString NestedFieldName;
    bool DetailKeysFromServer = false;

    // Call instead of CreateForm.
    void CreateDualForm();
    void AddDetailColumn(const QString &field, const QString &title, bool visible = true, bool editable = true);
    // A labelled row of the master's editors.
    void AddMasterEditor(const QString &label, QWidget *editor);
    virtual void DetailBeforePost() {}
    bool CloseQuery() override;
    void UpdateDetailState();
    void ApplyReadOnlyState() override;

private:
    void DetailBasePostStep();
    qint64 m_lastPostedDetailKey = 0;
    bool m_detailDeletedAllowed = true;
    QList<int> m_hiddenDetail;
};
