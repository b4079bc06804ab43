#include "LogOn.h"
#include "LogOnControls.h"

#include "ClientDataSet.h"
#include "Localization.h"
#include "LogOnGC.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Authorization.h"
#include "cfg_Editor.h"

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <exception>
#include <stdexcept>

namespace {

constexpr qint64 kFlagMustChangePassword = 2;
int g_keepAliveMs = 60000;
constexpr int kIdRole = Qt::UserRole;

// The local log-on: users and groups listed by the application server, the
// password checked by the server (the client never sees stored passwords).
class TLogOnForm : public QDialog
{
public:
    TLogOnForm(TParentDM &dm, QWidget *parent) : QDialog(parent), m_dm(dm)
    {
        setObjectName(QStringLiteral("LogOnForm"));
        setWindowTitle(TranslateText("Card system editor"));
        setModal(true);

        m_user = new QLineEdit(this);
        m_user->setObjectName(QStringLiteral("UserEdit"));
        m_userButton = new QToolButton(this);
        m_userButton->setObjectName(QStringLiteral("UserButton"));
        m_userButton->setText(QStringLiteral("..."));
        m_userButton->setToolTip(TranslateText("Choose the user"));
        m_tree = new QTreeWidget(this);
        m_tree->setObjectName(QStringLiteral("UsersTree"));
        m_tree->setColumnCount(2);
        m_tree->setHeaderLabels({TranslateText("User"), TranslateText("Full name")});
        m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
        m_tree->setMinimumHeight(180);
        m_tree->hide();
        m_tree->installEventFilter(this);
        const TLogOnControls controls = MakeLogOnControls(this);
        m_password = controls.Password;

        auto *grid = new QGridLayout(this);
        grid->addWidget(new QLabel(TranslateText("User:"), this), 0, 0);
        auto *userRow = new QHBoxLayout;
        userRow->setSpacing(0);
        userRow->addWidget(m_user);
        userRow->addWidget(m_userButton);
        grid->addLayout(userRow, 0, 1);
        grid->addWidget(m_tree, 1, 0, 1, 2);
        grid->addWidget(new QLabel(TranslateText("Password:"), this), 2, 0);
        grid->addWidget(m_password, 2, 1);
        grid->addLayout(controls.Bottom, 3, 0, 1, 2);

        connect(m_userButton, &QToolButton::clicked, this, [this] { ShowTree(!m_tree->isVisible()); });
        // A click names the user in the box; a double click or Enter also closes the tree.
        connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
            if (!m_showing)
                Select(item);
        });
        connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { Select(item); });
        connect(m_tree, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) { Choose(item); });
        connect(m_user, &QLineEdit::textChanged, this, [this](const QString &text) { UserTyped(text); });
        connect(controls.OK, &QPushButton::clicked, this, [this] { CheckAndAccept(); });
        connect(controls.Cancel, &QPushButton::clicked, this, &QDialog::reject);
    }

    ~TLogOnForm() override { m_users.Close(); }

    // Opens the users list and proposes the last user; errors of the server reach the caller.
    void Prepare()
    {
        m_users.SetRemoteServer(&m_dm.Broker());
        m_users.SetProviderName(QStringLiteral("UsersForLogonDSP"));
        m_users.Open();
        // Deleted users cannot log on; they are not offered.
        m_users.SetFilter(QStringLiteral("DELETED = 0"));
        m_users.SetFiltered(true);
        BuildTree();
        // The last user, else the first user of the list: a group cannot log on.
        if (!m_users.Locate(QStringLiteral("USER_ID"), cfg_Editor::LastUserID) || CurrentIsGroup()) {
            m_users.First();
            for (const qint32 id : std::as_const(m_order))
                if (m_users.Locate(QStringLiteral("USER_ID"), id) && !CurrentIsGroup())
                    break;
            if (CurrentIsGroup())
                m_users.First();
        }
        ShowCurrent();
        m_password->clear();
        m_password->setFocus();
    }

    // Rethrows an error that ended the dialog (a lost connection and the like).
    void RethrowError()
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

    TLogonInfo LoggedOn() const { return m_info; }
    QString Description() const { return m_description; }
    QString Email() const { return m_email; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Enter in the tree chooses the user; it must not also press "OK".
        if (watched == m_tree && event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                if (m_tree->currentItem())
                    Choose(m_tree->currentItem());
                return true;
            }
        }
        return QDialog::eventFilter(watched, event);
    }

