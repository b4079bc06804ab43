/*
 * Sends every exception that escapes Qt event delivery to one replaceable handler, and keeps one
 * process-wide integer tag. notify wraps the base delivery in a catch-all block. CurrentErrorText
 * turns the caught exception into text, and HandleError passes that text to the installed handler,
 * or shows an error box when none is set.
 */
#include "EditorApplication.h"

#include "SharedDialogs.h"

#include <exception>

namespace {

int g_tag = 0;
// Empty until SetErrorHandler installs a handler; while it is empty, HandleError shows a message
// box instead.
std::function<void(const QString &)> g_handler;

} // namespace

TEditorApplication::TEditorApplication(int &argc, char **argv) : QApplication(argc, argv)
{
}

bool TEditorApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleError(CurrentErrorText());
    }
    // Reached only after a caught exception, so the event counts as not handled.
    return false;
}

int TEditorApplication::Tag()
{
    return g_tag;
}

void TEditorApplication::SetTag(int tag)
{
    g_tag = tag;
}

void TEditorApplication::SetErrorHandler(std::function<void(const QString &)> handler)
{
    g_handler = std::move(handler);
}

void TEditorApplication::HandleError(const QString &text)
{
    if (g_handler)
        g_handler(text);
    else
        ShowMessageBox(text, mbOK, miError);
}

QString TEditorApplication::CurrentErrorText()
{
    // Remote and log errors are runtime errors whose text is their message.
    try {
        // Rethrows the exception now being handled so its type can be matched. Called outside a
        // catch block, this calls std::terminate.
        throw;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
