// Writes seed inputs for the fuzz targets: fuzz_seeds <target> <folder>.

#include "DataPacket.h"
#include "LZ.h"
#include "RemoteProtocol.h"
#include "sxProtocol.h"

#include <QCborArray>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

// Builds one request of each kind, numbered 1 to 9, so that every target can take its seeds from
// the same encoded messages; main picks entries from the list by index.
QList<QCborMap> Requests()
{
    // The three parameters cover an integer, a leap-day date, and an input-output list of mixed
    // kinds.
    TRecordsRequest q{QStringLiteral("P"), {TParam{"A", ftInteger, ptInput, 1}, TParam{"B", ftDate, ptInput, QDate(2024, 2, 29)},
                                             TParam{"C", ftUnknown, ptInputOutput, QVariantList{1, QStringLiteral("x")}}},
                      2, 0};
    // The inserted child row sits under the modified master row at key "D", so the apply request
    // carries a nested delta.
    TDeltaRow child;
    child.RowId = 2;
    child.Status = usInserted;
    child.NewValues = QCborMap{{QStringLiteral("X"), 1}};
    TDeltaRow master;
    master.RowId = 1;
    master.Status = usModified;
    // 2^53 + 1 (9007199254740993) is an integer a double cannot hold exactly, so any pass through
    // floating point would change it.
    master.OldValues = QCborMap{{QStringLiteral("ID"), (qint64(1) << 53) + 1}};
    master.NewValues = QCborMap{{QStringLiteral("NAME"), QStringLiteral("n")}};
    master.Nested = {{QStringLiteral("D"), {child}}};
    // The call arguments cover every value kind: integers small and past 2^53, boolean, float,
    // string, date, date-time with milliseconds, and a nested list.
    const QVariantList kinds{1, (qint64(1) << 53) + 1, true, 2.5, QStringLiteral("s"), QDate(2024, 1, 1),
                             QDateTime(QDate(2024, 1, 1), QTime(1, 2, 3, 4)), QVariantList{1, QTime(1, 2)}};
    // Indexes 2, 3 and 4 (records, apply, Kinds call) are read back by the fuzz_decoders branch
    // for their "params", "delta" and "args" values.
    return {EncodeLogonRequest(1, QStringLiteral("u"), QStringLiteral("d")),
            EncodeParamsRequest(2, QStringLiteral("P")),
            EncodeRecordsRequest(3, q),
            EncodeApplyRequest(4, QStringLiteral("P"), {master}, 0),
            EncodeCallRequest(5, QStringLiteral("Kinds"), kinds),
            EncodeCallRequest(6, QStringLiteral("Echo"), {QByteArray("\x01\x02", 2)}),
            EncodeCallRequest(7, QStringLiteral("Throw"), {1}),
            EncodeCloseCursorRequest(8, 1),
            EncodeCloseRequest(9)};
}

