// The script engine: a table of language cases (output, compiler message or
// run-time error with its line), the bounds of a run, and the debugger calls
// driven from another thread.

#include "PsEngine.h"

#include <QtTest>

#include <thread>

using namespace ps;

namespace {

// A script with Print(...) collecting lines joined by "|".
struct TRun
{
    TPsScript Script;
    QStringList Out;
    TRun()
    {
        // The declaration is given as Pascal text. The callback reads argument 0 as a string and
        // appends it to Out, which language() joins with "|".
        Script.AddFunction(QStringLiteral("procedure Print(S: string)"), [this](TPsCall &c) { Out << c.Str(0); });
    }
};

QString Wrap(const QString &body)
{
    // Wraps a bare statement list in begin ... end. unless the text already contains "begin"
    // anywhere, in any case. compileErrors and runtimeErrors do not call Wrap, so their expected
    // lines count from the literal's first line.
    return body.contains(QLatin1String("begin"), Qt::CaseInsensitive) ? body : QStringLiteral("begin\n") + body + QStringLiteral("\nend.");
}

} // namespace

class TestPsEngine : public QObject
{
    Q_OBJECT
private slots:
    void language_data();
    void language();
    void compileErrors_data();
    void compileErrors();
    void runtimeErrors_data();
    void runtimeErrors();
    void bounds_data();
    void bounds();
    void hostFunctions();
    void debuggerFromAnotherThread();
    void stopFromIdle();
    void watchErrors();
};

