/*
 * Central data module of the editor: it binds the shared dictionary datasets to the connection
 * broker, opens the server connection, keeps the operator's stored parameters, prepares the shared
 * file dialogs and wraps the remote methods of the application server. Every remote wrapper packs
 * its arguments into a QVariantList and passes it through Call to the broker. It then reads output
 * values back from the same list slots once the call returns. Keys cross the wire through
 * KeyArgument, KeyArray and KeyFromReply, so both 64-bit integers and decimal text are accepted.
 * Instance() reaches the module, and the static error helpers use it to tell a lost connection
 * from an ordinary error.
 */
#include "ParentDModule.h"

#include "Localization.h"
#include "RunState.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QDate>
#include <QDateTime>
#include <QFileDialog>
#include <QListWidget>
#include <QUuid>

#include <limits>

namespace {
// The module built most recently; the destructor clears it only while it still points at the
// object being destroyed.
TParentDM *g_instance = nullptr;

// Version of this editor: major, minor, release, build.
constexpr int kVersionMajor = 5;
constexpr int kVersionMinor = 4;
constexpr int kVersionRelease = 4;
constexpr int kVersionBuild = 2;

// Applied as a client-side filter, so rows marked deleted stay hidden in the properties list and
// in their values.
const QString kDeletedFilter = QStringLiteral("DELETED = 0");
const QString kByName = QStringLiteral("ByName");
// The nested field of each property record that holds its values, bound to PropertyValuesCDS when
// the properties open.
const QString kPropertyValuesField = QStringLiteral("PROPERTYVALUESLISTQ");

// An invalid QVariant and a valid but null one both count as no value.
bool IsNullValue(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// A key the server returned, as an integer or as decimal text; empty is 0.
qint64 KeyFromReply(const QVariant &value)
{
    // Null input and blank text give 0 rather than an error, so an absent key reads as no key.
    if (IsNullValue(value))
        return 0;
    bool ok = false;
    qint64 key = 0;
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString text = value.toString().trimmed();
        if (text.isEmpty())
            return 0;
        key = text.toLongLong(&ok);
        break;
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        key = value.toLongLong(&ok);
        break;
    case QMetaType::ULongLong:
        // Values above the qint64 maximum fail the check and are reported instead of wrapping to a
        // negative key.
        ok = value.toULongLong() <= quint64(std::numeric_limits<qint64>::max());
        key = qint64(value.toULongLong());
        break;
    case QMetaType::Double: {
        const double d = value.toDouble();
        // Only whole numbers pass: 12.0 gives 12, 12.5 fails; the ±9.2e18 bounds keep the cast
        // inside the qint64 range, whose limit is about 9.22e18.
        ok = d == double(qint64(d)) && d >= -9.2e18 && d <= 9.2e18;
        key = qint64(d);
        break;
    }
    // Booleans, dates and every other type are refused as keys and reach the throw below.
    default:
        break;
    }
    // Only the first 40 characters of the bad value go into the message.
    if (!ok)
        throw ERemoteError(reServer, TranslateText("The application server returned \"%1\" where a key was expected")
                                         .arg(value.toString().left(40)));
    return key;
}

// A key for the server: 64-bit integers go as they are, decimal texts become integers.
QVariant KeyArgument(const QVariant &value)
{
    // Unlike KeyFromReply this never throws: whatever it cannot turn into an integer is sent as it
    // came.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QVariant(value.toLongLong());
    case QMetaType::QString: {
        bool ok = false;
        const qint64 key = value.toString().trimmed().toLongLong(&ok);
        // Example: " 42 " is sent as the integer 42, while "A7" is sent unchanged as text.
        return ok ? QVariant(key) : value;
    }
    default:
        return value;
    }
}

// An array of keys, each sent as a 64-bit integer.
QVariant KeyArray(const QVariant &keys)
{
    // A single value rather than a list is converted as one key, so callers may pass either.
    if (keys.typeId() != QMetaType::QVariantList)
        return KeyArgument(keys);
    QVariantList out;
    for (const QVariant &k : keys.toList())
        out << KeyArgument(k);
    return out;
}

QVariant DateArgument(const QDate &date)
{
    // An invalid (default-constructed) date is sent as null, so the server sees no date at all.
    return date.isValid() ? QVariant(date) : QVariant();
}

// "Name|pattern|Name|pattern" as the name filters of a Qt file dialog.
QStringList NameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    // Parts are taken in pairs and an odd trailing part is dropped. Example: "XML files|*.xml|All
    // files|*.*" gives "XML files (*.xml)" and "All files (*.*)"; a pattern "*.a;*.b" becomes "*.a
    // *.b".
    for (int i = 0; i + 1 < parts.size(); i += 2)
        out << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
    return out;
}

// Every record's id and text, the dataset opened when closed; closed
// afterwards when asked, after an error too.
void ForEachItem(TClientDataSet &dataSet, const QString &idField, const QString &textField, bool closeAfter,
                 const std::function<void(const TField &id, const TField &text)> &add)
{
    try {
        // closeAfter closes the dataset even when it was already open before this call.
        if (!dataSet.Active())
            dataSet.Open();
        const TField *id = dataSet.FieldByName(idField);
        const TField *text = dataSet.FieldByName(textField);
        // When the dataset stays open, its cursor is left past the last record.
        for (dataSet.First(); !dataSet.Eof(); dataSet.Next())
            add(*id, *text);
    } catch (...) {
        if (closeAfter)
            dataSet.Close();
        throw;
    }
    if (closeAfter)
        dataSet.Close();
}

} // namespace

