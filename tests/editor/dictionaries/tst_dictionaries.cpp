// The dictionary editors on real windows against cs_server: the base cycle
// (browse, add, edit, soft delete with and without references, restore,
// reconcile on a conflict), the name rules, read-only modes and the
// dispatch of the main window's menu.

#include "CheckRecordForDelete.h"
#include "DSystemParamsUnit.h"
#include "DictionaryEditors.h"
#include "ETreeListPopupUnit.h"
#include "EditorMain.h"
#include "LogOnDriver.h"
#include "MainForm.h"
#include "ParentDModule.h"
#include "RemoteConnection.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Editor.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QScopeGuard>
#include <QCheckBox>
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QDateEdit>
#include <QTimeEdit>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// These ids must equal the ids given to the three TTestUser entries in initTestCase. Grant writes
// kEditor into RunState; the tests that log on as the reader or the plain user set kReader or
// kPlain themselves after calling Grant.
constexpr qint32 kEditor = 920, kReader = 921, kPlain = 922;

// Every right but view-only and the rights that make a dictionary read-only.
QList<int> EditorRights()
{
    // Starts from AllRightsButViewOnly and keeps every code not in the exclusion list.
    // readOnly_data later adds code 6 back to make a dictionary read-only, and the view-only rows
    // add code 2.
    QList<int> r;
    for (int code : AllRightsButViewOnly())
        if (code != 4 && code != 6 && code != 8 && code != 10 && code != 12 && code != 14 && code != 16 &&
            code != 39 && code != 44 && code != 50 && code != 59 && code != 61 && code != 63 && code != 77 &&
            code != 93 && code != 95)
            r << code;
    // The result goes both to the server's editor user and into RunState, so the client and the
    // server agree on what this user may do.
    return r;
}

// Returns the texts of the recorded message boxes in the order they were shown. The tests compare
// them against exact lists, so they rely on TakeShown handing back only the boxes shown since the
// previous take.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

using TFactory = std::function<TFBaseSingleExForm *()>;

// Groups what one dictionary needs for a test run: a factory for its window, the table and key
// column, and the two refusal texts the window shows for a blank or duplicate name.
struct TCase
{
    TFactory Make;
    QString Table, Key;
    QString EmptyMessage, DuplicateMessage;
    QString Extra; // columns the table needs on insert, for rows made directly
    QString ExtraValues;
};

} // namespace

// QTest::addColumn and QFETCH can carry a std::function through the data rows only once it is
// declared as a metatype.
Q_DECLARE_METATYPE(TFactory)

