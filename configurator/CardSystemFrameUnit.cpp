/*
 * Builds the card-system settings frame as six tabs over the shared
 * cfg_CardSystem::CardSystemSettings. LoadSettings loads the config and copies every value into
 * the controls, then rebuilds the device list; SaveSettings copies them back and saves, while the
 * enabled devices are written into the settings by DeviceChanged as soon as a device is ticked.
 * Each TChoice pairs a combo of named database rows with a spin holding the numeric id; only the
 * spin is loaded and saved, and the combos are filled by TestConnection through ReadDatabase.
 * ApplyDisplayRules derives page and enabling from the database type and SMTP authorization, and
 * RefreshButtons sets the register buttons from the cs_server program's state.
 */
#include "CardSystemFrameUnit.h"

#include "AppServerUtils.h"
#include "FbStorage.h"
#include "IODevicesUnit.h"
#include "Localization.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QSqlError>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <climits>

using namespace FrameTools;

namespace {
// Name of the one database connection used for tests; it is closed before every test and in the
// destructor, so at most one stays open.
constexpr char kTestConnection[] = "configurator_connection_test";
constexpr int kIdRole = Qt::UserRole;
// Marks an account type that is configured but was not found in the database.
constexpr int kMissingRole = Qt::UserRole + 1;
// Upper bound for spins whose value has no limit of its own.
constexpr int kNoLimit = 1000000;

// An empty folder setting is shown as the Temp folder of the installation; the names are joined
// with no separator, so a root of "/opt/app/" gives "/opt/app/Temp/".
QString TempFolderOr(const QString &folder)
{
    return folder.isEmpty() ? InstallRoot() + QStringLiteral("Temp/") : folder;
}
} // namespace

