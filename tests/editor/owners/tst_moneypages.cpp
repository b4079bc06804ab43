// The profile's Cards, Accounts and Operations pages on real windows against
// cs_server: rights on PIN and password, status changes with their status
// rows, password rules, adding and locking accounts, manual operations by
// class and sign, level transfers and the operations of a period.

#include "DAccountTypeUnit.h"
#include "DCreateCardsUnit.h"
#include "DPropertiesUnit.h"
#include "GroupPicker.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "PeopleMoneyPages.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateEdit>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Exercises the card, account and operation pages of one owner's profile frame, plus the
// card-creation dialog and the account-code parser, against a server fixture started once for the
// whole run. initTestCase seeds two owners, two cards, three account types with two levels, a
// transfer reason and two accounts. It then logs the data module on and grants client rights
// through Grant. Dialogs that a trigger opens modally are answered by OnModal or AnswerText, which
// must be set up before the trigger because the trigger blocks until the dialog closes.
// Confirmation boxes take answers queued on the message-box seam. cleanup discards leftover
// messages and restores full rights, so a test that narrows rights affects only itself.
constexpr qint32 kTester = 940;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
constexpr qint64 kOwner = 8400001;
// kHeldCard is seeded with the second person as OWNER_ID while its PEOPLE_ID is the profile's
// owner. kCard has no OWNER_ID but carries issue and expiry dates.
constexpr qint64 kCard = 740000001, kHeldCard = 740000002;
constexpr qint64 kBonusType = 8410001, kDebitType = 8410002, kDiscountType = 8410003;
constexpr qint64 kLevel2 = 8420002;
// Accounts seeded for the owner: kBonus on the first level of the bonus type, and kDiscount with
// balance 50 and no level.
constexpr qint64 kBonus = 8430001, kDiscount = 8430003;
constexpr qint64 kReason = 8440001;

// Takes the boxes the seam recorded and returns their texts in order, discarding them as it goes.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Runs with the next modal dialog once it is up (the caller then opens it).
void OnModal(std::function<void(QDialog *)> act)
{
    // The timer fires once an event loop runs, which is the modal dialog's own loop after the
    // caller's trigger opens it. It then polls for the active modal dialog up to 200 times, 10 ms
    // apart (about two seconds), and gives up silently if none appears.
    QTimer::singleShot(0, [act] {
        for (int i = 0; i < 200; ++i) {
            if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                act(d);
                return;
            }
            QTest::qWait(10);
        }
    });
}

// Types into the text dialog and presses OK.
void AnswerText(const QString &text)
{
    OnModal([text](QDialog *d) {
        // The dialog's line edit is found by the object name TextE; accept then closes the dialog
        // as OK.
        d->findChild<QLineEdit *>(QStringLiteral("TextE"))->setText(text);
        d->accept();
    });
}

} // namespace