void TestPsEngine::language_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("output");

    // div truncates toward zero, so -7 div 2 is -3. * binds tighter than +, so 2 * 3 + 4 = 10.
    QTest::newRow("integer arithmetic") << "Print(IntToStr(7 div 2) + ' ' + IntToStr(7 mod 3) + ' ' + IntToStr(-7 div 2) + ' ' + IntToStr(2 * 3 + 4));"
                                        << "3 1 -3 10";
    // 2147483647 + 1 wraps to -2147483648 in a 32-bit Integer. An Int64 holds 2147483647 × 4 =
    // 8589934588.
    QTest::newRow("integer wraps at 32 bits") << "var i: Integer; begin i := 2147483647; i := i + 1; Print(IntToStr(i)); end."
                                              << "-2147483648";
    QTest::newRow("int64") << "var i: Int64; begin i := 2147483647; i := i * 4; Print(IntToStr(i)); end." << "8589934588";
    // A Byte keeps the low 8 bits, so 250 + 10 = 260 becomes 260 − 256 = 4.
    QTest::newRow("byte narrows") << "var b: Byte; begin b := 250; b := b + 10; Print(IntToStr(b)); end." << "4";
    QTest::newRow("cardinal") << "var c: Cardinal; begin c := 4000000000; Print(IntToStr(c)); end." << "4000000000";
    QTest::newRow("float") << "var x: Double; begin x := 1 / 4 + 2; Print(FloatToStr(x)); Print(FormatFloat('0.00', 2 / 3)); end."
                           << "2.25|0.67";
    // Ten additions of 0.1 sum to exactly 1 in Currency, with no binary rounding left over. Times
    // 3 that is exactly 3.
    QTest::newRow("currency exact") << "var c: Currency; i: Integer; begin c := 0; for i := 1 to 10 do c := c + 0.1; "
                                       "Print(CurrToStr(c)); Print(CurrToStr(c * 3)); end."
                                    << "1|3";
    QTest::newRow("strings") << "var s: string; begin s := 'Hello'; s := s + ', ' + 'world'; Print(s); Print(IntToStr(Length(s))); "
                                "Print(Copy(s, 1, 5)); Print(IntToStr(Pos('world', s))); Print(UpperCase(s)); end."
                             << "Hello, world|12|Hello|8|HELLO, WORLD";
    // Strings index from 1, so s[2] of 'abc' is 'b'. Writing s[1] changes only that character.
    QTest::newRow("string chars") << "var s: string; c: Char; begin s := 'abc'; c := s[2]; s[1] := 'X'; Print(s + c + #33); "
                                     "Print(IntToStr(Ord('A')) + Chr(66)); end."
                                  << "Xbcb!|65B";
    // Writing b[1] after b := a leaves a unchanged.
    QTest::newRow("string copy on write") << "var a, b: string; begin a := 'one'; b := a; b[1] := 'O'; Print(a + ' ' + b); end."
                                          << "one One";
    QTest::newRow("delete insert trim") << "var s: string; begin s := '  abcdef  '; s := Trim(s); Delete(s, 2, 2); Insert('XY', s, 1); "
                                           "Print(s); end."
                                        << "XYadef";
    QTest::newRow("quotes and codes") << "Print('it''s' + #13#10 + 'x');" << "it's\r\nx";
    // T prints its argument, so the missing 'no' lines show that and and or skip the right operand
    // once the left one decides.
    QTest::newRow("booleans short circuit")
        << "function T(s: string): Boolean; begin Print(s); Result := True; end; begin if False and T('no') then Print('x'); "
           "if True or T('no') then Print('yes'); if not (1 > 2) then Print('not'); end."
        << "yes|not";
    QTest::newRow("if else") << "var i: Integer; begin i := 5; if i > 3 then Print('big') else Print('small'); "
                                "if i < 3 then Print('no') else if i = 5 then Print('five'); end."
                             << "big|five";
    QTest::newRow("case") << "var i: Integer; begin for i := 1 to 6 do case i of 1: Print('one'); 2, 3: Print('two-three'); "
                             "4..5: Print('four-five'); else Print('other'); end; end."
                          << "one|two-three|two-three|four-five|four-five|other";
    QTest::newRow("case of string and char") << "var s: string; c: Char; begin s := 'b'; c := 'z'; case s of 'a': Print('A'); 'b': Print('B'); end; "
                                                "case c of 'a'..'m': Print('low'); else Print('high'); end; end."
                                             << "B|high";
    QTest::newRow("for down to") << "var i: Integer; s: string; begin for i := 5 downto 1 do s := s + IntToStr(i); Print(s); end."
                                 << "54321";
    QTest::newRow("for empty range") << "var i: Integer; begin for i := 5 to 1 do Print('x'); Print('done'); end." << "done";
    QTest::newRow("while repeat") << "var i, n: Integer; begin i := 0; n := 0; while i < 10 do begin i := i + 1; n := n + i; end; "
                                     "repeat i := i - 3; until i < 0; Print(IntToStr(n) + ' ' + IntToStr(i)); end."
                                  << "55 -2";
    QTest::newRow("break continue") << "var i: Integer; s: string; begin for i := 1 to 10 do begin if i mod 2 = 0 then continue; "
                                       "if i > 7 then break; s := s + IntToStr(i); end; Print(s); end."
                                    << "1357";
    // exit leaves only the current routine. At the top level it ends the script, so 'never' is not
    // printed.
    QTest::newRow("exit") << "procedure P(i: Integer); begin if i > 1 then exit; Print('P' + IntToStr(i)); end; "
                             "begin P(1); P(2); Print('end'); exit; Print('never'); end."
                          << "P1|end";
    // Assigning to the function's name works like assigning Result. Fact(20) = 2432902008176640000
    // still fits in an Int64.
    QTest::newRow("functions and var parameters")
        << "function Add(a, b: Integer): Integer; begin Result := a + b; end; "
           "procedure Twice(var x: Integer); begin x := x * 2; end; "
           "function Fact(n: Integer): Int64; begin if n <= 1 then Fact := 1 else Fact := n * Fact(n - 1); end; "
           "var v: Integer; begin v := Add(2, 3); Twice(v); Print(IntToStr(v)); Print(IntToStr(Fact(20))); end."
        << "10|2432902008176640000";
    // var parameters reach both a plain string and an array element, so each gets its '!'.
    QTest::newRow("var parameter of a string and an element")
        << "procedure App(var s: string); begin s := s + '!'; end; var a: array[1..3] of string; t: string; "
           "begin t := 'hi'; App(t); a[2] := 'x'; App(a[2]); Print(t + a[2]); end."
        << "hi!x!";
    QTest::newRow("forward declaration") << "function IsEven(n: Integer): Boolean; forward; "
                                            "function IsOdd(n: Integer): Boolean; begin if n = 0 then Result := False else Result := IsEven(n - 1); end; "
                                            "function IsEven(n: Integer): Boolean; begin if n = 0 then Result := True else Result := IsOdd(n - 1); end; "
                                            "begin if IsEven(10) then Print('even'); end."
                                         << "even";
    // Constants may be expressions over earlier ones: X = 10 × 2 + 1 = 21.
    QTest::newRow("constants") << "const N = 10; S = 'abc'; X = N * 2 + 1; F = 1.5; begin Print(IntToStr(X) + S + FloatToStr(F * 2)); end."
                               << "21abc3";
    QTest::newRow("enumerations") << "type TColor = (Red, Green, Blue); var c: TColor; begin c := Green; Print(IntToStr(Ord(c))); "
                                     "if c > Red then Print('after red'); c := Succ(c); if c = Blue then Print('blue'); end."
                                  << "1|after red|blue";
    QTest::newRow("static arrays") << "var a: array[1..5] of Integer; i, s: Integer; begin for i := 1 to 5 do a[i] := i * i; "
                                      "s := 0; for i := Low(a) to High(a) do s := s + a[i]; Print(IntToStr(s)); end."
                                   << "55";
    // Static arrays are copied on assignment: changing b[0] leaves a[0] at 1.
    QTest::newRow("static arrays are values") << "var a, b: array[0..1] of Integer; begin a[0] := 1; b := a; b[0] := 2; "
                                                 "Print(IntToStr(a[0]) + IntToStr(b[0])); end."
                                              << "12";
    QTest::newRow("two dimensions") << "var m: array[1..2, 1..3] of Integer; i, j: Integer; begin for i := 1 to 2 do for j := 1 to 3 do "
                                       "m[i, j] := i * 10 + j; Print(IntToStr(m[2, 3]) + ' ' + IntToStr(m[1][2])); end."
                                    << "23 12";
    QTest::newRow("dynamic arrays") << "var a: array of string; i: Integer; begin SetLength(a, 3); for i := 0 to High(a) do "
                                       "a[i] := IntToStr(i); SetLength(a, 4); a[3] := 'x'; Print(a[0] + a[2] + a[3] + IntToStr(Length(a))); end."
                                    << "02x4";
    QTest::newRow("records") << "type TPoint = record X, Y: Integer; Name: string; end; var p, q: TPoint; "
                                "begin p.X := 1; p.Y := 2; p.Name := 'p'; q := p; q.X := 5; Print(IntToStr(p.X) + IntToStr(q.X) + p.Name); end."
                             << "15p";
    QTest::newRow("array of records") << "type TItem = record Code: Integer; Sum: Currency; end; var a: array of TItem; i: Integer; t: Currency; "
                                         "begin SetLength(a, 3); for i := 0 to 2 do begin a[i].Code := i; a[i].Sum := i * 1.5; end; "
                                         "t := 0; for i := 0 to 2 do t := t + a[i].Sum; Print(CurrToStr(t)); end."
                                      << "4.5";
    // Records passed by value are copies. Sum sets its p.A to 100 and returns 100 + 2 = 102, while
    // the caller's p.A stays 1.
    QTest::newRow("record parameters and results")
        << "type TP = record A, B: Integer; end; function Make(a, b: Integer): TP; begin Result.A := a; Result.B := b; end; "
           "function Sum(p: TP): Integer; begin p.A := 100; Result := p.A + p.B; end; "
           "var p: TP; begin p := Make(1, 2); Print(IntToStr(Sum(p)) + ' ' + IntToStr(p.A)); end."
        << "102 1";
    QTest::newRow("sets") << "type TDay = (Mon, Tue, Wed); var s: set of TDay; c: Char; begin s := [Mon, Wed]; "
                             "if Tue in s then Print('tue'); if Wed in s then Print('wed'); Include(s, Tue); if Tue in s then Print('added'); "
                             "c := 'k'; if c in ['a'..'z'] then Print('letter'); end."
                          << "wed|added|letter";
    // Dividing by a zero variable raises at run time, and GetExceptionMessage reads the message
    // back. A constant 1 div 0 fails at compile time, as compileErrors shows.
    QTest::newRow("try except") << "var i: Integer; begin try i := 0; i := 10 div i; Print('no'); except Print('caught: ' + GetExceptionMessage); end; "
                                   "Print('after'); end."
                                << "caught: Division by zero|after";
    // exit still runs the finally block before P returns.
    QTest::newRow("try finally") << "procedure P; begin try Print('body'); exit; finally Print('finally'); end; end; begin P; Print('after'); end."
                                 << "body|finally|after";
    QTest::newRow("raise and re-raise") << "begin try try raise Exception.Create('bad'); finally Print('f'); end; except "
                                           "on E: Exception do Print('got ' + E.Message); end; end."
                                        << "f|got bad";
    // break also runs finally: on i = 2 only f2 is printed before the loop ends.
    QTest::newRow("break through finally") << "var i: Integer; begin for i := 1 to 3 do try if i = 2 then break; Print(IntToStr(i)); "
                                              "finally Print('f' + IntToStr(i)); end; end."
                                           << "1|f1|f2";
    QTest::newRow("RaiseException") << "begin try RaiseException(erCustomError, 'custom'); except Print(GetExceptionMessage); end; end."
                                    << "custom";
    // StrToInt trims blanks and StrToFloat accepts a comma, giving 42 + 7 = 49 and 2.5. Round
    // takes halves to the even neighbour, so Round(2.5) = 2 and Round(3.5) = 4.
    QTest::newRow("conversions") << "begin Print(IntToStr(StrToInt(' 42 ') + StrToIntDef('x', 7))); Print(FloatToStr(StrToFloat('2,5'))); "
                                    "Print(IntToStr(Round(2.5)) + IntToStr(Round(3.5)) + IntToStr(Trunc(-2.7))); Print(IntToHex(255, 4)); end."
                                 << "49|2.5|24-2|00FF";
    QTest::newRow("format") << "Print(Format('%d-%s-%.2f-%5d|%-3s|', [42, 'x', 3.14159, 7, 'ab']));" << "42-x-3.14-    7|ab |";
    // One day after 2024-02-29 decodes as 2024-3-1. Stamp 0 is 30.12.1899.
    QTest::newRow("dates") << "var d: TDateTime; y, m, dd: Word; begin d := EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 0, 0); "
                              "Print(FormatDateTime('dd.mm.yyyy hh:nn', d)); DecodeDate(d + 1, y, m, dd); "
                              "Print(IntToStr(y) + '-' + IntToStr(m) + '-' + IntToStr(dd)); Print(DateToStr(EncodeDate(1899, 12, 30))); end."
                           << "29.02.2024 13:05|2024-3-1|30.12.1899";
    QTest::newRow("variants") << "var v: Variant; i: Integer; s: string; begin v := 5; i := v + 1; v := 'abc'; s := v; "
                                 "Print(IntToStr(i) + s); v := Null; if VarIsNull(v) then Print('null'); end."
                              << "6abc|null";
    QTest::newRow("typed constant and initialised var") << "const Rate: Double = 1.25; var n: Integer = 4; begin Print(FloatToStr(Rate * n)); end."
                                                        << "5";
    QTest::newRow("comments and directives") << "{$DEFINE X} (* block *) // line\nbegin { a } Print('ok'); (* b *) end." << "ok";
    QTest::newRow("case insensitive names") << "VAR Total: INTEGER; BEGIN total := 3; PRINT(INTTOSTR(TOTAL)); END." << "3";
    QTest::newRow("program header and uses") << "program Demo; uses SysUtils; begin Print('p'); end." << "p";
    QTest::newRow("inc dec") << "var i: Integer; a: array[0..1] of Integer; begin i := 5; Inc(i); Inc(i, 10); Dec(i, 2); "
                                "a[1] := 3; Inc(a[1]); Print(IntToStr(i) + ' ' + IntToStr(a[1])); end."
                             << "14 4";
    QTest::newRow("nested string building") << "var s: string; i: Integer; begin for i := 1 to 3 do s := s + IntToStr(i) + ','; "
                                               "s := 'x' + s; Print(s); end."
                                            << "x1,2,3,";
}

