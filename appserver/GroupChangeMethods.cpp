// Group changes of cards and owners.

#include "AppServerModule.h"
#include "ObjectTypes.h"
#include "ServerUtils.h"

#include <QMap>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QDateTime>

#include <climits>
#include <cmath>

// ---------------------------------------------------------------- group changes of cards and owners
//
// CS_Change_Card_Params and CS_Change_People_Params. What the dialogs send for
// "mixed" (status -1, a null date, an empty reason, a group of 0 or less, a
// flagged owner value that is null, an account type that is 0) leaves that
// value as it is. Each call is one transaction; cards and owners of another
// department than the installation's are refused.

namespace {

const QString kRightCardParams = QStringLiteral("CARD_SYSTEM_0037");
const QString kRightOwnerParams = QStringLiteral("CARD_SYSTEM_0096");
constexpr int kKeysPerStatement = 500; // the engine takes at most 1500 values in one IN list
constexpr int kMaxCardsPerCall = 10000;
constexpr int kMaxOwnersPerCall = 100000;
constexpr qint64 kPrefixFactor = 10000000000000LL; // keys of owners' rows: prefix * 10^13 + sequence

bool IsNullArg(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

QVariant NullOf(QMetaType::Type type)
{
    return QVariant(QMetaType(type));
}

// A whole number of any integer type (or a double without a fraction).
bool WholeNumber(const QVariant &v, qint64 &out)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
        out = v.toLongLong();
        return true;
    case QMetaType::ULongLong:
        out = v.toLongLong();
        return v.toULongLong() <= quint64(LLONG_MAX);
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15)
            return false;
        out = qint64(d);
        return true;
    }
    default:
        return false;
    }
}

[[noreturn]] void BadArgument(const QString &text)
{
    throw ERemoteError(reBadArguments, text);
}

// Positive keys, in the order given.
QList<qint64> KeyList(const QVariantList &values, int limit, const char *what)
{
    if (values.size() > limit)
        BadArgument(QStringLiteral("At most %1 %2 can be changed in one call").arg(limit).arg(QLatin1String(what)));
    QList<qint64> keys;
    keys.reserve(values.size());
    for (const QVariant &v : values) {
        qint64 key = 0;
        if (!WholeNumber(v, key) || key <= 0)
            BadArgument(QStringLiteral("\"%1\" is not a number of %2").arg(v.toString().left(40), QLatin1String(what)));
        keys << key;
    }
    return keys;
}

// Calls f(keys, "?, ?, ...") for the keys in slices an IN list takes.
template <class F> void ForKeySlices(const QList<qint64> &keys, F f)
{
    for (qsizetype from = 0; from < keys.size(); from += kKeysPerStatement) {
        const QList<qint64> slice = keys.mid(from, kKeysPerStatement);
        QVariantList values;
        for (qint64 k : slice)
            values << k;
        f(values, QStringList(slice.size(), QStringLiteral("?")).join(QLatin1String(", ")));
    }
}

qint64 KeyPrefixFactor(QSqlDatabase db)
{
    QSqlQuery q = Exec(db, QStringLiteral("SELECT INT_VALUE FROM SERVER_SETTINGS WHERE NAME = 'KEY_PREFIX'"));
    return (q.next() ? q.value(0).toLongLong() : 1) * kPrefixFactor;
}

// A live group of the type (1 cards, 2 owners), else a clear refusal.
void CheckGroup(QSqlDatabase db, qint64 group, int type)
{
    QSqlQuery q = Exec(db, QStringLiteral("SELECT GROUP_TYPE, DELETED FROM GROUPS WHERE GROUP_ID = ?"), {group});
    if (!q.next() || q.value(1).toInt() != 0)
        BadArgument(QStringLiteral("The group %1 does not exist").arg(group));
    if (q.value(0).toInt() != type)
        BadArgument(QStringLiteral("The group %1 is not a group of %2").arg(group).arg(type == 1 ? "cards" : "owners"));
}

