// The passport scan through the scanning library (package, scan of a 300 dpi
// page from a file, recognition, the fields read) against Tesseract's own
// command-line program reading the same page file in the same run; and the
// owner photo's crop, resample and encode of a 3000 x 4000 picture against
// Qt's smooth scaling and one JPEG encode.
//
//   bench_scan <install tree Bin/ of the build>

#include "PassportPage.h"
#include "PhotoImage.h"
#include "scapi.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QLibrary>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Timed repetitions per measurement; each printed result is the median of these runs.
constexpr int kScanRuns = 7, kPhotoRuns = 15;

// Prints to stderr and ends the process with code 1. Because it is [[noreturn]], callers continue
// as if the failing branch never returns.
[[noreturn]] void Fail(const QString &what)
{
    std::fprintf(stderr, "bench_scan: %s\n", qPrintable(what));
    std::exit(1);
}

// Sorts a copy and takes the element at size/2. Seven runs give the fourth smallest, an even count
// gives the upper of the two middle values, and an empty list gives 0.
double Median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// Looks up an exported symbol and casts it to the function-pointer type T. A missing export ends
// the program, so every pointer returned is non-null.
template <typename T> T Resolve(QLibrary &library, const char *name)
{
    auto fn = reinterpret_cast<T>(library.resolve(name));
    if (!fn)
        Fail(QStringLiteral("scproxy.so lacks %1").arg(QLatin1String(name)));
    return fn;
}

// A busy 3000 x 4000 picture (a JPEG of flat colour would flatter the encoder).
QImage LargePicture()
{
    QImage picture(3000, 4000, QImage::Format_RGB32);
    // A fixed seed draws the same picture every run, so encode times compare across runs.
    QRandomGenerator random(20);
    for (int y = 0; y < picture.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            line[x] = qRgb((x / 7 + y / 11) & 255, (x * y / 4000) & 255, int(random.bounded(256)));
    }
    // The filled ellipse over the noise adds one large smooth region to the busy background.
    QPainter p(&picture);
    p.setBrush(QColor(220, 180, 150));
    p.drawEllipse(QRect(800, 900, 1400, 1800));
    return picture;
}

} // namespace

