// The owner and card search dialog and the "Unbound cards" dialog on real
// windows (offscreen) against cs_server: the filter the boxes make, searches
// in each mode, a malformed card-number expression, the department rule of
// choosing one owner, and binding free cards.

#include "CheckCombo.h"
#include "DFreeCardsUnit.h"
#include "DSearchUnit.h"
#include "DialogDriver.h"
#include "LogOnDriver.h"
#include "MainForm.h"
#include "OwnerChooser.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SearchPages.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

namespace {

// The password of the single test user, given both to the server at start and to the log-on
// answer.
constexpr char kPassword[] = "Popcorn1";
// The base of every card code the test creates: the owned cards are at +1 and +2, and the free
// range starts at +1000.
constexpr qint64 kCard = 7'100'000'000'000LL;
// The id of the free-card range, which is also the item data that the form's range box is searched
// by.
constexpr qint64 kFreeRange = 991001;

// Collects one field's text from each row of the dataset's view, in view order, so comparisons see
// the rows the dialog or tab shows.
QStringList Column(TClientDataSet &ds, const char *field)
{
    QStringList out;
    for (int r = 0; r < ds.ViewCount(); ++r)
        out << ds.ViewValue(r, ds.FieldIndex(QLatin1String(field))).toString();
    return out;
}

// Ticks or clears the dialog's check box at a slot; a missing box fails the test instead of
// dereferencing null.
void Tick(TSearchDialog *d, int slot, bool on = true)
{
    QVERIFY(d->Box(slot));
    d->Box(slot)->setChecked(on);
}

} // namespace