TCardSystem_FRM::TCardSystem_FRM(QWidget *parent) : TBase_FRM(parent)
{
    setObjectName(QStringLiteral("CardSystem_FRM"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PagesPC"));
    m_pages->addTab(BuildCardSystemPage(), TranslateText("Card system"));
    m_pages->addTab(BuildAuthServerPage(), TranslateText("Authorization server"));
    m_pages->addTab(BuildMonitorPage(), TranslateText("Monitor"));
    m_pages->addTab(BuildSmtpPage(), TranslateText("SMTP"));
    m_pages->addTab(BuildSmsPage(), TranslateText("SMS"));
    m_pages->addTab(BuildDevicesPage(), TranslateText("Input/output devices"));
    v->addWidget(m_pages);
    m_pages->setCurrentIndex(0);
    setMinimumSize(526, 435);
    // Both calls come after every tab is built, because they touch controls of the card-system and
    // SMTP tabs.
    ApplyDisplayRules();
    RefreshButtons();
}

void TCardSystem_FRM::RefreshButtons()
{
    // Register is enabled when the server program exists and unregister when its service unit is
    // registered, so both can be enabled at once.
    m_registerBTN->setEnabled(ServerInstalled(QStringLiteral("cs_server")));
    m_unregisterBTN->setEnabled(ServerRegistered(QStringLiteral("cs_server")));
}

TCardSystem_FRM::~TCardSystem_FRM()
{
    // Closing by name here means a test connection never outlives the frame.
    FbStorage::CloseConnection(QString::fromLatin1(kTestConnection));
}

QString TCardSystem_FRM::GetCaption() const
{
    return TranslateText("Card system");
}

// Builds the combo "<name>CB" and the spin "<name>SE" (0..maximum). Choosing a combo entry copies
// its item data, the database id, into the spin; the spin is what is loaded and saved, so an id
// not in the combo can still be typed in. The lambda copies the two widget pointers, which stay
// valid as long as the widgets.
TCardSystem_FRM::TChoice TCardSystem_FRM::NewChoice(QWidget *parent, const char *name, int maximum)
{
    TChoice c;
    c.List = Combo(parent, (QByteArray(name) + "CB").constData(), {});
    c.Number = Spin(parent, (QByteArray(name) + "SE").constData(), 0, maximum);
    connect(c.List, &QComboBox::activated, this, [c](int index) {
        // A negative index leaves the spin unchanged.
        if (index >= 0)
            c.Number->setValue(c.List->itemData(index).toInt());
    });
    return c;
}

QWidget *TCardSystem_FRM::BuildCardSystemPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);

    v->addWidget(ClientConnectionGroup(page, "Connection with the application server (for clients):",
                                       "Type of connection:", "Address:", "Port:", m_connection));

    auto *server = new QGroupBox(TranslateText("Application server:"), page);
    auto *sg = new QGridLayout(server);
    // The index (0 InterBase, 1 Oracle) is also the page of m_databasePages and the stored
    // Database_Type.
    m_databaseTypeCB = Combo(server, "DatabaseTypeCB", Texts({"InterBase", "Oracle"}));
    m_logLevelSE = Spin(server, "LogLevelSE", 1, 100);
    m_logCountSE = Spin(server, "LogCountSE", 0, kNoLimit);
    m_logSizeSE = Spin(server, "LogSizeSE", 0, kNoLimit);
    m_backupSE = Spin(server, "BackupSE", 0, kNoLimit);
    m_backupCountSE = Spin(server, "BackupCountSE", 0, kNoLimit);
    Row(sg, 0, 0, "Database type:", m_databaseTypeCB);
    Row(sg, 0, 2, "Logging level:", m_logLevelSE);
    Row(sg, 1, 0, "Quantity of log files:", m_logCountSE);
    Row(sg, 1, 2, "Log files size:", m_logSizeSE, "MB");
    QLabel *backupLBL = Label(server, "DB Backup every:");
    QLabel *backupCountLBL = Label(server, "Quantity of DB Backups");
    sg->addWidget(backupLBL, 2, 0);
    auto *b1 = new QHBoxLayout;
    QLabel *minLBL = Label(server, "min");
    b1->addWidget(m_backupSE, 1);
    b1->addWidget(minLBL);
    sg->addLayout(b1, 2, 1);
    sg->addWidget(backupCountLBL, 2, 2);
    auto *b2 = new QHBoxLayout;
    QLabel *dayLBL = Label(server, "day");
    b2->addWidget(m_backupCountSE, 1);
    b2->addWidget(dayLBL);
    sg->addLayout(b2, 2, 3);
    // Backup settings apply to InterBase only; ApplyDisplayRules enables this list for index 0.
    m_backupControls = {backupLBL, m_backupSE, minLBL, backupCountLBL, m_backupCountSE, dayLBL};

    auto *buttons = new QHBoxLayout;
    m_registerBTN = new QPushButton(TranslateText("Register application server"), server);
    m_registerBTN->setObjectName(QStringLiteral("RegisterBTN"));
    m_unregisterBTN = new QPushButton(TranslateText("Unregister application server "), server);
    m_unregisterBTN->setObjectName(QStringLiteral("UnregisterBTN"));
    m_connectionTestBTN = new QPushButton(TranslateText("Connection Test"), server);
    m_connectionTestBTN->setObjectName(QStringLiteral("ConnectionTestBTN"));
    connect(m_registerBTN, &QPushButton::clicked, this, [this] {
        // RegisterServer shows its own failure; the buttons are refreshed whatever the outcome.
        RegisterServer(QStringLiteral("cs_server"), true);
        RefreshButtons();
    });
    connect(m_unregisterBTN, &QPushButton::clicked, this, [this] {
        RegisterServer(QStringLiteral("cs_server"), false);
        RefreshButtons();
    });
    buttons->addWidget(m_registerBTN);
    buttons->addWidget(m_unregisterBTN);
    buttons->addWidget(m_connectionTestBTN);
    sg->addLayout(buttons, 3, 0, 1, 4);
    connect(m_connectionTestBTN, &QPushButton::clicked, this, [this] { TestConnection(); });

    m_databasePages = new QStackedWidget(server);
    m_databasePages->setObjectName(QStringLiteral("DatabasePagesPC"));
    // Pages are added in the combo's order: 0 InterBase, with a file dialog for the database, then
    // 1 Oracle, without one.
    m_databasePages->addWidget(DatabaseSubPage(m_databasePages, "IB", "Database:", "GUID server:", true, m_ib));
    m_databasePages->addWidget(DatabaseSubPage(m_databasePages, "Ora", "Database:", "GUID server:", false, m_ora));
    sg->addWidget(m_databasePages, 4, 0, 1, 4);
    v->addWidget(server, 1);

    connect(m_databaseTypeCB, &QComboBox::currentIndexChanged, this, &TCardSystem_FRM::ApplyDisplayRules);
    return page;
}

