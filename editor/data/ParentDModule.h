#pragma once
// The editor's one gateway to the application server: the connection, the
// dictionaries shared by many windows, the stored parameters of the run, and
// one thin operation per remote method of the server.

#include "ClientDataSet.h"
#include "RemoteConnection.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QFileDialog;
class QListWidget;

// Texts with the id each stands for (FillStrings).
using TStringItems = QList<QPair<QString, qint32>>;

class TParentDM : public QObject
{
    Q_OBJECT

public:
    static constexpr int kAppServerVersion = 504004;
    static constexpr int kSchemaMajor = 5;
    static constexpr int kSchemaMinor = 4;

    explicit TParentDM(QObject *parent = nullptr);
    // Saves the stored parameters and lets the connection go.
    ~TParentDM() override;

    // The data module of the run (nullptr when none exists).
    static TParentDM *Instance();

    // ---- connection and version
    // Kind 0: socket to address:port; kind 1: the computer named by address
    // (default port); any other kind keeps the connection kind already chosen.
    // Opens it and calls CS_Open_Database. False with LastError on any error.
    bool ConnectToAppServer(int kind, const QString &address, int port, const QString &classId);
    bool DisconnectFromAppServer();
    // Whether the connection is open.
    bool Connected() const;
    // What the operator is told once the server connection is gone.
    static QString ConnectionLostText();
    // Shows the error of a call to the server. A lost connection is told in
    // the system's own words, and only one such box shows at a time.
    static void ShowError(const QString &text);
    static void ShowConnectionLost();
    // The remote server of every client dataset of the editor (ConnectionBroker).
    TRemoteConnection &Broker() { return m_broker; }
    QString LastError() const { return m_lastError; }
    int ConnectionKind() const { return m_kind; }
    QString Address() const { return m_address; }
    int Port() const { return m_port; }
    QString ClassId() const { return m_classId; }

    bool CheckAppServerVersion();
    bool CheckDatabaseVersion();
    // The database kind (0 Firebird, 1 Oracle) and its name.
    int GetDatabaseType(QString &name);
    static QString GetVersionText(); // "5.04.04.002"
    QString GetConnectionKindText() const;
    QString GetConnectionAddressText() const;

    // ---- rights
    // Through the rights source when one is set (the users server's list after
    // a global log-on), else CS_Get_Security_Right on every call.
    bool CheckRight(qint32 userId, const QString &key);
    void SetRightsSource(std::function<bool(qint32 userId, const QString &key)> source) { m_rightsSource = std::move(source); }

    // ---- shared datasets (open from OpenDictionaries until the module is freed)
    TClientDataSet CardsRangesCDS;
    TClientDataSet DivisionsCDS;
    TClientDataSet AddressTypesCDS;
    TClientDataSet CountriesCDS;
    TClientDataSet ContactTypesCDS;
    TClientDataSet CardsGroupsCDS;   // GroupType 1
    TClientDataSet PeoplesGroupsCDS; // GroupType 2
    TClientDataSet AccountLevelsCDS;
    TClientDataSet AccountTypesCDS;
    TClientDataSet StoredParamsCDS;
    TClientDataSet RelativeTypesCDS;
    TClientDataSet ContractTypesCDS;
    TClientDataSet DocumentTypesCDS;
    TClientDataSet ContractBodyCDS;
    TClientDataSet PeopleEdit_CardsGroupsCDS;
    TClientDataSet PeopleEdit_PeoplesGroupsCDS;
    TClientDataSet PeopleEdit_AddressTypesCDS;
    TClientDataSet PeopleEdit_ContactTypesCDS;
    TClientDataSet PeopleEdit_ContractTypesCDS;
    TClientDataSet PeopleEdit_DocumentTypesCDS;
    TClientDataSet PeopleEdit_RelativeTypesCDS;
    TClientDataSet PeopleEdit_AccountTypesCDS;
    TClientDataSet UnpayTypesCDS;
    TClientDataSet PropertiesCDS;     // filtered "DELETED = 0"
    TClientDataSet PropertyValuesCDS; // nested PROPERTYVALUESLISTQ of PropertiesCDS, filtered "DELETED = 0"