// One main form is started once for all tests and logged on as the cashier. Each test then drives
// dialogs against the shared server data made in initTestCase.
class TestSearchDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    // Holds the seeded people and cards; tests also query and change its tables directly to check
    // what the dialogs wrote.
    TServerFixture m_server;
    std::unique_ptr<TMainForm> m_form;
    // The server's global division, read at start. Seeded rows in it count as this department, and
    // division 96 counts as the other one.
    qint64 m_division = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Points the runtime directory at a temporary one that lives as long as the test object.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Starts the server with one user, id 100; on failure the server's own error text is
        // reported.
        QVERIFY2(m_server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(m_server.Error()));
        // This installation's department comes from the global stored parameter that has no user
        // attached.
        m_division = m_server.Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                     "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL").toLongLong();
        const QString d = QString::number(m_division);
        // Seeds two owners in this department with one card each (statuses 1 and 4), and a third
        // owner in division 96 with no card. It also adds a range whose first 250 codes are
        // inserted as cards with no owner.
        const QStringList setup = {
            "UPDATE OR INSERT INTO DIVISIONS (DIVISION_ID, NAME, MAIN, DELETED) VALUES (96, 'Other', 0, 0) MATCHING (DIVISION_ID)",
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, BIRTHDAY, SEX, DIVISION_ID) "
                           "VALUES (99001, 'SD01', 'Иванов', 'Иван', '1980-05-12', 0, %1)").arg(d),
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, BIRTHDAY, SEX, DIVISION_ID) "
                           "VALUES (99002, 'SD02', 'Иванова', 'Анна', '1990-05-30', 1, %1)").arg(d),
            "INSERT INTO PEOPLE (PEOPLE_ID, LOGIN, L_NAME, F_NAME, SEX, DIVISION_ID) VALUES (99004, 'SD04', 'Иванько', 'Олег', 0, 96)",
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, DIVISION_ID) VALUES (%1, 99001, 1, %2)").arg(kCard + 1).arg(d),
            QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, DIVISION_ID) VALUES (%1, 99002, 4, %2)").arg(kCard + 2).arg(d),
            // A range with 250 free cards.
            QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, DIVISION_ID, DELETED) "
                           "VALUES (%1, 'AA free range', %2, %3, %4, 0)").arg(kFreeRange).arg(kCard + 1000).arg(kCard + 1999).arg(d),
            QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 250) DO BEGIN "
                           "INSERT INTO CARDS (CARD_CODE, STATUS, CARDS_RANGE_ID, DIVISION_ID) VALUES (%1 + :I, 1, %2, %3); "
                           "I = I + 1; END END").arg(kCard + 1000).arg(kFreeRange).arg(d),
        };
        // Each statement is checked, and a failure names the SQL that failed.
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql));
        SetInstallRoot(m_server.Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        m_form = std::make_unique<TMainForm>();
        // The log-on answer is set up before Startup, which has to succeed for every later test to
        // run.
        AnswerLogOn(QStringLiteral("cashier"), QString::fromLatin1(kPassword));
        QVERIFY(m_form->Startup());
        m_form->show();
    }

    void cleanupTestCase()
    {
        MessageBoxSeam::Enable(false);
        m_form.reset();
    }

    void init()
    {
        // Switching the seam off and on again gives each test the seam in its enabled state; tests
        // read shown messages through TakeShown.
        MessageBoxSeam::Enable(false);
        MessageBoxSeam::Enable(true);
    }

    // What the boxes send: nothing ticked is 28 empty slots; the birthday
    // lists' "--" is 0; the binding box counts only where it is enabled.
    void filterOfTheBoxes()
    {
        TSearchDialog owners(TSearchDialog::smChooseOwners, m_form.get());
        // With nothing ticked, the filter is a list of 28 null entries, one per slot.
        QCOMPARE(owners.BuildFilter(), QVariantList(28));
        Tick(&owners, 4);
        // Only the month is set for the lower bound and only the year for the upper, so the other
        // lists stay at "--", which counts as 0.
        owners.BirthFrom[1]->setCurrentIndex(5); // May alone
        owners.BirthTo[2]->setCurrentIndex(1);   // the year 1900 alone
        Tick(&owners, 5);
        owners.SexCB->SetChecked(1, true);
        Tick(&owners, 17);
        Tick(&owners, 27);
        owners.DocSeriesE->setText(QStringLiteral("45 01"));
        const QVariantList f = owners.BuildFilter();
        // Ticking slot 4 fills entry 3. The bounds pack year, month and day as digits, with unset
        // parts 0: May alone gives 5*100 = 500, and 1900 alone gives 1900*10000 = 19000000.
        QCOMPARE(f[3], QVariant(QVariantList{"BIRTH_DAY", 500, 19000000}));
        QCOMPARE(f[4], QVariant(QVariantList{"SEX", "1"}));
        // Slot 17 was ticked, but in owner mode its entry stays null.
        QVERIFY(f[16].isNull());
        QCOMPARE(f[26], QVariant(QVariantList{"DOCUMENT_SERIES", "45 01"}));
        QCOMPARE(f[27], QVariant(QVariantList{"DOCUMENT_NUMBER", ""}));

        TSearchDialog cards(TSearchDialog::smChooseCards, m_form.get());
        Tick(&cards, 17);
        cards.BindingCB->SetChecked(0, true);
        Tick(&cards, 15);
        // A date of 1900-01-01 counts as blank, so the issue period gets no lower bound, while its
        // upper bound is today's date.
        cards.IssuedFrom->setDate(QDate(1900, 1, 1)); // blank: open
        Tick(&cards, 11);
        // The range list must have entries before slot 11 can send one.
        QVERIFY(cards.RangeCB->count() > 0);
        const QVariantList c = cards.BuildFilter();
        // In card mode slot 17 carries the binding choice, and checking its first item sends "0".
        QCOMPARE(c[16], QVariant(QVariantList{"CARD_ASSIGN", "0"}));
        QCOMPARE(c[14].toList().value(1), QVariant());
        QCOMPARE(c[14].toList().value(2).toDate(), QDate::currentDate());
        QCOMPARE(c[10].toList().value(0).toString(), QStringLiteral("CARD_RANGE"));
    }

    // "Request data on holders": the dialog's rows become the owners tab's,
    // with the count asked first and the group tree no longer selected.
    void ownersIntoTheMainTab()
    {
        // The handler runs when the action below shows the search dialog; it fills the dialog and
        // confirms. The checks after the trigger then see the dialog's outcome.
        WhenShown("SearchDialog", [](QDialog *dialog) {
            auto *d = qobject_cast<TSearchDialog *>(dialog);
            QVERIFY(d);
            Tick(d, 1);
            // The pattern matches all three seeded surnames regardless of case, and the login
            // filter keeps all three.
            d->SurnameE->setText(QStringLiteral("иван*"));
            Tick(d, 25);
            d->LoginE->setText(QStringLiteral("SD*"));
            d->SelectBtn->click();
            QCOMPARE(Column(d->Results()->SearchCDS(), "LOGIN"), QStringList({"SD01", "SD02", "SD04"}));
            d->OkBtn->click();
        });
        m_form->FindAction(QStringLiteral("PeoplesSearchA"))->trigger();
        // Exactly one message appears: the count of owners found, asked before the rows move to
        // the tab.
        const auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].Text.contains(QStringLiteral("содержится 3 владельцев")), qPrintable(shown[0].Text));
        TSearchPage *page = m_form->findChild<TSearchPage *>(QStringLiteral("PeoplesSearchPage"));
        QVERIFY(page);
        QCOMPARE(Column(page->SearchCDS(), "LOGIN"), QStringList({"SD01", "SD02", "SD04"}));
        QCOMPARE(page->Total(), 3);
        // Filling the tab from a search leaves nothing selected in its group tree.
        QVERIFY(page->Tree()->selectionModel()->selectedRows().isEmpty());
        // Refreshing the tab after another search keeps its own rows.
        WhenShown("SearchDialog", [](QDialog *dialog) {
            auto *d = qobject_cast<TSearchDialog *>(dialog);
            // Searching by the second owned card finds only its owner, and the dialog is then
            // cancelled.
            Tick(d, 10);
            d->CardCodeE->setText(QString::number(kCard + 2));
            d->SelectBtn->click();
            QCOMPARE(Column(d->Results()->SearchCDS(), "LOGIN"), QStringList({"SD02"}));
            d->CancelBtn->click();
        });
        m_form->FindAction(QStringLiteral("PeoplesSearchA"))->trigger();
        // A cancelled search leaves the tab alone, and refreshing still shows the three owners it
        // held.
        page->RefreshRows();
        QCOMPARE(Column(page->SearchCDS(), "LOGIN"), QStringList({"SD01", "SD02", "SD04"}));
    }

    // Cards by an expression; a malformed one is reported naming its box, and
    // the rows of the last good search stay.
    void cardsAndAMalformedExpression()
    {
        TSearchDialog d(TSearchDialog::smChooseCards, m_form.get());
        Tick(&d, 10);
        // The range covers the two owned cards (+1 and +2), since free cards start at +1000;
        // excluding +2 leaves only +1.
        d.CardCodeE->setText(QStringLiteral("[%1..%2] and not %3").arg(kCard).arg(kCard + 999).arg(kCard + 2));
        QVERIFY(d.Select());
        QCOMPARE(Column(d.Results()->SearchCDS(), "CARD_CODE"), QStringList({QString::number(kCard + 1)}));
        // Discards any messages from the good search, so the next count sees only the error.
        MessageBoxSeam::TakeShown();
        d.CardCodeE->setText(QStringLiteral("[%1..").arg(kCard));
        // An unclosed range makes Select fail. The message quotes the box's caption, and the
        // previous rows stay.
        QVERIFY(!d.Select());
        const auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].Text.contains(QStringLiteral("\"Card number:\"")), qPrintable(shown[0].Text));
        QCOMPARE(Column(d.Results()->SearchCDS(), "CARD_CODE"), QStringList({QString::number(kCard + 1)}));
        // Nothing found: said, and the list stays.
        d.CardCodeE->setText(QStringLiteral("< 0"));
        // Finding nothing still returns true; a message says so, and the one earlier row remains.
        QVERIFY(d.Select());
        QCOMPARE(MessageBoxSeam::TakeShown().value(0).Text, QStringLiteral("No cards with the defined search criteria are found!"));
        QCOMPARE(d.Results()->SearchCDS().RecordCount(), 1);
    }

    // One owner: a row of another department cannot be confirmed.
    void chooseOwnerOfThisDepartment()
    {
        WhenShown("SearchDialog", [](QDialog *dialog) {
            auto *d = qobject_cast<TSearchDialog *>(dialog);
            Tick(d, 25);
            // With ? standing for one character, all three seeded logins match, including SD04
            // from division 96.
            d->LoginE->setText(QStringLiteral("SD0?"));
            d->SelectBtn->click();
            TClientDataSet &ds = d->Results()->SearchCDS();
            QVERIFY(ds.Locate(QStringLiteral("LOGIN"), QStringLiteral("SD04")));
            // Confirming the other department's owner is refused with a message, and the dialog
            // stays open.
            d->OkBtn->click();
            QVERIFY(d->isVisible());
            QCOMPARE(MessageBoxSeam::TakeShown().last().Text, QStringLiteral("Selection is made from the other department!"));
            QVERIFY(ds.Locate(QStringLiteral("LOGIN"), QStringLiteral("SD02")));
            d->OkBtn->click();
        });
        QString login;
        // ChooseOwner returns true and hands back the login of the row finally confirmed.
        QVERIFY(ChooseOwner(m_form.get(), login));
        QCOMPARE(login, QStringLiteral("SD02"));
    }

    // 250 free cards: 100 shown from the first; two checked cards are bound,
    // one with a holder; a holder gone meanwhile binds nothing.
    void bindFreeCards()
    {
        // The form is opened for person 99001; as the count below checks, bound cards get that
        // person and the chosen holder as owner.
        TDFreeCardsForm form(99001, m_form.get());
        form.RangeCB->setCurrentIndex(form.RangeCB->findData(kFreeRange));
        // Choosing the range shows 100 cards by default, starting from its first code, while the
        // label counts all 250 free ones.
        QCOMPARE(form.ShowE->value(), 100);
        QCOMPARE(form.FromE->Value(), kCard + 1000);
        QCOMPARE(form.CardsLB->count(), 100);
        QCOMPARE(form.CardsLB->item(0)->text(), QString::number(kCard + 1000));
        QVERIFY(form.FreeL->text().startsWith(QStringLiteral("250 cards")));

        // The first two free cards, +1000 and +1001, are checked and bound to holder SD02.
        form.CardsLB->item(0)->setCheckState(Qt::Checked);
        form.CardsLB->item(1)->setCheckState(Qt::Checked);
        QVERIFY(form.SetHolder(QStringLiteral("SD02")));
        QVERIFY(form.HolderCB->count() > 0);
        form.Bind();
        QVERIFY2(form.LogM->toPlainText().contains(QStringLiteral("card %1 - assigned [SD02]").arg(kCard + 1001)),
                 qPrintable(form.LogM->toPlainText()));
        QVERIFY(form.LogM->toPlainText().endsWith(QStringLiteral("Card assigning is completed. Assigned 2 cards")));
        // Both cards now have 99001 as person and 99002 as owner, and the free count drops from
        // 250 to 248.
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM CARDS WHERE PEOPLE_ID = 99001 AND OWNER_ID = 99002")).toInt(), 2);
        QVERIFY(form.FreeL->text().startsWith(QStringLiteral("248 cards")));

        // An unknown login is refused with a message, and the earlier holder stays chosen.
        QVERIFY(!form.SetHolder(QStringLiteral("NOBODY")));
        QCOMPARE(MessageBoxSeam::TakeShown().last().Text, QStringLiteral("Владелец не найден"));
        QCOMPARE(form.HolderLogin(), QStringLiteral("SD02"));
        // The holder is renamed behind the form's back, so the login is looked up again at
        // binding. The lookup fails and no card is bound.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE PEOPLE SET LOGIN = 'SD02X' WHERE PEOPLE_ID = 99002")));
        form.CheckAll(true);
        form.Bind();
        QVERIFY(form.LogM->toPlainText().endsWith(QStringLiteral("Владелец не найден\nCard assigning is completed. Assigned 0 cards")));
        // The login is restored for later tests; 99001 now has its own card plus the two bound
        // ones, 3 in all.
        QVERIFY(m_server.Exec(QStringLiteral("UPDATE PEOPLE SET LOGIN = 'SD02' WHERE PEOPLE_ID = 99002")));
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT COUNT(*) FROM CARDS WHERE PEOPLE_ID = 99001")).toInt(), 3);
    }

    // The profile's command, and the refusal for another department.
    void bindFromTheProfile()
    {
        // Division 96 is not this department, so binding to its owner is refused with a message.
        BindFreeCards(96, 99004, m_form.get());
        QCOMPARE(MessageBoxSeam::TakeShown().value(0).Text,
                 QStringLiteral("Вы не можете назначать карты владельцам из другого подразделения!"));
        m_form->OpenOwnerProfile(1, 99001);
        QAction *action = nullptr;
        // The profile's command is found by its caption; if several match, the last one found is
        // used.
        for (QAction *a : m_form->findChildren<QAction *>())
            if (a->text() == QStringLiteral("Bind free cards to the owner"))
                action = a;
        QVERIFY(action);
        QVERIFY(action->isEnabled());
        bool shown = false;
        // Seeing the free-cards form shown is enough, so it is closed at once.
        WhenShown("DFreeCardsForm", [&shown](QDialog *dialog) {
            shown = true;
            dialog->reject();
        });
        action->trigger();
        QVERIFY(shown);
    }
};

// Creates the application and runs the private slots of the test object in declaration order.
QTEST_MAIN(TestSearchDialog)
#include "tst_searchdialog.moc"
