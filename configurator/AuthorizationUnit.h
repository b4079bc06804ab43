#pragma once
// "Users authorization": local log-on or through the users server, and the
// holding object this installation stands for.

#include "BaseFrameUnit.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

class TAuthorization_FRM : public TBase_FRM
{
    Q_OBJECT
public:
    explicit TAuthorization_FRM(QWidget *parent = nullptr);

    QString GetCaption() const override;
    bool LoadSettings(const QString &configFile) override;
    bool SaveSettings(const QString &configFile) override;

    // "Request objects": false when the server could not be asked (shown).
    bool RequestObjects();
    int ObjectID() const { return m_objectId; }

private:
    void ApplyEnabling();
    void ObjectTicked(QTreeWidgetItem *item, int column);

    int m_objectId = 0;
    bool m_ticking = false;
    QComboBox *m_typeCB = nullptr;
    QLineEdit *m_addressTE = nullptr;
    QSpinBox *m_portSE = nullptr;
    QGroupBox *m_requestBox = nullptr;
    QPushButton *m_requestBTN = nullptr;
    QTreeWidget *m_objectsTL = nullptr;
    QList<QWidget *> m_globalControls;
};
