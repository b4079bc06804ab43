/*
 * Fills the modal dialog's UserEdit and PasswordEdit line edits and clicks its OKButton. It polls
 * every 50 ms, up to 200 times (about 10 s), and gives up silently if the three children never
 * appear.
 */
#include "LogOnDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <functional>
#include <memory>

void AnswerLogOn(const QString &user, const QString &password)
{
    auto attempt = std::make_shared<std::function<void(int)>>();
    *attempt = [user, password, attempt](int left) {
        QWidget *dialog = QApplication::activeModalWidget();
        auto *userEdit = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("UserEdit")) : nullptr;
        auto *passwordEdit = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("PasswordEdit")) : nullptr;
        auto *ok = dialog ? dialog->findChild<QAbstractButton *>(QStringLiteral("OKButton")) : nullptr;
        if (!userEdit || !passwordEdit || !ok) {
            if (left > 0)
                QTimer::singleShot(50, [attempt, left] { (*attempt)(left - 1); });
            return;
        }
        userEdit->setText(user);
        passwordEdit->setText(password);
        ok->click();
    };
    QTimer::singleShot(50, [attempt] { (*attempt)(200); });
}
