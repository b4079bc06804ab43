/*
 * Builds the users-authorization page: a combo choosing local or global log-on, the users server's
 * address and port, and a tree of holding objects fetched from that server. LoadSettings and
 * SaveSettings move values between these controls and cfg_Authorization::AuthorizationSettings,
 * loading the config file before reading it and saving it after writing. The chosen object id
 * lives in m_objectId, not in the tree, so it survives a load and is saved even when objects were
 * never requested. RequestObjects rebuilds the tree, and ObjectTicked keeps the ticks in line with
 * m_objectId; both set m_ticking so the tree's own itemChanged signals are ignored.
 */
#include "AuthorizationUnit.h"

#include "AppServerUtils.h"
#include "Kestrum_Global_Connect.h"
#include "Localization.h"
#include "SharedDialogs.h"
#include "cfg_Authorization.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

using namespace FrameTools;

namespace {
// Item data role holding each object's ID, written when the tree is built and read back when an
// item is ticked.
constexpr int kIdRole = Qt::UserRole;
}

TAuthorization_FRM::TAuthorization_FRM(QWidget *parent) : TBase_FRM(parent)
{
    setObjectName(QStringLiteral("Authorization_FRM"));
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto *box = new QGroupBox(TranslateText("Users authorization:"), this);
    auto *g = new QGridLayout(box);
    m_typeCB = Combo(
        box, "AuthTypeCB",
        Texts({"Local (users are authorized in the local DB)", "Global (users are authorized in the common DB)"}));
    m_addressTE = Edit(box, "ServerAddressTE");
    m_portSE = Spin(box, "ServerPortSE", 1, 65535);
    QLabel *addressLBL = Label(box, "Server address:");
    QLabel *portLBL = Label(box, "Port:");
    QLabel *objectLBL = Label(box, "Object:");
    g->addWidget(Label(box, "Authorization type:"), 0, 0);
    g->addWidget(m_typeCB, 0, 1, 1, 3);
    g->addWidget(addressLBL, 1, 0);
    g->addWidget(m_addressTE, 1, 1);
    g->addWidget(portLBL, 1, 2);
    g->addWidget(m_portSE, 1, 3);
    m_requestBox = new QGroupBox(box);
    auto *rh = new QHBoxLayout(m_requestBox);
    m_requestBTN = new QPushButton(TranslateText("Request objects"), m_requestBox);
    m_requestBTN->setObjectName(QStringLiteral("RequestObjectsBTN"));
    rh->addStretch();
    rh->addWidget(m_requestBTN);
    g->addWidget(objectLBL, 2, 0, Qt::AlignTop);
    m_objectsTL = new QTreeWidget(box);
    m_objectsTL->setObjectName(QStringLiteral("ObjectsTL"));
    m_objectsTL->setHeaderLabels({TranslateText("Object")});
    m_objectsTL->header()->setVisible(false);
    g->addWidget(m_objectsTL, 2, 1, 1, 3);
    g->addWidget(m_requestBox, 3, 1, 1, 3);
    g->setRowStretch(2, 1);
    v->addWidget(box);
    // ApplyEnabling enables exactly these controls, and only while the global type is chosen.
    m_globalControls = {addressLBL, m_addressTE, portLBL, m_portSE, m_requestBox, objectLBL, m_objectsTL};

    connect(m_typeCB, &QComboBox::currentIndexChanged, this, &TAuthorization_FRM::ApplyEnabling);
    connect(m_requestBTN, &QPushButton::clicked, this, [this] { RequestObjects(); });
    connect(m_objectsTL, &QTreeWidget::itemChanged, this, &TAuthorization_FRM::ObjectTicked);
    // The signal is connected after the combo was filled, so the first enabled state has to be set
    // here.
    ApplyEnabling();
}

QString TAuthorization_FRM::GetCaption() const
{
    return TranslateText("Users authorization");
}

void TAuthorization_FRM::ApplyEnabling()
{
    // Index 1 is the global entry; index 0 and -1 (nothing chosen) both disable.
    const bool global = m_typeCB->currentIndex() == 1;
    for (QWidget *w : m_globalControls)
        w->setEnabled(global);
}

