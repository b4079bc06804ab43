// The formula evaluator: operators, functions, variables, stamps, number
// reading and printing, error texts, the bounds that stop hostile formulas,
// and the card-mask conversion in both forms.

#include "uCalcul.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

namespace {

const QDateTime kNow(QDate(2024, 2, 29), QTime(13, 5, 7, 89));
const QString kVars = QStringLiteral("s=\"abcdef\"\nx=1,5\nn=7\nq=\"say \"\"hi\"\"\"\nself=\"eval(self)\"");

// A day count worked out independently of the evaluator.
const char *strtostampOf(int y, int m, int d)
{
    // The text lives in a static buffer so the returned pointer outlives the call. Each call
    // overwrites it, and row() copies it into a QString at once. Days count from 1899-12-30, so
    // 2024-02-01 gives 45292 + 31 = 45323.
    static QByteArray text;
    text = QByteArray::number(QDate(1899, 12, 30).daysTo(QDate(y, m, d)));
    return text.constData();
}

// Everything one evaluation reports, captured right after Evaluate. Result holds text values
// wrapped in double quotes and numbers bare. Kind is compared with ckNumeric or ckString.
struct TRun
{
    QString Result;
    int Kind = 0;
    bool Error = false;
    QString Text;
    QString Variables;
};

// Each call uses a fresh TCalcul with the clock pinned to kNow, so rows that read date, now or
// time are repeatable. Variables are given one name=value per line; text values are quoted with
// inner quotes doubled, as q in kVars shows.
TRun Run(const QString &formula, const QString &vars = kVars)
{
    TCalcul c;
    c.SetClock(kNow);
    c.SetVariables(vars);
    c.Formula = formula;
    TRun r;
    const bool ok = c.Evaluate(r.Result);
    r.Kind = c.ResultKind();
    r.Error = c.ErrorFlag();
    r.Text = c.ErrorText();
    r.Variables = c.Variables();
    // Evaluate's return value and ErrorFlag must agree. If they do not, Text is overwritten with a
    // message that no row expects. evaluate() then fails on its empty-text check and errors() on
    // its exact-text check.
    if (ok == r.Error)
        r.Text = QStringLiteral("Evaluate's answer disagrees with ErrorFlag");
    return r;
}

} // namespace

class TstCalcul : public QObject
{
    Q_OBJECT

private slots:
    void evaluate_data();
    void evaluate();
    void errors_data();
    void errors();
    void variablesAfter_data();
    void variablesAfter();
    void compile_data();
    void compile();
    void realClock();
    void reuse();
    void bounds_data();
    void bounds();
    void cardMask_data();
    void cardMask();
};

