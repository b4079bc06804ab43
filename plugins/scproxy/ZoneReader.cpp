/*
 * Finds the two-line machine-readable zone on a page image and turns it into named passport fields
 * with error and suspect flags. The page is made gray and thresholded with Otsu's method, then
 * split into horizontal ink bands, and the lowest neighbouring pair shaped like zone lines is
 * chosen. ReadLine reads each band with Tesseract and places the symbols into 44 fixed-pitch
 * cells. The name cells of the first line are read again one at a time. Read then repairs
 * look-alike characters, checks the prefix, nationality and check digits, and builds the fields.
 * Start must succeed first, since every reading uses the engine kept in m_api.
 */
#include "ZoneReader.h"

#include "PassportZone.h"
#include "scapi.h"

#include <QDate>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

using namespace PassportZone;

namespace {

// A character Tesseract is less sure of than this makes its field suspect.
constexpr float kSuspectConfidence = 60.0f;
// A name's cell read alone at least this surely overrules the line's reading.
constexpr float kSureCell = 95.0f;
// Zone lines are scaled to this height in pixels before reading.
constexpr double kReadHeight = 40.0;

// A character of the line pass.
struct TZoneSymbol
{
    // The single character Tesseract gave for one symbol box.
    QChar Char;
    // Tesseract's symbol confidence, compared below with kSuspectConfidence and kSureCell.
    float Confidence = 0;
    // Mean of the box's left and right edges, in pixels of the scaled line image that ReadLine
    // builds.
    double Centre = 0; // across the line
};

// Also serves as the start of the longer message Read gives when the lines read do not form a
// passport's zone.
const QString kNoZone = QStringLiteral("No machine-readable zone was found on the page");

// A maximal run of rows that each hold enough ink, with the horizontal extent of that ink.
struct TBand
{
    int Top = 0, Bottom = 0; // inclusive rows
    int Left = 0, Right = 0; // inclusive columns of ink
    // Columns that have ink in any row of the band are merged into runs, so letters that touch
    // count as one glyph.
    int Glyphs = 0;          // runs of ink columns
    int Height() const { return Bottom - Top + 1; }
    int Width() const { return Right - Left + 1; }
};

// Returns the page unchanged when it is already 8-bit gray. All later code reads one byte per
// pixel through constScanLine.
QImage Gray(const QImage &page)
{
    return page.format() == QImage::Format_Grayscale8 ? page : page.convertToFormat(QImage::Format_Grayscale8);
}

// Otsu's threshold, kept within the range where ink and paper are still told apart.
int InkThreshold(const QImage &gray)
{
    // Counts the pixels at each of the 256 gray levels.
    std::array<qint64, 256> hist{};
    for (int y = 0; y < gray.height(); ++y) {
        const uchar *line = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x)
            ++hist[line[x]];
    }
    const qint64 total = qint64(gray.width()) * gray.height();
    double sumAll = 0;
    for (int i = 0; i < 256; ++i)
        sumAll += double(i) * hist[i];
    double sumBack = 0, best = -1;
    qint64 back = 0;
    // Kept only when no split is ever scored, such as on a page of a single gray level, where the
    // first level already holds every pixel.
    int threshold = 128;
    // Threshold t puts levels 0..t in the background class. The t that maximises
    // back*fore*(mb-mf)^2, the between-class variance, is kept.
    for (int t = 0; t < 256; ++t) {
        back += hist[t];
        if (back == 0)
            continue;
        const qint64 fore = total - back;
        // All pixels are now at or below t, so no higher t can split them.
        if (fore == 0)
            break;
        sumBack += double(t) * hist[t];
        const double mb = sumBack / back, mf = (sumAll - sumBack) / fore;
        const double between = double(back) * double(fore) * (mb - mf) * (mb - mf);
        if (between > best) {
            best = between;
            threshold = t;
        }
    }
    // A computed 200 becomes 170 and a computed 40 becomes 70. Later code counts a pixel as ink
    // when it is strictly below this value.
    return std::clamp(threshold, 70, 170);
}

