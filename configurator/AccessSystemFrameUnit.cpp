/*
 * Builds a settings frame with two tabs. The first tab sets how clients reach the access-control
 * application server and which database that server uses. The second sets the access-control
 * server's log level, thread count, pass timeout, controller driver, authorization module and
 * messages. LoadSettings reads the config file into the shared
 * cfg_AccessSystem::AccessSystemSettings structure and copies it into the widgets; SaveSettings
 * copies the widgets back into that structure and writes the file. The driver combos are filled
 * from TDriverList scans of the installation's Bin/ folder, each item keeping its file name as
 * data, and their "..." buttons hand that file to ConfigureDriver.
 */
#include "AccessSystemFrameUnit.h"

#include "AppServerUtils.h"
#include "Localization.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_AccessSystem.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

using namespace FrameTools;

namespace {
// Indexed by ConfigureDriver's list argument: entry 0 for controller drivers, entry 1 for
// authorization modules.
const char *const kConfigureFunctions[] = {"DEV_ConfigureLibrary", "SAM_ShowConfigDialog"};

} // namespace

TAccessSystem_FRM::TAccessSystem_FRM(QWidget *parent) : TBase_FRM(parent)
{
    setObjectName(QStringLiteral("AccessSystem_FRM"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto *pages = new QTabWidget(this);
    pages->setObjectName(QStringLiteral("PagesPC"));
    v->addWidget(pages);

    // Access management.
    auto *page = new QWidget(pages);
    auto *pv = new QVBoxLayout(page);
    // Fills m_connection with its widgets, which ApplyDisplayRules, LoadSettings and SaveSettings
    // all use.
    pv->addWidget(ClientConnectionGroup(
        page, "Подключение к серверу приложений (для клиентов):", "Тип подключения:", "Адрес:", "Порт:", m_connection));
    auto *server = new QGroupBox(TranslateText("Сервер приложений:"), page);
    auto *sg = new QGridLayout(server);
    // The type index picks the database page: 0 shows the first page added below and 1 the second,
    // so this item order and the addWidget order must agree.
    m_databaseTypeCB = Combo(server, "DatabaseTypeCB", Texts({"InterBase", "Oracle"}));
    Row(sg, 0, 0, "Тип базы данных:", m_databaseTypeCB);
    m_registerBTN = new QPushButton(TranslateText("Зарегистрировать сервер приложений"), server);
    m_registerBTN->setObjectName(QStringLiteral("RegisterBTN"));
    m_unregisterBTN = new QPushButton(TranslateText("Отменить регистрацию сервера приложений"), server);
    m_unregisterBTN->setObjectName(QStringLiteral("UnregisterBTN"));
    // Its server program is not part of this installation.
    m_registerBTN->setEnabled(false);
    m_unregisterBTN->setEnabled(false);
    sg->addWidget(m_registerBTN, 1, 0, 1, 2);
    sg->addWidget(m_unregisterBTN, 2, 0, 1, 2);
    m_databasePages = new QStackedWidget(server);
    QGridLayout *ig = nullptr;
    // The grid comes back through ig, so the dialect row can go at row 4, under the four rows the
    // sub-page builds itself.
    QWidget *ib = DatabaseSubPage(m_databasePages, "IB", "База данных:", "GUID сервера:", true, m_ib, &ig);
    m_ibDialectCB = Combo(ib, "IBDialectCB", Texts({"SQL Dialect 1", "SQL Dialect 3"}));
    Row(ig, 4, 0, "Диалект:", m_ibDialectCB);
    m_databasePages->addWidget(ib);
    m_databasePages->addWidget(DatabaseSubPage(m_databasePages, "Ora", "База данных:", "GUID сервера:", true, m_ora));
    sg->addWidget(m_databasePages, 3, 0, 1, 2);
    pv->addWidget(server, 1);
    pages->addTab(page, TranslateText("Управление доступом"));

    // The access-control server.
    page = new QWidget(pages);
    pv = new QVBoxLayout(page);
    auto *g = new QGridLayout;
    // The ranges also bound loaded values, because QSpinBox clamps setValue to its range: a stored
    // log level of 0 shows as 1.
    m_logLevelSE = Spin(page, "LogLevelSE", 1, 100);
    m_threadsSE = Spin(page, "ThreadsSE", 1, 100);
    m_passTimeoutSE = Spin(page, "PassTimeoutSE", 1, 3600);
    // Created empty; LoadSettings fills them from the driver lists.
    m_controllerCB = Combo(page, "ControllerCB", {});
    m_samModuleCB = Combo(page, "SAMModuleCB", {});
    // WithButton returns the buttons through these pointers, so they are set before the connect
    // calls below.
    QPushButton *controllerBTN = nullptr, *samBTN = nullptr;
    Row(g, 0, 0, "Уровень журналирования:", m_logLevelSE);
    Row(g, 1, 0, "Количество потоков:", m_threadsSE);
    Row(g, 2, 0, "Тайм-аут прохода (сек):", m_passTimeoutSE);
    Row(g, 3, 0, "Контроллер:", WithButton(page, m_controllerCB, "ControllerBTN", &controllerBTN));
    Row(g, 4, 0, "Модуль авторизации:", WithButton(page, m_samModuleCB, "SAMModuleBTN", &samBTN));
    pv->addLayout(g);
    auto *messages = new QGroupBox(TranslateText("Сообщения:"), page);
    auto *mg = new QGridLayout(messages);
    m_accessDeniedTE = Edit(messages, "AccessDeniedTE");
    m_unknownCardTE = Edit(messages, "UnknownCardTE");
    m_waitTE = Edit(messages, "WaitTE");
    m_checkErrorTE = Edit(messages, "CheckErrorTE");
    Row(mg, 0, 0, "В доступе отказано:", m_accessDeniedTE);
    Row(mg, 1, 0, "Неизвестная карта:", m_unknownCardTE);
    Row(mg, 2, 0, "Подождите:", m_waitTE);
    Row(mg, 3, 0, "Ошибка проверки:", m_checkErrorTE);
    pv->addWidget(messages);
    pv->addStretch();
    pages->addTab(page, TranslateText("Сервер СУД"));
    connect(controllerBTN, &QPushButton::clicked, this, [this] { ConfigureDriver(0); });
    connect(samBTN, &QPushButton::clicked, this, [this] { ConfigureDriver(1); });

    connect(m_databaseTypeCB, &QComboBox::currentIndexChanged, this, &TAccessSystem_FRM::ApplyDisplayRules);
    pages->setCurrentIndex(0);
    setMinimumSize(526, 435);
    // Called once here, so the page shown matches the combo before any settings are loaded.
    ApplyDisplayRules();

    // Built last, from the installation's Bin/ folder: controllers from dev_*.so described by
    // DEV_Description, modules from sam_*.so described by SAM_Description. LoadSettings
    // dereferences both lists, so it relies on this step having run.
    const QString bin = InstallRoot() + QStringLiteral("Bin/");
    m_controllers = std::make_unique<TDriverList>(bin, QStringLiteral("dev_*.so"), "DEV_Description");
    m_samModules = std::make_unique<TDriverList>(bin, QStringLiteral("sam_*.so"), "SAM_Description");
}

QString TAccessSystem_FRM::GetCaption() const
{
    return TranslateText("Access managment system");
}

// qMax turns the -1 of a combo with no current item into page 0.
void TAccessSystem_FRM::ApplyDisplayRules()
{
    m_connection.ApplyDisplayRule();
    m_databasePages->setCurrentIndex(qMax(0, m_databaseTypeCB->currentIndex()));
}

// Item text is the driver's description and item data is its file name; SaveSettings and
// ConfigureDriver read the file name back. An index of -1 from IndexOf leaves no current item, and
// SaveSettings would then store an empty name.
void TAccessSystem_FRM::FillDrivers(QComboBox *box, const TDriverList &list, const QString &configured)
{
    box->clear();
    for (int i = 0; i < list.Count(); ++i)
        box->addItem(list.Item(i).Description, list.Item(i).FileName);
    box->setCurrentIndex(list.IndexOf(configured));
}

// A failed LoadConfig returns through Fail before any widget changes. Setting m_databaseTypeCB may
// already switch the page through its signal. The final ApplyDisplayRules also covers an index
// that did not change, and the connection type.
bool TAccessSystem_FRM::LoadSettings(const QString &configFile)
{
    ClearError();
    QString error;
    if (!cfg_AccessSystem::LoadConfig(configFile, &error))
        return Fail(error);
    const TAccessSystemSettings &s = cfg_AccessSystem::AccessSystemSettings;
    m_connection.Type->setCurrentIndex(s.SUD_App_Server_Client.Connection_Type);
    m_connection.Address->setText(s.SUD_App_Server_Client.Address);
    m_connection.Port->setValue(s.SUD_App_Server_Client.Port);
    m_databaseTypeCB->setCurrentIndex(s.Database_Type);
    const TSudInterBaseSettings &ib = s.SUD_App_Server.InterBase;
    m_ib.Database->setText(ib.Database_Name);
    m_ib.User->setText(ib.DB_User_Name);
    m_ib.Password->setText(ib.DB_Password);
    m_ib.Guid->setText(ib.Server_GUID);
    m_ibDialectCB->setCurrentIndex(ib.IB_SQL_Dialect);
    const TSudOracleSettings &ora = s.SUD_App_Server.Oracle;
    m_ora.Database->setText(ora.Database_Name);
    m_ora.User->setText(ora.DB_User_Name);
    m_ora.Password->setText(ora.DB_Password);
    m_ora.Guid->setText(ora.Server_GUID);
    const TSudServerSettings &sud = s.SUD_Server;
    m_logLevelSE->setValue(sud.Log_Level);
    m_threadsSE->setValue(sud.Threads_Count);
    m_passTimeoutSE->setValue(sud.Pass_TimeOut);
    FillDrivers(m_controllerCB, *m_controllers, sud.Device_Driver_Name);
    FillDrivers(m_samModuleCB, *m_samModules, sud.SAM_Module_Name);
    m_accessDeniedTE->setText(sud.Messages.Access_Deined);
    m_unknownCardTE->setText(sud.Messages.Unknown_Card);
    m_waitTE->setText(sud.Messages.Wait_Please);
    m_checkErrorTE->setText(sud.Messages.Check_Error);
    ApplyDisplayRules();
    return true;
}

// Writes every widget into the shared settings structure before SaveConfig runs, so the structure
// holds the frame's values even when writing the file fails. Driver names come from item data and
// are empty when no driver is selected.
bool TAccessSystem_FRM::SaveSettings(const QString &configFile)
{
    ClearError();
    TAccessSystemSettings &s = cfg_AccessSystem::AccessSystemSettings;
    s.SUD_App_Server_Client.Connection_Type = m_connection.Type->currentIndex();
    s.SUD_App_Server_Client.Address = m_connection.Address->text();
    s.SUD_App_Server_Client.Port = m_connection.Port->value();
    s.Database_Type = m_databaseTypeCB->currentIndex();
    TSudInterBaseSettings &ib = s.SUD_App_Server.InterBase;
    ib.Database_Name = m_ib.Database->text();
    ib.DB_User_Name = m_ib.User->text();
    ib.DB_Password = m_ib.Password->text();
    ib.Server_GUID = m_ib.Guid->text();
    ib.IB_SQL_Dialect = m_ibDialectCB->currentIndex();
    TSudOracleSettings &ora = s.SUD_App_Server.Oracle;
    ora.Database_Name = m_ora.Database->text();
    ora.DB_User_Name = m_ora.User->text();
    ora.DB_Password = m_ora.Password->text();
    ora.Server_GUID = m_ora.Guid->text();
    TSudServerSettings &sud = s.SUD_Server;
    sud.Log_Level = m_logLevelSE->value();
    sud.Threads_Count = m_threadsSE->value();
    sud.Pass_TimeOut = m_passTimeoutSE->value();
    sud.Device_Driver_Name = m_controllerCB->currentData().toString();
    sud.SAM_Module_Name = m_samModuleCB->currentData().toString();
    sud.Messages.Access_Deined = m_accessDeniedTE->text();
    sud.Messages.Unknown_Card = m_unknownCardTE->text();
    sud.Messages.Wait_Please = m_waitTE->text();
    sud.Messages.Check_Error = m_checkErrorTE->text();
    QString error;
    if (!cfg_AccessSystem::SaveConfig(configFile, &error))
        return Fail(error);
    return true;
}

// Returns without a message when no driver is selected or its file is missing from the list's
// folder. Otherwise it calls the configure export for that list, passing the native id of the
// top-level window, and shows any failure in an error box.
void TAccessSystem_FRM::ConfigureDriver(int list)
{
    QComboBox *box = list == 0 ? m_controllerCB : m_samModuleCB;
    const TDriverList &drivers = list == 0 ? *m_controllers : *m_samModules;
    const QString file = box->currentData().toString();
    if (file.isEmpty() || !QFileInfo(drivers.Folder() + file).isFile())
        return;
    QString error;
    // winId() creates a native window if the top-level widget has none yet.
    if (!TDriverList::Configure(drivers.Folder() + file, kConfigureFunctions[list == 0 ? 0 : 1],
                                quintptr(window()->winId()), &error))
        ShowMessageBox(error, mbOK, miError);
}
