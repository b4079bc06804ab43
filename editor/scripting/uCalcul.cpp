/*
 * Evaluates text formulas over a list of name=value variables: numbers, quoted strings, bracketed
 * sets, assignments written name:=expression, operators, and a table of one-argument and list
 * functions. Evaluate trims the formula's end, wraps each list argument in parentheses
 * (GroupArguments), and compiles it through TParser into a flat node table whose nodes point to
 * their operands by index; Eval and EvalNode then walk that table. Each value is text with a kind,
 * numeric, string or unknown. List functions collect their extra arguments on m_stack, where comma
 * nodes insert them under a code and marker that EvalParamsFunction pushes first. Assignments and
 * eval() run a child TCalcul on a copy of the variables that shares the parent's TBudget, so
 * depth, step and character limits hold across all nested runs. Only the first error message is
 * kept; the card-number conversions at the end run a formula or a character mask over the text
 * read from a card.
 */
#include "uCalcul.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <numbers>
#include <string>

// Shared by an evaluator and the nested ones it creates, so a formula that
// evaluates itself through variables still runs out of room.
struct TCalcul::TBudget
{
    // Current nesting of Enter calls, made by the parser and the evaluator alike, checked against
    // kMaxDepth.
    int Depth = 0;
    // Nodes evaluated plus the fixed cost charged for each nested run, checked against kMaxSteps.
    qint64 Steps = 0;
    // Total length of every value produced, checked against kMaxChars.
    qint64 Chars = 0;
};

namespace {

// Process-wide and set by SetTranslator; while it is null, messages stay as written.
TCalcul::TTranslator g_translator = nullptr;

QString Tr(const char *text)
{
    const QString s = QString::fromUtf8(text);
    return g_translator ? g_translator(s) : s;
}

// Pushed on m_stack above a list function's code, so EvalParamsFunction can tell that its
// arguments arrived intact.
const QString kMarker = QStringLiteral("[!!!]");
// Milliseconds in one day: a stamp is a day count whose fraction is the time of day.
constexpr double kDayMs = 86400000.0;
// Day count of 1899-12-30 from 1970-01-01: stamps count days from there.
constexpr qint64 kStampEpoch = 25569;

// Node codes; the order matters because IsBinary tests the range from opAdd to opComma.
enum TOp {
    opNone,
    opNumber,
    opString,
    opSet,
    opName,
    opAssign,
    opAdd,
    opSub,
    opMul,
    opDiv,
    opPow,
    opNeg,
    opIntDiv,
    opMod,
    opConcat,
    opAnd,
    opOr,
    opEq,
    opNe,
    opLt,
    opLe,
    opGt,
    opGe,
    opIn,
    opLike,
    opWildcard,
    opSemicolon,
    opComma,
    opFunc,
};

bool IsBinary(int op)
{
    // opNeg lies inside the range but takes one operand; opSemicolon and opComma do count as
    // binary.
    return op >= opAdd && op <= opComma && op != opNeg;
}

// Codes from fnCopy (100) up take an argument list and go to EvalParamsFunction, the lower ones
// take one argument and go to EvalFunction; EvalNode splits them at fnCopy.
enum TFunc {
    fnSin = 1,
    fnCos,
    fnTg,
    fnCtg,
    fnArcsin,
    fnArccos,
    fnArctg,
    fnArcctg,
    fnSh,
    fnCh,
    fnTh,
    fnCth,
    fnAbs,
    fnSqrt,
    fnLn,
    fnExp,
    fnSign,
    fnHeaviside,
    fnFrac,
    fnTrunc,
    fnNot,
    fnLogic,
    fnNumeric,
    fnString,
    fnLength,
    fnTrim,
    fnTrimLeft,
    fnTrimRight,
    fnUpper,
    fnLower,
    fnChar,
    fnAscii,
    fnExistVar,
    fnFreeVar,
    fnEval,
    fnLastDay,
    fnWeekday,
    fnYear,
    fnMonth,
    fnDay,
    fnHour,
    fnMinute,
    fnSec,
    fnStrToStamp,
    fnStampToDateStr,
    fnStampToTimeStr,
    fnStampToStr,
    // functions with an argument list
    fnCopy = 100,
    fnCopyTo,
    fnPos,
    fnDelete,
    fnReplace,
    fnInsert,
    fnIff,
    fnNumBase,
    fnBaseNum,
    fnMaxVal,
    fnMinVal,
    fnSumVal,
    fnAvgVal,
};

const QHash<QString, int> &Functions()
{
    // The keys include the "(", so a name is looked up only when a parenthesis follows it, and the
    // parser lowercases the name first, so "SIN(" matches too; "h(" and "heaviside(" share one
    // code.
    static const QHash<QString, int> table = {
        {QStringLiteral("sin("), fnSin},
        {QStringLiteral("cos("), fnCos},
        {QStringLiteral("tg("), fnTg},
        {QStringLiteral("ctg("), fnCtg},
        {QStringLiteral("arcsin("), fnArcsin},
        {QStringLiteral("arccos("), fnArccos},
        {QStringLiteral("arctg("), fnArctg},
        {QStringLiteral("arcctg("), fnArcctg},
        {QStringLiteral("sh("), fnSh},
        {QStringLiteral("ch("), fnCh},
        {QStringLiteral("th("), fnTh},
        {QStringLiteral("cth("), fnCth},
        {QStringLiteral("abs("), fnAbs},
        {QStringLiteral("sqrt("), fnSqrt},
        {QStringLiteral("ln("), fnLn},
        {QStringLiteral("exp("), fnExp},
        {QStringLiteral("sign("), fnSign},
        {QStringLiteral("heaviside("), fnHeaviside},
        {QStringLiteral("h("), fnHeaviside},
        {QStringLiteral("frac("), fnFrac},
        {QStringLiteral("trunc("), fnTrunc},
        {QStringLiteral("not("), fnNot},
        {QStringLiteral("logic("), fnLogic},
        {QStringLiteral("numeric("), fnNumeric},
        {QStringLiteral("string("), fnString},
        {QStringLiteral("length("), fnLength},
        {QStringLiteral("trim("), fnTrim},
        {QStringLiteral("trimleft("), fnTrimLeft},
        {QStringLiteral("trimright("), fnTrimRight},
        {QStringLiteral("upper("), fnUpper},
        {QStringLiteral("lower("), fnLower},
        {QStringLiteral("char("), fnChar},
        {QStringLiteral("ascii("), fnAscii},
        {QStringLiteral("existvar("), fnExistVar},
        {QStringLiteral("freevar("), fnFreeVar},
        {QStringLiteral("eval("), fnEval},
        {QStringLiteral("lastday("), fnLastDay},
        {QStringLiteral("weekday("), fnWeekday},
        {QStringLiteral("year("), fnYear},
        {QStringLiteral("month("), fnMonth},
        {QStringLiteral("day("), fnDay},
        {QStringLiteral("hour("), fnHour},
        {QStringLiteral("minute("), fnMinute},
        {QStringLiteral("sec("), fnSec},
        {QStringLiteral("strtostamp("), fnStrToStamp},
        {QStringLiteral("stamptodatestr("), fnStampToDateStr},
        {QStringLiteral("stamptotimestr("), fnStampToTimeStr},
        {QStringLiteral("stamptostr("), fnStampToStr},
        {QStringLiteral("copy("), fnCopy},
        {QStringLiteral("copyto("), fnCopyTo},
        {QStringLiteral("pos("), fnPos},
        {QStringLiteral("delete("), fnDelete},
        {QStringLiteral("replace("), fnReplace},
        {QStringLiteral("insert("), fnInsert},
        {QStringLiteral("iff("), fnIff},
        {QStringLiteral("numbase("), fnNumBase},
        {QStringLiteral("basenum("), fnBaseNum},
        {QStringLiteral("maxval("), fnMaxVal},
        {QStringLiteral("minval("), fnMinVal},
        {QStringLiteral("sumval("), fnSumVal},
        {QStringLiteral("avgval("), fnAvgVal},
    };
    return table;
}

// Only list functions are checked: aggregates need one argument, replace, insert and iff three,
// every other list function two.
int MinParams(int func)
{
    switch (func) {
    case fnReplace:
    case fnInsert:
    case fnIff:
        return 3;
    case fnMaxVal:
    case fnMinVal:
    case fnSumVal:
    case fnAvgVal:
        return 1;
    default:
        return 2;
    }
}

bool IsAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

bool IsBlank(QChar c)
{
    // Every code up to the space counts, control characters included.
    return c.unicode() <= ' ';
}

// Trims with IsBlank, so tabs and line breaks go too; a text of blanks only gives an empty view.
QStringView TrimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

QString TrimLeft(const QString &s)
{
    qsizetype b = 0;
    while (b < s.size() && IsBlank(s[b]))
        ++b;
    return s.mid(b);
}

QString TrimRight(const QString &s)
{
    qsizetype e = s.size();
    while (e > 0 && IsBlank(s[e - 1]))
        --e;
    return s.left(e);
}

// Decimal number with optional sign, point and exponent; "," stands for ".".
bool ParseNumber(QStringView text, double &x)
{
    const QStringView s = TrimBlanks(text);
    const qsizetype n = s.size();
    // An empty text or one over 4000 characters is no number; the limit also bounds the buffer
    // below.
    if (n == 0 || n > 4000)
        return false;
    // Up to 63 characters fit the stack buffer, longer ones use the string; the copy never
    // outgrows its input, since each character is copied at most once and the sign is not copied.
    char small[64];
    std::string big;
    char *buf = small;
    if (n >= qsizetype(sizeof small)) {
        big.resize(size_t(n) + 1);
        buf = big.data();
    }
    qsizetype i = 0, len = 0;
    bool negative = false;
    // The sign is held aside and applied at the end, so the converted text has none; this takes
    // "+5" as well as "-5".
    if (s[0] == QLatin1Char('+') || s[0] == QLatin1Char('-')) {
        negative = s[0] == QLatin1Char('-');
        ++i;
    }
    int digits = 0;
    while (i < n && IsAsciiDigit(s[i])) {
        buf[len++] = char(s[i++].unicode());
        ++digits;
    }
    // "1,5" reads as 1.5; digits may stand on either side of the point alone, but "." with no
    // digit at all is no number.
    if (i < n && (s[i] == QLatin1Char('.') || s[i] == QLatin1Char(','))) {
        buf[len++] = '.';
        ++i;
        while (i < n && IsAsciiDigit(s[i])) {
            buf[len++] = char(s[i++].unicode());
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (s[i] == QLatin1Char('e') || s[i] == QLatin1Char('E'))) {
        buf[len++] = 'e';
        ++i;
        if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
            buf[len++] = char(s[i++].unicode());
        int expDigits = 0;
        while (i < n && IsAsciiDigit(s[i])) {
            buf[len++] = char(s[i++].unicode());
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    // Anything left over refuses the text: "12abc" or "1e" are no numbers.
    if (i != n)
        return false;
    buf[len] = 0;
    double v = 0;
    const auto r = std::from_chars(buf, buf + len, v);
    // from_chars leaves v unset when the value is out of range, so the text is read again with
    // strtod_l in the C locale, whose point is always "."; an overflow then comes back infinite
    // and isfinite rejects it.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is no number; underflow reads as the nearest tiny value.
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        v = strtod_l(buf, nullptr, c);
    } else if (r.ec != std::errc() || r.ptr != buf + len) {
        return false;
    }
    if (!std::isfinite(v))
        return false;
    x = negative ? -v : v;
    return true;
}

// 12 digits after the point, trailing zeros dropped, then a bare ".0".
QString FormatNumber(double x)
{
    // Whole numbers below 1e15 print as integers, so 3.0 gives "3" and -0.0 gives "0".
    if (x == std::trunc(x) && std::fabs(x) < 1e15) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, qint64(x));
        return QString::fromLatin1(buf, r.ptr - buf);
    }
    char buf[400];
    // Other values use fixed notation with 12 decimals; 400 characters hold the largest double
    // written out in full.
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 12);
    if (r.ec != std::errc())
        return QStringLiteral("0");
    const char *dot = static_cast<const char *>(memchr(buf, '.', size_t(r.ptr - buf)));
    const char *end = r.ptr;
    if (dot) {
        // Trailing zeros go but one digit stays after the point, and a lone ".0" is then dropped:
        // 2.5 gives "2.500000000000" and then "2.5", and 1e20 ends with no point at all.
        while (end - 1 > dot + 1 && end[-1] == '0')
            --end;
        if (end == dot + 2 && dot[1] == '0')
            end = dot;
    }
    QString s = QString::fromLatin1(buf, end - buf);
    // A tiny negative such as -1e-13 rounds to "-0.000000000000" and trims to "-0", shown as "0".
    if (s == QLatin1String("-0"))
        s = QStringLiteral("0");
    return s;
}

