/*
 * Builds and shows modal message boxes from numeric button-set, icon and default-button codes, and
 * returns the result code of the button chosen. ShowMessageBox either answers from a process-wide
 * test seam, which records each box and takes answers from a queue, or builds a real box with
 * BuildMessageBox, runs it and reads the result code stored on the clicked button. The title comes
 * from one shared global that falls back to the application's display name. Window placement is
 * saved to and restored from an XML configuration file, under a section element and an element
 * named after the window.
 */
#include "SharedDialogs.h"

#include "Localization.h"
#include "XmlConfig.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QQueue>
#include <QWidget>

#include <algorithm>

namespace {

QString g_title;

// While enabled is set, no box is shown: queued answers are used first in, first out, and each box
// asked for is recorded in shown until TakeShown.
struct TSeamState
{
    bool enabled = false;
    QQueue<int> answers;
    QList<MessageBoxSeam::TShownBox> shown;
};
// A function-local static, so the state is created on first use.
TSeamState &Seam()
{
    static TSeamState s;
    return s;
}

struct TButtonDef
{
    QMessageBox::StandardButton button;
    int code;
};

// Buttons in display order, since DefaultIndex indexes into this list; an unknown set code gives a
// lone OK.
QList<TButtonDef> ButtonsOf(int set)
{
    switch (set) {
    case mbAbortRetryIgnore:
        return {{QMessageBox::Abort, mrAbort}, {QMessageBox::Retry, mrRetry}, {QMessageBox::Ignore, mrIgnore}};
    case mbOKCancel:
        return {{QMessageBox::Ok, mrOK}, {QMessageBox::Cancel, mrCancel}};
    case mbRetryCancel:
        return {{QMessageBox::Retry, mrRetry}, {QMessageBox::Cancel, mrCancel}};
    case mbYesNo:
        return {{QMessageBox::Yes, mrYes}, {QMessageBox::No, mrNo}};
    case mbYesNoCancel:
        return {{QMessageBox::Yes, mrYes}, {QMessageBox::No, mrNo}, {QMessageBox::Cancel, mrCancel}};
    default:
        return {{QMessageBox::Ok, mrOK}};
    }
}

// Codes 0 to 7 map to four icons; any other code shows none.
QMessageBox::Icon IconOf(int icon)
{
    if (icon == 0 || icon == 1)
        return QMessageBox::Warning;
    if (icon == 2 || icon == 3)
        return QMessageBox::Information;
    if (icon == 4)
        return QMessageBox::Question;
    if (icon >= 5 && icon <= 7)
        return QMessageBox::Critical;
    return QMessageBox::NoIcon;
}

// Codes 2 to 4 pick the second to fourth button; anything else, or an index past the set, picks
// the first. For example, code 3 in a Yes/No box gives index 2, which is past the two buttons, so
// Yes.
int DefaultIndex(int defaultButton, int count)
{
    const int index = (defaultButton >= 2 && defaultButton <= 4) ? defaultButton - 1 : 0;
    return index < count ? index : 0;
}

} // namespace

void SetApplicationTitle(const QString &title)
{
    g_title = title;
}

QString ApplicationTitle()
{
    if (!g_title.isEmpty())
        return g_title;
    return QApplication::applicationDisplayName();
}

QMessageBox *BuildMessageBox(const QString &text, int buttons, int icon, int defaultButton, QWidget *parent)
{
    // The caller owns the box; ShowMessageBox deletes it after exec.
    auto *box = new QMessageBox(parent);
    box->setWindowTitle(ApplicationTitle());
    // The system's texts break lines with "\r\n" or a lone "\r".
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    box->setText(shown);
    box->setIcon(IconOf(icon));
    // A short text makes a narrow box whose title bar cuts the caption: the
    // text is given room for the whole caption and the window's buttons.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        // For example, a caption 200 pixels wide asks for 360 pixels, and no width goes above 600;
        // the spacer takes a new row across every column.
        const int captionWidth = std::min(box->fontMetrics().horizontalAdvance(box->windowTitle()) + 160, 600);
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                      1, grid->columnCount());
    }
    box->setWindowModality(Qt::ApplicationModal);
    const QList<TButtonDef> defs = ButtonsOf(buttons);
    QList<QAbstractButton *> made;
    for (const TButtonDef &d : defs) {
        QPushButton *b = box->addButton(d.button);
        // Each button carries its result code, which ShowMessageBox reads back after exec.
        b->setProperty("msgResult", d.code);
        made << b;
    }
    box->setDefaultButton(qobject_cast<QPushButton *>(made.at(DefaultIndex(defaultButton, int(made.size())))));
    // Escape answers Cancel where there is one, OK in a lone-OK box, and nothing else.
    for (int i = 0; i < defs.size(); ++i)
        if (defs[i].code == mrCancel || (defs.size() == 1 && defs[i].code == mrOK))
            box->setEscapeButton(made[i]);
    return box;
}

namespace {

// Splash and progress windows stay on top of everything: while a message is
// up they step aside, and come back after it.
class TOnTopWindowsAside
{
public:
    TOnTopWindowsAside()
    {
        // Message boxes are left alone, so a box already up is not hidden by a second one.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && (w->windowFlags() & Qt::WindowStaysOnTopHint) && !qobject_cast<QMessageBox *>(w)) {
                m_hidden << w;
                w->hide();
            }
    }
    ~TOnTopWindowsAside()
    {
        // QPointer skips windows destroyed while the message was up.
        for (const QPointer<QWidget> &w : std::as_const(m_hidden))
            if (w) {
                w->show();
                w->raise();
            }
    }

private:
    QList<QPointer<QWidget>> m_hidden;
};

