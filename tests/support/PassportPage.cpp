/*
 * Builds the machine-readable zone text and renders a synthetic passport page. PassportMrz
 * assembles the two lines with check characters and can corrupt one of them on request.
 * RenderPassportPage draws in millimetres on an image at the given dpi, with optional margin and
 * rotation. It places each zone character at a fixed pitch in OCR-B.
 */
#include "PassportPage.h"

#include "PassportZone.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

using namespace PassportZone;

namespace {

QString Digits(const QString &s)
{
    QString out;
    for (const QChar c : s)
        if (c.isDigit())
            out += c;
    return out;
}

// Next digit with wraparound: '9' becomes '0' and '4' becomes '5'.
QString Bump(QChar digit)
{
    return QString(QChar(char16_t('0' + (digit.digitValue() + 1) % 10)));
}

QString OcrbFamily()
{
    // The font is registered once per process. If the file is missing, this falls back to DejaVu
    // Sans Mono.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/opentype/ocr-b/OCRB.otf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("DejaVu Sans Mono") : families.first();
    }();
    return family;
}

void DrawPortrait(QPainter &p, const QRectF &r, bool male)
{
    // Every shape is placed in fractions of r, and the clip keeps the shoulders inside the frame.
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(kPortraitBackground));
    p.drawRect(r);
    p.setClipRect(r);
    const double w = r.width(), h = r.height();
    p.setBrush(QColor(40, 44, 60)); // shoulders
    p.drawEllipse(QRectF(r.left() + 0.05 * w, r.top() + 0.72 * h, 0.9 * w, 0.6 * h));
    p.setBrush(QColor(224, 182, 150)); // neck and face
    p.drawRect(QRectF(r.left() + 0.42 * w, r.top() + 0.55 * h, 0.16 * w, 0.2 * h));
    p.drawEllipse(QRectF(r.left() + 0.27 * w, r.top() + 0.18 * h, 0.46 * w, 0.46 * h));
    p.setBrush(male ? QColor(70, 50, 30) : QColor(120, 70, 30)); // hair
    QPainterPath hair;
    hair.addEllipse(QRectF(r.left() + 0.25 * w, r.top() + 0.13 * h, 0.5 * w, male ? 0.2 * h : 0.5 * h));
    p.drawPath(hair);
    p.setBrush(QColor(30, 30, 30)); // eyes
    p.drawEllipse(QRectF(r.left() + 0.38 * w, r.top() + 0.38 * h, 0.05 * w, 0.03 * h));
    p.drawEllipse(QRectF(r.left() + 0.57 * w, r.top() + 0.38 * h, 0.05 * w, 0.03 * h));
    p.restore();
}

} // namespace

QString PassportMrz(const PassportData &d)
{
    QString line1 = QStringLiteral("PNRUS") + FromCyrillic(d.SurName) + QStringLiteral("<<") + FromCyrillic(d.Name)
        + QLatin1Char('<') + FromCyrillic(d.SecName);
    // With truncation on, the line is padded with '<' or cut to exactly kLineLength.
    line1 = line1.leftJustified(kLineLength, QLatin1Char('<'), true);

    // Series "4509" gives doc "450" plus the number; its last digit "9" moves to the optional
    // field.
    const QString series = Digits(d.Series).leftJustified(4, QLatin1Char('0'), true);
    QString number = Digits(d.Number).leftJustified(6, QLatin1Char('0'), true);
    QString doc = series.left(3) + number;
    doc += CheckChar(doc);
    QString birth = d.BirthDate.toString(QStringLiteral("yyMMdd"));
    birth += CheckChar(birth);
    const QString expiry = QStringLiteral("<<<<<<<");
    // The optional field is 1 series digit, 6 date digits, 6 subdivision digits and '<', so its
    // check lands at index 14.
    QString optional = series.right(1) + d.IssueDate.toString(QStringLiteral("yyMMdd"))
        + Digits(d.Subdivision).leftJustified(6, QLatin1Char('0'), true) + QLatin1Char('<');
    optional += CheckChar(optional);
    // The final check covers the fields with their correct check digits, because the corruption
    // below comes later.
    QChar final = CheckChar(QString(doc + birth + expiry + optional));

    // Only the written digit changes. Indexes 9, 6 and 14 are the positions of the appended
    // checks.
    switch (d.BadCheck) {
    case PassportData::BadNumberCheck:
        doc = doc.left(9) + Bump(doc[9]);
        break;
    case PassportData::BadBirthCheck:
        birth = birth.left(6) + Bump(birth[6]);
        break;
    case PassportData::BadOptionalCheck:
        optional = optional.left(14) + Bump(optional[14]);
        break;
    case PassportData::BadFinalCheck:
        final = Bump(final)[0];
        break;
    case PassportData::NoBadCheck:
        break;
    }
    const QString line2
        = doc + QStringLiteral("RUS") + birth + QLatin1Char(d.Male ? 'M' : 'F') + expiry + optional + final;
    return line1 + QLatin1Char('\n') + line2;
}