bool IsQuoted(QStringView s)
{
    // At least two characters, so a lone quote is not a quoted value.
    return s.size() >= 2 && s.front() == QLatin1Char('"') && s.back() == QLatin1Char('"');
}

// A string value without its quotes; doubled quotes inside stand for one.
QString Dequote(const QString &s)
{
    // Callers pass only quoted text (IsQuoted); a text of "a""b" in quotes gives a"b.
    const QStringView inner = QStringView(s).sliced(1, s.size() - 2);
    if (!inner.contains(QLatin1Char('"')))
        return inner.toString();
    QString v;
    v.reserve(inner.size());
    for (qsizetype i = 0; i < inner.size(); ++i) {
        v += inner[i];
        if (inner[i] == QLatin1Char('"') && i + 1 < inner.size() && inner[i + 1] == QLatin1Char('"'))
            ++i;
    }
    return v;
}

QChar Fold(QChar c)
{
    return c.toCaseFolded();
}

// File-name mask match without regard to case: any run and one character.
bool MatchMask(QStringView s, QStringView p, QChar any, QChar one)
{
    // Matches greedily and backtracks to the last any-run: for each mismatch after one, the run
    // takes one more character of s; with "%" as any, "abc" matches "a%c", and "ab" does not match
    // "a_c".
    qsizetype si = 0, pi = 0, star = -1, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == any) {
            star = pi++;
            mark = si;
        } else if (pi < p.size() && (p[pi] == one || Fold(p[pi]) == Fold(s[si]))) {
            ++si;
            ++pi;
        } else if (star >= 0) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == any)
        ++pi;
    return pi == p.size();
}