// The seam records this, so a test can check that on-top windows were out of the way while the box
// was asked for.
bool OnTopWindowShown()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && (w->windowFlags() & Qt::WindowStaysOnTopHint))
            return true;
    return false;
}

} // namespace

int ShowMessageBox(const QString &text, int buttons, int icon, int defaultButton)
{
    TSeamState &seam = Seam();
    // The guard lives until the function returns, so hidden windows come back only after the
    // answer, on both the seam path and the real path.
    const TOnTopWindowsAside aside;
    if (seam.enabled) {
        const QList<TButtonDef> defs = ButtonsOf(buttons);
        // With no queued answer, the seam answers with the default button's code.
        const int answer = seam.answers.isEmpty() ? defs.at(DefaultIndex(defaultButton, int(defs.size()))).code
                                                  : seam.answers.dequeue();
        seam.shown << MessageBoxSeam::TShownBox{text,          ApplicationTitle(), buttons, icon,
                                                defaultButton, answer,             OnTopWindowShown()};
        return answer;
    }
    QMessageBox *box = BuildMessageBox(text, buttons, icon, defaultButton, QApplication::activeWindow());
    box->exec();
    QAbstractButton *clicked = box->clickedButton();
    // 0 when the box closed without a button being clicked.
    int result = clicked ? clicked->property("msgResult").toInt() : 0;
    if (!result) // closed without a button: the escape answer, else the default
        result = box->escapeButton() ? box->escapeButton()->property("msgResult").toInt()
                                     : box->defaultButton()->property("msgResult").toInt();
    delete box;
    return result;
}

namespace MessageBoxSeam {

void Enable(bool on)
{
    // Turning the seam off discards queued answers and records, so the next use starts empty.
    Seam().enabled = on;
    if (!on) {
        Seam().answers.clear();
        Seam().shown.clear();
    }
}

bool Enabled()
{
    return Seam().enabled;
}

void QueueAnswer(int answer)
{
    Seam().answers.enqueue(answer);
}

QList<TShownBox> TakeShown()
{
    QList<TShownBox> out;
    // Swapping hands over the records and leaves the list empty, so each box is reported once.
    out.swap(Seam().shown);
    return out;
}

} // namespace MessageBoxSeam

namespace {

void ReadPlacementValue(const QDomElement &e, const char *name, int &value)
{
    if (e.hasAttribute(QLatin1String(name)))
        XmlConfig::ParseConfigInt(e.attribute(QLatin1String(name)), value); // a bad value keeps the current one
}

// Element name of a window: its object name, else its class name.
QString PlacementName(const QWidget *window)
{
    return window->objectName().isEmpty() ? QString::fromLatin1(window->metaObject()->className()) : window->objectName();
}

} // namespace

// A null window, an unloadable file or a missing element leaves the window as it is; a missing or
// bad attribute keeps the current value.
void LoadWindowPosition(const QString &configFile, const QString &section, QWidget *window)
{
    if (!window)
        return;
    QDomDocument doc;
    if (XmlConfig::LoadDocument(configFile, doc, nullptr) != XmlConfig::TLoadResult::Loaded)
        return;
    const QDomElement e = XmlConfig::FindChild(XmlConfig::FindChild(doc.documentElement(), section), PlacementName(window));
    if (e.isNull())
        return;
    int left = window->x(), top = window->y(), width = window->width(), height = window->height(), state = 0;
    ReadPlacementValue(e, "Left", left);
    ReadPlacementValue(e, "Top", top);
    ReadPlacementValue(e, "Width", width);
    ReadPlacementValue(e, "Height", height);
    ReadPlacementValue(e, "State", state);
    // The normal state is set first, so the move and resize apply to the normal geometry before
    // state 1 (minimized) or 2 (maximized) is applied again.
    window->setWindowState(Qt::WindowNoState);
    window->move(left, top);
    // Stored widths or heights below 1 are raised to 1.
    window->resize(qMax(width, 1), qMax(height, 1));
    if (state == 1)
        window->setWindowState(Qt::WindowMinimized);
    else if (state == 2)
        window->setWindowState(Qt::WindowMaximized);
}

bool SaveWindowPosition(const QString &configFile, const QString &section, QWidget *window)
{
    if (!window)
        return false;
    const Qt::WindowStates ws = window->windowState();
    // Minimized wins when both flags are set.
    const int state = ws.testFlag(Qt::WindowMinimized) ? 1 : ws.testFlag(Qt::WindowMaximized) ? 2 : 0;
    const QRect normal(window->x(), window->y(), window->width(), window->height());
    const QString name = PlacementName(window);
    QString error;
    const bool ok = XmlConfig::UpdateDocument(
        configFile,
        [&](QDomElement &root, QString *) {
            QDomElement e = XmlConfig::FindOrAddChild(XmlConfig::FindOrAddChild(root, section), name);
            XmlConfig::SetInt(e, QStringLiteral("State"), state);
            // A minimized or maximized window writes only its state, so the normal placement saved
            // earlier is kept.
            if (state == 0) {
                XmlConfig::SetInt(e, QStringLiteral("Left"), normal.x());
                XmlConfig::SetInt(e, QStringLiteral("Top"), normal.y());
                XmlConfig::SetInt(e, QStringLiteral("Width"), normal.width());
                XmlConfig::SetInt(e, QStringLiteral("Height"), normal.height());
            }
            return true;
        },
        &error);
    // The failure is shown to the user, and false is still returned.
    if (!ok)
        ShowMessageBox(error, mbOK, miError);
    return ok;
}
