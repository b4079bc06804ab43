/*
 * Implements command-line administration of users, their rights and the holding structure. The
 * constructor registers twelve action options and nine modifier options on the given
 * QCommandLineParser. After parsing, Action picks the action that was given, Check rejects bad
 * combinations and malformed values, and Run carries out the action against a TUsersStore, writing
 * results to out and failures to err. Run always calls Check first, so its branches can assume
 * that IDs, flags and dates already parse. Passwords are read through the ReadPassword member, and
 * only after all other input has been accepted.
 */
#include "UsersAdmin.h"

#include "Log_File.h"
#include "UsersCommands.h"
#include "SharedUtils.h"
#include "UsersStore.h"
#include "Windows1251.h"

#include <QHash>
#include <QSet>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

// Wraps text in double quotes so that an empty name still shows up in messages, as "".
QString Quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Builds the one-line summary used by the add and change messages. An invalid Expires prints as
// "never", and %8 stays empty unless the user is deleted.
QString Describe(const TUserRecord &u)
{
    return QStringLiteral("user %1 %2: full name %3, Windows name %4, flags %5, expires %6, %7%8")
        .arg(u.Id)
        .arg(Quoted(u.Name), Quoted(u.FullName), Quoted(u.WindowsName))
        .arg(u.Flags)
        .arg(u.Expires.isValid() ? u.Expires.toString(QStringLiteral("yyyy-MM-dd")) : QStringLiteral("never"),
             u.HasPassword ? QStringLiteral("password set") : QStringLiteral("no password (cannot log on)"),
             u.Deleted ? QStringLiteral(", deleted") : QString());
}

// Accepts only non-negative integers after trimming: " 12 " gives 12 and true, "-1" gives false,
// and "abc" gives false with value set to 0. value is written even when the parse fails.
bool ParseId(const QString &text, qint32 &value)
{
    bool ok = false;
    value = text.trimmed().toInt(&ok);
    return ok && value >= 0;
}

// One line without echo from the terminal.
std::optional<QString> ReadHidden(const char *prompt)
{
    // The prompt goes to stderr so that stdout carries only results; the flush makes sure it is
    // shown before the read blocks.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios old{};
    // tcgetattr fails when stdin is not a terminal; echo is then left alone and the line is still
    // read.
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        // Only ECHO is cleared, so canonical mode stays on and getline still receives a whole,
        // edited line.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = bool(std::getline(std::cin, line));
    // The old settings are restored before the read result is checked, so end of input does not
    // leave the terminal without echo.
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // Ends the prompt line, since the user's Enter key was not echoed.
        std::fputs("\n", stderr);
    }
    // Returns nullopt on end of input or a read error. An empty line comes back as an empty
    // string, which the caller decides about.
    if (!ok)
        return std::nullopt;
    return QString::fromLocal8Bit(line);
}

} // namespace