class TstDictionaries : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Kept in a unique_ptr so that Connect can drop the data module and build a new one for
    // another user. cleanupTestCase releases it before m_server is destroyed.
    std::unique_ptr<TParentDM> m_dm;
    // Read from DIVISIONS in initTestCase. The main division is written into RunState as the
    // central site; the other one stands for an installation that is not the central site.
    qint32 m_mainDivision = 0;
    qint32 m_otherDivision = 0;
    // Temporary directory used as XDG_RUNTIME_DIR. It is created before initTestCase runs and
    // removed when the test object is destroyed.
    QTemporaryDir m_runtime;

    // Replaces the whole rights set rather than adding to it. It also resets the user to kEditor,
    // the division to the main one and auto-save to off, so any caller that needs another user or
    // division must set them after this call.
    void Grant(const QList<int> &codes)
    {
        RunState().RightsSet.clear();
        for (int code : codes)
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().CurrentUserID = kEditor;
        RunState().DivisionID = m_mainDivision;
        // With auto-save off, edits stay in the client's change log until SaveChangesA runs, which
        // the ChangeCount checks in the tests depend on.
        RunState().AutoSaveChanges = false;
    }

    // The data module of the run, logged on as the user.
    bool Connect(const QString &user)
    {
        // The old module is destroyed before the new one is built, so only one data module exists
        // at any time.
        m_dm.reset();
        m_dm = std::make_unique<TParentDM>();
        // On a failed connection the method returns false without logging on; every caller wraps
        // it in QVERIFY.
        if (!m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId))
            return false;
        m_dm->Broker().LogOn(user, PasswordDigest(kPassword));
        // Rights are re-granted after every log-on, whichever user it was for. Callers that need
        // other rights call Grant again after Connect returns.
        Grant(EditorRights());
        // The dictionaries are opened only after RunState holds the rights, so the opened data
        // matches the granted rights.
        m_dm->OpenDictionaries();
        return true;
    }

    // Select-all followed by Delete clears the old text, so the key clicks replace the content
    // instead of appending to it. Typing key by key fires the same edit signals an operator would.
    // An empty text just leaves the field empty.
    static void Type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    QVariant Value(const QString &table, const QString &key, qint64 id, const QString &column)
    {
        // Table and column are put into the SQL text with arg, and only the id is bound as a
        // parameter, so callers pass fixed names only. A row that does not exist gives an invalid
        // QVariant, which reads as 0 or an empty string.
        return m_server.Scalar(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?").arg(column, table, key), {id});
    }

    static qint64 CurrentKey(TFBaseSingleExForm &form)
    {
        // Reads the key of the current row as a 64-bit value, using whichever key field the form
        // reports.
        return form.MasterCDS.FieldByName(form.KeyField())->AsLargeInt();
    }

    static bool Locate(TFBaseSingleExForm &form, const QString &name)
    {
        // Finds a row by exact NAME among the rows the form currently shows. cycle uses a false
        // result to confirm that a deleted row is hidden.
        return form.MasterCDS.Locate(QStringLiteral("NAME"), name);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Set before any window or connection exists, so Qt's runtime directory points into the
        // temporary directory of this run.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Three users are created, and their ids must match kEditor, kReader and kPlain. The
        // editor gets EditorRights, the reader gets every right but view-only (so it keeps the
        // read-only codes EditorRights drops), and the plain user gets only codes 1, 3 and 5.
        QVERIFY2(m_server.Start({TTestUser{kEditor, QStringLiteral("dict_editor"), kPassword, EditorRights()},
                                 TTestUser{kReader, QStringLiteral("dict_reader"), kPassword, AllRightsButViewOnly()},
                                 TTestUser{kPlain, QStringLiteral("dict_plain"), kPassword, {1, 3, 5}}}),
                 qPrintable(m_server.Error()));
        // From here on, message boxes are recorded and answered from the queued answers instead of
        // waiting for a person.
        MessageBoxSeam::Enable(true);
        // FIRST 1 picks any matching row. If none matches, toInt gives 0, which the checks below
        // reject.
        m_mainDivision = m_server.Scalar(QStringLiteral("SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0")).toInt();
        m_otherDivision = m_server.Scalar(QStringLiteral("SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE MAIN = 0 AND DELETED = 0")).toInt();
        QVERIFY(m_mainDivision > 0);
        QVERIFY(m_otherDivision > 0);
        // The data module is built last, once the server, the seam and the division ids are ready.
        QVERIFY(Connect("dict_editor"));
    }

    void init()
    {
        // Tests change rights, user and division in RunState, so each test starts again from the
        // editor's rights. Any message boxes left over from the previous test are discarded here.
        Grant(EditorRights());
        MessageBoxSeam::TakeShown();
    }

    void cleanupTestCase()
    {
        // The data module goes first, while the server fixture member is still alive.
        m_dm.reset();
    }

    // One row per simple dictionary: a factory for its window, the table and key column, and the
    // exact texts for a blank and a duplicate name. The texts are compared verbatim, spelling and
    // spacing included.
    void cycle_data()
    {
        QTest::addColumn<TFactory>("make");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("emptyMessage");
        QTest::addColumn<QString>("duplicateMessage");
        QTest::newRow("countries") << TFactory([] { return new TECountriesForm; }) << "COUNTRIES" << "COUNTRY_ID"
                                   << "Name of the page was not defined!" << "There is the following country in the list!";
        QTest::newRow("address types") << TFactory([] { return new TEAddressTypesForm; }) << "ADDRESS_TYPES"
                                       << "ADDRESS_TYPE_ID" << "Name of the address type was not defined!"
                                       << "There is the following address type in the list!";
        QTest::newRow("contact types") << TFactory([] { return new TEContactTypesForm; }) << "CONTACT_TYPES"
                                       << "CONTACT_TYPE_ID" << "Contact type was not defined!"
                                       << "There is such contakt type in the list!";
        QTest::newRow("relationship types") << TFactory([] { return new TERelativeTypesForm; }) << "RELATIVE_TYPES"
                                            << "RELATIVE_TYPE_ID" << "Name of the relationship type was not defined!"
                                            << "There is the following relationship type in the list!";
        QTest::newRow("document types") << TFactory([] { return new TEDocumentTypesForm; }) << "DOCUMENT_TYPES"
                                        << "DOCUMENT_TYPE_ID" << "Name of the document type was not defined!"
                                        << "There is the following document type in the list!";
        QTest::newRow("contract types") << TFactory([] { return new TEContractTypesForm; }) << "CONTRACT_TYPES"
                                        << "CONTRACT_TYPE_ID" << "Name of the agreement type was not defined!"
                                        << "There is the following type of agreement in the list!";
        QTest::newRow("schedules") << TFactory([] { return new TEShedulesForm; }) << "SCHEDULES" << "SCHEDULE_ID"
                                   << "Name of the scheduler was not defined !"
                                   << "The following scheduler already exists in the list!";
        // This row's messages are compared in the language the form shows them in, so the strings
        // must match the form's text exactly.
        QTest::newRow("non-payer types") << TFactory([] { return new TEUnpayTypesForm; }) << "UNPAY_TYPES"
                                         << "UNPAY_TYPE_ID" << "Вы не указали название неплательщика!"
                                         << "Такой неплательщик уже присутствует в списке!";
    }

    // Add, the name rules, edit, mark deleted, show deleted, reuse a deleted
    // name, restore: each step saved and read back from the database.
    void cycle()
    {
        QFETCH(TFactory, make);
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QString, emptyMessage);
        QFETCH(QString, duplicateMessage);
        // The form is created through the row's factory and owned here, so it is destroyed at the
        // end of the row even if a check fails.
        std::unique_ptr<TFBaseSingleExForm> form(make());
        form->show();
        QVERIFY(!form->IsReadOnly());
        QVERIFY(form->AddRecordA->isEnabled());
        // Copying a cell must never undo the operator's edits.
        QVERIFY(form->CancelChangesA->shortcut() != QKeySequence(QKeySequence::Copy));
        auto *name = form->findChild<QLineEdit *>(QStringLiteral("NameDBTE"));
        QVERIFY(name);

        // Blanks only: refused, the record stays in insert mode with the cursor in the name.
        form->AddRecordA->trigger();
        QCOMPARE(form->MasterCDS.State(), dsInsert);
        // Three spaces trim to an empty name, so the save must show the row's empty-name message.
        Type(name, QStringLiteral("   "));
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{emptyMessage});
        // After the refusal the record is still in insert mode, so the operator can correct the
        // name without starting over.
        QCOMPARE(form->MasterCDS.State(), dsInsert);

        const QString first = QStringLiteral("Cycle %1 first").arg(table);
        // The name is padded with two spaces on each side. The database read below must return it
        // unpadded, so the form trims before saving.
        Type(name, QStringLiteral("  ") + first + QStringLiteral("  "));
        QVERIFY(form->SaveChangesA->isEnabled());
        QVERIFY(!form->ShowDeletedA->isEnabled()); // nothing toggles while unsaved
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        // A change count of 0 means the apply went through and the change log was cleared.
        QCOMPARE(form->MasterCDS.ChangeCount(), 0);
        QVERIFY(form->ShowDeletedA->isEnabled());
        QVERIFY(Locate(*form, first));
        // The key comes from the saved row; a value above 0 shows the form received a real key for
        // it.
        const qint64 id = CurrentKey(*form);
        QVERIFY(id > 0);
        QCOMPARE(Value(table, key, id, "NAME").toString(), first); // trimmed
        QCOMPARE(Value(table, key, id, "DELETED").toInt(), 0);

        // A twin of a live name is refused.
        form->AddRecordA->trigger();
        // The same name as the live row, without padding, is expected to trigger the duplicate
        // message.
        Type(name, first);
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{duplicateMessage});
        // Cancel throws away the refused insert and returns the dataset to browse mode.
        form->CancelChangesA->trigger();
        QCOMPARE(form->MasterCDS.State(), dsBrowse);

        // Edit.
        const QString renamed = first + QStringLiteral(" renamed");
        QVERIFY(Locate(*form, first));
        // Locate above made the live row current, so typing edits that row in place.
        Type(name, renamed);
        form->SaveChangesA->trigger();
        QCOMPARE(Value(table, key, id, "NAME").toString(), renamed);

        // Nothing refers to it: the plain question, then the mark.
        QVERIFY(Locate(*form, renamed));
        QVERIFY(form->DeleteRecordA->isEnabled());
        // The Yes answer is queued before the action runs, so the confirmation box takes it
        // instead of blocking the test. One answer is used up by one box.
        MessageBoxSeam::QueueAnswer(mrYes);
        form->DeleteRecordA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Are you sure you want to delete the entry?"});
        // Deleting only sets the mark in the cache; the save is what writes DELETED = 1.
        form->SaveChangesA->trigger();
        QCOMPARE(Value(table, key, id, "DELETED").toInt(), 1);
        QVERIFY(!Locate(*form, renamed)); // hidden

        // A deleted name may be used again.
        form->AddRecordA->trigger();
        Type(name, renamed);
        // The first row with this name is now deleted, so a second row with the same name is
        // accepted. The count of 2 covers both the deleted row and the new live one.
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE NAME = ?").arg(table), {renamed}).toInt(), 2);

        // Shown again, the deleted row cannot be edited but can be restored.
        form->ShowDeletedA->trigger();
        QVERIFY(form->ShowDeleted());
        QVERIFY(form->MasterCDS.Locate(key, id));
        QVERIFY(form->RestoreRecordA->isEnabled());
        QVERIFY(!form->DeleteRecordA->isEnabled());
        QVERIFY(form->IsRowDeleted(form->MasterCDS.CurrentRow()));
        // Editing a deleted row is refused when it is saved, not while typing.
        Type(name, renamed + QStringLiteral(" edited"));
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Editing of deleted records is prohibited"});
        form->CancelChangesA->trigger();
        // The row is located again before restoring, so the restore acts on the deleted row.
        QVERIFY(form->MasterCDS.Locate(key, id));
        MessageBoxSeam::QueueAnswer(mrYes);
        // The queued Yes answers "Restore entry?". The restore is then checked by the name rule,
        // and the live twin added earlier makes it fail, so the row stays deleted in the database.
        form->RestoreRecordA->trigger();
        // Restoring the twin of a live name is refused by the name rule.
        QCOMPARE(ShownTexts(), (QStringList{"Restore entry?", duplicateMessage}));
        form->CancelChangesA->trigger();
        QVERIFY(form->MasterCDS.Locate(key, id));
        QCOMPARE(Value(table, key, id, "DELETED").toInt(), 1);
        form->close();
    }

    // A record others refer to: the window lists what refers to it; Cancel keeps it.
    void deleteWithReferences()
    {
        // Fixed high ids are inserted straight into the database, so the city refers to the
        // country without going through any window.
        const qint64 country = 9300001, city = 9300002;
        QVERIFY(m_server.Exec("INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (?, 'Referenced land', 0)", {country}));
        QVERIFY(m_server.Exec("INSERT INTO CITIES (CITY_ID, COUNTRY_ID, NAME, DELETED) VALUES (?, ?, 'Borrowed town', 0)",
                              {city, country}));
        TECountriesForm form;
        form.show();
        QVERIFY(form.MasterCDS.Locate("COUNTRY_ID", country));
        QStringList seen;
        bool answer = false;
        // The hook takes the place of the check-for-delete window. It reads each Message and Count
        // row, then returns the answer: false works as Cancel, true as going ahead.
        SetCheckForDeleteHook([&](TCheckRecordForDeleteForm &window) {
            TClientDataSet &rows = window.CheckForDeleteCDS;
            for (rows.First(); !rows.Eof(); rows.Next())
                seen << rows.FieldByName("Message")->AsString() + "=" + rows.FieldByName("Count")->AsString();
            return answer;
        });
        // The hook is cleared even when a check fails, so later tests get the real window back.
        const auto unhook = qScopeGuard([] { SetCheckForDeleteHook(nullptr); });
        form.DeleteRecordA->trigger();
        QCOMPARE(seen, QStringList{"Cities of this country=1"});
        // Cancelling in the reference window shows no other message and leaves nothing in the
        // change log.
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(form.MasterCDS.ChangeCount(), 0);
        QCOMPARE(Value("COUNTRIES", "COUNTRY_ID", country, "DELETED").toInt(), 0);
        // The operator insists: the server refuses, says why, and the mark is undone.
        answer = true;
        form.DeleteRecordA->trigger();
        form.SaveChangesA->trigger();
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 1);
        // The server's text carries the same reference and count, "Cities of this country: 1",
        // that the window listed.
        QVERIFY2(shown[0].contains("Cities of this country: 1"), qPrintable(shown[0]));
        QCOMPARE(Value("COUNTRIES", "COUNTRY_ID", country, "DELETED").toInt(), 0);
        // After the refusal the client has undone the mark: no pending change remains, and the row
        // reads as not deleted.
        QCOMPARE(form.MasterCDS.ChangeCount(), 0);
        QVERIFY(form.MasterCDS.Locate("COUNTRY_ID", country));
        QVERIFY(!form.IsCurrentDeleted());
        // Once the city is gone the country may go.
        QVERIFY(m_server.Exec("UPDATE CITIES SET DELETED = 1 WHERE CITY_ID = ?", {city}));
        MessageBoxSeam::QueueAnswer(mrYes);
        form.DeleteRecordA->trigger();
        form.SaveChangesA->trigger();
        QCOMPARE(Value("COUNTRIES", "COUNTRY_ID", country, "DELETED").toInt(), 1);
    }

    // Columns: the user to log on as, whether the installation stays the central site, and the
    // text the server's error must contain.
    void serverRefuses_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("central");
        QTest::addColumn<QString>("error");
        QTest::newRow("read-only right") << "dict_reader" << true << "CARD_SYSTEM_0006";
        QTest::newRow("not the central site") << "dict_editor" << false << "central site";
    }

    // The server decides, whatever a client sends: an apply straight to the provider is refused.
    void serverRefuses()
    {
        QFETCH(QString, user);
        QFETCH(bool, central);
        QFETCH(QString, error);
        // Pointing the system-wide DIVISION ID parameter at the non-main division makes this
        // installation not the central site for this row.
        if (!central)
            QVERIFY(m_server.Exec("UPDATE STORED_PARAMS SET INTEGER_VALUE = ? WHERE SECTION_NAME = 'GLOBAL' AND "
                                  "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL", {m_otherDivision}));
        // The parameter is set back to the main division even when a check fails. For the central
        // row this rewrites the value it already holds.
        const auto restore = qScopeGuard([this] {
            m_server.Exec("UPDATE STORED_PARAMS SET INTEGER_VALUE = ? WHERE SECTION_NAME = 'GLOBAL' AND "
                          "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL", {m_mainDivision});
        });
        // A raw connection with its own dataset goes around the editor window and all of its
        // checks.
        TRemoteConnection connection;
        connection.Open(0, "127.0.0.1", m_server.Port());
        connection.LogOn(user, PasswordDigest(kPassword));
        TClientDataSet countries;
        countries.SetRemoteServer(&connection);
        countries.SetProviderName("CountriesDSP");
        countries.Open();
        countries.Append();
        countries.FieldByName("COUNTRY_ID")->SetValue(9320001);
        countries.FieldByName("NAME")->SetValue("Smuggled land");
        countries.FieldByName("DELETED")->SetValue(0);
        countries.Post();
        try {
            // An apply limited to 0 errors is expected to throw. If it returns, the test fails at
            // once.
            countries.ApplyUpdates(0);
            QFAIL("the apply went through");
        } catch (const std::exception &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        }
        // Whatever the error said, no row with the smuggled id may exist afterwards.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM COUNTRIES WHERE COUNTRY_ID = 9320001").toInt(), 0);
    }

    // Two operators change the same row: the second save shows the server's
    // message, the conflicting change is reverted and the other one is kept.
    void reconcileOnConflict()
    {
        // Two rows are inserted directly, so both windows load them on show.
        const qint64 a = 9310001, b = 9310002;
        QVERIFY(m_server.Exec("INSERT INTO ADDRESS_TYPES (ADDRESS_TYPE_ID, NAME, DELETED) VALUES (?, 'Conflict A', 0)", {a}));
        QVERIFY(m_server.Exec("INSERT INTO ADDRESS_TYPES (ADDRESS_TYPE_ID, NAME, DELETED) VALUES (?, 'Conflict B', 0)", {b}));
        // Each window has its own dataset and change log, so the two act like two operators.
        TEAddressTypesForm first, second;
        first.show();
        second.show();
        QVERIFY(second.MasterCDS.Locate("ADDRESS_TYPE_ID", a));
        // The second window saves its change to row A first, which makes the first window's copy
        // of A stale.
        Type(second.NameDBTE, "Conflict A by the other");
        second.SaveChangesA->trigger();
        QCOMPARE(Value("ADDRESS_TYPES", "ADDRESS_TYPE_ID", a, "NAME").toString(), QString("Conflict A by the other"));

        QVERIFY(first.MasterCDS.Locate("ADDRESS_TYPE_ID", b));
        Type(first.NameDBTE, "Conflict B kept");
        // Post puts B's change in the first window's change log without applying it, so the next
        // save carries both B and A.
        first.MasterCDS.Post();
        QVERIFY(first.MasterCDS.Locate("ADDRESS_TYPE_ID", a));
        Type(first.NameDBTE, "Conflict A lost");
        // The apply carries the edit to B and the stale edit to A. A conflicts, and the server's
        // message names another user.
        first.SaveChangesA->trigger();
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].contains("another user", Qt::CaseInsensitive), qPrintable(shown[0]));
        // Nothing of that apply was written; the other change waits in the log.
        QCOMPARE(Value("ADDRESS_TYPES", "ADDRESS_TYPE_ID", a, "NAME").toString(), QString("Conflict A by the other"));
        QCOMPARE(Value("ADDRESS_TYPES", "ADDRESS_TYPE_ID", b, "NAME").toString(), QString("Conflict B"));
        // One change is left in the log: the edit to A was reverted and the edit to B still waits.
        QCOMPARE(first.MasterCDS.ChangeCount(), 1);
        // The second save applies only B and shows no message.
        first.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(Value("ADDRESS_TYPES", "ADDRESS_TYPE_ID", b, "NAME").toString(), QString("Conflict B kept"));
        QVERIFY(first.MasterCDS.Locate("ADDRESS_TYPE_ID", a));
        // Row A in the first window now shows the other operator's name, read back from the
        // server.
        QCOMPARE(first.NameDBTE->text(), QString("Conflict A by the other"));
    }

    // Each row reaches read-only by another route: right 6 for the reader, view-only right 2, or a
    // division that is not the central site.
    void readOnly_data()
    {
        QTest::addColumn<QList<int>>("extra");
        QTest::addColumn<bool>("central");
        QTest::newRow("read-only right of the dictionary") << QList<int>{6} << true;
        QTest::newRow("view-only mode") << QList<int>{2} << true;
        QTest::newRow("not the central site") << QList<int>{} << false;
    }

    // Read-only: the data shows, every modifying command is off, the editors do not type.
    void readOnly()
    {
        QFETCH(QList<int>, extra);
        QFETCH(bool, central);
        // Whatever happens, the guard reconnects as the editor so the following tests start from
        // the usual data module.
        const auto back = qScopeGuard([this] { QVERIFY(Connect("dict_editor")); });
        // Right 6 goes with the reader user; the other two routes keep the editor.
        QVERIFY(Connect(extra.contains(6) ? "dict_reader" : "dict_editor"));
        Grant(EditorRights() + extra);
        // Grant has just set the editor's id, so the reader's id is written after it.
        if (extra.contains(6))
            RunState().CurrentUserID = kReader;
        // Set after Grant for the same reason, since Grant resets the division to the main one.
        if (!central)
            RunState().DivisionID = m_otherDivision;
        TECountriesForm form;
        form.show();
        QVERIFY(form.IsReadOnly());
        // Read-only still loads and shows the data; only the changes are blocked.
        QVERIFY(form.MasterCDS.RecordCount() > 0);
        QVERIFY(!form.AddRecordA->isEnabled());
        QVERIFY(!form.DeleteRecordA->isEnabled());
        QVERIFY(form.NameDBTE->isReadOnly());
        // A disabled action does nothing when triggered: the dataset stays in browse mode and no
        // message box appears.
        form.AddRecordA->trigger();
        QCOMPARE(form.MasterCDS.State(), dsBrowse);
        QCOMPARE(ShownTexts(), QStringList{});
    }

    // Ticking e-mail clears telephone and the other way round; mailing is free.
    void contactTypeFlags()
    {
        TEContactTypesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Flags test");
        // FLAGS adds up the ticked boxes: e-mail plus mailing gives 5. Ticking telephone then
        // clears e-mail and leaves 6, so mailing's part stays untouched by the telephone/e-mail
        // switch.
        form.EmailCB->click();
        form.MailingCB->click();
        QCOMPARE(form.MasterCDS.FieldByName("FLAGS")->AsInteger(), 5);
        form.PhoneCB->click();
        QVERIFY(!form.EmailCB->isChecked());
        QCOMPARE(form.MasterCDS.FieldByName("FLAGS")->AsInteger(), 6);
        form.SaveChangesA->trigger();
        QCOMPARE(m_server.Scalar("SELECT FLAGS FROM CONTACT_TYPES WHERE NAME = 'Flags test'").toInt(), 6);
    }

    // Closing with a pending edit: Yes saves it.
    void closeAsksToSave()
    {
        TERelativeTypesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Godparent");
        // The Yes is queued before close, so the one "Save changes?" question saves the pending
        // insert while the window hides.
        MessageBoxSeam::QueueAnswer(mrYes);
        form.close();
        QCOMPARE(ShownTexts(), QStringList{"Save changes?"});
        QVERIFY(!form.isVisible());
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM RELATIVE_TYPES WHERE NAME = 'Godparent'").toInt(), 1);
    }

    // Make-main moves the flag; the main department cannot be deleted, also not
    // by a client that bypasses the window; every department links to itself.
    void departmentsMain()
    {
        TEDivisionsForm form;
        form.show();
        QVERIFY(form.MasterCDS.Locate("DIVISION_ID", m_mainDivision));
        // With the main division current, both Delete and Make-main are off.
        QVERIFY(!form.DeleteRecordA->isEnabled());
        QVERIFY(!form.MainA->isEnabled());
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Cinema East");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const qint64 east = m_server.Scalar("SELECT DIVISION_ID FROM DIVISIONS WHERE NAME = 'Cinema East'").toLongLong();
        QVERIFY(east > 0);
        QCOMPARE(m_server.Scalar("SELECT MAIN FROM DIVISIONS WHERE DIVISION_ID = ?", {east}).toInt(), 0);
        // A new department is stored with exactly one live link to itself.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM DIVISION_LINKS WHERE DIVISION_ID = ? AND TARGET_ID = ? AND DELETED = 0",
                                 {east, east}).toInt(), 1);
        // Its own item cannot be cleared; another one links.
        QVERIFY(form.MasterCDS.Locate("DIVISION_ID", east));
        // SetLink ticks the main department for the new one, and the save adds that link next to
        // its own.
        form.SetLink(m_mainDivision, true);
        form.SaveChangesA->trigger();
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM DIVISION_LINKS WHERE DIVISION_ID = ? AND TARGET_ID = ? AND DELETED = 0",
                                 {east, m_mainDivision}).toInt(), 1);

        // Make it main and back.
        QVERIFY(form.MasterCDS.Locate("DIVISION_ID", east));
        QVERIFY(form.MainA->isEnabled());
        // Make-main plus save moves the flag: the count of 1 shows only the new department holds
        // MAIN = 1 now.
        form.MainA->trigger();
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM DIVISIONS WHERE MAIN = 1").toInt(), 1);
        QCOMPARE(m_server.Scalar("SELECT MAIN FROM DIVISIONS WHERE DIVISION_ID = ?", {east}).toInt(), 1);
        // This installation is no longer the central site: nothing more changes here.
        QVERIFY(form.MasterCDS.Locate("DIVISION_ID", m_mainDivision));
        form.MainA->trigger();
        form.SaveChangesA->trigger();
        QVERIFY2(ShownTexts().join("").contains("central site"), "no refusal");
        QCOMPARE(m_server.Scalar("SELECT MAIN FROM DIVISIONS WHERE DIVISION_ID = ?", {east}).toInt(), 1);
        // Cancel drops the refused change so the window is clean for the next step.
        form.CancelChangesA->trigger();
        // The new central site moves it back.
        const char *site = "UPDATE STORED_PARAMS SET INTEGER_VALUE = ? WHERE SECTION_NAME = 'GLOBAL' AND "
                           "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL";
        // With the site parameter pointing at the department that now holds the flag, this
        // installation is the central site again and may move the flag back.
        QVERIFY(m_server.Exec(site, {east}));
        QVERIFY(form.MasterCDS.Locate("DIVISION_ID", m_mainDivision));
        form.MainA->trigger();
        form.SaveChangesA->trigger();
        // The parameter is restored right after the save, before the messages are read, so a
        // failed check below cannot leave it changed.
        QVERIFY(m_server.Exec(site, {m_mainDivision}));
        const QStringList afterMove = ShownTexts();
        QVERIFY2(afterMove.isEmpty(), qPrintable(afterMove.join("|")));
        QCOMPARE(m_server.Scalar("SELECT MAIN FROM DIVISIONS WHERE DIVISION_ID = ?", {m_mainDivision}).toInt(), 1);
        form.close();

        // A client that marks the main department deleted, or takes its flag away, is refused.
        TRemoteConnection connection;
        connection.Open(0, "127.0.0.1", m_server.Port());
        connection.LogOn("dict_editor", PasswordDigest(kPassword));
        // Two separate attempts, each with a fresh dataset: first DELETED is set to 1, then MAIN
        // is set to 0 on the main department.
        for (const char *field : {"DELETED", "MAIN"}) {
            TClientDataSet divisions;
            divisions.SetRemoteServer(&connection);
            divisions.SetProviderName("DivisionsDSP");
            divisions.Open();
            QVERIFY(divisions.Locate("DIVISION_ID", m_mainDivision));
            divisions.Edit();
            divisions.FieldByName(field)->SetValue(QString(field) == "DELETED" ? 1 : 0);
            divisions.Post();
            QString refused;
            // The server's refusal may come through the reconcile handler or as an exception.
            // Either path fills refused, and raCancel drops the change.
            divisions.OnReconcileError = [&](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
                refused = e.Message;
                return raCancel;
            };
            try {
                // If the apply returns, a positive result is expected, with the message delivered
                // through the handler.
                QVERIFY(divisions.ApplyUpdates(0) > 0);
            } catch (const std::exception &e) {
                refused = QString::fromUtf8(e.what());
            }
            QVERIFY2(!refused.isEmpty(), field);
        }
        // After both attempts the main department is still main and not deleted.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0 AND DIVISION_ID = ?",
                                 {m_mainDivision}).toInt(), 1);

        // A department with nothing but its own links may go; the window has listed them.
        TEDivisionsForm again;
        again.show();
        QVERIFY(again.MasterCDS.Locate("DIVISION_ID", east));
        // The hook answers yes without reading the list, so the delete goes through unless the
        // server refuses it.
        SetCheckForDeleteHook([](TCheckRecordForDeleteForm &) { return true; });
        const auto unhook = qScopeGuard([] { SetCheckForDeleteHook(nullptr); });
        again.DeleteRecordA->trigger();
        again.SaveChangesA->trigger();
        const QStringList shown = ShownTexts();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join("|")));
        QCOMPARE(m_server.Scalar("SELECT DELETED FROM DIVISIONS WHERE DIVISION_ID = ?", {east}).toInt(), 1);
    }

    // Columns: start, end and current code as typed, and the expected message, where an empty
    // message means the save must succeed. Saved rows stay in the database, so later rows are
    // checked against the ranges the earlier rows left behind.
    void cardRanges_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("message");
        // 7000000000001 is above the 32-bit range, so this row shows the codes are stored as
        // 64-bit values. With current left empty, the current code takes the start value.
        QTest::newRow("beyond 32 bits, current from start") << "7000000000001" << "7000000000100" << "" << "";
        QTest::newRow("next to it") << "7000000000101" << "7000000000200" << "7000000000150" << "";
        // After the first two rows the stored ranges are 7000000000001–7000000000099 and
        // 7000000000101–7000000000199, each end lowered by one by the edit in cardRanges. So
        // 7000000000100–7000000000150 meets the second range.
        QTest::newRow("overlapping an end") << "7000000000100" << "7000000000150" << ""
                                            << "The mentioned range meets with the already existing in the list ranges!";
        // With only the end given, the missing start is reported first, before any other check.
        QTest::newRow("no start") << "" << "5" << "" << "The range starting number was not defined!";
        QTest::newRow("no end") << "5" << "" << "" << "The ending number of the range was not mentioned!";
        // A start above the end is refused with the borders message.
        QTest::newRow("reversed") << "9000000000010" << "9000000000001" << "" << "Range borders were not defined!";
        // The current code 9100000000011 is one past the end 9100000000010, so it is refused.
        QTest::newRow("current outside") << "9100000000001" << "9100000000010" << "9100000000011"
                                         << "The wrong current number was mentioned!";
    }

    // Card ranges: 64-bit numbers, the order of the checks, no overlaps (ends inclusive).
    void cardRanges()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, current);
        QFETCH(QString, message);
        TECardRangesForm form;
        form.show();
        form.AddRecordA->trigger();
        // The data tag gives each range a different name.
        Type(form.NameDBTE, QStringLiteral("Range %1").arg(QTest::currentDataTag()));
        Type(form.StartCodeDBTE, start);
        Type(form.EndCodeDBTE, end);
        Type(form.CurrentCodeDBTE, current);
        // setCurrentIndex does not emit activated, so the signal is sent by hand the way a user's
        // choice would send it.
        form.DivisionLCB->setCurrentIndex(form.DivisionLCB->findData(m_mainDivision));
        emit form.DivisionLCB->activated(form.DivisionLCB->currentIndex());
        form.SaveChangesA->trigger();
        const QStringList shown = ShownTexts();
        if (message.isEmpty()) {
            QCOMPARE(shown, QStringList{});
            const qint64 id = CurrentKey(form);
            QCOMPARE(Value("CARDS_RANGES", "CARDS_RANGE_ID", id, "START_CODE").toLongLong(), start.toLongLong());
            // An empty current field is stored as the start code.
            QCOMPARE(Value("CARDS_RANGES", "CARDS_RANGE_ID", id, "CURRENT_CODE").toLongLong(),
                     (current.isEmpty() ? start : current).toLongLong());
            // Edited without colliding with itself.
            Type(form.EndCodeDBTE, QString::number(end.toLongLong() - 1));
            form.SaveChangesA->trigger();
            QCOMPARE(ShownTexts(), QStringList{});
            QCOMPARE(Value("CARDS_RANGES", "CARDS_RANGE_ID", id, "END_CODE").toLongLong(), end.toLongLong() - 1);
        } else {
            QCOMPARE(shown, QStringList{message});
            // After a refusal the record stays in insert mode, and it is cancelled so the next row
            // starts clean.
            QCOMPARE(form.MasterCDS.State(), dsInsert);
            form.CancelChangesA->trigger();
        }
    }

    // A new group is a child of the current one; a node moves, never below itself.
    void groupsTree()
    {
        // Opens the type-2 groups, the ones groupProperties treats as owner groups.
        TEGroupsForm form(2);
        form.show();
        QVERIFY(form.MasterCDS.RecordCount() > 0);
        // Any live top-level group of that type; it is made current so the new group is added
        // below it.
        const qint64 top = m_server.Scalar("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0 "
                                           "AND PARENT_ID IS NULL").toLongLong();
        QVERIFY(form.MasterCDS.Locate("GROUP_ID", top));
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Weekend guests");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const qint64 child = m_server.Scalar("SELECT GROUP_ID FROM GROUPS WHERE NAME = 'Weekend guests'").toLongLong();
        QCOMPARE(m_server.Scalar("SELECT PARENT_ID FROM GROUPS WHERE GROUP_ID = ?", {child}).toLongLong(), top);
        QCOMPARE(m_server.Scalar("SELECT GROUP_TYPE FROM GROUPS WHERE GROUP_ID = ?", {child}).toInt(), 2);
        // Below its own child: refused in the window.
        QVERIFY(!form.MoveNode(top, child));
        QCOMPARE(ShownTexts(), QStringList{"A group cannot be moved into itself or into one of its subgroups!"});
        // To the top and back.
        QVERIFY(form.MoveNode(child, 0));
        form.SaveChangesA->trigger();
        QVERIFY(m_server.Scalar("SELECT PARENT_ID FROM GROUPS WHERE GROUP_ID = ?", {child}).isNull());
        QVERIFY(form.MoveNode(child, top));
        form.SaveChangesA->trigger();
        QCOMPARE(m_server.Scalar("SELECT PARENT_ID FROM GROUPS WHERE GROUP_ID = ?", {child}).toLongLong(), top);

        // A client that builds a loop is refused by the server.
        TRemoteConnection connection;
        connection.Open(0, "127.0.0.1", m_server.Port());
        connection.LogOn("dict_editor", PasswordDigest(kPassword));
        TClientDataSet groups;
        groups.SetRemoteServer(&connection);
        groups.SetProviderName("GroupsDSP");
        // The provider's parameters are fetched before GroupType can be set, and they must be set
        // before Open.
        groups.FetchParams();
        groups.ParamByName("GroupType").Value = 2;
        groups.Open();
        QVERIFY(groups.Locate("GROUP_ID", top));
        groups.Edit();
        // Making the top group a child of its own child would build a loop.
        groups.FieldByName("PARENT_ID")->SetValue(child);
        groups.Post();
        QString refused;
        groups.OnReconcileError = [&](TClientDataSet &, const TReconcileError &e, QVariantMap &) {
            refused = e.Message;
            return raCancel;
        };
        // The server's refusal arrives through the reconcile handler; its message contains "below
        // itself" and the top group keeps its NULL parent.
        QVERIFY(groups.ApplyUpdates(0) > 0);
        QVERIFY2(refused.contains("below itself"), qPrintable(refused));
        QVERIFY(m_server.Scalar("SELECT PARENT_ID FROM GROUPS WHERE GROUP_ID = ?", {top}).isNull());
    }

    // Owner groups offer the properties for owner groups only; "< No >" marks the link deleted.
    void groupProperties()
    {
        // Two properties with types 8 and 2, plus two values for the first. The checks below show
        // that type 2 is offered to card groups and type 8 to owner groups.
        for (const char *sql : {"INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9340001, 'Service level', 8, 0)",
                                "INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9340002, 'Card medium', 2, 0)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES (9350001, 9340001, 'Premium', 0)",
                                "INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES (9350002, 9340001, 'Standard', 0)"})
            QVERIFY(m_server.Exec(sql));
        // Built but not shown: its property boxes already exist, each carrying its property's id
        // as "PropertyId".
        TEGroupsForm cards(1);
        QStringList cardProps;
        for (QComboBox *box : cards.PropertyBoxes)
            cardProps << box->property("PropertyId").toString();
        QVERIFY(cardProps.contains("9340002"));
        QVERIFY(!cardProps.contains("9340001"));

        TEGroupsForm form(2);
        form.show();
        QComboBox *level = nullptr;
        for (QComboBox *box : form.PropertyBoxes)
            if (box->property("PropertyId").toLongLong() == 9340001)
                level = box;
        QVERIFY(level);
        QCOMPARE(level->count(), 3); // "< No >", then the values by name
        QCOMPARE(level->itemText(1), QString("Premium"));
        const qint64 group = m_server.Scalar("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0").toLongLong();
        QVERIFY(form.MasterCDS.Locate("GROUP_ID", group));
        // Choosing value 9350001 and saving writes a live link. The query joins the value id and
        // DELETED into one string, "9350001/0", so a single scalar checks both.
        form.ChooseValue(level, 9350001);
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const char *link = "SELECT PROPERTY_VALUE_ID || '/' || DELETED FROM GROUP_LINKS WHERE GROUP_ID = ? AND PROPERTY_ID = 9340001";
        QCOMPARE(m_server.Scalar(link, {group}).toString(), QString("9350001/0"));
        QCOMPARE(level->currentIndex(), 1);
        // Value 0 selects "< No >". Saving keeps the link row with its value id but marks it
        // deleted, giving "9350001/1".
        form.ChooseValue(level, 0);
        form.SaveChangesA->trigger();
        QCOMPARE(m_server.Scalar(link, {group}).toString(), QString("9350001/1"));
        QCOMPARE(level->currentIndex(), 0);

        // A group whose name was cleared cannot be posted: the choice says so and is not kept.
        Type(form.NameDBTE, "");
        level->setCurrentIndex(1);
        // Sent by hand, since setCurrentIndex alone does not emit activated.
        emit level->activated(1);
        QCOMPARE(ShownTexts(), QStringList{"The group name was not defined!"});
        QCOMPARE(level->currentIndex(), 0);
        QCOMPARE(form.MasterCDS.State(), dsEdit);
        QCOMPARE(m_server.Scalar(link, {group}).toString(), QString("9350001/1"));
        form.CancelChangesA->trigger();
    }

    // The tree chooser takes leaves only; "Clear" leaves tag 0 and no text.
    void treeChooser()
    {
        TClientDataSet groups;
        // A cloned cursor, so moving through the chooser leaves the data module's own dataset
        // where it is.
        groups.CloneCursor(&m_dm->PeoplesGroupsCDS, true);
        // parent is some group that has children; leaf is a type-2 group with none.
        const qint64 parent = m_server.Scalar("SELECT FIRST 1 PARENT_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND PARENT_ID IS NOT NULL").toLongLong();
        const qint64 leaf = m_server.Scalar("SELECT FIRST 1 G.GROUP_ID FROM GROUPS G WHERE G.GROUP_TYPE = 2 AND NOT EXISTS "
                                            "(SELECT 1 FROM GROUPS C WHERE C.PARENT_ID = G.GROUP_ID)").toLongLong();
        const QString leafName = m_server.Scalar("SELECT NAME FROM GROUPS WHERE GROUP_ID = ?", {leaf}).toString();
        QLineEdit editor;
        TETreeListPopupForm chooser;
        chooser.SetEditor(&editor);
        chooser.SetClearAllowed(true);
        // The chooser is bound with the name, parent and key field names and starts at the given
        // node. A node with children leaves OK off.
        chooser.BindTreeChooser(&groups, parent, "NAME", "PARENT_ID", "GROUP_ID");
        QVERIFY(!chooser.OkBtn->isEnabled()); // a node with children
        chooser.BindTreeChooser(&groups, leaf, "NAME", "PARENT_ID", "GROUP_ID");
        QVERIFY(chooser.OkBtn->isEnabled());
        chooser.OkBtn->click();
        // OK writes the leaf's id into the editor's "tag" property and its name into the text.
        QCOMPARE(editor.property("tag").toLongLong(), leaf);
        QCOMPARE(editor.text(), leafName);
        // Clear is available because SetClearAllowed(true) was set. It sets tag to 0 and empties
        // the text.
        chooser.ClearBtn->click();
        QCOMPARE(editor.property("tag").toLongLong(), 0);
        QCOMPARE(editor.text(), QString());
    }

    // Streets are saved with their city in one apply; names are checked per city.
    void citiesWithStreets()
    {
        TECitiesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Riverton");
        form.SaveChangesA->trigger();
        // A city without a country is refused on save.
        QCOMPARE(ShownTexts(), QStringList{"Country was not defined!"});
        form.CountryLCB->setCurrentIndex(0);
        emit form.CountryLCB->activated(0);
        // The city is posted to the cache first; after that, adding streets is enabled.
        form.MasterCDS.Post();
        QVERIFY(form.AddDetailRecordA->isEnabled());
        // The second street trims to the first one's name and is refused. The failed Post throws
        // and Cancel drops the row, so exactly one duplicate message appears.
        for (const char *street : {"Mill Lane", "  Mill Lane  ", "Quay Street"}) {
            form.AddDetailRecordA->trigger();
            form.DetailCDS.FieldByName("NAME")->SetValue(street);
            try {
                form.DetailCDS.Post();
            } catch (const std::exception &) {
                form.DetailCDS.Cancel();
            }
        }
        QCOMPARE(ShownTexts(), QStringList{"There is already the street with the following name!"});
        // Typed into the street grid as an operator does.
        form.AddDetailRecordA->trigger();
        // The first column of the new detail row is edited through the model, the way typing into
        // the grid does.
        const QModelIndex cell = form.DetailModel->index(form.DetailCDS.CurrentRow(), 0);
        QVERIFY(form.DetailModel->flags(cell) & Qt::ItemIsEditable);
        QVERIFY(form.DetailModel->setData(cell, "Harbour Road"));
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const qint64 city = m_server.Scalar("SELECT CITY_ID FROM CITIES WHERE NAME = 'Riverton'").toLongLong();
        QVERIFY(city > 0);
        // Three streets are saved together with the city in one apply: Mill Lane, Quay Street and
        // Harbour Road.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM STREETS WHERE CITY_ID = ? AND DELETED = 0", {city}).toInt(), 3);
    }

    // Columns: user, rights to grant, and whether the system-wide corp code may be changed. The
    // view-only row adds code 2; the plain user gets only codes 1, 3 and 5.
    void systemParams_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QList<int>>("rights");
        QTest::addColumn<bool>("mayChange");
        QTest::newRow("administrator") << "dict_editor" << EditorRights() << true;
        QTest::newRow("view-only administrator") << "dict_editor" << (EditorRights() << 2) << false;
        QTest::newRow("without 0097") << "dict_plain" << QList<int>{1, 3, 5} << false;
    }

    // Per-user values are stored; a system-wide one only when it changed and the user may;
    // a stored processing mode 0 stays 0.
    void systemParams()
    {
        QFETCH(QString, user);
        QFETCH(QList<int>, rights);
        QFETCH(bool, mayChange);
        // The guard reconnects as the editor afterwards, whatever the outcome.
        const auto back = qScopeGuard([this] { QVERIFY(Connect("dict_editor")); });
        // Both system-wide values are reset for every row: processing mode 0 and corp code 7, each
        // with a NULL user id.
        QVERIFY(m_server.Exec("DELETE FROM STORED_PARAMS WHERE PARAM_NAME IN ('PROCESSING MODE', 'CORP CODE')"));
        QVERIFY(m_server.Exec("INSERT INTO STORED_PARAMS (SECTION_NAME, PARAM_NAME, USER_ID, INTEGER_VALUE) "
                              "VALUES ('GLOBAL', 'PROCESSING MODE', NULL, 0)"));
        QVERIFY(m_server.Exec("INSERT INTO STORED_PARAMS (SECTION_NAME, PARAM_NAME, USER_ID, INTEGER_VALUE) "
                              "VALUES ('GLOBAL', 'CORP CODE', NULL, 7)"));
        QVERIFY(Connect(user));
        Grant(rights);
        // Set after Grant, which always writes kEditor.
        RunState().CurrentUserID = user == "dict_plain" ? kPlain : kEditor;
        m_dm->OpenStoredParams();
        // The default of 1 applies only when the parameter is missing. The stored 0 must come back
        // as 0, and the dialog must show it.
        RunState().ProcessingMode = m_dm->GetParamInt("GLOBAL", "PROCESSING MODE", false, 1);
        RunState().CorpCode = m_dm->GetParamInt("GLOBAL", "CORP CODE", false, 0);
        // Auto-save starts on, so unticking it in the dialog can be seen both in RunState and in
        // the stored per-user value.
        RunState().AutoSaveChanges = true;
        TDSystemParamsForm dialog;
        // A processing mode of 0 shows as the first entry and cannot be changed here.
        QCOMPARE(dialog.ProcessingModeCB->currentIndex(), 0); // 0 shows as on-line
        QVERIFY(!dialog.ProcessingModeCB->isEnabled());
        QCOMPARE(dialog.CorpCodeSE->isReadOnly(), !mayChange);
        dialog.CorpCodeSE->setValue(42);
        dialog.AutoSaveCB->setChecked(false);
        // Store writes the per-user auto-save value for every user. The corp code is written only
        // when it changed and the user may change it, so it reads 42 or stays 7.
        dialog.Store();
        QCOMPARE(ShownTexts(), QStringList{});
        QVERIFY(!RunState().AutoSaveChanges);
        QCOMPARE(m_server.Scalar("SELECT BOOLEAN_VALUE FROM STORED_PARAMS WHERE PARAM_NAME = 'AUTO SAVE CHANGES' AND USER_ID = ?",
                                 {RunState().CurrentUserID}).toInt(), 0);
        QCOMPARE(m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE PARAM_NAME = 'PROCESSING MODE'").toInt(), 0);
        QCOMPARE(m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE PARAM_NAME = 'CORP CODE'").toInt(),
                 mayChange ? 42 : 7);
        // Only the plain user goes on to a direct write.
        if (user != "dict_plain")
            return;
        // Whatever a client does, the server keeps system-wide values from a user without 0097.
        try {
            // SetParamInt goes around the dialog. The server refuses it, and the error names
            // CARD_SYSTEM_0097.
            m_dm->SetParamInt("GLOBAL", "CORP CODE", false, 99);
            QFAIL("a system-wide value was written");
        } catch (const std::exception &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("CARD_SYSTEM_0097"), e.what());
        }
        QCOMPARE(m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE PARAM_NAME = 'CORP CODE'").toInt(), 7);
        // Throws away any box shown by the refused write.
        ShownTexts();
    }

    // The panel follows the type; weekly to monthly forgets the weekdays; "Once" keeps date and time.
    void schedules()
    {
        TEShedulesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Poster mailing");
        // A new schedule starts as type 1, with the time field off.
        QCOMPARE(form.MasterCDS.FieldByName("SCHEDULE_TYPE")->AsInteger(), 1);
        QVERIFY(!form.TimeTE->isEnabled());
        // Type 4 turns on the weekday boxes and the time, and turns the day of month off.
        form.ChooseType(4);
        QVERIFY(form.TimeTE->isEnabled());
        QVERIFY(form.DayCBs[0]->isEnabled());
        QVERIFY(!form.DayOfMonthSE->isEnabled());
        form.DayCBs[0]->setChecked(true);
        // Boxes 0 and 4 give 1 | 16 = 17 in INTEGER_VALUE, and the database reads the same value
        // back.
        form.DayCBs[4]->setChecked(true);
        QCOMPARE(form.MasterCDS.FieldByName("INTEGER_VALUE")->AsInteger(), 1 | 16);
        form.TimeTE->setTime(QTime(9, 30));
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const qint64 id = CurrentKey(form);
        QCOMPARE(Value("SCHEDULES", "SCHEDULE_ID", id, "INTEGER_VALUE").toInt(), 17);
        QCOMPARE(Value("SCHEDULES", "SCHEDULE_ID", id, "DATETIME_VALUE").toDateTime().time(), QTime(9, 30));

        // Type 5 starts the day of month at 1 and clears the weekday boxes, so INTEGER_VALUE now
        // holds 1 rather than weekday bits.
        form.ChooseType(5);
        QCOMPARE(form.DayOfMonthSE->value(), 1);
        QVERIFY(!form.DayCBs[0]->isChecked());
        form.SaveChangesA->trigger();
        QCOMPARE(Value("SCHEDULES", "SCHEDULE_ID", id, "INTEGER_VALUE").toInt(), 1);

        // Type 2 turns on both date and time, and they are saved together in DATETIME_VALUE.
        form.ChooseType(2);
        QVERIFY(form.DateDE->isEnabled());
        QVERIFY(form.TimeTE->isEnabled());
        form.DateDE->setDate(QDate(2027, 3, 14));
        form.TimeTE->setTime(QTime(18, 45));
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(Value("SCHEDULES", "SCHEDULE_ID", id, "SCHEDULE_TYPE").toInt(), 2);
        QCOMPARE(Value("SCHEDULES", "SCHEDULE_ID", id, "DATETIME_VALUE").toDateTime(),
                 QDateTime(QDate(2027, 3, 14), QTime(18, 45)));
    }

    // Columns: the code kind and a pattern every generated code must match; all three patterns
    // require exactly 20 characters.
    void classifierCodes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("decimal") << int(TEClientsForm::ckDecimal) << "^[0-9]{20}$";
        QTest::newRow("hexadecimal") << int(TEClientsForm::ckHex) << "^[0-9A-F]{20}$";
        QTest::newRow("alphanumeric") << int(TEClientsForm::ckAlphanumeric) << "^[0-9A-Za-z]{20}$";
    }

    void classifierCodes()
    {
        QFETCH(int, kind);
        QFETCH(QString, pattern);
        QSet<QString> seen;
        // Two hundred codes per kind. A set size of 200 shows there were no repeats in this
        // sample.
        for (int i = 0; i < 200; ++i) {
            const QString code = TEClientsForm::GenerateCode(TEClientsForm::TCodeKind(kind));
            QVERIFY2(QRegularExpression(pattern).match(code).hasMatch(), qPrintable(code));
            if (kind == TEClientsForm::ckDecimal)
                for (int part = 0; part < 2; ++part) {
                    // A decimal code is read as two 10-digit halves, and each half must lie within
                    // the bounds checked below.
                    const qint64 n = code.mid(part * 10, 10).toLongLong();
                    QVERIFY2(n >= 1234567890 && n <= 1410065406, qPrintable(code));
                }
            seen.insert(code);
        }
        QCOMPARE(seen.size(), 200);
    }

    // Codes unique also against deleted classifiers; an account type once per direction.
    void classifiers()
    {
        // A deleted classifier with a fixed qualifier: a new classifier must still not reuse that
        // code.
        QVERIFY(m_server.Exec("INSERT INTO CLIENTS (CLIENT_ID, NAME, QUALIFIER, DELETED) VALUES (9330001, 'Old till', 'TILL-OLD', 1)"));
        // Any live account type will do for the links.
        const qint64 account = m_server.Scalar("SELECT FIRST 1 ACCOUNT_TYPE_ID FROM ACCOUNT_TYPES WHERE DELETED = 0").toLongLong();
        TEClientsForm form;
        form.show();
        QVERIFY(!form.QualifierDBTE->isReadOnly()); // the editor holds 0055
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Box office");
        Type(form.QualifierDBTE, "TILL-OLD");
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Classifier with the following code already exists in the list!"});
        // The hex button fills in a new 20-character code in place of the refused one.
        form.HexCodeBTN->click();
        QCOMPARE(form.QualifierDBTE->text().size(), 20);
        // The classifier is posted first, so account-type rows can be added to it.
        form.MasterCDS.Post();
        // Directions 2, 1, 2 with the same account type: the third pass repeats the first, so its
        // Post throws and is cancelled.
        for (int direction : {2, 1, 2}) {
            QVERIFY(form.SetLinkType(direction));
            form.AddDetailRecordA->trigger();
            form.DetailCDS.FieldByName("ACCOUNT_TYPE_ID")->SetValue(account);
            // Switching in the middle of a link is refused.
            QVERIFY(!form.SetLinkType(direction == 2 ? 1 : 2));
            QCOMPARE(ShownTexts(), QStringList{"It is necessary to save changes in the account types"});
            try {
                form.DetailCDS.Post();
            } catch (const std::exception &) {
                form.DetailCDS.Cancel();
            }
        }
        QCOMPARE(ShownTexts(), QStringList{"Classifier already has the following account type in the list!"});
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const qint64 id = m_server.Scalar("SELECT CLIENT_ID FROM CLIENTS WHERE NAME = 'Box office'").toLongLong();
        // Two links are stored, one for each direction.
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM ACCOUNT_TYPE_CLIENTS WHERE CLIENT_ID = ?", {id}).toInt(), 2);
        QCOMPARE(m_server.Scalar("SELECT COUNT(DISTINCT LINK_TYPE) FROM ACCOUNT_TYPE_CLIENTS WHERE CLIENT_ID = ?", {id}).toInt(), 2);
    }

    // Import of a catalogue file, export of it, and a second import that adds a
    // field to an existing table (with that table's key) and updates another.
    void tablesRoundTrip()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath("first.cst"), exported = dir.filePath("exported.cst"),
                      second = dir.filePath("second.cst");
        // Returns false if the file cannot be opened or nothing was written.
        auto write = [](const QString &name, const QString &text) {
            QFile f(name);
            return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) > 0;
        };
        // Two tables: Owners on CITIES with two fields, and Cards on streets written in lower case
        // with empty Flags and Field_Size.
        QVERIFY(write(first, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tables>\n"
                             " <Table Name=\"Owners\" Table_Name=\"CITIES\" Flags=\"1\" Notes=\"Card holders\">\n"
                             "  <Fields>\n"
                             "   <Field Name=\"Key\" Field_Name=\"CITY_ID\" Field_Type=\"26\" Field_Size=\"0\" Flags=\"8\" Notes=\"\"/>\n"
                             "   <Field Name=\"Surname\" Field_Name=\"NAME\" Field_Type=\"2\" Field_Size=\"60\" Flags=\"1\" Notes=\"\"/>\n"
                             "  </Fields>\n </Table>\n"
                             " <Table Name=\"Cards\" Table_Name=\"streets\" Flags=\"\" Notes=\"\">\n"
                             "  <Fields><Field Name=\"Number\" Field_Name=\"STREET_ID\" Field_Type=\"26\" Field_Size=\"\" Flags=\"8\" Notes=\"\"/></Fields>\n"
                             " </Table>\n</Tables>\n"));
        QStringList asked;
        // Every replace question is answered "yes for all", and its text is recorded so the number
        // of questions can be checked.
        TDTableAndFieldReplaceForm::SetHook([&asked](const QString &text) {
            asked << text;
            return TDTableAndFieldReplaceForm::taYesForAll;
        });
        // The hook is cleared even when a check fails.
        const auto unhook = qScopeGuard([] { TDTableAndFieldReplaceForm::SetHook(nullptr); });
        const int tablesBefore = m_server.Scalar("SELECT COUNT(*) FROM TABLES").toInt();
        TETablesForm form;
        form.show();
        QVERIFY(form.ImportTables(first));
        // The import only fills the cache; nothing reaches the server until the save.
        QVERIFY(form.MasterCDS.ChangeCount() > 0); // cached until saved, in one apply
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM TABLES").toInt(), tablesBefore + 2);
        const qint64 cities = m_server.Scalar("SELECT TABLE_ID FROM TABLES WHERE TABLE_NAME = 'CITIES'").toLongLong();
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM TABLE_FIELDS WHERE TABLE_ID = ?", {cities}).toInt(), 2);
        QCOMPARE(m_server.Scalar("SELECT FLAGS FROM TABLES WHERE TABLE_ID = ?", {cities}).toInt(), 1);

        // Export writes what was imported; empty numbers as "0".
        QVERIFY(form.ExportTables(exported, true));
        QFile f(exported);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.contains("encoding=\"windows-1251\""));
        QVERIFY(bytes.contains("Field_Name=\"NAME\""));
        QVERIFY(bytes.contains("Table_Name=\"streets\" Flags=\"0\"") || bytes.contains("Flags=\"0\""));
        QVERIFY(bytes.contains("Field_Size=\"0\""));

        // Again, with one new and one known field of a known table (other letter case).
        QVERIFY(write(second, "<Tables><Table Name=\"Owners\" Table_Name=\"cities\" Flags=\"1\" Notes=\"\"><Fields>"
                              "<Field Name=\"Family name\" Field_Name=\"name\" Field_Type=\"2\" Field_Size=\"80\" Flags=\"0\" Notes=\"\"/>"
                              "<Field Name=\"Birthday\" Field_Name=\"COUNTRY_ID\" Field_Type=\"12\" Field_Size=\"0\" Flags=\"0\" Notes=\"\"/>"
                              "</Fields></Table></Tables>"));
        QVERIFY(form.ImportTables(second));
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        // Two replace questions in total were answered across both imports.
        QCOMPARE(asked.size(), 2);
        QCOMPARE(m_server.Scalar("SELECT TABLE_ID FROM TABLE_FIELDS WHERE FIELD_NAME = 'COUNTRY_ID'").toLongLong(), cities);
        // The known field's size was updated from 60 to 80.
        QCOMPARE(m_server.Scalar("SELECT FIELD_SIZE FROM TABLE_FIELDS WHERE TABLE_ID = ? AND FIELD_NAME = 'NAME'", {cities}).toInt(), 80);
    }

    // Each file goes wrong on its third line: a Table left open before the Tables end tag, a table
    // name the database does not have, and a field repeated in another letter case.
    void tablesBadFiles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not well-formed") << "<Tables>\n<Table Name=\"A\" Table_Name=\"PEOPLE\">\n</Tables>\n" << "line 3";
        QTest::newRow("unknown table") << "<Tables>\n<Table Name=\"Ok\" Table_Name=\"CARDS\"/>\n<Table Name=\"X\" Table_Name=\"NO_SUCH_TABLE\"/>\n</Tables>"
                                       << "line 3";
        QTest::newRow("repeated field") << "<Tables><Table Name=\"New\" Table_Name=\"CITIES\"><Fields>\n"
                                           "<Field Field_Name=\"NAME\"/>\n<Field Field_Name=\"name\"/>\n</Fields></Table></Tables>"
                                        << "line 3";
    }

    // A bad file names itself and the line, and nothing of it is kept.
    void tablesBadFiles()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString name = dir.filePath("bad.cst");
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        f.close();
        // Every question is answered yes, so a failure can only come from the file itself.
        TDTableAndFieldReplaceForm::SetHook([](const QString &) { return TDTableAndFieldReplaceForm::taYesForAll; });
        const auto unhook = qScopeGuard([] { TDTableAndFieldReplaceForm::SetHook(nullptr); });
        const int tables = m_server.Scalar("SELECT COUNT(*) FROM TABLES").toInt();
        const int fields = m_server.Scalar("SELECT COUNT(*) FROM TABLE_FIELDS").toInt();
        TETablesForm form;
        form.show();
        // A failed import returns false, shows one message naming the file path and the line, and
        // leaves both the cache and the database unchanged.
        QVERIFY(!form.ImportTables(name));
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].contains(name) && shown[0].contains(expected), qPrintable(shown[0]));
        QCOMPARE(form.MasterCDS.ChangeCount(), 0);
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM TABLES").toInt(), tables);
        QCOMPARE(m_server.Scalar("SELECT COUNT(*) FROM TABLE_FIELDS").toInt(), fields);
    }

    // A template goes into the record and out again under a ".tpl" name.
    void contractTemplates()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("form.bin");
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The explicit length of 48 takes the text through the closing brace plus the zero byte. A
        // plain C-string constructor would stop at that byte, so the round trip also carries a
        // NUL.
        const QByteArray body("{\\rtf1 Contract [ContractName] for [Full_Name]}\0binary", 48);
        f.write(body);
        f.close();
        TEContractTypesForm form;
        form.show();
        form.AddRecordA->trigger();
        Type(form.NameDBTE, "Gift card agreement");
        // The date is typed day first and read back from FROM_DATE as a QDate.
        Type(form.FromDateDBTE, "01.02.2026");
        QVERIFY(form.ImportTemplate(source));
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const qint64 id = CurrentKey(form);
        QCOMPARE(Value("CONTRACT_TYPES", "CONTRACT_TYPE_ID", id, "FROM_DATE").toDate(), QDate(2026, 2, 1));
        QVERIFY(form.TemplateExportA->isEnabled());
        for (const char *name : {"copy.txt", "plain"}) {
            // Any extension is replaced with ".tpl": "copy.txt" becomes "copy.tpl" and "plain"
            // becomes "plain.tpl". The returned path is read back and must equal the imported
            // bytes.
            const QString written = form.ExportTemplate(dir.filePath(name));
            QCOMPARE(QFileInfo(written).fileName(), QString(name).section('.', 0, 0) + ".tpl");
            QFile back(written);
            QVERIFY(back.open(QIODevice::ReadOnly));
            QCOMPARE(back.readAll(), body);
        }
    }

    // The About window names the version and the connection, and goes on any key.
    void aboutWindow()
    {
        TAboutForm about;
        about.show();
        // The label must contain the version text and the server port the data module connected
        // to.
        QVERIFY(about.InfoL->text().contains(TParentDM::GetVersionText()));
        QVERIFY(about.InfoL->text().contains(QString::number(m_server.Port())));
        // Any key closes the window as accepted; Space stands in for all of them here.
        QTest::keyClick(&about, Qt::Key_Space);
        QCOMPARE(about.result(), int(QDialog::Accepted));
        QVERIFY(!about.isVisible());
    }

    // The menu opens each registered editor with the action's caption.
    void menuOpensEditors()
    {
        // The editors are registered and the run state reset, and the last user id is cleared so
        // Startup asks for a log-on. That log-on is answered by AnswerLogOn.
        RegisterDictionaryEditors();
        SetInstallRoot(TServerFixture::Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        auto form = std::make_unique<TMainForm>();
        AnswerLogOn("dict_editor", kPassword);
        QVERIFY(form->Startup());
        form->show();
        QStringList opened;
        for (const char *name : {"CountriesA", "AddressTypesA", "ContactsTypesA", "TransfersReasonsA", "RelativeTypesA",
                                 "DocumentTypesA", "UnpayTypesA", "DivisionsA", "CardRangesA", "CardsGroupsA",
                                 "PeoplesGroupsA", "CitiesA", "SchedulesA", "ContractTypesA", "TablesA"}) {
            QAction *action = form->FindAction(name);
            QVERIFY2(action && action->isEnabled(), name);
            // The timer is queued before the action opens its editor modally, so it runs inside
            // that modal loop. It records the title and whether rows were loaded, then rejects the
            // editor so trigger returns.
            QTimer::singleShot(0, [&opened] {
                if (auto *editor = qobject_cast<TFBaseSingleExForm *>(QApplication::activeModalWidget())) {
                    opened << editor->windowTitle() + ":" + QString::number(editor->MasterCDS.RecordCount() > 0);
                    editor->reject();
                }
            });
            action->trigger();
        }
        // Fifteen actions give fifteen entries in the same order, each with a caption and loaded
        // data.
        QCOMPARE(opened, (QStringList{"Countries:1", "Address types:1", "Contact types:1", "Funds transferring reasons:1",
                                      "Relationship types:1", "Document types:1", "Non-payer types:1", "Departments:1",
                                      "Card ranges:1", "Card groups:1", "Owner groups:1", "Cities and streets:1",
                                      "Scheduler:1", "Contract types:1", "Table customizing:1"}));
        form->close();
    }
};

// QTEST_MAIN creates the QApplication the windows need and runs every private slot in order.
QTEST_MAIN(TstDictionaries)
#include "tst_dictionaries.moc"
