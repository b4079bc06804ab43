#pragma once
// "Access managment system": how clients reach the access-control
// application server, its databases, and the access-control server with its
// controller driver, authorization module and messages.

#include "AppServerUtils.h"
#include "BaseFrameUnit.h"
#include "DriversListUnit.h"

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

class TAccessSystem_FRM : public TBase_FRM
{
    Q_OBJECT
public:
    explicit TAccessSystem_FRM(QWidget *parent = nullptr);

    QString GetCaption() const override;
    bool LoadSettings(const QString &configFile) override;
    bool SaveSettings(const QString &configFile) override;

    // The "..." of a driver list: 0 controllers, 1 authorization modules.
    void ConfigureDriver(int list);

private:
    void ApplyDisplayRules();
    void FillDrivers(QComboBox *box, const TDriverList &list, const QString &configured);

    std::unique_ptr<TDriverList> m_controllers;
    std::unique_ptr<TDriverList> m_samModules;
    FrameTools::TClientConnection m_connection;
    QComboBox *m_databaseTypeCB = nullptr;
    QPushButton *m_registerBTN = nullptr;
    QPushButton *m_unregisterBTN = nullptr;
    QStackedWidget *m_databasePages = nullptr;
    FrameTools::TDatabaseBoxes m_ib;
    QComboBox *m_ibDialectCB = nullptr;
    FrameTools::TDatabaseBoxes m_ora;
    QSpinBox *m_logLevelSE = nullptr;
    QSpinBox *m_threadsSE = nullptr;
    QSpinBox *m_passTimeoutSE = nullptr;
    QComboBox *m_controllerCB = nullptr;
    QComboBox *m_samModuleCB = nullptr;
    QLineEdit *m_accessDeniedTE = nullptr;
    QLineEdit *m_unknownCardTE = nullptr;
    QLineEdit *m_waitTE = nullptr;
    QLineEdit *m_checkErrorTE = nullptr;
};