// Runs f in one transaction of the session's connection: all of it or nothing.
template <class F> void InOneTransaction(QSqlDatabase db, F f)
{
    if (!db.transaction())
        throw ERemoteError(reServer, db.lastError().text());
    try {
        f();
        if (!db.commit())
            throw ERemoteError(reServer, db.lastError().text());
    } catch (...) {
        db.rollback();
        throw;
    }
}

// ---- cards

// A card refused: the call's transaction is rolled back.
struct TRefused
{
};

struct TCardChangeArgs
{
    int Status = -1;
    QDate Issued, Expires;
    qint64 Group = 0;
    QString Reason;
    qint64 UserId = 0;
};

// Why a card cannot be changed: it is gone, deleted or of another department.
QString CardRefusal(QSqlDatabase db, qint64 card, qint64 division)
{
    QSqlQuery q = Exec(db,
                       QStringLiteral("SELECT C.DELETED, COALESCE(P.DIVISION_ID, C.DIVISION_ID) FROM CARDS C"
                                      " LEFT JOIN PEOPLE P ON P.PEOPLE_ID = C.PEOPLE_ID WHERE C.CARD_CODE = ?"),
                       {card});
    if (!q.next())
        return QStringLiteral("The card %1 does not exist").arg(card);
    if (q.value(0).toInt() != 0)
        return QStringLiteral("The card %1 is deleted").arg(card);
    if (division <= 0 || q.value(1).isNull() || q.value(1).toLongLong() != division)
        return QStringLiteral("The card %1 belongs to another department").arg(card);
    return QString();
}

