/*
 * Implements a read-only name box with a button that drops down a popup tree of groups, and
 * reports the group picked in it. SetDataSet builds a tree model over the dataset's GROUP_ID,
 * PARENT_ID and NAME fields. ShowTree opens the popup on the remembered group. Choose stores the
 * current node's key and name through SetGroup and emits Chosen. One event filter watches both the
 * box and the tree for keys.
 */
#include "GroupPicker.h"

#include "ClientDataSet.h"
#include "DataSetModel.h"
#include "ParentDModule.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

TGroupPicker::TGroupPicker(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("GroupName"));
    m_edit->setReadOnly(true);
    layout->addWidget(m_edit, 1);
    m_button = new QToolButton(this);
    m_button->setObjectName(QStringLiteral("GroupTreeButton"));
    m_button->setText(QStringLiteral("..."));
    m_button->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_button);
    // Focus given to the picker goes to the box, whose Alt+Down and F4 presses are caught by the
    // filter installed next.
    setFocusProxy(m_edit);
    m_edit->installEventFilter(this);

    // As a Qt::Popup the frame closes on any click outside it, which is how a click elsewhere
    // dismisses the tree without a choice.
    m_popup = new QFrame(this, Qt::Popup);
    m_popup->setObjectName(QStringLiteral("GroupTreePopup"));
    m_popup->setFrameShape(QFrame::StyledPanel);
    auto *popupLayout = new QVBoxLayout(m_popup);
    popupLayout->setContentsMargins(1, 1, 1, 1);
    m_tree = new QTreeView(m_popup);
    m_tree->setObjectName(QStringLiteral("GroupTree"));
    m_tree->setHeaderHidden(true);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->installEventFilter(this);
    popupLayout->addWidget(m_tree);

    connect(m_button, &QToolButton::clicked, this, [this] { ShowTree(); });
    // The click has already made the node current, so Choose reads it from currentIndex.
    connect(m_tree, &QTreeView::clicked, this, [this] { Choose(); });
}

TGroupPicker::~TGroupPicker()
{
    // The view goes before the model it shows.
    delete m_popup;
    m_popup = nullptr;
    // The model was created with no parent, so Qt does not delete it and it must be deleted here.
    delete m_model;
}

void TGroupPicker::SetDataSet(TClientDataSet *groups)
{
    // Passing the same dataset again keeps the existing model.
    if (m_groups == groups)
        return;
    // The tree is detached first so it never points at the model deleted next.
    m_tree->setModel(nullptr);
    delete m_model;
    m_model = nullptr;
    m_groups = groups;
    // With a null dataset there is no model, and ShowTree then does nothing.
    if (!groups)
        return;
    m_model = new TDataSetTreeModel(groups, QStringLiteral("GROUP_ID"), QStringLiteral("PARENT_ID"),
                                    QStringLiteral("NAME"), nullptr);
    m_model->AttachView(m_tree);
    // After each reset the tree is expanded again, so reloaded groups show fully open.
    connect(m_model, &QAbstractItemModel::modelReset, m_tree, &QTreeView::expandAll);
    m_tree->expandAll();
}

void TGroupPicker::SetGroup(const QVariant &id, const QString &name)
{
    // A null identifier is remembered as -1, meaning none.
    m_id = id.isNull() ? QVariant(-1) : id;
    m_edit->setText(name);
}

QString TGroupPicker::Text() const
{
    return m_edit->text();
}

void TGroupPicker::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    m_button->setEnabled(!readOnly);
}

bool TGroupPicker::TreeShown() const
{
    return m_popup->isVisible();
}

void TGroupPicker::ShowTree()
{
    if (m_readOnly || !m_model)
        return;
    m_tree->expandAll();
    // Start on the remembered group.
    const QModelIndex current = m_model->IndexOfKey(m_id);
    if (current.isValid()) {
        m_tree->setCurrentIndex(current);
        m_tree->scrollTo(current);
    }
    // The popup is at least 250 wide, so a 180-wide box gets a 250-wide popup. If 300 pixels below
    // the box pass the screen's bottom, the popup moves up so its bottom meets the box's top. X is
    // clamped to keep it on screen, and it falls back to the left edge when the area is narrower
    // than the popup.
    const int width = std::max(this->width(), 250);
    const int height = 300;
    QPoint at = mapToGlobal(QPoint(0, this->height()));
    if (const QScreen *screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        if (at.y() + height > area.bottom())
            at.setY(mapToGlobal(QPoint(0, 0)).y() - height);
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width)));
    }
    m_popup->setGeometry(QRect(at, QSize(width, height)));
    m_popup->show();
    m_tree->setFocus();
}

void TGroupPicker::HideTree()
{
    m_popup->hide();
}

void TGroupPicker::Choose()
{
    const QModelIndex current = m_tree->currentIndex();
    // Hiding comes first, so the tree closes even when no choice is made.
    HideTree();
    if (m_readOnly || !current.isValid() || !m_model)
        return;
    const QVariant id = m_model->KeyOf(current);
    const QString name = m_model->data(current).toString();
    SetGroup(id, name);
    emit Chosen(id, name);
}

bool TGroupPicker::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (watched == m_tree) {
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            Choose();
            return true;
        case Qt::Key_Escape:
            HideTree();
            return true;
        default:
            break;
        }
    } else if (watched == m_edit) {
        // Alt+Down or F4 drops the tree down, as a combo box does.
        if ((key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier)) || key->key() == Qt::Key_F4) {
            ShowTree();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OpenGroupsList(TClientDataSet &groups, int groupType)
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm)
        return;
    groups.SetProviderName(QStringLiteral("GroupsListDSP"));
    groups.SetReadOnly(true);
    groups.SetRemoteServer(&dm->Broker());
    groups.FetchParams();
    groups.ParamByName(QStringLiteral("GroupType")).Value = groupType;
    groups.Open();
    // Rows are filtered only when a DELETED field exists; otherwise all rows stay.
    if (groups.FindField(QStringLiteral("DELETED"))) {
        groups.SetFilter(QStringLiteral("DELETED = 0"));
        groups.SetFiltered(true);
    }
}
