// Account types, time schemes and properties on real windows against
// cs_server: the editors' rules, the new-account and properties dialogs, the
// properties actions of the search tabs, and what the server refuses whatever
// a client sends.

#include "DAccountTypeUnit.h"
#include "DPropertiesUnit.h"
#include "DictionaryEditors.h"
#include "EAccountTypesUnit.h"
#include "EPropertiesUnit.h"
#include "ESchemesUnit.h"
#include "ETimesUnit.h"
#include "ScriptDebuggerUnit.h"
#include "EditorMain.h"
#include "LogOnDriver.h"
#include "MainForm.h"
#include "ParentDModule.h"
#include "RemoteConnection.h"
#include "RunState.h"
#include "SearchPages.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Editor.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <Qsci/qsciscintilla.h>

#include <memory>

namespace {

// The one password every fixture user gets; each log-on sends PasswordDigest of it, not the plain
// text.
constexpr char kPassword[] = "Popcorn1";
// Class id passed only by Connect to ConnectToAppServer; the other connections in this file open
// without it.
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// User ids of the four fixture users created in initTestCase; kEditor is also the CurrentUserID
// that Grant sets by default.
constexpr qint32 kEditor = 940, kReader = 941, kViewer = 942, kBare = 943;

// Every right but view-only and the rights that show a dictionary read-only.
QList<int> EditorRights()
{
    // These codes are taken out of AllRightsButViewOnly, so acct_editor keeps every other right
    // and the dictionaries open editable, while acct_reader, given the full list, is the user
    // whose writes the server refuses in accountTypeServerRules.
    static const QSet<int> readOnly = {4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24,
                                       39, 41, 44, 48, 50, 59, 61, 63, 77, 93, 95};
    QList<int> r;
    // The result keeps the order of AllRightsButViewOnly; a code missing there cannot appear here.
    for (int code : AllRightsButViewOnly())
        if (!readOnly.contains(code))
            r << code;
    return r;
}

// Collects the text of every box MessageBoxSeam has recorded. The tests call it both to check and
// to discard, relying on TakeShown to hand over each box once, so a comparison sees only the boxes
// raised since the previous call.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Replaces the whole text of an edit through key events, as a user would type it: select all, one
// Delete, then the new keys. An empty text leaves the edit cleared.
void Type(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Posts the row; a refusal cancels it. The messages shown on the way.
QStringList PostOrCancel(TClientDataSet &ds)
{
    // A refused Post throws, and Cancel then drops the row being inserted or edited. The next
    // AddRecord or Edit starts from browse state instead of meeting a pending row. Messages raised
    // by a successful Post are returned too.
    try {
        ds.Post();
    } catch (const std::exception &) {
        ds.Cancel();
    }
    return ShownTexts();
}

QString TimeText(double fraction)
{
    return QTime(0, 0).addMSecs(int(qRound64(fraction * 86400000.0))).toString(QStringLiteral("HH:mm:ss"));
}

// One Start-End text per range, in the order All returns them; a range from 8/24 to 14/24 gives
// "08:00:00-14:00:00".
QStringList RangeTexts(const TsxTimeRanges &ranges)
{
    QStringList out;
    for (const TsxTimeRange &r : ranges.All())
        out << TimeText(r.Start) + "-" + TimeText(r.End);
    return out;
}

} // namespace

// QtTest runs the private slots in declaration order against the one server started in
// initTestCase. The fixture rows added there are shared by every slot, and the users' rights
// decide what each refusal test expects.
class TstAccountDicts : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // The data module the editors work with. Connect replaces it, and searchTabsSetProperties
    // drops it while the main form runs, reconnecting through a scope guard.
    std::unique_ptr<TParentDM> m_dm;
    // Holds the directory XDG_RUNTIME_DIR points at; the directory is removed when the test object
    // is destroyed.
    QTemporaryDir m_runtime;
    // Taken from PEOPLE_ACCOUNTS at start. Its class may not change, and a level of it that an
    // account refers to may not be marked deleted.
    qint64 m_usedType = 0; // an account type the demo owners hold
    // Keys of live schemes and clients in ascending order; the level and link tests index them
    // directly.
    QList<qint64> m_schemes, m_clients;

    // Replaces the client-side rights with exactly the given codes, then sets the user, division 1
    // and AutoSaveChanges off. Division 1 is the one whose people and cards the property tests
    // treat as their own. Only RunState changes, not what the server granted the fixture user.
    void Grant(const QList<int> &codes, qint32 user = kEditor)
    {
        RunState().RightsSet.clear();
        for (int code : codes)
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().CurrentUserID = user;
        RunState().DivisionID = 1;
        RunState().AutoSaveChanges = false;
    }

