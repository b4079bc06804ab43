// Formulas and card reads from outside: whatever the text, the evaluator ends
// with a result or with its first error, within its bounds. The first byte
// picks the input's shape: a formula over fixed variables (some of them
// evaluating themselves), variable lines and a formula, or a Card_Mask value
// and a read.

#include "FuzzCheck.h"
#include "uCalcul.h"

#include <cstdint>

namespace {

const QString kVariables = QStringLiteral("s=\"abcdef\"\nx=1,5\nn=7\nValue=\"XX12345678YY\"\nself=\"eval(self)\"\n"
                                          "a=\"eval(b)|eval(b)\"\nb=\"eval(a)\"\nbig=1e300");

void Evaluate(const QString &variables, const QString &formula)
{
    TCalcul c;
    c.SetClock(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999)));
    c.SetVariables(variables);
    c.Formula = formula;
    QString result;
    const bool ok = c.Evaluate(result);
    FUZZ_CHECK(ok == !c.ErrorFlag());
    if (!ok) {
        FUZZ_CHECK(!c.ErrorText().isEmpty());
        return;
    }
    FUZZ_CHECK(c.ResultKind() == ckNumeric || c.ResultKind() == ckString);
    FUZZ_CHECK(result.size() <= TCalcul::kMaxText + 2);
    if (c.ResultKind() == ckString) {
        // Enclosed in quotes once blanks (control characters included) are trimmed.
        qsizetype b = 0, e = result.size();
        while (b < e && result[b].unicode() <= ' ')
            ++b;
        while (e > b && result[e - 1].unicode() <= ' ')
            --e;
        FUZZ_CHECK(e - b >= 2 && result[b] == QLatin1Char('"') && result[e - 1] == QLatin1Char('"'));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        Evaluate(kVariables, text);
        break;
    case 1: {
        // Variable lines, a blank line, the formula.
        const qsizetype cut = text.indexOf(QLatin1String("\n\n"));
        Evaluate(cut < 0 ? QString() : text.left(cut), cut < 0 ? text : text.mid(cut + 2));
        break;
    }
    default: {
        // The Card_Mask value, a line break, the read.
        const qsizetype cut = text.indexOf(QLatin1Char('\n'));
        const QString mask = cut < 0 ? text : text.left(cut);
        const QString read = cut < 0 ? QString() : text.mid(cut + 1);
        QString number = QStringLiteral("stale");
        const bool ok = ConvertCardNumber(mask, read, number);
        FUZZ_CHECK(ok || number.isEmpty());
        if (ok && !mask.isEmpty() && !mask.startsWith(QLatin1Char('='))) {
            FUZZ_CHECK(number.size() <= read.size());
            for (const QChar ch : number)
                FUZZ_CHECK(ch >= QLatin1Char('0') && ch <= QLatin1Char('9'));
        }
        break;
    }
    }
    return 0;
}