void TestPsEngine::language()
{
    QFETCH(QString, source);
    QFETCH(QString, output);
    TRun r;
    // On failure, this shows the first compiler message with its line and column.
    QVERIFY2(r.Script.Compile(Wrap(source)),
             qPrintable(r.Script.Messages().empty() ? QString() : r.Script.Messages()[0].Text + QStringLiteral(" at ") +
                                                                      QString::number(r.Script.Messages()[0].Line) + QLatin1Char(':') +
                                                                      QString::number(r.Script.Messages()[0].Col)));
    QVERIFY2(r.Script.Execute(), qPrintable(r.Script.LastError().Text));
    QCOMPARE(r.Out.join(QLatin1Char('|')), output);
}

void TestPsEngine::compileErrors_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("col");

    // Lines and columns count from 1 and point at the offending token: column 3 is the x after two
    // blanks.
    QTest::newRow("unknown identifier") << "begin\n  x := 1;\nend." << "Unknown identifier 'x'" << 2 << 3;
    QTest::newRow("missing semicolon") << "var i: Integer;\nbegin\n  i := 1\n  i := 2;\nend." << "';' expected" << 4 << 3;
    QTest::newRow("type mismatch") << "var i: Integer;\nbegin\n  i := 'abc';\nend." << "Type mismatch: String and Integer" << 3 << 13;
    QTest::newRow("missing end dot") << "begin\nend" << "'.' expected" << 2 << 4;
    QTest::newRow("unterminated string") << "begin\n  Print('abc);\nend." << "Unterminated string" << 2 << 9;
    QTest::newRow("unterminated comment") << "begin { never closed\nend." << "Unterminated comment" << 1 << 7;
    QTest::newRow("procedure has no value") << "procedure P; begin end;\nvar i: Integer;\nbegin\n  i := P;\nend." << "A procedure has no value" << 4
                                            << 9;
    QTest::newRow("not enough parameters") << "begin\n  Print();\nend." << "Not enough actual parameters" << 2 << 9;
    QTest::newRow("var parameter needs a variable") << "procedure P(var x: Integer); begin end;\nbegin\n  P(1 + 2);\nend." << "Variable required" << 3
                                                    << 5;
    QTest::newRow("break outside a loop") << "begin\n  break;\nend." << "BREAK outside a loop" << 2 << 8;
    QTest::newRow("duplicate identifier") << "var a: Integer;\n    a: string;\nbegin end." << "Duplicate identifier 'a'" << 2 << 5;
    QTest::newRow("assign to a for variable") << "var i: Integer;\nbegin\n  for i := 1 to 2 do\n    i := 5;\nend." << "Left side cannot be assigned to"
                                              << 4 << 7;
    QTest::newRow("constant division by zero") << "const X = 1 div 0;\nbegin end." << "Division by zero" << 1 << 18;
    QTest::newRow("unsatisfied forward") << "procedure P; forward;\nbegin P; end." << "Unsatisfied forward declaration 'p'" << 2 << 14;
    // "type T = " fills columns 1–9 and each "array of " takes nine more. Column 1810 = 10 + 9 ×
    // 200 is therefore where the 201st "array of" starts.
    QTest::newRow("types nested too deep") << QStringLiteral("type T = ") + QString(QStringLiteral("array of ")).repeated(5000) +
                                                   QStringLiteral("Integer;\nbegin end.")
                                            << "Nesting too deep" << 1 << 1810;
    // "  i := " ends at column 7, so column 107 is the 100th opening parenthesis.
    QTest::newRow("expressions nested too deep") << QStringLiteral("var i: Integer;\nbegin\n  i := ") + QString(3000, QLatin1Char('(')) +
                                                         QStringLiteral("1") + QString(3000, QLatin1Char(')')) + QStringLiteral(";\nend.")
                                                  << "Nesting too deep" << 3 << 107;
    QTest::newRow("functions are not registered twice") << "begin\n  SendSMS;\nend." << "Unknown identifier 'SendSMS'" << 2 << 3;
}

