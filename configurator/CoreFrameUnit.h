/*
 * Declares the settings frame for the reports-and-holders application server and the delayed
 * reports server, a TBase_FRM with caption, load and save overrides. Its widgets are created by
 * the page builders, parented to the frame and held as plain pointers, so they stay null until the
 * constructor has built both tabs. Load and save move values between these widgets and the shared
 * core settings.
 */
#pragma once
// "Reports and users management": the delayed reports server and the
// reports-and-holders application server.

#include "AppServerUtils.h"
#include "BaseFrameUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;

class TCore_FRM : public TBase_FRM
{
    Q_OBJECT
public:
    explicit TCore_FRM(QWidget *parent = nullptr);

    QString GetCaption() const override;
    bool LoadSettings(const QString &configFile) override;
    bool SaveSettings(const QString &configFile) override;

    // Where data-link files live; empty here (no OLE DB), so names are kept as typed.
    static QString DataLinkFolder();
    // Register and unregister as the server program and its unit are there.
    void RefreshButtons();

private:
    // Boxes of one database page. On a page built without database rows, Database, User and
    // Password stay null, and load and save use that null Database to skip those fields.
    struct TDbBoxes
    {
        QLineEdit *UsersGuid = nullptr;
        QLineEdit *ReportsGuid = nullptr;
        QLineEdit *Database = nullptr;
        QLineEdit *User = nullptr;
        QLineEdit *Password = nullptr;
    };
    // grid returns the page's layout, so the caller can add widgets next to or below the common
    // rows.
    QWidget *DatabasePage(const char *name, TDbBoxes &boxes, bool withDatabase, class QGridLayout *&grid);
    QWidget *BuildReportsPage();
    QWidget *BuildDelayedReportsPage();
    void ApplyDisplayRules();
    void ChooseConnectionKind();

    QTabWidget *m_pages = nullptr;
    // Connection of clients.
    FrameTools::TClientConnection m_connection;
    // Application server.
    QComboBox *m_databaseTypeCB = nullptr;
    QPushButton *m_registerBTN = nullptr;
    QPushButton *m_unregisterBTN = nullptr;
    QStackedWidget *m_databasePages = nullptr;
    // One set per stacked page, in combo order: InterBase, central BackOffice, local BackOffice,
    // MSSQL, Oracle.
    TDbBoxes m_ib, m_boc, m_bol, m_mssql, m_oracle;
    QComboBox *m_ibDialectCB = nullptr;
    QComboBox *m_ibWorkModeCB = nullptr;
    // Held apart from its edit box so both can be hidden together outside Back Office mode.
    QLabel *m_ibDataSourceLBL = nullptr;
    QLineEdit *m_ibDataSourceTE = nullptr;
    QComboBox *m_bocLoginTypeCB = nullptr;
    QComboBox *m_bolLoginTypeCB = nullptr;
    QComboBox *m_bolReportsTypeCB = nullptr;
    QLineEdit *m_bolDataSourceTE = nullptr;
    QRadioButton *m_connectionStringRB = nullptr;
    QRadioButton *m_dataLinkFileRB = nullptr;
    QLineEdit *m_connectionStringTE = nullptr;
    // Editable combo whose text is the data-link file name or path written into the MSSQL
    // connection string.
    QComboBox *m_dataLinkFileCB = nullptr;
    QPushButton *m_dataLinkFileBTN = nullptr;
    // Delayed reports.
    QLineEdit *m_storagePathTE = nullptr;
    QSpinBox *m_workIntervalSE = nullptr;
    QSpinBox *m_refreshIntervalSE = nullptr;
    QSpinBox *m_storagePeriodSE = nullptr;
    QLineEdit *m_smtpAddressTE = nullptr;
    QSpinBox *m_smtpPortSE = nullptr;
    QCheckBox *m_smtpAuthCB = nullptr;
    QLineEdit *m_loginTE = nullptr;
    QLineEdit *m_passwordTE = nullptr;
    QLineEdit *m_pop3AddressTE = nullptr;
    QSpinBox *m_pop3PortSE = nullptr;
    QCheckBox *m_deleteInboxCB = nullptr;
    QSpinBox *m_deleteIntervalSE = nullptr;
    QLineEdit *m_mailBoxTE = nullptr;
    QLineEdit *m_subjectTE = nullptr;
    QPlainTextEdit *m_bodyME = nullptr;
};
