/*
 * Settings page for the reports-and-holders application server and the delayed reports server,
 * kept in the shared cfg_Core::CoreSettings. The constructor builds two tabs of widgets.
 * LoadSettings reads the config file into CoreSettings and copies its fields into the widgets, and
 * SaveSettings copies the widgets back and writes the file. Five database kinds share one page
 * builder, and a stacked widget shows the page whose index equals the database-type combo index.
 * Display rules hide the InterBase data source outside Back Office mode and switch between the two
 * MSSQL connection kinds.
 */
#include "CoreFrameUnit.h"

#include "AppServerUtils.h"
#include "Localization.h"
#include "SharedUtils.h"
#include "cfg_Core.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

using namespace FrameTools;

namespace {
// Marks an MSSQL connection string that names a data-link file instead of holding the connection
// text itself; the file path follows the prefix.
constexpr char kFileNamePrefix[] = "FILE NAME=";
// Longest file path taken from a FILE NAME= string on load; characters past this count are
// dropped.
constexpr int kMaxPath = 260;

} // namespace

TCore_FRM::TCore_FRM(QWidget *parent) : TBase_FRM(parent)
{
    setObjectName(QStringLiteral("Core_FRM"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PagesPC"));
    // Tab titles go through TranslateText, so they appear in the current language when the frame
    // is built.
    m_pages->addTab(BuildReportsPage(), TranslateText("Reports and holders"));
    m_pages->addTab(BuildDelayedReportsPage(), TranslateText("Server of delayed reports"));
    v->addWidget(m_pages);
    m_pages->setCurrentIndex(0);
    setMinimumSize(526, 435);
    // Both calls read widgets created by the two page builders, so they must come after the tabs
    // are added; run earlier, they would dereference null members.
    ApplyDisplayRules();
    RefreshButtons();
}

void TCore_FRM::RefreshButtons()
{
    // Register is enabled when the users_server program is installed; unregister is enabled when
    // it is registered.
    m_registerBTN->setEnabled(ServerInstalled(QStringLiteral("users_server")));
    m_unregisterBTN->setEnabled(ServerRegistered(QStringLiteral("users_server")));
}

QString TCore_FRM::GetCaption() const
{
    return TranslateText("Reports and users management");
}

// Returns an empty string, so load and save keep data-link names as typed and the reports page
// lists no .udl files.
QString TCore_FRM::DataLinkFolder()
{
    return QString();
}

// Builds one page of the database stack, stores its boxes in b and hands its grid back through
// grid, so the caller can add kind-specific widgets. Rows 0 and 1 hold the two GUIDs; with
// withDatabase, rows 2 to 4 add database, user name and password.
QWidget *TCore_FRM::DatabasePage(const char *name, TDbBoxes &b, bool withDatabase, QGridLayout *&grid)
{
    auto *page = new QWidget(this);
    page->setObjectName(QString::fromLatin1(name));
    grid = new QGridLayout(page);
    grid->setContentsMargins(0, 0, 0, 0);
    const QString prefix = QString::fromLatin1(name);
    // Object names are the page name followed by the widget name, e.g. "IB" gives "IBUsersGuidTE",
    // so the five pages never share a name. The lambda returns a temporary QByteArray, whose
    // constData() stays valid only until the end of the full expression that uses it.
    auto named = [&](const char *what) { return (prefix + QString::fromLatin1(what)).toLatin1(); };
    b.UsersGuid = Edit(page, named("UsersGuidTE").constData());
    b.ReportsGuid = Edit(page, named("ReportsGuidTE").constData());
    Row(grid, 0, 0, "Users GUID:", b.UsersGuid);
    Row(grid, 1, 0, "Reports GUID:", b.ReportsGuid);
    // A page without database rows leaves Database, User and Password null, and LoadSettings and
    // SaveSettings test b.Database to skip them.
    if (!withDatabase)
        return page;
    b.Database = Edit(page, named("DatabaseTE").constData());
    b.User = Edit(page, named("UserNameTE").constData());
    b.Password = Edit(page, named("PasswordTE").constData(), true);
    Row(grid, 2, 0, "Database:", DatabaseFileBox(page, b.Database, named("DatabaseBTN").constData()));
    Row(grid, 3, 0, "UserName:", b.User);
    Row(grid, 4, 0, "Password:", b.Password);
    return page;
}

QWidget *TCore_FRM::BuildReportsPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);

    // The client connection group fills m_connection with its type combo, address box and port
    // box, which load, save and ApplyDisplayRules use.
    v->addWidget(ClientConnectionGroup(page, "Connection with the application server (for clients):",
                                       "Type of connection:", "Address:", "Port:", m_connection));

    auto *server = new QGroupBox(TranslateText("Application server:"), page);
    auto *sv = new QVBoxLayout(server);
    auto *top = new QHBoxLayout;
    m_databaseTypeCB = Combo(server, "DatabaseTypeCB",
                             Texts({"InterBase", "Oracle BackOffice (central office)",
                                    "Oracle BackOffice (local office)", "MS SQL", "Oracle"}));
    top->addWidget(Label(server, "Database type:"));
    top->addWidget(m_databaseTypeCB, 1);
    sv->addLayout(top);
    auto *buttons = new QHBoxLayout;
    m_registerBTN = new QPushButton(TranslateText("Register application server"), server);
    m_registerBTN->setObjectName(QStringLiteral("RegisterBTN"));
    m_unregisterBTN = new QPushButton(TranslateText("Unregister application server "), server);
    m_unregisterBTN->setObjectName(QStringLiteral("UnregisterBTN"));
    // The users server of this system stands for the reports-and-users server.
    connect(m_registerBTN, &QPushButton::clicked, this, [this] {
        RegisterServer(QStringLiteral("users_server"), true);
        // Refreshing after each click keeps both buttons in step with the new registration state.
        RefreshButtons();
    });
    connect(m_unregisterBTN, &QPushButton::clicked, this, [this] {
        RegisterServer(QStringLiteral("users_server"), false);
        RefreshButtons();
    });
    buttons->addWidget(m_registerBTN);
    buttons->addWidget(m_unregisterBTN);
    sv->addLayout(buttons);

    m_databasePages = new QStackedWidget(server);
    m_databasePages->setObjectName(QStringLiteral("DatabasePagesPC"));
    // g is reassigned by each DatabasePage call and then used to place that page's extra widgets
    // in columns 2 and 3 or in further rows.
    QGridLayout *g = nullptr;

    // Pages are added in the order of the database-type combo items (InterBase, central
    // BackOffice, local BackOffice, MSSQL, Oracle), because the combo index selects the stacked
    // page directly.
    QWidget *ib = DatabasePage("IB", m_ib, true, g);
    m_ibDialectCB = Combo(ib, "IBDialectCB", Texts({"SQL Dialect 1", "SQL Dialect 3"}));
    m_ibWorkModeCB = Combo(ib, "IBWorkModeCB", Texts({"Standard", "Back Office"}));
    m_ibDataSourceTE = Edit(ib, "IBDataSourceTE");
    // The label is kept in a member so ApplyDisplayRules can hide it together with its edit box.
    m_ibDataSourceLBL = Label(ib, "Data source:");
    Row(g, 0, 2, "Dialect:", m_ibDialectCB);
    Row(g, 1, 2, "Operating mode:", m_ibWorkModeCB);
    g->addWidget(m_ibDataSourceLBL, 2, 2);
    g->addWidget(m_ibDataSourceTE, 2, 3);
    m_databasePages->addWidget(ib);

    QWidget *boc = DatabasePage("BOC", m_boc, true, g);
    m_bocLoginTypeCB = Combo(boc, "BOCLoginTypeCB",
                             Texts({"Holder's name selection from the tree", "Manual entering of the holder's name"}));
    // Central BackOffice places its login type in row 5, under the password row, and leaves
    // columns 2 and 3 empty.
    Row(g, 5, 0, "Way of entry:", m_bocLoginTypeCB);
    m_databasePages->addWidget(boc);

    QWidget *bol = DatabasePage("BOL", m_bol, true, g);
    m_bolLoginTypeCB = Combo(bol, "BOLLoginTypeCB",
                             Texts({"Holder's name selection from the tree", "Manual entering of the holder's name"}));
    m_bolReportsTypeCB =
        Combo(bol, "BOLReportsTypeCB", Texts({"Cinema reports in the central office", "Cinema reports"}));
    m_bolDataSourceTE = Edit(bol, "BOLDataSourceTE");
    Row(g, 0, 2, "Way of entry:", m_bolLoginTypeCB);
    Row(g, 1, 2, "Report type:", m_bolReportsTypeCB);
    Row(g, 2, 2, "Data source:", m_bolDataSourceTE);
    m_databasePages->addWidget(bol);

    // The MSSQL page has no database rows, so rows 2 and 3 take the connection string and the
    // data-link file choice.
    QWidget *mssql = DatabasePage("MSSQL", m_mssql, false, g);
    m_connectionStringRB = new QRadioButton(TranslateText("Connection string:"), mssql);
    m_connectionStringRB->setObjectName(QStringLiteral("ConnectionStringRB"));
    m_dataLinkFileRB = new QRadioButton(TranslateText("File:"), mssql);
    m_dataLinkFileRB->setObjectName(QStringLiteral("DataLinkFileRB"));
    m_connectionStringTE = Edit(mssql, "ConnectionStringTE");
    // The data-link combo starts empty; it is filled only from DataLinkFolder, and being editable
    // it also accepts a typed path.
    m_dataLinkFileCB = Combo(mssql, "DataLinkFileCB", {});
    m_dataLinkFileCB->setEditable(true);
    g->addWidget(m_connectionStringRB, 2, 0);
    g->addWidget(m_connectionStringTE, 2, 1);
    g->addWidget(m_dataLinkFileRB, 3, 0);
    g->addWidget(WithButton(mssql, m_dataLinkFileCB, "DataLinkFileBTN", &m_dataLinkFileBTN), 3, 1);
    connect(m_dataLinkFileBTN, &QPushButton::clicked, this, [this] {
        // The dialog opens in the folder of the current entry. A cancelled dialog returns an empty
        // name, which leaves the combo as it was.
        const QString start = QFileInfo(m_dataLinkFileCB->currentText()).path();
        const QString file = QFileDialog::getOpenFileName(this, QString(), start, TranslateText("Data links (*.udl)"));
        if (!file.isEmpty())
            m_dataLinkFileCB->setCurrentText(file);
    });
    // The group keeps the two radio buttons exclusive. Only the connection-string button's toggled
    // signal is connected; checking either button changes that button's state, so the signal fires
    // both ways.
    auto *kind = new QButtonGroup(mssql);
    kind->addButton(m_connectionStringRB);
    kind->addButton(m_dataLinkFileRB);
    connect(m_connectionStringRB, &QRadioButton::toggled, this, &TCore_FRM::ChooseConnectionKind);
    // This is checked after the connect, so toggled runs ChooseConnectionKind and sets the enabled
    // state of the boxes at once.
    m_connectionStringRB->setChecked(true);
    if (const QString folder = DataLinkFolder(); !folder.isEmpty())
        for (const QString &f : QDir(folder).entryList({QStringLiteral("*.udl")}, QDir::Files, QDir::Name))
            m_dataLinkFileCB->addItem(f);
    m_databasePages->addWidget(mssql);

    // The Oracle page uses only the common rows.
    m_databasePages->addWidget(DatabasePage("Oracle", m_oracle, true, g));
    sv->addWidget(m_databasePages);
    v->addWidget(server, 1);

    // A work-mode change re-applies the display rules, and the database-type index is passed
    // straight to the stack as its page index.
    connect(m_ibWorkModeCB, &QComboBox::currentIndexChanged, this, &TCore_FRM::ApplyDisplayRules);
    connect(m_databaseTypeCB, &QComboBox::currentIndexChanged, m_databasePages, &QStackedWidget::setCurrentIndex);
    return page;
}

