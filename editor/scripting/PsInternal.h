#pragma once
// Inside the Pascal Script engine: types, values, instructions and the
// compiled program shared by the compiler and the run-time.

#include "PsEngine.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ps {

enum TKind : uint8_t {
    kVoid,
    kInt,
    kFloat,
    kCurr,
    kBool,
    kChar,
    kEnum,
    // managed kinds from here: the slot holds a counted object or null
    kStr,
    kVar,
    kDynArr,
    kArr,
    kRec,
    kSet,
    kNil,
    kException, // the class in "raise Exception.Create(...)"
};
enum TIntSub : uint8_t { iS8, iU8, iS16, iU16, iS32, iU32, iS64 };

struct TType
{
    TKind Kind = kVoid;
    TIntSub Sub = iS32;
    bool DateTime = false; // a float shown as a date-time
    QString Name;
    const TType *Elem = nullptr; // arrays, sets
    qint64 Lo = 0, Hi = -1;       // static array bounds; enum and set base range
    struct TField
    {
        QString Name;
        const TType *Type;
    };
    std::vector<TField> Fields;
    QStringList EnumNames;
    int Index = 0; // in TProgram::Types

    bool Managed() const { return Kind >= kStr && Kind <= kSet; }
    bool Ordinal() const { return Kind == kInt || Kind == kBool || Kind == kChar || Kind == kEnum; }
    bool Numeric() const { return Kind == kInt || Kind == kFloat || Kind == kCurr; }
    int Count() const { return int(Hi - Lo + 1); }
};

union TSlot {
    qint64 i;
    double d;
    struct TObj *p;
    TSlot *a;
};
static_assert(sizeof(TSlot) == 8);

enum TObjKind : uint8_t { oStr, oVar, oAgg, oSet };
struct TObj
{
    int Refs = 1;
    TObjKind OKind;
    explicit TObj(TObjKind k) : OKind(k) {}
};
struct TStrObj : TObj
{
    TStrObj() : TObj(oStr) {}
    QString S;
};
struct TVarObj : TObj
{
    TVarObj() : TObj(oVar) {}
    QVariant V;
};
// Dynamic and static arrays and records: items typed by Type.
struct TAggObj : TObj
{
    TAggObj() : TObj(oAgg) {}
    const TType *Type = nullptr;
    std::vector<TSlot> Items;
    const TType *ItemType(size_t i) const { return Type->Kind == kRec ? Type->Fields[i].Type : Type->Elem; }
};
struct TSetObj : TObj
{
    TSetObj() : TObj(oSet) {}
    uint64_t Bits[4] = {0, 0, 0, 0};
};

// A run-time error thrown inside the vm; caught by try/except of scripts.
struct ERunError
{
    QString Text;
};
// Ends a run without passing through except blocks (the operator's stop).
struct EStopRun
{
};