// argv[1] is the folder holding the scanning library. The page and settings go into a temporary
// folder that is removed when dir goes out of scope.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        Fail(QStringLiteral("usage: bench_scan <Bin folder>"));
    QTemporaryDir dir;
    const QString page = dir.filePath(QStringLiteral("page.png"));
    PassportData data;
    data.SurName = QStringLiteral("ЩЕРБАКОВ");
    data.Name = QStringLiteral("ЮРИЙ");
    data.SecName = QStringLiteral("ВЯЧЕСЛАВОВИЧ");
    data.BirthDate = QDate(1974, 3, 5);
    data.Series = QStringLiteral("4509");
    data.Number = QStringLiteral("123456");
    data.IssueDate = QDate(2019, 11, 20);
    data.Subdivision = QStringLiteral("770-093");
    // The page is drawn from data at 300 dpi and saved as PNG; both the library and the
    // command-line program read this one file.
    if (!RenderPassportPage(data, 300).save(page))
        Fail(QStringLiteral("the page cannot be written"));
    const QString settings = dir.filePath(QStringLiteral("scapi.ini"));
    {
        QFile f(settings);
        if (!f.open(QIODevice::WriteOnly))
            Fail(QStringLiteral("the settings cannot be written"));
        // Points the scanner source at the page file and sets recognition to English, the same
        // language the command-line runs pass with -l eng.
        f.write(QStringLiteral("[Scanner]\nSource=file:%1\n[Recognition]\nLanguages=eng\n").arg(page).toUtf8());
    }

    QLibrary library(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/scproxy.so"));
    if (!library.load())
        Fail(library.errorString());
    const auto initialize = Resolve<ScInitialize_t>(library, "ScInitialize");
    const auto setup = Resolve<ScSetupContext_t>(library, "ScSetupContext");
    const auto terminate = Resolve<ScTerminate_t>(library, "ScTerminate");
    const auto message = Resolve<ScGetErrorMessage_t>(library, "ScGetErrorMessage");
    const auto create = Resolve<ScPackageCreate_t>(library, "ScPackageCreate");
    const auto destroy = Resolve<ScPackageDestroy_t>(library, "ScPackageDestroy");
    const auto select = Resolve<ScScannerSelectTWAINSource_t>(library, "ScScannerSelectTWAINSource");
    const auto open = Resolve<ScScannerOpen_t>(library, "ScScannerOpen");
    const auto close = Resolve<ScScannerClose_t>(library, "ScScannerClose");
    const auto scan = Resolve<ScPackageScan_t>(library, "ScPackageScan");
    const auto recog = Resolve<ScPackageRecog_t>(library, "ScPackageRecog");
    const auto firstDoc = Resolve<ScPackageGetFirstDoc_t>(library, "ScPackageGetFirstDoc");
    const auto field = Resolve<ScPackageGetFieldValue_t>(library, "ScPackageGetFieldValue");

    // One instance serves every timed run; its settings file is applied once, before any package
    // is created.
    const SC_HANDLE instance = initialize(0);
    setup(instance, settings.toUtf8().constData());
    // One full cycle per call: create a package, select the source, open the scanner, scan,
    // recognise and close. It then reads every listed field into a zeroed buffer, checks the
    // number and destroys the package. Any failed step exits with the library's own message.
    const auto once = [&] {
        SC_HANDLE package = create(instance, 0);
        if (!package || !select(instance, nullptr))
            Fail(QString::fromUtf8(message(instance, 0)));
        const SC_HANDLE scanner = open(instance, 1, nullptr);
        if (!scanner || !scan(package, scanner, 0) || !recog(package, 0))
            Fail(QString::fromUtf8(message(instance, 0)));
        close(scanner);
        const SC_HANDLE doc = firstDoc(package);
        for (const char *name : {"PP_SurName", "PP_Name", "PP_SecName", "PP_Sex", "PP_BirthDate", "PP_BirthPlace",
                                 "PP_Ser2", "PP_Num2", "PP_Kem", "PP_Date", "photo"}) {
            unsigned char flags[SC_FIELD_BUFFER_SIZE] = {};
            field(doc, name, flags);
        }
        // With a null buffer, the code uses the return value as UTF-8 text. Only the number is
        // compared, as the check that recognition read the page.
        if (QString::fromUtf8(field(doc, "PP_Num2", nullptr)) != data.Number)
            Fail(QStringLiteral("the page was read wrongly"));
        destroy(&package);
    };
    QElapsedTimer t;
    t.start();
    once(); // Tesseract starts here, once per instance
    // The first call is kept out of the median and printed separately.
    const double first = t.nsecsElapsed() / 1e6;
    QList<double> library_ms, cli_ms;
    for (int i = 0; i < kScanRuns; ++i) {
        t.restart();
        once();
        library_ms << t.nsecsElapsed() / 1e6;
    }
    terminate(instance, 0);

    // Each command-line run is a new process that writes its text next to the page. A run that
    // takes longer than 120 s, or exits with a nonzero code, ends the benchmark.
    for (int i = 0; i < kScanRuns; ++i) {
        QProcess tesseract;
        t.restart();
        tesseract.start(QStringLiteral("tesseract"),
                        {page, dir.filePath(QStringLiteral("out")), QStringLiteral("-l"), QStringLiteral("eng")});
        if (!tesseract.waitForFinished(120000) || tesseract.exitCode() != 0)
            Fail(QStringLiteral("tesseract did not run: ") + tesseract.errorString());
        cli_ms << t.nsecsElapsed() / 1e6;
    }
    // The divisor is at least 0.001 ms, so a zero median cannot cause a division by zero.
    std::printf(
        "%-44s library %8.1f ms  tesseract program %8.1f ms  ratio %5.2f  (first call %.1f ms; goal: within 1.5x)\n",
        "passport page 300 dpi: scan and recognise", Median(library_ms), Median(cli_ms),
        Median(library_ms) / std::max(Median(cli_ms), 0.001), first);

    const QImage picture = LargePicture();
    // Both paths use this same crop rectangle, so only the resample and encode differ.
    const QRect crop = CentredPhotoCrop(picture.size());
    QList<double> photo_ms, qt_ms;
    qsizetype bytes = 0;
    // Each iteration times the photo path and then the Qt path on the same picture. bytes keeps
    // the size of the last photo JPEG for the report.
    for (int i = 0; i < kPhotoRuns; ++i) {
        QByteArray jpeg;
        QString error;
        t.restart();
        if (!PhotoFromImage(picture, crop, jpeg, &error))
            Fail(error);
        photo_ms << t.nsecsElapsed() / 1e6;
        bytes = jpeg.size();

        QByteArray plain;
        t.restart();
        // The Qt baseline: crop, one smooth scale to kPhotoWidth x kPhotoHeight ignoring aspect
        // ratio, then one JPEG write into memory.
        const QImage small
            = picture.copy(crop).scaled(kPhotoWidth, kPhotoHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QBuffer buffer(&plain);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "jpeg").write(small);
        qt_ms << t.nsecsElapsed() / 1e6;
    }
    std::printf("%-44s photo %8.1f ms  Qt smooth + 1 JPEG %8.1f ms  ratio %5.2f  (%lld bytes; goal: under 100 ms)\n",
                "photo 3000 x 4000 to 150 x 200 JPEG", Median(photo_ms), Median(qt_ms),
                Median(photo_ms) / std::max(Median(qt_ms), 0.001), static_cast<long long>(bytes));
    return 0;
}