// Civil calendar on day numbers from 1970-01-01 (proleptic Gregorian).
qint64 DaysFromCivil(qint64 y, qint64 m, qint64 d)
{
    // Years are counted from March so that the leap day ends the year; day 0 is the start of the
    // stamp's own count (kStampEpoch days after the stamp epoch).
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(qint64 z, qint64 &y, int &m, int &d)
{
    // The inverse of DaysFromCivil: day 0 gives back that same first day, and negative counts give
    // earlier dates.
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

int DaysInMonth(qint64 y, int m)
{
    // m must lie in 1..12; the leap rule is the Gregorian one, so 2000 has 29 February days and
    // 1900 has 28.
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return kDays[m - 1];
}

// The stamps of the first day of year 1 and of year 10000; SplitStamp accepts stamps from the
// first up to but not including the second.
const double kMinStamp = double(DaysFromCivil(1, 1, 1) + kStampEpoch);
const double kEndStamp = double(DaysFromCivil(10000, 1, 1) + kStampEpoch);

struct TStampParts
{
    qint64 Year;
    int Month, Day, Hour, Minute, Second, Msec;
    qint64 DayNumber; // days from 1970-01-01
};

bool SplitStamp(double stamp, TStampParts &p)
{
    if (!std::isfinite(stamp) || stamp < kMinStamp || stamp >= kEndStamp)
        return false;
    // The fraction is rounded to whole milliseconds; a fraction that rounds to a full day moves to
    // the next day at 00:00:00.000.
    qint64 days = qint64(std::floor(stamp));
    qint64 ms = std::llround((stamp - double(days)) * kDayMs);
    if (ms >= qint64(kDayMs)) {
        ++days;
        ms -= qint64(kDayMs);
    }
    p.DayNumber = days - kStampEpoch;
    CivilFromDays(p.DayNumber, p.Year, p.Month, p.Day);
    p.Hour = int(ms / 3600000);
    p.Minute = int(ms / 60000 % 60);
    p.Second = int(ms / 1000 % 60);
    p.Msec = int(ms % 1000);
    // Rounding just under kEndStamp can still reach year 10000, which is refused here.
    return p.Year <= 9999;
}

QString DateStamp(const TStampParts &p)
{
    char buf[40];
    // Four-digit year, then two-digit month and day, separated by slashes.
    const int n = std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d", static_cast<long long>(p.Year), p.Month, p.Day);
    return QString::fromLatin1(buf, n);
}

QString TimeStamp(const TStampParts &p)
{
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", p.Hour, p.Minute, p.Second, p.Msec);
    return QString::fromLatin1(buf, n);
}

// Arguments of a list each become a parenthesised expression: copy(s,2,3)
// reads as copy((s),(2),(3)); the comma stays an operator.
QString GroupArguments(const QString &t)
{
    // Insertions are recorded, then applied in one pass. A "(" remembers whether a comma has been
    // met inside it; the first comma adds "(" just after that parenthesis, and every comma gets
    // ")" before it and "(" after it; the ")" that closes a list gets one more ")" before it. Text
    // in quotes and [..] sets is skipped, so their commas stay as they are.
    if (!t.contains(QLatin1Char(',')))
        return t;
    struct TInsert
    {
        qsizetype Pos;
        int Priority; // the "(" after a list's opening parenthesis goes first
        int Seq;
        char Ch;
    };
    std::vector<TInsert> ins;
    struct TOpen
    {
        qsizetype Pos;
        bool List;
    };
    std::vector<TOpen> open;
    int seq = 0;
    bool inString = false;
    const qsizetype n = t.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = t[i];
        if (inString) {
            if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        switch (c.unicode()) {
        case '"':
            inString = true;
            break;
        case '[': {
            // A set is skipped to its first "]"; with none, the rest of the text is skipped.
            const qsizetype j = t.indexOf(QLatin1Char(']'), i + 1);
            i = j < 0 ? n : j;
            break;
        }
        case '(':
            open.push_back({i, false});
            break;
        case ')':
            if (!open.empty()) {
                if (open.back().List)
                    ins.push_back({i, 1, seq++, ')'});
                open.pop_back();
            }
            break;
        case ',':
            if (!open.empty() && !open.back().List) {
                open.back().List = true;
                ins.push_back({open.back().Pos + 1, 0, seq++, '('});
            }
            // A comma outside any parenthesis is wrapped too, so "a,b" becomes "a)(b".
            ins.push_back({i, 1, seq++, ')'});
            ins.push_back({i + 1, 1, seq++, '('});
            break;
        default:
            break;
        }
    }
    // At one position the "(" that opens a list (priority 0) comes before the ")" and "(" around a
    // comma, and the record order (Seq) settles the rest.
    std::sort(ins.begin(), ins.end(), [](const TInsert &a, const TInsert &b) {
        if (a.Pos != b.Pos)
            return a.Pos < b.Pos;
        if (a.Priority != b.Priority)
            return a.Priority < b.Priority;
        return a.Seq < b.Seq;
    });
    QString out;
    out.reserve(n + qsizetype(ins.size()));
    qsizetype at = 0;
    for (const TInsert &x : ins) {
        out += QStringView(t).sliced(at, x.Pos - at);
        at = x.Pos;
        out += QLatin1Char(x.Ch);
    }
    out += QStringView(t).sliced(at);
    return out;
}

// Thrown by the parser to unwind after Fail or a failed Enter; Compile catches it.
struct TStop
{
};

} // namespace

// A node of the table: Left and Right index other nodes (-1 for none), Func holds the function
// code of opFunc, and Text holds a literal, set or name as written.
struct TCalcul::TNode
{
    int Op = opNone;
    int Func = 0;
    int Left = -1;
    int Right = -1;
    QString Text;
    QString Expr; // the expression of a pending assignment
};

// Literals get ckUnknown, so Evaluate settles the kind of an untyped result at the end.
struct TCalcul::TValue
{
    QString Text;
    int Kind = ckUnknown;
};

// Lexer and recursive-descent parser into the node table.
class TCalcul::TParser
{
public:
    // Only a reference to the text is kept, so the text must outlive the parser, as Compile's
    // does.
    TParser(TCalcul &c, const QString &text) : m_c(c), m_t(text) {}

    // The root node; *balanced tells whether every parenthesis closed.
    int Run(bool *balanced)
    {
        // The first token is read with m_prevTok still tkStart, so a leading "-5" lexes as one
        // number.
        Next();
        const int root = Expression();
        *balanced = m_parens == 0;
        return root;
    }

private:
    enum TTok { tkStart, tkEnd, tkNumber, tkString, tkSet, tkName, tkAssign, tkFunc, tkLParen, tkRParen, tkOp };

    // Error keeps only the first message; the throw unwinds the whole descent.
    [[noreturn]] void Fail(const QString &text)
    {
        m_c.Error(text);
        throw TStop{};
    }

    int Add(int op, const QString &text = QString(), int left = -1, int right = -1, int func = 0)
    {
        // The node table is capped at kMaxNodes.
        if (m_c.m_nodes.size() >= size_t(kMaxNodes))
            Fail(Tr("Formula too complex"));
        TNode n;
        n.Op = op;
        n.Text = text;
        n.Left = left;
        n.Right = right;
        n.Func = func;
        m_c.m_nodes.push_back(std::move(n));
        return int(m_c.m_nodes.size() - 1);
    }

    // A dot is part of a name, so "a.b" is one variable.
    static bool IsNameChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('.'); }

    // start is where the number began, a "-" included; a point or an exponent must be followed by
    // digits, so "1." and "1e" fail. The text stays as written, so "007" evaluates to "007".
    void Number(qsizetype start)
    {
        const qsizetype n = m_t.size();
        while (m_pos < n && IsAsciiDigit(m_t[m_pos]))
            ++m_pos;
        if (m_pos < n && m_t[m_pos] == QLatin1Char('.')) {
            ++m_pos;
            const qsizetype from = m_pos;
            while (m_pos < n && IsAsciiDigit(m_t[m_pos]))
                ++m_pos;
            if (m_pos == from)
                Fail(Tr("Wrong number in ") + m_t);
        }
        if (m_pos < n && (m_t[m_pos] == QLatin1Char('e') || m_t[m_pos] == QLatin1Char('E'))) {
            ++m_pos;
            if (m_pos < n && (m_t[m_pos] == QLatin1Char('+') || m_t[m_pos] == QLatin1Char('-')))
                ++m_pos;
            const qsizetype from = m_pos;
            while (m_pos < n && IsAsciiDigit(m_t[m_pos]))
                ++m_pos;
            if (m_pos == from)
                Fail(Tr("Wrong number in ") + m_t);
        }
        m_tok = tkNumber;
        m_text = m_t.mid(start, m_pos - start);
    }

    void Next()
    {
        m_prevTok = m_tok;
        m_prevOp = m_op;
        const qsizetype n = m_t.size();
        while (m_pos < n) {
            const char16_t c = m_t[m_pos].unicode();
            // Control characters, spaces and braces are skipped alike; text between braces is
            // still read.
            if (c <= 13 || c == ' ' || c == '{' || c == '}')
                ++m_pos;
            else
                break;
        }
        if (m_pos >= n) {
            m_tok = tkEnd;
            return;
        }
        const QChar c = m_t[m_pos];
        // A doubled quote inside a string stands for one quote; a string with no closing quote
        // fails.
        if (c == QLatin1Char('"')) {
            QString s;
            ++m_pos;
            for (;;) {
                if (m_pos >= n)
                    Fail(Tr("String value end error"));
                const qsizetype q = m_t.indexOf(QLatin1Char('"'), m_pos);
                if (q < 0)
                    Fail(Tr("String value end error"));
                s += QStringView(m_t).sliced(m_pos, q - m_pos);
                m_pos = q + 1;
                if (m_pos < n && m_t[m_pos] == QLatin1Char('"')) {
                    s += QLatin1Char('"');
                    ++m_pos;
                    continue;
                }
                break;
            }
            m_tok = tkString;
            m_text = s;
            return;
        }
        if (IsAsciiDigit(c)) {
            Number(m_pos);
            return;
        }
        // "-" joins a number only at the start, after "(" or after a function's "("; elsewhere, as
        // in "a-1", it stays an operator.
        if (c == QLatin1Char('-') && m_pos + 1 < n && IsAsciiDigit(m_t[m_pos + 1]) &&
            (m_prevTok == tkStart || m_prevTok == tkLParen || m_prevTok == tkFunc)) {
            const qsizetype start = m_pos++;
            Number(start);
            return;
        }
        // Names start with a letter, "_", a quote or "[".
        if (c.isLetter() || c == QLatin1Char('_') || c == QLatin1Char('\'') || c == QLatin1Char('[')) {
            Name();
            return;
        }
        ++m_pos;
        m_tok = tkOp;
        switch (c.unicode()) {
        case '(': m_tok = tkLParen; break;
        case ')': m_tok = tkRParen; break;
        case '+': m_op = opAdd; break;
        case '-': m_op = opSub; break;
        case '*': m_op = opMul; break;
        case '/': m_op = opDiv; break;
        case ',': m_op = opComma; break;
        case ';': m_op = opSemicolon; break;
        case '=': m_op = opEq; break;
        case '^': m_op = opPow; break;
        case '<':
            m_op = opLt;
            if (m_pos < n && m_t[m_pos] == QLatin1Char('=')) {
                m_op = opLe;
                ++m_pos;
            } else if (m_pos < n && m_t[m_pos] == QLatin1Char('>')) {
                m_op = opNe;
                ++m_pos;
            }
            break;
        case '>':
            m_op = opGt;
            if (m_pos < n && m_t[m_pos] == QLatin1Char('=')) {
                m_op = opGe;
                ++m_pos;
            }
            break;
        case '|':
            m_op = opConcat;
            if (m_pos < n && m_t[m_pos] == QLatin1Char('|'))
                ++m_pos;
            break;
        default:
            // Any other character ends the text: what follows is not parsed.
            m_tok = tkEnd;
            m_pos = n;
            break;
        }
    }

    void Name()
    {
        const qsizetype n = m_t.size();
        const QChar c = m_t[m_pos];
        // A set ends at the first "]" followed by the end, a space or ";", so "x in [1,2] and y"
        // takes "[1,2]" as the set.
        if (c == QLatin1Char('[')) {
            qsizetype end = -1;
            for (qsizetype j = m_t.indexOf(QLatin1Char(']'), m_pos + 1); j >= 0; j = m_t.indexOf(QLatin1Char(']'), j + 1)) {
                if (j + 1 == n || m_t[j + 1] == QLatin1Char(' ') || m_t[j + 1] == QLatin1Char(';')) {
                    end = j;
                    break;
                }
            }
            if (end < 0)
                Fail(Tr("Invalid set parameter [..]"));
            m_tok = tkSet;
            m_text = m_t.mid(m_pos, end - m_pos + 1);
            m_pos = end + 1;
            return;
        }
        QString name, written;
        bool quoted = false;
        // A quoted name is never a function, keyword or operator word: 'and' reads the variable
        // "and". The quotes stay in the written form and Variable strips them.
        if (c == QLatin1Char('\'')) {
            qsizetype j = m_pos + 1;
            while (j < n && IsNameChar(m_t[j]))
                ++j;
            if (j >= n || m_t[j] != QLatin1Char('\''))
                Fail(Tr("Invalid varaible name ") + m_t.mid(m_pos, j - m_pos));
            written = m_t.mid(m_pos, j + 1 - m_pos);
            name = m_t.mid(m_pos + 1, j - m_pos - 1);
            quoted = true;
            m_pos = j + 1;
        } else {
            qsizetype j = m_pos;
            while (j < n && IsNameChar(m_t[j]))
                ++j;
            name = written = m_t.mid(m_pos, j - m_pos);
            m_pos = j;
        }
        // A name followed by "(" must be a function of the table; any other name fails.
        if (!quoted && m_pos < n && m_t[m_pos] == QLatin1Char('(')) {
            const int func = Functions().value(name.toLower() + QLatin1Char('('), 0);
            if (func == 0)
                Fail(Tr("Invalid function ") + name + QStringLiteral("...)"));
            ++m_pos;
            m_tok = tkFunc;
            m_func = func;
            return;
        }
        // The assigned expression is taken as raw text up to the first ";" outside quotes and is
        // run later through EvalNested. Until the assignment runs, a variable named "@@" plus the
        // name holds that text in brackets; EvalNode removes it. "a:=1+2; a*2" thus reads an
        // assignment, then ";", then a*2.
        if (m_pos + 1 < n && m_t[m_pos] == QLatin1Char(':') && m_t[m_pos + 1] == QLatin1Char('=')) {
            qsizetype k = m_pos + 2;
            bool inString = false;
            for (; k < n; ++k) {
                if (m_t[k] == QLatin1Char('"'))
                    inString = !inString;
                else if (m_t[k] == QLatin1Char(';') && !inString)
                    break;
            }
            m_expr = m_t.mid(m_pos + 2, k - m_pos - 2);
            m_text = name;
            m_pos = k;
            m_tok = tkAssign;
            m_c.SetVar(QStringLiteral("@@") + name, QLatin1Char('[') + m_expr + QLatin1Char(']'));
            return;
        }
        // Only unquoted names of two or more letters are checked, and case counts: "AND" is a
        // variable.
        if (!quoted && name.size() > 1) {
            static const QHash<QString, int> words = {
                {QStringLiteral("and"), opAnd},   {QStringLiteral("or"), opOr},     {QStringLiteral("div"), opIntDiv},
                {QStringLiteral("mod"), opMod},   {QStringLiteral("in"), opIn},     {QStringLiteral("like"), opLike},
                {QStringLiteral("wildcard"), opWildcard},
            };
            const int op = words.value(name, opNone);
            if (op != opNone) {
                m_tok = tkOp;
                m_op = op;
                return;
            }
        }
        m_tok = tkName;
        m_text = written;
    }

    void Enter()
    {
        // TCalcul::Enter has already set the error when the depth limit stops the parse.
        if (!m_c.Enter())
            throw TStop{};
    }

    // The lowest level takes only + and -; every other binary operator binds tighter inside Term.
    // So "1+2*3" gives 7, but "a=1+1" parses as (a=1)+1.
    int Expression()
    {
        Enter();
        int node = Term();
        while (m_tok == tkOp && (m_op == opAdd || m_op == opSub)) {
            const int op = m_op;
            Next();
            const int right = Term();
            node = Add(op, QString(), node, right);
        }
        if (m_tok == tkRParen) {
            // Closes one parenthesis; one too many stops the parse unbalanced.
            if (--m_parens >= 0)
                Next();
        } else if (m_tok != tkEnd) {
            Fail(Tr("Invalid expression"));
        }
        m_c.Leave();
        return node;
    }

    static bool IsTermOp(int op)
    {
        switch (op) {
        case opMul:
        case opDiv:
        case opIntDiv:
        case opMod:
        case opConcat:
        case opIn:
        case opAnd:
        case opOr:
        case opEq:
        case opLt:
        case opLe:
        case opGt:
        case opGe:
        case opNe:
        case opLike:
        case opWildcard:
        case opComma:
        case opSemicolon:
            return true;
        default:
            return false;
        }
    }

    // The node of a token that stands for itself.
    static int LeafOp(TTok tok)
    {
        switch (tok) {
        case tkNumber: return opNumber;
        case tkString: return opString;
        case tkSet: return opSet;
        case tkName: return opName;
        default: return opNone;
        }
    }

    int Term()
    {
        int unary = opNone;
        // A sign is unary at the start, after "(" or a function's "(", or right after + or -.
        // "1--2" is 1-(-2) = 3; a unary minus covers the whole Term, so "-x*y" is -(x*y).
        if (m_tok == tkOp && (m_op == opSub || m_op == opAdd) &&
            (m_prevTok == tkStart || m_prevTok == tkLParen || m_prevTok == tkFunc ||
             (m_prevTok == tkOp && (m_prevOp == opAdd || m_prevOp == opSub)))) {
            unary = m_op;
            Next();
        }
        int node = Factor();
        while (m_tok == tkOp && IsTermOp(m_op)) {
            const int op = m_op;
            Next();
            const int right = Factor();
            node = Add(op, QString(), node, right);
        }
        if (unary == opSub)
            node = Add(opNeg, QString(), node);
        return node;
    }

    // Each "(" counts toward m_parens; the Expression inside consumes the matching ")". A
    // function's argument list is one expression whose commas become comma nodes.
    int Factor()
    {
        Enter();
        int node = -1;
        switch (m_tok) {
        case tkLParen:
            // The ")" that ends this group is consumed by the Expression below.
            ++m_parens;
            Next();
            node = Expression();
            break;
        case tkNumber:
        case tkString:
        case tkSet:
        case tkName:
            node = Add(LeafOp(m_tok), m_text);
            Next();
            break;
        case tkAssign:
            node = Add(opAssign, m_text);
            m_c.m_nodes[size_t(node)].Expr = m_expr;
            Next();
            break;
        case tkFunc: {
            const int func = m_func;
            ++m_parens;
            Next();
            const int arg = Expression();
            node = Add(opFunc, QString(), arg, -1, func);
            break;
        }
        default:
            Fail(Tr("? operand "));
        }
        // Chained powers build left to right: "2^3^2" is (2^3)^2 = 64.
        while (m_tok == tkOp && m_op == opPow) {
            Next();
            const bool paren = m_tok == tkLParen;
            if (paren)
                Next();
            // A bare number, string or name only: no set, call or expression.
            const int leaf = m_tok == tkSet ? opNone : LeafOp(m_tok);
            if (leaf == opNone)
                Fail(Tr("Invalid values"));
            const int exponent = Add(leaf, m_text);
            Next();
            if (paren) {
                if (m_tok != tkRParen)
                    Fail(Tr("Invalid values"));
                Next();
            }
            node = Add(opPow, QString(), node, exponent);
        }
        m_c.Leave();
        return node;
    }

    TCalcul &m_c;
    const QString &m_t;
    qsizetype m_pos = 0;
    TTok m_tok = tkStart;
    TTok m_prevTok = tkStart;
    int m_op = opNone;
    int m_prevOp = opNone;
    int m_func = 0;
    int m_parens = 0;
    QString m_text;
    QString m_expr;
};