QImage RenderPassportPage(const PassportData &d, int dpi)
{
    using namespace Layout;
    // At 300 dpi this gives about 11.81 pixels per millimetre.
    const double mm = dpi / 25.4;
    const QSizeF page(kPageWidthMm * mm, kPageHeightMm * mm);
    const double margin = d.MarginMm * mm;
    QImage image(qRound(page.width() + 2 * margin), qRound(page.height() + 2 * margin), QImage::Format_RGB32);
    image.setDotsPerMeterX(qRound(dpi / 0.0254));
    image.setDotsPerMeterY(qRound(dpi / 0.0254));
    image.fill(QColor(236, 236, 232));

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The rotation turns about the image centre, so margin and page turn together.
    if (d.RotationDeg != 0) {
        p.translate(image.width() / 2.0, image.height() / 2.0);
        p.rotate(d.RotationDeg);
        p.translate(-image.width() / 2.0, -image.height() / 2.0);
    }
    p.translate(margin, margin);
    p.scale(mm, mm); // millimetres from here on

    p.fillRect(QRectF(QPointF(0, 0), QSizeF(kPageWidthMm, kPageHeightMm)), QColor(250, 242, 236));
    p.setPen(QPen(QColor(238, 214, 206), 0.15)); // background guilloche
    for (double y = 4; y < kZoneTopMm - 4; y += 3.0)
        p.drawLine(QPointF(40, y), QPointF(122, y + 1.5));

    DrawPortrait(p, QRectF(kPortraitLeftMm, kPortraitTopMm, kPortraitWidthMm, kPortraitHeightMm), d.Male);

    QFont label(QStringLiteral("DejaVu Sans"));
    QFont value(QStringLiteral("DejaVu Sans"));
    value.setBold(true);
    // Measures the cap height at 1 pt on the image's device, then scales. If 1 pt gives 4 px and
    // mm is 11.81, a 2.4 mm cap needs 2.4 / (4 / 11.81) ≈ 7.09 pt.
    const auto sized = [&](QFont f, double heightMm) {
        f.setPointSizeF(1.0);
        const double cap = QFontMetricsF(f, &image).capHeight();
        f.setPointSizeF(heightMm / (cap / mm));
        return f;
    };
    // Fonts are sized in device pixels, so draw text unscaled.
    const auto text = [&](double xMm, double yMm, const QString &s, const QFont &f, const QColor &c) {
        p.save();
        // The anchor is mapped to pixels and then drawn without the mm scale. The rotation is
        // reapplied around that point, so the glyphs still turn with the page.
        const QPointF at = p.transform().map(QPointF(xMm, yMm));
        p.resetTransform();
        if (d.RotationDeg != 0) {
            p.translate(at);
            p.rotate(d.RotationDeg);
            p.translate(-at);
        }
        p.setFont(f);
        p.setPen(c);
        p.drawText(at, s);
        p.restore();
    };
    label = sized(label, 1.5);
    value = sized(value, 2.4);
    const QColor labelColor(120, 70, 60);
    const struct
    {
        const char *Label;
        QString Value;
    } rows[] = {
        {"Фамилия", d.SurName},
        {"Имя", d.Name},
        {"Отчество", d.SecName},
        {"Пол", d.Male ? QStringLiteral("МУЖ.") : QStringLiteral("ЖЕН.")},
        {"Дата рождения", d.BirthDate.toString(QStringLiteral("dd.MM.yyyy"))},
        {"Место рождения", d.BirthPlace.isEmpty() ? QStringLiteral("ГОР. МОСКВА") : d.BirthPlace},
    };
    // Rows start 12 mm down and are 9 mm apart, with each value 4.2 mm below its label.
    double y = 12;
    for (const auto &row : rows) {
        text(42, y, QString::fromUtf8(row.Label), label, labelColor);
        text(42, y + 4.2, row.Value, value, Qt::black);
        y += 9;
    }
    text(8, 60, QStringLiteral("Серия %1 %2  № %3").arg(d.Series.left(2), d.Series.mid(2), d.Number), value,
         QColor(150, 30, 30));
    text(8, 65.5,
         QStringLiteral("Выдан %1, код подразделения %2")
             .arg(d.IssuedBy.isEmpty() ? QStringLiteral("ОТДЕЛОМ УФМС") : d.IssuedBy, d.Subdivision),
         label, labelColor);

    if (!d.NoZone) {
        QFont ocrb(OcrbFamily());
        ocrb = sized(ocrb, kCapHeightMm);
        const QStringList lines = PassportMrz(d).split(QLatin1Char('\n'));
        // Subtracting the left bearing of 'P' makes the first glyph's ink start at kZoneLeftMm.
        const double left = kZoneLeftMm - QFontMetricsF(ocrb, &image).leftBearing(QLatin1Char('P')) / mm;
        for (int l = 0; l < 2; ++l) {
            const double baseline = kZoneTopMm + kCapHeightMm + l * kLineStepMm;
            // Drawing one character at a time keeps the pitch fixed at kPitchMm, whatever the
            // font's advance.
            for (int i = 0; i < lines[l].size(); ++i)
                text(left + i * kPitchMm, baseline, lines[l].mid(i, 1), ocrb, Qt::black);
        }
    }
    p.end();
    return image;
}
