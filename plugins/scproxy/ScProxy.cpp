// The document scanning library: the 23 entry points of scapi.h over SANE,
// image files and Tesseract. Handles are ids in one table of the process, so
// a stale or foreign handle is refused instead of followed.

#include "PassportZone.h"
#include "SaneDevice.h"
#include "ZoneReader.h"
#include "scapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Exported entry points get C linkage and default visibility, so they are found by name even when
// the library hides its other symbols.
#define SC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Error codes answered by ScGetErrorCode.
enum TErrorCode : int32_t {
    kNoError = 0,
    // Answered for a handle that is missing from the table or of the wrong kind; ScGetErrorCode
    // also answers it directly for a bad instance handle.
    kUnknownHandle = 1,
    kBadArgument = 2,
    // The settings file cannot be read, or its resolution is not a number in 50..2400.
    kSettings = 3,
    // No source was chosen, the file entry was chosen without naming a file, or a file source
    // lacks an absolute path.
    kNoSource = 4,
    kScanner = 5,
    kImageFile = 6,
    // The zone reader found nothing it could read on the page.
    kNoZone = 7,
    kEngine = 8,
    kFiles = 9,
};

const char *const kVersion = "Scanify API 1.0 (SANE, Tesseract)";
const char *const kFormName = "Passport1";
// The only form id: every document is created with it and ScPackageGetFormInformation accepts no
// other.
constexpr int32_t kPassportForm = 1;
// Offered as the last source after the devices; choosing it by itself is refused, because a file
// must be named as the prefix followed by an absolute path.
const QString kFileSourceName = QStringLiteral("Image file");
const QString kFilePrefix = QStringLiteral("file:");

enum class TKind { Instance, Package, Scanner, Image, Document };

struct TInstance;

// Base of everything in the handle table. Kind lets a lookup reject a handle of another type
// before the static_cast, Owner is the instance whose error state receives failures, and Handle is
// set by Register.
struct TObject
{
    TKind Kind;
    TInstance *Owner;
    SC_HANDLE Handle = 0;
    TObject(TKind kind, TInstance *owner) : Kind(kind), Owner(owner) { }
    virtual ~TObject() = default;
};

struct TSettings
{
    QString Source;
    TSaneScanSettings Sane;
    QString TessdataPath;
    QString Languages = QStringLiteral("eng");
};

struct TInstance : TObject
{
    // An instance is its own owner, so Find records failures on it like on any other object.
    TInstance() : TObject(TKind::Instance, this) { }
    TSettings Settings;
    int32_t ErrorCode = kNoError;
    QByteArray ErrorMessage;
    // Kept as UTF-8 byte arrays so ScScannerGetTWAINSourceName can return pointers into them;
    // those pointers hold until a refresh replaces the vector.
    std::vector<QByteArray> SourceNames;
    // Set by ScScannerSelectTWAINSource and used by ScScannerOpen when no name is passed.
    QString Chosen;
    // A member, so the process-wide SANE count is held as long as the instance lives and released
    // when it is destroyed.
    TSaneSession Sane;
    TZoneReader Reader;

    // Overwrites any earlier failure; the message is kept as UTF-8 so ScGetErrorMessage can return
    // its bytes.
    void Fail(int32_t code, const QString &message)
    {
        ErrorCode = code;
        ErrorMessage = message.toUtf8();
    }
    void Clear()
    {
        ErrorCode = kNoError;
        ErrorMessage.clear();
    }
};

// Folder is a temporary directory removed with the package. Image and Documents are handles of
// objects registered separately, so they must be unregistered one by one.
struct TPackage : TObject
{
    using TObject::TObject;
    std::unique_ptr<QTemporaryDir> Folder;
    // 0 until a page is scanned; Unregister(0) finds nothing, since Register never hands out 0.
    SC_HANDLE Image = 0;
    std::vector<SC_HANDLE> Documents;
};

struct TScanner : TObject
{
    using TObject::TObject;
    QString Source;
    QString Configuration;
};

