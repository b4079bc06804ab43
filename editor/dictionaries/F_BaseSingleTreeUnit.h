#pragma once
// The single-table editor showing its table as a tree by key and PARENT_ID:
// a new row becomes a child of the current one; a node dragged onto another
// moves below it, never below itself or its own descendants.

#include "F_BaseSingleExUnit.h"

class QTreeView;

class TFBaseSingleTreeForm : public TFBaseSingleExForm
{
    Q_OBJECT
public:
    explicit TFBaseSingleTreeForm(QWidget *parent = nullptr);
    ~TFBaseSingleTreeForm() override;

    QTreeView *MasterTreeList = nullptr;
    TDataSetTreeModel *TreeModel = nullptr;

    // Moves the node to a new parent (0: to the top); false, with a message,
    // when the parent is the node itself or below it.
    bool MoveNode(qint64 key, qint64 newParent);

protected:
    // Call instead of CreateForm once KeyFieldName is set.
    void CreateTreeForm();
    void MasterAfterInsert() override;
    void RecordStateChanged(bool hasRecord, bool isDeleted) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    qint64 m_parentForInsert = 0;
    qint64 m_dragKey = 0;
    QPoint m_dragStart;
};