// ---------------------------------------------------------------------------

TCalcul::TCalcul() : m_ownBudget(std::make_unique<TBudget>()), m_budget(m_ownBudget.get()) {}

// A nested evaluator has no budget of its own: it charges the parent's and keeps the parent's
// fixed time for its date, now and time variables.
TCalcul::TCalcul(TBudget *budget, const QDateTime &fixedNow) : m_fixedNow(fixedNow), m_budget(budget) {}

TCalcul::~TCalcul() = default;

void TCalcul::SetTranslator(TTranslator translator)
{
    g_translator = translator;
}

void TCalcul::Error(const QString &text)
{
    // Only the first error counts; later messages are dropped until Compile or Evaluate clears the
    // flag.
    if (m_errorFlag)
        return;
    m_errorFlag = true;
    m_errorText = text;
}

// Each successful Enter must be matched by one Leave; the depth lives in the budget shared with
// nested evaluators.
bool TCalcul::Enter()
{
    if (m_budget->Depth >= kMaxDepth) {
        Error(Tr("Formula nested too deeply"));
        return false;
    }
    ++m_budget->Depth;
    return true;
}

void TCalcul::Leave()
{
    --m_budget->Depth;
}

bool TCalcul::CountChars(qsizetype n)
{
    // One value over kMaxText is too long on its own; the running total over kMaxChars fails too.
    if (n > kMaxText) {
        Error(Tr("Formula value too long"));
        return false;
    }
    m_budget->Chars += n;
    if (m_budget->Chars > kMaxChars) {
        Error(Tr("Formula too complex"));
        return false;
    }
    return true;
}

// Replaces every variable. The name is the text before the first "=", the value everything after
// it, neither trimmed; lines with no "=" or starting with "=" are skipped. A line of x and a
// quoted a=b gives the name x and the value with its quotes.
void TCalcul::SetVariables(const QString &text)
{
    m_vars.clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Line breaks may be "\n" or "\r\n".
        if (eq <= 0)
            continue;
        m_vars.push_back({line.left(eq), line.mid(eq + 1)});
    }
}

// Also lists variables added while evaluating, stamps and assignments included.
QString TCalcul::Variables() const
{
    QStringList lines;
    for (const TVar &v : m_vars)
        lines << v.Name + QLatin1Char('=') + v.Value;
    return lines.join(QLatin1Char('\n'));
}

