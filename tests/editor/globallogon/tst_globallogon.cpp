// The editor's log-on through the users server on real windows (offscreen):
// users_server and cs_server in global mode started by the test, the main
// window started in this process.

#include "Kestrum_Global_Connect.h"
#include "MainForm.h"
#include "PlatformUtils.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "UsersServerFixture.h"
#include "cfg_Authorization.h"
#include "cfg_Editor.h"
#include "usr_GetRights.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// The one password every test user is given; refusalsThenLogOn sends it lowercased to get a
// password refusal, so passwords are compared with their case.
constexpr char kPassword[] = "Popcorn1";

// One press of "OK" in the global log-on dialog.
struct TAttempt
{
    QString User;
    QString Password;
    QString NewPassword; // answers "Set password" when it comes up
};

// What the dialog showed: its first state, then per attempt the messages and the focused box.
struct TSeen
{
    // ProposedUser and FirstFocus are read once, before the first attempt is typed, so they show
    // only what the dialog offered by itself.
    QString ProposedUser;
    QString FirstFocus;
    // Messages gets one entry per attempt, holding that attempt's boxes joined by '|' or an empty
    // string when none appeared. Focus gets an entry only when the dialog is still open after an
    // attempt, so a run that ends in a log-on has one Focus entry fewer than Messages (6 against 7
    // in refusalsThenLogOn).
    QStringList Messages;
    QStringList Focus;
    // Set only when the dialog stayed open through every attempt and the player pressed Cancel.
    bool Cancelled = false;
};

// Returns the object name of the widget that has focus inside the dialog, or an empty string when
// none of its widgets has focus.
QString FocusName(QWidget *dialog)
{
    QWidget *w = dialog->focusWidget();
    return w ? w->objectName() : QString();
}

// Answers "Set password" once it is up.
void AnswerSetPassword(const QString &password)
{
    // The function captures the shared pointer that holds it, so each timer it arms can call the
    // same function again with one try fewer.
    auto attempt = std::make_shared<std::function<void(int)>>();
    *attempt = [password, attempt](int left) {
        // Polls every 20 ms, for up to 500 more tries after the first, until the active modal
        // window is "SetPasswordForm"; when the tries run out it returns without answering
        // anything.
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog || dialog->objectName() != QLatin1String("SetPasswordForm")) {
            if (left > 0)
                QTimer::singleShot(20, [attempt, left] { (*attempt)(left - 1); });
            return;
        }
        dialog->findChild<QLineEdit *>(QStringLiteral("PasswordEdit"))->setText(password);
        dialog->findChild<QLineEdit *>(QStringLiteral("ConfirmationEdit"))->setText(password.toUpper());
        dialog->findChild<QAbstractButton *>(QStringLiteral("OKButton"))->click();
    };
    // Arms the first poll. PlayLogOn calls this before clicking OK, so the poll is already pending
    // when that click opens the "Set password" dialog, and it fires inside that dialog's modal
    // loop.
    QTimer::singleShot(20, [attempt] { (*attempt)(500); });
}

// Plays the attempts in the dialog once it is up; cancels when the last one did not log on.
void PlayLogOn(const QList<TAttempt> &attempts, TSeen *seen)
{
    // Same self-rescheduling shape as AnswerSetPassword, but at 50 ms with up to 400 retries,
    // waiting for "GlobalLogOnForm".
    auto play = std::make_shared<std::function<void(int)>>();
    *play = [attempts, seen, play](int left) {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog || dialog->objectName() != QLatin1String("GlobalLogOnForm")) {
            if (left > 0)
                QTimer::singleShot(50, [play, left] { (*play)(left - 1); });
            return;
        }
        auto *user = dialog->findChild<QLineEdit *>(QStringLiteral("UserEdit"));
        auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("PasswordEdit"));
        auto *ok = dialog->findChild<QAbstractButton *>(QStringLiteral("OKButton"));
        // Read before the first attempt is typed, so this is the user the dialog proposed by
        // itself.
        seen->ProposedUser = user->text();
        seen->FirstFocus = FocusName(dialog);
        for (const TAttempt &a : attempts) {
            user->setText(a.User);
            password->setText(a.Password);
            if (!a.NewPassword.isEmpty())
                AnswerSetPassword(a.NewPassword);
            // click() runs the log-on before it returns. The boxes the seam recorded are taken
            // right after it, so each attempt's entry holds only its own messages.
            ok->click();
            QStringList texts;
            for (const MessageBoxSeam::TShownBox &box : MessageBoxSeam::TakeShown())
                texts << box.Text;
            seen->Messages << texts.join(QLatin1Char('|'));
            // A hidden dialog means this attempt was accepted: the player stops without recording
            // focus and without pressing Cancel.
            if (!dialog->isVisible())
                return;
            seen->Focus << FocusName(dialog);
        }
        // Reached only when every attempt left the dialog open; pressing Cancel then lets
        // Startup() return.
        seen->Cancelled = true;
        dialog->findChild<QAbstractButton *>(QStringLiteral("CancelButton"))->click();
    };
    QTimer::singleShot(50, [play] { (*play)(400); });
}

} // namespace