void TstCalcul::evaluate_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("kind");

    // The kind defaults to ckNumeric. text() below serves rows whose result is a string, and adds
    // the quotes the evaluator puts around it.
    const auto row = [](const char *name, const char *formula, const char *result, int kind = ckNumeric) {
        QTest::newRow(name) << QString::fromUtf8(formula) << QString::fromUtf8(result) << kind;
    };
    const auto text = [&](const char *name, const char *formula, const char *result) {
        QTest::newRow(name) << QString::fromUtf8(formula) << QLatin1Char('"') + QString::fromUtf8(result) + QLatin1Char('"')
                            << int(ckString);
    };
    // arithmetic and precedence
    row("precedence", "2+3*4", "14");
    row("quotient", "10/4", "2.5");
    row("div", "10 div 4", "2");
    // Division by zero, and even by a divisor as small as 1e-9, yields 0 and raises no error, for
    // both div and /.
    row("div by zero", "10 div 0", "0");
    row("quotient by zero", "10/0", "0");
    row("tiny divisor", "1/0.000000001", "0");
    row("mod", "10 mod 3", "1");
    row("mod negative", "-7 mod 3", "-1");
    // = binds tighter than +. (1 = 1) gives 1, and adding 1 gives 2.
    row("comparison binds first", "1 = 1 + 1", "2");
    // A minus glued to a digit is part of the literal, so -2^2 squares -2 to get 4. With a blank
    // after the minus, it negates the whole power and gives -4.
    row("negative literal", "-2^2", "4");
    row("unary minus", "- 2^2", "-4");
    row("unary minus whole term", "- n*3", "-21");
    row("unary plus", "+3", "3");
    row("minus minus", "1- -2", "3");
    row("negative after paren", "(-2)*3", "-6");
    row("negative in function", "abs(-2)", "2");
    // ^ groups from the left: (2^3)^2 = 64, not 2^9 = 512.
    row("power left assoc", "2^3^2", "64");
    row("power of name", "n^2", "49");
    row("power in parens", "2^(3)", "8");
    // Blanks, tabs and braces are skipped. Trailing semicolons add no statement.
    row("blanks and braces skipped", "{1}+\t2", "3");
    row("trailing semicolons", "2+2;; ", "4");
    // number formatting and reading
    row("format third", "1/3", "0.333333333333");
    row("format integer", "5", "5");
    row("format half", "2.5", "2.5");
    row("format negative", "-0.25", "-0.25");
    row("format tiny", "0.0000000000001*1", "0");
    row("format big", "1e15*10", "10000000000000000");
    row("exponent literal", "1.5e3+0", "1500");
    // x is stored as "1,5". Read as a number, the comma counts as the decimal point (1.5 × 2 = 3),
    // but the variable on its own returns the text as written.
    row("comma decimal", "x*2", "3");
    row("variable as written", "x", "1,5");
    // Operands of div close to an integer are read as that integer, so 2.9999999 acts as 3. That
    // gives 10 div 3 = 3 and -10 div 3 = -3.
    row("integer reading", "10 div 2.9999999", "3");
    row("integer reading negative", "-10 div 2.9999999", "-3");
    // 1e-400 lies below the double range and reads as 0, so the sum is 1.
    row("underflow reads as zero", "1e-400+1", "1");
    // text operators
    text("concat", "\"ab\"|\"cd\"", "abcd");
    // || concatenates like |, turning the number 7 into text.
    text("concat double bar", "\"ab\"||n", "ab7");
    row("equal texts", "\"a\"=\"a\"", "1");
    row("equal is exact", "\"a\"=\"A\"", "0");
    row("not equal", "1<>2", "1");
    // Texts that both read as numbers compare numerically, so 10 < 9 is false. Other texts compare
    // as text.
    row("numeric less", "\"10\" < \"9\"", "0");
    row("text fallback", "\"b\" < \"a\"", "0");
    row("less equal", "2 <= 2", "1");
    row("greater", "3 > 2", "1");
    row("greater equal", "3 >= 4", "0");
    row("and", "(1=1) and (2=2)", "1");
    // and and or stop once the left operand decides, so the unknown name on the right is never
    // looked up.
    row("and short circuit", "0 and nosuch", "0");
    row("or short circuit", "1 or nosuch", "1");
    row("or", "0 or 0", "0");
    // 0.5 counts as false here, and logic(0.5) below agrees. logic(0.9999999) counts as true.
    row("truth is one or more", "0.5 or 0", "0");
    // in compares numerically, so 2.0 matches 2 and 3 matches 3.00.
    row("in", "2 in [1, 2, 3]", "1");
    row("in decimal", "2.0 in [1,2]", "1");
    row("in set decimals", "3 in [1.0, 3.00]", "1");
    row("in strings", "\"a\" in [\"a\", \"b\"]", "1");
    row("not in", "4 in [1,2] ", "0");
    // like uses SQL patterns (% for any run, _ for one character) and ignores case. wildcard uses
    // * and ? and also ignores case, so "?" cannot match two characters.
    row("like", "\"Abc\" like \"a%\"", "1");
    row("like one", "\"abc\" like \"_B_\"", "1");
    row("like no", "\"abc\" like \"%x%\"", "0");
    row("wildcard", "\"a.txt\" wildcard \"*.TXT\"", "1");
    row("wildcard one", "\"ab\" wildcard \"?\"", "0");
    // Semicolons separate statements, and the last one gives the value. The result kind is taken
    // from the first statement, so "a";5 returns 5 as text.
    row("semicolon", "1;2", "2");
    text("semicolon keeps guess", "\"a\";5", "5");
    // variables and assignments
    text("string variable", "s", "abcdef");
    text("quotes inside", "q", "say \"hi\"");
    // Variable names ignore case. A name in single quotes is read as a plain name.
    row("case of names", "N+1", "8");
    // An assignment holds for the rest of the formula and, as variablesAfter shows, is written
    // back to the variable list.
    row("assignment", "x:=5; x*2", "10");
    row("assignment blank", "x :=5; x*2", "1,5");
    row("two assignments", "a:=1; b:=a+1; a+b", "3");
    row("reassignment", "a:=1; a:=a+1; a", "2");
    text("string assignment", "a:=\"q\"|\"w\"; a", "qw");
    row("quoted name", "'n'+1", "8");
    // one-argument functions
    row("sin", "sin(0)", "0");
    row("sin negative", "sin(-2)", "-0.909297426826");
    row("cos", "cos(0)", "1");
    row("tg", "tg(1)", "1.557407724655");
    row("ctg", "ctg(1)", "0.642092615934");
    row("ctg zero", "ctg(0)", "0");
    row("arcsin", "arcsin(1)", "1.570796326795");
    row("arccos", "arccos(1)", "0");
    row("arctg", "arctg(1)", "0.785398163397");
    row("arcctg", "arcctg(1)", "0.785398163397");
    row("sh", "sh(1)", "1.175201193644");
    row("ch", "ch(0)", "1");
    row("th", "th(1)", "0.761594155956");
    row("cth", "cth(1)", "1.313035285499");
    row("abs", "abs(-3)", "3");
    row("sqrt", "sqrt(16)", "4");
    row("ln", "ln(1)", "0");
    row("exp", "exp(0)", "1");
    // sign treats values within about 1e-9 of zero as zero.
    row("sign below", "sign(-5)", "-1");
    row("sign between", "sign(0.000000001)", "0");
    row("sign above", "sign(0.1)", "1");
    // heaviside and its short name h give 1 at zero and 0 below it.
    row("heaviside", "heaviside(0)", "1");
    row("h", "h(-0.1)", "0");
    row("frac", "frac(2.75)", "0.75");
    row("trunc", "trunc(-2.75)", "-2");
    row("not", "not(0)", "1");
    row("not one", "not(1)", "0");
    row("logic", "logic(0.9999999)", "1");
    row("logic zero", "logic(0.5)", "0");
    // numeric drops blanks and reads a comma as the decimal point, so " 1 000,5" gives 1000.5.
    row("numeric", "numeric(\" 1 000,5\")", "1000.5");
    text("string", "string(5)", "5");
    row("length", "length(\"abc\")", "3");
    text("trim", "trim(\"  a  \")|\"!\"", "a!");
    text("trimleft", "trimleft(\"  a \")|\"!\"", "a !");
    text("trimright", "trimright(\"  a \")|\"!\"", "  a!");
    text("upper", "upper(\"abc\")", "ABC");
    text("lower", "lower(\"ÀBC\")", "àbc");
    text("char", "char(65)", "A");
    row("ascii", "ascii(\"A\")", "65");
    // ascii of an empty text gives an empty result. errors_data shows that this result cannot be
    // used as a number.
    row("ascii empty", "ascii(\"\")", "");
    row("existvar", "existvar(\"S\")", "1");
    row("existvar not", "existvar(\"nosuch\")", "0");
    // freevar removes s, so existvar then gives 0. The sum of 1 is freevar's own result.
    row("freevar", "freevar(\"s\")+existvar(\"s\")", "1");
    row("eval", "eval(\"1+2\")", "3");
    text("eval string", "eval(\"upper(s)\")", "ABCDEF");
    row("eval sees variables", "eval(\"n*2\")", "14");
    // Changes made inside eval do not reach the outer list. n:=1 gives 1 inside, the outer n stays
    // 7, and the total is 8.
    row("eval keeps its variables", "eval(\"n:=1; n\")+n", "8");
    // stamps with the clock fixed at 2024-02-29 13:05:07.089
    text("date", "date", "2024/02/29");
    text("now", "now", "2024/02/29 13:05:07.089");
    text("time", "time", "13:05:07.089");
    row("weekday", "weekday(date)", "4");
    row("year", "year(now)", "2024");
    row("month", "month(now)", "2");
    row("day", "day(now)", "29");
    row("hour", "hour(now)", "13");
    row("minute", "minute(now)", "5");
    row("sec", "sec(now)", "7");
    // Stamps count days from 1899-12-30, with the time as a fraction. Noon on 2024-02-29 is 45351
    // + 0.5, and 18:00 alone is 0.75. A missing month or day means January 1.
    row("strtostamp", "strtostamp(\"2024/02/29 12:00\")", "45351.5");
    row("strtostamp blanks", "strtostamp(\"2024 / 2 / 29  12 : 00\")", "45351.5");
    row("strtostamp year only", "strtostamp(\"2024\")", "45292");
    row("strtostamp time only", "strtostamp(\"18:00\")", "0.75");
    // Out-of-range parts carry over. Month 14 of 2023 is February 2024, and day 32 of month 13 of
    // 2024 is 1 February. Month 0 is December of the year before, and hour 25 moves to the next
    // day.
    row("strtostamp month carry", "strtostamp(\"2023/14/1\")", strtostampOf(2024, 2, 1));
    row("day carry", "day(\"2024/13/32\")", "1");
    row("month carry", "month(\"2024/13/32\")", "2");
    row("month below one", "year(\"2024/0/1\")", "2023");
    row("time carry", "day(\"2024/1/1 25:00\")", "2");
    // Year 0 reads as year 1. Parts that are left out default to 1.
    row("before year one", "year(\"0/1/1\")", "1");
    row("missing parts", "month(\"2024/\")", "1");
    // These functions turn day numbers back into the same text forms. Stamp 0 is 1899/12/30.
    text("stamptostr", "stamptostr(45351.5)", "2024/02/29 12:00:00.000");
    text("stamptodatestr", "stamptodatestr(0)", "1899/12/30");
    text("stamptotimestr", "stamptotimestr(0.75)", "18:00:00.000");
    // lastday gives the length of the stamp's month under the Gregorian leap rule: February has 29
    // days in 2024 but only 28 in 1900.
    row("lastday leap", "lastday(strtostamp(\"2024/02/10\"))", "29");
    row("lastday", "lastday(strtostamp(\"2023/02/10\"))", "28");
    row("lastday century", "lastday(strtostamp(\"1900/02/10\"))", "28");
    // functions with argument lists, grouping included
    text("copy", "copy(\"abcdef\",2,3)", "bcd");
    text("copy beyond", "copy(\"abc\",5)", "");
    text("copy default count", "copy(s, 1+2)", "cdef");
    text("copy nested", "copy(copy(s,2),2,2)", "cd");
    text("copy no count", "copy(s,0,2)", "ab");
    // copyto takes start and end positions, both included. An end before the start gives an empty
    // text.
    text("copyto", "copyto(\"abcdef\",2,4)", "bcd");
    text("copyto reversed", "copyto(\"abcdef\",4,2)", "");
    text("copyto default", "copyto(s,5)", "ef");
    row("pos", "pos(\"cd\",\"abcdef\")", "3");
    row("pos absent", "pos(\"x\",s)", "0");
    // delete removes count characters from a 1-based position, or everything from there when the
    // count is missing. A position past the end changes nothing.
    text("delete", "delete(\"abcdef\",2,2)", "adef");
    text("delete rest", "delete(\"abcdef\",3)", "ab");
    text("delete beyond", "delete(\"abc\",5)", "abc");
    // replace ignores case and replaces every occurrence by default. A fourth argument of 0 stops
    // after the first match. A fifth argument of 0 makes case matter, so "A" is skipped.
    text("replace", "replace(\"aXa\",\"x\",\"yy\")", "ayya");
    text("replace once", "replace(\"aAa\",\"a\",\"b\",0)", "bAa");
    text("replace with case", "replace(\"aAa\",\"a\",\"b\",1,0)", "bAb");
    // insert clamps the position to the text's end, so 99 appends.
    text("insert", "insert(\"abc\",\"Z\",2)", "aZbc");
    text("insert clamped", "insert(\"abc\",\"Z\",99)", "abcZ");
    text("insert empty", "insert(\"\",\"Z\",5)", "Z");
    // A condition of 1 picks the second argument and 2 already picks the third. Commas inside
    // quoted texts do not split arguments.
    text("iff", "iff(1,\"a\",\"b\")", "a");
    text("iff else", "iff(2,\"a\",\"b\")", "b");
    text("iff with commas in strings", "iff(0,\"a,b\",\"c,d\")", "c,d");
    // A base below 2 is raised to 2, and a negative number keeps its sign. For 1e18 only the low
    // 32 binary digits come back (its low 32 bits are 0xA7640000).
    text("numbase", "numbase(255,16)", "FF");
    text("numbase clamped", "numbase(5,1)", "101");
    text("numbase negative", "numbase(-10,2)", "-1010");
    text("numbase 32 digits", "numbase(1e18, 2)", "10100111011001000000000000000000");
    // basenum reads digits in either case. A digit invalid for the base, or a result of 0, gives
    // an empty value.
    row("basenum", "basenum(\"ff\",16)", "255");
    row("basenum zeros", "basenum(\"0011\",2)", "3");
    row("basenum bad digit", "basenum(\"zz\",16)", "");
    row("basenum below one", "basenum(\"0\",2)", "");
    // The aggregates take any number of arguments, including one, and nest: maxval(1,2) +
    // minval(3,4) = 2 + 3 = 5.
    row("maxval", "maxval(1,5,3)", "5");
    row("minval", "minval(3,1,2)", "1");
    row("sumval", "sumval(1,2,3,4,5,6,7)", "28");
    row("avgval", "avgval(1,2)", "1.5");
    row("sumval one", "sumval(4)", "4");
    row("aggregate nested", "sumval(maxval(1,2),minval(3,4))", "5");
}

