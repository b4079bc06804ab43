// The profile's Addresses, Contacts, Relationship and Documents pages on real
// windows against cs_server: the checks before a row is posted, deleting and
// restoring, telephone numbers registered once, relatives chosen through the
// owner search, and cities and streets added on the spot (a refused one
// stopping the save with every change kept).

#include "OwnerChooser.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "PeopleListPages.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QAction>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

namespace {

// Drives the Addresses, Contacts, Relationship and Documents pages of a profile frame, checking
// both the messages the seam records and the rows that reach the server. initTestCase starts the
// server fixture once and seeds two owners, the dictionary rows and one contact of the second
// owner. It then logs the data module on and fills the run-state rights before the dictionaries
// are opened. Each test opens a fresh frame in edit mode on the first owner, adds rows through the
// pages, posts them with PostRow and saves. Rows saved by one test stay in the database for the
// tests declared after it.
constexpr qint32 kTester = 945;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// Fixed keys for the seeded rows, so tests can locate and query them directly. kOther is the
// second owner, whose seeded contact and relative link later checks compare against.
constexpr qint64 kOwner = 8500001, kOther = 8500002;
constexpr qint64 kAddressType = 8510001, kCountry = 8510002, kCity = 8510003, kStreet = 8510004;
constexpr qint64 kPhone = 8510005, kEmail = 8510006, kRelativeType = 8510007, kPassport = 8510008;

// Takes the boxes the seam recorded and returns their texts in order. Taking them also discards
// them, which cleanup relies on for the next test's comparisons.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

using TList = TPeopleListPages::TList;

} // namespace

class TstListPages : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    std::unique_ptr<TParentDM> m_dm;
    // Parent of every frame a test opens; Open sizes each frame to it.
    std::unique_ptr<QWidget> m_window;
    // Division read from the global stored parameter; the seeded owners and the run state both use
    // it.
    qint32 m_division = 0;

    // Builds a frame on the shared window and opens the first owner in edit mode. Returns null
    // when Open refuses, which is why each test starts with QVERIFY(frame).
    std::unique_ptr<TFr_PeopleInfoFrame> Open()
    {
        auto frame = std::make_unique<TFr_PeopleInfoFrame>(m_window.get());
        frame->resize(m_window->size());
        frame->show();
        if (!frame->Open(pmEdit, kOwner))
            return nullptr;
        return frame;
    }

    // Runs a one-value query straight on the server, bypassing the frame, to see what a save
    // actually stored.
    QVariant Value(const QString &sql, const QVariantList &values = {}) { return m_server.Scalar(sql, values); }

    // Fills the new row as the grid would, then posts it; the texts shown come back.
    static QStringList PostRow(TClientDataSet &ds, const QVariantMap &values)
    {
        for (auto it = values.begin(); it != values.end(); ++it)
            ds.FieldByName(it.key())->SetValue(it.value());
        // A refused Post throws. Swallowing it keeps the row in its edit or insert state, so the
        // next call adds the next value to the same row, as addresses does one value at a time.
        try {
            ds.Post();
        } catch (const EDataSetError &) {
        }
        return ShownTexts();
    }

