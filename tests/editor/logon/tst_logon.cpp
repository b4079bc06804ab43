// The local log-on and the "Set password" dialog as the operator meets them:
// real dialogs (offscreen) against cs_server on a copy of the template
// database, messages read through the message box seam.

#include "AppServerModule.h"
#include "ClientDataSet.h"
#include "DialogDriver.h"
#include "Kestrum_Global_Connect.h"
#include "LogOn.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Authorization.h"
#include "cfg_Editor.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

namespace {

// Class id sent with every connection Connect opens, so each test's session is opened under the
// same id.
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");

// kStaff is the only group row the fixture creates, and it parents anna and boris. The tests look
// it up by the name Staff, both in the tree and in proposedUser's check of anna's parent.
constexpr qint32 kStaff = 100; // a group
constexpr qint32 kAnna = 101;
// zoe serves as the stored last user that the log-on dialog proposes (wrongThenRightPassword,
// proposedUser), and as the user chosen by a single click in namedUserLogsOn.
constexpr qint32 kZoe = 109;

template <typename T>
T *Child(QWidget *dialog, const char *name)
{
    // A null dialog yields nullptr rather than a crash, and so does a missing child. ChooseInTree
    // tests the result, but most callers dereference it at once.
    return dialog ? dialog->findChild<T *>(QLatin1String(name)) : nullptr;
}

// Types into a box as the operator would (the box's edit signals fire).
void Type(QLineEdit *edit, const QString &text)
{
    // Select-all then Backspace empties the box through a key event, so text-changed handlers see
    // the clearing as they would from the keyboard. An empty text therefore still clears the box.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    // Each character goes as its own key event with Key_unknown and the character as its text, so
    // any letter, Cyrillic included, reaches the edit without a key-code mapping.
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Picks a node of the user tree and accepts it with Enter.
bool ChooseInTree(QDialog *dialog, const QString &name)
{
    auto *tree = Child<QTreeWidget>(dialog, "UsersTree");
    // MatchRecursive also searches below group nodes, so users parented to Staff are found. A
    // missing tree gives an empty list and the function reports failure.
    const QList<QTreeWidgetItem *> found = tree ? tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive) : QList<QTreeWidgetItem *>();
    // Zero matches and several matches both fail, so a name listed twice is never silently picked.
    if (found.size() != 1)
        return false;
    // The UserButton click comes first, as in namedUserLogsOn. Then the item is made current and
    // accepted with Return, which is the "accepts it with Enter" step.
    Child<QAbstractButton>(dialog, "UserButton")->click();
    tree->setCurrentItem(found.first());
    QTest::keyClick(tree, Qt::Key_Return);
    return true;
}

void ClickOK(QDialog *dialog)
{
    // OK goes through the button's click, so the dialog runs its own accept handling. In these
    // tests that handling may refuse, show a box and keep the dialog open.
    Child<QAbstractButton>(dialog, "OKButton")->click();
}

// The texts shown since the last call; every one must be an error box with OK.
QStringList Shown()
{
    // MessageBoxSeam::TakeShown drains the seam, so each call reports only the boxes shown since
    // the previous call or since init's drain.
    QStringList texts;
    for (const MessageBoxSeam::TShownBox &b : MessageBoxSeam::TakeShown()) {
        texts << b.Text;
        // Any other icon or button set appends a marker text, so a comparison against the expected
        // list fails and shows why.
        if (b.Icon != miError || b.Buttons != mbOK)
            texts << QStringLiteral("(not an error box with OK)");
    }
    return texts;
}

} // namespace

// Each test drives LogOn or SetPassword. Their modal dialogs are handled in WhenShown callbacks
// that run while the dialog is open. Outcomes are checked afterwards through the message seam,
// RunState and cfg_Editor::LastUserID.
class TstLogOn : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Rebuilt in init and dropped in cleanup, so every test row starts with a new session that
    // nobody has logged on to.
    std::unique_ptr<TParentDM> m_dm;

    void Connect()
    {
        // On failure QVERIFY2 returns from Connect only, not from the calling test. The data
        // module's LastError becomes the failure text.
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
    }

