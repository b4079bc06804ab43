#pragma once
// Administration options of users_server: add and change users, grant and
// revoke rights per holding object, add, rename and move holding objects.
// Each run does one action on the database and prints what it did.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QTextStream;
class TLogFile;
class TUsersStore;

class TUsersAdmin
{
public:
    // Adds the options to the parser.
    explicit TUsersAdmin(QCommandLineParser &parser);

    // One of the actions was given.
    bool Requested() const;
    // Checks the options before the database is touched: 0, or 2 with the
    // reason on err.
    int Check(QTextStream &err) const;
    // 0 done, 1 refused (the reason on err), 2 bad usage.
    int Run(TUsersStore &store, TLogFile *log, QTextStream &out, QTextStream &err);

    // Reads a new password from stdin: with a prompt and twice, without echo,
    // on a terminal; else the first line. Nothing, with *error, when empty or
    // when the entries differ. Replaceable for tests of the class.
    std::function<std::optional<QString>(QString *error)> ReadPassword;
    static std::optional<QString> ReadPasswordFromStdin(QString *error);

private:
    QList<const QCommandLineOption *> Actions() const;
    QString Action() const;
    bool Has(const QCommandLineOption &o) const { return m_parser.isSet(o); }
    QString Value(const QCommandLineOption &o) const { return m_parser.value(o); }

    QCommandLineParser &m_parser;
    // Actions
    QCommandLineOption m_addUser, m_changeUser, m_deleteUser, m_restoreUser, m_listUsers;
    QCommandLineOption m_grant, m_revoke, m_listRights;
    QCommandLineOption m_addObject, m_renameObject, m_moveObject, m_listObjects;
    // Values of the actions
    QCommandLineOption m_name, m_fullName, m_windowsName, m_flags, m_expires, m_password;
    QCommandLineOption m_user, m_object, m_parent;
};
