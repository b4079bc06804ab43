/*
 * Builds a modal form with one line edit per key, each filled from the ini file, and on "OK"
 * writes every edit back under its key and flushes the file. The edits are kept in the order of
 * keys, so edits[i] belongs to keys[i] when saving. It returns false on "Cancel", when the program
 * has no QApplication, or when QSettings reports a write error.
 */
#include "AccessSampleDialog.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSettings>

bool ShowSampleSettings(const QString &title, const QString &iniFile, const QStringList &keys)
{
    // Only inside a program with a window system.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    QSettings settings(iniFile, QSettings::IniFormat);
    // The parent is the active window, or null when there is none; the stack dialog owns every
    // widget created with &dialog as parent.
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName(QStringLiteral("SampleSettingsDLG"));
    dialog.setWindowTitle(title);
    auto *form = new QFormLayout(&dialog);
    QList<QLineEdit *> edits;
    for (const QString &key : keys) {
        auto *edit = new QLineEdit(settings.value(key).toString(), &dialog);
        edit->setObjectName(key);
        form->addRow(key, edit);
        edits << edit;
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    for (int i = 0; i < keys.size(); ++i)
        settings.setValue(keys[i], edits[i]->text());
    // sync writes the file now, so status() reflects whether the write worked.
    settings.sync();
    return settings.status() == QSettings::NoError;
}