QWidget *TCore_FRM::BuildDelayedReportsPage()
{
    auto *page = new QWidget(this);
    auto *v = new QVBoxLayout(page);
    auto *g = new QGridLayout;
    m_storagePathTE = Edit(page, "StoragePathTE");
    // Spin ranges bound the stored values: intervals 1 to 1440 minutes, retention 1 to 365 days,
    // ports and the delete interval 1 to 65535. QSpinBox clamps values outside these when
    // LoadSettings sets them.
    m_workIntervalSE = Spin(page, "WorkIntervalSE", 1, 1440);
    m_refreshIntervalSE = Spin(page, "RefreshIntervalSE", 1, 1440);
    m_storagePeriodSE = Spin(page, "StoragePeriodSE", 1, 365);
    Row(g, 0, 0, "Reports storage folder:", FolderBox(page, m_storagePathTE, "StoragePathBTN"));
    Row(g, 1, 0, "Polling interval (min):", m_workIntervalSE);
    Row(g, 2, 0, "Interval of information on DB updating (min):", m_refreshIntervalSE);
    Row(g, 3, 0, "Reports retention period (days):", m_storagePeriodSE);
    v->addLayout(g);

    auto *mail = new QGroupBox(TranslateText("Mail server:"), page);
    // The mail grid has four columns: label and box pairs start at column 0 or 2, while the check
    // box, the delete row and the message body span all four.
    auto *mg = new QGridLayout(mail);
    m_smtpAddressTE = Edit(mail, "SMTPAddressTE");
    m_smtpPortSE = Spin(mail, "SMTPPortSE", 1, 65535);
    m_smtpAuthCB = Check(mail, "SMTPAuthCB", "SMTP authorization is needed");
    m_loginTE = Edit(mail, "LoginTE");
    m_passwordTE = Edit(mail, "PasswordTE", true);
    m_pop3AddressTE = Edit(mail, "POP3AddressTE");
    m_pop3PortSE = Spin(mail, "POP3PortSE", 1, 65535);
    m_deleteInboxCB = Check(mail, "DeleteInboxCB", "Delete incoming letters in the current e-mail box ");
    m_deleteIntervalSE = Spin(mail, "DeleteIntervalSE", 1, 65535);
    m_mailBoxTE = Edit(mail, "MailBoxTE");
    m_subjectTE = Edit(mail, "SubjectTE");
    m_bodyME = new QPlainTextEdit(mail);
    m_bodyME->setObjectName(QStringLiteral("BodyME"));
    m_bodyME->setMaximumHeight(60);
    Row(mg, 0, 0, "SMTP server address:", m_smtpAddressTE);
    Row(mg, 0, 2, "Port:", m_smtpPortSE);
    mg->addWidget(m_smtpAuthCB, 1, 0, 1, 4);
    Row(mg, 2, 0, "Login:", m_loginTE);
    Row(mg, 2, 2, "Password:", m_passwordTE);
    Row(mg, 3, 0, "POP3 server address:", m_pop3AddressTE);
    Row(mg, 3, 2, "Port:", m_pop3PortSE);
    auto *del = new QHBoxLayout;
    del->addWidget(m_deleteInboxCB);
    del->addWidget(Label(mail, "every"));
    del->addWidget(m_deleteIntervalSE);
    del->addWidget(Label(mail, "min."));
    del->addStretch();
    mg->addLayout(del, 4, 0, 1, 4);
    Row(mg, 5, 0, "E-mail address:", m_mailBoxTE);
    Row(mg, 6, 0, "Topic of outgoing message:", m_subjectTE);
    mg->addWidget(Label(mail, "Message text:"), 7, 0, 1, 4);
    mg->addWidget(m_bodyME, 8, 0, 1, 4);
    v->addWidget(mail, 1);
    return page;
}

