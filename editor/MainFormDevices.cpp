// The main window's side of the card readers: the device engine of the run
// and the card reads it posts.

#include "MainForm.h"

#include "DCreateCardsUnit.h"
#include "EditorApplication.h"
#include "IODevicesUnit.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"
#include "uCalcul.h"

#include <QApplication>
#include <QTimer>

namespace {

// Shorthand for the editor's text translation, local to this file.
QString Tr(const char *text)
{
    return TranslateText(text);
}

} // namespace

// Builds the engine on the run's config file and log folder, brings up each enabled device in turn
// and logs each outcome, then creates the retry timer before the window is registered for reads
// and the devices are enabled.
void TMainForm::StartDevices()
{
    WriteLine(QStringLiteral("    IO Devices Initialization"));
    // Device libraries live beside the programs, in the install tree's Bin/.
    m_devices = std::make_unique<TIODevicesEngine>(m_configFile, QStringLiteral("IO_Devices"), m_logFolder, false,
                                                   quintptr(this), InstallRoot() + QStringLiteral("Bin/"));
    // Queued, so the warning box opens from the event loop rather than inside the engine's own
    // call.
    connect(
        m_devices.get(), &TIODevicesEngine::DeviceFailed, this,
        [this](const QString &fileName, const QString &text) {
            WriteLine(QStringLiteral("    Card Reader: ") + fileName + QStringLiteral(" switched off"));
            ShowMessageBox(Tr("The card reader %1 has been switched off.\r\r%2").arg(fileName, text), mbOK, miWarning);
        },
        Qt::QueuedConnection);
    // An empty list is only logged; the window is still registered and the engine enabled below.
    const QStringList devices = cfg_CardSystem::CardSystemSettings.Enabled_IODevices;
    if (devices.isEmpty())
        WriteLine(QStringLiteral("        No IO devices enabled for use"));
    for (const QString &name : devices) {
        WriteLine(QStringLiteral("        Initialize ") + name);
        QString error;
        // A device that fails is logged with the engine's error text, and the remaining devices
        // are still tried.
        if (m_devices->InitializeDevice(name, error))
            WriteLine(QStringLiteral("        ... ") + name + QStringLiteral(" initialized"));
        else
            WriteLine(QStringLiteral("        ... ") + name + QStringLiteral(" initialization failed. Error = ") +
                      error);
    }
    // Single shot of 200 ms: ProcessCardReads restarts it as long as reads still wait behind a
    // modal or popup window.
    m_cardReadRetry = new QTimer(this);
    m_cardReadRetry->setSingleShot(true);
    m_cardReadRetry->setInterval(200);
    connect(m_cardReadRetry, &QTimer::timeout, this, &TMainForm::ProcessCardReads);
    m_devices->RegisterWindow(this, WM_IODEVICE);
    m_devices->EnableDevices();
}

// Does nothing when StartDevices never ran. The window is unregistered before the devices are
// disabled, and the engine object itself stays alive.
void TMainForm::StopDevices()
{
    if (!m_devices)
        return;
    m_devices->UnregisterWindow();
    m_devices->DisableDevices();
}

// Reads queue in arrival order, so a new read waits behind any that are still held back.
void TMainForm::CardReadPosted(int entryId)
{
    m_cardReads.append(entryId);
    ProcessCardReads();
}

void TMainForm::ProcessCardReads()
{
    // One read at a time, and none while a modal window is up: it waits for
    // the window to close and is handled once then.
    if (m_cardReadBusy)
        return;
    // The flag stops a nested call from handling a second read inside the first, for instance when
    // the retry timer fires in the event loop of a message box that a read opened.
    m_cardReadBusy = true;
    while (!m_cardReads.isEmpty() && !QApplication::activeModalWidget() && !QApplication::activePopupWidget())
        HandleCardRead(m_cardReads.takeFirst());
    m_cardReadBusy = false;
    // Reads left behind a modal window are tried again 200 ms later, and again until it closes.
    if (!m_cardReads.isEmpty() && m_cardReadRetry)
        m_cardReadRetry->start();
}

void TMainForm::HandleCardRead(int entryId)
{
    QString text;
    // Taking the message consumes the engine's entry, so a read that arrives before start-up
    // completes is dropped, not kept.
    if (!m_devices || !m_devices->TakeMessage(entryId, text))
        return;
    if (!RunState().StartupComplete || !m_dm)
        return;
    WriteLine(QStringLiteral("    Card Reader: ") + text);
    // Without a mask the read is only logged.
    const QString mask = cfg_CardSystem::CardSystemSettings.Auth_Server.Card_Mask;
    if (mask.isEmpty())
        return;
    QString number;
    // A mask starting with '=' is a formula applied to the rest of the mask; any other mask is
    // matched character by character.
    const bool fits = mask.startsWith(QLatin1Char('=')) ? ConvertByFormula(mask.mid(1), text, number)
                                                        : ConvertByCharMask(mask, text, number);
    if (!fits || number.isEmpty()) {
        WriteLine(QStringLiteral("    Card Reader: the read does not fit the card mask"));
        return;
    }
    bool isNumber = false;
    // Example: a converted " 00123 " trims and parses to 123 and is shown as "123"; zero, negative
    // numbers and text are refused.
    const qint64 card = number.trimmed().toLongLong(&isNumber);
    if (!isNumber || card <= 0) {
        WriteLine(QStringLiteral("    Card Reader: \"") + number + QStringLiteral("\" is not a card number"));
        return;
    }
    const QString shown = QString::number(card);
    try {
        const TRunState &run = RunState();
        qint64 owner = 0;
        const bool exists = m_dm->CS_IsExists_Card(card, owner);
        // A card with an owner opens that owner's profile in edit mode, which OpenOwnerProfile
        // turns into view for another department; a card without an owner only informs.
        if (exists && owner > 0) {
            OpenOwnerProfile(1, owner);
        } else if (exists) {
            // The translated texts carry %s, so it is replaced rather than filled with arg().
            ShowMessageBox(Tr("Card %s does not have a card holder!").replace(QLatin1String("%s"), shown), mbOK,
                           miInformation);
        } else if (run.Right(TRunState::RightKey(30)) && !run.Right(TRunState::RightKey(2))) {
            if (ShowMessageBox(
                    Tr("Card %s is not found!\r\rOpen card creation window?").replace(QLatin1String("%s"), shown),
                    mbYesNo, miInformation) == mrYes)
                CreateCards(this, card, 0);
        } else {
            ShowMessageBox(Tr("Card %s is not found!").replace(QLatin1String("%s"), shown), mbOK, miInformation);
        }
    } catch (...) {
        // Any error goes to the main handler, which swallows the editor's own abort text.
        HandleException(TEditorApplication::CurrentErrorText());
    }
}
