#pragma once
// The start-up splash and the progress window of long operations: a
// borderless window above the others, centred on the screen, with a splash
// page, a progress page and an empty page.

#include <QWidget>

class QLabel;
class QProgressBar;
class QStackedWidget;
class QTimer;

class TMessageWindow : public QWidget
{
    Q_OBJECT

public:
    enum TPage { pgSplash = 0, pgProgress = 1, pgEmpty = 2 };

    explicit TMessageWindow(QWidget *parent = nullptr);

    // Only from the empty page.
    void ShowSplash();
    // Only from the splash page.
    void HideSplash();
    // Only from the empty page: position 0; text shown in the bar when not
    // empty; marquee when the length is unknown. The queue is pumped every
    // 250 ms while the page is up.
    void ShowProgress(int maximum, const QString &text = QString(), bool marquee = false);
    // Only from the progress page.
    void HideProgress();

    TPage Page() const;
    QProgressBar *ProgressBar() const { return m_bar; }

private:
    void Turn(TPage page, const QSize &size);

    QStackedWidget *m_pages;
    QLabel *m_splash;
    QProgressBar *m_bar;
    QTimer *m_pump;
};
