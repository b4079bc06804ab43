// The owner profile frame on a real window against cs_server: opening in each
// mode, the checks before post, saving the owner with his nested lists in one
// apply, conflicting saves, cancel and the save question.

#include "BaseFrame.h"
#include "GroupPicker.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QDateEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QTest>

#include <memory>

namespace {

// The tester's id and password are both used twice: once to create the server user in
// initTestCase, and again to log the broker on. The second log-on happens after the
// connection-loss test restarts the server.
constexpr qint32 kTester = 910;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// There is one owner per group of tests that write to him. kConflictOwner is edited only by the
// conflict test, and kCancelOwner only by tests that cancel their edits. That keeps each test's
// expected names and house numbers independent of what other tests saved.
constexpr qint64 kOwner = 8000001, kConflictOwner = 8000002, kCancelOwner = 8000003;
// Each address id is paired with the owner of the same position. AddOwner stores each address with
// house '1', which the save and cancel tests compare against.
constexpr qint64 kAddress = 8100001, kConflictAddress = 8100002, kCancelAddress = 8100003;

// Drains the message boxes recorded since the last drain and returns only their texts. Every call
// empties the record, so an assertion on it sees only the boxes raised by the steps after the
// previous call.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

} // namespace

// Slots run in declaration order, and some tests depend on it. refreshAsksBeforeSaving expects
// kCancelOwner's M_NAME still null, so askSave must cancel its edits. lostConnectionDuringSave
// stops the server, so it must come last.
class TstProfile : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // The data module holds the broker connection and the shared dictionaries that every frame in
    // these tests reads from.
    std::unique_ptr<TParentDM> m_dm;
    // The first live group with GROUP_TYPE 2, found in initTestCase. AddOwner gives it to every
    // seeded owner, so groupChosenFromTree expects it as the starting group.
    qint64 m_group = 0;
    qint32 m_division = 0;
    // The visible parent of every frame. OpenFrame sizes each frame to it, so layout tests depend
    // on its size.
    std::unique_ptr<QWidget> m_window;

    // Rebuilds the rights from scratch on each call, so rights removed or added by one test never
    // leak into the next one. With viewOnly, right 2 is added on top of all the others.
    // viewOnlyRightOpensEverythingForView shows that this right turns every opening into mode 2.
    void GrantRights(bool viewOnly)
    {
        RunState().RightsSet.clear();
        for (int code : AllRightsButViewOnly())
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        if (viewOnly)
            RunState().RightsSet.insert(TRunState::RightKey(2), true);
        // The division and user are reset here too, because new owners take DIVISION_ID from the
        // run state; the new-owner tests compare it with m_division.
        RunState().DivisionID = m_division;
        RunState().CurrentUserID = kTester;
    }

    // A profile on the test window, opened in the mode.
    std::unique_ptr<TFr_PeopleInfoFrame> OpenFrame(int mode, qint64 key, bool *opened = nullptr)
    {
        // The frame has m_window as its Qt parent, but the returned unique_ptr deletes it. Each
        // test's frames therefore go away at the end of that test.
        auto frame = std::make_unique<TFr_PeopleInfoFrame>(m_window.get());
        // The frame takes the window's size before Open, so opening lays out at the same width the
        // operator would see. viewLookAndWidth relies on this after widening the window.
        frame->resize(m_window->size());
        frame->show();
        // The frame is returned even when Open fails. Callers that care pass opened and check it.
        const bool ok = frame->Open(mode, key);
        if (opened)
            *opened = ok;
        return frame;
    }

    // Seeds one owner and one address, and succeeds only if both inserts do. LOGIN is set to
    // CustomerNumber(id), and FULL_NAME is "Smith " followed by the first name, matching the
    // surname-first order the frame builds.
    bool AddOwner(qint64 id, qint64 addressId, const QString &firstName)
    {
        // SEX, MARRITAL_STATUS and FLAGS start at 0. cancelNewOwnerStartsAgain expects the same
        // zero sex on a fresh record.
        return m_server.Exec(QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, "
                                            "FULL_NAME, SEX, MARRITAL_STATUS, FLAGS) VALUES (?, ?, ?, ?, 'Smith', ?, ?, 0, 0, 0)"),
                             {id, m_division, m_group, TFr_PeopleInfoFrame::CustomerNumber(id), firstName,
                              QStringLiteral("Smith ") + firstName})
               // A complete address: an edited one is checked before it is posted.
               && m_server.Exec(QStringLiteral("INSERT INTO ADDRESSES (ADDRESS_ID, PEOPLE_ID, ADDRESS_TYPE, COUNTRY, CITY, STREET, HOUSE,"
                                               " DELETED) SELECT ?, ?, (SELECT MIN(ADDRESS_TYPE_ID) FROM ADDRESS_TYPES),"
                                               " (SELECT MIN(COUNTRY_ID) FROM COUNTRIES), (SELECT MIN(CITY_ID) FROM CITIES),"
                                               " (SELECT MIN(STREET_ID) FROM STREETS), '1', 0 FROM RDB$DATABASE"),
                                {addressId, id});
    }

    // The column name is spliced into the text because a name cannot be bound, while the id is
    // bound. The tests read a null result as "no such owner row", which is how they prove a
    // refused save posted nothing.
    QVariant OwnerValue(qint64 id, const QString &column)
    {
        return m_server.Scalar(QStringLiteral("SELECT %1 FROM PEOPLE WHERE PEOPLE_ID = ?").arg(column), {id});
    }

    // Types into an editor as an operator would.
    static void Type(QLineEdit *edit, const QString &text)
    {
        // Clearing by selectAll plus Delete goes through key events like the typing that follows.
        // The frame sees the edit as an operator's, and Modified() changes as it would in use.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

private slots:
    void initTestCase()
    {
        // Startup aborts the whole run if the server does not start, and the fixture's error text
        // becomes the failure message.
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("pf_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        // With the seam enabled, message boxes are recorded instead of shown. Answers come from
        // QueueAnswer, which lets the tests drive Yes/No questions without a person.
        MessageBoxSeam::Enable(true);
        m_group = m_server.Scalar(QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0 "
                                                 "ORDER BY GROUP_ID")).toLongLong();
        m_division = m_server.Scalar(QStringLiteral("SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE DELETED = 0 "
                                                    "ORDER BY DIVISION_ID")).toInt();
        // Both lookups must find a live row. A zero from an empty result would make every seeded
        // owner point nowhere.
        QVERIFY(m_group > 0);
        QVERIFY(m_division > 0);
        // The three owners are seeded once for the whole run, so tests that save must leave them
        // in a state later tests expect, or use their own owner.
        QVERIFY2(AddOwner(kOwner, kAddress, QStringLiteral("John")), qPrintable(m_server.Error()));
        QVERIFY2(AddOwner(kConflictOwner, kConflictAddress, QStringLiteral("Jane")), qPrintable(m_server.Error()));
        QVERIFY2(AddOwner(kCancelOwner, kCancelAddress, QStringLiteral("Jim")), qPrintable(m_server.Error()));

        // One owner property with two values, and a card-only property.
        for (const auto &sql : {QStringLiteral("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9100001, 'Owner prop', 4, 0)"),
                                QStringLiteral("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (9100002, 'Card prop', 1, 0)"),
                                QStringLiteral("INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES (9200001, 9100001, 'Gold', 0)"),
                                QStringLiteral("INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES (9200002, 9100001, 'Silver', 0)")})
            QVERIFY2(m_server.Exec(sql), qPrintable(m_server.Error()));

        // Connects, logs on, sets rights and only then opens the dictionaries, so the dictionaries
        // are read as a logged-on user with full rights.
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        m_dm->Broker().LogOn(QStringLiteral("pf_tester"), PasswordDigest(kPassword));
        GrantRights(false);
        m_dm->OpenDictionaries();
        // The 800x700 window is shown before any frame is created, so frames open on a visible
        // parent.
        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 700);
        m_window->show();
    }

    // Every test starts with full rights and an empty message record. Boxes left over from a
    // previous test cannot show up in this test's ShownTexts.
    void init()
    {
        GrantRights(false);
        MessageBoxSeam::TakeShown();
    }

    // The frames list is cleared first, while the window it may have tagged still exists. The data
    // module goes before the server stops, so it is destroyed while still connected, and the seam
    // is switched off last among the UI pieces.
    void cleanupTestCase()
    {
        TFramesList::Instance().Clear();
        m_window.reset();
        m_dm.reset();
        MessageBoxSeam::Enable(false);
        m_server.Stop();
    }

    // ---------------------------------------------------------------- shell

    // One column takes what the others leave, never less than its minimum.
    void fitColumnWidth()
    {
        // The widths are worked numbers. With columns 0 and 1 at 100 and 50, column 2 gets 400 -
        // 150 - 16 = 234. The expectations take a further 16 off whatever the visible columns
        // leave.
        QStandardItemModel model(2, 3);
        QTableView view;
        view.setModel(&model);
        view.verticalHeader()->hide();
        view.setColumnWidth(0, 100);
        view.setColumnWidth(1, 50);
        view.setColumnHidden(2, false);
        TFr_BaseFrame::FitColumnWidth(&view, 400, 2, 30);
        QCOMPARE(view.columnWidth(2), 400 - 100 - 50 - 16);
        // After hiding column 1, only column 0 counts: 400 - 100 - 16 = 284.
        view.setColumnHidden(1, true); // hidden columns take nothing
        TFr_BaseFrame::FitColumnWidth(&view, 400, 2, 30);
        QCOMPARE(view.columnWidth(2), 400 - 100 - 16);
        // Here 120 - 100 - 16 = 4 falls under the minimum of 30, so the column gets 30.
        TFr_BaseFrame::FitColumnWidth(&view, 120, 2, 30);
        QCOMPARE(view.columnWidth(2), 30);
    }

    void framesListTagsAndFrees()
    {
        // The sheet is a plain widget standing for a tab. The frame is held by QPointer, so its
        // deletion by the list can be observed.
        auto *sheet = new QWidget(m_window.get());
        QPointer<TFr_BaseFrame> frame = new TFr_PeopleInfoFrame(sheet);
        TFrameItem &item = TFramesList::Instance().Add(ProfileKind, frame, sheet);
        const int id = item.ID;
        // Adding tags the sheet with the new item's id plus 100000.
        QCOMPARE(sheet->property("Tag").toInt(), id + 100000);
        QCOMPARE(TFramesList::Instance().Find(id)->Kind, ProfileKind);
        // An item may be added with no frame and no sheet, and it still gets its own id.
        const int second = TFramesList::Instance().Add(ProfileKind, nullptr, nullptr).ID;
        QVERIFY(second != id);
        // Remove deletes the frame: the QPointer goes null, and the id can no longer be found. The
        // sheet itself is deleted by hand afterwards.
        TFramesList::Instance().Remove(id);
        QVERIFY(frame.isNull());
        QVERIFY(!TFramesList::Instance().Find(id));
        TFramesList::Instance().Remove(second);
        delete sheet;
    }

    // The rows cover a short id padded with zeros, a wide remainder kept whole, an id above 10^13
    // split differently, and the largest qint64, whose number is cut to 20 characters.
    void customerNumber_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("number");
        QTest::newRow("small") << qint64(5) << "C000.0000005";
        QTest::newRow("wide remainder") << qint64(123456789012) << "C000.123456789012";
        QTest::newRow("above 10^13") << qint64(10000000012345) << "C001.0012345";
        QTest::newRow("cut to 20") << std::numeric_limits<qint64>::max() << "C922337.203685477580";
    }

    void customerNumber()
    {
        QFETCH(qint64, id);
        QFETCH(QString, number);
        QCOMPARE(TFr_PeopleInfoFrame::CustomerNumber(id), number);
    }

    // ---------------------------------------------------------------- opening

    void openEdit()
    {
        // The flag is checked because Open reports success separately from the frame being built.
        bool opened = false;
        auto frame = OpenFrame(1, kOwner, &opened);
        QVERIFY(opened);
        QCOMPARE(frame->Mode(), 1);
        QCOMPARE(frame->KeyFieldName(), QStringLiteral("PEOPLE_ID"));
        QCOMPARE(frame->FirstNameEdit->text(), QStringLiteral("John"));
        QCOMPARE(frame->LastNameEdit->text(), QStringLiteral("Smith"));
        QCOMPARE(frame->NumberLabel->text(), TFr_PeopleInfoFrame::CustomerNumber(kOwner));
        // The caption is the customer number, then the surname before the first name, as in "…:
        // Smith John".
        QCOMPARE(frame->GetCaption(), TFr_PeopleInfoFrame::CustomerNumber(kOwner) + QStringLiteral(": Smith John"));
        // Opening also loads the nested lists. The seeded owner has exactly one address.
        QCOMPARE(frame->AddressesCDS.RecordCount(), 1);
        QVERIFY(!frame->LastNameEdit->isReadOnly());
        QVERIFY(!frame->Modified());
        // Typing puts the record in edit state and marks the profile modified.
        Type(frame->FirstNameEdit, QStringLiteral("Johnny"));
        QVERIFY(frame->Modified());
        QCOMPARE(frame->MasterCDS().FieldValue(QStringLiteral("F_NAME")).toString(), QStringLiteral("Johnny"));
        // Cancelling must restore the loaded name in the editor, not only in the dataset.
        frame->CancelChanges();
        QCOMPARE(frame->FirstNameEdit->text(), QStringLiteral("John"));
    }

    void openView()
    {
        auto frame = OpenFrame(2, kOwner);
        QCOMPARE(frame->Mode(), 2);
        QVERIFY(frame->MasterCDS().ReadOnly());
        QVERIFY(frame->LastNameEdit->isReadOnly());
        QVERIFY(frame->FirstNameEdit->isReadOnly());
        QVERIFY(!frame->SexBox->isEnabled());
        QVERIFY(!frame->FullNameBox->isEnabled());
        QVERIFY(!frame->AnonymousButton->isEnabled());
        // All seven nested lists must also be read-only, so no page of a viewed profile can be
        // edited.
        for (TClientDataSet *ds : {&frame->AddressesCDS, &frame->ContactsCDS, &frame->AccountsCDS, &frame->CardsCDS,
                                   &frame->RelativesCDS, &frame->DocumentsCDS, &frame->ContractsCDS})
            QVERIFY(ds->ReadOnly());
        // Keystrokes into a read-only editor change nothing, and calling Edit on the master
        // dataset must throw instead of entering edit state.
        QTest::keyClicks(frame->FirstNameEdit, QStringLiteral("x"));
        QCOMPARE(frame->FirstNameEdit->text(), QStringLiteral("John"));
        QVERIFY_THROWS_EXCEPTION(EDataSetError, frame->MasterCDS().Edit());
        QVERIFY(!frame->Modified());
    }

    void viewOnlyRightOpensEverythingForView()
    {
        // Right 2 is added on top of all others, yet even a request for a new owner, mode 0, opens
        // in mode 2.
        GrantRights(true);
        auto frame = OpenFrame(0, 0);
        QCOMPARE(frame->Mode(), 2);
        QVERIFY(frame->MasterCDS().ReadOnly());
        auto edit = OpenFrame(1, kOwner);
        QCOMPARE(edit->Mode(), 2);
    }

    void missingOwnerDoesNotOpen()
    {
        // opened starts true, so only a false set by Open passes.
        bool opened = true;
        auto frame = OpenFrame(1, 987654321, &opened);
        QVERIFY(!opened);
    }

    // ---------------------------------------------------------------- new owner

    void newOwnerSavedWithCustomerNumber()
    {
        auto frame = OpenFrame(0, 0);
        QCOMPARE(frame->Mode(), 0);
        // A new owner gets a PEOPLE_ID as soon as the frame opens, before anything is saved. The
        // test later reads the saved row by this id.
        const qint64 id = frame->MasterCDS().FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong();
        QVERIFY(id > 0);
        // The caption stays empty until the new owner is saved.
        QCOMPARE(frame->GetCaption(), QString());
        QCOMPARE(frame->MasterCDS().FieldValue(QStringLiteral("DIVISION_ID")).toInt(), m_division);
        Type(frame->LastNameEdit, QStringLiteral("Ivanov"));
        Type(frame->FirstNameEdit, QStringLiteral("Ivan"));
        Type(frame->MiddleNameEdit, QStringLiteral("Petrovich"));
        // The full name box offers exactly the two variants.
        QCOMPARE(frame->FullNameBox->count(), 2);
        QCOMPARE(frame->FullNameBox->itemText(0), QStringLiteral("Ivanov Ivan Petrovich"));
        QCOMPARE(frame->FullNameBox->itemText(1), QStringLiteral("Ivan Petrovich Ivanov"));
        frame->SexBox->setCurrentIndex(1);
        // The group offered to a new owner shows in the box, and is the one saved.
        QVERIFY(!frame->GroupBox->Text().isEmpty());
        // The offered group is read before saving, and the saved GROUP_ID must equal it.
        const qint64 offered = frame->GroupBox->GroupID().toLongLong();
        QVERIFY(frame->Save());
        // A successful save raises no box at all.
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(OwnerValue(id, QStringLiteral("GROUP_ID")).toLongLong(), offered);
        QVERIFY(!frame->Modified());
        // After saving, the frame switches from mode 0 to mode 1. LOGIN is filled with the
        // customer number of the new id.
        QCOMPARE(frame->Mode(), 1);
        QCOMPARE(OwnerValue(id, QStringLiteral("LOGIN")).toString(), TFr_PeopleInfoFrame::CustomerNumber(id));
        QCOMPARE(OwnerValue(id, QStringLiteral("FULL_NAME")).toString(), QStringLiteral("Ivanov Ivan Petrovich"));
        QCOMPARE(OwnerValue(id, QStringLiteral("SEX")).toInt(), 1);
        QCOMPARE(OwnerValue(id, QStringLiteral("GROUP_ID")).toLongLong() > 0, true);
        QVERIFY(!OwnerValue(id, QStringLiteral("UPDATE_DATE")).isNull());
        QCOMPARE(frame->NumberLabel->text(), TFr_PeopleInfoFrame::CustomerNumber(id));
        QCOMPARE(frame->GetCaption(), TFr_PeopleInfoFrame::CustomerNumber(id) + QStringLiteral(": Ivanov Ivan Petrovich"));
    }

    // An empty group box is refused: no group the operator never saw is saved.
    void newOwnerWithoutGroupRefused()
    {
        auto frame = OpenFrame(0, 0);
        const qint64 id = frame->MasterCDS().FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong();
        Type(frame->LastNameEdit, QStringLiteral("Petrov"));
        Type(frame->FirstNameEdit, QStringLiteral("Oleg"));
        // No group to offer (none is live): the box stays empty.
        frame->PeoplesGroupsCloneCDS.SetFilter(QStringLiteral("GROUP_ID = -5"));
        frame->PeoplesGroupsCloneCDS.SetFiltered(true);
        frame->GroupBox->SetGroup(-1, QString());
        // The save is refused with the group message, nothing is posted for the new id, and the
        // frame stays modified.
        QVERIFY(!frame->Save());
        QVERIFY(frame->GroupBox->Text().isEmpty());
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("You did not specify the group!")});
        QVERIFY(OwnerValue(id, QStringLiteral("PEOPLE_ID")).isNull());
        QVERIFY(frame->Modified());
    }

    // View mode looks read-only in every box; however wide the window, the
    // boxes keep a readable width.
    void viewLookAndWidth()
    {
        // Modes 1 and 2 run against the same owner, and only mode 2 must look read-only.
        for (int mode : {1, 2}) {
            auto frame = OpenFrame(mode, kOwner);
            const bool view = mode == 2;
            for (QWidget *w : std::initializer_list<QWidget *>{frame->LastNameEdit, frame->NotesEdit, frame->BirthdayEdit,
                                                                frame->GroupBox}) {
                // Read-only is checked by the look: a box whose base colour equals the window
                // colour reads as not editable. The class name in the failure message tells which
                // box broke the rule.
                const QPalette &p = w->palette();
                QVERIFY2((p.color(QPalette::Base) == p.color(QPalette::Window)) == view, w->metaObject()->className());
            }
            QCOMPARE(frame->SexBox->isEnabled(), !view);
        }
        const QSize old = m_window->size();
        // The window is widened to 2400, and processEvents lets the layout settle before the width
        // is measured.
        m_window->resize(2400, 900);
        auto frame = OpenFrame(1, kOwner);
        QCoreApplication::processEvents();
        QVERIFY2(frame->LastNameEdit->width() < 600, qPrintable(QString::number(frame->LastNameEdit->width())));
        QVERIFY(frame->LastNameEdit->width() > 150);
        // The old size is restored so later tests open frames at 800x700.
        m_window->resize(old);
    }

    void postChecks_data()
    {
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("surname");
        QTest::addColumn<QString>("patronymic");
        QTest::addColumn<QDate>("birthday");
        // An empty message means the row is expected to save, and fullName is then the stored
        // FULL_NAME.
        QTest::addColumn<QString>("message"); // empty: saved
        QTest::addColumn<QString>("fullName"); // stored when saved

        const QString noFirst = QStringLiteral("Вы не указали имя владельца!");
        const QString noSurname = QStringLiteral("Вы не указали фамилию владельца!");
        const QString badBirthday =
            QStringLiteral("Установлена недопустимая дата рождения!\r\n\r\nУкажите дату начиная с 1900 года");
        // Both names are empty, but only the first-name message is shown. The first name is
        // checked before the surname, one message per save.
        QTest::newRow("both names empty: first name reported") << "" << "" << "" << QDate() << noFirst << "";
        QTest::newRow("blank first name") << "  " << "Smith" << "" << QDate() << noFirst << "";
        QTest::newRow("surname empty") << "Ann" << " " << "" << QDate() << noSurname << "";
        // The birthday limit is at its edge: 1899-12-31 is refused and 1900-01-01 is saved.
        QTest::newRow("born 1899-12-31") << "Ann" << "Lee" << "" << QDate(1899, 12, 31) << badBirthday << "";
        // The full name joins surname, first name and patronymic with spaces. An empty patronymic
        // leaves the trailing space in "Lee Ann ".
        QTest::newRow("born 1900-01-01") << "Ann" << "Lee" << "" << QDate(1900, 1, 1) << "" << "Lee Ann ";
        // Names are trimmed before the full name is built: " Bob " and " Ray " with "Jo" give "Ray
        // Bob Jo".
        QTest::newRow("no birthday, trimmed names") << " Bob " << " Ray " << "Jo" << QDate() << "" << "Ray Bob Jo";
    }

    void postChecks()
    {
        QFETCH(QString, firstName);
        QFETCH(QString, surname);
        QFETCH(QString, patronymic);
        QFETCH(QDate, birthday);
        QFETCH(QString, message);
        QFETCH(QString, fullName);

        auto frame = OpenFrame(0, 0);
        TClientDataSet &m = frame->MasterCDS();
        const qint64 id = m.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong();
        // Fields are set on the dataset directly, not through the editors, so the checks on post
        // are tested apart from the input widgets.
        m.FieldByName(QStringLiteral("F_NAME"))->SetValue(firstName);
        m.FieldByName(QStringLiteral("L_NAME"))->SetValue(surname);
        m.FieldByName(QStringLiteral("M_NAME"))->SetValue(patronymic);
        // BIRTHDAY is only set when the row gives a date, so the null case stays null and compares
        // equal to an invalid QDate.
        if (birthday.isValid())
            m.FieldByName(QStringLiteral("BIRTHDAY"))->SetValue(birthday);
        const bool saved = frame->Save();
        QCOMPARE(saved, message.isEmpty());
        if (!saved) {
            QCOMPARE(ShownTexts(), QStringList{message});
            // The record stays in edit so that the operator can correct it.
            QCOMPARE(m.State(), dsInsert);
            QVERIFY(frame->Modified());
            QVERIFY(OwnerValue(id, QStringLiteral("PEOPLE_ID")).isNull());
            return;
        }
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(OwnerValue(id, QStringLiteral("FULL_NAME")).toString(), fullName);
        // F_NAME is stored trimmed, so " Bob " reaches the server as "Bob".
        QCOMPARE(OwnerValue(id, QStringLiteral("F_NAME")).toString(), firstName.trimmed());
        QCOMPARE(OwnerValue(id, QStringLiteral("BIRTHDAY")).toDate(), birthday);
    }

    void correctingFirstNameThenReportsSurname()
    {
        auto frame = OpenFrame(0, 0);
        // Each refused save reports only the first failing check. Fixing the first name exposes
        // the surname check on the next save.
        QVERIFY(!frame->Save());
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Вы не указали имя владельца!")});
        Type(frame->FirstNameEdit, QStringLiteral("Olga"));
        QVERIFY(!frame->Save());
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Вы не указали фамилию владельца!")});
        Type(frame->LastNameEdit, QStringLiteral("Orlova"));
        QVERIFY(frame->Save());
    }

    void noGroupToTake()
    {
        // All owner groups are marked deleted only while the frame opens, then restored at once.
        // The frame keeps the empty choice it saw at open, so the save is still refused.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE GROUPS SET DELETED = 1 WHERE GROUP_TYPE = 2 AND DELETED = 0")));
        auto frame = OpenFrame(0, 0);
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE GROUPS SET DELETED = 0 WHERE GROUP_TYPE = 2")));
        const qint64 id = frame->MasterCDS().FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong();
        Type(frame->LastNameEdit, QStringLiteral("Nobody"));
        Type(frame->FirstNameEdit, QStringLiteral("Ned"));
        QVERIFY(!frame->Save());
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("You did not specify the group!")});
        QVERIFY(OwnerValue(id, QStringLiteral("PEOPLE_ID")).isNull());
        // The shared groups dictionary is read again after the groups were restored.
        m_dm->RefreshDictionary(m_dm->PeoplesGroupsCDS);
    }

    // ---------------------------------------------------------------- saving

    void nestedAddressSavedInOneApply()
    {
        auto frame = OpenFrame(1, kOwner);
        // Both the master field and the nested address are changed. The nested change is posted
        // into the address list before the single Save.
        Type(frame->FirstNameEdit, QStringLiteral("Jack"));
        frame->AddressesCDS.Edit();
        frame->AddressesCDS.FieldByName(QStringLiteral("HOUSE"))->SetValue(QStringLiteral("12B"));
        frame->AddressesCDS.Post();
        QVERIFY(frame->Modified());
        // UPDATE_DATE is taken before the save, to show that the save wrote the master row and not
        // only the address.
        const QDateTime before = OwnerValue(kOwner, QStringLiteral("UPDATE_DATE")).toDateTime();
        QVERIFY(frame->Save());
        QCOMPARE(ShownTexts(), QStringList());
        QVERIFY(!frame->Modified());
        // After the apply, the master holds no pending changes, including the nested ones.
        QCOMPARE(frame->MasterCDS().ChangeCount(), 0);
        QCOMPARE(OwnerValue(kOwner, QStringLiteral("F_NAME")).toString(), QStringLiteral("Jack"));
        QVERIFY(OwnerValue(kOwner, QStringLiteral("UPDATE_DATE")).toDateTime() != before);
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT HOUSE FROM ADDRESSES WHERE ADDRESS_ID = ?"), {kAddress}).toString(),
                 QStringLiteral("12B"));
        // The re-read list stays on its row.
        QCOMPARE(frame->AddressesCDS.FieldValue(QStringLiteral("ADDRESS_ID")).toLongLong(), kAddress);
    }

    void conflictingSaveReconciles()
    {
        // Two frames hold the same owner. The first saves a new first name, so the second frame's
        // copy of the row no longer matches the server.
        auto first = OpenFrame(1, kConflictOwner);
        auto second = OpenFrame(1, kConflictOwner);
        Type(first->FirstNameEdit, QStringLiteral("Janet"));
        QVERIFY(first->Save());

        Type(second->FirstNameEdit, QStringLiteral("Joan"));
        second->AddressesCDS.Edit();
        second->AddressesCDS.FieldByName(QStringLiteral("HOUSE"))->SetValue(QStringLiteral("7"));
        second->AddressesCDS.Post();
        // The second save fails as a whole and shows exactly one error box. The box text starts
        // with the database access message and uses the error icon.
        QVERIFY(!second->Save());

        const auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().Text.startsWith(QStringLiteral("Error occured during the access to database!\r\rError information: ")),
                 qPrintable(shown.first().Text));
        QCOMPARE(shown.first().Icon, int(miError));
        // The failed record is back at what it held before the edit; the first save is kept.
        QCOMPARE(second->MasterCDS().FieldValue(QStringLiteral("F_NAME")).toString(), QStringLiteral("Jane"));
        QVERIFY(second->Modified());
        QCOMPARE(OwnerValue(kConflictOwner, QStringLiteral("F_NAME")).toString(), QStringLiteral("Janet"));
        // Nothing was half written; the address change waits in the change log and goes with the next save.
        const QString house = QStringLiteral("SELECT HOUSE FROM ADDRESSES WHERE ADDRESS_ID = ?");
        // The server still has house '1', while the second frame's address list still holds '7' in
        // its change log.
        QCOMPARE(m_server.Scalar(house, {kConflictAddress}).toString(), QStringLiteral("1"));
        QCOMPARE(second->AddressesCDS.FieldValue(QStringLiteral("HOUSE")).toString(), QStringLiteral("7"));
        QVERIFY(second->MasterCDS().ChangeCount() > 0);
        // The retry succeeds: the pending address change is applied, the server's first name stays
        // "Janet", and the editor now shows it too.
        QVERIFY(second->Save());
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(m_server.Scalar(house, {kConflictAddress}).toString(), QStringLiteral("7"));
        QCOMPARE(OwnerValue(kConflictOwner, QStringLiteral("F_NAME")).toString(), QStringLiteral("Janet"));
        QCOMPARE(second->FirstNameEdit->text(), QStringLiteral("Janet"));
    }

    void cancelChangesDropsEverything()
    {
        auto frame = OpenFrame(1, kCancelOwner);
        Type(frame->LastNameEdit, QStringLiteral("Changed"));
        frame->AddressesCDS.Edit();
        frame->AddressesCDS.FieldByName(QStringLiteral("HOUSE"))->SetValue(QStringLiteral("99"));
        frame->AddressesCDS.Post();
        // Cancelling drops both the master change and the posted nested address change, leaving no
        // pending changes.
        frame->CancelChanges();
        QVERIFY(!frame->Modified());
        QCOMPARE(frame->MasterCDS().ChangeCount(), 0);
        QCOMPARE(frame->LastNameEdit->text(), QStringLiteral("Smith"));
        QCOMPARE(frame->AddressesCDS.FieldValue(QStringLiteral("HOUSE")).toString(), QStringLiteral("1"));
        // Nothing reaches the server afterwards.
        QVERIFY(frame->Save());
        QCOMPARE(OwnerValue(kCancelOwner, QStringLiteral("L_NAME")).toString(), QStringLiteral("Smith"));
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT HOUSE FROM ADDRESSES WHERE ADDRESS_ID = ?"), {kCancelAddress}).toString(),
                 QStringLiteral("1"));
    }

    // An unsaved new owner starts again from the empty record of a new one.
    void cancelNewOwnerStartsAgain()
    {
        auto frame = OpenFrame(0, 0);
        TClientDataSet &m = frame->MasterCDS();
        // The id is read before the edits so the fresh record can be compared with it after
        // cancelling.
        const qint64 id = m.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong();
        Type(frame->LastNameEdit, QStringLiteral("Dropped"));
        frame->SexBox->setCurrentIndex(1);
        QVERIFY(frame->Modified());
        // Cancelling a new owner does not leave the frame empty. It starts a new insert with the
        // same PEOPLE_ID and the division from the run state, while the typed surname and chosen
        // sex are cleared.
        frame->CancelChanges();
        QVERIFY(!frame->Modified());
        QCOMPARE(frame->Mode(), 0);
        QCOMPARE(m.State(), dsInsert);
        QCOMPARE(m.FieldValue(QStringLiteral("PEOPLE_ID")).toLongLong(), id);
        QCOMPARE(m.FieldValue(QStringLiteral("DIVISION_ID")).toInt(), m_division);
        QCOMPARE(m.FieldValue(QStringLiteral("SEX")).toInt(), 0);
        QVERIFY(m.FieldValue(QStringLiteral("L_NAME")).isNull());
        QCOMPARE(frame->LastNameEdit->text(), QString());
        QCOMPARE(frame->SexBox->currentIndex(), 0);
        // The fresh record saves as a new owner does.
        Type(frame->LastNameEdit, QStringLiteral("Kept"));
        Type(frame->FirstNameEdit, QStringLiteral("Kim"));
        // The restarted record saves under the id taken at the first open.
        QVERIFY(frame->Save());
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(OwnerValue(id, QStringLiteral("L_NAME")).toString(), QStringLiteral("Kept"));
    }

    void askSave_data()
    {
        QTest::addColumn<bool>("modify");
        // An answer of 0 queues nothing, which is used for the unchanged row where no question may
        // be asked.
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("result");
        // An unchanged profile returns mrNo and shows no box. A modified one asks once with
        // Yes/No/Cancel and returns the queued answer.
        QTest::newRow("unchanged: No without asking") << false << 0 << int(mrNo);
        QTest::newRow("Yes") << true << int(mrYes) << int(mrYes);
        QTest::newRow("No") << true << int(mrNo) << int(mrNo);
        QTest::newRow("Cancel") << true << int(mrCancel) << int(mrCancel);
    }

    void askSave()
    {
        QFETCH(bool, modify);
        QFETCH(int, answer);
        QFETCH(int, result);
        // kCancelOwner is used and the edit is cancelled at the end, so its M_NAME stays null for
        // refreshAsksBeforeSaving.
        auto frame = OpenFrame(1, kCancelOwner);
        if (modify)
            Type(frame->MiddleNameEdit, QStringLiteral("M"));
        if (answer)
            MessageBoxSeam::QueueAnswer(answer);
        QCOMPARE(frame->AskSave(), result);
        const auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), modify ? 1 : 0);
        if (modify) {
            // The question quotes the frame's caption.
            QCOMPARE(shown.first().Text, QStringLiteral("Apply changes for \"%1\"").arg(frame->GetCaption()));
            QCOMPARE(shown.first().Buttons, int(mbYesNoCancel));
        }
        // Nothing changed by the question itself.
        QCOMPARE(frame->Modified(), modify);
        frame->CancelChanges();
    }

    void refreshAsksBeforeSaving()
    {
        auto frame = OpenFrame(1, kCancelOwner);
        Type(frame->MiddleNameEdit, QStringLiteral("Refresh"));
        // Answering No to the refresh question keeps the unsaved change and writes nothing.
        // Answering Yes saves the change, then refreshes, leaving the frame unmodified.
        MessageBoxSeam::QueueAnswer(mrNo);
        frame->RefreshProfile();
        QCOMPARE(ShownTexts(),
                 QStringList{QStringLiteral("It is necessary to accept changes before the information updating!\r\rAccept?")});
        QVERIFY(frame->Modified());
        QVERIFY(OwnerValue(kCancelOwner, QStringLiteral("M_NAME")).isNull());
        MessageBoxSeam::QueueAnswer(mrYes);
        frame->RefreshProfile();
        QVERIFY(!frame->Modified());
        QCOMPARE(OwnerValue(kCancelOwner, QStringLiteral("M_NAME")).toString(), QStringLiteral("Refresh"));
    }

    void propertyChosenAndRemoved()
    {
        auto frame = OpenFrame(1, kOwner);
        QTableWidget *grid = frame->PropertyGrid;
        int row = -1;
        // The grid lists the owner property but never the card property, which initTestCase gives
        // type 1. Its row is found by name because the row order is not fixed.
        for (int r = 0; r < grid->rowCount(); ++r) {
            QVERIFY(grid->item(r, 0)->text() != QStringLiteral("Card prop"));
            if (grid->item(r, 0)->text() == QStringLiteral("Owner prop"))
                row = r;
        }
        QVERIFY(row >= 0);
        QCOMPARE(grid->item(row, 1)->text(), QString());
        // Setting value 9200002 shows "Silver" at once and marks the profile modified. The save
        // then stores a live PEOPLE_PROPERTIES link to that value.
        frame->SetPropertyValue(row, 9200002);
        QVERIFY(frame->Modified());
        QCOMPARE(grid->item(row, 1)->text(), QStringLiteral("Silver"));
        QVERIFY(frame->Save());
        const QString link = QStringLiteral("SELECT %1 FROM PEOPLE_PROPERTIES WHERE PEOPLE_ID = ? AND PROPERTY_ID = 9100001");
        QCOMPARE(m_server.Scalar(link.arg(QStringLiteral("PROPERTY_VALUE_ID")), {kOwner}).toLongLong(), 9200002);
        QCOMPARE(m_server.Scalar(link.arg(QStringLiteral("DELETED")), {kOwner}).toInt(), 0);
        QCOMPARE(grid->item(row, 1)->text(), QStringLiteral("Silver"));

        // Alt+Backspace removes the value: the link is kept, marked deleted.
        grid->setCurrentCell(row, 0);
        QTest::keyClick(grid, Qt::Key_Backspace, Qt::AltModifier);
        QCOMPARE(grid->item(row, 1)->text(), QString());
        QVERIFY(frame->Save());
        QCOMPARE(m_server.Scalar(link.arg(QStringLiteral("DELETED")), {kOwner}).toInt(), 1);
    }

    void propertiesPageNeedsItsRights()
    {
        // Rights 35 and 36 are removed only for this test; init restores them for the next one.
        // Without them, the properties tab is hidden.
        RunState().RightsSet.remove(TRunState::RightKey(35));
        RunState().RightsSet.remove(TRunState::RightKey(36));
        auto frame = OpenFrame(1, kOwner);
        QVERIFY(!frame->Pages->isTabVisible(frame->Pages->indexOf(frame->PropertiesPage)));
    }

    // The group box drops down the tree of groups; a choice sets GROUP_ID and
    // leaves the shared dictionary where it was.
    void groupChosenFromTree()
    {
        TClientDataSet &shared = m_dm->PeoplesGroupsCDS;
        // The shared dictionary's position is recorded first, to prove that browsing the picker's
        // tree does not move it.
        const QVariant sharedAt = shared.FieldValue(QStringLiteral("GROUP_ID"));
        // The highest-id live owner group other than m_group is picked, so choosing it is a real
        // change for kCancelOwner, whose group is m_group.
        const qint64 other = m_server.Scalar(QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 "
                                                            "AND DELETED = 0 AND GROUP_ID <> ? ORDER BY GROUP_ID DESC"),
                                             {m_group}).toLongLong();
        const QString otherName = m_server.Scalar(QStringLiteral("SELECT NAME FROM GROUPS WHERE GROUP_ID = ?"), {other}).toString();
        QVERIFY(other > 0);

        auto frame = OpenFrame(1, kCancelOwner);
        TGroupPicker *box = frame->GroupBox;
        QCOMPARE(box->GroupID().toLongLong(), m_group);
        QVERIFY(!box->Text().isEmpty());
        // Escape closes the tree and changes nothing.
        box->Button()->click();
        QVERIFY(box->TreeShown());
        QTest::keyClick(box->Tree(), Qt::Key_Escape);
        QVERIFY(!box->TreeShown());
        QVERIFY(!frame->Modified());

        box->Button()->click();
        QModelIndex node;
        // A breadth-first search for the node named otherName. It starts at the first top-level
        // row, queues each visited node's children, and queues the next sibling only for top-level
        // rows, so every root and its descendants are reached. It stops at the first match.
        for (QModelIndexList todo{box->Tree()->model()->index(0, 0)}; !todo.isEmpty() && !node.isValid();) {
            const QModelIndex i = todo.takeFirst();
            if (i.data().toString() == otherName)
                node = i;
            for (int r = 0; r < box->Tree()->model()->rowCount(i); ++r)
                todo << box->Tree()->model()->index(r, 0, i);
            if (!i.parent().isValid() && i.row() + 1 < box->Tree()->model()->rowCount())
                todo << i.siblingAtRow(i.row() + 1);
        }
        QVERIFY(node.isValid());
        box->Tree()->setCurrentIndex(node);
        // Return on the current node chooses it and closes the tree. The box text and the master's
        // GROUP_ID both follow, and the profile becomes modified.
        QTest::keyClick(box->Tree(), Qt::Key_Return);
        QVERIFY(!box->TreeShown());
        QCOMPARE(box->Text(), otherName);
        QCOMPARE(frame->MasterCDS().FieldValue(QStringLiteral("GROUP_ID")).toLongLong(), other);
        QVERIFY(frame->Modified());
        // The shared dictionary is back where it was, so the picker must browse without moving the
        // data module's dataset.
        QCOMPARE(shared.FieldValue(QStringLiteral("GROUP_ID")), sharedAt);
        // Cancelling puts the box back to the saved group.
        frame->CancelChanges();
        QCOMPARE(box->GroupID().toLongLong(), m_group);

        // Read-only profiles offer no tree.
        auto view = OpenFrame(2, kCancelOwner);
        QVERIFY(!view->GroupBox->Button()->isEnabled());
        view->GroupBox->ShowTree();
        QVERIFY(!view->GroupBox->TreeShown());
    }

    void anonymousCustomer()
    {
        auto frame = OpenFrame(1, kCancelOwner);
        // Answering No leaves the name as loaded. Answering Yes writes "< No >" to both the first
        // name and FULL_NAME.
        MessageBoxSeam::QueueAnswer(mrNo);
        frame->AnonymousButton->click();
        QCOMPARE(ShownTexts().size(), 1);
        QCOMPARE(frame->FirstNameEdit->text(), QStringLiteral("Jim"));
        MessageBoxSeam::QueueAnswer(mrYes);
        frame->AnonymousButton->click();
        QCOMPARE(frame->FirstNameEdit->text(), QStringLiteral("< No >"));
        QCOMPARE(frame->MasterCDS().FieldValue(QStringLiteral("FULL_NAME")).toString(), QStringLiteral("< No >"));
        // The change is cancelled and the remaining box is drained, so kCancelOwner and the
        // message record are left clean.
        frame->CancelChanges();
        ShownTexts();
    }

    // Runs last: the server goes away between the edit and the save. The
    // operator is told the connection is lost and keeps his change; once the
    // server is back the same change saves.
    void lostConnectionDuringSave()
    {
        auto frame = OpenFrame(1, kOwner);
        Type(frame->FirstNameEdit, QStringLiteral("Lost"));
        frame->AddressesCDS.Edit();
        frame->AddressesCDS.FieldByName(QStringLiteral("HOUSE"))->SetValue(QStringLiteral("99"));
        frame->AddressesCDS.Post();
        // The server stops after the edits are posted locally, so the save meets a dead
        // connection.
        m_server.Stop();
        // The refused save shows only the connection-lost text and keeps every change in the
        // frame.
        QVERIFY(!frame->Save());
        QCOMPARE(ShownTexts(), QStringList{TParentDM::ConnectionLostText()});
        QVERIFY(frame->Modified());
        QCOMPARE(frame->FirstNameEdit->text(), QStringLiteral("Lost"));

        // After the restart, the server is checked to hold neither change, which proves the failed
        // save wrote nothing.
        QVERIFY2(m_server.Restart(), qPrintable(m_server.Error()));
        QVERIFY(OwnerValue(kOwner, QStringLiteral("F_NAME")).toString() != QStringLiteral("Lost"));
        QVERIFY(m_server.Scalar(QStringLiteral("SELECT HOUSE FROM ADDRESSES WHERE ADDRESS_ID = ?"), {kAddress}).toString()
                != QStringLiteral("99"));
        // The restarted server needs a new connection and a new log-on. The same frame, with its
        // kept changes, then saves both the name and the address.
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        m_dm->Broker().LogOn(QStringLiteral("pf_tester"), PasswordDigest(kPassword));
        QVERIFY(frame->Save());
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(OwnerValue(kOwner, QStringLiteral("F_NAME")).toString(), QStringLiteral("Lost"));
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT HOUSE FROM ADDRESSES WHERE ADDRESS_ID = ?"), {kAddress}).toString(),
                 QStringLiteral("99"));
    }
};

// QTEST_MAIN builds the application the widgets need and runs the private slots in the order they
// are declared.
QTEST_MAIN(TstProfile)
#include "tst_profile.moc"
