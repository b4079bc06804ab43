// Pascal Script engine: compile time of a 5,000-line script, and run time of
// loops of integer arithmetic, floating point, string building, array access,
// record fields and function calls, each against Lua 5.4 running the same
// algorithm in the same run. Ratio = our time / Lua's time (goal: 3x or less;
// compiling 5,000 lines under 100 ms).

#include "PsEngine.h"

#include <QElapsedTimer>
#include <QString>

#include <lua.hpp>

#include <cstdio>
#include <string>

namespace {

// Pairs the Pascal source of each benchmark with a Lua chunk that runs the same loop. The Pascal
// side hands its check value to a host Check procedure, and the Lua side returns it. main first
// times compiling a generated script of about 5,000 lines against Lua loading a similar generated
// chunk. Then, for every case, it compiles once, takes the best of three executions on each side
// and prints the ratio and whether the check values match. Last it reports the worst ratio.
struct TCase
{
    const char *Name;
    // Source given to TPsScript::Compile; it must call Check with its result.
    const char *Pascal;
    // Chunk given to luaL_loadstring; its single return value is the check.
    const char *Lua;
};

// Every case leaves its check value in r / the Pascal variable r, printed
// by both so a wrong result shows.
const TCase kCases[] = {
    {"integer arithmetic",
     "var i, r: Integer; begin r := 0; for i := 1 to 5000000 do r := (r + i * 7) mod 1000003; Check(r); end.",
     "local r = 0 for i = 1, 5000000 do r = (r + i * 7) % 1000003 end return r"},
    {"floating point",
     "var i: Integer; x: Double; begin x := 0; for i := 1 to 5000000 do x := x + i * 0.5 / (i + 1.0); Check(Round(x)); end.",
     "local x = 0.0 for i = 1, 5000000 do x = x + i * 0.5 / (i + 1.0) end return math.floor(x + 0.5)"},
    {"string building",
     "var i, r: Integer; t: string; begin r := 0; for i := 1 to 1000000 do begin t := 'n' + IntToStr(i) + ';'; r := r + Length(t); end; "
     "Check(r); end.",
     "local r = 0 for i = 1, 1000000 do local t = 'n' .. tostring(i) .. ';' r = r + #t end return r"},
    {"array access",
     "var a: array of Integer; i, k, r: Integer; begin SetLength(a, 100000); for i := 0 to 99999 do a[i] := i; r := 0; "
     "for k := 1 to 30 do for i := 0 to 99999 do r := (r + a[i]) mod 1000003; Check(r); end.",
     "local a = {} for i = 0, 99999 do a[i] = i end local r = 0 "
     "for k = 1, 30 do for i = 0, 99999 do r = (r + a[i]) % 1000003 end end return r"},
    {"record fields",
     "type TPoint = record X, Y: Integer; end; var a: array of TPoint; i, k, r: Integer; begin SetLength(a, 100000); r := 0; "
     "for k := 1 to 10 do for i := 0 to 99999 do begin a[i].X := i + k; a[i].Y := a[i].X * 2; r := (r + a[i].Y) mod 1000003; end; "
     "Check(r); end.",
     "local a = {} for i = 0, 99999 do a[i] = {x = 0, y = 0} end local r = 0 "
     "for k = 1, 10 do for i = 0, 99999 do local p = a[i] p.x = i + k p.y = p.x * 2 r = (r + p.y) % 1000003 end end return r"},
    {"function calls",
     "function Add(a, b: Integer): Integer; begin Result := (a + b) mod 1000003; end; "
     "var i, r: Integer; begin r := 0; for i := 1 to 3000000 do r := Add(r, i); Check(r); end.",
     "local function add(a, b) return (a + b) % 1000003 end local r = 0 for i = 1, 3000000 do r = add(r, i) end return r"},
};

// Each routine adds exactly 20 lines (19 of text plus a blank), and n starts at 2 for the two
// header lines. For 5,000 the loop makes 250 routines, F0 to F249, with n ending at 5002. The main
// block calls every 50th routine, five calls in all, so the script has 5,012 lines.
QString BigScript(int lines)
{
    // Routines of about 20 lines each, then a main block calling them.
    QString s = QStringLiteral("type TRec = record A, B: Integer; S: string; end;\nvar G: Integer; T: string;\n");
    int n = 2, k = 0;
    while (n < lines - 10) {
        s += QStringLiteral("function F%1(x: Integer; var r: TRec): Integer;\n"
                            "var i, t: Integer; s: string;\n"
                            "begin\n"
                            "  t := 0;\n"
                            "  for i := 1 to x do\n"
                            "  begin\n"
                            "    if i mod 3 = 0 then t := t + i * 2\n"
                            "    else if i mod 5 = 0 then t := t - 1\n"
                            "    else t := t + 1;\n"
                            "    s := s + IntToStr(i);\n"
                            "  end;\n"
                            "  case t mod 4 of\n"
                            "    0: r.A := t;\n"
                            "    1, 2: r.B := t * 2;\n"
                            "  else r.S := s;\n"
                            "  end;\n"
                            "  while t > 100 do t := t div 2;\n"
                            "  Result := t + Length(s);\n"
                            "end;\n\n")
                 .arg(k++);
        n += 20;
    }
    s += QStringLiteral("var R: TRec;\nbegin\n  G := 0;\n");
    for (int i = 0; i < k; i += 50)
        s += QStringLiteral("  G := G + F%1(10, R);\n").arg(i);
    s += QStringLiteral("  T := IntToStr(G);\nend.\n");
    return s;
}

// Returns the fastest of n runs in milliseconds, so one slow run does not skew the figure.
double BestOf(int n, const std::function<void()> &body)
{
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        body();
        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
    }
    return best;
}

} // namespace

