/*
 * Shows the modal "Set password" dialog. It asks for the password twice, accepts only when the two
 * entries match ignoring letter case, and gives back the digest of the first entry. The caller
 * receives the digest, never the typed text.
 */
#include "LogOn.h"

#include "Localization.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

class TSetPasswordForm : public QDialog
{
public:
    explicit TSetPasswordForm(QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("SetPasswordForm"));
        setWindowTitle(TranslateText("Set password"));
        setModal(true);

        m_password = new QLineEdit(this);
        m_password->setObjectName(QStringLiteral("PasswordEdit"));
        m_password->setEchoMode(QLineEdit::Password);
        m_confirmation = new QLineEdit(this);
        m_confirmation->setObjectName(QStringLiteral("ConfirmationEdit"));
        m_confirmation->setEchoMode(QLineEdit::Password);

        auto *form = new QFormLayout;
        form->addRow(TranslateText("Password:"), m_password);
        form->addRow(TranslateText("Confirmation:"), m_confirmation);

        auto *ok = new QPushButton(TranslateText("OK"), this);
        ok->setObjectName(QStringLiteral("OKButton"));
        ok->setDefault(true);
        auto *cancel = new QPushButton(TranslateText("Cancel"), this);
        cancel->setObjectName(QStringLiteral("CancelButton"));
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(ok);
        buttons->addWidget(cancel);

        auto *layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addLayout(buttons);

        connect(ok, &QPushButton::clicked, this, [this] { Confirm(); });
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        // Focus starts in the first box.
        m_password->setFocus();
    }

    // The digest is taken from the first box only. With "Secret" and "SECRET", the dialog is
    // accepted and the digest is that of "Secret".
    QString Digest() const { return PasswordDigest(m_password->text()); }

private:
    void Confirm()
    {
        // Letter case is not compared: a confirmation typed with Caps Lock still counts.
        if (m_password->text().compare(m_confirmation->text(), Qt::CaseInsensitive) != 0) {
            // On a mismatch the dialog stays open, and the first entry is selected so that
            // retyping replaces it.
            ShowMessageBox(TranslateText("Wrong password !"), mbOK, miError);
            m_password->setFocus();
            m_password->selectAll();
            return;
        }
        accept();
    }

    QLineEdit *m_password = nullptr;
    QLineEdit *m_confirmation = nullptr;
};

} // namespace

// On Cancel, digest is left as the caller passed it and false is returned.
bool SetPassword(QString &digest, QWidget *parent)
{
    TSetPasswordForm form(parent);
    if (form.exec() != QDialog::Accepted)
        return false;
    digest = form.Digest();
    return true;
}
