/*
 * A base for modal dialogs: subclasses add their controls to Body(), which sits above a
 * right-aligned Done button wired to accept and a Cancel button wired to reject.
 */
#include "F_BaseDialogUnit.h"

#include "Localization.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

TFBaseDialogForm::TFBaseDialogForm(QWidget *parent) : QDialog(parent)
{
    auto *root = new QVBoxLayout(this);
    m_body = new QVBoxLayout;
    root->addLayout(m_body, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    OkBtn = new QPushButton(TranslateText("Done"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    // As the default button, Done also responds to Enter pressed inside the dialog.
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(TranslateText("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    root->addLayout(buttons);
}

bool TFBaseDialogForm::Execute()
{
    return exec() == QDialog::Accepted;
}
