// Card issue on the server: which range a number is in, the next number of
// a range, how many numbers of a series exist, and creating one card (with a
// new owner and his accounts when asked) in one transaction.

#include "AppServerModule.h"
#include "CardRules.h"
#include "ObjectTypes.h"
#include "ServerUtils.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Right codes are matched against the session's set of rights. Creating a card needs this right
// and also the absence of the view-only right.
const QString kRightCreateCards = QStringLiteral("CARD_SYSTEM_0030");
// CS_Create_Card checks this only when mode 2 or 3 comes without an owner key.
const QString kRightAddOwners = QStringLiteral("CARD_SYSTEM_0027");
// CS_Create_Card needs this when mode 1 names an existing owner, and CS_Assign_Card_To_Client
// always needs it.
const QString kRightEditCards = QStringLiteral("CARD_SYSTEM_0034");
// Both listing free cards of a range and binding a free card to an owner need this right.
const QString kRightBindCards = QStringLiteral("CARD_SYSTEM_0031");
// These alternatives, separated by '|', are passed to HoldsAny. The four read methods call Denied
// unless it accepts them.
const QString kReadCards = QStringLiteral("CARD_SYSTEM_0025|CARD_SYSTEM_0026|CARD_SYSTEM_0028|CARD_SYSTEM_0029|CARD_SYSTEM_0030");
// Upper bound on the quantity in CS_Check_Card_Numbers_For_Exists, which limits how wide the
// counted span of numbers can be.
constexpr int kMaxSeries = 1'000'000;

// Result codes of CS_Create_Card.
enum TCreateCode {
    // These values are the result of CS_Create_Card as the caller receives it, so the numbers,
    // including the gap before 13, must stay as they are.
    ccCreated = 0,
    ccExists = 1,
    ccTypeWithoutLevels = 2,
    ccDatabase = 3,
    ccOwnerNotFound = 4,
    ccOwnerError = 5,
    ccError = 6,
    ccAccountError = 7,
    ccCardError = 8,
    ccTypeClass = 9,
    ccOtherDepartment = 13
};

// CS_Create_Card throws this for a refusal that should reach the caller as a result code and text
// rather than as a remote error. Its outer handler copies Text into a[12] and returns Code.
struct ERefusal
{
    // One of the TCreateCode values.
    int Code;
    QString Text;
};

// One CARDS_RANGES row as RangeOf reads it. Current is CURRENT_CODE, or START_CODE when that is
// null. Division is 0 when the range has no department.
struct TRange
{
    qint64 Id = 0, Start = 0, End = 0, Current = 0, Division = 0;
};

// The live range holding the number; one of the department when there is one.
std::optional<TRange> RangeOf(QSqlDatabase db, qint64 number, qint64 division)
{
    // Live ranges may overlap. The ORDER BY puts a range whose DIVISION_ID equals division first,
    // then the lowest key, and ROWS 1 keeps that one. E.g. number 5000 lies in range 3 (no
    // department) and range 7 (department 2): division 2 picks range 7, division 9 picks range 3.
    QSqlQuery q = Exec(db,
                       QStringLiteral("SELECT CARDS_RANGE_ID, START_CODE, END_CODE, COALESCE(CURRENT_CODE, START_CODE),"
                                      " COALESCE(DIVISION_ID, 0) FROM CARDS_RANGES WHERE DELETED = 0 AND ? BETWEEN START_CODE"
                                      " AND END_CODE ORDER BY IIF(DIVISION_ID = ?, 0, 1), CARDS_RANGE_ID ROWS 1"),
                       {number, division});
    // No live range holds the number.
    if (!q.next())
        return std::nullopt;
    return TRange{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toLongLong(),
                  q.value(4).toLongLong()};
}

// Deleted card rows are looked at too, so the number of a deleted card still counts as taken.
bool CardExists(QSqlDatabase db, qint64 number)
{
    return Exec(db, QStringLiteral("SELECT 1 FROM CARDS WHERE CARD_CODE = ?"), {number}).next();
}

