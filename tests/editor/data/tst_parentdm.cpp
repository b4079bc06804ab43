// The editor's data module against cs_server on a copy of the template
// database: connection, versions, shared dictionaries, stored parameters,
// department check, helpers and a few remote methods.

#include "ClientDataSet.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QDir>
#include <QFileDialog>
#include <QListWidget>
#include <QTcpServer>
#include <QTest>

namespace {

// Drives the editor's data module TParentDM against a test application server from TServerFixture
// and checks each result twice: through the module, and by querying the server's database directly
// with Scalar and Exec. initTestCase starts the server with three users and seeds rows that the
// lists must hide or report. init resets the shared run state and drains recorded message boxes
// before each test, so a test counts only its own messages. Most tests build their own TParentDM,
// connect over the socket kind through Connect, log on if they need to, and then compare datasets,
// stored parameters or remote call results with SQL counts. Rows written to stored parameters stay
// in the database for the rest of the run, so each test uses its own section names.
constexpr qint32 kTester = 900; // every right but view-only
constexpr qint32 kViewer = 901; // right 0001 only
constexpr qint32 kChanger = 902; // changes its password
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");


// A loopback port nobody listens on.
int ClosedPort()
{
    // Listening on port 0 lets the system pick a free loopback port; closing the server right
    // after leaves that port with no listener, so a connect to it fails.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

// The rows of a dataset as (ID, Name) in view order.
QList<QPair<int, QString>> Rows(TClientDataSet &ds)
{
    // The loop starts at First and stops at Eof, so it leaves the dataset's cursor past the last
    // row; callers that need the cursor must position it again.
    QList<QPair<int, QString>> out;
    for (ds.First(); !ds.Eof(); ds.Next())
        out.append({ds.FieldByName(QStringLiteral("ID"))->AsInteger(), ds.FieldByName(QStringLiteral("Name"))->AsString()});
    return out;
}

// Runs f and returns the code of the ERemoteError it throws, or 0 when it returns normally; any
// other exception passes through to the caller.
int RemoteErrorCode(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ERemoteError &e) {
        return e.Code();
    }
    return 0;
}

} // namespace

class TstParentDM : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // The id that initTestCase inserts as a deleted department; validateDivision_data reads it for
    // its "deleted" row, which works because data functions are members and run after
    // initTestCase.
    qint64 m_deletedDivision = 50;
    // Filled in by initTestCase with the ids of the contract type without a body and the one whose
    // DOC_BODY holds m_template.
    qint64 m_emptyContract = 0, m_filledContract = 0;
    // The explicit length keeps the bytes after the embedded zero, which the plain char-pointer
    // constructor would cut off; this lets contractBody check that the body comes back byte for
    // byte.
    const QByteArray m_template = QByteArray("Contract of %OWNER%\0\x01\xff", 23);
    // A live property from the template database, read in initTestCase; the deleted value is
    // attached to it, and openDictionaries locates it to check the values of one property.
    qint64 m_property = 0;

    // A data module connected to the test server, logged on as the user when one is given.
    bool Connect(TParentDM &dm, qint32 userId = 0)
    {
        // Kind 0 is the socket connection (see connect_data), so the module reaches the fixture's
        // port on the loopback address; a failure is logged with the module's own error text.
        if (!dm.ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId)) {
            qWarning("%s", qPrintable(dm.LastError()));
            return false;
        }
        // With no user the module stays connected but not logged on, which is enough for the
        // shared dictionaries and the in-memory lists.
        if (!userId)
            return true;
        try {
            // kTester logs on as dm_tester and any other id as dm_viewer; changePassword therefore
            // does its own log-on for dm_changer.
            const TLogonInfo info = dm.Broker().LogOn(userId == kTester ? QStringLiteral("dm_tester") : QStringLiteral("dm_viewer"),
                                                      PasswordDigest(kPassword));
            // The user id returned by the server goes into the shared run state;
            // storedParamsOfTheDemo expects OpenStoredParams to take its User_ID parameter from
            // there.
            RunState().CurrentUserID = qint32(info.UserId);
        } catch (const ERemoteError &e) {
            qWarning("%s", qPrintable(e.Message()));
            return false;
        }
        return true;
    }

    // Reads one column of a stored parameter straight from the database, bypassing the module's
    // cached table; the column name is spliced into the text, while section, name and user are
    // bound values.
    QVariant StoredValue(const QString &column, const QString &section, const QString &name, const QVariant &user)
    {
        // An invalid QVariant selects the system-wide row; it needs IS NULL because comparing
        // USER_ID = NULL in SQL matches no row.
        if (!user.isValid())
            return m_server.Scalar(QStringLiteral("SELECT %1 FROM STORED_PARAMS WHERE SECTION_NAME = ? AND PARAM_NAME = ? "
                                                  "AND USER_ID IS NULL").arg(column),
                                   {section, name});
        return m_server.Scalar(QStringLiteral("SELECT %1 FROM STORED_PARAMS WHERE SECTION_NAME = ? AND PARAM_NAME = ? "
                                              "AND USER_ID = ?").arg(column),
                               {section, name, user});
    }

