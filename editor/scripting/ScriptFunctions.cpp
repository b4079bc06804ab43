/*
 * Registers the host functions that a script of a given kind may call, and lists their signatures
 * for the editor's completion. RegisterScriptFunctions adds a common set (logging, date arithmetic
 * and date comparison) to the TPsScript. It then adds either the set shared by operation and
 * scheme scripts or the import set. Each function reads its arguments from the TPsCall, usually
 * writes a log line through one shared logger, and sets its result or var parameters. File calls
 * go to the TFileList, account and query calls to the TParentDM, and import calls to the
 * TImportLineState; the code checks each of these for null before using it. ScriptCompletions
 * builds the completion entries from a static table filtered by kind.
 */
#include "ScriptFunctions.h"

#include "FileList.h"
#include "Log_File.h"
#include "ParentDModule.h"

#include <QDateTime>

#include <cmath>

using ps::PsFormatDateTime;
using ps::TPsCall;

namespace {

// Named in the stand-ins' log lines: the service that runs scripts for real.
const QString kScriptService = QStringLiteral("CS_Script_Service");

// Formats a day count as a date without time; used in the log lines of the Inc functions.
QString D(double v)
{
    return PsFormatDateTime(QStringLiteral("dd.mm.yyyy"), v);
}

// Three-way comparison where values closer than tolerance count as equal: Sign3(1.0, 1.0004,
// 0.001) is 0, and Sign3(1.0, 2.0, 0.5) is -1.
int Sign3(double a, double b, double tolerance)
{
    if (std::fabs(a - b) < tolerance)
        return 0;
    return a < b ? -1 : 1;
}

// Adds whole months through QDate::addMonths and keeps the time of day; a day past the end of the
// target month moves back to its last day. The count is clamped to plus or minus 120000 months
// before the cast to int, so a huge script value cannot wrap around.
double IncMonths(double v, qint64 months)
{
    const QDateTime dt = ps::PsDateTimeTo(v);
    const QDateTime r(dt.date().addMonths(int(std::clamp<qint64>(months, -120000, 120000))), dt.time());
    return ps::PsDateTimeFrom(r);
}

} // namespace

