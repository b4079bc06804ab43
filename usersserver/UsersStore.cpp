/*
 * Keeps users, their rights per holding object and the tree of holding objects in a Firebird
 * database reached through one named connection. Every statement goes through Exec, which gets the
 * connection from Db and binds values positionally. Failures are thrown: EUsersDbError for
 * database trouble and EUsersInputError for bad requests. Changes with several steps run between
 * Begin and Commit and roll back and rethrow on any exception. Passwords arrive as 32-hex-digit
 * digests and are stored only as PasswordHash hashes. Prepare starts the hashing library and hands
 * the schema to SchemaUpgrade.
 */
#include "UsersStore.h"

#include "PasswordHash.h"
#include "Windows1251.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>

#include <algorithm>
#include <functional>

// The schema script lives in a resource of this static library.
static void InitUsersServerResources()
{
    // A static library's resources are not registered by themselves, and this macro must be used
    // outside any namespace.
    Q_INIT_RESOURCE(usersserver);
}

namespace {

// ReadUser reads these columns by position (0 to 7), so adding or moving a column here means
// changing it there too.
const QString kUserColumns = QStringLiteral(
    "USER_ID, USER_NAME, FULL_NAME, WINDOWS_NAME, FLAGS, EXPIRED_DATE, DELETED, PASSWORD_HASH");

// Answers are lines of 8-bit text, so a stored text may hold no control
// character and nothing the code page lacks.
QString CheckText(const QString &what, const QString &text, int maxLength, bool required)
{
    // Trimming comes first, so the required check, the length limit and the stored value all use
    // the trimmed text.
    const QString t = text.trimmed();
    if (required && t.isEmpty())
        throw EUsersInputError(QStringLiteral("The %1 is empty").arg(what));
    if (t.size() > maxLength)
        throw EUsersInputError(QStringLiteral("The %1 is longer than %2 characters").arg(what).arg(maxLength));
    // Values below 0x20 catch tabs and line breaks, which would split an answer line. The category
    // test catches the remaining control characters.
    for (const QChar c : t)
        if (c.unicode() < 0x20 || c.category() == QChar::Other_Control)
            throw EUsersInputError(QStringLiteral("The %1 holds a control character").arg(what));
    if (!Platform::FitsWindows1251(t))
        throw EUsersInputError(QStringLiteral("The %1 has characters that the Windows-1251 code page lacks").arg(what));
    return t;
}

void CheckFlags(qint32 flags)
{
    // Any bit outside UserFlags::All, or a negative value, rejects the whole number rather than
    // being masked off.
    if (flags < 0 || (flags & ~UserFlags::All) != 0)
        throw EUsersInputError(
            QStringLiteral("Flags %1 are not a sum of 1 (shut down), 2 (must change password), 8 (never expires) "
                           "and 16 (proposed from the Windows name)")
                .arg(flags));
}

QVariant DateValue(const QDate &date)
{
    // An invalid date becomes a typed NULL, which stores "no expiry date".
    return date.isValid() ? QVariant(date) : QVariant(QMetaType::fromType<QDate>());
}

QVariant TextOrNull(const QString &text)
{
    // Used for the password hash: a user without a password gets NULL, which ReadUser reads back
    // as an empty string, so HasPassword is false.
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QString Hash(const QString &digest)
{
    // An empty hash is thrown as a database error, so callers inside a transaction roll back.
    const QString hash = PasswordHash::Hash(digest);
    if (hash.isEmpty())
        throw EUsersDbError(QStringLiteral("Out of memory while hashing a password"));
    return hash;
}

} // namespace

bool TUserRecord::Usable(const QDate &today) const
{
    // A deleted or shut-down user is refused before the date is looked at. Otherwise the expiry
    // day itself still counts: with Expires set to 10 March, the user is usable on 10 March and
    // not on 11 March.
    if (Deleted || (Flags & UserFlags::ShutDown))
        return false;
    return (Flags & UserFlags::NeverExpires) || !Expires.isValid() || today <= Expires;
}

TUsersStore::TUsersStore(const TStorageSettings &storage, const QString &connectionName)
    : m_storage(WithDefaultDatabase(storage)), m_connection(connectionName)
{
}

TUsersStore::~TUsersStore()
{
    FbStorage::CloseConnection(m_connection);
}

TStorageSettings TUsersStore::WithDefaultDatabase(TStorageSettings storage)
{
    // Blank values get the defaults; non-blank ones are kept untrimmed. Root is joined directly,
    // so it needs a trailing separator.
    if (storage.DatabaseName.trimmed().isEmpty())
        storage.DatabaseName = storage.Root + QStringLiteral("Data/USERS.FDB");
    if (storage.User.trimmed().isEmpty())
        storage.User = QStringLiteral("SYSDBA");
    return storage;
}

TSchema TUsersStore::Schema()
{
    InitUsersServerResources();
    TSchema schema;
    schema.Title = QStringLiteral("users database");
    schema.VersionTable = QStringLiteral("USERS_SCHEMA");
    QFile first(QStringLiteral(":/usersserver/users_schema.sql"));
    // If the resource cannot be read, FirstScript stays empty, and Prepare reports the schema as
    // missing.
    if (first.open(QIODevice::ReadOnly))
        schema.FirstScript = QString::fromUtf8(first.readAll());
    // Later changes of the schema: {version, name, script of usersserver/upgrades/}, in order.
    return schema;
}

bool TUsersStore::Prepare(const TStorageSettings &settings, const SchemaUpgrade::TLog &log, QString *error)
{
    // Both checks fail before the database is touched.
    if (!PasswordHash::Init()) {
        if (error)
            *error = QStringLiteral("The password hashing library could not start");
        return false;
    }
    const TSchema schema = Schema();
    if (schema.FirstScript.isEmpty()) {
        if (error)
            *error = QStringLiteral("The users database schema is missing from the program");
        return false;
    }
    return SchemaUpgrade::Prepare(WithDefaultDatabase(settings), schema, log, error);
}

QSqlDatabase TUsersStore::Db()
{
    QSqlDatabase db;
    QString error;
    // Every statement calls Db, so an unreachable database surfaces as an EUsersDbError from
    // whichever call came first.
    if (!FbStorage::OpenConnection(m_storage, m_connection, db, &error))
        throw EUsersDbError(error);
    return db;
}

QSqlQuery TUsersStore::Exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(Db());
    // The failing SQL text is appended so that the error names its statement. Values bind in the
    // order of the "?" marks.
    if (!q.prepare(sql))
        throw EUsersDbError(q.lastError().text() + QStringLiteral(": ") + sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        throw EUsersDbError(q.lastError().text() + QStringLiteral(": ") + sql);
    return q;
}

void TUsersStore::Begin()
{
    QSqlDatabase db = Db();
    if (!db.transaction())
        throw EUsersDbError(db.lastError().text());
}

void TUsersStore::Commit()
{
    QSqlDatabase db = Db();
    if (!db.commit())
        throw EUsersDbError(db.lastError().text());
}

void TUsersStore::Rollback()
{
    // The connection is fetched without being opened and the result is ignored, so a rollback
    // inside a catch block does not raise a second error.
    QSqlDatabase::database(m_connection, false).rollback();
}

TUserRecord TUsersStore::ReadUser(const QSqlQuery &q) const
{
    TUserRecord u;
    u.Id = q.value(0).toInt();
    u.Name = q.value(1).toString();
    u.FullName = q.value(2).toString();
    u.WindowsName = q.value(3).toString();
    u.Flags = q.value(4).toInt();
    // A NULL expiry becomes an invalid QDate, which Usable treats as never expiring.
    u.Expires = q.value(5).isNull() ? QDate() : q.value(5).toDate();
    u.Deleted = q.value(6).toInt() != 0;
    // The record carries only whether a hash exists, never the hash itself.
    u.HasPassword = !q.value(7).toString().isEmpty();
    return u;
}

std::optional<TUserRecord> TUsersStore::FindUser(const QString &name)
{
    // The match ignores case on the trimmed name and includes deleted users, so their names still
    // count as taken in AddUser and ChangeUser.
    QSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM USERS WHERE UPPER(USER_NAME) = UPPER(?)").arg(kUserColumns),
                       {name.trimmed()});
    if (!q.next())
        return std::nullopt;
    return ReadUser(q);
}

