// The ledger: account information, manual postings and level transfers.
// Amounts are exact decimals in the database; a double from the wire is
// rounded once to cents on arrival. A posting writes its operation row and the
// account's new balance in one transaction, and a repeated request key gives
// the first result instead of a second posting.

#include "AppServerModule.h"
#include "CardRules.h"
#include "ObjectTypes.h"
#include "ServerUtils.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QThread>

#include <cmath>

namespace {

// OPERATION_TYPE of money operations (7 to 10 are card status changes).
constexpr int kOpManual = 1;
// OPERATION_TYPE written by a level transfer's write-off posting.
constexpr int kOpLevelWriteOff = 2;
// Object type passed to NextObjectKey to draw the key of each new TRANSACTIONS row.
constexpr int kTransactionObjectType = 19;
// Largest amount of one posting and largest balance, in cents: far inside
// NUMERIC(18,2) and exact in a double.
constexpr qint64 kMaxPostingCents = 100'000'000'000'00LL;  // 100 billion
// Post refuses a result above this or below its negative, whatever the credit depth allows.
constexpr qint64 kMaxBalanceCents = 1'000'000'000'000'00LL; // 1 trillion
// Largest attached source line, in bytes (64 KiB), checked against the byte array's size before it
// is stored.
constexpr int kMaxSourceLine = 64 * 1024;
// Longest request key in characters, counted after trimming.
constexpr int kMaxRequestKey = 64;

// The right for a manual posting by account class and sign; empty for a class without one.
QString ManualRight(int accountClass, bool charging)
{
    // The pair holds the right code for charging first and for charging off second; a code of 0
    // means the class has no such right.
    const QPair<int, int> rights = ManualOperationRights(accountClass);
    const int code = charging ? rights.first : rights.second;
    // A code is zero-padded to four digits, so 28 becomes "CARD_SYSTEM_0028"; the empty string
    // makes the caller deny the posting.
    return code ? QStringLiteral("CARD_SYSTEM_%1").arg(code, 4, 10, QLatin1Char('0')) : QString();
}

// Cents to exact decimal text for CAST(? AS NUMERIC(18,2)), so no double reaches the database:
// -1205 gives a = 1205, 1205 / 100 = 12 and 1205 % 100 = 5 padded to "05", hence "-12.05".
QString Cents(qint64 cents)
{
    const qint64 a = cents < 0 ? -cents : cents;
    return QStringLiteral("%1%2.%3").arg(cents < 0 ? QStringLiteral("-") : QString()).arg(a / 100).arg(a % 100, 2, 10, QLatin1Char('0'));
}

// NUMERIC(18,2) as the driver gives it (double or text) to cents.
qint64 ToCents(const QVariant &v)
{
    // Rounding, not truncation, undoes the binary error of the double: 0.29 may arrive as
    // 0.28999…, times 100 is 28.999…, and llround gives 29 where a cast would give 28. NULL counts
    // as 0.
    return v.isNull() ? 0 : qint64(std::llround(v.toDouble() * 100.0));
}

// A refusal the caller shows; nothing was changed.
struct ERefused
{
    // Message shown to the caller; handlers catch it and return it in their out string.
    QString Text;
};

// A lock or update conflict with a concurrent posting: the whole posting is tried again.
bool IsConflict(const ERemoteError &e)
{
    // Matched on lowercased substrings of the driver's message, since the error carries no code
    // that is tested here.
    const QString t = e.Message().toLower();
    return t.contains(QLatin1String("deadlock")) || t.contains(QLatin1String("update conflicts")) ||
           t.contains(QLatin1String("lock conflict")) || t.contains(QLatin1String("concurrent"));
}

// One PEOPLE_ACCOUNTS row with its type and owner; money fields are held in cents.
struct TAccountRow
{
    qint64 Id = 0;
    qint64 PeopleId = 0;
    qint64 TypeId = 0;
    qint64 LevelId = 0;
    int Class = 0;
    QString TypeName;
    QString Code;
    qint64 BalanceCents = 0;
    qint64 CreditDepthCents = 0;
    bool Blocked = false;
    bool Deleted = false;
    QVariant OwnerDivision;
};

// The column order must match the indexes read by ReadAccount, and the trailing space lets a WHERE
// clause be appended directly.
const char *const kAccountSelect =
    "SELECT A.PEOPLE_ACCOUNT_ID, A.PEOPLE_ID, A.ACCOUNT_TYPE_ID, COALESCE(A.ACCOUNT_LEVEL_ID, 0), T.ACCOUNT_CLASS, T.NAME,"
    " FN_ACCOUNT_CODE(A.ACCOUNT_TYPE_ID, A.PEOPLE_ACCOUNT_ID, 10000000000000), A.BALANCE, COALESCE(A.CREDIT_DEPTH, 0),"
    " A.BLOCKED, A.DELETED, P.DIVISION_ID"
    " FROM PEOPLE_ACCOUNTS A JOIN ACCOUNT_TYPES T ON T.ACCOUNT_TYPE_ID = A.ACCOUNT_TYPE_ID"
    " JOIN PEOPLE P ON P.PEOPLE_ID = A.PEOPLE_ID ";

// Reads the current row of a query built on kAccountSelect; the caller must already have moved
// onto a row with next().
TAccountRow ReadAccount(QSqlQuery &q)
{
    TAccountRow a;
    a.Id = q.value(0).toLongLong();
    a.PeopleId = q.value(1).toLongLong();
    a.TypeId = q.value(2).toLongLong();
    a.LevelId = q.value(3).toLongLong();
    a.Class = q.value(4).toInt();
    a.TypeName = q.value(5).toString();
    a.Code = q.value(6).toString();
    a.BalanceCents = ToCents(q.value(7));
    a.CreditDepthCents = ToCents(q.value(8));
    a.Blocked = q.value(9).toInt() != 0;
    a.Deleted = q.value(10).toInt() != 0;
    a.OwnerDivision = q.value(11);
    return a;
}

// The account by its key; lock: the row is locked for this transaction.
std::optional<TAccountRow> Account(QSqlDatabase db, qint64 id, bool lock = false)
{
    // Reads first and then locks, so the values returned are the ones read before the lock. A
    // concurrent change to the row shows up as a lock or update conflict on the no-op update, and
    // InTransaction then restarts the posting.
    QSqlQuery q = Exec(db, QString::fromLatin1(kAccountSelect) + QStringLiteral("WHERE A.PEOPLE_ACCOUNT_ID = ?"), {id});
    if (!q.next())
        return std::nullopt;
    TAccountRow a = ReadAccount(q);
    if (lock) // a no-op update: concurrent postings to the account queue behind this one
        Exec(db, QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET BALANCE = BALANCE WHERE PEOPLE_ACCOUNT_ID = ?"), {id});
    return a;
}

// The owner's account of an account type (live or not); nullopt when he has none.
std::optional<TAccountRow> AccountOfType(QSqlDatabase db, qint64 peopleId, qint64 typeId)
{
    // Takes only the first matching row; a deleted account is returned too, so callers test
    // Deleted themselves.
    QSqlQuery q = Exec(db, QString::fromLatin1(kAccountSelect) + QStringLiteral("WHERE A.PEOPLE_ID = ? AND A.ACCOUNT_TYPE_ID = ?"),
                       {peopleId, typeId});
    if (!q.next())
        return std::nullopt;
    return ReadAccount(q);
}

// Refusals of an account that takes no operation from this installation.
void CheckAccountUsable(QSqlDatabase db, const TAccountRow &a)
{
    // Checked in this order, so a deleted account that is also locked is reported as deleted.
    if (a.Deleted)
        throw ERefused{QStringLiteral("The account %1 is deleted").arg(a.Code)};
    if (a.Blocked)
        throw ERefused{QStringLiteral("The account %1 is locked").arg(a.Code)};
    // The department test is skipped when the installation has no department (0 or less) or the
    // owner has none.
    const qint64 division = InstallationDivision(db);
    if (division > 0 && !a.OwnerDivision.isNull() && a.OwnerDivision.toLongLong() != division)
        throw ERefused{QStringLiteral("The account %1 belongs to an owner of another department").arg(a.Code)};
}

// Manual reasons always; an automated reason only for a posting that carries
// the source line it was imported from.
void CheckReason(QSqlDatabase db, qint64 reasonId, bool imported = false)
{
    // The second parameter turns REASON_TYPE 2 on or off: it is 1 only for an imported posting, so
    // non-imported postings accept type 1 alone.
    QSqlQuery q = Exec(db, QStringLiteral("SELECT 1 FROM TRANSFER_REASONS WHERE TRANSFER_REASON_ID = ? AND DELETED = 0"
                                          " AND (REASON_TYPE = 1 OR (REASON_TYPE = 2 AND ? = 1))"),
                       {reasonId, imported ? 1 : 0});
    if (!q.next())
        throw ERefused{QStringLiteral("The operation reason %1 is not a reason of manual operations").arg(reasonId)};
}

// Writes an operation row and moves the balance; the row's key.
qint64 Post(QSqlDatabase db, const TAccountRow &a, qint64 cents, int operationType, qint64 reasonId, qint64 userId,
            const QString &notes, const QVariant &sourceLine)
{
    // Uses the balance in a, so the caller must have read it under the row lock. A credit depth
    // lets the balance fall to its negative: with a balance of 1000 cents and a depth of 500, a
    // posting of -1600 gives -600 < -500 and is refused, while -1500 is allowed.
    const qint64 balance = a.BalanceCents + cents;
    if (balance < -a.CreditDepthCents)
        throw ERefused{QStringLiteral("There are not enough funds in the account %1: the balance is %2, the credit depth %3")
                           .arg(a.Code, Cents(a.BalanceCents), Cents(a.CreditDepthCents))};
    if (balance > kMaxBalanceCents || balance < -kMaxBalanceCents)
        throw ERefused{QStringLiteral("The balance of the account %1 would leave its limits").arg(a.Code)};
    // The key is drawn before the insert so the same id can be returned and stored in
    // POSTING_REQUESTS.
    const qint64 id = TAppServerModule::NextObjectKey(db, kTransactionObjectType);
    const qint64 division = InstallationDivision(db);
    // NULL is written for a missing department, an unknown user (id 0 or less) and an empty note
    // instead of 0 or "".
    Exec(db,
         QStringLiteral("INSERT INTO TRANSACTIONS (TRANSACTION_ID, TRANSACTION_TIME, OPERATION_TYPE, ACCOUNT_ID, SUMM,"
                        " TRANSFER_REASON_ID, DIVISION_ID, USER_ID, NOTES, SOURCE_LINE, UPDATE_DATE)"
                        " VALUES (?, CURRENT_TIMESTAMP, ?, ?, CAST(? AS NUMERIC(18,2)), ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"),
         {id, operationType, a.Id, Cents(cents), reasonId, division > 0 ? QVariant(division) : QVariant(),
          userId > 0 ? QVariant(userId) : QVariant(), notes.isEmpty() ? QVariant() : QVariant(notes), sourceLine});
    // Adds the amount in SQL rather than writing the computed balance, so the stored value stays
    // an exact decimal sum.
    Exec(db,
         QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET BALANCE = BALANCE + CAST(? AS NUMERIC(18,2)), UPDATE_DATE = CURRENT_TIMESTAMP"
                        " WHERE PEOPLE_ACCOUNT_ID = ?"),
         {Cents(cents), a.Id});
    return id;
}

// Runs work in its own transaction, again on a conflict with a concurrent
// posting (the snapshot it read is then stale); every try starts afresh.
template <class F> auto InTransaction(QSqlDatabase db, F work)
{
    // Attempts run from 0 to 50, so at most 51 tries are made before the conflict is thrown on to
    // the caller. The return type is whatever work returns.
    for (int attempt = 0;; ++attempt) {
        if (!db.transaction())
            throw ERemoteError(reServer, db.lastError().text());
        try {
            auto result = work();
            // A failed commit is thrown as an ERemoteError inside the try, so it is rolled back
            // and retried like any other conflict.
            if (!db.commit())
                throw ERemoteError(reServer, db.lastError().text());
            return result;
        } catch (const ERemoteError &e) {
            db.rollback();
            if (!IsConflict(e) || attempt >= 50)
                throw;
            // Random backoff of 1 to 4 + 2·attempt ms, because bounded(n) is below n: 1–5 ms after
            // the first try and 1–25 ms after the eleventh, which spreads out colliding retries.
            QThread::msleep(1 + QRandomGenerator::global()->bounded(5 + attempt * 2));
        } catch (...) {
            // ERefused and every other non-remote error roll back and are rethrown without a
            // retry.
            db.rollback();
            throw;
        }
    }
}

// A row of ACCOUNT_LEVELS. ThresholdType and AmountType are account type ids of the owner's other
// accounts, and 0 means none.
struct TLevel
{
    qint64 Id = 0;
    int No = 0;
    QString Name;
    qint64 ThresholdCents = 0;
    qint64 ThresholdType = 0;
    qint64 AmountCents = 0;
    qint64 AmountType = 0;
};

// Advances the query itself; nullopt when it has no row.
std::optional<TLevel> ReadLevel(QSqlQuery &q)
{
    if (!q.next())
        return std::nullopt;
    TLevel l;
    l.Id = q.value(0).toLongLong();
    l.No = q.value(1).toInt();
    l.Name = q.value(2).toString();
    l.ThresholdCents = ToCents(q.value(3));
    l.ThresholdType = q.value(4).toLongLong();
    l.AmountCents = ToCents(q.value(5));
    l.AmountType = q.value(6).toLongLong();
    return l;
}

// Column order must match the indexes in ReadLevel; the COALESCE makes a missing account type read
// as 0.
const char *const kLevelColumns = "SELECT ACCOUNT_LEVEL_ID, LEVEL_NO, NAME, THRESHOLD, COALESCE(THRESHOLD_ACCOUNT_TYPE_ID, 0),"
                                  " AMOUNT, COALESCE(AMOUNT_ACCOUNT_TYPE_ID, 0) FROM ACCOUNT_LEVELS ";

// The account's level and the next one up (the live, unlocked level of the
// type with the next higher number); the next level carries the conditions.
std::pair<std::optional<TLevel>, std::optional<TLevel>> Levels(QSqlDatabase db, const TAccountRow &a)
{
    // An account without a level has LevelId 0, which is expected to match no row, so current is
    // nullopt and the search below starts above level number 0.
    QSqlQuery cur = Exec(db, QString::fromLatin1(kLevelColumns) + QStringLiteral("WHERE ACCOUNT_LEVEL_ID = ?"), {a.LevelId});
    const std::optional<TLevel> current = ReadLevel(cur);
    // ORDER BY LEVEL_NO with ROWS 1 picks the lowest live, unblocked number above the current one,
    // so gaps in the numbering are skipped.
    QSqlQuery next = Exec(db,
                          QString::fromLatin1(kLevelColumns) +
                              QStringLiteral("WHERE ACCOUNT_TYPE_ID = ? AND DELETED = 0 AND COALESCE(BLOCKED, 0) = 0"
                                             " AND LEVEL_NO > ? ORDER BY LEVEL_NO ROWS 1"),
                          {a.TypeId, current ? current->No : 0});
    return {current, ReadLevel(next)};
}

} // namespace

