/*
 * Loads an operation's shared library from the program folder, binds its CSA_ entry points,
 * initialises it, and later finalises and unloads it, logging each step to the given log. In any
 * mode other than Config, a private copy of the library is loaded instead of the file itself. A
 * library whose initialisation fails is closed and remembered by full name, and later loads in the
 * same run refuse it until ResetFailedLibraries. While ShowLibraryConfigDialog runs, the library
 * may call QueryCallback, which runs the caller's query and hands back tab-separated text that
 * stays valid until that call returns.
 */
#include "ActionDLLParamsUnit.h"

#include "ClientDataSet.h"
#include "Log_File.h"
#include "RRStrings.h"

#include <QCborValue>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <dlfcn.h>

namespace {

// Guards g_programFolder and g_failed, which every instance shares.
QMutex g_lock;
QString g_programFolder;
QSet<QString> g_failed; // full names of libraries whose initialisation failed

// The query of the dialog call in progress and the answers it has handed out.
TActionQuery g_query;
QHash<CsaVariant *, QByteArray> g_answers;

// The current thread's id as a number. It appears in the log and in Scheme copy names, so
// concurrent threads do not load one copy.
QString ThreadNumber()
{
    return QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

// Tabs and line breaks would split fields or rows of the answer text, so each becomes a space.
QString CleanValue(QString v)
{
    for (QChar &c : v)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    return v;
}

// The library passes a variant to fill. It is first set empty, and any text kept earlier for the
// same address is dropped, so every early return leaves an empty answer. A non-empty answer stays
// in g_answers because the library receives only a pointer into it.
void QueryCallback(CsaVariant *result, const char *query)
{
    if (!result)
        return;
    *result = CsaVariant{0, 0, 0, nullptr};
    g_answers.remove(result);
    try {
        const QString text = QString::fromUtf8(query ? query : "").trimmed();
        if (text.isEmpty() || !g_query)
            return;
        QVariant packet;
        if (!g_query(text, packet))
            return;
        int rows = 0, columns = 0;
        const QByteArray answer = QueryAnswerText(packet, rows, columns);
        // A packet that does not decode, or has no fields, counts as no answer.
        if (columns == 0)
            return;
        QByteArray &kept = g_answers[result];
        kept = answer;
        *result = CsaVariant{1, rows, columns, kept.constData()};
    } catch (...) {
        // Errors never reach the library: it gets an empty answer.
        *result = CsaVariant{0, 0, 0, nullptr};
        g_answers.remove(result);
    }
}

} // namespace

// The first part of the packet holds the field definitions as CBOR; the second holds the rows. The
// result is a header line of field names, then one line per row. Fields are separated by tabs,
// lines by newlines, and a NUL ends the text. For example, fields ID and NAME with rows (1, A) and
// (2, B) give "ID\tNAME\n1\tA\n2\tB" plus NUL, with rows 2 and columns 2.
QByteArray QueryAnswerText(const QVariant &packet, int &rows, int &columns)
{
    rows = columns = 0;
    const QVariantList parts = packet.toList();
    TFieldDefs defs;
    QString why;
    // Fewer than two parts, or undecodable definitions, give an empty result with rows and columns
    // left at 0.
    if (parts.size() < 2 || !DecodeFieldDefs(QCborValue::fromCbor(parts[0].toByteArray()), defs, &why))
        return {};
    TClientDataSet ds;
    ds.LoadFromPacket(defs, parts[1].toByteArray());
    QStringList lines, names;
    for (const TFieldDef &d : defs)
        names << CleanValue(d.Name);
    lines << names.join(QLatin1Char('\t'));
    for (ds.First(); !ds.Eof(); ds.Next()) {
        QStringList values;
        for (const TFieldDef &d : defs) {
            const TField *f = ds.FieldByName(d.Name);
            // A null value becomes an empty field, the same as an empty string.
            values << (f->IsNull() ? QString() : CleanValue(f->AsString()));
        }
        lines << values.join(QLatin1Char('\t'));
        ++rows;
    }
    columns = int(defs.size());
    QByteArray out = lines.join(QLatin1Char('\n')).toUtf8();
    out.append('\0');
    return out;
}

TActionDllParams::TActionDllParams(qint64 operationKey) : m_key(operationKey)
{
}

TActionDllParams::~TActionDllParams()
{
    // Finalises and closes a library still loaded when the object goes away.
    UnloadActionLibrary();
}

QString TActionDllParams::ProgramFolder()
{
    QMutexLocker lock(&g_lock);
    // An empty folder, whether never set or reset, means the application's own folder.
    return g_programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : g_programFolder;
}

void TActionDllParams::SetProgramFolder(const QString &folder)
{
    QMutexLocker lock(&g_lock);
    g_programFolder = folder;
}

void TActionDllParams::ResetFailedLibraries()
{
    QMutexLocker lock(&g_lock);
    g_failed.clear();
}

void TActionDllParams::Log(const QString &text)
{
    // Without a log, the lines are dropped.
    if (!m_log)
        return;
    try {
        m_log->Log(1, text);
    } catch (const std::exception &) {
        // The log is the only place these lines go; a failing one loses them.
    }
}

void *TActionDllParams::Lookup(const char *name) const
{
    // Null when no library is loaded or the symbol is missing.
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

void TActionDllParams::LoadActionLibrary(const QString &fileName, const QString &mode, TLogFile *log)
{
    m_log = log;
    m_logFolder = log ? QFileInfo(log->CurrentFilePath()).absolutePath() + QLatin1Char('/') : QString();
    // Any library loaded before is finalised and closed first, so one object holds at most one
    // library.
    UnloadActionLibrary();

    QString folder = ProgramFolder();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QString fullName = folder + fileName;
    // A bare name only: a path would load code from anywhere.
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.contains(QLatin1Char('\\')) ||
        fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        Log(QStringLiteral("!   Error load library: not a file name of the program's folder (\"%1\")").arg(fileName));
        return;
    }
    if (!QFileInfo(fullName).isFile()) {
        Log(QStringLiteral("!   Error load library: file not found (\"%1\")").arg(fullName));
        return;
    }
    {
        QMutexLocker lock(&g_lock);
        // A library that failed to initialise is not loaded again in this run, whichever object
        // asks.
        if (g_failed.contains(fullName)) {
            Log(QStringLiteral("!   Error load library: its initialization failed earlier in this run (\"%1\")")
                    .arg(fullName));
            return;
        }
    }
    QString loadName = fullName;
    if (mode != QLatin1String("Config")) {
        // The service runs each operation from a private copy.
        const QString stem = fileName.left(fileName.size() - 3);
        const QString copy = folder + (mode == QLatin1String("Scheme")
                                           ? QStringLiteral("tmp_s%1_th%2_%3.so").arg(m_key).arg(ThreadNumber(), stem)
                                           : QStringLiteral("tmp_op%1_%2.so").arg(m_key).arg(stem));
        // An old copy is removed first because QFile::copy does not overwrite an existing file.
        QFile::remove(copy);
        if (!QFile::copy(fullName, copy)) {
            Log(QStringLiteral("!   Error load library: file copy failed (\"%1\" to \"%2\")").arg(fullName, copy));
            return;
        }
        loadName = copy;
    }
    m_fileName = fileName;
    Log(QStringLiteral("       Library Thread Number = ") + ThreadNumber());
    Log(QStringLiteral("       Library Load DDL FileName = ") + loadName);
    // RTLD_NOW resolves all of the library's symbols now, so unresolved ones fail here rather than
    // during a call. RTLD_LOCAL keeps its symbols from libraries loaded later.
    m_handle = dlopen(QFile::encodeName(loadName).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char *why = dlerror();
        Log(QStringLiteral("!   Error load library: ") + QString::fromLocal8Bit(why ? why : ""));
        m_initialized = false;
        return;
    }
    Log(QStringLiteral("       Library loaded"));
    m_initialize = reinterpret_cast<CSA_Initialize_t>(Lookup("CSA_Initialize"));
    m_finalize = reinterpret_cast<CSA_Finalize_t>(Lookup("CSA_Finalize"));
    m_clearBuffer = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_ClearBuffer"));
    m_description = reinterpret_cast<CSA_Description_t>(Lookup("CSA_Description"));
    m_showConfigDialog = reinterpret_cast<CSA_ShowConfigDialog_t>(Lookup("CSA_ShowConfigDialog"));
    m_lastErrorText = reinterpret_cast<CSA_LastErrorText_t>(Lookup("CSA_LastErrorText"));
    m_run = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_Run"));
    m_extension = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_Extension"));
    m_setTerminal = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_SetTerminal"));
    m_setAction = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_SetAction"));
    m_sendToServer = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_SendToServer"));
    m_stop = reinterpret_cast<CSA_Generic_t>(Lookup("CSA_Stop"));
    // Only a library that exports a dialog function counts as configurable.
    m_configurable = m_showConfigDialog != nullptr;
    m_initialized = false;
    if (m_initialize) {
        const TRRHold modeText(mode.trimmed().toUtf8());
        // The folder is passed with a length byte in front, so it is cut to 255 bytes. For
        // "/var/log/", the nine bytes follow the byte 9.
        QByteArray folderText = m_logFolder.toUtf8().left(255);
        folderText.prepend(char(quint8(folderText.size())));
        m_initialized = m_initialize(modeText.Data(), reinterpret_cast<const unsigned char *>(folderText.constData()));
    }
    if (m_initialized) {
        Log(QStringLiteral("       Library initialized"));
    } else {
        Log(QStringLiteral("       Library not initialized. Error text - \"%1\"").arg(LastErrorText()));
        QMutexLocker lock(&g_lock);
        // The full name of the original file is recorded, not the copy's, so a failure blocks
        // every mode.
        g_failed.insert(fullName);
    }
    // Logged before the library is closed below, while its description function can still be
    // called.
    Log(QStringLiteral("       Library Description = \"%1\"").arg(Description()));
    if (!m_initialized) {
        // Nothing more of it runs in this run: no dialog, no finalisation.
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void TActionDllParams::UnloadActionLibrary()
{
    if (!m_handle)
        return;
    // Finalisation must run before dlclose, because the function lives in the library being
    // closed.
    if (m_finalize)
        m_finalize();
    dlclose(m_handle);
    m_handle = nullptr;
    m_initialize = nullptr;
    m_finalize = nullptr;
    m_description = nullptr;
    m_showConfigDialog = nullptr;
    m_lastErrorText = nullptr;
    m_configurable = false;
}

QString TActionDllParams::Description() const
{
    if (!m_description)
        return {};
    const char *text = m_description();
    // The description is capped at 255 characters.
    return text ? QString::fromUtf8(text).left(255) : QString();
}

QString TActionDllParams::LastErrorText() const
{
    if (!m_lastErrorText)
        return {};
    const char *text = m_lastErrorText();
    return text ? QString::fromUtf8(text) : QString();
}

bool TActionDllParams::ShowLibraryConfigDialog(QWidget *mainWindow, QString &config, const TActionQuery &query)
{
    if (!m_handle || !m_showConfigDialog)
        return false;
    // The library gets a pointer to the text and may replace it with its own. The new text is read
    // back only when the dialog is accepted.
    const TRRHold buffer(config.trimmed().toUtf8());
    const char *text = buffer.Data();
    // QueryCallback reaches the caller's query only through this global, so it is set for the
    // duration of the call.
    g_query = query;
    bool accepted = false;
    try {
        // An exception leaving the library counts as a cancelled dialog.
        accepted = m_showConfigDialog(mainWindow, &QueryCallback, &text);
    } catch (...) {
        accepted = false;
    }
    if (accepted)
        config = QString::fromUtf8(text ? text : "");
    g_query = nullptr;
    // The answer texts are freed here, so pointers the library received stop being valid once this
    // call returns.
    g_answers.clear();
    return accepted;
}