    // In-memory lists (ID, Name), read-only.
    TClientDataSet SexCDS;
    TClientDataSet CardStatusCDS;
    TClientDataSet FieldTypeCDS;

    // ---- dictionaries and helpers
    void OpenDictionaries();
    // Refreshes an open dataset or opens it; after PropertiesCDS, OnPropertiesRefreshed runs.
    void RefreshDictionary(TClientDataSet &dataSet);
    std::function<void()> OnPropertiesRefreshed;
    // Runs when a lost connection is reported, before its message shows.
    std::function<void()> OnConnectionLost;
    void FillStrings(TStringItems &list, TClientDataSet &dataSet, const QString &idField, const QString &textField,
                     bool closeAfter);
    // Check-list items: text from textField, the id in Qt::UserRole.
    void FillCheckList(QListWidget &items, TClientDataSet &dataSet, const QString &idField, const QString &textField,
                       bool closeAfter);
    bool GetContractBody(qint32 contractTypeId, QByteArray &stream, bool showMessage);
    void PrepareFileDialogs(const QString &extension);
    QFileDialog *OpenDlg();
    QFileDialog *SaveDlg();

    // ---- stored parameters (section and name compared in upper case)
    void OpenStoredParams();
    void SaveStoredParams();
    bool GetParamBool(const QString &section, const QString &name, bool perUser, bool defaultValue);
    qint32 GetParamInt(const QString &section, const QString &name, bool perUser, qint32 defaultValue);
    void SetParamBool(const QString &section, const QString &name, bool perUser, bool value);
    void SetParamInt(const QString &section, const QString &name, bool perUser, qint32 value);

    // DivisionID of the run state stays only when a live department has it; else -1.
    void ValidateDivision();
    // The central site: the installation's department (DivisionID) is the main
    // one. Dictionaries may be changed only there.
    bool IsCentralSite();