// A live group of the type (1 cards, 2 owners).
bool LiveGroup(QSqlDatabase db, qint64 group, int type)
{
    // A key of zero or below is refused without a query.
    return group > 0 &&
           Exec(db, QStringLiteral("SELECT 1 FROM GROUPS WHERE GROUP_ID = ? AND GROUP_TYPE = ? AND DELETED = 0"), {group, type}).next();
}

// A requested account type: its class and the key of its first live level, 0 when it has none.
struct TAccountType
{
    qint64 Id = 0;
    int Class = 0;
    qint64 FirstLevel = 0;
};

// The account types to open, checked before anything is written.
QList<TAccountType> AccountTypes(QSqlDatabase db, const QVariant &arg)
{
    QList<TAccountType> types;
    // A missing or null argument means no accounts are opened.
    if (!arg.isValid() || arg.isNull())
        return types;
    // A value that is not a list is reported as a remote error, not as a result code.
    if (arg.typeId() != QMetaType::QVariantList)
        throw ERemoteError(reBadArguments, QStringLiteral("The account types must be an array"));
    for (const QVariant &v : arg.toList()) {
        bool ok = false;
        const qint64 id = v.toLongLong(&ok);
        // Each element must convert to a positive integer, e.g. "12" passes while "x" or 0 does
        // not.
        if (!ok || id <= 0)
            throw ERemoteError(reBadArguments, QStringLiteral("An account type key is not a number"));
        QSqlQuery t = Exec(db, QStringLiteral("SELECT ACCOUNT_CLASS FROM ACCOUNT_TYPES WHERE ACCOUNT_TYPE_ID = ? AND DELETED = 0"), {id});
        // An unknown or deleted type gives result code ccError.
        if (!t.next())
            throw ERefusal{ccError, QStringLiteral("The account type %1 does not exist").arg(id)};
        TAccountType type{id, t.value(0).toInt(), 0};
        // Only these classes may be opened for a new owner; any other class gives ccTypeClass.
        if (!QList<int>{1, 2, 3, 4, 5, 6, 99}.contains(type.Class))
            throw ERefusal{ccTypeClass, QStringLiteral("The account type %1 has the class %2").arg(id).arg(type.Class)};
        // The type's first live level, by LEVEL_NO and then by key, becomes the new account's
        // level.
        QSqlQuery l = Exec(db, QStringLiteral("SELECT FIRST 1 ACCOUNT_LEVEL_ID FROM ACCOUNT_LEVELS WHERE ACCOUNT_TYPE_ID = ?"
                                              " AND DELETED = 0 ORDER BY LEVEL_NO, ACCOUNT_LEVEL_ID"),
                           {id});
        type.FirstLevel = l.next() ? l.value(0).toLongLong() : 0;
        // Classes 1, 2 and 6 require a level. The other allowed classes are opened with level key
        // 0 when they have none.
        if (type.FirstLevel == 0 && (type.Class == 1 || type.Class == 2 || type.Class == 6))
            throw ERefusal{ccTypeWithoutLevels, QStringLiteral("The account type %1 has no levels").arg(id)};
        // A key given twice is a bad argument, found by a linear scan over the types collected so
        // far.
        for (const TAccountType &known : std::as_const(types))
            if (known.Id == id)
                throw ERemoteError(reBadArguments, QStringLiteral("The account type %1 is given twice").arg(id));
        types << type;
    }
    // Every type is resolved before the owner row or any account is inserted, so a bad type
    // refuses the card before those writes.
    return types;
}

// Runs one statement of a step; its failure is that step's refusal (the caller rolls back).
void Step(QSqlDatabase db, int code, const QString &sql, const QVariantList &values)
{
    try {
        Exec(db, sql, values);
    } catch (const ERemoteError &e) {
        // Whatever code the ERemoteError carries, it is turned into this step's result code.
        // CS_Create_Card's handler for remote errors therefore never sees failures of these
        // statements.
        throw ERefusal{code, e.Message()};
    }
}

} // namespace

