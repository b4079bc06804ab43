/*
 * Implements the zone rules: check digits over the zone alphabet, Cyrillic-to-Latin conversion
 * through one table used both ways, and placing the portrait from a found zone box. CheckChar
 * builds on CheckDigit, and ToCyrillic reverses FromCyrillic by searching the same table.
 */
#include "PassportZone.h"

namespace PassportZone {

namespace {

// Index = letter - 'А' (А..Я without Ё); Ё is handled apart.
constexpr char kLatin[] = "ABVGDEJZIQKLMNOPRSTUFHC34WXY9678";

// Value of a zone character for the check digit; -1 for anything else, including lower-case
// letters.
int CharValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'Z')
        return u - 'A' + 10;
    if (u == '<')
        return 0;
    return -1;
}

} // namespace

int CheckDigit(QStringView text)
{
    static constexpr int kWeights[3] = {7, 3, 1};
    int sum = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int v = CharValue(text[i]);
        if (v < 0)
            return -1;
        // Weights cycle 7, 3, 1 by position: for "AB1", 10*7 + 11*3 + 1*1 = 104, giving digit 4.
        sum += v * kWeights[i % 3];
    }
    return sum % 10;
}

QChar CheckChar(QStringView text)
{
    const int d = CheckDigit(text);
    // '<' marks a text that cannot be checked, because CheckDigit gave -1.
    return d < 0 ? QChar('<') : QChar(char16_t('0' + d));
}

QString FromCyrillic(const QString &cyrillic)
{
    QString out;
    out.reserve(cyrillic.size());
    // Upper-casing first lets lower-case Cyrillic map too; a blank table entry or any non-Cyrillic
    // character becomes '<'.
    for (const QChar c : cyrillic.toUpper()) {
        const char16_t u = c.unicode();
        if (u == u'Ё')
            out += QLatin1Char('2');
        else if (u >= u'А' && u <= u'Я' && kLatin[u - u'А'] != ' ')
            out += QLatin1Char(kLatin[u - u'А']);
        else
            out += QLatin1Char('<');
    }
    return out;
}

QString ToCyrillic(QStringView latin)
{
    QString out;
    out.reserve(latin.size());
    for (const QChar c : latin) {
        if (c == QLatin1Char('2')) {
            out += QChar(u'Ё');
            continue;
        }
        QChar found('?');
        // Searches the table for each character; the first matching index gives the letter.
        for (int i = 0; kLatin[i]; ++i) {
            if (kLatin[i] != ' ' && c == QLatin1Char(kLatin[i])) {
                found = QChar(char16_t(u'А' + i));
                break;
            }
        }
        out += found;
    }
    return out;
}

QRectF PortraitFromZone(const QRectF &zone)
{
    using namespace Layout;
    // The scale comes from the zone's width alone and is used vertically too; offsets are measured
    // from the zone's top left corner.
    const double scale = zone.width() / kZoneWidthMm;
    return QRectF(zone.left() + (kPortraitLeftMm - kZoneLeftMm) * scale,
                  zone.top() + (kPortraitTopMm - kZoneTopMm) * scale, kPortraitWidthMm * scale,
                  kPortraitHeightMm * scale);
}

} // namespace PassportZone