TParentDM::TParentDM(QObject *parent) : QObject(parent)
{
    // Replaces any earlier instance, so Instance() returns the last module created.
    g_instance = this;
    m_dialogFilter = TranslateText("XML files|*.xml|All files|*.*");
    // Datasets are bound before the in-memory lists are built; neither step opens a server
    // dataset.
    SetUpDataSets();
    CreateMemoryLists();
}

TParentDM::~TParentDM()
{
    try {
        // Pending stored parameters are applied one last time, before the broker is closed below.
        SaveStoredParams();
    } catch (...) {
        // The server may be gone at shutdown; nothing more can be saved then.
    }
    if (g_instance == this)
        g_instance = nullptr;
    // Closed last, after the save that still needs the connection.
    m_broker.Close();
}

QString TParentDM::ConnectionLostText()
{
    return TranslateText("Связь с сервером потеряна!\r\n\r\nСледует перезагрузить редактор карточной системы.");
}

void TParentDM::ShowError(const QString &text)
{
    const TParentDM *dm = Instance();
    // With the connection lost, the given text is replaced by the single connection-lost message.
    if (dm && !dm->Connected()) {
        ShowConnectionLost();
        return;
    }
    ShowMessageBox(text, mbOK, miError);
}

void TParentDM::ShowConnectionLost()
{
    // Guards against re-entry: a call made while the first is still running the callback or
    // showing its box returns at once, so one box appears.
    static bool showing = false;
    if (showing)
        return;
    showing = true;
    // The callback runs before the box, so the application can react to the loss first.
    if (TParentDM *dm = Instance(); dm && dm->OnConnectionLost)
        dm->OnConnectionLost();
    ShowMessageBox(ConnectionLostText(), mbOK, miError);
    showing = false;
}

TParentDM *TParentDM::Instance()
{
    return g_instance;
}

// ---------------------------------------------------------------- set-up

void TParentDM::SetUpDataSets()
{
    // Each entry binds one dataset to the broker and a provider; ByName lists the index fields,
    // separated by semicolons.
    struct TShared
    {
        TClientDataSet *DataSet;
        const char *Provider;
        const char *ByName; // fields of the ByName index, or nullptr
    };
    // Card groups and owner groups share providers and are told apart by the GroupType parameter
    // set further down.
    const TShared shared[] = {
        {&CardsRangesCDS, "CardsRangesListDSP", "NAME"},
        {&DivisionsCDS, "DivisionsListDSP", "MAIN;NAME"},
        {&AddressTypesCDS, "AddressTypesListDSP", nullptr},
        {&CountriesCDS, "CountriesListDSP", nullptr},
        {&ContactTypesCDS, "ContactTypesListDSP", nullptr},
        {&CardsGroupsCDS, "GroupsListDSP", nullptr},
        {&PeoplesGroupsCDS, "GroupsListDSP", nullptr},
        {&AccountLevelsCDS, "AccountLevelsListDSP", nullptr},
        {&AccountTypesCDS, "AccountTypesListDSP", nullptr},
        {&StoredParamsCDS, "StoredParamsDSP", nullptr},
        {&RelativeTypesCDS, "RelativeTypesListDSP", "NAME"},
        {&ContractTypesCDS, "ContractTypesListDSP", "NAME"},
        {&DocumentTypesCDS, "DocumentTypesListDSP", "NAME"},
        {&ContractBodyCDS, "ContractBodyDSP", nullptr},
        {&PeopleEdit_CardsGroupsCDS, "PeopleEdit_GroupsListDSP", nullptr},
        {&PeopleEdit_PeoplesGroupsCDS, "PeopleEdit_GroupsListDSP", nullptr},
        {&PeopleEdit_AddressTypesCDS, "PeopleEdit_AddressTypesListDSP", nullptr},
        {&PeopleEdit_ContactTypesCDS, "PeopleEdit_ContactTypesListDSP", nullptr},
        {&PeopleEdit_ContractTypesCDS, "PeopleEdit_ContractTypesListDSP", "NAME"},
        {&PeopleEdit_DocumentTypesCDS, "PeopleEdit_DocumentTypesListDSP", "NAME"},
        {&PeopleEdit_RelativeTypesCDS, "PeopleEdit_RelativeTypesListDSP", "NAME"},
        {&PeopleEdit_AccountTypesCDS, "PeopleEdit_AccountTypesListDSP", nullptr},
        {&UnpayTypesCDS, "UnpayTypesListDSP", "NAME"},
        {&PropertiesCDS, "PropertiesListDSP", "NAME"},
    };
    for (const TShared &s : shared) {
        TClientDataSet &ds = *s.DataSet;
        ds.SetRemoteServer(&m_broker);
        ds.SetProviderName(QString::fromLatin1(s.Provider));
        if (s.ByName) {
            ds.AddIndex(kByName, QString::fromLatin1(s.ByName));
            // The index needs the fields, so it is chosen once they are there.
            ds.AfterOpen = [](TClientDataSet &d) { d.SetIndexName(kByName); };
        }
    }

    // Card groups and owner groups come from the same providers.
    auto groupType = [](int type) {
        // Each handler reloads the parameter list from the provider before setting GroupType, so
        // the value lands in a parameter that exists: 1 for card groups, 2 for owner groups.
        return [type](TClientDataSet &d) {
            d.FetchParams();
            d.ParamByName(QStringLiteral("GroupType")).Value = type;
        };
    };
    CardsGroupsCDS.BeforeOpen = groupType(1);
    PeoplesGroupsCDS.BeforeOpen = groupType(2);
    PeopleEdit_CardsGroupsCDS.BeforeOpen = groupType(1);
    PeopleEdit_PeoplesGroupsCDS.BeforeOpen = groupType(2);

    // This assignment replaces the handler set in the loop above, which is why it selects ByName
    // itself; the same holds for the UnpayTypes and Properties handlers below.
    CardsRangesCDS.AfterOpen = [](TClientDataSet &d) {
        d.SetIndexName(kByName);
        if (TField *f = d.FindField(QStringLiteral("CARDS_RANGE_ID")))
            f->SetRequired(true);
    };

    // The one input parameter, filled with the current user in OpenStoredParams before every open.
    StoredParamsCDS.Params() = {TParam{QStringLiteral("User_ID"), ftInteger, ptInput, {}}};
    // A rejected change is shown with the server's text and given up, so the rest can be saved.
    StoredParamsCDS.OnReconcileError = [](TClientDataSet &, const TReconcileError &error, QVariantMap &) {
        ShowMessageBox(error.Message, mbOK, miError);
        // raCancel drops the rejected change from the log, which lets OpenStoredParams apply the
        // remaining changes with a second try.
        return raCancel;
    };

    // Filled in by GetContractBody before every open.
    ContractBodyCDS.Params() = {TParam{QStringLiteral("Contract_Type_ID"), ftLargeint, ptInput, {}}};

    UnpayTypesCDS.AfterOpen = [](TClientDataSet &d) {
        d.SetIndexName(kByName);
        if (TField *f = d.FindField(QStringLiteral("EXTERNAL_ID")))
            f->SetDisplayLabel(TranslateText("Code"));
        if (TField *f = d.FindField(QStringLiteral("NAME")))
            f->SetDisplayLabel(TranslateText("Name"));
    };

    // Captures this because it also binds and opens the nested PropertyValuesCDS.
    PropertiesCDS.AfterOpen = [this](TClientDataSet &d) {
        d.SetIndexName(kByName);
        d.SetFilter(kDeletedFilter);
        d.SetFiltered(true);
        TField *values = d.FindField(kPropertyValuesField);
        // Without a nested-dataset field the values dataset is left unbound and closed.
        if (!values || values->DataType() != ftDataSet)
            return;
        // The values dataset takes its rows from the nested field of the current property record.
        PropertyValuesCDS.SetDataSetField(&PropertiesCDS, kPropertyValuesField);
        PropertyValuesCDS.Open();
        PropertyValuesCDS.SetFilter(kDeletedFilter);
        PropertyValuesCDS.SetFiltered(true);
    };
}