void TstCalcul::evaluate()
{
    QFETCH(QString, formula);
    QFETCH(QString, result);
    QFETCH(int, kind);
    const TRun r = Run(formula);
    // Each row must succeed with an empty error text, then match both the printed value and its
    // kind.
    QCOMPARE(r.Text, QString());
    QVERIFY(!r.Error);
    QCOMPARE(r.Result, result);
    QCOMPARE(r.Kind, kind);
}

void TstCalcul::errors_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("error");
    const auto row = [](const char *name, const char *formula, const QString &error) {
        QTest::newRow(name) << QString::fromUtf8(formula) << error;
    };
    // With no blank after the operator, 2*-3 is rejected with the same text as an empty formula,
    // while 1- -2 above passes.
    row("operand after operator", "2*-3", QStringLiteral("? operand "));
    row("empty", "", QStringLiteral("? operand "));
    row("string end", "\"abc", QStringLiteral("String value end error"));
    row("number point", "1.+2", QStringLiteral("Wrong number in 1.+2"));
    row("number exponent", "1e+x", QStringLiteral("Wrong number in 1e+x"));
    row("set", "[1,2", QStringLiteral("Invalid set parameter [..]"));
    row("set closed by paren", "(2 in [1,2])", QStringLiteral("Invalid set parameter [..]"));
    row("quoted name", "'ab", QStringLiteral("Invalid varaible name 'ab"));
    row("function", "Foo(1)", QStringLiteral("Invalid function Foo...)"));
    // After ^ only a single number is accepted, bare or in parentheses. An expression, a sign or a
    // set all fail.
    row("exponent", "2^(1+1)", QStringLiteral("Invalid values"));
    row("exponent sign", "2^-1", QStringLiteral("Invalid values"));
    row("exponent set", "2^[1]", QStringLiteral("Invalid values"));
    row("expression", "1 2", QStringLiteral("Invalid expression"));
    row("unknown variable", "y+1", QStringLiteral("Unknown variable:y"));
    row("invalid character", "_y", QStringLiteral("Unknown variable:_y, invalid character in name"));
    row("conversion", "\"a\"+1", QStringLiteral("Error, convert to numeric value:a"));
    row("conversion empty", "ascii(\"\")+1", QStringLiteral("Error, convert to numeric value:"));
    // Only the first error is reported, and z is never named.
    row("first error kept", "y+z", QStringLiteral("Unknown variable:y"));
    row("not enough params", "copy(\"abc\")", QStringLiteral("Not enough params"));
    row("not enough for replace", "replace(\"a\",\"b\")", QStringLiteral("Not enough params"));
    // Comma lists are accepted only as arguments of functions that take several. Elsewhere they
    // end as an error.
    row("comma outside function", "(1,2)", QStringLiteral("Internal error, function with params"));
    row("list to one-argument function", "sin(1,2)", QStringLiteral("Internal error, function with params"));
    row("in without set", "2 in 3", QStringLiteral("Invalid parameter for operation in [..]"));
    row("unbalanced open", "(1", QStringLiteral("invalid formule"));
    row("unbalanced close", "1)", QStringLiteral("invalid formule"));
    row("comma at top", "1,2", QStringLiteral("invalid formule"));
    row("assignment to the end", "length(a:=\"ab\")", QStringLiteral("invalid formule"));
    // Errors raised inside eval or inside an assignment come back as the formula's own error.
    row("error inside eval", "eval(\"1+\")", QStringLiteral("? operand "));
    row("error inside assignment", "a:=nosuch; 1", QStringLiteral("Unknown variable:nosuch"));
    // Faults of the arithmetic end as errors, never as inf or nan texts.
    row("overflow", "1e308*10", QStringLiteral("invalid formule"));
    // A literal beyond the double range fails while being read, and the message names the literal.
    // The text "inf" is treated the same way.
    row("literal overflow", "1e999+1", QStringLiteral("Error, convert to numeric value:1e999"));
    row("ln zero", "ln(0)", QStringLiteral("invalid formule"));
    row("sqrt negative", "sqrt(-1)", QStringLiteral("invalid formule"));
    row("cth zero", "cth(0)", QStringLiteral("invalid formule"));
    row("mod zero", "10 mod 0", QStringLiteral("invalid formule"));
    // div on values outside the integer range, char codes below 0, stamps past the representable
    // range and years above 9999 all end as the generic formula error.
    row("integer out of range", "9e30 div 1", QStringLiteral("invalid formule"));
    row("char out of range", "char(-1)", QStringLiteral("invalid formule"));
    row("stamp out of range", "stamptostr(1e9)", QStringLiteral("invalid formule"));
    row("year beyond 9999", "year(\"10000/1/1\")", QStringLiteral("invalid formule"));
    row("stamp text", "year(\"2024/x/1\")", QStringLiteral("Error, convert to numeric value:x"));
    row("inf is no number", "\"inf\"*1", QStringLiteral("Error, convert to numeric value:inf"));
}