// Changes the cards one by one, each by its key (an IN list costs the engine
// more than the statements it saves). Returns the position of the first card
// that cannot be changed, with the reason, or -1; the caller rolls back then.
int ChangeCards(QSqlDatabase db, const QList<qint64> &cards, const TCardChangeArgs &c, QString &refusal)
{
    const qint64 division = InstallationDivision(db);
    const bool reason = !c.Reason.trimmed().isEmpty();
    if (c.Status == -1 && !c.Issued.isValid() && !c.Expires.isValid() && c.Group <= 0 && !reason) {
        // Everything mixed: nothing to write, but the cards must still be ones to change.
        for (int i = 0; i < cards.size(); ++i)
            if (refusal = CardRefusal(db, cards[i], division); !refusal.isEmpty())
                return i;
        return -1;
    }
    // The reason a card keeps: none once it is active or inactive, the given
    // one for a locked or canceled card.
    QString reasonSql = QStringLiteral("LOCK_REASON");
    if (c.Status == 1 || c.Status == 2)
        reasonSql = QStringLiteral("NULL");
    else if (reason)
        reasonSql = c.Status == -1 ? QStringLiteral("IIF(STATUS IN (3, 4), CAST(:REASON AS VARCHAR(255)), LOCK_REASON)")
                                   : QStringLiteral("CAST(:REASON AS VARCHAR(255))");
    // Only a card of the department that is not deleted is changed.
    QSqlQuery update(db);
    if (!update.prepare(
            QStringLiteral("UPDATE CARDS C SET STATUS = COALESCE(CAST(:STATUS AS SMALLINT), STATUS),"
                           " GROUP_ID = COALESCE(CAST(:GROUP_ID AS BIGINT), GROUP_ID),"
                           " OFFERED = COALESCE(CAST(:OFFERED AS DATE), OFFERED),"
                           " EXP_DATE = COALESCE(CAST(:EXP_DATE AS DATE), EXP_DATE), LOCK_REASON = %1,"
                           " UPDATE_DATE = :NOW WHERE CARD_CODE = :CARD AND DELETED = 0 AND COALESCE("
                           "(SELECT P.DIVISION_ID FROM PEOPLE P WHERE P.PEOPLE_ID = C.PEOPLE_ID), DIVISION_ID)"
                           " = CAST(:DIVISION AS BIGINT)")
                .arg(reasonSql)))
        throw ERemoteError(reServer, update.lastError().text());
    const QDateTime now = QDateTime::currentDateTime();
    const auto date = [](const QDate &d) { return d.isValid() ? QVariant(d) : NullOf(QMetaType::QDate); };
    update.bindValue(QStringLiteral(":STATUS"), c.Status > 0 ? QVariant(c.Status) : NullOf(QMetaType::Int));
    update.bindValue(QStringLiteral(":GROUP_ID"), c.Group > 0 ? QVariant(c.Group) : NullOf(QMetaType::LongLong));
    update.bindValue(QStringLiteral(":OFFERED"), date(c.Issued));
    update.bindValue(QStringLiteral(":EXP_DATE"), date(c.Expires));
    if (reasonSql.contains(QLatin1String(":REASON")))
        update.bindValue(QStringLiteral(":REASON"), c.Reason);
    update.bindValue(QStringLiteral(":NOW"), now);
    update.bindValue(QStringLiteral(":DIVISION"), division);
    // A status change leaves its status transaction, as the profile writes it.
    static const int operationOfStatus[] = {0, 8, 9, 10, 7};
    QSqlQuery history(db);
    if (c.Status > 0) {
        if (!history.prepare(
                QStringLiteral("INSERT INTO TRANSACTIONS (TRANSACTION_ID, TRANSACTION_TIME, OPERATION_TYPE,"
                               " CARD_CODE, UPDATE_DATE, USER_ID) SELECT CAST(:PREFIX AS BIGINT) +"
                               " GEN_ID(GEN_OBJ_%1, 1), :NOW, :OPERATION, CARD_CODE, :NOW, :USER_ID"
                               " FROM CARDS WHERE CARD_CODE = :CARD AND STATUS <> :STATUS")
                    .arg(otTransaction)))
            throw ERemoteError(reServer, history.lastError().text());
        history.bindValue(QStringLiteral(":PREFIX"), KeyPrefixFactor(db));
        history.bindValue(QStringLiteral(":NOW"), now);
        history.bindValue(QStringLiteral(":OPERATION"), operationOfStatus[c.Status]);
        history.bindValue(QStringLiteral(":USER_ID"), c.UserId >= 1 ? QVariant(c.UserId) : NullOf(QMetaType::LongLong));
        history.bindValue(QStringLiteral(":STATUS"), c.Status);
    }
    const auto run = [](QSqlQuery &q) {
        if (!q.exec())
            throw ERemoteError(reServer, q.lastError().databaseText().isEmpty() ? q.lastError().text()
                                                                                : q.lastError().databaseText());
    };
    for (int i = 0; i < cards.size(); ++i) {
        if (c.Status > 0) {
            history.bindValue(QStringLiteral(":CARD"), cards[i]);
            run(history);
        }
        update.bindValue(QStringLiteral(":CARD"), cards[i]);
        run(update);
        if (update.numRowsAffected() != 1) {
            refusal = CardRefusal(db, cards[i], division);
            if (refusal.isEmpty())
                refusal = QStringLiteral("The card %1 could not be changed").arg(cards[i]);
            return i;
        }
    }
    return -1;
}

// ---- owners

// [flag, value] pairs of the owner and account parameter sets.
struct TFlagged
{
    bool Flag = false;
    QVariant Value;
    bool Set() const { return Flag && !IsNullArg(Value); }
};

QList<TFlagged> FlaggedPairs(const QVariant &v, int count, const QString &what)
{
    const QString shape = QStringLiteral("%1 must be an array of %2 [flag, value] pairs").arg(what).arg(count);
    if (v.typeId() != QMetaType::QVariantList || v.toList().size() != count)
        BadArgument(shape);
    QList<TFlagged> out;
    for (const QVariant &item : v.toList()) {
        const QVariantList pair = item.toList();
        if (item.typeId() != QMetaType::QVariantList || pair.size() != 2)
            BadArgument(shape);
        qint64 n = 0;
        TFlagged f;
        if (pair[0].typeId() == QMetaType::Bool)
            f.Flag = pair[0].toBool();
        else if (WholeNumber(pair[0], n))
            f.Flag = n != 0;
        else if (!IsNullArg(pair[0]))
            BadArgument(QStringLiteral("A flag of %1 is not a boolean").arg(what));
        f.Value = pair[1];
        out << f;
    }
    return out;
}

