// The standard routines of scripts: strings, conversions, dates and maths.
// Each is registered by its declaration like a host function.

#include "PsInternal.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace ps {

namespace {

// Cap on the characters that one call may build. CheckText enforces it for Format (after each
// conversion), Insert and StringOfChar; 1 << 24 is 16,777,216 characters.
constexpr qint64 kMaxText = 1 << 24; // characters one routine may produce

// A negative count fails as well as one above kMaxText, so a size computed from a negative
// argument cannot slip past. Fail does not return, so callers continue only when the size is
// allowed.
void CheckText(TPsCall &c, qint64 chars)
{
    if (chars > kMaxText || chars < 0)
        c.Fail(PsTr("Out of memory for strings and arrays"));
}

// Leading and trailing blanks are ignored. "$" or "0x"/"0X" selects base 16 and anything else is
// read as decimal, so " $1F " and "0x1f" both give 31. The result is never clamped here; callers
// that need 32 bits check the range themselves.
qint64 ParseInt(TPsCall &c, const QString &text, bool *okOut = nullptr)
{
    QString s = text.trimmed();
    bool ok = false;
    qint64 v = 0;
    if (s.startsWith(QLatin1Char('$')))
        v = s.mid(1).toLongLong(&ok, 16);
    else if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        v = s.mid(2).toLongLong(&ok, 16);
    else
        v = s.toLongLong(&ok, 10);
    // With okOut the caller picks the fallback, as StrToIntDef does, and nothing fails. On a bad
    // text v is whatever toLongLong returned.
    if (okOut) {
        *okOut = ok && !s.isEmpty();
        return v;
    }
    // Without okOut a bad or blank text ends the call, quoting at most 100 characters of the
    // original input.
    if (!ok || s.isEmpty())
        c.Fail(PsTr("'%1' is not a valid integer value").arg(text.left(100)));
    return v;
}

// Every comma becomes a dot before conversion, so "1,5" and "1.5" both read as 1.5.
double ParseFloat(TPsCall &c, const QString &text, bool *okOut = nullptr)
{
    QString s = text.trimmed();
    s.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = s.toDouble(&ok);
    // Non-finite results count as failures in both modes, so infinities never reach a script as
    // parsed values.
    if (okOut) {
        *okOut = ok && std::isfinite(v);
        return v;
    }
    if (!ok || !std::isfinite(v))
        c.Fail(PsTr("'%1' is not a valid floating point value").arg(text.left(100)));
    return v;
}

// Shared by Round and Trunc. nearbyint follows the current rounding mode; in the default mode
// halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
qint64 RoundToInt(TPsCall &c, double d, bool truncate)
{
    const double r = truncate ? std::trunc(d) : std::nearbyint(d);
    // Written as a negated less-than so that NaN also fails. 9.2e18 stays just under the 64-bit
    // integer limit (about 9.22e18), which keeps the cast below defined.
    if (!(std::fabs(r) < 9.2e18))
        c.Fail(PsTr("Invalid floating point operation"));
    return qint64(r);
}

// Day zero of the scripts' date-times: value 0.0 is midnight of this day, and each whole unit is
// one day.
const QDate kEpoch(1899, 12, 30);

// Formats one Format directive. The conversion letter is matched case-insensitively; '-' in flags
// left-justifies within width. Each branch refuses arguments of an incompatible kind, then the
// shared padding below applies.
QString FormatOne(TPsCall &c, QChar conv, const QString &flags, int width, int prec, const QVariant &v)
{
    QString out;
    const bool left = flags.contains(QLatin1Char('-'));
    switch (conv.toLower().unicode()) {
    case 'd':
    case 'u': {
        bool ok = false;
        qint64 x = v.toLongLong(&ok);
        // Integer conversions refuse doubles even when the value is whole, so Format('%d', [2.0])
        // fails instead of printing 2.
        if (!ok || v.metaType().id() == QMetaType::Double)
            c.Fail(PsTr("Format '%%%1' invalid or incompatible with argument").arg(conv));
        out = QString::number(x);
        // Precision is a minimum digit count, and zeros go after a minus sign: -5 with "%.3d"
        // gives "-005".
        if (prec > 0 && out.size() < prec)
            out = out.startsWith(QLatin1Char('-')) ? QLatin1Char('-') + out.mid(1).rightJustified(prec, QLatin1Char('0'))
                                                   : out.rightJustified(prec, QLatin1Char('0'));
        break;
    }
    case 'x': {
        bool ok = false;
        qint64 x = v.toLongLong(&ok);
        if (!ok)
            c.Fail(PsTr("Format '%%%1' invalid or incompatible with argument").arg(conv));
        // Negative values print as their 64-bit two's complement, so -1 gives sixteen F digits.
        out = QString::number(quint64(x), 16).toUpper();
        if (prec > 0)
            out = out.rightJustified(prec, QLatin1Char('0'));
        break;
    }
    case 'f':
    case 'n':
    case 'e':
    case 'g':
    case 'm': {
        bool ok = false;
        const double x = v.toDouble(&ok);
        if (!ok || v.metaType().id() == QMetaType::QString)
            c.Fail(PsTr("Format '%%%1' invalid or incompatible with argument").arg(conv));
        // With no precision given, f, n, e and m show 2 decimals and g shows 15 significant
        // digits; a larger requested precision is cut to 30.
        const int p = prec < 0 ? (conv.toLower() == QLatin1Char('g') ? 15 : 2) : std::min(prec, 30);
        if (conv.toLower() == QLatin1Char('e'))
            out = QString::number(x, 'E', p);
        else if (conv.toLower() == QLatin1Char('g'))
            out = QString::number(x, 'g', p);
        else if (conv.toLower() == QLatin1Char('n') || conv.toLower() == QLatin1Char('m'))
            out = PsFormatFloat(QStringLiteral("#,##0.") + QString(p, QLatin1Char('0')), x);
        else
            out = QString::number(x, 'f', p);
        break;
    }
    case 's': {
        // Doubles print with 15 significant digits; other values go through QVariant's text
        // conversion. Precision truncates the text, so "%.2s" of "abcd" gives "ab".
        out = v.metaType().id() == QMetaType::Double ? QString::number(v.toDouble(), 'g', 15) : v.toString();
        if (prec >= 0)
            out = out.left(prec);
        break;
    }
    default:
        c.Fail(PsTr("Format '%%%1' invalid or incompatible with argument").arg(conv));
    }
    // Width is capped at 1000. Padding uses spaces and only ever widens the text, never cuts it.
    width = std::min(width, 1000);
    if (out.size() < width)
        out = left ? out.leftJustified(width) : out.rightJustified(width);
    return out;
}

// Walks fmt once, copying plain characters and expanding each directive of the form
// %[-...][width][.prec]letter. Each directive takes the next argument in order, so Format('%-4s|',
// ['ab']) gives "ab  |".
QString Format(TPsCall &c, const QString &fmt, const QVariantList &args)
{
    QString out;
    int argi = 0;
    for (qsizetype i = 0; i < fmt.size(); ++i) {
        const QChar ch = fmt[i];
        if (ch != QLatin1Char('%')) {
            out += ch;
            continue;
        }
        // A lone '%' at the end of the format fails; "%%" emits one percent sign and consumes no
        // argument.
        if (++i >= fmt.size())
            c.Fail(PsTr("Format '%1' invalid or incompatible with argument").arg(fmt.left(100)));
        if (fmt[i] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            continue;
        }
        QString flags;
        while (i < fmt.size() && fmt[i] == QLatin1Char('-'))
            flags += fmt[i++];
        int width = 0, prec = -1;
        // Digit accumulation stops growing once the value reaches 10000, so a long run of digits
        // cannot overflow int.
        while (i < fmt.size() && fmt[i].isDigit() && width < 10000)
            width = width * 10 + fmt[i++].digitValue();
        if (i < fmt.size() && fmt[i] == QLatin1Char('.')) {
            ++i;
            prec = 0;
            while (i < fmt.size() && fmt[i].isDigit() && prec < 10000)
                prec = prec * 10 + fmt[i++].digitValue();
        }
        // A directive with no conversion letter, or with no argument left for it, fails. Extra
        // unused arguments are accepted silently.
        if (i >= fmt.size() || argi >= args.size())
            c.Fail(PsTr("Format '%1' invalid or incompatible with argument").arg(fmt.left(100)));
        out += FormatOne(c, fmt[i], flags, width, prec, args[argi++]);
        // Checked after every directive, so a format that keeps adding long pieces fails as soon
        // as the total passes kMaxText.
        CheckText(c, out.size());
    }
    return out;
}

} // namespace