void TCore_FRM::ApplyDisplayRules()
{
    m_connection.ApplyDisplayRule();
    // Work-mode index 1 is the "Back Office" item; only then are the data-source label and box
    // shown.
    const bool backOffice = m_ibWorkModeCB->currentIndex() == 1;
    m_ibDataSourceLBL->setVisible(backOffice);
    m_ibDataSourceTE->setVisible(backOffice);
}

void TCore_FRM::ChooseConnectionKind()
{
    // A checked connection-string button enables the text box; otherwise the data-link combo and
    // its browse button are enabled.
    const bool text = m_connectionStringRB->isChecked();
    m_connectionStringTE->setEnabled(text);
    m_dataLinkFileCB->setEnabled(!text);
    m_dataLinkFileBTN->setEnabled(!text);
}

bool TCore_FRM::LoadSettings(const QString &configFile)
{
    ClearError();
    QString error;
    TCoreSettings &s = cfg_Core::CoreSettings;
    // When the config cannot be read, the method returns before any widget is changed.
    if (!cfg_Core::LoadConfig(configFile, &error))
        return Fail(error);
    // An empty storage path gets Reports_Storage/ under the install root. This changes
    // CoreSettings itself, so a later save writes the default.
    if (s.SRPT_Server.Storage.Path.isEmpty())
        s.SRPT_Server.Storage.Path = InstallRoot() + QStringLiteral("Reports_Storage/");

    m_connection.Type->setCurrentIndex(s.RU_Server_Client.Connection_Type);
    m_connection.Address->setText(s.RU_Server_Client.Address);
    m_connection.Port->setValue(s.RU_Server_Client.Port);

    const TRuServerSettings &r = s.RU_Server;
    // Database fields are passed as pointers so the MSSQL page, whose Database box is null, can
    // pass nullptr and skip them.
    auto show = [](TDbBoxes &b, const QString &users, const QString &reports, const QString *db, const QString *user,
                   const QString *password) {
        b.UsersGuid->setText(users);
        b.ReportsGuid->setText(reports);
        if (b.Database) {
            b.Database->setText(*db);
            b.User->setText(*user);
            b.Password->setText(*password);
        }
    };
    show(m_ib, r.InterBase.Users_Server_GUID, r.InterBase.Reports_Server_GUID, &r.InterBase.Database_Name,
         &r.InterBase.DB_User_Name, &r.InterBase.DB_Password);
    m_ibDialectCB->setCurrentIndex(r.InterBase.IB_SQL_Dialect);
    m_ibWorkModeCB->setCurrentIndex(r.InterBase.WorkMode);
    m_ibDataSourceTE->setText(r.InterBase.Reports_Default_DB);
    show(m_boc, r.BackOffice_Central.Users_Server_GUID, r.BackOffice_Central.Reports_Server_GUID,
         &r.BackOffice_Central.Database_Name, &r.BackOffice_Central.DB_User_Name, &r.BackOffice_Central.DB_Password);
    m_bocLoginTypeCB->setCurrentIndex(r.BackOffice_Central.Login_Type);
    show(m_bol, r.BackOffice_Local.Users_Server_GUID, r.BackOffice_Local.Reports_Server_GUID,
         &r.BackOffice_Local.Database_Name, &r.BackOffice_Local.DB_User_Name, &r.BackOffice_Local.DB_Password);
    m_bolLoginTypeCB->setCurrentIndex(r.BackOffice_Local.Login_Type);
    m_bolReportsTypeCB->setCurrentIndex(r.BackOffice_Local.Reports_Type);
    m_bolDataSourceTE->setText(r.BackOffice_Local.Reports_Default_DB);
    show(m_mssql, r.MSSQL.Users_Server_GUID, r.MSSQL.Reports_Server_GUID, nullptr, nullptr, nullptr);
    show(m_oracle, r.Oracle.Users_Server_GUID, r.Oracle.Reports_Server_GUID, &r.Oracle.Database_Name,
         &r.Oracle.DB_User_Name, &r.Oracle.DB_Password);

    const QString cs = r.MSSQL.Connection_String;
    // A FILE NAME= string selects the file choice, and the rest, cut to kMaxPath characters,
    // becomes the file entry. With a data-link folder "/x", "FILE NAME=/x/y.udl" would show as
    // "y.udl"; with the empty folder here, the full path is shown.
    if (cs.startsWith(QLatin1String(kFileNamePrefix))) {
        const QString path = cs.mid(int(qstrlen(kFileNamePrefix))).left(kMaxPath);
        const QString folder = DataLinkFolder();
        const QFileInfo info(path);
        m_dataLinkFileRB->setChecked(true);
        m_dataLinkFileCB->setCurrentText(
            !folder.isEmpty() && path == folder + QLatin1Char('/') + info.fileName() ? info.fileName() : path);
        m_connectionStringTE->clear();
    } else {
        // Any other string, including an empty one, goes whole into the connection-string box and
        // clears the file entry.
        m_connectionStringRB->setChecked(true);
        m_connectionStringTE->setText(cs);
        m_dataLinkFileCB->setCurrentText(QString());
    }
    // Called directly because setChecked emits toggled only when the state changes, e.g. when the
    // connection-string button was already checked.
    ChooseConnectionKind();
    // Setting the combo switches the stack through its signal only if the index changes. The next
    // line sets the page anyway, and qMax keeps it at 0 when the combo reports -1.
    m_databaseTypeCB->setCurrentIndex(r.Database_Type);
    m_databasePages->setCurrentIndex(qMax(0, m_databaseTypeCB->currentIndex()));

    const TSrptServerSettings &p = s.SRPT_Server;
    m_storagePathTE->setText(p.Storage.Path);
    m_workIntervalSE->setValue(p.Intervals.Work_Interval);
    m_refreshIntervalSE->setValue(p.Intervals.Database_Refresh_Interval);
    m_storagePeriodSE->setValue(p.Intervals.Report_Storage_Period);
    m_deleteInboxCB->setChecked(p.Intervals.Delete_Inbox_Messages);
    m_deleteIntervalSE->setValue(p.Intervals.Delete_Inbox_Messages_Interval);
    m_smtpAddressTE->setText(p.Mail_Server.SMTP_Address);
    m_smtpPortSE->setValue(p.Mail_Server.SMTP_Port);
    m_smtpAuthCB->setChecked(p.Mail_Server.SMTP_AuthNeeded);
    m_loginTE->setText(p.Mail_Server.User_Login);
    m_passwordTE->setText(p.Mail_Server.User_Password);
    m_pop3AddressTE->setText(p.Mail_Server.POP3_Address);
    m_pop3PortSE->setValue(p.Mail_Server.POP3_Port);
    m_mailBoxTE->setText(p.Mail_Server.Mail_Box_Address);
    m_subjectTE->setText(p.Mail_Server.EMail_Subject);
    QString body = p.Mail_Server.EMail_Body;
    // The stored body uses CRLF line breaks. The editor gets plain newlines, and SaveSettings
    // joins the lines back with CRLF.
    m_bodyME->setPlainText(body.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // Re-applied after all values are set, so the client connection group and the InterBase data
    // source match the loaded values even where no change signal fired.
    ApplyDisplayRules();
    return true;
}

bool TCore_FRM::SaveSettings(const QString &configFile)
{
    // The widgets are copied into CoreSettings before the file is written, so after a failed write
    // CoreSettings still holds the edited values.
    ClearError();
    TCoreSettings &s = cfg_Core::CoreSettings;
    s.RU_Server_Client.Connection_Type = m_connection.Type->currentIndex();
    s.RU_Server_Client.Address = m_connection.Address->text();
    s.RU_Server_Client.Port = m_connection.Port->value();

    TRuServerSettings &r = s.RU_Server;
    r.Database_Type = m_databaseTypeCB->currentIndex();
    auto take = [](const TDbBoxes &b, QString &users, QString &reports, QString *db, QString *user, QString *password) {
        users = b.UsersGuid->text();
        reports = b.ReportsGuid->text();
        if (b.Database) {
            *db = b.Database->text();
            *user = b.User->text();
            *password = b.Password->text();
        }
    };
    take(m_ib, r.InterBase.Users_Server_GUID, r.InterBase.Reports_Server_GUID, &r.InterBase.Database_Name,
         &r.InterBase.DB_User_Name, &r.InterBase.DB_Password);
    r.InterBase.IB_SQL_Dialect = m_ibDialectCB->currentIndex();
    r.InterBase.WorkMode = m_ibWorkModeCB->currentIndex();
    r.InterBase.Reports_Default_DB = m_ibDataSourceTE->text();
    take(m_boc, r.BackOffice_Central.Users_Server_GUID, r.BackOffice_Central.Reports_Server_GUID,
         &r.BackOffice_Central.Database_Name, &r.BackOffice_Central.DB_User_Name, &r.BackOffice_Central.DB_Password);
    r.BackOffice_Central.Login_Type = m_bocLoginTypeCB->currentIndex();
    take(m_bol, r.BackOffice_Local.Users_Server_GUID, r.BackOffice_Local.Reports_Server_GUID,
         &r.BackOffice_Local.Database_Name, &r.BackOffice_Local.DB_User_Name, &r.BackOffice_Local.DB_Password);
    r.BackOffice_Local.Login_Type = m_bolLoginTypeCB->currentIndex();
    r.BackOffice_Local.Reports_Type = m_bolReportsTypeCB->currentIndex();
    r.BackOffice_Local.Reports_Default_DB = m_bolDataSourceTE->text();
    // MSSQL keeps only its two GUIDs; its connection is stored as Connection_String below.
    take(m_mssql, r.MSSQL.Users_Server_GUID, r.MSSQL.Reports_Server_GUID, nullptr, nullptr, nullptr);
    take(m_oracle, r.Oracle.Users_Server_GUID, r.Oracle.Reports_Server_GUID, &r.Oracle.Database_Name,
         &r.Oracle.DB_User_Name, &r.Oracle.DB_Password);
    if (m_connectionStringRB->isChecked()) {
        r.MSSQL.Connection_String = m_connectionStringTE->text();
    } else {
        // File entry: an empty entry clears the string. An entry containing '/' is stored as FILE
        // NAME= followed by the entry, and so is any entry when the folder is empty; otherwise the
        // folder is put in front. With folder "/x", "y.udl" gives "FILE NAME=/x/y.udl"; with the
        // empty folder here, it gives "FILE NAME=y.udl".
        const QString file = m_dataLinkFileCB->currentText().trimmed();
        const QString folder = DataLinkFolder();
        if (file.isEmpty())
            r.MSSQL.Connection_String.clear();
        else if (file.contains(QLatin1Char('/')) || folder.isEmpty())
            r.MSSQL.Connection_String = QLatin1String(kFileNamePrefix) + file;
        else
            r.MSSQL.Connection_String = QLatin1String(kFileNamePrefix) + folder + QLatin1Char('/') + file;
    }

    TSrptServerSettings &p = s.SRPT_Server;
    p.Storage.Path = m_storagePathTE->text();
    p.Intervals.Work_Interval = m_workIntervalSE->value();
    p.Intervals.Database_Refresh_Interval = m_refreshIntervalSE->value();
    p.Intervals.Report_Storage_Period = m_storagePeriodSE->value();
    p.Intervals.Delete_Inbox_Messages = m_deleteInboxCB->isChecked();
    p.Intervals.Delete_Inbox_Messages_Interval = m_deleteIntervalSE->value();
    p.Mail_Server.SMTP_Address = m_smtpAddressTE->text();
    p.Mail_Server.SMTP_Port = m_smtpPortSE->value();
    p.Mail_Server.SMTP_AuthNeeded = m_smtpAuthCB->isChecked();
    p.Mail_Server.User_Login = m_loginTE->text();
    p.Mail_Server.User_Password = m_passwordTE->text();
    p.Mail_Server.POP3_Address = m_pop3AddressTE->text();
    p.Mail_Server.POP3_Port = m_pop3PortSE->value();
    p.Mail_Server.Mail_Box_Address = m_mailBoxTE->text();
    p.Mail_Server.EMail_Subject = m_subjectTE->text();
    // Lines are joined with CRLF to match the stored form that LoadSettings converts back.
    p.Mail_Server.EMail_Body = m_bodyME->toPlainText().split(QLatin1Char('\n')).join(QStringLiteral("\r\n"));

    QString error;
    // Config write errors are reported through Fail; on success, true is returned with the error
    // cleared at the start.
    if (!cfg_Core::SaveConfig(configFile, &error))
        return Fail(error);
    return true;
}