class TstMoneyPages : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    std::unique_ptr<TParentDM> m_dm;
    std::unique_ptr<QWidget> m_window;
    qint32 m_division = 0;

    // Rebuilds the client rights from scratch. It grants every right but the view-only ones,
    // skipping those in `without`, then adds those in `with`. It also resets division and current
    // user, so a call with no arguments restores the full set.
    void Grant(const QList<int> &without = {}, const QList<int> &with = {})
    {
        RunState().RightsSet.clear();
        for (int code : AllRightsButViewOnly())
            if (!without.contains(code))
                RunState().RightsSet.insert(TRunState::RightKey(code), true);
        for (int code : with)
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().DivisionID = m_division;
        RunState().CurrentUserID = kTester;
    }

    // Builds a frame on the shared window and opens the owner in edit mode, returning null when
    // Open refuses.
    std::unique_ptr<TFr_PeopleInfoFrame> Open()
    {
        auto frame = std::make_unique<TFr_PeopleInfoFrame>(m_window.get());
        frame->resize(m_window->size());
        frame->show();
        if (!frame->Open(pmEdit, kOwner))
            return nullptr;
        return frame;
    }

    QVariant Value(const QString &sql, const QVariantList &values = {}) { return m_server.Scalar(sql, values); }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("mp_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        MessageBoxSeam::Enable(true);
        m_division = Value("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND PARAM_NAME = 'DIVISION ID' "
                           "AND USER_ID IS NULL").toInt();
        // The seeded owners need a real division, so a missing stored parameter stops the run
        // here.
        QVERIFY(m_division > 0);
        const QStringList setup = {
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX, MARRITAL_STATUS, FLAGS)"
                           " VALUES (8400001, %1, 'C000.8400001', 'Money', 'Mary', 'Money Mary', 1, 0, 1)").arg(m_division),
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX, MARRITAL_STATUS, FLAGS)"
                           " VALUES (8400002, %1, 'C000.8400002', 'Holder', 'Hal', 'Holder Hal', 0, 0, 0)").arg(m_division),
            "INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, OFFERED, EXP_DATE, DELETED) VALUES (740000001, 8400001, 1, '2026-01-10', '2028-01-10', 0)",
            "INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, OWNER_ID, STATUS, DELETED) VALUES (740000002, 8400001, 8400002, 1, 0)",
            "INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (8410001, 'MP bonus', 1, 1, 0)",
            "INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (8410002, 'MP debit', 1, 3, 0)",
            "INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) VALUES (8410003, 'MP discount', 1, 2, 0)",
            "INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, DELETED) VALUES (8420001, 8410001, 1, 'MP base', 0)",
            "INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, THRESHOLD, THRESHOLD_ACCOUNT_TYPE_ID,"
            " AMOUNT, AMOUNT_ACCOUNT_TYPE_ID, DELETED) VALUES (8420002, 8410001, 2, 'MP silver', 100, 8410003, 30, 8410003, 0)",
            "INSERT INTO TRANSFER_REASONS (TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED) VALUES (8440001, 'AA manual', 1, 0)",
            "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, ACCOUNT_LEVEL_ID, BALANCE)"
            " VALUES (8430001, 8400001, 8410001, 8420001, 0)",
            "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, BALANCE) VALUES (8430003, 8400001, 8410003, 50)",
        };
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql + ": " + m_server.Error()));
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        m_dm->Broker().LogOn(QStringLiteral("mp_tester"), PasswordDigest(kPassword));
        // Full rights are in place before the dictionaries open.
        Grant();
        m_dm->OpenDictionaries();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1000, 700);
        m_window->show();
    }

    void cleanup()
    {
        // Discards messages a test left and restores any rights it narrowed through Grant.
        ShownTexts();
        Grant();
    }

    // PIN and password: hidden without 0078 and 0079, shown read-only with 0078, changed only with 0079.
    void pinAndPasswordByRights_data()
    {
        QTest::addColumn<QList<int>>("without");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("editable");
        // Each row lists the rights removed. Without both, the columns are hidden; with 0078 alone
        // they are shown but not editable; with 0079 they are editable.
        QTest::newRow("neither") << QList<int>{78, 79} << false << false;
        QTest::newRow("0078 only") << QList<int>{79} << true << false;
        QTest::newRow("0079") << QList<int>{78} << true << true;
    }

    void pinAndPasswordByRights()
    {
        QFETCH(QList<int>, without);
        QFETCH(bool, shown);
        QFETCH(bool, editable);
        Grant(without);
        auto frame = Open();
        QVERIFY(frame);
        TPeopleMoneyPages &p = *frame->MoneyPages;
        QVERIFY(frame->CardsCDS.Locate("CARD_CODE", kCard));
        // Columns 5 and 6 of the card grid are the ones these rights hide and show.
        QCOMPARE(!p.CardsGrid->isColumnHidden(5), shown);
        QCOMPARE(!p.CardsGrid->isColumnHidden(6), shown);
        QCOMPARE(p.NewPinA->isEnabled(), editable);
        QCOMPARE(p.PasswordE->isEnabled(), editable);
        // NewPin is called even when its action is disabled; without 0079 the PIN stays null.
        p.NewPin();
        QCOMPARE(frame->CardsCDS.FieldValue("PIN").isNull(), !editable);
        if (editable) {
            // A new PIN lies in 0..9999 and is shown padded to four digits, so 42 would read 0042.
            const int pin = frame->CardsCDS.FieldValue("PIN").toInt();
            QVERIFY(pin >= 0 && pin <= 9999);
            QCOMPARE(p.PinE->text(), QStringLiteral("%1").arg(pin, 4, 10, QLatin1Char('0')));
        }
        // Changes are discarded, so the next data row opens the card unchanged.
        frame->CancelChanges();
    }

    // Locked and active again before one save: two status rows (7 then 8), the reason cleared.
    void statusChangesBeforeOneSave()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleMoneyPages &p = *frame->MoneyPages;
        QVERIFY(frame->CardsCDS.Locate("CARD_CODE", kCard));
        QVERIFY(p.LockCardA->isEnabled());
        QVERIFY(!p.ActivateCardA->isEnabled());
        // Answered before the trigger, since the trigger opens the reason dialog modally and
        // blocks.
        AnswerText("Lost at the cinema");
        p.LockCardA->trigger();
        // Locking sets STATUS 4 and stores the typed reason.
        QCOMPARE(frame->CardsCDS.FieldValue("STATUS").toInt(), 4);
        QCOMPARE(frame->CardsCDS.FieldValue("LOCK_REASON").toString(), QString("Lost at the cinema"));
        QVERIFY(!p.IssuedE->isEnabled()); // a locked card's dates are not edited
        // Activation asks for confirmation through the seam, answered Yes beforehand.
        MessageBoxSeam::QueueAnswer(mrYes);
        p.ActivateCardA->trigger();
        QCOMPARE(frame->CardsCDS.FieldValue("STATUS").toInt(), 1);
        QVERIFY(frame->CardsCDS.FieldValue("LOCK_REASON").isNull());
        QVERIFY(frame->Save());
        // The inner query orders the rows by TRANSACTION_ID, so LIST joins them in the order they
        // were made; one row per change, both from the single save.
        QCOMPARE(Value("SELECT LIST(OPERATION_TYPE, ',') FROM (SELECT OPERATION_TYPE FROM TRANSACTIONS WHERE CARD_CODE = ? "
                       "ORDER BY TRANSACTION_ID)", {kCard}).toString(),
                 QString("7,8"));
        // The status rows carry the logged-on tester as USER_ID.
        QCOMPARE(Value("SELECT MIN(USER_ID) FROM TRANSACTIONS WHERE CARD_CODE = ?", {kCard}).toInt(), kTester);
        // Cancelled: final, nothing more to change.
        AnswerText("Expired");
        p.CancelCardA->trigger();
        for (QAction *a : {p.LockCardA, p.CancelCardA, p.DeactivateCardA, p.ActivateCardA})
            QVERIFY(!a->isEnabled());
        QVERIFY(!p.IssuedE->isEnabled());
        // The cancel is discarded, leaving the card active for the tests after this one.
        frame->CancelChanges();
    }

    void passwords_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("stored");
        // Letters and digits are stored; a space inside refuses the post; spaces only post but
        // store nothing.
        QTest::newRow("letters and digits") << "abc123" << false << true;
        QTest::newRow("a space inside") << "ab c1" << true << false;
        QTest::newRow("spaces only") << "   " << false << false;
    }

    void passwords()
    {
        QFETCH(QString, typed);
        QFETCH(bool, refused);
        QFETCH(bool, stored);
        auto frame = Open();
        QVERIFY(frame);
        QVERIFY(frame->CardsCDS.Locate("CARD_CODE", kHeldCard));
        TClientDataSet &c = frame->CardsCDS;
        c.Edit();
        // The typed text goes into TEXT_PASSWORD_EDIT; on post, the stored TEXT_PASSWORD is
        // derived from it.
        c.FieldByName("TEXT_PASSWORD_EDIT")->SetValue(typed);
        bool posted = true;
        // A refused password makes Post throw, and posted records whether it did.
        try {
            c.Post();
        } catch (const std::exception &) {
            posted = false;
        }
        QCOMPARE(!posted, refused);
        if (refused) {
            // Only the first 20 characters of the refusal text are compared.
            QCOMPARE(ShownTexts().value(0).left(20), QString::fromUtf8("Строка пароля должна"));
            frame->CancelChanges();
            return;
        }
        // The expected stored value is the MD5 of the UTF-8 text as upper-case hex; for spaces
        // only the test expects an empty TEXT_PASSWORD.
        const QString md5 = QString::fromLatin1(QCryptographicHash::hash(typed.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
        QCOMPARE(c.FieldValue("TEXT_PASSWORD").toString(), stored ? md5 : QString());
        QVERIFY(frame->Save());
        // After the save, CARD_SECRETS holds a password exactly when one was stored locally.
        QCOMPARE(!Value("SELECT TEXT_PASSWORD FROM CARD_SECRETS WHERE CARD_CODE = ?", {kHeldCard}).isNull(), stored);
    }

    // Two operators change the same card: the second save gets the reconcile
    // message, the first change stays.
    void cardConflict()
    {
        // Both frames read the card before either saves, so the second holds the card as it was
        // before the first save.
        auto first = Open(), second = Open();
        QVERIFY(first && second);
        for (TFr_PeopleInfoFrame *f : {first.get(), second.get()})
            QVERIFY(f->CardsCDS.Locate("CARD_CODE", kHeldCard));
        first->MoneyPages->ExpiresE->setDate(QDate(2030, 5, 1));
        QVERIFY(first->Save());
        second->MoneyPages->ExpiresE->setDate(QDate(2031, 6, 1));
        QVERIFY(!second->Save());
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 1);
        // The second save fails with a single database-access message.
        QVERIFY2(shown[0].startsWith("Error occured during the access to database!"), qPrintable(shown[0]));
        // The server keeps the first frame's expiry.
        QCOMPARE(Value("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {kHeldCard}).toDate(), QDate(2030, 5, 1));
        // The refused change is discarded.
        second->CancelChanges();
    }

    // Card properties for the selected cards, through the properties dialog.
    void cardProperties()
    {
        // Property and value are inserted before the frame opens.
        QVERIFY(m_server.Exec("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, PROPERTY_TYPE, DELETED) VALUES (8460001, 'AA card colour', 1, 0)"));
        QVERIFY(m_server.Exec("INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES (8470001, 8460001, 'Gold', 0)"));
        auto frame = Open();
        QVERIFY(frame);
        TPeopleMoneyPages &p = *frame->MoneyPages;
        // Selecting every row selects both seeded cards, and the action applies to each selected
        // card.
        p.CardsGrid->selectAll();
        QVERIFY(p.CardPropertiesA->isEnabled());
        // Plays the operator: picks the value in the inserted property's combo, found by the
        // property id, and returns false when the dialog has no combo for it.
        SetPropertiesDialogHook([](TDPropertiesForm &d) {
            QComboBox *box = d.BoxOf(8460001);
            if (!box)
                return false;
            box->setCurrentIndex(box->findData(qint64(8470001)));
            return true;
        });
        p.CardPropertiesA->trigger();
        // Cleared right away, so later tests get the dialog without the hook.
        SetPropertiesDialogHook(nullptr);
        QCOMPARE(ShownTexts(), QStringList{});
        // One CARD_PROPERTIES row per selected card, so two.
        QCOMPARE(Value("SELECT COUNT(*) FROM CARD_PROPERTIES WHERE PROPERTY_ID = 8460001 AND PROPERTY_VALUE_ID = 8470001 "
                       "AND DELETED = 0 AND CARD_CODE IN (?, ?)", {kCard, kHeldCard}).toInt(), 2);
    }

    // A held card is drawn green.
    void heldCardColour()
    {
        auto frame = Open();
        QVERIFY(frame);
        QAbstractItemModel *model = frame->MoneyPages->CardsGrid->model();
        // For every row, column 1 is dark green exactly when column 0 holds kHeldCard, the card
        // seeded with an OWNER_ID.
        for (int r = 0; r < model->rowCount(); ++r) {
            const bool held = model->index(r, 0).data().toLongLong() == kHeldCard;
            QCOMPARE(model->index(r, 1).data(Qt::ForegroundRole).value<QColor>() == QColor(Qt::darkGreen), held);
        }
    }

    // Adding accounts: a type the owner has is refused; the owner's automatic
    // transfer flag reaches bonus accounts only.
    void addAccounts()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleMoneyPages &p = *frame->MoneyPages;
        // Installs a hook that selects the given type in the new-account dialog and applies it
        // through ChooseType. A type missing from the combo makes the hook return false.
        auto choose = [](qint64 type) {
            SetNewAccountDialogHook([type](TDAccountTypeForm &d) {
                const int at = d.AccountTypeCB->findData(type);
                if (at < 0)
                    return false;
                d.AccountTypeCB->setCurrentIndex(at);
                d.ChooseType(at);
                return true;
            });
        };
        // The owner already has an account of the bonus type (kBonus), so adding another is
        // refused.
        choose(kBonusType);
        p.AddAccountA->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Client already has the following account type!"});
        choose(kDebitType);
        p.AddAccountA->trigger();
        TClientDataSet &a = frame->AccountsCDS;
        // CheckBrowseMode posts the added row before it is located.
        a.CheckBrowseMode();
        QVERIFY(a.Locate("ACCOUNT_TYPE_ID", kDebitType));
        // The owner row was seeded with FLAGS 1, yet the debit account gets AUTO_CHANGE_LEVELS 0.
        QCOMPARE(a.FieldValue("AUTO_CHANGE_LEVELS").toInt(), 0);
        QVERIFY(frame->Save());
        QCOMPARE(Value("SELECT COUNT(*) FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?", {kOwner, kDebitType}).toInt(), 1);
        SetNewAccountDialogHook(nullptr);

        // Locking asks for the reason; unlocking clears it.
        QVERIFY(a.Locate("ACCOUNT_TYPE_ID", kDebitType));
        AnswerText("Disputed");
        p.LockAccountA->trigger();
        QCOMPARE(a.FieldValue("BLOCK_REASON").toString(), QString("Disputed"));
        // A locked account offers no manual operation.
        QVERIFY(!p.ManualOperationA->isEnabled());
        MessageBoxSeam::QueueAnswer(mrYes);
        p.UnlockAccountA->trigger();
        // Unlocking asks for confirmation (answered Yes) and clears the reason.
        QVERIFY(a.FieldValue("BLOCK_REASON").isNull());
        QVERIFY(frame->Save());
    }

    // A charge-off of a discount account needs 0083: without it nothing is sent.
    void manualOperations()
    {
        // Withdraws only right 83, so charging the discount account stays allowed and charging it
        // off does not.
        Grant({83});
        auto frame = Open();
        QVERIFY(frame);
        TPeopleMoneyPages &p = *frame->MoneyPages;
        QVERIFY(frame->AccountsCDS.Locate("PEOPLE_ACCOUNT_ID", kDiscount));
        QVERIFY(p.ManualOperationA->isEnabled()); // 0082 charges
        // Fills the operation dialog (reason, sum, and a comment padded with spaces) and accepts
        // it. The fill is set up before the trigger, which opens the dialog modally.
        auto operate = [&](double sum) {
            OnModal([sum](QDialog *d) {
                auto *f = static_cast<TDManualOperationForm *>(d);
                f->ReasonCB->setCurrentIndex(f->ReasonCB->findData(kReason));
                f->SumE->setValue(sum);
                f->CommentE->setText("  counter  ");
                f->accept();
            });
            p.ManualOperationA->trigger();
        };
        // Row count before the refused attempt, so its absence can be checked.
        const qint64 rows = Value("SELECT COUNT(*) FROM TRANSACTIONS WHERE ACCOUNT_ID = ?", {kDiscount}).toLongLong();
        // A negative sum is a charge-off; without 83 it shows one message and sends no
        // transaction.
        operate(-5);
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("There are no charge-off rights for the account 02.8410003."), qPrintable(shown[0]));
        QCOMPARE(Value("SELECT COUNT(*) FROM TRANSACTIONS WHERE ACCOUNT_ID = ?", {kDiscount}).toLongLong(), rows);

        // A positive sum goes through: the seeded balance 50 plus 75.5 gives 125.50, and the
        // comment is stored trimmed.
        operate(75.5);
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(Value("SELECT CAST(BALANCE AS VARCHAR(20)) FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {kDiscount}).toString(),
                 QString("125.50"));
        // Only the accepted operation left a row for this account, so the scalar reads its notes.
        QCOMPARE(Value("SELECT NOTES FROM TRANSACTIONS WHERE ACCOUNT_ID = ?", {kDiscount}).toString(), QString("counter"));
        // The owner was read again: the page shows the new balance, on the same account.
        QCOMPARE(frame->AccountsCDS.FieldValue("PEOPLE_ACCOUNT_ID").toLongLong(), kDiscount);
        QCOMPARE(frame->AccountsCDS.FieldValue("BALANCE").toDouble(), 125.5);

        // The operations of today list it, newest first, with the total.
        p.RefreshOperations();
        // Today's list holds just this operation, and the total label shows its amount.
        QCOMPARE(p.TransactionsCDS.RecordCount(), 1);
        QVERIFY2(p.OperationsTotalL->text().contains("75"), qPrintable(p.OperationsTotalL->text()));
    }

    // Refused while the write-off is above the balance of its account; allowed
    // once it is not: the level moves and the owner is read again.
    void levelTransfer()
    {
        // Balance 20 on the discount account is below both the silver level's THRESHOLD 100 and
        // its AMOUNT 30, and both are drawn on that account's type.
        QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BALANCE = 20 WHERE PEOPLE_ACCOUNT_ID = ?", {kDiscount}));
        auto frame = Open();
        QVERIFY(frame);
        TPeopleMoneyPages &p = *frame->MoneyPages;
        QVERIFY(frame->AccountsCDS.Locate("PEOPLE_ACCOUNT_ID", kBonus));
        QVERIFY(p.LevelUpA->isEnabled());
        QString refusal;
        // Checks that the dialog names the next level and reads its refusal text. It then shows
        // that accept leaves the dialog open, and rejects it to end the modal loop.
        OnModal([&](QDialog *d) {
            auto *f = static_cast<TDLevelUpForm *>(d);
            QCOMPARE(f->NextLevelL->text(), QString("MP silver"));
            refusal = f->Refusal();
            f->accept(); // refused: stays open
            QVERIFY(f->isVisible());
            f->reject();
        });
        p.LevelUpA->trigger();
        QCOMPARE(refusal, QString("There are not enough funds in the threshold account"));
        // The refusal also shows one message box.
        QCOMPARE(ShownTexts().size(), 1);

        // Balance 150 clears both figures. Accepting moves the bonus account to level 2 and takes
        // 30, leaving 150 - 30 = 120.00.
        QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BALANCE = 150 WHERE PEOPLE_ACCOUNT_ID = ?", {kDiscount}));
        OnModal([](QDialog *d) { d->accept(); });
        p.LevelUpA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        QCOMPARE(Value("SELECT ACCOUNT_LEVEL_ID FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {kBonus}).toLongLong(), kLevel2);
        // The frame reread the owner, so its account row shows the new level too.
        QCOMPARE(frame->AccountsCDS.FieldValue("ACCOUNT_LEVEL_ID").toLongLong(), kLevel2);
        QCOMPARE(Value("SELECT CAST(BALANCE AS VARCHAR(20)) FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ACCOUNT_ID = ?", {kDiscount}).toString(),
                 QString("120.00"));
    }

    // "Add cards": a series ending at the range's end, one number more refused;
    // numbers that exist skipped or left out as the operator answers; one owner
    // for a series; a series for the profile's owner.
    void createCards()
    {
        constexpr qint64 kFirst = 750000900, kLast = 750000999;
        const qint64 cardGroup = Value("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 1 AND DELETED = 0").toLongLong();
        const qint64 ownerGroup = Value("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0").toLongLong();
        // The test range spans 750000900..750000999; the numbers taken below lie inside the series
        // tried later.
        QVERIFY(m_server.Exec(QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, DIVISION_ID, DELETED) "
                                             "VALUES (8450001, 'AAA test range', %1, %2, %3, 0)").arg(kFirst).arg(kLast).arg(m_division)));
        for (qint64 taken : {750000982, 750000985, 750000952, 750000955})
            QVERIFY(m_server.Exec("INSERT INTO CARDS (CARD_CODE, STATUS, DIVISION_ID, DELETED) VALUES (?, 1, ?, 0)", {taken, m_division}));
        TDCreateCardsForm d;
        d.Prepare(0, -1);
        // Picking the range fills the start number.
        d.RangeCB->setCurrentIndex(d.RangeCB->findData(qint64(8450001)));
        QCOMPARE(d.FromE->text(), QString::number(kFirst)); // the range's next number
        d.CardGroupBox->SetGroup(cardGroup, QStringLiteral("cards"));
        // Sets start and quantity and runs creation in the dialog itself, not through a frame.
        auto run = [&](qint64 from, int quantity) {
            d.FromE->setText(QString::number(from));
            d.QuantityE->setValue(quantity);
            d.CreateCards();
        };
        auto cards = [&](qint64 from, qint64 to) {
            return Value("SELECT COUNT(*) FROM CARDS WHERE CARD_CODE BETWEEN ? AND ?", {from, to}).toInt();
        };
        // Starting at 998, three cards would need 750001000, past the range end, so nothing is
        // created; two cards fit exactly.
        run(kLast - 1, 3);
        QCOMPARE(ShownTexts(), QStringList{"Some card numbers overstep the bound of the selected card range!"});
        run(kLast - 1, 2);
        QCOMPARE(cards(kLast - 1, kLast), 2);
        QVERIFY(d.LogM->toPlainText().contains("Were created 2 cards"));

        // 980..989 with 982 and 985 taken: Yes goes on to 991, ten cards.
        MessageBoxSeam::QueueAnswer(mrYes);
        // Two Yes answers are queued, one per message this run shows. Afterwards 980..991 holds
        // twelve cards: ten new ones and the two already taken.
        MessageBoxSeam::QueueAnswer(mrYes);
        run(750000980, 10);
        QCOMPARE(ShownTexts().size(), 2);
        QCOMPARE(cards(750000980, 750000991), 12);
        // 950..959 with 952 and 955 taken: No keeps to the series, eight cards.
        MessageBoxSeam::QueueAnswer(mrYes);
        // Yes then No keeps the run to 950..959. The eight new cards and the two taken fill it,
        // and 960 stays free.
        MessageBoxSeam::QueueAnswer(mrNo);
        run(750000950, 10);
        ShownTexts();
        QCOMPARE(cards(750000950, 750000959), 10);
        QCOMPARE(cards(750000960, 750000960), 0);
        QVERIFY(d.LogM->toPlainText().contains("Were created 8 cards"));

        // 910..914 with 912 taken and 915..919 taken too: skipping tries six
        // numbers (the series and the one taken in it) and stops, instead of
        // walking the range until a free number turns up at 920.
        for (qint64 taken : {750000912, 750000915, 750000916, 750000917, 750000918, 750000919})
            QVERIFY(m_server.Exec("INSERT INTO CARDS (CARD_CODE, STATUS, DIVISION_ID, DELETED) VALUES (?, 1, ?, 0)", {taken, m_division}));
        // With 912 and all of 915..919 taken, only 910, 911, 913 and 914 are created, and nothing
        // from 920 on.
        MessageBoxSeam::QueueAnswer(mrYes);
        MessageBoxSeam::QueueAnswer(mrYes);
        run(750000910, 5);
        ShownTexts();
        QVERIFY(d.LogM->toPlainText().contains("Were created 4 cards"));
        QCOMPARE(cards(750000910, 750000919), 10);
        QCOMPARE(cards(750000920, 750000929), 0);

        // One owner for three cards.
        d.OwnerModeCB->setCurrentIndex(1);
        // Owner mode index 1 with a surname and name gives the three cards one new owner, so
        // COUNT(DISTINCT PEOPLE_ID) over them is 1.
        d.SurnameE->setText("Series");
        d.NameE->setText("Sam");
        d.OwnerGroupBox->SetGroup(ownerGroup, QStringLiteral("owners"));
        MessageBoxSeam::QueueAnswer(mrYes); // no account types
        run(750000920, 3);
        QCOMPARE(Value("SELECT COUNT(DISTINCT PEOPLE_ID) || '/' || COUNT(*) FROM CARDS WHERE CARD_CODE BETWEEN 750000920 AND 750000922").toString(),
                 QString("1/3"));

        // For the profile's owner: the owner box is fixed, every card is his.
        TDCreateCardsForm own;
        // Prepared with a start number and the profile's owner: the owner choice is locked, the
        // test range is selected, and the start is that number.
        own.Prepare(750000930, kOwner);
        QVERIFY(!own.OwnerModeCB->isEnabled());
        QCOMPARE(own.RangeCB->currentData().toLongLong(), qint64(8450001));
        QCOMPARE(own.FromE->text(), QStringLiteral("750000930"));
        own.CardGroupBox->SetGroup(cardGroup, QStringLiteral("cards"));
        own.QuantityE->setValue(2);
        own.CreateCards();
        // Both cards belong to the profile's owner.
        QCOMPARE(Value("SELECT COUNT(*) FROM CARDS WHERE PEOPLE_ID = ? AND CARD_CODE BETWEEN 750000930 AND 750000931", {kOwner}).toInt(), 2);
    }

    void accountCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("accountClass");
        QTest::addColumn<qint64>("account");
        // The parts are class, type, account and a fourth part; the account id is the third part
        // plus the fourth times 10^13. Here 12 + 0 = 12, and below 1 + 7 x 10^13 = 70000000000001,
        // with spaces around parts ignored.
        QTest::newRow("small") << "02.00007.00000012.0000" << 2 << qint64(12);
        QTest::newRow("two parts") << " 01 .12345.00000001. 0007 " << 1 << 7 * 10'000'000'000'000LL + 1;
        // A non-digit part, or only three parts, give class 0 and account 0.
        QTest::newRow("not a code") << "01.x.1.0" << 0 << qint64(0);
        QTest::newRow("three parts") << "01.1.1" << 0 << qint64(0);
    }

    void accountCodes()
    {
        QFETCH(QString, code);
        QFETCH(int, accountClass);
        QFETCH(qint64, account);
        const TAccountCode c = TAccountCode::Parse(code);
        QCOMPARE(c.Class, accountClass);
        QCOMPARE(c.AccountId, account);
        // For a valid code, formatting class, type and account and parsing the result again
        // returns the same account id, large ids included.
        if (c.Valid())
            QCOMPARE(TAccountCode::Parse(TAccountCode::Format(c.Class, c.TypeId, c.AccountId)).AccountId, account);
    }
};

QTEST_MAIN(TstMoneyPages)
#include "tst_moneypages.moc"