QWidget *TCardSystem_FRM::BuildAuthServerPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *g = new QGridLayout;
    m_authTempTE = Edit(page, "AuthTempTE");
    m_bufferSE = Spin(page, "BufferSE", 0, INT_MAX);
    m_authLogLevelSE = Spin(page, "AuthLogLevelSE", 1, 100);
    m_inactiveSE = Spin(page, "InactiveSE", 0, kNoLimit);
    m_threadsSE = Spin(page, "ThreadsSE", 1, 1000);
    m_listenerPortSE = Spin(page, "ListenerPortSE", 1, 65535);
    m_authLogCountSE = Spin(page, "AuthLogCountSE", 0, kNoLimit);
    m_authLogSizeSE = Spin(page, "AuthLogSizeSE", 0, kNoLimit);
    m_cardMaskTE = Edit(page, "CardMaskTE");
    g->addWidget(Label(page, "Temporary files folder:"), 0, 0);
    g->addWidget(FolderBox(page, m_authTempTE, "AuthTempBTN"), 0, 1, 1, 3);
    Row(g, 1, 0, "Buffer size:", m_bufferSE, "KB");
    Row(g, 1, 2, "Logging level:", m_authLogLevelSE);
    Row(g, 2, 0, "Time of clients' inactivity:", m_inactiveSE, "min.");
    Row(g, 2, 2, "Quantity of threads:", m_threadsSE);
    Row(g, 3, 0, "Port:", m_listenerPortSE);
    Row(g, 3, 2, "Quantity of log files:", m_authLogCountSE);
    Row(g, 4, 0, "Log files size:", m_authLogSizeSE, "MB");
    Row(g, 4, 2, "Mask:", m_cardMaskTE);
    v->addLayout(g);

    auto *defaults = new QGroupBox(
        TranslateText("By adding card holder, parameters by default (in case of their absence in request)"), page);
    auto *dg = new QGridLayout(defaults);
    // Each spin takes any non-negative int, as the ids come from the database.
    m_cardGroup = NewChoice(defaults, "CardGroup", INT_MAX);
    m_holderGroup = NewChoice(defaults, "HolderGroup", INT_MAX);
    m_cardRange = NewChoice(defaults, "CardRange", INT_MAX);
    int row = 0;
    // Each pair copies a TChoice, that is two pointers, so the same widgets are laid out.
    for (auto [label, choice] : {std::pair{"Card group:", m_cardGroup}, std::pair{"Holders group:", m_holderGroup},
                                 std::pair{"Card range (by card adding):", m_cardRange}}) {
        dg->addWidget(Label(defaults, label), row, 0);
        dg->addWidget(choice.List, row, 1);
        dg->addWidget(choice.Number, row, 2);
        ++row;
    }
    dg->setColumnStretch(1, 1);
    // Filled by ShowAccounts from the settings and by ReadDatabase from the database; SaveSettings
    // keeps only ticked items.
    m_accountsCLB = new QListWidget(defaults);
    m_accountsCLB->setObjectName(QStringLiteral("AccountsCLB"));
    dg->addWidget(Label(defaults, "Accounts:"), row, 0, Qt::AlignTop);
    dg->addWidget(m_accountsCLB, row, 1, 1, 2);
    v->addWidget(defaults, 1);
    return page;
}

QWidget *TCardSystem_FRM::BuildMonitorPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *g = new QGridLayout;
    m_monLogLevelSE = Spin(page, "MonLogLevelSE", 1, 100);
    m_monLogCountSE = Spin(page, "MonLogCountSE", 1, 100);
    m_monLogSizeSE = Spin(page, "MonLogSizeSE", 1, 100);
    m_monTempTE = Edit(page, "MonTempTE");
    // The chosen index is stored as Auth_Server_Connect_Type.
    m_monConnectTypeCB = Combo(page, "MonConnectTypeCB", Texts({"TCP/IP (Auth Server)", "DCOM", "TCP/IP (DCOM)"}));
    m_monAddressTE = Edit(page, "MonAddressTE");
    m_monPortSE = Spin(page, "MonPortSE", 1, 65535);
    m_client = NewChoice(page, "Client", INT_MAX);
    m_transferReason = NewChoice(page, "TransferReason", INT_MAX);
    Row(g, 0, 0, "Logging level:", m_monLogLevelSE);
    Row(g, 1, 0, "Quantity of log files:", m_monLogCountSE);
    Row(g, 2, 0, "Log files size:", m_monLogSizeSE, "MB");
    g->addWidget(Label(page, "Temporary files folder:"), 3, 0);
    g->addWidget(FolderBox(page, m_monTempTE, "MonTempBTN"), 3, 1, 1, 2);
    Row(g, 4, 0, "Type of connection:", m_monConnectTypeCB);
    Row(g, 5, 0, "Authorization server address:", m_monAddressTE);
    Row(g, 6, 0, "Port:", m_monPortSE);
    g->addWidget(Label(page, "Software classifier:"), 7, 0);
    g->addWidget(m_client.List, 7, 1);
    g->addWidget(m_client.Number, 7, 2);
    g->addWidget(Label(page, "Funds transferring reason:"), 8, 0);
    g->addWidget(m_transferReason.List, 8, 1);
    g->addWidget(m_transferReason.Number, 8, 2);
    g->setColumnStretch(1, 1);
    v->addLayout(g);
    v->addStretch();
    return page;
}

QWidget *TCardSystem_FRM::BuildSmtpPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *g = new QGridLayout;
    m_smtpServerTE = Edit(page, "SMTPServerTE");
    // Port 0 is accepted here, unlike the other port spins of this frame.
    m_smtpPortSE = Spin(page, "SMTPPortSE", 0, 65535);
    m_smtpAuthCB = Check(page, "SMTPAuthCB", "Authorization is needed");
    m_smtpLoginLBL = Label(page, "Login:");
    m_smtpLoginTE = Edit(page, "SMTPLoginTE");
    m_smtpPasswordLBL = Label(page, "Password:");
    m_smtpPasswordTE = Edit(page, "SMTPPasswordTE", true);
    m_smtpSenderTE = Edit(page, "SMTPSenderTE");
    m_smtpAttachmentsTE = Edit(page, "SMTPAttachmentsTE");
    Row(g, 0, 0, "Server name:", m_smtpServerTE);
    Row(g, 1, 0, "Port:", m_smtpPortSE);
    g->addWidget(m_smtpAuthCB, 2, 0, 1, 2);
    g->addWidget(m_smtpLoginLBL, 3, 0);
    g->addWidget(m_smtpLoginTE, 3, 1);
    g->addWidget(m_smtpPasswordLBL, 4, 0);
    g->addWidget(m_smtpPasswordTE, 4, 1);
    Row(g, 5, 0, "E-Mail address of the central service:", m_smtpSenderTE);
    g->addWidget(Label(page, "Folder of attached files:"), 6, 0);
    g->addWidget(FolderBox(page, m_smtpAttachmentsTE, "SMTPAttachmentsBTN"), 6, 1);
    v->addLayout(g);
    v->addStretch();
    // Toggling authorization enables or disables login and password together.
    connect(m_smtpAuthCB, &QCheckBox::toggled, this, &TCardSystem_FRM::ApplyDisplayRules);
    return page;
}

