#pragma once
// The single-table dictionary editor: a grid of one server table on the left,
// the current record's editors on the right, and one cycle for the operator:
// browse, add, edit, mark deleted, restore, save everything at once or undo
// everything. A concrete editor sets its settings, builds its columns and
// editors, and calls CreateForm at the end of its constructor.

#include "ClientDataSet.h"
#include "DataSetModel.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <stdexcept>

class QAction;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QPushButton;
class QSplitter;
class QTableView;
class QToolButton;
class QVBoxLayout;

// Raised by an editor that has already shown its own message: the handlers
// that catch it show nothing more.
class EAbortError : public std::runtime_error
{
public:
    EAbortError();
};
// The marker text of EAbortError, which the application's error handler swallows.
QString AbortErrorText();
// Shows the message (error icon) and raises EAbortError.
[[noreturn]] void RefuseWith(const QString &message, QWidget *focus = nullptr);

// Trims the text of a field of the current record in place; the trimmed text.
QString TrimFieldValue(TClientDataSet &dataSet, const QString &field);
// The current record is not marked deleted (a table without DELETED has none so).
bool IsLiveRecord(const TClientDataSet &dataSet);

// True when the current record of dataSet has a twin: another record (skipDeleted:
// one not marked deleted) with the same values in every field of fields.
bool FindDuplicate(TClientDataSet &dataSet, const QString &keyFieldName, bool skipDeleted, const QStringList &fields);

class TFBaseSingleExForm : public QDialog
{
    Q_OBJECT

public:
    explicit TFBaseSingleExForm(QWidget *parent = nullptr);
    ~TFBaseSingleExForm() override;

    TClientDataSet MasterCDS;
    TDataSetModel *MasterModel = nullptr;
    QTableView *MasterGrid = nullptr;
    QWidget *TopP = nullptr, *MasterGridP = nullptr, *MasterControlP = nullptr, *BottomP = nullptr;
    QSplitter *SplitterP = nullptr;
    QPushButton *CloseBTN = nullptr;
    QToolButton *AddRecordSB = nullptr, *DeleteRecordSB = nullptr, *ShowDeletedSB = nullptr, *SaveChangesSB = nullptr,
                *CancelChangesSB = nullptr;
    QAction *AddRecordA = nullptr, *DeleteRecordA = nullptr, *RestoreRecordA = nullptr, *SaveChangesA = nullptr,
            *CancelChangesA = nullptr, *ShowDeletedA = nullptr, *MainA = nullptr, *RefreshA = nullptr;
    QMenu *MasterPM = nullptr;

    bool IsReadOnly() const { return m_readOnly; }
    bool ShowDeleted() const { return m_showDeleted; }
    qint64 LastPostedKey() const { return m_lastPostedKey; }
    QString KeyField() const { return KeyFieldName; }

    // Virtual operations in their slot order.
    virtual void RecordStateChanged(bool hasRecord, bool isDeleted);
    virtual bool ConfirmDelete();
    virtual bool IsRowDeleted(int row) const;
    virtual bool IsCurrentDeleted() const;
    virtual void AfterMasterOpen();
    virtual void BeginMasterUpdate();
    virtual void EndMasterUpdate();
    virtual void SaveChanges();
    virtual int Execute();

    void CancelChanges();
    // Closing asks to save what is unsaved.
    void reject() override;
    // The handlers of the actions, callable from tests and derived editors.
    void AddRecord();
    void DeleteRecord();
    void RestoreRecord();
    void ToggleShowDeleted();
    void MakeMain();
    // Refreshes from the server, asking to post a pending edit; false when abandoned.
    bool RefreshMaster();

protected:
    // A refused row's message, and the row stays as it was in the change log.
    static TReconcileAction ReconcileMessage(TClientDataSet &, const TReconcileError &error, QVariantMap &);
    // Rows marked deleted are drawn bold and red (in the font of the grid the
    // pointer holds once it exists).
    static TDataSetModel::TRoleHook DeletedRowsLook(QTableView *const *grid, std::function<bool(int row)> deleted);
    // Marks the current row deleted (soft) or deletes it, once confirm agrees.
    void DeleteCurrentRow(TClientDataSet &ds, bool soft, const std::function<bool()> &confirm);

    // Settings of a concrete editor (assigned before CreateForm).
    QString RightCode;
    bool SoftDelete = false;
    bool AutoFitLastColumn = false;
    int ObjectType = 0;
    QString KeyFieldName;
    bool HasMainFlag = false;
    QString MainFlagFieldName;
    int SortColumnIndex = 0;
    QLineEdit *NameEdit = nullptr;
    bool FocusOnInsert = false;
    QWidget *FocusContainer = nullptr;
    // The data module's shared copy reloaded after a successful save (none when null).
    TClientDataSet *SharedDictionary = nullptr;

    // The creation step: rights, opening, the grid's sort. Call at the end of the constructor.
    void CreateForm();
    // A grid column; hidden columns (DELETED) serve the row style.
    void AddColumn(const QString &field, const QString &title, bool visible = true, bool editable = false,
                   TClientDataSet *lookup = nullptr, const QString &lookupKey = {}, const QString &lookupResult = {});
    // A labelled row of the record panel.
    void AddEditor(const QString &label, QWidget *editor);
    QVBoxLayout *ControlLayout() const { return m_controlLayout; }

    // The before-post checks of the concrete editor; the base step has run.
    // Refuse with RefuseWith.
    virtual void MasterBeforePost() {}
    virtual void MasterAfterPost() {}
    virtual void MasterAfterInsert() {}
    // Called after a successful apply.
    virtual void AfterSave() {}
    // The read-only state changed or was computed: enable the editor's own controls.
    virtual void ApplyReadOnlyState() {}

    // Runs an operator's command: errors are shown (EAbortError silently).
    void Guard(const std::function<void()> &command);
    void UpdateActionsState();
    bool CanModify() const;
    // The grid column bound to field, -1 when none.
    int ColumnOf(const QString &field) const;

    void closeEvent(QCloseEvent *e) override;
    void showEvent(QShowEvent *e) override;

    // Whether the close may go on (asks to save).
    virtual bool CloseQuery();
    // Edits not posted yet (the master's; a master-detail editor adds its details').
    virtual bool PendingEdits() const;
    virtual void PostPendingEdits();
    virtual void CancelPendingEdits();

    qint64 CurrentKey() const;
    bool LocateKey(qint64 key);

private:
    void BasePostStep();
    void BuildLayout();
    void BuildActions();
    bool m_readOnly = false;
    bool m_showDeleted = false;
    bool m_deletedAllowed = true;
    bool m_firstShow = true;
    bool m_closing = false;
    qint64 m_lastPostedKey = 0;
    // Rows of refused saves: read again with the next save that goes through.
    QVariantList m_unrefreshedKeys;
    QPointer<QWidget> m_lastInsertFocus;
    QVBoxLayout *m_controlLayout = nullptr;
    QList<int> m_pendingHidden;
};
