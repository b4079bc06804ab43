// The run-time: a register machine over typed slots, with counted objects for
// strings, arrays, records, sets and variants, bounds on every run, and the
// debugger's stops at line marks.

#include "PsCompiler.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace ps {

namespace {
// The machine running on this thread, installed by Run and put back when it returns. ChargeMemory
// and CreditMemory do nothing while it is null, so objects built outside a run are not counted.
thread_local TVm *g_vm = nullptr;
// Optional hook that PsTr passes every message through. It is shared by all threads, unlike g_vm,
// and while it is null the text comes back unchanged.
TPsTranslator g_translator = nullptr;
// Fixed bytes charged for each object on top of its payload. ReleaseObj credits the same amount
// back, so the memory count returns to where it was once every object is freed.
constexpr qint64 kObjOverhead = 32;
// Run allocates this block once and places every frame in it back to back. Main starts at slot 0,
// and each callee starts at its caller's base plus the caller's FrameSize. Calls keep 64 spare
// slots below m_stackEnd.
constexpr size_t kStackSlots = 1 << 18; // 2 MiB of slots for all frames
} // namespace

// Installs the message hook for all later PsTr calls on any thread.
void SetPsTranslator(TPsTranslator translator)
{
    g_translator = translator;
}

// Decodes the UTF-8 text first, so the hook receives and returns QString.
QString PsTr(const char *text)
{
    const QString s = QString::fromUtf8(text);
    return g_translator ? g_translator(s) : s;
}

// ---------------------------------------------------------------------------
// Objects

void ChargeMemory(qint64 bytes)
{
    // Memory is counted per run. With no machine on this thread, nothing is limited.
    if (!g_vm)
        return;
    // The charge is added first and taken back if it breaks the limit, so a failed charge leaves
    // the count unchanged. Callers charge before they allocate, so a failure leaves nothing to
    // free. Example: with a limit of 1000 and 990 in use, charging 32 gives 1022; the count goes
    // back to 990 and the error is thrown.
    g_vm->m_memory += bytes;
    if (g_vm->m_memory > g_vm->m_script.Limits.MemoryBytes) {
        g_vm->m_memory -= bytes;
        throw ERunError{PsTr("Out of memory for strings and arrays")};
    }
}

// Undoes a ChargeMemory. It must not throw because ReleaseObj and the other noexcept release paths
// call it.
void CreditMemory(qint64 bytes) noexcept
{
    if (g_vm)
        g_vm->m_memory -= bytes;
}

// Charges two bytes per UTF-16 unit plus the overhead. For example, "abc" costs 6 + 32 = 38 bytes.
TStrObj *NewStr(const QString &s)
{
    ChargeMemory(s.size() * 2 + kObjOverhead);
    auto *o = new TStrObj;
    o->S = s;
    return o;
}

// Takes over the caller's buffer instead of copying it. The charge is the same as for the copying
// overload.
TStrObj *NewStr(QString &&s)
{
    ChargeMemory(s.size() * 2 + kObjOverhead);
    auto *o = new TStrObj;
    o->S = std::move(s);
    return o;
}

TSetObj *NewSet()
{
    // The 32 extra bytes match the 256 member bits that the set code reads and writes in its first
    // four 64-bit words.
    ChargeMemory(kObjOverhead + 32);
    return new TSetObj;
}

// Static arrays and records take their size from the type, so the count argument matters only for
// dynamic arrays. A negative count becomes an empty array. Each item costs 8 bytes. Nested static
// arrays and records get their own default aggregate, so a value-typed item starts as a real
// object and never as null.
TAggObj *NewAgg(const TType *t, qint64 count)
{
    if (t->Kind == kArr)
        count = t->Count();
    else if (t->Kind == kRec)
        count = qint64(t->Fields.size());
    if (count < 0)
        count = 0;
    ChargeMemory(count * 8 + kObjOverhead);
    auto *o = new TAggObj;
    o->Type = t;
    // A nested allocation can throw when the memory limit is hit. The half-built object is then
    // freed through ReleaseObj, which also credits its charge, before the error goes on.
    try {
        o->Items.resize(size_t(count));
        for (size_t i = 0; i < o->Items.size(); ++i) {
            const TType *it = o->ItemType(i);
            if (it->Kind == kArr || it->Kind == kRec)
                o->Items[i] = DefaultSlot(it);
            else
                o->Items[i].i = 0;
        }
    } catch (...) {
        ReleaseObj(o);
        throw;
    }
    return o;
}

// Scalars, strings, sets and variants start as all-zero bits, which the code reads as empty or
// null. Static arrays and records get a fresh aggregate; NewAgg ignores the 0 count for them.
TSlot DefaultSlot(const TType *t)
{
    TSlot s;
    s.i = 0;
    if (t->Kind == kArr || t->Kind == kRec)
        s.p = NewAgg(t, 0);
    return s;
}

// Frees an object of any kind and credits back what its constructor charged. A string is credited
// by its current length, which stays in step with its charges because in-place growth (SCAT
// append, SetLength) charges the extra bytes. An aggregate first drops its references to managed
// items, so a nested tree is released depth first.
void ReleaseObj(TObj *p) noexcept
{
    switch (p->OKind) {
    case oStr: {
        auto *s = static_cast<TStrObj *>(p);
        CreditMemory(s->S.size() * 2 + kObjOverhead);
        delete s;
        break;
    }
    case oVar:
        CreditMemory(kObjOverhead);
        delete static_cast<TVarObj *>(p);
        break;
    case oSet:
        CreditMemory(kObjOverhead + 32);
        delete static_cast<TSetObj *>(p);
        break;
    case oAgg: {
        auto *a = static_cast<TAggObj *>(p);
        for (size_t i = 0; i < a->Items.size(); ++i)
            if (a->ItemType(i)->Managed())
                DecRef(a->Items[i].p);
        CreditMemory(qint64(a->Items.size()) * 8 + kObjOverhead);
        delete a;
        break;
    }
    }
}

// Copy-on-write. An object that is null or held once is returned as it is. Otherwise a private
// copy is made, and the caller's reference moves from the old object to the copy. Callers must
// store the result back into the slot they read p from.
TObj *Unique(TObj *p)
{
    if (!p || p->Refs == 1)
        return p;
    TObj *n = nullptr;
    switch (p->OKind) {
    case oStr:
        n = NewStr(static_cast<TStrObj *>(p)->S);
        break;
    case oVar: {
        ChargeMemory(kObjOverhead);
        auto *v = new TVarObj;
        v->V = static_cast<TVarObj *>(p)->V;
        n = v;
        break;
    }
    case oSet: {
        auto *s = NewSet();
        std::memcpy(s->Bits, static_cast<TSetObj *>(p)->Bits, sizeof s->Bits);
        n = s;
        break;
    }
    case oAgg: {
        auto *a = static_cast<TAggObj *>(p);
        ChargeMemory(qint64(a->Items.size()) * 8 + kObjOverhead);
        auto *c = new TAggObj;
        c->Type = a->Type;
        // The copy is shallow: managed items gain one reference each, so both aggregates share
        // their children. A nested child is copied later, only when ADDRIDX, ADDRFLD or SSETCH
        // makes it unique before writing.
        c->Items = a->Items;
        for (size_t i = 0; i < c->Items.size(); ++i)
            if (c->ItemType(i)->Managed())
                IncRef(c->Items[i].p);
        n = c;
        break;
    }
    }
    // Refs was above 1 here, so this decrement cannot reach zero and nothing needs to be released.
    --p->Refs;
    return n;
}

// Releases the reference only when the type is managed, because for other types p overlaps plain
// integer or float bits. The slot is zeroed in both cases, which leaves it as the empty value.
void ReleaseSlot(TSlot &s, const TType *t) noexcept
{
    if (t->Managed())
        DecRef(s.p);
    s.i = 0;
}

// Adds a reference for the new holder of a managed value. The bits themselves are copied as they
// are.
TSlot CopySlot(const TSlot &s, const TType *t)
{
    if (t->Managed())
        IncRef(s.p);
    return s;
}