enum TOp : int32_t {
#define PS_OPS(X)                                                                                                 \
    X(NOP) X(LINE) X(HALT) X(RET)                                                                                 \
    X(LOADI) X(LOADK) X(LOADKS) X(MOV) X(MOVR) X(MOVEM) X(CLEAR)                                                  \
    X(LOADG) X(LOADGR) X(STOREG) X(STOREGR) X(ADDRL) X(ADDRG) X(LOADIND) X(LOADINDR) X(STOREIND) X(STOREINDR)     \
    X(ADD) X(SUB) X(MUL) X(ADD32) X(SUB32) X(MUL32) X(ADDK) X(SUBK) X(MULK) X(ADDK32) X(SUBK32)                   \
    X(IDIV) X(IMOD) X(NEG) X(NEG32) X(BAND) X(BOR) X(BXOR) X(BNOT) X(BNOT32) X(SHL) X(SHR) X(LNOT) X(NARROW)      \
    X(EQ) X(NE) X(LT) X(LE) X(GT) X(GE)                                                                           \
    X(JEQ) X(JNE) X(JLT) X(JLE) X(JGT) X(JGE) X(JEQK) X(JNEK) X(JLTK) X(JLEK) X(JGTK) X(JGEK)                     \
    X(FADD) X(FSUB) X(FMUL) X(FDIV) X(FNEG) X(I2F) X(C2F) X(F2C) X(I2C) X(CMUL)                                   \
    X(FEQ) X(FNE) X(FLT) X(FLE) X(FGT) X(FGE) X(JFEQ) X(JFNE) X(JFLT) X(JFLE) X(JFGT) X(JFGE)                     \
    X(SCAT) X(SEQ) X(SNE) X(SLT) X(SLE) X(SGT) X(SGE) X(C2S) X(SLEN) X(SCHAR) X(SSETCH)                          \
    X(JMP) X(JMPB) X(JZ) X(JNZ) X(FORI) X(FORD)                                                                    \
    X(AGET) X(AGETR) X(ADDRIDX) X(FGET) X(FGETR) X(ADDRFLD) X(ALEN) X(NEWAGG)                                     \
    X(CONV) X(GENOP)                                                                                              \
    X(ARG) X(ARGR) X(ARGM) X(CALL) X(CALLH)                                                                       \
    X(TRYX) X(TRYF) X(POPTRY) X(ENDX) X(ENDF) X(RAISE) X(RERAISE) X(LEAVE) X(EXCMSG)
#define PS_ENUM(n) op_##n,
    PS_OPS(PS_ENUM)
#undef PS_ENUM
        op_COUNT
};

struct TInstr
{
    int32_t Op;
    int32_t A, B, C, D;
};

// A compiled routine (index 0 is the main block, whose frame is the globals).
struct TLocalInfo
{
    QString Name;
    const TType *Type;
    int Slot;
    bool ByRef; // var parameter: the slot holds an address
    bool Const = false;
};
struct TFunc
{
    QString Name;
    const TType *Result = nullptr; // null for procedures
    struct TParam
    {
        QString Name;
        const TType *Type;
        bool ByRef;
    };
    std::vector<TParam> Params;
    std::vector<TInstr> Code;
    std::vector<int32_t> Lines; // per instruction
    std::vector<int32_t> Cols;
    int FrameSize = 1;            // slot 0 result, 1..n parameters, locals, temps
    std::vector<int32_t> Managed; // slots released when the routine ends
    std::vector<std::pair<int32_t, const TType *>> Inits; // aggregates made at entry
    std::vector<TLocalInfo> Locals;                        // for watches
    bool Defined = false;
    bool Forward = false;
    int DeclLine = 0;
};

// A signature parsed from a declaration (host functions and built-ins).
struct THostSig
{
    QString Name;
    const TType *Result = nullptr;
    std::vector<TFunc::TParam> Params;
};

struct TPsScript::THost
{
    THostSig Sig;
    TPsHostFn Fn;
    QString Declaration;
};

// Generic operations that run through one slow routine (GENOP C = kind).
enum TGenOp : int32_t {
    gSetUnion, gSetDiff, gSetInter, gSetIn, gSetEq, gSetNe, gSetLe, gSetGe, gSetAdd, gSetRange,
    gVarBin, gVarCmp, gRecEq, gRecNe, gSetNew, gSetLength, gSetIncl, gAbsI, gAbsF,
};

struct TProgram
{
    std::deque<TType> Types; // stable addresses
    std::vector<TFunc> Funcs;
    std::vector<qint64> IntConsts;
    std::vector<QString> StrConsts;
    std::vector<double> FloatConsts;
    int GlobalCount = 0;
    const TType *TInt = nullptr, *TInt64 = nullptr, *TFloat = nullptr, *TCurr = nullptr, *TBool = nullptr,
                *TChar = nullptr, *TStr = nullptr, *TVariant = nullptr, *TDateTime = nullptr, *TVoid = nullptr,
                *TNil = nullptr, *TCardinal = nullptr, *TException = nullptr, *TByte = nullptr;
    std::vector<int> CodeLines;
    // Host functions by index (copied from the script at compile time).
    std::vector<TPsScript::THost> Hosts;
    // Built-in routines implemented like host functions.
    std::vector<TPsScript::THost> Builtins;
    // The global symbols for watches: name -> (global slot, type).
    std::vector<TLocalInfo> Globals;
};

