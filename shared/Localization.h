#pragma once
// Every user-visible literal passes TranslateText, so run-time localisation
// reaches all of them by installing one translator.

#include <QString>
#include <QStringList>

using TTextTranslator = QString (*)(const QString &text);

// Installs the translator (nullptr: texts pass unchanged).
void SetTextTranslator(TTextTranslator translator);

QString TranslateText(const QString &text);
inline QString TranslateText(const char *utf8)
{
    return TranslateText(QString::fromUtf8(utf8));
}

// Replaces the "%s" and "%d" marks of a message text in order (the system's
// messages are written with them).
QString FillMarks(QString text, const QStringList &values);
