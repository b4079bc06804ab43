/*
 * A modal dialog with one expression field and OK and Cancel buttons, whose OK stays disabled
 * while the text is blank. EditWatchExpression fills the field with the current expression, runs
 * the dialog, and writes the text back only when OK closes it.
 */
#include "ScriptWatchEditUnit.h"

#include "Localization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TScriptWatchEditForm::TScriptWatchEditForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ScriptWatchEditForm"));
    setWindowTitle(TranslateText("Watch Edit Form"));
    auto *v = new QVBoxLayout(this);
    v->addWidget(new QLabel(TranslateText("Expression:"), this));
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("ExpressionTE"));
    m_edit->setMinimumWidth(320);
    v->addWidget(m_edit);
    auto *h = new QHBoxLayout;
    h->addStretch();
    m_ok = new QPushButton(TranslateText("OK"), this);
    m_ok->setObjectName(QStringLiteral("OkBTN"));
    m_ok->setDefault(true);
    auto *cancel = new QPushButton(TranslateText("Cancel"), this);
    cancel->setObjectName(QStringLiteral("CancelBTN"));
    h->addWidget(m_ok);
    h->addWidget(cancel);
    v->addLayout(h);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // OK only for a text that is not blank.
    auto update = [this] { m_ok->setEnabled(!m_edit->text().trimmed().isEmpty()); };
    // Hooked to textChanged and run once now, so the button already matches the empty field; the
    // later setText in EditWatchExpression fires textChanged and checks again.
    connect(m_edit, &QLineEdit::textChanged, this, update);
    update();
}

bool EditWatchExpression(QString &expression, QWidget *parent)
{
    // The form lives on the stack for the one modal exec and is destroyed on return.
    TScriptWatchEditForm form(parent);
    form.ExpressionEdit()->setText(expression);
    if (form.exec() != QDialog::Accepted)
        return false;
    // The text is stored as typed, untrimmed; on Cancel expression is left unchanged.
    expression = form.ExpressionEdit()->text();
    return true;
}
