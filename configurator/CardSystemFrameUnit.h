#pragma once
// "Card system": how clients reach the application server, the servers'
// settings, a direct test of the database with readable choices for the
// identifiers, and the card-reader libraries switched on.

#include "AppServerUtils.h"
#include "BaseFrameUnit.h"

#include <QList>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;
class QSqlDatabase;
class QStackedWidget;
class QTabWidget;
class TIODevicesEngine;

class TCardSystem_FRM : public TBase_FRM
{
    Q_OBJECT
public:
    explicit TCardSystem_FRM(QWidget *parent = nullptr);
    ~TCardSystem_FRM() override;

    QString GetCaption() const override;
    bool LoadSettings(const QString &configFile) override;
    bool SaveSettings(const QString &configFile) override;
    void FirstSetup(const QString &databaseName) override;

    // "Connection Test": false with the message shown when the database could
    // not be read.
    bool TestConnection();
    // Register and unregister as the server program and its unit are there.
    void RefreshButtons();

private:
    // A list of named rows beside the number box that keeps the identifier.
    struct TChoice
    {
        QComboBox *List = nullptr;
        QSpinBox *Number = nullptr;
    };
    QWidget *BuildCardSystemPage();
    QWidget *BuildAuthServerPage();
    QWidget *BuildMonitorPage();
    QWidget *BuildSmtpPage();
    QWidget *BuildSmsPage();
    QWidget *BuildDevicesPage();
    TChoice NewChoice(QWidget *parent, const char *name, int maximum);
    void ApplyDisplayRules();
    void ShowAccounts(const QList<int> &configured);
    void RebuildDevices();
    void DeviceChanged(QListWidgetItem *item);
    void SetupDevice();
    // Fills the lists from the database; an error text, or empty.
    QString ReadDatabase(QSqlDatabase &db, const QString &path);

    QString m_configFile;
    std::unique_ptr<TIODevicesEngine> m_devices;
    bool m_fillingDevices = false;

    QTabWidget *m_pages = nullptr;
    FrameTools::TClientConnection m_connection;
    QComboBox *m_databaseTypeCB = nullptr;
    QSpinBox *m_logLevelSE = nullptr;
    QSpinBox *m_logCountSE = nullptr;
    QSpinBox *m_logSizeSE = nullptr;
    QList<QWidget *> m_backupControls;
    QSpinBox *m_backupSE = nullptr;
    QSpinBox *m_backupCountSE = nullptr;
    QPushButton *m_registerBTN = nullptr;
    QPushButton *m_unregisterBTN = nullptr;
    QPushButton *m_connectionTestBTN = nullptr;
    QStackedWidget *m_databasePages = nullptr;
    FrameTools::TDatabaseBoxes m_ib;
    FrameTools::TDatabaseBoxes m_ora;
    // Authorization server.
    QLineEdit *m_authTempTE = nullptr;
    QSpinBox *m_bufferSE = nullptr;
    QSpinBox *m_authLogLevelSE = nullptr;
    QSpinBox *m_inactiveSE = nullptr;
    QSpinBox *m_threadsSE = nullptr;
    QSpinBox *m_listenerPortSE = nullptr;
    QSpinBox *m_authLogCountSE = nullptr;
    QSpinBox *m_authLogSizeSE = nullptr;
    QLineEdit *m_cardMaskTE = nullptr;
    TChoice m_cardGroup, m_holderGroup, m_cardRange;
    QListWidget *m_accountsCLB = nullptr;
    // Monitor.
    QSpinBox *m_monLogLevelSE = nullptr;
    QSpinBox *m_monLogCountSE = nullptr;
    QSpinBox *m_monLogSizeSE = nullptr;
    QLineEdit *m_monTempTE = nullptr;
    QComboBox *m_monConnectTypeCB = nullptr;
    QLineEdit *m_monAddressTE = nullptr;
    QSpinBox *m_monPortSE = nullptr;
    TChoice m_client, m_transferReason;
    // SMTP.
    QLineEdit *m_smtpServerTE = nullptr;
    QSpinBox *m_smtpPortSE = nullptr;
    QCheckBox *m_smtpAuthCB = nullptr;
    QLabel *m_smtpLoginLBL = nullptr;
    QLineEdit *m_smtpLoginTE = nullptr;
    QLabel *m_smtpPasswordLBL = nullptr;
    QLineEdit *m_smtpPasswordTE = nullptr;
    QLineEdit *m_smtpSenderTE = nullptr;
    QLineEdit *m_smtpAttachmentsTE = nullptr;
    // SMS.
    QLineEdit *m_smsServerTE = nullptr;
    QLineEdit *m_smsLoginTE = nullptr;
    QLineEdit *m_smsPasswordTE = nullptr;
    QLineEdit *m_smsSenderTE = nullptr;
    QLineEdit *m_smsRegistrationTE = nullptr;
    QLineEdit *m_smsPasswordTextTE = nullptr;
    QLineEdit *m_smsChangePasswordTE = nullptr;
    // Devices.
    QListWidget *m_devicesCLB = nullptr;
    QPushButton *m_setupBTN = nullptr;
};