std::optional<THoldingObject> TUsersStore::FindObject(qint32 id)
{
    QSqlQuery q = Exec(QStringLiteral("SELECT OBJECT_ID, PARENT_ID, OBJECT_NAME FROM HOLDINGS WHERE OBJECT_ID = ?"), {id});
    if (!q.next())
        return std::nullopt;
    return THoldingObject{q.value(0).toInt(), q.value(1).toInt(), q.value(2).toString()};
}

bool TUsersStore::IsDigest(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    return form.match(text).hasMatch();
}

QString TUsersStore::CheckRightCode(const QString &code)
{
    static const QRegularExpression form(QStringLiteral("^[A-Z][A-Z0-9_]{0,39}$"));
    const QString c = code.trimmed().toUpper();
    if (!form.match(c).hasMatch())
        throw EUsersInputError(
            QStringLiteral("\"%1\" is not a right code (letters, digits and \"_\", starting with a letter, at most 40, "
                           "such as CARD_SYSTEM_0001)")
                .arg(code.left(60)));
    return c;
}

// --- What clients ask

std::optional<TUserRecord> TUsersStore::CheckPassword(const QString &name, const QString &digest)
{
    // A blank name answers "no user" without a query. A missing user and a wrong password both
    // give nullopt.
    if (name.trimmed().isEmpty())
        return std::nullopt;
    QSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM USERS WHERE UPPER(USER_NAME) = UPPER(?) AND DELETED = 0").arg(kUserColumns),
                       {name.trimmed()});
    if (!q.next())
        return std::nullopt;
    const TUserRecord user = ReadUser(q);
    // Column 7 is read again for the real hash, because the record keeps only HasPassword. finish
    // releases the result set before the slow Verify call.
    const QString stored = q.value(7).toString();
    q.finish();
    if (!PasswordHash::Verify(stored, digest))
        return std::nullopt;
    return user;
}

