#pragma once
// The base of the small modal dialogs: "Done" and "Cancel", and Execute,
// which answers whether the dialog closed with Done.

#include <QDialog>

class QPushButton;
class QVBoxLayout;

class TFBaseDialogForm : public QDialog
{
    Q_OBJECT
public:
    explicit TFBaseDialogForm(QWidget *parent = nullptr);
    QPushButton *OkBtn = nullptr, *CancelBtn = nullptr;
    // The dialog's own controls go here, above the buttons.
    QVBoxLayout *Body() const { return m_body; }
    virtual bool Execute();

private:
    QVBoxLayout *m_body = nullptr;
};