void TstCalcul::errors()
{
    QFETCH(QString, formula);
    QFETCH(QString, error);
    const TRun r = Run(formula);
    QVERIFY2(r.Error, qPrintable(r.Result));
    QCOMPARE(r.Text, error);
}

void TstCalcul::variablesAfter_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // After the assignment the list holds x=5, and neither the old x=1,5 nor a line @@x=[5].
    QTest::newRow("assignment") << QStringLiteral("x:=5; x*2") << QStringList{QStringLiteral("x=5")}
                                << QStringList{QStringLiteral("@@x=[5]"), QStringLiteral("x=1,5")};
    QTest::newRow("string assignment") << QStringLiteral("t:=\"a\"|\"b\"; t") << QStringList{QStringLiteral("t=\"ab\"")}
                                       << QStringList{};
    QTest::newRow("freevar") << QStringLiteral("freevar(\"n\")") << QStringList{} << QStringList{QStringLiteral("n=7")};
    QTest::newRow("eval changes stay inside") << QStringLiteral("eval(\"n:=1; n\")") << QStringList{QStringLiteral("n=7")}
                                              << QStringList{QStringLiteral("n=1")};
    // Evaluate adds date, now and time to the list, quoted like other text values.
    QTest::newRow("stamps") << QStringLiteral("1")
                            << QStringList{QStringLiteral("date=\"2024/02/29\""), QStringLiteral("now=\"2024/02/29 13:05:07.089\""),
                                           QStringLiteral("time=\"13:05:07.089\"")}
                            << QStringList{};
}