QVariant Pair(bool flag, const QVariant &value)
{
    return QVariantList{flag, value};
}

// The value every row so far has (null rows share null).
struct TShared
{
    bool Any = false, Same = true;
    QVariant Value;
    void Add(const QVariant &v)
    {
        if (!Any) {
            Any = true;
            Value = v;
        } else if (Same && (IsNullArg(Value) != IsNullArg(v) || (!IsNullArg(v) && Value != v))) {
            Same = false;
        }
    }
    QVariant AsPair() const { return Pair(Any && Same, Any && Same ? Value : QVariant()); }
};

// A flagged value that must be 0 or 1 (an integer or a boolean); -1 and null leave it.
bool ZeroOrOne(const TFlagged &f, int &out, const QString &what)
{
    if (!f.Set())
        return false;
    qint64 n = 0;
    if (f.Value.typeId() == QMetaType::Bool)
        n = f.Value.toBool() ? 1 : 0;
    else if (!WholeNumber(f.Value, n))
        BadArgument(QStringLiteral("%1 must be 0 or 1").arg(what));
    if (n == -1)
        return false;
    if (n != 0 && n != 1)
        BadArgument(QStringLiteral("%1 must be 0 or 1, not %2").arg(what).arg(n));
    out = int(n);
    return true;
}

QString TextValue(const TFlagged &f, int maxLength, const QString &what)
{
    if (f.Value.typeId() != QMetaType::QString)
        BadArgument(QStringLiteral("%1 must be a text").arg(what));
    const QString text = f.Value.toString();
    if (text.size() > maxLength)
        BadArgument(
            QStringLiteral("%1 may hold at most %2 characters (%3 given)").arg(what).arg(maxLength).arg(text.size()));
    return text;
}

// The owners of the keys as stored, in the order given; one that does not
// exist or belongs to another department refuses the call.
QList<QSqlRecord> OwnersOfDivision(QSqlDatabase db, const QList<qint64> &keys, const QString &columns)
{
    const qint64 division = InstallationDivision(db);
    QHash<qint64, QSqlRecord> found;
    ForKeySlices(keys, [&](const QVariantList &values, const QString &marks) {
        QSqlQuery q =
            Exec(db,
                 QStringLiteral("SELECT PEOPLE_ID, LOGIN, DIVISION_ID, %1 FROM PEOPLE WHERE PEOPLE_ID IN (%2)")
                     .arg(columns, marks),
                 values);
        while (q.next())
            found.insert(q.value(0).toLongLong(), q.record());
    });
    QList<QSqlRecord> out;
    for (qint64 key : keys) {
        const auto it = found.constFind(key);
        if (it == found.constEnd())
            throw ERemoteError(reServer, QStringLiteral("The owner %1 does not exist").arg(key));
        if (division <= 0 || it->value(2).isNull() || it->value(2).toLongLong() != division)
            Denied(QStringLiteral("Access is denied: the owner %1 (ID %2) belongs to another department")
                       .arg(it->value(1).toString())
                       .arg(key));
        out << *it;
    }
    return out;
}

