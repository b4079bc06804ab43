#pragma once
// A box showing one group's name, whose button drops down the group tree.
// Choosing a node (click, Enter) closes the tree with that group; Escape or a
// click elsewhere closes it without a choice.

#include <QVariant>
#include <QWidget>

class QFrame;
class QLineEdit;
class QToolButton;
class QTreeView;
class TClientDataSet;
class TDataSetTreeModel;

class TGroupPicker : public QWidget
{
    Q_OBJECT
public:
    explicit TGroupPicker(QWidget *parent = nullptr);
    ~TGroupPicker() override;

    // The tree is built over this dataset (GROUP_ID, PARENT_ID, NAME); moving
    // in the tree moves its cursor.
    void SetDataSet(TClientDataSet *groups);
    TClientDataSet *DataSet() const { return m_groups; }

    // What the box shows and the identifier it remembers (-1: none).
    void SetGroup(const QVariant &id, const QString &name);
    QVariant GroupID() const { return m_id; }
    QString Text() const;

    void SetReadOnly(bool readOnly);
    bool ReadOnly() const { return m_readOnly; }

    void ShowTree();
    void HideTree();
    bool TreeShown() const;
    QTreeView *Tree() const { return m_tree; }
    QToolButton *Button() const { return m_button; }

signals:
    // The tree closed with a choice (only when not read-only).
    void Chosen(const QVariant &id, const QString &name);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Choose();

    TClientDataSet *m_groups = nullptr;
    QLineEdit *m_edit = nullptr;
    QToolButton *m_button = nullptr;
    QFrame *m_popup = nullptr;
    QTreeView *m_tree = nullptr;
    TDataSetTreeModel *m_model = nullptr;
    QVariant m_id = -1;
    bool m_readOnly = false;
};

// Opens the groups of the type (1 cards, 2 owners) from GroupsListDSP on the
// data module's connection, without those marked deleted; nothing without a
// data module.
void OpenGroupsList(TClientDataSet &groups, int groupType);
