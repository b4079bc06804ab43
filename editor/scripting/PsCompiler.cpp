// One pass from text to register code: expressions are typed as they are
// read, constants folded, and every name resolved to a slot, so the run-time
// never looks a name up.

#include "PsCompiler.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ps {

namespace {

// Carries the first compile error out of the lexer and compiler as an exception, so compilation
// stops at that point. Line and Col are 1-based and usually those of the current token.
// CompileProgram, ParseDeclaration and CompileWatch catch it and turn it into a message or error
// text.
struct ECompile
{
    int Line, Col;
    QString Text;
};

// tEOF comes first, so a default-built token, which is what Next returns at the end of input,
// already has the end-of-input kind.
enum TTokKind { tEOF, tIdent, tInt, tFloat, tStr, tSym };

struct TToken
{
    TTokKind Kind = tEOF;
    QString Text; // symbol text or identifier as written
    QString Low;  // identifier in lower case
    qint64 I = 0;
    double D = 0;
    QString S;
    int Line = 1, Col = 1;
};

// kMaxSource is checked by CompileProgram before any lexing (4 << 20 is 4,194,304 characters).
// kMaxNesting is counted by Nest. kMaxSlots is checked by NewSlot per routine frame. kMaxCode is
// checked by Emit against the code of the routine being emitted.
constexpr int kMaxSource = 4 << 20;   // characters of a script
constexpr int kMaxNesting = 200;      // of expressions and statements
constexpr int kMaxSlots = 60000;      // of one routine's frame
constexpr int kMaxCode = 4000000;     // instructions of a program

// Produces tokens on demand, one per Next call. It tracks the line number and the offset where the
// current line starts, so every token gets a 1-based line and column for error messages and for
// the per-instruction positions kept by Emit.
class TLexer
{
public:
    // Keeps only a reference to the source text, so the caller's string must outlive the lexer.
    // The compiler's callers pass strings that live for the whole compile.
    explicit TLexer(const QString &src) : m_s(src) {}

    // Skips blanks and comments first, then stamps the token with the position of its first
    // character. It dispatches on that character: identifiers, numbers, strings, then symbols. At
    // the end of the text it returns a tEOF token placed just past the last character.
    TToken Next()
    {
        SkipBlanks();
        TToken t;
        t.Line = m_line;
        // The column is the offset from the start of the line plus one. For example, with m_pos 10
        // and m_lineStart 7 the token starts in column 4.
        t.Col = m_pos - m_lineStart + 1;
        if (m_pos >= m_s.size())
            return t;
        const QChar c = m_s[m_pos];
        // Identifiers are letters, digits and underscores after a leading letter or underscore.
        // Low is the lower-cased copy that all keyword and name lookups use, which makes the
        // language case-insensitive. Text keeps the spelling for messages.
        if (c.isLetter() || c == QLatin1Char('_')) {
            const int b = m_pos;
            while (m_pos < m_s.size() && (m_s[m_pos].isLetterOrNumber() || m_s[m_pos] == QLatin1Char('_')))
                ++m_pos;
            t.Kind = tIdent;
            t.Text = m_s.mid(b, m_pos - b);
            t.Low = t.Text.toLower();
            return t;
        }
        // A '$' starts a hexadecimal number only when a hex digit follows. Otherwise it falls
        // through to the symbol checks, and since '$' is not a symbol it ends in the
        // unknown-character error.
        if (c.isDigit() || (c == QLatin1Char('$') && m_pos + 1 < m_s.size() && IsHex(m_s[m_pos + 1])))
            return Number(t);
        // Both a quote and '#' begin a string token, because quoted pieces and character codes may
        // be joined without spaces, e.g. 'a'#13'b' is one token.
        if (c == QLatin1Char('\'') || c == QLatin1Char('#'))
            return String(t);
        // Two-character symbols are tried before single ones so that ":=" is not split into ":"
        // and "=", or ".." into two dots. The null pointer ends the table.
        static const char *two[] = {":=", "<=", ">=", "<>", "..", nullptr};
        for (int i = 0; two[i]; ++i)
            if (m_s.mid(m_pos, 2) == QLatin1String(two[i])) {
                t.Kind = tSym;
                t.Text = QLatin1String(two[i]);
                m_pos += 2;
                return t;
            }
        if (QStringLiteral("+-*/=<>()[].,;:^@").contains(c)) {
            t.Kind = tSym;
            t.Text = c;
            ++m_pos;
            return t;
        }
        // Any character not handled above, such as '!' or '"', stops compilation at its own
        // position.
        throw ECompile{t.Line, t.Col, PsTr("Unknown character '%1'").arg(c)};
    }

private:
    // Accepts '0'–'9' and 'a'–'f' in either case. The digit value is then taken by a base-16
    // conversion of the single character.
    static bool IsHex(QChar c) { return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')); }

    // Called while m_pos still points at the '\n', so the new line begins at the character after
    // it.
    void NewLine()
    {
        ++m_line;
        m_lineStart = m_pos + 1;
    }

    // Consumes white space and three comment forms: {…}, (*…*) and // to the end of the line.
    // Block comments do not nest: the first closing '}' or "*)" ends them. Newlines inside block
    // comments still advance the line count, so later positions stay right.
    void SkipBlanks()
    {
        while (m_pos < m_s.size()) {
            const QChar c = m_s[m_pos];
            if (c == QLatin1Char('\n')) {
                NewLine();
                ++m_pos;
            } else if (c.isSpace()) {
                ++m_pos;
            } else if (c == QLatin1Char('{')) {
                // The opener's position is saved so that an unterminated comment is reported where
                // it starts, not at the end of the file.
                const int l = m_line, col = m_pos - m_lineStart + 1;
                ++m_pos;
                while (m_pos < m_s.size() && m_s[m_pos] != QLatin1Char('}')) {
                    if (m_s[m_pos] == QLatin1Char('\n'))
                        NewLine();
                    ++m_pos;
                }
                if (m_pos >= m_s.size())
                    throw ECompile{l, col, PsTr("Unterminated comment")};
                ++m_pos;
            } else if (c == QLatin1Char('(') && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == QLatin1Char('*')) {
                const int l = m_line, col = m_pos - m_lineStart + 1;
                m_pos += 2;
                // The loop needs two characters to recognise "*)". If fewer than two remain, the
                // comment is reported as unterminated.
                while (m_pos + 1 < m_s.size() && !(m_s[m_pos] == QLatin1Char('*') && m_s[m_pos + 1] == QLatin1Char(')'))) {
                    if (m_s[m_pos] == QLatin1Char('\n'))
                        NewLine();
                    ++m_pos;
                }
                if (m_pos + 1 >= m_s.size())
                    throw ECompile{l, col, PsTr("Unterminated comment")};
                m_pos += 2;
            } else if (c == QLatin1Char('/') && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == QLatin1Char('/')) {
                // Stops on the '\n' without consuming it, so the next loop pass counts the line
                // through NewLine.
                while (m_pos < m_s.size() && m_s[m_pos] != QLatin1Char('\n'))
                    ++m_pos;
            } else {
                break;
            }
        }
    }

    // Reads '$' hexadecimal integers, or decimal integers with an optional fraction and exponent.
    // A fraction or an exponent makes the token tFloat. Text keeps the digits as written.
    TToken Number(TToken &t)
    {
        const int b = m_pos;
        if (m_s[m_pos] == QLatin1Char('$')) {
            ++m_pos;
            quint64 v = 0;
            while (m_pos < m_s.size() && IsHex(m_s[m_pos])) {
                // The test runs before each multiply. If any of the top four bits are set, one
                // more digit would pass 64 bits. So sixteen significant hex digits are accepted
                // and a seventeenth is refused. Leading zeros never trigger it.
                if (v >> 60)
                    throw ECompile{t.Line, t.Col, PsTr("Integer constant too large")};
                v = v * 16 + quint64(QString(m_s[m_pos]).toInt(nullptr, 16));
                ++m_pos;
            }
            t.Kind = tInt;
            // The unsigned value is reinterpreted as signed, so $FFFFFFFFFFFFFFFF becomes -1 and
            // anything from $8000000000000000 up becomes negative.
            t.I = qint64(v);
            t.Text = m_s.mid(b, m_pos - b);
            return t;
        }
        while (m_pos < m_s.size() && m_s[m_pos].isDigit())
            ++m_pos;
        bool isFloat = false;
        // A '.' is taken as a decimal point only when a digit follows. This makes "1..5" lex as 1,
        // "..", 5 for subranges and array bounds.
        if (m_pos + 1 < m_s.size() && m_s[m_pos] == QLatin1Char('.') && m_s[m_pos + 1].isDigit()) {
            isFloat = true;
            ++m_pos;
            while (m_pos < m_s.size() && m_s[m_pos].isDigit())
                ++m_pos;
        }
        // An 'e' or 'E' counts as an exponent only if digits follow, with an optional sign.
        // Otherwise it is left for the next token, so "2e" lexes as 2 followed by the identifier
        // e.
        if (m_pos < m_s.size() && (m_s[m_pos] == QLatin1Char('e') || m_s[m_pos] == QLatin1Char('E'))) {
            int p = m_pos + 1;
            if (p < m_s.size() && (m_s[p] == QLatin1Char('+') || m_s[p] == QLatin1Char('-')))
                ++p;
            if (p < m_s.size() && m_s[p].isDigit()) {
                isFloat = true;
                m_pos = p;
                while (m_pos < m_s.size() && m_s[m_pos].isDigit())
                    ++m_pos;
            }
        }
        t.Text = m_s.mid(b, m_pos - b);
        bool ok = false;
        if (isFloat) {
            t.Kind = tFloat;
            t.D = t.Text.toDouble(&ok);
        } else {
            t.Kind = tInt;
            t.I = t.Text.toLongLong(&ok);
        }
        // toLongLong fails on overflow, so 9223372036854775808 is refused. A float that converts
        // to infinity, such as 1e400, is refused too. The message quotes at most 40 characters of
        // the number.
        if (!ok || (isFloat && !std::isfinite(t.D)))
            throw ECompile{t.Line, t.Col, PsTr("Invalid number '%1'").arg(t.Text.left(40))};
        return t;
    }

    // Joins adjacent quoted pieces and #codes into one token, with no blanks allowed between them
    // because SkipBlanks is not called here. A doubled quote inside quotes yields one quote, so
    // 'It''s' gives It's. A newline or the end of text inside quotes is an error at the token
    // start.
    TToken String(TToken &t)
    {
        t.Kind = tStr;
        while (m_pos < m_s.size()) {
            if (m_s[m_pos] == QLatin1Char('\'')) {
                ++m_pos;
                while (true) {
                    if (m_pos >= m_s.size() || m_s[m_pos] == QLatin1Char('\n'))
                        throw ECompile{t.Line, t.Col, PsTr("Unterminated string")};
                    if (m_s[m_pos] == QLatin1Char('\'')) {
                        if (m_pos + 1 < m_s.size() && m_s[m_pos + 1] == QLatin1Char('\'')) {
                            t.S += QLatin1Char('\'');
                            m_pos += 2;
                            continue;
                        }
                        ++m_pos;
                        break;
                    }
                    t.S += m_s[m_pos++];
                }
            } else if (m_s[m_pos] == QLatin1Char('#')) {
                ++m_pos;
                qint64 v = 0;
                int digits = 0;
                if (m_pos < m_s.size() && m_s[m_pos] == QLatin1Char('$')) {
                    ++m_pos;
                    // At most six digits are read after '#' or '#$', so #10 and #$0A give the same
                    // character.
                    while (m_pos < m_s.size() && IsHex(m_s[m_pos]) && digits < 6) {
                        v = v * 16 + QString(m_s[m_pos++]).toInt(nullptr, 16);
                        ++digits;
                    }
                } else {
                    while (m_pos < m_s.size() && m_s[m_pos].isDigit() && digits < 6) {
                        v = v * 10 + m_s[m_pos++].digitValue();
                        ++digits;
                    }
                }
                // A '#' with no digits is refused, and so is a code above 0xFFFF, which would not
                // fit one UTF-16 unit (e.g. #65536).
                if (!digits || v > 0xFFFF)
                    throw ECompile{t.Line, t.Col, PsTr("Invalid character code")};
                t.S += QChar(char16_t(v));
            } else {
                break;
            }
        }
        return t;
    }

    const QString &m_s;
    int m_pos = 0;
    int m_line = 1;
    int m_lineStart = 0;
};

// A value being compiled: a constant or a slot.
struct TExpr
{
    // A value being compiled is either a constant, with IsConst set and the value in I (ordinals,
    // booleans, chars, scaled currency), D (floats) or S (strings), or a slot number in Reg. Reg
    // is -1 until a slot is assigned. A value with Temp set must be handed back with FreeTemp once
    // it has been used.
    const TType *T = nullptr;
    bool IsConst = false;
    qint64 I = 0;
    double D = 0;
    QString S;
    int Reg = -1;
    bool Temp = false; // Reg is a temp owned by this value
};

struct TSym
{
    // What a name stands for. Var uses Slot; with Global set, a routine reaches it through
    // LOADG/STOREG, and with ByRef set the slot holds an address. Const holds its value in C.
    // Func, Host and Builtin use Index into P.Funcs, P.Hosts or P.Builtins. Inline uses Index as a
    // TInline value.
    enum TK { Var, Const, Type, Func, Host, Builtin, Inline } K = Var;
    const TType *T = nullptr;
    int Slot = 0;
    bool Global = false;
    bool ByRef = false;
    // ReadOnly blocks assignment and by-reference passing. It is set for for-loop variables inside
    // the body, for every name in a watch, and for an exception variable. IsExc lets an exception
    // variable be followed by ".Message".
    bool ReadOnly = false;
    bool IsExc = false;
    TExpr C;
    int Index = 0;
};

// Inline routines compiled to instructions.
enum TInline {
    // The order must match the name table in GlobalScope, because a name's position there becomes
    // its Index and is compared against these values in CallInline.
    inLength, inSetLength, inHigh, inLow, inInc, inDec, inOrd, inChr, inSucc, inPred, inAbs, inInclude, inExclude,
    inAssigned, inExceptionMsg, inStrGet
};

// Holds the break and continue jumps whose targets are known only when the loop ends. TryDepth is
// the try nesting at the start of the loop, so BreakContinue knows how many try blocks a jump
// leaves.
struct TLoop
{
    std::vector<int> Breaks, Continues;
    int TryDepth;
};

// Single-pass compiler. It reads tokens, checks types and emits instructions into the current
// routine (m_f) in one sweep. Jump targets are filled in afterwards through the indexes Emit
// returns, and slots come from two free pools.
class TCompiler
{
public:
    // Only the lexer is set up here. Start must be called to read the first token before Program,
    // Watch or ParseSig.
    TCompiler(TProgram &p, const QString &src) : P(p), m_lex(src) {}

    void Program();
    void Watch(int fi, TFunc &out, int &slot, const TType *&type);
    bool ParseSig(THostSig &sig);
    void Start() { Next(); }
    // The one-token lookahead. Every parse step looks at it and calls Next to move past it.
    TToken m_tok;

private:
    // --- tokens ---
    void Next() { m_tok = m_lex.Next(); }
    // Always throws, at the position of the current lookahead token, which is usually just past
    // the construct at fault.
    [[noreturn]] void Error(const QString &text) { throw ECompile{m_tok.Line, m_tok.Col, text}; }
    bool IsSym(const char *s) const { return m_tok.Kind == tSym && m_tok.Text == QLatin1String(s); }
    bool IsWord(const char *w) const { return m_tok.Kind == tIdent && m_tok.Low == QLatin1String(w); }
    bool AcceptSym(const char *s)
    {
        if (!IsSym(s))
            return false;
        Next();
        return true;
    }
    bool AcceptWord(const char *w)
    {
        if (!IsWord(w))
            return false;
        Next();
        return true;
    }
    void ExpectSym(const char *s)
    {
        if (!AcceptSym(s))
            Error(PsTr("'%1' expected").arg(QLatin1String(s)));
    }
    void ExpectWord(const char *w)
    {
        if (!AcceptWord(w))
            Error(PsTr("'%1' expected").arg(QLatin1String(w)));
    }
    // Returns the lower-cased name. Keywords such as "begin" are refused in any case. Words like
    // "break", "exit", "on" and "out" are not reserved; they are recognised by the statement and
    // parameter parsers instead.
    QString Ident()
    {
        if (m_tok.Kind != tIdent || IsReserved(m_tok.Low))
            Error(PsTr("Identifier expected"));
        QString s = m_tok.Low;
        Next();
        return s;
    }
    static bool IsReserved(const QString &w)
    {
        static const QSet<QString> words = {
            QStringLiteral("and"), QStringLiteral("array"), QStringLiteral("begin"), QStringLiteral("case"),
            QStringLiteral("const"), QStringLiteral("div"), QStringLiteral("do"), QStringLiteral("downto"),
            QStringLiteral("else"), QStringLiteral("end"), QStringLiteral("except"), QStringLiteral("finally"),
            QStringLiteral("for"), QStringLiteral("function"), QStringLiteral("if"), QStringLiteral("in"),
            QStringLiteral("mod"), QStringLiteral("nil"), QStringLiteral("not"), QStringLiteral("of"),
            QStringLiteral("or"), QStringLiteral("procedure"), QStringLiteral("program"), QStringLiteral("record"),
            QStringLiteral("repeat"), QStringLiteral("set"), QStringLiteral("shl"), QStringLiteral("shr"),
            QStringLiteral("then"), QStringLiteral("to"), QStringLiteral("try"), QStringLiteral("type"),
            QStringLiteral("until"), QStringLiteral("var"), QStringLiteral("while"), QStringLiteral("xor"),
            QStringLiteral("raise"), QStringLiteral("uses"), QStringLiteral("with"), QStringLiteral("forward")};
        return words.contains(w);
    }