void TParentDM::CreateMemoryLists()
{
    // Every memory table built here gets these same two fields, ID and Name.
    const TFieldDefs defs = {TFieldDef{QStringLiteral("ID"), ftInteger, 0, false, false, false, {}, {}},
                             TFieldDef{QStringLiteral("Name"), ftString, 100, false, false, false, {}, {}}};
    auto fill = [&defs](TClientDataSet &ds, const QList<QPair<int, QString>> &rows) {
        ds.FieldDefs() = defs;
        ds.CreateDataSet();
        for (const auto &row : rows)
            ds.AppendRecord({row.first, row.second});
        // Merging makes the appended rows base data, so they never count as pending changes to
        // apply.
        ds.MergeChangeLog();
        ds.First();
        // Read-only once filled, so the lookup lists cannot be edited from the windows that show
        // them.
        ds.SetReadOnly(true);
    };
    fill(SexCDS, {{0, TranslateText("Male.")}, {1, TranslateText("Female.")}});
    // Rows keep the order listed here, so Locked comes before Canceled although its ID is higher.
    fill(CardStatusCDS, {{1, TranslateText("Active")},
                         {2, TranslateText("Inactive")},
                         {4, TranslateText("Locked")},
                         {3, TranslateText("Canceled")}});
    QList<QPair<int, QString>> types;
    for (int type : {ftUnknown, ftString, ftSmallint, ftInteger, ftLargeint, ftFloat, ftDateTime, ftBlob})
        types.append({type + 1, FieldTypeName(type)});
    fill(FieldTypeCDS, types);
}

// ---------------------------------------------------------------- connection and version

QString TParentDM::GetVersionText()
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(kVersionMajor)
        .arg(kVersionMinor, 2, 10, QLatin1Char('0'))
        .arg(kVersionRelease, 2, 10, QLatin1Char('0'))
        .arg(kVersionBuild, 3, 10, QLatin1Char('0'));
}

bool TParentDM::ConnectToAppServer(int kind, const QString &address, int port, const QString &classId)
{
    // Kept for the connection texts whatever kind is given, even one the broker does not use.
    m_kind = kind;
    m_address = address;
    m_port = port;
    m_classId = classId;
    try {
        // Only the socket and computer kinds change the broker settings, which are kept for later
        // connections.
        if (kind == TRemoteConnection::ckSocket) {
            m_socketAddress = address;
            m_socketPort = port;
            m_brokerKind = TRemoteConnection::ckSocket;
        } else if (kind == TRemoteConnection::ckComputer) {
            m_computerName = address;
            m_brokerKind = TRemoteConnection::ckComputer;
        }
        // Any other kind connects with whatever the broker had.
        if (m_brokerKind == TRemoteConnection::ckSocket)
            m_broker.Open(TRemoteConnection::ckSocket, m_socketAddress, m_socketPort);
        else
            m_broker.Open(TRemoteConnection::ckComputer, m_computerName);
        // The database is opened on the server as part of connecting; a failure there also makes
        // the method return false.
        CS_Open_Database();
        // On success the last error is cleared; on failure it holds the message, and the method
        // returns false instead of throwing.
        m_lastError.clear();
        return true;
    } catch (const ERemoteError &e) {
        m_lastError = e.Message();
    } catch (const std::exception &e) {
        m_lastError = QString::fromUtf8(e.what());
    } catch (...) {
        m_lastError = TranslateText("Unknown error");
    }
    return false;
}