// Days since 1899-12-30; the time is the fraction (of the absolute value for
// days before the epoch, as the scripts' date-times always were).
double DtEncode(int y, int m, int d, int h, int n, int s, int ms)
{
    // Built from the fields as given; QDate does not fix up out-of-range values.
    const QDate date(y, m, d);
    const double days = double(kEpoch.daysTo(date));
    // Fraction of a day in milliseconds, so 06:00 gives 0.25 and 12:00 gives 0.5.
    const double t = (h * 3600000.0 + n * 60000.0 + s * 1000.0 + ms) / 86400000.0;
    // Before the epoch the time is subtracted, keeping the fraction's magnitude as the time of
    // day: 12:00 on the day before the epoch gives -1 - 0.5 = -1.5.
    return days >= 0 ? days + t : days - t;
}

void DtDecode(double v, int &y, int &m, int &d, int &h, int &n, int &s, int &ms)
{
    // NaN, infinities and magnitudes above 3e6 days decode as 0, which is midnight of the epoch
    // day. This keeps QDate::addDays and the casts below within range.
    if (!std::isfinite(v) || std::fabs(v) > 3e6)
        v = 0;
    const double whole = std::trunc(v);
    // The time comes from the fraction's absolute value, rounded to the nearest millisecond,
    // matching the sign rule of DtEncode: -1.5 gives whole -1 and 43,200,000 ms, i.e. 12:00 on the
    // day before the epoch.
    qint64 msec = qint64(std::llround(std::fabs(v - whole) * 86400000.0));
    qint64 days = qint64(whole);
    // Rounding can produce a full day, as with x.9999999999. The carry moves the day away from
    // zero on the value's own side and resets the time to 00:00.
    if (msec >= 86400000) {
        msec -= 86400000;
        days += v >= 0 ? 1 : -1;
    }
    const QDate date = kEpoch.addDays(days);
    y = date.year();
    m = date.month();
    d = date.day();
    h = int(msec / 3600000);
    n = int(msec / 60000 % 60);
    s = int(msec / 1000 % 60);
    ms = int(msec % 1000);
}

