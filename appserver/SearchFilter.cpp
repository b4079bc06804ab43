/*
 * Turns a search filter (a list of kSlots slots, each a list whose first item names its key) into
 * a parameterized WHERE text with its bound values, and into a count query. Build checks each
 * slot's key, then gathers owner (PEOPLE P), card (CARDS C) and account (PEOPLE_ACCOUNTS A)
 * conditions in TConditions sets that keep each '?' and its value in the same order. Text boxes go
 * through TextCondition, check lists through InList, dates through DateRange and BirthdayBound,
 * and card numbers through the TCardExpr parser, which also estimates how many numbers an
 * expression can match. The target picks the outer table, and for cards that estimate together
 * with an indexed name sets HashOwnerJoin, which CountSql reads. Every bad input throws
 * ERemoteError with reBadArguments naming the box.
 */
#include "SearchFilter.h"

#include "RemoteTypes.h"

#include <QDate>
#include <QStringList>

#include <cmath>
#include <limits>

namespace SearchFilter {

namespace {

// Longest typed text accepted by a text box or a card number expression; longer text fails rather
// than being cut.
constexpr int kMaxText = 1000;
constexpr int kMaxListItems = 1000;
// Nesting allowed for NOT and parenthesized groups in a card expression; it bounds the parser's
// recursion.
constexpr int kMaxDepth = 32;
// Most values one card expression may bind; Bind fails on the next one.
constexpr int kMaxTerms = 200;
// Span of a piece whose number of matches has no bound (NOT, <, >, a mask with '*', an open range
// end).
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// Below this many cards, looking up each card's owner beats hashing the owners.
constexpr double kHashJoinCards = 20000;

// Key must equal the slot's first item (case-insensitively); Box is the label put into error
// messages.
struct TSlot
{
    const char *Key;
    const char *Box;
};

// Slot n is kSlotDefs[n - 1]; a null key is a slot that is always empty.
constexpr TSlot kSlotDefs[kSlots] = {
    {"L_NAME", "Surname:"},
    {"F_NAME", "Name:"},
    {"M_NAME", "Patronymic:"},
    {"BIRTH_DAY", "Date of birth:"},
    {"SEX", "Sex:"},
    {"MARRITAL_STATUS", "Family status:"},
    {"LANG", "Language:"},
    {"NOTES", "Additionally:"},
    {"SOURCE", "Source:"},
    {"CARD_CODE", "Card number:"},
    {"CARD_RANGE", "Card range:"},
    {"CARD_STATUS", "Status:"},
    {nullptr, nullptr},
    {"DIVISION", "Department:"},
    {"CARD_OFFERED", "Issued:"},
    {"CARD_EXPIRED", "Expires:"},
    {"CARD_ASSIGN", "Binding:"},
    {"ACCOUNT_NUMBER", "Account number:"},
    {"ACCOUNT_TYPE", "Account type:"},
    {"ACCOUNT_CLASS", "Account class:"},
    {"ACCOUNT_CREATE", "Opened:"},
    {"ACCOUNT_STATUS", "Status:"},
    {nullptr, nullptr},
    {"PEOPLE_CONTACTS", "Contacts:"},
    {"LOGIN", "Number:"},
    {"DOCUMENT_TYPE", "Document type:"},
    {"DOCUMENT_SERIES", "Document:"},
    {"DOCUMENT_NUMBER", "Document:"},
};

// Every validation error goes through here, so the message always names the box the user filled.
[[noreturn]] void Fail(const QString &box, const QString &why)
{
    throw ERemoteError(reBadArguments, QStringLiteral("The search filter box \"%1\" cannot be used: %2").arg(box, why));
}

// Conditions joined with AND.
struct TConditions
{
    // Parts and Values grow together, so the values stay in the order of the '?' marks in Sql().
    QStringList Parts;
    QVariantList Values;