std::optional<TUserRecord> TUsersStore::UserByWindowsName(const QString &windowsName)
{
    const QString name = windowsName.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    // If several active users share a Windows name, the lowest ID wins.
    QSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM USERS WHERE UPPER(WINDOWS_NAME) = UPPER(?) AND DELETED = 0 "
                                      "ORDER BY USER_ID")
                           .arg(kUserColumns),
                       {name});
    if (!q.next())
        return std::nullopt;
    return ReadUser(q);
}

bool TUsersStore::ChangePassword(qint32 userId, const QString &oldDigest, const QString &newDigest)
{
    // Only the new digest has to be well formed; a malformed old digest simply fails Verify and
    // returns false.
    if (!IsDigest(newDigest.trimmed()))
        throw EUsersInputError(QStringLiteral("The new password must be sent as a digest of 32 hexadecimal digits"));
    Begin();
    try {
        QSqlQuery q = Exec(QStringLiteral("SELECT PASSWORD_HASH FROM USERS WHERE USER_ID = ? AND DELETED = 0"), {userId});
        if (!q.next()) {
            // A missing or deleted user and a wrong old password both return false rather than
            // throwing.
            Rollback();
            return false;
        }
        const QString stored = q.value(0).toString();
        q.finish();
        if (!PasswordHash::Verify(stored, oldDigest)) {
            Rollback();
            return false;
        }
        const QString hash = Hash(newDigest.trimmed());
        // Against the hash just read, so a change made meanwhile is not overwritten.
        QSqlQuery u = Exec(QStringLiteral("UPDATE USERS SET PASSWORD_HASH = ?, FLAGS = BIN_AND(FLAGS, ?) "
                                          "WHERE USER_ID = ? AND PASSWORD_HASH = ?"),
                           {hash, ~UserFlags::MustChangePassword, userId, stored});
        // Zero rows means another change replaced the hash between the read and the update.
        // BIN_AND with the complement clears MustChangePassword and keeps every other flag.
        if (u.numRowsAffected() != 1)
            throw EUsersInputError(QStringLiteral("The password was changed meanwhile; try again"));
        u.finish();
        Commit();
    } catch (...) {
        Rollback();
        throw;
    }
    return true;
}