void TestPsEngine::compileErrors()
{
    QFETCH(QString, source);
    QFETCH(QString, message);
    QFETCH(int, line);
    QFETCH(int, col);
    TRun r;
    QVERIFY(!r.Script.Compile(source));
    QVERIFY(!r.Script.Compiled());
    // A failed compile must report exactly one message and leave the script not compiled.
    QCOMPARE(r.Script.Messages().size(), size_t(1));
    QCOMPARE(r.Script.Messages()[0].Text, message);
    QCOMPARE(r.Script.Messages()[0].Line, line);
    QCOMPARE(r.Script.Messages()[0].Col, col);
}

void TestPsEngine::runtimeErrors_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("line");

    QTest::newRow("integer division by zero") << "var i: Integer;\nbegin\n  i := 0;\n  i := 5 div i;\nend." << "Division by zero" << 4;
    QTest::newRow("float division by zero") << "var x: Double;\nbegin\n  x := 0;\n  x := 1 / x;\nend." << "Division by zero" << 4;
    QTest::newRow("index out of range") << "var a: array[1..3] of Integer; i: Integer;\nbegin\n  i := 4;\n  a[i] := 1;\nend."
                                        << "Index out of range (4)" << 4;
    QTest::newRow("empty dynamic array") << "var a: array of Integer;\nbegin\n  a[0] := 1;\nend." << "Index out of range (0)" << 3;
    QTest::newRow("string index") << "var s: string; c: Char;\nbegin\n  s := 'ab';\n  c := s[3];\nend." << "Index out of range (3)" << 4;
    QTest::newRow("conversion") << "var i: Integer;\nbegin\n  i := StrToInt('12x');\nend." << "'12x' is not a valid integer value" << 3;
    QTest::newRow("variant conversion") << "var v: Variant; i: Integer;\nbegin\n  v := Null;\n  i := v;\nend."
                                        << "Could not convert variant of type (Null) into type (Integer)" << 4;
    QTest::newRow("error in a routine names its line") << "procedure P;\nvar a: array of Integer;\nbegin\n  a[1] := 2;\nend;\nbegin\n  P;\nend."
                                                       << "Index out of range (1)" << 4;
    QTest::newRow("uncaught raise") << "begin\n  raise Exception.Create('stop here');\nend." << "stop here" << 2;
    // Endless recursion stops with the call depth in the message. The line is that of the
    // recursive call inside R.
    QTest::newRow("deep recursion") << "procedure R(n: Integer);\nbegin\n  R(n + 1);\nend;\nbegin\n  R(0);\nend." << "Stack overflow (call depth 400)"
                                    << 3;
}

