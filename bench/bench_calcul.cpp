// Formula evaluator: card reads converted by a formula mask and by a character
// mask, and numeric formulas parsed and evaluated by TCalcul against muparser
// doing the same in the same run.

#include "uCalcul.h"

#include <QElapsedTimer>
#include <QString>

#include <muParser.h>

#include <cstdio>
#include <string>

namespace {

// kReads is the number of conversions timed per mask; kFormulas is the number of runs per formula
// for each evaluator.
constexpr int kReads = 200000;
constexpr int kFormulas = 100000;

// Runs body n times and answers microseconds per run.
template <typename F>
double PerRun(int n, F &&body)
{
    // An untimed warm-up of n/20 runs (10000 for kReads) comes first. The result is the total
    // nanoseconds divided by 1000 and by n.
    for (int i = 0; i < n / 20; ++i) // warm-up
        body(i);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i)
        body(i);
    return double(t.nsecsElapsed()) / 1000.0 / n;
}

// One formula, given as the same text to both evaluators, with the name used in the report.
struct TCase
{
    const char *Name;
    const char *Formula;
};

} // namespace

int main()
{
    // Result sizes are added into a volatile, so the measured calls have a visible effect and
    // cannot be removed as unused.
    volatile qsizetype sink = 0;
    const QString read = QStringLiteral("XX12345678YY");

    std::printf("card read conversions (%d reads of %s)\n", kReads, qPrintable(read));
    const QString formulaMask = QStringLiteral("=copy(Value, 3, 8)");
    const QString charMask = QStringLiteral("**########**");
    for (const QString &mask : {formulaMask, charMask}) {
        QString number;
        // Both masks must turn the read into "12345678" before they are timed, so the speed is
        // only measured for a conversion that is correct.
        if (!ConvertCardNumber(mask, read, number) || number != QLatin1String("12345678")) {
            std::fprintf(stderr, "mask %s converts wrongly: %s\n", qPrintable(mask), qPrintable(number));
            return 1;
        }
        const double us = PerRun(kReads, [&](int) {
            ConvertCardNumber(mask, read, number);
            sink = sink + number.size();
        });
        std::printf("  %-22s %8.2f us per read  %10.0f reads/s  (goal < 20 us)\n", qPrintable(mask), us, 1e6 / us);
    }

    std::printf("numeric formulas, parse and evaluate each time (%d runs each)\n", kFormulas);
    const TCase cases[] = {
        {"arithmetic", "2+3*4-10/4"},
        {"parentheses", "(1.5+2.25)*3-4/(2+6)"},
        {"variables", "x*x+2*x+1-y/2"},
        {"functions", "sin(0.5)+cos(0.25)*2-sqrt(16)"},
        {"long", "((x+1)*(x-1)+(y*2-3)/(x+y))*abs(x-y)+exp(1)-ln(2)"},
    };
    double sumRatio = 0;
    int worst = 0;
    double worstRatio = 0;
    int index = 0;
    for (const TCase &c : cases) {
        TCalcul calc;
        // The same x and y are given to both evaluators. muparser reads them through pointers to
        // these locals.
        calc.SetVariables(QStringLiteral("x=1.5\ny=4"));
        const QString formula = QString::fromLatin1(c.Formula);
        QString result;
        calc.Formula = formula;
        calc.Evaluate(result);

        double x = 1.5, y = 4;
        mu::Parser parser;
        parser.DefineVar("x", &x);
        parser.DefineVar("y", &y);
        // Adds ln to muparser through std::log, because the "long" case uses it.
        parser.DefineFun("ln", [](double v) { return std::log(v); });
        parser.SetExpr(c.Formula);
        const double peer = parser.Eval();
        // Each formula is checked before timing: no TCalcul error, and the results agree within
        // 1e-9.
        if (calc.ErrorFlag() || std::abs(result.toDouble() - peer) > 1e-9) {
            std::fprintf(stderr, "%s: TCalcul %s (%s), muparser %.12f\n", c.Name, qPrintable(result),
                         qPrintable(calc.ErrorText()), peer);
            return 1;
        }
        const double ours = PerRun(kFormulas, [&](int) {
            calc.Formula = formula; // a new text each time: parsed again
            calc.Evaluate(result);
            sink = sink + result.size();
        });
        const std::string expr = c.Formula;
        double acc = 0;
        const double theirs = PerRun(kFormulas, [&](int) {
            // SetExpr runs on every call, so muparser also parses each time, as TCalcul does.
            parser.SetExpr(expr);
            acc += parser.Eval();
        });
        sink = sink + qsizetype(acc);
        const double ratio = ours / theirs;
        sumRatio += ratio;
        // worst keeps the index of the case with the highest ratio, which is named in the summary.
        if (ratio > worstRatio) {
            worstRatio = ratio;
            worst = index;
        }
        std::printf("  %-12s %-52s TCalcul %7.2f us  muparser %7.2f us  ratio %5.2f\n", c.Name, c.Formula, ours, theirs,
                    ratio);
        ++index;
    }
    std::printf("  mean ratio TCalcul/muparser %.2f, worst %.2f (%s)  (goal <= 3.00)\n", sumRatio / index, worstRatio,
                cases[worst].Name);
    return 0;
}