private:
    bool CurrentIsGroup() const
    {
        return !m_users.IsEmpty() && m_users.FieldByName(QStringLiteral("IS_GROUP"))->AsInteger() == 1;
    }
    qint32 CurrentId() const { return m_users.FieldByName(QStringLiteral("USER_ID"))->AsInteger(); }
    QString CurrentName() const { return m_users.IsEmpty() ? QString() : m_users.FieldByName(QStringLiteral("USER_NAME"))->AsString(); }

    void BuildTree()
    {
        const QScopedValueRollback<bool> quiet(m_showing, true);
        m_tree->clear();
        m_items.clear();
        QHash<qint32, qint32> parents;
        const QIcon groupIcon = style()->standardIcon(QStyle::SP_DirIcon);
        const QIcon userIcon = style()->standardIcon(QStyle::SP_FileIcon);
        for (m_users.First(); !m_users.Eof(); m_users.Next()) {
            const qint32 id = CurrentId();
            if (m_items.contains(id))
                continue;
            auto *item = new QTreeWidgetItem({CurrentName(), m_users.FieldByName(QStringLiteral("FULL_NAME"))->AsString()});
            item->setData(0, kIdRole, id);
            item->setIcon(0, CurrentIsGroup() ? groupIcon : userIcon);
            m_items.insert(id, item);
            m_order << id;
            const TField *parent = m_users.FieldByName(QStringLiteral("PARENT_ID"));
            parents.insert(id, parent->IsNull() ? -1 : parent->AsInteger());
        }
        // A node whose parent is missing, or whose parents lead back to it, stays at the top.
        for (qint32 id : std::as_const(m_order)) {
            const qint32 parent = parents.value(id, -1);
            bool attach = parent != id && m_items.contains(parent);
            for (qint32 up = parent, steps = 0; attach && m_items.contains(up) && steps <= m_order.size(); ++steps) {
                up = parents.value(up, -1);
                if (up == id)
                    attach = false;
            }
            if (attach)
                m_items.value(parent)->addChild(m_items.value(id));
            else
                m_tree->addTopLevelItem(m_items.value(id));
        }
        m_tree->expandAll();
    }

    // The box and the tree show the current record.
    void ShowCurrent()
    {
        m_showing = true;
        if (m_user->text() != CurrentName())
            m_user->setText(CurrentName());
        if (!m_users.IsEmpty())
            if (QTreeWidgetItem *item = m_items.value(CurrentId()))
                m_tree->setCurrentItem(item);
        m_showing = false;
    }

    // Makes the record of this name current: a user before a group of the same name.
    bool LocateName(const QString &name)
    {
        qint32 group = 0;
        bool groupFound = false;
        for (const qint32 id : std::as_const(m_order)) {
            if (!m_users.Locate(QStringLiteral("USER_ID"), id) || CurrentName().compare(name, Qt::CaseInsensitive) != 0)
                continue;
            if (!CurrentIsGroup())
                return true;
            if (!groupFound) {
                group = id;
                groupFound = true;
            }
        }
        return groupFound && m_users.Locate(QStringLiteral("USER_ID"), group);
    }

    void Select(QTreeWidgetItem *item)
    {
        if (!item || !m_users.Locate(QStringLiteral("USER_ID"), item->data(0, kIdRole)))
            return;
        ShowCurrent();
    }

    void ShowTree(bool on)
    {
        m_tree->setVisible(on);
        if (on)
            m_tree->setFocus();
        adjustSize();
    }

    void Choose(QTreeWidgetItem *item)
    {
        if (!item || !m_users.Locate(QStringLiteral("USER_ID"), item->data(0, kIdRole)))
            return;
        ShowCurrent();
        ShowTree(false);
        m_password->setFocus();
    }

    // A typed name that names a user makes that user the current one.
    void UserTyped(const QString &text)
    {
        const QString name = text.trimmed();
        if (m_showing || name.isEmpty() || (name.compare(CurrentName(), Qt::CaseInsensitive) == 0 && !CurrentIsGroup()))
            return;
        const qint32 before = m_users.IsEmpty() ? 0 : CurrentId();
        if (LocateName(name)) {
            m_showing = true;
            if (QTreeWidgetItem *item = m_items.value(CurrentId()))
                m_tree->setCurrentItem(item);
            m_showing = false;
        } else if (before) {
            m_users.Locate(QStringLiteral("USER_ID"), before);
        }
    }

    void Fail(const QString &text, QWidget *focus)
    {
        ShowMessageBox(text, mbOK, miError);
        if (focus == m_tree)
            ShowTree(true);
        focus->setFocus();
        if (focus == m_password)
            m_password->selectAll();
    }

    void CheckAndAccept()
    {
        try {
            RunChecks();
        } catch (...) {
            // Not a refusal: the caller gets it once the dialog is closed.
            m_error = std::current_exception();
            reject();
        }
    }

    void RunChecks()
    {
        // The box names who logs on, however the name got there.
        const QString shown = m_user->text().trimmed();
        if (shown.isEmpty() || m_users.IsEmpty() || !LocateName(shown))
            return Fail(TranslateText("You did not select the user!"), m_tree);
        if (CurrentIsGroup())
            return Fail(TranslateText("Select user!"), m_tree);

        const QString typedDigest = PasswordDigest(m_password->text());
        TLogonInfo info;
        try {
            // The server answers a wrong password, a shut-down and an expired
            // account in that order, each with its own text.
            info = m_dm.Broker().LogOn(CurrentName(), typedDigest);
        } catch (const ERemoteError &e) {
            if (e.Code() != reAccessDenied)
                throw;
            return Fail(RefusalText(e.Message()), m_password);
        }

        if (info.Flags & kFlagMustChangePassword) {
            QString newDigest;
            if (!SetPassword(newDigest, this))
                return Fail(TranslateText("You are to change your password!"), m_password);
            bool changed = false;
            try {
                changed = m_dm.CS_Change_Password(qint32(info.UserId), typedDigest, newDigest);
            } catch (const std::exception &) {
                changed = false;
            }
            if (!changed)
                return Fail(TranslateText("Impossible to change your password!"), m_password);
            info.Flags &= ~kFlagMustChangePassword;
        }

        // The server names the user it logged on; the rest of the user comes
        // from his record, which the list carries in full only after log-on.
        m_users.Close();
        m_users.Open();
        const bool found = m_users.Locate(QStringLiteral("USER_ID"), qint32(info.UserId));
        m_info = info;
        if (found) {
            m_info.UserName = CurrentName();
            m_info.FullName = m_users.FieldByName(QStringLiteral("FULL_NAME"))->AsString();
            m_description = m_users.FieldByName(QStringLiteral("DESCRIPTION"))->AsString();
            m_email = m_users.FieldByName(QStringLiteral("UAI_EMAIL"))->AsString();
        }
        accept();
    }

    static QString RefusalText(const QString &serverText)
    {
        for (const char *known : {"The password is incorrect!", "Your account is shut down!", "Your account is expired!"})
            if (serverText == QLatin1String(known))
                return TranslateText(known);
        return serverText;
    }

    TParentDM &m_dm;
    TClientDataSet m_users;
    QHash<qint32, QTreeWidgetItem *> m_items;
    QList<qint32> m_order;
    QLineEdit *m_user = nullptr;
    QToolButton *m_userButton = nullptr;
    QTreeWidget *m_tree = nullptr;
    QLineEdit *m_password = nullptr;
    TLogonInfo m_info;
    QString m_description, m_email;
    std::exception_ptr m_error;
    bool m_showing = false; // the box and the tree follow the record, not the reverse
};

} // namespace

void SetLogOnKeepAliveInterval(int ms)
{
    g_keepAliveMs = ms;
}

bool LogOn(TParentDM &dm, QWidget *parent)
{
    // The server closes a connection that stays silent before log-on; an
    // operator may leave the dialog open far longer, so it asks something
    // harmless now and then. A failure shows at the log-on itself.
    QTimer keepAlive;
    keepAlive.setInterval(g_keepAliveMs);
    QObject::connect(&keepAlive, &QTimer::timeout, [&dm] {
        try {
            dm.CS_Get_AppServer_Version();
        } catch (const std::exception &) {
        }
    });
    keepAlive.start();
    if (cfg_Authorization::AuthorizationSettings.Global_Connection_Enabled)
        return GlobalLogOn(dm, parent);

    TLogOnForm form(dm, parent);
    form.Prepare();
    const bool accepted = form.exec() == QDialog::Accepted;
    form.RethrowError();
    if (!accepted)
        return false;

    const TLogonInfo user = form.LoggedOn();
    StoreLoggedOnUser(user, form.Description(), form.Email());
    cfg_Editor::LastUserID = qint32(user.UserId);
    return true;
}
