#pragma once
// TPsScript: our engine for the Pascal Script programs of operations, imports
// and bonus schemes. The compiler turns the text into typed register code in
// one pass (slots resolved, no names looked up at run time); the run-time
// executes it within bounds on steps, string and array memory and call depth,
// and carries the debugger (breakpoints, pause, steps, run to a line, watches).
// No widgets: the debugger window drives it through the calls below.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace ps {

struct TProgram;
struct TType;
class TVm;
union TSlot;

// A compiler message: line and column are 1-based.
struct TPsMessage
{
    int Line = 0;
    int Col = 0;
    QString Text;
};

// The error that ended a run.
struct TPsRunError
{
    QString Text;
    int Line = 0;
    int Col = 0;
    int Proc = 0; // routine number (0 = the main block)
    int Pos = 0;  // position of the instruction in that routine
};

// Arguments and result of a host function as the engine hands them over.
// Index 0 is the first parameter. Getters convert from the declared type;
// setters write back to var parameters.
class TPsCall
{
public:
    int Count() const { return m_count; }
    qint64 Int(int i) const;
    double Float(int i) const; // also TDateTime and Currency
    QString Str(int i) const;
    bool Bool(int i) const;
    QVariant Var(int i) const;

    void SetInt(int i, qint64 v);
    void SetFloat(int i, double v);
    void SetStr(int i, const QString &v);
    void SetBool(int i, bool v);

    void ResultInt(qint64 v);
    void ResultFloat(double v);
    void ResultStr(const QString &v);
    void ResultBool(bool v);
    void ResultVar(const QVariant &v);

    // Ends the run with a run-time error naming the calling line.
    [[noreturn]] void Fail(const QString &text);

private:
    friend class TVm;
    TSlot *Arg(int i) const;
    const TType *ArgType(int i) const;
    TVm *m_vm = nullptr;
    TSlot *m_frame = nullptr; // slot 0 the result, then the arguments
    const void *m_sig = nullptr;
    int m_count = 0;
};
using TPsHostFn = std::function<void(TPsCall &)>;

class TPsScript
{
public:
    TPsScript();
    ~TPsScript();
    TPsScript(const TPsScript &) = delete;
    TPsScript &operator=(const TPsScript &) = delete;

    // Bounds of one run.
    struct TLimits
    {
        qint64 Steps = 50000000;          // loop turns and calls
        qint64 MemoryBytes = 64LL << 20;  // strings, arrays, records and sets alive at once
        int CallDepth = 400;
    };
    TLimits Limits;

    // Registers a host function by its Pascal declaration, e.g.
    // "function IncDay(Value: TDateTime; NumberOfDays: Integer): TDateTime".
    // Kept across compilations. False with error when the declaration is bad.
    bool AddFunction(const QString &declaration, TPsHostFn fn, QString *error = nullptr);
    void ClearFunctions();

    // Compiles source; false fills Messages (the first one is the error).
    bool Compile(const QString &source);
    bool Compiled() const { return m_program != nullptr; }
    const std::vector<TPsMessage> &Messages() const { return m_messages; }
    // Lines that carry code (where a breakpoint can stop).
    std::vector<int> CodeLines() const;

    // Runs the compiled program to its end; false with LastError when it
    // failed or was stopped.
    bool Execute();
    const TPsRunError &LastError() const { return m_error; }

    // --- debugging -------------------------------------------------------
    enum TState { sIdle, sRunning, sPaused };
    TState State() const { return TState(m_state.load()); }
    bool Running() const { return m_state.load() != sIdle; }
    int CurrentLine() const { return m_line.load(); } // where a paused run stands; 0 otherwise

    void SetBreakpoint(int line, bool on);
    bool HasBreakpoint(int line) const;
    void ClearBreakpoints();

    // Before Execute: stop at the first line.
    void StopAtFirstLine(bool on) { m_stopAtStart = on; }
    // While paused (or running): continue as asked.
    void Resume();
    void StepInto();
    void StepOver();
    // Pauses when the run reaches line (in any routine); 0 disarms.
    void RunToLine(int line);
    // Thread-safe: pause at the next line / end the run ("Script stopped").
    void RequestPause();
    void Stop();

    // The value of expr in the paused routine (its locals and globals) as
    // text; false with the error text in value.
    bool Evaluate(const QString &expr, QString &value);

    // Called regularly while running and in a loop while paused (the window
    // pumps its messages there). Without one a paused run waits for another
    // thread to resume or stop it.
    std::function<void()> OnIdle;
    // Called when a run pauses, with the line.
    std::function<void(int line)> OnPause;

    struct THost;

private:
    friend class TVm;
    std::vector<THost> m_hosts;
    std::shared_ptr<TProgram> m_program;
    std::vector<TPsMessage> m_messages;
    TPsRunError m_error;
    std::atomic<int> m_state{sIdle};
    std::atomic<int> m_line{0};
    bool m_stopAtStart = false;
    TVm *m_vm = nullptr; // alive during Execute
    std::vector<char> m_breaks;
    // Debug requests shared with the run (guarded by their own lock in the vm).
    std::shared_ptr<struct TDebugShared> m_dbg;
};

// Texts for the user pass this translator when one is installed.
using TPsTranslator = QString (*)(const QString &text);
void SetPsTranslator(TPsTranslator translator);
QString PsTr(const char *text);

// A date-time as the scripts see it: days since 1899-12-30, time as fraction.
double PsDateTimeFrom(const QDateTime &dt);
QDateTime PsDateTimeTo(double value);
// Formats as the scripts' FormatDateTime / FormatFloat do.
QString PsFormatDateTime(const QString &format, double value);
QString PsFormatFloat(const QString &format, double value, bool *ok = nullptr);

} // namespace ps