void TestPsEngine::runtimeErrors()
{
    QFETCH(QString, source);
    QFETCH(QString, message);
    QFETCH(int, line);
    TRun r;
    QVERIFY2(r.Script.Compile(source), qPrintable(r.Script.Messages().empty() ? QString() : r.Script.Messages()[0].Text));
    QVERIFY(!r.Script.Execute());
    QCOMPARE(r.Script.LastError().Text, message);
    QCOMPARE(r.Script.LastError().Line, line);
    // The engine stays usable: the same script runs again with the same answer.
    QVERIFY(!r.Script.Execute());
    QCOMPARE(r.Script.LastError().Text, message);
}

void TestPsEngine::bounds_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::newRow("endless loop") << "begin\n  while True do ;\nend." << "Step limit exceeded (1000000 steps)";
    QTest::newRow("endless repeat") << "var i: Integer;\nbegin\n  repeat i := i + 1; until i < 0;\nend." << "Step limit exceeded (1000000 steps)";
    QTest::newRow("string growth") << "var s: string;\nbegin\n  s := 'x';\n  while True do s := s + s;\nend." << "Out of memory for strings and arrays";
    QTest::newRow("huge array") << "var a: array of Integer;\nbegin\n  SetLength(a, 100000000);\nend." << "Out of memory for strings and arrays";
    QTest::newRow("string of char") << "var s: string;\nbegin\n  s := StringOfChar('a', 2000000000);\nend." << "Out of memory for strings and arrays";
}

