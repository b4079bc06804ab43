#pragma once
// TScriptWatchEditForm: edits one watch expression of the script debugger.

#include <QDialog>

class QLineEdit;
class QPushButton;

class TScriptWatchEditForm : public QDialog
{
    Q_OBJECT
public:
    explicit TScriptWatchEditForm(QWidget *parent = nullptr);
    QLineEdit *ExpressionEdit() const { return m_edit; }
    QPushButton *OkButton() const { return m_ok; }

private:
    QLineEdit *m_edit;
    QPushButton *m_ok;
};

// Shows the dialog with expression; OK stores the text and answers true.
bool EditWatchExpression(QString &expression, QWidget *parent = nullptr);