    bool Connect(const QString &user)
    {
        // Reset before make_unique so the old module is destroyed before the new one is built; a
        // plain assignment would construct the new one first, and both would exist at once.
        m_dm.reset();
        m_dm = std::make_unique<TParentDM>();
        // Only a failed connection returns false; the log-on, the grants and the dictionary
        // loading after it are not checked here.
        if (!m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId))
            return false;
        m_dm->Broker().LogOn(user, PasswordDigest(kPassword));
        // Grant runs before OpenDictionaries, so whatever the loading reads from RunState is the
        // editor set.
        Grant(EditorRights());
        m_dm->OpenDictionaries();
        return true;
    }

    // Wraps the query in LIST(K, ','), so the server returns one comma-joined text; the inner
    // query must name its column K. "3,5,9" becomes {3, 5, 9}. With no rows the text is empty, and
    // SkipEmptyParts leaves an empty list.
    QList<qint64> Keys(const QString &sql)
    {
        QList<qint64> out;
        const QVariant v = m_server.Scalar(QStringLiteral("SELECT LIST(K, ',') FROM (") + sql + QStringLiteral(")"));
        for (const QString &k : v.toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
            out << k.toLongLong();
        return out;
    }

    // The message of a call refused by the server; empty when it went through.
    QString CallError(const QString &user, const QString &method, QVariantList args)
    {
        // Each call uses its own connection, so its log-on is independent of m_dm. Failures to
        // open or log on are outside the try: they propagate instead of being returned as a
        // message.
        TRemoteConnection connection;
        connection.Open(0, "127.0.0.1", m_server.Port());
        connection.LogOn(user, PasswordDigest(kPassword));
        try {
            connection.Call(method, args);
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }

private slots:
    // Starts the server with four users, records keys from the server's own data, adds the
    // property fixtures and connects the data module.
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // XDG_RUNTIME_DIR points at the private temporary directory for the whole run.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // acct_reader gets all rights but view-only, including those EditorRights leaves out.
        // acct_viewer and acct_bare hold the short lists that the rights tests probe.
        QVERIFY2(m_server.Start({TTestUser{kEditor, "acct_editor", kPassword, EditorRights()},
                                 TTestUser{kReader, "acct_reader", kPassword, AllRightsButViewOnly()},
                                 TTestUser{kViewer, "acct_viewer", kPassword, {1, 2, 23, 25, 26, 29, 35, 36, 45, 46}},
                                 TTestUser{kBare, "acct_bare", kPassword, {1, 25, 26}}}),
                 qPrintable(m_server.Error()));
        // From here on, message boxes go through the seam: ShownTexts reads what they said, and
        // QueueAnswer supplies their answers.
        MessageBoxSeam::Enable(true);
        m_usedType = m_server.Scalar("SELECT FIRST 1 ACCOUNT_TYPE_ID FROM PEOPLE_ACCOUNTS").toLongLong();
        m_schemes = Keys("SELECT SCHEME_ID AS K FROM SCHEMES WHERE DELETED = 0 ORDER BY SCHEME_ID");
        m_clients = Keys("SELECT CLIENT_ID AS K FROM CLIENTS WHERE DELETED = 0 ORDER BY CLIENT_ID");
        QVERIFY(m_usedType > 0);
        // Indexes 0 to 2 of m_schemes and 0 and 1 of m_clients are used directly by
        // accountTypesWithLevels and classifierLinks.
        QVERIFY(m_schemes.size() >= 3);
        QVERIFY(m_clients.size() >= 2);
        // Properties of each kind, with a value marked deleted and a property of groups only.
        for (const char *sql : {"INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9730001, "
                                "'Test card property', 1, 0)",
                                "INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9730002, "
                                "'Test owner property', 4, 0)",
                                "INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9730003, "
                                "'Test groups property', 10, 0)",
                                "INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9730004, "
                                "'Test gone property', 5, 1)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES "
                                "(9731001, 9730001, 'C1', 0)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES "
                                "(9731002, 9730001, 'C2', 0)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES "
                                "(9731003, 9730001, 'C3', 1)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES "
                                "(9731011, 9730002, 'O1', 0)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES "
                                "(9731012, 9730002, 'O2', 0)"})
            QVERIFY2(m_server.Exec(sql), sql);
        // Connects last, after the fixture rows exist, so the dictionaries m_dm opens include
        // them.
        QVERIFY(Connect("acct_editor"));
    }

    // Before each slot the editor rights are restored and boxes left by an earlier slot are
    // discarded, so one failing test cannot shift the messages the next one compares.
    void init()
    {
        Grant(EditorRights());
        MessageBoxSeam::TakeShown();
    }

    // The data module goes first; the server fixture is destroyed with the test object afterwards.
    void cleanupTestCase() { m_dm.reset(); }

    // A new type: defaults, the name rule, the class without levels, the level
    // rules, the codes and number after saving, the shared lists reloaded.
    void accountTypesWithLevels()
    {
        // Each editor is a local of its slot and is destroyed at the slot's end, so no window
        // stays open between slots.
        TEAccountTypesForm form;
        form.show();
        QVERIFY(!form.IsReadOnly());
        // A type that accounts have keeps its class.
        QVERIFY(form.MasterCDS.Locate("ACCOUNT_TYPE_ID", m_usedType));
        // The class combo is disabled on a type that PEOPLE_ACCOUNTS refers to.
        QVERIFY(!form.ClassCB->isEnabled());
        const int usedClass = form.MasterCDS.FieldByName("ACCOUNT_CLASS")->AsInteger();
        // The label is compared with AccountNumber of the same class and key, whatever format that
        // produces.
        QCOMPARE(form.NumberL->text(), TEAccountTypesForm::AccountNumber(usedClass, m_usedType));

        form.AddRecordA->trigger();
        // Dates come from CS_Get_System_Date, not the local clock. A new type runs from that day
        // to the same day twelve months on; addMonths clamps a 31st to the last day of a shorter
        // month.
        const QDate today = m_dm->CS_Get_System_Date().date();
        QCOMPARE(form.MasterCDS.FieldByName("IS_ACTIVE")->AsInteger(), 1);
        QCOMPARE(form.MasterCDS.FieldByName("ACCOUNT_CLASS")->AsInteger(), 1);
        QCOMPARE(form.MasterCDS.FieldByName("SUBSCRIBE_DATE_FROM")->AsDate(), today);
        QCOMPARE(form.MasterCDS.FieldByName("SUBSCRIBE_DATE_TO")->AsDate(), today.addMonths(12));
        QVERIFY(form.ClassCB->isEnabled());
        // A name made only of spaces counts as missing: the save is refused with one message, and
        // the row stays in insert state.
        Type(form.NameDBTE, "   ");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Account type was not defined!"});
        QCOMPARE(form.MasterCDS.State(), dsInsert);
        // Spaces around the name are trimmed on save; the server row later reads "Cinema club".
        Type(form.NameDBTE, "  Cinema club  ");

        // Credit has no levels: their grid and commands are off until the class has them.
        form.ChooseClass(4);
        // Class 4 disables the level grid and its add command; class 2 enables them, checked once
        // the type is posted.
        QVERIFY(!form.DetailGrid->isEnabled());
        QVERIFY(!form.AddDetailRecordA->isEnabled());
        form.ChooseClass(2);
        // The master row is posted before any level is added. Its key exists by then, and the
        // number label uses it.
        form.MasterCDS.Post();
        QVERIFY(form.DetailGrid->isEnabled());
        QVERIFY(form.AddDetailRecordA->isEnabled());
        const qint64 key = form.MasterCDS.FieldByName("ACCOUNT_TYPE_ID")->AsLargeInt();
        QVERIFY(key > 0);
        QCOMPARE(form.NumberL->text(), TEAccountTypesForm::AccountNumber(2, key));

        // One level attempt and the single message it must raise; an empty Refusal means the row
        // must post with no message.
        struct TLevel
        {
            QVariant No;
            QString Name;
            QVariant Scheme, RangeType, RangeValue;
            QString Refusal;
        };
        const qint64 s1 = m_schemes[0], s2 = m_schemes[1];
        // Traced in order: a blank name, number 0 and no scheme are each refused. " Bronze " posts
        // as number 1 on s1. Then three duplicates are refused: "Silver" on number 1, "Bronze"
        // again (compared without its spaces), and s1 again. Range type 3 with value 0 is refused,
        // and with 6 it posts as number 2 on s2, so Bronze and Silver stand.
        const QList<TLevel> levels = {
            {1, "  ", s1, 0, {}, "Level name was not mentioned!"},
            {0, "Bronze", s1, 0, {}, "The level number was not defined!"},
            {1, "Bronze", {}, 0, {}, "The level scheme was not defined!"},
            {1, " Bronze ", s1, 0, {}, ""},
            {1, "Silver", s2, 0, {}, "There is a level with the following number!"},
            {2, "Bronze", s2, 0, {}, "There is a level with the following name!"},
            {2, "Silver", s1, 0, {}, "There is a level with the following scheme!"},
            {2, "Silver", s2, 3, 0, "The accumulation period was not defined!"},
            {2, "Silver", s2, 3, 6, ""},
        };
        for (const TLevel &l : levels) {
            // The tab is moved away first, so the check below proves that a refusal brings the
            // levels tab forward.
            form.DetailsPC->setCurrentIndex(1);
            form.AddDetailRecordA->trigger();
            form.DetailCDS.FieldByName("LEVEL_NO")->SetValue(l.No);
            form.DetailCDS.FieldByName("NAME")->SetValue(l.Name);
            form.DetailCDS.FieldByName("SCHEME_ID")->SetValue(l.Scheme);
            form.DetailCDS.FieldByName("RANGE_TYPE")->SetValue(l.RangeType);
            form.DetailCDS.FieldByName("RANGE_VALUE")->SetValue(l.RangeValue);
            // A refused row is cancelled, so each attempt starts from a fresh AddDetailRecordA.
            const QStringList shown = PostOrCancel(form.DetailCDS);
            QCOMPARE(shown, l.Refusal.isEmpty() ? QStringList{} : QStringList{l.Refusal});
            if (!l.Refusal.isEmpty())
                QCOMPARE(form.DetailsPC->currentIndex(), 0); // the levels tab shows the refusal
        }
        // The scheme is chosen in its cell from the schemes' list; locking is a check box.
        QVERIFY(form.DetailCDS.Locate("NAME", "Silver"));
        // Columns are found by field name; one left at -1 would give an invalid index below.
        int schemeColumn = -1, lockColumn = -1;
        for (int c = 0; c < form.DetailModel->columnCount(); ++c) {
            const QString field = form.DetailModel->Columns()[c].FieldName;
            schemeColumn = field == "SCHEME_ID" ? c : schemeColumn;
            lockColumn = field == "BLOCKED" ? c : lockColumn;
        }
        const QModelIndex cell = form.DetailModel->index(form.DetailCDS.CurrentRow(), schemeColumn);
        QVERIFY(form.DetailModel->flags(cell) & Qt::ItemIsEditable);
        QAbstractItemDelegate *chooser = form.DetailGrid->itemDelegateForColumn(schemeColumn);
        QVERIFY(chooser);
        // The delegate's editor for the scheme cell must be a combo whose item data are scheme
        // keys. It opens on Silver's scheme s2, and writing back m_schemes[2] changes SCHEME_ID.
        std::unique_ptr<QWidget> editor(chooser->createEditor(form.DetailGrid->viewport(), {}, cell));
        auto *box = qobject_cast<QComboBox *>(editor.get());
        QVERIFY(box);
        chooser->setEditorData(box, cell);
        QCOMPARE(box->currentData().toLongLong(), s2);
        box->setCurrentIndex(box->findData(m_schemes[2]));
        chooser->setModelData(box, form.DetailModel, cell);
        QCOMPARE(form.DetailCDS.FieldByName("SCHEME_ID")->AsLargeInt(), m_schemes[2]);
        const QModelIndex lock = form.DetailModel->index(form.DetailCDS.CurrentRow(), lockColumn);
        // BLOCKED is set through the check-state role, not by typing, and is stored as 1.
        QVERIFY(form.DetailModel->setData(lock, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(form.DetailCDS.FieldByName("BLOCKED")->AsInteger(), 1);
        form.DetailCDS.Post();
        // A level marked deleted does not count.
        QVERIFY(form.DetailCDS.Locate("NAME", "Bronze"));
        // Yes is queued before the delete, so the confirmation box answers at once.
        MessageBoxSeam::QueueAnswer(mrYes);
        form.DeleteDetailRecordA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Are you sure you want to delete the entry?"});
        // Gold reuses scheme s1 of the deleted Bronze and still posts, so a level marked deleted
        // no longer holds its scheme.
        form.AddDetailRecordA->trigger();
        form.DetailCDS.FieldByName("LEVEL_NO")->SetValue(3);
        form.DetailCDS.FieldByName("NAME")->SetValue("Gold");
        form.DetailCDS.FieldByName("SCHEME_ID")->SetValue(s1);
        QCOMPARE(PostOrCancel(form.DetailCDS), QStringList{});
        QVERIFY(form.DetailCDS.Locate("NAME", "Gold"));
        form.DetailCDS.Edit();
        // A threshold and its target type are filled, so DeleteTransferA below has something to
        // clear.
        form.DetailCDS.FieldByName("THRESHOLD")->SetValue(500);
        form.DetailCDS.FieldByName("THRESHOLD_ACCOUNT_TYPE_ID")->SetValue(m_usedType);
        form.DetailCDS.Post();
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});

        const QString type = QString::number(key);
        // The transaction codes are derived from the key: key*10+1 as debit and key*10+2 as
        // credit, so key 7 would give 71 and 72.
        QCOMPARE(m_server
                     .Scalar("SELECT NAME || '/' || ACCOUNT_CLASS || '/' || TRANSACTION_DEBIT_ID || '/' || "
                             "TRANSACTION_CREDIT_ID FROM ACCOUNT_TYPES WHERE ACCOUNT_TYPE_ID = " +
                             type)
                     .toString(),
                 QString("Cinema club/2/%1/%2").arg(key * 10 + 1).arg(key * 10 + 2));
        const QString levelsOfType = "SELECT LIST(NAME || ':' || LEVEL_NO || ':' || DELETED || ':' || BLOCKED || ':' || "
                                     "SCHEME_ID, ',') FROM (SELECT * FROM ACCOUNT_LEVELS WHERE ACCOUNT_TYPE_ID = ? ORDER BY NAME)";
        // Bronze stays in the table marked deleted (third field 1) instead of being removed.
        // Silver carries the chosen m_schemes[2] and BLOCKED 1.
        QCOMPARE(m_server.Scalar(levelsOfType, {key}).toString(),
                 QString("Bronze:1:1:0:%1,Gold:3:0:0:%1,Silver:2:0:1:%2").arg(s1).arg(m_schemes[2]));
        // The charging edit shows the credit code, and the charging-off edit shows the debit code.
        QCOMPARE(form.ChargingE->text(), QString::number(key * 10 + 2));
        QCOMPARE(form.ChargingOffE->text(), QString::number(key * 10 + 1));
        // The data module's shared types and levels know the new ones.
        QVERIFY(m_dm->AccountTypesCDS.Locate("ACCOUNT_TYPE_ID", key));
        QVERIFY(m_dm->AccountLevelsCDS.Locate("NAME", "Gold"));
        // The levels show by number.
        QStringList order;
        // ViewValue reads rows in the order the view shows them: the deleted Bronze is absent, and
        // Silver (2) comes before Gold (3).
        for (int r = 0; r < form.DetailCDS.RecordCount(); ++r)
            order << form.DetailCDS.ViewValue(r, form.DetailCDS.FieldIndex("NAME")).toString();
        QCOMPARE(order, (QStringList{"Silver", "Gold"}));

        // "Delete transferring information" clears the thresholds of a saved level.
        QVERIFY(form.DetailCDS.Locate("NAME", "Gold"));
        // The command is enabled on Gold, which has a saved threshold.
        QVERIFY(form.DeleteTransferA->isEnabled());
        MessageBoxSeam::QueueAnswer(mrYes);
        form.DeleteTransferA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Delete information on the transfer to the other level?"});
        // The cleared fields reach the server only with this save.
        form.SaveChangesA->trigger();
        QCOMPARE(m_server
                     .Scalar("SELECT COUNT(*) FROM ACCOUNT_LEVELS WHERE NAME = 'Gold' AND ACCOUNT_TYPE_ID = " + type +
                             " AND THRESHOLD IS NULL AND THRESHOLD_ACCOUNT_TYPE_ID IS NULL")
                     .toInt(),
                 1);
    }

    // Classifier links by direction: each classifier once per direction, the
    // direction fixed while a link is edited, rows removed after the plain question.
    void classifierLinks()
    {
        // A fresh class-1 type, so its links start empty in both directions.
        QVERIFY(m_server.Exec("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) "
                              "VALUES (9700001, 'Links test', 1, 1, 0)"));
        const qint64 c1 = m_clients[0], c2 = m_clients[1];
        TEAccountTypesForm form;
        form.show();
        TDetailPage &links = *form.LinksPage;
        QVERIFY(form.MasterCDS.Locate("ACCOUNT_TYPE_ID", 9700001));
        // The form opens on direction 2, shown by the charging radio button.
        QCOMPARE(form.LinkType(), 2);
        QVERIFY(links.AddA->isEnabled());
        form.AddPageRecord(links);
        links.CDS->FieldByName("CLIENT_ID")->SetValue(c1);
        // While an unposted link is pending, switching direction is refused and the radio stays on
        // charging; the pending row then posts normally.
        QVERIFY(!form.SetLinkType(1));
        QCOMPARE(ShownTexts(), QStringList{"It is necessary to accept changes in classifiers"});
        QVERIFY(form.ChargingRB->isChecked());
        QCOMPARE(PostOrCancel(*links.CDS), QStringList{});

        form.DetailsPC->setCurrentIndex(0);
        // The tab is moved away, so the refusal below can be seen bringing the links page forward.
        form.AddPageRecord(links);
        // A row with no classifier is refused and cancelled.
        QCOMPARE(PostOrCancel(*links.CDS), QStringList{"The classifier was not selected!"});
        QCOMPARE(form.DetailsPC->currentWidget(), links.Page);
        form.AddPageRecord(links);
        QVERIFY(!links.CDS->FieldByName("CLIENT_ID")->ReadOnly());
        links.CDS->FieldByName("CLIENT_ID")->SetValue(c1);
        // c1 a second time in the same direction is refused.
        QCOMPARE(PostOrCancel(*links.CDS),
                 QStringList{"The account type alrady has the following classifier in the list!"});

        // The same classifier charging off is another link.
        QVERIFY(form.SetLinkType(1));
        QVERIFY(form.ChargingOffRB->isChecked());
        // The list shows only the current direction, and there is nothing yet for charging off.
        QCOMPARE(links.CDS->RecordCount(), 0);
        // Both c1, already linked for charging, and c2 post here; each new row takes LINK_TYPE 1
        // from the chosen direction.
        for (qint64 c : {c1, c2}) {
            form.AddPageRecord(links);
            QCOMPARE(links.CDS->FieldByName("LINK_TYPE")->AsInteger(), 1);
            links.CDS->FieldByName("CLIENT_ID")->SetValue(c);
            QCOMPARE(PostOrCancel(*links.CDS), QStringList{});
        }
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const char *count =
            "SELECT COUNT(*) FROM ACCOUNT_TYPE_CLIENTS WHERE ACCOUNT_TYPE_ID = 9700001 AND LINK_TYPE = ?";
        // After the save there is one link for direction 2 (c1) and two for direction 1 (c1, c2).
        QCOMPARE(m_server.Scalar(count, {2}).toInt(), 1);
        QCOMPARE(m_server.Scalar(count, {1}).toInt(), 2);

        // Locating the type again shows its links, still filtered to charging off.
        QVERIFY(form.MasterCDS.Locate("ACCOUNT_TYPE_ID", 9700001));
        QCOMPARE(links.CDS->RecordCount(), 2);
        QVERIFY(links.CDS->Locate("CLIENT_ID", c2));
        // A saved link keeps its classifier.
        QVERIFY(links.CDS->FieldByName("CLIENT_ID")->ReadOnly());
        MessageBoxSeam::QueueAnswer(mrYes);
        // Deleting c2 after the Yes leaves one charging-off link on the server; switching back to
        // charging shows the single c1 link there.
        form.DeletePageRecord(links);
        QCOMPARE(ShownTexts(), QStringList{"Are you sure you want to delete the entry?"});
        form.SaveChangesA->trigger();
        QCOMPARE(m_server.Scalar(count, {1}).toInt(), 1);
        QVERIFY(form.SetLinkType(2));
        QCOMPARE(links.CDS->RecordCount(), 1);
    }

    // The server keeps the rules whatever a client sends: the class of a type in
    // use, the read-only right, and the levels referred to by accounts.
    void accountTypeServerRules()
    {
        // A bare connection and a dataset on the provider send changes as any client could, with
        // no editor checks in between.
        TRemoteConnection connection;
        connection.Open(0, "127.0.0.1", m_server.Port());
        connection.LogOn("acct_editor", PasswordDigest(kPassword));
        TClientDataSet types;
        types.SetRemoteServer(&connection);
        types.SetProviderName("AccountTypesDSP");
        types.Open();
        QVERIFY(types.Locate("ACCOUNT_TYPE_ID", m_usedType));
        types.Edit();
        // The class is flipped to 3, or to 4 when it is already 3, so the change is always a real
        // one.
        types.FieldByName("ACCOUNT_CLASS")->SetValue(types.FieldByName("ACCOUNT_CLASS")->AsInteger() == 3 ? 4 : 3);
        types.Post();
        QStringList refused;
        // Refusals are collected and answered with raCancel. The handler is used only by
        // ApplyUpdates, so setting it after Post is enough; it stays attached for the levels apply
        // at the end.
        types.OnReconcileError = [&](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
            refused << e.Message;
            return raCancel;
        };
        // Exactly one row is refused, with a message naming the class.
        QCOMPARE(types.ApplyUpdates(0), 1);
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused[0].contains("class"), qPrintable(refused[0]));
        // The comparison uses the dataset's current class, so it holds only when the server row
        // and the dataset both have the class from before the flip.
        QCOMPARE(m_server
                     .Scalar("SELECT COUNT(*) FROM ACCOUNT_TYPES WHERE ACCOUNT_TYPE_ID = ? AND ACCOUNT_CLASS = ?",
                             {m_usedType, types.FieldByName("ACCOUNT_CLASS")->AsInteger()})
                     .toInt(),
                 1);
        // acct_bare lacks the right to ask and gets a coded refusal.
        QCOMPARE(CallError("acct_bare", "CS_Get_Account_Used", {m_usedType}).contains("CARD_SYSTEM_0023"), true);
        // Reading only: the view-only user with the right may ask.
        TRemoteConnection viewer;
        viewer.Open(0, "127.0.0.1", m_server.Port());
        viewer.LogOn("acct_viewer", PasswordDigest(kPassword));
        // 9700001 is a type no account refers to, so the viewer's second call answers false.
        QVariantList used{m_usedType}, unused{qint64(9700001)};
        QCOMPARE(viewer.Call("CS_Get_Account_Used", used).toBool(), true);
        QCOMPARE(viewer.Call("CS_Get_Account_Used", unused).toBool(), false);

        // The holder of 0024 sees the types read-only; the server refuses his changes.
        TRemoteConnection reader;
        reader.Open(0, "127.0.0.1", m_server.Port());
        reader.LogOn("acct_reader", PasswordDigest(kPassword));
        // Each provider must refuse acct_reader's renamed first row with an exception; an apply
        // that returns reaches QFAIL naming the provider.
        for (const char *provider : {"AccountTypesDSP", "TimesDSP", "PropertiesDSP"}) {
            TClientDataSet ds;
            ds.SetRemoteServer(&reader);
            ds.SetProviderName(provider);
            ds.Open();
            ds.First();
            ds.Edit();
            ds.FieldByName("NAME")->SetValue(ds.FieldByName("NAME")->AsString() + " changed");
            ds.Post();
            try {
                ds.ApplyUpdates(0);
                QFAIL(provider);
            } catch (const std::exception &e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains("allows only viewing"), e.what());
            }
        }
        // A level that accounts are at is not marked deleted.
        QVERIFY(types.Locate("ACCOUNT_TYPE_ID", m_usedType));
        // The nested levels belong to the current type row, so the used type is located before
        // they open.
        TClientDataSet levels;
        levels.SetDataSetField(&types, "ACCOUNTLEVELSQ");
        levels.Open();
        // The level chosen is one that an account actually refers to.
        const qint64 level =
            m_server
                .Scalar("SELECT FIRST 1 ACCOUNT_LEVEL_ID FROM PEOPLE_ACCOUNTS WHERE ACCOUNT_TYPE_ID = ?", {m_usedType})
                .toLongLong();
        QVERIFY(levels.Locate("ACCOUNT_LEVEL_ID", level));
        levels.Edit();
        levels.FieldByName("DELETED")->SetValue(1);
        levels.Post();
        // The handler set above still appends to refused; the list is cleared so only this apply's
        // message is read.
        refused.clear();
        // The nested change travels with the master's ApplyUpdates and is its one refused row.
        QCOMPARE(types.ApplyUpdates(0), 1);
        QVERIFY2(refused.value(0).contains("Accounts at this level"), qPrintable(refused.value(0)));
        // On the server the level keeps DELETED 0.
        QCOMPARE(m_server.Scalar("SELECT DELETED FROM ACCOUNT_LEVELS WHERE ACCOUNT_LEVEL_ID = ?", {level}).toInt(), 0);
    }

    // A scheme with periods: the checks, the defaults of a new period, and the
    // timeline's ranges where periods overlap, end at midnight or skip a week.
    void timeSchemes()
    {
        // The existing name makes the duplicate check fire; the new scheme then takes another
        // name.
        QVERIFY(m_server.Exec("INSERT INTO TIMES (TIME_ID, NAME, DELETED) VALUES (9740001, 'Weekend days', 0)"));
        TETimesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, " ");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"The name of time scheme was not defined!"});
        Type(form.NameDBTE, "Weekend days");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"The folowing time scheme alreagy exists in the list!"});
        Type(form.NameDBTE, "Matinee and late");
        // The master is posted before periods are added.
        form.MasterCDS.Post();

        const int year = m_dm->CS_Get_System_Date().date().year();
        form.AddDetailRecordA->trigger();
        TClientDataSet &p = form.DetailCDS;
        // Defaults of a new period: active, and the masks 4095, 63 and 127, which have their low
        // 12, 6 and 7 bits set. The period covers the whole system year, from January 1 at
        // midnight to December 31.
        QCOMPARE(p.FieldByName("PERIOD_ACTIVE")->AsInteger(), 1);
        QCOMPARE(p.FieldByName("MONTHS")->AsInteger(), 4095);
        QCOMPARE(p.FieldByName("WEEKS")->AsInteger(), 63);
        QCOMPARE(p.FieldByName("DAYS")->AsInteger(), 127);
        QCOMPARE(p.FieldByName("DATE_START")->AsDateTime(), QDateTime(QDate(year, 1, 1), QTime(0, 0)));
        QCOMPARE(p.FieldByName("DATE_END")->AsDateTime().date(), QDate(year, 12, 31));
        QCOMPARE(p.FieldByName("TIME_FROM")->Value().toTime(), QTime(0, 0));
        // The default row was only inspected and is cancelled.
        p.Cancel();

        // One period attempt; when End is valid it overrides DATE_END before posting.
        struct TPeriod
        {
            QString Name;
            QTime From, To;
            QString Refusal;
            QDateTime End = {};
        };
        // Traced: no name is refused. Morning 8-12, Noon 11-14 and Late 22-0 post, with Late's
        // 00:00 end accepted while 10-9 is refused as backwards. Morning again is a duplicate
        // name. Past ends on January 1 of last year, before its default start, and is refused, so
        // three periods stand.
        const QList<TPeriod> periods = {
            {"", QTime(8, 0), QTime(12, 0), "The range name was not defined!"},
            {"Morning", QTime(8, 0), QTime(12, 0), ""},
            {"Noon", QTime(11, 0), QTime(14, 0), ""},
            {"Backwards", QTime(10, 0), QTime(9, 0), "The wrong time range was defined!"},
            {"Late", QTime(22, 0), QTime(0, 0), ""},
            {"Morning", QTime(6, 0), QTime(7, 0), "There is the following range in the list!"},
            {"Past", QTime(6, 0), QTime(7, 0), "The wrong date range of the valid period was defined!",
             QDateTime(QDate(year - 1, 1, 1), QTime(0, 0))},
        };
        for (const TPeriod &t : periods) {
            form.AddDetailRecordA->trigger();
            p.FieldByName("NAME")->SetValue(t.Name);
            p.FieldByName("TIME_FROM")->SetValue(t.From);
            p.FieldByName("TIME_TO")->SetValue(t.To);
            if (t.End.isValid())
                p.FieldByName("DATE_END")->SetValue(t.End);
            QCOMPARE(PostOrCancel(p), t.Refusal.isEmpty() ? QStringList{} : QStringList{t.Refusal});
        }
        // The weeks and days read as their names; an empty set as "Not specified".
        auto *weeks = qobject_cast<TBitsDelegate *>(form.DetailGrid->itemDelegateForColumn(8));
        // Column 8 holds the weeks. The delegate lists set bits as 1-based numbers, so 31 (bits 0
        // to 4) reads "1, 2, 3, 4, 5".
        QVERIFY(weeks);
        QCOMPARE(weeks->Text(31), QString("1, 2, 3, 4, 5"));
        QCOMPARE(weeks->Text(0), QString("Not specified"));
        // Both morning periods apply: one range; the late one ends at the end of the day.
        const QDateTime noon(QDate(year, 3, 10), QTime(12, 0));
        // On March 10 at noon, the overlapping Morning and Noon merge into one range, 08:00-14:00.
        // Late ends at 23:59:59 instead of wrapping to midnight.
        form.SetMoment(noon);
        QCOMPARE(RangeTexts(form.Ranges), (QStringList{"08:00:00-14:00:00", "22:00:00-23:59:59"}));
        // The scale shows the ranges and the moment.
        form.TimeLinePB->resize(960, 48);
        const QImage shot = form.TimeLinePB->grab().toImage();
        // The sample x is 1 plus the hour's share of 959 pixels: 9 h gives 1 + int(359.6) = 360,
        // inside a range, and 17 h gives 680, outside all. y 10 lies within the 48-pixel height.
        const int w = 960 - 2 + 1;
        const int middle = 10;
        auto at = [&](double hour) { return shot.pixelColor(1 + int(hour / 24.0 * w), middle); };
        QCOMPARE(at(9), QColor(0xC6, 0xD3, 0xEF));
        QCOMPARE(at(17), QColor(0xEF, 0xD3, 0xC6));

        // A morning limited to weeks 1 to 5 stays out on a day of week 6.
        QVERIFY(p.Locate("NAME", "Morning"));
        p.Edit();
        // WEEKS 31 keeps weeks 1 to 5 and drops week 6.
        p.FieldByName("WEEKS")->SetValue(31);
        p.Post();
        // Steps a day at a time from January 1 until WeekOfMonth gives 6.
        QDate sixth(year, 1, 1);
        while (TETimesForm::WeekOfMonth(sixth) != 6)
            sixth = sixth.addDays(1);
        form.SetMoment(QDateTime(sixth, QTime(12, 0)));
        // Only Noon, still on all weeks (63), covers the middle of that day now: 11:00-14:00, plus
        // Late.
        QCOMPARE(RangeTexts(form.Ranges), (QStringList{"11:00:00-14:00:00", "22:00:00-23:59:59"}));

        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        // Ordered by name: Morning is saved with 31, the others with the default 63.
        QCOMPARE(m_server
                     .Scalar("SELECT LIST(NAME || ' ' || WEEKS, ',') FROM (SELECT P.NAME, P.WEEKS FROM TIME_PERIODS P "
                             "JOIN TIMES T ON T.TIME_ID = P.TIME_ID WHERE T.NAME = 'Matinee and late' ORDER BY P.NAME)")
                     .toString(),
                 QString("Late 63,Morning 31,Noon 63"));
        // Late's end is stored as 00:00, though the timeline draws it to 23:59:59.
        QCOMPARE(m_server.Scalar("SELECT TIME_TO FROM TIME_PERIODS WHERE NAME = 'Late'").toTime(), QTime(0, 0));
    }

    // A bonus scheme: its name rule, rates by time scheme with their rules, the
    // timeline where the lower priority number wins, promotions that point to
    // their scheme, and the add-on-rate script through the debugger.
    void bonusSchemes()
    {
        const int year = m_dm->CS_Get_System_Date().date().year();
        // Two time schemes covering 10:00-18:00 and 16:00-22:00 through the whole system year,
        // overlapping from 16 to 18, and a promotion row for the promotions page.
        for (const QString &sql :
             {QStringLiteral("INSERT INTO TIMES (TIME_ID, NAME, DELETED) VALUES (9750001, 'BS daytime', 0)"),
              QStringLiteral("INSERT INTO TIMES (TIME_ID, NAME, DELETED) VALUES (9750002, 'BS evening', 0)"),
              QStringLiteral("INSERT INTO TIME_PERIODS (TIME_PERIOD_ID, TIME_ID, PERIOD_ACTIVE, COLOR, NAME, TIME_FROM, "
                             "TIME_TO, DATE_START, DATE_END, MONTHS, WEEKS, DAYS, DELETED) VALUES (9751001, 9750001, 1, 0, "
                             "'Day', '10:00', '18:00', '%1-01-01 00:00', '%1-12-31 23:59:59', 4095, 63, 127, 0)")
                  .arg(year),
              QStringLiteral("INSERT INTO TIME_PERIODS (TIME_PERIOD_ID, TIME_ID, PERIOD_ACTIVE, COLOR, NAME, TIME_FROM, "
                             "TIME_TO, DATE_START, DATE_END, MONTHS, WEEKS, DAYS, DELETED) VALUES (9751002, 9750002, 1, 0, "
                             "'Evening', '16:00', '22:00', '%1-01-01 00:00', '%1-12-31 23:59:59', 4095, 63, 127, 0)")
                  .arg(year),
              QStringLiteral("INSERT INTO OPERATION_PARAMS (OPERATION_PARAM_ID, NAME, CODE_NAME, OPERATION_MODE, "
                             "CPU_PRIORITY, DELETED) VALUES (9752001, 'BS promotion', 'BS_PROMO', 2, 3, 0)")})
            QVERIFY2(m_server.Exec(sql), qPrintable(sql));
        // Rights are granted again before the form is built; the script is then not locked.
        Grant(EditorRights());
        TESchemesForm form;
        form.show();
        QVERIFY(!form.ScriptLocked);
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "   ");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"The scheme name was not defined!"});
        // The name is set on the field directly, bypassing Type. It matches a scheme already in
        // the server's data and is refused as a duplicate.
        form.MasterCDS.FieldByName("NAME")->SetValue(QString::fromUtf8("Бонусы 5%"));
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"There is already the following scheme in the list!"});
        Type(form.NameDBTE, "BS evenings");
        Type(form.RateDBTE, "4.5");
        form.MasterCDS.Post();
        // The key exists once the master is posted, and EXTERNAL_ID is filled with the same
        // number.
        const qint64 scheme = form.MasterCDS.FieldValue("SCHEME_ID").toLongLong();
        QVERIFY(scheme > 0);
        QCOMPARE(form.MasterCDS.FieldValue("EXTERNAL_ID").toLongLong(), scheme);

        TClientDataSet &r = form.DetailCDS;
        // One rate attempt. Priority and time scheme may be null to reach the missing-value
        // checks, and every attempt sets RATE 7.
        struct TRate
        {
            QVariant Priority, Time;
            int Color;
            QString Refusal;
        };
        // Traced: no priority, then no time scheme, are refused. Priority 2 on daytime posts.
        // Daytime again at priority 3 is a duplicate time scheme, and priority 2 again on evening
        // is a duplicate priority. Priority 1 on evening posts, so two rates stand.
        const QList<TRate> rates = {
            {QVariant(), 9750001, 0x0000FF, "The priority was not mentioned!"},
            {2, QVariant(), 0x0000FF, "Time scheme was not mentioned!"},
            {2, 9750001, 0x0000FF, ""},
            {3, 9750001, 0x00FF00, "The folowing time scheme alreagy exists in the list!"},
            {2, 9750002, 0x00FF00, "There is aready a scheme parameter in the list!"},
            {1, 9750002, 0xFF0000, ""},
        };
        for (const TRate &t : rates) {
            form.AddDetailRecordA->trigger();
            // Every new rate starts at 0 before the test sets 7.
            QCOMPARE(r.FieldValue("RATE").toDouble(), 0.0);
            r.FieldByName("PRIORITY")->SetValue(t.Priority);
            r.FieldByName("TIME_ID")->SetValue(t.Time);
            r.FieldByName("COLOR")->SetValue(t.Color);
            r.FieldByName("RATE")->SetValue(7);
            QCOMPARE(PostOrCancel(r), t.Refusal.isEmpty() ? QStringList{} : QStringList{t.Refusal});
        }
        QCOMPARE(r.RecordCount(), 2);

        // 10-18 daytime (priority 2, red), 16-22 evening (priority 1, blue): the evening wins 16-18.
        form.DateTimeDE->setDateTime(QDateTime(QDate(year, 6, 10), QTime(12, 0)));
        // In 16-18 the evening's priority 1 beats daytime's 2, so daytime is cut to 10-16 and the
        // evening keeps 16-22.
        QCOMPARE(RangeTexts(form.Ranges), (QStringList{"10:00:00-16:00:00", "16:00:00-22:00:00"}));
        form.TimeLinePB->resize(960, 48);
        const QImage shot = form.TimeLinePB->grab().toImage();
        const int w = 960 - 2 + 1;
        // Same mapping as in timeSchemes: 11 h samples x 440, 17 h samples x 680 and 23 h samples
        // x 920, the last outside every range.
        auto at = [&](double hour) { return shot.pixelColor(1 + int(hour / 24.0 * w), 10); };
        QCOMPARE(at(11), QColor(Qt::red));
        QCOMPARE(at(17), QColor(Qt::blue));
        QCOMPARE(at(23), QColor(0xEF, 0xD3, 0xC6));

        // A promotion belongs to the scheme, not to the current rate.
        TClientDataSet &promo = *form.PromotionsPage->CDS;
        // The promotion row takes the scheme's key, not a rate's; the same promotion added again
        // is refused.
        form.AddPageRecord(*form.PromotionsPage);
        promo.FieldByName("OPERATION_PARAM_ID")->SetValue(9752001);
        promo.FieldByName("PRIORITY")->SetValue(1);
        QCOMPARE(PostOrCancel(promo), QStringList{});
        QCOMPARE(promo.FieldValue("SCHEME_ID").toLongLong(), scheme);
        form.AddPageRecord(*form.PromotionsPage);
        promo.FieldByName("OPERATION_PARAM_ID")->SetValue(9752001);
        QCOMPARE(PostOrCancel(promo), QStringList{"The promotion is already in the list!"});

        // The add-on rate is edited in the debugger and kept with the scheme.
        QTimer::singleShot(100, &form, [] {
            // Runs from the single-shot timer inside the event loop EditScript keeps while the
            // debugger is open. It sets the script text, queues Yes for the question closing
            // brings, and closes the window.
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *debugger = qobject_cast<TScriptDebuggerForm *>(w); debugger && debugger->isVisible()) {
                    debugger->Editor()->setText(QStringLiteral("begin\n  Result := 1.5;\nend."));
                    MessageBoxSeam::QueueAnswer(mrYes);
                    debugger->close();
                }
        });
        QVERIFY(form.EditScript());
        // Discards the box raised when the debugger closed, so the save's messages are compared on
        // their own.
        ShownTexts();
        // The script, the rates and the promotion reach the server in this one save.
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(m_server.Scalar("SELECT PASCAL_SCRIPT FROM SCHEMES WHERE SCHEME_ID = ?", {scheme}).toString(),
                 QString("begin\n  Result := 1.5;\nend."));
        // RATE 7 is stored with two decimals, and the rows come back by priority: evening first.
        QCOMPARE(m_server.Scalar("SELECT LIST(PRIORITY || ':' || TIME_ID || ':' || RATE, ',') FROM (SELECT * FROM "
                                 "SCHEME_PARAMS WHERE SCHEME_ID = ? ORDER BY PRIORITY)",
                                 {scheme})
                     .toString(),
                 QString("1:9750002:7.00,2:9750001:7.00"));
        // Each saved rate's EXTERNAL_ID equals its own key.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM SCHEME_PARAMS WHERE SCHEME_ID = ? AND EXTERNAL_ID = "
                                 "SCHEME_PARAM_ID",
                                 {scheme})
                     .toInt(),
                 2);
        QCOMPARE(m_server.Scalar("SELECT SCHEME_ID FROM SCHEME_OPERATIONS WHERE OPERATION_PARAM_ID = 9752001")
                     .toLongLong(),
                 scheme);
    }

    // Types offered for a new account: live, active, subscribable today; levels for the classes that have them.
    void newAccountDialog()
    {
        const QDate today = m_dm->CS_Get_System_Date().date();
        // Columns: key, name, class, active, deleted, subscribe from, subscribe to. Only Ends
        // today (its last day is today, inclusive) and Deposit test (no dates) should be offered.
        const QList<QVariantList> types = {
            {9710001, "Ended yesterday", 1, 1, 0, today.addDays(-30), today.addDays(-1)},
            {9710002, "Ends today", 1, 1, 0, today.addDays(-30), today},
            {9710003, "Not active", 1, 0, 0, QVariant(), QVariant()},
            {9710004, "Marked deleted", 1, 1, 1, QVariant(), QVariant()},
            {9710005, "Deposit test", 3, 1, 0, QVariant(), QVariant()},
            {9710006, "Starts tomorrow", 1, 1, 0, today.addDays(1), QVariant()},
        };
        for (const QVariantList &t : types)
            QVERIFY(
                m_server.Exec("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, ACCOUNT_CLASS, IS_ACTIVE, DELETED, "
                              "SUBSCRIBE_DATE_FROM, SUBSCRIBE_DATE_TO) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              t));
        // The levels of Ends today are inserted out of number order; Level gone is marked deleted.
        for (const QVariantList &l :
             {QVariantList{9711002, 2, "Level two", 0}, QVariantList{9711001, 1, "Level one", 0},
              QVariantList{9711003, 3, "Level gone", 1}})
            QVERIFY(
                m_server.Exec("INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, DELETED) "
                              "VALUES (?, 9710002, ?, ?, ?)",
                              l));
        QStringList offered, levels;
        bool levelsWithDeposit = true;
        // The hook acts in place of the user while the dialog is up and returns whether the dialog
        // ended accepted.
        SetNewAccountDialogHook([&](TDAccountTypeForm &dialog) {
            for (int i = 0; i < dialog.AccountTypeCB->count(); ++i)
                offered << dialog.AccountTypeCB->itemText(i);
            dialog.AccountTypeCB->setCurrentIndex(dialog.AccountTypeCB->findText("Deposit test"));
            // Deposit test, of class 3, must leave the level combo disabled and empty.
            levelsWithDeposit = dialog.LevelCB->isEnabled() || dialog.LevelCB->count() > 0;
            // No type chosen: refused, the dialog stays.
            dialog.AccountTypeCB->setCurrentIndex(-1);
            dialog.Confirm();
            // Level one and Level two come in number order, whichever was inserted first, and the
            // deleted one is left out; index 1 picks Level two (9711002).
            dialog.AccountTypeCB->setCurrentIndex(dialog.AccountTypeCB->findText("Ends today"));
            for (int i = 0; i < dialog.LevelCB->count(); ++i)
                levels << dialog.LevelCB->itemText(i);
            dialog.LevelCB->setCurrentIndex(1);
            dialog.Confirm();
            return dialog.result() == QDialog::Accepted;
        });
        // The guard removes the hook even when a check returns early.
        const auto unhook = qScopeGuard([] { SetNewAccountDialogHook(nullptr); });
        qint32 accountClass = 0;
        qint64 type = 0, level = 0;
        QVERIFY(ChooseNewAccount(nullptr, accountClass, type, level));
        QVERIFY(offered.contains("Ends today"));
        QVERIFY(offered.contains("Deposit test"));
        for (const char *hidden : {"Ended yesterday", "Not active", "Marked deleted", "Starts tomorrow"})
            QVERIFY2(!offered.contains(hidden), hidden);
        QVERIFY(!levelsWithDeposit);
        // Exactly one message is shown over the whole dialog run.
        QCOMPARE(ShownTexts(),
                 QStringList{"Thre are no levels for this account type.\rThat is why you cannot select it for "
                             "the new account creation!"});
        QCOMPARE(levels, (QStringList{"Level one", "Level two"}));
        QCOMPARE(accountClass, 1);
        QCOMPARE(type, 9710002);
        // The outputs carry class 1, the type and the level last chosen, despite the refused
        // confirmation before.
        QCOMPARE(level, 9711002);
    }

    // Codes unique also among deleted properties, values checked against their
    // types, the test button, and the shared properties reloaded after a save.
    void propertiesEditor()
    {
        // A deleted property holding OLD_CODE, a code that a new property must still not reuse.
        QVERIFY(m_server.Exec("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, CODE_NAME, PROPERTY_TYPE, DELETED) "
                              "VALUES (9720001, 'Retired', 'OLD_CODE', 1, 1)"));
        TEPropertiesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Seat preference");
        Type(form.CodeDBTE, "OLD_CODE");
        // With the third kind box alone checked, PROPERTY_TYPE reads 4 after the post.
        form.KindCBs[2]->setChecked(true); // customers
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"There is already the property with the following code in the list!"});
        Type(form.CodeDBTE, "SEAT");
        form.MasterCDS.Post();
        QCOMPARE(form.MasterCDS.FieldByName("PROPERTY_TYPE")->AsInteger(), 4);

        TClientDataSet &v = form.DetailCDS;
        form.AddDetailRecordA->trigger();
        v.FieldByName("NAME")->SetValue("Aisle since");
        v.FieldByName("VALUE_VARIANT")->SetValue("31.12.2024");
        v.FieldByName("VALUE_TYPE")->SetValue(4);
        // Here the refused row is not cancelled, so the corrected value below posts the same row.
        try {
            v.Post();
        } catch (const std::exception &) {
        }
        // Value type 4 wants the form named in the message: 31.12.2024 fails, and 2024-12-31
        // passes.
        QCOMPARE(ShownTexts(), QStringList{"Wrong entered property value!\r\nYYYY-MM-DD"});
        v.FieldByName("VALUE_VARIANT")->SetValue("2024-12-31");
        v.Post();
        form.AddDetailRecordA->trigger();
        v.FieldByName("NAME")->SetValue("Aisle since");
        // The repeated name is refused and cancelled.
        QCOMPARE(PostOrCancel(v), QStringList{"There is already the property value with the following name!"});
        form.AddDetailRecordA->trigger();
        v.FieldByName("NAME")->SetValue("Share");
        v.FieldByName("VALUE_TYPE")->SetValue(2);
        v.FieldByName("VALUE_VARIANT")->SetValue("1,5");
        // TestValueA checks the text against type 2 without posting: "1,5" passes, and a phrase of
        // words fails.
        form.TestValueA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Test is successfully completed!"});
        v.FieldByName("VALUE_VARIANT")->SetValue("one and a half");
        form.TestValueA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Wrong entered property value!"});
        // Without a type any text is kept.
        v.FieldByName("VALUE_TYPE")->Clear();
        // With the type cleared, the phrase is kept, so the property has two values: Aisle since
        // and Share.
        QCOMPARE(PostOrCancel(v), QStringList{});
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(
            m_server.Scalar("SELECT CODE_NAME || '/' || PROPERTY_TYPE FROM PROPERTIES WHERE NAME = 'Seat preference'")
                .toString(),
            QString("SEAT/4"));
        QCOMPARE(
            m_server
                .Scalar("SELECT COUNT(*) FROM PROPERTY_VALUES V JOIN PROPERTIES P ON P.PROPERTY_ID = V.PROPERTY_ID "
                        "WHERE P.NAME = 'Seat preference'")
                .toInt(),
            2);
        // After the save, the data module's properties list holds the new property.
        QVERIFY(m_dm->PropertiesCDS.Locate("NAME", "Seat preference"));

        // Properties without a code do not clash with each other.
        for (const char *name : {"No code one", "No code two"}) {
            // A code of one space is saved as NULL twice, with no duplicate-code refusal.
            form.AddRecordA->trigger();
            Type(form.NameDBTE, name);
            Type(form.CodeDBTE, " ");
            form.SaveChangesA->trigger();
            QCOMPARE(ShownTexts(), QStringList{});
        }
        QCOMPARE(
            m_server.Scalar("SELECT COUNT(*) FROM PROPERTIES WHERE NAME LIKE 'No code%' AND CODE_NAME IS NULL").toInt(),
            2);
    }

    // The dialog shows the properties of its kind with their live values, applies
    // a set, answers null for "< Unchanged >", and is read-only when asked.
    void propertiesDialog()
    {
        QStringList shownIds, cardValues;
        QString caption;
        bool allUnchanged = true;
        // This hook records what the dialog shows and confirms it unchanged.
        SetPropertiesDialogHook([&](TDPropertiesForm &dialog) {
            caption = dialog.windowTitle();
            for (QComboBox *box : dialog.ValueBoxes) {
                shownIds << box->property("PropertyId").toString();
                // Every box must start on index 0, "< Unchanged >".
                allUnchanged = allUnchanged && box->currentIndex() == 0 && box->itemText(0) == "< Unchanged >";
            }
            if (QComboBox *box = dialog.BoxOf(9730001))
                for (int i = 0; i < box->count(); ++i)
                    cardValues << box->itemText(i);
            return true;
        });
        const auto unhook = qScopeGuard([] { SetPropertiesDialogHook(nullptr); });
        QVariant values;
        // Kind 1, caption text "Card 42", not read-only.
        QVERIFY(ShowPropertiesDialog(nullptr, values, 1, "Card 42", false));
        QCOMPARE(caption, QString("Properties: Card 42"));
        QVERIFY(shownIds.contains("9730001"));
        // Among the fixtures, only the card property is offered for kind 1; the owner, groups and
        // deleted ones are not.
        for (const char *other : {"9730002", "9730003", "9730004"})
            QVERIFY2(!shownIds.contains(other), other);
        // The list is "< Unchanged >", "< No >", then the live values; the deleted C3 is left out.
        QCOMPARE(cardValues, (QStringList{"< Unchanged >", "< No >", "C1", "C2"}));
        QVERIFY(allUnchanged);
        // Confirmed as it is: every property null.
        const QVariantList result = values.toList();
        // There is one [id, value] pair per shown box, and confirming unchanged gives a null value
        // in each.
        QCOMPARE(result.size(), shownIds.size());
        for (const QVariant &pair : result)
            QVERIFY(!pair.toList().value(1).isValid());

        // A set applied: values, -1 as "< No >", null as "< Unchanged >"; junk skipped.
        QList<int> indexes;
        // This hook records the owner property's starting index, then chooses O2.
        SetPropertiesDialogHook([&](TDPropertiesForm &dialog) {
            indexes << dialog.BoxOf(9730002)->currentIndex();
            dialog.ChooseValue(9730002, 9731012);
            return true;
        });
        // Three inputs for kind 2: O1 mixed with junk entries, -1, and null with the id given as
        // text. They open the box on 2 (O1), 1 ("< No >") and 0 ("< Unchanged >"). The junk and
        // the one-item pair are skipped, and the id given as text still matches.
        for (const QVariant &set : {QVariant(QVariantList{QVariantList{9730002, 9731011}, "junk", QVariantList{1}}),
                                    QVariant(QVariantList{QVariantList{9730002, -1}}),
                                    QVariant(QVariantList{QVariantList{"9730002", QVariant()}})}) {
            QVariant v = set;
            QVERIFY(ShowPropertiesDialog(nullptr, v, 2, QString(), false));
            bool found = false;
            // Whatever the input, the result carries O2 for the owner property.
            for (const QVariant &pair : v.toList())
                if (pair.toList().value(0).toLongLong() == 9730002) {
                    QCOMPARE(pair.toList().value(1).toLongLong(), 9731012);
                    found = true;
                }
            QVERIFY(found);
        }
        QCOMPARE(indexes, (QList<int>{2, 1, 0}));

        // Read-only: nothing can be chosen or confirmed, and the set stays as it was.
        bool boxesEnabled = true, doneEnabled = true;
        // This hook only observes: whether every box and the OK button are enabled.
        SetPropertiesDialogHook([&](TDPropertiesForm &dialog) {
            for (QComboBox *box : dialog.ValueBoxes)
                boxesEnabled = boxesEnabled && box->isEnabled();
            doneEnabled = dialog.OkBtn->isEnabled();
            return true;
        });
        QVariant kept = QVariantList{QVariantList{9730002, 9731011}};
        // In read-only mode the call returns false although the hook confirms, the boxes and OK
        // are disabled, and the input set still holds O1.
        QVERIFY(!ShowPropertiesDialog(nullptr, kept, 2, QString(), true));
        QVERIFY(!boxesEnabled);
        QVERIFY(!doneEnabled);
        QCOMPARE(kept.toList().value(0).toList().value(1).toLongLong(), 9731011);
        // No property of the kind: the result is left unassigned.
        QVariant none = QVariantList{};
        // Kind 3 has no property to show. The call still returns true, but the result becomes an
        // invalid QVariant.
        QVERIFY(ShowPropertiesDialog(nullptr, none, 3, QString(), false));
        QVERIFY(!none.isValid());
    }

    void propertyMethodsRefuse_data()
    {
        // Each row names a user, a method, its arguments and a piece of the expected refusal text;
        // the codes in it are matched as text only.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("no right to read")
            << "acct_bare"
            << "CS_Get_Properties_For_Peoples" << QVariantList{QVariant()} << "CARD_SYSTEM_0035";
        QTest::newRow("view-only writes")
            << "acct_viewer"
            << "CS_Set_Properties_For_Peoples" << QVariantList{QVariant(), QVariant()} << "only view";
        QTest::newRow("no right to write cards")
            << "acct_bare"
            << "CS_Set_Properties_For_Cards" << QVariantList{QVariant(), QVariant()} << "CARD_SYSTEM_0046";
        // Plain text is passed where a list of keys belongs.
        QTest::newRow("keys not an array") << "acct_editor"
                                           << "CS_Get_Properties_For_Peoples" << QVariantList{"1,2"} << "array";
        QTest::newRow("a key that is text")
            << "acct_editor"
            << "CS_Get_Properties_For_Cards" << QVariantList{QVariantList{"1"}} << "whole number";
        // -5 is a key that no owner has.
        QTest::newRow("an owner that does not exist")
            << "acct_editor"
            << "CS_Get_Properties_For_Peoples" << QVariantList{QVariantList{qint64(-5)}} << "There is no owner";
    }

    // Without the right, in view-only mode, or with input no dialog sends, the server refuses.
    void propertyMethodsRefuse()
    {
        QFETCH(QString, user);
        QFETCH(QString, method);
        QFETCH(QVariantList, args);
        QFETCH(QString, error);
        // A call that goes through returns empty text, which contains none of the expected pieces,
        // so the row fails.
        const QString text = CallError(user, method, args);
        QVERIFY2(text.contains(error), qPrintable(text));
    }

    // Department, property kind and value belonging are checked before anything is written.
    void propertyMethodsCheckTargets()
    {
        // Two people of division 1, the division Grant sets, and one from any other division.
        const QList<qint64> own =
            Keys("SELECT FIRST 2 PEOPLE_ID AS K FROM PEOPLE WHERE DIVISION_ID = 1 ORDER BY PEOPLE_ID");
        const qint64 foreign =
            m_server.Scalar("SELECT FIRST 1 PEOPLE_ID FROM PEOPLE WHERE DIVISION_ID <> 1").toLongLong();
        QVERIFY(own.size() == 2 && foreign > 0);
        const QVariantList mixed{own[0], foreign};
        const QVariant set = QVariantList{QVariantList{9730002, 9731011}};
        // Counts owner-property rows for own[0] and the foreign person. It must stay 0 through
        // every refusal, which shows that a mixed list writes nothing, not even for its own
        // member.
        auto written = [&] {
            return m_server
                .Scalar("SELECT COUNT(*) FROM PEOPLE_PROPERTIES WHERE PROPERTY_ID = 9730002 AND PEOPLE_ID IN (?, ?)",
                        {own[0], foreign})
                .toInt();
        };
        QVERIFY(CallError("acct_editor", "CS_Set_Properties_For_Peoples", {mixed, set}).contains("another department"));
        QVERIFY(CallError("acct_editor", "CS_Get_Properties_For_Peoples", {QVariantList{foreign}})
                    .contains("another department"));
        QCOMPARE(written(), 0);
        const QVariantList mine{own[0]};
        // 9731001 belongs to the card property, not to 9730002.
        QVERIFY(CallError("acct_editor", "CS_Set_Properties_For_Peoples",
                          {mine, QVariantList{QVariantList{9730002, 9731001}}})
                    .contains("not a value of the property"));
        // The card property 9730001 does not apply to people, and neither does the deleted
        // 9730004, even when the value is -1.
        QVERIFY(CallError("acct_editor", "CS_Set_Properties_For_Peoples",
                          {mine, QVariantList{QVariantList{9730001, 9731001}}})
                    .contains("does not apply"));
        QVERIFY(
            CallError("acct_editor", "CS_Set_Properties_For_Peoples", {mine, QVariantList{QVariantList{9730004, -1}}})
                .contains("does not apply"));
        QCOMPARE(written(), 0);

        // Shared, differing and missing values; then -1 marks them deleted.
        TRemoteConnection c;
        c.Open(0, "127.0.0.1", m_server.Port());
        c.LogOn("acct_editor", PasswordDigest(kPassword));
        // Builds a map from property id to the value the server returns for the whole key list.
        auto read = [&](const QVariantList &keys) {
            QVariantList args{keys};
            QHash<qint64, QVariant> out;
            for (const QVariant &pair : c.Call("CS_Get_Properties_For_Peoples", args).toList())
                out.insert(pair.toList().value(0).toLongLong(), pair.toList().value(1));
            return out;
        };
        const QVariantList both{own[0], own[1]};
        // Neither person has the owner property yet, and the server answers -1.
        QCOMPARE(read(both).value(9730002).toLongLong(), -1);
        QVERIFY(!read(both).contains(9730001)); // a card property
        QVariantList args{QVariantList{own[0]}, set};
        QVERIFY(c.Call("CS_Set_Properties_For_Peoples", args).toBool());
        // After setting it for own[0] alone, the two differ and the value is null. The default
        // qint64(0) is valid and not null, so a reply that leaves the property out fails here too.
        const QVariant differ = read(both).value(9730002, qint64(0));
        QVERIFY2(!differ.isValid() || differ.isNull(), qPrintable(differ.toString())); // one has it, one has not
        args = {both, set};
        QVERIFY(c.Call("CS_Set_Properties_For_Peoples", args).toBool());
        QCOMPARE(read(both).value(9730002).toLongLong(), 9731011);
        args = {both, QVariantList{QVariantList{9730002, -1}}};
        // A value of -1 marks both rows deleted instead of removing them, and the read answers -1
        // again.
        QVERIFY(c.Call("CS_Set_Properties_For_Peoples", args).toBool());
        QCOMPARE(read(both).value(9730002).toLongLong(), -1);
        QCOMPARE(m_server
                     .Scalar("SELECT COUNT(*) FROM PEOPLE_PROPERTIES WHERE PROPERTY_ID = 9730002 AND DELETED = 1 "
                             "AND PEOPLE_ID IN (?, ?)",
                             {own[0], own[1]})
                     .toInt(),
                 2);
        // An empty key list gives an empty answer.
        QVERIFY(read({}).isEmpty());
    }

    // The search tabs' properties commands set one value for many owners and
    // cards through the server; values that differ show "< Unchanged >".
    void searchTabsSetProperties()
    {
        // m_dm is dropped while the main form runs as a user would start it; the scope guard
        // reconnects it at the end, even after a failed check.
        m_dm.reset();
        const auto back = qScopeGuard([this] { QVERIFY(Connect("acct_editor")); });
        RegisterDictionaryEditors();
        SetInstallRoot(TServerFixture::Root());
        ResetRunState();
        // LastUserID is zeroed and the log-on is answered with acct_editor, so Startup logs on as
        // that user.
        cfg_Editor::LastUserID = 0;
        auto form = std::make_unique<TMainForm>();
        AnswerLogOn("acct_editor", kPassword);
        QVERIFY(form->Startup());
        form->show();
        // Events posted to the form during Startup are delivered before its actions are used.
        QCoreApplication::sendPostedEvents(form.get());

        // The menu opens the three editors with the captions they were built with; each fits the screen.
        QStringList opened;
        for (const char *name : {"PropertiesA", "TimeRangesA", "AccountTypesA"}) {
            QAction *action = form->FindAction(name);
            QVERIFY2(action && action->isEnabled(), name);
            // The timer fires inside the modal loop each action opens. It records the caption,
            // whether rows loaded, and whether the size needed fits 1280x800, then rejects the
            // editor so the next action can run.
            QTimer::singleShot(0, [&opened] {
                if (auto *editor = qobject_cast<TFBaseSingleExForm *>(QApplication::activeModalWidget())) {
                    const QSize need = editor->size().expandedTo(editor->minimumSizeHint());
                    opened << editor->windowTitle() + ":" + QString::number(editor->MasterCDS.RecordCount() > 0) + ":" +
                                  QString::number(need.width() <= 1280 && need.height() <= 800);
                    editor->reject();
                }
            });
            action->trigger();
        }
        QCOMPARE(opened, (QStringList{"Properties:1:1", "Time periods:1:1", "Account types:1:1"}));

        // Tab 0 is the people search and tab 1 the cards search; both run the same steps with
        // their own property, values and table.
        for (int tab : {0, 1}) {
            form->PageControl()->setCurrentIndex(tab);
            TSearchPage *page = tab == 0 ? form->PeoplesSearchPage() : form->CardsSearchPage();
            TClientDataSet &ds = page->SearchCDS();
            const QString keyField = tab == 0 ? "PEOPLE_ID" : "CARD_CODE";
            QList<int> rows;
            // Takes the first three division-1 rows that have a key; the first becomes the current
            // row, and all three are selected.
            for (int r = 0; r < ds.RecordCount() && rows.size() < 3; ++r)
                if (ds.ViewValue(r, ds.FieldIndex("DIVISION_ID")).toInt() == 1 &&
                    !ds.ViewValue(r, ds.FieldIndex(keyField)).isNull())
                    rows << r;
            QCOMPARE(rows.size(), 3);
            QList<qint64> keys;
            page->Grid()->clearSelection();
            page->Grid()->setCurrentIndex(page->Grid()->model()->index(rows[0], 0));
            for (int r : rows) {
                page->Grid()->selectionModel()->select(page->Grid()->model()->index(r, 0),
                                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
                keys << ds.ViewValue(r, ds.FieldIndex(keyField)).toLongLong();
            }
            // People use the owner property with O1 and O2; cards use the card property with C1
            // and C2.
            const qint64 property = tab == 0 ? 9730002 : 9730001;
            const qint64 first = tab == 0 ? 9731011 : 9731001, second = tab == 0 ? 9731012 : 9731002;
            const QString table = tab == 0 ? "PEOPLE_PROPERTIES" : "CARD_PROPERTIES";
            // One of them already has a value: the set differs.
            QVERIFY(m_server.Exec(QString("DELETE FROM %1 WHERE PROPERTY_ID = ?").arg(table), {property}));
            // Every row of the property was deleted, and only the second key now gets the first
            // value, so the three differ.
            QVERIFY(m_server.Exec(
                QString("INSERT INTO %1 (%2, PROPERTY_ID, PROPERTY_VALUE_ID, DELETED) VALUES (?, ?, ?, 0)")
                    .arg(table, keyField),
                {keys[1], property, first}));
            QAction *action = form->FindAction(tab == 0 ? "PeoplesPropertiesA" : "CardsPropertiesA");
            QVERIFY(action->isEnabled());
            int shownIndex = -1;
            bool editable = false;
            // The hook records the box's starting index and whether it is enabled, then chooses
            // the second value.
            SetPropertiesDialogHook([&](TDPropertiesForm &dialog) {
                QComboBox *box = dialog.BoxOf(property);
                shownIndex = box ? box->currentIndex() : -2;
                editable = box && box->isEnabled();
                dialog.ChooseValue(property, second);
                return true;
            });
            const auto unhook = qScopeGuard([] { SetPropertiesDialogHook(nullptr); });
            action->trigger();
            QCOMPARE(ShownTexts(), QStringList{});
            QCOMPARE(shownIndex, 0); // "< Unchanged >"
            QVERIFY(editable);
            // All three now hold the second value as live rows.
            QCOMPARE(m_server
                         .Scalar(QString("SELECT COUNT(*) FROM %1 WHERE PROPERTY_ID = ? AND PROPERTY_VALUE_ID = ? AND "
                                         "DELETED = 0 AND %2 IN (?, ?, ?)")
                                     .arg(table, keyField),
                                 {property, second, keys[0], keys[1], keys[2]})
                         .toInt(),
                     3);
            // Now they share it: the dialog shows it.
            action->trigger();
            // Now that the value is shared, the box opens on index 3: after "< Unchanged >", "< No
            // >" and the first value.
            QCOMPARE(shownIndex, 3);
        }
        form->close();
    }
};

QTEST_MAIN(TstAccountDicts)
#include "tst_accountdicts.moc"
