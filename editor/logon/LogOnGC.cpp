/*
 * Runs the log-on through the users server. Prepare binds the shared connection and proposes a
 * name, so it must run before exec. On "OK", RunChecks asks the users server, then applies the
 * computer-name, shut-down, expiry and password-change rules locally, and finally logs the
 * application server on with the same name and digest. Refusals show a message and keep the dialog
 * open. An application server failure or a user mismatch is stored and ends the dialog;
 * GlobalLogOn rethrows it after exec.
 */
#include "LogOnGC.h"
#include "LogOnControls.h"

#include "Kestrum_Global_Connect.h"
#include "Localization.h"
#include "LogOn.h"
#include "ParentDModule.h"
#include "PlatformUtils.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QDate>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>
#include <stdexcept>

namespace {

class TLogOnGCForm : public QDialog
{
public:
    TLogOnGCForm(TParentDM &dm, QWidget *parent) : QDialog(parent), m_dm(dm)
    {
        // Object names let tests find the dialog and its boxes.
        setObjectName(QStringLiteral("GlobalLogOnForm"));
        setWindowTitle(TranslateText("Card system editor"));
        setModal(true);

        m_user = new QLineEdit(this);
        m_user->setObjectName(QStringLiteral("UserEdit"));
        m_user->setMaxLength(250);
        const TLogOnControls controls = MakeLogOnControls(this);
        m_password = controls.Password;

        auto *grid = new QGridLayout(this);
        grid->addWidget(new QLabel(TranslateText("User:"), this), 0, 0);
        grid->addWidget(m_user, 0, 1);
        grid->addWidget(new QLabel(TranslateText("Password:"), this), 1, 0);
        grid->addWidget(m_password, 1, 1);
        grid->addLayout(controls.Bottom, 2, 0, 1, 2);

        connect(controls.OK, &QPushButton::clicked, this, [this] { CheckAndAccept(); });
        connect(controls.Cancel, &QPushButton::clicked, this, &QDialog::reject);
    }

    // Connects to the users server (first use) and proposes the user of this
    // computer's log-on name when he may be proposed. Errors reach the caller.
    void Prepare()
    {
        // RunChecks uses m_connect without a check, so it is set here, before the dialog can be
        // shown.
        m_connect = &TGlobalConnect::Instance();
        QString name;
        qint32 flags = 0;
        // The name is proposed only when the users server marks it as taken from the computer's
        // log-on name; otherwise the box stays empty.
        if (m_connect->GetWindowsUser(name, flags) && (flags & usrFlags::FromWindowsName))
            m_user->setText(name);
        // The whole name: a cut one could match another account's Windows name.
        m_windowsName = Platform::LoginUserName();
        // Focus goes to the first box still to fill: the name box when nothing was proposed, else
        // the password.
        if (m_user->text().isEmpty())
            m_user->setFocus();
        else
            m_password->setFocus();
    }

    void RethrowError()
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

    const TLogonInfo &LoggedOn() const { return m_info; }

private:
    void Fail(const QString &text, QWidget *focus)
    {
        ShowMessageBox(text, mbOK, miError);
        focus->setFocus();
        // Selecting the password lets the next keystrokes replace it.
        if (focus == m_password)
            m_password->selectAll();
    }

    void CheckAndAccept()
    {
        try {
            RunChecks();
        } catch (const ERemoteError &e) {
            if (e.Code() == reAccessDenied)
                return Fail(e.Message(), m_password);
            // The application server failed: not a refusal, the caller gets it.
            m_error = std::current_exception();
            // Rejecting ends exec; GlobalLogOn then rethrows m_error instead of reporting a plain
            // cancel.
            reject();
        } catch (const std::exception &e) {
            // An error answer of the users server: shown, and the dialog stays for another try.
            Fail(QString::fromUtf8(e.what()), m_password);
        } catch (...) {
            Fail(QStringLiteral("Unknown error"), m_password);
        }
    }

    void RunChecks()
    {
        const QString name = m_user->text().trimmed();
        if (name.isEmpty())
            return Fail(TranslateText("You did not select the user!"), m_user);
        // Only the digest of the password is passed to the servers.
        QString digest = PasswordDigest(m_password->text());
        if (!m_connect->CheckUser(name, digest))
            return Fail(TranslateText("Incorrect username or password!"), m_password);
        // An account tied to a computer name logs on only from a session with that name, ignoring
        // letter case. For example, "jdoe" on the account passes for "JDoe" here. An account with
        // no such name logs on from anywhere.
        const QString windowsName = m_connect->WindowsName().trimmed();
        if (!windowsName.isEmpty() && windowsName.compare(m_windowsName, Qt::CaseInsensitive) != 0)
            return Fail(TranslateText("Access is denied!"), m_password);
        // A local copy, so clearing the change flag below affects only what the run state
        // receives.
        qint32 flags = m_connect->Flags();
        if (flags & usrFlags::ShutDown)
            return Fail(TranslateText("Your account is shut down!"), m_password);
        // An account without an expiry date does not expire, as on the application server.
        const QDate expires = m_connect->ExpiryDate();
        // The comparison is strict: an account expiring today still logs on, and one that expired
        // yesterday does not.
        if (!(flags & usrFlags::NeverExpires) && expires.isValid() && expires < QDate::currentDate())
            return Fail(TranslateText("Your account is expired!"), m_password);
        if (flags & usrFlags::MustChangePassword) {
            QString newDigest;
            if (!SetPassword(newDigest, this))
                return Fail(TranslateText("You are to change your password!"), m_password);
            // The change is made on the users server with the old and new digests. The new digest
            // then replaces the old one, so the application server log-on below uses the new
            // password.
            if (!m_connect->ChangePassword(m_connect->UserID(), digest, newDigest))
                return Fail(TranslateText("Impossible to change your password!"), m_password);
            digest = newDigest;
            flags &= ~usrFlags::MustChangePassword;
        }

        // The application server does not take our word: it asks the users server itself.
        const TLogonInfo session = m_dm.Broker().LogOn(name, digest);
        // The application server resolves the name itself. If it names a different user ID, the
        // log-on is not trusted and the caller gets the error instead of a result.
        if (session.UserId != m_connect->UserID()) {
            m_error = std::make_exception_ptr(
                std::runtime_error(TranslateText("The application server logged on another user (ID %1, expected %2)")
                                       .arg(session.UserId)
                                       .arg(m_connect->UserID())
                                       .toStdString()));
            return reject();
        }
        // The name, full name and id come from the users server; the flags are the local copy
        // without the change request.
        m_info.UserId = m_connect->UserID();
        m_info.UserName = m_connect->UserName();
        m_info.FullName = m_connect->FullName();
        m_info.Flags = flags;
        accept();
    }

    TParentDM &m_dm;
    TGlobalConnect *m_connect = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QString m_windowsName;
    TLogonInfo m_info;
    std::exception_ptr m_error;
};

} // namespace

bool GlobalLogOn(TParentDM &dm, QWidget *parent)
{
    // Errors of Prepare, such as an unreachable users server, leave this function before the
    // dialog opens.
    TLogOnGCForm form(dm, parent);
    form.Prepare();
    const bool accepted = form.exec() == QDialog::Accepted;
    // Checked before the result, because a stored error also ends the dialog as rejected.
    form.RethrowError();
    if (!accepted)
        return false;
    const TLogonInfo &user = form.LoggedOn();
    // An accepted dialog with an id below 1 still counts as no log-on.
    if (user.UserId < 1)
        return false;
    // This path has no description or e-mail to store, so both are empty.
    StoreLoggedOnUser(user, QString(), QString());
    return true;
}