namespace {

// Spells out NaN and the infinities, and otherwise uses up to 15 significant digits. For example,
// 0.1 prints as "0.1" and not as 0.1000000000000000055.
QString FloatText(double d)
{
    if (std::isnan(d))
        return QStringLiteral("NAN");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    return QString::number(d, 'g', 15);
}

// Currency is an integer scaled by 10000. For example, 12500 gives "1.2500", which is trimmed to
// "1.25". 20000 gives "2.0000", then "2.", then "2".
QString CurrText(qint64 c)
{
    QString s = QString::number(double(c) / 10000.0, 'f', 4);
    while (s.endsWith(QLatin1Char('0')))
        s.chop(1);
    if (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    return s;
}

// Null is a QVariant that holds a nullptr_t. It is distinct from an invalid QVariant, which the
// code treats as Empty or Unassigned.
bool VarIsNullValue(const QVariant &v)
{
    return v.metaType() == QMetaType::fromType<std::nullptr_t>();
}

// Empty gives an empty string. Lists are bracketed and recursed into, and they stop after 100
// items with "...".
QString VarText(const QVariant &v)
{
    if (!v.isValid())
        return QString();
    if (VarIsNullValue(v))
        return QStringLiteral("Null");
    if (v.metaType().id() == QMetaType::Double)
        return FloatText(v.toDouble());
    if (v.metaType().id() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.metaType().id() == QMetaType::QVariantList) {
        QStringList parts;
        for (const QVariant &x : v.toList()) {
            if (parts.size() >= 100) {
                parts << QStringLiteral("...");
                break;
            }
            parts << VarText(x);
        }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return v.toString();
}

} // namespace

// Builds the display text used by watches and by host calls that take non-string arguments.
// Strings and chars are quoted, an unsigned 32-bit value is reread without its sign, and an enum
// value outside its name list prints as a number. depth grows with each nesting level, and
// aggregates deeper than level 4 show as "...".
QString SlotToText(const TSlot &s, const TType *t, int depth)
{
    switch (t->Kind) {
    case kInt:
        return t->Sub == iU32 ? QString::number(quint32(s.i)) : QString::number(s.i);
    case kFloat:
        // Floats marked as date-time print as a date when PsDateTimeTo gives a valid result.
        // Otherwise they fall back to plain float text.
        if (t->DateTime) {
            const QDateTime dt = PsDateTimeTo(s.d);
            return dt.isValid() ? dt.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) : FloatText(s.d);
        }
        return FloatText(s.d);
    case kCurr:
        return CurrText(s.i);
    case kBool:
        return s.i ? QStringLiteral("True") : QStringLiteral("False");
    case kChar:
        return QLatin1Char('\'') + QString(QChar(char16_t(s.i))) + QLatin1Char('\'');
    case kEnum:
        return s.i >= 0 && s.i < t->EnumNames.size() ? t->EnumNames[int(s.i)] : QString::number(s.i);
    case kStr:
        return QLatin1Char('\'') + StrOf(s) + QLatin1Char('\'');
    case kVar:
        return s.p ? VarText(static_cast<TVarObj *>(s.p)->V) : QStringLiteral("Unassigned");
    case kSet: {
        QStringList parts;
        // Scans all 256 possible members. When the element type is known, each member is printed
        // through it, so enum members show by name.
        if (s.p)
            for (int i = 0; i < 256; ++i)
                if (static_cast<TSetObj *>(s.p)->Bits[i >> 6] & (1ULL << (i & 63))) {
                    TSlot e;
                    e.i = i;
                    parts << (t->Elem ? SlotToText(e, t->Elem, depth + 1) : QString::number(i));
                }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case kDynArr:
    case kArr:
    case kRec: {
        if (depth > 4)
            return QStringLiteral("...");
        const auto *a = static_cast<const TAggObj *>(s.p);
        QStringList parts;
        if (a)
            for (size_t i = 0; i < a->Items.size(); ++i) {
                if (parts.size() >= 100) {
                    parts << QStringLiteral("...");
                    break;
                }
                const QString v = SlotToText(a->Items[i], a->ItemType(i), depth + 1);
                // Record items line up with the type's Fields, so each value is labelled with its
                // field name.
                parts << (t->Kind == kRec ? t->Fields[i].Name + QStringLiteral(": ") + v : v);
            }
        return t->Kind == kRec ? QLatin1Char('(') + parts.join(QStringLiteral("; ")) + QLatin1Char(')')
                               : QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    default:
        return QString();
    }
}

// Currency becomes a double, so 12500 gives 1.25. Static and dynamic arrays become lists,
// converted item by item. Kinds without a case, such as records and sets, throw.
QVariant SlotToVariant(const TSlot &s, const TType *t)
{
    switch (t->Kind) {
    case kInt:
        return t->Sub == iU32 ? QVariant(qint64(quint32(s.i))) : QVariant(qint64(s.i));
    case kFloat:
        return QVariant(s.d);
    case kCurr:
        return QVariant(double(s.i) / 10000.0);
    case kBool:
        return QVariant(bool(s.i));
    case kChar:
        return QVariant(QString(QChar(char16_t(s.i))));
    case kEnum:
        return QVariant(qint64(s.i));
    case kStr:
        return QVariant(StrOf(s));
    case kVar:
        return s.p ? static_cast<TVarObj *>(s.p)->V : QVariant();
    case kDynArr:
    case kArr: {
        QVariantList l;
        if (const auto *a = static_cast<const TAggObj *>(s.p))
            for (size_t i = 0; i < a->Items.size(); ++i)
                l << SlotToVariant(a->Items[i], a->ItemType(i));
        return l;
    }
    default:
        throw ERunError{PsTr("Invalid variant type conversion")};
    }
}

// Builds a slot of type t from v, and the caller owns any object in the result. fail() always
// throws; its TSlot return type only lets the switch write "return fail()".
TSlot VariantToSlot(const QVariant &v, const TType *t)
{
    TSlot s;
    s.i = 0;
    auto fail = [&]() -> TSlot {
        const QString from = !v.isValid() ? QStringLiteral("Empty") : VarIsNullValue(v) ? QStringLiteral("Null")
                                                                                         : QString::fromLatin1(v.typeName());
        throw ERunError{PsTr("Could not convert variant of type (%1) into type (%2)").arg(from, t->Name)};
    };
    // A Variant target wraps a copy of v. Empty stays a null pointer, which the rest of this code
    // reads as Unassigned.
    if (t->Kind == kVar) {
        if (!v.isValid())
            return s;
        ChargeMemory(kObjOverhead);
        auto *o = new TVarObj;
        o->V = v;
        s.p = o;
        return s;
    }
    // Null can only live inside a Variant. Converting it into any other type fails, while Empty
    // gives the zero value of most kinds.
    if (VarIsNullValue(v))
        return fail();
    const int id = v.metaType().id();
    bool ok = true;
    switch (t->Kind) {
    case kInt:
    case kEnum:
        if (!v.isValid())
            return s;
        if (id == QMetaType::Double) {
            const double d = v.toDouble();
            // 9.2e18 is just below 2^63, so llround cannot overflow. NaN also fails, because the
            // test is written as a negation.
            if (!(std::fabs(d) < 9.2e18))
                return fail();
            s.i = qint64(std::llround(d));
        } else if (id == QMetaType::QDateTime) {
            s.i = qint64(PsDateTimeFrom(v.toDateTime()));
        } else {
            s.i = v.toLongLong(&ok);
            // Strings that are not whole numbers are parsed as doubles and rounded. For example, "
            // 3.7 " gives 4.
            if (!ok && id == QMetaType::QString) {
                const double d = v.toString().trimmed().toDouble(&ok);
                if (ok && std::fabs(d) < 9.2e18)
                    s.i = qint64(std::llround(d));
                else
                    ok = false;
            }
        }
        if (!ok)
            return fail();
        // Narrowing truncates to the declared width with the same casts as L_NARROW. For example,
        // 300 into an unsigned 8-bit type gives 44.
        if (t->Kind == kInt)
            switch (t->Sub) {
            case iS8: s.i = qint8(s.i); break;
            case iU8: s.i = quint8(s.i); break;
            case iS16: s.i = qint16(s.i); break;
            case iU16: s.i = quint16(s.i); break;
            case iS32: s.i = qint32(s.i); break;
            case iU32: s.i = quint32(s.i); break;
            default: break;
            }
        return s;
    case kFloat:
    case kCurr: {
        double d = 0;
        // A comma is accepted as the decimal point, so "1,5" gives 1.5. Dates go through
        // PsDateTimeFrom and become the float date-time form.
        if (!v.isValid())
            d = 0;
        else if (id == QMetaType::QDateTime || id == QMetaType::QDate)
            d = PsDateTimeFrom(v.toDateTime());
        else if (id == QMetaType::QString)
            d = v.toString().trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
        else
            d = v.toDouble(&ok);
        if (!ok)
            return fail();
        if (t->Kind == kFloat) {
            s.d = d;
        } else {
            // The bound is 9.2e14 because the value is then scaled by 10000 and must stay under
            // 9.2e18. For example, 1.23456 becomes 12345.6, which rounds to 12346.
            if (!(std::fabs(d) < 9.2e14))
                return fail();
            s.i = qint64(std::llround(d * 10000.0));
        }
        return s;
    }
    case kBool:
        if (!v.isValid())
            return s;
        // Matches "true" and "false" in any letter case. Any other string must parse as an
        // integer, where non-zero means true: "2" gives true and "yes" fails.
        if (id == QMetaType::QString) {
            const QString x = v.toString().trimmed().toLower();
            if (x == QLatin1String("true"))
                s.i = 1;
            else if (x == QLatin1String("false"))
                s.i = 0;
            else {
                s.i = x.toLongLong(&ok) != 0;
                if (!ok)
                    return fail();
            }
            return s;
        }
        s.i = v.toBool();
        return s;
    case kChar: {
        // A char needs exactly one UTF-16 unit, so an empty or longer string fails, and so does
        // Empty, whose text is empty.
        const QString x = v.toString();
        if (x.size() != 1)
            return fail();
        s.i = x[0].unicode();
        return s;
    }
    case kStr: {
        if (!v.isValid())
            return s;
        // Doubles go through FloatText so they read the same as script floats, with 15 digits and
        // NAN or INF.
        QString x = id == QMetaType::Double ? FloatText(v.toDouble()) : VarText(v);
        s.p = NewStr(std::move(x));
        return s;
    }
    default:
        return fail();
    }
}

namespace {

// Deep structural equality. A null aggregate counts as having no items, and a null set equals the
// empty set. Floats compare with ==, so a NaN is never equal, even to itself.
bool SlotsEqual(const TSlot &a, const TSlot &b, const TType *t)
{
    switch (t->Kind) {
    case kStr:
        return StrOf(a) == StrOf(b);
    case kFloat:
        return a.d == b.d;
    case kVar: {
        const QVariant x = a.p ? static_cast<TVarObj *>(a.p)->V : QVariant();
        const QVariant y = b.p ? static_cast<TVarObj *>(b.p)->V : QVariant();
        return x == y;
    }
    case kSet: {
        static const TSetObj empty;
        const TSetObj *x = a.p ? static_cast<TSetObj *>(a.p) : &empty, *y = b.p ? static_cast<TSetObj *>(b.p) : &empty;
        return std::memcmp(x->Bits, y->Bits, sizeof x->Bits) == 0;
    }
    case kDynArr:
    case kArr:
    case kRec: {
        const auto *x = static_cast<const TAggObj *>(a.p), *y = static_cast<const TAggObj *>(b.p);
        const size_t nx = x ? x->Items.size() : 0, ny = y ? y->Items.size() : 0;
        if (nx != ny)
            return false;
        for (size_t i = 0; i < nx; ++i)
            if (!SlotsEqual(x->Items[i], y->Items[i], x->ItemType(i)))
                return false;
        return true;
    }
    default:
        return a.i == b.i;
    }
}

// One try block that is active in the current frame: Finally tells try/finally from try/except,
// and Pc is where its handler code starts.
struct THandler
{
    bool Finally;
    int Pc;
};
// Work put off until the next ENDF, after a finally block has run. Kind 1 rethrows Text. Kind 2
// carries on a LEAVE that still has Remaining handlers to cross before it jumps to Target. Kind 0,
// pushed by POPTRY, just falls through.
struct TPending
{
    int Kind; // 0 none, 1 exception, 2 leave
    QString Text;
    int Remaining = 0;
    int Target = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// The machine

TVm::TVm(TPsScript &script, TProgram &prog) : m_script(script), m_prog(prog) {}

// The stack that Run allocated. It is null if Run was never called.
TVm::~TVm()
{
    delete[] m_stack;
}

// Gives 0, the main routine, when no frame is active.
int TVm::CurrentFuncIndex() const
{
    return m_frames.empty() ? 0 : m_frames.back().Func;
}

void TVm::Fail(const QString &text)
{
    throw ERunError{text};
}

// Called from STEP and CallHost each time m_steps reaches m_tick. The next check is 65536 steps
// later, capped at the limit plus one so that going over is caught on the exact step. Example:
// with a limit of 100000, the first tick at 65536 sets the next to 100001, and that tick fails.
void TVm::Tick()
{
    if (m_steps > m_script.Limits.Steps)
        Fail(PsTr("Step limit exceeded (%1 steps)").arg(m_script.Limits.Steps));
    m_tick = std::min<qint64>(m_steps + 65536, m_script.Limits.Steps + 1);
    TDebugShared &dbg = *m_script.m_dbg;
    if (dbg.StopRequested.load())
        throw EStopRun{};
    // The host's idle callback runs at most every 30 ms per thread. The stop flag is checked again
    // afterwards because the callback itself may ask to stop.
    static thread_local QElapsedTimer idle;
    if (!idle.isValid() || idle.elapsed() >= 30) {
        idle.start();
        if (m_script.OnIdle)
            m_script.OnIdle();
        if (dbg.StopRequested.load())
            throw EStopRun{};
    }
}

// Attention lets each LINE instruction skip DebugLine with one relaxed load. It must be set
// whenever any breakpoint, step mode, run-to line, pause, stop or pending command could make a
// line stop.
void TVm::UpdateAttention()
{
    TDebugShared &dbg = *m_script.m_dbg;
    bool anyBreak = false;
    for (char b : m_script.m_breaks)
        if (b) {
            anyBreak = true;
            break;
        }
    dbg.Attention.store(anyBreak || m_stepMode != 0 || dbg.RunTo.load() != 0 || dbg.PauseRequested.load() ||
                        dbg.StopRequested.load() || dbg.Command.load() != 0);
}

// Decides whether to stop at the line mark and, if so, blocks until a command arrives. depth is
// the call depth of the routine, which step over compares against. The pause request is taken with
// exchange, so it triggers one stop only.
void TVm::DebugLine(int line, int depth)
{
    TDebugShared &dbg = *m_script.m_dbg;
    if (dbg.StopRequested.load())
        throw EStopRun{};
    bool pause = dbg.PauseRequested.exchange(false);
    {
        std::lock_guard<std::mutex> lock(dbg.Lock);
        if (line >= 0 && line < int(m_script.m_breaks.size()) && m_script.m_breaks[line])
            pause = true;
    }
    // A Resume (1) that arrives while running is consumed and has no effect. Step commands stop at
    // this line.
    const int cmd = dbg.Command.exchange(0);
    if (cmd == 2 || cmd == 3) // a step asked for while running: stop here
        pause = true;
    // Mode 1 stops at the next line mark anywhere, so it steps into callees. Mode 2 stops only at
    // a depth no deeper than where it began, so lines inside callees run through.
    if (m_stepMode == 1 || (m_stepMode == 2 && depth <= m_stepDepth))
        pause = true;
    const int runTo = dbg.RunTo.load();
    // The run-to line fires once and is then cleared.
    if (runTo && line == runTo) {
        pause = true;
        dbg.RunTo.store(0);
    }
    if (!pause) {
        UpdateAttention();
        return;
    }
    // Any stop ends stepping. A new step mode is set only by the command that resumes.
    m_stepMode = 0;
    m_script.m_line.store(line);
    m_script.m_state.store(TPsScript::sPaused);
    if (m_script.OnPause)
        m_script.OnPause(line);
    // Waits for the controlling side to store a command. OnIdle keeps the host responsive; without
    // it the loop sleeps 1 ms per pass. A stop request ends the wait by unwinding the run.
    while (true) {
        if (dbg.StopRequested.load())
            throw EStopRun{};
        const int c = dbg.Command.exchange(0);
        if (c == 1)
            break;
        if (c == 2) {
            m_stepMode = 1;
            break;
        }
        if (c == 3) {
            m_stepMode = 2;
            m_stepDepth = depth;
            break;
        }
        if (m_script.OnIdle)
            m_script.OnIdle();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_script.m_line.store(0);
    m_script.m_state.store(TPsScript::sRunning);
    UpdateAttention();
}

namespace {

inline const TAggObj *AggOf(const TSlot &s)
{
    return static_cast<const TAggObj *>(s.p);
}

inline TSetObj *SetOf(const TSlot &s)
{
    return static_cast<TSetObj *>(s.p);
}

// Members outside 0..255, and any member of a null set, are never present.
inline bool SetHas(const TSlot &s, qint64 e)
{
    return s.p && e >= 0 && e < 256 && (SetOf(s)->Bits[e >> 6] & (1ULL << (e & 63)));
}

QVariant VarValue(const TSlot &s)
{
    return s.p ? static_cast<TVarObj *>(s.p)->V : QVariant();
}

// Bool counts as integral, so two booleans with a non-logic operator take the integer path in
// gVarBin.
bool VarIsIntegral(const QVariant &v)
{
    const int id = v.metaType().id();
    return id == QMetaType::LongLong || id == QMetaType::Int || id == QMetaType::UInt || id == QMetaType::ULongLong ||
           id == QMetaType::Bool;
}

bool VarIsNumber(const QVariant &v)
{
    const int id = v.metaType().id();
    return VarIsIntegral(v) || id == QMetaType::Double || id == QMetaType::Float;
}

// Empty counts as 0, and strings accept a comma as the decimal point. Anything that cannot convert
// throws instead of yielding 0.
double VarNumber(const QVariant &v)
{
    if (!v.isValid())
        return 0;
    bool ok = true;
    double d = v.metaType().id() == QMetaType::QString
                   ? v.toString().trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok)
                   : v.toDouble(&ok);
    if (!ok)
        throw ERunError{PsTr("Could not convert variant of type (%1) into type (Double)").arg(QString::fromLatin1(v.typeName()))};
    return d;
}

} // namespace

// Interprets one routine over frame R. G is the base of the whole stack, where main's frame keeps
// the globals. A call runs the callee through a recursive Exec whose frame starts at R +
// F.FrameSize. With watchFrom of 0 or more, a watch routine runs over a paused frame, and only
// slots from watchFrom on are its own.
void TVm::Exec(const TFunc &F, int fi, TSlot *base, int depth, int watchFrom)
{
    const TInstr *const code = F.Code.data();
    const TInstr *ip = code;
    TSlot *const R = base;
    TSlot *const G = m_stack;
    TDebugShared &dbg = *m_script.m_dbg;
    std::vector<THandler> hs;
    std::vector<TPending> pend;

    // Fresh frame: parameters are in place, the rest starts empty.
    // A watch runs over the paused frame: only its own temps start empty.
    const int nparams = int(F.Params.size());
    // Slot 0 is the result and parameters sit at 1..nparams, already filled by the caller.
    // Example: with 2 parameters and FrameSize 10, slots 3..9 are zeroed.
    const int clearFrom = watchFrom >= 0 ? watchFrom : 1 + nparams;
    if (watchFrom < 0)
        R[0].i = 0;
    if (F.FrameSize > clearFrom)
        std::memset(static_cast<void *>(R + clearFrom), 0, sizeof(TSlot) * size_t(F.FrameSize - clearFrom));
    // The frame record points at this call's local ip, which is valid only while this Exec is
    // running.
    m_frames.push_back({fi, base, &ip, depth});
    // Drops references held in the frame's managed slots. keepResult spares slot 0 so the caller
    // can take it. In watch mode only the watch's own slots are touched, so the paused routine's
    // values are kept.
    auto releaseFrame = [&](bool keepResult) {
        for (int s : F.Managed)
            if (!(keepResult && s == 0) && s >= (watchFrom >= 0 ? watchFrom : 0)) {
                DecRef(R[s].p);
                R[s].i = 0;
            }
        m_frames.pop_back();
    };
    try {
        // Static arrays and records start as default aggregates. A memory failure here releases
        // what was built so far and pops the frame.
        for (const auto &[slot, t] : F.Inits)
            R[slot] = DefaultSlot(t);
    } catch (...) {
        releaseFrame(false);
        throw;
    }

    // Computed-goto table built from PS_OPS, so its order matches the opcode numbers.
    static const void *labels[] = {
#define PS_LABEL(n) &&L_##n,
        PS_OPS(PS_LABEL)
#undef PS_LABEL
    };
#define DISPATCH() goto *labels[ip->Op]
#define NEXT()                                                                                                    \
    do {                                                                                                          \
        ++ip;                                                                                                     \
        DISPATCH();                                                                                               \
    } while (0)
#define A (ip->A)
#define B (ip->B)
#define C (ip->C)
#define D (ip->D)
// Only backward jumps, loop steps and calls count toward the step limit. Every loop and every
// recursion is still bounded, while straight-line code pays nothing.
#define STEP()                                                                                                    \
    do {                                                                                                          \
        if (++m_steps >= m_tick)                                                                                  \
            Tick();                                                                                               \
    } while (0)

    // When this frame's handler catches an error, ip moves to the handler, and the loop enters the
    // try block again to dispatch from there.
    for (;;) {
        try {
            DISPATCH();

        L_NOP:
            NEXT();
        L_LINE:
            if (dbg.Attention.load(std::memory_order_relaxed))
                DebugLine(A, depth);
            NEXT();
        // Pops the frame record without releasing any slot.
        L_HALT:
            m_frames.pop_back();
            return;
        // Keeps the result in slot 0 for the caller to take.
        L_RET:
            releaseFrame(true);
            return;
        L_LOADI:
            R[A].i = B;
            NEXT();
        // Loads a 64-bit constant from the pool when it does not fit in the instruction.
        L_LOADK:
            R[A].i = m_prog.IntConsts[size_t(B)];
            NEXT();
        // Run prebuilt every string constant into m_kstr, so loading one only adds a reference.
        // Indexes past that list fall back to allocating.
        L_LOADKS: {
            TObj *o;
            if (size_t(B) < m_kstr.size()) {
                o = m_kstr[size_t(B)];
                IncRef(o);
            } else {
                o = NewStr(m_prog.StrConsts[size_t(B)]);
            }
            DecRef(R[A].p);
            R[A].p = o;
            NEXT();
        }
        // Plain bit copy for values that hold no reference. MOVR is the managed form: it
        // increments before it decrements so that copying a slot onto itself cannot free the
        // object.
        L_MOV:
            R[A] = R[B];
            NEXT();
        L_MOVR: {
            TObj *o = R[B].p;
            IncRef(o);
            DecRef(R[A].p);
            R[A].p = o;
            NEXT();
        }
        // Moves ownership without touching counts by clearing the source. It is skipped when both
        // are the same slot, since the decrement would then free the moved object.
        L_MOVEM:
            if (A != B) {
                DecRef(R[A].p);
                R[A] = R[B];
                R[B].i = 0;
            }
            NEXT();
        // Type B says whether the slot holds a reference that must be dropped.
        L_CLEAR:
            if (m_prog.Types[size_t(B)].Managed())
                DecRef(R[A].p);
            R[A].i = 0;
            NEXT();
        // B indexes main's frame at the base of the stack.
        L_LOADG:
            R[A] = G[B];
            NEXT();
        L_LOADGR: {
            TObj *o = G[B].p;
            IncRef(o);
            DecRef(R[A].p);
            R[A].p = o;
            NEXT();
        }
        L_STOREG:
            G[A] = R[B];
            NEXT();
        L_STOREGR: {
            TObj *o = R[B].p;
            IncRef(o);
            DecRef(G[A].p);
            G[A].p = o;
            NEXT();
        }
        // Takes the address of a slot, for by-reference parameters and indirect stores. It stays
        // valid while that frame is alive.
        L_ADDRL:
            R[A].a = &R[B];
            NEXT();
        L_ADDRG:
            R[A].a = &G[B];
            NEXT();
        L_LOADIND:
            R[A] = *R[B].a;
            NEXT();
        L_LOADINDR: {
            TObj *o = R[B].a->p;
            IncRef(o);
            DecRef(R[A].p);
            R[A].p = o;
            NEXT();
        }
        L_STOREIND:
            *R[A].a = R[B];
            NEXT();
        // The new object is referenced and stored before the old one is released. Assigning an
        // object to the slot that already holds it therefore cannot free it, and the slot never
        // points at a freed object.
        L_STOREINDR: {
            TObj *o = R[B].p;
            IncRef(o);
            TSlot *dst = R[A].a;
            TObj *old = dst->p;
            dst->p = o;
            DecRef(old);
            NEXT();
        }
        // Unsigned arithmetic gives two's-complement wrap without signed-overflow behaviour. For
        // example, INT64_MAX + 1 gives INT64_MIN.
        L_ADD:
            R[A].i = qint64(quint64(R[B].i) + quint64(R[C].i));
            NEXT();
        L_SUB:
            R[A].i = qint64(quint64(R[B].i) - quint64(R[C].i));
            NEXT();
        L_MUL:
            R[A].i = qint64(quint64(R[B].i) * quint64(R[C].i));
            NEXT();
        // The 32-bit forms wrap at 32 bits and then sign-extend. For example, 2147483647 + 1 gives
        // -2147483648.
        L_ADD32:
            R[A].i = qint32(quint32(R[B].i) + quint32(R[C].i));
            NEXT();
        L_SUB32:
            R[A].i = qint32(quint32(R[B].i) - quint32(R[C].i));
            NEXT();
        L_MUL32:
            R[A].i = qint32(quint32(R[B].i) * quint32(R[C].i));
            NEXT();
        // C is an immediate operand, widened to 64 bits before the wrap.
        L_ADDK:
            R[A].i = qint64(quint64(R[B].i) + quint64(qint64(C)));
            NEXT();
        L_SUBK:
            R[A].i = qint64(quint64(R[B].i) - quint64(qint64(C)));
            NEXT();
        L_MULK:
            R[A].i = qint64(quint64(R[B].i) * quint64(qint64(C)));
            NEXT();
        L_ADDK32:
            R[A].i = qint32(quint32(R[B].i) + quint32(C));
            NEXT();
        L_SUBK32:
            R[A].i = qint32(quint32(R[B].i) - quint32(C));
            NEXT();
        // Division by -1 is done as negation, so INT64_MIN div -1 wraps back to INT64_MIN instead
        // of trapping. Other quotients truncate toward zero, so -7 div 2 gives -3.
        L_IDIV: {
            const qint64 y = R[C].i;
            if (y == 0)
                Fail(PsTr("Division by zero"));
            R[A].i = (y == -1) ? qint64(0 - quint64(R[B].i)) : R[B].i / y;
            NEXT();
        }
        // The remainder takes the sign of the dividend (-7 mod 2 gives -1), and x mod -1 is 0
        // without dividing.
        L_IMOD: {
            const qint64 y = R[C].i;
            if (y == 0)
                Fail(PsTr("Division by zero"));
            R[A].i = (y == -1) ? 0 : R[B].i % y;
            NEXT();
        }
        L_NEG:
            R[A].i = qint64(0 - quint64(R[B].i));
            NEXT();
        L_NEG32:
            R[A].i = qint32(0 - quint32(R[B].i));
            NEXT();
        L_BAND:
            R[A].i = R[B].i & R[C].i;
            NEXT();
        L_BOR:
            R[A].i = R[B].i | R[C].i;
            NEXT();
        L_BXOR:
            R[A].i = R[B].i ^ R[C].i;
            NEXT();
        L_BNOT:
            R[A].i = ~R[B].i;
            NEXT();
        L_BNOT32:
            R[A].i = qint32(~quint32(R[B].i));
            NEXT();
        // Shift counts outside 0..63 give 0. D == 32 truncates the result back to a signed 32-bit
        // value.
        L_SHL: {
            const qint64 n = R[C].i;
            R[A].i = (n < 0 || n > 63) ? 0 : qint64(quint64(R[B].i) << n);
            if (D == 32)
                R[A].i = qint32(R[A].i);
            NEXT();
        }
        // This is a logical shift; a 32-bit operand is zero-extended first. For example, 32-bit -1
        // shr 28 gives 15.
        L_SHR: {
            const qint64 n = R[C].i;
            const quint64 x = D == 32 ? quint64(quint32(R[B].i)) : quint64(R[B].i);
            R[A].i = (n < 0 || n > 63) ? 0 : qint64(x >> n);
            if (D == 32)
                R[A].i = qint32(R[A].i);
            NEXT();
        }
        L_LNOT:
            R[A].i = !R[B].i;
            NEXT();
        // Truncates to the subtype in C. For example, 200 into a signed 8-bit type gives -56, and
        // an unknown subtype leaves the value unchanged.
        L_NARROW: {
            const qint64 v = R[B].i;
            switch (C) {
            case iS8: R[A].i = qint8(v); break;
            case iU8: R[A].i = quint8(v); break;
            case iS16: R[A].i = qint16(v); break;
            case iU16: R[A].i = quint16(v); break;
            case iS32: R[A].i = qint32(v); break;
            case iU32: R[A].i = quint32(v); break;
            default: R[A].i = v; break;
            }
            NEXT();
        }
        L_EQ:
            R[A].i = R[B].i == R[C].i;
            NEXT();
        L_NE:
            R[A].i = R[B].i != R[C].i;
            NEXT();
        L_LT:
            R[A].i = R[B].i < R[C].i;
            NEXT();
        L_LE:
            R[A].i = R[B].i <= R[C].i;
            NEXT();
        L_GT:
            R[A].i = R[B].i > R[C].i;
            NEXT();
        L_GE:
            R[A].i = R[B].i >= R[C].i;
            NEXT();
// The register forms compare R[A] with R[B]; the K forms compare R[A] with the immediate B. Both
// jump to C.
#define JUMP_IF(cond)                                                                                             \
    if (cond) {                                                                                                   \
        ip = code + C;                                                                                            \
        DISPATCH();                                                                                               \
    }                                                                                                             \
    NEXT();
        L_JEQ:
            JUMP_IF(R[A].i == R[B].i)
        L_JNE:
            JUMP_IF(R[A].i != R[B].i)
        L_JLT:
            JUMP_IF(R[A].i < R[B].i)
        L_JLE:
            JUMP_IF(R[A].i <= R[B].i)
        L_JGT:
            JUMP_IF(R[A].i > R[B].i)
        L_JGE:
            JUMP_IF(R[A].i >= R[B].i)
        L_JEQK:
            JUMP_IF(R[A].i == B)
        L_JNEK:
            JUMP_IF(R[A].i != B)
        L_JLTK:
            JUMP_IF(R[A].i < B)
        L_JLEK:
            JUMP_IF(R[A].i <= B)
        L_JGTK:
            JUMP_IF(R[A].i > B)
        L_JGEK:
            JUMP_IF(R[A].i >= B)
        L_FADD:
            R[A].d = R[B].d + R[C].d;
            NEXT();
        L_FSUB:
            R[A].d = R[B].d - R[C].d;
            NEXT();
        L_FMUL:
            R[A].d = R[B].d * R[C].d;
            NEXT();
        // A zero divisor throws instead of giving INF or NaN.
        L_FDIV:
            if (R[C].d == 0)
                Fail(PsTr("Division by zero"));
            R[A].d = R[B].d / R[C].d;
            NEXT();
        L_FNEG:
            R[A].d = -R[B].d;
            NEXT();
        L_I2F:
            R[A].d = double(R[B].i);
            NEXT();
        // Currency to float: 12500 gives 1.25.
        L_C2F:
            R[A].d = double(R[B].i) / 10000.0;
            NEXT();
        // Scales by 10000 and rounds. For example, 1.23456 gives 12346. A NaN or a scaled
        // magnitude of 9.2e18 or more fails.
        L_F2C: {
            const double d = R[B].d * 10000.0;
            if (!(std::fabs(d) < 9.2e18))
                Fail(PsTr("Floating point overflow"));
            R[A].i = qint64(std::llround(d));
            NEXT();
        }
        // The bounds are INT64_MAX / 10000 and INT64_MIN / 10000, so the scaled result cannot
        // wrap.
        L_I2C: {
            const qint64 v = R[B].i;
            if (v > INT64_MAX / 10000 || v < INT64_MIN / 10000)
                Fail(PsTr("Integer overflow"));
            R[A].i = v * 10000;
            NEXT();
        }
        // The product of two scaled values carries a scale of 10^8, so it is divided by 10000,
        // with halves rounded away from zero. Example: 1.5 × 2.5 is 15000 × 25000 = 375000000, and
        // (375000000 + 5000) / 10000 gives 37500, which is 3.75.
        L_CMUL: {
            const __int128 p = __int128(R[B].i) * __int128(R[C].i);
            const __int128 q = (p >= 0 ? p + 5000 : p - 5000) / 10000;
            if (q > INT64_MAX || q < INT64_MIN)
                Fail(PsTr("Integer overflow"));
            R[A].i = qint64(q);
            NEXT();
        }
        L_FEQ:
            R[A].i = R[B].d == R[C].d;
            NEXT();
        L_FNE:
            R[A].i = R[B].d != R[C].d;
            NEXT();
        L_FLT:
            R[A].i = R[B].d < R[C].d;
            NEXT();
        L_FLE:
            R[A].i = R[B].d <= R[C].d;
            NEXT();
        L_FGT:
            R[A].i = R[B].d > R[C].d;
            NEXT();
        L_FGE:
            R[A].i = R[B].d >= R[C].d;
            NEXT();
        L_JFEQ:
            JUMP_IF(R[A].d == R[B].d)
        L_JFNE:
            JUMP_IF(R[A].d != R[B].d)
        L_JFLT:
            JUMP_IF(R[A].d < R[B].d)
        L_JFLE:
            JUMP_IF(R[A].d <= R[B].d)
        L_JFGT:
            JUMP_IF(R[A].d > R[B].d)
        L_JFGE:
            JUMP_IF(R[A].d >= R[B].d)
        L_SCAT: {
            const QString &r = StrOf(R[C]);
            if (A == B && A != C && R[A].p && R[A].p->Refs == 1) {
                // s := s + x: append in place
                ChargeMemory(r.size() * 2);
                static_cast<TStrObj *>(R[A].p)->S += r;
                NEXT();
            }
            const QString &l = StrOf(R[B]);
            TObj *n;
            // When one side is empty, the other side's object is shared rather than copied. Two
            // empty sides give null, the empty string.
            if (l.isEmpty() && R[C].p) {
                n = R[C].p;
                IncRef(n);
            } else if (r.isEmpty() && R[B].p) {
                n = R[B].p;
                IncRef(n);
            } else if (l.isEmpty() && r.isEmpty()) {
                n = nullptr;
            } else {
                ChargeMemory((l.size() + r.size()) * 2 + kObjOverhead);
                auto *s = new TStrObj;
                s->S.reserve(l.size() + r.size());
                s->S += l;
                s->S += r;
                n = s;
            }
            // The old target is released only after the result is built, because A may be the same
            // slot as B or C.
            DecRef(R[A].p);
            R[A].p = n;
            NEXT();
        }
        L_SEQ:
            R[A].i = StrOf(R[B]) == StrOf(R[C]);
            NEXT();
        L_SNE:
            R[A].i = StrOf(R[B]) != StrOf(R[C]);
            NEXT();
        L_SLT:
            // QString::compare orders by UTF-16 code units and is case-sensitive.
            R[A].i = StrOf(R[B]).compare(StrOf(R[C])) < 0;
            NEXT();
        L_SLE:
            R[A].i = StrOf(R[B]).compare(StrOf(R[C])) <= 0;
            NEXT();
        L_SGT:
            R[A].i = StrOf(R[B]).compare(StrOf(R[C])) > 0;
            NEXT();
        L_SGE:
            R[A].i = StrOf(R[B]).compare(StrOf(R[C])) >= 0;
            NEXT();
        L_C2S: {
            TObj *n = NewStr(QString(QChar(char16_t(R[B].i))));
            DecRef(R[A].p);
            R[A].p = n;
            NEXT();
        }
        L_SLEN:
            R[A].i = StrOf(R[B]).size();
            NEXT();
        // Strings index from 1. For example, 'abc'[1] is 'a', and index 0 or any index past the
        // length fails.
        L_SCHAR: {
            const QString &s = StrOf(R[B]);
            const qint64 i = R[C].i;
            if (i < 1 || i > s.size())
                Fail(PsTr("Index out of range (%1)").arg(i));
            R[A].i = s[qsizetype(i - 1)].unicode();
            NEXT();
        }
        // Writes through an address. The string is first made unique, so others holding the same
        // string do not see the change.
        L_SSETCH: {
            TSlot *s = R[A].a;
            const qint64 i = R[B].i;
            if (!s->p || i < 1 || i > StrOf(*s).size())
                Fail(PsTr("Index out of range (%1)").arg(i));
            s->p = Unique(s->p);
            static_cast<TStrObj *>(s->p)->S[qsizetype(i - 1)] = QChar(char16_t(R[C].i));
            NEXT();
        }
        // Forward jumps are free; only JMPB, the backward jump, counts a step.
        L_JMP:
            ip = code + A;
            DISPATCH();
        L_JMPB:
            STEP();
            ip = code + A;
            DISPATCH();
        L_JZ:
            if (!R[A].i) {
                ip = code + B;
                DISPATCH();
            }
            NEXT();
        L_JNZ:
            if (R[A].i) {
                ip = code + B;
                DISPATCH();
            }
            NEXT();
        // The counter R[A] is raised toward the limit R[B], and the loop jumps to C while it was
        // below. Example: with A = 1 and B = 3, the counter becomes 2 (jump), then 3 (jump), then
        // falls through. FORD is the same counting down.
        L_FORI:
            if (R[A].i < R[B].i) {
                ++R[A].i;
                STEP();
                ip = code + C;
                DISPATCH();
            }
            NEXT();
        L_FORD:
            if (R[A].i > R[B].i) {
                --R[A].i;
                STEP();
                ip = code + C;
                DISPATCH();
            }
            NEXT();
        // Static arrays are rebased by their low bound and dynamic arrays start at 0. Example: for
        // array[5..9], index 7 reads item 2. The error reports the script's index, not the rebased
        // one.
        L_AGET: {
            const TAggObj *a = AggOf(R[B]);
            if (!a)
                Fail(PsTr("Index out of range (%1)").arg(R[C].i));
            const qint64 i = R[C].i - (a->Type->Kind == kArr ? a->Type->Lo : 0);
            if (i < 0 || i >= qint64(a->Items.size()))
                Fail(PsTr("Index out of range (%1)").arg(R[C].i));
            R[A] = a->Items[size_t(i)];
            NEXT();
        }
        L_AGETR: {
            const TAggObj *a = AggOf(R[B]);
            if (!a)
                Fail(PsTr("Index out of range (%1)").arg(R[C].i));
            const qint64 i = R[C].i - (a->Type->Kind == kArr ? a->Type->Lo : 0);
            if (i < 0 || i >= qint64(a->Items.size()))
                Fail(PsTr("Index out of range (%1)").arg(R[C].i));
            TObj *o = a->Items[size_t(i)].p;
            IncRef(o);
            DecRef(R[A].p);
            R[A].p = o;
            NEXT();
        }
        // Gives the address of an element for writing. Dynamic arrays are not made unique here, so
        // a write through the address is seen by every holder of that array. The address points
        // into Items and is valid only until the array is resized.
        L_ADDRIDX: {
            TSlot *s = R[B].a;
            if (!s->p)
                Fail(PsTr("Index out of range (%1)").arg(R[C].i));
            if (AggOf(*s)->Type->Kind == kArr)
                s->p = Unique(s->p); // static arrays are values
            auto *a = static_cast<TAggObj *>(s->p);
            const qint64 i = R[C].i - (a->Type->Kind == kArr ? a->Type->Lo : 0);
            if (i < 0 || i >= qint64(a->Items.size()))
                Fail(PsTr("Index out of range (%1)").arg(R[C].i));
            R[A].a = &a->Items[size_t(i)];
            NEXT();
        }
        // C is the field's position, fixed when the script was compiled.
        L_FGET: {
            const TAggObj *a = AggOf(R[B]);
            if (!a)
                Fail(PsTr("Nil record access"));
            R[A] = a->Items[size_t(C)];
            NEXT();
        }
        L_FGETR: {
            const TAggObj *a = AggOf(R[B]);
            if (!a)
                Fail(PsTr("Nil record access"));
            TObj *o = a->Items[size_t(C)].p;
            IncRef(o);
            DecRef(R[A].p);
            R[A].p = o;
            NEXT();
        }
        // A record is always made unique before a field address is taken, so records behave as
        // values.
        L_ADDRFLD: {
            TSlot *s = R[B].a;
            if (!s->p)
                Fail(PsTr("Nil record access"));
            s->p = Unique(s->p);
            R[A].a = &static_cast<TAggObj *>(s->p)->Items[size_t(C)];
            NEXT();
        }
        // A null array has length 0.
        L_ALEN:
            R[A].i = R[B].p ? qint64(AggOf(R[B])->Items.size()) : 0;
            NEXT();
        // R[B] is the item count and matters only for dynamic arrays; NewAgg sizes static arrays
        // and records from their type.
        L_NEWAGG: {
            TAggObj *n = NewAgg(&m_prog.Types[size_t(C)], R[B].i);
            DecRef(R[A].p);
            R[A].p = n;
            NEXT();
        }
        // Every conversion goes through QVariant. C == -2 marks the Null literal as the source. A
        // Variant source is unwrapped directly instead of being converted first.
        L_CONV: {
            const TType *to = &m_prog.Types[size_t(D)];
            TSlot v;
            if (C == -2) {
                v = VariantToSlot(QVariant::fromValue(nullptr), to);
            } else {
                const TType *from = &m_prog.Types[size_t(C)];
                v = from->Kind == kVar ? VariantToSlot(VarValue(R[B]), to) : VariantToSlot(SlotToVariant(R[B], from), to);
            }
            // The old value is released only after the conversion has succeeded, so a failed
            // conversion leaves R[A] intact.
            if (to->Managed())
                DecRef(R[A].p);
            R[A] = v;
            NEXT();
        }
        L_GENOP:
            GenOp(*ip, R);
            NEXT();
        // A is a slot in the callee frame that starts right after this one. ARGR adds a reference
        // because the caller keeps its own copy; ARGM hands ownership over and clears the source.
        L_ARG:
            R[F.FrameSize + A] = R[B];
            NEXT();
        L_ARGR:
            IncRef(R[B].p);
            R[F.FrameSize + A] = R[B];
            NEXT();
        L_ARGM:
            R[F.FrameSize + A] = R[B];
            R[B].i = 0;
            NEXT();
        // On overflow the call never runs, so the caller releases the by-value managed arguments
        // it has already placed. A callee would otherwise have released them when its frame ended.
        L_CALL: {
            TSlot *nb = R + F.FrameSize;
            const TFunc &cf = m_prog.Funcs[size_t(B)];
            if (nb + cf.FrameSize + 64 > m_stackEnd || depth + 1 >= m_script.Limits.CallDepth) {
                for (size_t i = 0; i < cf.Params.size(); ++i)
                    if (!cf.Params[i].ByRef && cf.Params[i].Type->Managed()) {
                        DecRef(nb[i + 1].p);
                        nb[i + 1].i = 0;
                    }
                Fail(PsTr("Stack overflow (call depth %1)").arg(depth + 1));
            }
            STEP();
            // Each script call is also a C++ recursion, and the CallDepth limit bounds both.
            Exec(cf, B, nb, depth + 1);
            // A below 0 means the result is unused. C non-zero means the result slot is managed,
            // so its old reference is dropped before the result moves in. nb[0] is then cleared so
            // it no longer appears to own the result.
            if (A >= 0) {
                if (C)
                    DecRef(R[A].p);
                R[A] = nb[0];
            }
            nb[0].i = 0;
            NEXT();
        }
        L_CALLH:
            CallHost(*ip, R + F.FrameSize, R);
            NEXT();
        // A is the entry of the except or finally block. Handlers nest in the order they are
        // pushed.
        L_TRYX:
            hs.push_back({false, A});
            NEXT();
        L_TRYF:
            hs.push_back({true, A});
            NEXT();
        // The try body ended normally. A non-zero A pushes a kind-0 pending entry so that the
        // following ENDF just carries on.
        L_POPTRY:
            if (!hs.empty())
                hs.pop_back();
            if (A)
                pend.push_back({0, QString()});
            NEXT();
        // The except block is done, so its message is no longer current for EXCMSG and RERAISE.
        L_ENDX:
            if (!m_excStack.empty())
                m_excStack.pop_back();
            NEXT();
        L_ENDF: {
            if (pend.empty())
                NEXT();
            // Only trivial locals here: the dispatch jumps out of this block.
            const int kind = pend.back().Kind, target = pend.back().Target;
            // Kind 1 rethrows the error that entered the finally block, and the catch below then
            // looks for the next outer handler.
            if (kind == 1) {
                const ERunError e{pend.back().Text};
                pend.pop_back();
                throw e;
            }
            int remaining = pend.back().Remaining;
            pend.pop_back();
            // Kind 2 goes on crossing handlers. Each handler crossed uses up one of remaining. The
            // next finally on the way runs first, and the loop ends with a jump to the target.
            if (kind == 2) {
                while (remaining > 0 && !hs.empty()) {
                    THandler h = hs.back();
                    hs.pop_back();
                    --remaining;
                    if (h.Finally) {
                        pend.push_back({2, QString(), remaining, target});
                        ip = code + h.Pc;
                        DISPATCH();
                    }
                }
                ip = code + target;
                DISPATCH();
            }
            NEXT();
        }
        L_RAISE:
            throw ERunError{StrOf(R[A])};
        // Rethrows the innermost message being handled, or generic text when none is handled.
        L_RERAISE:
            throw ERunError{m_excStack.empty() ? PsTr("Exception") : m_excStack.back()};
        // Leaves A nested try blocks (for a break, continue or exit), running each finally on the
        // way. Example: with A = 2, an inner except and an outer finally, both are popped, then
        // the finally runs with 0 remaining, and its ENDF jumps to C.
        L_LEAVE: {
            int remaining = A;
            while (remaining > 0 && !hs.empty()) {
                THandler h = hs.back();
                hs.pop_back();
                --remaining;
                if (h.Finally) {
                    pend.push_back({2, QString(), remaining, C});
                    ip = code + h.Pc;
                    DISPATCH();
                }
            }
            ip = code + C;
            DISPATCH();
        }
        // Gives a new string with the current message, or null when no exception is being handled.
        L_EXCMSG: {
            TObj *n = m_excStack.empty() ? nullptr : NewStr(m_excStack.back());
            DecRef(R[A].p);
            R[A].p = n;
            NEXT();
        }
        } catch (ERunError &e) {
            // The position is recorded once, in the frame where the error was raised. The flag
            // stays set while the error passes through outer frames, so they do not overwrite it.
            // pos is the instruction index, used in the Lines and Cols tables.
            if (!m_errRecorded) {
                m_errRecorded = true;
                const int pos = int(ip - code);
                m_script.m_error.Text = e.Text;
                m_script.m_error.Line = pos < int(F.Lines.size()) ? F.Lines[size_t(pos)] : 0;
                m_script.m_error.Col = pos < int(F.Cols.size()) ? F.Cols[size_t(pos)] : 0;
                m_script.m_error.Proc = fi;
                m_script.m_error.Pos = pos;
            }
            // The error is handled in this frame, so the flag is reset and a later error is
            // recorded afresh. A finally block gets a pending rethrow; an except block gets the
            // message pushed for EXCMSG and RERAISE.
            if (!hs.empty()) {
                const THandler h = hs.back();
                hs.pop_back();
                m_errRecorded = false;
                if (h.Finally)
                    pend.push_back({1, e.Text});
                else
                    m_excStack.push_back(e.Text);
                ip = code + h.Pc;
                continue;
            }
            // No handler is left here, so the frame is released and the error goes to the caller's
            // Exec. Its catch then tries its own handlers, with its ip still at the CALL.
            releaseFrame(false);
            throw;
        } catch (...) {
            releaseFrame(false);
            throw;
        }
    }
#undef A
#undef B
#undef C
#undef D
}

// The low byte of D picks the operation group and the high byte the sub-operation. For example, D
// = 0x0203 gives g = 3 and sub = 2.
void TVm::GenOp(const TInstr &in, TSlot *R)
{
    const int g = in.D & 0xFF, sub = in.D >> 8;
    switch (g) {
    // Always builds a new set, and a null operand counts as empty.
    case gSetUnion:
    case gSetDiff:
    case gSetInter: {
        TSetObj *n = NewSet();
        for (int i = 0; i < 4; ++i) {
            const uint64_t x = R[in.B].p ? SetOf(R[in.B])->Bits[i] : 0, y = R[in.C].p ? SetOf(R[in.C])->Bits[i] : 0;
            n->Bits[i] = g == gSetUnion ? (x | y) : g == gSetDiff ? (x & ~y) : (x & y);
        }
        DecRef(R[in.A].p);
        R[in.A].p = n;
        return;
    }
    case gSetIn:
        R[in.A].i = SetHas(R[in.C], R[in.B].i);
        return;
    case gSetEq:
    case gSetNe:
    case gSetLe:
    case gSetGe: {
        // le is true when every member of the left set is in the right one, and ge is the reverse.
        bool eq = true, le = true, ge = true;
        for (int i = 0; i < 4; ++i) {
            const uint64_t x = R[in.B].p ? SetOf(R[in.B])->Bits[i] : 0, y = R[in.C].p ? SetOf(R[in.C])->Bits[i] : 0;
            eq = eq && x == y;
            le = le && (x & ~y) == 0;
            ge = ge && (y & ~x) == 0;
        }
        R[in.A].i = g == gSetEq ? eq : g == gSetNe ? !eq : g == gSetLe ? le : ge;
        return;
    }
    case gSetNew: {
        TSetObj *n = NewSet();
        DecRef(R[in.A].p);
        R[in.A].p = n;
        return;
    }
    // Writes into the set in R[A] directly, so it must already exist (gSetNew). Members outside
    // 0..255 are dropped.
    case gSetAdd: {
        const qint64 e = R[in.B].i;
        if (e >= 0 && e < 256)
            SetOf(R[in.A])->Bits[e >> 6] |= 1ULL << (e & 63);
        return;
    }
    // The range is clamped to 0..255, and a low bound above the high bound adds nothing.
    case gSetRange: {
        const qint64 lo = std::max<qint64>(R[in.B].i, 0), hi = std::min<qint64>(R[in.C].i, 255);
        for (qint64 e = lo; e <= hi; ++e)
            SetOf(R[in.A])->Bits[e >> 6] |= 1ULL << (e & 63);
        return;
    }
    // Works through an address: the set is created if it is null, or made unique. C non-zero
    // includes the element and zero excludes it.
    case gSetIncl: {
        TSlot *s = R[in.A].a;
        if (!s->p)
            s->p = NewSet();
        else
            s->p = Unique(s->p);
        const qint64 e = R[in.B].i;
        if (e >= 0 && e < 256) {
            if (in.C)
                SetOf(*s)->Bits[e >> 6] |= 1ULL << (e & 63);
            else
                SetOf(*s)->Bits[e >> 6] &= ~(1ULL << (e & 63));
        }
        return;
    }
    // Resizes a string or dynamic array in place through an address, and a negative length counts
    // as 0. Strings stop at 2^28 units and arrays at 2^26 items. A length of 0 frees the object
    // and leaves null.
    case gSetLength: {
        TSlot *s = R[in.A].a;
        const TType *t = &m_prog.Types[size_t(in.C)];
        qint64 n = R[in.B].i;
        if (n < 0)
            n = 0;
        if (t->Kind == kStr) {
            const qint64 cur = StrOf(*s).size();
            if (n == cur)
                return;
            if (n > (1LL << 28))
                Fail(PsTr("Out of memory for strings and arrays"));
            if (n == 0) {
                DecRef(s->p);
                s->p = nullptr;
                return;
            }
            if (!s->p)
                s->p = NewStr(QString());
            s->p = Unique(s->p);
            // A negative difference credits back memory when the string shrinks. New units are
            // filled with spaces.
            ChargeMemory((n - cur) * 2);
            static_cast<TStrObj *>(s->p)->S.resize(qsizetype(n), QLatin1Char(' '));
            return;
        }
        // Dynamic array: made private, then resized.
        if (n == 0) {
            DecRef(s->p);
            s->p = nullptr;
            return;
        }
        if (n > (1LL << 26))
            Fail(PsTr("Out of memory for strings and arrays"));
        if (!s->p) {
            s->p = NewAgg(t, n);
            return;
        }
        if (s->p->Refs > 1)
            s->p = Unique(s->p);
        auto *a = static_cast<TAggObj *>(s->p);
        const qint64 cur = qint64(a->Items.size());
        // Shrinking releases the cut items' references before they are dropped. Growing charges
        // first, then zeroes the new items and gives nested static arrays or records their
        // defaults.
        if (n < cur) {
            for (qint64 i = n; i < cur; ++i)
                if (t->Elem->Managed())
                    DecRef(a->Items[size_t(i)].p);
            a->Items.resize(size_t(n));
            CreditMemory((cur - n) * 8);
        } else if (n > cur) {
            ChargeMemory((n - cur) * 8);
            a->Items.resize(size_t(n));
            for (qint64 i = cur; i < n; ++i)
                a->Items[size_t(i)].i = 0;
            if (t->Elem->Kind == kArr || t->Elem->Kind == kRec)
                for (qint64 i = cur; i < n; ++i)
                    a->Items[size_t(i)] = DefaultSlot(t->Elem);
        }
        return;
    }
    // The unsigned negation makes INT64_MIN stay INT64_MIN instead of overflowing.
    case gAbsI: {
        const qint64 v = R[in.B].i;
        R[in.A].i = v < 0 ? qint64(0 - quint64(v)) : v;
        return;
    }
    // C non-zero takes the float absolute value; otherwise the slot is treated as a 64-bit
    // integer.
    case gAbsF:
        if (in.C)
            R[in.A].d = std::fabs(R[in.B].d);
        else
            R[in.A].i = R[in.B].i < 0 ? -R[in.B].i : R[in.B].i;
        return;
    case gRecEq:
    case gRecNe: {
        // The types agree (the compiler checked); any item type describes both.
        const TAggObj *x = AggOf(R[in.B]);
        const TAggObj *y = AggOf(R[in.C]);
        bool eq;
        if (x && y) {
            TSlot a, b;
            a.p = const_cast<TAggObj *>(x);
            b.p = const_cast<TAggObj *>(y);
            eq = SlotsEqual(a, b, x->Type);
        } else if (!x && !y) {
            eq = true;
        } else {
            // Strings land here too (a null string is empty).
            eq = StrOf(R[in.B]) == StrOf(R[in.C]) && (x == nullptr || x->OKind == oStr) && (y == nullptr || y->OKind == oStr);
        }
        // For string operands the text alone decides.
        if (x && x->OKind == oStr)
            eq = StrOf(R[in.B]) == StrOf(R[in.C]);
        R[in.A].i = g == gRecEq ? eq : !eq;
        return;
    }
    // Variant arithmetic chosen by sub: 0 add, 1 subtract, 2 multiply, 3 real divide, 4 integer
    // divide, 5 mod, 6 and, 7 or, other bit-xor, and 9 not on x. Null in either operand gives
    // Null. Strings concatenate when neither operand is a number. Booleans with 6, 7 or 8 stay
    // Boolean. Integers or Empty wrap as 64-bit values, and anything else uses doubles.
    case gVarBin: {
        const QVariant x = VarValue(R[in.B]), y = VarValue(R[in.C]);
        QVariant r;
        if (sub == 9) { // not
            if (VarIsNullValue(x))
                r = x;
            else if (x.metaType().id() == QMetaType::Bool)
                r = !x.toBool();
            else
                r = qint64(~qint64(VarNumber(x)));
        } else if (VarIsNullValue(x) || VarIsNullValue(y)) {
            r = QVariant::fromValue(nullptr);
        } else if (sub == 0 && (x.metaType().id() == QMetaType::QString || y.metaType().id() == QMetaType::QString) &&
                   !(VarIsNumber(x) || VarIsNumber(y))) {
            const QString s = VarText(x) + VarText(y);
            // Tests the joined text against the memory limit without keeping the charge. The
            // wrapped result is later charged only the object overhead.
            ChargeMemory(s.size() * 2);
            CreditMemory(s.size() * 2);
            r = s;
        } else if (sub >= 6 && x.metaType().id() == QMetaType::Bool && y.metaType().id() == QMetaType::Bool) {
            r = sub == 6 ? (x.toBool() && y.toBool()) : sub == 7 ? (x.toBool() || y.toBool()) : (x.toBool() != y.toBool());
        } else if ((VarIsIntegral(x) || !x.isValid()) && (VarIsIntegral(y) || !y.isValid()) && sub != 3) {
            // Empty converts to 0.
            const qint64 a = x.toLongLong(), b = y.toLongLong();
            if ((sub == 4 || sub == 5) && b == 0)
                Fail(PsTr("Division by zero"));
            switch (sub) {
            case 0: r = qint64(quint64(a) + quint64(b)); break;
            case 1: r = qint64(quint64(a) - quint64(b)); break;
            case 2: r = qint64(quint64(a) * quint64(b)); break;
            case 4: r = b == -1 ? qint64(0 - quint64(a)) : a / b; break;
            case 5: r = b == -1 ? 0 : a % b; break;
            case 6: r = a & b; break;
            case 7: r = a | b; break;
            default: r = a ^ b; break;
            }
        } else {
            const double a = VarNumber(x), b = VarNumber(y);
            switch (sub) {
            case 0: r = a + b; break;
            case 1: r = a - b; break;
            case 2: r = a * b; break;
            case 3:
                if (b == 0)
                    Fail(PsTr("Division by zero"));
                r = a / b;
                break;
            default: {
                // For div, mod and the bit operations on doubles, each operand must fit in 64 bits
                // and is truncated toward zero.
                if (!(std::fabs(a) < 9.2e18) || !(std::fabs(b) < 9.2e18))
                    Fail(PsTr("Invalid variant operation"));
                const qint64 ia = qint64(a), ib = qint64(b);
                if ((sub == 4 || sub == 5) && ib == 0)
                    Fail(PsTr("Division by zero"));
                r = sub == 4 ? (ib == -1 ? -ia : ia / ib) : sub == 5 ? (ib == -1 ? 0 : ia % ib) : sub == 6 ? (ia & ib) : sub == 7 ? (ia | ib) : (ia ^ ib);
            }
            }
        }
        // The old target is released only after the new Variant slot is built.
        TSlot v = VariantToSlot(r, m_prog.TVariant);
        DecRef(R[in.A].p);
        R[in.A] = v;
        return;
    }
    // Null and Empty sort before all other values and are equal to each other. If either side is a
    // number, both compare as numbers, so a non-numeric string throws. Otherwise the texts are
    // compared. sub picks =, <>, <, >, <= or >= in that order.
    case gVarCmp: {
        const QVariant x = VarValue(R[in.B]), y = VarValue(R[in.C]);
        int c;
        const bool xn = VarIsNullValue(x) || !x.isValid(), yn = VarIsNullValue(y) || !y.isValid();
        if (xn || yn) {
            c = xn == yn ? 0 : (xn ? -1 : 1);
        } else if (VarIsNumber(x) || VarIsNumber(y)) {
            const double a = VarNumber(x), b = VarNumber(y);
            c = a < b ? -1 : a > b ? 1 : 0;
        } else {
            c = VarText(x).compare(VarText(y));
            c = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        bool r;
        switch (sub) {
        case 0: r = c == 0; break;
        case 1: r = c != 0; break;
        case 2: r = c < 0; break;
        case 3: r = c > 0; break;
        case 4: r = c <= 0; break;
        default: r = c >= 0; break;
        }
        R[in.A].i = r;
        return;
    }
    default:
        Fail(PsTr("Invalid operation"));
    }
}

// C picks the built-in table or the registered host table. The arguments were already placed in nb
// by ARG instructions. The host never owns them, so they are released on every path. A half-set
// result is released on failure, and std::exception text becomes a script error.
void TVm::CallHost(const TInstr &in, TSlot *nb, TSlot *R)
{
    const TPsScript::THost &h = in.C ? m_prog.Builtins[size_t(in.B)] : m_prog.Hosts[size_t(in.B)];
    const THostSig &sig = h.Sig;
    nb[0].i = 0;
    TPsCall call;
    call.m_vm = this;
    call.m_frame = nb;
    call.m_sig = &sig;
    call.m_count = int(sig.Params.size());
    auto releaseArgs = [&]() {
        for (size_t i = 0; i < sig.Params.size(); ++i)
            if (!sig.Params[i].ByRef && sig.Params[i].Type->Managed()) {
                DecRef(nb[i + 1].p);
                nb[i + 1].i = 0;
            }
    };
    try {
        if (++m_steps >= m_tick)
            Tick();
        h.Fn(call);
    } catch (const ERunError &) {
        releaseArgs();
        if (sig.Result)
            ReleaseSlot(nb[0], sig.Result);
        throw;
    } catch (const EStopRun &) {
        releaseArgs();
        if (sig.Result)
            ReleaseSlot(nb[0], sig.Result);
        throw;
    } catch (const std::exception &e) {
        releaseArgs();
        if (sig.Result)
            ReleaseSlot(nb[0], sig.Result);
        throw ERunError{QString::fromUtf8(e.what())};
    }
    releaseArgs();
    // The result moves into R[A]. If the result is unused, it is released here.
    if (in.A >= 0 && sig.Result) {
        if (sig.Result->Managed())
            DecRef(R[in.A].p);
        R[in.A] = nb[0];
    } else if (sig.Result) {
        ReleaseSlot(nb[0], sig.Result);
    }
    nb[0].i = 0;
}

// This machine becomes the thread's g_vm, and the one found before is put back on any exit. String
// constants are prebuilt once per run. Errors and stops are recorded in the script, not thrown.
// Globals and constants are released after every outcome.
bool TVm::Run()
{
    TVm *outer = g_vm;
    g_vm = this;
    struct TRestore
    {
        TVm *outer;
        ~TRestore() { g_vm = outer; }
    } restore{outer};
    m_stack = new TSlot[kStackSlots];
    m_stackEnd = m_stack + kStackSlots;
    // The first tick comes after 65536 steps, or just past the limit if that is smaller.
    m_tick = std::min<qint64>(65536, m_script.Limits.Steps + 1);
    const TFunc &main = m_prog.Funcs[0];
    bool ok = false;
    try {
        m_kstr.reserve(m_prog.StrConsts.size());
        for (const QString &s : m_prog.StrConsts)
            m_kstr.push_back(NewStr(s));
        if (size_t(main.FrameSize) + 64 > kStackSlots)
            Fail(PsTr("Stack overflow"));
        Exec(main, 0, m_stack, 0);
        ok = true;
    } catch (const ERunError &e) {
        if (!m_errRecorded) {
            m_script.m_error.Text = e.Text;
            m_script.m_error.Line = 0;
        }
    } catch (const EStopRun &) {
        // A stop reports the line the script was paused at, or 0.
        m_script.m_error = TPsRunError();
        m_script.m_error.Text = PsTr("Script stopped");
        m_script.m_error.Line = m_script.m_line.load();
    }
    // The globals live in the main frame until the end.
    for (int s : main.Managed) {
        DecRef(m_stack[s].p);
        m_stack[s].i = 0;
    }
    for (TObj *o : m_kstr)
        DecRef(o);
    m_kstr.clear();
    return ok;
}

// Compiles the expression against the innermost active routine. It then runs the result over that
// frame, with the watch's own slots starting at src.FrameSize. The step count, error flag and
// recorded error are restored afterwards, so a watch affects neither the step budget nor the
// reported error.
bool TVm::EvaluateWatch(const QString &expr, QString &value)
{
    if (m_frames.empty()) {
        value = PsTr("No routine is paused");
        return false;
    }
    const TFrameInfo fr = m_frames.back();
    TFunc w;
    int slot = 0;
    const TType *type = nullptr;
    if (!CompileWatch(m_prog, fr.Func, expr, w, slot, type, value))
        return false;
    const TFunc &src = m_prog.Funcs[size_t(fr.Func)];
    TSlot *R = fr.Base;
    // The watch needs room for its larger frame plus the 64 spare slots.
    if (R + w.FrameSize + 64 > m_stackEnd) {
        value = PsTr("Stack overflow");
        return false;
    }
    for (int s = src.FrameSize; s < w.FrameSize; ++s)
        R[s].i = 0;
    // The watch runs as a routine of its own over the paused frame.
    const TFunc &wf = w;
    const int wi = fr.Func;
    const qint64 steps = m_steps;
    const bool recorded = m_errRecorded;
    const TPsRunError saved = m_script.m_error;
    bool ok = false;
    try {
        Exec(wf, wi, R, int(m_frames.size()), src.FrameSize);
        ok = true;
        value = SlotToText(R[slot], type);
    } catch (const ERunError &e) {
        value = e.Text;
    } catch (const EStopRun &) {
        value = PsTr("Script stopped");
    }
    // Only the slots the watch added are released; the paused routine's values stay as they were.
    for (int s : wf.Managed)
        if (s >= src.FrameSize) {
            DecRef(R[s].p);
            R[s].i = 0;
        }
    m_steps = steps;
    m_errRecorded = recorded;
    m_script.m_error = saved;
    return ok;
}

// ---------------------------------------------------------------------------
// Host calls

TSlot *TPsCall::Arg(int i) const
{
    // Argument i is at frame slot i + 1, because slot 0 holds the result. A by-reference parameter
    // holds the address of the caller's slot.
    const auto *sig = static_cast<const THostSig *>(m_sig);
    if (i < 0 || i >= m_count)
        throw ERunError{PsTr("Invalid argument index")};
    return sig->Params[size_t(i)].ByRef ? m_frame[i + 1].a : &m_frame[i + 1];
}

const TType *TPsCall::ArgType(int i) const
{
    return static_cast<const THostSig *>(m_sig)->Params[size_t(i)].Type;
}

// Floats truncate toward zero. Currency keeps its whole part, so 12500 gives 1. Variants convert
// through the Int64 type, which rounds doubles.
qint64 TPsCall::Int(int i) const
{
    const TType *t = ArgType(i);
    const TSlot &s = *Arg(i);
    if (t->Kind == kFloat)
        return qint64(s.d);
    if (t->Kind == kCurr)
        return s.i / 10000;
    if (t->Kind == kVar) {
        TSlot v = VariantToSlot(SlotToVariant(s, t), m_vm->Prog().TInt64);
        return v.i;
    }
    return s.i;
}

// Currency is unscaled, so 12500 gives 1.25. Variants convert through the Float type.
double TPsCall::Float(int i) const
{
    const TType *t = ArgType(i);
    const TSlot &s = *Arg(i);
    if (t->Kind == kFloat)
        return s.d;
    if (t->Kind == kCurr)
        return double(s.i) / 10000.0;
    if (t->Kind == kVar)
        return VariantToSlot(SlotToVariant(s, t), m_vm->Prog().TFloat).d;
    return double(s.i);
}

// Kinds without a case give their display text from SlotToText, so an enum gives its name and a
// record gives its fields.
QString TPsCall::Str(int i) const
{
    const TType *t = ArgType(i);
    const TSlot &s = *Arg(i);
    if (t->Kind == kStr)
        return StrOf(s);
    if (t->Kind == kChar)
        return QString(QChar(char16_t(s.i)));
    if (t->Kind == kVar)
        return s.p ? VarText(static_cast<TVarObj *>(s.p)->V) : QString();
    return SlotToText(s, t);
}

// Reads the raw bits, where any non-zero value is true.
bool TPsCall::Bool(int i) const
{
    return Arg(i)->i != 0;
}

QVariant TPsCall::Var(int i) const
{
    return SlotToVariant(*Arg(i), ArgType(i));
}

// The new value is built fully before the old one is released. Through a by-reference argument
// this writes into the caller's variable. Currency is scaled, so 5 becomes 50000; other kinds go
// through VariantToSlot.
void TPsCall::SetInt(int i, qint64 v)
{
    const TType *t = ArgType(i);
    TSlot n;
    n.i = 0;
    if (t->Kind == kFloat)
        n.d = double(v);
    else if (t->Kind == kCurr)
        n.i = v * 10000;
    else
        n = VariantToSlot(QVariant(v), t);
    TSlot *s = Arg(i);
    if (t->Managed())
        DecRef(s->p);
    *s = n;
}

void TPsCall::SetFloat(int i, double v)
{
    const TType *t = ArgType(i);
    TSlot n = VariantToSlot(QVariant(v), t);
    TSlot *s = Arg(i);
    if (t->Managed())
        DecRef(s->p);
    *s = n;
}

void TPsCall::SetStr(int i, const QString &v)
{
    const TType *t = ArgType(i);
    TSlot n = VariantToSlot(QVariant(v), t);
    TSlot *s = Arg(i);
    if (t->Managed())
        DecRef(s->p);
    *s = n;
}

void TPsCall::SetBool(int i, bool v)
{
    const TType *t = ArgType(i);
    TSlot n = VariantToSlot(QVariant(v), t);
    TSlot *s = Arg(i);
    if (t->Managed())
        DecRef(s->p);
    *s = n;
}

namespace {
// Does nothing for a routine without a result. Otherwise it converts to the declared type and
// releases any earlier result, so setting a result twice does not leak.
void SetResult(TSlot *frame, const void *sigp, const QVariant &v)
{
    const auto *sig = static_cast<const THostSig *>(sigp);
    if (!sig->Result)
        return;
    TSlot n = VariantToSlot(v, sig->Result);
    ReleaseSlot(frame[0], sig->Result);
    frame[0] = n;
}
} // namespace

// A currency result is scaled directly, so 5 is stored as 50000.
void TPsCall::ResultInt(qint64 v)
{
    const auto *sig = static_cast<const THostSig *>(m_sig);
    if (sig->Result && sig->Result->Kind == kCurr) {
        m_frame[0].i = v * 10000;
        return;
    }
    SetResult(m_frame, m_sig, QVariant(v));
}

void TPsCall::ResultFloat(double v)
{
    SetResult(m_frame, m_sig, QVariant(v));
}

void TPsCall::ResultStr(const QString &v)
{
    SetResult(m_frame, m_sig, QVariant(v));
}

void TPsCall::ResultBool(bool v)
{
    SetResult(m_frame, m_sig, QVariant(v));
}

void TPsCall::ResultVar(const QVariant &v)
{
    SetResult(m_frame, m_sig, v);
}

// Throws a script error, which CallHost passes on after releasing the arguments.
void TPsCall::Fail(const QString &text)
{
    throw ERunError{text};
}

// ---------------------------------------------------------------------------
// TPsScript

TPsScript::TPsScript() : m_dbg(std::make_shared<TDebugShared>()) {}

TPsScript::~TPsScript() = default;

// Parses the declaration only to check it, against a throwaway program. The signature is then
// cleared, because types belong to each compiled program, and Compile parses the stored text
// again.
bool TPsScript::AddFunction(const QString &declaration, TPsHostFn fn, QString *error)
{
    TProgram scratch;
    InitProgramTypes(scratch);
    THost h;
    QString err;
    if (!ParseDeclaration(scratch, declaration, h.Sig, err)) {
        if (error)
            *error = err;
        return false;
    }
    h.Fn = std::move(fn);
    h.Declaration = declaration;
    h.Sig = THostSig();
    m_hosts.push_back(std::move(h));
    return true;
}

void TPsScript::ClearFunctions()
{
    m_hosts.clear();
}

// Refuses to compile while a run is active. The old program is dropped first, so a failed compile
// leaves none. A built-in declaration that fails to parse stops the process through qFatal.
bool TPsScript::Compile(const QString &source)
{
    if (Running())
        return false;
    m_program.reset();
    auto prog = std::make_shared<TProgram>();
    InitProgramTypes(*prog);
    auto parse = [&](const QString &decl) {
        THostSig sig;
        QString err;
        if (!ParseDeclaration(*prog, decl, sig, err))
            qFatal("bad built-in declaration %s: %s", qPrintable(decl), qPrintable(err));
        return sig;
    };
    RegisterBuiltins(*prog, parse);
    // Host signatures are parsed against this program's types.
    for (const THost &h : m_hosts) {
        THost copy = h;
        QString err;
        ParseDeclaration(*prog, h.Declaration, copy.Sig, err);
        prog->Hosts.push_back(std::move(copy));
    }
    if (!CompileProgram(source, *prog, m_messages))
        return false;
    m_program = prog;
    return true;
}

// Sorted and without duplicates; empty when nothing is compiled.
std::vector<int> TPsScript::CodeLines() const
{
    std::vector<int> lines;
    if (m_program)
        lines = m_program->CodeLines;
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

// Runs the program to the end on the calling thread. Debugger flags are reset before the run and
// again after it. When the script is set to stop at start, it begins in step-into mode, so it
// pauses at the first line mark.
bool TPsScript::Execute()
{
    m_error = TPsRunError();
    if (Running()) {
        m_error.Text = PsTr("The script is already running");
        return false;
    }
    if (!m_program) {
        m_error.Text = PsTr("The script is not compiled");
        return false;
    }
    std::shared_ptr<TProgram> prog = m_program; // kept alive through the run
    TVm vm(*this, *prog);
    m_dbg->StopRequested.store(false);
    m_dbg->PauseRequested.store(false);
    m_dbg->Command.store(0);
    vm.m_stepMode = m_stopAtStart ? 1 : 0;
    m_stopAtStart = false;
    m_vm = &vm;
    m_state.store(sRunning);
    vm.UpdateAttention();
    const bool ok = vm.Run();
    m_vm = nullptr;
    m_state.store(sIdle);
    m_line.store(0);
    m_dbg->RunTo.store(0);
    m_dbg->StopRequested.store(false);
    m_dbg->PauseRequested.store(false);
    m_dbg->Attention.store(false);
    return ok;
}

// Lines are limited to 0..10,000,000 to bound the flag vector. The write is locked because
// DebugLine reads the flags on the running thread. Turning a breakpoint off leaves Attention set
// until the next UpdateAttention clears it.
void TPsScript::SetBreakpoint(int line, bool on)
{
    if (line < 0 || line > 10000000)
        return;
    {
        std::lock_guard<std::mutex> lock(m_dbg->Lock);
        if (int(m_breaks.size()) <= line)
            m_breaks.resize(size_t(line) + 1, 0);
        m_breaks[size_t(line)] = on;
    }
    if (on)
        m_dbg->Attention.store(true);
}

// Takes the same lock as SetBreakpoint.
bool TPsScript::HasBreakpoint(int line) const
{
    std::lock_guard<std::mutex> lock(m_dbg->Lock);
    return line >= 0 && line < int(m_breaks.size()) && m_breaks[size_t(line)];
}

void TPsScript::ClearBreakpoints()
{
    std::lock_guard<std::mutex> lock(m_dbg->Lock);
    m_breaks.clear();
}

// Does not set Attention. Resume only matters while paused, and the wait loop in DebugLine reads
// Command directly.
void TPsScript::Resume()
{
    m_dbg->Command.store(1);
}

// Attention is set so that a running script also stops at its next line mark.
void TPsScript::StepInto()
{
    m_dbg->Command.store(2);
    m_dbg->Attention.store(true);
}

void TPsScript::StepOver()
{
    m_dbg->Command.store(3);
    m_dbg->Attention.store(true);
}

void TPsScript::RunToLine(int line)
{
    m_dbg->RunTo.store(line);
    if (line)
        m_dbg->Attention.store(true);
}

void TPsScript::RequestPause()
{
    m_dbg->PauseRequested.store(true);
    m_dbg->Attention.store(true);
}

// The run unwinds at its next check: a line mark, a tick or the pause loop.
void TPsScript::Stop()
{
    m_dbg->StopRequested.store(true);
    m_dbg->Attention.store(true);
}

// Works only while paused at a line mark, with the running machine still set.
bool TPsScript::Evaluate(const QString &expr, QString &value)
{
    if (!m_vm || m_state.load() != sPaused) {
        value = PsTr("The script is not paused");
        return false;
    }
    return m_vm->EvaluateWatch(expr, value);
}

} // namespace ps