bool TParentDM::DisconnectFromAppServer()
{
    try {
        // A failing close is reported through the last error text, as connection errors are.
        m_broker.Close();
        return true;
    } catch (const std::exception &e) {
        m_lastError = QString::fromUtf8(e.what());
    } catch (...) {
        m_lastError = TranslateText("Unknown error");
    }
    return false;
}

bool TParentDM::Connected() const
{
    return m_broker.Connected();
}

bool TParentDM::CheckAppServerVersion()
{
    // Only an exact match passes; a newer server fails as well.
    return CS_Get_AppServer_Version() == kAppServerVersion;
}

bool TParentDM::CheckDatabaseVersion()
{
    // Whether this schema version is acceptable is decided by the server.
    return CS_Check_Version(kSchemaMajor, kSchemaMinor);
}

int TParentDM::GetDatabaseType(QString &name)
{
    return CS_Check_Database_Type(name);
}

QString TParentDM::GetConnectionKindText() const
{
    // The texts follow the last kind passed to ConnectToAppServer, not the broker kind actually
    // opened.
    switch (m_kind) {
    case TRemoteConnection::ckSocket:
        return TranslateText("TCP/IP connection");
    case TRemoteConnection::ckComputer:
        return TranslateText("DCOM connection");
    default:
        return TranslateText("Unknown");
    }
}

QString TParentDM::GetConnectionAddressText() const
{
    switch (m_kind) {
    case TRemoteConnection::ckSocket:
        // Example: address "srv" and port 211 read "srv:211".
        return m_address + QLatin1Char(':') + QString::number(m_port);
    case TRemoteConnection::ckComputer:
        return m_address;
    default:
        return QString();
    }
}

bool TParentDM::CheckRight(qint32 userId, const QString &key)
{
    // A rights callback, when one is set, answers in place of the server.
    if (m_rightsSource)
        return m_rightsSource(userId, key);
    return CS_Get_Security_Right(userId, key);
}

// ---------------------------------------------------------------- dictionaries and helpers

void TParentDM::OpenDictionaries()
{
    // Each dictionary is refreshed when open and opened otherwise; PropertiesCDS is among them, so
    // its refresh callback fires.
    for (TClientDataSet *ds : {&AddressTypesCDS, &CountriesCDS, &ContactTypesCDS, &AccountTypesCDS, &AccountLevelsCDS,
                               &CardsGroupsCDS, &PeoplesGroupsCDS, &RelativeTypesCDS, &DivisionsCDS, &DocumentTypesCDS,
                               &ContractTypesCDS, &UnpayTypesCDS, &PropertiesCDS})
        RefreshDictionary(*ds);
}

void TParentDM::RefreshDictionary(TClientDataSet &dataSet)
{
    if (dataSet.Active())
        dataSet.Refresh();
    else
        dataSet.Open();
    // Only the properties dictionary notifies, and only when a callback is set.
    if (&dataSet == &PropertiesCDS && OnPropertiesRefreshed)
        OnPropertiesRefreshed();
}

void TParentDM::FillStrings(TStringItems &list, TClientDataSet &dataSet, const QString &idField,
                            const QString &textField, bool closeAfter)
{
    // The list is emptied even when reading the dataset then fails.
    list.clear();
    ForEachItem(dataSet, idField, textField, closeAfter,
                [&list](const TField &id, const TField &text) { list.append({text.AsString(), id.AsInteger()}); });
}

void TParentDM::FillCheckList(QListWidget &items, TClientDataSet &dataSet, const QString &idField,
                              const QString &textField, bool closeAfter)
{
    items.clear();
    ForEachItem(dataSet, idField, textField, closeAfter, [&items](const TField &id, const TField &text) {
        auto *item = new QListWidgetItem(text.AsString(), &items);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // The id is stored as a 64-bit value under Qt::UserRole; every item starts unchecked.
        item->setData(Qt::UserRole, id.AsLargeInt());
    });
}

bool TParentDM::GetContractBody(qint32 contractTypeId, QByteArray &stream, bool showMessage)
{
    bool found = false;
    try {
        // Closed first, so the new parameter value is used by a fresh open.
        ContractBodyCDS.Close();
        ContractBodyCDS.FetchParams();
        ContractBodyCDS.ParamByName(QStringLiteral("Contract_Type_ID")).Value = qint64(contractTypeId);
        ContractBodyCDS.Open();
        const QVariant body = ContractBodyCDS.FieldValue(QStringLiteral("DOC_BODY"));
        // An empty template returns false and leaves stream as it was.
        if (IsNullValue(body)) {
            if (showMessage)
                ShowMessageBox(TranslateText("Document template is empty!"), mbOK, miError);
        } else {
            stream = ContractBodyCDS.FieldByName(QStringLiteral("DOC_BODY"))->AsBytes();
            found = true;
        }
    } catch (...) {
        // Closed on every path, so no template body stays loaded after the call.
        ContractBodyCDS.Close();
        throw;
    }
    ContractBodyCDS.Close();
    return found;
}

void TParentDM::PrepareFileDialogs(const QString &extension)
{
    m_dialogFolder = InstallRoot();
    m_dialogExtension = extension;
    const QString ext = extension.toLower();
    // An extension not listed here keeps the filter set before.
    if (ext == QLatin1String("dll"))
        m_dialogFilter = TranslateText("Dll files|*.dll|All files|*.*");
    else if (ext == QLatin1String("xml"))
        m_dialogFilter = TranslateText("XML files|*.xml|All files|*.*");
    else if (ext == QLatin1String("csa"))
        m_dialogFilter = TranslateText("Event files|*.csa|All files|*.*");
    else if (ext == QLatin1String("cst"))
        m_dialogFilter = TranslateText("Table files|*.cst|All files|*.*");
    // Dialogs already created are updated now; one not yet created gets the settings when OpenDlg
    // or SaveDlg builds it.
    for (const auto *dialog : {&m_openDlg, &m_saveDlg})
        if (*dialog)
            ApplyDialogSettings(**dialog);
}