// One users server and one application server are shared by every test; each test builds its own
// main window through StartEditor, so state left in RunState or in the saved configuration carries
// over between tests.
class TstGlobalLogOn : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    // m_server is pointed at m_users in initTestCase, so the users server has to be prepared and
    // started first.
    TUsersServerFixture m_users;
    TServerFixture m_server;
    // ID of the object created on the users server; every test user is attached to it, and the
    // application server is told to use it.
    qint32 m_cinema = 0;
    // Each user is kept as it was added, keyed by name; Id() and the clean-up of local rows read
    // the user IDs from here.
    QHash<QString, TUsersServerUser> m_known;

    // Resets the install root, the run state and the remembered last user, so each test starts
    // from the same point. The player is armed before Startup() because the log-on dialog runs
    // inside that call and needs the timer already pending. The window is shown only when
    // Startup() succeeded.
    std::unique_ptr<TMainForm> StartEditor(const QList<TAttempt> &attempts, TSeen *seen, bool *started)
    {
        SetInstallRoot(m_server.Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        auto form = std::make_unique<TMainForm>();
        if (!attempts.isEmpty())
            PlayLogOn(attempts, seen);
        *started = form->Startup();
        if (*started)
            form->show();
        // Delivers the events already posted to the form, so its state has settled before the test
        // reads it.
        QCoreApplication::sendPostedEvents(form.get());
        return form;
    }

    // Looks a user up by name in m_known; an unknown name returns the ID of a default-constructed
    // user.
    qint32 Id(const char *name) const { return m_known.value(QLatin1String(name)).Id; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Points the per-user runtime directory at a private temporary folder for this process.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Enabling the seam lets the tests read each message box's text through TakeShown(), which
        // PlayLogOn and the checks depend on.
        MessageBoxSeam::Enable(true);

        QVERIFY2(m_users.Prepare(), qPrintable(m_users.Error()));
        m_cinema = m_users.AddObject(QStringLiteral("Cinema North"));
        QVERIFY2(m_cinema > 0, qPrintable(m_users.Error()));
        // operator is bound to the login name of whoever runs the test, so it is the account the
        // dialog proposes; stranger is bound to a different name, and roaming has none.
        const QString me = Platform::LoginUserName();
        QVERIFY(!me.isEmpty());
        // The three rights every test user holds on the users server; refusalsThenLogOn checks
        // that one of them arrives in RunState.
        const QStringList rights{QStringLiteral("CARD_SYSTEM_0001"), QStringLiteral("CARD_SYSTEM_0005"),
                                 QStringLiteral("CARD_SYSTEM_0025")};
        const QList<TUsersServerUser> users{
            {QStringLiteral("operator"), kPassword, me, 8 | 16, QString(), rights, m_cinema},
            {QStringLiteral("stranger"), kPassword, QStringLiteral("someone-else"), 8, QString(), rights, m_cinema},
            {QStringLiteral("roaming"), kPassword, QString(), 8, QString(), rights, m_cinema},
            {QStringLiteral("switched-off"), kPassword, QString(), 8 | 1, QString(), rights, m_cinema},
            {QStringLiteral("lapsed"), kPassword, QString(), 0, QStringLiteral("2020-02-02"), rights, m_cinema},
            {QStringLiteral("renewer"), kPassword, QString(), 8 | 2, QString(), rights, m_cinema},
        };
        for (TUsersServerUser u : users) {
            QVERIFY2(m_users.AddUser(u), qPrintable(m_users.Error()));
            m_known.insert(u.Name, u);
        }
        // Every user is added before the users server starts.
        QVERIFY2(m_users.Start(), qPrintable(m_users.Error()));

        // Tells the application server which port and object the users server has, before it
        // starts.
        m_server.UseUsersServer(m_users.Port(), m_cinema);
        QVERIFY2(m_server.Start({}), qPrintable(m_server.Error()));
        // The users server's IDs may be those of demo users: none of them keeps a local right or row.
        for (const TUsersServerUser &u : std::as_const(m_known)) {
            // For each user, the rows that refer to it are deleted before the user's own row.
            for (const char *sql : {"DELETE FROM USER_RIGHTS WHERE USER_ID = ?", "DELETE FROM STORED_PARAMS WHERE USER_ID = ?",
                                    "DELETE FROM USERS WHERE USER_ID = ?"})
                QVERIFY2(m_server.Exec(QLatin1String(sql), {u.Id}), qPrintable(m_server.Error()));
        }
    }

    // The servers are stopped in the reverse of the order they were started in.
    void cleanupTestCase()
    {
        m_server.Stop();
        m_users.Stop();
    }

    // Switches the seam off and on again, so each test begins with a freshly enabled seam.
    void init()
    {
        MessageBoxSeam::Enable(false);
        MessageBoxSeam::Enable(true);
    }

    // Every refusal in its order with its message and focus, the dialog staying
    // open through them, then the proposed user logs on with the users server's rights.
    void refusalsThenLogOn()
    {
        TSeen seen;
        bool started = false;
        // Seven attempts in order: a user of spaces only, operator with the password lowercased,
        // an unknown user, a user bound to another login name, a shut-down user, an expired user,
        // and finally operator with the right password. Each refusal leaves the dialog open for
        // the next attempt.
        auto form = StartEditor({{QStringLiteral("  "), kPassword},
                                 {QStringLiteral("operator"), QStringLiteral("popcorn1")},
                                 {QStringLiteral("nobody"), kPassword},
                                 {QStringLiteral("stranger"), kPassword},
                                 {QStringLiteral("switched-off"), kPassword},
                                 {QStringLiteral("lapsed"), kPassword},
                                 {QStringLiteral("operator"), kPassword}},
                                &seen, &started);
        // On failure this prints every message the dialog showed, plus the first box still left in
        // the seam.
        QVERIFY2(started, qPrintable(seen.Messages.join('\n') + MessageBoxSeam::TakeShown().value(0).Text));
        QCOMPARE(seen.ProposedUser, QStringLiteral("operator"));
        // The dialog filled in operator by itself, so focus starts in the password box.
        QCOMPARE(seen.FirstFocus, QStringLiteral("PasswordEdit"));
        QCOMPARE(seen.Messages, (QStringList{"You did not select the user!", "Incorrect username or password!",
                                             "Incorrect username or password!", "Access is denied!",
                                             "Your account is shut down!", "Your account is expired!", ""}));
        // Only the empty user sends focus back to the user box; every other refusal leaves it in
        // the password box. There are six entries for seven messages, because the last attempt
        // closed the dialog.
        QCOMPARE(seen.Focus, (QStringList{"UserEdit", "PasswordEdit", "PasswordEdit", "PasswordEdit", "PasswordEdit",
                                          "PasswordEdit"}));

        QVERIFY(form->isVisible());
        QCOMPARE(RunState().CurrentUserID, Id("operator"));
        QCOMPARE(RunState().CurrentUserName, QStringLiteral("operator"));
        // The full name shown for a global user carries the " (global)" suffix.
        QCOMPARE(RunState().CurrentUserFullName, QStringLiteral("operator (global)"));
        QCOMPARE(form->StatusPanel(0)->text(), QStringLiteral("operator"));
        // 0005 is held only on the users server; 0003 nowhere.
        QVERIFY(RunState().Right(QStringLiteral("CARD_SYSTEM_0005")));
        // The countries action follows that right once its editor exists.
        QCOMPARE(form->FindAction(QStringLiteral("CountriesA"))->isEnabled(), form->CommandAvailable(QStringLiteral("CountriesA")));
        QVERIFY(!form->FindAction(QStringLiteral("DivisionsA"))->isEnabled());
        // cs_server copied the user into its table at the session's log-on.
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT USER_NAME FROM USERS WHERE USER_ID = ? AND DELETED = 0"), {Id("operator")})
                     .toString(),
                 QStringLiteral("operator"));
        // Closing the window and flushing its posted events before reset() lets its close handling
        // run while the window still exists.
        form->close();
        QCoreApplication::sendPostedEvents(form.get());
        form.reset();
    }

    // Refused users never get a main window.
    void refusedUserEndsTheRun_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("message");
        QTest::newRow("other Windows account") << "stranger" << "Access is denied!";
        QTest::newRow("shut down") << "switched-off" << "Your account is shut down!";
    }

    void refusedUserEndsTheRun()
    {
        QFETCH(QString, user);
        QFETCH(QString, message);
        TSeen seen;
        // started begins true, so this test proves that Startup() itself set it to false.
        bool started = true;
        auto form = StartEditor({{user, kPassword}}, &seen, &started);
        QVERIFY(!started);
        // The one attempt was refused, so the player pressed Cancel.
        QVERIFY(seen.Cancelled);
        QCOMPARE(seen.Messages, QStringList{message});
        // Ending the run shows nothing beyond the refusal the dialog already gave.
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        // The window was never shown, because Startup() failed.
        QVERIFY(!form->isVisible());
        // No user is left logged on after the refusal.
        QCOMPARE(RunState().CurrentUserID, -1);
    }

    // A user without a Windows name may log on from any account.
    void userWithoutWindowsName()
    {
        TSeen seen;
        bool started = false;
        // roaming has no login name on the users server, so the check that refuses stranger lets
        // it in from this account.
        auto form = StartEditor({{QStringLiteral("roaming"), kPassword}}, &seen, &started);
        QVERIFY2(started, qPrintable(seen.Messages.join('\n') + MessageBoxSeam::TakeShown().value(0).Text));
        QCOMPARE(RunState().CurrentUserID, Id("roaming"));
    }

    // "Must change password": the new one goes to the users server, and the
    // application server's session logs on with it.
    void passwordChangeAtLogOn()
    {
        TSeen seen;
        bool started = false;
        const QString newPassword = QStringLiteral("Nachos-22");
        // Its third field makes the player answer "Set password" with newPassword; renewer is the
        // only user given flag 2.
        auto form = StartEditor({{QStringLiteral("renewer"), kPassword, newPassword}}, &seen, &started);
        QVERIFY2(started, qPrintable(seen.Messages.join('\n') + MessageBoxSeam::TakeShown().value(0).Text));
        // One attempt and no box: the password change needed no message.
        QCOMPARE(seen.Messages, QStringList{QString()});
        QCOMPARE(RunState().CurrentUserID, Id("renewer"));
        // The flag that forced the change is cleared in the session's own user flags.
        QCOMPARE(RunState().CurrentUserFlags & usrFlags::MustChangePassword, 0);
        form.reset();

        // A separate client asks the users server directly, so these checks do not go through the
        // editor's session.
        TusrGetRigts check(QStringLiteral("127.0.0.1"), TusrGetRigts::ApplicationText(), quint16(m_users.Port()));
        // The old password's digest is refused and the new one's is accepted.
        QVERIFY(!check.USR_CheckUserPassword(QStringLiteral("renewer"), PasswordDigest(kPassword)));
        QVERIFY(check.USR_CheckUserPassword(QStringLiteral("renewer"), PasswordDigest(newPassword)));
        QCOMPARE(check.UserName().Flags & usrFlags::MustChangePassword, 0);
    }

    // No users server where the editor looks: the connection's error, and no window.
    void usersServerUnreachable()
    {
        // Listening and then closing gives a local port that nothing listens on any more.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        TAuthorizationSettings &auth = cfg_Authorization::AuthorizationSettings;
        auth = m_server.Authorization;
        auth.Auth_Server_Port = port;
        // The saved file holds the dead port, while the in-memory setting is put back at once; the
        // file is saved again from it at the end, so later tests read the real port.
        QVERIFY(cfg_Authorization::SaveConfig(m_server.ConfigFile()));
        auth.Auth_Server_Port = quint16(m_users.Port());

        TSeen seen;
        bool started = true;
        // No attempts, so no player is armed for this start.
        auto form = StartEditor({}, &seen, &started);
        QVERIFY(!started);
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        // The message starts with the module, the function, the address and the dead port; only
        // this prefix is checked.
        QVERIFY2(shown[0].Text.startsWith(QStringLiteral("module usr_GetRights, function Create. \rAddress 127.0.0.1 Port %1\rERROR ")
                                              .arg(port)),
                 qPrintable(shown[0].Text));
        QVERIFY(seen.ProposedUser.isEmpty() && seen.Messages.isEmpty());
        form.reset();
        QVERIFY(cfg_Authorization::SaveConfig(m_server.ConfigFile()));
    }
};

QTEST_MAIN(TstGlobalLogOn)
#include "tst_globallogon.moc"