// Registers seven remote methods. Each one checks the session's rights before it opens the
// connection, and calls Denied when they are missing.
void TAppServerModule::RegisterCardMethods()
{
    m_registry.RegisterMethod(QStringLiteral("CS_Get_Range_For_Card_Number"), {ArgIn(TArgKind::Int64)},
                              [this](TSession &s, QVariantList &a) {
                                  // Any one of the read rights is enough.
                                  if (!HoldsAny(SessionRights(s), kReadCards))
                                      Denied(QStringLiteral("Access is denied: the user may not read cards"));
                                  QSqlDatabase db = Connection(s);
                                  // Returns the key of the range RangeOf picks, preferring the
                                  // installation's department, or 0 when no live range holds the
                                  // number.
                                  const std::optional<TRange> r = RangeOf(db, a[0].toLongLong(), InstallationDivision(db));
                                  return QVariant(r ? qint64(r->Id) : qint64(0));
                              });

    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_Current_Card_Number_For_Range"), {ArgIn(TArgKind::Int64)}, [this](TSession &s, QVariantList &a) {
            if (!HoldsAny(SessionRights(s), kReadCards))
                Denied(QStringLiteral("Access is denied: the user may not read cards"));
            QSqlDatabase db = Connection(s);
            QSqlQuery q = Exec(db, QStringLiteral("SELECT START_CODE, END_CODE, COALESCE(CURRENT_CODE, START_CODE) FROM CARDS_RANGES"
                                                  " WHERE CARDS_RANGE_ID = ? AND DELETED = 0"),
                               {a[0].toLongLong()});
            // An unknown or deleted range gives 0.
            if (!q.next())
                return QVariant(qint64(0));
            const qint64 start = q.value(0).toLongLong(), end = q.value(1).toLongLong();
            // The first number from the range's current one on that no card has; 0 when the range is full.
            qint64 n = std::max(start, q.value(2).toLongLong());
            // Taken numbers are read in ascending batches of up to 10000, and the first code that
            // differs from n marks a gap. E.g. current 100 with cards 100, 101 and 103: n reaches
            // 102, the third row is 103, so 102 is returned.
            while (n <= end) {
                QSqlQuery taken = Exec(db, QStringLiteral("SELECT FIRST 10000 CARD_CODE FROM CARDS WHERE CARD_CODE BETWEEN ? AND ?"
                                                          " ORDER BY CARD_CODE"),
                                       {n, end});
                bool moved = false;
                while (taken.next()) {
                    if (taken.value(0).toLongLong() != n)
                        return QVariant(n);
                    ++n;
                    moved = true;
                }
                // No card lies between n and the end, so n itself is free.
                if (!moved)
                    return QVariant(n);
            }
            // Every number up to END_CODE is taken.
            return QVariant(qint64(0));
        });

    m_registry.RegisterMethod(QStringLiteral("CS_Check_Card_Numbers_For_Exists"),
                              {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Int), ArgInOut(TArgKind::Int)},
                              [this](TSession &s, QVariantList &a) {
                                  // The out count is reset before any check, so it stays 0 unless
                                  // the count below runs.
                                  a[2] = 0;
                                  if (!HoldsAny(SessionRights(s), kReadCards))
                                      Denied(QStringLiteral("Access is denied: the user may not read cards"));
                                  const qint64 first = a[0].toLongLong();
                                  const int quantity = a[1].toInt();
                                  // The last test keeps first + quantity - 1 within qint64. E.g.
                                  // first 1000 with quantity 50 counts codes 1000 to 1049.
                                  if (first <= 0 || quantity <= 0 || quantity > kMaxSeries ||
                                      first > std::numeric_limits<qint64>::max() - quantity)
                                      throw ERemoteError(reBadArguments, QStringLiteral("The series of card numbers is not valid"));
                                  QSqlQuery q = Exec(Connection(s), QStringLiteral("SELECT COUNT(*) FROM CARDS WHERE CARD_CODE BETWEEN ? AND ?"),
                                                     {first, first + quantity - 1});
                                  // Deleted cards are counted as well, since the query has no
                                  // DELETED filter.
                                  const int existing = q.next() ? q.value(0).toInt() : 0;
                                  a[2] = existing;
                                  return QVariant(existing > 0);
                              });

    m_registry.RegisterMethod(QStringLiteral("CS_IsExists_Card"), {ArgIn(TArgKind::Int64), ArgInOut(TArgKind::Variant)},
                              [this](TSession &s, QVariantList &a) {
                                  if (!HoldsAny(SessionRights(s), kReadCards))
                                      Denied(QStringLiteral("Access is denied: the user may not read cards"));
                                  // Unlike CardExists, a deleted card counts as absent here. A
                                  // card without an owner reports owner 0.
                                  QSqlQuery q = Exec(Connection(s), QStringLiteral("SELECT COALESCE(PEOPLE_ID, 0) FROM CARDS"
                                                                                   " WHERE CARD_CODE = ? AND DELETED = 0"),
                                                     {a[0].toLongLong()});
                                  if (!q.next()) {
                                      a[1] = qint64(0);
                                      return QVariant(false);
                                  }
                                  a[1] = q.value(0).toLongLong();
                                  return QVariant(true);
                              });

    // Arguments by index: 0 card number, 1 status, 2 expiry date, 3 owner mode, 4 department, 5
    // card group, 6 owner key (in and out), 7 to 9 first name, surname and patronymic, 10 owner
    // group, 11 account type keys, 12 error text (out), 13 option bits. The result is a
    // TCreateCode.
    m_registry.RegisterMethod(
        QStringLiteral("CS_Create_Card"),
        {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Int), ArgIn(TArgKind::Date, true), ArgIn(TArgKind::Int), ArgIn(TArgKind::Int),
         ArgIn(TArgKind::Int), ArgInOut(TArgKind::Variant), ArgIn(TArgKind::String, true), ArgIn(TArgKind::String, true),
         ArgIn(TArgKind::String, true), ArgIn(TArgKind::Int), ArgIn(TArgKind::Variant, true), ArgInOut(TArgKind::String),
         ArgIn(TArgKind::Int)},
        [this](TSession &s, QVariantList &a) {
            a[12] = QString();
            const QSet<QString> rights = SessionRights(s);
            const qint64 number = a[0].toLongLong();
            const int status = a[1].toInt(), mode = a[3].toInt(), options = a[13].toInt();
            const QDate expires = a[2].toDate();
            const qint64 department = a[4].toLongLong(), cardGroup = a[5].toLongLong(), ownerGroup = a[10].toLongLong();
            bool keyOk = false;
            // The owner key may arrive as text or as a number. A missing, unparsable or zero key
            // becomes -1, meaning no owner; e.g. " 42 " gives 42 and "" gives -1.
            qint64 owner = a[6].toString().trimmed().toLongLong(&keyOk);
            if (!keyOk)
                owner = a[6].toLongLong(&keyOk);
            if (!keyOk || owner == 0)
                owner = -1;
            const QString first = a[7].toString().trimmed(), surname = a[8].toString().trimmed(),
                          patronymic = a[9].toString().trimmed();
            // Rights are checked before the arguments are validated, and the view-only right
            // refuses even a holder of the create right.
            if (rights.contains(kRightViewOnly) || !rights.contains(kRightCreateCards))
                Denied(QStringLiteral("Access is denied: the user may not create cards"));
            if ((mode == 2 || mode == 3) && owner <= 0 && !rights.contains(kRightAddOwners))
                Denied(QStringLiteral("Access is denied: the user may not add owners"));
            if (mode == 1 && owner > 0 && !rights.contains(kRightEditCards))
                Denied(QStringLiteral("Access is denied: the user may not change an owner's cards"));
            // Statuses 1, 2 and 4 and modes 1 to 3 are accepted. Options may use only the low
            // three bits: bit 0 is read for accounts, and the whole value is stored in
            // PEOPLE.FLAGS.
            if (number <= 0 || (status != 1 && status != 2 && status != 4) || mode < 1 || mode > 3 || (options & ~7))
                throw ERemoteError(reBadArguments, QStringLiteral("The card number, status, owner mode or options are not valid"));
            QSqlDatabase db = Connection(s);
            // Stays ccCreated unless one of the handlers below sets a refusal or error code.
            int code = ccCreated;
            try {
                const qint64 division = InstallationDivision(db);
                // Cards are made only when the installation has a department and the caller names
                // that same department.
                if (division <= 0 || department != division)
                    throw ERefusal{ccOtherDepartment, QStringLiteral("Cards are created for the installation's department only")};
                const std::optional<TRange> range = RangeOf(db, number, division);
                if (!range)
                    throw ERefusal{ccError, QStringLiteral("No card range holds the number %1").arg(number)};
                // RangeOf falls back to a range with no department or with another department when
                // the installation's own has none holding the number; such a range is refused.
                if (range->Division != division)
                    throw ERefusal{ccOtherDepartment, QStringLiteral("The card range of %1 belongs to another department").arg(number)};
                if (!LiveGroup(db, cardGroup, 1))
                    throw ERefusal{ccError, QStringLiteral("The card group %1 does not exist").arg(cardGroup)};
                // The checks above read outside the transaction. From here on, every write is
                // undone together on any failure.
                if (!db.transaction())
                    throw ERefusal{ccDatabase, db.lastError().text()};
                try {
                    // This runs inside the transaction. A concurrent insert of the same number is
                    // still caught through the insert's key error in the ERefusal handler.
                    if (CardExists(db, number))
                        throw ERefusal{ccExists, QStringLiteral("The card %1 already exists").arg(number)};
                    // Mode 3 always makes a new owner, and mode 2 only when no key was given. Mode
                    // 1 binds the given owner, or leaves the card without one when the key is -1.
                    const bool newOwner = (mode == 3) || (mode == 2 && owner <= 0);
                    if (!newOwner && owner > 0) {
                        QSqlQuery o = Exec(db, QStringLiteral("SELECT DIVISION_ID FROM PEOPLE WHERE PEOPLE_ID = ?"), {owner});
                        if (!o.next())
                            throw ERefusal{ccOwnerNotFound, QStringLiteral("The owner %1 does not exist").arg(owner)};
                        // An owner without a department is accepted.
                        if (!o.value(0).isNull() && o.value(0).toLongLong() != division)
                            throw ERefusal{ccOtherDepartment, QStringLiteral("The owner belongs to another department")};
                    }
                    if (newOwner) {
                        const QList<TAccountType> types = AccountTypes(db, a[11]);
                        // Each name part is limited to 100 characters, and the patronymic may be
                        // empty.
                        if (first.isEmpty() || surname.isEmpty() || first.size() > 100 || surname.size() > 100 ||
                            patronymic.size() > 100)
                            throw ERefusal{ccOwnerError, QStringLiteral("The owner's name and surname are required")};
                        if (!LiveGroup(db, ownerGroup, 2))
                            throw ERefusal{ccOwnerError, QStringLiteral("The owner group %1 does not exist").arg(ownerGroup)};
                        // The new key is assigned to owner, so the card inserted below refers to
                        // the new owner.
                        owner = NextObjectKey(db, otPeople);
                        // Surname, first name and patronymic are joined with single spaces and cut
                        // to 300 characters; simplified() drops the trailing space left by an
                        // empty patronymic. M_NAME is then stored as null.
                        const QString full = QStringList{surname, first, patronymic}.join(QLatin1Char(' ')).simplified();
                        Step(db, ccOwnerError,
                             QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, M_NAME,"
                                            " FULL_NAME, SEX, MARRITAL_STATUS, FLAGS, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?,"
                                            " CURRENT_TIMESTAMP)"),
                             {owner, division, ownerGroup, OwnerNumber(owner), surname, first,
                              patronymic.isEmpty() ? QVariant() : QVariant(patronymic), full.left(300), options});
                        // One account is opened per requested type, at its first level.
                        // AUTO_CHANGE_LEVELS is 1 only when option bit 0 is set and the class is 1
                        // or 2.
                        for (const TAccountType &t : types)
                            Step(db, ccAccountError,
                                 QStringLiteral("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID,"
                                                " ACCOUNT_LEVEL_ID, AUTO_CHANGE_LEVELS, BALANCE, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, 0,"
                                                " CURRENT_TIMESTAMP)"),
                                 {NextObjectKey(db, otPeopleAccount), owner, t.Id, t.FirstLevel,
                                  (options & 1) && (t.Class == 1 || t.Class == 2) ? 1 : 0});
                    }
                    // The owner is stored as null when owner is -1, and an invalid expiry date is
                    // stored as null.
                    Step(db, ccCardError,
                         QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, GROUP_ID, CARDS_RANGE_ID, DIVISION_ID,"
                                        " OFFERED, EXP_DATE, DELETED, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, ?, CURRENT_DATE, ?, 0,"
                                        " CURRENT_TIMESTAMP)"),
                         {number, owner > 0 ? QVariant(owner) : QVariant(), status, cardGroup, range->Id, division,
                          expires.isValid() ? QVariant(expires) : QVariant()});
                    // Advances the range's current number only when it does not already lie past
                    // this card. E.g. with current 500, card 500 sets 501 and card 300 changes
                    // nothing.
                    Step(db, ccCardError,
                         QStringLiteral("UPDATE CARDS_RANGES SET CURRENT_CODE = ? WHERE CARDS_RANGE_ID = ? AND"
                                        " COALESCE(CURRENT_CODE, START_CODE) <= ?"),
                         {number + 1, range->Id, number});
                    if (!db.commit())
                        throw ERefusal{ccDatabase, db.lastError().text()};
                } catch (...) {
                    // Rolls back for refusals and remote errors alike, then rethrows to the outer
                    // handlers.
                    db.rollback();
                    throw;
                }
            } catch (const ERemoteError &e) {
                // Only server errors become ccDatabase. Other codes, such as reBadArguments from
                // AccountTypes, are rethrown to the client.
                if (e.Code() != reServer)
                    throw;
                code = ccDatabase;
                a[12] = e.Message();
                // When this call was to make the owner, -1 is reported because the rollback
                // removed the new owner row.
                if (mode == 3 || (mode == 2 && a[6].toString().trimmed().toLongLong() <= 0))
                    owner = -1;
            } catch (const ERefusal &r) {
                // Each refusal was thrown either before any write or after the rollback above.
                code = r.Code;
                a[12] = r.Text;
                // Another session created the number meanwhile.
                if (code == ccCardError && r.Text.contains(QLatin1String("PRIMARY or UNIQUE"), Qt::CaseInsensitive))
                    code = ccExists;
                if (mode == 3 || (mode == 2 && code != ccCreated && a[6].toString().trimmed().toLongLong() <= 0))
                    owner = -1; // the owner made for this card went with the rollback
            }
            // The caller receives the owner's key, or -1 when the card has no owner or the new
            // owner was rolled back.
            a[6] = owner > 0 ? QVariant(owner) : QVariant(qint64(-1));
            return QVariant(code);
        });

    // Free cards: live cards of the range without an owner.
    m_registry.RegisterMethod(
        QStringLiteral("CS_Get_Free_Cards_In_Range"),
        {ArgIn(TArgKind::Int64), ArgInOut(TArgKind::Variant), ArgInOut(TArgKind::Variant), ArgInOut(TArgKind::Int)},
        [this](TSession &s, QVariantList &a) {
            // Outputs are reset before the rights check.
            a[1] = a[2] = QVariant();
            a[3] = 0;
            if (!SessionRights(s).contains(kRightBindCards))
                Denied(QStringLiteral("Access is denied: the user may not bind free cards"));
            QSqlDatabase db = Connection(s);
            // Cards are counted by the range's bounds, not by CARDS.CARDS_RANGE_ID, so the lowest
            // code, highest code and count cover every live ownerless card in that span.
            QSqlQuery q = Exec(db, QStringLiteral("SELECT MIN(C.CARD_CODE), MAX(C.CARD_CODE), COUNT(*) FROM CARDS_RANGES R"
                                                  " JOIN CARDS C ON C.CARD_CODE BETWEEN R.START_CODE AND R.END_CODE"
                                                  " WHERE R.CARDS_RANGE_ID = ? AND R.DELETED = 0 AND C.PEOPLE_ID IS NULL"
                                                  " AND C.DELETED = 0"),
                               {a[0].toLongLong()});
            // A count of 0 means no free card, and MIN and MAX are then null.
            if (!q.next() || q.value(2).toInt() == 0)
                return QVariant(false);
            a[1] = q.value(0).toLongLong();
            a[2] = q.value(1).toLongLong();
            a[3] = q.value(2).toInt();
            return QVariant(true);
        });

    // Codes: 0 bound, 1 database error, 2 card and owner of different departments,
    // 3 the card has an owner, 4 no such card, 5 no such owner or holder.
    m_registry.RegisterMethod(
        QStringLiteral("CS_Assign_Card_To_Client"),
        {ArgIn(TArgKind::Int64), ArgIn(TArgKind::Int), ArgIn(TArgKind::Int64), ArgInOut(TArgKind::String), ArgInOut(TArgKind::String)},
        [this](TSession &s, QVariantList &a) {
            a[4] = QString();
            const QSet<QString> rights = SessionRights(s);
            // Binding needs both the bind right and the edit right, and no view-only right.
            if (rights.contains(kRightViewOnly) || !rights.contains(kRightBindCards) || !rights.contains(kRightEditCards))
                Denied(QStringLiteral("Access is denied: the user may not bind free cards"));
            const qint64 card = a[0].toLongLong(), owner = a[2].toLongLong();
            const QString holderLogin = a[3].toString().trimmed();
            QSqlDatabase db = Connection(s);
            // Each refusal puts its text in a[4] and returns its code as the method's result.
            auto refuse = [&](int code, const QString &text) {
                a[4] = text;
                return QVariant(code);
            };
            try {
                const qint64 division = InstallationDivision(db);
                // Only live cards can be bound.
                QSqlQuery c = Exec(db, QStringLiteral("SELECT PEOPLE_ID, DIVISION_ID FROM CARDS WHERE CARD_CODE = ? AND DELETED = 0"),
                                   {card});
                if (!c.next())
                    return refuse(4, QStringLiteral("The card %1 does not exist").arg(card));
                if (!c.value(0).isNull())
                    return refuse(3, QStringLiteral("The card %1 already has an owner").arg(card));
                QSqlQuery o = Exec(db, QStringLiteral("SELECT DIVISION_ID FROM PEOPLE WHERE PEOPLE_ID = ?"), {owner});
                if (!o.next())
                    return refuse(5, QStringLiteral("The owner %1 does not exist").arg(owner));
                // A null department reads as 0, which the test below accepts as matching.
                const qint64 ownerDivision = o.value(0).toLongLong(), cardDivision = c.value(1).toLongLong();
                // a[1] is the caller's department and must equal the installation's. The card's
                // and the owner's departments must equal it too when they are set.
                if (a[1].toLongLong() != division || (ownerDivision && ownerDivision != division) ||
                    (cardDivision && cardDivision != division))
                    return refuse(2, QStringLiteral("The card and the owner belong to different departments"));
                QVariant holder;
                if (!holderLogin.isEmpty()) {
                    // The holder is looked up by the first 20 characters of the login. Its key
                    // goes into OWNER_ID, while the owner goes into PEOPLE_ID.
                    QSqlQuery h = Exec(db, QStringLiteral("SELECT PEOPLE_ID FROM PEOPLE WHERE LOGIN = ?"), {holderLogin.left(20)});
                    if (!h.next())
                        return refuse(5, QStringLiteral("The holder %1 does not exist").arg(holderLogin.left(20)));
                    holder = h.value(0);
                }
                // Only while the card is still free: a second operator binding it meanwhile wins.
                QSqlQuery u(db);
                u.prepare(QStringLiteral("UPDATE CARDS SET PEOPLE_ID = ?, OWNER_ID = ?, UPDATE_DATE = CURRENT_TIMESTAMP"
                                         " WHERE CARD_CODE = ? AND PEOPLE_ID IS NULL AND DELETED = 0"));
                u.addBindValue(owner);
                u.addBindValue(holder);
                u.addBindValue(card);
                // A failed update reports the database's own text when there is one, otherwise the
                // general error text.
                if (!u.exec())
                    return refuse(1, u.lastError().databaseText().isEmpty() ? u.lastError().text() : u.lastError().databaseText());
                // If no row changed, the card gained an owner or was deleted after the read above,
                // and code 3 is returned.
                if (u.numRowsAffected() != 1)
                    return refuse(3, QStringLiteral("The card %1 already has an owner").arg(card));
                return QVariant(0);
            } catch (const ERemoteError &e) {
                // Remote errors from Exec become code 1 with their message.
                return refuse(1, e.Message());
            }
        });
}
