/*
 * Finds the active modal dialog by its object name and drives it from the event loop. WhenShown
 * polls every 10 ms, up to 1000 times. Once the dialog matches, it runs the callback and rejects
 * the dialog if it is still the active modal.
 */
#include "DialogDriver.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <memory>

QDialog *ModalDialog(const char *objectName)
{
    auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    return d && d->objectName() == QLatin1String(objectName) ? d : nullptr;
}

void WhenShown(const char *objectName, std::function<void(QDialog *)> drive)
{
    // The step may pump events before its dialog is up (a progress window): look again a while.
    auto attempt = std::make_shared<std::function<void(int)>>();
    *attempt = [objectName, drive, attempt](int left) {
        QDialog *dialog = ModalDialog(objectName);
        if (!dialog) {
            if (left > 0)
                QTimer::singleShot(10, [attempt, left] { (*attempt)(left - 1); });
            else
                qWarning("no dialog %s", objectName);
            return;
        }
        drive(dialog);
        if (ModalDialog(objectName) == dialog)
            dialog->reject();
    };
    QTimer::singleShot(0, [attempt] { (*attempt)(1000); });
}
