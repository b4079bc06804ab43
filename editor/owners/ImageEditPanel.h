#pragma once
// The crop editor of the photo dialog: the picture rescaled to the control,
// dimmed except under a frame the operator moves and resizes by its corners.

#include <QImage>
#include <QWidget>

class CImageEditPanel : public QWidget
{
    Q_OBJECT

public:
    explicit CImageEditPanel(QWidget *parent = nullptr);

    // Keeps the full-size picture and builds the displayed and dimmed ones at the control's size.
    void SetPicture(const QImage &picture);
    // Sizes the control from the picture's proportion, sets it and a centred 150 x 200 frame.
    void LoadPicture(const QImage &picture);
    // Both greater than 0, else nothing happens; turns UseCoefficient on.
    void SetOutputSize(int width, int height);
    // The picture under the frame rescaled to the output size.
    QImage Output() const;

    bool UseCoefficient = false;
    QRect Frame() const { return m_frame; }
    void SetFrame(const QRect &frame);
    const QImage &FullPicture() const { return m_full; }
    const QImage &DisplayedPicture() const { return m_display; }

signals:
    void OnImageChange();
    void OnImageDblClick();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    enum TCorner { cNone = 0, cTopLeft = 1, cBottomLeft = 2, cTopRight = 3, cBottomRight = 4 };
    TCorner CornerAt(const QPoint &p) const;
    QRect Proportioned(const QRect &r) const;

    QImage m_full, m_display, m_background;
    QRect m_frame{0, 0, 240, 320};
    QSize m_output;
    double m_proportion = 0;
    bool m_dragging = false;
    TCorner m_corner = cNone;
    QPoint m_last, m_grab, m_moving, m_fixed;
};