QWidget *TCardSystem_FRM::BuildSmsPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *g = new QGridLayout;
    m_smsServerTE = Edit(page, "SMSServerTE");
    m_smsLoginTE = Edit(page, "SMSLoginTE");
    m_smsPasswordTE = Edit(page, "SMSPasswordTE", true);
    m_smsSenderTE = Edit(page, "SMSSenderTE");
    m_smsRegistrationTE = Edit(page, "SMSRegistrationTE");
    m_smsPasswordTextTE = Edit(page, "SMSPasswordTextTE");
    m_smsChangePasswordTE = Edit(page, "SMSChangePasswordTE");
    Row(g, 0, 0, "Server name:", m_smsServerTE);
    Row(g, 1, 0, "Login:", m_smsLoginTE);
    Row(g, 2, 0, "Password:", m_smsPasswordTE);
    Row(g, 3, 0, "Sender:", m_smsSenderTE);
    v->addLayout(g);
    // Puts each message template's caption above its edit.
    auto text = [&](const char *caption, QLineEdit *edit) {
        v->addWidget(Label(page, caption));
        v->addWidget(edit);
    };
    text("Registration message (\"Value\" is the authorization code):", m_smsRegistrationTE);
    text("Confirmation message (\"CardCode\" and \"Password\"):", m_smsPasswordTextTE);
    text("Password restoring message (\"Password\"):", m_smsChangePasswordTE);
    v->addStretch();
    return page;
}

QWidget *TCardSystem_FRM::BuildDevicesPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    m_devicesCLB = new QListWidget(page);
    m_devicesCLB->setObjectName(QStringLiteral("DevicesCLB"));
    m_setupBTN = new QPushButton(TranslateText("Setup"), page);
    m_setupBTN->setObjectName(QStringLiteral("SetupBTN"));
    // Stays disabled until the current device's library has a settings dialog.
    m_setupBTN->setEnabled(false);
    v->addWidget(m_devicesCLB, 1);
    auto *h = new QHBoxLayout;
    h->addStretch();
    h->addWidget(m_setupBTN);
    v->addLayout(h);
    // A tick changes the settings straight away, through DeviceChanged.
    connect(m_devicesCLB, &QListWidget::itemChanged, this, &TCardSystem_FRM::DeviceChanged);
    connect(m_devicesCLB, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *current) {
        // The library is found by the file name kept in kIdRole; before the engine exists nothing
        // is found and Setup stays disabled.
        const TIODeviceLibraryItem *lib =
            current && m_devices ? m_devices->Libraries().Find(current->data(kIdRole).toString()) : nullptr;
        m_setupBTN->setEnabled(lib && lib->HasSettingsDialog);
    });
    connect(m_setupBTN, &QPushButton::clicked, this, &TCardSystem_FRM::SetupDevice);
    return page;
}

void TCardSystem_FRM::ApplyDisplayRules()
{
    m_connection.ApplyDisplayRule();
    // -1 (nothing chosen) is treated as InterBase, so a database page is always shown.
    const int type = qMax(0, m_databaseTypeCB->currentIndex());
    m_databasePages->setCurrentIndex(type);
    for (QWidget *w : m_backupControls)
        w->setEnabled(type == 0);
    // Login and password are only enabled when the server needs authorization.
    const bool auth = m_smtpAuthCB->isChecked();
    for (QWidget *w : {static_cast<QWidget *>(m_smtpLoginLBL), static_cast<QWidget *>(m_smtpLoginTE),
                       static_cast<QWidget *>(m_smtpPasswordLBL), static_cast<QWidget *>(m_smtpPasswordTE)})
        w->setEnabled(auth);
}

// Lists the configured account ids by number alone, all ticked; ReadDatabase later replaces them
// with named rows.
void TCardSystem_FRM::ShowAccounts(const QList<int> &configured)
{
    m_accountsCLB->clear();
    for (int id : configured) {
        auto *item = new QListWidgetItem(QString::number(id), m_accountsCLB);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        item->setData(kIdRole, id);
    }
}

