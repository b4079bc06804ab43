#pragma once
// The settings tool's command line: switches ("/FIRSTSETUP", "-silent") and
// named values ("DATABASE=...").

#include <QString>
#include <QStringList>

class TCommandLine
{
public:
    // arguments without the program itself.
    explicit TCommandLine(const QStringList &arguments);

    // Present when some argument is "-" or "/" followed by the name, in any case.
    bool HasSwitch(const QString &name) const;
    // The text after "name=" of the first argument of that name (name in any
    // case, with or without "-" or "/"); the value is kept as given, since
    // file paths here are case-sensitive. False when absent.
    bool NamedValue(const QString &name, QString &value) const;

private:
    QStringList m_raw;
    QStringList m_params; // without the leading "-" or "/", upper case
};