// Read mode: each position's value shared by all the owners, and one account
// element per account type any of them holds.
void ReadOwnerParams(QSqlDatabase db, const QList<qint64> &owners, QVariant &params, QVariant &accounts)
{
    QVariantList ownerSet, accountSet;
    InOneTransaction(db, [&] {
        TShared shared[10];
        const char *columns[] = {"SEX", "MARRITAL_STATUS", "LANG", "GROUP_ID"};
        for (const QSqlRecord &r : OwnersOfDivision(
                 db, owners,
                 QStringLiteral("SEX, MARRITAL_STATUS, LANG, GROUP_ID, FLAGS, SOURCE, NOTES, UNPAY_TYPE_ID"))) {
            for (int i = 0; i < 4; ++i)
                shared[i].Add(r.value(QLatin1String(columns[i])));
            const qint64 flags = r.value(QStringLiteral("FLAGS")).toLongLong();
            for (int bit = 0; bit < 3; ++bit)
                shared[4 + bit].Add(bool(flags & (qint64(1) << bit)));
            shared[7].Add(r.value(QStringLiteral("SOURCE")));
            shared[8].Add(r.value(QStringLiteral("NOTES")));
            shared[9].Add(r.value(QStringLiteral("UNPAY_TYPE_ID")));
        }
        for (const TShared &p : shared)
            ownerSet << p.AsPair();
        struct TTypeValues
        {
            TShared Blocked, Reason, AutoLevels;
        };
        QMap<qint64, TTypeValues> types;
        ForKeySlices(owners, [&](const QVariantList &values, const QString &marks) {
            QSqlQuery q = Exec(db,
                               QStringLiteral("SELECT ACCOUNT_TYPE_ID, BLOCKED, BLOCK_REASON, AUTO_CHANGE_LEVELS"
                                              " FROM PEOPLE_ACCOUNTS WHERE DELETED = 0 AND PEOPLE_ID IN (%1)")
                                   .arg(marks),
                               values);
            while (q.next()) {
                TTypeValues &t = types[q.value(0).toLongLong()];
                t.Blocked.Add(q.value(1));
                t.Reason.Add(q.value(2));
                t.AutoLevels.Add(q.value(3));
            }
        });
        const QVariant reserved = Pair(false, QVariant());
        for (auto it = types.cbegin(); it != types.cend(); ++it)
            accountSet << QVariant(QVariantList{Pair(false, it.key()), reserved, it->Blocked.AsPair(),
                                                it->Reason.AsPair(), reserved, reserved, reserved,
                                                it->AutoLevels.AsPair()});
    });
    params = ownerSet;
    accounts = accountSet;
}

// The owner columns to set ("COLUMN = ?") and their values, from the flagged positions.
struct TOwnerSets
{
    QStringList Sets;
    QVariantList Values;
    void Add(const QString &assignment, const QVariantList &values)
    {
        Sets << assignment;
        Values << values;
    }
};

TOwnerSets OwnerChanges(QSqlDatabase db, const QVariant &set)
{
    const QList<TFlagged> p = FlaggedPairs(set, 10, QStringLiteral("The owner parameter set"));
    TOwnerSets out;
    int n = 0;
    if (ZeroOrOne(p[0], n, QStringLiteral("The sex")))
        out.Add(QStringLiteral("SEX = ?"), {n});
    if (ZeroOrOne(p[1], n, QStringLiteral("The family status")))
        out.Add(QStringLiteral("MARRITAL_STATUS = ?"), {n});
    qint64 number = 0;
    if (p[2].Set()) {
        if (!WholeNumber(p[2].Value, number) || number < 1 || number > 0xFFFF)
            BadArgument(QStringLiteral("Unknown language %1").arg(p[2].Value.toString().left(20)));
        out.Add(QStringLiteral("LANG = ?"), {int(number)});
    }
    if (p[3].Set()) {
        if (!WholeNumber(p[3].Value, number))
            BadArgument(QStringLiteral("An owner group must be a number"));
        if (number > 0) {
            CheckGroup(db, number, 2);
            out.Add(QStringLiteral("GROUP_ID = ?"), {number});
        }
    }
    int clearFlags = 0, setFlags = 0;
    for (int bit = 0; bit < 3; ++bit)
        if (ZeroOrOne(p[4 + bit], n, QStringLiteral("An owner flag"))) {
            clearFlags |= 1 << bit;
            setFlags |= n << bit;
        }
    if (clearFlags != 0)
        out.Add(QStringLiteral("FLAGS = BIN_OR(BIN_AND(COALESCE(FLAGS, 0), CAST(? AS INTEGER)), CAST(? AS INTEGER))"),
                {~clearFlags, setFlags});
    if (p[7].Set())
        out.Add(QStringLiteral("SOURCE = ?"), {TextValue(p[7], 255, QStringLiteral("The source"))});
    if (p[8].Set())
        out.Add(QStringLiteral("NOTES = ?"), {TextValue(p[8], 1000, QStringLiteral("The notes"))});
    // A cleared box (null) takes the non-payer type away; 0 (nothing chosen) leaves it.
    if (p[9].Flag && IsNullArg(p[9].Value)) {
        out.Add(QStringLiteral("UNPAY_TYPE_ID = ?"), {NullOf(QMetaType::LongLong)});
    } else if (p[9].Flag) {
        if (!WholeNumber(p[9].Value, number))
            BadArgument(QStringLiteral("A non-payer type must be a number"));
        if (number > 0) {
            QSqlQuery t =
                Exec(db, QStringLiteral("SELECT 1 FROM UNPAY_TYPES WHERE UNPAY_TYPE_ID = ? AND DELETED = 0"), {number});
            if (!t.next())
                BadArgument(QStringLiteral("The non-payer type %1 does not exist").arg(number));
            out.Add(QStringLiteral("UNPAY_TYPE_ID = ?"), {number});
        }
    }
    return out;
}

