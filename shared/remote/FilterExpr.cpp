/*
 * Filter texts with comparisons, LIKE, IS [NOT] NULL, AND, OR, NOT and parentheses are turned into
 * a node tree whose field names are resolved to indexes once, when parsing. Matches then evaluates
 * that tree for one record through a value getter. TParser is a recursive-descent parser with one
 * token of lookahead: Advance scans the next token into m_tok, and each Parse level reads and
 * consumes it. The first error is recorded and the token is forced to End, so every level unwinds.
 * CompareValues sets the order used by the comparison operators.
 */
#include "FilterExpr.h"

#include "RemoteTypes.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

namespace {

bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// Bool counts as a number, so a TRUE literal compares with the number 1.
bool IsNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool IsIntegral(const QVariant &v)
{
    // Integral here means every numeric type except the two floating ones, Bool included.
    return IsNumber(v) && v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float;
}

template <class T>
int Cmp(const T &a, const T &b)
{
    // Only operator< is needed, so the same helper serves numbers, dates, times and byte arrays.
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

int CompareValues(const QVariant &a, const QVariant &b, bool caseInsensitive)
{
    // With a TUtf8Text on either side: two such values compared with case are ordered by their
    // bytes, and every other mix is compared again after OutwardValue.
    if (IsUtf8Text(a) || IsUtf8Text(b)) {
        // Byte order of UTF-8 is code point order; only folding case needs the text.
        if (IsUtf8Text(a) && IsUtf8Text(b) && !caseInsensitive) {
            const auto *ta = static_cast<const TUtf8Text *>(a.constData());
            const auto *tb = static_cast<const TUtf8Text *>(b.constData());
            const int c = ta->Bytes.compare(tb->Bytes);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        return CompareValues(OutwardValue(a), OutwardValue(b), caseInsensitive);
    }
    const bool an = IsNull(a), bn = IsNull(b);
    if (an || bn)
        return an && bn ? 0 : (an ? -1 : 1);
    if (IsIntegral(a) && IsIntegral(b))
        return Cmp(a.toLongLong(), b.toLongLong()); // exact for 64-bit keys
    if (IsNumber(a) && IsNumber(b))
        return Cmp(a.toDouble(), b.toDouble());
    // Example: a number 10 against the text "9": the text parses to 9.0, and the result is Cmp(10,
    // 9) = 1. Text that does not parse as a number falls through to the text compare at the end.
    if (IsNumber(a) != IsNumber(b)) {
        // A text literal against a number field (or the reverse): compare as numbers when it is one.
        bool ok = false;
        const QVariant &text = IsNumber(a) ? b : a;
        const double t = text.toString().trimmed().toDouble(&ok);
        if (ok) {
            const double n = (IsNumber(a) ? a : b).toDouble();
            return IsNumber(a) ? Cmp(n, t) : Cmp(t, n);
        }
    }
    const int ta = a.typeId(), tb = b.typeId();
    // A date compared with a date-time counts as midnight of that day.
    if (ta == QMetaType::QDateTime || tb == QMetaType::QDateTime) {
        const QDateTime da = ta == QMetaType::QDate ? QDateTime(a.toDate(), QTime(0, 0)) : a.toDateTime();
        const QDateTime db = tb == QMetaType::QDate ? QDateTime(b.toDate(), QTime(0, 0)) : b.toDateTime();
        return Cmp(da, db);
    }
    if (ta == QMetaType::QDate && tb == QMetaType::QDate)
        return Cmp(a.toDate(), b.toDate());
    if (ta == QMetaType::QTime && tb == QMetaType::QTime)
        return Cmp(a.toTime(), b.toTime());
    if (ta == QMetaType::QByteArray && tb == QMetaType::QByteArray)
        return Cmp(a.toByteArray(), b.toByteArray());
    // Any other mix is compared as text, with or without case.
    const int c = QString::compare(a.toString(), b.toString(), caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct TFilterExpr::TNode
{
    // And, Or and Not use the child nodes; Compare, IsNullTest and Like use the field and the
    // operand fields below.
    enum TKind { And, Or, Not, Compare, IsNullTest, Like } kind = Compare;
    std::unique_ptr<TNode> left, right;
    QString op;        // =, <>, <, >, <=, >=
    int field = -1;    // left operand: a field
    int otherField = -1; // right operand when it is a field
    QVariant literal;  // right operand when it is a literal
    bool negate = false;
    // The compiled pattern for Like; case folding is added when the node is evaluated.
    QRegularExpression like;
};

namespace {

struct TToken
{
    enum TType { End, Ident, Number, String, Op, LParen, RParen } type = End;
    QString text;
    QVariant value;
};

class TParser
{
public:
    TParser(const QString &text, const TFilterExpr::TFieldResolver &resolve) : m_text(text), m_resolve(resolve)
    {
        // The first token is read at once, so m_tok always holds the next unread token.
        Advance();
    }

    std::unique_ptr<TFilterExpr::TNode> ParseAll(QString *error)
    {
        auto node = ParseOr(0);
        // A token left after a full expression, as in "A = 1 B", is an error.
        if (node && m_tok.type != TToken::End)
            Fail(QStringLiteral("unexpected \"%1\"").arg(m_tok.text));
        if (!m_error.isEmpty()) {
            if (error)
                *error = QStringLiteral("Invalid filter \"%1\": %2").arg(m_text, m_error);
            return nullptr;
        }
        return node;
    }

private:
    using PNode = std::unique_ptr<TFilterExpr::TNode>;

    // Only the first message is kept; setting the token to End ends every loop and check that
    // follows.
    void Fail(const QString &why)
    {
        if (m_error.isEmpty())
            m_error = why;
        m_tok.type = TToken::End;
    }

    bool IsKeyword(const char *word) const
    {
        return m_tok.type == TToken::Ident && m_tok.text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }

    void Advance()
    {
        // Once an error is set, scanning stops and m_tok stays at End.
        if (!m_error.isEmpty())
            return;
        while (m_pos < m_text.size() && m_text[m_pos].isSpace())
            ++m_pos;
        m_tok = TToken();
        if (m_pos >= m_text.size())
            return;
        const QChar c = m_text[m_pos];
        if (c == QLatin1Char('(') || c == QLatin1Char(')')) {
            m_tok.type = c == QLatin1Char('(') ? TToken::LParen : TToken::RParen;
            m_tok.text = c;
            ++m_pos;
            return;
        }
        // Text can be quoted with either quote character, and a doubled quote stands for one:
        // 'it''s' gives it's.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            QString s;
            ++m_pos;
            for (;;) {
                if (m_pos >= m_text.size()) {
                    Fail(QStringLiteral("unterminated text"));
                    return;
                }
                if (m_text[m_pos] == c) {
                    if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == c) { // doubled quote
                        s += c;
                        m_pos += 2;
                        continue;
                    }
                    ++m_pos;
                    break;
                }
                s += m_text[m_pos++];
            }
            m_tok.type = TToken::String;
            m_tok.text = s;
            m_tok.value = s;
            return;
        }
        // A field name in brackets may hold spaces or operator characters; it ends at the first
        // closing bracket.
        if (c == QLatin1Char('[')) {
            const int end = m_text.indexOf(QLatin1Char(']'), m_pos);
            if (end < 0) {
                Fail(QStringLiteral("unterminated field name"));
                return;
            }
            m_tok.type = TToken::Ident;
            m_tok.text = m_text.mid(m_pos + 1, end - m_pos - 1);
            m_pos = end + 1;
            return;
        }
        // A minus or a dot starts a number only when a digit follows it, so "-5" and ".5" are
        // numbers.
        if (c.isDigit() || ((c == QLatin1Char('-') || c == QLatin1Char('.')) && m_pos + 1 < m_text.size() &&
                            (m_text[m_pos + 1].isDigit()))) {
            int end = m_pos + 1;
            while (end < m_text.size() && (m_text[end].isDigit() || m_text[end] == QLatin1Char('.') ||
                                           m_text[end] == QLatin1Char('e') || m_text[end] == QLatin1Char('E')))
                ++end;
            const QString num = m_text.mid(m_pos, end - m_pos);
            bool ok = false;
            // A whole number is kept as a 64-bit integer so it compares exactly; "2.5" fails that
            // parse and becomes a double.
            const qint64 i = num.toLongLong(&ok);
            if (ok)
                m_tok.value = i;
            else {
                const double d = num.toDouble(&ok);
                if (!ok) {
                    Fail(QStringLiteral("bad number \"%1\"").arg(num));
                    return;
                }
                m_tok.value = d;
            }
            m_tok.type = TToken::Number;
            m_tok.text = num;
            m_pos = end;
            return;
        }
        // Two-character operators are tried first, so "<=" is not read as "<" followed by "=".
        // "!=" is stored as "<>".
        static const char *const ops[] = {"<>", "<=", ">=", "!=", "=", "<", ">"};
        for (const char *op : ops) {
            const QLatin1String o(op);
            if (m_text.mid(m_pos, o.size()) == o) {
                m_tok.type = TToken::Op;
                m_tok.text = o == QLatin1String("!=") ? QStringLiteral("<>") : QString(o);
                m_pos += o.size();
                return;
            }
        }
        // Identifiers may contain dots, so a name like a.b is read as one token.
        if (c.isLetter() || c == QLatin1Char('_')) {
            int end = m_pos + 1;
            while (end < m_text.size() && (m_text[end].isLetterOrNumber() || m_text[end] == QLatin1Char('_') ||
                                           m_text[end] == QLatin1Char('.')))
                ++end;
            m_tok.type = TToken::Ident;
            m_tok.text = m_text.mid(m_pos, end - m_pos);
            m_pos = end;
            return;
        }
        Fail(QStringLiteral("unexpected character \"%1\"").arg(c));
    }

    PNode ParseOr(int depth)
    {
        // Depth grows with each parenthesis and each NOT, and past 64 parsing stops with an error
        // instead of recursing further.
        if (depth > 64) {
            Fail(QStringLiteral("nested too deeply"));
            return nullptr;
        }
        PNode left = ParseAnd(depth);
        // OR and AND group left to right, and AND binds tighter because each OR operand is a whole
        // AND chain: "A=1 OR B=2 AND C=3" becomes Or(A=1, And(B=2, C=3)).
        while (left && IsKeyword("OR")) {
            Advance();
            PNode right = ParseAnd(depth);
            if (!right)
                return nullptr;
            auto n = std::make_unique<TFilterExpr::TNode>();
            n->kind = TFilterExpr::TNode::Or;
            n->left = std::move(left);
            n->right = std::move(right);
            left = std::move(n);
        }
        return left;
    }

    PNode ParseAnd(int depth)
    {
        PNode left = ParseNot(depth);
        while (left && IsKeyword("AND")) {
            Advance();
            PNode right = ParseNot(depth);
            if (!right)
                return nullptr;
            auto n = std::make_unique<TFilterExpr::TNode>();
            n->kind = TFilterExpr::TNode::And;
            n->left = std::move(left);
            n->right = std::move(right);
            left = std::move(n);
        }
        return left;
    }

    PNode ParseNot(int depth)
    {
        // Repeated NOT prefixes nest, each adding one level of depth.
        if (IsKeyword("NOT")) {
            Advance();
            PNode inner = ParseNot(depth + 1);
            if (!inner)
                return nullptr;
            auto n = std::make_unique<TFilterExpr::TNode>();
            n->kind = TFilterExpr::TNode::Not;
            n->left = std::move(inner);
            return n;
        }
        return ParsePrimary(depth);
    }

    PNode ParsePrimary(int depth)
    {
        if (m_tok.type == TToken::LParen) {
            Advance();
            PNode inner = ParseOr(depth + 1);
            if (!inner)
                return nullptr;
            if (m_tok.type != TToken::RParen) {
                Fail(QStringLiteral("missing \")\""));
                return nullptr;
            }
            Advance();
            return inner;
        }
        if (m_tok.type != TToken::Ident) {
            Fail(m_tok.type == TToken::End ? QStringLiteral("unexpected end") : QStringLiteral("a field name expected before \"%1\"").arg(m_tok.text));
            return nullptr;
        }
        // The resolver gives the field's index, or a negative value for an unknown name.
        const int field = m_resolve(m_tok.text);
        if (field < 0) {
            Fail(QStringLiteral("unknown field \"%1\"").arg(m_tok.text));
            return nullptr;
        }
        Advance();
        auto n = std::make_unique<TFilterExpr::TNode>();
        n->field = field;
        if (IsKeyword("IS")) {
            Advance();
            n->kind = TFilterExpr::TNode::IsNullTest;
            if (IsKeyword("NOT")) {
                n->negate = true;
                Advance();
            }
            if (!IsKeyword("NULL")) {
                Fail(QStringLiteral("NULL expected after IS"));
                return nullptr;
            }
            Advance();
            return n;
        }
        // In LIKE, % matches any run of characters and _ matches one; every other character is
        // escaped. The anchored pattern must match the whole text, so 'AB%' matches "ABC" but not
        // "XABC".
        if (IsKeyword("NOT") || IsKeyword("LIKE")) {
            if (IsKeyword("NOT")) {
                n->negate = true;
                Advance();
                if (!IsKeyword("LIKE")) {
                    Fail(QStringLiteral("LIKE expected after NOT"));
                    return nullptr;
                }
            }
            Advance();
            if (m_tok.type != TToken::String) {
                Fail(QStringLiteral("a text expected after LIKE"));
                return nullptr;
            }
            QString pattern;
            for (const QChar ch : std::as_const(m_tok.text)) {
                if (ch == QLatin1Char('%'))
                    pattern += QLatin1String(".*");
                else if (ch == QLatin1Char('_'))
                    pattern += QLatin1Char('.');
                else
                    pattern += QRegularExpression::escape(QString(ch));
            }
            n->kind = TFilterExpr::TNode::Like;
            // Dot matches newlines too, so % can span lines in multi-line text.
            n->like = QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                         QRegularExpression::DotMatchesEverythingOption);
            Advance();
            return n;
        }
        if (m_tok.type != TToken::Op) {
            Fail(QStringLiteral("a comparison expected after the field"));
            return nullptr;
        }
        n->kind = TFilterExpr::TNode::Compare;
        n->op = m_tok.text;
        Advance();
        if (m_tok.type == TToken::Number || m_tok.type == TToken::String) {
            // The literal keeps the token's value: a 64-bit integer, a double or a QString.
            n->literal = m_tok.value;
        } else if (IsKeyword("NULL")) {
            n->literal = QVariant();
        } else if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
            // TRUE and FALSE become bool literals, which compare as 1 and 0.
            n->literal = IsKeyword("TRUE");
        } else if (m_tok.type == TToken::Ident) {
            n->otherField = m_resolve(m_tok.text);
            if (n->otherField < 0) {
                Fail(QStringLiteral("unknown field \"%1\"").arg(m_tok.text));
                return nullptr;
            }
        } else {
            Fail(QStringLiteral("a value expected after \"%1\"").arg(n->op));
            return nullptr;
        }
        Advance();
        return n;
    }

    QString m_text;
    // The parser keeps only a reference to the resolver, so the resolver must outlive it; Parse
    // creates and uses the parser within one call.
    const TFilterExpr::TFieldResolver &m_resolve;
    int m_pos = 0;
    TToken m_tok;
    QString m_error;
};

bool Eval(const TFilterExpr::TNode *n, const TFilterExpr::TValueGetter &value, bool ci, bool partial)
{
    using N = TFilterExpr::TNode;
    switch (n->kind) {
    case N::And:
        // AND and OR stop early, so the right side is not evaluated once the result is known.
        return Eval(n->left.get(), value, ci, partial) && Eval(n->right.get(), value, ci, partial);
    case N::Or:
        return Eval(n->left.get(), value, ci, partial) || Eval(n->right.get(), value, ci, partial);
    case N::Not:
        return !Eval(n->left.get(), value, ci, partial);
    case N::IsNullTest:
        // negate flips the test for IS NOT NULL.
        return IsNull(value(n->field)) != n->negate;
    case N::Like: {
        const QVariant v = value(n->field);
        // A null value fails both LIKE and NOT LIKE.
        if (IsNull(v))
            return false;
        // The stored pattern is copied, so the case option added here does not change the node.
        QRegularExpression re = n->like;
        if (ci)
            re.setPatternOptions(re.patternOptions() | QRegularExpression::CaseInsensitiveOption);
        return re.match(v.toString()).hasMatch() != n->negate;
    }
    case N::Compare: {
        const QVariant a = value(n->field);
        const QVariant b = n->otherField >= 0 ? value(n->otherField) : n->literal;
        // Comparisons with null are false, except "= NULL" / "<> NULL" as tests.
        if (IsNull(b) && n->otherField < 0) {
            if (n->op == QLatin1String("="))
                return IsNull(a);
            if (n->op == QLatin1String("<>"))
                return !IsNull(a);
            return false;
        }
        if (IsNull(a) || IsNull(b))
            return false;
        // 'ABC*' matches texts starting with ABC.
        if (partial && n->op == QLatin1String("=") && b.typeId() == QMetaType::QString &&
            b.toString().endsWith(QLatin1Char('*')) && n->otherField < 0) {
            const QString prefix = b.toString().chopped(1);
            return a.toString().startsWith(prefix, ci ? Qt::CaseInsensitive : Qt::CaseSensitive);
        }
        const int c = CompareValues(a, b, ci);
        if (n->op == QLatin1String("="))
            return c == 0;
        if (n->op == QLatin1String("<>"))
            return c != 0;
        if (n->op == QLatin1String("<"))
            return c < 0;
        if (n->op == QLatin1String(">"))
            return c > 0;
        if (n->op == QLatin1String("<="))
            return c <= 0;
        // The only operator left is >=.
        return c >= 0;
    }
    }
    // Reached only for a kind the switch does not list.
    return false;
}

} // namespace

TFilterExpr::TFilterExpr() = default;
TFilterExpr::~TFilterExpr() = default;
TFilterExpr::TFilterExpr(TFilterExpr &&) noexcept = default;
TFilterExpr &TFilterExpr::operator=(TFilterExpr &&) noexcept = default;

bool TFilterExpr::Parse(const QString &text, const TFieldResolver &resolve, QString *error)
{
    // Empty or blank text clears the filter, and every record then matches.
    if (text.trimmed().isEmpty()) {
        m_root.reset();
        return true;
    }
    TParser parser(text, resolve);
    auto root = parser.ParseAll(error);
    // On a parse error the previous filter is kept unchanged.
    if (!root)
        return false;
    m_root = std::move(root);
    return true;
}

bool TFilterExpr::Matches(const TValueGetter &value, bool caseInsensitive, bool partialCompare) const
{
    // With no filter set, every record matches.
    return !m_root || Eval(m_root.get(), value, caseInsensitive, partialCompare);
}