bool TCardSystem_FRM::LoadSettings(const QString &configFile)
{
    ClearError();
    QString error;
    if (!cfg_CardSystem::LoadConfig(configFile, &error))
        return Fail(error);
    const TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
    // The connection type is stored as the combo index.
    m_connection.Type->setCurrentIndex(s.App_Server_Client.Connection_Type);
    m_connection.Address->setText(s.App_Server_Client.Address);
    m_connection.Port->setValue(s.App_Server_Client.Port);
    m_databaseTypeCB->setCurrentIndex(s.Database_Type);
    m_logLevelSE->setValue(s.App_Server.Log_Level);
    m_logCountSE->setValue(s.App_Server.Log_Count);
    m_logSizeSE->setValue(s.App_Server.Log_Size);
    m_backupSE->setValue(s.Database_Backup);
    m_backupCountSE->setValue(s.Database_Backup_Count);
    m_ib.Database->setText(s.App_Server.InterBase.Database_Name);
    m_ib.User->setText(s.App_Server.InterBase.DB_User_Name);
    m_ib.Password->setText(s.App_Server.InterBase.DB_Password);
    m_ib.Guid->setText(s.App_Server.InterBase.Server_GUID);
    m_ora.Database->setText(s.App_Server.Oracle.Database_Name);
    m_ora.User->setText(s.App_Server.Oracle.DB_User_Name);
    m_ora.Password->setText(s.App_Server.Oracle.DB_Password);
    m_ora.Guid->setText(s.App_Server.Oracle.Server_GUID);

    const TCardAuthServerSettings &a = s.Auth_Server;
    // A default folder shown here is written back by SaveSettings, so it becomes explicit in the
    // file after a save.
    m_authTempTE->setText(TempFolderOr(a.Temp_Directory));
    m_bufferSE->setValue(a.Buffer_Max_Memory_Size);
    m_authLogLevelSE->setValue(a.Log_Level);
    m_inactiveSE->setValue(a.Peer_Inactive_Time);
    m_threadsSE->setValue(a.Work_Threads_Pool_Size);
    m_listenerPortSE->setValue(a.Listener_Port);
    m_authLogCountSE->setValue(a.Log_Count);
    m_authLogSizeSE->setValue(a.Log_Size);
    m_cardMaskTE->setText(a.Card_Mask);
    // Only the ids are loaded; the combos stay empty until a connection test reads the database.
    m_cardGroup.Number->setValue(a.Card_Group_ID);
    m_holderGroup.Number->setValue(a.Holder_Group_ID);
    m_cardRange.Number->setValue(a.Card_Range_ID);
    ShowAccounts(a.Account_Type_List);

    const TCardMonitorSettings &m = s.Monitor;
    m_monLogLevelSE->setValue(m.Log_Level);
    m_monLogCountSE->setValue(m.Log_Count);
    m_monLogSizeSE->setValue(m.Log_Size);
    m_monTempTE->setText(TempFolderOr(m.Temp_Directory));
    m_monConnectTypeCB->setCurrentIndex(m.Auth_Server_Connect_Type);
    m_monAddressTE->setText(m.Auth_Server_Address);
    m_monPortSE->setValue(m.Auth_Server_Port);
    m_client.Number->setValue(m.Auth_Server_Client_ID);
    m_transferReason.Number->setValue(m.Transfer_Reason_ID);
    m_smtpServerTE->setText(m.SMTP_Client.Server_Address);
    m_smtpPortSE->setValue(m.SMTP_Client.Server_Port);
    m_smtpAuthCB->setChecked(m.SMTP_Client.Server_Auth_Required);
    m_smtpLoginTE->setText(m.SMTP_Client.Server_Login);
    m_smtpPasswordTE->setText(m.SMTP_Client.Server_Password);
    m_smtpSenderTE->setText(m.SMTP_Client.Msg_Sender);
    m_smtpAttachmentsTE->setText(m.SMTP_Client.Attachment_Directory);
    m_smsServerTE->setText(m.SMS_Client.Server_Address);
    m_smsLoginTE->setText(m.SMS_Client.Server_Login);
    m_smsPasswordTE->setText(m.SMS_Client.Server_Password);
    m_smsSenderTE->setText(m.SMS_Client.Msg_Sender);
    m_smsRegistrationTE->setText(m.SMS_Client.Msg_RegistrationText);
    m_smsPasswordTextTE->setText(m.SMS_Client.Msg_PasswordText);
    m_smsChangePasswordTE->setText(m.SMS_Client.Msg_ChangePasswordText);
    // Applied explicitly, since the combo and check box signal nothing when their value does not
    // change.
    ApplyDisplayRules();

    // The device engine is built for one config file; it is dropped only when another file is
    // loaded, and the same file reuses it.
    if (configFile != m_configFile) {
        m_devices.reset();
        m_configFile = configFile;
    }
    // Rebuilt on every load, so the ticks follow the Enabled_IODevices just loaded.
    RebuildDevices();
    return true;
}