void TAppServerModule::RegisterLedgerMethods()
{
    // Alternatives separated by "|"; HoldsAny accepts a session that holds any one of them.
    const QString readOwners = QStringLiteral("CARD_SYSTEM_0028|CARD_SYSTEM_0029");
    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_People_Account_Info"),
        {ArgIn(TArgKind::Int64), ArgInOut(TArgKind::String), ArgInOut(TArgKind::Int), ArgInOut(TArgKind::String),
         ArgInOut(TArgKind::Double), ArgInOut(TArgKind::Int)},
        [this, readOwners](TSession &s, QVariantList &a) {
            // Out values are cleared first, so a denial or an unknown account leaves none of them
            // filled.
            for (int i = 1; i < 6; ++i)
                a[i] = QVariant();
            if (!HoldsAny(SessionRights(s), readOwners))
                Denied(QStringLiteral("Access is denied: the user may not view owners"));
            // An unknown account is not an error: the method returns false with empty outputs.
            const std::optional<TAccountRow> acc = Account(Connection(s), a[0].toLongLong());
            if (!acc)
                return QVariant(false);
            a[1] = acc->Code;
            a[2] = int(acc->TypeId);
            a[3] = acc->TypeName;
            // Cents are turned back into a double only for the wire; 123456 cents becomes 1234.56.
            a[4] = double(acc->BalanceCents) / 100.0;
            a[5] = acc->Class;
            return QVariant(true);
        });

    m_registry.RegisterMethod(
        QStringLiteral("CS_Add_Manual_Transaction"),
        {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Int), ArgIn(TArgKind::Int), ArgIn(TArgKind::String, true),
         ArgIn(TArgKind::Variant), ArgIn(TArgKind::Double), ArgInOut(TArgKind::String)},
        [this](TSession &s, QVariantList &a) {
            a[6] = QString();
            // The session's user posts, whatever id the client names.
            const qint64 userId = s.UserId().value_or(0);
            const QSet<QString> rights = SessionRights(s);
            if (rights.contains(kRightViewOnly))
                Denied(QStringLiteral("Access is denied: the user may only view"));
            const double amount = a[5].toDouble();
            const QString comment = a[3].toString().trimmed();
            try {
                // Checked before llround, which would overflow on huge values or infinity and is
                // undefined for NaN.
                if (!std::isfinite(amount) || std::fabs(amount) * 100.0 > double(kMaxPostingCents))
                    throw ERefused{QStringLiteral("The operation sum is not a valid amount")};
                // The sign of the rounded sum chooses between charging and charging off later;
                // 0.004 rounds to 0 cents and is refused below.
                const qint64 cents = std::llround(amount * 100.0);
                if (cents == 0)
                    throw ERefused{QStringLiteral("The operation sum must be at least 0.01")};
                if (comment.size() > 500)
                    throw ERefused{QStringLiteral("The comment is longer than 500 characters")};
                // details: [0] a source line is attached, [1] its length, [2] its bytes, [3] the request key.
                const QVariantList details = a[4].toList();
                QVariant sourceLine;
                if (!details.isEmpty() && details.value(0).toBool()) {
                    const QByteArray bytes = details.value(2).toByteArray();
                    // The stated length must equal the byte count received, which catches a
                    // truncated or mismatched line.
                    if (bytes.size() > kMaxSourceLine || details.value(1).toLongLong() != bytes.size())
                        throw ERefused{QStringLiteral("The source line of the operation is damaged or too long")};
                    sourceLine = bytes;
                }
                // An empty key turns off the repeat check, so each such call posts again.
                const QString requestKey = details.value(3).toString().trimmed();
                if (requestKey.size() > kMaxRequestKey)
                    throw ERefused{QStringLiteral("The request key is too long")};
                QSqlDatabase db = Connection(s);
                InTransaction(db, [&] {
                    if (!requestKey.isEmpty()) {
                        // The lookup runs inside the transaction, so a repeat arriving after the
                        // first posting committed returns that posting's key, and the handler
                        // reports success without posting twice.
                        QSqlQuery done = Exec(db, QStringLiteral("SELECT TRANSACTION_ID FROM POSTING_REQUESTS"
                                                                 " WHERE USER_ID = ? AND REQUEST_KEY = ?"),
                                              {userId, requestKey});
                        if (done.next())
                            return done.value(0).toLongLong(); // posted by the first try
                    }
                    // Locked before the rights and balance checks, so the balance Post tests
                    // cannot change before this transaction ends.
                    const std::optional<TAccountRow> acc = Account(db, a[0].toLongLong(), true);
                    if (!acc)
                        throw ERefused{QStringLiteral("The account %1 does not exist").arg(a[0].toLongLong())};
                    const QString right = ManualRight(acc->Class, cents > 0);
                    if (right.isEmpty() || !rights.contains(right))
                        Denied(cents > 0 ? QStringLiteral("There are no rights on charging for the account %1").arg(acc->Code)
                                         : QStringLiteral("There are no charge-off rights for the account %1").arg(acc->Code));
                    CheckAccountUsable(db, *acc);
                    // Attaching a source line is what allows an automated reason.
                    CheckReason(db, a[2].toLongLong(), !sourceLine.isNull());
                    const qint64 id = Post(db, *acc, cents, kOpManual, a[2].toLongLong(), userId, comment, sourceLine);
                    // Written in the same transaction as the posting, so either both the key and
                    // the operation persist or neither does.
                    if (!requestKey.isEmpty())
                        Exec(db, QStringLiteral("INSERT INTO POSTING_REQUESTS (USER_ID, REQUEST_KEY, TRANSACTION_ID) VALUES (?, ?, ?)"),
                             {userId, requestKey, id});
                    return id;
                });
            } catch (const ERefused &r) {
                a[6] = r.Text;
                return QVariant(false);
            }
            return QVariant(true);
        });

    // 23 out values: see the level-up dialog of the owner profile.
    QList<TArgDecl> levelInfo{ArgIn(TArgKind::Int64)};
    // Positions 1 to 23 follow the account id at 0, which is why index 23 is valid below.
    for (int i = 0; i < 23; ++i)
        levelInfo << ArgInOut(TArgKind::Variant);
    m_registry.RegisterMethod(QStringLiteral("CS_Get_Account_Level_Up_Info"), levelInfo, [this, readOwners](TSession &s, QVariantList &a) {
        // All outputs are cleared first, so a missing account or a missing next level leaves the
        // unused positions null.
        for (int i = 1; i < a.size(); ++i)
            a[i] = QVariant();
        if (!HoldsAny(SessionRights(s), readOwners))
            Denied(QStringLiteral("Access is denied: the user may not view owners"));
        QSqlDatabase db = Connection(s);
        const std::optional<TAccountRow> acc = Account(db, a[0].toLongLong());
        if (!acc)
            return QVariant(false);
        const auto [current, next] = Levels(db, *acc);
        a[1] = acc->Blocked;
        a[2] = double(acc->BalanceCents) / 100.0;
        a[3] = acc->TypeName;
        // Positions 20–23 hold the current level's number and name and the next level's id and
        // name, with 0 or empty when absent.
        a[20] = current ? current->No : 0;
        a[21] = current ? current->Name : QString();
        a[22] = next ? next->Id : qint64(0);
        a[23] = next ? next->Name : QString();
        if (!next)
            return QVariant(true);
        // Threshold block (positions 4..11) and write-off block (12..19) of the next level.
        auto fill = [&](int at, qint64 typeId, qint64 cents) {
            a[at] = double(cents) / 100.0;
            const std::optional<TAccountRow> other = typeId > 0 ? AccountOfType(db, acc->PeopleId, typeId) : std::nullopt;
            const bool missing = !other || other->Deleted;
            a[at + 1] = missing;
            a[at + 2] = missing ? QStringLiteral("0") : QString::number(other->Id);
            a[at + 3] = missing ? QString() : other->TypeName;
            a[at + 4] = int(missing ? 0 : other->TypeId);
            a[at + 5] = !missing && other->Blocked;
            a[at + 6] = missing ? 0.0 : double(other->BalanceCents) / 100.0;
            a[at + 7] = missing ? 0 : other->Class;
        };
        fill(4, next->ThresholdType, next->ThresholdCents);
        fill(12, next->AmountType, next->AmountCents);
        return QVariant(true);
    });

    m_registry.RegisterMethod(
        QStringLiteral("CS_Account_Level_Up"),
        {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Int), ArgIn(TArgKind::Int), ArgIn(TArgKind::String, true),
         ArgInOut(TArgKind::String)},
        [this](TSession &s, QVariantList &a) {
            // The out text is cleared so that only a refusal fills it.
            a[4] = QString();
            const qint64 userId = s.UserId().value_or(0);
            const QSet<QString> rights = SessionRights(s);
            if (rights.contains(kRightViewOnly) || !rights.contains(QStringLiteral("CARD_SYSTEM_0033")))
                Denied(QStringLiteral("Access is denied: the user may not change accounts"));
            const QString comment = a[3].toString().trimmed();
            // Codes: 1 no account, 2 no next level, 3 account locked or deleted, 4 threshold account,
            // 5 not enough in the threshold account, 6 write-off account, 7 not enough to write off, 8 reason.
            int code = 0;
            try {
                if (comment.size() > 500) {
                    code = 8;
                    throw ERefused{QStringLiteral("The comment is longer than 500 characters")};
                }
                QSqlDatabase db = Connection(s);
                InTransaction(db, [&] {
                    // Reset at the start of each try, since InTransaction may run the lambda again
                    // after a conflict.
                    code = 1;
                    const std::optional<TAccountRow> acc = Account(db, a[0].toLongLong(), true);
                    if (!acc)
                        throw ERefused{QStringLiteral("The account %1 does not exist").arg(a[0].toLongLong())};
                    // Only classes 1, 2 and 6 have levels.
                    if (acc->Class != 1 && acc->Class != 2 && acc->Class != 6)
                        throw ERefused{QStringLiteral("Accounts of this class have no levels")};
                    code = 3;
                    CheckAccountUsable(db, *acc);
                    code = 2;
                    const auto [current, next] = Levels(db, *acc);
                    if (!next)
                        throw ERefused{QStringLiteral("The next level is not defined")};
                    code = 8;
                    CheckReason(db, a[2].toLongLong());
                    code = 4;
                    // A next level without a threshold type gives nullopt and is refused as an
                    // incorrect threshold account.
                    const std::optional<TAccountRow> threshold =
                        next->ThresholdType > 0 ? AccountOfType(db, acc->PeopleId, next->ThresholdType) : std::nullopt;
                    if (!threshold || threshold->Deleted)
                        throw ERefused{QStringLiteral("Information on the threshold account is not correct")};
                    if (threshold->Blocked)
                        throw ERefused{QStringLiteral("Threshhold account is locked")};
                    code = 5;
                    // The threshold account itself may be the one written off: read it under the same lock.
                    const std::optional<TAccountRow> thresholdNow = Account(db, threshold->Id, true);
                    // The threshold is a minimum balance to hold, not a charge: a balance of
                    // exactly the threshold passes, and nothing is taken from this account here.
                    if (thresholdNow->BalanceCents < next->ThresholdCents)
                        throw ERefused{QStringLiteral("There are not enough funds in the threshold account")};
                    // A write-off is made only when the level names both an account type and a
                    // positive amount; otherwise the level changes with no posting.
                    if (next->AmountType > 0 && next->AmountCents > 0) {
                        code = 6;
                        const std::optional<TAccountRow> writeOff = AccountOfType(db, acc->PeopleId, next->AmountType);
                        if (!writeOff || writeOff->Deleted)
                            throw ERefused{QStringLiteral("Information of write-off aacount is not correct")};
                        CheckAccountUsable(db, *writeOff);
                        code = 7;
                        // If this is the threshold account, it is locked a second time, which is a
                        // no-op within the same transaction.
                        const std::optional<TAccountRow> locked = Account(db, writeOff->Id, true);
                        // This requires the full amount in the balance itself, without the credit
                        // depth that Post would otherwise allow.
                        if (locked->BalanceCents < next->AmountCents)
                            throw ERefused{QStringLiteral("There are not enough funds in the write-off account")};
                        // An empty comment is replaced by a note naming the target level.
                        Post(db, *locked, -next->AmountCents, kOpLevelWriteOff, a[2].toLongLong(), userId,
                             comment.isEmpty() ? QStringLiteral("Transfer to the level \"%1\"").arg(next->Name) : comment, QVariant());
                    }
                    code = 0;
                    // The level changes only after the write-off succeeded and in the same
                    // transaction, so a refused or failed posting leaves the level unchanged.
                    Exec(db,
                         QStringLiteral("UPDATE PEOPLE_ACCOUNTS SET ACCOUNT_LEVEL_ID = ?, UPDATE_DATE = CURRENT_TIMESTAMP"
                                        " WHERE PEOPLE_ACCOUNT_ID = ?"),
                         {next->Id, acc->Id});
                    // The lambda's value is not used; success is returned as 0 after the commit.
                    return 0;
                });
            } catch (const ERefused &r) {
                a[4] = r.Text;
                // A level transfer reports by code and not by a bool: 0 means done and any other
                // value is a refusal with its text in a[4].
                return QVariant(code ? code : 9);
            }
            return QVariant(0);
        });
}
