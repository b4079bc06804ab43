// The LZW coder of stored operation descriptions: compress and decompress a
// 1 MB description (parameters and a long script) against zlib (qCompress,
// qUncompress) on the same bytes in the same run.

#include "LZ.h"
#include "Windows1251.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Builds one fixed description of about 1 MB, then times Lz::Compress and Lz::Decompress against
// qCompress and qUncompress on the same bytes. Each figure is the median of kRounds timed runs
// after one warm-up. Both round trips are checked against the input only after all timing, and
// then the sizes and the LZW/zlib time ratios are printed.
constexpr int kRounds = 15;

// A description as the editor writes it: typed parameters with Cyrillic
// captions and values, combo choices and a script, about 1 MB in all.
QByteArray Description()
{
    // A fixed seed makes every run produce the same bytes, so timings from separate runs can be
    // compared.
    QRandomGenerator g(2024);
    QString xml =
        QStringLiteral("<Package CPU_Priority=\"3\">\n <Param_Info Name=\"Сезонная акция\" Code=\"SEASON\">\n");
    QString body = QStringLiteral("const\n");
    int n = 0;
    // Generation stops once the XML and the script together reach 1,048,576 characters, counted as
    // UTF-16 units before encoding.
    while (xml.size() + body.size() < 1'048'576) {
        const QString code = QStringLiteral("P%1").arg(n);
        body += QStringLiteral("  %1 = :%1;\n").arg(code);
        // Parameters cycle through four kinds by n % 4: an integer spin edit, a date, an
        // eight-choice combo box and a text.
        switch (n % 4) {
        case 0:
            xml += QStringLiteral(
                       "  <Param Type=\"ftInteger\" Name=\"Порог суммы покупок %1\" Code=\"%2\" Element=\"SPINEDIT\" "
                       "Value=\"%3\" Min=\"0\" Max=\"1000000\"/>\n")
                       .arg(n)
                       .arg(code)
                       .arg(g.bounded(100000));
            break;
        case 1:
            xml +=
                QStringLiteral("  <Param Type=\"ftDate\" Name=\"Начало периода %1\" Code=\"%2\" Element=\"DATEEDIT\" "
                               "Value=\"2025-%3-%4\"/>\n")
                    .arg(n)
                    .arg(code)
                    .arg(1 + g.bounded(12), 2, 10, QLatin1Char('0'))
                    .arg(1 + g.bounded(28), 2, 10, QLatin1Char('0'));
            break;
        case 2: {
            xml += QStringLiteral(
                       "  <Param Type=\"ftInteger\" Name=\"Зал %1\" Code=\"%2\" Element=\"COMBOBOX\" Value=\"%3\">\n")
                       .arg(n)
                       .arg(code)
                       .arg(g.bounded(8));
            for (int v = 0; v < 8; ++v)
                xml += QStringLiteral("   <Value Name=\"Зал №%1, кинотеатр «%2»\" Value=\"%1\"/>\n")
                           .arg(v)
                           .arg(g.bounded(40));
            xml += QStringLiteral("  </Param>\n");
            break;
        }
        default:
            xml += QStringLiteral(
                       "  <Param Type=\"ftString\" Name=\"Текст сообщения %1\" Code=\"%2\" Element=\"TEXTEDIT\" "
                       "Value=\"Уважаемый гость! Начислено %3 бонусов за сеанс %4\"/>\n")
                       .arg(n)
                       .arg(code)
                       .arg(g.bounded(500))
                       .arg(g.bounded(100000));
        }
        ++n;
    }
    body += QStringLiteral("var\n  Sum: Currency;\nbegin\n  Sum := 0;\n");
    // One condition is written per four parameters; i = 0 compares P0 and logs P3. The > is
    // written as &gt; because the script sits inside the XML Body element.
    for (int i = 0; i < n; i += 4)
        body += QStringLiteral("  if Sum &gt; P%1 then AddLogMessage(P%2);\n").arg(i).arg(i + 3);
    body += QStringLiteral("end.");
    xml += QStringLiteral("  <Body>") + body + QStringLiteral("</Body>\n </Param_Info>\n</Package>");
    // Stored as the editor stores it: Windows-1251.
    return Platform::EncodeWindows1251(xml, true);
}

template <typename F> double Median(F &&run)
{
    std::vector<double> ms;
    // The warm-up run is not timed. Of the kRounds timed runs, the middle one after sorting (index
    // 7 of 15) is returned.
    run(); // warm-up
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        run();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main()
{
    const QByteArray input = Description();
    QByteArray lz, z;
    Lz::TDecodeResult back;
    QByteArray zBack;
    const double lzCompress = Median([&] { lz = Lz::Compress(input); });
    const double lzDecompress = Median([&] { back = Lz::Decompress(lz); });
    const double zCompress = Median([&] { z = qCompress(input); });
    const double zDecompress = Median([&] { zBack = qUncompress(z); });
    // The round trips are checked only after timing, using the last run of each. LZW must also
    // report its decoding as complete.
    if (!back.Complete || back.Data != input || zBack != input) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    std::printf("1 MB operation description (%lld bytes), median of %d rounds\n", qlonglong(input.size()), kRounds);
    std::printf("  LZW   compress %7.2f ms  decompress %7.2f ms  round trip %7.2f ms  size %8lld (%.1f%%)\n",
                lzCompress, lzDecompress, lzCompress + lzDecompress, qlonglong(lz.size()),
                100.0 * lz.size() / input.size());
    std::printf("  zlib  compress %7.2f ms  decompress %7.2f ms  round trip %7.2f ms  size %8lld (%.1f%%)\n", zCompress,
                zDecompress, zCompress + zDecompress, qlonglong(z.size()), 100.0 * z.size() / input.size());
    // The goal compares whole round trips: LZW's compress plus decompress time over zlib's.
    const double ratio = (lzCompress + lzDecompress) / (zCompress + zDecompress);
    std::printf("  ratio LZW/zlib round trip %.2f, compress %.2f, decompress %.2f  (goal <= 3.00)\n", ratio,
                lzCompress / zCompress, lzDecompress / zDecompress);
    return 0;
}
