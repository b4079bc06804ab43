// The scanning library as a host uses it: loaded by path, pages rendered with
// known data scanned from files and through SANE, every field and its flags
// checked; broken files and devices, the source chooser, stale handles and
// the package folder.

#include "PassportPage.h"
#include "PassportZone.h"
#include "scapi.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLibrary>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

using TFlags = QHash<QByteArray, unsigned char>;

// These are the ten fields Fields reads from each document, in the order recognise compares them.
const QList<QByteArray> kFields = {"PP_SurName",    "PP_Name", "PP_SecName", "PP_Sex", "PP_BirthDate",
                                   "PP_BirthPlace", "PP_Ser2", "PP_Num2",    "PP_Kem", "PP_Date"};

// The entry points of the loaded library are held here. Each one is null until initTestCase
// resolves it by name, and every test calls through them.
struct TApi
{
    ScGetScanifyAPIVersion_t Version = nullptr;
    ScInitialize_t Initialize = nullptr;
    ScSetupContext_t SetupContext = nullptr;
    ScTerminate_t Terminate = nullptr;
    ScGetErrorCode_t ErrorCode = nullptr;
    ScGetErrorMessage_t ErrorMessage = nullptr;
    ScPackageCreate_t PackageCreate = nullptr;
    ScPackageDestroy_t PackageDestroy = nullptr;
    ScPackageGetInformation_t PackageInfo = nullptr;
    ScScannerGetTWAINSourceCount_t SourceCount = nullptr;
    ScScannerGetTWAINSourceName_t SourceName = nullptr;
    ScScannerSelectTWAINSource_t SelectSource = nullptr;
    ScScannerOpen_t ScannerOpen = nullptr;
    ScScannerSetConfiguration_t ScannerConfigure = nullptr;
    ScScannerClose_t ScannerClose = nullptr;
    ScPackageScan_t Scan = nullptr;
    ScImageExport_t Export = nullptr;
    ScPackageRecog_t Recog = nullptr;
    ScPackageGetFirstDoc_t FirstDoc = nullptr;
    ScPackageGetNextDoc_t NextDoc = nullptr;
    ScPackageGetDocInformation_t DocInfo = nullptr;
    ScPackageGetFormInformation_t FormInfo = nullptr;
    ScPackageGetFieldValue_t FieldValue = nullptr;
};

// One instance of the library with a settings file of the test's own.
struct TSession
{
    // A reference to the test's own m_api, which outlives every session.
    const TApi &Api;
    // A value of 0 means no handle. Scanner is set only by Scan, so the destructor closes only a
    // scanner this session opened.
    SC_HANDLE Instance = 0, Package = 0, Scanner = 0;

    // SetupContext is skipped only when Settings could not write its file. Otherwise the instance
    // reads the test's file instead of its defaults.
    TSession(const TApi &api, const QString &settings) : Api(api)
    {
        Instance = Api.Initialize(0);
        if (!settings.isEmpty())
            Api.SetupContext(Instance, settings.toUtf8().constData());
        Package = Api.PackageCreate(Instance, 0);
    }
    // The scanner is closed before its package is destroyed, and the instance is terminated last.
    // PackageDestroy gets the handle's address, and packageFolder shows that this zeroes it.
    ~TSession()
    {
        if (Scanner)
            Api.ScannerClose(Scanner);
        if (Package)
            Api.PackageDestroy(&Package);
        Api.Terminate(Instance, 0);
    }
    // The text of the instance's last error, as UTF-8.
    QString Error() const { return QString::fromUtf8(Api.ErrorMessage(Instance, 0)); }
    // The buffer starts zeroed, so a call that writes nothing yields an empty string.
    QString Folder() const
    {
        char info[SC_PACKAGE_INFO_SIZE] = {};
        Api.PackageInfo(Package, info);
        return QString::fromUtf8(info);
    }
    // Select, open and scan as the worker does; the image handle or 0.
    SC_HANDLE Scan(const SC_SourceChooser *chooser = nullptr)
    {
        // A null chooser works only when the settings name a source; otherwise selection fails and
        // 0 is returned.
        if (!Api.SelectSource(Instance, chooser))
            return 0;
        // The handle is kept in the session, so the destructor closes it even when the test fails
        // halfway.
        Scanner = Api.ScannerOpen(Instance, 1, nullptr);
        if (!Scanner)
            return 0;
        Api.ScannerConfigure(Scanner, "ScanPassportAndDriveLic");
        return Api.Scan(Package, Scanner, 0);
    }
    // The fields of the only document, which must be of form "Passport1".
    bool Fields(QHash<QByteArray, QString> &values, TFlags &flags)
    {
        // A package without a document, for example one not yet recognised, fails here.
        const SC_HANDLE doc = Api.FirstDoc(Package);
        if (!doc)
            return false;
        unsigned char info[SC_DOC_INFO_SIZE] = {};
        char form[SC_FORM_INFO_SIZE] = {};
        int32_t formId = 0;
        if (!Api.DocInfo(doc, info))
            return false;
        // The form id is read from the first four bytes of the document information.
        std::memcpy(&formId, info, sizeof formId);
        // NextDoc must return 0, so the package holds exactly one document.
        if (!Api.FormInfo(Package, formId, form) || QByteArray(form) != "Passport1" || Api.NextDoc(doc) != 0)
            return false;
        for (const QByteArray &f : kFields) {
            // A fresh zeroed buffer per field. After the call its first byte is read as the
            // field's flags.
            unsigned char buffer[SC_FIELD_BUFFER_SIZE] = {};
            values[f] = QString::fromUtf8(Api.FieldValue(doc, f.constData(), buffer));
            flags[f] = buffer[0];
        }
        // The photo is asked for without a buffer, so it carries no flags.
        values["photo"] = QString::fromUtf8(Api.FieldValue(doc, "photo", nullptr));
        return true;
    }
};