void TestPsEngine::bounds()
{
    QFETCH(QString, source);
    QFETCH(QString, message);
    TRun r;
    // Allows one million steps and 16 << 20 = 16,777,216 bytes for strings and arrays. The endless
    // loops hit the step limit. A doubling string, 100,000,000 integers and 2,000,000,000
    // characters each exceed the byte limit.
    r.Script.Limits.Steps = 1000000;
    r.Script.Limits.MemoryBytes = 16 << 20;
    QVERIFY(r.Script.Compile(source));
    QVERIFY(!r.Script.Execute());
    QCOMPARE(r.Script.LastError().Text, message);
    // A bound error must still name a line of the script.
    QVERIFY(r.Script.LastError().Line > 0);
}

void TestPsEngine::hostFunctions()
{
    // var parameters of every kind written back, results converted, a failure named.
    TPsScript s;
    QStringList log;
    // Parameter indexes count from 0 across the whole declaration. The Set... calls write back
    // through var parameters, including the array element a[1] passed as Code.
    QVERIFY(s.AddFunction(QStringLiteral("function GetTerminalInfo(var ID: Integer; var Name, TerminalType, Code: String): Boolean"),
                          [&](TPsCall &c) {
                              c.SetInt(0, 7);
                              c.SetStr(1, QStringLiteral("TerminalName"));
                              c.SetStr(2, QStringLiteral("TerminalType"));
                              c.SetStr(3, QStringLiteral("TerminalCode"));
                              c.ResultBool(true);
                          }));
    // Int64(id) * 1000000000 = 7,000,000,000 needs more than 32 bits, so the log proves the Int64
    // argument arrived whole. The Currency 12.5 is read through Float.
    QVERIFY(s.AddFunction(QStringLiteral("procedure SetDataToTransaction(Account_ID: Int64; Sum: Currency; Remark: String)"),
                          [&](TPsCall &c) { log << QString::number(c.Int(0)) + QLatin1Char(' ') + QString::number(c.Float(1)) + QLatin1Char(' ') + c.Str(2); }));
    // Fail ends the run with the host's text as LastError, on the line of the script that made the
    // call.
    QVERIFY(s.AddFunction(QStringLiteral("function Fails(X: Integer): Integer"), [&](TPsCall &c) { c.Fail(QStringLiteral("host said no")); }));
    QString error;
    // A declaration that does not parse is refused, and the reason is written to error.
    QVERIFY(!s.AddFunction(QStringLiteral("function (X: Integer"), [](TPsCall &) {}, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(s.Compile(QStringLiteral("var id: Integer; n, t, c: string; a: array[0..1] of string;\n"
                                     "begin\n"
                                     "  if GetTerminalInfo(id, n, t, a[1]) then SetDataToTransaction(Int64(id) * 1000000000, 12.5, n + '/' + t + '/' + a[1]);\n"
                                     "  Fails(1);\n"
                                     "end.")));
    QVERIFY(!s.Execute());
    QCOMPARE(log, QStringList{QStringLiteral("7000000000 12.5 TerminalName/TerminalType/TerminalCode")});
    QCOMPARE(s.LastError().Text, QStringLiteral("host said no"));
    QCOMPARE(s.LastError().Line, 4);
}

void TestPsEngine::debuggerFromAnotherThread()
{
    TRun r;
    const QString src = QStringLiteral("function Sq(x: Integer): Integer;\n" // 1
                                       "begin\n"                             // 2
                                       "  Result := x * x;\n"                // 3
                                       "end;\n"                              // 4
                                       "var i, t: Integer;\n"                // 5
                                       "begin\n"                             // 6
                                       "  t := 0;\n"                         // 7
                                       "  for i := 1 to 3 do\n"              // 8
                                       "    t := t + Sq(i);\n"               // 9
                                       "  Print(IntToStr(t));\n"             // 10
                                       "end.");
    QVERIFY(r.Script.Compile(src));
    r.Script.SetBreakpoint(9, true);
    QVERIFY(r.Script.HasBreakpoint(9));
    bool ok = false;
    // Execute runs on its own thread and blocks while paused. This thread drives it through State,
    // CurrentLine, Evaluate and the step calls.
    std::thread run([&] { ok = r.Script.Execute(); });
    // Polls every millisecond, up to 5000 times (about 5 s), until the run is paused on the given
    // line, then reports whether it is.
    auto waitPaused = [&](int line) {
        for (int i = 0; i < 5000 && !(r.Script.State() == TPsScript::sPaused && r.Script.CurrentLine() == line); ++i)
            QThread::msleep(1);
        return r.Script.State() == TPsScript::sPaused && r.Script.CurrentLine() == line;
    };
    QVERIFY(waitPaused(9));
    QString v;
    QVERIFY(r.Script.Evaluate(QStringLiteral("i"), v));
    QCOMPARE(v, QStringLiteral("1"));
    // The first pause is the first turn of the loop, with i = 1 and t = 0, so t + i * 100 = 100.
    QVERIFY(r.Script.Evaluate(QStringLiteral("t + i * 100"), v));
    QCOMPARE(v, QStringLiteral("100"));
    // A watch that calls a routine fails, and its reason comes back in v.
    QVERIFY(!r.Script.Evaluate(QStringLiteral("Sq(2)"), v));
    QCOMPARE(v, QStringLiteral("Routines cannot be called in a watch"));
    // Step into the function, watch its parameter, step over back out.
    r.Script.StepInto();
    QVERIFY(waitPaused(3));
    QVERIFY(r.Script.Evaluate(QStringLiteral("x"), v));
    QCOMPARE(v, QStringLiteral("1"));
    QVERIFY(r.Script.Evaluate(QStringLiteral("t"), v)); // a global from inside the routine
    QCOMPARE(v, QStringLiteral("0"));
    r.Script.StepOver();
    QVERIFY(waitPaused(9)); // second turn of the loop: the breakpoint again
    QVERIFY(r.Script.Evaluate(QStringLiteral("i"), v));
    QCOMPARE(v, QStringLiteral("2"));
    r.Script.SetBreakpoint(9, false);
    r.Script.RunToLine(10);
    r.Script.Resume();
    QVERIFY(waitPaused(10));
    QVERIFY(r.Script.Evaluate(QStringLiteral("t"), v));
    QCOMPARE(v, QStringLiteral("14"));
    r.Script.Resume();
    // join comes before reading ok, because the run thread writes it.
    run.join();
    QVERIFY(ok);
    QCOMPARE(r.Out, QStringList{QStringLiteral("14")});
    QCOMPARE(r.Script.State(), TPsScript::sIdle);
    QCOMPARE(r.Script.CurrentLine(), 0);
}

void TestPsEngine::stopFromIdle()
{
    // The operator's stop reaches a tight loop through the idle handler, and
    // a paused run is ended by Stop too.
    TRun r;
    QVERIFY(r.Script.Compile(QStringLiteral("var i: Integer;\nbegin\n  while True do i := i + 1;\nend.")));
    int idles = 0;
    // OnIdle is called while the loop runs. Calling Stop on its second call makes Execute return
    // false with "Script stopped".
    r.Script.OnIdle = [&] {
        if (++idles == 2)
            r.Script.Stop();
    };
    QVERIFY(!r.Script.Execute());
    QCOMPARE(r.Script.LastError().Text, QStringLiteral("Script stopped"));
    r.Script.StopAtFirstLine(true);
    r.Script.OnIdle = [&] { r.Script.Stop(); };
    int pausedAt = 0;
    r.Script.OnPause = [&](int line) { pausedAt = line; };
    QVERIFY(!r.Script.Execute());
    QCOMPARE(pausedAt, 3);
    QCOMPARE(r.Script.LastError().Text, QStringLiteral("Script stopped"));
    QCOMPARE(r.Script.State(), TPsScript::sIdle);
}

void TestPsEngine::watchErrors()
{
    TRun r;
    QVERIFY(r.Script.Compile(QStringLiteral("var a: array of Integer; s: string; rec: record X: Integer; end;\n"
                                            "begin\n"
                                            "  s := 'abc'; rec.X := 4;\n"
                                            "  Print(s);\n"
                                            "end.")));
    r.Script.SetBreakpoint(4, true);
    QStringList values;
    r.Script.OnPause = [&](int) {
        for (const char *e : {"s", "a[3]", "nosuch", "rec.X * 2", "Length(s) + 1", "s[2]"}) {
            QString v;
            const bool ok = r.Script.Evaluate(QString::fromLatin1(e), v);
            values << (ok ? v : QStringLiteral("!") + v);
        }
        // Resume lets the paused run go on, so Execute returns true.
        r.Script.Resume();
    };
    QVERIFY(r.Script.Execute());
    QCOMPARE(values, (QStringList{QStringLiteral("'abc'"), QStringLiteral("!Index out of range (3)"),
                                  QStringLiteral("!Unknown identifier 'nosuch'"), QStringLiteral("8"), QStringLiteral("4"),
                                  QStringLiteral("'b'")}));
    QString v;
    // Once the run has ended, watches are refused.
    QVERIFY(!r.Script.Evaluate(QStringLiteral("s"), v)); // not paused any more
}

QTEST_GUILESS_MAIN(TestPsEngine)
#include "tst_psengine.moc"
