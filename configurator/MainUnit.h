#pragma once
// The settings tool's window: a list of modules, the page of the chosen one,
// "Save " and "Close ".

#include "CommandLine.h"
#include "ModuleList.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

class TMain_FRM : public QWidget
{
    Q_OBJECT
public:
    // extraction: only the windows are made (for the translators' files);
    // nothing is read or written.
    explicit TMain_FRM(const TCommandLine &commandLine, bool extraction = false, QWidget *parent = nullptr);
    ~TMain_FRM() override;

    // "FIRSTSETUP" with "SILENT": the work is done, the window is not shown.
    bool EndAtOnce() const { return m_endAtOnce; }

    TModuleList &Modules() { return m_modules; }
    QString ConfigFile() const { return m_configFile; }
    void SelectModule(int index);
    // "Save ": every module that loaded, in list order.
    void SaveAll();
    // Switches the interface language; false when it did not change.
    bool SwitchLanguage(int localeId);
    QMenu *LanguageMenu() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void LoadModules();
    void BuildLanguageMenu();
    void ShowFailures(const QStringList &failures, const QString &heading);

    QString m_configFile;
    bool m_endAtOnce = false;
    bool m_configuratorLoaded = false;
    TModuleList m_modules;
    QLabel *m_applicationLBL = nullptr;
    QComboBox *m_moduleCB = nullptr;
    QWidget *m_panel = nullptr;
    QPushButton *m_saveBTN = nullptr;
    QPushButton *m_closeBTN = nullptr;
    QToolButton *m_languageBTN = nullptr;
};