QStringList TUsersStore::Rights(qint32 userId, qint32 objectId)
{
    // The object, the objects above it, and the whole holding (0).
    QVariantList objects{0};
    QSet<qint32> seen{0};
    qint32 id = objectId;
    // Walks upward from the object. seen stops a loop in the tree, and an ID missing from HOLDINGS
    // ends the walk without being added. For example, object 7 under 3 under 0 gives objects {0,
    // 7, 3}; if 3's parent were 7, the walk would stop on seeing 7 again.
    while (id > 0 && !seen.contains(id)) {
        seen.insert(id);
        QSqlQuery p = Exec(QStringLiteral("SELECT PARENT_ID FROM HOLDINGS WHERE OBJECT_ID = ?"), {id});
        if (!p.next())
            break;
        objects << id;
        id = p.value(0).toInt();
    }
    QStringList marks;
    // One placeholder per object keeps the IN list bound rather than spliced into the text.
    for (qsizetype i = 0; i < objects.size(); ++i)
        marks << QStringLiteral("?");
    QVariantList values{userId};
    values << objects;
    // Deleted users get no rights. DISTINCT merges a code granted at several levels of the same
    // chain.
    QSqlQuery q = Exec(QStringLiteral("SELECT DISTINCT R.RIGHT_CODE FROM USER_RIGHTS R JOIN USERS U ON U.USER_ID = R.USER_ID "
                                      "WHERE R.USER_ID = ? AND U.DELETED = 0 AND R.OBJECT_ID IN (%1) ORDER BY 1")
                           .arg(marks.join(QLatin1String(", "))),
                       values);
    QStringList codes;
    while (q.next())
        codes << q.value(0).toString().trimmed();
    return codes;
}

QList<THoldingObject> TUsersStore::Holdings()
{
    QSqlQuery q = Exec(QStringLiteral("SELECT OBJECT_ID, PARENT_ID, OBJECT_NAME FROM HOLDINGS ORDER BY OBJECT_ID"));
    QList<THoldingObject> all;
    QHash<qint32, QList<int>> children; // parent -> indexes into all
    QSet<qint32> ids;
    while (q.next()) {
        all.append(THoldingObject{q.value(0).toInt(), q.value(1).toInt(), q.value(2).toString()});
        ids.insert(all.last().Id);
    }
    // An object whose parent is not among the rows is placed at the top, as if its parent were 0.
    for (int i = 0; i < all.size(); ++i)
        children[ids.contains(all[i].ParentId) ? all[i].ParentId : 0].append(i);

    QList<THoldingObject> out;
    QSet<qint32> done;
    // Depth-first from 0, with children in ID order because all was read in that order, so each
    // object follows its parent. done keeps any object from being added twice.
    std::function<void(qint32)> walk = [&](qint32 parent) {
        for (int i : children.value(parent)) {
            if (done.contains(all[i].Id))
                continue;
            done.insert(all[i].Id);
            out.append(all[i]);
            walk(all[i].Id);
        }
    };
    walk(0);
    // Whatever a loop cut off still shows, after the rest.
    for (const THoldingObject &o : all)
        if (!done.contains(o.Id))
            out.append(o);
    return out;
}

// --- Administration