void TParentDM::ApplyDialogSettings(QFileDialog &dialog) const
{
    // An empty folder leaves the dialog's directory unchanged.
    if (!m_dialogFolder.isEmpty())
        dialog.setDirectory(m_dialogFolder);
    dialog.setDefaultSuffix(m_dialogExtension);
    dialog.setNameFilters(NameFilters(m_dialogFilter));
}

QFileDialog *TParentDM::OpenDlg()
{
    // Created on first use and then reused, so the chosen folder and filters carry over between
    // calls.
    if (!m_openDlg) {
        m_openDlg = std::make_unique<QFileDialog>();
        m_openDlg->setAcceptMode(QFileDialog::AcceptOpen);
        m_openDlg->setFileMode(QFileDialog::ExistingFile);
        ApplyDialogSettings(*m_openDlg);
    }
    return m_openDlg.get();
}

QFileDialog *TParentDM::SaveDlg()
{
    if (!m_saveDlg) {
        m_saveDlg = std::make_unique<QFileDialog>();
        m_saveDlg->setAcceptMode(QFileDialog::AcceptSave);
        m_saveDlg->setFileMode(QFileDialog::AnyFile);
        ApplyDialogSettings(*m_saveDlg);
    }
    return m_saveDlg.get();
}

// ---------------------------------------------------------------- stored parameters

void TParentDM::OpenStoredParams()
{
    if (StoredParamsCDS.Active()) {
        SaveStoredParams();
        // A rejected row rolls back the whole apply; it has been given up, so
        // the other changes go with one more try instead of being dropped here.
        if (StoredParamsCDS.Active() && StoredParamsCDS.ChangeCount() > 0)
            SaveStoredParams();
        StoredParamsCDS.Close();
    }
    // Parameters are reloaded before User_ID is set, then the table is opened for the current
    // user.
    StoredParamsCDS.FetchParams();
    StoredParamsCDS.ParamByName(QStringLiteral("User_ID")).Value = RunState().CurrentUserID;
    StoredParamsCDS.Open();
}

void TParentDM::SaveStoredParams()
{
    // Nothing to save while closed; LocateParam opens the table again on its next use.
    if (!StoredParamsCDS.Active())
        return;
    // A failed change stays open for another try.
    if (StoredParamsCDS.ApplyUpdates(0) == 0)
        StoredParamsCDS.Close();
}

bool TParentDM::LocateParam(const QString &section, const QString &name, bool perUser)
{
    // A table closed by SaveStoredParams is read again.
    if (!StoredParamsCDS.Active())
        OpenStoredParams();
    // Per-user lookups add USER_ID; the other form matches the first row with that section and
    // name, whatever its user.
    if (perUser)
        return StoredParamsCDS.Locate(QStringLiteral("SECTION_NAME;PARAM_NAME;USER_ID"),
                                      QVariantList{section, name, RunState().CurrentUserID}, loCaseInsensitive);
    // Case-insensitive, matching the upper-case names SetParamValue stores.
    return StoredParamsCDS.Locate(QStringLiteral("SECTION_NAME;PARAM_NAME"), QVariantList{section, name},
                                  loCaseInsensitive);
}

bool TParentDM::GetParamBool(const QString &section, const QString &name, bool perUser, bool defaultValue)
{
    if (!LocateParam(section, name, perUser))
        return defaultValue;
    const QVariant v = StoredParamsCDS.FieldValue(QStringLiteral("BOOLEAN_VALUE"));
    // Only the value 1 is true; a null or any other value is false, and the default is used only
    // when no row exists.
    return !IsNullValue(v) && v.toInt() == 1;
}

qint32 TParentDM::GetParamInt(const QString &section, const QString &name, bool perUser, qint32 defaultValue)
{
    if (!LocateParam(section, name, perUser))
        return defaultValue;
    const QVariant v = StoredParamsCDS.FieldValue(QStringLiteral("INTEGER_VALUE"));
    // Unlike GetParamBool, a null value here also falls back to the default.
    return IsNullValue(v) ? defaultValue : v.toInt();
}

void TParentDM::SetParamValue(const QString &section, const QString &name, bool perUser, const QString &field,
                              const QVariant &value)
{
    // Locating also moves the cursor to the row that is edited below.
    const bool found = LocateParam(section, name, perUser);
    try {
        if (found) {
            StoredParamsCDS.Edit();
        } else {
            // A new row gets upper-case section and name and, for per-user settings, the current
            // user.
            StoredParamsCDS.Append();
            StoredParamsCDS.FieldByName(QStringLiteral("SECTION_NAME"))->SetValue(section.toUpper());
            StoredParamsCDS.FieldByName(QStringLiteral("PARAM_NAME"))->SetValue(name.toUpper());
            if (perUser)
                StoredParamsCDS.FieldByName(QStringLiteral("USER_ID"))->SetValue(RunState().CurrentUserID);
        }
        StoredParamsCDS.FieldByName(field)->SetValue(value);
        StoredParamsCDS.Post();
    } catch (...) {
        // A failed edit is cancelled so the dataset is not left in edit or insert state.
        StoredParamsCDS.Cancel();
        throw;
    }
    // Each change is sent at once rather than held for SaveStoredParams.
    StoredParamsCDS.ApplyUpdates(0);
}