struct TImage : TObject
{
    using TObject::TObject;
    QImage Picture;
};

struct TDocument : TObject
{
    using TObject::TObject;
    // Held as a handle and looked up again by ScPackageGetNextDoc, so a destroyed package gives no
    // next document.
    SC_HANDLE Package = 0;
    int32_t FormId = kPassportForm;
    QList<TRecognizedField> Fields;
};

// Guards g_objects and g_nextHandle only; the objects themselves are used outside this lock.
std::mutex g_lock;
std::map<SC_HANDLE, std::unique_ptr<TObject>> g_objects;
SC_HANDLE g_nextHandle = 0x5C000000u;
// Failures on a handle that names no instance are told to the instance this
// thread used last (one instance is used from one thread at a time).
thread_local SC_HANDLE t_lastInstance = 0;

// Steps to the next nonzero value not in use, skipping 0, which every entry point returns on
// failure, and any handle still live after the counter wraps.
SC_HANDLE Register(std::unique_ptr<TObject> object)
{
    std::lock_guard<std::mutex> lock(g_lock);
    do
        ++g_nextHandle;
    while (g_nextHandle == 0 || g_objects.count(g_nextHandle));
    object->Handle = g_nextHandle;
    g_objects[g_nextHandle] = std::move(object);
    return g_nextHandle;
}

void Unregister(SC_HANDLE handle)
{
    // gone is declared before the guard, so the object is destroyed after the lock is released.
    // Removing a package folder or ending SANE therefore does not hold the table lock.
    std::unique_ptr<TObject> gone;
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_objects.find(handle);
    if (it != g_objects.end()) {
        gone = std::move(it->second);
        g_objects.erase(it);
    }
}

TObject *Lookup(SC_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_objects.find(handle);
    return it == g_objects.end() ? nullptr : it->second.get();
}

// If the thread has no last instance, or it was terminated, the failure is dropped.
void FailUnknown(const char *what)
{
    if (TObject *o = Lookup(t_lastInstance); o && o->Kind == TKind::Instance)
        static_cast<TInstance *>(o)->Fail(kUnknownHandle, QStringLiteral("Unknown %1 handle").arg(QLatin1String(what)));
}

// The object of handle when it is of kind T; otherwise the failure is recorded.
template <typename T> T *Find(SC_HANDLE handle, TKind kind, const char *what)
{
    // On success the owner becomes this thread's last instance and its error state is cleared, so
    // a call that succeeds reports code 0 unless it records a later failure itself.
    TObject *o = Lookup(handle);
    if (!o || o->Kind != kind) {
        FailUnknown(what);
        return nullptr;
    }
    t_lastInstance = o->Owner->Handle;
    o->Owner->Clear();
    return static_cast<T *>(o);
}

TInstance *FindInstance(SC_HANDLE h)
{
    return Find<TInstance>(h, TKind::Instance, "instance");
}

// The package's own entry goes last, so its Image and Documents are read while it still exists;
// its QTemporaryDir then removes the folder.
void DestroyPackage(TPackage *package)
{
    Unregister(package->Image);
    for (SC_HANDLE d : package->Documents)
        Unregister(d);
    Unregister(package->Handle); // removes the folder with everything in it
}

// Called when a new page arrives and when recognition starts again, so documents never outlive the
// page they were read from.
void ClearDocuments(TPackage *package)
{
    for (SC_HANDLE d : package->Documents)
        Unregister(d);
    package->Documents.clear();
}

// key=value lines under [Section] headers; ';' and '#' start comments. Values
// are taken as they stand (paths may hold commas and quotes).
std::map<QString, std::vector<std::pair<QString, QString>>> ReadIni(const QByteArray &text)
{
    std::map<QString, std::vector<std::pair<QString, QString>>> out;
    QString section;
    // Lines before any header fall under the empty section name. A line without '=', or starting
    // with it, is ignored, and repeated keys are all kept in order; "a = b=c" gives key a and
    // value b=c.
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            out[section].emplace_back(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return out;
}

// dladdr on a function of this library yields the shared object's own path, so relative settings
// names resolve beside the library rather than the host program; the working directory is the
// fallback.
QString LibraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&LibraryFolder), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