    void Add(const TWhere &w)
    {
        // An empty condition (blank box, open bound) adds neither an AND nor values, so callers
        // may add results unchecked.
        if (w.Sql.isEmpty())
            return;
        Parts << w.Sql;
        Values << w.Values;
    }
    void Add(const QString &sql, const QVariantList &values = {}) { Add(TWhere{sql, values}); }
    bool IsEmpty() const { return Parts.isEmpty(); }
    // With no parts this is an empty string, which Add in turn skips when nested.
    QString Sql() const { return Parts.join(QLatin1String(" AND ")); }
};

// Placeholder list for an IN, for example Marks(3) gives "?, ?, ?"; n of 0 gives an empty string.
QString Marks(int n)
{
    QStringList m;
    for (int i = 0; i < n; ++i)
        m << QStringLiteral("?");
    return m.join(QLatin1String(", "));
}

// "0,1,4" of a check list: the codes, each an integer.
TWhere InList(const QString &expr, const QVariant &value, const QString &box)
{
    // Parts are trimmed and must be integers; empty parts such as in "1,,4" are skipped, and
    // repeated codes are kept once, so "1,1,4" binds 1 and 4.
    QVariantList codes;
    for (const QString &part : value.toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 code = part.trimmed().toLongLong(&ok);
        if (!ok)
            Fail(box, QStringLiteral("\"%1\" is not a code of the list").arg(part.trimmed().left(40)));
        if (!codes.contains(code))
            codes << code;
        // Checked after appending, so the 1001st distinct code fails.
        if (codes.size() > kMaxListItems)
            Fail(box, QStringLiteral("more than %1 items are checked").arg(kMaxListItems));
    }
    // Nothing checked: nothing can match.
    if (codes.isEmpty())
        return {QStringLiteral("1 = 0"), {}};
    // For "0,1,4" on P.SEX this gives "P.SEX IN (?, ?, ?)" with 0, 1 and 4.
    return {expr + QStringLiteral(" IN (") + Marks(int(codes.size())) + QLatin1Char(')'), codes};
}

QDate DateValue(const QVariant &v, const QString &box)
{
    // A missing or null value is an open bound, returned as an invalid QDate.
    if (!v.isValid() || v.isNull())
        return QDate();
    // A date-time keeps only its date; anything that converts to no valid date fails.
    const QDate d = v.typeId() == QMetaType::QDateTime ? v.toDateTime().date() : v.toDate();
    if (!d.isValid())
        Fail(box, QStringLiteral("\"%1\" is not a date").arg(v.toString().left(40)));
    return d;
}

// From and to, each a date or null; to includes its whole day.
TWhere DateRange(const QString &expr, const QVariantList &slot, const QString &box, bool timestamp)
{
    // Items 1 and 2 of the slot are from and to; item 0 is the key.
    TConditions c;
    const QDate from = DateValue(slot.value(1), box), to = DateValue(slot.value(2), box);
    if (from.isValid())
        c.Add(expr + QStringLiteral(" >= ?"), {timestamp ? QVariant(from.startOfDay()) : QVariant(from)});
    if (to.isValid()) {
        // A timestamp on the last day is after its midnight, so the bound becomes "before the
        // start of the next day" instead of "<= to".
        if (timestamp)
            c.Add(expr + QStringLiteral(" < ?"), {QVariant(to.addDays(1).startOfDay())});
        else
            c.Add(expr + QStringLiteral(" <= ?"), {QVariant(to)});
    }
    return {c.Sql(), c.Values};
}

// A birthday bound YYYYMMDD where a part of 0 is left open: the birthday's
// own parts that the bound names are compared, so "May" alone is every May.
TWhere BirthdayBound(const QString &column, const QVariant &bound, bool lower, const QString &box)
{
    // Negative values, values over 99991231 and non-numbers fail before the parts are split.
    bool ok = false;
    const qint64 v = bound.toLongLong(&ok);
    if (!ok || v < 0 || v > 99991231)
        Fail(box, QStringLiteral("\"%1\" is not a date of the form YYYYMMDD").arg(bound.toString().left(20)));
    const int y = int(v / 10000), m = int(v / 100 % 100), d = int(v % 100);
    // Year 0 means open; other years must be 1 to 9999. A month over 12 or a day over 31 fails.
    if (m > 12 || d > 31 || (y != 0 && (y < 1 || y > 9999)))
        Fail(box, QStringLiteral("%1 is not a date").arg(v));
    // 0 bounds nothing; the empty result is skipped by TConditions::Add.
    if (v == 0)
        return {};
    // Taken when a year comes with a month, or with neither month nor day; a year with a day but
    // no month goes to the part sums below.
    const QString op = lower ? QStringLiteral(" >= ?") : QStringLiteral(" <= ?");
    // A year, optionally with its month and day: a plain date bound, which the index serves.
    if (y != 0 && (m != 0 || d == 0)) {
        QDate date;
        // With no month the year's first or last day is used; with no day, the month's first or
        // last day.
        if (m == 0)
            date = lower ? QDate(y, 1, 1) : QDate(y, 12, 31);
        else if (d == 0)
            date = lower ? QDate(y, m, 1) : QDate(y, m, 1).addMonths(1).addDays(-1);
        else {
            date = QDate(y, m, d);
            // The lower bound moves to the next month's first day and the upper to this month's
            // last, so a nonexistent day excludes nothing real.
            if (!date.isValid()) // 31 of a short month, 29 February of a common year
                date = lower ? QDate(y, m, 1).addMonths(1) : QDate(y, m, 1).addMonths(1).addDays(-1);
        }
        return {column + op, {date}};
    }
    // Each named part is weighted as in YYYYMMDD and the sum is compared with the bound's value:
    // lower 500 and upper 531 give (EXTRACT(MONTH)*100) >= 500 and (EXTRACT(MONTH)*100 +
    // EXTRACT(DAY)) <= 531, which is every May.
    QStringList parts;
    qint64 value = 0;
    if (y) {
        parts << QStringLiteral("EXTRACT(YEAR FROM %1) * 10000").arg(column);
        value += qint64(y) * 10000;
    }
    if (m) {
        parts << QStringLiteral("EXTRACT(MONTH FROM %1) * 100").arg(column);
        value += m * 100;
    }
    if (d) {
        parts << QStringLiteral("EXTRACT(DAY FROM %1)").arg(column);
        value += d;
    }
    return {QLatin1Char('(') + parts.join(QLatin1String(" + ")) + QLatin1Char(')') + op, {value}};
}

// Slot n is 1-based; a missing or non-list item gives an empty list, which has() in Build treats
// as unset.
QVariantList Slot(const QVariantList &filter, int n)
{
    return filter.value(n - 1).toList();
}

// ------------------------------------------------------------ card numbers

class TCardExpr
{
public:
    // The text is tokenized in the constructor, so an oversized text or a bad character throws
    // before Parse.
    TCardExpr(const QString &column, const QString &text, const QString &box) : m_column(column), m_box(box)
    {
        Tokenize(text);
    }