    // --- symbols ---
    TSym *Find(const QString &name)
    {
        for (int i = int(m_scopes.size()) - 1; i >= 0; --i) {
            auto it = m_scopes[i].find(name);
            if (it != m_scopes[i].end())
                return &it.value();
        }
        return nullptr;
    }
    // Only the innermost scope is checked, so redeclaring a predeclared name or a global inside a
    // routine is allowed and shadows it.
    void Declare(const QString &name, const TSym &s)
    {
        if (m_scopes.back().contains(name))
            Error(PsTr("Duplicate identifier '%1'").arg(name));
        m_scopes.back().insert(name, s);
    }

    // --- types ---
    TType *NewType(TKind k)
    {
        // The type's Index is its position in P.Types. Instructions such as CLEAR, CONV, NEWAGG
        // and AGET refer to types by this number, not by pointer.
        P.Types.emplace_back();
        TType *t = &P.Types.back();
        t->Kind = k;
        t->Index = int(P.Types.size()) - 1;
        return t;
    }
    const TType *TypeRef();
    // Cached per element type, so every "array of Integer" is the same TType. This lets the
    // pointer test in Convert and in var-parameter matching succeed without a structural
    // comparison.
    const TType *DynArrayOf(const TType *elem)
    {
        auto it = m_dynArrays.find(elem);
        if (it != m_dynArrays.end())
            return it.value();
        TType *t = NewType(kDynArr);
        t->Elem = elem;
        t->Name = QStringLiteral("array of ") + elem->Name;
        m_dynArrays.insert(elem, t);
        return t;
    }
    // Cached like dynamic arrays, so "set of Byte" written twice is one type.
    const TType *SetOf(const TType *elem)
    {
        auto it = m_sets.find(elem);
        if (it != m_sets.end())
            return it.value();
        TType *t = NewType(kSet);
        t->Elem = elem;
        t->Name = QStringLiteral("set of ") + elem->Name;
        m_sets.insert(elem, t);
        return t;
    }
    // Gives the value range of an ordinal type. It is used for the 256-element limit on sets and
    // for High/Low of a type name, e.g. Byte gives 0..255 and Boolean gives 0..1. The default
    // branch gives the full 64-bit range.
    void OrdinalRange(const TType *t, qint64 &lo, qint64 &hi)
    {
        switch (t->Kind) {
        case kBool: lo = 0; hi = 1; return;
        case kChar: lo = 0; hi = 0xFFFF; return;
        case kEnum: lo = t->Lo; hi = t->Hi; return;
        default:
            switch (t->Sub) {
            case iS8: lo = -128; hi = 127; return;
            case iU8: lo = 0; hi = 255; return;
            case iS16: lo = -32768; hi = 32767; return;
            case iU16: lo = 0; hi = 65535; return;
            case iU32: lo = 0; hi = 0xFFFFFFFFLL; return;
            case iS32: lo = INT32_MIN; hi = INT32_MAX; return;
            default: lo = INT64_MIN; hi = INT64_MAX; return;
            }
        }
    }

    // --- code ---
    int Emit(int op, int a = 0, int b = 0, int c = 0, int d = 0)
    {
        // Each instruction also records the current token's line and column in parallel arrays, so
        // instruction i is described by Lines[i] and Cols[i]. The returned index is what jump
        // patching uses.
        if (int(m_f->Code.size()) >= kMaxCode)
            Error(PsTr("Program too large"));
        m_f->Code.push_back(TInstr{op, a, b, c, d});
        m_f->Lines.push_back(m_tok.Line);
        m_f->Cols.push_back(m_tok.Col);
        return int(m_f->Code.size()) - 1;
    }
    // The index the next instruction will get, used as a jump target.
    int Here() const { return int(m_f->Code.size()); }
    void PatchA(int at, int target) { m_f->Code[at].A = target; }
    void PatchC(int at, int target) { m_f->Code[at].C = target; }
    // The operand that holds the target depends on the opcode: unconditional jumps keep it in A,
    // JZ/JNZ keep it in B (A is the tested slot), and compare-and-jumps, LEAVE and the rest keep
    // it in C.
    void PatchTarget(int at, int target)
    {
        TInstr &in = m_f->Code[at];
        switch (in.Op) {
        case op_JMP: case op_JMPB: in.A = target; break;
        case op_JZ: case op_JNZ: in.B = target; break;
        default: in.C = target; break;
        }
    }

    // --- slots ---
    int NewSlot(bool managed)
    {
        // Frame slots are only ever added, never removed. Slots that hold managed types are also
        // listed in Managed, so the frame's managed slots are known per routine.
        const int s = m_f->FrameSize++;
        if (m_f->FrameSize > kMaxSlots)
            Error(PsTr("Routine too large"));
        if (managed)
            m_f->Managed.push_back(s);
        return s;
    }
    int Temp(const TType *t)
    {
        // Managed and raw slots are pooled apart. A slot listed in Managed is therefore only
        // reused for managed values, and a raw slot never receives one.
        auto &pool = t->Managed() ? m_freeMan : m_freeRaw;
        if (!pool.empty()) {
            const int s = pool.back();
            pool.pop_back();
            return s;
        }
        return NewSlot(t->Managed());
    }
    void FreeTemp(TExpr &e)
    {
        // Only a value that owns its temp gives it back. Temp is cleared so that a second FreeTemp
        // on the same value does nothing.
        if (e.Temp && e.Reg >= 0) {
            (e.T->Managed() ? m_freeMan : m_freeRaw).push_back(e.Reg);
            e.Temp = false;
        }
    }
    // Returns the slot with no ownership check; the caller must own it. It is used for index and
    // address temps that are not wrapped in a TExpr.
    void FreeReg(int reg, const TType *t) { (t->Managed() ? m_freeMan : m_freeRaw).push_back(reg); }
    TExpr TempExpr(const TType *t)
    {
        TExpr e;
        e.T = t;
        e.Reg = Temp(t);
        e.Temp = true;
        return e;
    }

    int StrConst(const QString &s)
    {
        // Equal strings share one pool entry, so the same text used many times gets one index.
        auto it = m_strConsts.find(s);
        if (it != m_strConsts.end())
            return it.value();
        P.StrConsts.push_back(s);
        const int k = int(P.StrConsts.size()) - 1;
        m_strConsts.insert(s, k);
        return k;
    }
    // Writes a constant into a slot. A float's 8 bytes are copied unchanged into the integer pool
    // and loaded with LOADK. Ordinals that fit 32 bits use the LOADI immediate; larger ones, e.g.
    // 5000000000, go to the pool. Nil, variant, set and dynamic-array constants become CLEAR with
    // the type's index.
    void LoadConst(int reg, const TExpr &e)
    {
        switch (e.T->Kind) {
        case kStr:
            Emit(op_LOADKS, reg, StrConst(e.S));
            break;
        case kFloat: {
            qint64 bits;
            std::memcpy(&bits, &e.D, 8);
            P.IntConsts.push_back(bits);
            Emit(op_LOADK, reg, int(P.IntConsts.size()) - 1);
            break;
        }
        case kNil:
        case kVar:
        case kSet:
        case kDynArr:
            Emit(op_CLEAR, reg, e.T->Index);
            // Null and Unassigned share type and kind and differ only in whether S is a null
            // QString. Only Null receives the extra CONV after the CLEAR.
            if (e.T->Kind == kVar && !e.S.isNull()) { // the constant Null
                Emit(op_CONV, reg, reg, -2, e.T->Index);
            }
            break;
        default:
            if (e.I >= INT32_MIN && e.I <= INT32_MAX) {
                Emit(op_LOADI, reg, int(e.I));
            } else {
                P.IntConsts.push_back(e.I);
                Emit(op_LOADK, reg, int(P.IntConsts.size()) - 1);
            }
        }
    }
    // Turns a constant into a fresh temp holding its value. Afterwards e is a non-constant that
    // owns that temp, and FreeTemp will release it.
    int ToReg(TExpr &e)
    {
        if (e.IsConst) {
            TExpr t = TempExpr(e.T);
            LoadConst(t.Reg, e);
            e.IsConst = false;
            e.Reg = t.Reg;
            e.Temp = true;
        }
        return e.Reg;
    }
    // Moves e into slot dst (of e's type after conversion).
    void StoreReg(int dst, TExpr &e)
    {
        // A managed destination gets a CLEAR before the constant is loaded. For non-constant
        // managed values, MOVEM is used when the source is an owned temp, which is then returned
        // to the pool, and MOVR when it is a named slot.
        if (e.IsConst) {
            if (e.T->Managed())
                Emit(op_CLEAR, dst, e.T->Index);
            LoadConst(dst, e);
            return;
        }
        if (e.Reg == dst)
            return;
        if (e.T->Managed())
            Emit(e.Temp ? op_MOVEM : op_MOVR, dst, e.Reg);
        else
            Emit(op_MOV, dst, e.Reg);
        FreeTemp(e);
    }

    // --- conversions ---
    bool SameStorage(const TType *a, const TType *b) const
    {
        if (a == b)
            return true;
        if (a->Kind != b->Kind)
            return false;
        switch (a->Kind) {
        case kInt: case kFloat: case kCurr: case kBool: case kChar: case kStr: case kVar: return true;
        case kEnum: return a->EnumNames == b->EnumNames;
        case kDynArr: case kSet: return SameStorage(a->Elem, b->Elem);
        case kArr: return a->Lo == b->Lo && a->Hi == b->Hi && SameStorage(a->Elem, b->Elem);
        default: return false;
        }
    }
    TExpr Convert(TExpr e, const TType *to, bool cast = false);
    TExpr Narrow(TExpr e, const TType *to)
    {
        // Nothing is done when the target is not a sized integer, is Int64, or has the same
        // sub-kind as the source.
        if (to->Kind != kInt || to->Sub == iS64 || (e.T->Kind == kInt && e.T->Sub == to->Sub))
            return e;
        // A source whose sub-kind orders before the target's is taken to fit and keeps its code.
        // The signed-to-unsigned pairs named here, and any Cardinal target, are still narrowed.
        if (e.T->Kind == kInt && e.T->Sub < to->Sub && !(e.T->Sub == iS8 && (to->Sub == iU16 || to->Sub == iU32)) &&
            !(e.T->Sub == iS16 && to->Sub == iU32) && to->Sub != iU32)
            return e; // fits already
        // Constants are wrapped now, so assigning 300 to a Byte constant yields 44 with no code
        // emitted.
        if (e.IsConst) {
            e.I = WrapConst(e.I, to->Sub);
            e.T = to;
            return e;
        }
        TExpr r = TempExpr(to);
        // At run time NARROW receives the target sub-kind, and the result goes into a new temp of
        // the target type.
        Emit(op_NARROW, r.Reg, ToReg(e), to->Sub);
        FreeTemp(e);
        return r;
    }
    // Truncates by C++ integer conversion. For example, 300 as iU8 gives 44, -1 as iU32 gives
    // 4294967295, and 40000 as iS16 gives -25536.
    static qint64 WrapConst(qint64 v, int sub)
    {
        switch (sub) {
        case iS8: return qint8(v);
        case iU8: return quint8(v);
        case iS16: return qint16(v);
        case iU16: return quint16(v);
        case iS32: return qint32(v);
        case iU32: return quint32(v);
        default: return v;
        }
    }

    // --- expressions ---
    TExpr Expr(const TType *hint = nullptr);
    TExpr Simple(const TType *hint);
    TExpr Term(const TType *hint);
    TExpr Factor(const TType *hint);
    TExpr Binary(const QString &op, TExpr l, TExpr r);
    TExpr Compare(const QString &op, TExpr l, TExpr r);
    TExpr Logic(bool isAnd, TExpr l);
    // The right side of "False and x" / "True or x": checked, never run.
    void SkipOperand(TExpr (TCompiler::*part)(const TType *))
    {
        const size_t at = m_f->Code.size();
        TExpr r = Bool((this->*part)(nullptr));
        FreeTemp(r);
        m_f->Code.resize(at);
        m_f->Lines.resize(at);
        m_f->Cols.resize(at);
    }
    TExpr SetConstructor(const TType *hint);
    // The expression must fold completely at compile time. Any name or operator that emits code
    // makes it fail, e.g. a variable or a function call.
    TExpr ConstExpr()
    {
        TExpr e = Expr();
        if (!e.IsConst)
            Error(PsTr("Constant expression expected"));
        return e;
    }
    // Jumps to the returned patch points when cond is false.
    std::vector<int> CondFalse();
    // A Variant is converted to Boolean at run time. Any other non-boolean, such as "if 1 then",
    // is refused.
    TExpr Bool(TExpr e)
    {
        if (e.T->Kind == kVar)
            e = Convert(e, P.TBool);
        if (e.T->Kind != kBool)
            Error(PsTr("Boolean expression expected"));
        return e;
    }

    // --- designators ---
    struct TSel
    {
        // For Kind 1 the Reg field is a field number rather than a slot, which is why the code
        // that frees selectors skips that kind.
        int Kind; // 0 index of array, 1 field, 2 char of string
        int Reg;  // index slot (0, 2) or field number (1)
        const TType *T; // type after the selector
        const TType *Of; // aggregate type selected from
        bool Temp;
    };
    // A parsed but not yet loaded variable reference: a base symbol plus its selectors. LoadDesig
    // and AddressOf use up the selectors' index temps and then clear Sels, so a designator can be
    // used only once unless its index slots are copied first.
    struct TDesig
    {
        TSym Base;
        QString Name;
        std::vector<TSel> Sels;
        const TType *T;
    };
    TExpr Designator(const TType *hint, bool wantAddress = false, TDesig *out = nullptr);
    TExpr LoadDesig(TDesig &d);
    int AddressOf(TDesig &d); // a raw temp holding the address
    void StoreDesig(TDesig &d, TExpr v);
    void FreeDesig(TDesig &d)
    {
        // Releases the index temps of unused selectors. Field selectors hold no slot.
        for (auto &s : d.Sels)
            if (s.Temp && s.Kind != 1)
                FreeReg(s.Reg, P.TInt64);
    }
    void Selectors(TDesig &d);
    TExpr Call(const TSym &s, const QString &name, bool wantResult);
    TExpr CallInline(int which, bool wantResult);
    void Args(const std::vector<TFunc::TParam> &params, std::vector<TExpr> &vals, std::vector<std::pair<int, TDesig>> &writeBack);
    TExpr OpenArray(const TType *t);

    // --- statements and declarations ---
    void Statement();
    void Compound();
    void StatementList(const std::vector<const char *> &ends);
    void Assignment(TDesig &d);
    void If();
    void While();
    void Repeat();
    void For();
    void Case();
    void Try();
    void Raise();
    void BreakContinue(bool isBreak);
    void Exit();
    void Declarations(bool global);
    void ConstSection();
    void TypeSection();
    void VarSection(bool global);
    void Routine(bool isFunction);
    void Params(std::vector<TFunc::TParam> &params);
    // Instructions that alone produce their value, so their target may be retargeted.
    static bool SingleProducer(int op)
    {
        switch (op) {
        case op_ADD: case op_SUB: case op_MUL: case op_ADD32: case op_SUB32: case op_MUL32: case op_ADDK:
        case op_SUBK: case op_MULK: case op_ADDK32: case op_SUBK32: case op_IDIV: case op_IMOD: case op_NEG:
        case op_NEG32: case op_BAND: case op_BOR: case op_BXOR: case op_BNOT: case op_BNOT32: case op_SHL:
        case op_SHR: case op_LNOT: case op_NARROW: case op_EQ: case op_NE: case op_LT: case op_LE: case op_GT:
        case op_GE: case op_FADD: case op_FSUB: case op_FMUL: case op_FDIV: case op_FNEG: case op_I2F:
        case op_C2F: case op_F2C: case op_I2C: case op_CMUL: case op_FEQ: case op_FNE: case op_FLT: case op_FLE:
        case op_FGT: case op_FGE: case op_SEQ: case op_SNE: case op_SLT: case op_SLE: case op_SGT: case op_SGE:
        case op_SLEN: case op_SCHAR: case op_AGET: case op_FGET: case op_ALEN: case op_LOADG: case op_LOADIND:
            return true;
        default:
            return false;
        }
    }
    // Expr, Factor, TypeRef and Statement each count one level. Each pair of parentheses passes
    // through both Factor and Expr, so about 100 nested parentheses reach the limit of 200. The
    // TDepth guard undoes the count on return or throw.
    void Nest()
    {
        if (++m_depth > kMaxNesting)
            Error(PsTr("Nesting too deep"));
    }