// Objects ---------------------------------------------------------------
void ReleaseObj(TObj *p) noexcept;
inline void IncRef(TObj *p)
{
    if (p)
        ++p->Refs;
}
inline void DecRef(TObj *p) noexcept
{
    if (p && --p->Refs == 0)
        ReleaseObj(p);
}
// Memory accounting of the running vm (no-op outside a run).
void ChargeMemory(qint64 bytes);
void CreditMemory(qint64 bytes) noexcept;

TStrObj *NewStr(const QString &s);
TStrObj *NewStr(QString &&s);
inline const QString &StrOf(const TSlot &s)
{
    static const QString empty;
    return s.p ? static_cast<TStrObj *>(s.p)->S : empty;
}
TAggObj *NewAgg(const TType *t, qint64 count);
// A default value of type t in a fresh slot (aggregates made, others zero).
TSlot DefaultSlot(const TType *t);
// A private copy for writing (copy-on-write of strings, records and static arrays).
TObj *Unique(TObj *p);
TSetObj *NewSet();

// Value helpers used by the vm, host calls and watches.
QString SlotToText(const TSlot &s, const TType *t, int depth = 0);
QVariant SlotToVariant(const TSlot &s, const TType *t);
// Converts v into a slot of type t (owned); throws ERunError when it cannot.
TSlot VariantToSlot(const QVariant &v, const TType *t);
void ReleaseSlot(TSlot &s, const TType *t) noexcept;
TSlot CopySlot(const TSlot &s, const TType *t);

// Date-time helpers.
double DtEncode(int y, int m, int d, int h, int n, int s, int ms);
void DtDecode(double v, int &y, int &m, int &d, int &h, int &n, int &s, int &ms);

// Registers the standard routines into prog.Builtins.
void RegisterBuiltins(TProgram &prog, const std::function<THostSig(const QString &)> &parse);

// The run-time.
class TVm
{
public:
    TVm(TPsScript &script, TProgram &prog);
    ~TVm();
    bool Run();
    bool EvaluateWatch(const QString &expr, QString &value);

    [[noreturn]] void Fail(const QString &text);
    TProgram &Prog() { return m_prog; }
    int CurrentFuncIndex() const;

    // watchFrom >= 0 runs watch code over a paused frame whose slots below it stay.
    void Exec(const TFunc &F, int fi, TSlot *base, int depth, int watchFrom = -1);
    void GenOp(const TInstr &in, TSlot *R);
    void CallHost(const TInstr &in, TSlot *nb, TSlot *R);
    std::vector<TObj *> m_kstr; // string constants made once per run
    bool m_errRecorded = false;

    TPsScript &m_script;
    TProgram &m_prog;
    TSlot *m_stack = nullptr;
    TSlot *m_stackEnd = nullptr;
    qint64 m_memory = 0;
    qint64 m_steps = 0;
    qint64 m_tick = 0;
    // Where each active routine stands (for errors and watches).
    struct TFrameInfo
    {
        int Func;
        TSlot *Base;
        const TInstr *const *Ip;
        int Depth;
    };
    std::vector<TFrameInfo> m_frames;
    // Exception text available in an except block.
    QString m_excText;
    std::vector<QString> m_excStack;
    // Stepping.
    int m_stepMode = 0; // 0 none, 1 into, 2 over
    int m_stepDepth = 0;
    int m_runTo = 0;
    int m_lastLine = -1;
    int m_lastDepth = -1;
    void DebugLine(int line, int depth);
    void Tick();
    void UpdateAttention();
};

struct TDebugShared
{
    std::atomic<bool> Attention{false}; // checked at every line mark
    std::mutex Lock;                    // breakpoints
    std::atomic<bool> PauseRequested{false};
    std::atomic<bool> StopRequested{false};
    std::atomic<int> Command{0}; // 0 none, 1 resume, 2 into, 3 over
    std::atomic<int> RunTo{0};
};

} // namespace ps