bool TCardSystem_FRM::SaveSettings(const QString &configFile)
{
    ClearError();
    TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
    s.App_Server_Client.Connection_Type = m_connection.Type->currentIndex();
    s.App_Server_Client.Address = m_connection.Address->text();
    s.App_Server_Client.Port = m_connection.Port->value();
    s.Database_Type = m_databaseTypeCB->currentIndex();
    s.App_Server.Log_Level = m_logLevelSE->value();
    s.App_Server.Log_Count = m_logCountSE->value();
    s.App_Server.Log_Size = m_logSizeSE->value();
    s.Database_Backup = m_backupSE->value();
    s.Database_Backup_Count = m_backupCountSE->value();
    s.App_Server.InterBase.Database_Name = m_ib.Database->text();
    s.App_Server.InterBase.DB_User_Name = m_ib.User->text();
    s.App_Server.InterBase.DB_Password = m_ib.Password->text();
    s.App_Server.InterBase.Server_GUID = m_ib.Guid->text();
    s.App_Server.Oracle.Database_Name = m_ora.Database->text();
    s.App_Server.Oracle.DB_User_Name = m_ora.User->text();
    s.App_Server.Oracle.DB_Password = m_ora.Password->text();
    s.App_Server.Oracle.Server_GUID = m_ora.Guid->text();

    TCardAuthServerSettings &a = s.Auth_Server;
    a.Temp_Directory = m_authTempTE->text();
    a.Buffer_Max_Memory_Size = m_bufferSE->value();
    a.Log_Level = m_authLogLevelSE->value();
    a.Peer_Inactive_Time = m_inactiveSE->value();
    a.Work_Threads_Pool_Size = m_threadsSE->value();
    a.Listener_Port = m_listenerPortSE->value();
    a.Log_Count = m_authLogCountSE->value();
    a.Log_Size = m_authLogSizeSE->value();
    a.Card_Mask = m_cardMaskTE->text();
    a.Card_Group_ID = m_cardGroup.Number->value();
    a.Holder_Group_ID = m_holderGroup.Number->value();
    a.Card_Range_ID = m_cardRange.Number->value();
    // Rebuilt from the ticked items, including ticked types marked as missing from the database.
    a.Account_Type_List.clear();
    for (int i = 0; i < m_accountsCLB->count(); ++i)
        if (m_accountsCLB->item(i)->checkState() == Qt::Checked)
            a.Account_Type_List << m_accountsCLB->item(i)->data(kIdRole).toInt();

    TCardMonitorSettings &m = s.Monitor;
    m.Log_Level = m_monLogLevelSE->value();
    m.Log_Count = m_monLogCountSE->value();
    m.Log_Size = m_monLogSizeSE->value();
    m.Temp_Directory = m_monTempTE->text();
    m.Auth_Server_Connect_Type = m_monConnectTypeCB->currentIndex();
    m.Auth_Server_Address = m_monAddressTE->text();
    m.Auth_Server_Port = m_monPortSE->value();
    m.Auth_Server_Client_ID = m_client.Number->value();
    m.Transfer_Reason_ID = m_transferReason.Number->value();
    m.SMTP_Client.Server_Address = m_smtpServerTE->text();
    m.SMTP_Client.Server_Port = m_smtpPortSE->value();
    m.SMTP_Client.Server_Auth_Required = m_smtpAuthCB->isChecked();
    m.SMTP_Client.Server_Login = m_smtpLoginTE->text();
    m.SMTP_Client.Server_Password = m_smtpPasswordTE->text();
    m.SMTP_Client.Msg_Sender = m_smtpSenderTE->text();
    m.SMTP_Client.Attachment_Directory = m_smtpAttachmentsTE->text();
    m.SMS_Client.Server_Address = m_smsServerTE->text();
    m.SMS_Client.Server_Login = m_smsLoginTE->text();
    m.SMS_Client.Server_Password = m_smsPasswordTE->text();
    m.SMS_Client.Msg_Sender = m_smsSenderTE->text();
    m.SMS_Client.Msg_RegistrationText = m_smsRegistrationTE->text();
    m.SMS_Client.Msg_PasswordText = m_smsPasswordTextTE->text();
    m.SMS_Client.Msg_ChangePasswordText = m_smsChangePasswordTE->text();
    // Enabled_IODevices is kept up to date by the device list.

    QString error;
    if (!cfg_CardSystem::SaveConfig(configFile, &error))
        return Fail(error);
    return true;
}

void TCardSystem_FRM::FirstSetup(const QString &databaseName)
{
    // The service unit anew for this installation; a failure is shown and setup goes on.
    if (ServerInstalled(QStringLiteral("cs_server"))) {
        // Unregistering first means registration always starts from no service unit; each call
        // shows its own failure.
        RegisterServer(QStringLiteral("cs_server"), false);
        RegisterServer(QStringLiteral("cs_server"), true);
        RefreshButtons();
    }
    // The named database becomes the application server's.
    if (!databaseName.isEmpty())
        m_ib.Database->setText(databaseName);
    // No password is built in: a Firebird server needs one from the administrator.
    TStorageSettings s;
    s.DatabaseName = m_ib.Database->text();
    // The password is asked only when someone can answer, the database is not embedded and no
    // password is set; a cancelled dialog leaves it empty.
    if (!Unattended() && !FbStorage::IsEmbedded(s) && m_ib.Password->text().isEmpty()) {
        QInputDialog dialog(this);
        dialog.setObjectName(QStringLiteral("DatabasePasswordDLG"));
        dialog.setWindowTitle(TranslateText("Card system"));
        // FillMarks puts the database name in place of %s.
        dialog.setLabelText(FillMarks(TranslateText("Password of the database \"%s\":"), {s.DatabaseName}));
        dialog.setTextEchoMode(QLineEdit::Password);
        if (dialog.exec() == QDialog::Accepted)
            m_ib.Password->setText(dialog.textValue());
    }
}