    TProgram &P;
    TLexer m_lex;
    // Scope 0 holds the predeclared names and scope 1 the script's globals. Routine bodies and "on
    // E do" handlers push further scopes.
    std::vector<QHash<QString, TSym>> m_scopes;
    // m_f is the routine receiving code and m_fi its index in P.Funcs; 0 is the main block, whose
    // frame holds the globals. Many paths test m_fi != 0 to decide whether a global must be
    // reached through LOADG/STOREG.
    TFunc *m_f = nullptr;
    int m_fi = 0;
    std::vector<int> m_freeRaw, m_freeMan;
    std::vector<TLoop> m_loops;
    // m_exits collects Exit jumps of the routine being compiled; they are patched to its end.
    // m_tryDepth counts the try blocks open at the current point. m_watch forbids routine calls
    // and LINE markers.
    std::vector<int> m_exits;
    int m_tryDepth = 0;
    int m_depth = 0;
    bool m_watch = false;
    QHash<QString, int> m_strConsts;
    QHash<const TType *, const TType *> m_dynArrays, m_sets;
    friend bool ps::CompileWatch(TProgram &, int, const QString &, TFunc &, int &, const TType *&, QString &);
    // withRoutines false: types and constants only (enough for a declaration).
    void GlobalScope(bool withRoutines = true);
};

// Undoes the Nest increment when the parsing function leaves by return or by an ECompile throw.
struct TDepth
{
    int &d;
    explicit TDepth(int &x) : d(x) {}
    ~TDepth() { --d; }
};

// ---------------------------------------------------------------------------
// Scopes

void TCompiler::GlobalScope(bool withRoutines)
{
    // Names are stored in lower case because every lookup uses the lower-cased identifier.
    m_scopes.emplace_back();
    auto type = [&](const char *n, const TType *t) {
        TSym s;
        s.K = TSym::Type;
        s.T = t;
        m_scopes.back().insert(QLatin1String(n), s);
    };
    // Picks the first non-date integer type in P.Types with the wanted sub-kind. Word, ShortInt
    // and SmallInt have no pointer in TProgram and are found only this way. If no such type
    // exists, the name stays undeclared.
    auto intType = [&](const char *n, TIntSub sub) {
        for (const TType &t : P.Types)
            if (t.Kind == kInt && t.Sub == sub && !t.DateTime) {
                type(n, &t);
                return;
            }
    };
    intType("integer", iS32);
    intType("longint", iS32);
    intType("int64", iS64);
    intType("cardinal", iU32);
    intType("longword", iU32);
    intType("dword", iU32);
    intType("byte", iU8);
    intType("word", iU16);
    intType("shortint", iS8);
    intType("smallint", iS16);
    type("double", P.TFloat);
    type("single", P.TFloat);
    type("extended", P.TFloat);
    type("real", P.TFloat);
    type("currency", P.TCurr);
    type("boolean", P.TBool);
    type("char", P.TChar);
    type("widechar", P.TChar);
    type("ansichar", P.TChar);
    type("string", P.TStr);
    type("ansistring", P.TStr);
    type("widestring", P.TStr);
    type("unicodestring", P.TStr);
    type("tdatetime", P.TDateTime);
    type("tdate", P.TDateTime);
    type("ttime", P.TDateTime);
    type("variant", P.TVariant);
    type("exception", P.TException);
    auto cnst = [&](const char *n, const TType *t, qint64 i) {
        TSym s;
        s.K = TSym::Const;
        s.C.T = t;
        s.C.IsConst = true;
        s.C.I = i;
        s.T = t;
        m_scopes.back().insert(QLatin1String(n), s);
    };
    // Booleans are stored as 0/1 constants, so "not", "and", "or" and "xor" fold with integer
    // operators.
    cnst("true", P.TBool, 1);
    cnst("false", P.TBool, 0);
    cnst("maxint", P.TInt, INT32_MAX);
    cnst("ercustomerror", P.TInt, 0);
    {
        TSym s;
        s.K = TSym::Const;
        s.C.T = P.TVariant;
        s.C.IsConst = true;
        s.C.S = QStringLiteral("null");
        s.T = P.TVariant;
        m_scopes.back().insert(QStringLiteral("null"), s);
        s.C.S = QString();
        m_scopes.back().insert(QStringLiteral("unassigned"), s);
    }
    const char *inl[] = {"length", "setlength", "high", "low", "inc", "dec", "ord", "chr", "succ", "pred", "abs",
                         "include", "exclude", "assigned", "getexceptionmessage", nullptr};
    // Declaration parsing needs only types and constants. The empty scope pushed here stands where
    // the globals scope normally goes, so enum names declared by a signature land there.
    if (!withRoutines) {
        m_scopes.emplace_back();
        return;
    }
    for (int i = 0; inl[i]; ++i) {
        TSym s;
        s.K = TSym::Inline;
        s.Index = i;
        m_scopes.back().insert(QLatin1String(inl[i]), s);
    }
    // Builtins are entered after the inline names, so a builtin with the same lower-cased name
    // replaces the inline entry. Host functions follow and replace both.
    for (int i = 0; i < int(P.Builtins.size()); ++i) {
        TSym s;
        s.K = TSym::Builtin;
        s.Index = i;
        m_scopes.back().insert(P.Builtins[i].Sig.Name.toLower(), s);
    }
    for (int i = 0; i < int(P.Hosts.size()); ++i) {
        TSym s;
        s.K = TSym::Host;
        s.Index = i;
        m_scopes.back()[P.Hosts[i].Sig.Name.toLower()] = s; // a host function replaces a built-in
    }
    m_scopes.emplace_back(); // the script's own globals
}

// Forms accepted, in this order: array[lo..hi, …] of T, "array of T", "array of const", record,
// "set of T", an enumeration in parentheses, a declared type name, and lo..hi subranges.
const TType *TCompiler::TypeRef()
{
    Nest();
    TDepth guard(m_depth);
    if (AcceptWord("array")) {
        if (AcceptSym("[")) {
            std::vector<std::pair<qint64, qint64>> dims;
            do {
                TExpr lo = ConstExpr();
                ExpectSym("..");
                TExpr hi = ConstExpr();
                if (!lo.T->Ordinal() || !hi.T->Ordinal())
                    Error(PsTr("Ordinal bounds expected"));
                // Each dimension has at most 1,000,000 elements: [0..999999] is accepted, while
                // [0..1000000] and [5..4] are refused.
                if (hi.I < lo.I || hi.I - lo.I >= 1000000)
                    Error(PsTr("Invalid array bounds"));
                dims.push_back({lo.I, hi.I});
            } while (AcceptSym(","));
            ExpectSym("]");
            ExpectWord("of");
            const TType *elem = TypeRef();
            // The dimensions are built from the last one inwards. array[1..2, 0..3] of Integer
            // therefore becomes array[1..2] of array[0..3] of Integer, and a[i, j] is the same as
            // a[i][j] in Selectors.
            for (int i = int(dims.size()) - 1; i >= 0; --i) {
                TType *t = NewType(kArr);
                t->Lo = dims[i].first;
                t->Hi = dims[i].second;
                t->Elem = elem;
                t->Name = QStringLiteral("array[%1..%2] of %3").arg(t->Lo).arg(t->Hi).arg(elem->Name);
                elem = t;
            }
            return elem;
        }
        ExpectWord("of");
        // "array of const" is a dynamic array of Variant. Args recognises that exact element type
        // to allow a "[a, b]" argument built by OpenArray.
        if (AcceptWord("const"))
            return DynArrayOf(P.TVariant);
        return DynArrayOf(TypeRef());
    }
    if (AcceptWord("record")) {
        TType *t = NewType(kRec);
        t->Name = QStringLiteral("record");
        // A field group is "a, b: T". The ';' after the last group is optional, because the loop
        // also ends when no ';' follows.
        while (!IsWord("end")) {
            QStringList names;
            do
                names << Ident();
            while (AcceptSym(","));
            ExpectSym(":");
            const TType *ft = TypeRef();
            for (const QString &n : names) {
                for (const auto &f : t->Fields)
                    if (f.Name == n)
                        Error(PsTr("Duplicate identifier '%1'").arg(n));
                t->Fields.push_back({n, ft});
            }
            if (!AcceptSym(";"))
                break;
        }
        ExpectWord("end");
        if (t->Fields.size() > 10000)
            Error(PsTr("Record too large"));
        return t;
    }
    if (AcceptWord("set")) {
        ExpectWord("of");
        const TType *e = TypeRef();
        qint64 lo, hi;
        if (!e->Ordinal())
            Error(PsTr("Ordinal type expected"));
        OrdinalRange(e, lo, hi);
        // All values of the element type must lie in 0..255. Boolean, Byte and enumerations of up
        // to 256 names qualify; Char (0..65535) and Integer do not.
        if (lo < 0 || hi > 255)
            Error(PsTr("Sets may have at most 256 elements"));
        return SetOf(e);
    }
    // Each name becomes a constant of the new type, numbered 0, 1, 2 in order and declared in the
    // current scope, so duplicates with other names there are refused. Hi becomes count-1. The
    // name "enum" is replaced by TypeSection when the type is named.
    if (AcceptSym("(")) {
        TType *t = NewType(kEnum);
        t->Lo = 0;
        do {
            const QString n = Ident();
            TSym s;
            s.K = TSym::Const;
            s.T = t;
            s.C.T = t;
            s.C.IsConst = true;
            s.C.I = t->EnumNames.size();
            Declare(n, s);
            t->EnumNames << n;
        } while (AcceptSym(","));
        ExpectSym(")");
        t->Hi = t->EnumNames.size() - 1;
        t->Name = QStringLiteral("enum");
        return t;
    }
    if (m_tok.Kind == tIdent && !IsReserved(m_tok.Low)) {
        TSym *s = Find(m_tok.Low);
        if (s && s->K == TSym::Type) {
            Next();
            return s->T;
        }
    }
    // A subrange: lo..hi stored as its base type.
    TExpr lo = ConstExpr();
    if (AcceptSym("..")) {
        TExpr hi = ConstExpr();
        if (!lo.T->Ordinal() || lo.T->Kind != hi.T->Kind)
            Error(PsTr("Invalid subrange"));
        return lo.T->Kind == kInt ? P.TInt : lo.T;
    }
    Error(PsTr("Type expected"));
}

// ---------------------------------------------------------------------------
// Conversions

TExpr TCompiler::Convert(TExpr e, const TType *to, bool cast)
{
    const TType *from = e.T;
    // Integers do not return here even when the storage matches, because sub-kinds differ in width
    // and must pass through Narrow.
    if (from == to || (SameStorage(from, to) && from->Kind != kInt))
        return e;
    const TKind f = from->Kind, t = to->Kind;
    auto fail = [&]() -> TExpr {
        Error(PsTr("Type mismatch: %1 and %2").arg(from->Name, to->Name));
    };
    // Converts through a fresh temp with one instruction. A constant operand is first loaded by
    // ToReg.
    auto unary = [&](int op) {
        if (e.IsConst) {
            // fold the simple numeric ones
        }
        TExpr r = TempExpr(to);
        Emit(op, r.Reg, ToReg(e));
        FreeTemp(e);
        return r;
    };
    // Any value except void and exceptions becomes a Variant at run time. CONV receives both type
    // indexes.
    if (t == kVar) {
        if (f == kVoid || f == kException)
            return fail();
        TExpr r = TempExpr(to);
        Emit(op_CONV, r.Reg, ToReg(e), from->Index, to->Index);
        FreeTemp(e);
        return r;
    }
    // A Variant can only be taken out to a scalar kind. Records, arrays and sets are refused.
    if (f == kVar) {
        if (!(t == kInt || t == kFloat || t == kCurr || t == kBool || t == kChar || t == kStr || t == kEnum))
            return fail();
        TExpr r = TempExpr(to);
        Emit(op_CONV, r.Reg, ToReg(e), from->Index, to->Index);
        FreeTemp(e);
        return r;
    }
    switch (t) {
    case kInt:
        if (f == kInt) {
            if (e.IsConst) {
                e.T = to;
                return Narrow(e, to);
            }
            e = Narrow(e, to);
            e.T = to;
            return e;
        }
        // With an explicit cast, booleans, chars and enums reinterpret their ordinal value as an
        // integer and emit no code, e.g. Integer(True) is 1.
        if (cast && (f == kBool || f == kChar || f == kEnum)) {
            e.T = to;
            return e;
        }
        return fail();
    case kFloat:
        if (f == kInt) {
            if (e.IsConst) {
                // Folded at compile time, e.g. the constant 3 becomes 3.0.
                e.D = double(e.I);
                e.T = to;
                return e;
            }
            return unary(op_I2F);
        }
        if (f == kFloat) {
            e.T = to;
            return e;
        }
        if (f == kCurr) {
            if (e.IsConst) {
                // Currency is stored as ten-thousandths, so the constant 12345 becomes 1.2345 as a
                // float.
                e.D = double(e.I) / 10000.0;
                e.T = to;
                return e;
            }
            return unary(op_C2F);
        }
        return fail();
    case kCurr:
        if (f == kInt) {
            if (e.IsConst) {
                // 5 becomes 50000, the scaled form of 5.0000.
                e.I *= 10000;
                e.T = to;
                return e;
            }
            return unary(op_I2C);
        }
        if (f == kFloat) {
            if (e.IsConst) {
                // Below 9.2e14 the scaled value stays below 9.2e18, inside qint64. The value is
                // then rounded to the nearest ten-thousandth, e.g. 1.23456 becomes 12346.
                if (!(std::fabs(e.D) < 9.2e14))
                    Error(PsTr("Constant out of range"));
                e.I = qint64(std::llround(e.D * 10000.0));
                e.T = to;
                return e;
            }
            return unary(op_F2C);
        }
        return fail();
    case kStr:
        if (f == kChar) {
            if (e.IsConst) {
                e.S = QString(QChar(char16_t(e.I)));
                e.T = to;
                return e;
            }
            return unary(op_C2S);
        }
        return fail();
    case kChar:
        // Only a one-character string constant becomes a Char; a string variable never converts to
        // Char.
        if (f == kStr && e.IsConst && e.S.size() == 1) {
            e.I = e.S[0].unicode();
            e.T = to;
            return e;
        }
        if (cast && f == kInt) {
            e = Narrow(e, P.Types[0].Kind == kVoid ? to : to);
            e.T = to;
            return e;
        }
        return fail();
    case kBool:
    case kEnum:
        // Booleans and enumerations accept other ordinals only through an explicit cast, e.g.
        // Boolean(1) or TColor(2), and then only the type changes.
        if (cast && (f == kInt || f == kBool || f == kEnum || f == kChar)) {
            e.T = to;
            return e;
        }
        return fail();
    case kSet:
        // Sets with the same element kind are interchangeable. This lets an integer set
        // constructor, typed "set of Byte", be assigned to a set of another integer type.
        if (f == kSet && (from->Elem == nullptr || to->Elem == nullptr || from->Elem->Kind == to->Elem->Kind)) {
            e.T = to;
            return e;
        }
        return fail();
    case kDynArr:
        // nil assigned to a dynamic array keeps the CLEAR of its constant load. LoadConst emits
        // that CLEAR with the array's own type.
        if (f == kNil) {
            e.T = to;
            return e;
        }
        return fail();
    default:
        return fail();
    }
}

// ---------------------------------------------------------------------------
// Expressions

TExpr TCompiler::Expr(const TType *hint)
{
    // Only one relational operator is taken per Expr, so "a < b < c" stops after b and the second
    // "<" is left unparsed for the caller to reject.
    Nest();
    TDepth guard(m_depth);
    TExpr l = Simple(hint);
    static const char *rel[] = {"=", "<>", "<", ">", "<=", ">=", nullptr};
    for (int i = 0; rel[i]; ++i)
        if (IsSym(rel[i])) {
            const QString op = m_tok.Text;
            Next();
            // The left side's set type is passed as the hint, so "s = [1, 2]" builds the
            // constructor with s's type.
            TExpr r = Simple(l.T->Kind == kSet ? l.T : nullptr);
            return Compare(op, l, r);
        }
    if (AcceptWord("in")) {
        // The hint gives "x in [1, 2]" a set of Byte for integers and a set of x's type otherwise,
        // so the constructor matches the element.
        TExpr r = Simple(SetOf(l.T->Kind == kInt ? P.TByte : l.T));
        if (r.T->Kind != kSet || !l.T->Ordinal())
            Error(PsTr("Set expected"));
        TExpr res = TempExpr(P.TBool);
        Emit(op_GENOP, res.Reg, ToReg(l), ToReg(r), gSetIn);
        FreeTemp(l);
        FreeTemp(r);
        return res;
    }
    return l;
}

// Short-circuit code. The left value goes into a result slot; a JZ for "and" or a JNZ for "or"
// skips the right side, whose value then overwrites the same slot. For "a and b": r := a; JZ r →
// end; r := b; end.
TExpr TCompiler::Logic(bool isAnd, TExpr l)
{
    // Short circuit: the right side runs only when it decides.
    TExpr r0 = TempExpr(P.TBool);
    StoreReg(r0.Reg, l);
    const int j = Emit(isAnd ? op_JZ : op_JNZ, r0.Reg, 0);
    // The right side is parsed as a Term even for "and", which binds tighter than any Term
    // operator, so "a and b and c" groups as a and (b and c).
    TExpr r = Bool(Term(nullptr));
    StoreReg(r0.Reg, r);
    m_f->Code[j].B = Here();
    return r0;
}

TExpr TCompiler::Simple(const TType *hint)
{
    TExpr l;
    // Unary minus applies to a whole Term, so "-a * b" is -(a * b).
    if (AcceptSym("-")) {
        TExpr e = Term(hint);
        if (e.T->Kind == kInt || e.T->Kind == kCurr) {
            if (e.IsConst) {
                // Folding can change the type. The literal 2147483648 is Int64, and negating it
                // gives -2147483648, which fits and is typed Integer.
                e.I = -e.I;
                if (e.T->Kind == kInt)
                    e.T = (e.I < INT32_MIN || e.I > INT32_MAX) ? P.TInt64 : P.TInt;
                l = e;
            } else {
                // Currency stays Currency. Int64 and Cardinal widen to Int64 with NEG, so negating
                // a Cardinal yields an Int64; all other integers use the 32-bit NEG32 with an
                // Integer result.
                const TType *rt = e.T->Kind == kCurr ? e.T : (e.T->Sub == iS64 || e.T->Sub == iU32 ? P.TInt64 : P.TInt);
                TExpr r = TempExpr(rt);
                Emit(rt == P.TInt ? op_NEG32 : op_NEG, r.Reg, ToReg(e));
                FreeTemp(e);
                l = r;
            }
        } else if (e.T->Kind == kFloat) {
            if (e.IsConst) {
                e.D = -e.D;
                l = e;
            } else {
                TExpr r = TempExpr(e.T);
                Emit(op_FNEG, r.Reg, ToReg(e));
                FreeTemp(e);
                l = r;
            }
        } else if (e.T->Kind == kVar) {
            // A Variant is negated as "0 - x" through the run-time variant operator.
            TExpr z;
            z.T = P.TInt;
            z.IsConst = true;
            l = Binary(QStringLiteral("-"), z, e);
        } else {
            Error(PsTr("Number expected"));
        }
    } else {
        AcceptSym("+");
        l = Term(hint);
    }
    while (true) {
        if (IsSym("+") || IsSym("-")) {
            const QString op = m_tok.Text;
            Next();
            // The left side's set type is the hint for the right side, so "s + [3]" builds [3]
            // with s's type.
            l = Binary(op, l, Term(l.T->Kind == kSet ? l.T : nullptr));
        } else if (IsWord("or") || IsWord("xor")) {
            const QString op = m_tok.Low;
            Next();
            // A run-time Boolean "or" short-circuits. A constant True left side skips the right
            // side and stays True. A constant False left side, integers and variants use the
            // ordinary operator.
            if (op == QLatin1String("or") && l.T->Kind == kBool && !l.IsConst)
                l = Logic(false, l);
            else if (op == QLatin1String("or") && l.T->Kind == kBool && l.I)
                SkipOperand(&TCompiler::Term);
            else
                l = Binary(op, l, Term(nullptr));
        } else {
            return l;
        }
    }
}

TExpr TCompiler::Term(const TType *hint)
{
    TExpr l = Factor(hint);
    while (true) {
        if (IsSym("*") || IsSym("/") || IsWord("div") || IsWord("mod") || IsWord("and") || IsWord("shl") ||
            IsWord("shr")) {
            const QString op = m_tok.Kind == tSym ? m_tok.Text : m_tok.Low;
            Next();
            // Mirrors "or": a run-time Boolean "and" short-circuits, and a constant False left
            // side drops the right side and stays False.
            if (op == QLatin1String("and") && l.T->Kind == kBool && !l.IsConst)
                l = Logic(true, l);
            else if (op == QLatin1String("and") && l.T->Kind == kBool && !l.I)
                SkipOperand(&TCompiler::Factor);
            else
                l = Binary(op, l, Factor(l.T->Kind == kSet ? l.T : nullptr));
        } else {
            return l;
        }
    }
}

// Cases are tried in a fixed order: variants first, then string concatenation, sets, Booleans,
// real arithmetic, currency and finally integers. The first matching case decides the code, so
// e.g. any Variant operand makes the whole operation a variant one.
TExpr TCompiler::Binary(const QString &op, TExpr l, TExpr r)
{
    const TKind lk = l.T->Kind, rk = r.T->Kind;
    auto done = [&](TExpr &res) {
        FreeTemp(l);
        FreeTemp(r);
        return res;
    };
    // Variants: worked out at run time.
    if (lk == kVar || rk == kVar) {
        l = Convert(l, P.TVariant);
        r = Convert(r, P.TVariant);
        static const QStringList ops = {QStringLiteral("+"), QStringLiteral("-"), QStringLiteral("*"), QStringLiteral("/"),
                                        QStringLiteral("div"), QStringLiteral("mod"), QStringLiteral("and"), QStringLiteral("or"),
                                        QStringLiteral("xor")};
        // The operator's list position is packed above gVarBin, e.g. "div" at position 4 gives
        // gVarBin | (4 << 8).
        const int k = int(ops.indexOf(op));
        if (k < 0)
            Error(PsTr("Invalid operator for a variant"));
        TExpr res = TempExpr(P.TVariant);
        const int lr = ToReg(l), rr = ToReg(r);
        Emit(op_GENOP, res.Reg, lr, rr, gVarBin | (k << 8));
        return done(res);
    }
    // Strings.
    if (op == QLatin1String("+") && (lk == kStr || rk == kStr || (lk == kChar && rk == kChar))) {
        l = Convert(l, P.TStr);
        r = Convert(r, P.TStr);
        if (l.IsConst && r.IsConst) {
            // Constant concatenation is folded, with a limit of 1,000,000 characters on the
            // result.
            if (l.S.size() + r.S.size() > 1000000)
                Error(PsTr("String constant too long"));
            l.S += r.S;
            return l;
        }
        // When the left side already owns a temp, it is reused as the destination. A chain like "a
        // + b + c" then appends into one temp instead of making a new string each step.
        TExpr res = l.Temp ? l : TempExpr(P.TStr);
        const int lr = ToReg(l), rr = ToReg(r);
        Emit(op_SCAT, res.Reg, lr, rr);
        if (res.Reg != l.Reg)
            FreeTemp(l);
        FreeTemp(r);
        return res;
    }
    // Sets.
    if (lk == kSet && rk == kSet) {
        // Sets support + (union), - (difference) and * (intersection); the result takes the left
        // side's type.
        int g = op == QLatin1String("+") ? gSetUnion : op == QLatin1String("-") ? gSetDiff : op == QLatin1String("*") ? gSetInter : -1;
        if (g < 0)
            Error(PsTr("Invalid operator for sets"));
        TExpr res = TempExpr(l.T);
        Emit(op_GENOP, res.Reg, ToReg(l), ToReg(r), g);
        return done(res);
    }
    // Booleans.
    if (lk == kBool && rk == kBool && (op == QLatin1String("and") || op == QLatin1String("or") || op == QLatin1String("xor"))) {
        // Booleans reach this case when both sides are constant or the left is a constant False
        // under "or", or for "xor". Constants fold with bitwise operators on 0/1.
        if (l.IsConst && r.IsConst) {
            l.I = op == QLatin1String("and") ? (l.I & r.I) : op == QLatin1String("or") ? (l.I | r.I) : (l.I ^ r.I);
            return l;
        }
        TExpr res = TempExpr(P.TBool);
        const int lr = ToReg(l), rr = ToReg(r);
        Emit(op == QLatin1String("and") ? op_BAND : op == QLatin1String("or") ? op_BOR : op_BXOR, res.Reg, lr, rr);
        return done(res);
    }
    if (!l.T->Numeric() || !r.T->Numeric())
        Error(PsTr("Type mismatch for operator %1").arg(op));
    // Real division and anything with a float.
    if (op == QLatin1String("/") || lk == kFloat || rk == kFloat) {
        {
            static const QStringList fops = {QStringLiteral("+"), QStringLiteral("-"), QStringLiteral("*"), QStringLiteral("/")};
            const int k = int(fops.indexOf(op));
            if (k < 0)
                Error(PsTr("Invalid operator for real numbers"));
            l = Convert(l, P.TFloat);
            r = Convert(r, P.TFloat);
            if (l.IsConst && r.IsConst) {
                // Only a constant divisor of zero is caught here; run-time divisions are left to
                // the instruction.
                if (k == 3 && r.D == 0)
                    Error(PsTr("Division by zero"));
                l.D = k == 0 ? l.D + r.D : k == 1 ? l.D - r.D : k == 2 ? l.D * r.D : l.D / r.D;
                l.T = P.TFloat;
                return l;
            }
            TExpr res = TempExpr(P.TFloat);
            const int lr = ToReg(l), rr = ToReg(r);
            // The opcode is op_FADD plus the operator's position, so FSUB, FMUL and FDIV must
            // follow FADD in that order.
            Emit(op_FADD + k, res.Reg, lr, rr);
            return done(res);
        }
    }
    // Currency: kept as ten-thousandths.
    if (lk == kCurr || rk == kCurr) {
        // Currency times Currency needs CMUL, which receives both scaled operands. Currency times
        // an integer multiplies the scaled value directly: 2.5 (25000) * 3 gives 75000, which is
        // 7.5.
        if (op == QLatin1String("*")) {
            if (lk == kCurr && rk == kCurr) {
                TExpr res = TempExpr(P.TCurr);
                const int lr = ToReg(l), rr = ToReg(r);
                Emit(op_CMUL, res.Reg, lr, rr);
                return done(res);
            }
            TExpr res = TempExpr(P.TCurr);
            const int lr = ToReg(l), rr = ToReg(r);
            Emit(op_MUL, res.Reg, lr, rr);
            return done(res);
        }
        // Only + and - remain for currency, after both sides are scaled. div, mod and the bit
        // operators are refused.
        if (op != QLatin1String("+") && op != QLatin1String("-"))
            Error(PsTr("Invalid operator for currency"));
        l = Convert(l, P.TCurr);
        r = Convert(r, P.TCurr);
        TExpr res = TempExpr(P.TCurr);
        const int lr = ToReg(l), rr = ToReg(r);
        Emit(op == QLatin1String("+") ? op_ADD : op_SUB, res.Reg, lr, rr);
        return done(res);
    }
    // Integers.
    const bool wide = l.T->Sub == iS64 || r.T->Sub == iS64 || l.T->Sub == iU32 || r.T->Sub == iU32;
    const TType *rt = wide ? P.TInt64 : P.TInt;
    if (l.IsConst && r.IsConst) {
        qint64 a = l.I, b = r.I, v = 0;
        if ((op == QLatin1String("div") || op == QLatin1String("mod")) && b == 0)
            Error(PsTr("Division by zero"));
        // Folding goes through unsigned arithmetic so that overflow wraps instead of being
        // undefined. INT64_MIN div -1 yields INT64_MIN, and anything mod -1 yields 0.
        if (op == QLatin1String("+")) v = qint64(quint64(a) + quint64(b));
        else if (op == QLatin1String("-")) v = qint64(quint64(a) - quint64(b));
        else if (op == QLatin1String("*")) v = qint64(quint64(a) * quint64(b));
        else if (op == QLatin1String("div")) v = (a == INT64_MIN && b == -1) ? a : a / b;
        else if (op == QLatin1String("mod")) v = (b == -1) ? 0 : a % b;
        else if (op == QLatin1String("and")) v = a & b;
        else if (op == QLatin1String("or")) v = a | b;
        else if (op == QLatin1String("xor")) v = a ^ b;
        else if (op == QLatin1String("shl")) v = b >= 0 && b < 64 ? qint64(quint64(a) << b) : 0;
        else if (op == QLatin1String("shr")) v = b >= 0 && b < 64 ? qint64((wide ? quint64(a) : quint64(quint32(a))) >> b) : 0;
        // A 32-bit fold that leaves the Integer range is retyped Int64: 2147483647 + 1 gives
        // 2147483648 as Int64.
        if (!wide && (v < INT32_MIN || v > INT32_MAX))
            rt = P.TInt64;
        TExpr res;
        res.T = rt;
        res.IsConst = true;
        res.I = v;
        return res;
    }
    int opc;
    if (op == QLatin1String("+")) opc = wide ? op_ADD : op_ADD32;
    else if (op == QLatin1String("-")) opc = wide ? op_SUB : op_SUB32;
    else if (op == QLatin1String("*")) opc = wide ? op_MUL : op_MUL32;
    else if (op == QLatin1String("div")) opc = op_IDIV;
    else if (op == QLatin1String("mod")) opc = op_IMOD;
    else if (op == QLatin1String("and")) opc = op_BAND;
    else if (op == QLatin1String("or")) opc = op_BOR;
    else if (op == QLatin1String("xor")) opc = op_BXOR;
    else if (op == QLatin1String("shl")) opc = op_SHL;
    else if (op == QLatin1String("shr")) opc = op_SHR;
    else Error(PsTr("Invalid operator for integers"));
    TExpr res = TempExpr(rt);
    // Immediate forms for small constants on the right.
    if (r.IsConst && r.I >= INT32_MIN && r.I <= INT32_MAX && (opc == op_ADD || opc == op_SUB || opc == op_MUL || opc == op_ADD32 || opc == op_SUB32)) {
        const int k = opc == op_ADD ? op_ADDK : opc == op_SUB ? op_SUBK : opc == op_MUL ? op_MULK : opc == op_ADD32 ? op_ADDK32 : op_SUBK32;
        Emit(k, res.Reg, ToReg(l), int(r.I));
        return done(res);
    }
    const int lr = ToReg(l), rr = ToReg(r);
    // The fifth operand passes the width (32 or 64) to the instruction.
    Emit(opc, res.Reg, lr, rr, wide ? 64 : 32);
    return done(res);
}

TExpr TCompiler::Compare(const QString &op, TExpr l, TExpr r)
{
    static const QStringList ops = {QStringLiteral("="), QStringLiteral("<>"), QStringLiteral("<"),
                                    QStringLiteral(">"), QStringLiteral("<="), QStringLiteral(">=")};
    // k is also the position in the three opcode tables below and in the packed variant
    // comparison, so the table order must match the list.
    const int k = int(ops.indexOf(op)); // EQ NE LT GT LE GE
    static const int intOps[] = {op_EQ, op_NE, op_LT, op_GT, op_LE, op_GE};
    static const int fOps[] = {op_FEQ, op_FNE, op_FLT, op_FGT, op_FLE, op_FGE};
    static const int sOps[] = {op_SEQ, op_SNE, op_SLT, op_SGT, op_SLE, op_SGE};
    TExpr res;
    auto finish = [&](int opc, int a, int b, int d = 0) {
        res = TempExpr(P.TBool);
        Emit(opc, res.Reg, a, b, d);
        FreeTemp(l);
        FreeTemp(r);
        return res;
    };
    const TKind lk = l.T->Kind, rk = r.T->Kind;
    if (lk == kVar || rk == kVar) {
        l = Convert(l, P.TVariant);
        r = Convert(r, P.TVariant);
        const int a = ToReg(l), b = ToReg(r);
        return finish(op_GENOP, a, b, gVarCmp | (k << 8));
    }
    if (lk == kSet || rk == kSet) {
        if (lk != rk)
            Error(PsTr("Type mismatch"));
        // Sets support =, <>, <= (subset) and >= (superset); < and > are refused.
        int g = k == 0 ? gSetEq : k == 1 ? gSetNe : k == 4 ? gSetLe : k == 5 ? gSetGe : -1;
        if (g < 0)
            Error(PsTr("Invalid operator for sets"));
        const int a = ToReg(l), b = ToReg(r);
        return finish(op_GENOP, a, b, g);
    }
    // A string with a Char, in either order, is compared as two strings. Two Chars fall through to
    // the ordinal comparison. Folding uses QString::compare, which orders by UTF-16 code units and
    // is case-sensitive.
    if ((lk == kStr || lk == kChar) && (rk == kStr || rk == kChar) && !(lk == kChar && rk == kChar)) {
        l = Convert(l, P.TStr);
        r = Convert(r, P.TStr);
        if (l.IsConst && r.IsConst) {
            const int c = l.S.compare(r.S);
            const bool v = k == 0 ? c == 0 : k == 1 ? c != 0 : k == 2 ? c < 0 : k == 3 ? c > 0 : k == 4 ? c <= 0 : c >= 0;
            TExpr b;
            b.T = P.TBool;
            b.IsConst = true;
            b.I = v;
            return b;
        }
        const int a = ToReg(l), b = ToReg(r);
        return finish(sOps[k], a, b);
    }
    if (lk == kFloat || rk == kFloat || lk == kCurr || rk == kCurr) {
        if (!l.T->Numeric() || !r.T->Numeric())
            Error(PsTr("Type mismatch"));
        // Two currencies compare as integers on their scaled values. A currency mixed with a float
        // or integer is converted to Float first.
        if (lk == kCurr && rk == kCurr) {
            const int a = ToReg(l), b = ToReg(r);
            return finish(intOps[k], a, b);
        }
        l = Convert(l, P.TFloat);
        r = Convert(r, P.TFloat);
        if (l.IsConst && r.IsConst) {
            const double x = l.D, y = r.D;
            TExpr b;
            b.T = P.TBool;
            b.IsConst = true;
            b.I = k == 0 ? x == y : k == 1 ? x != y : k == 2 ? x < y : k == 3 ? x > y : k == 4 ? x <= y : x >= y;
            return b;
        }
        const int a = ToReg(l), b = ToReg(r);
        return finish(fOps[k], a, b);
    }
    if (lk == kRec || lk == kArr || lk == kDynArr || lk == kStr || lk == kNil || rk == kNil) {
        if (k > 1)
            Error(PsTr("Invalid comparison"));
        // A dynamic array compared with nil compares its length with 0, so an empty array equals
        // nil.
        if ((lk == kDynArr && rk == kNil) || (lk == kNil && rk == kDynArr)) {
            TExpr &arr = lk == kDynArr ? l : r;
            TExpr n = TempExpr(P.TInt);
            Emit(op_ALEN, n.Reg, ToReg(arr));
            TExpr z;
            z.T = P.TInt;
            z.IsConst = true;
            FreeTemp(arr);
            TExpr o = lk == kDynArr ? r : l;
            l = n;
            r = z;
            (void)o;
            return finish(intOps[k], ToReg(l), ToReg(r));
        }
        // Other aggregates need the same storage and are compared by GENOP. Two dynamic arrays
        // cannot be compared with each other.
        if (!SameStorage(l.T, r.T) || lk == kDynArr)
            Error(PsTr("Invalid comparison"));
        const int a = ToReg(l), b = ToReg(r);
        return finish(op_GENOP, a, b, k == 0 ? gRecEq : gRecNe);
    }
    // Ordinals.
    if (!l.T->Ordinal() || !r.T->Ordinal() || (lk != rk && !(lk == kInt && rk == kInt)))
        Error(PsTr("Type mismatch: %1 and %2").arg(l.T->Name, r.T->Name));
    // Enums must share their name list, and ints of any sub-kind compare with each other.
    if (lk == kEnum && l.T->EnumNames != r.T->EnumNames)
        Error(PsTr("Type mismatch"));
    if (l.IsConst && r.IsConst) {
        const qint64 x = l.I, y = r.I;
        TExpr b;
        b.T = P.TBool;
        b.IsConst = true;
        b.I = k == 0 ? x == y : k == 1 ? x != y : k == 2 ? x < y : k == 3 ? x > y : k == 4 ? x <= y : x >= y;
        return b;
    }
    const int a = ToReg(l), b = ToReg(r);
    return finish(intOps[k], a, b);
}

// Compiles a condition; the returned jumps go to the false branch. Simple
// comparisons become one compare-and-jump.
std::vector<int> TCompiler::CondFalse()
{
    // Peek for "a op b" with ordinal or float operands by compiling normally
    // and fusing the last compare into a jump.
    const int before = Here();
    // A constant condition needs no test: True emits no jump, and False emits one unconditional
    // jump to the false branch.
    TExpr c = Bool(Expr());
    if (c.IsConst) {
        if (c.I)
            return {};
        return {Emit(op_JMP, 0)};
    }
    // The fusion applies only when this condition emitted code and its result is a temp just
    // written by the last instruction.
    if (Here() > before && c.Temp) {
        TInstr &last = m_f->Code.back();
        int inv = -1;
        switch (last.Op) {
        case op_EQ: inv = op_JNE; break;
        case op_NE: inv = op_JEQ; break;
        case op_LT: inv = op_JGE; break;
        case op_LE: inv = op_JGT; break;
        case op_GT: inv = op_JLE; break;
        case op_GE: inv = op_JLT; break;
        case op_FEQ: inv = op_JFNE; break;
        case op_FNE: inv = op_JFEQ; break;
        case op_FLT: inv = op_JFGE; break;
        case op_FLE: inv = op_JFGT; break;
        case op_FGT: inv = op_JFLE; break;
        case op_FGE: inv = op_JFLT; break;
        default: break;
        }
        // The compare is removed and replaced by its inverse as a compare-and-jump: "if a < b"
        // becomes a single JGE a, b that jumps to the false branch.
        if (inv >= 0 && last.A == c.Reg) {
            const int a = last.B, b = last.C;
            m_f->Code.pop_back();
            m_f->Lines.pop_back();
            m_f->Cols.pop_back();
            FreeTemp(c);
            // A constant just loaded into the right operand becomes an immediate.
            if (inv <= op_JGE && !m_f->Code.empty() && m_f->Code.back().Op == op_LOADI && m_f->Code.back().A == b &&
                Here() > before) {
                const int imm = m_f->Code.back().B;
                m_f->Code.pop_back();
                m_f->Lines.pop_back();
                m_f->Cols.pop_back();
                // For integer jumps, a LOADI that just filled the right operand is dropped as
                // well, and its value becomes an immediate, e.g. "if i = 10" becomes JNEK i, 10.
                // This relies on the K forms having the same order as JEQ … JGE.
                return {Emit(inv - op_JEQ + op_JEQK, a, imm, 0)};
            }
            return {Emit(inv, a, b, 0)};
        }
    }
    // Fallback for conditions not fused above: compute the Boolean, then jump when it is zero.
    const int r = ToReg(c);
    FreeTemp(c);
    return {Emit(op_JZ, r, 0)};
}

TExpr TCompiler::SetConstructor(const TType *hint)
{
    // "[" already read.
    const TType *elemT = hint && hint->Kind == kSet ? hint->Elem : nullptr;
    // Starts from an empty set (CLEAR, then gSetNew) and adds each element or range through GENOP.
    TExpr res = TempExpr(hint && hint->Kind == kSet ? hint : SetOf(P.TByte));
    Emit(op_CLEAR, res.Reg, res.T->Index);
    Emit(op_GENOP, res.Reg, -1, -1, gSetNew); // make an empty set
    if (!IsSym("]")) {
        do {
            TExpr a = Expr();
            if (!a.T->Ordinal())
                Error(PsTr("Ordinal expected in a set"));
            // Without a set hint, the first element fixes the element type, with integers typed
            // Byte, so [1, 3..5] is a set of Byte holding 1, 3, 4 and 5.
            if (!elemT) {
                elemT = a.T->Kind == kInt ? P.TByte : a.T;
                res.T = SetOf(elemT);
            }
            if (AcceptSym("..")) {
                TExpr b = Expr();
                if (!b.T->Ordinal())
                    Error(PsTr("Ordinal expected in a set"));
                const int ar = ToReg(a), br = ToReg(b);
                Emit(op_GENOP, res.Reg, ar, br, gSetRange);
                FreeTemp(b);
            } else {
                Emit(op_GENOP, res.Reg, ToReg(a), -1, gSetAdd);
            }
            FreeTemp(a);
        } while (AcceptSym(","));
    }
    ExpectSym("]");
    return res;
}

TExpr TCompiler::OpenArray(const TType *t)
{
    // "[a, b, ...]" for an array of const: a fresh dynamic array of variants.
    ExpectSym("[");
    // Every element is evaluated, converted to the element type and held in a slot before the
    // array exists, so all of them are live at once. Then NEWAGG makes an array of that length,
    // and each element is stored through an address computed from the array's base and index i.
    std::vector<TExpr> items;
    if (!IsSym("]"))
        do {
            TExpr e = Expr();
            items.push_back(Convert(e, t->Elem));
            ToReg(items.back());
        } while (AcceptSym(","));
    ExpectSym("]");
    TExpr res = TempExpr(t);
    TExpr n;
    n.T = P.TInt;
    n.IsConst = true;
    n.I = qint64(items.size());
    const int nr = ToReg(n);
    Emit(op_NEWAGG, res.Reg, nr, t->Index);
    FreeTemp(n);
    const int addr = Temp(P.TInt64), idx = Temp(P.TInt64), base = Temp(P.TInt64);
    Emit(op_ADDRL, base, res.Reg);
    for (size_t i = 0; i < items.size(); ++i) {
        Emit(op_LOADI, idx, int(i));
        Emit(op_ADDRIDX, addr, base, idx, t->Index);
        Emit(items[i].Temp ? op_STOREINDR : op_STOREINDR, addr, items[i].Reg);
        FreeTemp(items[i]);
    }
    FreeReg(addr, P.TInt64);
    FreeReg(idx, P.TInt64);
    FreeReg(base, P.TInt64);
    return res;
}

TExpr TCompiler::Factor(const TType *hint)
{
    Nest();
    TDepth guard(m_depth);
    TExpr e;
    switch (m_tok.Kind) {
    case tInt:
        e.IsConst = true;
        e.I = m_tok.I;
        // An integer literal is Integer when it fits 32 bits and Int64 otherwise, e.g. 3000000000
        // is Int64.
        e.T = (e.I >= INT32_MIN && e.I <= INT32_MAX) ? P.TInt : P.TInt64;
        Next();
        return e;
    case tFloat:
        e.IsConst = true;
        e.D = m_tok.D;
        e.T = P.TFloat;
        Next();
        return e;
    case tStr:
        e.IsConst = true;
        e.S = m_tok.S;
        // A one-character literal is a Char constant with its code in I, and a longer literal is a
        // String. Convert turns the Char back into a String wherever a string is needed.
        if (e.S.size() == 1) {
            e.T = P.TChar;
            e.I = e.S[0].unicode();
        } else {
            e.T = P.TStr;
        }
        Next();
        return e;
    case tSym:
        if (AcceptSym("(")) {
            e = Expr(hint);
            ExpectSym(")");
            return e;
        }
        if (AcceptSym("["))
            return SetConstructor(hint);
        Error(PsTr("Expression expected"));
    case tIdent:
        // "not" is logical on Booleans and bitwise on integers (~ when constant, BNOT or BNOT32 at
        // run time). On a Variant it is left to the run-time variant operator.
        if (AcceptWord("not")) {
            TExpr x = Factor(nullptr);
            if (x.T->Kind == kBool) {
                if (x.IsConst) {
                    x.I = !x.I;
                    return x;
                }
                TExpr r = TempExpr(P.TBool);
                Emit(op_LNOT, r.Reg, ToReg(x));
                FreeTemp(x);
                return r;
            }
            if (x.T->Kind == kInt) {
                if (x.IsConst) {
                    x.I = ~x.I;
                    return x;
                }
                const bool wide = x.T->Sub == iS64 || x.T->Sub == iU32;
                TExpr r = TempExpr(wide ? P.TInt64 : P.TInt);
                Emit(wide ? op_BNOT : op_BNOT32, r.Reg, ToReg(x));
                FreeTemp(x);
                return r;
            }
            if (x.T->Kind == kVar) {
                TExpr r = TempExpr(P.TVariant);
                Emit(op_GENOP, r.Reg, ToReg(x), ToReg(x), gVarBin | (9 << 8));
                FreeTemp(x);
                return r;
            }
            Error(PsTr("Type mismatch for not"));
        }
        if (AcceptWord("nil")) {
            e.IsConst = true;
            e.T = P.TNil;
            return e;
        }
        return Designator(hint);
    default:
        Error(PsTr("Expression expected"));
    }
}

// ---------------------------------------------------------------------------
// Designators: variables, fields, elements, calls, casts.

void TCompiler::Selectors(TDesig &d)
{
    while (true) {
        if (IsSym("[")) {
            Next();
            do {
                // String indexes are converted to Int64 and give a Char. The existing note
                // explains the private copy.
                if (d.T->Kind == kStr) {
                    TExpr i = Convert(Expr(), P.TInt64);
                    TSel s{2, -1, P.TChar, d.T, false};
                    s.Reg = ToReg(i);
                    s.Temp = i.Temp;
                    if (!s.Temp) { // keep its own copy: the variable may change before use
                        const int t = Temp(P.TInt64);
                        Emit(op_MOV, t, s.Reg);
                        s.Reg = t;
                        s.Temp = true;
                    }
                    d.Sels.push_back(s);
                    d.T = P.TChar;
                } else if (d.T->Kind == kArr || d.T->Kind == kDynArr) {
                    TExpr i = Expr();
                    if (!i.T->Ordinal())
                        Error(PsTr("Ordinal index expected"));
                    // A Char, enum or Boolean index is retyped Int64 by its ordinal value with no
                    // code, so a[c] uses the character code as the index.
                    if (i.T->Kind != kInt)
                        i.T = P.TInt64;
                    i = Convert(i, P.TInt64);
                    TSel s{0, -1, d.T->Elem, d.T, true};
                    s.Reg = ToReg(i);
                    if (!i.Temp) {
                        const int t = Temp(P.TInt64);
                        Emit(op_MOV, t, s.Reg);
                        s.Reg = t;
                    }
                    d.Sels.push_back(s);
                    d.T = d.T->Elem;
                } else {
                    Error(PsTr("Array type required"));
                }
            } while (AcceptSym(","));
            ExpectSym("]");
        } else if (IsSym(".") && d.Base.IsExc && d.Sels.empty()) {
            Next();
            if (Ident() != QLatin1String("message"))
                Error(PsTr("'Message' expected"));
        } else if (IsSym(".") && d.T->Kind == kRec) {
            Next();
            const QString name = Ident();
            int k = -1;
            for (size_t i = 0; i < d.T->Fields.size(); ++i)
                if (d.T->Fields[i].Name == name)
                    k = int(i);
            if (k < 0)
                Error(PsTr("Unknown field '%1'").arg(name));
            d.Sels.push_back(TSel{1, k, d.T->Fields[k].Type, d.T, false});
            d.T = d.T->Fields[k].Type;
        } else {
            return;
        }
    }
}

// Reads a designator into a value. A routine reads a main-block global into a temp with
// LOADG/LOADGR, and a var parameter through its address with LOADIND/LOADINDR. A local, or a
// global read from the main block, is used in place with no code. Each selector then reads into a
// fresh temp, e.g. a[i].x emits AGET t1, a, i and FGET t2, t1, k.
TExpr TCompiler::LoadDesig(TDesig &d)
{
    TExpr cur;
    cur.T = d.Base.T;
    if (d.Base.Global && m_fi != 0) {
        cur = TempExpr(d.Base.T);
        Emit(d.Base.T->Managed() ? op_LOADGR : op_LOADG, cur.Reg, d.Base.Slot);
    } else if (d.Base.ByRef) {
        cur = TempExpr(d.Base.T);
        Emit(d.Base.T->Managed() ? op_LOADINDR : op_LOADIND, cur.Reg, d.Base.Slot);
    } else {
        cur.Reg = d.Base.Slot;
    }
    for (TSel &s : d.Sels) {
        TExpr next = TempExpr(s.T);
        const int src = cur.Reg;
        if (s.Kind == 0)
            Emit(s.T->Managed() ? op_AGETR : op_AGET, next.Reg, src, s.Reg, s.Of->Index);
        else if (s.Kind == 1)
            Emit(s.T->Managed() ? op_FGETR : op_FGET, next.Reg, src, s.Reg);
        else
            Emit(op_SCHAR, next.Reg, src, s.Reg);
        FreeTemp(cur);
        if (s.Kind != 1)
            FreeReg(s.Reg, P.TInt64);
        cur = next;
    }
    // Selectors are cleared because their index temps have been released. A second LoadDesig on
    // the same designator would read only the base.
    d.Sels.clear();
    return cur;
}

// Builds the address in a raw temp: ADDRG for a global from a routine, a plain copy for a var
// parameter whose slot already holds an address, ADDRL for a local. Each selector then extends it
// with ADDRIDX or ADDRFLD, both of which receive the aggregate's type index.
int TCompiler::AddressOf(TDesig &d)
{
    int addr = Temp(P.TInt64);
    if (d.Base.Global && m_fi != 0)
        Emit(op_ADDRG, addr, d.Base.Slot);
    else if (d.Base.ByRef)
        Emit(op_MOV, addr, d.Base.Slot);
    else
        Emit(op_ADDRL, addr, d.Base.Slot);
    for (TSel &s : d.Sels) {
        if (s.Kind == 0)
            Emit(op_ADDRIDX, addr, addr, s.Reg, s.Of->Index);
        else if (s.Kind == 1)
            Emit(op_ADDRFLD, addr, addr, s.Reg, s.Of->Index);
        else
            Error(PsTr("A character of a string cannot be passed by reference"));
        if (s.Kind != 1)
            FreeReg(s.Reg, P.TInt64);
    }
    d.Sels.clear();
    return addr;
}

// Stores into a designator after converting the value to its type. A plain local uses StoreReg, a
// global from a routine uses STOREG/STOREGR, and anything else goes through an address with
// STOREIND/STOREINDR.
void TCompiler::StoreDesig(TDesig &d, TExpr v)
{
    if (d.Base.ReadOnly || d.Base.K != TSym::Var)
        Error(PsTr("Left side cannot be assigned to"));
    // A character of a string: the string is made private and changed in place.
    if (!d.Sels.empty() && d.Sels.back().Kind == 2) {
        // The value is computed before the string's address, and SSETCH receives the address, the
        // index slot and the character.
        TSel last = d.Sels.back();
        d.Sels.pop_back();
        v = Convert(v, P.TChar);
        const int vr = ToReg(v);
        const int addr = AddressOf(d);
        Emit(op_SSETCH, addr, last.Reg, vr);
        FreeReg(last.Reg, P.TInt64);
        FreeReg(addr, P.TInt64);
        FreeTemp(v);
        return;
    }
    v = Convert(v, d.T);
    if (d.Sels.empty() && !d.Base.ByRef && !(d.Base.Global && m_fi != 0)) {
        StoreReg(d.Base.Slot, v);
        return;
    }
    if (d.Sels.empty() && d.Base.Global && m_fi != 0) {
        const int r = ToReg(v);
        Emit(d.T->Managed() ? op_STOREGR : op_STOREG, d.Base.Slot, r);
        FreeTemp(v);
        return;
    }
    const int r = ToReg(v);
    const int addr = AddressOf(d);
    Emit(d.T->Managed() ? op_STOREINDR : op_STOREIND, addr, r);
    FreeReg(addr, P.TInt64);
    FreeTemp(v);
}

TExpr TCompiler::Designator(const TType *hint, bool wantAddress, TDesig *out)
{
    // The position and spelling are taken before Ident consumes the name, so an unknown name is
    // reported at itself and as written.
    const int line = m_tok.Line, col = m_tok.Col;
    const QString spelt = m_tok.Text;
    const QString name = Ident();
    TSym *sym = Find(name);
    if (!sym)
        throw ECompile{line, col, PsTr("Unknown identifier '%1'").arg(spelt)};
    TSym s = *sym;
    switch (s.K) {
    case TSym::Const: {
        TExpr e = s.C;
        return e;
    }
    case TSym::Type: {
        // "Exception.Create(msg)" yields the message string itself, typed Exception. A constant
        // message is loaded into a slot under the String type, so the value is always in a slot.
        if (s.T->Kind == kException) {
            ExpectSym(".");
            if (Ident() != QLatin1String("create"))
                Error(PsTr("'Create' expected"));
            ExpectSym("(");
            TExpr m = Convert(Expr(), P.TStr);
            ExpectSym(")");
            m.T = P.TException;
            if (m.IsConst) {
                m.T = P.TStr;
                ToReg(m);
                m.T = P.TException;
            }
            return m;
        }
        // A cast: Integer(x), Char(65), TEnum(1).
        ExpectSym("(");
        TExpr e = Expr();
        ExpectSym(")");
        // A cast cannot turn a Float into an integer type. All other casts are left to Convert
        // with cast set.
        if (s.T->Kind == kInt && e.T->Kind == kFloat)
            Error(PsTr("Invalid type cast"));
        return Convert(e, s.T, true);
    }
    case TSym::Func:
    case TSym::Host:
    case TSym::Builtin: {
        TExpr r = Call(s, name, true);
        // A procedure can only stand where no value is wanted, which Statement signals with the
        // TVoid hint.
        if (r.T->Kind == kVoid && hint != P.TVoid)
            Error(PsTr("A procedure has no value"));
        // A function result can be indexed or have a field selected. It is placed in a read-only
        // base so that it cannot be assigned.
        if (IsSym("[") || (IsSym(".") && r.T->Kind == kRec)) {
            // Select from the returned value.
            TDesig d;
            d.Base.K = TSym::Var;
            d.Base.T = r.T;
            d.Base.Slot = ToReg(r);
            d.Base.ReadOnly = true;
            d.T = r.T;
            Selectors(d);
            TExpr v = LoadDesig(d);
            if (v.Reg != r.Reg)
                FreeTemp(r);
            return v;
        }
        return r;
    }
    case TSym::Inline:
        return CallInline(s.Index, hint != P.TVoid);
    case TSym::Var:
        break;
    }
    TDesig d;
    d.Base = s;
    d.Name = name;
    d.T = s.T;
    Selectors(d);
    // With out given, the caller receives the designator unloaded, for assignment or addressing.
    // The returned value carries only the type.
    if (out) {
        *out = d;
        TExpr none;
        none.T = d.T;
        return none;
    }
    (void)wantAddress;
    return LoadDesig(d);
}

void TCompiler::Args(const std::vector<TFunc::TParam> &params, std::vector<TExpr> &vals,
                     std::vector<std::pair<int, TDesig>> &writeBack)
{
    // Parentheses may be left out only for a routine without parameters.
    const bool paren = AcceptSym("(");
    if (!paren && !params.empty())
        Error(PsTr("Not enough actual parameters"));
    if (paren) {
        if (!IsSym(")")) {
            do {
                if (vals.size() >= params.size())
                    Error(PsTr("Too many actual parameters"));
                const TFunc::TParam &p = params[vals.size()];
                // A var argument must be a variable whose type matches exactly, or has the same
                // storage and is not a record. A plain variable passes its own address.
                if (p.ByRef) {
                    if (m_tok.Kind != tIdent)
                        Error(PsTr("Variable required"));
                    TDesig d;
                    Designator(nullptr, true, &d);
                    if (d.Base.K != TSym::Var || d.Base.ReadOnly)
                        Error(PsTr("Variable required"));
                    const bool same = d.T == p.Type || (SameStorage(d.T, p.Type) && d.T->Kind != kRec);
                    if (!same)
                        Error(PsTr("Types of actual and formal var parameters must be identical"));
                    TExpr a;
                    a.T = P.TInt64;
                    if (d.Sels.empty()) {
                        a.Reg = AddressOf(d);
                        a.Temp = true;
                    } else {
                        // Elements and characters travel by copy in and copy out.
                        TDesig keep = d;
                        for (auto &sel : keep.Sels)
                            if (sel.Kind != 1) { // the index is needed twice
                                const int t = Temp(P.TInt64);
                                Emit(op_MOV, t, sel.Reg);
                                sel.Reg = t;
                            }
                        TExpr v = LoadDesig(d);
                        TExpr tmp = TempExpr(p.Type);
                        v = Convert(v, p.Type);
                        StoreReg(tmp.Reg, v);
                        a.Reg = Temp(P.TInt64);
                        a.Temp = true;
                        Emit(op_ADDRL, a.Reg, tmp.Reg);
                        writeBack.push_back({tmp.Reg, keep});
                    }
                    vals.push_back(a);
                } else if (p.Type->Kind == kDynArr && p.Type->Elem == P.TVariant && IsSym("[")) {
                    vals.push_back(OpenArray(p.Type));
                } else {
                    // The parameter type is the hint and the target of conversion, and every
                    // argument ends up in a slot.
                    TExpr v = Convert(Expr(p.Type), p.Type);
                    ToReg(v);
                    vals.push_back(v);
                }
            } while (AcceptSym(","));
        }
        if (vals.size() < params.size())
            Error(PsTr("Not enough actual parameters"));
        ExpectSym(")");
    }
}

TExpr TCompiler::Call(const TSym &s, const QString &name, bool wantResult)
{
    const std::vector<TFunc::TParam> *params;
    const TType *result;
    if (s.K == TSym::Func) {
        // A watch may call builtins, but script routines and host functions are refused.
        if (m_watch)
            Error(PsTr("Routines cannot be called in a watch"));
        params = &P.Funcs[s.Index].Params;
        result = P.Funcs[s.Index].Result;
    } else if (s.K == TSym::Host) {
        if (m_watch)
            Error(PsTr("Routines cannot be called in a watch"));
        params = &P.Hosts[s.Index].Sig.Params;
        result = P.Hosts[s.Index].Sig.Result;
    } else {
        params = &P.Builtins[s.Index].Sig.Params;
        result = P.Builtins[s.Index].Sig.Result;
    }
    std::vector<TExpr> vals;
    std::vector<std::pair<int, TDesig>> writeBack;
    const std::vector<TFunc::TParam> prm = *params; // P.Funcs may grow meanwhile
    Args(prm, vals, writeBack);
    // Arguments are numbered from 1. Var arguments and unmanaged values use ARG; managed values
    // use ARGM when they are owned temps and ARGR when they are named slots.
    for (size_t i = 0; i < vals.size(); ++i) {
        TExpr &v = vals[i];
        if (prm[i].ByRef || !v.T->Managed())
            Emit(op_ARG, int(i) + 1, v.Reg);
        else
            Emit(v.Temp ? op_ARGM : op_ARGR, int(i) + 1, v.Reg);
    }
    for (TExpr &v : vals)
        FreeTemp(v);
    TExpr r;
    r.T = result ? result : P.TVoid;
    int dst = -1;
    if (result) {
        r = TempExpr(result);
        dst = r.Reg;
    }
    // For CALL, operand C says whether the result is managed. For CALLH, C is 0 for a host
    // function and 1 for a builtin. D carries the argument count for both.
    if (s.K == TSym::Func)
        Emit(op_CALL, dst, s.Index, result && result->Managed() ? 1 : 0, int(vals.size()));
    else
        Emit(op_CALLH, dst, s.Index, s.K == TSym::Host ? 0 : 1, int(vals.size()));
    // After the call, each copied-in temp is stored back into the element or field it came from.
    for (auto &[tmp, d] : writeBack) {
        TExpr v;
        v.T = d.T;
        v.Reg = tmp;
        v.Temp = true;
        StoreDesig(d, v);
    }
    (void)name;
    (void)wantResult;
    return r;
}

TExpr TCompiler::CallInline(int which, bool wantResult)
{
    // GetExceptionMessage takes no arguments, and its empty parentheses are optional.
    if (which == inExceptionMsg) {
        TExpr r = TempExpr(P.TStr);
        Emit(op_EXCMSG, r.Reg);
        if (AcceptSym("("))
            ExpectSym(")");
        return r;
    }
    ExpectSym("(");
    TExpr res;
    res.T = P.TVoid;
    auto desigArg = [&](TDesig &d) {
        if (m_tok.Kind != tIdent)
            Error(PsTr("Variable required"));
        Designator(nullptr, true, &d);
        if (d.Base.K != TSym::Var || d.Base.ReadOnly)
            Error(PsTr("Variable required"));
    };
    switch (which) {
    case inLength: {
        TExpr a = Expr();
        if (a.T->Kind == kStr || a.T->Kind == kChar) {
            // Constants fold: Length('abc') is 3 and the length of a single Char constant is 1. A
            // static array's length comes from its type; only strings and dynamic arrays are
            // measured at run time.
            if (a.IsConst) {
                res.T = P.TInt;
                res.IsConst = true;
                res.I = a.T->Kind == kChar ? 1 : a.S.size();
                break;
            }
            a = Convert(a, P.TStr);
            res = TempExpr(P.TInt);
            Emit(op_SLEN, res.Reg, ToReg(a));
        } else if (a.T->Kind == kDynArr) {
            res = TempExpr(P.TInt);
            Emit(op_ALEN, res.Reg, ToReg(a));
        } else if (a.T->Kind == kArr) {
            res.T = P.TInt;
            res.IsConst = true;
            res.I = a.T->Count();
        } else {
            Error(PsTr("Invalid argument of Length"));
        }
        FreeTemp(a);
        break;
    }
    case inSetLength: {
        TDesig d;
        desigArg(d);
        ExpectSym(",");
        TExpr n = Convert(Expr(), P.TInt64);
        if (d.T->Kind != kStr && d.T->Kind != kDynArr)
            Error(PsTr("Invalid argument of SetLength"));
        const int nr = ToReg(n);
        const int addr = AddressOf(d);
        // The resize receives the variable's address, the new length and the type index, so the
        // variable itself changes.
        Emit(op_GENOP, addr, nr, d.T->Index, gSetLength); // resize in place
        FreeReg(addr, P.TInt64);
        FreeTemp(n);
        break;
    }
    case inHigh:
    case inLow: {
        // A type name gives constant bounds: High(Byte) is 255 and Low(Boolean) is False. Integer
        // types report Integer, or Int64 for Int64 and Cardinal; an array type gives its index
        // bounds.
        if (m_tok.Kind == tIdent) {
            TSym *t = Find(m_tok.Low);
            if (t && t->K == TSym::Type) {
                Next();
                qint64 lo, hi;
                const TType *tt = t->T;
                if (tt->Kind == kArr) {
                    lo = tt->Lo;
                    hi = tt->Hi;
                } else if (tt->Ordinal()) {
                    OrdinalRange(tt, lo, hi);
                } else {
                    Error(PsTr("Invalid argument of High/Low"));
                }
                res.IsConst = true;
                res.T = tt->Ordinal() ? tt : P.TInt;
                if (tt->Kind == kInt)
                    res.T = (tt->Sub == iS64 || tt->Sub == iU32) ? P.TInt64 : P.TInt;
                res.I = which == inHigh ? hi : lo;
                break;
            }
        }
        TExpr a = Expr();
        if (a.T->Kind == kArr) {
            res.IsConst = true;
            res.T = P.TInt;
            res.I = which == inHigh ? a.T->Hi : a.T->Lo;
        } else if (a.T->Kind == kDynArr || a.T->Kind == kStr) {
            // Low of a string is 1 and of a dynamic array 0. High is the length for a string and
            // the length minus 1 for a dynamic array, so an empty dynamic array gives -1.
            if (which == inLow) {
                res.IsConst = true;
                res.T = P.TInt;
                res.I = a.T->Kind == kStr ? 1 : 0;
            } else {
                res = TempExpr(P.TInt);
                Emit(a.T->Kind == kStr ? op_SLEN : op_ALEN, res.Reg, ToReg(a));
                if (a.T->Kind == kDynArr)
                    Emit(op_SUBK32, res.Reg, res.Reg, 1);
            }
        } else {
            Error(PsTr("Invalid argument of High/Low"));
        }
        FreeTemp(a);
        break;
    }
    case inInc:
    case inDec: {
        TDesig d;
        desigArg(d);
        if (!d.T->Ordinal())
            Error(PsTr("Ordinal variable required"));
        TExpr by;
        by.T = P.TInt;
        by.IsConst = true;
        by.I = 1;
        if (AcceptSym(","))
            by = Expr();
        if (by.T->Kind != kInt)
            Error(PsTr("Integer expected"));
        // Fast path for a plain local integer. "Inc(i)" becomes ADDK32 i, i, 1 by sending the sum
        // straight into the variable, and a narrowing result is sent there the same way.
        if (d.Sels.empty() && !d.Base.ByRef && !(d.Base.Global && m_fi != 0) && d.T->Kind == kInt) {
            TExpr cur;
            cur.T = d.T;
            cur.Reg = d.Base.Slot;
            TExpr sum = Binary(which == inInc ? QStringLiteral("+") : QStringLiteral("-"), cur, by);
            sum = Convert(sum, d.T);
            // Write straight into the variable when the sum was just made.
            if (sum.Temp && !m_f->Code.empty() && m_f->Code.back().A == sum.Reg && SingleProducer(m_f->Code.back().Op)) {
                m_f->Code.back().A = d.Base.Slot;
                FreeTemp(sum);
            } else {
                StoreReg(d.Base.Slot, sum);
            }
            break;
        }
        // General path. The index slots are copied because both LoadDesig and StoreDesig use them.
        // A Char or enum value is added as Int64 and then retyped back to its own type for the
        // store.
        TDesig keep = d;
        for (auto &sel : keep.Sels)
            if (sel.Kind != 1) {
                const int t = Temp(P.TInt64);
                Emit(op_MOV, t, sel.Reg);
                sel.Reg = t;
            }
        TExpr cur = LoadDesig(d);
        const TType *ot = cur.T;
        cur.T = ot->Kind == kInt ? ot : P.TInt64;
        TExpr sum = Binary(which == inInc ? QStringLiteral("+") : QStringLiteral("-"), cur, by);
        sum.T = ot->Kind == kInt ? sum.T : ot;
        StoreDesig(keep, sum);
        break;
    }
    case inOrd: {
        TExpr a = Expr();
        if (!a.T->Ordinal())
            Error(PsTr("Ordinal expected"));
        // Ord emits no code: the value keeps its slot or constant and only the type changes, to
        // Int64 for Int64 and Cardinal and to Integer otherwise.
        res = a;
        res.T = (a.T->Kind == kInt && (a.T->Sub == iS64 || a.T->Sub == iU32)) ? P.TInt64 : P.TInt;
        break;
    }
    case inChr: {
        TExpr a = Expr();
        if (a.T->Kind != kInt)
            Error(PsTr("Integer expected"));
        res = Narrow(a, P.Types[0].Kind == kVoid ? P.TChar : P.TChar);
        if (res.IsConst)
            res.I &= 0xFFFF;
        else {
            TExpr r = TempExpr(P.TChar);
            Emit(op_NARROW, r.Reg, ToReg(res), iU16);
            FreeTemp(res);
            res = r;
        }
        res.T = P.TChar;
        break;
    }
    case inSucc:
    case inPred: {
        TExpr a = Expr();
        if (!a.T->Ordinal())
            Error(PsTr("Ordinal expected"));
        const TType *t = a.T;
        // Succ and Pred add or subtract 1 with no range check, as a constant or through ADDK.
        if (a.IsConst) {
            res = a;
            res.I += which == inSucc ? 1 : -1;
            break;
        }
        res = TempExpr(t);
        Emit(op_ADDK, res.Reg, ToReg(a), which == inSucc ? 1 : -1);
        FreeTemp(a);
        break;
    }
    case inAbs: {
        TExpr a = Expr();
        if (a.T->Kind == kInt) {
            if (a.IsConst) {
                res = a;
                res.I = a.I < 0 ? -a.I : a.I;
                break;
            }
            res = TempExpr(a.T->Sub == iS64 ? P.TInt64 : P.TInt);
            // Integers use gAbsI. Float and Currency share gAbsF, and the C operand says which (1
            // for Float, 0 for Currency).
            Emit(op_GENOP, res.Reg, ToReg(a), 0, gAbsI);
        } else if (a.T->Kind == kFloat || a.T->Kind == kCurr) {
            res = TempExpr(a.T);
            Emit(op_GENOP, res.Reg, ToReg(a), a.T->Kind == kFloat ? 1 : 0, gAbsF);
        } else {
            Error(PsTr("Number expected"));
        }
        FreeTemp(a);
        break;
    }
    case inInclude:
    case inExclude: {
        TDesig d;
        desigArg(d);
        if (d.T->Kind != kSet)
            Error(PsTr("Set variable required"));
        ExpectSym(",");
        TExpr e = Expr();
        if (!e.T->Ordinal())
            Error(PsTr("Ordinal expected"));
        const int er = ToReg(e);
        const int addr = AddressOf(d);
        // The set changes in place through its address; C is 1 for Include and 0 for Exclude.
        Emit(op_GENOP, addr, er, which == inInclude ? 1 : 0, gSetIncl);
        FreeReg(addr, P.TInt64);
        FreeTemp(e);
        break;
    }
    case inAssigned: {
        TExpr a = Expr();
        res = TempExpr(P.TBool);
        // Only dynamic arrays are accepted, and Assigned is true when the length is not 0.
        if (a.T->Kind == kDynArr) {
            const int z = Temp(P.TInt64);
            Emit(op_ALEN, res.Reg, ToReg(a));
            Emit(op_LOADI, z, 0);
            Emit(op_NE, res.Reg, res.Reg, z);
            FreeReg(z, P.TInt64);
        } else {
            Error(PsTr("Invalid argument of Assigned"));
        }
        FreeTemp(a);
        break;
    }
    default:
        Error(PsTr("Unknown routine"));
    }
    ExpectSym(")");
    (void)wantResult;
    return res;
}

// ---------------------------------------------------------------------------
// Statements

void TCompiler::StatementList(const std::vector<const char *> &ends)
{
    // Stops before any of the end words or at end of input. Because an end word right after a
    // statement also stops the list, the ';' before "end" is optional, and "begin ; end" is an
    // empty statement.
    while (true) {
        bool end = false;
        for (const char *e : ends)
            end = end || IsWord(e);
        if (end || m_tok.Kind == tEOF)
            return;
        Statement();
        bool end2 = false;
        for (const char *e : ends)
            end2 = end2 || IsWord(e);
        if (end2)
            return;
        if (!AcceptSym(";"))
            Error(PsTr("';' expected"));
    }
}

void TCompiler::Compound()
{
    ExpectWord("begin");
    StatementList({"end"});
    ExpectWord("end");
}

void TCompiler::Statement()
{
    Nest();
    TDepth guard(m_depth);
    // Keywords are lexed as identifiers too, so statements starting with "if", "while" and so on
    // also get a LINE marker and an entry in P.CodeLines. A watch gets neither.
    if (m_tok.Kind == tIdent && !IsWord("end") && !IsWord("until") && !IsWord("except") && !IsWord("finally") &&
        !IsWord("else")) {
        if (!m_watch && !IsWord("begin")) {
            Emit(op_LINE, m_tok.Line);
            P.CodeLines.push_back(m_tok.Line);
        }
    }
    if (IsWord("begin")) {
        Compound();
        return;
    }
    if (AcceptWord("if")) return If();
    if (AcceptWord("while")) return While();
    if (AcceptWord("repeat")) return Repeat();
    if (AcceptWord("for")) return For();
    if (AcceptWord("case")) return Case();
    if (AcceptWord("try")) return Try();
    if (AcceptWord("raise")) return Raise();
    if (IsWord("break") || IsWord("continue")) {
        const bool b = IsWord("break");
        Next();
        return BreakContinue(b);
    }
    if (IsWord("exit")) {
        Next();
        if (AcceptSym("(")) {
            if (!m_f->Result)
                Error(PsTr("A procedure returns no value"));
            // "Exit(value)" stores the value in slot 0, the result slot, before leaving.
            TExpr v = Convert(Expr(m_f->Result), m_f->Result);
            StoreReg(0, v);
            ExpectSym(")");
        }
        return Exit();
    }
    // A statement that starts with a symbol, such as ';', is empty and consumes nothing. An
    // unexpected reserved word is left for the enclosing parser to reject.
    if (m_tok.Kind != tIdent)
        return; // empty statement
    if (IsReserved(m_tok.Low))
        return;
    const QString name = m_tok.Low;
    TSym *sym = Find(name);
    if (!sym)
        Error(PsTr("Unknown identifier '%1'").arg(m_tok.Text));
    // Assigning to the function's own name sets its result.
    if (sym->K == TSym::Func && m_fi != 0 && P.Funcs[sym->Index].Name == m_f->Name && &P.Funcs[sym->Index] == m_f) {
        Next();
        if (AcceptSym(":=")) {
            TExpr v = Convert(Expr(m_f->Result), m_f->Result);
            StoreReg(0, v);
            return;
        }
        TExpr r = Call(*sym, name, false);
        FreeTemp(r);
        return;
    }
    if (sym->K == TSym::Var) {
        TDesig d;
        Designator(nullptr, true, &d);
        return Assignment(d);
    }
    // Anything else is a call or an expression, parsed with the TVoid hint so that a procedure is
    // accepted.
    TExpr r = Designator(P.TVoid);
    if (IsSym(":="))
        Error(PsTr("Left side cannot be assigned to"));
    FreeTemp(r);
}

void TCompiler::Assignment(TDesig &d)
{
    if (!IsSym(":="))
        Error(PsTr("':=' expected"));
    if (d.Base.ReadOnly || d.Base.K != TSym::Var)
        Error(PsTr("Left side cannot be assigned to"));
    Next();
    // Compute straight into a local: "x := a + b" needs no move.
    TExpr v = Expr(d.T);
    // The value is written straight into the variable when it is a plain unmanaged local of the
    // same type object and the last instruction alone produced the value.
    if (d.Sels.empty() && !d.Base.ByRef && !(d.Base.Global && m_fi != 0) && !d.Base.ReadOnly && v.Temp &&
        !v.IsConst && !m_f->Code.empty() && m_f->Code.back().A == v.Reg && v.T == d.T && !d.T->Managed()) {
        if (SingleProducer(m_f->Code.back().Op)) {
            m_f->Code.back().A = d.Base.Slot;
            FreeTemp(v);
            return;
        }
    }
    // A string concatenation that ended in SCAT into a temp has its destination changed to the
    // string variable.
    if (d.Sels.empty() && !d.Base.ByRef && !(d.Base.Global && m_fi != 0) && v.Temp && !v.IsConst &&
        !m_f->Code.empty() && m_f->Code.back().Op == op_SCAT && m_f->Code.back().A == v.Reg && d.T->Kind == kStr) {
        // s := s + x appends in place.
        m_f->Code.back().A = d.Base.Slot;
        FreeTemp(v);
        return;
    }
    StoreDesig(d, v);
}

void TCompiler::If()
{
    // False jumps land at the else part when there is one, otherwise after the then part. The then
    // part ends with a JMP over the else part.
    std::vector<int> f = CondFalse();
    ExpectWord("then");
    Statement();
    if (AcceptWord("else")) {
        const int j = Emit(op_JMP, 0);
        for (int x : f)
            PatchTarget(x, Here());
        Statement();
        PatchTarget(j, Here());
    } else {
        for (int x : f)
            PatchTarget(x, Here());
    }
}

void TCompiler::While()
{
    // The condition is tested at the top. The body ends with JMPB back to it, and continue also
    // returns there, so the condition is evaluated again.
    const int top = Here();
    std::vector<int> f = CondFalse();
    ExpectWord("do");
    m_loops.push_back({{}, {}, m_tryDepth});
    Statement();
    Emit(op_JMPB, top);
    for (int x : f)
        PatchTarget(x, Here());
    for (int b : m_loops.back().Breaks)
        PatchTarget(b, Here());
    for (int c : m_loops.back().Continues)
        PatchTarget(c, top);
    m_loops.pop_back();
}

void TCompiler::Repeat()
{
    const int top = Here();
    m_loops.push_back({{}, {}, m_tryDepth});
    StatementList({"until"});
    ExpectWord("until");
    const int cond = Here();
    // Layout: body, condition (false → L), JMP past the end, L: JMPB to the top. A true condition
    // therefore leaves the loop and a false one repeats it. continue goes to the condition.
    std::vector<int> f = CondFalse();
    // False goes back to the top through a counted jump.
    const int done = Emit(op_JMP, 0);
    for (int x : f)
        PatchTarget(x, Here());
    Emit(op_JMPB, top);
    PatchTarget(done, Here());
    for (int b : m_loops.back().Breaks)
        PatchTarget(b, Here());
    for (int c : m_loops.back().Continues)
        PatchTarget(c, cond);
    m_loops.pop_back();
}

void TCompiler::For()
{
    TDesig d;
    Designator(nullptr, true, &d);
    // The control variable must be a plain slot of the current frame. In the main block that
    // includes globals, because m_fi is 0 there.
    if (!d.Sels.empty() || d.Base.ByRef || (d.Base.Global && m_fi != 0) || d.Base.K != TSym::Var || d.Base.ReadOnly)
        Error(PsTr("For loop control variable must be a simple local variable"));
    if (!d.T->Ordinal())
        Error(PsTr("Ordinal variable required"));
    const int var = d.Base.Slot;
    ExpectSym(":=");
    TExpr from = Convert(Expr(), d.T, true);
    StoreReg(var, from);
    bool down = false;
    if (AcceptWord("downto"))
        down = true;
    else
        ExpectWord("to");
    TExpr to = Convert(Expr(), d.T, true);
    ExpectWord("do");
    // The limit is kept in a slot of its own for the whole loop.
    const int limit = NewSlot(false);
    StoreReg(limit, to);
    // The body is skipped when the start is already past the limit: "for i := 1 to 0" fails JGT
    // and runs nothing. "downto" uses JLT instead.
    const int skip = Emit(down ? op_JLT : op_JGT, var, limit, 0);
    const int top = Here();
    m_loops.push_back({{}, {}, m_tryDepth});
    // The loop variable is read-only inside.
    TSym *sym = Find(d.Name);
    const bool wasRo = sym ? sym->ReadOnly : false;
    // The variable is read-only during the body, so assigning to it or passing it by var is
    // refused there. It is looked up again afterwards, and its earlier flag is restored.
    if (sym)
        sym->ReadOnly = true;
    Statement();
    if ((sym = Find(d.Name)))
        sym->ReadOnly = wasRo;
    const int cont = Here();
    // The loop ends with FORI or FORD, which receives the variable, the limit slot and the top of
    // the body. continue jumps to this instruction.
    Emit(down ? op_FORD : op_FORI, var, limit, top);
    PatchTarget(skip, Here());
    for (int b : m_loops.back().Breaks)
        PatchTarget(b, Here());
    for (int c : m_loops.back().Continues)
        PatchTarget(c, cont);
    m_loops.pop_back();
}

void TCompiler::Case()
{
    TExpr sel = Expr();
    if (!sel.T->Ordinal() && sel.T->Kind != kStr)
        Error(PsTr("Ordinal expression expected"));
    const bool isStr = sel.T->Kind == kStr;
    // The selector is evaluated once into a fresh slot that every label then tests.
    const int sr = NewSlot(sel.T->Managed());
    StoreReg(sr, sel);
    ExpectWord("of");
    std::vector<int> ends;
    while (!IsWord("else") && !IsWord("end")) {
        std::vector<int> hits;
        do {
            TExpr a = ConstExpr();
            if (isStr) {
                a = Convert(a, P.TStr);
                TExpr k = a;
                TExpr s;
                s.T = P.TStr;
                s.Reg = sr;
                // String labels are compared with SEQ through Compare, and a nonzero result jumps
                // to the branch.
                TExpr c = Compare(QStringLiteral("="), s, k);
                hits.push_back(Emit(op_JNZ, ToReg(c), 0));
                FreeTemp(c);
                continue;
            }
            if (!a.T->Ordinal())
                Error(PsTr("Ordinal constant expected"));
            if (AcceptSym("..")) {
                TExpr b = ConstExpr();
                // lo <= sel <= hi
                const int skip = Emit(op_JLTK, sr, int(std::clamp<qint64>(a.I, INT32_MIN, INT32_MAX)), 0);
                hits.push_back(Emit(op_JLEK, sr, int(std::clamp<qint64>(b.I, INT32_MIN, INT32_MAX)), 0));
                PatchTarget(skip, Here());
            } else if (a.I >= INT32_MIN && a.I <= INT32_MAX) {
                hits.push_back(Emit(op_JEQK, sr, int(a.I), 0));
            } else {
                TExpr k = TempExpr(P.TInt64);
                LoadConst(k.Reg, a);
                hits.push_back(Emit(op_JEQ, sr, k.Reg, 0));
                FreeTemp(k);
            }
        } while (AcceptSym(","));
        ExpectSym(":");
        // Layout per branch: the label tests jump to the statement, and a failed set of tests
        // falls into a JMP to the next branch. The statement ends with a JMP to the end of the
        // case. For "1, 3..5:" that is JEQK 1; JLTK 3; JLEK 5; JMP next; statement; JMP end.
        const int next = Emit(op_JMP, 0);
        for (int h : hits)
            PatchTarget(h, Here());
        Statement();
        ends.push_back(Emit(op_JMP, 0));
        PatchTarget(next, Here());
        if (!AcceptSym(";"))
            break;
    }
    if (AcceptWord("else")) {
        StatementList({"end"});
    }
    ExpectWord("end");
    for (int e : ends)
        PatchTarget(e, Here());
}

void TCompiler::Try()
{
    // TRYX's A operand is patched to the start of the handler. For a finally block the opcode is
    // switched to TRYF.
    const int at = Emit(op_TRYX, 0);
    ++m_tryDepth;
    StatementList({"except", "finally"});
    if (AcceptWord("finally")) {
        m_f->Code[at].Op = op_TRYF;
        // POPTRY marks the end of the protected statements, with 1 for finally and 0 for except.
        // The try depth drops before the handler is compiled, so break or Exit inside the handler
        // leaves only the enclosing try blocks.
        Emit(op_POPTRY, 1);
        --m_tryDepth;
        PatchA(at, Here());
        StatementList({"end"});
        ExpectWord("end");
        Emit(op_ENDF);
        return;
    }
    ExpectWord("except");
    Emit(op_POPTRY, 0);
    --m_tryDepth;
    // On normal completion the JMP skips the whole handler, up to and past ENDX.
    const int skip = Emit(op_JMP, 0);
    PatchA(at, Here());
    if (IsWord("on")) {
        // on E: Exception do statement [else ...]
        Next();
        QString var;
        if (m_tok.Kind == tIdent) {
            const QString first = Ident();
            if (AcceptSym(":")) {
                var = first;
                Ident();
            }
        }
        ExpectWord("do");
        // The exception variable lives in a scope of its own. It is a read-only String slot filled
        // by EXCMSG, and IsExc allows "E.Message" on it.
        m_scopes.emplace_back();
        if (!var.isEmpty()) {
            TSym s;
            s.K = TSym::Var;
            s.T = P.TStr;
            s.Slot = NewSlot(true);
            s.ReadOnly = true;
            s.IsExc = true;
            Emit(op_EXCMSG, s.Slot);
            m_scopes.back().insert(var, s);
        }
        Statement();
        m_scopes.pop_back();
        AcceptSym(";");
        if (AcceptWord("else"))
            StatementList({"end"});
    } else {
        StatementList({"end"});
    }
    ExpectWord("end");
    Emit(op_ENDX);
    PatchA(skip, Here());
}

void TCompiler::Raise()
{
    // A bare "raise" re-raises the current exception. Any following expression is converted to a
    // string, and an Exception.Create value is treated as its message string.
    if (IsSym(";") || IsWord("end") || IsWord("else") || IsWord("until")) {
        Emit(op_RERAISE);
        return;
    }
    TExpr e = Expr();
    if (e.T->Kind == kException) {
        e.T = P.TStr;
    }
    e = Convert(e, P.TStr);
    Emit(op_RAISE, ToReg(e));
    FreeTemp(e);
}

void TCompiler::BreakContinue(bool isBreak)
{
    if (m_loops.empty())
        Error(isBreak ? PsTr("BREAK outside a loop") : PsTr("CONTINUE outside a loop"));
    TLoop &l = m_loops.back();
    // levels counts the try blocks opened since the loop began. LEAVE receives that count, and its
    // target in C is patched like a plain jump when the loop ends.
    const int levels = m_tryDepth - l.TryDepth;
    const int j = levels ? Emit(op_LEAVE, levels, 0, 0) : Emit(op_JMP, 0);
    (isBreak ? l.Breaks : l.Continues).push_back(j);
}

void TCompiler::Exit()
{
    // Exit leaves every try block open in the routine. It is patched to the routine's end, before
    // RET, or in the main block to HALT.
    m_exits.push_back(m_tryDepth ? Emit(op_LEAVE, m_tryDepth, 0, 0) : Emit(op_JMP, 0));
}

// ---------------------------------------------------------------------------
// Declarations

void TCompiler::ConstSection()
{
    while (m_tok.Kind == tIdent && !IsReserved(m_tok.Low)) {
        const QString name = Ident();
        const TType *typed = nullptr;
        if (AcceptSym(":"))
            typed = TypeRef();
        ExpectSym("=");
        // A typed constant is converted to its type and must still be constant afterwards. One
        // typed Variant, for example, becomes run-time code and is refused.
        TExpr e = ConstExpr();
        if (typed)
            e = Convert(e, typed);
        if (!e.IsConst)
            Error(PsTr("Constant expression expected"));
        TSym s;
        s.K = TSym::Const;
        s.C = e;
        s.T = e.T;
        Declare(name, s);
        ExpectSym(";");
    }
}

void TCompiler::TypeSection()
{
    while (m_tok.Kind == tIdent && !IsReserved(m_tok.Low)) {
        const QString name = Ident();
        ExpectSym("=");
        const TType *t = TypeRef();
        // Only anonymous types, records and enumerations take the declared name. An alias such as
        // "TMy = Integer" leaves the shared Integer type's name alone.
        if (t->Name.isEmpty() || t->Kind == kRec || t->Kind == kEnum)
            const_cast<TType *>(t)->Name = name;
        TSym s;
        s.K = TSym::Type;
        s.T = t;
        Declare(name, s);
        ExpectSym(";");
    }
}

void TCompiler::VarSection(bool global)
{
    while (m_tok.Kind == tIdent && !IsReserved(m_tok.Low)) {
        QStringList names;
        std::vector<std::pair<int, int>> at;
        do {
            at.push_back({m_tok.Line, m_tok.Col});
            names << Ident();
            // Names are checked against the innermost scope only. The position is kept so the
            // error points at the repeated name.
            if (Find(names.back()) && m_scopes.back().contains(names.back()))
                throw ECompile{at.back().first, at.back().second, PsTr("Duplicate identifier '%1'").arg(names.back())};
        } while (AcceptSym(","));
        ExpectSym(":");
        const TType *t = TypeRef();
        TExpr init;
        bool hasInit = false;
        // The initialiser is one constant converted once, then stored into each name of the group.
        if (AcceptSym("=")) {
            init = Convert(ConstExpr(), t);
            hasInit = true;
        }
        for (const QString &n : names) {
            TSym s;
            s.K = TSym::Var;
            s.T = t;
            s.Global = global;
            s.Slot = NewSlot(t->Managed());
            // Static arrays and records are listed in Inits with their type. Every variable is
            // also listed in Locals, by which a watch finds it, and globals additionally go to
            // P.Globals.
            if (t->Kind == kArr || t->Kind == kRec)
                m_f->Inits.push_back({s.Slot, t});
            Declare(n, s);
            m_f->Locals.push_back({n, t, s.Slot, false});
            if (global)
                P.Globals.push_back({n, t, s.Slot, false});
            if (hasInit) {
                TExpr c = init;
                // The store is emitted where the declaration appears, ahead of the routine's or
                // the main block's statements.
                StoreReg(s.Slot, c);
            }
        }
        ExpectSym(";");
    }
}

void TCompiler::Params(std::vector<TFunc::TParam> &params)
{
    if (!AcceptSym("("))
        return;
    if (AcceptSym(")"))
        return;
    do {
        bool byRef = false;
        // "var" and "out" pass by reference. "const" is accepted and passed by value like an
        // unmarked parameter.
        if (AcceptWord("var") || IsWord("out")) {
            if (IsWord("out"))
                Next();
            byRef = true;
        } else {
            AcceptWord("const");
        }
        QStringList names;
        do
            names << Ident();
        while (AcceptSym(","));
        ExpectSym(":");
        const TType *t = TypeRef();
        for (const QString &n : names)
            params.push_back({n, t, byRef});
        if (params.size() > 64)
            Error(PsTr("Too many parameters"));
    } while (AcceptSym(";"));
    ExpectSym(")");
}

void TCompiler::Routine(bool isFunction)
{
    const int line = m_tok.Line;
    const QString name = Ident();
    std::vector<TFunc::TParam> params;
    Params(params);
    const TType *result = nullptr;
    if (isFunction) {
        ExpectSym(":");
        result = TypeRef();
    }
    ExpectSym(";");
    int fi;
    // Only a forward-declared, not yet defined routine in the same scope may be declared again,
    // and only with identical parameter types, reference flags and result type.
    TSym *existing = m_scopes.back().contains(name) ? &m_scopes.back()[name] : nullptr;
    if (existing && existing->K == TSym::Func && P.Funcs[existing->Index].Forward && !P.Funcs[existing->Index].Defined) {
        fi = existing->Index;
        const TFunc &f = P.Funcs[fi];
        bool same = f.Params.size() == params.size() && f.Result == result;
        for (size_t i = 0; same && i < params.size(); ++i)
            same = f.Params[i].Type == params[i].Type && f.Params[i].ByRef == params[i].ByRef;
        if (!same)
            Error(PsTr("Declaration of '%1' differs from its forward declaration").arg(name));
    } else {
        if (existing)
            Error(PsTr("Duplicate identifier '%1'").arg(name));
        P.Funcs.emplace_back();
        fi = int(P.Funcs.size()) - 1;
        TFunc &f = P.Funcs[fi];
        f.Name = name;
        f.Params = params;
        f.Result = result;
        f.DeclLine = line;
        TSym s;
        s.K = TSym::Func;
        s.Index = fi;
        // The routine's symbol is entered before its body is compiled, so the body can call
        // itself.
        m_scopes.back().insert(name, s);
    }
    if (AcceptWord("forward")) {
        ExpectSym(";");
        P.Funcs[fi].Forward = true;
        return;
    }
    if (m_fi != 0)
        Error(PsTr("Nested routines are not supported"));
    // Compile the body in a scope of its own.
    TFunc *outer = m_f;
    const int outerFi = m_fi;
    // The main block's free pools are saved and emptied, because slot numbers belong to one frame
    // and must not leak into the routine.
    auto outerRaw = m_freeRaw, outerMan = m_freeMan;
    m_freeRaw.clear();
    m_freeMan.clear();
    m_fi = fi;
    m_f = &P.Funcs[fi];
    m_f->Code.clear();
    // Frame layout: slot 0 is the result, slots 1..n are the parameters, and locals and temps
    // follow.
    m_f->FrameSize = 1 + int(params.size());
    m_f->Managed.clear();
    m_f->Locals.clear();
    m_scopes.emplace_back();
    if (result) {
        if (result->Managed())
            m_f->Managed.push_back(0); // released only when the routine fails
        if (result->Kind == kArr || result->Kind == kRec)
            m_f->Inits.push_back({0, result});
        TSym r;
        r.K = TSym::Var;
        r.T = result;
        r.Slot = 0;
        m_scopes.back().insert(QStringLiteral("result"), r);
        m_f->Locals.push_back({QStringLiteral("Result"), result, 0, false});
    }
    for (size_t i = 0; i < params.size(); ++i) {
        TSym s;
        s.K = TSym::Var;
        s.T = params[i].Type;
        s.Slot = int(i) + 1;
        s.ByRef = params[i].ByRef;
        // Parameters passed by value and of a managed type are listed as managed slots of the
        // routine. Var parameters hold only an address.
        if (!s.ByRef && s.T->Managed())
            m_f->Managed.push_back(s.Slot);
        Declare(params[i].Name, s);
        m_f->Locals.push_back({params[i].Name, s.T, s.Slot, s.ByRef});
    }
    std::vector<int> exits;
    // The routine collects its own Exit jumps. The outer list is swapped back after they are
    // patched to the RET.
    std::swap(exits, m_exits);
    while (IsWord("var") || IsWord("const") || IsWord("type")) {
        if (AcceptWord("var"))
            VarSection(false);
        else if (AcceptWord("const"))
            ConstSection();
        else if (AcceptWord("type"))
            TypeSection();
    }
    Compound();
    ExpectSym(";");
    for (int e : m_exits)
        PatchTarget(e, Here());
    std::swap(exits, m_exits);
    Emit(op_RET);
    m_f->Defined = true;
    m_scopes.pop_back();
    m_f = outer;
    m_fi = outerFi;
    m_freeRaw = outerRaw;
    m_freeMan = outerMan;
    // P.Funcs may have grown: the main block is always index 0.
    m_f = &P.Funcs[m_fi];
}

void TCompiler::Declarations(bool global)
{
    // Sections may come in any order and any number of times until something else, normally
    // "begin", appears.
    while (true) {
        if (AcceptWord("const"))
            ConstSection();
        else if (AcceptWord("type"))
            TypeSection();
        else if (AcceptWord("var"))
            VarSection(global);
        else if (AcceptWord("procedure"))
            Routine(false);
        else if (AcceptWord("function"))
            Routine(true);
        else
            return;
    }
}

void TCompiler::Program()
{
    GlobalScope();
    P.Funcs.emplace_back();
    P.Funcs[0].Name = QStringLiteral("main");
    m_f = &P.Funcs[0];
    m_fi = 0;
    // Slot 0 of the main frame is reserved, so the first global gets slot 1.
    m_f->FrameSize = 1;
    // The program name and the used unit names are read and ignored.
    if (AcceptWord("program")) {
        Ident();
        ExpectSym(";");
    }
    if (AcceptWord("uses")) {
        do
            Ident();
        while (AcceptSym(","));
        ExpectSym(";");
    }
    Declarations(true);
    m_f = &P.Funcs[0];
    // GlobalCount is set again at the end, because temps and for-loop limits in the main block
    // also enlarge its frame.
    P.GlobalCount = m_f->FrameSize;
    if (!IsWord("begin"))
        Error(PsTr("'BEGIN' expected"));
    Compound();
    m_f = &P.Funcs[0];
    for (int e : m_exits)
        PatchTarget(e, Here());
    if (!AcceptSym("."))
        Error(PsTr("'.' expected"));
    Emit(op_HALT);
    // Every forward declaration must have been defined somewhere in the script, or compilation
    // fails at the end.
    for (const TFunc &f : P.Funcs)
        if (f.Forward && !f.Defined)
            Error(PsTr("Unsatisfied forward declaration '%1'").arg(f.Name));
    P.GlobalCount = P.Funcs[0].FrameSize;
}

// Parses a host routine declaration such as "function Name(a: Integer): String". Only predeclared
// types and constants are visible. A scratch routine lets bound expressions emit code and is
// removed afterwards. The name keeps its spelling; the ';' is optional and nothing may follow it.
bool TCompiler::ParseSig(THostSig &sig)
{
    GlobalScope(false);
    P.Funcs.emplace_back();
    m_f = &P.Funcs.back();
    bool isFunction = false;
    if (AcceptWord("function"))
        isFunction = true;
    else
        ExpectWord("procedure");
    if (m_tok.Kind != tIdent)
        Error(PsTr("Identifier expected"));
    sig.Name = m_tok.Text;
    Next();
    Params(sig.Params);
    if (isFunction) {
        ExpectSym(":");
        sig.Result = TypeRef();
    }
    AcceptSym(";");
    if (m_tok.Kind != tEOF)
        Error(PsTr("End of declaration expected"));
    P.Funcs.pop_back();
    return true;
}

// Compiles a debugger watch against routine fi. Globals and, outside the main block, the routine's
// locals are visible read-only. Routines are visible by name so that calls are refused with a
// clear message. The code goes into out, with the result stored in a temp whose slot and type are
// returned.
void TCompiler::Watch(int fi, TFunc &out, int &slot, const TType *&type)
{
    m_watch = true;
    GlobalScope();
    const TFunc &src = P.Funcs[fi];
    for (const TLocalInfo &g : P.Globals) {
        TSym s;
        s.K = TSym::Var;
        s.T = g.Type;
        s.Slot = g.Slot;
        s.Global = true;
        s.ReadOnly = true;
        m_scopes.back()[g.Name] = s;
    }
    // Routines are visible (and refused) by name.
    for (int i = 1; i < int(P.Funcs.size()); ++i) {
        TSym s;
        s.K = TSym::Func;
        s.Index = i;
        // Entered after the globals, so a routine overrides a global with the same name in this
        // scope.
        m_scopes.back()[P.Funcs[i].Name] = s;
    }
    m_scopes.emplace_back();
    if (fi != 0)
        for (const TLocalInfo &l : src.Locals) {
            TSym s;
            s.K = TSym::Var;
            s.T = l.Type;
            s.Slot = l.Slot;
            s.ByRef = l.ByRef;
            s.ReadOnly = true;
            // Local names are lower-cased here because "Result" is stored in Locals with a capital
            // letter.
            m_scopes.back()[l.Name.toLower()] = s;
        }
    out = TFunc();
    // Starting at the routine's frame size places the watch's temps above all of the paused
    // routine's slots.
    out.FrameSize = src.FrameSize;
    m_f = &out;
    m_fi = fi;
    TExpr e = Expr();
    if (m_tok.Kind != tEOF)
        Error(PsTr("End of expression expected"));
    if (e.T->Kind == kVoid || e.T->Kind == kException)
        Error(PsTr("Expression expected"));
    TExpr r = TempExpr(e.T);
    StoreReg(r.Reg, e);
    Emit(op_HALT);
    slot = r.Reg;
    type = e.T;
}

} // namespace

void InitProgramTypes(TProgram &P)
{
    // The order is fixed: P.Types[0] is void, and each type's Index is its position. Word,
    // ShortInt and SmallInt get no pointer in TProgram and are found by GlobalScope's search.
    auto add = [&](TKind k, const char *name, TIntSub sub = iS32) {
        P.Types.emplace_back();
        TType *t = &P.Types.back();
        t->Kind = k;
        t->Sub = sub;
        t->Name = QLatin1String(name);
        t->Index = int(P.Types.size()) - 1;
        return t;
    };
    P.TVoid = add(kVoid, "void");
    P.TInt = add(kInt, "Integer", iS32);
    P.TInt64 = add(kInt, "Int64", iS64);
    P.TCardinal = add(kInt, "Cardinal", iU32);
    P.TByte = add(kInt, "Byte", iU8);
    add(kInt, "Word", iU16);
    add(kInt, "ShortInt", iS8);
    add(kInt, "SmallInt", iS16);
    P.TFloat = add(kFloat, "Double");
    TType *dt = add(kFloat, "TDateTime");
    dt->DateTime = true;
    P.TDateTime = dt;
    P.TCurr = add(kCurr, "Currency");
    TType *b = add(kBool, "Boolean");
    b->Lo = 0;
    b->Hi = 1;
    P.TBool = b;
    P.TChar = add(kChar, "Char");
    P.TStr = add(kStr, "String");
    P.TVariant = add(kVar, "Variant");
    P.TNil = add(kNil, "nil");
    P.TException = add(kException, "Exception");
}

// Errors in a declaration are returned as text alone, without a position.
bool ParseDeclaration(TProgram &prog, const QString &decl, THostSig &sig, QString &error)
{
    try {
        TCompiler c(prog, decl);
        c.Start();
        return c.ParseSig(sig);
    } catch (const ECompile &e) {
        error = e.Text;
        return false;
    }
}

bool CompileProgram(const QString &source, TProgram &prog, std::vector<TPsMessage> &messages)
{
    messages.clear();
    if (source.size() > kMaxSource) {
        messages.push_back({1, 1, PsTr("Script too large")});
        return false;
    }
    try {
        TCompiler c(prog, source);
        c.Start();
        c.Program();
        return true;
    } catch (const ECompile &e) {
        messages.push_back({e.Line, e.Col, e.Text});
        return false;
    }
}

bool CompileWatch(TProgram &prog, int fi, const QString &expr, TFunc &out, int &resultSlot, const TType *&type,
                  QString &error)
{
    // The routine index must exist, and the watch text is limited to 10,000 characters.
    if (fi < 0 || fi >= int(prog.Funcs.size()) || expr.size() > 10000) {
        error = PsTr("Invalid watch");
        return false;
    }
    const size_t types = prog.Types.size();
    try {
        TCompiler c(prog, expr);
        c.Start();
        c.Watch(fi, out, resultSlot, type);
        return true;
    } catch (const ECompile &e) {
        error = e.Text;
        (void)types;
        return false;
    }
}

} // namespace ps