bool LoadSettings(TInstance *in, const QString &name)
{
    // For example, "scproxy.ini" is looked up in the library's folder, while an absolute path is
    // used as given.
    const QString path = QFileInfo(name).isAbsolute() ? name : LibraryFolder() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        in->Fail(kSettings, QStringLiteral("The settings file %1 cannot be read: %2").arg(path, file.errorString()));
        return false;
    }
    // Only the first MiB of the file is parsed.
    const auto ini = ReadIni(file.read(1024 * 1024));
    TSettings s;
    // Section names must match exactly, keys in any case; the first matching key wins and a
    // missing one gives the fallback.
    const auto get = [&](const QString &section, const QString &key, const QString &fallback) {
        auto it = ini.find(section);
        if (it != ini.end())
            for (const auto &[k, v] : it->second)
                if (k.compare(key, Qt::CaseInsensitive) == 0)
                    return v;
        return fallback;
    };
    s.Source = get(QStringLiteral("Scanner"), QStringLiteral("Source"), QString());
    bool ok = false;
    const int dpi = get(QStringLiteral("Scanner"), QStringLiteral("Resolution"), QStringLiteral("300")).toInt(&ok);
    // A value that is not a number, or lies outside 50..2400 dpi, fails; a missing key falls back
    // to 300.
    if (!ok || dpi < 50 || dpi > 2400) {
        in->Fail(kSettings, QStringLiteral("The settings file %1 gives a resolution that cannot be used").arg(path));
        return false;
    }
    s.Sane.Resolution = dpi;
    s.Sane.Mode = get(QStringLiteral("Scanner"), QStringLiteral("Mode"), QStringLiteral("Color"));
    // Each line of [SaneOptions] becomes a device option in file order, and SaneScan requires
    // every one of them to be accepted.
    if (auto it = ini.find(QStringLiteral("SaneOptions")); it != ini.end())
        for (const auto &[k, v] : it->second)
            s.Sane.Options.append({k, v});
    s.TessdataPath = get(QStringLiteral("Recognition"), QStringLiteral("TessdataPath"), QString());
    s.Languages = get(QStringLiteral("Recognition"), QStringLiteral("Languages"), QStringLiteral("eng"));
    // Settings are replaced only after every check passed, so a bad file leaves the earlier ones
    // in place.
    in->Settings = s;
    return true;
}

// A source name the library can open: a SANE device name or file: and an absolute path.
bool CheckSource(TInstance *in, const QString &name)
{
    // file:/tmp/page.jpg passes, while file:page.jpg is refused for lacking an absolute path.
    if (name.startsWith(kFilePrefix)) {
        if (!QFileInfo(name.mid(kFilePrefix.size())).isAbsolute()) {
            in->Fail(kNoSource, QStringLiteral("The image file must be given by its absolute path: %1").arg(name));
            return false;
        }
        return true;
    }
    // Any other nonempty name is taken as a device name without checking that it exists; a wrong
    // one fails when the scan opens it.
    if (name.isEmpty() || name == kFileSourceName) {
        in->Fail(kNoSource,
                 name.isEmpty() ? QStringLiteral("No scanning source was chosen")
                                : QStringLiteral("No image file was chosen"));
        return false;
    }
    return true;
}

// A listing failure is recorded, but the file entry is still offered, so the list never has fewer
// than one name; the result is false only when listing failed.
bool RefreshSources(TInstance *in)
{
    QStringList names;
    QString error;
    if (!in->Sane.Devices(names, error)) {
        in->Fail(kScanner, error);
        names.clear();
    }
    names << kFileSourceName;
    in->SourceNames.clear();
    for (const QString &n : names)
        in->SourceNames.push_back(n.toUtf8());
    return error.isEmpty();
}

