/*
 * Crop editor widget: it keeps the picture at full size in RGB888, a copy resampled to the
 * widget's size, and a dimmed copy of that second image. It paints the dim copy everywhere except
 * inside a frame rectangle, where the undimmed copy shows, outlined with red corner squares. A
 * left press inside the frame drags the whole frame, or drags one corner while the opposite corner
 * stays put. Each move keeps the frame inside the widget and, once SetOutputSize has run, at the
 * output's proportion, then emits OnImageChange. Output maps the frame back onto the larger
 * picture and resamples that piece to the output size.
 */
#include "ImageEditPanel.h"
#include "PhotoImage.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {
// Also the side of the square hit zone at each corner that CornerAt tests, so what is drawn and
// what can be grabbed agree.
constexpr int kCorner = 8;  // the corner squares
// The least distance the dragged corner keeps from the fixed one on each axis.
constexpr int kMinSide = 20;
} // namespace

CImageEditPanel::CImageEditPanel(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setCursor(Qt::SizeAllCursor);
}

void CImageEditPanel::SetPicture(const QImage &picture)
{
    m_full = picture.convertToFormat(QImage::Format_RGB888);
    // At least 1 x 1, so the target is never a null image while the widget has no size yet.
    m_display = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB888);
    // On a failed resample the displayed picture is white, and the dim background is built from
    // that.
    if (!ResampleBitmap(m_full, m_display, Lanczos3Filter, 3.0))
        m_display.fill(Qt::white);
    m_background = DimBitmap(m_display);
    update();
}

void CImageEditPanel::LoadPicture(const QImage &picture)
{
    QImage p = picture;
    // An empty picture is replaced by a white 800 x 600 one, which also keeps the height below
    // from being 0.
    if (p.width() == 0 || p.height() == 0) {
        p = QImage(800, 600, QImage::Format_RGB888);
        p.fill(Qt::white);
    }
    // Fits the control into 800 x 600 at the picture's proportion: 600 x 900 gives 0.667 and a 400
    // x 600 control, while 1600 x 800 gives 2 and 800 x 400.
    const double proportion = double(p.width()) / p.height();
    if (proportion <= 4.0 / 3.0)
        setFixedSize(int(std::lround(600 * proportion)), 600);
    else
        setFixedSize(800, int(std::lround(800 / proportion)));
    // SetPicture comes after setFixedSize because it resamples to the widget's size, and
    // SetOutputSize comes after both because it centres the frame in that size.
    SetPicture(p);
    SetOutputSize(kPhotoWidth, kPhotoHeight);
}

void CImageEditPanel::SetOutputSize(int w, int h)
{
    // Non-positive sizes are ignored, which keeps m_proportion above 0 for the division in
    // Proportioned.
    if (w <= 0 || h <= 0)
        return;
    m_output = QSize(w, h);
    m_proportion = double(w) / h;
    UseCoefficient = true;
    // Half the control, shrunk to the output proportion and centred: for a 400 x 600 control and a
    // 3:4 output, 200 x 300 becomes 200 x 267 at (100, 166).
    const QRect r = Proportioned(QRect(0, 0, width() / 2, height() / 2));
    SetFrame(QRect((width() - r.width()) / 2, (height() - r.height()) / 2, r.width(), r.height()));
}

QRect CImageEditPanel::Proportioned(const QRect &r) const
{
    if (!UseCoefficient || r.height() == 0)
        return r;
    QRect out = r;
    // Only the side that is too long is shortened, so the result never exceeds r and keeps its
    // top-left corner.
    if (m_proportion <= double(r.width()) / r.height())
        out.setWidth(int(std::lround(m_proportion * r.height())));
    else
        out.setHeight(int(std::lround(r.width() / m_proportion)));
    return out;
}

void CImageEditPanel::SetFrame(const QRect &frame)
{
    m_frame = frame;
    update();
}

QImage CImageEditPanel::Output() const
{
    if (m_display.isNull() || !m_output.isValid())
        return {};
    // The scale from displayed to full picture is taken along the frame's longer side. A 1600 x
    // 1200 picture shown at 800 x 600 gives 2, so the piece is cut from the full picture at twice
    // the frame's coordinates, clipped to the picture.
    const double f = m_frame.width() > m_frame.height() ? double(m_full.width()) / m_display.width()
                                                         : double(m_full.height()) / m_display.height();
    QImage cut;
    if (f > 1) {
        const QRect scaled(int(std::lround(m_frame.x() * f)), int(std::lround(m_frame.y() * f)),
                           int(std::lround(m_frame.width() * f)), int(std::lround(m_frame.height() * f)));
        cut = m_full.copy(scaled.intersected(m_full.rect()));
    } else {
        // When the full picture is not larger than the display, the piece comes from the displayed
        // copy instead.
        cut = m_display.copy(m_frame.intersected(m_display.rect()));
    }
    QImage out(m_output, QImage::Format_RGB888);
    if (!ResampleBitmap(cut, out, Lanczos3Filter, 3.0))
        return {};
    return out;
}

