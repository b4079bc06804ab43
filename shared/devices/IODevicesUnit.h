#pragma once
// The card-reader device engine: finds the device libraries (iod_*.so) in the
// program's folder, runs the ones the configuration switches on, and hands
// every read to the registered window as a posted event.
//
// Each library runs in a host process of its own (iod_host), reached over a
// socket by the engine's device thread. A library that crashes, hangs in a
// call, floods reads or sends what is not text is switched off with a log
// line and one DeviceFailed signal; the editor goes on.

#include <QDateTime>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class TLogFile;
class TIODevicesEngine;

// Posted to the registered window: WParam is the entry's identifier, LParam its
// index.
class TIODeviceEvent : public QEvent
{
public:
    TIODeviceEvent(int type, int wParam, int lParam) : QEvent(QEvent::Type(type)), WParam(wParam), LParam(lParam) {}
    const int WParam;
    const int LParam;
};

class TIODeviceLibraryItem
{
public:
    int ID = 0;
    QString FileName;
    quint32 MessageNumber = 0;
    bool Loaded = false;
    quint32 DeviceType = 0;
    QString DeviceName;
    QString Description;
    bool Initialized = false;
    bool HasSettingsDialog = false;
    quint32 Exports = 0; // IodHost::TExport bits
    bool Enabled = false;
    // Switched off after a fault; never used again in this run.
    bool Failed = false;

    bool Has(quint32 exportBit) const { return (Exports & exportBit) != 0; }

private:
    friend class TIODevicesEngine;
    int m_pid = -1;
    int m_socket = -1;
};

class TIODeviceLibraryList
{
public:
    explicit TIODeviceLibraryList(quint32 messageBase) : m_messageBase(messageBase) {}
    TIODeviceLibraryItem *Add(const QString &fileName);
    void Clear();
    // By file name, without regard to case.
    TIODeviceLibraryItem *Find(const QString &fileName) const;
    int Count() const { return int(m_items.size()); }
    TIODeviceLibraryItem *Item(int index) const { return m_items.at(index).get(); }

private:
    quint32 m_messageBase;
    int m_nextId = 0;
    std::vector<std::unique_ptr<TIODeviceLibraryItem>> m_items;
};

struct TIODeviceMessageItem
{
    int ID = 0;
    QDateTime Time;
    QString Text;
    QString Library;
    bool Notified = false;
};

class TIODeviceMessageList
{
public:
    TIODeviceMessageItem &Add(const QString &text, const QString &library);
    int IndexOf(int id) const;
    TIODeviceMessageItem *Find(int id);
    void Remove(int id);
    int Count() const { return int(m_items.size()); }

private:
    int m_nextId = 0;
    QList<TIODeviceMessageItem> m_items;
};

class TIODevicesThread : public QThread
{
public:
    explicit TIODevicesThread(TIODevicesEngine &engine) : m_engine(engine) {}
    void Terminate();
    bool Terminated() const { return m_terminated; }
    quint32 ThreadIdentifier() const { return m_tid; }

protected:
    void run() override;

private:
    friend class TIODevicesEngine;
    TIODevicesEngine &m_engine;
    std::atomic<bool> m_terminated{false};
    std::atomic<quint32> m_tid{0};
};

class TIODevicesEngine : public QObject
{
    Q_OBJECT
public:
    // Reads longer than this, faster than this, or more than this waiting for
    // the window are refused.
    static constexpr int kMaxReadLength = 1024;
    static constexpr int kMaxReadsPerSecond = 20;
    static constexpr int kMaxPendingReads = 32;

    // libraryFolder: where iod_*.so and iod_host are (empty: the program's
    // folder).
    TIODevicesEngine(const QString &configFile, const QString &category, const QString &logFolder,
                     bool initializeAtScan, quintptr applicationHandle = 0, const QString &libraryFolder = QString(),
                     QObject *parent = nullptr);
    ~TIODevicesEngine() override;

    // Loads (on first use) and initialises the named library; false with the
    // library's error text, or an empty text when no library has that name.
    bool InitializeDevice(const QString &fileName, QString &errorText);
    void EnableDevices();
    void DisableDevices();

    void RegisterWindow(QObject *window, int message);
    void UnregisterWindow();

    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }
    // Under the lock.
    TIODeviceMessageItem *FindMessage(int id) { return m_messages.Find(id); }
    // Takes the entry's text and frees it, under the lock.
    bool TakeMessage(int id, QString &text);

    // The settings tool.
    const TIODeviceLibraryList &Libraries() const { return m_libraries; }
    bool InitializeLibrary(TIODeviceLibraryItem *item, QString *errorText = nullptr);
    // Loads the library without initialising it, for its description and
    // whether it has a settings dialog.
    bool DescribeLibrary(TIODeviceLibraryItem *item, QString *errorText = nullptr);
    void FinalizeLibrary(TIODeviceLibraryItem *item);
    // Shows the library's own settings dialog (initialised for it and finalised
    // again); false with a text when it could not be shown.
    bool ShowSettingsDialog(TIODeviceLibraryItem *item, QString &errorText);

    // True for a bare file name matching iod_*.so.
    static bool ValidLibraryName(const QString &fileName);
    // The read as text: UTF-8, else Windows-1251; a trailing line end is
    // dropped; false (with the reason) for control characters or bytes that
    // are no text.
    static bool DecodeRead(const QByteArray &bytes, QString &text, QString &reason);

    TLogFile *Log() const { return m_log.get(); }
    QString LogFolder() const { return m_logFolder; }
    QString LibraryFolder() const { return m_libraryFolder; }
    int PendingReads();

    // How long a library call may take before its host is given up.
    void SetCallTimeouts(int callMs, int readMs)
    {
        m_callTimeoutMs = callMs;
        m_readTimeoutMs = readMs;
    }

signals:
    // A library was switched off after a fault (emitted on the device thread).
    void DeviceFailed(const QString &fileName, const QString &text);

private:
    friend class TIODevicesThread;
    struct TRequest;
    struct THost;
    class TLoop;

    void WriteLine(const QString &text, bool timeStamp = true);
    void ScanLibraries();
    void SwitchDevices(bool enable);
    bool LoadLibrary(TIODeviceLibraryItem *item, QString &errorText);
    bool InitializeItem(TIODeviceLibraryItem *item, QString &errorText);
    // Runs one request on the device thread and waits for it; false when the
    // host is gone or did not answer in time.
    bool Call(TIODeviceLibraryItem *item, quint32 type, const std::string &payload, int timeoutMs, int &result,
              std::string &reply);
    void Submit(const std::shared_ptr<TRequest> &request);
    void Deliver(TIODeviceLibraryItem *item, const QString &text);
    void Fault(TIODeviceLibraryItem *item, const QString &logText, const QString &userText);

    QString m_configFile;
    QString m_category;
    QString m_logFolder;
    QString m_libraryFolder;
    quintptr m_applicationHandle = 0;
    quint32 m_hookThreadId = 0;
    bool m_initializeAtScan = false;
    std::unique_ptr<TLogFile> m_log;
    TIODeviceLibraryList m_libraries;
    TIODeviceMessageList m_messages;
    std::unique_ptr<TIODevicesThread> m_thread;
    QList<QPair<QObject *, int>> m_windows;
    std::mutex m_lock;      // the message list and the registered windows
    std::mutex m_stateLock; // the items' flags, touched by both threads
    std::unique_ptr<TLoop> m_loop;
    int m_callTimeoutMs = 10000;
    int m_readTimeoutMs = 2000;
};
