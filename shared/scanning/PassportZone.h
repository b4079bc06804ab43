#pragma once
// The machine-readable zone of the Russian internal passport: its alphabet,
// check digits and where things sit on the data page. The scanning library
// reads pages with these rules and the test page renderer draws them.

#include <QRectF>
#include <QString>
#include <QStringView>

namespace PassportZone {

constexpr int kLineLength = 44;

// ICAO 9303 check digit (weights 7-3-1, '<' = 0, A = 10 .. Z = 35); -1 for a
// character outside the zone's alphabet.
int CheckDigit(QStringView text);
QChar CheckChar(QStringView text);

// Cyrillic capitals to the zone's Latin letters and digits and back; a
// character without a counterpart gives '<' one way and '?' the other.
QString FromCyrillic(const QString &cyrillic);
QString ToCyrillic(QStringView latin);

// The data page (millimetres from its top left corner). The zone box is the
// ink of the two lines: from the top of line 1's capitals to line 2's
// baseline, from the first character's left edge over 44 character pitches.
namespace Layout {
constexpr double kPageWidthMm = 125.0, kPageHeightMm = 88.0;
constexpr double kPitchMm = 2.54; // 10 characters an inch
constexpr double kZoneLeftMm = 6.6, kZoneWidthMm = kLineLength * kPitchMm;
constexpr double kZoneTopMm = 71.5;                                       // capitals of line 1
constexpr double kLineStepMm = 5.8;                                       // baseline to baseline
constexpr double kCapHeightMm = 2.9;                                      // OCR-B capitals at this pitch
constexpr double kZoneBottomMm = kZoneTopMm + kCapHeightMm + kLineStepMm; // baseline of line 2
constexpr double kPortraitLeftMm = 7.0, kPortraitTopMm = 14.0;
constexpr double kPortraitWidthMm = 30.0, kPortraitHeightMm = 40.0; // 3:4
} // namespace Layout

// The portrait's place on a picture where the zone box was found at zone
// (its width fixes the scale, its top left corner the position).
QRectF PortraitFromZone(const QRectF &zone);

} // namespace PassportZone