void TstCalcul::variablesAfter()
{
    QFETCH(QString, formula);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const TRun r = Run(formula);
    QVERIFY2(!r.Error, qPrintable(r.Text));
    // Lines are compared whole, so "n=7" cannot match a longer line such as "n=70".
    const QStringList lines = r.Variables.split(QLatin1Char('\n'));
    for (const QString &line : present)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral(" missing in ") + r.Variables));
    for (const QString &line : absent)
        QVERIFY2(!lines.contains(line), qPrintable(line + QStringLiteral(" left in ") + r.Variables));
}

void TstCalcul::compile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("nodes");
    QTest::newRow("one") << QStringLiteral("1") << 1;
    // Compile returns the node count, or -1 on any error. For 1+2*3 that is three operands plus
    // two operators, 5 in all.
    QTest::newRow("sum") << QStringLiteral("1+2*3") << 5;
    QTest::newRow("grouped call") << QStringLiteral("copy((s),(2))") << 4;
    QTest::newRow("unbalanced") << QStringLiteral("(1+2") << -1;
    QTest::newRow("extra close") << QStringLiteral("1+2)") << -1;
    QTest::newRow("error") << QStringLiteral("1+") << -1;
}

void TstCalcul::compile()
{
    QFETCH(QString, text);
    QFETCH(int, nodes);
    TCalcul c;
    QCOMPARE(c.Compile(text, false), nodes);
    QString value;
    // Compiling alone does not create the stamp variables that Evaluate adds.
    QVERIFY(!c.VariableValue(QStringLiteral("now"), value));
}

