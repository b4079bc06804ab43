/*
 * Turns a combo box into a multi-select list. Items live in an owned QStandardItemModel with a tag
 * role and a short-description role, and the closed box paints the checked short descriptions
 * instead of a current item. An event filter on the view's viewport catches clicks in the popup,
 * toggles the item and sets a flag so that the next hidePopup returns without closing. Every item
 * change in the model repaints the box and emits CheckedChanged.
 */
#include "CheckCombo.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QStylePainter>

namespace {
// Custom roles past Qt::UserRole hold the item's tag and the text shown in the closed box.
constexpr int kTagRole = Qt::UserRole + 1;
constexpr int kShortRole = Qt::UserRole + 2;
} // namespace

TCheckComboBox::TCheckComboBox(QWidget *parent)
    : QComboBox(parent), m_model(new QStandardItemModel(this))
{
    setModel(m_model);
    view()->viewport()->installEventFilter(this);
    // itemChanged fires on any data change of an item, so renaming or enabling an item also emits
    // CheckedChanged.
    connect(m_model, &QStandardItemModel::itemChanged, this, [this](QStandardItem *) {
        update();
        emit CheckedChanged();
    });
}

int TCheckComboBox::ItemCount() const
{
    return m_model->rowCount();
}

int TCheckComboBox::IndexOfTag(qint64 tag) const
{
    for (int i = 0; i < m_model->rowCount(); ++i)
        if (m_model->item(i)->data(kTagRole).toLongLong() == tag)
            return i;
    return -1;
}

int TCheckComboBox::AddItem(qint64 tag, const QString &description, const QString &shortDescription)
{
    auto *item = new QStandardItem(description);
    item->setData(tag, kTagRole);
    item->setData(shortDescription.isEmpty() ? description : shortDescription, kShortRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setData(Qt::Unchecked, Qt::CheckStateRole);
    m_model->appendRow(item);
    return m_model->rowCount() - 1;
}

void TCheckComboBox::DeleteItem(int index)
{
    if (index >= 0 && index < m_model->rowCount()) {
        const bool wasChecked = Checked(index);
        // Removing a row raises no itemChanged, so the signal is sent here, and only when the
        // removed item was checked.
        m_model->removeRow(index);
        update();
        if (wasChecked)
            emit CheckedChanged();
    }
}

qint64 TCheckComboBox::ItemTag(int index) const
{
    const QStandardItem *item = m_model->item(index);
    // An index out of range gives 0, the same result as an item tagged 0.
    return item ? item->data(kTagRole).toLongLong() : 0;
}

QString TCheckComboBox::ItemDescription(int index) const
{
    const QStandardItem *item = m_model->item(index);
    return item ? item->text() : QString();
}

QString TCheckComboBox::ItemShortDescription(int index) const
{
    const QStandardItem *item = m_model->item(index);
    return item ? item->data(kShortRole).toString() : QString();
}

void TCheckComboBox::SetItemDescription(int index, const QString &description, const QString &shortDescription)
{
    if (QStandardItem *item = m_model->item(index)) {
        item->setText(description);
        item->setData(shortDescription, kShortRole);
    }
}

bool TCheckComboBox::ItemEnabled(int index) const
{
    const QStandardItem *item = m_model->item(index);
    return item && item->isEnabled();
}

void TCheckComboBox::SetItemEnabled(int index, bool enabled)
{
    if (QStandardItem *item = m_model->item(index))
        item->setEnabled(enabled);
}

bool TCheckComboBox::Checked(int index) const
{
    const QStandardItem *item = m_model->item(index);
    return item && item->checkState() == Qt::Checked;
}

void TCheckComboBox::SetChecked(int index, bool checked)
{
    if (QStandardItem *item = m_model->item(index))
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

QList<qint64> TCheckComboBox::CheckedTags() const
{
    QList<qint64> tags;
    for (int i = 0; i < m_model->rowCount(); ++i)
        if (Checked(i))
            tags << ItemTag(i);
    return tags;
}

void TCheckComboBox::SetCheckedTags(const QList<qint64> &tags)
{
    for (int i = 0; i < m_model->rowCount(); ++i)
        SetChecked(i, tags.contains(ItemTag(i)));
}

QString TCheckComboBox::CheckedText() const
{
    QStringList parts;
    for (int i = 0; i < m_model->rowCount(); ++i)
        if (Checked(i))
            parts << ItemShortDescription(i);
    return parts.join(QStringLiteral(", "));
}

void TCheckComboBox::SetEmptyText(const QString &text)
{
    m_emptyText = text;
    update();
}

void TCheckComboBox::hidePopup()
{
    // A click on an item toggles it and keeps the list open.
    if (m_keepOpen) {
        m_keepOpen = false;
        return;
    }
    QComboBox::hidePopup();
}

bool TCheckComboBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view()->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto *me = static_cast<QMouseEvent *>(event);
        const QModelIndex index = view()->indexAt(me->position().toPoint());
        if (QStandardItem *item = m_model->itemFromIndex(index); item && item->isEnabled()) {
            // Toggling here and returning true swallows the release, and the flag makes the next
            // hidePopup call return without closing. Releases on disabled items or on empty space
            // fall through to the combo box.
            item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            m_keepOpen = true;
            return true;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

void TCheckComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    // The checked short descriptions replace the current item's text, and the empty text is used
    // when none is checked. The icon is cleared so that no item's icon shows.
    opt.currentText = CheckedText();
    if (opt.currentText.isEmpty())
        opt.currentText = m_emptyText;
    opt.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}