void TParentDM::SetParamBool(const QString &section, const QString &name, bool perUser, bool value)
{
    SetParamValue(section, name, perUser, QStringLiteral("BOOLEAN_VALUE"), value ? 1 : 0);
}

void TParentDM::SetParamInt(const QString &section, const QString &name, bool perUser, qint32 value)
{
    SetParamValue(section, name, perUser, QStringLiteral("INTEGER_VALUE"), value);
}

void TParentDM::ValidateDivision()
{
    // A reference, so the reset below changes the shared run state.
    TRunState &run = RunState();
    if (!DivisionsCDS.Active())
        DivisionsCDS.Open();
    // A clone, so the departments' cursor that windows show stays where it is.
    TClientDataSet copy;
    copy.CloneCursor(&DivisionsCDS, true);
    TField *id = copy.FieldByName(QStringLiteral("DIVISION_ID"));
    TField *deleted = copy.FindField(QStringLiteral("DELETED"));
    for (copy.First(); !copy.Eof(); copy.Next()) {
        // Deleted departments never count as valid.
        if (deleted && deleted->AsInteger() != 0)
            continue;
        if (!id->IsNull() && id->AsLargeInt() == run.DivisionID)
            return;
    }
    // No live department matches, so -1 marks the installation as having none.
    run.DivisionID = -1;
}

bool TParentDM::IsCentralSite()
{
    const TRunState &run = RunState();
    // A non-positive id means no department, which is never central.
    if (run.DivisionID <= 0)
        return false;
    if (!DivisionsCDS.Active())
        DivisionsCDS.Open();
    TClientDataSet copy;
    copy.CloneCursor(&DivisionsCDS, true);
    TField *id = copy.FieldByName(QStringLiteral("DIVISION_ID"));
    TField *main = copy.FindField(QStringLiteral("MAIN"));
    TField *deleted = copy.FindField(QStringLiteral("DELETED"));
    for (copy.First(); !copy.Eof(); copy.Next()) {
        if (id->IsNull() || id->AsLargeInt() != run.DivisionID)
            continue;
        // The first row with the id decides; a deleted department is never central.
        if (deleted && !deleted->IsNull() && deleted->AsInteger() != 0)
            return false;
        // Central only when MAIN holds 1; a missing or null field means not central.
        return main && !main->IsNull() && main->AsInteger() == 1;
    }
    return false;
}

// ---------------------------------------------------------------- remote methods

QVariant TParentDM::Call(const QString &method, QVariantList &args)
{
    // args is passed by reference: the broker writes output values back into it, and the wrappers
    // below read them by slot.
    return m_broker.Call(method, args);
}

void TParentDM::CS_Open_Database()
{
    QVariantList args;
    Call(QStringLiteral("CS_Open_Database"), args);
}

qint32 TParentDM::CS_Get_AppServer_Version()
{
    QVariantList args;
    return Call(QStringLiteral("CS_Get_AppServer_Version"), args).toInt();
}

bool TParentDM::CS_Check_Version(qint32 major, qint32 minor)
{
    QVariantList args{major, minor};
    return Call(QStringLiteral("CS_Check_Version"), args).toBool();
}

qint32 TParentDM::CS_Check_Database_Type(QString &name)
{
    QVariantList args{name};
    const qint32 kind = Call(QStringLiteral("CS_Check_Database_Type"), args).toInt();
    // The name is sent in slot 0 and read back from it, so it is both input and output.
    name = args.value(0).toString();
    return kind;
}

bool TParentDM::CS_Get_Security_Right(qint32 userId, const QString &rightKey)
{
    QVariantList args{userId, rightKey};
    return Call(QStringLiteral("CS_Get_Security_Right"), args).toBool();
}

qint32 TParentDM::CS_Check_Monitor_Client_ID()
{
    QVariantList args;
    return Call(QStringLiteral("CS_Check_Monitor_Client_ID"), args).toInt();
}

QDateTime TParentDM::CS_Get_System_Date()
{
    QVariantList args;
    const QVariant v = Call(QStringLiteral("CS_Get_System_Date"), args);
    // A date-only reply becomes midnight of that day.
    if (v.typeId() == QMetaType::QDate)
        return v.toDate().startOfDay();
    return v.toDateTime();
}

qint64 TParentDM::CS_Get_Next_ID(qint32 objectType)
{
    QVariantList args{objectType};
    return KeyFromReply(Call(QStringLiteral("CS_Get_Next_ID"), args));
}

bool TParentDM::CS_Get_Data_By_Query(const QString &query, QVariant &data)
{
    // data is cleared first and set only when the server reports success.
    data = QVariant();
    QVariantList args{query, QVariant()};
    const bool ok = Call(QStringLiteral("CS_Get_Data_By_Query"), args).toBool();
    if (ok)
        data = args.value(1);
    return ok;
}

bool TParentDM::CS_Check_For_Delete(qint32 objectType, qint64 key, QVariant &information)
{
    QVariantList args{objectType, key, QVariant()};
    const bool result = Call(QStringLiteral("CS_Check_For_Delete"), args).toBool();
    // information is taken from slot 2 whether or not the deletion is allowed.
    information = args.value(2);
    return result;
}

void TParentDM::CS_Get_Field_List(const QString &tableName, QVariant &fieldList)
{
    QVariantList args{tableName, QVariant()};
    Call(QStringLiteral("CS_Get_Field_List"), args);
    fieldList = args.value(1);
}

