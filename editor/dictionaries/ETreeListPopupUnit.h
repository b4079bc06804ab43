#pragma once
// A drop-down tree chooser: a drop-down editor opens it to pick a leaf of a
// tree table (key and parent key). Accepting puts the node's key into the
// editor's "tag" property and its text into the editor.

#include "DataSetModel.h"

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTreeView;

class TETreeListPopupForm : public QWidget
{
    Q_OBJECT
public:
    explicit TETreeListPopupForm(QWidget *parent = nullptr);
    QWidget *TreeListP = nullptr;
    QTreeView *ListDBTL = nullptr;
    QPushButton *OkBtn = nullptr, *CancelBtn = nullptr, *ClearBtn = nullptr;

    // The editor that opened the chooser (set on its popup initialisation).
    void SetEditor(QLineEdit *editor) { m_editor = editor; }
    void BindTreeChooser(TClientDataSet *dataSet, qint64 currentKey, const QString &displayField,
                         const QString &parentField, const QString &keyField);
    void SetClearAllowed(bool allowed);
    void CloseTreeChooser(bool accept);
    // Opens below the editor.
    void Popup();

signals:
    void Chosen(qint64 key);

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void NodeChanged();
    TDataSetTreeModel *m_model = nullptr;
    QPointer<QLineEdit> m_editor;
    QString m_keyField, m_displayField;
};
