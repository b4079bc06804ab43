#pragma once
// Finds the passport's machine-readable zone on a page, reads it with
// Tesseract and turns it into the fields of the "Passport1" form.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <memory>

namespace tesseract {
class TessBaseAPI;
}

struct TRecognizedField
{
    QByteArray Name;
    QByteArray Value; // UTF-8
    unsigned char Flags = 0;
};

struct TLine;

class TZoneReader
{
public:
    TZoneReader();
    ~TZoneReader();

    // Starts Tesseract once (empty path: its default data folder).
    bool Start(const QString &tessdataPath, const QString &languages, QString &error);
    // The zone fields of page and the zone's box on it; false with a message
    // when there is no zone or it does not read as the passport's.
    bool Read(const QImage &page, QList<TRecognizedField> &fields, QRect &zone, QString &error);

private:
    bool ReadLine(const QImage &gray, const QRect &band, int lineIndex, TLine &line);

    std::unique_ptr<tesseract::TessBaseAPI> m_api;
};