private slots:
    void initTestCase()
    {
        // The server user holds every right but the view-only ones; the data module logs on as
        // this user further down.
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("lp_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        MessageBoxSeam::Enable(true);
        // Read from the STORED_PARAMS row with a null USER_ID, before the inserts that need the
        // division.
        m_division = Value("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND PARAM_NAME = 'DIVISION ID' "
                           "AND USER_ID IS NULL").toInt();
        const QStringList setup = {
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX, MARRITAL_STATUS, FLAGS)"
                           " VALUES (%1, %2, 'C000.8500001', 'Lister', 'Lena', 'Lister Lena', 1, 0, 0)").arg(kOwner).arg(m_division),
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX, MARRITAL_STATUS, FLAGS)"
                           " VALUES (%1, %2, 'C000.8500002', 'Other', 'Olga', 'Other Olga', 1, 0, 0)").arg(kOther).arg(m_division),
            QStringLiteral("INSERT INTO ADDRESS_TYPES (ADDRESS_TYPE_ID, NAME, DELETED) VALUES (%1, 'LP home', 0)").arg(kAddressType),
            QStringLiteral("INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (%1, 'LP land', 0)").arg(kCountry),
            QStringLiteral("INSERT INTO CITIES (CITY_ID, COUNTRY_ID, NAME, DELETED) VALUES (%1, %2, 'LP city', 0)").arg(kCity).arg(kCountry),
            QStringLiteral("INSERT INTO STREETS (STREET_ID, CITY_ID, NAME, DELETED) VALUES (%1, %2, 'LP street', 0)").arg(kStreet).arg(kCity),
            QStringLiteral("INSERT INTO CONTACT_TYPES (CONTACT_TYPE_ID, NAME, FLAGS, DELETED) VALUES (%1, 'LP phone', 2, 0)").arg(kPhone),
            QStringLiteral("INSERT INTO CONTACT_TYPES (CONTACT_TYPE_ID, NAME, FLAGS, DELETED) VALUES (%1, 'LP mail', 0, 0)").arg(kEmail),
            QStringLiteral("INSERT INTO RELATIVE_TYPES (RELATIVE_TYPE_ID, NAME, DELETED) VALUES (%1, 'LP sister', 0)").arg(kRelativeType),
            QStringLiteral("INSERT INTO DOCUMENT_TYPES (DOCUMENT_TYPE_ID, NAME, DELETED) VALUES (%1, 'LP passport', 0)").arg(kPassport),
            // The other owner's telephone.
            QStringLiteral("INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, CONTACT_VALUE_A, DELETED)"
                           " VALUES (8520001, %1, %2, '+7 900 555-11-22', '79005551122', 0)").arg(kOther).arg(kPhone),
        };
        // Each statement is checked on its own, so a failing insert names its own SQL in the
        // message.
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql + ": " + m_server.Error()));
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        // Logs on with the password digest rather than the plain text.
        m_dm->Broker().LogOn(QStringLiteral("lp_tester"), PasswordDigest(kPassword));
        // The client-side rights are rebuilt by hand from the same list as the server user, then
        // right 93 is taken out.
        RunState().RightsSet.clear();
        for (int code : AllRightsButViewOnly())
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().RightsSet.remove(TRunState::RightKey(93));
        RunState().DivisionID = m_division;
        RunState().CurrentUserID = kTester;
        // Opened only after logon and the run state are in place.
        m_dm->OpenDictionaries();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1200, 700);
        m_window->show();
    }

    // Drops any messages a test left, including those after a failed check, so they never reach
    // the next test's comparisons.
    void cleanup() { ShownTexts(); }

    // An address: each missing value refused in turn, then saved; deleted, it
    // takes no edit until restored.
    void addresses()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleListPages &p = *frame->ListPages;
        TClientDataSet &a = frame->AddressesCDS;
        QVERIFY(p.AddA[TPeopleListPages::plAddresses]->isEnabled());
        p.Add(TPeopleListPages::plAddresses);
        // Each post fills one more value on the same refused row. The message names the next
        // missing value in the order type, country, city, street.
        QCOMPARE(PostRow(a, {}), QStringList{"Address type was not defined!"});
        QCOMPARE(PostRow(a, {{"ADDRESS_TYPE", kAddressType}}), QStringList{"Country was not defined!"});
        QCOMPARE(PostRow(a, {{"COUNTRY", kCountry}}), QStringList{"The city was not defined!"});
        QCOMPARE(PostRow(a, {{"CITY", kCity}}), QStringList{"The street was not defined!"});
        QCOMPARE(PostRow(a, {{"STREET", kStreet}, {"HOUSE", "7"}}), QStringList{});
        QVERIFY(frame->Save());
        // The grid names the type, country, city and street.
        frame->Pages->setCurrentWidget(p.Page[TPeopleListPages::plAddresses]);
        // Columns 0, 1, 4 and 5 show type, country, city and street by name, not by their stored
        // ids.
        const QAbstractItemModel *grid = p.Grid[TPeopleListPages::plAddresses]->model();
        QCOMPARE(grid->index(0, 0).data().toString(), QString("LP home"));
        QCOMPARE(grid->index(0, 1).data().toString(), QString("LP land"));
        QCOMPARE(grid->index(0, 4).data().toString(), QString("LP city"));
        QCOMPARE(grid->index(0, 5).data().toString(), QString("LP street"));
        const qint64 id = a.FieldValue("ADDRESS_ID").toLongLong();
        QVERIFY(id > 0);
        QCOMPARE(Value("SELECT HOUSE FROM ADDRESSES WHERE ADDRESS_ID = ?", {id}).toString(), QString("7"));

        // The answer is queued before Delete because Delete asks for confirmation through the
        // seam; mrYes lets it proceed.
        MessageBoxSeam::QueueAnswer(mrYes);
        p.Delete(TPeopleListPages::plAddresses);
        QCOMPARE(ShownTexts(), QStringList{"Delete the address?"});
        QCOMPARE(a.RecordCount(), 0); // hidden while deleted rows are not shown
        QVERIFY(frame->Save());
        // With deleted rows shown, the deleted address can be found again and its edit attempted.
        frame->SetShowDeleted(true);
        QVERIFY(a.Locate("ADDRESS_ID", id));
        a.Edit();
        // A deleted row can enter edit state, but its Post is refused. Cancel leaves that refused
        // edit before Restore.
        QCOMPARE(PostRow(a, {{"HOUSE", "8"}}), QStringList{"Editing of deleted records is prohibited"});
        a.Cancel();
        MessageBoxSeam::QueueAnswer(mrYes);
        p.Restore(TPeopleListPages::plAddresses);
        QCOMPARE(ShownTexts(), QStringList{"Restore entry?"});
        a.Edit();
        QCOMPARE(PostRow(a, {{"HOUSE", "8"}}), QStringList{});
        QVERIFY(frame->Save());
        // HOUSE and DELETED are joined into one value: house 8 and DELETED 0 give 80, proving both
        // the edit and the restore were saved.
        QCOMPARE(Value("SELECT HOUSE || DELETED FROM ADDRESSES WHERE ADDRESS_ID = ?", {id}).toString(), QString("80"));
        frame->SetShowDeleted(false);
    }

    // A city and a street typed in: saved before the owner; a refused one
    // stops the save and keeps every change.
    void quickCityAndStreet()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleListPages &p = *frame->ListPages;
        TClientDataSet &a = frame->AddressesCDS;
        p.Add(TPeopleListPages::plAddresses);
        PostRow(a, {}); // the row stays in insert state
        a.FieldByName("ADDRESS_TYPE")->SetValue(kAddressType);
        a.FieldByName("COUNTRY")->SetValue(kCountry);
        // Judging by the names the query below finds, true adds a city and false a street. Neither
        // exists yet in CITIES or STREETS.
        QVERIFY(p.QuickAdd(true, QStringLiteral("Новоград")));
        QVERIFY(p.QuickAdd(false, QStringLiteral("Заречная")));
        QCOMPARE(PostRow(a, {{"HOUSE", "1"}}), QStringList{});
        QVERIFY(frame->Save());
        // The join proves the address points at the new street and city through their new ids, not
        // merely that the names were stored.
        QCOMPARE(Value("SELECT S.NAME || '/' || C.NAME FROM ADDRESSES A JOIN STREETS S ON S.STREET_ID = A.STREET "
                       "JOIN CITIES C ON C.CITY_ID = A.CITY WHERE A.PEOPLE_ID = ? AND A.HOUSE = '1'",
                       {kOwner})
                     .toString(),
                 QStringLiteral("Заречная/Новоград"));

        // A name longer than the server takes.
        p.Add(TPeopleListPages::plAddresses);
        a.FieldByName("ADDRESS_TYPE")->SetValue(kAddressType);
        a.FieldByName("COUNTRY")->SetValue(kCountry);
        // Only the city is new here and the street is the seeded one, so any refusal comes from
        // the city name.
        QVERIFY(p.QuickAdd(true, QString(150, QLatin1Char('x'))));
        a.FieldByName("STREET")->SetValue(kStreet);
        // The row itself posts locally; the refusal comes only when Save sends the new city.
        QCOMPARE(PostRow(a, {{"HOUSE", "2"}}), QStringList{});
        QVERIFY(!frame->Save());
        // One message for the refused save. Afterwards the frame stays modified, the unsaved row
        // remains, and the new city is still pending.
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY(frame->Modified());
        QVERIFY(a.Locate("HOUSE", "2"));
        QVERIFY(p.HasNewPlaces());
        // Nothing of the row reached the server.
        QCOMPARE(Value("SELECT COUNT(*) FROM ADDRESSES WHERE PEOPLE_ID = ? AND HOUSE = '2'", {kOwner}).toInt(), 0);
        // CancelChanges also drops the pending city.
        frame->CancelChanges();
        QVERIFY(!p.HasNewPlaces());
    }

    // Telephone numbers are stored by their digits and registered once;
    // a telephone without digits skips the check.
    void contacts()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleListPages &p = *frame->ListPages;
        TClientDataSet &c = frame->ContactsCDS;
        p.Add(TPeopleListPages::plContacts);
        // Successive posts on one row. The missing type is reported first; a value of only spaces
        // then counts as missing.
        QCOMPARE(PostRow(c, {}), QStringList{"Contact type was not defined!"});
        QCOMPARE(PostRow(c, {{"CONTACT_TYPE", kPhone}, {"CONTACT_VALUE", "  "}}), QStringList{"The contact was not defined!"});
        // The typed number reduces to its digits, 79005551122. That equals CONTACT_VALUE_A of the
        // contact seeded for kOther, so the post is refused before any save.
        QCOMPARE(PostRow(c, {{"CONTACT_VALUE", "+7 (900) 555-11-22"}}),
                 QStringList{"Номер телефона \"79005551122\" уже зарегистрирован в систем!"});
        // 8 (000) 123-45-67 reduces to 80001234567, stored in CONTACT_VALUE_A; ISDISPATCH 1 shows
        // up as bit 0 of FLAGS.
        QCOMPARE(PostRow(c, {{"CONTACT_VALUE", "8 (000) 123-45-67"}, {"ISDISPATCH", 1}}), QStringList{});
        QCOMPARE(c.FieldValue("CONTACT_VALUE_A").toString(), QString("80001234567"));
        QCOMPARE(c.FieldValue("FLAGS").toInt() & 1, 1);
        p.Add(TPeopleListPages::plContacts);
        // Text with no digits leaves CONTACT_VALUE_A null, so the duplicate check has nothing to
        // compare.
        QCOMPARE(PostRow(c, {{"CONTACT_TYPE", kPhone}, {"CONTACT_VALUE", "ask at the desk"}}), QStringList{});
        QVERIFY(c.FieldValue("CONTACT_VALUE_A").isNull());
        // Another operator registers the number before this save: the server refuses it.
        QVERIFY(m_server.Exec(QStringLiteral("INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, "
                                             "CONTACT_VALUE_A, DELETED) VALUES (8520002, %1, %2, '80001234567', '80001234567', 0)")
                                  .arg(kOther)
                                  .arg(kPhone)));
        // The local check passed at post time, so only the server catches this duplicate. The
        // failed save keeps the unsaved contacts, and the same frame saves them once the clash is
        // removed.
        QVERIFY(!frame->Save());
        QVERIFY2(ShownTexts().join(QString()).contains(QStringLiteral("уже зарегистрирован")), "no refusal shown");
        QVERIFY(m_server.Exec(QStringLiteral("DELETE FROM CONTACTS WHERE CONTACT_ID = 8520002")));
        QVERIFY(frame->Save());
        QCOMPARE(Value("SELECT COUNT(*) FROM CONTACTS WHERE PEOPLE_ID = ? AND CONTACT_VALUE_A = '80001234567'", {kOwner}).toInt(), 1);
    }

    // Relatives come from the owner search; one link per person (deleted
    // ones count), never the owner himself.
    void relatives()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleListPages &p = *frame->ListPages;
        TClientDataSet &r = frame->RelativesCDS;
        QString chosen = QStringLiteral("C000.8500002");
        // Stands in for the owner search and returns whatever login `chosen` holds at call time.
        // The capture is by reference, so reassigning `chosen` picks other people without
        // reinstalling the handler.
        SetChooseOwnerHandler([&chosen](QWidget *, QString &login) {
            login = chosen;
            return true;
        });
        // Choosing fills the relative row from the found owner, L_NAME included.
        p.ChooseRelative(true);
        QCOMPARE(r.FieldValue("L_NAME").toString(), QString("Other"));
        QCOMPARE(PostRow(r, {}), QStringList{"Type of the relationship was not defined!"});
        QCOMPARE(PostRow(r, {{"RELATIVE_TYPE", kRelativeType}}), QStringList{});
        // The main window's open-profile commands take the relative under the cursor.
        frame->Pages->setCurrentWidget(p.Page[TPeopleListPages::plRelatives]);
        // LinkedPerson reports the dataset and field that hold the person id under the cursor on
        // the current page; here that is the relative's id.
        TClientDataSet *linked = nullptr;
        QString linkField;
        QVERIFY(frame->LinkedPerson(linked, linkField));
        QCOMPARE(linked->FieldValue(linkField).toLongLong(), kOther);
        MessageBoxSeam::QueueAnswer(mrYes);
        p.Delete(TPeopleListPages::plRelatives);
        QCOMPARE(ShownTexts(), QStringList{"Delete the relative?"});
        // The same person again after the link was deleted: still refused, since deleted links
        // count.
        p.ChooseRelative(true);
        QCOMPARE(PostRow(r, {{"RELATIVE_TYPE", kRelativeType}}), QStringList{"Выбранный родственник уже присутствует в списке!"});
        // Cancel drops the refused row before the next choice.
        r.Cancel();
        chosen = QStringLiteral("C000.8500001");
        p.ChooseRelative(true);
        QCOMPARE(PostRow(r, {{"RELATIVE_TYPE", kRelativeType}}),
                 QStringList{"You try to assign to the relationship field the very customer!"});
        r.Cancel();
        // A login that matches no owner: the search reports it through the seam.
        chosen = QStringLiteral("NOBODY");
        p.ChooseRelative(true);
        QCOMPARE(ShownTexts(), QStringList{"Владелец не найден"});
        // Cleared so later code gets the real owner search.
        SetChooseOwnerHandler(nullptr);
        QVERIFY(frame->Save());
        // The only saved link to kOther is the deleted one, with DELETED 1.
        QCOMPARE(Value("SELECT DELETED FROM RELATIVES WHERE PEOPLE_ID = ? AND LINK_ID = ?", {kOwner, kOther}).toInt(), 1);
    }

    // A passport once per series and number; its own edit is no duplicate;
    // two without series and number may coexist.
    void documents()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleListPages &p = *frame->ListPages;
        TClientDataSet &d = frame->DocumentsCDS;
        p.Add(TPeopleListPages::plDocuments);
        QCOMPARE(PostRow(d, {}), QStringList{"Document type was not defined!"});
        QCOMPARE(PostRow(d, {{"DOCUMENT_TYPE", kPassport}, {"SERIES", "45 01"}, {"DOC_NUMBER", "123456"}}), QStringList{});
        d.Edit();
        // Editing the saved passport and posting again is not counted as a duplicate of itself.
        QCOMPARE(PostRow(d, {{"PRODUCED", "Central office"}}), QStringList{});
        p.Add(TPeopleListPages::plDocuments);
        // The same series and number with spaces added at either end are still refused, so the
        // comparison ignores surrounding spaces.
        QCOMPARE(PostRow(d, {{"DOCUMENT_TYPE", kPassport}, {"SERIES", " 45 01"}, {"DOC_NUMBER", "123456 "}}),
                 QStringList{"Указанный документ уже присутствует в системе!"});
        d.Cancel();
        // Two passports with neither series nor number both post.
        for (int i = 0; i < 2; ++i) {
            p.Add(TPeopleListPages::plDocuments);
            QCOMPARE(PostRow(d, {{"DOCUMENT_TYPE", kPassport}}), QStringList{});
        }
        QVERIFY(frame->Save());
        // The passport with series and number plus the two blank ones make three rows for the
        // owner.
        QCOMPARE(Value("SELECT COUNT(*) FROM DOCUMENTS WHERE PEOPLE_ID = ?", {kOwner}).toInt(), 3);
    }
};

QTEST_MAIN(TstListPages)
#include "tst_listpages.moc"