// Names are taken as UTF-8 Cyrillic, while series, number and subdivision code are Latin-1 digit
// strings.
PassportData Person(const char *sur, const char *name, const char *sec, bool male, QDate birth, const char *series,
                    const char *number, QDate issued, const char *code)
{
    PassportData d;
    d.SurName = QString::fromUtf8(sur);
    d.Name = QString::fromUtf8(name);
    d.SecName = QString::fromUtf8(sec);
    d.Male = male;
    d.BirthDate = birth;
    d.Series = QString::fromLatin1(series);
    d.Number = QString::fromLatin1(number);
    d.IssueDate = issued;
    d.Subdivision = QString::fromLatin1(code);
    return d;
}

// Most tests use this person: a male holder whose names contain Щ, Ю, Й, Я and Ч.
PassportData Shcherbakov()
{
    return Person("ЩЕРБАКОВ", "ЮРИЙ", "ВЯЧЕСЛАВОВИЧ", true, QDate(1974, 3, 5), "4509", "123456", QDate(2019, 11, 20),
                  "770-093");
}

// Every field named here gets the same flag. Fields left out are expected to be 0 through
// flags.value(f, 0).
TFlags ZoneFlags(unsigned char flag, const QList<QByteArray> &fields)
{
    TFlags f;
    for (const QByteArray &name : fields)
        f[name] = flag;
    return f;
}

// The chooser of the tests: answers Answer and keeps what it was offered.
struct TChooser
{
    QByteArray Answer;
    QStringList Offered;
    int Calls = 0;
    // This is the callback passed in SC_SourceChooser, and context is the TChooser. It records
    // every offered name, and returns 0 (nothing chosen) when Answer is empty. Otherwise qstrncpy
    // copies the answer cut to size and terminated.
    static SC_BOOL Choose(void *context, int32_t count, const char *const *names, char *chosen, int32_t size)
    {
        auto *self = static_cast<TChooser *>(context);
        ++self->Calls;
        for (int i = 0; i < count; ++i)
            self->Offered << QString::fromUtf8(names[i]);
        if (self->Answer.isEmpty())
            return 0;
        qstrncpy(chosen, self->Answer.constData(), size_t(size));
        return 1;
    }
};

} // namespace

// The test functions share one loaded library and one temporary folder. initTestCase must succeed
// first, because it resolves m_api and writes the SANE configuration.
class TestScProxy : public QObject
{
    Q_OBJECT

    QLibrary m_library;
    // Filled by initTestCase and then only read.
    TApi m_api;
    // Every page, settings file and the SANE configuration live here for the whole run.
    QTemporaryDir m_dir;