    // Grammar: Or = And {or|,|; And}; And = Unary {and Unary}; Unary = not Unary | Primary;
    // Primary = range, group, comparison, number, number..number or mask.
    TWhere Parse(double *span)
    {
        // An empty expression leaves *span untouched, so Build's cardSpan stays unbounded.
        if (m_tokens.isEmpty())
            return {};
        QString sql = Or(0);
        if (span)
            *span = m_span;
        // Leftover tokens after a complete expression fail, for example the ")" in "5 )".
        if (m_pos < m_tokens.size())
            Error(QStringLiteral("unexpected \"%1\"").arg(m_tokens[m_pos].Text));
        return {sql, m_values};
    }

private:
    // tkComma stands for ',' and ';' and is parsed like OR.
    enum TKind { tkNumber, tkMask, tkDots, tkOpen, tkClose, tkOpenSquare, tkCloseSquare, tkComma, tkCompare, tkOr, tkAnd, tkNot };
    struct TToken
    {
        TKind Kind;
        QString Text;
        int Pos;
    };

    [[noreturn]] void Error(const QString &why) const { Fail(m_box, why); }

    void Tokenize(const QString &text)
    {
        if (text.size() > kMaxText)
            Error(QStringLiteral("the text is longer than %1 characters").arg(kMaxText));
        int i = 0;
        const int n = int(text.size());
        while (i < n) {
            const QChar c = text[i];
            const int start = i;
            if (c.isSpace()) {
                ++i;
            } else if (c.isDigit() || c == QLatin1Char('?') || c == QLatin1Char('*')) {
                // A run of digits, '?' and '*' is one token; any '?' or '*' in it makes it a mask,
                // so "12?4" is a mask and "1234" a number.
                bool mask = false;
                while (i < n && (text[i].isDigit() || text[i] == QLatin1Char('?') || text[i] == QLatin1Char('*'))) {
                    mask = mask || !text[i].isDigit();
                    ++i;
                }
                m_tokens.append({mask ? tkMask : tkNumber, text.mid(start, i - start), start});
            } else if (c == QLatin1Char('.') && i + 1 < n && text[i + 1] == QLatin1Char('.')) {
                i += 2;
                m_tokens.append({tkDots, QStringLiteral(".."), start});
            } else if (c.isLetter()) {
                // Whole words are read and lower-cased, so only or, and, not and their Russian
                // counterparts are accepted, in any case.
                while (i < n && text[i].isLetter())
                    ++i;
                const QString word = text.mid(start, i - start).toLower();
                if (word == QLatin1String("or") || word == QStringLiteral("или"))
                    m_tokens.append({tkOr, word, start});
                else if (word == QLatin1String("and") || word == QStringLiteral("и"))
                    m_tokens.append({tkAnd, word, start});
                else if (word == QLatin1String("not") || word == QStringLiteral("не"))
                    m_tokens.append({tkNot, word, start});
                else
                    Error(QStringLiteral("unknown word \"%1\"").arg(word.left(20)));
            } else if (c == QLatin1Char('>') || c == QLatin1Char('<') || c == QLatin1Char('=') || c == QLatin1Char('!')) {
                QString op(c);
                ++i;
                // Two-character operators are "<=", ">=", "<>" and "!=" (made "<>"); a lone "!" is
                // NOT.
                if (i < n && (text[i] == QLatin1Char('=') || (c == QLatin1Char('<') && text[i] == QLatin1Char('>')))) {
                    op += text[i];
                    ++i;
                }
                if (op == QLatin1String("!"))
                    m_tokens.append({tkNot, op, start});
                else
                    m_tokens.append({tkCompare, op == QLatin1String("!=") ? QStringLiteral("<>") : op, start});
            } else {
                ++i;
                switch (c.unicode()) {
                case '(': m_tokens.append({tkOpen, QString(c), start}); break;
                case ')': m_tokens.append({tkClose, QString(c), start}); break;
                case '[': m_tokens.append({tkOpenSquare, QString(c), start}); break;
                case ']': m_tokens.append({tkCloseSquare, QString(c), start}); break;
                case ',':
                case ';': m_tokens.append({tkComma, QString(c), start}); break;
                case '|': m_tokens.append({tkOr, QString(c), start}); break;
                case '&': m_tokens.append({tkAnd, QString(c), start}); break;
                default: Error(QStringLiteral("the character \"%1\" is not allowed").arg(c));
                }
            }
        }
    }