void TCardSystem_FRM::RebuildDevices()
{
    // While set, DeviceChanged ignores the itemChanged signals that setCheckState raises, so
    // rebuilding never rewrites Enabled_IODevices.
    m_fillingDevices = true;
    m_devicesCLB->clear();
    if (!m_devices) {
        const QString root = InstallRoot();
        m_devices =
            std::make_unique<TIODevicesEngine>(m_configFile, QStringLiteral("IO_Devices"),
                                               root + QStringLiteral("Logs/"), false, 0, root + QStringLiteral("Bin/"));
    }
    const QStringList &enabled = cfg_CardSystem::CardSystemSettings.Enabled_IODevices;
    const TIODeviceLibraryList &libraries = m_devices->Libraries();
    for (int i = 0; i < libraries.Count(); ++i) {
        TIODeviceLibraryItem *lib = libraries.Item(i);
        // A library that does not load is still listed, by its file name.
        m_devices->DescribeLibrary(lib);
        // The description when there is one, else the file name; kIdRole and the tool tip keep the
        // file name, which DeviceChanged and SetupDevice use.
        auto *item = new QListWidgetItem(lib->Description.isEmpty() ? lib->FileName : lib->Description, m_devicesCLB);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setData(kIdRole, lib->FileName);
        item->setToolTip(lib->FileName);
        // Matched ignoring case, as DeviceChanged does.
        item->setCheckState(enabled.contains(lib->FileName, Qt::CaseInsensitive) ? Qt::Checked : Qt::Unchecked);
    }
    m_fillingDevices = false;
    // The list was cleared, so no device is current yet.
    m_setupBTN->setEnabled(false);
}

void TCardSystem_FRM::DeviceChanged(QListWidgetItem *item)
{
    if (m_fillingDevices)
        return;
    QStringList &enabled = cfg_CardSystem::CardSystemSettings.Enabled_IODevices;
    const QString file = item->data(kIdRole).toString();
    // Ticking adds the file once, ignoring case. Unticking removes every case-insensitive match,
    // walking backwards so removeAt skips none: from ["A.dll", "a.DLL"] unticking "a.dll" removes
    // both.
    if (item->checkState() == Qt::Checked) {
        if (!enabled.contains(file, Qt::CaseInsensitive))
            enabled.append(file);
    } else {
        for (int i = enabled.size() - 1; i >= 0; --i)
            if (enabled.at(i).compare(file, Qt::CaseInsensitive) == 0)
                enabled.removeAt(i);
    }
}

void TCardSystem_FRM::SetupDevice()
{
    QListWidgetItem *current = m_devicesCLB->currentItem();
    if (!current || !m_devices)
        return;
    // A library that cannot be found does nothing; a failed dialog shows its error.
    TIODeviceLibraryItem *lib = m_devices->Libraries().Find(current->data(kIdRole).toString());
    QString error;
    if (lib && !m_devices->ShowSettingsDialog(lib, error))
        ShowMessageBox(error, mbOK, miError);
}

bool TCardSystem_FRM::TestConnection()
{
    const QString name = QString::fromLatin1(kTestConnection);
    // Any connection left by an earlier test is closed first.
    FbStorage::CloseConnection(name);
    // Only InterBase (index 0) can be tested.
    if (m_databaseTypeCB->currentIndex() != 0) {
        ShowMessageBox(TranslateText("Oracle databases are not available here."), mbOK, miError);
        return false;
    }
    TStorageSettings s;
    s.Root = InstallRoot();
    s.DatabaseName = m_ib.Database->text();
    // An empty or blank user name falls back to SYSDBA.
    s.User = m_ib.User->text().trimmed().isEmpty() ? QStringLiteral("SYSDBA") : m_ib.User->text().trimmed();
    s.Password = m_ib.Password->text();
    QString error;
    // The embedded client is prepared once per process, and only a success is remembered, so a
    // failed preparation is retried by the next test.
    static bool prepared = false;
    if (FbStorage::IsEmbedded(s) && !prepared)
        prepared = FbStorage::PrepareEmbedded(s.Root, &error);
    QSqlDatabase db;
    // A preparation failure leaves error set, so OpenConnection is skipped and the test fails with
    // that error.
    if (!error.isEmpty() || !FbStorage::OpenConnection(s, name, db, &error)) {
        // The local handle is dropped before the connection is closed, so no copy of it is still
        // in use.
        db = QSqlDatabase();
        FbStorage::CloseConnection(name);
        ShowMessageBox(TranslateText("Wrong connection.") + QStringLiteral("\n\n") + error, mbOK, miError);
        return false;
    }

    // ReadDatabase returns an empty text on success and a message otherwise.
    const QString message = ReadDatabase(db, FbStorage::DatabasePath(s));
    db = QSqlDatabase();
    FbStorage::CloseConnection(name);
    if (!message.isEmpty())
        ShowMessageBox(message, mbOK, miError);
    return message.isEmpty();
}

