#pragma once
// Drives the modal dialog a test's next step opens, once it is up.

#include <QString>

#include <functional>

class QDialog;

// The active modal dialog when its object name is objectName.
QDialog *ModalDialog(const char *objectName);
// Runs drive on the modal dialog named objectName once it is up (it is looked
// for during ten seconds); whatever drive leaves open is cancelled, so a failed
// check never hangs the test.
void WhenShown(const char *objectName, std::function<void(QDialog *)> drive);
