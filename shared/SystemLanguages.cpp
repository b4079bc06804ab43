/*
 * Turns a fixed table of Windows locale identifiers, Qt language-territory pairs and three-letter
 * abbreviations into the list of languages the programs offer. List builds that list once, on
 * first use, and names each language from Qt's locale data in its own language. All other lookups
 * scan the list or the table in table order. IndexOfLocale and IndexOfAbbreviation therefore give
 * positions in List's order, not in the sorted order FillBox puts into a combo box, whose items
 * carry the locale identifier as data.
 */
#include "SystemLanguages.h"

#include <QComboBox>
#include <QLocale>

#include <algorithm>

namespace {

// One table row: the stored locale identifier, the Qt language and territory used to name it, and
// its abbreviation.
struct TLocaleRow
{
    int LocaleID;
    QLocale::Language Language;
    QLocale::Territory Territory;
    const char *Abbreviation;
};

// Windows locale identifiers with their abbreviations, which stored owners
// and language folders use; names come from the locale data.
const TLocaleRow kLocales[] = {
    {1033, QLocale::English, QLocale::UnitedStates, "ENU"},   {1049, QLocale::Russian, QLocale::Russia, "RUS"},
    {1058, QLocale::Ukrainian, QLocale::Ukraine, "UKR"},      {1059, QLocale::Belarusian, QLocale::Belarus, "BEL"},
    {1087, QLocale::Kazakh, QLocale::Kazakhstan, "KKZ"},      {1031, QLocale::German, QLocale::Germany, "DEU"},
    {1036, QLocale::French, QLocale::France, "FRA"},          {2057, QLocale::English, QLocale::UnitedKingdom, "ENG"},
    {1025, QLocale::Arabic, QLocale::SaudiArabia, "ARA"},     {1026, QLocale::Bulgarian, QLocale::Bulgaria, "BGR"},
    {1029, QLocale::Czech, QLocale::CzechRepublic, "CSY"},    {1030, QLocale::Danish, QLocale::Denmark, "DAN"},
    {1032, QLocale::Greek, QLocale::Greece, "ELL"},           {1034, QLocale::Spanish, QLocale::Spain, "ESP"},
    {1035, QLocale::Finnish, QLocale::Finland, "FIN"},        {1037, QLocale::Hebrew, QLocale::Israel, "HEB"},
    {1038, QLocale::Hungarian, QLocale::Hungary, "HUN"},      {1040, QLocale::Italian, QLocale::Italy, "ITA"},
    {1041, QLocale::Japanese, QLocale::Japan, "JPN"},         {1042, QLocale::Korean, QLocale::SouthKorea, "KOR"},
    {1043, QLocale::Dutch, QLocale::Netherlands, "NLD"},      {1044, QLocale::NorwegianBokmal, QLocale::Norway, "NOR"},
    {1045, QLocale::Polish, QLocale::Poland, "PLK"},          {1046, QLocale::Portuguese, QLocale::Brazil, "PTB"},
    {1048, QLocale::Romanian, QLocale::Romania, "ROM"},       {1050, QLocale::Croatian, QLocale::Croatia, "HRV"},
    {1051, QLocale::Slovak, QLocale::Slovakia, "SKY"},        {1053, QLocale::Swedish, QLocale::Sweden, "SVE"},
    {1054, QLocale::Thai, QLocale::Thailand, "THA"},          {1055, QLocale::Turkish, QLocale::Turkey, "TRK"},
    {1057, QLocale::Indonesian, QLocale::Indonesia, "IND"},   {1060, QLocale::Slovenian, QLocale::Slovenia, "SLV"},
    {1061, QLocale::Estonian, QLocale::Estonia, "ETI"},       {1062, QLocale::Latvian, QLocale::Latvia, "LVI"},
    {1063, QLocale::Lithuanian, QLocale::Lithuania, "LTH"},   {1064, QLocale::Tajik, QLocale::Tajikistan, "TAJ"},
    {1066, QLocale::Vietnamese, QLocale::Vietnam, "VIT"},     {1067, QLocale::Armenian, QLocale::Armenia, "HYE"},
    {1068, QLocale::Azerbaijani, QLocale::Azerbaijan, "AZE"}, {1079, QLocale::Georgian, QLocale::Georgia, "KAT"},
    {1088, QLocale::Kyrgyz, QLocale::Kyrgyzstan, "KYR"},      {1091, QLocale::Uzbek, QLocale::Uzbekistan, "UZB"},
    {1090, QLocale::Turkmen, QLocale::Turkmenistan, "TUK"},   {1104, QLocale::Mongolian, QLocale::Mongolia, "MON"},
    {2052, QLocale::Chinese, QLocale::China, "CHS"},          {2070, QLocale::Portuguese, QLocale::Portugal, "PTG"},
};

QString NativeName(const TLocaleRow &row)
{
    // Falls back to Qt's English language name when the locale data has no native one, then
    // upper-cases the first letter.
    const QLocale locale(row.Language, row.Territory);
    QString name = locale.nativeLanguageName();
    if (name.isEmpty())
        name = QLocale::languageToString(row.Language);
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return name;
}

QString LanguageName(const TLocaleRow &row)
{
    // Two countries' forms of a language with the same name name the country.
    const QString name = NativeName(row);
    // Each row's native name is compared with that of every other row, so naming costs grow with
    // the square of the table; List does this once and keeps the result.
    for (const TLocaleRow &other : kLocales)
        if (&other != &row && NativeName(other) == name) {
            const QLocale locale(row.Language, row.Territory);
            const QString country = locale.nativeTerritoryName();
            // When two rows share a native name, each one gets its territory in brackets. The
            // native territory name is used where Qt has it and the English one otherwise, so no
            // two items share a name.
            return QStringLiteral("%1 (%2)").arg(name, country.isEmpty() ? QLocale::territoryToString(row.Territory)
                                                                         : country);
        }
    return name;
}

} // namespace