// Zero-fills the whole buffer, then copies at most size-1 bytes, so the result always ends in a
// zero: size 8 and "abcdefghij" give "abcdefg". size must be at least 1.
void CopyText(char *buffer, size_t size, const QByteArray &text)
{
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.constData(), std::min(size - 1, size_t(text.size())));
}

} // namespace

SC_EXPORT const char *ScGetScanifyAPIVersion(void)
{
    return kVersion;
}

// The argument is ignored. The new instance becomes the thread's last instance, so early failures
// on other handles are told to it.
SC_EXPORT SC_HANDLE ScInitialize(int32_t)
{
    const SC_HANDLE h = Register(std::make_unique<TInstance>());
    t_lastInstance = h;
    return h;
}

SC_EXPORT void ScSetupContext(SC_HANDLE instance, const char *settingsFile)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return;
    if (!settingsFile || !*settingsFile) {
        in->Fail(kBadArgument, QStringLiteral("No settings file was given"));
        return;
    }
    LoadSettings(in, QString::fromUtf8(settingsFile));
}

SC_EXPORT void ScTerminate(SC_HANDLE instance, int32_t)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return;
    // Packages go first, through DestroyPackage, so their images and documents leave with them; a
    // second pass removes what remains, such as scanners. Handles are collected under the lock and
    // unregistered after it, because Unregister takes the same non-recursive lock.
    std::vector<SC_HANDLE> owned;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (const auto &[h, o] : g_objects)
            if (o->Owner == in && o->Kind == TKind::Package)
                owned.push_back(h);
    }
    for (SC_HANDLE h : owned)
        DestroyPackage(static_cast<TPackage *>(Lookup(h)));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        owned.clear();
        for (const auto &[h, o] : g_objects)
            if (o->Owner == in && o.get() != in)
                owned.push_back(h);
    }
    for (SC_HANDLE h : owned)
        Unregister(h);
    Unregister(instance);
    if (t_lastInstance == instance)
        t_lastInstance = 0;
}

// Uses Lookup rather than Find, so reading the error does not clear it.
SC_EXPORT int32_t ScGetErrorCode(SC_HANDLE instance)
{
    TObject *o = Lookup(instance);
    if (!o || o->Kind != TKind::Instance)
        return kUnknownHandle;
    return static_cast<TInstance *>(o)->ErrorCode;
}

SC_EXPORT const char *ScGetErrorMessage(SC_HANDLE instance, int32_t)
{
    TObject *o = Lookup(instance);
    if (!o || o->Kind != TKind::Instance)
        return "Unknown instance handle";
    // The pointer holds until the next call that records or clears an error on this instance.
    return static_cast<TInstance *>(o)->ErrorMessage.constData();
}

SC_EXPORT SC_HANDLE ScPackageCreate(SC_HANDLE instance, int32_t)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return 0;
    // QTemporaryDir makes the folder with mode 0700.
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/scproxy-XXXXXX"));
    if (!folder->isValid()) {
        in->Fail(kFiles, QStringLiteral("The package folder cannot be made: ") + folder->errorString());
        return 0;
    }
    auto package = std::make_unique<TPackage>(TKind::Package, in);
    package->Folder = std::move(folder);
    return Register(std::move(package));
}

// The caller's handle is set to 0 only when the package was found and destroyed.
SC_EXPORT void ScPackageDestroy(SC_HANDLE *package)
{
    if (!package) {
        FailUnknown("package");
        return;
    }
    TPackage *p = Find<TPackage>(*package, TKind::Package, "package");
    if (!p)
        return;
    DestroyPackage(p);
    *package = 0;
}

// An unknown package still writes an empty string; buffer must hold SC_PACKAGE_INFO_SIZE bytes.
SC_EXPORT void ScPackageGetInformation(SC_HANDLE package, char *buffer)
{
    TPackage *p = Find<TPackage>(package, TKind::Package, "package");
    if (!buffer)
        return;
    CopyText(buffer, SC_PACKAGE_INFO_SIZE, p ? QFile::encodeName(p->Folder->path()) : QByteArray());
}

