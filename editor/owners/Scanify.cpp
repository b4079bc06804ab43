/*
 * Drives the scanning and recognition library from a worker thread and hands its log and Passport1
 * results to the window thread. The constructor loads scproxy.so from the program folder, resolves
 * every entry point into Api and opens an instance. run then polls the request flag every 100 ms
 * and, for each request, runs ScanOnce: create a package, let the user choose a TWAIN source
 * through ChooseSource, scan, export the page, recognise it and copy the fields in CollectResults.
 * Progress goes to the mutex-guarded ScanLog. Readers should use LastResult and Results only after
 * the worker has cleared its request and set itself idle.
 */
#include "Scanify.h"

#include "Localization.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLibrary>
#include <QSettings>
#include <QTemporaryDir>
#include <QTime>
#include <QWaitCondition>

#include <cstring>
#include <stdexcept>

// These are default-constructed, so they stay empty until assigned; callers test them before
// calling.
std::function<void()> TScanProgress::Start, TScanProgress::Reset;

namespace {

// The log lines are shared between the worker, which adds them, and the window thread, which takes
// them. Both sides go through g_logLock.
QMutex g_logLock;
QStringList g_log;
// This is the single registered worker that Instance returns. SetInstance sets it, and the
// destructor clears it if it still points at the destroyed object.
TScanify *g_worker = nullptr;
// Called on the window thread when the library asks for a source. SetSourceChooser replaces it,
// and a null chooser falls back to the dialog.
TScanify::TSourceChooser g_chooser = &TScanify::ChooseSourceDialog;

// The source name for which ChooseSourceDialog asks for a picture file instead of returning the
// name.
const char *const kImageFileSource = "Image file";

// Formats the elapsed time as MM:SS.mmm, so 83456 ms gives "01:23.456". Minutes are not wrapped,
// so an hour shows as 60.
QString Elapsed(const QElapsedTimer &t)
{
    const qint64 ms = t.elapsed();
    return QStringLiteral("%1:%2.%3")
        .arg(ms / 60000, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

} // namespace

void ScanLog::Add(const QString &line)
{
    QMutexLocker lock(&g_logLock);
    g_log.append(line);
}

QStringList ScanLog::Take()
{
    QMutexLocker lock(&g_logLock);
    // exchange hands over the collected lines and leaves an empty list, so each line is taken
    // once.
    return std::exchange(g_log, {});
}

// The same mutex also guards the idle flag in Idle and SetIdle.
QMutex &ScanLog::Lock() { return g_logLock; }

struct TScanify::Api
{
    ScGetScanifyAPIVersion_t GetVersion = nullptr;
    ScInitialize_t Initialize = nullptr;
    ScSetupContext_t SetupContext = nullptr;
    ScTerminate_t Terminate = nullptr;
    ScGetErrorCode_t GetErrorCode = nullptr;
    ScGetErrorMessage_t GetErrorMessage = nullptr;
    ScPackageCreate_t PackageCreate = nullptr;
    ScPackageDestroy_t PackageDestroy = nullptr;
    ScPackageGetInformation_t PackageGetInformation = nullptr;
    ScScannerGetTWAINSourceCount_t SourceCount = nullptr;
    ScScannerGetTWAINSourceName_t SourceName = nullptr;
    ScScannerSelectTWAINSource_t SelectSource = nullptr;
    ScScannerOpen_t ScannerOpen = nullptr;
    ScScannerSetConfiguration_t ScannerSetConfiguration = nullptr;
    ScScannerClose_t ScannerClose = nullptr;
    ScPackageScan_t PackageScan = nullptr;
    ScImageExport_t ImageExport = nullptr;
    ScPackageRecog_t PackageRecog = nullptr;
    ScPackageGetFirstDoc_t FirstDoc = nullptr;
    ScPackageGetNextDoc_t NextDoc = nullptr;
    ScPackageGetDocInformation_t DocInformation = nullptr;
    ScPackageGetFormInformation_t FormInformation = nullptr;
    ScPackageGetFieldValue_t FieldValue = nullptr;
};

// ApplyResults sees the fields in this order. The name, sex and birth date are written before the
// first document field raises the document question, and the photo comes last.
const QStringList &TScanify::PassportFields()
{
    static const QStringList fields = {
        QStringLiteral("PP_SurName"), QStringLiteral("PP_Name"),   QStringLiteral("PP_SecName"),
        QStringLiteral("PP_Sex"),     QStringLiteral("PP_BirthDate"), QStringLiteral("PP_BirthPlace"),
        QStringLiteral("PP_Ser2"),    QStringLiteral("PP_Num2"),   QStringLiteral("PP_Kem"),
        QStringLiteral("PP_Date"),    QStringLiteral("photo")};
    return fields;
}

// Initialize runs here on the creating thread, and run does nothing when it failed.
TScanify::TScanify(const QString &programDir, QObject *parent)
    : QThread(parent), m_programDir(programDir), m_api(std::make_unique<Api>()), m_formInfo(SC_FORM_INFO_SIZE, '\0')
{
    // A trailing slash is added so that the file names appended to m_programDir form valid paths.
    if (!m_programDir.isEmpty() && !m_programDir.endsWith(QLatin1Char('/')))
        m_programDir += QLatin1Char('/');
    m_ready = Initialize();
}

TScanify::~TScanify()
{
    // The thread is stopped before the package and instance it uses are destroyed.
    TerminateAndWait();
    if (m_api->PackageDestroy && m_package)
        m_api->PackageDestroy(&m_package);
    if (m_api->Terminate && m_instance)
        m_api->Terminate(m_instance, 0);
    m_instance = 0;
    // Each wait cursor pushed by PostWaitCursor and not yet popped is restored here.
    while (m_waitCursors > 0) {
        QApplication::restoreOverrideCursor();
        --m_waitCursors;
    }
    if (g_worker == this)
        g_worker = nullptr;
}

TScanify *TScanify::Instance() { return g_worker; }
void TScanify::SetInstance(TScanify *worker) { g_worker = worker; }
void TScanify::SetSourceChooser(TSourceChooser chooser) { g_chooser = chooser ? std::move(chooser) : &ChooseSourceDialog; }

bool TScanify::Idle() const
{
    QMutexLocker lock(&ScanLog::Lock());
    return m_idle.load();
}

void TScanify::SetIdle(bool idle)
{
    QMutexLocker lock(&ScanLog::Lock());
    m_idle.store(idle);
}

void TScanify::TerminateAndWait()
{
    if (!isRunning())
        return;
    requestInterruption();
    wait();
}

// Error lines get two spaces and the library's message in parentheses. The parentheses stay even
// when there is no message.
QString TScanify::ErrorSuffix() const
{
    const char *text = m_api->GetErrorMessage ? m_api->GetErrorMessage(m_instance, 0) : nullptr;
    return QStringLiteral("  (") + QString::fromUtf8(text ? text : "") + QStringLiteral(")");
}

bool TScanify::Initialize()
{
    ScanLog::Add(QStringLiteral("Подключение Scanify API..."));
    // Only the library of our own folder, by its bare name.
    m_library = std::make_unique<QLibrary>(m_programDir + QStringLiteral("scproxy.so"));
    if (!m_library->load()) {
        ScanLog::Add(QStringLiteral("  библиотека не загружена: ") + m_library->errorString());
        return false;
    }
    bool all = true;
    // Resolves one symbol into the matching Api pointer. A missing symbol is logged and resolution
    // goes on, so every missing name appears in the log.
    auto resolve = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(m_library->resolve(name));
        if (!fn) {
            ScanLog::Add(QStringLiteral("  в библиотеке нет функции ") + QString::fromLatin1(name));
            all = false;
        }
    };
    Api &a = *m_api;
    resolve(a.GetVersion, "ScGetScanifyAPIVersion");
    resolve(a.Initialize, "ScInitialize");
    resolve(a.SetupContext, "ScSetupContext");
    resolve(a.Terminate, "ScTerminate");
    resolve(a.GetErrorCode, "ScGetErrorCode");
    resolve(a.GetErrorMessage, "ScGetErrorMessage");
    resolve(a.PackageCreate, "ScPackageCreate");
    resolve(a.PackageDestroy, "ScPackageDestroy");
    resolve(a.PackageGetInformation, "ScPackageGetInformation");
    resolve(a.SourceCount, "ScScannerGetTWAINSourceCount");
    resolve(a.SourceName, "ScScannerGetTWAINSourceName");
    resolve(a.SelectSource, "ScScannerSelectTWAINSource");
    resolve(a.ScannerOpen, "ScScannerOpen");
    resolve(a.ScannerSetConfiguration, "ScScannerSetConfiguration");
    resolve(a.ScannerClose, "ScScannerClose");
    resolve(a.PackageScan, "ScPackageScan");
    resolve(a.ImageExport, "ScImageExport");
    resolve(a.PackageRecog, "ScPackageRecog");
    resolve(a.FirstDoc, "ScPackageGetFirstDoc");
    resolve(a.NextDoc, "ScPackageGetNextDoc");
    resolve(a.DocInformation, "ScPackageGetDocInformation");
    resolve(a.FormInformation, "ScPackageGetFormInformation");
    resolve(a.FieldValue, "ScPackageGetFieldValue");
    if (!all) {
        // The table is reset to all null, so no half-resolved set of pointers is used and the
        // destructor's checks skip PackageDestroy and Terminate.
        m_api = std::make_unique<Api>();
        return false;
    }
    m_instance = a.Initialize(0);
    if (m_instance == 0) {
        ScanLog::Add(QStringLiteral("  ScInitialize() вернула нулевой хендл инстанса ScAPI!") + ErrorSuffix());
        return false;
    }
    ScanLog::Add(QStringLiteral("  готово"));
    ScanLog::Add(QStringLiteral("Файл контекстных настроек - scapi.ini"));
    a.SetupContext(m_instance, QFile::encodeName(m_programDir + QStringLiteral("scapi.ini")).constData());
    const QSettings proxy(m_programDir + QStringLiteral("ScProxy.ini"), QSettings::IniFormat);
    const QString apiPath = proxy.value(QStringLiteral("Paths/ScApiPath")).toString();
    // The scratch base is the Tmp folder under Paths/ScApiPath of ScProxy.ini. Without that key it
    // is empty, and ScanOnce uses the system temporary folder.
    m_tempDir = apiPath.isEmpty() ? QString() : QDir(apiPath).filePath(QStringLiteral("Tmp/"));
    const char *version = a.GetVersion();
    ScanLog::Add(QStringLiteral("Версия ScAPI: ") + QString::fromUtf8(version ? version : ""));
    ScanLog::Add(QStringLiteral("ScDialog готов к работе"));
    return true;
}

void TScanify::run()
{
    if (!m_ready)
        return;
    try {
        // Requests are polled every 100 ms until requestInterruption, which TerminateAndWait
        // sends.
        while (!isInterruptionRequested()) {
            if (!m_requested.load()) {
                msleep(100);
                continue;
            }
            m_lastResult.store(false);
            SetIdle(false);
            ScanLog::Add(QString());
            ScanLog::Add(QString());
            ScanLog::Add(QStringLiteral("Сканирование..."));
            const bool ok = ScanOnce();
            // The result is stored before the request is cleared and idle is set. A reader that
            // waits for both therefore always sees this scan's outcome.
            m_lastResult.store(ok);
            m_requested.store(false);
            SetIdle(true);
        }
    } catch (const std::exception &e) {
        ScanLog::Add(QStringLiteral("Сканирование прервано: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        ScanLog::Add(QStringLiteral("Сканирование прервано"));
    }
    // A request left by a failed loop is released, so the profile never waits forever.
    m_lastResult.store(m_lastResult.load() && !m_requested.load());
    m_requested.store(false);
    SetIdle(true);
}

namespace {

// One question to the window thread, which a terminating worker stops waiting for.
struct TChoiceCall
{
    QMutex Lock;
    QWaitCondition Done;
    bool Finished = false;
    QString Answer;
};

// Shows or hides the wait cursor on the window thread.
void PostWaitCursor(QObject *context, int *count, bool on)
{
    // The lambda is queued to the thread that context belongs to, which for the worker object is
    // the thread that created it, not the worker thread. count records how many cursors are on so
    // that unmatched ones can be undone.
    QMetaObject::invokeMethod(
        context,
        [count, on] {
            if (on) {
                QApplication::setOverrideCursor(Qt::WaitCursor);
                ++*count;
            } else if (*count > 0) {
                QApplication::restoreOverrideCursor();
                --*count;
            }
        },
        Qt::QueuedConnection);
}

} // namespace

SC_BOOL TScanify::ChooseSource(void *context, int32_t count, const char *const *names, char *chosen,
                               int32_t chosenSize)
{
    // context is the worker passed in the SC_SourceChooser that ScanOnce builds.
    auto *self = static_cast<TScanify *>(context);
    if (!self || !chosen || chosenSize <= 0)
        return 0;
    QStringList sources;
    for (int32_t i = 0; names && i < count; ++i)
        sources.append(QString::fromUtf8(names[i] ? names[i] : ""));
    // The call state is shared, so it stays alive for the posted lambda even when the worker stops
    // waiting and returns first.
    auto call = std::make_shared<TChoiceCall>();
    QMetaObject::invokeMethod(
        self,
        [call, sources] {
            const QString answer = g_chooser ? g_chooser(sources) : QString();
            QMutexLocker lock(&call->Lock);
            call->Answer = answer;
            call->Finished = true;
            call->Done.wakeAll();
        },
        Qt::QueuedConnection);
    QMutexLocker lock(&call->Lock);
    // The worker waits in 100 ms slices, so an interruption request ends the wait with no source
    // chosen.
    while (!call->Finished) {
        if (self->isInterruptionRequested())
            return 0;
        call->Done.wait(&call->Lock, 100);
    }
    const QByteArray answer = call->Answer.toUtf8();
    // The answer must fit together with its terminator. With chosenSize 64, a 63-byte answer is
    // copied with its NUL and a 64-byte one is refused; an empty answer means no choice.
    if (answer.isEmpty() || answer.size() >= chosenSize)
        return 0;
    std::memcpy(chosen, answer.constData(), size_t(answer.size()) + 1);
    return 1;
}

QString TScanify::ChooseSourceDialog(const QStringList &sources)
{
    if (sources.isEmpty())
        return {};
    bool ok = false;
    QWidget *parent = QApplication::activeWindow();
    // The list is not editable and starts at the first source. A cancel or an empty choice returns
    // an empty string.
    const QString source = QInputDialog::getItem(parent, TranslateText("Choosing a scanner"),
                                                 TranslateText("Scan the passport with:"), sources, 0, false, &ok);
    if (!ok || source.isEmpty())
        return {};
    if (source != QLatin1String(kImageFileSource))
        return source;
    const QString file = QFileDialog::getOpenFileName(parent, TranslateText("Passport page"), QString(),
                                                      TranslateText("Pictures (*.png *.jpg *.jpeg *.bmp *.tif *.tiff *.pnm *.ppm *.pgm)"));
    // A picture file goes back as "file:" plus its absolute path, and a cancelled file dialog
    // returns empty.
    return file.isEmpty() ? QString() : QStringLiteral("file:") + QFileInfo(file).absoluteFilePath();
}

bool TScanify::ScanOnce()
{
    const Api &a = *m_api;
    // 1. A new package.
    // The previous scan's package went with its results: none is left to remove here.
    ScanLog::Add(QStringLiteral("Создание нового пакета..."));
    // m_package stays set during the scan because CollectResults reads it.
    m_package = a.PackageCreate(m_instance, 0);
    if (!m_package) {
        ScanLog::Add(QStringLiteral("  ScPackageCreate() завершилась с ошибкой!") + ErrorSuffix());
        return false;
    }
    char info[SC_PACKAGE_INFO_SIZE] = {};
    a.PackageGetInformation(m_package, info);
    // The last byte is forced to NUL so the folder name ends inside the buffer even if the library
    // filled it.
    info[SC_PACKAGE_INFO_SIZE - 1] = '\0';
    const QString packageDir = QString::fromUtf8(info);
    ScanLog::Add(QStringLiteral("  пакет создан в директории: ") + packageDir);

    // The page's picture lives in a private folder only until it is recognised.
    if (!m_tempDir.isEmpty())
        QDir().mkpath(m_tempDir);
    // The private folder is made under the configured scratch base when that exists, otherwise
    // under the system temporary folder. QTemporaryDir removes it with its contents when ScanOnce
    // returns.
    QTemporaryDir scratch(m_tempDir.isEmpty() || !QDir(m_tempDir).exists()
                              ? QDir::tempPath() + QStringLiteral("/scan-XXXXXX")
                              : m_tempDir + QStringLiteral("scan-XXXXXX"));
    bool scanned = false;
    // 2. The scanner.
    ScanLog::Add(QStringLiteral("Инициализация устройства сканирования (TWAIN)..."));
    ScanLog::Add(QStringLiteral("  пользователь должен выбрать TWAIN-источник из списка имеющихся:"));
    // The source names are only logged here; the actual choice happens inside SelectSource through
    // the chooser.
    const int count = a.SourceCount(m_instance);
    for (int i = 0; i < count; ++i) {
        const char *name = a.SourceName(m_instance, i);
        ScanLog::Add(QStringLiteral("    - ") + QString::fromUtf8(name ? name : ""));
    }
    ScanLog::Add(QStringLiteral("    всего ") + QString::number(qMax(count, 0)) + QStringLiteral(" TWAIN-устройств"));
    // The struct carries its own size, the callback and this worker as context.
    const SC_SourceChooser chooser{sizeof(SC_SourceChooser), &TScanify::ChooseSource, this};
    // Each failure in the chain below logs and leaves scanned false, so recognition is skipped and
    // the package is still destroyed.
    if (!a.SelectSource(m_instance, &chooser)) {
        ScanLog::Add(QStringLiteral("  TWAIN-источник не был указан, либо TWAIN-подсистема не установлена!"));
    } else if (const SC_HANDLE scanner = a.ScannerOpen(m_instance, 1, nullptr); !scanner) {
        ScanLog::Add(QStringLiteral("ScScannerOpen() завершилась с ошибкой!") + ErrorSuffix());
    } else {
        ScanLog::Add(QStringLiteral("  устройство успешно инициализировано."));
        // 3.
        a.ScannerSetConfiguration(scanner, "ScanPassportAndDriveLic");
        ScanLog::Add(QStringLiteral("Сканирование по конфигурации \"ScanPassportAndDriveLic\""));
        QElapsedTimer timer;
        timer.start();
        // 4.
        ScanLog::Add(QStringLiteral("Начало сканирования..."));
        // The wait cursor is raised on the window thread around the blocking scan.
        PostWaitCursor(this, &m_waitCursors, true);
        const SC_HANDLE image = a.PackageScan(m_package, scanner, 0);
        PostWaitCursor(this, &m_waitCursors, false);
        if (!image) {
            ScanLog::Add(QStringLiteral("Отсканировано 0 изображений!")
                         + (a.GetErrorCode(m_instance) != 0 ? ErrorSuffix() : QString()));
        } else {
            ScanLog::Add(QStringLiteral("  завершено."));
            ScanLog::Add(QStringLiteral("  ") + Elapsed(timer));
            // 5.
            const QString target = scratch.isValid() ? scratch.filePath(QStringLiteral("ScanTemp.jpg")) : QString();
            int32_t params[2 + 64] = {16, 35};
            if (target.isEmpty() || !a.ImageExport(image, QFile::encodeName(target).constData(), params)) {
                ScanLog::Add(QStringLiteral("ScImageExport() завершилась с ошибкой!") + ErrorSuffix());
            } else {
                ScanLog::Add(QStringLiteral("Отсканированное изображение паспорта сжато и сохранёно в ") + target
                             + QStringLiteral("."));
                scanned = true;
            }
        }
        // 6.
        a.ScannerClose(scanner);
        ScanLog::Add(QStringLiteral("Устройство сканирования закрыто"));
    }
    bool ok = false;
    if (scanned) {
        // 7. Recognition.
        ScanLog::Add(QStringLiteral("Начало распознавания..."));
        QElapsedTimer timer;
        timer.start();
        PostWaitCursor(this, &m_waitCursors, true);
        const bool recognised = a.PackageRecog(m_package, 0) != 0;
        PostWaitCursor(this, &m_waitCursors, false);
        if (!recognised) {
            ScanLog::Add(QStringLiteral("ScPackageRecog() завершилась с ошибкой!") + ErrorSuffix());
        } else {
            ScanLog::Add(QStringLiteral("  завершено."));
            ScanLog::Add(QStringLiteral("  ") + Elapsed(timer));
            // Results are collected before the package is destroyed below, and the portrait's
            // bytes are read into memory there. After that, nothing in the results depends on the
            // package's folder.
            CollectResults();
            ok = true;
        }
    }
    // Nothing of the page stays on disk once it is recognised.
    a.PackageDestroy(&m_package);
    // Cleared so the destructor does not destroy the package a second time.
    m_package = 0;
    return ok;
}

void TScanify::CollectResults()
{
    const Api &a = *m_api;
    // Each recognition replaces the previous results.
    m_results.clear();
    char info[SC_PACKAGE_INFO_SIZE] = {};
    a.PackageGetInformation(m_package, info);
    info[SC_PACKAGE_INFO_SIZE - 1] = '\0';
    const QDir packageDir(QString::fromUtf8(info));
    int documents = 0;
    // documents counts every document in the package, while m_results holds only the Passport1
    // ones, for the log line below.
    for (SC_HANDLE doc = a.FirstDoc(m_package); doc != 0; doc = a.NextDoc(doc)) {
        ++documents;
        QByteArray docInfo(SC_DOC_INFO_SIZE, '\0');
        if (!a.DocInformation(doc, docInfo.data()))
            continue;
        int32_t formId = 0;
        // The first four bytes of the document information are its form id.
        std::memcpy(&formId, docInfo.constData(), sizeof formId);
        m_formInfo.fill('\0');
        if (!a.FormInformation(m_package, formId, m_formInfo.data()))
            continue;
        // The form name is read up to its first NUL, at most SC_FORM_NAME_SIZE bytes.
        const QString form = QString::fromUtf8(m_formInfo.constData(), int(qstrnlen(m_formInfo.constData(), SC_FORM_NAME_SIZE)));
        if (form != QLatin1String("Passport1"))
            continue;
        TScanResultItem item;
        item.FormName = form;
        for (const QString &field : PassportFields()) {
            const QByteArray name = field.toLatin1();
            if (field != QLatin1String("photo")) {
                unsigned char flags[SC_FIELD_BUFFER_SIZE] = {};
                const char *value = a.FieldValue(doc, name.constData(), flags);
                TScanFieldItem f;
                f.Name = field;
                f.Value = QString::fromUtf8(value ? value : "");
                // An error flag outranks a suspect flag: error gives confidence 2, suspect alone
                // gives 1 and neither gives 0. Highlight turns these into red, yellow or the
                // control's own colours.
                f.Confidence = (flags[0] & SC_FIELD_ERROR) ? 2 : (flags[0] & SC_FIELD_SUSPECT) ? 1 : 0;
                item.Fields.append(f);
                continue;
            }
            // For photo the value is a file name, read without flags.
            const char *value = a.FieldValue(doc, name.constData(), nullptr);
            const QString file = QString::fromUtf8(value ? value : "");
            if (file.isEmpty())
                continue;
            TScanFieldItem f;
            f.Name = field;
            // Only a plain name inside the package's folder.
            f.Value = packageDir.filePath(QFileInfo(file).fileName());
            QFile picture(f.Value);
            // The picture is read only when the library gave a bare name. A name with any folder
            // part keeps the package path in Value but gets no Stream, and ApplyResults then skips
            // it.
            if (QFileInfo(file).fileName() == file && picture.open(QIODevice::ReadOnly))
                f.Stream = picture.readAll();
            item.Fields.append(f);
        }
        m_results.append(item);
    }
    // The package's total is added only when it differs from the number of passports.
    ScanLog::Add(QStringLiteral("  найдено ") + QString::number(m_results.size()) + QStringLiteral(" документов")
                 + (documents != m_results.size() ? QStringLiteral(" (всего в пакете ") + QString::number(documents)
                                                       + QStringLiteral(")")
                                                 : QString()));
}
