#pragma once
// Bands above a grid's header: each spans the visible sections of its
// columns and follows their widths and the horizontal scroll. It asks for no
// width of its own, so it never widens the window.

#include <QList>
#include <QString>
#include <QWidget>

class QTableView;

class TBandHeader : public QWidget
{
public:
    struct TBand
    {
        QString Title;
        int FirstColumn, LastColumn;
    };

    TBandHeader(QTableView *grid, QList<TBand> bands, QWidget *parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The band's span in this widget's coordinates (empty when none of its columns shows).
    QRect BandRect(int band) const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QTableView *m_grid;
    QList<TBand> m_bands;
};