// Lists again on every call; the count includes the file entry.
SC_EXPORT int32_t ScScannerGetTWAINSourceCount(SC_HANDLE instance)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return 0;
    RefreshSources(in);
    return int32_t(in->SourceNames.size());
}

SC_EXPORT const char *ScScannerGetTWAINSourceName(SC_HANDLE instance, int32_t index)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return "";
    // Lists only if no earlier call did, so indices taken from a count stay valid.
    if (in->SourceNames.empty())
        RefreshSources(in);
    if (index < 0 || size_t(index) >= in->SourceNames.size()) {
        in->Fail(kBadArgument, QStringLiteral("There is no source number %1").arg(index));
        return "";
    }
    return in->SourceNames[size_t(index)].constData();
}

SC_EXPORT SC_BOOL ScScannerSelectTWAINSource(SC_HANDLE instance, const SC_SourceChooser *chooser)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return 0;
    // A source given in the settings file takes precedence and the chooser is never called.
    if (!in->Settings.Source.isEmpty()) {
        if (!CheckSource(in, in->Settings.Source))
            return 0;
        in->Chosen = in->Settings.Source;
        return 1;
    }
    // The Size check lets a caller with a smaller structure be refused before Choose is read.
    if (!chooser || chooser->Size < sizeof(SC_SourceChooser) || !chooser->Choose) {
        in->Fail(kNoSource, QStringLiteral("No scanning source is set and there is no way to ask for one"));
        return 0;
    }
    RefreshSources(in);
    std::vector<const char *> names;
    for (const QByteArray &n : in->SourceNames)
        names.push_back(n.constData());
    // The callback writes into 4096 bytes, and the last byte is forced to zero afterwards, so an
    // unterminated answer is cut at 4095 bytes.
    std::vector<char> chosen(4096, '\0');
    const SC_BOOL answered
        = chooser->Choose(chooser->Context, int32_t(names.size()), names.data(), chosen.data(), int32_t(chosen.size()));
    chosen.back() = '\0';
    const QString name = QString::fromUtf8(chosen.data()).trimmed();
    if (!answered || name.isEmpty()) {
        in->Fail(kNoSource, QStringLiteral("No scanning source was chosen"));
        return 0;
    }
    if (!CheckSource(in, name))
        return 0;
    in->Chosen = name;
    return 1;
}

SC_EXPORT SC_HANDLE ScScannerOpen(SC_HANDLE instance, int32_t, const char *name)
{
    TInstance *in = FindInstance(instance);
    if (!in)
        return 0;
    // A name passed here overrides the chosen source.
    const QString source = name && *name ? QString::fromUtf8(name) : in->Chosen;
    if (!CheckSource(in, source))
        return 0;
    // Only device sources start SANE; the instance's session keeps it started until the instance
    // is terminated.
    if (!source.startsWith(kFilePrefix)) {
        QString error;
        if (!in->Sane.Start(error)) {
            in->Fail(kScanner, error);
            return 0;
        }
    }
    auto scanner = std::make_unique<TScanner>(TKind::Scanner, in);
    scanner->Source = source;
    return Register(std::move(scanner));
}

SC_EXPORT void ScScannerSetConfiguration(SC_HANDLE scanner, const char *configuration)
{
    if (TScanner *s = Find<TScanner>(scanner, TKind::Scanner, "scanner"))
        s->Configuration = configuration ? QString::fromUtf8(configuration) : QString();
}

// The handle is removed only if it names a scanner.
SC_EXPORT void ScScannerClose(SC_HANDLE scanner)
{
    if (Find<TScanner>(scanner, TKind::Scanner, "scanner"))
        Unregister(scanner);
}