QList<TUserRecord> TUsersStore::Users()
{
    // Deleted users are included.
    QSqlQuery q = Exec(QStringLiteral("SELECT %1 FROM USERS ORDER BY USER_ID").arg(kUserColumns));
    QList<TUserRecord> users;
    while (q.next())
        users.append(ReadUser(q));
    return users;
}

TUserRecord TUsersStore::User(const QString &name)
{
    const std::optional<TUserRecord> u = FindUser(name);
    if (!u)
        throw EUsersInputError(QStringLiteral("There is no user \"%1\"").arg(name.trimmed().left(kMaxNameLength)));
    return *u;
}

void TUsersStore::CheckWindowsNameFree(const QString &windowsName, qint32 exceptUserId)
{
    // An empty Windows name may be shared by any number of users.
    if (windowsName.isEmpty())
        return;
    QSqlQuery q = Exec(QStringLiteral("SELECT USER_NAME FROM USERS WHERE UPPER(WINDOWS_NAME) = UPPER(?) AND DELETED = 0 "
                                      "AND USER_ID <> ?"),
                       {windowsName, exceptUserId});
    if (q.next())
        throw EUsersInputError(QStringLiteral("The Windows name \"%1\" already belongs to the user \"%2\"")
                                   .arg(windowsName, q.value(0).toString()));
}

TUserRecord TUsersStore::AddUser(const TUserRecord &user, const QString &passwordDigest)
{
    TUserRecord u = user;
    u.Name = CheckText(QStringLiteral("user name"), u.Name, kMaxNameLength, true);
    u.FullName = CheckText(QStringLiteral("full name"), u.FullName, kMaxTextLength, false);
    u.WindowsName = CheckText(QStringLiteral("Windows name"), u.WindowsName, kMaxTextLength, false);
    CheckFlags(u.Flags);
    // An empty digest adds a user without a password. Validation and hashing happen before Begin,
    // so a rejected input never opens a transaction.
    if (!passwordDigest.isEmpty() && !IsDigest(passwordDigest))
        throw EUsersInputError(QStringLiteral("The password digest is not 32 hexadecimal digits"));
    const QString hash = passwordDigest.isEmpty() ? QString() : Hash(passwordDigest);
    u.Deleted = false;
    u.HasPassword = !hash.isEmpty();

    Begin();
    try {
        // Deleted users are found too, so a deleted user's name stays taken, and the message says
        // so.
        if (const auto existing = FindUser(u.Name))
            throw EUsersInputError(QStringLiteral("A user named \"%1\" already exists (ID %2%3)")
                                       .arg(existing->Name)
                                       .arg(existing->Id)
                                       .arg(existing->Deleted ? QStringLiteral(", deleted") : QString()));
        CheckWindowsNameFree(u.WindowsName, 0);
        // Firebird generator values are not rolled back, so a failed insert leaves a gap in the
        // IDs.
        QSqlQuery g = Exec(QStringLiteral("SELECT NEXT VALUE FOR GEN_USER_ID FROM RDB$DATABASE"));
        if (!g.next())
            throw EUsersDbError(QStringLiteral("No new user ID"));
        u.Id = g.value(0).toInt();
        g.finish();
        Exec(QStringLiteral("INSERT INTO USERS (USER_ID, USER_NAME, FULL_NAME, WINDOWS_NAME, FLAGS, EXPIRED_DATE, DELETED, "
                            "PASSWORD_HASH) VALUES (?, ?, ?, ?, ?, ?, 0, ?)"),
             {u.Id, u.Name, u.FullName, u.WindowsName, u.Flags, DateValue(u.Expires), TextOrNull(hash)});
        Commit();
    } catch (...) {
        Rollback();
        throw;
    }
    return u;
}

