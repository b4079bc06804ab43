#pragma once
// The card editor's main window: the start-up sequence, the run state that
// every window reads, the menus with the dictionary dispatch, rights, the
// keep-alive towards the server and the orderly shutdown.

#include <QEvent>
#include <QHash>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

class QDialog;
class QLabel;
class QMenu;
class QProgressBar;
class QTabWidget;
class QTimer;
class TLogFile;
class TMessageWindow;
class TParentDM;
class TSearchPage;
class TIODevicesEngine;
class TScanify;

class TMainForm : public QMainWindow
{
    Q_OBJECT

public:
    // Posted to end the run: hide the window and close it.
    static constexpr QEvent::Type WM_CLOSE_NOW = QEvent::Type(QEvent::User + 0x5000);
    // A card read waits in the device engine.
    static constexpr QEvent::Type WM_IODEVICE = QEvent::Type(QEvent::User + 0x1000);
    // Every error handler swallows this text: an editor raises it to abort an
    // operation after showing its own message.
    static QString SwallowedErrorText();

    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // The main window of the run (nullptr when none exists).
    static TMainForm *Instance();

    // The start-up sequence. False when the run ends: the window is never shown.
    bool Startup();
    // Ends the run from any state.
    void ReleaseAndClose();

    // Enabled state of the owner and card actions.
    void UpdateActions();
    void LoadUserRights();
    // The Help menu's language list; disabled while it lists none.
    void BuildLanguageMenu();
    void ApplyRightsToActions();

    // The owner and card searches of the two fixed tabs, by the selected groups.
    void RunOwnerSearch();
    void RunCardSearch();
    // The group trees' open state and width, per user.
    void LoadDesktopLayout();
    void SaveDesktopLayout();
    // The stored parameter that keeps a grid column's width.
    static QString ColumnWidthParam(const TSearchPage *page, const QString &field);
    // Opens an owner's profile in its own tab (mode 0 new, 1 edit, 2 view);
    // without a key, the current owner of the active tab. Every way of opening
    // a profile goes through here: edit becomes view for another department.
    void OpenOwnerProfile(int mode, qint64 key = 0);
    // Asks the profile of the tab to save and closes it; false when it stays.
    bool CloseProfileTab(int index);
    // Every profile tab from the last to the first; false when one stays open.
    bool CloseAllProfileTabs();
    void RefreshProfileProperties();
    TSearchPage *PeoplesSearchPage() const { return m_peoplesPage; }
    TSearchPage *CardsSearchPage() const { return m_cardsPage; }

    // The dictionary dispatchers: the sender's tag picks the editor.
    void ShowDictionaryExecute(QObject *sender);
    void ShowMDDictionaryExecute(QObject *sender);
    using TEditorFactory = std::function<QDialog *(QWidget *parent)>;
    // Each dictionary editor registers itself for its tag as it is built.
    static void RegisterDictionaryEditor(int tag, TEditorFactory factory);

    // The application-wide handler of errors that escape event handlers.
    void HandleException(const QString &text);

    TParentDM *DataModule() const { return m_dm.get(); }
    TLogFile *Log() const { return m_log.get(); }
    TMessageWindow *MessageWindow() const { return m_messageWindow.get(); }
    QTabWidget *PageControl() const { return m_pages; }
    QLabel *StatusPanel(int index) const;
    QIcon ImageListIcon(int index) const;
    // The icon shown beside panel 4 (the profile's mode).
    QLabel *StatusModeIcon() const { return m_modeIcon; }
    QProgressBar *StatusProgress() const { return m_statusProgress; }
    QTimer *ServerNetTM() const { return m_serverNet; }
    QAction *FindAction(const QString &name) const;
    // Whether the command's window exists in this editor; one that does not stays disabled.
    bool CommandAvailable(const QString &name) const;
    // "Request data on holders" / "Request data on cards": the search dialog fills the tab.
    void SearchDialog(bool owners);
    QString ConfigFile() const { return m_configFile; }
    QString LogFolder() const { return m_logFolder; }
    TIODevicesEngine *DevicesEngine() const { return m_devices.get(); }
    TScanify *Scanner() const { return m_scanify.get(); }

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void BuildActions();
    void BuildMenus();
    void BuildToolBars();
    void BuildStatusBar();
    QAction *NewAction(const QString &name, const QString &caption, int tag = 0);
    void EnableCommand(const QString &name, bool on);
    void WriteLine(const QString &text, bool timeStamp = true);
    // Shows the message (when one is given) and ends the run.
    bool Stop(const QString &message = QString(), int icon = 5);
    // Frees what the run holds towards the server, in order; safe to repeat.
    void ReleaseObjects();
    bool RunStartup();
    bool CloseQuery();
    void CloseStep();
    void WriteEditorSettings();
    void KeepAlive();
    int TabKind() const;
    void CreateSearchPages();
    void DestroySearchPages();
    void RunSearch(TSearchPage *page);
    void ProfileCommand(int command);
    void RetitleProfileTab(int index);
    class TFr_PeopleInfoFrame *ProfileOfTab(int index) const;
    // Card readers (MainFormDevices.cpp): the engine's start and stop, and the
    // reads, handled one at a time and never while a modal window is open.
    void StartDevices();
    void StartScanner();
    void StopDevices();
    void CardReadPosted(int entryId);
    void ProcessCardReads();
    void HandleCardRead(int entryId);

    std::unique_ptr<TLogFile> m_log;
    std::unique_ptr<TParentDM> m_dm;
    std::unique_ptr<TMessageWindow> m_messageWindow;
    QString m_configFile;
    QString m_logFolder;
    QTabWidget *m_pages = nullptr;
    QList<QLabel *> m_panels;
    QLabel *m_modeIcon = nullptr;
    // The group datasets hold their display updates while a profile tab is active.
    bool m_groupsPaused = false;
    QProgressBar *m_statusProgress = nullptr;
    QTimer *m_serverNet = nullptr;
    QHash<QString, QAction *> m_actions;
    bool m_handlingError = false;
    bool m_closing = false;
    TSearchPage *m_peoplesPage = nullptr;
    TSearchPage *m_cardsPage = nullptr;
    bool m_closeOthersPending = false;
    QPointer<QWidget> m_lastTab;
    QList<QPointer<QWidget>> m_tabHistory;
    QMenu *m_languageMenu = nullptr;
    std::unique_ptr<TIODevicesEngine> m_devices;
    std::unique_ptr<TScanify> m_scanify;
    QList<int> m_cardReads;
    bool m_cardReadBusy = false;
    QTimer *m_cardReadRetry = nullptr;
};