// One account type row of the owners' account set, checked.
struct TAccountChange
{
    qint64 Type = 0;
    bool Add = false;
    int AccountClass = 0;
    qint64 FirstLevel = 0;
    bool Lock = false, Unlock = false;
    QVariant Reason;     // with Lock: null leaves the stored reason
    int AutoLevels = -1; // -1 leaves it
};

QList<TAccountChange> AccountChanges(QSqlDatabase db, const QVariant &set)
{
    QList<TAccountChange> out;
    if (IsNullArg(set))
        return out;
    if (set.typeId() != QMetaType::QVariantList)
        BadArgument(QStringLiteral("The account parameters must be an array"));
    QSet<qint64> types;
    for (const QVariant &element : set.toList()) {
        const QList<TFlagged> p = FlaggedPairs(element, 8, QStringLiteral("An account parameter set"));
        qint64 type = 0;
        if (!p[0].Set())
            continue; // not included
        if (!WholeNumber(p[0].Value, type))
            BadArgument(QStringLiteral("An account type must be a number"));
        if (type == 0)
            continue; // a row whose type was reset
        TAccountChange c;
        c.Type = std::abs(type);
        c.Add = type > 0;
        if (types.contains(c.Type))
            BadArgument(QStringLiteral("The account type %1 is listed twice").arg(c.Type));
        types.insert(c.Type);
        QSqlQuery t = Exec(
            db, QStringLiteral("SELECT ACCOUNT_CLASS, DELETED FROM ACCOUNT_TYPES WHERE ACCOUNT_TYPE_ID = ?"), {c.Type});
        if (!t.next() || (c.Add && t.value(1).toInt() != 0))
            BadArgument(QStringLiteral("The account type %1 does not exist").arg(c.Type));
        c.AccountClass = t.value(0).toInt();
        if (c.Add) {
            QSqlQuery l =
                Exec(db,
                     QStringLiteral("SELECT FIRST 1 ACCOUNT_LEVEL_ID FROM ACCOUNT_LEVELS"
                                    " WHERE ACCOUNT_TYPE_ID = ? AND DELETED = 0 ORDER BY LEVEL_NO, ACCOUNT_LEVEL_ID"),
                     {c.Type});
            c.FirstLevel = l.next() ? l.value(0).toLongLong() : 0; // types without levels get 0
        }
        int blocked = 0;
        if (ZeroOrOne(p[2], blocked, QStringLiteral("The lock state of an account"))) {
            c.Lock = blocked == 1;
            c.Unlock = blocked == 0;
        }
        if (c.Lock && p[3].Set())
            c.Reason = TextValue(p[3], 500, QStringLiteral("The lock reason of an account"));
        int autoLevels = 0;
        if (ZeroOrOne(p[7], autoLevels, QStringLiteral("The automatic level transfer of an account")))
            c.AutoLevels = autoLevels;
        // As the profile keeps it: only bonus and discount accounts move between levels by themselves.
        if (c.AutoLevels == 1 && c.AccountClass != 1 && c.AccountClass != 2)
            c.AutoLevels = 0;
        out << c;
    }
    return out;
}