void RegisterScriptFunctions(ps::TPsScript &script, int kind, TLogFile *log, TFileList *files, TParentDM *dm,
                             TImportLineState *importLine)
{
    // Shared log writer; a write that throws ELogFileError is ignored, so a log failure does not
    // abort the script call.
    auto L = [log](const QString &text) {
        try {
            WriteLog(log, 1, text);
        } catch (const ELogFileError &) {
        }
    };
    auto add = [&](const char *decl, ps::TPsHostFn fn) { script.AddFunction(QString::fromLatin1(decl), std::move(fn)); };
    // Operation and scheme scripts share one extra set of functions; import scripts get another.
    const bool opOrScheme = kind == OperationScript || kind == SchemeScript;

    // The import window's own runs log as "!PS "; the debugger's as "!PSLog ".
    const QString logPrefix = kind == ImportScript && importLine ? QStringLiteral("!PS ") : QStringLiteral("!PSLog ");
    // Only import scripts run with an import line get the "!PS " prefix; debugger runs of any kind
    // get "!PSLog ".
    add("procedure AddLogMessage(Text: String)", [L, logPrefix](TPsCall &c) { L(logPrefix + c.Str(0)); });
    // Factory for the four Inc functions. A months value of zero selects day arithmetic (v plus n
    // times perUnitDays); otherwise n times months goes through IncMonths. IncWeek(v, 3) gives v +
    // 21, and IncYear(v, 2) moves 24 months.
    auto inc = [&](const char *decl, const char *name, int perUnitDays, int months) {
        add(decl, [L, name, perUnitDays, months](TPsCall &c) {
            const double v = c.Float(0);
            const qint64 n = c.Int(1);
            const double r = months ? IncMonths(v, n * months) : v + double(n) * perUnitDays;
            L(QStringLiteral("!PS %1 [%2]: %3").arg(QLatin1String(name), D(v), D(r)));
            c.ResultFloat(r);
        });
    };
    inc("function IncDay(Value: TDateTime; NumberOfDays: Integer): TDateTime", "IncDay", 1, 0);
    inc("function IncWeek(Value: TDateTime; NumberOfWeeks: Integer): TDateTime", "IncWeek", 7, 0);
    inc("function IncMonth(Value: TDateTime; NumberOfMonths: Integer): TDateTime", "IncMonth", 0, 1);
    inc("function IncYear(Value: TDateTime; NumberOfYears: Integer): TDateTime", "IncYear", 0, 12);
    // Factory for the three Compare functions: part picks what is compared, and format sets how
    // both values appear in the log. Each returns -1, 0 or 1, and the log shows the result and the
    // matching sign.
    auto compare = [&](const char *decl, const char *name, const char *format, int part) {
        add(decl, [L, name, format, part](TPsCall &c) {
            double a = c.Float(0), b = c.Float(1);
            int r;
            if (part == 0) { // dates
                // Compares whole days only. Truncated values differ by whole numbers, so a 0.5
                // tolerance treats only the same day as equal.
                r = Sign3(std::trunc(a), std::trunc(b), 0.5);
            } else if (part == 1) { // date-times, under a millisecond is equal
                // One millisecond expressed as a fraction of a day.
                r = Sign3(a, b, 1.0 / 86400000.0);
            } else { // times of day
                // Compares only the fractional part, so 45000.75 and 45123.75 (both 18:00) compare
                // equal.
                const double ta = std::fabs(a - std::trunc(a)), tb = std::fabs(b - std::trunc(b));
                r = Sign3(ta, tb, 1.0 / 86400000.0);
            }
            const QString f = QLatin1String(format);
            L(QStringLiteral("!PS %1 [%2]: %3 %4 %5")
                  .arg(QLatin1String(name))
                  .arg(r)
                  .arg(PsFormatDateTime(f, a), QLatin1String(r < 0 ? "<" : r > 0 ? ">" : "="), PsFormatDateTime(f, b)));
            c.ResultInt(r);
        });
    };
    compare("function CompareDate(A, B: TDateTime): Integer", "CompareDate", "dd.mm.yyyy", 0);
    compare("function CompareDateTime(A, B: TDateTime): Integer", "CompareDateTime", "dd.mm.yyyy hh:nn:ss", 1);
    compare("function CompareTime(A, B: TDateTime): Integer", "CompareTime", "hh:nn:ss", 2);

    if (opOrScheme) {
        // Files stay inside the run's folder.
        auto checkName = [](TPsCall &c, const QString &name) {
            QString why;
            if (!TFileList::NameAllowed(name, &why))
                c.Fail(QStringLiteral("File name \"%1\" refused: %2").arg(name.left(200), why));
        };
        add("function CreateFile(Name: string): Cardinal", [L, files, checkName](TPsCall &c) {
            const QString name = c.Str(0);
            checkName(c, name);
            // Without a file list the handle is 0 and no file is created.
            const quint32 h = files ? files->Create_File(name)->Handle : 0;
            L(QStringLiteral("!PS CreateFile: %1 [%2]").arg(name).arg(h));
            c.ResultInt(h);
        });
        add("function OpenFile(Name: string): Cardinal", [L, files, checkName](TPsCall &c) {
            const QString name = c.Str(0);
            checkName(c, name);
            // Same as CreateFile, but goes through Open_File; the handle is 0 when there is no
            // file list.
            const quint32 h = files ? files->Open_File(name)->Handle : 0;
            L(QStringLiteral("!PS OpenFile: %1 [%2]").arg(name).arg(h));
            c.ResultInt(h);
        });
        add("function SeekFile(Handle: Cardinal; DistanceToMove: Integer; MoveMethod: Cardinal): boolean", [L, files](TPsCall &c) {
            const quint32 h = quint32(c.Int(0)), method = quint32(c.Int(2));
            const qint32 distance = qint32(c.Int(1));
            // The log shows the handle, then the move method, then the distance.
            L(QStringLiteral("!PS SeekFile [%1]: D=%2/%3").arg(h).arg(method).arg(distance));
            c.ResultBool(files && files->Seek_File(h, distance, method));
        });
        add("function WriteFile(Handle: Cardinal; Text: string): boolean", [L, files](TPsCall &c) {
            const quint32 h = quint32(c.Int(0));
            // The call fails when there is no file list; the text is logged only when the write
            // succeeded.
            const bool ok = files && files->Write_File(h, c.Str(1));
            if (ok)
                L(QStringLiteral("!PS WriteFile [%1]: %2").arg(h).arg(c.Str(1)));
            c.ResultBool(ok);
        });
        add("function ReadFile(Handle: Cardinal; var Text: string): boolean", [L, files](TPsCall &c) {
            const quint32 h = quint32(c.Int(0));
            QString text;
            const bool ok = files && files->Read_File(h, text);
            // The var parameter is written whatever Read_File returned, so after a failure the
            // script gets whatever text holds at that point.
            c.SetStr(1, text);
            if (ok)
                L(QStringLiteral("!PS ReadFile [%1]: %2").arg(h).arg(text));
            c.ResultBool(ok);
        });
        add("procedure CloseFile(Handle: Cardinal)", [L, files](TPsCall &c) {
            const quint32 h = quint32(c.Int(0));
            if (files)
                files->Close_File(h);
            L(QStringLiteral("!PS CloseFile: %1").arg(h));
        });
        add("function GetAccountNumber(const Account_ID: Int64): string", [L, dm](TPsCall &c) {
            QString code, typeName;
            qint32 typeId = 0, accountClass = 0;
            double balance = 0;
            // A missing data module or a failed lookup yields an empty account number; the
            // lookup's other outputs are not used.
            if (!dm || !dm->CS_Get_People_Account_Info(c.Int(0), code, typeId, typeName, balance, accountClass))
                code.clear();
            L(QStringLiteral("!PS GetAccountNumber: ") + code);
            c.ResultStr(code);
        });
        add("function GetDataFromSQL(Text: String): Variant", [L, dm](TPsCall &c) {
            const QString text = c.Str(0);
            L(QStringLiteral("!PS \r\n") + text);
            QVariant data;
            bool ok = false;
            // An exception from the query counts as failure, just like a false return, and the
            // script then gets the "Error opening dataset!" failure.
            try {
                ok = dm && dm->CS_Get_Data_By_Query(text, data);
            } catch (const std::exception &) {
                ok = false;
            }
            if (!ok)
                c.Fail(QStringLiteral("Error opening dataset!"));
            c.ResultVar(data);
        });
        add("function GetDatabaseType(var Name: String): Integer", [L, dm](TPsCall &c) {
            QString serverName;
            int kind = -1;
            try {
                if (dm)
                    kind = dm->GetDatabaseType(serverName);
            } catch (const std::exception &) {
                kind = -1;
            }
            QString name;
            int r = 0;
            // Maps the data module's type code to the script's code: 0 gives 1 and 1 gives 2.
            // Anything else gives 0 with an empty name, including -1 when there is no data module
            // or the call threw.
            if (kind == 0) {
                name = QStringLiteral("Firebird 2 dialect 3");
                r = 1;
            } else if (kind == 1) {
                name = QStringLiteral("Oracle 10g");
                r = 2;
            }
            c.SetStr(0, name);
            L(QStringLiteral("!PS GetDatabaseType: [%1] %2").arg(r).arg(name));
            c.ResultInt(r);
        });
        add("function FormatFloat(const Format: String; const Value: double): string", [L](TPsCall &c) {
            const double v = c.Float(1);
            const QString r = ps::PsFormatFloat(c.Str(0), v);
            // The log shows the format, the value with two decimals, and the formatted result.
            L(QStringLiteral("!PS FormatFloat [%1]: %2 / %3").arg(c.Str(0), ps::PsFormatFloat(QStringLiteral("#0.00"), v), r));
            c.ResultStr(r);
        });
        add("function FormatDateTime(const Format: String; const Value: TDateTime): string", [L](TPsCall &c) {
            const double v = c.Float(1);
            const QString r = PsFormatDateTime(c.Str(0), v);
            // The log shows the format, the value in a fixed year-first layout, and the formatted
            // result.
            L(QStringLiteral("!PS FormatDateTime [%1]: %2 / %3").arg(c.Str(0), PsFormatDateTime(QStringLiteral("yyyy-mm-dd hh:nn:ss"), v), r));
            c.ResultStr(r);
        });
        add("function StringReplace(const S: String; const OldPattern: String; const NewPattern: String): string", [L](TPsCall &c) {
            QString s = c.Str(0);
            const QString from = c.Str(1);
            // An empty OldPattern returns S unchanged.
            if (!from.isEmpty()) {
                const qint64 growth = qint64(c.Str(2).size()) - from.size();
                // Guards memory before the case-insensitive replace. When NewPattern is longer,
                // the worst-case growth (S length divided by pattern length, times the extra
                // characters) must stay within 2^24. For example, S of 1,000,000 characters,
                // pattern "a" and a 20-character replacement give 1,000,000 × 19 = 19,000,000,
                // which is above 16,777,216, so the call fails.
                if (growth > 0 && s.size() / std::max<qsizetype>(1, from.size()) * growth > (1 << 24))
                    c.Fail(QStringLiteral("Out of memory for strings and arrays"));
                s.replace(from, c.Str(2), Qt::CaseInsensitive);
            }
            L(QStringLiteral("!PS StringReplace [%1]: %2").arg(c.Str(0), s));
            c.ResultStr(s);
        });
        add("function GetDataPeople(var People_ID: Int64): Boolean", [L](TPsCall &c) {
            // Writes 0 into the var parameter, logs it and reports success.
            c.SetInt(0, 0);
            L(QStringLiteral("!PS GetDataPeople:"));
            L(QStringLiteral("   People_ID    = 0"));
            c.ResultBool(true);
        });
        add("function GetDataCard(var Card_Code: Int64): Boolean", [L](TPsCall &c) {
            // Writes 0 into the var parameter, logs it and reports success.
            c.SetInt(0, 0);
            L(QStringLiteral("!PS GetDataCard:"));
            L(QStringLiteral("   Card_Code    = 0"));
            c.ResultBool(true);
        });
        add("procedure SetDataToScheme(Response: String)", [L](TPsCall &c) {
            // Only logs the response text; nothing else receives it.
            L(QStringLiteral("!PS SetDataToScheme:"));
            L(QStringLiteral("   Response  = ") + c.Str(0));
        });
        add("function GetTerminalInfo(var ID: Integer; var Name, TerminalType, Code: String): Boolean", [L](TPsCall &c) {
            // Fills ID with 0 and the three strings with fixed texts, logs that the call is
            // supported in the service named by kScriptService, and returns true.
            c.SetInt(0, 0);
            c.SetStr(1, QStringLiteral("TerminalName"));
            c.SetStr(2, QStringLiteral("TerminalType"));
            c.SetStr(3, QStringLiteral("TerminalCode"));
            L(QStringLiteral("!PS GetTerminalInfo: supported in ") + kScriptService);
            c.ResultBool(true);
        });
        add("function GetActionInfo(var AID: integer; var AName, ACode: string): boolean", [L](TPsCall &c) {
            // Fills the var parameters with 0 and fixed texts, logs like GetTerminalInfo, and
            // returns true.
            c.SetInt(0, 0);
            c.SetStr(1, QStringLiteral("ActionName"));
            c.SetStr(2, QStringLiteral("ActionCode"));
            L(QStringLiteral("!PS GetActionInfo: supported in ") + kScriptService);
            c.ResultBool(true);
        });
        add("function SendMessage(const Body: string; var Response: string): boolean", [L](TPsCall &c) {
            // Always answers with a fixed response text and true after logging the body.
            c.SetStr(1, QStringLiteral("ResponseText"));
            L(QStringLiteral("!PS SendMessage...\r\n") + c.Str(0));
            c.ResultBool(true);
        });
    }
    if (kind == ImportScript) {
        add("function GetDataFromLine(var Text: String): Boolean", [L, importLine](TPsCall &c) {
            // With an import line, its text goes into the var parameter; without one, the script's
            // own text is only logged. The call returns true in both cases.
            if (importLine)
                c.SetStr(0, importLine->Line);
            L(QStringLiteral("!PS ") + (importLine ? importLine->Line : c.Str(0)));
            c.ResultBool(true);
        });
        add("procedure SetDataToTransaction(Account_ID: Int64; Sum: Currency; Remark: String)", [L, importLine](TPsCall &c) {
            if (importLine) {
                importLine->AccountId = c.Int(0);
                // The sum is rounded to four decimals (12.34567 becomes 12.3457) and stored only
                // when an import line exists; the log lines are written either way.
                importLine->Sum = std::round(c.Float(1) * 10000.0) / 10000.0;
                importLine->Remark = c.Str(2);
            }
            L(QStringLiteral("!PS Transaction Params"));
            L(QStringLiteral("       Account ID  : %1").arg(c.Int(0)));
            L(QStringLiteral("       Sum         : ") + ps::PsFormatFloat(QStringLiteral("#,##0.00"), c.Float(1)));
            L(QStringLiteral("       Remark      : ") + c.Str(2));
        });
    }
}

