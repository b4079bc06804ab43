/*
 * Converts a TDictionary to and from a line-based UTF-8 text form and back. Header lines beginning
 * with "@" set the dictionary's fields, and each entry follows as a "< " source line then a "> "
 * translation line. Escaped and Unescaped keep newlines, carriage returns, tabs and backslashes
 * inside a text from splitting one value over several lines.
 */
#include "LanguageSource.h"

#include <QFile>
#include <QSaveFile>

namespace {

QString Escaped(const QString &text)
{
    QString out;
    for (QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else
            out += c;
    }
    return out;
}

// A backslash before n, r or t gives that control character and before anything else gives the
// next character, so "\\\\" becomes one backslash; a lone backslash at the end is kept as it is.
QString Unescaped(const QString &text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const QChar n = text[++i];
        out += n == QLatin1Char('n')   ? QChar('\n')
               : n == QLatin1Char('r') ? QChar('\r')
               : n == QLatin1Char('t') ? QChar('\t')
                                       : n;
    }
    return out;
}

} // namespace

bool ReadLanguageSource(const QString &fileName, TDictionary *out, QString *error)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = fileName + QStringLiteral(": ") + f.errorString();
        return false;
    }
    TDictionary d;
    QString source;
    bool haveSource = false;
    int lineNo = 0;
    while (!f.atEnd()) {
        QString line = QString::fromUtf8(f.readLine());
        ++lineNo;
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Drops the marker and its space: "< Yes" gives "Yes".
        const QString value = line.mid(2);
        if (line.startsWith(QLatin1Char('@'))) {
            // The key is the first word and the rest is everything after the first space; unknown
            // keys are ignored, and @ext sets both extensions in upper case.
            const QString key = line.section(QLatin1Char(' '), 0, 0), rest = line.section(QLatin1Char(' '), 1);
            if (key == QLatin1String("@name"))
                d.Name = rest;
            else if (key == QLatin1String("@ext"))
                d.Extension = d.HeaderExtension = rest.toUpper();
            else if (key == QLatin1String("@charset"))
                d.CharSet = rest.toInt();
            else if (key == QLatin1String("@source"))
                d.SourceCharSet = rest.toInt();
        } else if (line.startsWith(QLatin1Char('<')) && !haveSource) {
            source = Unescaped(value);
            haveSource = true;
        } else if (line.startsWith(QLatin1Char('>')) && haveSource) {
            d.Add(source, Unescaped(value));
            haveSource = false;
        } else {
            *error =
                QStringLiteral("%1:%2: a pair must be \"< source\" then \"> translation\"").arg(fileName).arg(lineNo);
            return false;
        }
    }
    // A file must end after a complete pair and must have a name; out is written only on success.
    if (haveSource || d.Name.isEmpty()) {
        *error = fileName + QStringLiteral(": the last pair is incomplete or the name is missing");
        return false;
    }
    *out = d;
    return true;
}

bool WriteLanguageSource(const QString &fileName, const TDictionary &dictionary, QString *error)
{
    QByteArray text = "@name " + dictionary.Name.toUtf8() + "\n@ext " + dictionary.Extension.toUtf8() + "\n@charset " +
                      QByteArray::number(dictionary.CharSet) + "\n@source " +
                      QByteArray::number(dictionary.SourceCharSet) + "\n";
    for (auto it = dictionary.Entries().cbegin(); it != dictionary.Entries().cend(); ++it)
        text += "\n< " + Escaped(it.key()).toUtf8() + "\n> " + Escaped(it.value().Text).toUtf8() + "\n";
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old file whole.
    QSaveFile f(fileName);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) < 0 || !f.commit()) {
        *error = fileName + QStringLiteral(": ") + f.errorString();
        return false;
    }
    return true;
}