int main()
{
    // Compile time.
    const QString big = BigScript(5000);
    // The printed line count comes from the generated text, not from the requested number.
    const int lines = int(big.count(QLatin1Char('\n')));
    ps::TPsScript compiler;
    bool compiled = false;
    // The same compiler object compiles the script five times; only the last result is checked.
    const double compileMs = BestOf(5, [&] { compiled = compiler.Compile(big); });
    if (!compiled) {
        std::printf("compile failed: %s\n", qPrintable(compiler.Messages()[0].Text));
        return 1;
    }
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    std::string luaBig;
    // Builds lines / 5 Lua functions of four lines each, so 5,012 lines give 1,002 functions and
    // 4,008 lines, which are counted again for the printout.
    for (int i = 0; i < lines / 5; ++i)
        luaBig += "local function f" + std::to_string(i) + "(x) local t = 0 for i = 1, x do\n if i % 3 == 0 then t = t + i * 2\n"
                  "elseif i % 5 == 0 then t = t - 1 else t = t + 1 end\n end return t end\n";
    const double luaCompileMs = BestOf(5, [&] {
        // Loading only compiles the chunk. Popping removes the function or error message it
        // pushed, so the stack does not grow across runs.
        luaL_loadstring(L, luaBig.c_str());
        lua_pop(L, 1);
    });
    std::printf("compile %d lines: %.1f ms (goal < 100 ms); Lua loading %d lines: %.1f ms\n\n", lines, compileMs,
                int(std::count(luaBig.begin(), luaBig.end(), '\n')), luaCompileMs);

    std::printf("%-20s %12s %12s %8s %s\n", "run", "ours ms", "Lua ms", "ratio", "check");
    double worst = 0;
    for (const TCase &c : kCases) {
        ps::TPsScript s;
        // The step and memory limits are set to 2^40 and 2^30 for these long loops.
        s.Limits.Steps = 1LL << 40;
        s.Limits.MemoryBytes = 1LL << 30;
        qint64 check = 0;
        // Check stores its argument in check, which is compared with Lua's result after timing.
        s.AddFunction(QStringLiteral("procedure Check(V: Int64)"), [&](ps::TPsCall &call) { check = call.Int(0); });
        if (!s.Compile(QString::fromLatin1(c.Pascal))) {
            std::printf("%s: %s\n", c.Name, qPrintable(s.Messages()[0].Text));
            return 1;
        }
        bool ok = true;
        // ok is ANDed over all three runs, so a failure in any run leads to a LastError report.
        const double ours = BestOf(3, [&] { ok = s.Execute() && ok; });
        if (!ok) {
            std::printf("%s: %s\n", c.Name, qPrintable(s.LastError().Text));
            return 1;
        }
        qint64 luaCheck = 0;
        // The loaded chunk stays on the stack through the timing; after a load error the message
        // is on top instead.
        if (luaL_loadstring(L, c.Lua) != LUA_OK) {
            std::printf("%s: %s\n", c.Name, lua_tostring(L, -1));
            return 1;
        }
        const double lua = BestOf(3, [&] {
            // Each run pushes a copy of the chunk because lua_pcall consumes the function it
            // calls. The single result is read and popped, which leaves the original for the next
            // run.
            lua_pushvalue(L, -1);
            lua_pcall(L, 0, 1, 0);
            luaCheck = qint64(lua_tointeger(L, -1));
            lua_pop(L, 1);
        });
        // Pops the chunk itself once its three runs are done.
        lua_pop(L, 1);
        // A ratio above 1 means the Pascal engine was slower; worst keeps the largest ratio over
        // all cases.
        const double ratio = ours / lua;
        worst = std::max(worst, ratio);
        std::printf("%-20s %12.1f %12.1f %7.2fx %s\n", c.Name, ours, lua, ratio,
                    check == luaCheck ? "same result" : qPrintable(QStringLiteral("DIFFERENT %1 / %2").arg(check).arg(luaCheck)));
    }
    std::printf("\nworst run-time ratio %.2fx (goal <= 3x)\n", worst);
    lua_close(L);
    return 0;
}