bool TCalcul::VariableValue(const QString &name, QString &value) const
{
    const int i = FindVar(name);
    if (i < 0)
        return false;
    value = m_vars[size_t(i)].Value;
    return true;
}

// Names are compared without regard to case, first match wins.
int TCalcul::FindVar(const QString &name) const
{
    for (size_t i = 0; i < m_vars.size(); ++i)
        if (m_vars[i].Name.size() == name.size() && m_vars[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

void TCalcul::SetVar(const QString &name, const QString &value)
{
    const int i = FindVar(name);
    if (i >= 0)
        m_vars[size_t(i)].Value = value;
    else
        m_vars.push_back({name, value});
}

void TCalcul::SetStamps()
{
    // An invalid fixed time means the current time.
    const QDateTime now = m_fixedNow.isValid() ? m_fixedNow : QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    // DayNumber is left at 0; the formatters do not read it.
    TStampParts p{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec(), 0};
    const QString date = DateStamp(p), time = TimeStamp(p);
    const QLatin1Char q('"');
    SetVar(QStringLiteral("date"), q + date + q);
    SetVar(QStringLiteral("now"), q + date + QLatin1Char(' ') + time + q);
    SetVar(QStringLiteral("time"), q + time + q);
}

int TCalcul::Compile(const QString &text, bool setStamps)
{
    // Every compile starts from an empty table and a cleared error.
    m_nodes.clear();
    m_root = -1;
    m_errorFlag = false;
    m_errorText.clear();
    if (setStamps)
        SetStamps();
    const int depth = m_budget->Depth;
    bool balanced = false;
    int root = -1;
    try {
        TParser parser(*this, text);
        root = parser.Run(&balanced);
    } catch (const TStop &) {
        // After a throw the pending Leave calls never ran, so the depth is put back as it was on
        // entry.
        m_budget->Depth = depth;
        m_nodes.clear();
        return -1;
    }
    // An unclosed "(" leaves m_parens above 0 and one ")" too many sends it below 0; both give -1,
    // and Evaluate then adds the error message.
    if (!balanced || m_errorFlag)
        return -1;
    m_root = root;
    return int(m_nodes.size());
}

bool TCalcul::Evaluate(QString &result)
{
    result.clear();
    m_errorFlag = false;
    m_errorText.clear();
    // Only a top-level evaluator resets its budget; a child shares and keeps the running totals.
    if (m_ownBudget)
        *m_ownBudget = TBudget();
    const int depth = m_budget->Depth;
    const size_t spine = m_spine.size();
    try {
        m_stack.clear();
        // Any quote in the formula makes an untyped result a string.
        const int guess = Formula.contains(QLatin1Char('"')) ? ckString : ckNumeric;
        qsizetype end = Formula.size();
        // Trailing blanks and semicolons are trimmed, so "a:=1;" does not end with an empty
        // statement.
        while (end > 0 && (IsBlank(Formula[end - 1]) || Formula[end - 1] == QLatin1Char(';')))
            --end;
        const QString text = GroupArguments(Formula.left(end));
        if (Compile(text, true) < 0) {
            Error(Tr("invalid formule"));
            return false;
        }
        const TValue v = Eval(m_root);
        m_stack.clear();
        if (m_errorFlag)
            return false;
        // A result of string kind is quoted unless it already is: abc is returned with quotes
        // around it.
        m_resultKind = v.Kind != ckUnknown ? v.Kind : guess;
        result = v.Text;
        if (m_resultKind == ckString && !IsQuoted(TrimBlanks(result)))
            result = QLatin1Char('"') + result + QLatin1Char('"');
        return true;
    } catch (...) {
        // Catches everything else, putting back the depth and the spine so the evaluator can run
        // again.
        m_budget->Depth = depth;
        m_spine.resize(spine);
        m_stack.clear();
        result.clear();
        Error(Tr("invalid formule"));
        return false;
    }
}

// ---------------------------------------------------------------------------

double TCalcul::Num(const TValue &v)
{
    // Text that is not a number sets an error and reads as 0.
    double x = 0;
    if (ParseNumber(v.Text, x))
        return x;
    Error(Tr("Error, convert to numeric value:") + v.Text);
    return 0;
}

qint64 TCalcul::Int(const TValue &v)
{
    const double x = Num(v);
    // The value is nudged 1e-7 away from zero before truncation, so 2.9999999999 gives 3 and -0.5
    // gives 0.
    const double y = x >= 0 ? x + 0.0000001 : x - 0.0000001;
    // Also refuses NaN, whose comparison is false, and keeps the cast in range.
    if (!(std::fabs(y) < 9.2e18)) {
        Error(Tr("invalid formule"));
        return 0;
    }
    return qint64(y);
}

TCalcul::TValue TCalcul::NumValue(double x)
{
    // Infinite or NaN results, such as sqrt(-1) or ln(0), become an error with the value 0.
    if (!std::isfinite(x)) {
        Error(Tr("invalid formule"));
        return {QStringLiteral("0"), ckNumeric};
    }
    return {FormatNumber(x), ckNumeric};
}

TCalcul::TValue TCalcul::Variable(const QString &written)
{
    // A quoted value reads as a string without its quotes; any other value is numeric as it
    // stands, even when it is no number.
    const bool quoted = written.startsWith(QLatin1Char('\''));
    const int i = FindVar(quoted ? written.mid(1, written.size() - 2) : written);
    if (i < 0) {
        if (!written.isEmpty() && (written[0].isLetter() || quoted || written.startsWith(QLatin1String("@@"))))
            Error(Tr("Unknown variable:") + written);
        else
            Error(Tr("Unknown variable:") + written + Tr(", invalid character in name"));
        return {};
    }
    const QString &value = m_vars[size_t(i)].Value;
    if (IsQuoted(value))
        return {Dequote(value), ckString};
    return {value, ckNumeric};
}

// A formula run by an evaluator of its own on a copy of the variables.
TCalcul::TValue TCalcul::EvalNested(const QString &formula, int *kind)
{
    // After an error the result is lost anyway: a nested run would only
    // spend time (and would recurse on for a formula that evaluates itself).
    if (m_errorFlag) {
        *kind = ckUnknown;
        return {};
    }
    // A nested run costs as much as the nodes of a good formula.
    m_budget->Steps += 200 + formula.size();
    if (m_budget->Steps > kMaxSteps) {
        Error(Tr("Formula too complex"));
        *kind = ckUnknown;
        return {};
    }
    // The child runs on a copy of the variables, so its own assignments stay in the child; only
    // the result text comes back.
    TCalcul child(m_budget, m_fixedNow);
    // The child runs Evaluate, which compiles with stamps, so date, now and time are set again in
    // the copy.
    child.m_vars = m_vars;
    child.Formula = formula;
    QString result;
    if (!child.Evaluate(result)) {
        // The child's first message becomes this evaluator's error.
        Error(child.m_errorText);
        *kind = ckUnknown;
        return {};
    }
    *kind = child.m_resultKind;
    return {result, child.m_resultKind};
}

bool TCalcul::ReadStamp(const QString &text, double &stamp)
{
    // Quotes are removed and blanks around "/" and ":" dropped, so "1 / 2" reads as "1/2".
    static const QRegularExpression blanks(QStringLiteral("\\s*([/:])\\s*"));
    QString s = text;
    s.remove(QLatin1Char('"'));
    s = s.trimmed();
    s.replace(blanks, QStringLiteral("\\1"));
    const bool hasDate = s.contains(QLatin1Char('/'));
    const bool hasTime = s.contains(QLatin1Char(':'));
    // A missing part takes its default: date parts 1, time parts 0. A part beyond its limit fails
    // the whole text, which keeps the sums below in range.
    const auto part = [this](QStringView p, qint64 missing, qint64 limit, bool &ok) -> qint64 {
        if (TrimBlanks(p).isEmpty())
            return missing;
        const qint64 v = Int({p.toString(), ckNumeric});
        if (v > limit || v < -limit)
            ok = false;
        return v;
    };
    bool ok = true;
    bool dated = false;
    qint64 days = 0;
    double ms = 0;
    const auto dateDays = [](qint64 y, qint64 m, qint64 d) {
        // Months outside 1..12 carry into the years, surplus days into the months.
        const qint64 m0 = m - 1;
        // Months carry into years: month 13 becomes month 1 of the next year, month 0 month 12 of
        // the year before. The result is never earlier than the first day of year 1.
        const qint64 carry = m0 >= 0 ? m0 / 12 : -((-m0 + 11) / 12);
        y += carry;
        m = m0 - carry * 12 + 1;
        return std::max(DaysFromCivil(y, m, 1) + d - 1, DaysFromCivil(1, 1, 1));
    };
    // Pieces split by spaces are each a date y/m/d or a time h:m:s.ms and add up. Text with
    // neither "/" nor ":" is a year alone, read as its first day. "12:30" gives 750 minutes, so
    // 0.5208333 days.
    if (hasDate || hasTime) {
        const QStringList pieces = s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &piece : pieces) {
            if (piece.contains(QLatin1Char('/'))) {
                const QList<QStringView> f = QStringView(piece).split(QLatin1Char('/'));
                const qint64 y = part(f[0], 1, 10000000, ok);
                const qint64 m = f.size() > 1 ? part(f[1], 1, 100000000, ok) : 1;
                const qint64 d = f.size() > 2 ? part(f[2], 1, 4000000000LL, ok) : 1;
                if (ok)
                    days += dateDays(y, m, d);
                dated = true;
            } else if (piece.contains(QLatin1Char(':'))) {
                const QList<QStringView> f = QStringView(piece).split(QLatin1Char(':'));
                const qint64 h = part(f[0], 0, 100000000, ok);
                const qint64 mi = f.size() > 1 ? part(f[1], 0, 10000000000LL, ok) : 0;
                qint64 sec = 0, msec = 0;
                if (f.size() > 2) {
                    const qsizetype dot = f[2].indexOf(QLatin1Char('.'));
                    sec = part(dot < 0 ? f[2] : f[2].left(dot), 0, 1000000000000LL, ok);
                    if (dot >= 0)
                        msec = part(f[2].sliced(dot + 1), 0, 1000000000000000LL, ok);
                }
                if (ok)
                    ms += ((double(h) * 60 + double(mi)) * 60 + double(sec)) * 1000 + double(msec);
            } else {
                // Any other piece fails: with Num's conversion message when it is no number,
                // otherwise with the error below.
                Num({piece, ckNumeric});
                ok = false;
            }
        }
    } else {
        const qint64 y = part(s, 1, 10000000, ok);
        if (ok)
            days = dateDays(y, 1, 1);
        dated = true;
    }
    if (m_errorFlag)
        return false;
    // A time with no date gives only the fraction of a day.
    stamp = double(dated ? days + kStampEpoch : 0) + ms / kDayMs;
    if (!ok || !std::isfinite(stamp) || stamp >= kEndStamp) {
        Error(Tr("invalid formule"));
        return false;
    }
    return true;
}

// The left spine of a chain of binary operations is walked without
// recursion, so a long 1+1+...+1 costs no stack.
TCalcul::TValue TCalcul::Eval(int index)
{
    // Checks the index: a function with no argument has Left -1.
    if (index < 0 || size_t(index) >= m_nodes.size()) {
        Error(Tr("Invalid formula (..)"));
        return {};
    }
    if (!Enter())
        return {};
    // The chain of left operands is pushed on m_spine and evaluated from the innermost upward. For
    // 1+2+3, the spine holds the outer and inner Add; 1 is evaluated, then the inner node gives 3
    // and the outer 6. Right operands still recurse.
    const size_t base = m_spine.size();
    int cur = index;
    while (IsBinary(m_nodes[size_t(cur)].Op) && m_nodes[size_t(cur)].Left >= 0 &&
           size_t(m_nodes[size_t(cur)].Left) < m_nodes.size()) {
        m_spine.push_back(cur);
        cur = m_nodes[size_t(cur)].Left;
    }
    TValue v;
    if (++m_budget->Steps > kMaxSteps) {
        Error(Tr("Formula too complex"));
    } else {
        v = EvalNode(m_nodes[size_t(cur)], nullptr);
        // Each node applied costs one step; after the limit the remaining nodes are only popped.
        while (m_spine.size() > base) {
            const int at = m_spine.back();
            m_spine.pop_back();
            if (++m_budget->Steps > kMaxSteps) {
                Error(Tr("Formula too complex"));
                v = TValue();
                continue;
            }
            v = EvalNode(m_nodes[size_t(at)], &v);
        }
    }
    m_spine.resize(base);
    Leave();
    // Every value counts toward the character budget.
    if (!CountChars(v.Text.size()))
        return {};
    return v;
}

// One node; for a binary operation `left` is its left operand, already
// evaluated.
TCalcul::TValue TCalcul::EvalNode(const TNode &n, TValue *left)
{
    // Takes the value prepared on the spine or, when EvalNode is called on its own, evaluates the
    // left operand.
    const auto leftValue = [&]() { return left ? std::move(*left) : Eval(n.Left); };
    switch (n.Op) {
    case opNumber:
    case opString:
        // Literals are untyped; a string literal is already without its quotes.
        return {n.Text, ckUnknown};
    case opSet:
        // A set evaluates to its text, brackets included.
        return {n.Text.trimmed(), ckUnknown};
    case opName:
        return Variable(n.Text);
    case opAssign: {
        // The expression runs in a nested evaluator. The pending "@@" variable is removed even
        // when it fails; on success the variable gets the result text, which Evaluate quoted when
        // it was a string, so assigning a quoted ab stores it quoted and later reads it back as a
        // string, while the assignment itself yields ab unquoted.
        const QString name = n.Text.startsWith(QLatin1Char('\'')) ? n.Text.mid(1, n.Text.size() - 2) : n.Text;
        int kind = ckUnknown;
        const TValue r = EvalNested(n.Expr, &kind);
        const int pending = FindVar(QStringLiteral("@@") + name);
        if (pending >= 0)
            m_vars.erase(m_vars.begin() + pending);
        if (m_errorFlag)
            return {};
        // SetVar replaces the variable or adds it.
        SetVar(name, r.Text);
        if (kind == ckString && IsQuoted(r.Text))
            return {Dequote(r.Text), ckString};
        return {r.Text, kind};
    }
    case opNeg:
        return NumValue(-Num(Eval(n.Left)));
    case opFunc:
        return n.Func >= fnCopy ? EvalParamsFunction(n) : EvalFunction(n);
    default:
        break;
    }
    if (!IsBinary(n.Op)) {
        Error(Tr("Internal error oper code ") + QString::number(n.Op));
        return {};
    }
    TValue l = leftValue();
    switch (n.Op) {
    case opAnd:
    case opOr: {
        // True means 1 or more, so 0.5 is false. When the left side decides, the right is never
        // evaluated, and its errors and assignments do not happen.
        const bool a = Num(l) >= 1;
        if (n.Op == opAnd && !a)
            return {QStringLiteral("0"), ckNumeric};
        if (n.Op == opOr && a)
            return {QStringLiteral("1"), ckNumeric};
        const bool b = Num(Eval(n.Right)) >= 1;
        return {b ? QStringLiteral("1") : QStringLiteral("0"), ckNumeric};
    }
    case opIn: {
        // The right operand must be a set literal, not an expression.
        if (n.Right < 0 || size_t(n.Right) >= m_nodes.size() || m_nodes[size_t(n.Right)].Op != opSet) {
            Error(Tr("Invalid parameter for operation in [..]"));
            return {};
        }
        QString set = m_nodes[size_t(n.Right)].Text.trimmed();
        // The brackets become commas, spaces and quotes next to each comma go, and ".0" or ".00"
        // before a comma is dropped; 2 tested in a set of 1, 2.0 and quoted 3 looks for ",2," in
        // ",1,2,3," and finds it.
        set.replace(QLatin1Char('['), QLatin1Char(',')).replace(QLatin1Char(']'), QLatin1Char(','));
        QString list;
        list.reserve(set.size());
        const auto loose = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('"'); };
        for (qsizetype i = 0; i < set.size(); ++i) {
            if (set[i] == QLatin1Char(',')) {
                while (!list.isEmpty() && loose(list.back()))
                    list.chop(1);
                list += QLatin1Char(',');
                while (i + 1 < set.size() && loose(set[i + 1]))
                    ++i;
            } else {
                list += set[i];
            }
        }
        // Only the value's ".0" or ".00" ending is dropped; its spaces and quotes stay.
        list.replace(QLatin1String(".00,"), QLatin1String(",")).replace(QLatin1String(".0,"), QLatin1String(","));
        QString value = l.Text;
        if (value.endsWith(QLatin1String(".00")))
            value.chop(3);
        else if (value.endsWith(QLatin1String(".0")))
            value.chop(2);
        const bool found = list.contains(QLatin1Char(',') + value + QLatin1Char(','));
        return {found ? QStringLiteral("1") : QStringLiteral("0"), ckNumeric};
    }
    default:
        break;
    }
    TValue r = Eval(n.Right);
    const auto boolean = [](bool b) { return TValue{b ? QStringLiteral("1") : QStringLiteral("0"), ckNumeric}; };
    switch (n.Op) {
    case opAdd:
        return NumValue(Num(l) + Num(r));
    case opSub:
        return NumValue(Num(l) - Num(r));
    case opMul:
        return NumValue(Num(l) * Num(r));
    case opDiv: {
        const double a = Num(l), b = Num(r);
        // A divisor within 1e-8 of zero gives 0, not an error.
        return NumValue(std::fabs(b) < 0.00000001 ? 0.0 : a / b);
    }
    case opPow:
        return NumValue(std::pow(Num(l), Num(r)));
    case opIntDiv:
    case opMod: {
        const qint64 a = Int(l), b = Int(r);
        if (b == 0) {
            if (n.Op == opIntDiv)
                return {QStringLiteral("0"), ckNumeric};
            Error(Tr("invalid formule"));
            return {};
        }
        if (b == -1) // the one quotient that overflows
            return NumValue(n.Op == opIntDiv ? -double(a) : 0.0);
        // C++ division truncates toward zero: -7 div 2 is -3, -7 mod 2 is -1.
        return NumValue(double(n.Op == opIntDiv ? a / b : a % b));
    }
    case opConcat:
        if (!CountChars(l.Text.size() + r.Text.size()))
            return {};
        return {l.Text + r.Text, ckString};
    case opEq:
        // Equality compares text, so 1 = 1.0 is 0, while the order tests below compare numbers.
        return boolean(l.Text == r.Text);
    case opNe:
        return boolean(l.Text != r.Text);
    case opLt:
    case opLe:
    case opGt:
    case opGe: {
        double a = 0, b = 0;
        int c;
        // Both sides numbers: numeric order; otherwise the locale's text order.
        if (ParseNumber(l.Text, a) && ParseNumber(r.Text, b))
            c = a < b ? -1 : (a > b ? 1 : 0);
        else
            c = QString::localeAwareCompare(l.Text, r.Text);
        switch (n.Op) {
        case opLt: return boolean(c < 0);
        case opLe: return boolean(c <= 0);
        case opGt: return boolean(c > 0);
        default: return boolean(c >= 0);
        }
    }
    case opLike:
        // like uses % and _, wildcard uses * and ?; both ignore case.
        return boolean(MatchMask(l.Text, r.Text, QLatin1Char('%'), QLatin1Char('_')));
    case opWildcard:
        return boolean(MatchMask(l.Text, r.Text, QLatin1Char('*'), QLatin1Char('?')));
    case opSemicolon:
        // Both sides are evaluated and the right one is kept untyped; the left runs for its
        // effects, such as assignments.
        return {r.Text, ckUnknown};
    case opComma:
        // The right argument goes under the function's code and marker.
        if (m_stack.size() < 2) {
            Error(Tr("Internal error, function with params"));
            return {};
        }
        // For f((a),(b),(c)) the inner comma puts b and the outer puts c just below the code and
        // marker, so they stack in order; the leftmost argument a passes up as the value.
        m_stack.insert(m_stack.end() - 2, r.Text);
        return {l.Text, ckUnknown};
    default:
        Error(Tr("Internal error oper code ") + QString::number(n.Op));
        return {};
    }
}

TCalcul::TValue TCalcul::EvalFunction(const TNode &n)
{
    // The argument is evaluated once, before the function is chosen.
    const TValue a = Eval(n.Left);
    const auto text = [](QString s) { return TValue{std::move(s), ckString}; };
    const auto split = [&](double stamp, TStampParts &p) {
        if (m_errorFlag)
            return false;
        if (!SplitStamp(stamp, p)) {
            Error(Tr("invalid formule"));
            return false;
        }
        return true;
    };
    // The argument as stamp text ("2024/02/29 12:00") or as a day count.
    const auto stampParts = [&](TStampParts &p) {
        double stamp = 0;
        return ReadStamp(a.Text, stamp) && split(stamp, p);
    };
    // The argument read as a day count whose fraction is the time.
    const auto numberParts = [&](TStampParts &p) { return split(Num(a), p); };
    switch (n.Func) {
    case fnSin: return NumValue(std::sin(Num(a)));
    case fnCos: return NumValue(std::cos(Num(a)));
    case fnTg: return NumValue(std::tan(Num(a)));
    case fnCtg: {
        // Where the tangent vanishes, as for "/": 0.
        const double t = std::tan(Num(a));
        return NumValue(std::fabs(t) < 0.00000001 ? 0.0 : 1 / t);
    }
    case fnArcsin: return NumValue(std::asin(Num(a)));
    case fnArccos: return NumValue(std::acos(Num(a)));
    case fnArctg: return NumValue(std::atan(Num(a)));
    case fnArcctg: return NumValue(std::numbers::pi / 2 - std::atan(Num(a)));
    case fnSh:
    case fnCh:
    case fnTh:
    case fnCth: {
        // Computed from exp; cth(0) divides by zero, and NumValue turns the result into an error.
        const double x = Num(a), p = std::exp(x), m = std::exp(-x);
        switch (n.Func) {
        case fnSh: return NumValue((p - m) / 2);
        case fnCh: return NumValue((p + m) / 2);
        case fnTh: return NumValue((p - m) / (p + m));
        // cth: hyperbolic cosine over sine.
        default: return NumValue((p + m) / (p - m));
        }
    }
    case fnAbs: return NumValue(std::fabs(Num(a)));
    case fnSqrt: return NumValue(std::sqrt(Num(a)));
    case fnLn: return NumValue(std::log(Num(a)));
    case fnExp: return NumValue(std::exp(Num(a)));
    case fnSign: {
        const double x = Num(a);
        // Values in the narrow band around zero give 0.
        return NumValue(x < -0.0000001 ? -1.0 : (x > 0.00000001 ? 1.0 : 0.0));
    }
    case fnHeaviside: return NumValue(Num(a) >= 0 ? 1.0 : 0.0);
    case fnFrac: {
        const double x = Num(a);
        return NumValue(x - std::trunc(x));
    }
    case fnTrunc: return NumValue(std::trunc(Num(a)));
    // True means 1 or more, so not(0.5) is 1.
    case fnNot: return NumValue(Num(a) >= 1 ? 0.0 : 1.0);
    // Reads through Int's rounding, so 0.9999999999 counts as 1.
    case fnLogic: return NumValue(Int(a) >= 1 ? 1.0 : 0.0);
    case fnNumeric: {
        QString s = a.Text;
        // Spaces are removed first: "1 000,5" gives 1000.5.
        s.remove(QLatin1Char(' '));
        return NumValue(Num({s, ckNumeric}));
    }
    case fnString: return text(a.Text);
    // Length in UTF-16 units.
    case fnLength: return NumValue(double(a.Text.size()));
    case fnTrim: return text(TrimBlanks(a.Text).toString());
    case fnTrimLeft: return text(TrimLeft(a.Text));
    case fnTrimRight: return text(TrimRight(a.Text));
    case fnUpper: return text(a.Text.toUpper());
    case fnLower: return text(a.Text.toLower());
    case fnChar: {
        const qint64 code = Int(a);
        if (code < 0 || code > 0x10FFFF) {
            Error(Tr("invalid formule"));
            return {};
        }
        // Codes up to 0xFFFF give one unit, higher ones a surrogate pair.
        if (code <= 0xFFFF)
            return text(QString(QChar(char16_t(code))));
        const char32_t c = char32_t(code);
        return text(QString::fromUcs4(&c, 1));
    }
    case fnAscii:
        // Empty text gives an empty numeric value; otherwise the code of the first UTF-16 unit.
        if (a.Text.isEmpty())
            return {QString(), ckNumeric};
        return NumValue(a.Text[0].unicode());
    // The argument is a name, compared without regard to case.
    case fnExistVar: return NumValue(FindVar(a.Text) >= 0 ? 1.0 : 0.0);
    case fnFreeVar: {
        const int i = FindVar(a.Text);
        // Removes the variable from this evaluator's list only.
        if (i >= 0)
            m_vars.erase(m_vars.begin() + i);
        return NumValue(i >= 0 ? 1.0 : 0.0);
    }
    case fnEval: {
        QString f = TrimBlanks(a.Text).toString();
        // A text in brackets runs without them.
        if (f.startsWith(QLatin1Char('[')) && f.endsWith(QLatin1Char(']')))
            f = f.mid(1, f.size() - 2);
        int kind = ckUnknown;
        const TValue r = EvalNested(f, &kind);
        if (kind == ckString && IsQuoted(r.Text))
            return {Dequote(r.Text), ckString};
        return {r.Text, kind};
    }
    case fnLastDay: {
        TStampParts p;
        if (!numberParts(p))
            return {};
        // Days in the stamp's month: 28 to 31.
        return NumValue(DaysInMonth(p.Year, p.Month));
    }
    case fnWeekday: {
        TStampParts p;
        if (!stampParts(p))
            return {};
        // Day 0 of the count (1970-01-01) was a Thursday.
        const qint64 w = ((p.DayNumber + 3) % 7 + 7) % 7;
        // Day 0 gives 4, so Sunday is 1 and Saturday 7.
        return NumValue(double(w + 1));
    }
    case fnYear:
    case fnMonth:
    case fnDay:
    case fnHour:
    case fnMinute:
    case fnSec: {
        TStampParts p;
        if (!stampParts(p))
            return {};
        switch (n.Func) {
        case fnYear: return NumValue(double(p.Year));
        case fnMonth: return NumValue(p.Month);
        case fnDay: return NumValue(p.Day);
        case fnHour: return NumValue(p.Hour);
        case fnMinute: return NumValue(p.Minute);
        // Milliseconds have no function of their own.
        default: return NumValue(p.Second);
        }
    }
    case fnStrToStamp: {
        double stamp = 0;
        if (!ReadStamp(a.Text, stamp))
            return {};
        return NumValue(stamp);
    }
    case fnStampToDateStr:
    case fnStampToTimeStr:
    case fnStampToStr: {
        TStampParts p;
        if (!numberParts(p))
            return {};
        if (n.Func == fnStampToDateStr)
            return text(DateStamp(p));
        if (n.Func == fnStampToTimeStr)
            return text(TimeStamp(p));
        return text(DateStamp(p) + QLatin1Char(' ') + TimeStamp(p));
    }
    default:
        Error(Tr("Internal error oper code ") + QString::number(n.Func));
        return {};
    }
}

TCalcul::TValue TCalcul::EvalParamsFunction(const TNode &n)
{
    // The code and the marker go first; the comma nodes of the argument tree insert the further
    // arguments under them, and every nested list call pushes and pops its own pair above.
    const size_t base = m_stack.size();
    const QString code = QString::number(n.Func);
    m_stack.push_back(code);
    m_stack.push_back(kMarker);
    const TValue first = Eval(n.Left);
    const size_t size = m_stack.size();
    // The pair must still be on top with this call's code.
    if (size < base + 2 || m_stack[size - 1] != kMarker || m_stack[size - 2] != code) {
        Error(Tr("Internal error, function with params"));
        m_stack.resize(std::min(base, size));
        return {};
    }
    std::vector<TValue> args;
    args.reserve(size - base - 1);
    args.push_back({first.Text, ckUnknown});
    // Arguments below the code in the order written; the stack is cut back to where it was.
    for (size_t i = base; i < size - 2; ++i)
        args.push_back({std::move(m_stack[i]), ckUnknown});
    m_stack.resize(base);

    const bool aggregate = n.Func >= fnMaxVal;
    if (int(args.size()) < MinParams(n.Func)) {
        Error(aggregate ? Tr("Error, not enough params") : Tr("Not enough params"));
        return {};
    }
    // Positions and counts beyond any text are as good as the text's end.
    const auto position = [this](const TValue &v) { return std::clamp<qint64>(Int(v), -1, qint64(kMaxText) + 2); };
    const auto text = [](QString s) { return TValue{std::move(s), ckString}; };
    const QString &s = args[0].Text;
    const qint64 len = s.size();
    switch (n.Func) {
    // Positions are 1-based: copy of "abcdef" from 2 for 3 and copyto from 2 to 4 both give "bcd".
    // Without a third argument the rest is copied. A start below 1 starts at 1 but keeps the
    // count, so copy from 0 for 2 gives the first two characters.
    case fnCopy:
    case fnCopyTo: {
        qint64 from = position(args[1]);
        qint64 count = len;
        if (args.size() > 2)
            count = n.Func == fnCopy ? position(args[2]) : position(args[2]) - from + 1;
        if (n.Func == fnCopyTo && args.size() > 2 && position(args[2]) < from)
            return text(QString());
        if (from > len || count < 1)
            return text(QString());
        // The start moves to 1 only after the empty cases are settled.
        if (from < 1)
            from = 1;
        return text(s.mid(from - 1, std::min(count, len - from + 1)));
    }
    case fnPos: {
        // The first argument is what is sought and the second where: "c" in "abc" gives 3, no
        // match gives 0.
        const QString &sub = args[0].Text;
        if (sub.isEmpty())
            return NumValue(0);
        return NumValue(double(args[1].Text.indexOf(sub) + 1));
    }
    case fnDelete: {
        const qint64 from = position(args[1]);
        const qint64 count = args.size() > 2 ? position(args[2]) : len;
        // Out-of-range positions return the text unchanged, untyped.
        if (from < 1 || from > len || count < 1)
            return {s, ckUnknown};
        QString rest = s;
        rest.remove(from - 1, std::min(count, len - from + 1));
        return {rest, ckUnknown};
    }
    case fnReplace: {
        const QString &from = args[1].Text, &to = args[2].Text;
        // A flag counts as on only when it is exactly 1; without flags every match is replaced and
        // case is ignored.
        const bool all = args.size() > 3 ? Int(args[3]) == 1 : true;
        const Qt::CaseSensitivity cs = (args.size() > 4 ? Int(args[4]) == 1 : true) ? Qt::CaseInsensitive : Qt::CaseSensitive;
        if (from.isEmpty())
            return text(s);
        QString out;
        qsizetype at = 0;
        for (;;) {
            // Matching resumes after the replaced text, so a replacement never matches again.
            const qsizetype i = s.indexOf(from, at, cs);
            if (i < 0)
                break;
            if (out.size() + (i - at) + to.size() > kMaxText) {
                // Records the "too long" error before the text could pass kMaxText.
                CountChars(kMaxText + 1);
                return {};
            }
            out += QStringView(s).sliced(at, i - at);
            out += to;
            at = i + from.size();
            if (!all)
                break;
        }
        out += QStringView(s).sliced(at);
        return text(out);
    }
    case fnInsert: {
        const QString &sub = args[1].Text;
        // An empty text gives the inserted text; otherwise the position is clamped to 1..length+1,
        // so 99 appends.
        if (s.isEmpty())
            return text(sub);
        // insert takes the text, the text to insert, then the position.
        const qint64 at = std::clamp<qint64>(position(args[2]), 1, len + 1);
        if (!CountChars(s.size() + sub.size()))
            return {};
        QString out = s;
        out.insert(at - 1, sub);
        return text(out);
    }
    case fnIff:
        // Only a condition of exactly 1 picks the second argument; both branches have already been
        // evaluated.
        return text(Int(args[0]) == 1 ? args[1].Text : args[2].Text);
    case fnNumBase: {
        const qint64 v = Int(args[0]);
        const int radix = int(std::clamp<qint64>(Int(args[1]), 2, 16));
        // Negating in unsigned arithmetic keeps the lowest 64-bit value exact; numbase(255, 16)
        // gives "FF", a negative value gets "-".
        quint64 magnitude = v < 0 ? quint64(0) - quint64(v) : quint64(v);
        QString digits;
        do {
            digits.prepend(QLatin1Char("0123456789ABCDEF"[magnitude % quint64(radix)]));
            magnitude /= quint64(radix);
        } while (magnitude != 0 && digits.size() < 32);
        if (v < 0)
            digits.prepend(QLatin1Char('-'));
        return text(digits);
    }
    case fnBaseNum: {
        const int radix = int(std::clamp<qint64>(Int(args[1]), 2, 16));
        const QString digits = s.toUpper();
        double v = 0;
        // Any character other than 0-9 or A-F gives an empty numeric value; basenum("FF", 16)
        // gives 255.
        for (const QChar c : digits) {
            int d;
            if (IsAsciiDigit(c))
                d = c.unicode() - '0';
            else if (c.unicode() >= 'A' && c.unicode() <= 'F')
                d = c.unicode() - 'A' + 10;
            else
                return {QString(), ckNumeric};
            v = v * radix + d;
        }
        // A value below 1, so "0" as well, also gives an empty value.
        if (v < 1)
            return {QString(), ckNumeric};
        return NumValue(v);
    }
    case fnMaxVal:
    case fnMinVal:
    case fnSumVal:
    case fnAvgVal: {
        // Every argument must be a number; avgval(1, 2, 6) gives 3.
        double acc = Num(args[0]);
        for (size_t i = 1; i < args.size(); ++i) {
            const double x = Num(args[i]);
            if (n.Func == fnMaxVal)
                acc = std::max(acc, x);
            else if (n.Func == fnMinVal)
                acc = std::min(acc, x);
            else
                acc += x;
        }
        if (n.Func == fnAvgVal)
            acc /= double(args.size());
        return NumValue(acc);
    }
    default:
        Error(Tr("Internal error oper code ") + QString::number(n.Func));
        return {};
    }
}

// ---------------------------------------------------------------------------

bool ConvertByFormula(const QString &formula, const QString &read, QString &cardNumber)
{
    // The read text becomes the variable Value, a string with its quotes doubled; a string result
    // loses its quotes, and an empty result, an error or any exception gives false.
    cardNumber.clear();
    try {
        TCalcul calc;
        QString quoted = read;
        // Doubling keeps a quote inside the read text from ending the string.
        quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
        calc.SetVariables(QStringLiteral("Value=\"") + quoted + QLatin1Char('"'));
        calc.Formula = formula;
        QString result;
        if (!calc.Evaluate(result) || calc.ErrorFlag())
            return false;
        // Evaluate has quoted the string result, so the quotes are stripped again.
        if (calc.ResultKind() == ckString && IsQuoted(result))
            result = result.mid(1, result.size() - 2);
        if (result.isEmpty())
            return false;
        cardNumber = result;
        return true;
    } catch (...) {
        cardNumber.clear();
        return false;
    }
}

// Mask and text must be the same length: "#" needs a digit and keeps it, "*" takes any character,
// anything else must match exactly. Mask "##-##" on "12-34" gives "1234"; an empty read gives an
// empty number and true.
bool ConvertByCharMask(const QString &mask, const QString &read, QString &cardNumber)
{
    cardNumber.clear();
    if (read.isEmpty())
        return true;
    if (mask.size() != read.size())
        return false;
    QString digits;
    digits.reserve(read.size());
    for (qsizetype i = 0; i < mask.size(); ++i) {
        const QChar m = mask[i], c = read[i];
        // Only the "#" positions reach the number.
        if (m == QLatin1Char('#')) {
            if (!IsAsciiDigit(c))
                return false;
            digits += c;
        } else if (m != QLatin1Char('*') && m != c) {
            return false;
        }
    }
    cardNumber = digits;
    return true;
}

bool ConvertCardNumber(const QString &cardMask, const QString &read, QString &cardNumber)
{
    // A mask starting with "=" is a formula; an empty mask copies the read text unchanged.
    if (cardMask.startsWith(QLatin1Char('=')))
        return ConvertByFormula(cardMask.mid(1), read, cardNumber);
    if (cardMask.isEmpty()) {
        cardNumber = read;
        return true;
    }
    return ConvertByCharMask(cardMask, read, cardNumber);
}