private slots:
    void initTestCase()
    {
        // kTester holds every right except view-only, while kViewer and kChanger hold right 1
        // only; all three share kPassword, and the QVERIFY2 message is the fixture's error text.
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("dm_tester"), kPassword, AllRightsButViewOnly()},
                                 TTestUser{kViewer, QStringLiteral("dm_viewer"), kPassword, {1}},
                                 TTestUser{kChanger, QStringLiteral("dm_changer"), kPassword, {1}}}),
                 qPrintable(m_server.Error()));
        // From here on message boxes are recorded so that tests can read them back with TakeShown;
        // cleanupTestCase turns the recording off again.
        MessageBoxSeam::Enable(true);
        // A deleted department, two contract types (one without a template), and
        // a deleted property and property value that the lists must hide.
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO DIVISIONS (DIVISION_ID, NAME, MAIN, DELETED) VALUES (?, 'Closed', 0, 1)"),
                               {m_deletedDivision}),
                 qPrintable(m_server.Error()));
        m_emptyContract = 7001;
        m_filledContract = 7002;
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, DELETED) VALUES (?, 'Empty', 0)"),
                               {m_emptyContract}),
                 qPrintable(m_server.Error()));
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, DOC_BODY, DELETED) "
                                              "VALUES (?, 'Filled', ?, 0)"),
                               {m_filledContract, m_template}),
                 qPrintable(m_server.Error()));
        // The test needs one live property to hang the deleted value on; FIRST 1 takes any such
        // property, and the check below stops the suite if the database has none.
        m_property = m_server.Scalar(QStringLiteral("SELECT FIRST 1 PROPERTY_ID FROM PROPERTIES WHERE DELETED = 0")).toLongLong();
        QVERIFY(m_property > 0);
        // The value and the property are inserted with DELETED = 1, so they exist in the database,
        // yet openDictionaries must not find them by name.
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) "
                                              "VALUES (9000001, ?, 'Gone value', 1)"),
                               {m_property}),
                 qPrintable(m_server.Error()));
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, DELETED) VALUES (9000002, 'Gone property', 1)")),
                 qPrintable(m_server.Error()));
    }

    void init()
    {
        ResetRunState();
        // Drains messages left over by the previous test, so the counts each test takes cover only
        // its own calls.
        MessageBoxSeam::TakeShown();
    }

    void cleanupTestCase()
    {
        MessageBoxSeam::Enable(false);
        m_server.Stop();
    }

    // ---------------------------------------------------------------- connection

    void versionTextAndInstance()
    {
        QCOMPARE(TParentDM::GetVersionText(), QStringLiteral("5.04.04.002"));
        // Instance points at the one live module while it exists and is null before and after, as
        // the inner scope shows.
        QCOMPARE(TParentDM::Instance(), nullptr);
        {
            TParentDM dm;
            QCOMPARE(TParentDM::Instance(), &dm);
        }
        QCOMPARE(TParentDM::Instance(), nullptr);
    }

    void connect_data()
    {
        QTest::addColumn<int>("kind");
        // With toServer false the port comes from ClosedPort.
        QTest::addColumn<bool>("toServer"); // the test server's port, else one nobody listens on
        QTest::addColumn<bool>("connects");
        QTest::addColumn<QString>("kindText");

        QTest::newRow("socket") << 0 << true << true << "TCP/IP connection";
        QTest::newRow("socket, no server") << 0 << false << false << "TCP/IP connection";
        // The computer connection uses the default port, where no test server listens.
        QTest::newRow("computer, no server") << 1 << true << false << "DCOM connection";
    }

    void connect()
    {
        QFETCH(int, kind);
        QFETCH(bool, toServer);
        QFETCH(bool, connects);
        QFETCH(QString, kindText);
        // Only the socket kind uses this port; for kind 1 it is stored and reported but not
        // dialled.
        const int port = toServer ? m_server.Port() : ClosedPort();
        TParentDM dm;
        QCOMPARE(dm.ConnectToAppServer(kind, QStringLiteral("127.0.0.1"), port, kClassId), connects);
        QCOMPARE(dm.Connected(), connects);
        // LastError is empty exactly when the connection succeeded, so a failure always leaves a
        // message.
        QCOMPARE(dm.LastError().isEmpty(), connects);
        QCOMPARE(dm.ConnectionKind(), kind);
        QCOMPARE(dm.ClassId(), kClassId);
        QCOMPARE(dm.GetConnectionKindText(), kindText);
        // Only the socket kind shows host:port; kind 1 shows the host alone.
        QCOMPARE(dm.GetConnectionAddressText(),
                 kind == 0 ? QStringLiteral("127.0.0.1:%1").arg(port) : QStringLiteral("127.0.0.1"));
        if (connects) {
            QVERIFY(dm.DisconnectFromAppServer());
            QVERIFY(!dm.Connected());
        }
    }

    void otherKindKeepsChosenConnection()
    {
        TParentDM dm;
        QVERIFY(Connect(dm));
        // Address and port of another kind are stored but not used.
        QVERIFY2(dm.ConnectToAppServer(7, QStringLiteral("nowhere"), 1, kClassId), qPrintable(dm.LastError()));
        QVERIFY(dm.Connected());
        // The broker still points at the fixture's port, not at port 1, which proves the stored
        // address and port of kind 7 are ignored.
        QCOMPARE(dm.Broker().Port(), quint16(m_server.Port()));
        QCOMPARE(dm.ConnectionKind(), 7);
        QCOMPARE(dm.Address(), QStringLiteral("nowhere"));
        QCOMPARE(dm.GetConnectionKindText(), QStringLiteral("Unknown"));
        QCOMPARE(dm.GetConnectionAddressText(), QString());
        QString name;
        // Returning 0 shows that remote calls still work over the kept connection.
        QCOMPARE(dm.GetDatabaseType(name), 0);

        // Before any connect the broker has the computer connection: this computer, default port.
        TParentDM fresh;
        // Without an earlier socket connection, kind 7 falls back to the computer connection on
        // the default port, where nothing listens, so the connect fails with an error and the
        // module stays disconnected.
        QVERIFY(!fresh.ConnectToAppServer(7, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId));
        QVERIFY(!fresh.LastError().isEmpty());
        QVERIFY(!fresh.Connected());
    }

    void versionsAndDatabaseType()
    {
        TParentDM dm;
        QVERIFY(Connect(dm));
        QVERIFY(dm.CheckAppServerVersion());
        QVERIFY(dm.CheckDatabaseVersion());
        // The test only expects false for these arguments; the two checks above expect true
        // against the fixture.
        QVERIFY(!dm.CS_Check_Version(5, 3));
        QString name;
        QCOMPARE(dm.GetDatabaseType(name), 0);
        QCOMPARE(name, QStringLiteral("Firebird"));
    }

    // ---------------------------------------------------------------- dictionaries

    void openDictionaries()
    {
        TParentDM dm;
        QVERIFY(Connect(dm)); // the shared dictionaries are read before log-on
        int propertiesRefreshed = 0;
        // Counts how often the module reports a properties refresh, so the test can tell which
        // refreshes raise it.
        dm.OnPropertiesRefreshed = [&] { ++propertiesRefreshed; };
        dm.OpenDictionaries();
        // Every shared dictionary must be open after a single OpenDictionaries; the provider name
        // in the failure message names the one that stayed closed.
        for (TClientDataSet *ds : {&dm.AddressTypesCDS, &dm.CountriesCDS, &dm.ContactTypesCDS, &dm.AccountTypesCDS,
                                   &dm.AccountLevelsCDS, &dm.CardsGroupsCDS, &dm.PeoplesGroupsCDS, &dm.RelativeTypesCDS,
                                   &dm.DivisionsCDS, &dm.DocumentTypesCDS, &dm.ContractTypesCDS, &dm.UnpayTypesCDS,
                                   &dm.PropertiesCDS, &dm.PropertyValuesCDS})
            QVERIFY2(ds->Active(), qPrintable(ds->ProviderName()));
        // Opening the dictionaries counts as exactly one properties refresh.
        QCOMPARE(propertiesRefreshed, 1);

        // One provider, two group types.
        const struct
        {
            TClientDataSet *DataSet;
            int Type;
        } groups[] = {{&dm.CardsGroupsCDS, 1}, {&dm.PeoplesGroupsCDS, 2}};
        for (const auto &g : groups) {
            // Both datasets read from the same GROUPS table, so each one's count must equal that
            // of its own GROUP_TYPE, and every row must carry that type.
            QCOMPARE(g.DataSet->RecordCount(),
                     m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM GROUPS WHERE GROUP_TYPE = ?"), {g.Type}).toInt());
            QVERIFY(!g.DataSet->IsEmpty());
            for (g.DataSet->First(); !g.DataSet->Eof(); g.DataSet->Next())
                QCOMPARE(g.DataSet->FieldByName(QStringLiteral("GROUP_TYPE"))->AsInteger(), g.Type);
        }

        // Deleted properties and values stay hidden; the values follow their property.
        QVERIFY(!dm.PropertiesCDS.Locate(QStringLiteral("NAME"), QStringLiteral("Gone property")));
        // Locating the property moves PropertiesCDS onto it; PropertyValuesCDS then holds only the
        // live values of that property, which is what the count below compares against.
        QVERIFY(dm.PropertiesCDS.Locate(QStringLiteral("PROPERTY_ID"), m_property));
        QCOMPARE(dm.PropertyValuesCDS.RecordCount(),
                 m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM PROPERTY_VALUES WHERE PROPERTY_ID = ? AND DELETED = 0"),
                                 {m_property}).toInt());
        QVERIFY(dm.PropertyValuesCDS.RecordCount() > 0);
        QVERIFY(!dm.PropertyValuesCDS.Locate(QStringLiteral("NAME"), QStringLiteral("Gone value")));

        // The labels are set on the fields by the module, not taken from the column names.
        QCOMPARE(dm.UnpayTypesCDS.FieldByName(QStringLiteral("EXTERNAL_ID"))->DisplayLabel(), QStringLiteral("Code"));
        QCOMPARE(dm.UnpayTypesCDS.FieldByName(QStringLiteral("NAME"))->DisplayLabel(), QStringLiteral("Name"));

        // Refreshing reads what changed meanwhile; only the properties tell the main window.
        const int countries = dm.CountriesCDS.RecordCount();
        // Inserted behind the module's back, so only a refresh can make the row show up in
        // CountriesCDS.
        QVERIFY2(m_server.Exec(QStringLiteral("INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (8000001, 'Atlantis', 0)")),
                 qPrintable(m_server.Error()));
        dm.RefreshDictionary(dm.CountriesCDS);
        QCOMPARE(dm.CountriesCDS.RecordCount(), countries + 1);
        // A countries refresh does not raise the callback; refreshing PropertiesCDS does, and
        // leaves PropertyValuesCDS open.
        QCOMPARE(propertiesRefreshed, 1);
        dm.RefreshDictionary(dm.PropertiesCDS);
        QCOMPARE(propertiesRefreshed, 2);
        QVERIFY(dm.PropertyValuesCDS.Active());
        // Removes the test country so that later tests comparing against COUNT(*) of COUNTRIES see
        // the template's rows only.
        QVERIFY(m_server.Exec(QStringLiteral("DELETE FROM COUNTRIES WHERE COUNTRY_ID = 8000001")));
    }

    void groupListsOfTheProfile()
    {
        TParentDM dm;
        QVERIFY(Connect(dm));
        dm.PeopleEdit_CardsGroupsCDS.Open();
        dm.PeopleEdit_PeoplesGroupsCDS.Open();
        // Opening each profile list fills its GroupType parameter, 1 for cards and 2 for people,
        // so the same provider returns different groups.
        QCOMPARE(dm.PeopleEdit_CardsGroupsCDS.ParamByName(QStringLiteral("GroupType")).Value.toInt(), 1);
        QCOMPARE(dm.PeopleEdit_PeoplesGroupsCDS.ParamByName(QStringLiteral("GroupType")).Value.toInt(), 2);
        QCOMPARE(dm.PeopleEdit_CardsGroupsCDS.RecordCount(),
                 m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM GROUPS WHERE GROUP_TYPE = 1")).toInt());
    }

    void memoryLists()
    {
        // These lists are built in memory when the module is constructed, so no server is needed.
        TParentDM dm; // built without a connection
        QCOMPARE(Rows(dm.SexCDS), (QList<QPair<int, QString>>{{0, "Male."}, {1, "Female."}}));
        // View order is the order of the list, not of the IDs: Locked (4) comes before Canceled
        // (3), and fillCheckList relies on this.
        QCOMPARE(Rows(dm.CardStatusCDS),
                 (QList<QPair<int, QString>>{{1, "Active"}, {2, "Inactive"}, {4, "Locked"}, {3, "Canceled"}}));
        QCOMPARE(Rows(dm.FieldTypeCDS),
                 (QList<QPair<int, QString>>{{1, "ftUnknown"}, {2, "ftString"}, {3, "ftSmallint"}, {4, "ftInteger"},
                                             {26, "ftLargeint"}, {7, "ftFloat"}, {12, "ftDateTime"}, {16, "ftBlob"}}));
        // Each list is read-only: Append and Delete throw EDataSetError and leave no change in the
        // log.
        for (TClientDataSet *ds : {&dm.SexCDS, &dm.CardStatusCDS, &dm.FieldTypeCDS}) {
            QVERIFY(ds->ReadOnly());
            QVERIFY_THROWS_EXCEPTION(EDataSetError, ds->Append());
            QVERIFY_THROWS_EXCEPTION(EDataSetError, ds->Delete());
            QCOMPARE(ds->ChangeCount(), 0);
        }
    }

    void fillStrings_data()
    {
        QTest::addColumn<bool>("wasOpen");
        QTest::addColumn<bool>("closeAfter");
        QTest::newRow("closed, close after") << false << true;
        QTest::newRow("closed, keep open") << false << false;
        // Once the caller asks to close, the dataset is closed afterwards even when the caller had
        // opened it.
        QTest::newRow("open, close after") << true << true;
    }

    void fillStrings()
    {
        QFETCH(bool, wasOpen);
        QFETCH(bool, closeAfter);
        TParentDM dm;
        QVERIFY(Connect(dm));
        if (wasOpen)
            dm.CountriesCDS.Open();
        // The stale item must be gone afterwards, since the list's size has to equal the country
        // count exactly.
        TStringItems list{{QStringLiteral("stale"), -1}};
        dm.FillStrings(list, dm.CountriesCDS, QStringLiteral("COUNTRY_ID"), QStringLiteral("NAME"), closeAfter);
        QCOMPARE(dm.CountriesCDS.Active(), !closeAfter);
        QCOMPARE(list.size(), m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM COUNTRIES")).toInt());
        // Each item pairs a name with its COUNTRY_ID, checked row by row against the database.
        for (const auto &item : list)
            QCOMPARE(m_server.Scalar(QStringLiteral("SELECT NAME FROM COUNTRIES WHERE COUNTRY_ID = ?"), {item.second}).toString(),
                     item.first);
    }

    void fillStringsClosesAfterAnError()
    {
        TParentDM dm;
        QVERIFY(Connect(dm));
        TStringItems list;
        // The unknown key field makes FillStrings throw, and the check below shows it still closes
        // the dataset it opened.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, dm.FillStrings(list, dm.CountriesCDS, QStringLiteral("NO_SUCH_FIELD"),
                                                                QStringLiteral("NAME"), true));
        QVERIFY(!dm.CountriesCDS.Active());
    }

    void fillCheckList()
    {
        TParentDM dm;
        // No connection is needed here, because CardStatusCDS is one of the in-memory lists.
        QListWidget items;
        items.addItem(QStringLiteral("stale"));
        items.show();
        // The existing stale item is cleared first, so exactly the four statuses remain.
        dm.FillCheckList(items, dm.CardStatusCDS, QStringLiteral("ID"), QStringLiteral("Name"), false);
        QCOMPARE(items.count(), 4);
        // Row 2 holds Locked with ID 4, following the view order 1, 2, 4, 3 that memoryLists
        // checked; the ID is stored under Qt::UserRole.
        QCOMPARE(items.item(2)->text(), QStringLiteral("Locked"));
        QCOMPARE(items.item(2)->data(Qt::UserRole).toInt(), 4);
        QVERIFY(items.item(2)->flags() & Qt::ItemIsUserCheckable);
        // Every item can be checked, and with the last argument false it starts unchecked.
        QCOMPARE(items.item(2)->checkState(), Qt::Unchecked);
    }

    void contractBody_data()
    {
        QTest::addColumn<bool>("filled");
        QTest::addColumn<bool>("showMessage");
        QTest::newRow("template") << true << true;
        QTest::newRow("empty, with message") << false << true;
        QTest::newRow("empty, silent") << false << false;
    }

    void contractBody()
    {
        QFETCH(bool, filled);
        QFETCH(bool, showMessage);
        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        QByteArray body("kept");
        // Only the filled type returns true and overwrites body; for the empty type body keeps
        // "kept".
        QCOMPARE(dm.GetContractBody(qint32(filled ? m_filledContract : m_emptyContract), body, showMessage), filled);
        QCOMPARE(body, filled ? m_template : QByteArray("kept"));
        // The dataset used to read the body is closed again on every path.
        QVERIFY(!dm.ContractBodyCDS.Active());
        const auto shown = MessageBoxSeam::TakeShown();
        // The error box comes only for an empty body with showMessage set; a successful read shows
        // nothing.
        QCOMPARE(shown.size(), !filled && showMessage ? 1 : 0);
        if (!shown.isEmpty()) {
            QCOMPARE(shown[0].Text, QStringLiteral("Document template is empty!"));
            QCOMPARE(shown[0].Icon, int(miError));
        }
    }

    void fileDialogs_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QStringList>("filters");
        const QString all = QStringLiteral("All files (*.*)");
        QTest::newRow("dll") << "dll" << QStringList{"Dll files (*.dll)", all};
        QTest::newRow("xml") << "xml" << QStringList{"XML files (*.xml)", all};
        QTest::newRow("csa") << "csa" << QStringList{"Event files (*.csa)", all};
        QTest::newRow("cst") << "cst" << QStringList{"Table files (*.cst)", all};
        // Any other extension keeps the filter the dialogs had.
        QTest::newRow("other") << "txt" << QStringList{"Table files (*.cst)", all};
    }

    void fileDialogs()
    {
        QFETCH(QString, extension);
        QFETCH(QStringList, filters);
        TParentDM dm;
        // OpenDlg creates its dialog on first use and returns the same one afterwards; before any
        // preparation it offers XML.
        QFileDialog *open = dm.OpenDlg(); // made before the preparation: updated by it
        QCOMPARE(dm.OpenDlg(), open);
        QCOMPARE(open->nameFilters(), (QStringList{"XML files (*.xml)", "All files (*.*)"}));
        QCOMPARE(open->defaultSuffix(), QStringLiteral("xml"));
        dm.PrepareFileDialogs(QStringLiteral("cst"));
        dm.PrepareFileDialogs(extension);
        // SaveDlg is created only after the preparation, so the loop checks both that the existing
        // dialog is updated and that a new one picks up the settings.
        QFileDialog *save = dm.SaveDlg(); // made afterwards: takes the settings
        for (QFileDialog *dialog : {open, save}) {
            QCOMPARE(dialog->nameFilters(), filters);
            QCOMPARE(dialog->defaultSuffix(), extension);
            // Both dialogs start in the install root; the paths are compared after QDir normalises
            // them.
            QCOMPARE(QDir(dialog->directory()).absolutePath(), QDir(InstallRoot()).absolutePath());
        }
        QCOMPARE(open->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(save->acceptMode(), QFileDialog::AcceptSave);
    }

    // ---------------------------------------------------------------- stored parameters

    void storedParamsOfTheDemo()
    {
        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        dm.OpenStoredParams();
        // The stored parameters are opened for the logged-on user, whose id Connect put in the run
        // state.
        QCOMPARE(dm.StoredParamsCDS.ParamByName(QStringLiteral("User_ID")).Value.toInt(), kTester);
        QCOMPARE(dm.GetParamInt(QStringLiteral("GLOBAL"), QStringLiteral("DIVISION ID"), false, 0), 1);
        // Sections and names are looked up without regard to case; the demo database has a
        // system-wide DIVISION ID of 1 in GLOBAL.
        QCOMPARE(dm.GetParamInt(QStringLiteral("Global"), QStringLiteral("division id"), false, 0), 1);
        // A per-user read does not see the system-wide row.
        QCOMPARE(dm.GetParamInt(QStringLiteral("GLOBAL"), QStringLiteral("DIVISION ID"), true, -7), -7);
        // The default comes back whether it is true or false, so the tester has no row of its own
        // for AUTO SAVE CHANGES.
        QCOMPARE(dm.GetParamBool(QStringLiteral("GLOBAL"), QStringLiteral("AUTO SAVE CHANGES"), true, true), true);
        QCOMPARE(dm.GetParamBool(QStringLiteral("GLOBAL"), QStringLiteral("AUTO SAVE CHANGES"), true, false), false);
    }

    void setParamPerUser()
    {
        {
            TParentDM dm;
            QVERIFY(Connect(dm, kTester));
            dm.OpenStoredParams();
            dm.SetParamBool(QStringLiteral("Layout"), QStringLiteral("Show Grid"), true, true);
            dm.SetParamInt(QStringLiteral("Layout"), QStringLiteral("Grid Width"), true, 640);
            // Each Set call sends its change to the server at once, leaving nothing pending in the
            // change log.
            QCOMPARE(dm.StoredParamsCDS.ChangeCount(), 0); // applied at once
        }
        // Stored upper case for this user.
        QCOMPARE(StoredValue(QStringLiteral("BOOLEAN_VALUE"), QStringLiteral("LAYOUT"), QStringLiteral("SHOW GRID"), kTester).toInt(), 1);
        // Names are stored upper case and tied to the tester's user id, as the direct reads with
        // StoredValue show.
        QCOMPARE(StoredValue(QStringLiteral("INTEGER_VALUE"), QStringLiteral("LAYOUT"), QStringLiteral("GRID WIDTH"), kTester).toInt(), 640);

        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        dm.OpenStoredParams();
        QCOMPARE(dm.GetParamBool(QStringLiteral("layout"), QStringLiteral("show grid"), true, false), true);
        QCOMPARE(dm.GetParamInt(QStringLiteral("LAYOUT"), QStringLiteral("GRID WIDTH"), true, 0), 640);
        // A system-wide read goes by section and name alone and finds the user's row too.
        QCOMPARE(dm.GetParamInt(QStringLiteral("LAYOUT"), QStringLiteral("GRID WIDTH"), false, 0), 640);
        // Setting again changes the row instead of adding one.
        dm.SetParamInt(QStringLiteral("layout"), QStringLiteral("grid width"), true, 800);
        // Only one row exists for LAYOUT/GRID WIDTH after the second Set, so the call updated the
        // tester's row.
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM STORED_PARAMS WHERE SECTION_NAME = 'LAYOUT' "
                                                "AND PARAM_NAME = 'GRID WIDTH'")).toInt(), 1);
        QCOMPARE(StoredValue(QStringLiteral("INTEGER_VALUE"), QStringLiteral("LAYOUT"), QStringLiteral("GRID WIDTH"), kTester).toInt(), 800);

        // Another user does not see it.
        ResetRunState();
        TParentDM other;
        QVERIFY(Connect(other, kViewer));
        other.OpenStoredParams();
        QCOMPARE(other.GetParamInt(QStringLiteral("LAYOUT"), QStringLiteral("GRID WIDTH"), true, -1), -1);
        // Neither read finds the tester's row, because the viewer's table is opened for the
        // viewer's own user id.
        QCOMPARE(other.GetParamInt(QStringLiteral("LAYOUT"), QStringLiteral("GRID WIDTH"), false, -1), -1);
    }

    void setParamSystemWide()
    {
        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        dm.OpenStoredParams();
        // A system-wide Set writes a row with USER_ID NULL, which StoredValue reads with an
        // invalid QVariant.
        dm.SetParamInt(QStringLiteral("Shop"), QStringLiteral("Corp Code"), false, 42);
        QCOMPARE(StoredValue(QStringLiteral("INTEGER_VALUE"), QStringLiteral("SHOP"), QStringLiteral("CORP CODE"), QVariant()).toInt(), 42);
        // Reopening reloads the table from the server, so the read after it shows the stored
        // value, not just the module's copy.
        dm.OpenStoredParams();
        QCOMPARE(dm.GetParamInt(QStringLiteral("SHOP"), QStringLiteral("CORP CODE"), false, 0), 42);
        dm.SetParamInt(QStringLiteral("shop"), QStringLiteral("corp code"), false, 43);
        QCOMPARE(StoredValue(QStringLiteral("INTEGER_VALUE"), QStringLiteral("SHOP"), QStringLiteral("CORP CODE"), QVariant()).toInt(), 43);
        dm.OpenStoredParams();
        QCOMPARE(dm.GetParamInt(QStringLiteral("SHOP"), QStringLiteral("CORP CODE"), false, 0), 43);
        // A per-user read ignores the system-wide row and returns the default.
        QCOMPARE(dm.GetParamInt(QStringLiteral("SHOP"), QStringLiteral("CORP CODE"), true, 0), 0);
    }

    void rejectedChangeIsShownAndCancelled()
    {
        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        dm.OpenStoredParams();
        dm.SetParamInt(QStringLiteral("RACE"), QStringLiteral("VALUE"), true, 5);
        // Someone else changes the row meanwhile: the next change is rejected.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE STORED_PARAMS SET INTEGER_VALUE = 6 WHERE SECTION_NAME = 'RACE' AND USER_ID = ?"),
                              {kTester}));
        // The rejected change raises one error box, is cancelled in the module, which goes back to
        // 5, and leaves the database at 6.
        dm.SetParamInt(QStringLiteral("RACE"), QStringLiteral("VALUE"), true, 7);
        auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].Icon, int(miError));
        QVERIFY(!shown[0].Text.isEmpty());
        QCOMPARE(dm.StoredParamsCDS.ChangeCount(), 0);
        QCOMPARE(dm.GetParamInt(QStringLiteral("RACE"), QStringLiteral("VALUE"), true, 0), 5);
        QCOMPARE(StoredValue(QStringLiteral("INTEGER_VALUE"), QStringLiteral("RACE"), QStringLiteral("VALUE"), kTester).toInt(), 6);

        // A failed save keeps the table open for another try.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE STORED_PARAMS SET INTEGER_VALUE = 5 WHERE SECTION_NAME = 'RACE' AND USER_ID = ?"),
                              {kTester}));
        dm.OpenStoredParams();
        QVERIFY(dm.StoredParamsCDS.Locate(QStringLiteral("SECTION_NAME;USER_ID"), QVariantList{QStringLiteral("RACE"), kTester}));
        dm.StoredParamsCDS.Edit();
        dm.StoredParamsCDS.FieldByName(QStringLiteral("INTEGER_VALUE"))->SetValue(8);
        // Post only records the change locally; nothing is sent until SaveStoredParams.
        dm.StoredParamsCDS.Post();
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE STORED_PARAMS SET INTEGER_VALUE = 9 WHERE SECTION_NAME = 'RACE' AND USER_ID = ?"),
                              {kTester}));
        // The database was changed to 9 in the meantime, so this save is rejected: one message,
        // and the table stays open.
        dm.SaveStoredParams();
        QCOMPARE(MessageBoxSeam::TakeShown().size(), 1);
        QVERIFY(dm.StoredParamsCDS.Active());
        // The second save closes the table; the read below gets 9, so the rejected 8 was never
        // written.
        dm.SaveStoredParams();
        QVERIFY(!dm.StoredParamsCDS.Active());
        // A read after the save opens the table again.
        QCOMPARE(dm.GetParamInt(QStringLiteral("RACE"), QStringLiteral("VALUE"), true, 0), 9);
    }

    void reopeningKeepsTheChangesBesideARejectedOne()
    {
        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        dm.OpenStoredParams();
        // Each Set sends its change at once, so both rows exist on the server with value 1.
        dm.SetParamInt(QStringLiteral("PAIR"), QStringLiteral("FIRST"), true, 1);
        dm.SetParamInt(QStringLiteral("PAIR"), QStringLiteral("SECOND"), true, 1);
        // Two unsaved changes; the first conflicts with a change made meanwhile.
        for (const char *name : {"FIRST", "SECOND"}) {
            QVERIFY(dm.StoredParamsCDS.Locate(QStringLiteral("SECTION_NAME;PARAM_NAME"),
                                              QVariantList{QStringLiteral("PAIR"), QString::fromLatin1(name)}));
            // These edits are only posted locally, which leaves two pending changes to 2.
            dm.StoredParamsCDS.Edit();
            dm.StoredParamsCDS.FieldByName(QStringLiteral("INTEGER_VALUE"))->SetValue(2);
            dm.StoredParamsCDS.Post();
        }
        // The server now holds 3 for FIRST, which makes the pending change to FIRST conflict.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE STORED_PARAMS SET INTEGER_VALUE = 3 WHERE SECTION_NAME = 'PAIR' "
                                             "AND PARAM_NAME = 'FIRST'")));
        // Reopening sends the pending changes first: FIRST is rejected with one message and keeps
        // the server's 3, while SECOND is saved as 2.
        dm.OpenStoredParams();
        QCOMPARE(MessageBoxSeam::TakeShown().size(), 1);
        QCOMPARE(dm.GetParamInt(QStringLiteral("PAIR"), QStringLiteral("FIRST"), true, 0), 3);
        QCOMPARE(dm.GetParamInt(QStringLiteral("PAIR"), QStringLiteral("SECOND"), true, 0), 2);
    }

    void pendingChangesSavedOnDestruction()
    {
        {
            TParentDM dm;
            QVERIFY(Connect(dm, kTester));
            dm.OpenStoredParams();
            // The appended row is only posted locally; destroying the module at the end of the
            // scope is what sends it to the server.
            dm.StoredParamsCDS.Append();
            dm.StoredParamsCDS.FieldByName(QStringLiteral("SECTION_NAME"))->SetValue(QStringLiteral("EXIT"));
            dm.StoredParamsCDS.FieldByName(QStringLiteral("PARAM_NAME"))->SetValue(QStringLiteral("SAVED"));
            dm.StoredParamsCDS.FieldByName(QStringLiteral("USER_ID"))->SetValue(kTester);
            dm.StoredParamsCDS.FieldByName(QStringLiteral("BOOLEAN_VALUE"))->SetValue(1);
            dm.StoredParamsCDS.Post();
        }
        QCOMPARE(StoredValue(QStringLiteral("BOOLEAN_VALUE"), QStringLiteral("EXIT"), QStringLiteral("SAVED"), kTester).toInt(), 1);

        // Without a server the destruction still ends quietly.
        TParentDM lost;
        QVERIFY(Connect(lost, kTester));
        lost.OpenStoredParams();
        lost.StoredParamsCDS.Append();
        lost.StoredParamsCDS.FieldByName(QStringLiteral("SECTION_NAME"))->SetValue(QStringLiteral("EXIT"));
        lost.StoredParamsCDS.FieldByName(QStringLiteral("PARAM_NAME"))->SetValue(QStringLiteral("LOST"));
        lost.StoredParamsCDS.Post();
        QVERIFY(lost.DisconnectFromAppServer());
    }

    // ---------------------------------------------------------------- department

    void validateDivision_data()
    {
        QTest::addColumn<qint32>("division");
        QTest::addColumn<qint32>("expected");
        QTest::newRow("main") << 1 << 1;
        QTest::newRow("another live one") << 3 << 3;
        // The deleted department's id reads the member set in initTestCase.
        QTest::newRow("deleted") << qint32(m_deletedDivision) << -1;
        QTest::newRow("unknown") << 999 << -1;
    }

    void validateDivision()
    {
        QFETCH(qint32, division);
        QFETCH(qint32, expected);
        TParentDM dm;
        QVERIFY(Connect(dm));
        dm.OpenDictionaries();
        // Moving to the last row gives a cursor position that ValidateDivision must leave
        // unchanged.
        dm.DivisionsCDS.Last();
        const int row = dm.DivisionsCDS.RecNo();
        RunState().DivisionID = division;
        dm.ValidateDivision();
        // Live departments 1 and 3 stay as they are; a deleted or unknown id is replaced with -1.
        QCOMPARE(RunState().DivisionID, expected);
        QCOMPARE(dm.DivisionsCDS.RecNo(), row); // walked on a copy
    }

    // ---------------------------------------------------------------- rights and methods

    void checkRight_data()
    {
        QTest::addColumn<qint32>("user");
        QTest::addColumn<int>("right");
        QTest::addColumn<bool>("held");
        QTest::newRow("held") << kTester << 1 << true;
        // AllRightsButViewOnly leaves out right 2, which this row treats as the view-only right.
        QTest::newRow("view-only not given") << kTester << 2 << false;
        QTest::newRow("another right") << kTester << 60 << true;
    }

    void checkRight()
    {
        QFETCH(qint32, user);
        QFETCH(int, right);
        QFETCH(bool, held);
        TParentDM dm;
        QVERIFY(Connect(dm, user));
        QCOMPARE(dm.CheckRight(user, TRunState::RightKey(right)), held);
    }

    void checkRightThroughSource()
    {
        // With a rights source set, CheckRight asks only the callback, so no connection is needed.
        TParentDM dm; // not even connected: the source answers alone
        QList<QPair<qint32, QString>> asked;
        dm.SetRightsSource([&](qint32 user, const QString &key) {
            asked.append({user, key});
            return key == QLatin1String("CARD_SYSTEM_0002");
        });
        QVERIFY(dm.CheckRight(kViewer, QStringLiteral("CARD_SYSTEM_0002")));
        QVERIFY(!dm.CheckRight(kViewer, QStringLiteral("CARD_SYSTEM_0001")));
        // The callback is asked once per check, with the user id and key as given.
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked[0].first, kViewer);
    }

    void remoteErrorsReachTheCaller()
    {
        TParentDM dm;
        QVERIFY(Connect(dm, kViewer));
        // Rights of another user are not told.
        QCOMPARE(RemoteErrorCode([&] { dm.CheckRight(kTester, TRunState::RightKey(1)); }), int(reAccessDenied));
        // A method the server does not have.
        QCOMPARE(RemoteErrorCode([&] {
                     QVariantList none;
                     dm.Broker().Call(QStringLiteral("CS_No_Such_Method"), none);
                 }),
                 int(reUnknownMethod));
        // Queries are only for the windows that run them: a viewer has none of them.
        QVariant data = QStringLiteral("old");
        // The viewer holds none of the rights the query method needs, so the call is refused.
        QCOMPARE(RemoteErrorCode([&] { dm.CS_Get_Data_By_Query(QStringLiteral("SELECT 1 FROM RDB$DATABASE"), data); }),
                 int(reAccessDenied));
        // data is cleared before the call, so even a refused call does not leave the old value in
        // place.
        QVERIFY(!data.isValid()); // cleared before the call
        TParentDM full;
        QVERIFY(Connect(full, kTester));
        // Even the tester is refused a DELETE statement, with reBadArguments.
        QCOMPARE(RemoteErrorCode([&] { full.CS_Get_Data_By_Query(QStringLiteral("DELETE FROM COUNTRIES"), data); }),
                 int(reBadArguments));
        TParentDM offline;
        // A module that never connected fails with reConnection instead of throwing some other
        // error.
        QCOMPARE(RemoteErrorCode([&] { offline.CS_Get_AppServer_Version(); }), int(reConnection));
    }

    void remoteMethods()
    {
        TParentDM dm;
        QVERIFY(Connect(dm, kTester));
        // Each call returns a new id, and the second is larger than the first.
        const qint64 a = dm.CS_Get_Next_ID(1), b = dm.CS_Get_Next_ID(1);
        QVERIFY(a > 0);
        QVERIFY(b > a);
        // The server's date is accepted if it is within 60 seconds of the local clock.
        QVERIFY(qAbs(dm.CS_Get_System_Date().secsTo(QDateTime::currentDateTime())) < 60);
        QVariant data;
        QVERIFY(dm.CS_Get_Data_By_Query(QStringLiteral("SELECT COUNT(*) FROM DIVISIONS"), data));
        // The result of the query comes back as a two-element list.
        QCOMPARE(data.toList().size(), 2);
        QVariant info = QStringLiteral("old");
        QVERIFY(dm.CS_Check_For_Delete(7, 999, info)); // department nobody refers to
        // When nothing refers to the department the call returns true, and info is left empty or
        // null.
        QVERIFY(!info.isValid() || info.isNull());
        QVariant fields;
        dm.CS_Get_Field_List(QStringLiteral("countries"), fields);
        // A table name in lower case still returns the column names in the table's order.
        QCOMPARE(fields.toStringList(), (QStringList{"COUNTRY_ID", "NAME", "DELETED"}));
    }

    void changePassword()
    {
        // A log-on of its own, because Connect's log-on only knows dm_tester and dm_viewer; a
        // refused log-on returns -1.
        auto logOn = [](TParentDM &dm, const QString &password) -> qint64 {
            try {
                return dm.Broker().LogOn(QStringLiteral("dm_changer"), PasswordDigest(password)).UserId;
            } catch (const ERemoteError &) {
                return -1;
            }
        };
        TParentDM dm;
        QVERIFY(Connect(dm));
        QCOMPARE(logOn(dm, QString::fromLatin1(kPassword)), kChanger);
        // kChanger is a separate user, so changing its password leaves the other users' log-ons
        // with kPassword working.
        QVERIFY(dm.CS_Change_Password(kChanger, PasswordDigest(kPassword), PasswordDigest(QStringLiteral("Nachos2"))));
        TParentDM again;
        // A second module logs on again from scratch with the new password.
        QVERIFY(Connect(again));
        QCOMPARE(logOn(again, QStringLiteral("Nachos2")), kChanger);
    }
};

// Creates the application object and runs the private slots in the order they are declared, with
// init before each test.
QTEST_MAIN(TstParentDM)
#include "tst_parentdm.moc"