// Horizontal bands of rows holding ink, with their ink extent.
std::vector<TBand> Bands(const QImage &gray, int threshold)
{
    const int w = gray.width(), h = gray.height();
    // A row needs at least 2 dark pixels, or w/1000 on wider pages: a 4000 px wide page needs 4.
    const int minInk = std::max(2, w / 1000);
    std::vector<int> rowInk(h, 0);
    for (int y = 0; y < h; ++y) {
        const uchar *line = gray.constScanLine(y);
        int n = 0;
        for (int x = 0; x < w; ++x)
            n += line[x] < threshold;
        rowInk[y] = n;
    }
    std::vector<TBand> bands;
    for (int y = 0; y < h;) {
        if (rowInk[y] < minInk) {
            ++y;
            continue;
        }
        TBand b;
        b.Top = y;
        // y is advanced here rather than in the for header, so each band is the whole run of inked
        // rows.
        while (y < h && rowInk[y] >= minInk)
            ++y;
        b.Bottom = y - 1;
        // Column x has ink when any row of the band is dark there.
        std::vector<char> column(w, 0);
        for (int r = b.Top; r <= b.Bottom; ++r) {
            const uchar *line = gray.constScanLine(r);
            for (int x = 0; x < w; ++x)
                column[x] |= line[x] < threshold;
        }
        b.Left = -1;
        bool inGlyph = false;
        // Glyphs grows at the first inked column after a blank column or the left edge.
        for (int x = 0; x < w; ++x) {
            if (column[x]) {
                if (b.Left < 0)
                    b.Left = x;
                b.Right = x;
                if (!inGlyph)
                    ++b.Glyphs;
            }
            inGlyph = column[x];
        }
        if (b.Left >= 0)
            bands.push_back(b);
    }
    return bands;
}

bool LooksLikeZoneLine(const TBand &b)
{
    // For example, a band 40 px tall must be at least 600 px wide and have at least 30 ink runs.
    return b.Height() >= 6 && b.Width() >= 15 * b.Height() && b.Glyphs >= 30;
}

bool Similar(double a, double b, double tolerance)
{
    // The tolerance is relative to the larger value: Similar(30, 40, 0.35) holds because 10 <= 14.
    return std::abs(a - b) <= tolerance * std::max(a, b);
}

// The lowest pair of neighbouring bands shaped like the zone's two lines.
bool FindZone(const std::vector<TBand> &bands, TBand &line1, TBand &line2)
{
    // Walks i down from the last band to 1, testing adjacent pairs (i-1, i), so the first pair
    // accepted is the lowest on the page. Fewer than two bands return false.
    for (size_t i = bands.size(); i-- > 1;) {
        const TBand &a = bands[i - 1], &b = bands[i];
        if (!LooksLikeZoneLine(a) || !LooksLikeZoneLine(b))
            continue;
        // Heights must be within 35% and widths within 10%. The left edges must differ by at most
        // a twentieth of the upper width, and the gap must be under three line heights.
        if (Similar(a.Height(), b.Height(), 0.35) && Similar(a.Width(), b.Width(), 0.1)
            && std::abs(a.Left - b.Left) <= a.Width() / 20 && b.Top - a.Bottom < 3 * a.Height()) {
            line1 = a;
            line2 = b;
            return true;
        }
    }
    return false;
}

QChar RepairDigit(QChar c)
{
    // Each letter in kFrom becomes the digit at the same index in kTo, so 'O' gives '0', 'S' gives
    // '5' and 'B' gives '8'. Any other character is returned as it is.
    static const char *const kFrom = "OQDUILZSGBAT", *const kTo = "000011256847";
    for (int i = 0; kFrom[i]; ++i)
        if (c == QLatin1Char(kFrom[i]))
            return QLatin1Char(kTo[i]);
    return c;
}

// Only 0, 1 and 5 are turned into letters. The other digits are kept because the name alphabet in
// CellAlphabet admits them.
QChar RepairNameLetter(QChar c)
{
    if (c == QLatin1Char('0'))
        return QLatin1Char('O');
    if (c == QLatin1Char('1'))
        return QLatin1Char('I');
    if (c == QLatin1Char('5'))
        return QLatin1Char('S');
    return c;
}

} // namespace