// The first name of each option is the key that Action, Check's table and every error message use.
// Renaming an option therefore means changing the matching string literals in Check and Run.
// Options given a third argument take a value; m_password has none and acts as a plain switch.
TUsersAdmin::TUsersAdmin(QCommandLineParser &parser)
    : m_parser(parser),
      m_addUser(QStringLiteral("add-user"), QStringLiteral("Add a user (with --full-name, --windows-name, --flags, --expires, --password)."),
                QStringLiteral("name")),
      m_changeUser(QStringLiteral("change-user"),
                   QStringLiteral("Change a user: --name (new name), --full-name, --windows-name, --flags, --expires, --password."),
                   QStringLiteral("name")),
      m_deleteUser(QStringLiteral("delete-user"), QStringLiteral("Mark a user deleted (it can no longer log on)."), QStringLiteral("name")),
      m_restoreUser(QStringLiteral("restore-user"), QStringLiteral("Take a user out of the deleted ones."), QStringLiteral("name")),
      m_listUsers(QStringLiteral("list-users"), QStringLiteral("List the users.")),
      m_grant(QStringLiteral("grant"),
              QStringLiteral("Grant right codes (comma-separated, e.g. CARD_SYSTEM_0001) to --user at --object (default 0, the whole holding)."),
              QStringLiteral("codes")),
      m_revoke(QStringLiteral("revoke"), QStringLiteral("Revoke right codes of --user at --object (default 0)."), QStringLiteral("codes")),
      m_listRights(QStringLiteral("list-rights"), QStringLiteral("List a user's rights per holding object."), QStringLiteral("name")),
      m_addObject(QStringLiteral("add-object"), QStringLiteral("Add a holding object below --parent (default 0, the top)."),
                  QStringLiteral("name")),
      m_renameObject(QStringLiteral("rename-object"), QStringLiteral("Give a holding object the name --name."), QStringLiteral("id")),
      m_moveObject(QStringLiteral("move-object"), QStringLiteral("Move a holding object below --parent (0: the top)."), QStringLiteral("id")),
      m_listObjects(QStringLiteral("list-objects"), QStringLiteral("List the holding structure (ID;parent ID;name).")),
      m_name(QStringLiteral("name"), QStringLiteral("New name (--change-user, --rename-object)."), QStringLiteral("text")),
      m_fullName(QStringLiteral("full-name"), QStringLiteral("Full name of the user."), QStringLiteral("text")),
      m_windowsName(QStringLiteral("windows-name"), QStringLiteral("Windows log-on name of the user (empty: any)."), QStringLiteral("text")),
      m_flags(QStringLiteral("flags"),
              QStringLiteral("Sum of 1 (shut down), 2 (must change password), 8 (never expires), 16 (proposed from the Windows name)."),
              QStringLiteral("n")),
      m_expires(QStringLiteral("expires"), QStringLiteral("Expiry date YYYY-MM-DD, or \"never\"."), QStringLiteral("date")),
      m_password(QStringLiteral("password"),
                 QStringLiteral("Set the password, read from stdin (asked twice, unechoed, on a terminal); never on the command line.")),
      m_user(QStringLiteral("user"), QStringLiteral("User name (--grant, --revoke)."), QStringLiteral("name")),
      m_object(QStringLiteral("object"), QStringLiteral("Holding object ID (--grant, --revoke; 0: the whole holding)."), QStringLiteral("id")),
      m_parent(QStringLiteral("parent"), QStringLiteral("Parent holding object ID (--add-object, --move-object; 0: the top)."),
               QStringLiteral("id"))
{
    // Options have to be on the parser before it processes the arguments, or Has and Value would
    // find nothing.
    parser.addOptions({m_addUser, m_changeUser, m_deleteUser, m_restoreUser, m_listUsers, m_grant, m_revoke, m_listRights, m_addObject,
                       m_renameObject, m_moveObject, m_listObjects, m_name, m_fullName, m_windowsName, m_flags, m_expires, m_password,
                       m_user, m_object, m_parent});
    // Run reads passwords only through ReadPassword, so assigning a different reader changes where
    // passwords come from without touching Run.
    ReadPassword = &TUsersAdmin::ReadPasswordFromStdin;
}

// On a terminal, asks twice without echo and refuses a mismatch. Otherwise, reads one line and
// drops a trailing CR, so input with CRLF line endings gives the same password. A missing or empty
// password fails with a message in error, which may be null.
std::optional<QString> TUsersAdmin::ReadPasswordFromStdin(QString *error)
{
    std::optional<QString> password;
    if (::isatty(STDIN_FILENO)) {
        password = ReadHidden("Password: ");
        // The second prompt appears only if the first read succeeded. End of input at the first
        // prompt falls through to the "No password" error below.
        const std::optional<QString> again = password ? ReadHidden("Password again: ") : std::nullopt;
        // Example: the first read gives "abc" and the second hits end of input, so again is
        // nullopt and the result is "The two passwords differ".
        if (password && (!again || *again != *password)) {
            if (error)
                *error = QStringLiteral("The two passwords differ");
            return std::nullopt;
        }
    } else {
        std::string line;
        if (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            password = QString::fromLocal8Bit(line);
        }
    }
    if (!password || password->isEmpty()) {
        if (error)
            *error = QStringLiteral("No password was given on stdin");
        return std::nullopt;
    }
    return password;
}

// The order of this list decides which action Action reports when several are given, although
// Check refuses that case anyway.
QList<const QCommandLineOption *> TUsersAdmin::Actions() const
{
    return {&m_addUser, &m_changeUser, &m_deleteUser, &m_restoreUser, &m_listUsers, &m_grant, &m_revoke,
            &m_listRights, &m_addObject, &m_renameObject, &m_moveObject, &m_listObjects};
}

// Returns the first name of the first action given, such as "add-user", or an empty string when
// none is present.
QString TUsersAdmin::Action() const
{
    for (const QCommandLineOption *o : Actions())
        if (Has(*o))
            return o->names().constFirst();
    return QString();
}