    // Lookahead that is false past the end instead of reading out of range.
    bool At(TKind kind, int ahead = 0) const
    {
        return m_pos + ahead < m_tokens.size() && m_tokens[m_pos + ahead].Kind == kind;
    }
    // Consumes the current token, failing at the end of input.
    const TToken &Take()
    {
        if (m_pos >= m_tokens.size())
            Error(QStringLiteral("the expression ends too early"));
        return m_tokens[m_pos++];
    }
    void Expect(TKind kind, const char *what)
    {
        if (!At(kind))
            Error(m_pos < m_tokens.size()
                      ? QStringLiteral("\"%1\" expected instead of \"%2\"").arg(QLatin1String(what), m_tokens[m_pos].Text)
                      : QStringLiteral("\"%1\" expected at the end").arg(QLatin1String(what)));
        ++m_pos;
    }
    // Each call appends one value and returns its mark for the caller to splice into the SQL.
    QString Bind(const QVariant &v)
    {
        if (m_values.size() >= kMaxTerms)
            Error(QStringLiteral("the expression has more than %1 values").arg(kMaxTerms));
        m_values << v;
        return QStringLiteral("?");
    }
    qint64 Number(const TToken &t) const
    {
        bool ok = false;
        const qint64 v = t.Text.toLongLong(&ok);
        // toLongLong fails beyond qint64 range, and more than 19 characters fails too.
        if (!ok || t.Text.size() > 19)
            Error(QStringLiteral("%1 is too long for a card number").arg(t.Text.left(30)));
        return v;
    }