// With the real clock the stamps keep their shape.
void TstCalcul::realClock()
{
    TCalcul c;
    c.Formula = QStringLiteral("now");
    QString now;
    QVERIFY(c.Evaluate(now));
    QVERIFY2(QRegularExpression(QStringLiteral("^\"\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\"$")).match(now).hasMatch(),
             qPrintable(now));
    // now, date and time must come from one clock reading. The stamp of now then equals date plus
    // time within 0.00001 day, under a second.
    c.Formula = QStringLiteral("abs(strtostamp(now) - strtostamp(date) - strtostamp(time)) < 0.00001");
    QString same;
    QVERIFY(c.Evaluate(same));
    QCOMPARE(same, QStringLiteral("1"));
}

// Variables persist in the object; errors do not.
void TstCalcul::reuse()
{
    TCalcul c;
    QString r;
    c.Formula = QStringLiteral("k:=41; k");
    QVERIFY(c.Evaluate(r));
    c.Formula = QStringLiteral("nosuch");
    // A failed evaluation leaves k in place. The next success clears both the error flag and the
    // error text.
    QVERIFY(!c.Evaluate(r));
    c.Formula = QStringLiteral("k+1");
    QVERIFY(c.Evaluate(r));
    QCOMPARE(r, QStringLiteral("42"));
    QVERIFY(!c.ErrorFlag());
    QCOMPARE(c.ErrorText(), QString());
}