void TParentDM::CS_Set_Search_Filter(bool forOwners, bool forCards, const QVariant &filter)
{
    QVariantList args{forOwners, forCards, filter};
    // A refused filter leaves the session's last one in place, but the caller
    // cannot be sure of that: the lists re-send theirs either way.
    ++m_searchFilterGeneration;
    // The generation is raised before the call, so a call that throws is counted too.
    Call(QStringLiteral("CS_Set_Search_Filter"), args);
}

qint32 TParentDM::CS_Get_People_Search_Records_Count()
{
    QVariantList args;
    return Call(QStringLiteral("CS_Get_People_Search_Records_Count"), args).toInt();
}

qint32 TParentDM::CS_Get_Card_Search_Records_Count()
{
    QVariantList args;
    return Call(QStringLiteral("CS_Get_Card_Search_Records_Count"), args).toInt();
}

bool TParentDM::CS_Get_People_Info(const QString &login, QVariant &data)
{
    QVariantList args{login, QVariant()};
    const bool result = Call(QStringLiteral("CS_Get_People_Info"), args).toBool();
    data = args.value(1);
    return result;
}

bool TParentDM::CS_Change_People_Params(bool readMode, const QVariant &ownerKeys, QVariant &params,
                                        QVariant &secondParams)
{
    QVariantList args{readMode, KeyArray(ownerKeys), params, secondParams};
    const bool result = Call(QStringLiteral("CS_Change_People_Params"), args).toBool();
    params = args.value(2);
    secondParams = args.value(3);
    return result;
}

QVariant TParentDM::CS_Get_Properties_For_Peoples(const QVariant &ownerKeys)
{
    QVariantList args{KeyArray(ownerKeys)};
    return Call(QStringLiteral("CS_Get_Properties_For_Peoples"), args);
}

bool TParentDM::CS_Set_Properties_For_Peoples(const QVariant &ownerKeys, const QVariant &propertyValues)
{
    QVariantList args{KeyArray(ownerKeys), propertyValues};
    return Call(QStringLiteral("CS_Set_Properties_For_Peoples"), args).toBool();
}

QVariant TParentDM::CS_Get_Properties_For_Cards(const QVariant &cardNumbers)
{
    QVariantList args{KeyArray(cardNumbers)};
    return Call(QStringLiteral("CS_Get_Properties_For_Cards"), args);
}

bool TParentDM::CS_Set_Properties_For_Cards(const QVariant &cardNumbers, const QVariant &propertyValues)
{
    QVariantList args{KeyArray(cardNumbers), propertyValues};
    return Call(QStringLiteral("CS_Set_Properties_For_Cards"), args).toBool();
}

bool TParentDM::CS_Change_Card_Params(qint64 cardNumber, qint32 status, const QDate &issueDate, const QDate &expiryDate,
                                      qint32 groupId, const QString &lockReason)
{
    QVariantList args{cardNumber, status, DateArgument(issueDate), DateArgument(expiryDate), groupId, lockReason};
    return Call(QStringLiteral("CS_Change_Card_Params"), args).toBool();
}

bool TParentDM::CS_Change_Card_Params(const QList<qint64> &cardNumbers, qint32 status, const QDate &issueDate,
                                      const QDate &expiryDate, qint32 groupId, const QString &lockReason,
                                      QVariant &refused)
{
    QVariantList cards;
    cards.reserve(cardNumbers.size());
    for (qint64 card : cardNumbers)
        cards << card;
    QVariantList args{QVariant(cards), status, DateArgument(issueDate), DateArgument(expiryDate), groupId, lockReason};
    const bool done = Call(QStringLiteral("CS_Change_Card_Params"), args).toBool();
    // Only on failure is slot 0 read back, as the cards the server refused.
    refused = done ? QVariant() : args.value(0);
    return done;
}

bool TParentDM::CS_IsExists_Card(qint64 cardNumber, qint64 &ownerKey)
{
    // The owner key is sent as decimal text and changed only when the card exists.
    QVariantList args{cardNumber, QString::number(ownerKey)};
    const bool exists = Call(QStringLiteral("CS_IsExists_Card"), args).toBool();
    if (exists)
        ownerKey = KeyFromReply(args.value(1));
    return exists;
}

qint32 TParentDM::CS_Get_Range_For_Card_Number(qint64 cardNumber)
{
    QVariantList args{cardNumber};
    return Call(QStringLiteral("CS_Get_Range_For_Card_Number"), args).toInt();
}

qint64 TParentDM::CS_Get_Current_Card_Number_For_Range(qint32 rangeId)
{
    QVariantList args{rangeId};
    return KeyFromReply(Call(QStringLiteral("CS_Get_Current_Card_Number_For_Range"), args));
}

bool TParentDM::CS_Check_Card_Numbers_For_Exists(qint64 firstNumber, qint32 quantity, qint32 &existing)
{
    QVariantList args{firstNumber, quantity, existing};
    const bool some = Call(QStringLiteral("CS_Check_Card_Numbers_For_Exists"), args).toBool();
    existing = args.value(2).toInt();
    return some;
}

bool TParentDM::CS_Get_Free_Cards_In_Range(qint32 rangeId, qint64 &firstFree, qint64 &lastFree, qint32 &count)
{
    QVariantList args{rangeId, QVariant(), QVariant(), count};
    const bool found = Call(QStringLiteral("CS_Get_Free_Cards_In_Range"), args).toBool();
    // count is read back in either case, the first and last free numbers only when some were
    // found.
    count = args.value(3).toInt();
    if (found) {
        firstFree = KeyFromReply(args.value(1));
        lastFree = KeyFromReply(args.value(2));
    }
    return found;
}