    // Each piece leaves in m_span how many numbers it can match at most.
    QString Or(int depth)
    {
        // An OR can match at most the sum of its alternatives: "1..100, 5" gives 101.
        QStringList parts{And(depth)};
        double span = m_span;
        while (At(tkOr) || At(tkComma)) {
            ++m_pos;
            parts << And(depth);
            span += m_span;
        }
        m_span = span;
        return parts.size() == 1 ? parts[0] : QLatin1Char('(') + parts.join(QLatin1String(" OR ")) + QLatin1Char(')');
    }
    QString And(int depth)
    {
        // An AND matches at most its smallest operand: "1..100 and 50..1000" gives 100.
        QStringList parts{Unary(depth)};
        double span = m_span;
        while (At(tkAnd)) {
            ++m_pos;
            parts << Unary(depth);
            span = std::min(span, m_span);
        }
        m_span = span;
        return parts.size() == 1 ? parts[0] : QLatin1Char('(') + parts.join(QLatin1String(" AND ")) + QLatin1Char(')');
    }
    QString Unary(int depth)
    {
        // Only NOT and parenthesized groups raise the depth; depth 33 fails.
        if (depth > kMaxDepth)
            Error(QStringLiteral("the expression is nested too deeply"));
        if (At(tkNot)) {
            ++m_pos;
            const QString inner = Unary(depth + 1);
            // A negation can match without bound, whatever its operand's span.
            m_span = kUnbounded;
            return QStringLiteral("NOT (") + inner + QLatin1Char(')');
        }
        return Primary(depth);
    }
    // After "[" or "(": [a] .. [b] then "]" or ")".
    QString Range(bool lowerIncluded)
    {
        // Either end may be missing; "[..]" binds nothing and becomes "1 = 1", matching every
        // card.
        QStringList parts;
        double lower = -kUnbounded, upperEnd = kUnbounded;
        if (At(tkNumber)) {
            const qint64 v = Number(Take());
            lower = double(v);
            parts << m_column + (lowerIncluded ? QStringLiteral(" >= ") : QStringLiteral(" > ")) + Bind(v);
        }
        Expect(tkDots, "..");
        if (At(tkNumber)) {
            const qint64 upper = Number(Take());
            upperEnd = double(upper);
            // The upper end is included only when the range closes with "]", so "[1..5)" gives >=
            // 1 and < 5.
            const bool included = At(tkCloseSquare);
            parts << m_column + (included ? QStringLiteral(" <= ") : QStringLiteral(" < ")) + Bind(upper);
        }
        // Span counts both ends even when excluded, so it stays an upper bound; a missing end
        // makes it infinite, and a reversed range gives 0.
        m_span = std::max(upperEnd - lower + 1, 0.0);
        if (At(tkCloseSquare) || At(tkClose))
            ++m_pos;
        else
            Error(QStringLiteral("a range ends with \"]\" or \")\""));
        if (parts.isEmpty())
            return QStringLiteral("1 = 1");
        return QLatin1Char('(') + parts.join(QLatin1String(" AND ")) + QLatin1Char(')');
    }
    QString Primary(int depth)
    {
        if (m_pos >= m_tokens.size())
            Error(QStringLiteral("the expression ends too early"));
        const TToken &t = m_tokens[m_pos];
        switch (t.Kind) {
        case tkOpenSquare:
            ++m_pos;
            return Range(true);
        case tkOpen:
            ++m_pos;
            // "(1..100]" is a range; "(1, 2)" a group.
            if (At(tkDots) || (At(tkNumber) && At(tkDots, 1)))
                return Range(false);
            {
                const QString inner = Or(depth + 1);
                Expect(tkClose, ")");
                return inner;
            }
        case tkCompare: {
            ++m_pos;
            const QString op = t.Text;
            if (!At(tkNumber))
                Error(QStringLiteral("a number expected after \"%1\"").arg(op));
            // Only "=" pins one number; "<>", "<", ">" and the rest leave the span unbounded.
            m_span = op == QLatin1String("=") ? 1 : kUnbounded;
            return m_column + QLatin1Char(' ') + op + QLatin1Char(' ') + Bind(Number(Take()));
        }
        case tkNumber: {
            const qint64 v = Number(Take());
            if (At(tkDots)) { // "1..100": both ends included
                ++m_pos;
                if (!At(tkNumber))
                    Error(QStringLiteral("a number expected after \"..\""));
                const qint64 upper = Number(Take());
                // "1..100" includes both ends, so its span is 100.
                m_span = std::max(double(upper) - double(v) + 1, 0.0);
                return QStringLiteral("(%1 >= %2 AND %1 <= %3)").arg(m_column, Bind(v), Bind(upper));
            }
            m_span = 1;
            return m_column + QStringLiteral(" = ") + Bind(v);
        }
        case tkMask: {
            ++m_pos;
            if (t.Text.size() > 40)
                Error(QStringLiteral("the mask \"%1\" is too long").arg(t.Text.left(40)));
            m_span = t.Text.contains(QLatin1Char('*')) ? kUnbounded : std::pow(10.0, double(t.Text.count(QLatin1Char('?'))));
            QString like = t.Text;
            like.replace(QLatin1Char('?'), QLatin1Char('_')).replace(QLatin1Char('*'), QLatin1Char('%'));
            return QStringLiteral("CAST(%1 AS VARCHAR(20)) LIKE CAST(%2 AS VARCHAR(40))").arg(m_column, Bind(like));
        }
        default:
            // Reached for ")", "]", "..", "," or AND/OR where an operand should start.
            Error(QStringLiteral("unexpected \"%1\"").arg(t.Text));
        }
    }