TUserRecord TUsersStore::ChangeUser(const QString &name, const TUserChanges &c)
{
    // Only the fields set in c are checked and changed, and all of them are validated before the
    // transaction starts.
    QString newName, fullName, windowsName, hash;
    if (c.Name)
        newName = CheckText(QStringLiteral("user name"), *c.Name, kMaxNameLength, true);
    if (c.FullName)
        fullName = CheckText(QStringLiteral("full name"), *c.FullName, kMaxTextLength, false);
    if (c.WindowsName)
        windowsName = CheckText(QStringLiteral("Windows name"), *c.WindowsName, kMaxTextLength, false);
    if (c.Flags)
        CheckFlags(*c.Flags);
    if (c.PasswordDigest) {
        if (!IsDigest(*c.PasswordDigest))
            throw EUsersInputError(QStringLiteral("The password digest is not 32 hexadecimal digits"));
        hash = Hash(*c.PasswordDigest);
    }

    TUserRecord u;
    Begin();
    try {
        u = User(name);
        // Renaming a user to its own name in a different case passes, because the user found is
        // the same ID.
        if (c.Name) {
            if (const auto other = FindUser(newName); other && other->Id != u.Id)
                throw EUsersInputError(QStringLiteral("A user named \"%1\" already exists (ID %2)").arg(other->Name).arg(other->Id));
            u.Name = newName;
        }
        if (c.FullName)
            u.FullName = fullName;
        if (c.WindowsName)
            u.WindowsName = windowsName;
        if (c.Flags)
            u.Flags = *c.Flags;
        if (c.Expires)
            u.Expires = c.Expires->isValid() ? *c.Expires : QDate();
        if (c.Deleted)
            u.Deleted = *c.Deleted;
        // The check runs only when the Windows name or the deleted state changes. Restoring a
        // deleted user rechecks its name against the active users, since deleted users hold no
        // Windows name.
        if (!u.Deleted && (c.WindowsName || c.Deleted))
            CheckWindowsNameFree(u.WindowsName, u.Id);
        // Every column is written from the merged record, so unchanged fields are rewritten with
        // the values just read.
        Exec(QStringLiteral("UPDATE USERS SET USER_NAME = ?, FULL_NAME = ?, WINDOWS_NAME = ?, FLAGS = ?, EXPIRED_DATE = ?, "
                            "DELETED = ? WHERE USER_ID = ?"),
             {u.Name, u.FullName, u.WindowsName, u.Flags, DateValue(u.Expires), u.Deleted ? 1 : 0, u.Id});
        if (c.PasswordDigest) {
            // Unlike ChangePassword, this keeps MustChangePassword unless c.Flags changes it.
            Exec(QStringLiteral("UPDATE USERS SET PASSWORD_HASH = ? WHERE USER_ID = ?"), {hash, u.Id});
            u.HasPassword = true;
        }
        Commit();
    } catch (...) {
        Rollback();
        throw;
    }
    return u;
}

QList<TUserRight> TUsersStore::UserRights(const QString &name)
{
    const TUserRecord u = User(name);
    QSqlQuery q = Exec(QStringLiteral("SELECT OBJECT_ID, RIGHT_CODE FROM USER_RIGHTS WHERE USER_ID = ? ORDER BY OBJECT_ID, RIGHT_CODE"),
                       {u.Id});
    QList<TUserRight> rights;
    while (q.next())
        rights.append(TUserRight{q.value(0).toInt(), q.value(1).toString().trimmed()});
    return rights;
}

bool TUsersStore::Grant(const QString &userName, qint32 objectId, const QString &code)
{
    const QString right = CheckRightCode(code);
    Begin();
    try {
        const TUserRecord u = User(userName);
        // Object 0 stands for the whole holding and needs no row.
        if (objectId != 0 && !FindObject(objectId))
            throw EUsersInputError(QStringLiteral("There is no holding object %1").arg(objectId));
        QSqlQuery q = Exec(QStringLiteral("SELECT COUNT(*) FROM USER_RIGHTS WHERE USER_ID = ? AND OBJECT_ID = ? AND RIGHT_CODE = ?"),
                           {u.Id, objectId, right});
        // Returns true only when a new row was added; granting an existing right again is not an
        // error.
        const bool granted = q.next() && q.value(0).toInt() > 0;
        q.finish();
        if (!granted)
            Exec(QStringLiteral("INSERT INTO USER_RIGHTS (USER_ID, OBJECT_ID, RIGHT_CODE) VALUES (?, ?, ?)"), {u.Id, objectId, right});
        Commit();
        return !granted;
    } catch (...) {
        Rollback();
        throw;
    }
}

