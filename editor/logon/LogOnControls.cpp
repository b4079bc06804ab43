#include "LogOnControls.h"

#include "Localization.h"
#include "ParentDModule.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TLogOnControls MakeLogOnControls(QDialog *dialog)
{
    TLogOnControls c;
    c.Password = new QLineEdit(dialog);
    c.Password->setObjectName(QStringLiteral("PasswordEdit"));
    c.Password->setEchoMode(QLineEdit::Password);
    c.Version = new QLabel(TranslateText("ver.") + QLatin1Char(' ') + TParentDM::GetVersionText(), dialog);
    c.Version->setObjectName(QStringLiteral("VersionLabel"));
    c.OK = new QPushButton(TranslateText("OK"), dialog);
    c.OK->setObjectName(QStringLiteral("OKButton"));
    c.OK->setDefault(true);
    c.Cancel = new QPushButton(TranslateText("Cancel"), dialog);
    c.Cancel->setObjectName(QStringLiteral("CancelButton"));
    return c;
}
