/*
 * Builds the settings window, reads every module's settings from one shared configuration file,
 * and shows one module page at a time inside a window of fixed size. The constructor sets the
 * order of work. It remembers the source texts first, then reads the configurator's own section,
 * builds the language menu and applies the saved language, and only then loads the modules, so
 * their pages are already translated. Each module's Loaded flag, set in LoadModules, decides
 * whether SaveAll and first setup may write that module. The language choice is written back when
 * the window closes.
 */
#include "MainUnit.h"

#include "AppServerUtils.h"
#include "ConfiguratorLocalizer.h"
#include "Localization.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Configurator.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileInfo>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

// The configuration path is fixed under the install root, and every module reads and writes this
// same file.
TMain_FRM::TMain_FRM(const TCommandLine &commandLine, bool extraction, QWidget *parent)
    : QWidget(parent), m_configFile(InstallRoot() + QStringLiteral("Config/Config.xml"))
{
    setObjectName(QStringLiteral("Main_FRM"));
    setWindowTitle(TranslateText("Settings"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    SetApplicationTitle(TranslateText("Settings"));

    m_applicationLBL = new QLabel(TranslateText("Application:"), this);
    m_applicationLBL->setObjectName(QStringLiteral("ApplicationLBL"));
    m_moduleCB = new QComboBox(this);
    m_moduleCB->setObjectName(QStringLiteral("ModuleCB"));
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("FramesPNL"));
    m_saveBTN = new QPushButton(TranslateText("Save "), this);
    m_saveBTN->setObjectName(QStringLiteral("SaveBTN"));
    m_closeBTN = new QPushButton(TranslateText("Close "), this);
    m_closeBTN->setObjectName(QStringLiteral("CloseBTN"));
    m_languageBTN = new QToolButton(this);
    m_languageBTN->setObjectName(QStringLiteral("LanguageBTN"));
    m_languageBTN->setText(TranslateText("Language"));
    m_languageBTN->setPopupMode(QToolButton::InstantPopup);
    m_languageBTN->setMenu(new QMenu(m_languageBTN));
    m_languageBTN->setEnabled(false);

    connect(m_saveBTN, &QPushButton::clicked, this, &TMain_FRM::SaveAll);
    connect(m_closeBTN, &QPushButton::clicked, this, &QWidget::close);
    connect(m_moduleCB, &QComboBox::currentIndexChanged, this, &TMain_FRM::SelectModule);

    // The texts as written, so that a change of language can translate them again.
    RememberSourceTexts(this);
    // Runs before any language is switched, so the remembered texts are the untranslated ones that
    // later switches start from.
    for (int i = 0; i < m_modules.Count(); ++i)
        RememberSourceTexts(m_modules.Item(i).Frame);
    // In extraction mode the widgets exist, but no file is read, no language is applied and the
    // window is not centred.
    if (extraction)
        return;

    QString error;
    // Kept so that closeEvent writes the configurator section back only when it was read.
    m_configuratorLoaded = cfg_Configurator::LoadConfig(m_configFile, &error);
    BuildLanguageMenu();
    // A stored Language_ID of 0 keeps the program's own language. The menu is built just before
    // this, so SwitchLanguage can tick the matching entry.
    if (const int language = cfg_Configurator::ConfiguratorSettings.Language_ID; language != 0)
        SwitchLanguage(language);
    LoadModules();

    // First setup gives each module that loaded its FirstSetup with the DATABASE value and saves
    // it at once. Modules that failed to load are skipped, so their sections in the file stay as
    // they are.
    if (commandLine.HasSwitch(QStringLiteral("FIRSTSETUP"))) {
        QString database;
        commandLine.NamedValue(QStringLiteral("DATABASE"), database);
        QStringList failures;
        const bool silent = commandLine.HasSwitch(QStringLiteral("SILENT"));
        SetUnattended(silent);
        for (int i = 0; i < m_modules.Count(); ++i) {
            TModuleItem &m = m_modules.Item(i);
            if (!m.Loaded)
                continue;
            m.Frame->FirstSetup(database);
            if (!m.Frame->SaveSettings(m_configFile))
                failures << m.Frame->GetCaption() + QStringLiteral(": ") + m.Frame->LastError();
        }
        SetUnattended(false);
        // Silent first setup ends here with no message box and no centring, and EndAtOnce tells
        // the caller not to show the window.
        if (silent) {
            m_endAtOnce = true;
            return;
        }
        ShowFailures(failures, TranslateText("These settings could not be saved:"));
    }

    // rect() already has the fixed size set by LoadModules, so the window's centre lands on the
    // centre of the primary screen's available area.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TMain_FRM::~TMain_FRM() = default;

// Lays out the window around the largest module page and reads each module's settings. It then
// puts every page into the panel, hidden, and shows the first.
void TMain_FRM::LoadModules()
{
    int w = 0, h = 0;
    QStringList failures;
    for (int i = 0; i < m_modules.Count(); ++i) {
        TModuleItem &m = m_modules.Item(i);
        // Adding the first caption makes row 0 current and emits currentIndexChanged, so
        // SelectModule already runs here, before the pages are in the panel.
        m_moduleCB->addItem(m.Frame->GetCaption());
        // Geometry is recomputed on every pass from the running maximum, so the last pass leaves
        // the sizes of the largest page. For a largest page of 526 by 435, the window is fixed at
        // 537 by 495, and Save sits at x 355 and Close at x 445, both at y 464.
        const QSize size = m.Frame->sizeHint().expandedTo(m.Frame->minimumSize());
        w = qMax(w, size.width());
        h = qMax(h, size.height());
        m_panel->setGeometry(5, 25, w, h);
        setFixedSize(w + 11, h + 60);
        m_saveBTN->setGeometry(w - 171, h + 29, 75, 25);
        m_closeBTN->setGeometry(w - 81, h + 29, 75, 25);
        m_languageBTN->setGeometry(5, h + 29, 90, 25);
        m_applicationLBL->setGeometry(5, 2, 70, 21);
        m_moduleCB->setGeometry(80, 2, w - 75, 21);
        // A module that fails to read stays in the list and can be viewed, but SaveAll and first
        // setup skip it.
        m.Loaded = m.Frame->LoadSettings(m_configFile);
        if (!m.Loaded)
            failures << m.Frame->GetCaption() + QStringLiteral(": ") + m.Frame->LastError();
    }
    for (int i = 0; i < m_modules.Count(); ++i) {
        TBase_FRM *frame = m_modules.Item(i).Frame;
        frame->setParent(m_panel);
        // Every page gets the panel's full size, so switching modules never changes the layout.
        frame->setGeometry(0, 0, w, h);
        frame->hide();
    }
    ShowFailures(failures, TranslateText("These settings could not be read; they are not saved, and the file keeps "
                                         "them as they are:"));
    // The loop above hid every page and the combo box is already at row 0, so this call is what
    // makes the first page visible.
    if (m_modules.Count() > 0)
        SelectModule(0);
}

QMenu *TMain_FRM::LanguageMenu() const
{
    return m_languageBTN->menu();
}

// Rescans the Lang folder and rebuilds the menu from scratch. Each action carries its locale ID in
// data(), which lets SwitchLanguage tick the one in use.
void TMain_FRM::BuildLanguageMenu()
{
    TsxLocalizer &l = Localizer();
    l.ScanLanguages(InstallRoot() + QStringLiteral("Lang/"));
    QMenu *menu = m_languageBTN->menu();
    menu->clear();
    for (const TsxLangFile &f : l.LangFiles()) {
        QAction *a = menu->addAction(TsxLanguages::List().at(f.LanguageIndex).Name);
        a->setCheckable(true);
        a->setData(f.LocaleID);
        connect(a, &QAction::triggered, this, [this, id = f.LocaleID] { SwitchLanguage(id); });
    }
    // Enabled only when some language file is found.
    m_languageBTN->setEnabled(!menu->actions().isEmpty());
}

// The file path is Lang/<abbreviation>/<program name>.<abbreviation> under the install root. A
// missing file returns false before anything is loaded.
bool TMain_FRM::SwitchLanguage(int localeId)
{
    const int index = TsxLanguages::IndexOfLocale(localeId);
    // The first language is the one the program is written in.
    if (index <= 0)
        return false;
    const QString abbreviation = TsxLanguages::List().at(index).Abbreviation;
    const QString file = InstallRoot() + QStringLiteral("Lang/") + abbreviation + QLatin1Char('/') +
                         TsxLocalizer::ProgramName() + QLatin1Char('.') + abbreviation;
    if (!QFileInfo(file).isFile())
        return false;
    TsxLocalizer &l = Localizer();
    // The window is disabled while the file loads. On failure it is enabled again, the error is
    // shown, and the current language stays.
    setEnabled(false);
    QString error;
    if (!l.Load(file, &error)) {
        setEnabled(true);
        ShowMessageBox(error, mbOK, miError);
        return false;
    }
    if (!l.Enabled())
        l.Enable(true);
    // Texts are first put back to the remembered source and then translated, so a second switch
    // translates from the original text rather than from the previous language.
    RetranslateSourceTexts(this);
    l.TranslateForm(this);
    setEnabled(true);
    SetApplicationTitle(TranslateText("Settings"));
    setWindowTitle(TranslateText("Settings"));
    // During construction this runs before LoadModules, while the box is still empty, so the loop
    // does nothing then.
    for (int i = 0; i < m_moduleCB->count() && i < m_modules.Count(); ++i)
        m_moduleCB->setItemText(i, m_modules.Item(i).Frame->GetCaption());
    for (QAction *a : m_languageBTN->menu()->actions())
        a->setChecked(a->data().toInt() == localeId);
    // Stored in the shared settings, and closeEvent writes it to the file.
    cfg_Configurator::ConfiguratorSettings.Language_ID = localeId;
    for (int i = 0; i < m_modules.Count(); ++i)
        m_modules.Item(i).Frame->Translate();
    return true;
}

// Out-of-range indices are ignored. Setting the combo index emits currentIndexChanged and
// re-enters here, and the equality check ends that second round.
void TMain_FRM::SelectModule(int index)
{
    if (index < 0 || index >= m_modules.Count())
        return;
    if (m_moduleCB->currentIndex() != index)
        m_moduleCB->setCurrentIndex(index);
    for (int i = 0; i < m_modules.Count(); ++i)
        m_modules.Item(i).Frame->setVisible(i == index);
}

// A failed save does not stop later modules. Save failures and skipped modules are reported in two
// separate boxes, failures first.
void TMain_FRM::SaveAll()
{
    QStringList failures, skipped;
    for (int i = 0; i < m_modules.Count(); ++i) {
        TModuleItem &m = m_modules.Item(i);
        if (!m.Loaded) {
            skipped << m.Frame->GetCaption();
            continue;
        }
        if (!m.Frame->SaveSettings(m_configFile))
            failures << m.Frame->GetCaption() + QStringLiteral(": ") + m.Frame->LastError();
    }
    ShowFailures(failures, TranslateText("These settings could not be saved:"));
    ShowFailures(skipped, TranslateText("These settings were not saved, since they could not be read:"));
}

void TMain_FRM::ShowFailures(const QStringList &failures, const QString &heading)
{
    // An empty list shows nothing, so callers need not check it first.
    if (!failures.isEmpty())
        ShowMessageBox(heading + QStringLiteral("\n\n") + failures.join(QLatin1Char('\n')), mbOK, miError);
}

void TMain_FRM::closeEvent(QCloseEvent *event)
{
    // The language choice; a section that could not be read stays as it is.
    QString error;
    // The event is accepted even when saving fails, so the window always closes after the error
    // box.
    if (m_configuratorLoaded && !cfg_Configurator::SaveConfig(m_configFile, &error))
        ShowMessageBox(error, mbOK, miError);
    event->accept();
}
