#pragma once
// Storage of the users server: users, their rights per holding object and the
// holding structure, in a Firebird database of its own (embedded below the
// install root by default, like the application server's). A store object
// holds one connection and is used on one thread only; every connection
// thread of the server makes its own.

#include "FbStorage.h"
#include "SchemaUpgrade.h"

#include <QDate>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <stdexcept>

// The database failed. The text is for the log; clients get a plain
// "database access error".
class EUsersDbError : public std::runtime_error
{
public:
    explicit EUsersDbError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

// Input that breaks a rule of the store; the text is for whoever gave it.
class EUsersInputError : public std::runtime_error
{
public:
    explicit EUsersInputError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

namespace UserFlags {
constexpr qint32 ShutDown = 1;
constexpr qint32 MustChangePassword = 2;
constexpr qint32 NeverExpires = 8;
constexpr qint32 FromWindowsName = 16;
constexpr qint32 All = ShutDown | MustChangePassword | NeverExpires | FromWindowsName;
} // namespace UserFlags

struct TUserRecord
{
    qint32 Id = 0;
    QString Name;
    QString FullName;
    QString WindowsName;
    qint32 Flags = 0;
    QDate Expires; // invalid: no expiry date
    bool Deleted = false;
    bool HasPassword = false;

    // Shut down, or past its expiry date without "never expires".
    bool Usable(const QDate &today) const;
};

// An administration change; what is not set stays as it is.
struct TUserChanges
{
    std::optional<QString> Name;
    std::optional<QString> FullName;
    std::optional<QString> WindowsName;
    std::optional<qint32> Flags;
    std::optional<QDate> Expires; // an invalid date removes the expiry date
    std::optional<QString> PasswordDigest;
    std::optional<bool> Deleted;
};

struct THoldingObject
{
    qint32 Id = 0;
    qint32 ParentId = 0; // 0: top of the structure
    QString Name;
};

struct TUserRight
{
    qint32 ObjectId = 0; // 0: the whole holding
    QString Code;
};

class TUsersStore
{
public:
    TUsersStore(const TStorageSettings &storage, const QString &connectionName);
    ~TUsersStore();
    TUsersStore(const TUsersStore &) = delete;
    TUsersStore &operator=(const TUsersStore &) = delete;

    // Sets up the embedded engine and creates the database when it is
    // missing. Once per process, before the first store is used.
    // Upgrades an older database, refuses a newer one.
    static bool Prepare(const TStorageSettings &storage, const SchemaUpgrade::TLog &log, QString *error);
    // Version 1 and the upgrade steps of the users database.
    static TSchema Schema();
    // <root>/Data/USERS.FDB unless the settings name another database.
    static TStorageSettings WithDefaultDatabase(TStorageSettings storage);

    // --- What clients ask. Database failures raise EUsersDbError.

    // The user when the name (any letter case) and the digest match a live
    // user with a password; nothing otherwise.
    std::optional<TUserRecord> CheckPassword(const QString &name, const QString &digest);
    // The live user whose Windows name matches (any letter case).
    std::optional<TUserRecord> UserByWindowsName(const QString &windowsName);
    // False when the user is unknown or deleted or the old digest is wrong; a
    // new digest that is not 32 hexadecimal digits raises EUsersInputError.
    // Clears "must change password".
    bool ChangePassword(qint32 userId, const QString &oldDigest, const QString &newDigest);
    // Codes granted to the user at the object, at the objects above it and at
    // the whole holding; sorted, each once.
    QStringList Rights(qint32 userId, qint32 objectId);
    // Parents before their children, brothers by ID.
    QList<THoldingObject> Holdings();

    // --- Administration. Broken rules raise EUsersInputError.

    QList<TUserRecord> Users();
    TUserRecord User(const QString &name);
    TUserRecord AddUser(const TUserRecord &user, const QString &passwordDigest);
    TUserRecord ChangeUser(const QString &name, const TUserChanges &changes);
    QList<TUserRight> UserRights(const QString &name);
    // False when there was nothing to do (already granted, or not granted).
    bool Grant(const QString &userName, qint32 objectId, const QString &code);
    bool Revoke(const QString &userName, qint32 objectId, const QString &code);
    THoldingObject AddObject(const QString &name, qint32 parentId);
    THoldingObject RenameObject(qint32 id, const QString &name);
    THoldingObject MoveObject(qint32 id, qint32 parentId);

    // --- Rules, also used by the command line.

    static bool IsDigest(const QString &text);
    // Upper case; letters, digits and "_", starting with a letter, at most 40.
    static QString CheckRightCode(const QString &code);
    static constexpr int kMaxNameLength = 60;
    static constexpr int kMaxTextLength = 250;

private:
    QSqlDatabase Db();
    QSqlQuery Exec(const QString &sql, const QVariantList &values = {});
    void Begin();
    void Commit();
    void Rollback();
    std::optional<TUserRecord> FindUser(const QString &name);
    std::optional<THoldingObject> FindObject(qint32 id);
    void CheckWindowsNameFree(const QString &windowsName, qint32 exceptUserId);
    TUserRecord ReadUser(const QSqlQuery &q) const;

    TStorageSettings m_storage;
    QString m_connection;
};
