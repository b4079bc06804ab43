#pragma once
// The languages the system knows (name, locale identifier as stored in
// PEOPLE.LANG, three-letter abbreviation): the owners' preferred language
// and the settings tool's language folders.

#include <QList>
#include <QString>

class QComboBox;

struct TsxLanguage
{
    QString Name;
    int LocaleID = 0;
    QString Abbreviation; // three letters
};

class TsxLanguages
{
public:
    // The first is the one the programs are written in (English, United States).
    static const QList<TsxLanguage> &List();
    // Position in the list, -1 when absent.
    static int IndexOfLocale(int localeId);
    static int IndexOfAbbreviation(const QString &abbreviation);
    // The first identifier of a language named in English ("Russian"), else
    // of a three-letter abbreviation ("RUS"); 0 when neither is known.
    static int LocaleOfLanguage(const QString &name, const QString &abbreviation);
    // The system's own language when the list has it, else the first.
    static int DefaultLocaleID();
    // Fills a box with the languages sorted by name, the identifier attached
    // to each item; a stored identifier the list lacks is added as a number.
    static void FillBox(QComboBox *box, int storedLocaleId = 0);
};