// Checks the schema, then fills the five choice combos and the account list from db; it returns an
// empty text on success and the first failure otherwise.
QString TCardSystem_FRM::ReadDatabase(QSqlDatabase &db, const QString &path)
{
    {
        // Only a database of this system has the tables the lists are read from.
        QSqlQuery q(db);
        // All seven named tables must exist, so the count must be exactly 7.
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN "
                                   "('SCHEMA_VERSION', 'CLIENTS', 'TRANSFER_REASONS', 'GROUPS', 'CARDS_RANGES', "
                                   "'STORED_PARAMS', 'ACCOUNT_TYPES')")) ||
            !q.next() || q.value(0).toInt() != 7)
            return FillMarks(TranslateText("The database \"%s\" is not a card-system database."), {path});
    }
    struct TList
    {
        TChoice Choice;
        const char *Sql;
    };
    // Each entry holds a copy of a TChoice, whose pointers reach the frame's own widgets.
    const TList lists[] = {
        {m_client, "SELECT CLIENT_ID, NAME FROM CLIENTS WHERE DELETED = 0 ORDER BY NAME"},
        {m_transferReason,
         "SELECT TRANSFER_REASON_ID, NAME FROM TRANSFER_REASONS WHERE DELETED = 0 AND REASON_TYPE = 2 ORDER BY NAME"},
        {m_holderGroup, "SELECT GROUP_ID, NAME FROM GROUPS WHERE DELETED = 0 AND GROUP_TYPE = 2 ORDER BY NAME"},
        {m_cardGroup, "SELECT GROUP_ID, NAME FROM GROUPS WHERE DELETED = 0 AND GROUP_TYPE = 1 ORDER BY NAME"},
        {m_cardRange,
         "SELECT CCR.CARDS_RANGE_ID, CCR.NAME FROM CARDS_RANGES CCR"
         "  INNER JOIN STORED_PARAMS SSP ON (SSP.SECTION_NAME = 'GLOBAL' AND SSP.PARAM_NAME = 'DIVISION ID'"
         "    AND SSP.USER_ID IS NULL AND SSP.INTEGER_VALUE = CCR.DIVISION_ID)"
         " WHERE CCR.DELETED = 0 ORDER BY CCR.NAME"},
    };
    for (const TList &l : lists) {
        QSqlQuery q(db);
        // A failing query stops the read with its error; combos filled by earlier entries keep
        // their new rows.
        if (!q.exec(QString::fromLatin1(l.Sql)))
            return (TranslateText("The database could not be read: ") + q.lastError().text());
        l.Choice.List->clear();
        while (q.next())
            l.Choice.List->addItem(q.value(1).toString(), q.value(0).toInt());
        // Reselects the row whose id equals the spin; when none does, findData gives -1, the combo
        // shows nothing and the spin keeps its id.
        l.Choice.List->setCurrentIndex(l.Choice.List->findData(l.Choice.Number->value()));
    }

    // Account types: ticked as configured; configured ones the database lacks stay, marked.
    QList<int> configured;
    // Taken from the ticks before the list is cleared, so unsaved ticks and missing-marked types
    // both carry over.
    for (int i = 0; i < m_accountsCLB->count(); ++i)
        if (m_accountsCLB->item(i)->checkState() == Qt::Checked)
            configured << m_accountsCLB->item(i)->data(kIdRole).toInt();
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT ACCOUNT_TYPE_ID, NAME FROM ACCOUNT_TYPES WHERE DELETED = 0 ORDER BY NAME")))
        return (TranslateText("The database could not be read: ") + q.lastError().text());
    m_accountsCLB->clear();
    QList<int> found;
    while (q.next()) {
        const int id = q.value(0).toInt();
        found << id;
        // Shown as "[id] name", e.g. "[3] Savings".
        auto *item = new QListWidgetItem(QStringLiteral("[%1] %2").arg(id).arg(q.value(1).toString()), m_accountsCLB);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setData(kIdRole, id);
        // A type is ticked only if it was ticked before the read.
        item->setCheckState(configured.contains(id) ? Qt::Checked : Qt::Unchecked);
    }
    // Configured ids the query did not return are kept, ticked and red, so saving does not drop
    // them.
    for (int id : configured) {
        if (found.contains(id))
            continue;
        auto *item = new QListWidgetItem(QStringLiteral("[%1] ").arg(id) + TranslateText("(not in the database)"),
                                         m_accountsCLB);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setData(kIdRole, id);
        item->setData(kMissingRole, true);
        item->setForeground(Qt::red);
        item->setCheckState(Qt::Checked);
    }
    return QString();
}