// One zone line of 44 cells.
struct TLine
{
    // Always kLineLength characters once AlignCells has built the line. Unread cells hold '<'.
    QString Text;
    QList<float> Confidence;
    // Marks cells that were changed by a repair or read ambiguously. Doubtful and the field flags
    // depend on it.
    QList<bool> Repaired;

    // Repairs the characters of [from, to) by fix.
    template <typename F> void Repair(int from, int to, F fix)
    {
        // Only cells that fix actually changes are marked as repaired.
        for (int i = from; i < to; ++i) {
            const QChar c = fix(Text[i]);
            if (c != Text[i]) {
                Text[i] = c;
                Repaired[i] = true;
            }
        }
    }
    // True when any cell in [from, to) was repaired or read below kSuspectConfidence. An empty
    // range gives false.
    bool Doubtful(int from, int to) const
    {
        for (int i = from; i < to; ++i)
            if (Repaired[i] || Confidence[i] < kSuspectConfidence)
                return true;
        return false;
    }
};

namespace {

bool AllDigits(QStringView s)
{
    // An empty view counts as all digits, because std::all_of holds on an empty range.
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// "DD.MM.YYYY" of a YYMMDD text; valid false when it is no calendar date.
QString ZoneDate(QStringView yymmdd, bool &valid)
{
    valid = false;
    if (!AllDigits(yymmdd))
        return QString();
    const int yy = yymmdd.left(2).toInt(), mm = yymmdd.mid(2, 2).toInt(), dd = yymmdd.mid(4, 2).toInt();
    // A yy greater than the current year's last two digits goes to the 1900s, otherwise to the
    // 2000s. With this year ending in 40, yy 41 gives 1941 and yy 40 gives 2040.
    const int year = (yy > QDate::currentDate().year() % 100 ? 1900 : 2000) + yy;
    valid = QDate(year, mm, dd).isValid();
    // The text is built even when valid is false, such as for month 13. For example, "850317"
    // gives "17.03.1985" when 85 falls in the 1900s.
    return QStringLiteral("%1.%2.%3").arg(yymmdd.mid(4, 2)).arg(yymmdd.mid(2, 2)).arg(year, 4, 10, QLatin1Char('0'));
}

bool CheckHolds(QStringView data, QChar check)
{
    // A negative CheckDigit result counts as failing. A check character of '<' is accepted where
    // the digit is 0.
    const int d = CheckDigit(data);
    return d >= 0 && (check == QLatin1Char('0' + d) || (d == 0 && check == QLatin1Char('<')));
}

// The characters a cell of the zone may hold.
const char *CellAlphabet(int line, int cell)
{
    static const char *const kNames = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2346789<";
    static const char *const kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ<";
    static const char *const kDigits = "0123456789";
    static const char *const kDigitsOrFiller = "0123456789<";
    if (line == 0)
        return cell < 5 ? kLetters : kNames;
    if ((cell >= 10 && cell <= 12) || cell == 20)
        return kLetters;
    if ((cell >= 21 && cell <= 27) || cell == 41)
        return kDigitsOrFiller;
    return kDigits;
}

// The line pass's symbols put into their cells; a cell read twice or not at
// all is in doubt.
TLine AlignCells(const QList<TZoneSymbol> &symbols, double first, double pitch)
{
    TLine line;
    line.Text = QString(kLineLength, QLatin1Char('<'));
    // A confidence of -1 marks a cell that no symbol has reached yet.
    line.Confidence = QList<float>(kLineLength, -1.0f);
    line.Repaired = QList<bool>(kLineLength, false);
    for (const TZoneSymbol &s : symbols) {
        // Rounds to the nearest cell: with first 10 and pitch 20, a centre at 52 gives 2.1, which
        // is cell 2.
        const int cell = int(std::lround((s.Centre - first) / pitch));
        if (cell < 0 || cell >= kLineLength)
            continue;
        // When a second symbol lands in a filled cell, the surer character wins but the cell is
        // marked repaired. The first symbol's confidence stays.
        if (line.Confidence[cell] < 0) {
            line.Text[cell] = s.Char;
            line.Confidence[cell] = s.Confidence;
        } else {
            if (s.Confidence > line.Confidence[cell])
                line.Text[cell] = s.Char;
            line.Repaired[cell] = true;
        }
    }
    for (int i = 0; i < kLineLength; ++i) {
        // Cells that no symbol reached keep '<', get confidence 0 and count as repaired.
        if (line.Confidence[i] < 0) {
            line.Confidence[i] = 0;
            line.Repaired[i] = true;
        }
    }
    return line;
}
} // namespace

TZoneReader::TZoneReader() = default;
TZoneReader::~TZoneReader()
{
    // The engine exists only after a successful Start, so End is called only on an engine that was
    // initialised.
    if (m_api)
        m_api->End();
}

bool TZoneReader::Start(const QString &tessdataPath, const QString &languages, QString &error)
{
    // Later calls succeed without re-initialising, even when their path or languages differ.
    if (m_api)
        return true;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Dictionaries only get in the way of a zone's letters.
    const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg"};
    const std::vector<std::string> values = {"0", "0"};
    const QByteArray path = tessdataPath.toUtf8();
    // A blank or whitespace-only languages string falls back to "eng".
    const QByteArray lang = (languages.trimmed().isEmpty() ? QStringLiteral("eng") : languages.trimmed()).toUtf8();
    // An empty path passes null so that Tesseract uses its default data folder. The dictionary
    // switches are passed at Init, when they are loaded.
    if (api->Init(path.isEmpty() ? nullptr : path.constData(), lang.constData(), tesseract::OEM_DEFAULT, nullptr, 0,
                  &names, &values, false)
        != 0) {
        error = QStringLiteral("The recognition engine cannot start: no data for the languages \"%1\"%2")
                    .arg(QString::fromUtf8(lang), path.isEmpty() ? QString() : QStringLiteral(" in ") + tessdataPath);
        return false;
    }
    api->SetVariable("tessedit_char_whitelist", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789<");
    // Tesseract's debug messages go to /dev/null.
    api->SetVariable("debug_file", "/dev/null");
    api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    // m_api is set only on success, so a failed Start can be called again.
    m_api = std::move(api);
    return true;
}

// The zone is printed at a fixed pitch with a character in each of its 44
// cells. The whole line is read to place the cells; the names' cells are
// read again one by one, since read as text the digits that stand for
// letters in names are taken for letters.
bool TZoneReader::ReadLine(const QImage &gray, const QRect &band, int lineIndex, TLine &out)
{
    // The band is padded by half its height plus 2 vertically and twice that horizontally, then
    // clipped to the page. A 20 px band gets 12 px above and below and 24 px at the sides.
    const int pad = band.height() / 2 + 2;
    const QRect area = band.adjusted(-2 * pad, -pad, 2 * pad, pad).intersected(gray.rect());
    // Scales the band to kReadHeight: a 20 px band gives 2.0. The factor is held within 0.25 to 4.
    const double scale = std::clamp(kReadHeight / band.height(), 0.25, 4.0);
    QImage line = gray.copy(area);
    // Scales within 5% of 1 are left unscaled.
    if (std::abs(scale - 1.0) > 0.05)
        line = line.scaled(qRound(area.width() * scale), qRound(area.height() * scale), Qt::IgnoreAspectRatio,
                           Qt::SmoothTransformation);
    // Line 2 is digits but for RUS and the sex: letters that look like digits are left out.
    m_api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    m_api->SetVariable("tessedit_char_whitelist", lineIndex == 0 ? CellAlphabet(0, 5) : "0123456789<ACEFHJKMNPRSUVWXY");
    // Tesseract reads line's pixels with its stride, so line must outlive Recognize and the
    // iterator.
    m_api->SetImage(line.constBits(), line.width(), line.height(), 1, int(line.bytesPerLine()));
    m_api->SetSourceResolution(300);
    // A failure here makes Read report that the engine failed.
    if (m_api->Recognize(nullptr) != 0)
        return false;
    QList<TZoneSymbol> symbols;
    {
        std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
        if (it) {
            do {
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
                int left = 0, top = 0, right = 0, bottom = 0;
                // Symbols without text or a box are skipped. In a do-while, continue still moves
                // on through Next.
                if (!text || !it->BoundingBox(tesseract::RIL_SYMBOL, &left, &top, &right, &bottom))
                    continue;
                const QString s = QString::fromUtf8(text.get()).trimmed();
                // Only results of exactly one character are kept after trimming.
                if (s.size() == 1)
                    symbols.append({s[0], it->Confidence(tesseract::RIL_SYMBOL), (left + right) / 2.0});
            } while (it->Next(tesseract::RIL_SYMBOL));
        }
    }

    // Cells from the ink's extent (glyphs are about 0.64 of a pitch wide),
    // or from the first and last symbols read when they agree with it.
    const double inkLeft = (band.left() - area.left()) * scale, inkRight = (band.right() + 1 - area.left()) * scale;
    // 43 gaps between centres plus one glyph width of 0.64 pitch span the ink. An ink width of 880
    // gives a pitch of about 20.16 and a first centre about 6.45 past the ink's left edge.
    double pitch = (inkRight - inkLeft) / (kLineLength - 1 + 0.64), first = inkLeft + 0.32 * pitch;
    // The read symbols are trusted only when at least 40 were read.
    if (symbols.size() >= kLineLength - 4) {
        const double f = symbols.front().Centre, p = (symbols.back().Centre - f) / (kLineLength - 1);
        // The first centre must lie within a quarter pitch, and the drift of the symbol pitch over
        // 43 cells must stay under a quarter pitch.
        if (std::abs(f - first) < 0.25 * pitch && std::abs(p - pitch) * (kLineLength - 1) < 0.25 * pitch) {
            first = f;
            pitch = p;
        }
    }
    out = AlignCells(symbols, first, pitch);

    if (lineIndex != 0)
        return true;

    // Names: each cell again on its own, on paper of its own.
    m_api->SetPageSegMode(tesseract::PSM_SINGLE_CHAR);
    m_api->SetVariable("tessedit_char_whitelist", CellAlphabet(0, 5));
    const int cellWidth = int(std::lround(pitch));
    // Each cell is pasted into the middle third of a white image three cells wide.
    QImage cell(cellWidth * 3, line.height(), QImage::Format_Grayscale8);
    for (int i = 5; i < kLineLength; ++i) {
        // Cell i spans its centre plus or minus half a pitch, clipped to the line image. Cells
        // narrower than 2 px are skipped.
        const int x0 = std::max(0, int(std::lround(first + (i - 0.5) * pitch)));
        const int x1 = std::min(line.width(), int(std::lround(first + (i + 0.5) * pitch)));
        if (x1 - x0 < 2)
            continue;
        // Refilled for each cell so that no ink is left over from the previous one.
        cell.fill(255);
        for (int y = 0; y < line.height(); ++y)
            std::memcpy(cell.scanLine(y) + cellWidth, line.constScanLine(y) + x0, size_t(std::min(x1 - x0, cellWidth)));
        m_api->SetImage(cell.constBits(), cell.width(), cell.height(), 1, int(cell.bytesPerLine()));
        m_api->SetSourceResolution(300);
        if (m_api->Recognize(nullptr) != 0)
            return false;
        std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
        if (!it)
            continue; // the line's reading stands
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        const QString s = text ? QString::fromUtf8(text.get()).trimmed() : QString();
        if (s.size() != 1)
            continue;
        const float conf = it->Confidence(tesseract::RIL_SYMBOL);
        // When the two readings agree, the higher confidence is kept. The cell stays in doubt only
        // if it already was and the single read is below kSureCell.
        if (s[0] == out.Text[i]) {
            out.Confidence[i] = std::max(conf, out.Confidence[i]);
            out.Repaired[i] = out.Repaired[i] && conf < kSureCell;
        } else if (out.Repaired[i]) { // the line pass read nothing or two characters here
            out.Text[i] = s[0];
            out.Confidence[i] = conf;
            // The single read decides, and it stays in doubt unless it reached kSureCell.
            out.Repaired[i] = conf < kSureCell;
        } else if (conf >= kSureCell) {
            // Read as a line, digits standing for letters come out as letters
            // and fillers as K or X; the cell alone, read surely, is right.
            out.Text[i] = s[0];
            out.Confidence[i] = conf;
        } else { // the two readings differ: the surer one, in doubt
            if (conf > out.Confidence[i]) {
                out.Text[i] = s[0];
                out.Confidence[i] = conf;
            }
            out.Repaired[i] = true;
        }
    }
    return true;
}

bool TZoneReader::Read(const QImage &page, QList<TRecognizedField> &fields, QRect &zone, QString &error)
{
    // Cleared first, so every failed return leaves fields empty.
    fields.clear();
    if (!m_api) {
        error = QStringLiteral("The recognition engine was not started");
        return false;
    }
    // Pages under 50x20 px are rejected as having no zone.
    if (page.isNull() || page.width() < 50 || page.height() < 20) {
        error = kNoZone;
        return false;
    }
    const QImage gray = Gray(page);
    TBand b1, b2;
    if (!FindZone(Bands(gray, InkThreshold(gray)), b1, b2)) {
        error = kNoZone;
        return false;
    }
    // Spans the wider of the two bands, from the top of the first line to the bottom of the
    // second.
    zone = QRect(QPoint(std::min(b1.Left, b2.Left), b1.Top), QPoint(std::max(b1.Right, b2.Right), b2.Bottom));

    TLine l1, l2;
    if (!ReadLine(gray, QRect(QPoint(b1.Left, b1.Top), QPoint(b1.Right, b1.Bottom)), 0, l1)
        || !ReadLine(gray, QRect(QPoint(b2.Left, b2.Top), QPoint(b2.Right, b2.Bottom)), 1, l2)) {
        error = QStringLiteral("The recognition engine failed on the machine-readable zone");
        return false;
    }
    const QString unreadable
        = kNoZone + QStringLiteral(" (the lines read do not make a passport's zone: \"%1\", \"%2\")");

    // At least 4 of the first 5 cells must match; the prefix is then written in exactly.
    int prefixMatches = 0;
    for (int i = 0; i < 5; ++i)
        prefixMatches += l1.Text[i] == QLatin1Char("PNRUS"[i]);
    if (prefixMatches < 4) {
        error = unreadable.arg(l1.Text, l2.Text);
        return false;
    }
    l1.Text.replace(0, 5, QStringLiteral("PNRUS"));
    l2.Repair(0, 10, RepairDigit);
    l2.Repair(13, 20, RepairDigit);
    l2.Repair(28, 41, RepairDigit);
    l2.Repair(42, 44, RepairDigit);
    // Cells 21-27 may hold fillers, so '<' is kept there.
    l2.Repair(21, 28, [](QChar c) { return c == QLatin1Char('<') ? c : RepairDigit(c); });
    QString nationality = l2.Text.mid(10, 3);
    // Only this copy is corrected, 5 to S and V to U; l2.Text keeps the cells as read.
    nationality.replace(QLatin1Char('5'), QLatin1Char('S')).replace(QLatin1Char('V'), QLatin1Char('U'));
    // The number cells 0-8 and the optional data 28-40 must be all digits after repair.
    if (nationality != QLatin1String("RUS") || !AllDigits(QStringView(l2.Text).left(9))
        || !AllDigits(QStringView(l2.Text).mid(28, 13))) {
        error = unreadable.arg(l1.Text, l2.Text);
        return false;
    }
    // Names are repaired only after the zone has passed the checks above.
    l1.Repair(5, kLineLength, RepairNameLetter);

    // Names: SURNAME<<NAME<PATRONYMIC<<<...
    const QStringView names = QStringView(l1.Text).mid(5);
    // Fails when there is no "<<" or when it starts the names, which would leave an empty surname.
    const qsizetype split = names.indexOf(QLatin1String("<<"));
    if (split <= 0) {
        error = unreadable.arg(l1.Text, l2.Text);
        return false;
    }
    qsizetype nameEnd = names.indexOf(QLatin1Char('<'), split + 2);
    if (nameEnd < 0)
        nameEnd = names.size();
    // Worked example: names "IVANOV<<IVAN<IVANOVICH<<<" give split 6, nameEnd 12 and secEnd 22.
    // This yields the cells 5-10, 13-16 and 18-26.
    qsizetype secEnd = names.indexOf(QLatin1String("<<"), nameEnd + 1);
    if (secEnd < 0)
        secEnd = names.size();
    // Trailing fillers are trimmed when no "<<" ended the patronymic.
    while (secEnd > nameEnd + 1 && names[secEnd - 1] == QLatin1Char('<'))
        --secEnd;
    // p1 is at least p0, so a missing patronymic gives an empty range.
    const int s0 = 5, s1 = 5 + int(split), n0 = s1 + 2, n1 = 5 + int(nameEnd), p0 = n1 + 1,
              p1 = std::max(p0, 5 + int(secEnd));

    const QString t = l2.Text;
    const QChar sex = t[20];
    bool birthValid = false, issueValid = false;
    // The birth date is in cells 13-18 and the issue date in cells 29-34.
    const QString birth = ZoneDate(QStringView(t).mid(13, 6), birthValid);
    const QString issue = ZoneDate(QStringView(t).mid(29, 6), issueValid);
    const bool numberOk = CheckHolds(QStringView(t).left(9), t[9]);
    const bool birthOk = CheckHolds(QStringView(t).mid(13, 6), t[19]);
    const bool optionalOk = CheckHolds(QStringView(t).mid(28, 14), t[42]);
    // The final check covers cells 0-9, 13-19 and 21-42 and is held in cell 43.
    const bool finalOk = CheckHolds(QString(t.left(10) + t.mid(13, 7) + t.mid(21, 22)), t[43]);
    // When only the final check fails, no single field can be blamed, so every field is marked
    // suspect.
    const bool finalAlone = !finalOk && numberOk && birthOk && optionalOk;

    // An error flag overrides any suspect flag. A field with neither gets 0.
    const auto flags = [&](bool error, bool doubtful) -> unsigned char {
        if (error)
            return SC_FIELD_ERROR;
        return doubtful || finalAlone ? SC_FIELD_SUSPECT : 0;
    };
    const auto add = [&](const char *name, const QString &value, unsigned char f) {
        fields.append({QByteArray(name), value.toUtf8(), f});
    };
    add("PP_SurName", ToCyrillic(QStringView(l1.Text).mid(s0, s1 - s0)), flags(false, l1.Doubtful(s0, s1)));
    add("PP_Name", ToCyrillic(QStringView(l1.Text).mid(n0, n1 - n0)), flags(false, l1.Doubtful(n0, n1)));
    add("PP_SecName", ToCyrillic(QStringView(l1.Text).mid(p0, p1 - p0)).replace(QLatin1Char('?'), QLatin1Char(' ')),
        flags(false, l1.Doubtful(p0, p1)));
    const bool sexKnown = sex == QLatin1Char('M') || sex == QLatin1Char('F');
    // Any sex character other than M or F gives an empty value flagged as an error.
    add("PP_Sex", sexKnown ? (sex == QLatin1Char('M') ? QStringLiteral("МУЖ") : QStringLiteral("ЖЕН")) : QString(),
        flags(!sexKnown, l2.Doubtful(20, 21)));
    add("PP_BirthDate", birth, flags(!birthOk || !birthValid, l2.Doubtful(13, 20)));
    // The zone carries no birth place or issuing authority, so these are sent empty and unflagged.
    add("PP_BirthPlace", QString(), 0);
    // Built from cells 0, 1, 2 and 28, so it depends on both the number and the optional-data
    // checks.
    add("PP_Ser2", t.mid(0, 2) + QLatin1Char(' ') + t[2] + t[28],
        flags(!numberOk || !optionalOk,
              l2.Doubtful(0, 3) || l2.Doubtful(9, 10) || l2.Doubtful(28, 29) || l2.Doubtful(42, 43)));
    add("PP_Num2", t.mid(3, 6), flags(!numberOk, l2.Doubtful(3, 10)));
    add("PP_Kem", QString(), 0);
    // Also in doubt when cell 42, the optional data's check, is in doubt.
    add("PP_Date", issue, flags(!optionalOk || !issueValid, l2.Doubtful(29, 35) || l2.Doubtful(42, 43)));
    return true;
}
