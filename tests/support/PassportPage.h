#pragma once
// Passport data pages drawn for the scanning tests and benchmark: printed
// labels and values, a synthetic portrait and the machine-readable zone in
// OCR-B, placed as PassportZone::Layout says.

#include <QDate>
#include <QImage>
#include <QString>

struct PassportData
{
    QString SurName, Name, SecName; // Cyrillic
    bool Male = true;
    QDate BirthDate;
    QString Series; // 4 digits
    QString Number; // 6 digits
    QDate IssueDate;
    QString Subdivision;          // "NNN-NNN"
    QString BirthPlace, IssuedBy; // printed only

    // Test knobs.
    enum TCheck { NoBadCheck, BadBirthCheck, BadNumberCheck, BadOptionalCheck, BadFinalCheck };
    TCheck BadCheck = NoBadCheck; // that check digit written one higher
    bool NoZone = false;
    double MarginMm = 0; // light scanner bed around the page
    double RotationDeg = 0;
};

// The zone's two lines joined by '\n'.
QString PassportMrz(const PassportData &data);

// The page at dpi; the font of the zone is loaded on first use (needs a GUI application).
QImage RenderPassportPage(const PassportData &data, int dpi = 300);

// The portrait's colours, for tests of the cut photo.
constexpr QRgb kPortraitBackground = 0xff8fb4d8;