    QString m_column, m_box;
    QList<TToken> m_tokens;
    int m_pos = 0;
    QVariantList m_values;
    // Each parse function leaves its span here for its caller to read right after the call.
    double m_span = kUnbounded;
};

} // namespace

bool IsSlotFilter(const QVariantList &filter)
{
    // Only the count is checked here; Build checks the keys.
    return filter.size() == kSlots;
}

QString CountSql(TTarget target, const TWhere &where)
{
    // With a condition on the owner's name the owner must exist, so the join
    // may be an inner one, and "+ 0" lets the engine hash it.
    const QString from = target == TTarget::Owners ? QStringLiteral("SELECT COUNT(*) FROM PEOPLE P")
                         : where.HashOwnerJoin
                             ? QStringLiteral("SELECT COUNT(*) FROM CARDS C JOIN PEOPLE P ON P.PEOPLE_ID + 0 = C.PEOPLE_ID + 0")
                             : QStringLiteral("SELECT COUNT(*) FROM CARDS C LEFT JOIN PEOPLE P ON P.PEOPLE_ID = C.PEOPLE_ID");
    return where.Sql.isEmpty() ? from : from + QStringLiteral(" WHERE ") + where.Sql;
}

TWhere TextCondition(const QString &expr, const QString &typed, const QString &box)
{
    // Text is trimmed and upper-cased and compared with UPPER of the column, so case never
    // matters.
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return {};
    if (text.size() > kMaxText)
        Fail(box, QStringLiteral("the text is longer than %1 characters").arg(kMaxText));
    const QString upper = text.toUpper();
    const QString column = QStringLiteral("UPPER(%1)").arg(expr);
    // Index of the first '?' or '*', or -1 when there is none.
    const qsizetype firstWild = [&] {
        for (qsizetype i = 0; i < upper.size(); ++i)
            if (upper[i] == QLatin1Char('?') || upper[i] == QLatin1Char('*'))
                return i;
        return qsizetype(-1);
    }();
    if (firstWild < 0)
        return {column + QStringLiteral(" = CAST(? AS VARCHAR(1000))"), {upper}};
    // Text before the first wildcard, which every match must start with.
    const QString prefix = upper.left(firstWild);
    // "Ив*": the index on the upper-cased name serves it.
    if (firstWild == upper.size() - 1 && upper.endsWith(QLatin1Char('*')) && !prefix.isEmpty())
        return {column + QStringLiteral(" STARTING WITH CAST(? AS VARCHAR(1000))"), {prefix}};
    // Otherwise a LIKE is built: '?' becomes '_', '*' becomes '%', and a typed '%', '_' or '\' is
    // escaped. Escaping can double the length, hence VARCHAR(2000).
    QString like;
    for (QChar c : upper) {
        if (c == QLatin1Char('?'))
            like += QLatin1Char('_');
        else if (c == QLatin1Char('*'))
            like += QLatin1Char('%');
        else {
            if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('\\'))
                like += QLatin1Char('\\');
            like += c;
        }
    }
    TConditions c;
    // A known prefix adds STARTING WITH before the LIKE: "a?c*" gives STARTING WITH 'A' AND LIKE
    // 'A_C%'; "*x" gives the LIKE alone.
    if (!prefix.isEmpty())
        c.Add(column + QStringLiteral(" STARTING WITH CAST(? AS VARCHAR(1000))"), {prefix});
    c.Add(column + QStringLiteral(" LIKE CAST(? AS VARCHAR(2000)) ESCAPE '\\'"), {like});
    return {c.Sql(), c.Values};
}

TWhere CardNumberCondition(const QString &column, const QString &text, const QString &box, double *span)
{
    // The parser's span, when asked for, is written to *span.
    return TCardExpr(column, text, box).Parse(span);
}