void WriteAccountChange(QSqlDatabase db, const TAccountChange &c, qint64 prefix, const QDateTime &now,
                        const QVariantList &owners, const QString &marks)
{
    // Owners without an account of the type (a deleted one counts) get one, as the profile adds it.
    if (c.Add)
        Exec(db,
             QStringLiteral(
                 "INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, ACCOUNT_LEVEL_ID,"
                 " CREATE_DATE, AUTO_CHANGE_LEVELS, BALANCE, CREDIT_DEPTH, BLOCKED, DELETED, UPDATE_DATE)"
                 " SELECT CAST(? AS BIGINT) + GEN_ID(GEN_OBJ_%1, 1), P.PEOPLE_ID, CAST(? AS BIGINT),"
                 " CAST(? AS BIGINT), CAST(? AS TIMESTAMP),"
                 " IIF(BIN_AND(COALESCE(P.FLAGS, 0), 1) = 1 AND CAST(? AS INTEGER) = 1, 1, 0), 0, 0, 0, 0,"
                 " CAST(? AS TIMESTAMP) FROM PEOPLE P WHERE P.PEOPLE_ID IN (%2) AND NOT EXISTS"
                 " (SELECT 1 FROM PEOPLE_ACCOUNTS A WHERE A.PEOPLE_ID = P.PEOPLE_ID"
                 " AND A.ACCOUNT_TYPE_ID = CAST(? AS BIGINT))")
                 .arg(otPeopleAccount)
                 .arg(marks),
             QVariantList{prefix, c.Type, c.FirstLevel, now, c.AccountClass == 1 || c.AccountClass == 2 ? 1 : 0, now} +
                 owners + QVariantList{c.Type});
    QStringList sets;
    QVariantList values;
    if (c.Lock)
        sets << QStringLiteral("BLOCKED = 1");
    if (c.Lock && !c.Reason.isNull()) {
        sets << QStringLiteral("BLOCK_REASON = ?");
        values << c.Reason;
    }
    if (c.Unlock)
        sets << QStringLiteral("BLOCKED = 0") << QStringLiteral("BLOCK_REASON = NULL");
    if (c.AutoLevels >= 0) {
        sets << QStringLiteral("AUTO_CHANGE_LEVELS = ?");
        values << c.AutoLevels;
    }
    if (sets.isEmpty())
        return;
    Exec(db,
         QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET %1, UPDATE_DATE = ? WHERE ACCOUNT_TYPE_ID = ? AND DELETED = 0"
                        " AND PEOPLE_ID IN (%2)")
             .arg(sets.join(QLatin1String(", ")), marks),
         values + QVariantList{now, c.Type} + owners);
}

// Write mode: every value checked before anything is written, then the
// flagged positions for every owner in one transaction.
void WriteOwnerParams(QSqlDatabase db, const QList<qint64> &owners, const QVariant &params, const QVariant &accounts)
{
    const TOwnerSets sets = OwnerChanges(db, params);
    const QList<TAccountChange> changes = AccountChanges(db, accounts);
    InOneTransaction(db, [&] {
        OwnersOfDivision(db, owners, QStringLiteral("1"));
        const QDateTime now = QDateTime::currentDateTime();
        const qint64 prefix = changes.isEmpty() ? 0 : KeyPrefixFactor(db);
        ForKeySlices(owners, [&](const QVariantList &values, const QString &marks) {
            if (!sets.Sets.isEmpty())
                Exec(db,
                     QStringLiteral("UPDATE PEOPLE SET %1, UPDATE_DATE = ? WHERE PEOPLE_ID IN (%2)")
                         .arg(sets.Sets.join(QLatin1String(", ")), marks),
                     sets.Values + QVariantList{now} + values);
            for (const TAccountChange &c : changes)
                WriteAccountChange(db, c, prefix, now, values, marks);
        });
    });
}

} // namespace