bool TUsersStore::Revoke(const QString &userName, qint32 objectId, const QString &code)
{
    const QString right = CheckRightCode(code);
    // The code is uppercased first, so lowercase input still matches. The object is not looked up,
    // and false means no row matched.
    const TUserRecord u = User(userName);
    QSqlQuery q = Exec(QStringLiteral("DELETE FROM USER_RIGHTS WHERE USER_ID = ? AND OBJECT_ID = ? AND RIGHT_CODE = ?"),
                       {u.Id, objectId, right});
    return q.numRowsAffected() > 0;
}

THoldingObject TUsersStore::AddObject(const QString &name, qint32 parentId)
{
    THoldingObject o;
    o.Name = CheckText(QStringLiteral("object name"), name, kMaxTextLength, true);
    o.ParentId = parentId;
    Begin();
    try {
        // A parent of 0 puts the object at the top of the tree.
        if (parentId != 0 && !FindObject(parentId))
            throw EUsersInputError(QStringLiteral("There is no holding object %1").arg(parentId));
        QSqlQuery g = Exec(QStringLiteral("SELECT NEXT VALUE FOR GEN_OBJECT_ID FROM RDB$DATABASE"));
        if (!g.next())
            throw EUsersDbError(QStringLiteral("No new object ID"));
        o.Id = g.value(0).toInt();
        g.finish();
        Exec(QStringLiteral("INSERT INTO HOLDINGS (OBJECT_ID, PARENT_ID, OBJECT_NAME) VALUES (?, ?, ?)"), {o.Id, o.ParentId, o.Name});
        Commit();
    } catch (...) {
        Rollback();
        throw;
    }
    return o;
}

THoldingObject TUsersStore::RenameObject(qint32 id, const QString &name)
{
    const QString n = CheckText(QStringLiteral("object name"), name, kMaxTextLength, true);
    std::optional<THoldingObject> o = FindObject(id);
    if (!o)
        throw EUsersInputError(QStringLiteral("There is no holding object %1").arg(id));
    // The name is validated before FindObject, so a bad name is reported even when the ID does not
    // exist.
    Exec(QStringLiteral("UPDATE HOLDINGS SET OBJECT_NAME = ? WHERE OBJECT_ID = ?"), {n, id});
    o->Name = n;
    return *o;
}

THoldingObject TUsersStore::MoveObject(qint32 id, qint32 parentId)
{
    THoldingObject moved;
    Begin();
    try {
        std::optional<THoldingObject> o = FindObject(id);
        if (!o)
            throw EUsersInputError(QStringLiteral("There is no holding object %1").arg(id));
        // Walking up from the new parent must not meet the object itself.
        QSet<qint32> seen;
        // Example: moving 3 under 7, where 7's parent is 3: p starts at 7, then becomes 3, which
        // equals id, so the move is refused. seen stops on a loop already present above.
        for (qint32 p = parentId; p != 0 && !seen.contains(p);) {
            if (p == id)
                throw EUsersInputError(QStringLiteral("Object %1 cannot move below itself").arg(id));
            seen.insert(p);
            const std::optional<THoldingObject> parent = FindObject(p);
            if (!parent)
                throw EUsersInputError(QStringLiteral("There is no holding object %1").arg(p));
            p = parent->ParentId;
        }
        // parentId 0 moves the object to the top of the tree.
        Exec(QStringLiteral("UPDATE HOLDINGS SET PARENT_ID = ? WHERE OBJECT_ID = ?"), {parentId, id});
        Commit();
        moved = *o;
        moved.ParentId = parentId;
    } catch (...) {
        Rollback();
        throw;
    }
    return moved;
}