void TstCalcul::bounds_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("variables");
    QTest::addColumn<QStringList>("errors"); // the error texts allowed; none: must succeed

    // 5000 nested parentheses must hit the depth bound instead of exhausting the stack.
    const QString deep = QString(5000, QLatin1Char('(')) + QLatin1Char('1') + QString(5000, QLatin1Char(')'));
    QTest::newRow("deep parentheses") << deep << QString() << QStringList{QStringLiteral("Formula nested too deeply")};
    QString calls;
    for (int i = 0; i < 3000; ++i)
        calls += QStringLiteral("abs(");
    calls += QLatin1Char('1') + QString(3000, QLatin1Char(')'));
    QTest::newRow("deep calls") << calls << QString() << QStringList{QStringLiteral("Formula nested too deeply")};
    // A flat chain of 9001 terms is long but shallow, so it must evaluate without tripping any
    // bound.
    QString chain = QStringLiteral("1");
    for (int i = 0; i < 9000; ++i)
        chain += QStringLiteral("+1");
    QTest::newRow("long chain") << chain << QString() << QStringList();
    // self's value evaluates itself again without end, and only the depth bound can stop it. The
    // same holds for the pair a and b below.
    QTest::newRow("self evaluation") << QStringLiteral("eval(self)") << QStringLiteral("self=\"eval(self)\"")
                                     << QStringList{QStringLiteral("Formula nested too deeply")};
    QTest::newRow("mutual evaluation") << QStringLiteral("eval(a)") << QStringLiteral("a=\"eval(b)\"\nb=\"eval(a)\"")
                                       << QStringList{QStringLiteral("Formula nested too deeply")};
    // Three evals per level triple the work at each level, so either the work bound or the depth
    // bound may fire first.
    QTest::newRow("branching evaluation") << QStringLiteral("eval(a)") << QStringLiteral("a=\"eval(a)+eval(a)+eval(a)\"")
                                          << QStringList{QStringLiteral("Formula too complex"),
                                                         QStringLiteral("Formula nested too deeply")}; // either bound will do
    QTest::newRow("assignment evaluating itself") << QStringLiteral("a:=eval(a); a") << QStringLiteral("a=\"eval(a)\"")
                                                  << QStringList{QStringLiteral("Formula nested too deeply")};
    // Eleven doublings of 1000 characters would reach 1000 × 2^11 = 2,048,000 characters. The
    // length bound must stop them.
    QTest::newRow("doubling text")
        << QStringLiteral("t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t:=t|t; t")
        << QStringLiteral("t=\"%1\"").arg(QString(1000, QLatin1Char('x')))
        << QStringList{QStringLiteral("Formula value too long")};
    // Each replace puts t's 200 characters in place of every x. That gives 200 × 200 = 40,000
    // characters, then 8,000,000, then 1,600,000,000.
    QTest::newRow("replace growth") << QStringLiteral("replace(replace(replace(t,\"x\",t),\"x\",t),\"x\",t)")
                                    << QStringLiteral("t=\"%1\"").arg(QString(200, QLatin1Char('x')))
                                    << QStringList{QStringLiteral("Formula value too long")};
    // A valid number whose printed form is very long must still succeed with a non-empty result.
    QTest::newRow("huge number text") << QStringLiteral("1e300*1") << QString() << QStringList();
}