// Names are padded to three digits, so seed 7 is written as "seed-007". The result is false when
// the file cannot be opened or fewer bytes are written than given.
bool Write(const QString &dir, int n, const QByteArray &bytes)
{
    // The file is created inside dir, which main has made beforehand.
    QFile f(QDir(dir).filePath(QStringLiteral("seed-%1").arg(n, 3, 10, QLatin1Char('0'))));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

// Exit status 2 means bad arguments or an unknown target, 1 means a seed file could not be
// written, and 0 means every seed was written.
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: fuzz_seeds fuzz_frames|fuzz_decoders|fuzz_rows|fuzz_messages|fuzz_calcul|fuzz_psengine|fuzz_opparams <folder>\n");
        return 2;
    }
    const QString target = QString::fromLocal8Bit(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    // The folder is made first, so each Write only has to open a file inside it.
    QDir().mkpath(dir);
    QList<QByteArray> seeds;
    const QList<QCborMap> requests = Requests();
    if (target == QLatin1String("fuzz_frames")) {
        QByteArray all;
        for (const QCborMap &r : requests) {
            // For fuzz_frames, 0x60 gives a piece of 1 + 96 % 97 = 97 bytes, and 0x03 picks
            // kLimits[3], kMaxFrameSize. Each request becomes its own seed.
            seeds << QByteArray("\x60\x03", 2) + EncodeFrame(r);
            all += EncodeFrame(r);
        }
        // All nine frames go in one stream cut into 1 + 5 % 97 = 6-byte pieces, so frames arrive
        // split across pieces.
        seeds << QByteArray("\x05\x03", 2) + all;
        // Zero bytes give 1-byte pieces and the 16-byte limit. The logon frame is followed by four
        // more bytes and twenty 'z' bytes.
        seeds << QByteArray("\x00\x00", 2) + EncodeFrame(requests[0]) + QByteArray::fromHex("00000400") + QByteArray(20, 'z');
    } else if (target == QLatin1String("fuzz_decoders")) {
        // A seed here is one selector byte followed by the CBOR encoding of a value.
        const auto seed = [&](int selector, const QCborValue &v) { seeds << QByteArray(1, char(selector)) + v.toCbor(); };
        TFieldDef nested{"D", ftDataSet};
        nested.Children = {TFieldDef{"X", ftInteger}};
        // The key field sets several flags and a name besides the type, so more of EncodeFieldDefs
        // is exercised than by the plain fields.
        TFieldDef key{"ID", ftLargeint, 0, true, false, true, QStringLiteral("Id")};
        seed(0, EncodeFieldDefs({key, TFieldDef{"NAME", ftString, 60}, nested}));
        seed(1, requests[2].value(QStringLiteral("params")));
        seed(2, requests[3].value(QStringLiteral("delta")));
        seed(3, requests[4].value(QStringLiteral("args")));
        // Every request is written as its own seed under selector 4.
        for (const QCborMap &r : requests)
            seed(4, r);
        seed(5, EncodeErrorReply(1, reServer, QStringLiteral("e")));
        seed(5, EncodeCallReply(1, 2, {3, QDate(2024, 1, 1)}));
        TRecordsReply rows;
        rows.Fields = {key};
        // Rows are given as CBOR bytes: one row holding the value 1, which matches the single key
        // field and Count.
        rows.Rows = QCborValue(QCborArray{QCborArray{1}}).toCbor();
        rows.Count = 1;
        seed(5, EncodeRecordsReply(1, rows));
        TApplyReply apply;
        apply.Errors = {TReconcileError{1, usModified, QStringLiteral("m"), QCborMap{{QStringLiteral("ID"), 1}}}};
        apply.ErrorCount = 1;
        seed(5, EncodeApplyReply(1, apply));
        seed(6, EncodeValue(QDateTime(QDate(2024, 1, 1), QTime(1, 2, 3)), ftDateTime));
        seed(6, EncodeValue(QDate(2024, 1, 1), ftDate));
        // 2^40 is an integer wider than 32 bits.
        seed(6, QCborValue(qint64(1) << 40));
        seed(7, requests[4].value(QStringLiteral("args")));
    } else if (target == QLatin1String("fuzz_rows")) {
        // One packet of each shape the target knows (the first byte picks it).
        const auto rows = [&](int shape, const QList<QList<QPair<QVariant, TFieldType>>> &values) {
            // A fresh writer per packet. Begin and End calls must pair up, with rows inside rows.
            TPacketWriter w;
            w.BeginRows();
            for (const auto &row : values) {
                w.BeginRow();
                for (const auto &v : row) {
                    // A field of type ftDataSet gets a nested row set instead of a value. It has
                    // one row of a large integer and a string, matching the ID and TEXT children
                    // of shape 3.
                    if (v.second == ftDataSet) {
                        w.BeginRows();
                        w.BeginRow();
                        w.Value(7, ftLargeint);
                        w.Value(QStringLiteral("x"), ftString);
                        w.EndRow();
                        w.EndRows();
                    } else {
                        w.Value(v.first, v.second);
                    }
                }
                w.EndRow();
            }
            w.EndRows();
            // The shape byte comes first, because fuzz_rows chooses its field definitions by
            // data[0] % 4.
            seeds << QByteArray(1, char(shape)) + w.Bytes();
        };
        // Shape 0 takes 2^60, which needs 64 bits, a Cyrillic name, and a null string in the
        // second row.
        rows(0, {{{qint64(1) << 60, ftLargeint}, {QStringLiteral("Иванов"), ftString}}, {{2, ftLargeint}, {QVariant(), ftString}}});
        // Shape 1 holds a leap day and the last millisecond of a day.
        rows(1, {{{1, ftInteger}, {QDate(2024, 2, 29), ftDate}, {QTime(23, 59, 59, 999), ftTime},
                  {QDateTime(QDate(2024, 1, 1), QTime(1, 2, 3)), ftDateTime}}});
        // The blob holds a zero byte.
        rows(2, {{{1.5, ftFloat}, {true, ftBoolean}, {QByteArray("\x00\x01", 2), ftBlob}, {QStringLiteral("memo"), ftMemo}}});
        // Shape 3 puts a date into the variant field.
        rows(3, {{{5, ftLargeint}, {QVariant(), ftDataSet}, {QDate(2024, 1, 1), ftVariant}}});
    } else if (target == QLatin1String("fuzz_messages")) {
        // Answers (0), sealed bodies (1) and request streams (2); the second
        // byte sets the piece size.
        const QDateTime at(QDate(2024, 2, 29), QTime(23, 59, 58));
        // A sealed body with ten data bytes, a sixteen-byte token and no padding. It is reused as
        // an answer body, a bare unpack input and a request body.
        const QByteArray sealed = sxProtocol::PackSealed(QByteArray(10, 'd'), QByteArray(16, 't'), QByteArray());
        // 0x81 gives 1 + 129 % 130 = 130-byte pieces, and selector 0 goes to the answer reader.
        seeds << QByteArray("\x00\x81", 2) + sxProtocol::BuildResponse(200, 1, at, "User_ID=1\r\nName=a\r\n");
        // With 7-byte pieces, a blank line comes before the status line of an error answer.
        seeds << QByteArray("\x00\x06", 2) + "\r\n" + sxProtocol::BuildResponse(404, 2, at, "database is down");
        seeds << QByteArray("\x00\x81", 2) + sxProtocol::BuildResponse(200, 3, at, sealed);
        // Pieces of one byte carry a status line with nothing but the code, a negative
        // Content-Length and a date that does not exist.
        seeds << QByteArray("\x00\x00", 2) + "200\r\nContent-Length: -5\r\nTime: 2010-02-30\r\n\r\n";
        seeds << QByteArray("\x01\x00", 2) + sealed;
        // A sealed body with an empty token, followed by one stray byte.
        seeds << QByteArray("\x01\x00", 2) + sxProtocol::PackSealed("x", "", "pad") + "\x01";
        // Two requests back to back in 130-byte pieces. The parser must take the second one after
        // Reset.
        seeds << QByteArray("\x02\x81", 2) + sxProtocol::BuildRequest(1, at, QStringLiteral("T"), sealed) +
                     sxProtocol::BuildRequest(2, at, QStringLiteral("T"), "GetRights;1;2");
        // A request with a leading blank line and headers only, arriving in 4-byte pieces.
        seeds << QByteArray("\x02\x03", 2) + "\r\nMessage-ID: 4\r\nMessage-Type: request\r\n\r\n";
    } else if (target == QLatin1String("fuzz_calcul")) {
        // Formulas (0), variable lines and a formula (1), Card_Mask and a read (2).
        const char *formulas[] = {
            "2+3*4", "-2^2 - 2^3^2", "1 = 1 + 1", "1/3", "10 div 2.9999999 + 10 mod 3",
            "x:=5; y:=x*2; x+y", "copy(Value, 3, 8)", "upper(copy(s,2,3))|\"!\"",
            "2 in [1, 2, 3] and (\"Abc\" like \"a%\")", "\"a.txt\" wildcard \"*.TXT\"",
            "iff(n > 5, replace(s, \"b\", \"xx\"), insert(s, \"z\", 2))",
            "maxval(1,2,3)+minval(4,5)+sumval(6)+avgval(7,8)", "numbase(255,16)|basenum(\"ff\",16)",
            "stamptostr(strtostamp(now)+1)", "weekday(date)+year(\"2024/13/32 25:61:61.1001\")",
            "lastday(strtostamp(date))+hour(time)+minute(time)+sec(time)",
            "eval(\"n*2\")+length(trim(\"  a \"))", "eval(self)", "eval(a)",
            "sin(1)+cos(1)+tg(1)+ctg(1)+arcsin(1)+arccos(1)+arctg(1)+arcctg(1)",
            "sh(1)+ch(1)+th(1)+cth(1)+abs(-1)+sqrt(2)+ln(2)+exp(1)+sign(-1)+h(0)+frac(1.5)+trunc(1.5)",
            "not(0)+logic(1)+numeric(\" 1,5\")+ascii(char(65))+existvar(\"n\")+freevar(\"n\")",
            "pos(\"cd\", s)+length(delete(s,2,2)|copyto(s,2,4))", "'n'+x", "big*big",
            "\"abc", "(1", "1,2", "2*-3", "[1,2", "'ab", "foo(1)",
        };
        // Each formula goes in as its own seed behind a zero byte.
        for (const char *f : formulas)
            seeds << QByteArray(1, '\0') + f;
        // The text of r calls eval(r) again and doubles t on each pass, so evaluation re-enters
        // itself.
        seeds << QByteArray("\x01") + "t=\"xy\"\nr=\"t:=t|t; eval(r)\"\n\neval(r)";
        // The variable line uses the @@ form and square brackets; the formula after the blank line
        // changes v.
        seeds << QByteArray("\x01") + "v=1\n@@v=[v+1]\n\nv:=v*2; v";
        // Each seed here is a mask line followed by the line that is read through it.
        seeds << QByteArray("\x02") + "=copy(Value, 3, 8)\nXX12345678YY";
        seeds << QByteArray("\x02") + "**########**\nXX12345678YY";
        seeds << QByteArray("\x02") + ";####?\n;1234?";
        // A formula with a doubled quote inside a string literal, read against a value that holds
        // a quote.
        seeds << QByteArray("\x02") + "=Value|\"\"\"\"\na\"b";
    } else if (target == QLatin1String("fuzz_psengine")) {
        // Scripts in the shape of imports, operations and schemes; shape 1
        // adds a watch after a blank line.
        const char *scripts[] = {
            "var Line, S: string; Acc: Int64; Sum: Currency; p: Integer;\n"
            "begin\n  if GetDataFromLine(Line) then begin\n    p := Pos(';', Line);\n    Acc := StrToInt64(Copy(Line, 1, p - 1));\n"
            "    Delete(Line, 1, p);\n    p := Pos(';', Line);\n    S := Copy(Line, 1, p - 1);\n    Print(S);\n  end;\nend.",
            "const Rate = 5; Name = 'x';\ntype TP = record A: Integer; B: string; end;\nvar a: array of TP; i: Integer; t: Int64;\n"
            "begin\n  SetLength(a, 10);\n  for i := 0 to High(a) do begin a[i].A := i * Rate; a[i].B := IntToStr(i); end;\n"
            "  t := 0;\n  for i := 0 to 9 do t := t + a[i].A;\n  Print(IntToStr(t) + Name);\nend.",
            "function F(n: Integer): Integer;\nbegin\n  if n < 2 then Result := n else Result := F(n - 1) + F(n - 2);\nend;\n"
            "begin\n  try\n    Print(IntToStr(F(10) div 0));\n  except\n    Print(GetExceptionMessage);\n  end;\nend.",
            "var s: set of Char; c: Char; v: Variant; x: Double;\nbegin\n  s := ['a'..'f'];\n  c := 'b';\n  if c in s then v := 1.5;\n"
            "  x := v * 2;\n  case Round(x) of 3: Print('three'); else Print('?'); end;\n  repeat x := x - 1; until x < 0;\nend.",
        };
        // Each script is written twice. The second copy has first byte 1 and the watch "i + 1"
        // after a blank line, as fuzz_psengine splits them.
        for (const char *src : scripts) {
            seeds << QByteArray(1, '\0') + src;
            seeds << QByteArray(1, '\1') + src + "\n\ni + 1";
        }
    } else if (target == QLatin1String("fuzz_opparams")) {
        // Descriptions with parameters of several kinds, stored (even first
        // byte) and as XML text (odd).
        const char *descriptions[] = {
            "<Package CPU_Priority=\"2\"><Param_Info Name=\"Birthday\" Code=\"B1\"><Body>const\n  Rate = :Rate;\n"
            "  Title = :Title;\nvar x: Integer;\nbegin\n  x := 1; { &lt; }\nend.</Body>"
            "<Param Type=\"ftFloat\" Name=\"Rate\" Code=\"Rate\" Element=\"SPINEDIT\" Value=\"1,5\" Min=\"0\" Max=\"9\"/>"
            "<Param Type=\"ftString\" Name=\"Title\" Code=\"Title\" Element=\"TEXTEDIT\" Value=\"O'Brien &amp; &#91;\"/>"
            "</Param_Info></Package>",
            "<Package><Param_Info Name=\"Expiry\" Code=\"E\"><Body>begin end.</Body>"
            "<Param Type=\"3\" Name=\"G\" Code=\"G\" Element=\"COMBOBOX\" Value=\"7\" Sort=\"True\">"
            "<SQLCommand>SELECT 1 AS ID, 'x' AS NAME FROM RDB$DATABASE</SQLCommand><Value Name=\"A\" Value=\"7\"/></Param>"
            "<Param Type=\"ftDate\" Name=\"D\" Code=\"D\" Element=\"DATEEDIT\" Value=\"2025-01-01\"/>"
            "<Param Type=\"ftTime\" Name=\"T\" Code=\"T\" Element=\"TIMEEDIT\" Value=\"01:30:00\"/>"
            "<Param Type=\"ftString\" Name=\"M\" Code=\"M\" Element=\"MEMO\" Visible=\"False\">a\nb</Param>"
            "</Param_Info></Package>",
        };
        // Each description is written three ways. First byte 0 is compressed. First byte 1 is XML
        // with Compressed off. First byte 3 is XML with bit 2 set, so fuzz_opparams turns
        // Compressed on.
        for (const char *xml : descriptions) {
            seeds << QByteArray(1, '\0') + Lz::Compress(QByteArray(xml));
            seeds << QByteArray(1, '\1') + xml;
            seeds << QByteArray(1, '\3') + xml;
        }
        // A 21-byte pattern repeated 400 times, 8400 bytes in all, gives the decoder long repeated
        // runs.
        seeds << QByteArray(1, '\0') + Lz::Compress(QByteArray("abcabcabcabcabcabcabc").repeated(400));
    } else {
        fprintf(stderr, "unknown target %s\n", argv[1]);
        return 2;
    }
    // Seeds are numbered by their place in the list, so each run rewrites the same file names.
    for (int i = 0; i < seeds.size(); ++i)
        if (!Write(dir, i, seeds[i]))
            return 1;
    return 0;
}