private slots:
    void initTestCase()
    {
        // Enabled once for the whole run, so boxes are recorded for Shown instead of waiting for
        // an operator.
        MessageBoxSeam::Enable(true);
        // A past expiry date shared by clara and dmitry. clara is refused as expired, while dmitry
        // still logs on in neverExpiresLogsOnAfterItsDate.
        const QString past = QStringLiteral("2000-01-01");
        // Everyone gets {1} in the fourth column, and the flag column varies. Against anna's 8,
        // boris adds 1 and is refused as shut down. fedor, galina and ivan add 2 and are asked for
        // a new password. elena has both and is refused as shut down before any change.
        QVERIFY2(m_server.Start({
                     {kStaff, "Staff", QString(), {}, 0, QString(), true, -1},
                     {kAnna, "anna", "anna-pw", {1}, 8, QString(), false, kStaff},
                     {102, "boris", "boris-pw", {1}, 1 | 8, QString(), false, kStaff},
                     {103, "clara", "clara-pw", {1}, 0, past, false, -1},
                     {104, "dmitry", "dmitry-pw", {1}, 8, past, false, -1},
                     {105, "elena", "elena-pw", {1}, 2 | 1 | 8, QString(), false, -1},
                     {106, "fedor", "fedor-pw", {1}, 2 | 8, QString(), false, -1},
                     {107, "galina", "galina-pw", {1}, 2 | 8, QString(), false, -1},
                     {108, "ivan", "ivan-pw", {1}, 2 | 8, QString(), false, -1},
                     {kZoe, "zoe", "zoe-pw", {1}, 0, QStringLiteral("2999-12-31"), false, -1},
                 }),
                 qPrintable(m_server.Error()));
        // anna's description and e-mail are set here because wrongThenRightPassword expects both
        // copied into RunState when she logs on.
        QVERIFY2(m_server.Exec(QStringLiteral("UPDATE USERS SET DESCRIPTION = 'Box office', UAI_EMAIL = 'anna@example.org' "
                                              "WHERE USER_ID = ?"),
                               {kAnna}),
                 qPrintable(m_server.Error()));
    }

    void init()
    {
        // Order of the reset: the run state is cleared and leftover boxes are drained. The last
        // user goes back to 0. Authorization settings are reset, which keeps the global connection
        // off outside globalLogOnWithoutUsersServer. Then a new session connects.
        ResetRunState();
        MessageBoxSeam::TakeShown();
        cfg_Editor::LastUserID = 0;
        // Replaced with a default-constructed value, undoing whatever
        // globalLogOnWithoutUsersServer wrote into the global settings.
        cfg_Authorization::AuthorizationSettings = TAuthorizationSettings();
        Connect();
    }

    // Dropping the data module ends the session. Tests that stopped the server still leave a
    // connection object to destroy here.
    void cleanup() { m_dm.reset(); }

    // One refused attempt: its message as an error box, the focus where the
    // operator goes on, the dialog still open, nobody logged on.
    void refusals_data()
    {
        QTest::addColumn<QString>("user");     // chosen in the tree
        // A null QString means nothing is typed. An empty one means the box is cleared, which
        // refusals tells apart through isNull.
        QTest::addColumn<QString>("typed");    // then typed into the user box, when set
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        // Example: Staff is chosen and x typed; the group is refused with "Select user!" and focus
        // returns to the tree.
        QTest::newRow("group") << "Staff" << QString() << "x" << "Select user!" << "UsersTree";
        QTest::newRow("empty user box") << "anna" << "" << "anna-pw" << "You did not select the user!" << "UsersTree";
        QTest::newRow("name of nobody") << "anna" << "nobody" << "anna-pw" << "You did not select the user!" << "UsersTree";
        QTest::newRow("wrong password") << "anna" << QString() << "Anna-pw" << "The password is incorrect!" << "PasswordEdit";
        QTest::newRow("shut down") << "boris" << QString() << "boris-pw" << "Your account is shut down!" << "PasswordEdit";
        // A wrong password is reported ahead of the shut-down state. boris with "wrong" sees the
        // password message, not the shut-down one.
        QTest::newRow("wrong password of a shut-down user")
            << "boris" << QString() << "wrong" << "The password is incorrect!" << "PasswordEdit";
        QTest::newRow("expired") << "clara" << QString() << "clara-pw" << "Your account is expired!" << "PasswordEdit";
        // elena must both change her password and is shut down. The refusal comes first, and
        // refusals asserts that no Set password dialog was shown.
        QTest::newRow("shut down and must change") << "elena" << QString() << "elena-pw" << "Your account is shut down!"
                                                   << "PasswordEdit";
    }

    void refusals()
    {
        QFETCH(QString, user);
        QFETCH(QString, typed);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        bool askedForPassword = false, stayedOpen = false;
        QString focused; // the name only: the dialog is gone once LogOn returns
        // WhenShown runs this while LogOnForm is modal, so everything here, including the reads
        // after ClickOK, happens before LogOn returns.
        WhenShown("LogOnForm", [&](QDialog *d) {
            QVERIFY(ChooseInTree(d, user));
            // isNull rather than isEmpty, so the "empty user box" row still types and clears the
            // box.
            if (!typed.isNull())
                Type(Child<QLineEdit>(d, "UserEdit"), typed);
            Type(Child<QLineEdit>(d, "PasswordEdit"), password);
            // Queued before OK. If the click opens a modal SetPasswordForm, this fires inside that
            // dialog's event loop, records it and rejects it, which lets the click return.
            QTimer::singleShot(0, [&] {
                if (QDialog *s = ModalDialog("SetPasswordForm")) {
                    askedForPassword = true;
                    s->reject();
                }
            });
            ClickOK(d);
            // After a refused OK, the same dialog must still be the active modal one.
            stayedOpen = ModalDialog("LogOnForm") == d;
            // Only the object name is kept, since the widget is gone once LogOn returns; "(none)"
            // stands for no focus widget.
            focused = d->focusWidget() ? d->focusWidget()->objectName() : QStringLiteral("(none)");
        });
        QVERIFY(!LogOn(*m_dm));
        QCOMPARE(Shown(), QStringList{message});
        QVERIFY(stayedOpen);
        QCOMPARE(focused, focus);
        QVERIFY(!askedForPassword);
        // -1 is the run state's "nobody logged on". LastUserID stays at init's 0 because only a
        // successful log-on stores it.
        QCOMPARE(RunState().CurrentUserID, -1);
        QCOMPARE(cfg_Editor::LastUserID, 0);
    }

    // Wrong passwords are not counted: the right one still logs on in the
    // same dialog, and the user's record fills the run state.
    void wrongThenRightPassword()
    {
        // With zoe stored, the dialog opens proposing her. Typing ANNA replaces the proposal, so
        // the user box, not the stored last user, decides who logs on.
        cfg_Editor::LastUserID = kZoe;
        QString proposed;
        QStringList afterWrong;
        WhenShown("LogOnForm", [&](QDialog *d) {
            proposed = Child<QLineEdit>(d, "UserEdit")->text();
            Type(Child<QLineEdit>(d, "UserEdit"), "ANNA"); // names are not case-sensitive
            // Both attempts are refused: one wholly wrong, one differing from anna-pw only in
            // letter case, so passwords compare case-sensitively.
            for (const char *wrong : {"wrong", "ANNA-PW"}) {
                Type(Child<QLineEdit>(d, "PasswordEdit"), wrong);
                ClickOK(d);
                // Shown drains the seam after each attempt, giving exactly one entry per attempt.
                afterWrong << Shown();
            }
            // The third attempt in the same dialog succeeds, so the two earlier refusals did not
            // lock anna out.
            Type(Child<QLineEdit>(d, "PasswordEdit"), "anna-pw");
            ClickOK(d);
        });
        QVERIFY(LogOn(*m_dm));
        QCOMPARE(proposed, QString("zoe"));
        QCOMPARE(afterWrong, QStringList({"The password is incorrect!", "The password is incorrect!"}));
        QCOMPARE(Shown(), QStringList());
        const TRunState &run = RunState();
        QCOMPARE(run.CurrentUserID, kAnna);
        QCOMPARE(run.CurrentUserName, QString("anna"));
        // "anna (test)" comes from the fixture's user record; this file never sets a full name.
        QCOMPARE(run.CurrentUserFullName, QString("anna (test)"));
        QCOMPARE(run.CurrentUserFlags, 8);
        QCOMPARE(run.CurrentUserDescription, QString("Box office"));
        QCOMPARE(run.CurrentUserEmail, QString("anna@example.org"));
        // A successful log-on stores anna, replacing zoe as last user.
        QCOMPARE(cfg_Editor::LastUserID, kAnna);
        // The session is anna's now.
        QVERIFY(m_dm->CS_Get_Security_Right(kAnna, TRunState::RightKey(1)));
    }

    // dmitry shares clara's past expiry date but has flags 8 where clara has 0, and he logs on
    // without any box.
    void neverExpiresLogsOnAfterItsDate()
    {
        WhenShown("LogOnForm", [&](QDialog *d) {
            QVERIFY(ChooseInTree(d, "dmitry"));
            Type(Child<QLineEdit>(d, "PasswordEdit"), "dmitry-pw");
            ClickOK(d);
        });
        QVERIFY(LogOn(*m_dm));
        QCOMPARE(Shown(), QStringList());
        QCOMPARE(RunState().CurrentUserID, 104);
    }

    // The user the box names logs on, however the name got there: a single
    // click in the tree, or typing while a group is current; Enter is OK.
    void namedUserLogsOn_data()
    {
        QTest::addColumn<QString>("clicked");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("user");
        // Rows: zoe clicked alone; Staff clicked then "Anna" typed (case differs from the stored
        // name); zoe clicked then dmitry typed over her.
        QTest::newRow("single click") << "zoe" << QString() << int(kZoe);
        QTest::newRow("typed after a group") << "Staff" << "Anna" << int(kAnna);
        QTest::newRow("typed after a user") << "zoe" << "dmitry" << 104;
    }

    void namedUserLogsOn()
    {
        QFETCH(QString, clicked);
        QFETCH(QString, typed);
        QFETCH(int, user);
        const QString passwords[] = {"anna-pw", "dmitry-pw", "zoe-pw"};
        // The password follows the expected user id: anna's for kAnna, dmitry's for 104, otherwise
        // zoe's.
        const QString password = user == kAnna ? passwords[0] : user == 104 ? passwords[1] : passwords[2];
        WhenShown("LogOnForm", [&](QDialog *d) {
            // Unlike ChooseInTree, a real mouse click at the centre of the item's rectangle, after
            // scrolling it into view. The tree's own click handling must then copy the name into
            // the user box, as the next check asserts.
            Child<QAbstractButton>(d, "UserButton")->click();
            auto *tree = Child<QTreeWidget>(d, "UsersTree");
            const QList<QTreeWidgetItem *> found = tree->findItems(clicked, Qt::MatchExactly | Qt::MatchRecursive);
            QCOMPARE(found.size(), 1);
            tree->scrollToItem(found[0]);
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(found[0]).center());
            QCOMPARE(Child<QLineEdit>(d, "UserEdit")->text(), clicked);
            if (!typed.isNull())
                Type(Child<QLineEdit>(d, "UserEdit"), typed);
            auto *passwordEdit = Child<QLineEdit>(d, "PasswordEdit");
            Type(passwordEdit, password);
            // Return in the password box has to accept the dialog just as OK does.
            QTest::keyClick(passwordEdit, Qt::Key_Return);
        });
        QVERIFY(LogOn(*m_dm));
        QCOMPARE(Shown(), QStringList());
        QCOMPARE(RunState().CurrentUserID, user);
    }

    // The server closes a connection that stays silent before log-on; an
    // operator who leaves the dialog open longer still logs on.
    void dialogLeftOpenStillLogsOn()
    {
        // The old session belongs to the server process about to stop, so it is dropped first. The
        // server is then started again with a two-second log-on timeout.
        m_dm.reset();
        m_server.Stop();
        m_server.ExtraArguments = {QStringLiteral("--logon-timeout"), QStringLiteral("2")};
        // Runs on every exit, failed checks included. It restores the plain server, no extra
        // arguments and the 60000 ms keep-alive, so later tests see the usual setup; their session
        // comes from the next init.
        const auto restore = qScopeGuard([this] {
            m_dm.reset();
            m_server.Stop();
            m_server.ExtraArguments.clear();
            SetLogOnKeepAliveInterval(60000);
            QVERIFY2(m_server.Restart(), qPrintable(m_server.Error()));
        });
        QVERIFY2(m_server.Restart(), qPrintable(m_server.Error()));
        Connect();
        // A 500 ms keep-alive against the server's 2 s timeout. The 4500 ms wait outlasts that
        // timeout twice over, so the session survives only if the dialog keeps it alive.
        SetLogOnKeepAliveInterval(500);
        WhenShown("LogOnForm", [&](QDialog *d) {
            QTest::qWait(4500);
            Type(Child<QLineEdit>(d, "UserEdit"), "anna");
            Type(Child<QLineEdit>(d, "PasswordEdit"), "anna-pw");
            ClickOK(d);
        });
        QVERIFY(LogOn(*m_dm));
        QCOMPARE(Shown(), QStringList());
        QCOMPARE(RunState().CurrentUserID, kAnna);
    }

    // The dialog as it opens: the last user proposed (the first user when
    // he is not listed), the tree of groups, the version.
    void proposedUser_data()
    {
        QTest::addColumn<int>("lastUser");
        QTest::addColumn<bool>("listed");
        // Rows: zoe stored and listed; an id no user has; 0 for none stored. The last two expect
        // the first user instead.
        QTest::newRow("last user listed") << int(kZoe) << true;
        QTest::newRow("last user unknown") << 987654 << false;
        QTest::newRow("no last user") << 0 << false;
    }

    void proposedUser()
    {
        QFETCH(int, lastUser);
        QFETCH(bool, listed);
        // Reads the same provider the dialog fills its tree from, with deleted rows filtered out.
        // This independently finds the user the dialog must fall back to.
        TClientDataSet users;
        users.SetRemoteServer(&m_dm->Broker());
        users.SetProviderName("UsersForLogonDSP");
        users.Open();
        users.SetFilter("DELETED = 0");
        users.SetFiltered(true);
        // A group cannot log on: the first user is proposed.
        QVERIFY(users.Locate("IS_GROUP", 0));
        // Name of the first non-group row that Locate landed on.
        const QString first = users.FieldByName("USER_NAME")->AsString();

        cfg_Editor::LastUserID = lastUser;
        QString caption, version, box, current, annaParent;
        bool masked = false, passwordEmpty = false;
        // Reads the dialog as it opens, then cancels, so LogOn returns false without any box.
        WhenShown("LogOnForm", [&](QDialog *d) {
            caption = d->windowTitle();
            version = Child<QLabel>(d, "VersionLabel")->text();
            box = Child<QLineEdit>(d, "UserEdit")->text();
            auto *tree = Child<QTreeWidget>(d, "UsersTree");
            current = tree->currentItem() ? tree->currentItem()->text(0) : QString();
            const auto anna = tree->findItems("anna", Qt::MatchExactly | Qt::MatchRecursive);
            annaParent = anna.size() == 1 && anna[0]->parent() ? anna[0]->parent()->text(0) : QString();
            masked = Child<QLineEdit>(d, "PasswordEdit")->echoMode() == QLineEdit::Password;
            passwordEmpty = Child<QLineEdit>(d, "PasswordEdit")->text().isEmpty();
            Child<QAbstractButton>(d, "CancelButton")->click();
        });
        QVERIFY(!LogOn(*m_dm));
        QCOMPARE(caption, QString("Card system editor"));
        QCOMPARE(version, "ver. " + TParentDM::GetVersionText());
        QCOMPARE(box, listed ? QString("zoe") : first);
        // The tree's current item must match the user box, so the proposal is selected in the tree
        // too.
        QCOMPARE(current, box);
        QCOMPARE(annaParent, QString("Staff"));
        QVERIFY(masked);
        QVERIFY(passwordEmpty);
        // Cancel leaves the stored last user as it was, even the unknown id 987654.
        QCOMPARE(cfg_Editor::LastUserID, lastUser);
        QCOMPARE(Shown(), QStringList());
    }

    // A user who must change the password sets a new one (the confirmation
    // may differ in letter case); the new one works, the old one no more.
    void forcedChange()
    {
        bool asked = false;
        WhenShown("LogOnForm", [&](QDialog *d) {
            QVERIFY(ChooseInTree(d, "fedor"));
            Type(Child<QLineEdit>(d, "PasswordEdit"), "fedor-pw");
            // Registered from inside the log-on callback; it handles the Set password dialog that
            // OK on the log-on dialog opens for fedor.
            WhenShown("SetPasswordForm", [&](QDialog *s) {
                asked = true;
                Type(Child<QLineEdit>(s, "PasswordEdit"), "New-Pass");
                // Differs from the first box only in letter case and is still accepted.
                Type(Child<QLineEdit>(s, "ConfirmationEdit"), "nEW-pASS");
                ClickOK(s);
            });
            ClickOK(d);
        });
        QVERIFY(LogOn(*m_dm));
        QVERIFY(asked);
        QCOMPARE(Shown(), QStringList());
        QCOMPARE(RunState().CurrentUserID, 106);
        // After the change his flags read 8, no longer the 2|8 the fixture gave him.
        QCOMPARE(RunState().CurrentUserFlags, 8);
        // The session may work now.
        QVERIFY(m_dm->CS_Get_Security_Right(106, TRunState::RightKey(1)));

        // A second connection, separate from the editor's session, checks the server directly: the
        // digest of the new password logs on and returns the flags.
        TRemoteConnection fresh;
        fresh.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server.Port());
        QCOMPARE(fresh.LogOn("fedor", PasswordDigest("New-Pass")).Flags, qint64(8));
        // The old password and the case-changed confirmation are both refused, so the stored
        // password is exactly the first box's text.
        for (const char *refused : {"fedor-pw", "nEW-pASS"}) {
            try {
                fresh.LogOn("fedor", PasswordDigest(refused));
                QFAIL(refused);
            } catch (const ERemoteError &e) {
                QCOMPARE(e.Code(), int(reAccessDenied));
            }
        }
    }

    // Without a new password, or when the server refuses it, nobody logs on
    // and the dialog stays open.
    void forcedChangeNotDone_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("message");
        // galina cancels the Set password dialog. For ivan the stored password is changed behind
        // the dialog, so the server refuses the change.
        QTest::newRow("cancelled") << "galina" << true << "You are to change your password!";
        QTest::newRow("refused by the server") << "ivan" << false << "Impossible to change your password!";
    }

    void forcedChangeNotDone()
    {
        QFETCH(QString, user);
        QFETCH(bool, cancel);
        QFETCH(QString, message);
        bool stayedOpen = false;
        QString focus;
        WhenShown("LogOnForm", [&](QDialog *d) {
            QVERIFY(ChooseInTree(d, user));
            Type(Child<QLineEdit>(d, "PasswordEdit"), user + "-pw");
            WhenShown("SetPasswordForm", [&](QDialog *s) {
                if (cancel) {
                    Child<QAbstractButton>(s, "CancelButton")->click();
                    return;
                }
                // Someone else changes the password meanwhile: the old one no longer fits.
                QVERIFY2(m_server.Exec("UPDATE USER_SECRETS SET USER_PASSWORD = ? WHERE USER_ID = (SELECT USER_ID FROM USERS WHERE USER_NAME = ?)",
                                       {TAppServerModule::HashDigest(PasswordDigest("elsewhere")), user}),
                         qPrintable(m_server.Error()));
                // Typed after the stored password was replaced, so the server refuses the change
                // and the log-on dialog shows the "Impossible" message.
                Type(Child<QLineEdit>(s, "PasswordEdit"), "next-pw");
                Type(Child<QLineEdit>(s, "ConfirmationEdit"), "next-pw");
                ClickOK(s);
            });
            ClickOK(d);
            // Like refusals, the log-on dialog must stay the active modal dialog with focus back
            // in the password box.
            stayedOpen = ModalDialog("LogOnForm") == d;
            focus = d->focusWidget() ? d->focusWidget()->objectName() : QString();
        });
        QVERIFY(!LogOn(*m_dm));
        QCOMPARE(Shown(), QStringList{message});
        QVERIFY(stayedOpen);
        QCOMPARE(focus, QString("PasswordEdit"));
        QCOMPARE(RunState().CurrentUserID, -1);
        QCOMPARE(cfg_Editor::LastUserID, 0);
        // Still flagged: the server keeps the session at the log-on level.
        QVERIFY(m_server.Scalar("SELECT FLAGS FROM USERS WHERE USER_NAME = ?", {user}).toInt() & 2);
        // Any ordinary request, here CS_Get_Next_ID, must fail with access denied while the
        // session still needs a new password.
        try {
            m_dm->CS_Get_Next_ID(9);
            QFAIL("a session that must change the password was served");
        } catch (const ERemoteError &e) {
            QCOMPARE(e.Code(), int(reAccessDenied));
        }
    }

    void setPassword_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("same") << "Popcorn1" << "Popcorn1" << true;
        QTest::newRow("letter case differs") << "Popcorn1" << "pOPCORN1" << true;
        // Case-insensitive confirmation covers non-Latin letters too.
        QTest::newRow("Cyrillic, letter case differs") << QString::fromUtf8("Кино-7") << QString::fromUtf8("кИНО-7") << true;
        QTest::newRow("different") << "Popcorn1" << "Popcorn2" << false;
        // An empty confirmation is refused like a different one.
        QTest::newRow("confirmation missing") << "Popcorn1" << "" << false;
    }

    void setPassword()
    {
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(bool, accepted);
        bool stayedOpen = false;
        QString focus, caption;
        WhenShown("SetPasswordForm", [&](QDialog *s) {
            caption = s->windowTitle();
            Type(Child<QLineEdit>(s, "PasswordEdit"), password);
            Type(Child<QLineEdit>(s, "ConfirmationEdit"), confirmation);
            // Focus is placed in the confirmation before OK, so finding PasswordEdit focused after
            // a refusal proves the dialog moved it.
            Child<QLineEdit>(s, "ConfirmationEdit")->setFocus();
            ClickOK(s);
            stayedOpen = ModalDialog("SetPasswordForm") == s;
            focus = s->focusWidget() ? s->focusWidget()->objectName() : QString();
        });
        // Sentinel value: refused rows must find it untouched, while accepted rows find the
        // digest.
        QString digest = QStringLiteral("unchanged");
        QCOMPARE(SetPassword(digest), accepted);
        QCOMPARE(caption, QString("Set password"));
        if (accepted) {
            // The digest is of the first box's text, even in rows where the confirmation differs
            // in case.
            QCOMPARE(digest, PasswordDigest(password));
            QCOMPARE(Shown(), QStringList());
        } else {
            QCOMPARE(digest, QString("unchanged"));
            QCOMPARE(Shown(), QStringList{"Wrong password !"});
            QVERIFY(stayedOpen);
            QCOMPARE(focus, QString("PasswordEdit"));
        }
    }

    // Users-server log-on with no users server where the settings say: the
    // connection's error reaches the caller, never a silent local log-on.
    void globalLogOnWithoutUsersServer()
    {
        // Listening and then closing yields a local port that was just free, so a connection there
        // is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close(); // nobody listens there now
        cfg_Authorization::AuthorizationSettings.Global_Connection_Enabled = true;
        cfg_Authorization::AuthorizationSettings.Auth_Server_Address = QStringLiteral("127.0.0.1");
        cfg_Authorization::AuthorizationSettings.Auth_Server_Port = port;
        // Freed before, so the settings just written are used rather than an existing instance;
        // freed again afterwards, so later tests don't inherit one bound to the closed port.
        TGlobalConnect::FreeInstance();
        bool shown = false;
        // If either log-on dialog is shown, it is recorded and rejected so the test cannot hang;
        // the test expects neither.
        QTimer::singleShot(0, [&] {
            for (const char *name : {"LogOnForm", "GlobalLogOnForm"})
                if (QDialog *d = ModalDialog(name)) {
                    shown = true;
                    d->reject();
                }
        });
        try {
            LogOn(*m_dm);
            QFAIL("no error");
        } catch (const std::exception &e) {
            // Only this prefix is compared. Module, function, address and port are joined by
            // carriage returns, and the socket's own error text follows after "ERROR ".
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(
                         QStringLiteral("module usr_GetRights, function Create. \rAddress 127.0.0.1 Port %1\rERROR ").arg(port)),
                     e.what());
        }
        // Gives the queued check its chance to run if LogOn threw before any event loop did, so
        // shown is read afterwards.
        QCoreApplication::processEvents();
        TGlobalConnect::FreeInstance();
        QVERIFY(!shown);
        QCOMPARE(RunState().CurrentUserID, -1);
    }

    // A connection lost while the dialog is open reaches the caller as an error.
    void lostConnectionReachesTheCaller()
    {
        WhenShown("LogOnForm", [&](QDialog *d) {
            QVERIFY(ChooseInTree(d, "anna"));
            Type(Child<QLineEdit>(d, "PasswordEdit"), "anna-pw");
            // Stopped after the password is typed and before OK, so the failure hits the log-on
            // request itself.
            m_server.Stop();
            ClickOK(d);
        });
        try {
            LogOn(*m_dm);
            QFAIL("no error");
        } catch (const ERemoteError &e) {
            // The lost connection leaves as an exception with code reConnection and no box, which
            // the next check confirms.
            QCOMPARE(e.Code(), int(reConnection));
        }
        QCOMPARE(Shown(), QStringList());
        QCOMPARE(RunState().CurrentUserID, -1);
        // Restarted because the following tests connect to it in init.
        QVERIFY2(m_server.Restart(), qPrintable(m_server.Error()));
    }
};

// QTEST_MAIN creates the application and runs each private slot; init and cleanup wrap every data
// row.
QTEST_MAIN(TstLogOn)
#include "tst_logon.moc"