bool TAuthorization_FRM::LoadSettings(const QString &configFile)
{
    ClearError();
    QString error;
    if (!cfg_Authorization::LoadConfig(configFile, &error))
        return Fail(error);
    const TAuthorizationSettings &s = cfg_Authorization::AuthorizationSettings;
    m_typeCB->setCurrentIndex(s.Global_Connection_Enabled ? 1 : 0);
    m_addressTE->setText(s.Auth_Server_Address);
    m_portSE->setValue(s.Auth_Server_Port);
    m_objectId = s.Object_ID;
    // Called explicitly because setCurrentIndex emits no signal when the index is unchanged.
    ApplyEnabling();
    return true;
}

bool TAuthorization_FRM::SaveSettings(const QString &configFile)
{
    ClearError();
    TAuthorizationSettings &s = cfg_Authorization::AuthorizationSettings;
    s.Global_Connection_Enabled = m_typeCB->currentIndex() == 1;
    s.Auth_Server_Address = m_addressTE->text().trimmed();
    // The spin's range of 1..65535 makes this cast lossless.
    s.Auth_Server_Port = quint16(m_portSE->value());
    s.Object_ID = m_objectId;
    QString error;
    if (!cfg_Authorization::SaveConfig(configFile, &error))
        return Fail(error);
    return true;
}

bool TAuthorization_FRM::RequestObjects()
{
    THoldingObjectList objects;
    try {
        TGlobalConnect connect;
        connect.Address = m_addressTE->text().trimmed();
        connect.Port = quint16(m_portSE->value());
        connect.Open();
        // This failure returns false without a message box here.
        if (!connect.LoadHoldings())
            return false;
        for (int i = 0; i < connect.HoldingCount(); ++i)
            objects << connect.Holding(i);
    } catch (const std::exception &e) {
        ShowMessageBox(QString::fromUtf8(e.what()), mbOK, miError);
        return false;
    }
    // A server without objects leaves the tree as it was.
    if (objects.isEmpty())
        return true;
    // While set, ObjectTicked ignores the itemChanged signals raised as items are built and
    // placed.
    m_ticking = true;
    m_objectsTL->clear();
    QHash<qint32, QTreeWidgetItem *> byId;
    for (const THoldingObjectItem &o : objects) {
        auto *item = new QTreeWidgetItem({o.Name});
        item->setData(0, kIdRole, o.ID);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, o.ID == m_objectId ? Qt::Checked : Qt::Unchecked);
        byId.insert(o.ID, item);
    }
    // Parents may come after their children.
    for (const THoldingObjectItem &o : objects) {
        QTreeWidgetItem *item = byId.value(o.ID);
        // An object that names itself as parent, or whose parent is not in the list, gets no
        // parent and so becomes top-level. Example: with B (ID 2, parent 1) listed before A (ID 1,
        // parent 1), B is attached under A first, then A is added as a top-level item carrying B.
        QTreeWidgetItem *parent = o.ParentID != o.ID ? byId.value(o.ParentID) : nullptr;
        if (parent && !item->parent())
            parent->addChild(item);
        else if (!item->parent() && !item->treeWidget())
            m_objectsTL->addTopLevelItem(item);
    }
    m_ticking = false;
    if (m_objectsTL->topLevelItemCount() > 0) {
        m_objectsTL->expandItem(m_objectsTL->topLevelItem(0));
        m_objectsTL->setCurrentItem(m_objectsTL->topLevelItem(0));
    }
    return true;
}

void TAuthorization_FRM::ObjectTicked(QTreeWidgetItem *item, int column)
{
    // Only a tick in column 0 counts; unticking an item leaves m_objectId as it is.
    if (m_ticking || column != 0 || item->checkState(0) != Qt::Checked)
        return;
    m_ticking = true;
    m_objectId = item->data(0, kIdRole).toInt();
    // Every item with the chosen ID is ticked and all others unticked, so only one object id stays
    // ticked.
    for (QTreeWidgetItemIterator it(m_objectsTL); *it; ++it)
        (*it)->setCheckState(0, (*it)->data(0, kIdRole).toInt() == m_objectId ? Qt::Checked : Qt::Unchecked);
    m_objectsTL->setCurrentItem(item);
    m_ticking = false;
}
