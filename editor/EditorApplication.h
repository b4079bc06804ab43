#pragma once
// The editor's application object: errors that escape an event handler reach
// one handler instead of ending the program.

#include <QApplication>

#include <functional>

class TEditorApplication : public QApplication
{
public:
    TEditorApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // The tag of the dictionary action being opened (the groups editor reads
    // it to tell card groups from owner groups).
    static int Tag();
    static void SetTag(int tag);

    // Receives the text of every error that escapes an event handler.
    static void SetErrorHandler(std::function<void(const QString &text)> handler);
    static void HandleError(const QString &text);
    // The text of the error being handled now (inside a catch block).
    static QString CurrentErrorText();
};
