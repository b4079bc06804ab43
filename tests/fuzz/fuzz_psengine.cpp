// Pascal Script text from outside: whatever the source, the compiler ends
// with a program or with one message that has a position, and a compiled
// program ends (within small bounds) with success or an error that has a
// text; a watch evaluated at the first line never breaks the paused run.
// The first byte picks the shape: 0 compile and run, 1 also stop at the first
// line and evaluate the text after the first blank line as a watch.

#include "FuzzCheck.h"
#include "PsEngine.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    QString source = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QString watch;
    const bool debug = data[0] & 1;
    if (debug) {
        const qsizetype cut = source.indexOf(QLatin1String("\n\n"));
        if (cut >= 0) {
            watch = source.mid(cut + 2);
            source = source.left(cut);
        }
    }
    ps::TPsScript s;
    s.Limits.Steps = 20000;
    s.Limits.MemoryBytes = 4 << 20;
    s.Limits.CallDepth = 60;
    QString out;
    s.AddFunction(QStringLiteral("procedure Print(S: string)"), [&](ps::TPsCall &c) {
        if (out.size() < 100000)
            out += c.Str(0);
    });
    s.AddFunction(QStringLiteral("function GetDataFromLine(var Text: String): Boolean"), [](ps::TPsCall &c) {
        c.SetStr(0, QStringLiteral("12;34,5;remark"));
        c.ResultBool(true);
    });
    if (!s.Compile(source)) {
        FUZZ_CHECK(s.Messages().size() == 1);
        FUZZ_CHECK(!s.Messages()[0].Text.isEmpty());
        FUZZ_CHECK(s.Messages()[0].Line >= 1 && s.Messages()[0].Col >= 1);
        return 0;
    }
    int pauses = 0;
    if (debug) {
        s.StopAtFirstLine(true);
        s.OnPause = [&](int line) {
            FUZZ_CHECK(line >= 1);
            QString v;
            s.Evaluate(watch, v);
            // A few steps, then let it run.
            if (++pauses < 4)
                s.StepInto();
            else
                s.Resume();
        };
        s.OnIdle = [&] { s.Resume(); };
    }
    const bool ok = s.Execute();
    if (!ok)
        FUZZ_CHECK(!s.LastError().Text.isEmpty());
    FUZZ_CHECK(s.State() == ps::TPsScript::sIdle);
    // A second run of the same program behaves the same.
    out.clear();
    pauses = 0;
    if (debug)
        s.StopAtFirstLine(true);
    FUZZ_CHECK(s.Execute() == ok);
    return 0;
}
