/*
 * Shows one borderless, always-on-top window that holds the start-up splash, a progress bar or
 * nothing. A stacked widget switches between them, and its page indices are the TPage values. Each
 * Show/Hide call acts only from its expected page and goes through Turn. Turn sizes and centres
 * the window, waits for it to be exposed and flushes the event queue, so it is painted before a
 * blocking call follows. While the progress page is up, a 250 ms timer processes events.
 */
#include "MessageWindow.h"

#include "Localization.h"
#include "ParentDModule.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QPixmap SplashPicture()
{
    // Paints the 460×260 splash: a vertical gradient, the translated title raised 40 pixels above
    // the centre and the version in the lower right corner.
    QPixmap pm(460, 260);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, pm.height());
    g.setColorAt(0, QColor(0x1d, 0x2b, 0x53));
    g.setColorAt(1, QColor(0x7e, 0x25, 0x53));
    p.fillRect(pm.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPointSize(22);
    f.setBold(true);
    p.setFont(f);
    p.drawText(pm.rect().adjusted(0, 0, 0, -40), Qt::AlignCenter, TranslateText("Редактор карт"));
    f.setPointSize(10);
    f.setBold(false);
    p.setFont(f);
    p.drawText(pm.rect().adjusted(0, 0, -16, -12), Qt::AlignRight | Qt::AlignBottom,
               QStringLiteral("ver. ") + TParentDM::GetVersionText());
    return pm;
}

} // namespace

TMessageWindow::TMessageWindow(QWidget *parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
{
    setObjectName(QStringLiteral("MessageWindow"));
    m_pages = new QStackedWidget(this);
    // The pages are added in the enum's order, so pgSplash, pgProgress and pgEmpty are their stack
    // indices; the window starts on the empty page, hidden.
    m_splash = new QLabel;
    m_splash->setPixmap(SplashPicture());
    auto *progressPage = new QWidget;
    auto *pl = new QVBoxLayout(progressPage);
    m_bar = new QProgressBar;
    m_bar->setMinimumWidth(360);
    pl->addWidget(m_bar);
    m_pages->addWidget(m_splash);
    m_pages->addWidget(progressPage);
    m_pages->addWidget(new QWidget);
    m_pages->setCurrentIndex(pgEmpty);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);
    // Started by ShowProgress and stopped by HideProgress; each tick processes pending events.
    m_pump = new QTimer(this);
    m_pump->setInterval(250);
    connect(m_pump, &QTimer::timeout, this, [] { QCoreApplication::processEvents(); });
}

TMessageWindow::TPage TMessageWindow::Page() const
{
    return TPage(m_pages->currentIndex());
}

void TMessageWindow::Turn(TPage page, const QSize &size)
{
    m_pages->setCurrentIndex(page);
    // The empty page hides the window; any other page resizes it, centres it on the primary screen
    // and brings it to the front.
    if (page == pgEmpty) {
        hide();
    } else {
        resize(size);
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            move(screen->geometry().center() - rect().center());
        show();
        raise();
        // A window just mapped is painted only once the window system exposes
        // it; the wait for the server that often follows would leave it black.
        QElapsedTimer waited;
        waited.start();
        // Polls in 20 ms slices for at most one second; without a native window handle there is
        // nothing to wait for.
        while (windowHandle() && !windowHandle()->isExposed() && waited.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        repaint();
    }
    // Also after hiding, so the hidden window leaves the screen before the caller goes on.
    QCoreApplication::processEvents();
}

void TMessageWindow::ShowSplash()
{
    if (Page() == pgEmpty)
        Turn(pgSplash, m_splash->pixmap().size());
}

void TMessageWindow::HideSplash()
{
    if (Page() == pgSplash)
        Turn(pgEmpty, size());
}

void TMessageWindow::ShowProgress(int maximum, const QString &text, bool marquee)
{
    if (Page() != pgEmpty)
        return;
    // A range of 0..0 is QProgressBar's busy indicator, so the maximum is ignored in marquee mode.
    m_bar->setRange(0, marquee ? 0 : maximum);
    m_bar->setValue(0);
    m_bar->setTextVisible(!text.isEmpty());
    m_bar->setFormat(text);
    m_pump->start();
    // The progress page is sized to its own hint: a bar at least 360 pixels wide.
    Turn(pgProgress, m_pages->widget(pgProgress)->sizeHint());
}

void TMessageWindow::HideProgress()
{
    if (Page() != pgProgress)
        return;
    m_pump->stop();
    // The size passed does not matter: the empty page only hides the window.
    Turn(pgEmpty, size());
}