// The scanner must belong to the package's instance; one from another instance is reported as
// unknown.
SC_EXPORT SC_HANDLE ScPackageScan(SC_HANDLE package, SC_HANDLE scanner, int32_t)
{
    TPackage *p = Find<TPackage>(package, TKind::Package, "package");
    if (!p)
        return 0;
    TInstance *in = p->Owner;
    TObject *o = Lookup(scanner);
    if (!o || o->Kind != TKind::Scanner || o->Owner != in) {
        in->Fail(kUnknownHandle, QStringLiteral("Unknown scanner handle"));
        return 0;
    }
    const TScanner *s = static_cast<TScanner *>(o);
    QImage picture;
    if (s->Source.startsWith(kFilePrefix)) {
        const QString path = s->Source.mid(kFilePrefix.size());
        QImageReader reader(path);
        // Applies the orientation stored in the file, such as an EXIF rotation, so the page is
        // read upright.
        reader.setAutoTransform(true);
        picture = reader.read();
        if (picture.isNull()) {
            in->Fail(kImageFile,
                     QStringLiteral("The image file cannot be read: %1 (%2)").arg(path, reader.errorString()));
            return 0;
        }
    } else {
        QString error;
        if (!SaneScan(s->Source, in->Settings.Sane, picture, error)) {
            in->Fail(kScanner, error);
            return 0;
        }
    }
    // A new page replaces the last one and what was recognised on it.
    Unregister(p->Image);
    // The previous page and its documents are dropped only after the new page was obtained, so a
    // failed scan keeps them.
    ClearDocuments(p);
    auto image = std::make_unique<TImage>(TKind::Image, in);
    image->Picture = picture;
    p->Image = Register(std::move(image));
    return p->Image;
}

SC_EXPORT SC_BOOL ScImageExport(SC_HANDLE image, const char *path, const void *params)
{
    TImage *i = Find<TImage>(image, TKind::Image, "image");
    if (!i)
        return 0;
    // Without params, format 16 and quality 35 are used; params is read as two 32-bit integers at
    // offsets 0 and 4.
    int32_t format = 16, quality = 35;
    if (params) {
        std::memcpy(&format, params, sizeof format);
        std::memcpy(&quality, static_cast<const char *>(params) + 4, sizeof quality);
    }
    if (format != 16) {
        i->Owner->Fail(kBadArgument,
                       QStringLiteral("Pictures can be exported as JPEG only (format 16), not format %1").arg(format));
        return 0;
    }
    if (!path || !*path) {
        i->Owner->Fail(kBadArgument, QStringLiteral("No file was given to export the picture to"));
        return 0;
    }
    const QString file = QString::fromUtf8(path);
    QImageWriter writer(file, "jpeg");
    // Quality outside 1..100 is clamped, so 0 becomes 1 and 150 becomes 100.
    writer.setQuality(std::clamp(quality, 1, 100));
    if (!writer.write(i->Picture)) {
        i->Owner->Fail(kFiles,
                       QStringLiteral("The picture cannot be written to %1: %2").arg(file, writer.errorString()));
        return 0;
    }
    return 1;
}