// Takes the date and time fields of dt exactly as they stand, with no time-zone conversion.
double PsDateTimeFrom(const QDateTime &dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    return DtEncode(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

// Builds the QDateTime from the decoded fields, so out-of-range values arrive already mapped to
// the epoch by DtDecode.
QDateTime PsDateTimeTo(double value)
{
    int y, m, d, h, n, s, ms;
    DtDecode(value, y, m, d, h, n, s, ms);
    return QDateTime(QDate(y, m, d), QTime(h, n, s, ms));
}

// Renders value with the scripts' format letters, case-insensitively: y, m, d, h, n, s and z, plus
// am/pm and quoted literals. Any other character is copied as is. An empty format falls back to
// date and time with dots and colons.
QString PsFormatDateTime(const QString &format, double value)
{
    int y, mo, d, h, n, s, ms;
    DtDecode(value, y, mo, d, h, n, s, ms);
    const QDate date(y, mo, d);
    QString out;
    const QString f = format.isEmpty() ? QStringLiteral("dd.mm.yyyy hh:nn:ss") : format;
    // Set by an h token. An m or mm following it prints minutes rather than the month. Separators
    // such as ':' leave the flag as it is, so "hh:mm" shows hours and minutes, while a y, d, n or
    // s token in between clears it.
    bool lastWasHour = false;
    for (qsizetype i = 0; i < f.size();) {
        const QChar c = f[i];
        const QChar lc = c.toLower();
        // Length of the run of letter x starting at i, ignoring case. The token's width is chosen
        // from it, e.g. "yy" against "yyyy".
        auto run = [&](QChar x) {
            qsizetype k = i;
            while (k < f.size() && f[k].toLower() == x)
                ++k;
            return int(k - i);
        };
        // Text between matching ' or " quotes is copied literally. An unclosed quote copies the
        // rest of the format and ends the loop.
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const qsizetype e = f.indexOf(c, i + 1);
            out += f.mid(i + 1, e < 0 ? -1 : e - i - 1);
            i = e < 0 ? f.size() : e + 1;
            continue;
        }
        // Only the full five letters match. They print lowercase "am" or "pm", and the hour is
        // still shown on the 24-hour clock.
        if (f.mid(i, 5).compare(QLatin1String("am/pm"), Qt::CaseInsensitive) == 0) {
            out += h < 12 ? QStringLiteral("am") : QStringLiteral("pm");
            i += 5;
            continue;
        }
        if (lc == QLatin1Char('y')) {
            const int k = run(lc);
            // One or two y print the last two digits of the year zero-padded; three or more print
            // the full year padded to four digits.
            out += k <= 2 ? QString::number(y % 100).rightJustified(2, QLatin1Char('0')) : QString::number(y).rightJustified(4, QLatin1Char('0'));
            i += k;
            lastWasHour = false;
        } else if (lc == QLatin1Char('m')) {
            const int k = run(lc);
            if (lastWasHour && k <= 2)
                out += k == 2 ? QString::number(n).rightJustified(2, QLatin1Char('0')) : QString::number(n);
            else if (k == 1)
                out += QString::number(mo);
            else if (k == 2)
                out += QString::number(mo).rightJustified(2, QLatin1Char('0'));
            else if (k == 3)
                out += QLocale::c().monthName(mo, QLocale::ShortFormat);
            else
                out += QLocale::c().monthName(mo, QLocale::LongFormat);
            i += k;
            lastWasHour = false;
        } else if (lc == QLatin1Char('d')) {
            const int k = run(lc);
            if (k == 1)
                out += QString::number(d);
            else if (k == 2)
                out += QString::number(d).rightJustified(2, QLatin1Char('0'));
            else if (k == 3)
                out += QLocale::c().dayName(date.dayOfWeek(), QLocale::ShortFormat);
            else
                out += QLocale::c().dayName(date.dayOfWeek(), QLocale::LongFormat);
            i += k;
            lastWasHour = false;
        } else if (lc == QLatin1Char('h')) {
            const int k = run(lc);
            out += k >= 2 ? QString::number(h).rightJustified(2, QLatin1Char('0')) : QString::number(h);
            i += k;
            lastWasHour = true;
        } else if (lc == QLatin1Char('n')) {
            const int k = run(lc);
            out += k >= 2 ? QString::number(n).rightJustified(2, QLatin1Char('0')) : QString::number(n);
            i += k;
            lastWasHour = false;
        } else if (lc == QLatin1Char('s')) {
            const int k = run(lc);
            out += k >= 2 ? QString::number(s).rightJustified(2, QLatin1Char('0')) : QString::number(s);
            i += k;
            lastWasHour = false;
        } else if (lc == QLatin1Char('z')) {
            const int k = run(lc);
            // Two or more z pad milliseconds to three digits, so 5 ms shows as "005".
            out += k >= 2 ? QString::number(ms).rightJustified(3, QLatin1Char('0')) : QString::number(ms);
            i += k;
        } else {
            out += c;
            ++i;
        }
        // Stops once the output passes 100,000 characters, which bounds formats made of huge
        // repeated runs.
        if (out.size() > 100000)
            break;
    }
    return out;
}

// ok is always set true: every format yields some text. Non-finite values return NAN, INF or -INF
// before any format is read.
QString PsFormatFloat(const QString &format, double value, bool *ok)
{
    if (ok)
        *ok = true;
    if (!std::isfinite(value))
        return std::isnan(value) ? QStringLiteral("NAN") : value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    // Sections: positive;negative;zero.
    const QStringList sections = format.split(QLatin1Char(';'));
    QString sec = sections.value(0);
    bool negSection = false;
    // An empty negative or zero section falls back to the first one. When the negative section is
    // used, no minus sign is added later, so the section supplies its own.
    if (value < 0 && sections.size() > 1 && !sections[1].isEmpty()) {
        sec = sections[1];
        negSection = true;
    } else if (value == 0 && sections.size() > 2 && !sections[2].isEmpty()) {
        sec = sections[2];
    }
    if (sec.isEmpty())
        return QString::number(value, 'g', 15);
    // Split into prefix, number pattern and suffix (literals in quotes kept).
    QString prefix, suffix, pattern;
    // state 0 collects the prefix, 1 the number pattern (0 # . ,) and 2 the suffix. Once the
    // suffix starts, pattern characters are kept as literal text, so "0.00 kg" splits into pattern
    // "0.00" and suffix " kg".
    int state = 0;
    for (qsizetype i = 0; i < sec.size(); ++i) {
        const QChar c = sec[i];
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const qsizetype e = sec.indexOf(c, i + 1);
            const QString lit = sec.mid(i + 1, e < 0 ? -1 : e - i - 1);
            (state == 0 ? prefix : suffix) += lit;
            if (state == 1)
                state = 2;
            i = e < 0 ? sec.size() : e;
            continue;
        }
        const bool numeric = c == QLatin1Char('0') || c == QLatin1Char('#') || c == QLatin1Char('.') || c == QLatin1Char(',');
        if (numeric && state < 2) {
            state = 1;
            pattern += c;
        } else {
            if (state == 1)
                state = 2;
            (state == 0 ? prefix : suffix) += c;
        }
    }
    const qsizetype dot = pattern.indexOf(QLatin1Char('.'));
    const QString intPart = dot < 0 ? pattern : pattern.left(dot);
    const QString fracPart = dot < 0 ? QString() : pattern.mid(dot + 1).remove(QLatin1Char(','));
    const bool thousands = intPart.contains(QLatin1Char(','));
    const int minInt = int(intPart.count(QLatin1Char('0')));
    // The minimum decimals extend to the last '0' of the fraction: "0.0#" keeps at least 1 digit
    // and "0.#0" at least 2. maxFrac is the fraction's length, capped at 18.
    const int minFrac = int(fracPart.count(QLatin1Char('0'))) > 0 ? int(fracPart.lastIndexOf(QLatin1Char('0')) + 1) : 0;
    const int maxFrac = std::min<int>(int(fracPart.size()), 18);
    // The absolute value is rounded once, to maxFrac places. Optional trailing zeros are then
    // dropped down to minFrac: 2.5 with "0.0##" gives "2.500" and then "2.5".
    QString num = QString::number(std::fabs(value), 'f', maxFrac);
    QString ip = num, fp;
    if (const qsizetype d = num.indexOf(QLatin1Char('.')); d >= 0) {
        ip = num.left(d);
        fp = num.mid(d + 1);
    }
    while (fp.size() > minFrac && fp.endsWith(QLatin1Char('0')))
        fp.chop(1);
    // With no '0' in the integer part a zero integer vanishes, so 0.5 with "#.##" gives ".5".
    if (ip == QLatin1String("0") && minInt == 0)
        ip.clear();
    while (ip.size() < minInt)
        ip.prepend(QLatin1Char('0'));
    // Commas go before each group of three counted from the right: "1234567" becomes "1,234,567".
    if (thousands && ip.size() > 3) {
        QString g;
        for (qsizetype i = 0; i < ip.size(); ++i) {
            if (i > 0 && (ip.size() - i) % 3 == 0)
                g += QLatin1Char(',');
            g += ip[i];
        }
        ip = g;
    }
    QString result = ip;
    if (!fp.isEmpty())
        result += QLatin1Char('.') + fp;
    // A format with no number pattern, such as just "'none'", shows only its literal prefix and
    // suffix.
    if (pattern.isEmpty())
        result.clear();
    // Minus only when something non-zero is shown.
    bool nonZero = false;
    for (QChar c : result)
        if (c.isDigit() && c != QLatin1Char('0'))
            nonZero = true;
    // Values that round to all zeros get no minus sign: -0.001 with "0.00" gives "0.00".
    if (value < 0 && !negSection && nonZero)
        result.prepend(QLatin1Char('-'));
    return prefix + result + suffix;
}