CImageEditPanel::TCorner CImageEditPanel::CornerAt(const QPoint &p) const
{
    // Each zone reaches kCorner pixels in from a corner of the frame; in a frame 100 wide, x
    // offsets 0 to 7 are left and 92 to 99 are right. When the frame is narrower than two zones,
    // left wins.
    if (!m_frame.contains(p))
        return cNone;
    const int x = p.x() - m_frame.x(), y = p.y() - m_frame.y();
    const bool left = x < kCorner, right = x >= m_frame.width() - kCorner;
    const bool top = y < kCorner, bottom = y >= m_frame.height() - kCorner;
    if (left && top)
        return cTopLeft;
    if (left && bottom)
        return cBottomLeft;
    if (right && top)
        return cTopRight;
    if (right && bottom)
        return cBottomRight;
    return cNone;
}

void CImageEditPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (m_background.isNull())
        return;
    p.drawImage(0, 0, m_background);
    // The dim background covers the control, then the same rectangle of the undimmed picture is
    // drawn over it, so only the framed part looks bright.
    p.drawImage(m_frame.topLeft(), m_display, m_frame);
    p.setPen(Qt::red);
    // Shrunk by one so the one-pixel outline stays on the frame's own last row and column.
    p.drawRect(m_frame.adjusted(0, 0, -1, -1));
    const QList<QPoint> corners = {m_frame.topLeft(), QPoint(m_frame.right() - kCorner + 1, m_frame.top()),
                                   QPoint(m_frame.left(), m_frame.bottom() - kCorner + 1),
                                   QPoint(m_frame.right() - kCorner + 1, m_frame.bottom() - kCorner + 1)};
    for (const QPoint &c : corners)
        p.fillRect(QRect(c, QSize(kCorner, kCorner)), Qt::red);
}

void CImageEditPanel::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (event->button() != Qt::LeftButton || !m_frame.contains(pos))
        return;
    m_dragging = true;
    m_corner = CornerAt(pos);
    m_last = pos;
    switch (m_corner) {
    case cNone:
        m_grab = pos - m_frame.topLeft();
        return;
    case cTopLeft:
        // Both points are exclusive corners (right() + 1, bottom() + 1), so their distance equals
        // the frame's width and height exactly.
        m_moving = m_frame.topLeft(), m_fixed = m_frame.bottomRight() + QPoint(1, 1);
        break;
    case cBottomLeft:
        m_moving = QPoint(m_frame.left(), m_frame.bottom() + 1), m_fixed = QPoint(m_frame.right() + 1, m_frame.top());
        break;
    case cTopRight:
        m_moving = QPoint(m_frame.right() + 1, m_frame.top()), m_fixed = QPoint(m_frame.left(), m_frame.bottom() + 1);
        break;
    case cBottomRight:
        m_moving = m_frame.bottomRight() + QPoint(1, 1), m_fixed = m_frame.topLeft();
        break;
    }
}

void CImageEditPanel::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (!m_dragging) {
        const TCorner c = CornerAt(pos);
        // Without a drag, moves only set the cursor: diagonal arrows over corners, the move cursor
        // elsewhere.
        setCursor(c == cTopLeft || c == cBottomRight   ? Qt::SizeFDiagCursor
                  : c == cTopRight || c == cBottomLeft ? Qt::SizeBDiagCursor
                                                       : Qt::SizeAllCursor);
        return;
    }
    const QPoint delta = pos - m_last;
    m_last = pos;
    if (m_corner == cNone) {
        const QPoint at = pos - m_grab;
        // The frame keeps its size and is clamped into the control; max(0, ...) keeps the range
        // valid when the frame is larger than the control.
        SetFrame(QRect(std::clamp(at.x(), 0, std::max(0, width() - m_frame.width())),
                       std::clamp(at.y(), 0, std::max(0, height() - m_frame.height())), m_frame.width(),
                       m_frame.height()));
        emit OnImageChange();
        return;
    }
    // The grabbed corner follows the pointer, at least kMinSide from the fixed one and inside the control.
    m_moving += delta;
    const bool leftSide = m_corner == cTopLeft || m_corner == cBottomLeft;
    const bool topSide = m_corner == cTopLeft || m_corner == cTopRight;
    // With the fixed corner at x 300, a left-side corner can go no further right than 280, and a
    // right-side one no further left than 320.
    int mx = leftSide ? std::min(m_moving.x(), m_fixed.x() - kMinSide) : std::max(m_moving.x(), m_fixed.x() + kMinSide);
    int my = topSide ? std::min(m_moving.y(), m_fixed.y() - kMinSide) : std::max(m_moving.y(), m_fixed.y() + kMinSide);
    mx = std::clamp(mx, 0, width());
    my = std::clamp(my, 0, height());
    m_moving = QPoint(mx, my);
    // The size is at least kMinSide and Proportioned can only shrink it; the frame is laid out
    // from the fixed corner. With the fixed corner at (300, 400), the top-left corner dragged to
    // (100, 100) and a 3:4 output, 200 x 300 becomes 200 x 267 at (100, 133).
    const QRect sized = Proportioned(QRect(0, 0, std::max(kMinSide, std::abs(mx - m_fixed.x())),
                                           std::max(kMinSide, std::abs(my - m_fixed.y()))));
    const int w = sized.width(), h = sized.height();
    SetFrame(QRect(leftSide ? m_fixed.x() - w : m_fixed.x(), topSide ? m_fixed.y() - h : m_fixed.y(), w, h));
    emit OnImageChange();
}

void CImageEditPanel::mouseReleaseEvent(QMouseEvent *) { m_dragging = false; }

void CImageEditPanel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (m_frame.contains(event->position().toPoint()))
        emit OnImageDblClick();
}