// True as soon as any action option is present, even when Check would then reject the command
// line.
bool TUsersAdmin::Requested() const
{
    return !Action().isEmpty();
}

// Returns 0 when the command line is usable, or 2 after writing one message to err. It stops at
// the first problem, checking in order: the number of actions, modifiers that do not belong,
// modifiers that are required, and the format of values.
int TUsersAdmin::Check(QTextStream &err) const
{
    int actions = 0;
    for (const QCommandLineOption *o : Actions())
        actions += Has(*o) ? 1 : 0;
    if (actions > 1) {
        err << "users_server: give one administration action at a time\n";
        return 2;
    }
    const QString action = Action();
    // Which values each action takes; any other given is a mistake worth saying.
    static const QHash<QString, QStringList> allowed{
        {QStringLiteral("add-user"), {QStringLiteral("full-name"), QStringLiteral("windows-name"), QStringLiteral("flags"),
                                      QStringLiteral("expires"), QStringLiteral("password")}},
        {QStringLiteral("change-user"), {QStringLiteral("name"), QStringLiteral("full-name"), QStringLiteral("windows-name"),
                                         QStringLiteral("flags"), QStringLiteral("expires"), QStringLiteral("password")}},
        {QStringLiteral("grant"), {QStringLiteral("user"), QStringLiteral("object")}},
        {QStringLiteral("revoke"), {QStringLiteral("user"), QStringLiteral("object")}},
        {QStringLiteral("add-object"), {QStringLiteral("parent")}},
        {QStringLiteral("rename-object"), {QStringLiteral("name")}},
        {QStringLiteral("move-object"), {QStringLiteral("parent")}},
    };
    // value() returns an empty list both for actions missing from the table and for no action, so
    // every modifier is refused there; for example, --list-users --user x is rejected.
    const QStringList accepted = allowed.value(action);
    for (const QCommandLineOption *o : {&m_name, &m_fullName, &m_windowsName, &m_flags, &m_expires, &m_password, &m_user, &m_object, &m_parent}) {
        const QString name = o->names().constFirst();
        if (Has(*o) && !accepted.contains(name)) {
            // With no action at all, any modifier gets the "goes with an administration action"
            // message.
            if (action.isEmpty())
                err << "users_server: --" << name << " goes with an administration action (see --help)\n";
            else
                err << "users_server: --" << name << " does not go with --" << action << "\n";
            return 2;
        }
    }
    // Returns 2 so that a caller can write return missing(...) in one step.
    auto missing = [&](const QCommandLineOption &o) {
        err << "users_server: --" << action << " needs --" << o.names().constFirst() << "\n";
        return 2;
    };
    if ((action == QLatin1String("grant") || action == QLatin1String("revoke")) && !Has(m_user))
        return missing(m_user);
    if (action == QLatin1String("rename-object") && !Has(m_name))
        return missing(m_name);
    if (action == QLatin1String("move-object") && !Has(m_parent))
        return missing(m_parent);
    // A --change-user with no field to change would otherwise run and change nothing.
    if (action == QLatin1String("change-user") &&
        !(Has(m_name) || Has(m_fullName) || Has(m_windowsName) || Has(m_flags) || Has(m_expires) || Has(m_password))) {
        err << "users_server: --change-user needs something to change (--name, --full-name, --windows-name, --flags, "
               "--expires, --password)\n";
        return 2;
    }
    // id is only a scratch target. The rename and move actions carry an object ID as their own
    // value, so they are checked here as well; "--move-object 3x" is refused.
    qint32 id = 0;
    for (const QCommandLineOption *o : {&m_object, &m_parent, &m_renameObject, &m_moveObject})
        if (Has(*o) && !ParseId(Value(*o), id)) {
            err << "users_server: --" << o->names().constFirst() << " takes a holding object ID, not \"" << Value(*o) << "\"\n";
            return 2;
        }
    // Only checked to be an integer: "--flags 10" passes, and so do negative numbers or bits that
    // the help text does not list.
    if (Has(m_flags)) {
        bool ok = false;
        Value(m_flags).trimmed().toInt(&ok);
        if (!ok) {
            err << "users_server: --flags takes a number, not \"" << Value(m_flags) << "\"\n";
            return 2;
        }
    }
    if (Has(m_expires)) {
        const QString e = Value(m_expires).trimmed();
        // "never" is accepted in any letter case. A date that parses but names a day that does not
        // exist, such as the 30th of February, is refused.
        if (e.compare(QLatin1String("never"), Qt::CaseInsensitive) != 0 && !QDate::fromString(e, Qt::ISODate).isValid()) {
            err << "users_server: --expires takes a date YYYY-MM-DD or \"never\", not \"" << Value(m_expires) << "\"\n";
            return 2;
        }
    }
    return 0;
}