void TstCalcul::bounds()
{
    QFETCH(QString, formula);
    QFETCH(QString, variables);
    QFETCH(QStringList, errors);
    QElapsedTimer timer;
    timer.start();
    const TRun r = Run(formula, variables);
    // Every row must finish within 10 s, whatever its result.
    QVERIFY2(timer.elapsed() < 10000, "a bound must stop the run quickly");
    if (errors.isEmpty()) {
        QVERIFY2(!r.Error, qPrintable(r.Text));
        QVERIFY(!r.Result.isEmpty());
    } else {
        QVERIFY(r.Error);
        QVERIFY2(errors.contains(r.Text), qPrintable(r.Text));
    }
}

void TstCalcul::cardMask_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("read");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("number");
    // A mask starting with = is a formula that sees the read text as the variable Value. Any other
    // mask is matched character by character.
    const QString formula = QStringLiteral("=copy(Value, 3, 8)");
    // In a character mask, * skips any one character, # takes one digit into the number, and every
    // other character must match as written. The read must have exactly the mask's length.
    const QString chars = QStringLiteral("**########**");
    QTest::newRow("formula") << formula << QStringLiteral("XX12345678YY") << true << QStringLiteral("12345678");
    QTest::newRow("char mask") << chars << QStringLiteral("XX12345678YY") << true << QStringLiteral("12345678");
    QTest::newRow("char mask length") << chars << QStringLiteral("XX12345678Y") << false << QString();
    QTest::newRow("char mask letter") << chars << QStringLiteral("XX1234567AYY") << false << QString();
    QTest::newRow("char mask literal") << QStringLiteral(";####?") << QStringLiteral(";1234?") << true << QStringLiteral("1234");
    QTest::newRow("char mask literal differs") << QStringLiteral(";####?") << QStringLiteral(":1234?") << false << QString();
    // An empty read passes and gives an empty number.
    QTest::newRow("char mask empty read") << chars << QString() << true << QString();
    QTest::newRow("formula numeric") << QStringLiteral("=numeric(Value)*2") << QStringLiteral("21") << true << QStringLiteral("42");
    QTest::newRow("formula quote in read") << QStringLiteral("=Value") << QStringLiteral("a\"b") << true << QStringLiteral("a\"b");
    // A formula whose result is empty counts as a failure.
    QTest::newRow("formula empty result") << QStringLiteral("=copy(Value, 30, 8)") << QStringLiteral("XX12345678YY") << false
                                          << QString();
    QTest::newRow("formula error") << QStringLiteral("=copy(Value") << QStringLiteral("XX12345678YY") << false << QString();
    QTest::newRow("formula unknown variable") << QStringLiteral("=Card") << QStringLiteral("1") << false << QString();
    QTest::newRow("formula reads are not formulas") << QStringLiteral("=eval(Value)") << QStringLiteral("eval(Value)") << false
                                                   << QString();
    // With no mask the read is returned as it is.
    QTest::newRow("no mask") << QString() << QStringLiteral("123") << true << QStringLiteral("123");
}

void TstCalcul::cardMask()
{
    QFETCH(QString, mask);
    QFETCH(QString, read);
    QFETCH(bool, ok);
    QFETCH(QString, number);
    // got starts as "stale", so every row proves that ConvertCardNumber overwrites it. On failure
    // it is left empty.
    QString got = QStringLiteral("stale");
    QCOMPARE(ConvertCardNumber(mask, read, got), ok);
    QCOMPARE(got, number);
}

QTEST_GUILESS_MAIN(TstCalcul)
#include "tst_calcul.moc"