// Earlier documents are removed first, even if recognition then fails.
SC_EXPORT SC_BOOL ScPackageRecog(SC_HANDLE package, int32_t)
{
    TPackage *p = Find<TPackage>(package, TKind::Package, "package");
    if (!p)
        return 0;
    TInstance *in = p->Owner;
    ClearDocuments(p);
    const TObject *o = Lookup(p->Image);
    if (!o) {
        in->Fail(kBadArgument, QStringLiteral("Nothing was scanned into the package"));
        return 0;
    }
    const QImage &page = static_cast<const TImage *>(o)->Picture;
    QString error;
    if (!in->Reader.Start(in->Settings.TessdataPath, in->Settings.Languages, error)) {
        in->Fail(kEngine, error);
        return 0;
    }
    QList<TRecognizedField> fields;
    QRect zone;
    if (!in->Reader.Read(page, fields, zone, error)) {
        in->Fail(kNoZone, error);
        return 0;
    }
    // The portrait is cut where it sits relative to the zone; a page cut off
    // above the zone gives no photo rather than a wrong one.
    const QRect portrait = PassportZone::PortraitFromZone(QRectF(zone)).toAlignedRect();
    QByteArray photo;
    // contains needs the whole rectangle inside the page, so a portrait that runs off any edge
    // gives an empty photo value.
    if (page.rect().contains(portrait)) {
        const QString name = QStringLiteral("photo.png");
        if (!page.copy(portrait).save(p->Folder->filePath(name), "PNG")) {
            in->Fail(kFiles, QStringLiteral("The portrait cannot be written into the package folder"));
            return 0;
        }
        photo = name.toUtf8();
    }
    // The photo field is always added, holding the file name relative to the package folder, or
    // nothing, with flags 0.
    fields.append({QByteArrayLiteral("photo"), photo, 0});
    auto doc = std::make_unique<TDocument>(TKind::Document, in);
    doc->Package = package;
    doc->Fields = fields;
    // One recognition yields exactly one document.
    p->Documents.push_back(Register(std::move(doc)));
    return 1;
}

SC_EXPORT SC_HANDLE ScPackageGetFirstDoc(SC_HANDLE package)
{
    TPackage *p = Find<TPackage>(package, TKind::Package, "package");
    return p && !p->Documents.empty() ? p->Documents.front() : 0;
}

SC_EXPORT SC_HANDLE ScPackageGetNextDoc(SC_HANDLE document)
{
    TDocument *d = Find<TDocument>(document, TKind::Document, "document");
    if (!d)
        return 0;
    // If the package is gone there is no next document.
    const TObject *o = Lookup(d->Package);
    if (!o)
        return 0;
    const auto &docs = static_cast<const TPackage *>(o)->Documents;
    auto it = std::find(docs.begin(), docs.end(), document);
    // The last document, or one no longer in the list, gives 0.
    return it != docs.end() && it + 1 != docs.end() ? *(it + 1) : 0;
}

SC_EXPORT SC_BOOL ScPackageGetDocInformation(SC_HANDLE document, void *buffer)
{
    TDocument *d = Find<TDocument>(document, TKind::Document, "document");
    if (!d || !buffer)
        return 0;
    // buffer must hold SC_DOC_INFO_SIZE bytes; only the first four receive the form id.
    std::memset(buffer, 0, SC_DOC_INFO_SIZE);
    std::memcpy(buffer, &d->FormId, sizeof d->FormId);
    return 1;
}

SC_EXPORT SC_BOOL ScPackageGetFormInformation(SC_HANDLE package, int32_t formId, void *buffer)
{
    TPackage *p = Find<TPackage>(package, TKind::Package, "package");
    if (!p || !buffer)
        return 0;
    if (formId != kPassportForm) {
        p->Owner->Fail(kBadArgument, QStringLiteral("There is no form %1").arg(formId));
        return 0;
    }
    std::memset(buffer, 0, SC_FORM_INFO_SIZE);
    // The name is copied without its terminator; the zero-fill before it supplies one.
    std::memcpy(buffer, kFormName, std::strlen(kFormName));
    return 1;
}

SC_EXPORT const char *ScPackageGetFieldValue(SC_HANDLE document, const char *field, unsigned char *flags)
{
    TDocument *d = Find<TDocument>(document, TKind::Document, "document");
    if (!d || !field)
        return "";
    for (const TRecognizedField &f : d->Fields) {
        // Names are compared as exact bytes. Flags are ORed into the caller's first byte rather
        // than replacing it, so the caller must clear that byte beforehand.
        if (f.Name == field) {
            if (flags)
                flags[0] |= f.Flags;
            // The pointer holds while the document exists.
            return f.Value.constData();
        }
    }
    d->Owner->Fail(kBadArgument, QStringLiteral("The form has no field %1").arg(QString::fromUtf8(field)));
    return "";
}