// Each routine is described by its Pascal declaration. The caller's parser turns it into a
// signature, and the entry is appended to prog.Builtins in the order listed. Each lambda reads its
// arguments through TPsCall by parameter index and sets the result or var parameters there.
void RegisterBuiltins(TProgram &prog, const std::function<THostSig(const QString &)> &parse)
{
    auto add = [&](const char *decl, TPsHostFn fn) {
        TPsScript::THost h;
        h.Declaration = QString::fromLatin1(decl);
        h.Sig = parse(h.Declaration);
        h.Fn = std::move(fn);
        prog.Builtins.push_back(std::move(h));
    };
    // Strings.
    add("function Copy(S: string; Index, Count: Integer): string", [](TPsCall &c) {
        const QString s = c.Str(0);
        qint64 i = c.Int(1), n = c.Int(2);
        // An Index below 1 counts as 1. A negative Count or a start past the end gives '', so
        // Copy('abc', 0, 2) gives 'ab' and Copy('abc', 5, 1) gives ''.
        if (i < 1)
            i = 1;
        if (n < 0 || i > s.size())
            n = 0;
        c.ResultStr(s.mid(qsizetype(i - 1), qsizetype(std::min<qint64>(n, s.size()))));
    });
    add("function Pos(SubStr, S: string): Integer", [](TPsCall &c) {
        const QString sub = c.Str(0);
        // Positions are 1-based, and a miss gives -1 + 1 = 0. An empty SubStr gives 0 as well.
        c.ResultInt(sub.isEmpty() ? 0 : c.Str(1).indexOf(sub) + 1);
    });
    add("procedure Delete(var S: string; Index, Count: Integer)", [](TPsCall &c) {
        QString s = c.Str(0);
        const qint64 i = c.Int(1), n = c.Int(2);
        // Out-of-range Index or a non-positive Count leaves S unchanged. A Count past the end
        // removes to the end of S.
        if (i >= 1 && i <= s.size() && n > 0)
            s.remove(qsizetype(i - 1), qsizetype(std::min<qint64>(n, s.size())));
        // The text is written back to the var parameter even when nothing was removed.
        c.SetStr(0, s);
    });
    add("procedure Insert(Source: string; var S: string; Index: Integer)", [](TPsCall &c) {
        QString s = c.Str(1);
        const QString src = c.Str(0);
        // The combined length is checked before anything is built. Index is then clamped to
        // 1..Length(S)+1, so 0 prepends and a large index appends.
        CheckText(c, s.size() + src.size());
        qint64 i = c.Int(2);
        if (i < 1)
            i = 1;
        if (i > s.size() + 1)
            i = s.size() + 1;
        s.insert(qsizetype(i - 1), src);
        c.SetStr(1, s);
    });
    add("function UpperCase(S: string): string", [](TPsCall &c) { c.ResultStr(c.Str(0).toUpper()); });
    add("function LowerCase(S: string): string", [](TPsCall &c) { c.ResultStr(c.Str(0).toLower()); });
    add("function AnsiUpperCase(S: string): string", [](TPsCall &c) { c.ResultStr(c.Str(0).toUpper()); });
    add("function AnsiLowerCase(S: string): string", [](TPsCall &c) { c.ResultStr(c.Str(0).toLower()); });
    add("function Trim(S: string): string", [](TPsCall &c) {
        QString s = c.Str(0);
        qsizetype b = 0, e = s.size();
        // Every character with code 32 or below counts as blank, control characters included.
        while (b < e && s[b].unicode() <= ' ')
            ++b;
        while (e > b && s[e - 1].unicode() <= ' ')
            --e;
        c.ResultStr(s.mid(b, e - b));
    });
    add("function TrimLeft(S: string): string", [](TPsCall &c) {
        QString s = c.Str(0);
        qsizetype b = 0;
        while (b < s.size() && s[b].unicode() <= ' ')
            ++b;
        c.ResultStr(s.mid(b));
    });
    add("function TrimRight(S: string): string", [](TPsCall &c) {
        QString s = c.Str(0);
        qsizetype e = s.size();
        while (e > 0 && s[e - 1].unicode() <= ' ')
            --e;
        c.ResultStr(s.left(e));
    });
    add("function StringOfChar(C: Char; Count: Integer): string", [](TPsCall &c) {
        // A negative Count gives ''. The char is taken from the low 16 bits of argument 0.
        const qint64 n = std::max<qint64>(0, c.Int(1));
        CheckText(c, n);
        // Passes the size in bytes (two per character) through the run's memory accounting before
        // the string is built. The charge is returned at once, since the result string is
        // accounted for elsewhere.
        ChargeMemory(n * 2);
        CreditMemory(n * 2);
        c.ResultStr(QString(qsizetype(n), QChar(char16_t(c.Int(0)))));
    });
    add("function QuotedStr(S: string): string", [](TPsCall &c) {
        QString s = c.Str(0);
        // Embedded quotes are doubled, so it's becomes 'it''s'.
        s.replace(QLatin1Char('\''), QLatin1String("''"));
        c.ResultStr(QLatin1Char('\'') + s + QLatin1Char('\''));
    });
    add("function CompareText(S1, S2: string): Integer",
        [](TPsCall &c) { c.ResultInt(c.Str(0).compare(c.Str(1), Qt::CaseInsensitive)); });
    add("function AnsiCompareText(S1, S2: string): Integer",
        [](TPsCall &c) { c.ResultInt(c.Str(0).compare(c.Str(1), Qt::CaseInsensitive)); });
    add("function CompareStr(S1, S2: string): Integer", [](TPsCall &c) { c.ResultInt(c.Str(0).compare(c.Str(1))); });
    add("function SameText(S1, S2: string): Boolean",
        [](TPsCall &c) { c.ResultBool(c.Str(0).compare(c.Str(1), Qt::CaseInsensitive) == 0); });
    add("function Format(Fmt: string; Args: array of const): string", [](TPsCall &c) {
        // The array of const argument arrives as one variant holding a list; its items feed the
        // directives in order.
        c.ResultStr(Format(c, c.Str(0), c.Var(1).toList()));
    });
    // Conversions.
    add("function IntToStr(I: Int64): string", [](TPsCall &c) { c.ResultStr(QString::number(c.Int(0))); });
    add("function StrToInt(S: string): Integer", [](TPsCall &c) {
        const qint64 v = ParseInt(c, c.Str(0));
        // Text that parses as Int64 but falls outside 32 bits fails, so '3000000000' works only
        // with StrToInt64.
        if (v < INT32_MIN || v > INT32_MAX)
            c.Fail(PsTr("'%1' is not a valid integer value").arg(c.Str(0).left(100)));
        c.ResultInt(v);
    });
    add("function StrToIntDef(S: string; Default: Integer): Integer", [](TPsCall &c) {
        bool ok;
        const qint64 v = ParseInt(c, c.Str(0), &ok);
        // Falls back to Default both for bad text and for values outside the 32-bit range.
        c.ResultInt(ok && v >= INT32_MIN && v <= INT32_MAX ? v : c.Int(1));
    });
    add("function StrToInt64(S: string): Int64", [](TPsCall &c) { c.ResultInt(ParseInt(c, c.Str(0))); });
    add("function StrToInt64Def(S: string; Default: Int64): Int64", [](TPsCall &c) {
        bool ok;
        const qint64 v = ParseInt(c, c.Str(0), &ok);
        c.ResultInt(ok ? v : c.Int(1));
    });
    add("function FloatToStr(F: Extended): string",
        [](TPsCall &c) { c.ResultStr(QString::number(c.Float(0), 'g', 15)); });
    add("function StrToFloat(S: string): Extended", [](TPsCall &c) { c.ResultFloat(ParseFloat(c, c.Str(0))); });
    add("function StrToFloatDef(S: string; Default: Extended): Extended", [](TPsCall &c) {
        bool ok;
        const double v = ParseFloat(c, c.Str(0), &ok);
        c.ResultFloat(ok ? v : c.Float(1));
    });
    add("function CurrToStr(C: Currency): string", [](TPsCall &c) {
        // The slot only holds the double; the value is never stored anywhere else.
        TSlot v;
        v.d = c.Float(0);
        // Four decimals, then a trailing dot and zeros are stripped: 12.5 gives "12.5000", then
        // "12.5"; 100 gives "100".
        c.ResultStr(QString::number(v.d, 'f', 4).remove(QRegularExpression(QStringLiteral("\\.?0+$"))));
    });
    add("function StrToCurr(S: string): Currency", [](TPsCall &c) {
        const double v = ParseFloat(c, c.Str(0));
        // Magnitudes of 9.2e14 or more fail with the parse error.
        if (!(std::fabs(v) < 9.2e14))
            c.Fail(PsTr("'%1' is not a valid floating point value").arg(c.Str(0).left(100)));
        c.ResultFloat(v);
    });
    add("function IntToHex(Value: Int64; Digits: Integer): string", [](TPsCall &c) {
        // Digits only pads, clamped to 0..32; it never shortens. Negative values show their 64-bit
        // two's complement.
        c.ResultStr(QString::number(quint64(c.Int(0)), 16).toUpper().rightJustified(int(std::clamp<qint64>(c.Int(1), 0, 32)), QLatin1Char('0')));
    });
    add("function BoolToStr(B: Boolean): string",
        [](TPsCall &c) { c.ResultStr(c.Bool(0) ? QStringLiteral("True") : QStringLiteral("False")); });
    add("function FormatFloat(const Format: string; const Value: Extended): string",
        [](TPsCall &c) { c.ResultStr(PsFormatFloat(c.Str(0), c.Float(1))); });
    add("function FormatDateTime(const Format: string; const Value: TDateTime): string",
        [](TPsCall &c) { c.ResultStr(PsFormatDateTime(c.Str(0), c.Float(1))); });
    // Maths.
    add("function Sqrt(X: Extended): Extended", [](TPsCall &c) {
        // Negative arguments fail. The other maths routines return whatever the C library gives.
        if (c.Float(0) < 0)
            c.Fail(PsTr("Invalid floating point operation"));
        c.ResultFloat(std::sqrt(c.Float(0)));
    });
    add("function Sin(X: Extended): Extended", [](TPsCall &c) { c.ResultFloat(std::sin(c.Float(0))); });
    add("function Cos(X: Extended): Extended", [](TPsCall &c) { c.ResultFloat(std::cos(c.Float(0))); });
    add("function ArcTan(X: Extended): Extended", [](TPsCall &c) { c.ResultFloat(std::atan(c.Float(0))); });
    add("function Exp(X: Extended): Extended", [](TPsCall &c) { c.ResultFloat(std::exp(c.Float(0))); });
    add("function Ln(X: Extended): Extended", [](TPsCall &c) {
        // Zero and negative arguments fail rather than returning an infinity or NaN.
        if (c.Float(0) <= 0)
            c.Fail(PsTr("Invalid floating point operation"));
        c.ResultFloat(std::log(c.Float(0)));
    });
    add("function Power(Base, Exponent: Extended): Extended",
        [](TPsCall &c) { c.ResultFloat(std::pow(c.Float(0), c.Float(1))); });
    add("function Pi: Extended", [](TPsCall &c) { c.ResultFloat(M_PI); });
    // Round(2.5) gives 2 and Round(3.5) gives 4 in the default rounding mode; Trunc(-2.7) gives
    // -2. Values beyond the Int64 range fail.
    add("function Round(X: Extended): Int64", [](TPsCall &c) { c.ResultInt(RoundToInt(c, c.Float(0), false)); });
    add("function Trunc(X: Extended): Int64", [](TPsCall &c) { c.ResultInt(RoundToInt(c, c.Float(0), true)); });
    add("function Int(X: Extended): Extended", [](TPsCall &c) { c.ResultFloat(std::trunc(c.Float(0))); });
    add("function Frac(X: Extended): Extended",
        [](TPsCall &c) { c.ResultFloat(c.Float(0) - std::trunc(c.Float(0))); });
    add("function Odd(X: Int64): Boolean", [](TPsCall &c) { c.ResultBool(c.Int(0) & 1); });
    add("function Random(Range: Integer): Integer", [](TPsCall &c) {
        const qint64 r = c.Int(0);
        // Range 0 or below gives 0. Otherwise the value is uniform in 0..Range-1 from Qt's global
        // generator, which is why Randomize has nothing to do.
        c.ResultInt(r <= 0 ? 0 : qint64(QRandomGenerator::global()->bounded(quint32(r))));
    });
    add("procedure Randomize", [](TPsCall &) {});
    // Dates.
    add("function Now: TDateTime",
        [](TPsCall &c) { c.ResultFloat(PsDateTimeFrom(QDateTime::currentDateTime())); });
    // Date keeps only whole days of the local time and Time only the fraction; for the usual dates
    // after the epoch they add up to Now.
    add("function Date: TDateTime",
        [](TPsCall &c) { c.ResultFloat(std::trunc(PsDateTimeFrom(QDateTime::currentDateTime()))); });
    add("function Time: TDateTime", [](TPsCall &c) {
        const double v = PsDateTimeFrom(QDateTime::currentDateTime());
        c.ResultFloat(v - std::trunc(v));
    });
    add("function EncodeDate(Year, Month, Day: Word): TDateTime", [](TPsCall &c) {
        const QDate d(int(c.Int(0)), int(c.Int(1)), int(c.Int(2)));
        // QDate checks month lengths and leap years. Years below 1 are refused on top of that.
        if (!d.isValid() || c.Int(0) < 1)
            c.Fail(PsTr("Invalid argument to date encode"));
        c.ResultFloat(DtEncode(d.year(), d.month(), d.day(), 0, 0, 0, 0));
    });
    add("function EncodeTime(Hour, Min, Sec, MSec: Word): TDateTime", [](TPsCall &c) {
        // Only upper bounds are checked. The result is a pure fraction of a day, e.g. 18, 0, 0, 0
        // gives 0.75.
        if (c.Int(0) > 23 || c.Int(1) > 59 || c.Int(2) > 59 || c.Int(3) > 999)
            c.Fail(PsTr("Invalid argument to time encode"));
        c.ResultFloat((c.Int(0) * 3600000.0 + c.Int(1) * 60000.0 + c.Int(2) * 1000.0 + c.Int(3)) / 86400000.0);
    });
    add("procedure DecodeDate(const DateTime: TDateTime; var Year, Month, Day: Word)", [](TPsCall &c) {
        int y, m, d, h, n, s, ms;
        DtDecode(c.Float(0), y, m, d, h, n, s, ms);
        // Only the date parts go back, through var parameters 1 to 3; the decoded time is
        // discarded.
        c.SetInt(1, y);
        c.SetInt(2, m);
        c.SetInt(3, d);
    });
    add("procedure DecodeTime(const DateTime: TDateTime; var Hour, Min, Sec, MSec: Word)", [](TPsCall &c) {
        int y, m, d, h, n, s, ms;
        DtDecode(c.Float(0), y, m, d, h, n, s, ms);
        c.SetInt(1, h);
        c.SetInt(2, n);
        c.SetInt(3, s);
        c.SetInt(4, ms);
    });
    add("function DayOfWeek(const DateTime: TDateTime): Word", [](TPsCall &c) {
        // 1 = Sunday, as the scripts count.
        c.ResultInt(PsDateTimeTo(c.Float(0)).date().dayOfWeek() % 7 + 1);
    });
    add("function DateToStr(D: TDateTime): string",
        [](TPsCall &c) { c.ResultStr(PsFormatDateTime(QStringLiteral("dd.mm.yyyy"), c.Float(0))); });
    add("function TimeToStr(D: TDateTime): string",
        [](TPsCall &c) { c.ResultStr(PsFormatDateTime(QStringLiteral("hh:nn:ss"), c.Float(0))); });
    add("function DateTimeToStr(D: TDateTime): string",
        [](TPsCall &c) { c.ResultStr(PsFormatDateTime(QStringLiteral("dd.mm.yyyy hh:nn:ss"), c.Float(0))); });
    auto parseDate = [](TPsCall &c, const QString &text, bool withTime) {
        const QString s = text.trimmed();
        // The patterns are Qt's (MM month, mm minute), not the script letters. They are tried in
        // order, and the first that parses and passes the time check wins.
        for (const char *f : {"dd.MM.yyyy HH:mm:ss", "dd.MM.yyyy H:mm:ss", "dd.MM.yyyy HH:mm", "dd.MM.yyyy",
                              "yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd", "d.M.yyyy"}) {
            const QDateTime dt = QDateTime::fromString(s, QLatin1String(f));
            // StrToDate accepts only results at midnight, so a text carrying a time of day fails
            // there; StrToDateTime accepts it.
            if (dt.isValid() && (withTime || dt.time() == QTime(0, 0)))
                return PsDateTimeFrom(dt);
        }
        // Fail does not return, so the loop either returns a value or the call ends here.
        c.Fail(PsTr("'%1' is not a valid date").arg(text.left(100)));
    };
    add("function StrToDate(S: string): TDateTime", [parseDate](TPsCall &c) { c.ResultFloat(parseDate(c, c.Str(0), false)); });
    add("function StrToDateTime(S: string): TDateTime", [parseDate](TPsCall &c) { c.ResultFloat(parseDate(c, c.Str(0), true)); });
    add("function StrToTime(S: string): TDateTime", [](TPsCall &c) {
        const QString s = c.Str(0).trimmed();
        // Hours may have one digit. Seconds are optional, so "18:00" reads as 0.75.
        QTime t = QTime::fromString(s, QStringLiteral("H:mm:ss"));
        if (!t.isValid())
            t = QTime::fromString(s, QStringLiteral("H:mm"));
        if (!t.isValid())
            c.Fail(PsTr("'%1' is not a valid time").arg(s.left(100)));
        c.ResultFloat(t.msecsSinceStartOfDay() / 86400000.0);
    });
    // Variants.
    add("function VarIsNull(V: Variant): Boolean", [](TPsCall &c) {
        // A variant holding a null pointer type is what counts as Null. An invalid variant counts
        // as Empty instead.
        c.ResultBool(c.Var(0).metaType() == QMetaType::fromType<std::nullptr_t>());
    });
    add("function VarIsEmpty(V: Variant): Boolean", [](TPsCall &c) { c.ResultBool(!c.Var(0).isValid()); });
    add("function VarToStr(V: Variant): string", [](TPsCall &c) {
        const QVariant v = c.Var(0);
        // Null gives ''. Any other value goes through the normal string conversion of argument 0.
        c.ResultStr(v.metaType() == QMetaType::fromType<std::nullptr_t>() ? QString() : c.Str(0));
    });
    add("function VarArrayHighBound(V: Variant; Dim: Integer): Integer",
        [](TPsCall &c) { c.ResultInt(c.Var(0).toList().size() - 1); });
    add("function VarArrayGet(V: Variant; Index: Integer): Variant", [](TPsCall &c) {
        const QVariantList l = c.Var(0).toList();
        const qint64 i = c.Int(1);
        // Indexes are 0-based; anything outside 0..Count-1 fails and names the index.
        if (i < 0 || i >= l.size())
            c.Fail(PsTr("Index out of range (%1)").arg(i));
        c.ResultVar(l[qsizetype(i)]);
    });
    // Errors.
    add("procedure RaiseException(Code: Integer; Msg: string)", [](TPsCall &c) { c.Fail(c.Str(1)); });
}

} // namespace ps