qint32 TParentDM::CS_Create_Card(qint64 cardNumber, qint32 status, const QDate &expiryDate, qint32 ownerMode,
                                 qint32 department, qint32 cardGroupId, qint64 &ownerKey, const QString &firstName,
                                 const QString &surname, const QString &patronymic, qint32 ownerGroupId,
                                 const QVariant &accountTypeIds, QString &errorText, qint32 ownerOptions)
{
    // Slot 6 carries the owner key as text and slot 12 the error text; both are read back after
    // the call.
    QVariantList args{cardNumber,   status,       DateArgument(expiryDate),  ownerMode,
                      department,   cardGroupId,  QString::number(ownerKey), firstName,
                      surname,      patronymic,   ownerGroupId,              accountTypeIds,
                      errorText,    ownerOptions};
    const qint32 code = Call(QStringLiteral("CS_Create_Card"), args).toInt();
    // ownerKey is replaced whatever code is returned; an empty slot reads as 0.
    ownerKey = KeyFromReply(args.value(6));
    errorText = args.value(12).toString();
    return code;
}

qint32 TParentDM::CS_Assign_Card_To_Client(qint64 cardNumber, qint32 department, qint64 ownerKey,
                                           QString &holderLogin, QString &errorText)
{
    QVariantList args{cardNumber, department, ownerKey, holderLogin, errorText};
    const qint32 code = Call(QStringLiteral("CS_Assign_Card_To_Client"), args).toInt();
    // The holder login and the error text are read back from slots 3 and 4 whatever the code.
    holderLogin = args.value(3).toString();
    errorText = args.value(4).toString();
    return code;
}

bool TParentDM::CS_Check_Contact(qint64 contactKey, qint32 minusOne, qint32 contactKind, const QString &digits)
{
    QVariantList args{contactKey, minusOne, contactKind, digits};
    return Call(QStringLiteral("CS_Check_Contact"), args).toBool();
}

bool TParentDM::CS_Get_Account_Used(qint32 accountTypeId)
{
    QVariantList args{accountTypeId};
    return Call(QStringLiteral("CS_Get_Account_Used"), args).toBool();
}

bool TParentDM::CS_Get_People_Account_Info(qint64 accountKey, QString &code, qint32 &accountTypeId, QString &typeName,
                                           double &balance, qint32 &accountClass)
{
    QVariantList args{accountKey, code, accountTypeId, typeName, balance, accountClass};
    const bool found = Call(QStringLiteral("CS_Get_People_Account_Info"), args).toBool();
    code = args.value(1).toString();
    accountTypeId = args.value(2).toInt();
    typeName = args.value(3).toString();
    balance = args.value(4).toDouble();
    accountClass = args.value(5).toInt();
    return found;
}

bool TParentDM::CS_Add_Manual_Transaction(qint64 accountKey, qint32 userId, qint32 reasonId, const QString &comment,
                                          const QVariant &details, double amount, QString &errorText)
{
    // The length of an attached source line travels as a 64-bit integer.
    QVariantList items = details.typeId() == QMetaType::QVariantList ? details.toList() : QVariantList{false};
    // Slot 1 is converted only when present and not null.
    if (items.size() > 1 && !IsNullValue(items[1]))
        items[1] = KeyArgument(items[1]);
    // [3] names this posting: sent again after a lost reply, the server
    // answers with the first result instead of posting twice.
    while (items.size() < 4)
        items << QVariant();
    if (items[3].toString().isEmpty())
        items[3] = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A copy of the arguments is kept because Call overwrites args; the retry sends the same
    // values, posting name included.
    const QVariantList sent{accountKey, userId, reasonId, comment, items, amount, errorText};
    QVariantList args = sent;
    bool ok = false;
    try {
        ok = Call(QStringLiteral("CS_Add_Manual_Transaction"), args).toBool();
    } catch (const ERemoteError &e) {
        // Only a connection error followed by a successful reconnect is retried, and only once;
        // any other error propagates.
        if (e.Code() != reConnection || !m_broker.Reconnect())
            throw;
        args = sent;
        ok = Call(QStringLiteral("CS_Add_Manual_Transaction"), args).toBool();
    }
    // The error text comes from slot 6 of whichever call answered.
    errorText = args.value(6).toString();
    return ok;
}

bool TParentDM::CS_Get_Account_Level_Up_Info(qint64 accountKey, QVariantList &out)
{
    constexpr int kOutCount = 23;
    QVariantList args{accountKey};
    // One input slot and 23 output slots, all of the outputs sent as null.
    for (int i = 0; i < kOutCount; ++i)
        args << QVariant();
    const bool ok = Call(QStringLiteral("CS_Get_Account_Level_Up_Info"), args).toBool();
    // The slots after the key become out; missing ones are padded with null, so indexes 0 to 22
    // are always valid.
    out = args.mid(1, kOutCount);
    while (out.size() < kOutCount)
        out << QVariant();
    // Threshold and write-off account keys come as decimal text.
    for (int key : {5, 13})
        out[key] = KeyFromReply(out[key]);
    return ok;
}

qint32 TParentDM::CS_Account_Level_Up(qint64 accountKey, qint32 userId, qint32 reasonId, const QString &comment,
                                      QString &errorText)
{
    QVariantList args{accountKey, userId, reasonId, comment, errorText};
    const qint32 code = Call(QStringLiteral("CS_Account_Level_Up"), args).toInt();
    // The error text is read back from slot 4 whatever code is returned.
    errorText = args.value(4).toString();
    return code;
}

bool TParentDM::CS_Change_Password(qint32 userId, const QString &oldDigest, const QString &newDigest)
{
    QVariantList args{userId, oldDigest, newDigest};
    return Call(QStringLiteral("CS_Change_Password"), args).toBool();
}
