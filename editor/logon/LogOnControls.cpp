/*
 * Builds the controls that both log-on dialogs share and copies a logged-on user into the run
 * state. MakeLogOnControls creates the widgets; each dialog places them itself and reads the
 * password from the box it returns.
 */
#include "LogOnControls.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TLogOnControls MakeLogOnControls(QDialog *dialog)
{
    TLogOnControls c;
    // Every widget is parented to the dialog, which owns and deletes it. Bottom has no parent
    // until the caller adds it to its own layout.
    c.Password = new QLineEdit(dialog);
    c.Password->setObjectName(QStringLiteral("PasswordEdit"));
    c.Password->setEchoMode(QLineEdit::Password);
    c.Version = new QLabel(TranslateText("ver.") + QLatin1Char(' ') + TParentDM::GetVersionText(), dialog);
    c.Version->setObjectName(QStringLiteral("VersionLabel"));
    c.OK = new QPushButton(TranslateText("OK"), dialog);
    c.OK->setObjectName(QStringLiteral("OKButton"));
    // As the default button, "OK" is pressed by Enter anywhere in the dialog that does not take
    // the key itself.
    c.OK->setDefault(true);
    c.Cancel = new QPushButton(TranslateText("Cancel"), dialog);
    c.Cancel->setObjectName(QStringLiteral("CancelButton"));
    c.Bottom = new QHBoxLayout;
    c.Bottom->addWidget(c.Version);
    c.Bottom->addStretch();
    c.Bottom->addWidget(c.OK);
    c.Bottom->addWidget(c.Cancel);
    return c;
}

void StoreLoggedOnUser(const TLogonInfo &user, const QString &description, const QString &email)
{
    TRunState &run = RunState();
    // The id and flags are narrowed to 32 bits for the run state.
    run.CurrentUserID = qint32(user.UserId);
    run.CurrentUserName = user.UserName;
    run.CurrentUserFullName = user.FullName;
    run.CurrentUserFlags = qint32(user.Flags);
    run.CurrentUserDescription = description;
    run.CurrentUserEmail = email;
}