const QList<TsxLanguage> &TsxLanguages::List()
{
    // Built on the first call and kept for the program's lifetime; C++ makes this static
    // initialization thread-safe.
    static const QList<TsxLanguage> list = [] {
        QList<TsxLanguage> out;
        for (const TLocaleRow &row : kLocales)
            if (row.Abbreviation[0])
                out.append({LanguageName(row), row.LocaleID, QString::fromLatin1(row.Abbreviation)});
        return out;
    }();
    return list;
}

int TsxLanguages::IndexOfLocale(int localeId)
{
    // A linear scan in which the first row with the identifier wins.
    for (int i = 0; i < List().size(); ++i)
        if (List().at(i).LocaleID == localeId)
            return i;
    return -1;
}

int TsxLanguages::IndexOfAbbreviation(const QString &abbreviation)
{
    // Abbreviations compare without regard to case, so "rus" finds the RUS row.
    for (int i = 0; i < List().size(); ++i)
        if (List().at(i).Abbreviation.compare(abbreviation, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int TsxLanguages::LocaleOfLanguage(const QString &name, const QString &abbreviation)
{
    // Matches Qt's English language name, ignoring case. Table order decides between rows of one
    // language, so "English" gives 1033 and "Portuguese" gives 1046.
    for (const TLocaleRow &row : kLocales)
        if (QLocale::languageToString(row.Language).compare(name, Qt::CaseInsensitive) == 0)
            return row.LocaleID;
    const int i = IndexOfAbbreviation(abbreviation);
    // An unknown abbreviation, like an unknown name, yields 0.
    return i < 0 ? 0 : List().at(i).LocaleID;
}

int TsxLanguages::DefaultLocaleID()
{
    const QLocale system = QLocale::system();
    // An exact language and territory match comes first. Otherwise the first row of the system's
    // language wins, so English on a territory outside the table gets 1033.
    for (const TLocaleRow &row : kLocales)
        if (row.Language == system.language() && row.Territory == system.territory())
            return row.LocaleID;
    for (const TLocaleRow &row : kLocales)
        if (row.Language == system.language())
            return row.LocaleID;
    // The list is never empty, so the last fallback is the first row, 1033.
    return List().first().LocaleID;
}

void TsxLanguages::FillBox(QComboBox *box, int storedLocaleId)
{
    QList<TsxLanguage> sorted = List();
    // An identifier missing from the list still gets an item, named by its number and with no
    // abbreviation, so a stored value is not lost when the box is shown.
    if (storedLocaleId > 0 && IndexOfLocale(storedLocaleId) < 0)
        sorted.append({QString::number(storedLocaleId), storedLocaleId, QString()});
    std::sort(sorted.begin(), sorted.end(), [](const TsxLanguage &a, const TsxLanguage &b) {
        // localeAwareCompare follows the user's locale, so the order can differ between systems.
        return QString::localeAwareCompare(a.Name, b.Name) < 0;
    });
    box->clear();
    for (const TsxLanguage &l : sorted)
        box->addItem(l.Name, l.LocaleID);
    // Language names are names, not texts of the program.
    box->setProperty("lngSkip", true);
}
