/*
 * A popup for choosing a leaf of a tree-shaped dataset. BindTreeChooser builds a tree model over
 * the key and parent fields, expands it and selects the current key, and NodeChanged enables OK
 * only on leaves. OK, Enter, double-click and Clear all accept through CloseTreeChooser. It writes
 * the chosen key into the editor's "tag" property and the node text into the editor, then emits
 * Chosen.
 */
#include "ETreeListPopupUnit.h"

#include "Localization.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

// Qt::Popup makes this a top-level popup window that closes when the user clicks outside it.
TETreeListPopupForm::TETreeListPopupForm(QWidget *parent) : QWidget(parent, Qt::Popup)
{
    setObjectName(QStringLiteral("ETreeListPopupForm"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    TreeListP = new QWidget(this);
    auto *panel = new QVBoxLayout(TreeListP);
    panel->setContentsMargins(2, 2, 2, 2);
    ListDBTL = new QTreeView(TreeListP);
    ListDBTL->setObjectName(QStringLiteral("ListDBTL"));
    ListDBTL->setHeaderHidden(true);
    ListDBTL->setEditTriggers(QAbstractItemView::NoEditTriggers);
    panel->addWidget(ListDBTL, 1);
    auto *buttons = new QHBoxLayout;
    OkBtn = new QPushButton(TranslateText("OK"), TreeListP);
    CancelBtn = new QPushButton(TranslateText("Cancel "), TreeListP);
    ClearBtn = new QPushButton(TranslateText("Clear"), TreeListP);
    buttons->addWidget(ClearBtn);
    buttons->addStretch(1);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    panel->addLayout(buttons);
    root->addWidget(TreeListP);
    OkBtn->setEnabled(false);
    connect(OkBtn, &QPushButton::clicked, this, [this] { CloseTreeChooser(true); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CloseTreeChooser(false); });
    // Clearing accepts with no current node, so the editor gets key 0 and empty text.
    connect(ClearBtn, &QPushButton::clicked, this, [this] {
        ListDBTL->setCurrentIndex(QModelIndex());
        CloseTreeChooser(true);
    });
    connect(ListDBTL, &QTreeView::doubleClicked, this, [this] {
        if (OkBtn->isEnabled())
            CloseTreeChooser(true);
    });
    resize(320, 300);
}

// The previous model is deleted on each bind. setModel gives the view a new selection model, so
// the currentChanged connection is made again each time.
void TETreeListPopupForm::BindTreeChooser(TClientDataSet *dataSet, qint64 currentKey, const QString &displayField,
                                          const QString &parentField, const QString &keyField)
{
    delete m_model;
    m_model = new TDataSetTreeModel(dataSet, keyField, parentField, displayField, this);
    ListDBTL->setModel(m_model);
    connect(ListDBTL->selectionModel(), &QItemSelectionModel::currentChanged, this, &TETreeListPopupForm::NodeChanged);
    ListDBTL->expandAll();
    m_keyField = keyField;
    m_displayField = displayField;
    ListDBTL->setCurrentIndex(m_model->IndexOfKey(currentKey));
    NodeChanged();
}

// A leaf is a node with no child rows in the model.
void TETreeListPopupForm::NodeChanged()
{
    // Only leaves can be chosen.
    const QModelIndex cur = ListDBTL->currentIndex();
    OkBtn->setEnabled(cur.isValid() && m_model && m_model->rowCount(cur) == 0);
}

void TETreeListPopupForm::SetClearAllowed(bool allowed)
{
    ClearBtn->setVisible(allowed);
}

// The popup hides on every path. Cancelling writes nothing, and so does having no editor, whether
// it was never set or was destroyed. With no current node the key is 0.
void TETreeListPopupForm::CloseTreeChooser(bool accept)
{
    hide();
    if (!accept || !m_editor)
        return;
    const QModelIndex cur = ListDBTL->currentIndex();
    const qint64 key = cur.isValid() && m_model ? m_model->KeyOf(cur).toLongLong() : 0;
    m_editor->setProperty("tag", key);
    m_editor->setText(cur.isValid() ? cur.data().toString() : QString());
    emit Chosen(key);
}

// The popup's top-left corner is placed at the editor's bottom-left corner in screen coordinates.
void TETreeListPopupForm::Popup()
{
    if (m_editor)
        move(m_editor->mapToGlobal(QPoint(0, m_editor->height())));
    show();
    ListDBTL->setFocus();
}

// Enter accepts only while OK is enabled; keys other than Escape go to QWidget.
void TETreeListPopupForm::keyPressEvent(QKeyEvent *e)
{
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && OkBtn->isEnabled())
        CloseTreeChooser(true);
    else if (e->key() == Qt::Key_Escape)
        CloseTreeChooser(false);
    else
        QWidget::keyPressEvent(e);
}