// Returns Check's 2 for usage errors, 1 for failures while running, and 0 on success. Changes are
// echoed to out and logged through done, while listings go to out only and are not logged.
int TUsersAdmin::Run(TUsersStore &store, TLogFile *log, QTextStream &out, QTextStream &err)
{
    if (const int bad = Check(err))
        return bad;
    const QString action = Action();
    auto done = [&](const QString &text) {
        out << text << "\n";
        LogLine(log, 1, QStringLiteral("Administration: ") + text);
    };
    // "never" maps to a null QDate, which Describe and the listing show as "never".
    auto expires = [&]() {
        const QString e = Value(m_expires).trimmed();
        return e.compare(QLatin1String("never"), Qt::CaseInsensitive) == 0 ? QDate() : QDate::fromString(e, Qt::ISODate);
    };
    // Splits on commas, skips blank entries and keeps what CheckRightCode returns for each; "a,
    // ,b" yields two codes. All codes are checked before any grant or revoke runs, because the
    // list is built in full before the loop starts.
    auto codes = [](const QString &list) {
        QStringList out;
        for (const QString &c : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (!c.trimmed().isEmpty())
                out << TUsersStore::CheckRightCode(c);
        if (out.isEmpty())
            throw EUsersInputError(QStringLiteral("No right code was given"));
        return out;
    };
    // The password is asked for last, once everything else is known to be right.
    auto passwordDigest = [&]() -> std::optional<QString> {
        QString error;
        const std::optional<QString> password = ReadPassword(&error);
        // The reader has already filled error with the reason, such as a mismatch or an empty
        // password.
        if (!password) {
            err << "users_server: " << error << "\n";
            return std::nullopt;
        }
        // Checked before the digest is made, so a password outside Windows-1251 is never passed
        // on.
        if (!Platform::FitsWindows1251(*password)) {
            err << "users_server: the password has characters that the Windows-1251 code page lacks\n";
            return std::nullopt;
        }
        // Only the digest goes to the store, never the plain password.
        return PasswordDigest(*password);
    };

    try {
        if (action == QLatin1String("add-user")) {
            TUserRecord u;
            u.Name = Value(m_addUser);
            u.FullName = Value(m_fullName);
            u.WindowsName = Value(m_windowsName);
            // A plain toInt is enough here because Check has already proved the value is an
            // integer.
            u.Flags = Has(m_flags) ? Value(m_flags).trimmed().toInt() : 0;
            u.Expires = Has(m_expires) ? expires() : QDate();
            // Stays empty when --password is absent, and is passed to AddUser that way.
            QString digest;
            if (Has(m_password)) {
                const std::optional<QString> d = passwordDigest();
                if (!d)
                    return 1;
                digest = *d;
            }
            done(QStringLiteral("Added ") + Describe(store.AddUser(u, digest)));
        } else if (action == QLatin1String("change-user")) {
            TUserChanges c;
            if (Has(m_name))
                c.Name = Value(m_name);
            if (Has(m_fullName))
                c.FullName = Value(m_fullName);
            if (Has(m_windowsName))
                c.WindowsName = Value(m_windowsName);
            // Only fields given on the command line are set in c; the others are left as
            // constructed.
            if (Has(m_flags))
                c.Flags = Value(m_flags).trimmed().toInt();
            if (Has(m_expires))
                c.Expires = expires();
            store.User(Value(m_changeUser)); // an unknown user is refused before the password is asked
            if (Has(m_password)) {
                const std::optional<QString> d = passwordDigest();
                if (!d)
                    return 1;
                c.PasswordDigest = *d;
            }
            done(QStringLiteral("Changed ") + Describe(store.ChangeUser(Value(m_changeUser), c)) +
                 (Has(m_password) ? QStringLiteral(" (new password)") : QString()));
        } else if (action == QLatin1String("delete-user") || action == QLatin1String("restore-user")) {
            // Delete and restore share one branch and differ only in the Deleted value sent to
            // ChangeUser.
            const bool del = action == QLatin1String("delete-user");
            TUserChanges c;
            c.Deleted = del;
            const TUserRecord u = store.ChangeUser(Value(del ? m_deleteUser : m_restoreUser), c);
            done(QStringLiteral("%1 user %2 %3").arg(del ? QStringLiteral("Deleted") : QStringLiteral("Restored")).arg(u.Id).arg(Quoted(u.Name)));
        } else if (action == QLatin1String("list-users")) {
            // The output is tab-separated with a header line. An invalid expiry prints as "never".
            out << "ID\tName\tFull name\tWindows name\tFlags\tExpires\tPassword\tState\n";
            for (const TUserRecord &u : store.Users())
                out << u.Id << '\t' << u.Name << '\t' << u.FullName << '\t' << u.WindowsName << '\t' << u.Flags << '\t'
                    << (u.Expires.isValid() ? u.Expires.toString(QStringLiteral("yyyy-MM-dd")) : QStringLiteral("never")) << '\t'
                    << (u.HasPassword ? "set" : "none") << '\t' << (u.Deleted ? "deleted" : "live") << '\n';
        } else if (action == QLatin1String("grant") || action == QLatin1String("revoke")) {
            const bool grant = action == QLatin1String("grant");
            qint32 object = 0;
            // The result of ParseId is ignored because Check has already validated --object.
            // Without it, object stays 0, the whole holding.
            if (Has(m_object))
                ParseId(Value(m_object), object);
            // The user is looked up first so that messages carry the ID and the stored name, and
            // the grant and revoke calls use u.Name.
            const TUserRecord u = store.User(Value(m_user));
            for (const QString &code : codes(Value(grant ? m_grant : m_revoke))) {
                // Grant and Revoke report whether anything changed, so a duplicate grant prints
                // "Already granted" instead of failing. Each code is applied and logged on its
                // own, so a throw partway through leaves the earlier codes applied.
                const bool changed = grant ? store.Grant(u.Name, object, code) : store.Revoke(u.Name, object, code);
                const QString what = QStringLiteral("%1 to user %2 %3 at holding object %4").arg(code).arg(u.Id).arg(Quoted(u.Name)).arg(object);
                if (grant)
                    done(changed ? QStringLiteral("Granted ") + what : QStringLiteral("Already granted: ") + what);
                else
                    done(changed ? QStringLiteral("Revoked ") + what : QStringLiteral("Was not granted: ") + what);
            }
        } else if (action == QLatin1String("list-rights")) {
            // Prints the object ID and the code, tab-separated, with no header line.
            for (const TUserRight &r : store.UserRights(Value(m_listRights)))
                out << r.ObjectId << '\t' << r.Code << '\n';
        } else if (action == QLatin1String("add-object")) {
            qint32 parent = 0;
            if (Has(m_parent))
                ParseId(Value(m_parent), parent);
            // parent stays 0, the top, unless --parent is given.
            const THoldingObject o = store.AddObject(Value(m_addObject), parent);
            done(QStringLiteral("Added holding object %1 %2 below %3").arg(o.Id).arg(Quoted(o.Name)).arg(o.ParentId));
        } else if (action == QLatin1String("rename-object")) {
            qint32 id = 0;
            // Check has already validated both IDs, so the return value of ParseId is not needed.
            ParseId(Value(m_renameObject), id);
            const THoldingObject o = store.RenameObject(id, Value(m_name));
            done(QStringLiteral("Renamed holding object %1 to %2").arg(o.Id).arg(Quoted(o.Name)));
        } else if (action == QLatin1String("move-object")) {
            qint32 id = 0, parent = 0;
            ParseId(Value(m_moveObject), id);
            ParseId(Value(m_parent), parent);
            const THoldingObject o = store.MoveObject(id, parent);
            done(QStringLiteral("Moved holding object %1 %2 below %3").arg(o.Id).arg(Quoted(o.Name)).arg(o.ParentId));
        } else if (action == QLatin1String("list-objects")) {
            // Prints ID;parent ID;name, as the --list-objects help text describes.
            for (const THoldingObject &o : store.Holdings())
                out << o.Id << ';' << o.ParentId << ';' << o.Name << '\n';
        }
    } catch (const EUsersInputError &e) {
        // Input errors are reported to err only; database errors below are also written to the
        // log.
        err << "users_server: " << e.Message() << "\n";
        return 1;
    } catch (const EUsersDbError &e) {
        err << "users_server: " << e.Message() << "\n";
        LogLine(log, 1, e.Message());
        return 1;
    } catch (const std::exception &e) {
        // Any other standard exception is printed without logging, and the result is still 1.
        err << "users_server: " << QString::fromUtf8(e.what()) << "\n";
        return 1;
    }
    return 0;
}