TWhere Build(const QVariantList &filter, TTarget target)
{
    // The message states how many items a filter must have.
    if (!IsSlotFilter(filter))
        throw ERemoteError(reBadArguments, QStringLiteral("A search filter has %1 items").arg(kSlots));
    // First pass: every non-null slot must be a list whose first item is its key, and slots with a
    // null key must stay null.
    for (int n = 1; n <= kSlots; ++n) {
        const QVariant &v = filter[n - 1];
        if (!v.isValid() || v.isNull())
            continue;
        const QVariantList slot = v.toList();
        const char *key = kSlotDefs[n - 1].Key;
        if (!key || slot.isEmpty() || slot[0].toString().trimmed().compare(QLatin1String(key), Qt::CaseInsensitive) != 0)
            throw ERemoteError(reBadArguments, QStringLiteral("Item %1 of the search filter is not %2")
                                                   .arg(n)
                                                   .arg(key ? QLatin1String(key) : QLatin1String("empty")));
    }
    // box names the slot in errors; has is true for a non-empty slot list; value reads item i, by
    // default the first after the key.
    auto box = [](int n) { return QString::fromLatin1(kSlotDefs[n - 1].Box); };
    auto has = [&](int n) { return !Slot(filter, n).isEmpty(); };
    auto value = [&](int n, int i = 1) { return Slot(filter, n).value(i); };

    // The owner's own columns.
    TConditions owner;
    const char *names[] = {"P.L_NAME", "P.F_NAME", "P.M_NAME"};
    // Slots 1 to 3 go to surname, name and patronymic in that order.
    for (int n = 1; n <= 3; ++n)
        if (has(n))
            owner.Add(TextCondition(QLatin1String(names[n - 1]), value(n).toString(), box(n)));
    // Items 1 and 2 of the birthday slot are its lower and upper bounds.
    if (has(4)) {
        owner.Add(BirthdayBound(QStringLiteral("P.BIRTHDAY"), value(4, 1), true, box(4)));
        owner.Add(BirthdayBound(QStringLiteral("P.BIRTHDAY"), value(4, 2), false, box(4)));
    }
    if (has(5))
        owner.Add(InList(QStringLiteral("P.SEX"), value(5), box(5)));
    if (has(6))
        owner.Add(InList(QStringLiteral("P.MARRITAL_STATUS"), value(6), box(6)));
    if (has(7))
        owner.Add(InList(QStringLiteral("P.LANG"), value(7), box(7)));
    if (has(8))
        owner.Add(TextCondition(QStringLiteral("P.NOTES"), value(8).toString(), box(8)));
    if (has(9))
        owner.Add(TextCondition(QStringLiteral("P.SOURCE"), value(9).toString(), box(9)));
    // For cards the owner's division is used, or the card's own when the owner has none.
    if (has(14))
        owner.Add(InList(target == TTarget::Owners ? QStringLiteral("P.DIVISION_ID")
                                                   : QStringLiteral("COALESCE(P.DIVISION_ID, C.DIVISION_ID)"),
                         value(14), box(14)));
    if (has(25))
        owner.Add(TextCondition(QStringLiteral("P.LOGIN"), value(25).toString(), box(25)));
    if (has(24)) {
        // A blank contact text gives no condition, and nothing is added.
        const TWhere contact = TextCondition(QStringLiteral("K.CONTACT_VALUE"), value(24).toString(), box(24));
        if (!contact.Sql.isEmpty())
            owner.Add(QStringLiteral("EXISTS (SELECT 1 FROM CONTACTS K WHERE K.PEOPLE_ID = P.PEOPLE_ID AND K.DELETED = 0 AND ") +
                          contact.Sql + QLatin1Char(')'),
                      contact.Values);
    }
    {
        // All document conditions share one EXISTS, so they must hold for the same non-deleted
        // document.
        TConditions doc;
        if (has(26))
            doc.Add(InList(QStringLiteral("D.DOCUMENT_TYPE"), value(26), box(26)));
        if (has(27))
            doc.Add(TextCondition(QStringLiteral("D.SERIES"), value(27).toString(), box(27)));
        if (has(28))
            doc.Add(TextCondition(QStringLiteral("D.DOC_NUMBER"), value(28).toString(), box(28)));
        if (!doc.IsEmpty())
            owner.Add(QStringLiteral("EXISTS (SELECT 1 FROM DOCUMENTS D WHERE D.PEOPLE_ID = P.PEOPLE_ID AND D.DELETED = 0 AND ") +
                          doc.Sql() + QLatin1Char(')'),
                      doc.Values);
    }

    // The card's columns.
    TConditions card;
    // Stays unbounded unless slot 10 holds a non-empty card expression.
    double cardSpan = kUnbounded;
    if (has(10))
        card.Add(CardNumberCondition(QStringLiteral("C.CARD_CODE"), value(10).toString(), box(10), &cardSpan));
    if (has(11)) {
        // The card range is an id compared exactly; a value that is not an integer fails.
        bool ok = false;
        const qint64 range = value(11).toLongLong(&ok);
        if (!ok)
            Fail(box(11), QStringLiteral("\"%1\" is not a card range").arg(value(11).toString().left(40)));
        card.Add(QStringLiteral("C.CARDS_RANGE_ID = ?"), {range});
    }
    if (has(12))
        card.Add(InList(QStringLiteral("C.STATUS"), value(12), box(12)));
    if (has(15))
        card.Add(DateRange(QStringLiteral("C.OFFERED"), Slot(filter, 15), box(15), false));
    if (has(16))
        card.Add(DateRange(QStringLiteral("C.EXP_DATE"), Slot(filter, 16), box(16), false));
    // Binding codes: 0 for a card with no owner, 1 for one with an owner.
    if (has(17))
        card.Add(InList(QStringLiteral("IIF(C.PEOPLE_ID IS NULL, 0, 1)"), value(17), box(17)));

    // The accounts of the owner.
    TConditions account;
    if (has(18)) {
        // The account number is matched as the text of FN_ACCOUNT_CODE for each account.
        const TWhere number = TextCondition(QStringLiteral("FN_ACCOUNT_CODE(A.ACCOUNT_TYPE_ID, A.PEOPLE_ACCOUNT_ID, 10000000000000)"),
                                            value(18).toString(), box(18));
        account.Add(number);
    }
    if (has(19))
        account.Add(InList(QStringLiteral("A.ACCOUNT_TYPE_ID"), value(19), box(19)));
    if (has(20)) {
        const TWhere classes = InList(QStringLiteral("T.ACCOUNT_CLASS"), value(20), box(20));
        account.Add(QStringLiteral("EXISTS (SELECT 1 FROM ACCOUNT_TYPES T WHERE T.ACCOUNT_TYPE_ID = A.ACCOUNT_TYPE_ID AND ") +
                        classes.Sql + QLatin1Char(')'),
                    classes.Values);
    }
    // The creation date is a timestamp, so the "to" day is included whole.
    if (has(21))
        account.Add(DateRange(QStringLiteral("A.CREATE_DATE"), Slot(filter, 21), box(21), true));
    if (has(22))
        account.Add(InList(QStringLiteral("A.BLOCKED"), value(22), box(22)));

    TConditions all;
    const QString ownerKey = target == TTarget::Owners ? QStringLiteral("P.PEOPLE_ID") : QStringLiteral("C.PEOPLE_ID");
    // For owners, card conditions sit in an EXISTS over the person's cards; for cards they apply
    // directly, next to the owner's columns from the join.
    if (target == TTarget::Owners) {
        all.Add(owner.Sql(), owner.Values);
        if (!card.IsEmpty())
            all.Add(QStringLiteral("EXISTS (SELECT 1 FROM CARDS C WHERE C.PEOPLE_ID = P.PEOPLE_ID AND ") + card.Sql() +
                        QLatin1Char(')'),
                    card.Values);
    } else {
        all.Add(card.Sql(), card.Values);
        all.Add(owner.Sql(), owner.Values);
    }
    // All account conditions share one EXISTS, so they must hold for the same non-deleted account
    // of the owner.
    if (!account.IsEmpty())
        all.Add(QStringLiteral("EXISTS (SELECT 1 FROM PEOPLE_ACCOUNTS A WHERE A.PEOPLE_ID = %1 AND A.DELETED = 0 AND ").arg(ownerKey) +
                    account.Sql() + QLatin1Char(')'),
                account.Values);
    TWhere out{all.Sql(), all.Values};
    if (target == TTarget::Cards) {
        // A surname or name that begins with letters goes through its index.
        bool indexedName = false;
        for (int n : {1, 2}) {
            const QString text = has(n) ? value(n).toString().trimmed() : QString();
            indexedName = indexedName || (!text.isEmpty() && text[0] != QLatin1Char('?') && text[0] != QLatin1Char('*'));
        }
        // The inner hashed join needs a surname or name that starts with a plain character and a
        // card span over 20000: "Ив*" with no card number sets it, while a card number of "1..100"
        // (span 100) does not.
        out.HashOwnerJoin = indexedName && cardSpan > kHashJoinCards;
    }
    return out;
}

} // namespace SearchFilter