void TAppServerModule::RegisterGroupChangeMethods()
{
    // (card number or array of card numbers, status, issue date, expiry date,
    // group, lock reason). An array is applied whole or not at all; a card it
    // refuses comes back in argument 1 as [position from 0, card, text] with
    // the result false. A single card refused is an error.
    m_registry.RegisterMethod(
        QStringLiteral("CS_Change_Card_Params"),
        {ArgInOut(TArgKind::Variant), ArgIn(TArgKind::Int), ArgIn(TArgKind::Date, true), ArgIn(TArgKind::Date, true),
         ArgIn(TArgKind::Int), ArgIn(TArgKind::String, true)},
        [this](TSession &s, QVariantList &a) {
            const QSet<QString> rights = SessionRights(s);
            if (!rights.contains(kRightCardParams))
                Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(kRightCardParams));
            if (rights.contains(kRightViewOnly))
                Denied(QStringLiteral("Access is denied: the user may only view data"));
            const bool many = a[0].typeId() == QMetaType::QVariantList;
            const QVariantList given = many ? a[0].toList() : QVariantList{a[0]};
            const QList<qint64> cards = KeyList(given, kMaxCardsPerCall, "cards");
            TCardChangeArgs change;
            change.Status = a[1].toInt();
            if (change.Status != -1 && (change.Status < 1 || change.Status > 4))
                BadArgument(QStringLiteral("Unknown card status %1").arg(change.Status));
            change.Issued = IsNullArg(a[2]) ? QDate() : a[2].toDate();
            change.Expires = IsNullArg(a[3]) ? QDate() : a[3].toDate();
            change.Group = a[4].toInt();
            change.Reason = IsNullArg(a[5]) ? QString() : a[5].toString();
            change.UserId = s.UserId().value_or(0);
            if (change.Reason.size() > 255)
                BadArgument(QStringLiteral("A lock reason may hold at most 255 characters (%1 given)")
                                .arg(change.Reason.size()));
            if (cards.isEmpty())
                return QVariant(true);
            QSqlDatabase db = Connection(s);
            if (change.Group > 0)
                CheckGroup(db, change.Group, 1);
            int refusedAt = -1;
            QString refusal;
            try {
                InOneTransaction(db, [&] {
                    refusedAt = ChangeCards(db, cards, change, refusal);
                    if (refusedAt >= 0)
                        throw TRefused(); // nothing of the call is kept
                });
            } catch (const TRefused &) {
            }
            if (refusedAt < 0)
                return QVariant(true);
            if (!many)
                throw ERemoteError(reServer, refusal);
            a[0] = QVariantList{refusedAt, cards[refusedAt], refusal};
            return QVariant(false);
        });

    // (read mode, owner keys, owner parameter set, account parameter set).
    m_registry.RegisterMethod(
        QStringLiteral("CS_Change_People_Params"),
        {ArgIn(TArgKind::Bool), ArgIn(TArgKind::Array), ArgInOut(TArgKind::Variant), ArgInOut(TArgKind::Variant)},
        [this](TSession &s, QVariantList &a) {
            const QSet<QString> rights = SessionRights(s);
            if (!rights.contains(kRightOwnerParams))
                Denied(QStringLiteral("Access is denied: the right %1 is missing").arg(kRightOwnerParams));
            const bool read = a[0].toBool();
            if (!read && rights.contains(kRightViewOnly))
                Denied(QStringLiteral("Access is denied: the user may only view data"));
            const QList<qint64> owners = KeyList(a[1].toList(), kMaxOwnersPerCall, "owners");
            if (read)
                ReadOwnerParams(Connection(s), owners, a[2], a[3]);
            else
                WriteOwnerParams(Connection(s), owners, a[2], a[3]);
            return QVariant(true);
        });
}
