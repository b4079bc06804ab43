/*
 * Turns any picture into the owner's 150 × 200 portrait and supplies the crop editor's dimmed
 * background. PhotoFromImage is the pipeline: it copies the crop, averages it down with BoxReduce
 * when it is at least eight times the portrait on both axes, and rescales it with the separable
 * Lanczos-3 ResampleBitmap. EncodePhotoJpeg then picks the highest JPEG quality that fits
 * kPhotoMaxBytes. Every pass converts its input to 24-bit RGB888 and indexes pixels as three bytes
 * each.
 */
#include "PhotoImage.h"

#include "Localization.h"

#include <QBuffer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// Normalised sinc, sin(πx)/(πx), with the removable point at 0 set to 1.
double Sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

struct TContribution
{
    int Pixel;
    double Weight;
};

// Source pixels and weights of every target index along one axis.
std::vector<std::vector<TContribution>> Contributors(int sourceSize, int targetSize, TResampleFilter filter,
                                                     double radius)
{
    // A one-pixel target would divide by zero in (target - 1) / (source - 1).
    const double scale = sourceSize == 1 || targetSize == 1 ? double(targetSize) / sourceSize
                                                            : double(targetSize - 1) / (sourceSize - 1);
    // When shrinking, the filter is stretched by 1/scale so each target pixel averages every
    // source pixel it covers, and its weights are multiplied by scale. Example: 600 source columns
    // to 150 give scale 149/599 ≈ 0.249 and a support of about 12 source pixels each side. Target
    // 149 then centres on 149/0.249 ≈ 599, the last source column.
    const double support = scale < 1.0 ? radius / scale : radius;
    std::vector<std::vector<TContribution>> out(targetSize);
    for (int i = 0; i < targetSize; ++i) {
        const double centre = i / scale;
        const int left = int(std::floor(centre - support));
        const int right = int(std::ceil(centre + support));
        for (int j = left; j <= right; ++j) {
            const double weight =
                scale < 1.0 ? filter((centre - j) * scale) * scale : filter(centre - j);
            // Zero weights, such as the filter's exact zero crossings, add nothing and are
            // dropped.
            if (weight == 0.0)
                continue;
            // Indices outside the source are mirrored across its edges: with 4 pixels, both -2 and
            // 5 read pixel 2. The clamp catches a mirror that is still out of range when the
            // support is wider than the source.
            int n = j < 0 ? -j : j >= sourceSize ? 2 * sourceSize - 1 - j : j;
            n = std::clamp(n, 0, sourceSize - 1);
            out[i].push_back({n, weight});
        }
    }
    return out;
}

// Lanczos lobes are negative, so a weighted sum can fall below 0 or exceed 255. It is rounded and
// clamped.
uchar Channel(double sum) { return uchar(std::clamp(std::lrint(sum), 0L, 255L)); }

} // namespace

double Lanczos3Filter(double x)
{
    if (x < 0)
        x = -x;
    // Zero for |x| ≥ 3, which matches the radius 3.0 that PhotoFromImage passes.
    return x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
}

bool ResampleBitmap(const QImage &source, QImage &target, TResampleFilter filter, double radius, QString *error)
{
    // Any zero dimension of source or target fails. The target's pixels are never read, only its
    // size.
    if (source.width() == 0 || source.height() == 0 || target.width() == 0 || target.height() == 0) {
        if (error)
            *error = TranslateText("Source bitmap too small");
        return false;
    }
    const QImage src = source.convertToFormat(QImage::Format_RGB888);
    const int tw = target.width(), th = target.height();
    // Columns first, into an image of the target's width and the source's height.
    QImage work(tw, src.height(), QImage::Format_RGB888);
    const auto columns = Contributors(src.width(), tw, filter, radius);
    for (int y = 0; y < src.height(); ++y) {
        const uchar *in = src.constScanLine(y);
        uchar *out = work.scanLine(y);
        for (int x = 0; x < tw; ++x) {
            double r = 0, g = 0, b = 0;
            for (const auto &c : columns[x]) {
                r += in[c.Pixel * 3] * c.Weight;
                g += in[c.Pixel * 3 + 1] * c.Weight;
                b += in[c.Pixel * 3 + 2] * c.Weight;
            }
            out[x * 3] = Channel(r);
            out[x * 3 + 1] = Channel(g);
            out[x * 3 + 2] = Channel(b);
        }
    }
    // The second pass filters work's rows, using the same contributor list for every column.
    QImage result(tw, th, QImage::Format_RGB888);
    const auto rows = Contributors(src.height(), th, filter, radius);
    for (int y = 0; y < th; ++y) {
        uchar *out = result.scanLine(y);
        for (int x = 0; x < tw; ++x) {
            double r = 0, g = 0, b = 0;
            for (const auto &c : rows[y]) {
                const uchar *in = work.constScanLine(c.Pixel) + x * 3;
                r += in[0] * c.Weight;
                g += in[1] * c.Weight;
                b += in[2] * c.Weight;
            }
            out[x * 3] = Channel(r);
            out[x * 3 + 1] = Channel(g);
            out[x * 3 + 2] = Channel(b);
        }
    }
    target = result;
    return true;
}