QList<TScriptCompletion> ScriptCompletions(int kind)
{
    struct TRow
    {
        // Bit 1 << kind is set for each kind the entry applies to; all = 7 covers kinds 0, 1 and
        // 2.
        int Kinds; // bit per kind
        const char *Word, *Name, *Params;
    };
    constexpr int all = 7, opScheme = 1 | 4, op = 1, imp = 2, scheme = 4;
    static const TRow rows[] = {
        {all, "Procedure", "AddLogMessage", "(const Text: String)"},
        {all, "Function", "IncDay", "(const Value: TDateTime; const NumberOfDays: Integer): TDateTime"},
        {all, "Function", "IncWeek", "(const Value: TDateTime; const NumberOfWeeks: Integer): TDateTime"},
        {all, "Function", "IncMonth", "(const Value: TDateTime; const NumberOfMonths: Integer): TDateTime"},
        {all, "Function", "IncYear", "(const Value: TDateTime; const NumberOfYears: Integer): TDateTime"},
        {all, "Function", "CompareDate", "(const A, B: TDateTime): Integer"},
        {all, "Function", "CompareDateTime", "(const A, B: TDateTime): Integer"},
        {all, "Function", "CompareTime", "(const A, B: TDateTime): Integer"},
        {opScheme, "Function", "CreateFile", "(const Name: String): Cardinal"},
        {opScheme, "Function", "OpenFile", "(const Name: String): Cardinal"},
        {opScheme, "Function", "SeekFile", "(const Handle: Cardinal; const DistanceToMove: Integer; const MoveMethod: Cardinal): Boolean"},
        {opScheme, "Function", "WriteFile", "(const Handle: Cardinal; const Text: String): boolean"},
        {opScheme, "Function", "ReadFile", "(const Handle: Cardinal; var Text: String): boolean"},
        {opScheme, "Procedure", "CloseFile", "(const Handle: Cardinal)"},
        {opScheme, "Function", "GetAccountNumber", "(const Account_ID: Int64): String"},
        {opScheme, "Function", "GetDataFromSQL", "(const Text: String): Variant"},
        {opScheme, "Function", "GetDatabaseType", "(var Name: String): Integer"},
        {opScheme, "Function", "FormatFloat", "(const Format: String; const Value: Double): String"},
        {opScheme, "Function", "FormatDateTime", "(const Format: String; const Value: TDateTime): String"},
        {opScheme, "Function", "StringReplace", "(const S: String; const OldPattern: String; const NewPattern: String): String"},
        {scheme, "Function", "GetDataPeople", "(var People_ID: Int64): Boolean"},
        {scheme, "Procedure", "SetDataToScheme", "(Response: String)"},
        {op, "Function", "GetTerminalInfo", "(var ID: Integer; var Name, TerminalType, Code: String): Boolean"},
        {op, "Function", "GetActionInfo", "(var ID: Integer; var Name, Code: String): Boolean"},
        {op, "Function", "SendSMS", ": Boolean"},
        {op, "Function", "SendMail", ": Boolean"},
        {op, "Function", "SendMessage", "(const Body: String; var Response: String): Boolean"},
        {imp, "Function", "GetDataFromLine", "(var Text: String): Boolean"},
        {imp, "Procedure", "SetDataToTransaction", "(Account_ID: Int64; Sum: Currency; Remark: String)"},
    };
    QList<TScriptCompletion> out;
    // A kind outside 0 to 2 gets an empty list; otherwise the matching entries keep the table's
    // order.
    for (const TRow &r : rows)
        if (kind >= 0 && kind <= 2 && (r.Kinds & (1 << kind)))
            out << TScriptCompletion{QLatin1String(r.Word), QLatin1String(r.Name), QLatin1String(r.Params)};
    return out;
}