    // A settings file with this source and SANE options.
    QString Settings(const QString &source, const QStringList &options = {},
                     const QString &name = QStringLiteral("scapi.ini"))
    {
        // The default name is scapi.ini, so each call rewrites the same file unless a name is
        // given.
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        f.write(
            QStringLiteral(
                "[Scanner]\nSource=%1\nResolution=300\nMode=Color\n[SaneOptions]\n%2\n[Recognition]\nLanguages=eng\n")
                .arg(source, options.join(QLatin1Char('\n')))
                .toUtf8());
        // An empty result makes TSession skip SetupContext.
        return path;
    }
    // Renders the page at the given resolution. An empty path means the save failed.
    QString PageFile(const PassportData &d, int dpi, const QString &name)
    {
        const QString path = m_dir.filePath(name);
        return RenderPassportPage(d, dpi).save(path) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Only the two virtual backends: nothing on this machine is probed.
        QDir(m_dir.path()).mkpath(QStringLiteral("sane"));
        QFile dll(m_dir.filePath(QStringLiteral("sane/dll.conf")));
        QVERIFY(dll.open(QIODevice::WriteOnly));
        dll.write("pnm\ntest\n");
        dll.close();
        // The variable is set before the library is loaded, so its SANE backends are read from
        // this file.
        qputenv("SANE_CONFIG_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("sane"))));

        // If CS_DIST_DIR is unset, the path becomes "/Bin/scproxy.so".
        m_library.setFileName(qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/scproxy.so"));
        QVERIFY2(m_library.load(), qPrintable(m_library.errorString()));
        // QVERIFY here returns only from the lambda, so the remaining names are still resolved.
        // The failure is recorded all the same.
        const auto resolve = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(m_library.resolve(name));
            QVERIFY2(fn, name);
        };
        resolve(m_api.Version, "ScGetScanifyAPIVersion");
        resolve(m_api.Initialize, "ScInitialize");
        resolve(m_api.SetupContext, "ScSetupContext");
        resolve(m_api.Terminate, "ScTerminate");
        resolve(m_api.ErrorCode, "ScGetErrorCode");
        resolve(m_api.ErrorMessage, "ScGetErrorMessage");
        resolve(m_api.PackageCreate, "ScPackageCreate");
        resolve(m_api.PackageDestroy, "ScPackageDestroy");
        resolve(m_api.PackageInfo, "ScPackageGetInformation");
        resolve(m_api.SourceCount, "ScScannerGetTWAINSourceCount");
        resolve(m_api.SourceName, "ScScannerGetTWAINSourceName");
        resolve(m_api.SelectSource, "ScScannerSelectTWAINSource");
        resolve(m_api.ScannerOpen, "ScScannerOpen");
        resolve(m_api.ScannerConfigure, "ScScannerSetConfiguration");
        resolve(m_api.ScannerClose, "ScScannerClose");
        resolve(m_api.Scan, "ScPackageScan");
        resolve(m_api.Export, "ScImageExport");
        resolve(m_api.Recog, "ScPackageRecog");
        resolve(m_api.FirstDoc, "ScPackageGetFirstDoc");
        resolve(m_api.NextDoc, "ScPackageGetNextDoc");
        resolve(m_api.DocInfo, "ScPackageGetDocInformation");
        resolve(m_api.FormInfo, "ScPackageGetFormInformation");
        resolve(m_api.FieldValue, "ScPackageGetFieldValue");
        // Calling Version is only reached once every resolve succeeded.
        QVERIFY(QByteArray(m_api.Version()).startsWith("Scanify API"));
    }

    // The zone the renderer writes follows the alphabet and check digits.
    void zoneText()
    {
        PassportData d = Shcherbakov();
        // The two zone lines are produced by PassportMrz from the default person.
        QCOMPARE(PassportMrz(d),
                 QStringLiteral("PNRUSWERBAKOV<<7RIQ<V83ESLAVOVI3<<<<<<<<<<<<\n"
                                "4501234568RUS7403057M<<<<<<<9191120770093<54"));
        // Every letter in this set must come back unchanged after going to the zone alphabet and
        // back.
        QCOMPARE(PassportZone::ToCyrillic(PassportZone::FromCyrillic(QStringLiteral("ЁЙЩЪЬЫЭЮЯЧШЖЦ"))),
                 QStringLiteral("ЁЙЩЪЬЫЭЮЯЧШЖЦ"));
    }

    // One row per page variant. flags lists the fields expected to carry a flag, and any field not
    // listed must read 0.
    void recognise_data()
    {
        QTest::addColumn<PassportData>("data");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<TFlags>("flags");
        QTest::addColumn<bool>("mayDoubt"); // a name may be suspect, never wrong without it

        // These are the eight fields the zone carries; PP_BirthPlace and PP_Kem are not among
        // them.
        const QList<QByteArray> zone
            = {"PP_SurName", "PP_Name", "PP_SecName", "PP_Sex", "PP_BirthDate", "PP_Ser2", "PP_Num2", "PP_Date"};
        QTest::newRow("male, Щ Ю Й Я Ч") << Shcherbakov() << 300 << TFlags() << false;
        QTest::newRow("female, Ж Ё Э Ь Ш") << Person("ЖУРАВЛЁВА", "ЭЛЬВИРА", "ШАМИЛЬЕВНА", false, QDate(2001, 12, 31),
                                                     "0317", "908172", QDate(2021, 1, 9), "230-005")
                                           << 300 << TFlags() << false;
        QTest::newRow("Ъ Ц Ы, 200 dpi") << Person("ПОДЪЯЧЕВ", "ЦЫРЕН", "ЮРЬЕВИЧ", true, QDate(1958, 7, 14), "8104",
                                                  "000317", QDate(2003, 6, 2), "032-001")
                                        << 200 << TFlags() << false;
        QTest::newRow("600 dpi") << Shcherbakov() << 600 << TFlags() << false;
        PassportData margins = Shcherbakov();
        margins.MarginMm = 25;
        QTest::newRow("page with margins") << margins << 300 << TFlags() << false;
        PassportData rotated = Shcherbakov();
        rotated.RotationDeg = 0.5;
        // Only the slightly rotated page may flag a field as suspect without failing.
        QTest::newRow("rotated 0.5 degrees") << rotated << 300 << TFlags() << true;

        // The same object is reused, and only BadCheck changes between rows, because newRow stores
        // each value when it is streamed in.
        PassportData bad = Shcherbakov();
        bad.BadCheck = PassportData::BadBirthCheck;
        QTest::newRow("birth date check") << bad << 300 << ZoneFlags(SC_FIELD_ERROR, {"PP_BirthDate"}) << false;
        bad.BadCheck = PassportData::BadNumberCheck;
        QTest::newRow("number check") << bad << 300 << ZoneFlags(SC_FIELD_ERROR, {"PP_Ser2", "PP_Num2"}) << false;
        bad.BadCheck = PassportData::BadOptionalCheck;
        QTest::newRow("optional data check")
            << bad << 300 << ZoneFlags(SC_FIELD_ERROR, {"PP_Ser2", "PP_Date"}) << false;
        bad.BadCheck = PassportData::BadFinalCheck;
        // A bad final check marks all eight zone fields suspect.
        QTest::newRow("final check") << bad << 300 << ZoneFlags(SC_FIELD_SUSPECT, zone) << false;
    }

    void recognise()
    {
        QFETCH(PassportData, data);
        QFETCH(int, dpi);
        QFETCH(TFlags, flags);
        QFETCH(bool, mayDoubt);
        // The same page.png is rewritten for every row.
        const QString page = PageFile(data, dpi, QStringLiteral("page.png"));
        QVERIFY(!page.isEmpty());
        TSession s(m_api, Settings(QStringLiteral("file:") + page));
        QVERIFY2(s.Scan(), qPrintable(s.Error()));
        // Recognition works on the page the scan just put into the package.
        QVERIFY2(m_api.Recog(s.Package, 0), qPrintable(s.Error()));
        QHash<QByteArray, QString> values;
        TFlags got;
        QVERIFY(s.Fields(values, got));

        // For the default person, the series "4509" is expected as "45 09" and the birth date as
        // "05.03.1974". The birthplace and the issuer must come back empty.
        const QHash<QByteArray, QString> want = {
            {"PP_SurName", data.SurName},
            {"PP_Name", data.Name},
            {"PP_SecName", data.SecName},
            {"PP_Sex", data.Male ? QStringLiteral("МУЖ") : QStringLiteral("ЖЕН")},
            {"PP_BirthDate", data.BirthDate.toString(QStringLiteral("dd.MM.yyyy"))},
            {"PP_BirthPlace", QString()},
            {"PP_Ser2", data.Series.left(2) + QLatin1Char(' ') + data.Series.mid(2)},
            {"PP_Num2", data.Number},
            {"PP_Kem", QString()},
            {"PP_Date", data.IssueDate.toString(QStringLiteral("dd.MM.yyyy"))},
        };
        for (const QByteArray &f : kFields) {
            QCOMPARE(values[f], want[f]);
            // A field passes with its expected flag, or with suspect on rows where mayDoubt is
            // true.
            QVERIFY2(got[f] == flags.value(f, 0) || (mayDoubt && got[f] == SC_FIELD_SUSPECT),
                     qPrintable(QStringLiteral("%1 flags %2").arg(QString::fromLatin1(f)).arg(got[f])));
        }

        // The portrait, cut from its place: 30 x 40 mm, its background at the corners.
        QCOMPARE(values["photo"], QStringLiteral("photo.png"));
        // The photo is written into the package folder under the name the field returned.
        const QImage photo(s.Folder() + QStringLiteral("/photo.png"));
        QVERIFY(!photo.isNull());
        // Pixels per millimetre: at 300 dpi, 300 / 25.4 ≈ 11.8. That makes 30 mm about 354 px and
        // 40 mm about 472 px, with a tolerance of about 18 px.
        const double mm = dpi / 25.4;
        QVERIFY2(qAbs(photo.width() - 30 * mm) < 1.5 * mm && qAbs(photo.height() - 40 * mm) < 1.5 * mm,
                 qPrintable(QStringLiteral("%1 x %2").arg(photo.width()).arg(photo.height())));
        // The points lie one twelfth in from the top-left and top-right corners. Each colour
        // channel there must be within 30 of kPortraitBackground.
        for (const QPoint at :
             {QPoint(photo.width() / 12, photo.height() / 12), QPoint(photo.width() * 11 / 12, photo.height() / 12)}) {
            const QColor c = photo.pixelColor(at), want(kPortraitBackground);
            QVERIFY2(qAbs(c.red() - want.red()) < 30 && qAbs(c.green() - want.green()) < 30
                         && qAbs(c.blue() - want.blue()) < 30,
                     qPrintable(c.name()));
        }
    }

    // The scan succeeds, but recognition must fail with an error, leave no document and write no
    // photo.
    void noZone()
    {
        PassportData d = Shcherbakov();
        d.NoZone = true;
        TSession s(m_api, Settings(QStringLiteral("file:") + PageFile(d, 300, QStringLiteral("nozone.png"))));
        QVERIFY(s.Scan());
        QVERIFY(!m_api.Recog(s.Package, 0));
        QVERIFY(m_api.ErrorCode(s.Instance) != 0);
        QVERIFY2(s.Error().startsWith(QStringLiteral("No machine-readable zone was found on the page")),
                 qPrintable(s.Error()));
        QCOMPARE(m_api.FirstDoc(s.Package), SC_HANDLE(0));
        QVERIFY(!QFile::exists(s.Folder() + QStringLiteral("/photo.png")));

        // Languages Tesseract has no data for.
        const QString settings = m_dir.filePath(QStringLiteral("nolang.ini"));
        // This settings file reuses nozone.png written above, so the two halves must run in this
        // order.
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Scanner]\nSource=file:%1\n[Recognition]\nLanguages=zzz\n")
                    .arg(m_dir.filePath(QStringLiteral("nozone.png")))
                    .toUtf8());
        f.close();
        TSession t(m_api, settings);
        QVERIFY(t.Scan());
        QVERIFY(!m_api.Recog(t.Package, 0));
        QVERIFY2(t.Error().startsWith(QStringLiteral("The recognition engine cannot start")), qPrintable(t.Error()));
    }

    // Three of the four rows write a file that cannot be read. The "missing" row has an empty
    // name, so badFiles never creates its file.
    void badFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("name");
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            // The page is rendered at 100 dpi into memory, and only its first third is kept as the
            // damaged file.
            RenderPassportPage(Shcherbakov(), 100).save(&buffer, "PNG");
        }
        QTest::newRow("damaged PNG") << png.left(png.size() / 3) << QStringLiteral("damaged.png");
        QTest::newRow("text named .png") << QByteArray("This is no picture.\n") << QStringLiteral("text.png");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("empty.jpg");
        QTest::newRow("missing") << QByteArray() << QString();
    }

    void badFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, name);
        // missing.png is never written, so the empty-name row scans a path that does not exist.
        QString path = m_dir.filePath(QStringLiteral("missing.png"));
        if (!name.isEmpty()) {
            path = m_dir.filePath(name);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content);
        }
        TSession s(m_api, Settings(QStringLiteral("file:") + path));
        QCOMPARE(s.Scan(), SC_HANDLE(0));
        QVERIFY(m_api.ErrorCode(s.Instance) != 0);
        // The error message must name the full path that failed.
        QVERIFY2(s.Error().startsWith(QStringLiteral("The image file cannot be read: ") + path), qPrintable(s.Error()));
        // Nothing scanned: nothing to recognise.
        QVERIFY(!m_api.Recog(s.Package, 0));
        QCOMPARE(m_api.FirstDoc(s.Package), SC_HANDLE(0));
    }

    void saneScans()
    {
        // A rendered page read by the pnm backend from a .ppm file.
        const QString ppm = m_dir.filePath(QStringLiteral("page.ppm"));
        // The page is saved as 24-bit PPM for the pnm backend.
        QVERIFY(RenderPassportPage(Shcherbakov(), 300).convertToFormat(QImage::Format_RGB888).save(ppm, "PPM"));
        // Plain, as a hand scanner (height unknown until the end) and 1-bit.
        const QString pbm = m_dir.filePath(QStringLiteral("page.pbm"));
        // This render also gives the expected size for all three scans, since every file comes
        // from the same page at 300 dpi.
        const QImage page = RenderPassportPage(Shcherbakov(), 300);
        QVERIFY(page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither).save(pbm, "PBM"));
        for (const QStringList &options :
             {QStringList{QStringLiteral("filename=") + ppm},
              QStringList{QStringLiteral("filename=") + ppm, QStringLiteral("hand-scanner=yes")},
              QStringList{QStringLiteral("filename=") + pbm}}) {
            TSession s(m_api, Settings(QStringLiteral("pnm:0"), options));
            const SC_HANDLE image = s.Scan();
            QVERIFY2(image, qPrintable(s.Error()));
            // The bytes match packageFolder's 32-bit format 16 and quality 35 at offsets 0 and 4
            // on a little-endian host.
            unsigned char params[SC_EXPORT_PARAMS_SIZE] = {16, 0, 0, 0, 35};
            const QString jpeg = s.Folder() + QStringLiteral("/ScanTemp.jpg");
            QVERIFY(m_api.Export(image, jpeg.toUtf8().constData(), params));
            // Even in hand-scanner mode, the exported image must have the full page size.
            QCOMPARE(QImageReader(jpeg).size(), page.size());
            QVERIFY2(m_api.Recog(s.Package, 0), qPrintable(s.Error()));
            QHash<QByteArray, QString> values;
            TFlags flags;
            QVERIFY(s.Fields(values, flags));
            QCOMPARE(values["PP_SurName"], QStringLiteral("ЩЕРБАКОВ"));
            QCOMPARE(values["PP_Name"], QStringLiteral("ЮРИЙ"));
            QCOMPARE(values["PP_Num2"], QStringLiteral("123456"));
            QCOMPARE(values["PP_Date"], QStringLiteral("20.11.2019"));
            QCOMPARE(values["photo"], QStringLiteral("photo.png"));
        }
        // The test backend's own picture scans, and holds no zone.
        {
            TSession s(m_api, Settings(QStringLiteral("test:0")));
            QVERIFY2(s.Scan(), qPrintable(s.Error()));
            QVERIFY(!m_api.Recog(s.Package, 0));
            QVERIFY2(s.Error().startsWith(QStringLiteral("No machine-readable zone was found on the page")),
                     qPrintable(s.Error()));
        }
        // A device failing in the middle of the scan.
        {
            TSession s(m_api,
                       Settings(QStringLiteral("pnm:0"),
                                {QStringLiteral("filename=") + ppm, QStringLiteral("status-ioerror=yes")}));
            QCOMPARE(s.Scan(), SC_HANDLE(0));
            // The whole message is compared, so it must contain the I/O text reported by SANE.
            QCOMPARE(s.Error(), QStringLiteral("The scanner stopped: Error during device I/O"));
        }
        // A device that is not there, and an option it does not have.
        {
            // dll.conf has no ninth pnm device, so opening it fails with this prefix.
            TSession s(m_api, Settings(QStringLiteral("pnm:7")));
            QCOMPARE(s.Scan(), SC_HANDLE(0));
            QVERIFY2(s.Error().startsWith(QStringLiteral("The scanner pnm:7 cannot be opened: ")),
                     qPrintable(s.Error()));
        }
        {
            TSession s(m_api, Settings(QStringLiteral("test:0"), {QStringLiteral("no-such-option=1")}));
            QCOMPARE(s.Scan(), SC_HANDLE(0));
            QCOMPARE(s.Error(),
                     QStringLiteral(
                         "The scanner option no-such-option cannot be set to \"1\": the scanner has no such option"));
        }
    }

    void chooser()
    {
        const QString page = PageFile(Shcherbakov(), 200, QStringLiteral("chosen.png"));
        // The settings file is written with an empty Source, so selection has to ask a chooser.
        TSession s(m_api, Settings(QString()));
        const int count = m_api.SourceCount(s.Instance);
        QStringList names;
        for (int i = 0; i < count; ++i)
            names << QString::fromUtf8(m_api.SourceName(s.Instance, i));
        // Four SANE devices come from the two backends in dll.conf, and the image file source is
        // listed last.
        QCOMPARE(names, QStringList({"test:0", "test:1", "pnm:0", "pnm:1", "Image file"}));
        // An index past the end yields an empty name.
        QCOMPARE(QString::fromUtf8(m_api.SourceName(s.Instance, count)), QString());

        // Nobody to ask, and the operator choosing nothing.
        QVERIFY(!m_api.SelectSource(s.Instance, nullptr));
        QVERIFY(m_api.ErrorCode(s.Instance) != 0);
        TChooser nothing;
        const SC_SourceChooser none{sizeof(SC_SourceChooser), &TChooser::Choose, &nothing};
        QVERIFY(!m_api.SelectSource(s.Instance, &none));
        QCOMPARE(nothing.Calls, 1);
        QCOMPARE(nothing.Offered, names);
        QCOMPARE(s.Error(), QStringLiteral("No scanning source was chosen"));
        // After a failed selection there is no source, so opening a scanner fails.
        QCOMPARE(m_api.ScannerOpen(s.Instance, 1, nullptr), SC_HANDLE(0));

        // A relative file is refused; an image file is scanned and recognised.
        TChooser relative{QByteArrayLiteral("file:chosen.png"), {}, 0};
        const SC_SourceChooser rel{sizeof(SC_SourceChooser), &TChooser::Choose, &relative};
        QVERIFY(!m_api.SelectSource(s.Instance, &rel));
        TChooser file{QByteArrayLiteral("file:") + page.toUtf8(), {}, 0};
        const SC_SourceChooser choose{sizeof(SC_SourceChooser), &TChooser::Choose, &file};
        // The chooser is asked exactly once, and s.Scanner keeps the opened scanner for the
        // destructor.
        QVERIFY2(s.Scan(&choose), qPrintable(s.Error()));
        QCOMPARE(file.Calls, 1);
        QVERIFY2(m_api.Recog(s.Package, 0), qPrintable(s.Error()));

        // A SANE device answered by name.
        TChooser device{QByteArrayLiteral("test:1"), {}, 0};
        const SC_SourceChooser dev{sizeof(SC_SourceChooser), &TChooser::Choose, &device};
        QVERIFY(m_api.SelectSource(s.Instance, &dev));
        // This second scanner is opened by hand and closed below, while s.Scanner stays open until
        // the destructor.
        const SC_HANDLE scanner = m_api.ScannerOpen(s.Instance, 1, nullptr);
        QVERIFY(scanner);
        QVERIFY2(m_api.Scan(s.Package, scanner, 0), qPrintable(s.Error()));
        QCOMPARE(m_api.FirstDoc(s.Package), SC_HANDLE(0)); // the new page replaced the recognised one
        m_api.ScannerClose(scanner);

        // A source in the settings is taken without asking.
        TSession configured(m_api, Settings(QStringLiteral("file:") + page, {}, QStringLiteral("other.ini")));
        TChooser unused;
        const SC_SourceChooser never{sizeof(SC_SourceChooser), &TChooser::Choose, &unused};
        QVERIFY(m_api.SelectSource(configured.Instance, &never));
        QCOMPARE(unused.Calls, 0);
    }

    // Every call below gets a handle it did not create, of the wrong kind, or one already gone.
    // Each must fail or give empty output without crashing.
    void handles()
    {
        TSession s(m_api, Settings(QString()));
        const SC_HANDLE bogus = 0x12345;
        QVERIFY(m_api.ErrorCode(bogus) != 0);
        QVERIFY(!QByteArray(m_api.ErrorMessage(bogus, 0)).isEmpty());
        QCOMPARE(m_api.PackageCreate(bogus, 0), SC_HANDLE(0));
        QCOMPARE(m_api.ScannerOpen(bogus, 1, "test:0"), SC_HANDLE(0));
        QCOMPARE(m_api.SourceCount(bogus), 0);
        QCOMPARE(QByteArray(m_api.SourceName(bogus, 0)), QByteArray());

        // The message for the unknown package is read back through s's instance.
        QCOMPARE(m_api.Scan(bogus, bogus, 0), SC_HANDLE(0));
        QCOMPARE(s.Error(), QStringLiteral("Unknown package handle"));
        QVERIFY(m_api.ErrorCode(s.Instance) != 0);
        // A handle of another kind is no package, and a package needs a scanner of its instance.
        QCOMPARE(m_api.Scan(s.Instance, bogus, 0), SC_HANDLE(0));
        // A package handle passed as the scanner is refused as a scanner.
        QCOMPARE(m_api.Scan(s.Package, s.Package, 0), SC_HANDLE(0));
        QCOMPARE(s.Error(), QStringLiteral("Unknown scanner handle"));
        QVERIFY(!m_api.Recog(bogus, 0));
        QVERIFY(!m_api.Export(bogus, "/tmp/x.jpg", nullptr));
        QCOMPARE(m_api.FirstDoc(bogus), SC_HANDLE(0));
        // NextDoc on a package handle, rather than a document handle, gives 0.
        QCOMPARE(m_api.NextDoc(s.Package), SC_HANDLE(0));
        unsigned char buffer[SC_FORM_INFO_SIZE] = {};
        QVERIFY(!m_api.DocInfo(bogus, buffer));
        QVERIFY(!m_api.FormInfo(bogus, 1, buffer));
        // Only form id 2 is asked for, on a real package with no document, and it must fail.
        QVERIFY(!m_api.FormInfo(s.Package, 2, buffer));
        QCOMPARE(QByteArray(m_api.FieldValue(bogus, "PP_Name", buffer)), QByteArray());
        // With an unknown handle the flag byte stays 0.
        QCOMPARE(buffer[0], uchar(0));
        char info[SC_PACKAGE_INFO_SIZE];
        // The buffer is filled with 'x' first, so the check shows PackageInfo writes an empty
        // string even for an unknown handle.
        std::memset(info, 'x', sizeof info);
        m_api.PackageInfo(bogus, info);
        QCOMPARE(info[0], '\0');
        m_api.ScannerConfigure(bogus, "x");
        m_api.ScannerClose(bogus);
        SC_HANDLE stale = bogus;
        // Destroying an unknown handle leaves the caller's value unchanged, unlike the zeroing
        // seen in packageFolder.
        m_api.PackageDestroy(&stale);
        QCOMPARE(stale, bogus);
        m_api.PackageDestroy(nullptr);
        m_api.SetupContext(bogus, "scapi.ini");
        m_api.Terminate(bogus, 0);

        // A name is looked up beside the library (its default settings); a
        // missing file is an error; a package of a terminated instance is gone.
        const SC_HANDLE other = m_api.Initialize(0);
        m_api.SetupContext(other, "scapi.ini");
        QCOMPARE(m_api.ErrorCode(other), int32_t(0));
        m_api.SetupContext(other, m_dir.filePath(QStringLiteral("none.ini")).toUtf8().constData());
        QVERIFY(m_api.ErrorCode(other) != 0);
        QVERIFY(QString::fromUtf8(m_api.ErrorMessage(other, 0)).startsWith(QStringLiteral("The settings file ")));
        // The package folder must exist while its instance lives, and Terminate removes it.
        SC_HANDLE package = m_api.PackageCreate(other, 0);
        char folder[SC_PACKAGE_INFO_SIZE] = {};
        m_api.PackageInfo(package, folder);
        QVERIFY(QFileInfo(QString::fromUtf8(folder)).isDir());
        m_api.Terminate(other, 0);
        QVERIFY(!QFileInfo::exists(QString::fromUtf8(folder)));
        // After Terminate, the instance's handle reports error code 1.
        QCOMPARE(m_api.ErrorCode(other), int32_t(1));
        // The package died with its instance, so destroying it leaves the handle nonzero.
        m_api.PackageDestroy(&package);
        QVERIFY(package != 0);
    }

    void packageFolder()
    {
        const QString page = PageFile(Shcherbakov(), 300, QStringLiteral("folder.png"));
        TSession s(m_api, Settings(QStringLiteral("file:") + page));
        const QString folder = s.Folder();
        // The package folder lies under the system temp path, and only its owner may read, write
        // or enter it (mode 0700).
        QVERIFY(folder.startsWith(QDir::tempPath()));
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));

        const SC_HANDLE image = s.Scan();
        QVERIFY(image);
        // The layout is a 32-bit format at offset 0 and a 32-bit quality at offset 4. Format 16
        // must give a JPEG file.
        unsigned char params[SC_EXPORT_PARAMS_SIZE] = {};
        const int32_t format = 16, quality = 35;
        std::memcpy(params, &format, 4);
        std::memcpy(params + 4, &quality, 4);
        const QString jpeg = folder + QStringLiteral("/ScanTemp.jpg");
        QVERIFY2(m_api.Export(image, jpeg.toUtf8().constData(), params), qPrintable(s.Error()));
        QCOMPARE(QImageReader(jpeg).format(), QByteArray("jpeg"));
        QCOMPARE(QImageReader(jpeg).size(), QImageReader(page).size());
        // Exporting into a folder that does not exist fails and leaves an error message.
        QVERIFY(!m_api.Export(image, "/nonexistent-folder/x.jpg", params));
        QVERIFY(!s.Error().isEmpty());
        // The format value 2, held in png, is refused for this export.
        const int32_t png = 2;
        std::memcpy(params, &png, 4);
        QVERIFY(!m_api.Export(image, jpeg.toUtf8().constData(), params));

        QVERIFY(m_api.Recog(s.Package, 0));
        QVERIFY(QFile::exists(folder + QStringLiteral("/photo.png")));
        const SC_HANDLE doc = m_api.FirstDoc(s.Package);
        // Destroying through &s.Package zeroes the member, so the destructor does not destroy the
        // package a second time.
        m_api.PackageDestroy(&s.Package);
        QCOMPARE(s.Package, SC_HANDLE(0));
        QVERIFY(!QFileInfo::exists(folder));
        // Its image and document went with it.
        QVERIFY(!m_api.Export(image, jpeg.toUtf8().constData(), params));
        QCOMPARE(QByteArray(m_api.FieldValue(doc, "PP_Name", nullptr)), QByteArray());
    }
};

// QTest picks QGuiApplication here because QtGui is included.
QTEST_MAIN(TestScProxy)
#include "tst_scproxy.moc"