QImage DimBitmap(const QImage &source)
{
    const QImage src = source.convertToFormat(QImage::Format_RGB888);
    QImage out = src.copy();
    const int w = src.width(), h = src.height();
    // A picture smaller than 3 × 3 has no interior and is returned undimmed.
    if (w < 3 || h < 3)
        return out;
    static constexpr int kWeights[3][3] = {{5, 15, 5}, {15, 20, 15}, {5, 15, 5}};
    for (int y = 1; y < h - 1; ++y) {
        uchar *o = out.scanLine(y);
        for (int x = 1; x < w - 1; ++x) {
            int sum[3] = {0, 0, 0};
            for (int dy = -1; dy <= 1; ++dy) {
                const uchar *in = src.constScanLine(y + dy);
                for (int dx = -1; dx <= 1; ++dx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += in[(x + dx) * 3 + c] * kWeights[dy + 1][dx + 1];
            }
            // The kernel sums to 100, so sum / 100 is a channel's weighted average. e is 0.4 of
            // the 30/59/11 luminance, and each channel becomes a tenth of its average plus e.
            // Example: white gives sum 25500, e = 25500 / 250 = 102, and 25 + 102 = 127.
            const int e = ((sum[0] / 100) * 30 + (sum[1] / 100) * 59 + (sum[2] / 100) * 11) / 250;
            for (int c = 0; c < 3; ++c)
                o[x * 3 + c] = uchar(std::min(255, sum[c] / 1000 + e));
        }
    }
    const int bpl = w * 3;
    // Borders are copied from their neighbours: rows 0 and h-1 first, then columns 0 and w-1 of
    // every row. This leaves each corner with the diagonal interior pixel.
    std::memcpy(out.scanLine(0), out.constScanLine(1), bpl);
    std::memcpy(out.scanLine(h - 1), out.constScanLine(h - 2), bpl);
    for (int y = 0; y < h; ++y) {
        uchar *o = out.scanLine(y);
        std::memcpy(o, o + 3, 3);
        std::memcpy(o + (w - 1) * 3, o + (w - 2) * 3, 3);
    }
    return out;
}

bool EncodePhotoJpeg(const QImage &picture, QByteArray &jpeg, QString *error, int maxBytes, int *quality)
{
    const auto encode = [&picture](int q) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", q);
        return bytes;
    };
    // A binary search over qualities 1 to 100 takes about seven encodings and assumes the size
    // grows with quality. An empty encoding counts as too large.
    int low = 1, high = 100, best = 0;
    QByteArray bestBytes;
    while (low <= high) {
        const int middle = low + (high - low) / 2;
        QByteArray bytes = encode(middle);
        if (bytes.isEmpty() || bytes.size() > maxBytes) {
            high = middle - 1;
        } else {
            best = middle;
            bestBytes = std::move(bytes);
            low = middle + 1;
        }
    }
    // best stays 0 when no quality produced a non-empty JPEG within maxBytes. jpeg and quality are
    // then left untouched.
    if (best == 0) {
        if (error)
            *error = TranslateText("The photo does not fit into %1 bytes even at the lowest JPEG quality.")
                         .arg(maxBytes);
        return false;
    }
    jpeg = bestBytes;
    if (quality)
        *quality = best;
    return true;
}

QRect CentredPhotoCrop(const QSize &size)
{
    int w = size.width(), h = size.height();
    // The sides are cross-multiplied so a too-wide picture is compared with 3:4 without division.
    // Example: 4000 × 3000 is too wide, so w = 3000 × 150 / 200 = 2250 and the crop is 2250 × 3000
    // at x = 875, y = 0.
    if (w * kPhotoHeight > h * kPhotoWidth)
        w = std::max(1, int(std::lround(double(h) * kPhotoWidth / kPhotoHeight)));
    else
        h = std::max(1, int(std::lround(double(w) * kPhotoHeight / kPhotoWidth)));
    return QRect((size.width() - w) / 2, (size.height() - h) / 2, w, h);
}

namespace {

// Averages blocks of factor x factor pixels: a camera picture many times the
// portrait's size comes down to a few times it before the Lanczos pass, whose
// cost grows with the reduction (the pass still does the real filtering).
QImage BoxReduce(const QImage &source, int factor)
{
    const QImage src = source.convertToFormat(QImage::Format_RGB888);
    // Integer division drops the last width % factor columns and height % factor rows.
    const int w = src.width() / factor, h = src.height() / factor;
    QImage out(w, h, QImage::Format_RGB888);
    std::vector<quint32> sums(size_t(w) * 3);
    const quint32 area = quint32(factor * factor);
    for (int y = 0; y < h; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int dy = 0; dy < factor; ++dy) {
            const uchar *in = src.constScanLine(y * factor + dy);
            for (int x = 0; x < w; ++x) {
                const uchar *p = in + size_t(x) * factor * 3;
                quint32 *s = &sums[size_t(x) * 3];
                for (int dx = 0; dx < factor; ++dx, p += 3) {
                    s[0] += p[0];
                    s[1] += p[1];
                    s[2] += p[2];
                }
            }
        }
        uchar *line = out.scanLine(y);
        // Adding area / 2 rounds the block average to the nearest value.
        for (int i = 0; i < w * 3; ++i)
            line[i] = uchar((sums[size_t(i)] + area / 2) / area);
    }
    return out;
}

} // namespace

bool PhotoFromImage(const QImage &picture, const QRect &crop, QByteArray &jpeg, QString *error)
{
    QImage cut = picture.copy(crop);
    // Down to no less than four times the portrait before the Lanczos pass.
    const int factor = std::min(cut.width() / (kPhotoWidth * 4), cut.height() / (kPhotoHeight * 4));
    if (factor >= 2)
        cut = BoxReduce(cut, factor);
    QImage portrait(kPhotoWidth, kPhotoHeight, QImage::Format_RGB888);
    // The cut is stretched to 150 × 200 whatever its aspect ratio. The JPEG is encoded only when
    // resampling succeeded, and both steps report through the same error.
    return ResampleBitmap(cut, portrait, Lanczos3Filter, 3.0, error) && EncodePhotoJpeg(portrait, jpeg, error);
}
