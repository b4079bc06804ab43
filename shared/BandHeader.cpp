/*
 * Paints titled bands above a table view's header, each drawn as one header section over the
 * visible columns it spans. Header and scroll-bar signals trigger repaints, and paintEvent draws
 * each non-empty BandRect. Both place bands by mapping the grid viewport's left edge through the
 * shared window.
 */
#include "BandHeader.h"

#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QTableView>

#include <algorithm>
#include <climits>

TBandHeader::TBandHeader(QTableView *grid, QList<TBand> bands, QWidget *parent)
    : QWidget(parent), m_grid(grid), m_bands(std::move(bands))
{
    // Ignored width lets layouts shrink or stretch it freely, while the height stays the
    // font-based hint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QHeaderView *h = grid->horizontalHeader();
    connect(h, &QHeaderView::sectionResized, this, [this] { update(); });
    connect(h, &QHeaderView::sectionMoved, this, [this] { update(); });
    connect(h, &QHeaderView::geometriesChanged, this, [this] { update(); });
    connect(grid->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { update(); });
}

QSize TBandHeader::sizeHint() const
{
    return {0, fontMetrics().height() + 8};
}

QRect TBandHeader::BandRect(int band) const
{
    const TBand &b = m_bands.at(band);
    QHeaderView *h = m_grid->horizontalHeader();
    // These sentinels mean that a band whose columns are all hidden, or lie past the header's
    // count, keeps left above right and yields an empty rect.
    int left = INT_MAX, right = INT_MIN;
    for (int c = b.FirstColumn; c <= b.LastColumn && c < h->count(); ++c) {
        if (h->isSectionHidden(c))
            continue;
        const int x = h->sectionViewportPosition(c);
        left = std::min(left, x);
        right = std::max(right, x + h->sectionSize(c));
    }
    if (left > right)
        return {};
    const int origin = m_grid->viewport()->mapTo(window(), QPoint(0, 0)).x() - mapTo(window(), QPoint(0, 0)).x();
    return QRect(origin + left, 0, right - left, height());
}

void TBandHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int origin = m_grid->viewport()->mapTo(window(), QPoint(0, 0)).x() - mapTo(window(), QPoint(0, 0)).x();
    // Clipping to the viewport's span stops bands that are scrolled partly out of view from
    // painting over the area to the left of it.
    p.setClipRect(QRect(origin, 0, m_grid->viewport()->width(), height()));
    for (int i = 0; i < m_bands.size(); ++i) {
        const QRect r = BandRect(i);
        if (r.isEmpty())
            continue;
        QStyleOptionHeader opt;
        opt.initFrom(this);
        opt.rect = r;
        opt.text = m_bands.at(i).Title;
        opt.textAlignment = Qt::AlignCenter;
        opt.position = QStyleOptionHeader::Middle;
        style()->drawControl(QStyle::CE_Header, &opt, &p, this);
    }
}
