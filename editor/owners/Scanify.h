#pragma once
// The document-scanning worker: owns everything that talks to the scanning
// library (scproxy.so beside the programs) and runs one scan and its
// recognition at a time on its own thread. The profile requests a scan and
// reads the results once it sees the request cleared and the worker idle.

#include "scapi.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class QLibrary;

struct TScanFieldItem
{
    QString Name;
    QString Value;
    // 0 recognised, 1 with suspicion, 2 with error.
    quint8 Confidence = 0;
    // The content of a file (the photo); empty when there is none.
    QByteArray Stream;
};
using TScanFieldList = QList<TScanFieldItem>;

struct TScanResultItem
{
    QString FormName;
    TScanFieldList Fields;
};
using TScanResultList = QList<TScanResultItem>;

// The process-wide scan log: any thread adds lines, the profile takes them.
namespace ScanLog {
void Add(const QString &line);
// All lines, oldest first; the log is empty afterwards.
QStringList Take();
QMutex &Lock();
} // namespace ScanLog

class TScanify : public QThread
{
    Q_OBJECT

public:
    // The fields asked of a "Passport1" document, in this order.
    static const QStringList &PassportFields();

    // programDir: the folder of scproxy.so, ScProxy.ini and scapi.ini, with
    // its trailing '/'. Initialises the library; the thread starts with start().
    explicit TScanify(const QString &programDir, QObject *parent = nullptr);
    ~TScanify() override;

    // The worker of the run (set by the main window), or null.
    static TScanify *Instance();
    static void SetInstance(TScanify *worker);

    bool Ready() const { return m_ready; }
    bool ScanRequested() const { return m_requested.load(); }
    void SetScanRequested(bool on) { m_requested.store(on); }
    bool Idle() const;
    bool LastResult() const { return m_lastResult.load(); }
    // Read only when no scan is requested and the worker is idle.
    const TScanResultList &Results() const { return m_results; }
    // Ends the thread after the scan in hand and waits for it.
    void TerminateAndWait();

    // The operator's choice of a source, run on the window thread: answers a
    // source name, "file:" + a picture's path, or "" when nothing was chosen.
    using TSourceChooser = std::function<QString(const QStringList &sources)>;
    static void SetSourceChooser(TSourceChooser chooser);
    static QString ChooseSourceDialog(const QStringList &sources);

protected:
    void run() override;

private:
    struct Api;
    bool Initialize();
    bool ScanOnce();
    void CollectResults();
    QString ErrorSuffix() const;
    void SetIdle(bool idle);
    static SC_BOOL ChooseSource(void *context, int32_t count, const char *const *names, char *chosen,
                                int32_t chosenSize);

    QString m_programDir;
    QString m_tempDir;
    std::unique_ptr<QLibrary> m_library;
    std::unique_ptr<Api> m_api;
    SC_HANDLE m_instance = 0;
    SC_HANDLE m_package = 0;
    QByteArray m_formInfo;
    bool m_ready = false;
    std::atomic<bool> m_requested{false}, m_lastResult{false}, m_idle{true};
    TScanResultList m_results;
    int m_waitCursors = 0; // window thread only
};

// The main window's status-bar progress, for the profile's scans.
struct TScanProgress
{
    static std::function<void()> Start, Reset;
};