    // ---- remote methods, arguments in the server's order ("out" ones by reference)
    void CS_Open_Database();
    qint32 CS_Get_AppServer_Version();
    bool CS_Check_Version(qint32 major, qint32 minor);
    qint32 CS_Check_Database_Type(QString &name);
    bool CS_Get_Security_Right(qint32 userId, const QString &rightKey);
    qint32 CS_Check_Monitor_Client_ID();
    QDateTime CS_Get_System_Date();
    qint64 CS_Get_Next_ID(qint32 objectType);
    bool CS_Get_Data_By_Query(const QString &query, QVariant &data);
    bool CS_Check_For_Delete(qint32 objectType, qint64 key, QVariant &information);
    void CS_Get_Field_List(const QString &tableName, QVariant &fieldList);
    void CS_Set_Search_Filter(bool forOwners, bool forCards, const QVariant &filter);
    // Changes with every filter sent: a list re-reading its rows sends its own
    // filter again when another list has sent one since.
    quint64 SearchFilterGeneration() const { return m_searchFilterGeneration; }
    qint32 CS_Get_People_Search_Records_Count();
    qint32 CS_Get_Card_Search_Records_Count();
    bool CS_Get_People_Info(const QString &login, QVariant &data);
    bool CS_Change_People_Params(bool readMode, const QVariant &ownerKeys, QVariant &params, QVariant &secondParams);
    QVariant CS_Get_Properties_For_Peoples(const QVariant &ownerKeys);
    bool CS_Set_Properties_For_Peoples(const QVariant &ownerKeys, const QVariant &propertyValues);
    QVariant CS_Get_Properties_For_Cards(const QVariant &cardNumbers);
    bool CS_Set_Properties_For_Cards(const QVariant &cardNumbers, const QVariant &propertyValues);
    bool CS_Change_Card_Params(qint64 cardNumber, qint32 status, const QDate &issueDate, const QDate &expiryDate,
                               qint32 groupId, const QString &lockReason);
    // Many cards in one call, all or none: false with refused = [position from 0,
    // card, server's text] when the server refused one of them.
    bool CS_Change_Card_Params(const QList<qint64> &cardNumbers, qint32 status, const QDate &issueDate,
                               const QDate &expiryDate, qint32 groupId, const QString &lockReason, QVariant &refused);
    bool CS_IsExists_Card(qint64 cardNumber, qint64 &ownerKey);
    qint32 CS_Get_Range_For_Card_Number(qint64 cardNumber);
    qint64 CS_Get_Current_Card_Number_For_Range(qint32 rangeId);
    bool CS_Check_Card_Numbers_For_Exists(qint64 firstNumber, qint32 quantity, qint32 &existing);
    bool CS_Get_Free_Cards_In_Range(qint32 rangeId, qint64 &firstFree, qint64 &lastFree, qint32 &count);
    qint32 CS_Create_Card(qint64 cardNumber, qint32 status, const QDate &expiryDate, qint32 ownerMode, qint32 department,
                          qint32 cardGroupId, qint64 &ownerKey, const QString &firstName, const QString &surname,
                          const QString &patronymic, qint32 ownerGroupId, const QVariant &accountTypeIds,
                          QString &errorText, qint32 ownerOptions);
    qint32 CS_Assign_Card_To_Client(qint64 cardNumber, qint32 department, qint64 ownerKey, QString &holderLogin,
                                    QString &errorText);
    bool CS_Check_Contact(qint64 contactKey, qint32 minusOne, qint32 contactKind, const QString &digits);
    bool CS_Get_Account_Used(qint32 accountTypeId);
    bool CS_Get_People_Account_Info(qint64 accountKey, QString &code, qint32 &accountTypeId, QString &typeName,
                                    double &balance, qint32 &accountClass);
    bool CS_Add_Manual_Transaction(qint64 accountKey, qint32 userId, qint32 reasonId, const QString &comment,
                                   const QVariant &details, double amount, QString &errorText);
    // The 23 out values of the level-up information, in the server's order; the
    // two account keys (positions 5 and 13) come back as 64-bit integers.
    bool CS_Get_Account_Level_Up_Info(qint64 accountKey, QVariantList &out);
    qint32 CS_Account_Level_Up(qint64 accountKey, qint32 userId, qint32 reasonId, const QString &comment,
                               QString &errorText);
    // The logged-on user's own password, old digest for new (a forced change at log-on).
    bool CS_Change_Password(qint32 userId, const QString &oldDigest, const QString &newDigest);

private:
    quint64 m_searchFilterGeneration = 0;
    void SetUpDataSets();
    void CreateMemoryLists();
    QVariant Call(const QString &method, QVariantList &args);
    // The stored-parameter row of section and name (per user: of the current user); false when none.
    bool LocateParam(const QString &section, const QString &name, bool perUser);
    void SetParamValue(const QString &section, const QString &name, bool perUser, const QString &field,
                       const QVariant &value);
    void ApplyDialogSettings(QFileDialog &dialog) const;

    TRemoteConnection m_broker;
    // The connection the broker uses (kind 1 until a connect chooses) and the
    // settings each kind of connection was last given.
    int m_brokerKind = TRemoteConnection::ckComputer;
    QString m_socketAddress;
    int m_socketPort = kDefaultAppServerPort;
    QString m_computerName;
    int m_kind = 0;
    QString m_address;
    int m_port = 0;
    QString m_classId;
    QString m_lastError;
    std::function<bool(qint32, const QString &)> m_rightsSource;
    std::unique_ptr<QFileDialog> m_openDlg, m_saveDlg;
    QString m_dialogExtension = QStringLiteral("xml");
    QString m_dialogFilter; // "Name|pattern|Name|pattern"
    QString m_dialogFolder;
};
