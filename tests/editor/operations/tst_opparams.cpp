// Operation descriptions without a server: the LZW coder (round trips, codes
// that need several widenings, streams of a writer that widens once, the
// reader's refusals), the XML description with hostile values saved and read
// back through its stored form, the script text generated per type, and the
// parameter panel's editors.

#include "LZ.h"
#include "OperationParams.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>

#include <map>

namespace {

// Codes packed least significant bit first, as the coder does.
class TBits
{
public:
    // Adds a code of the given width above the bits still pending, then writes out every whole
    // byte, low byte first. For example, 256 in 9 bits writes 0x00 and leaves one bit, 1, pending.
    void Put(int code, int width)
    {
        // A quint64 is wide enough here: at most 7 bits wait between calls, and every caller masks
        // its code to 12 bits or fewer, so the shift never drops bits.
        m_bits |= quint64(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            m_out.append(char(m_bits & 0xFF));
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    // Writes the last partial byte, padded with zero high bits, and clears the pending bits; bytes
    // already in m_out stay there.
    QByteArray Take()
    {
        if (m_count > 0)
            m_out.append(char(m_bits & 0xFF));
        m_count = 0;
        m_bits = 0;
        return m_out;
    }

private:
    // Whole bytes written so far.
    QByteArray m_out;
    // Bits not yet making up a whole byte, oldest in the lowest position.
    quint64 m_bits = 0;
    // Number of pending low bits in m_bits, always 0 to 7 after each Put.
    int m_count = 0;
};

// The writer read literally: at most one widening before a code. Reports
// whether some code did not fit its width (the stream then cannot be read back).
QByteArray CompressWideningOnce(const QByteArray &input, bool *lost)
{
    TBits bits;
    *lost = false;
    // Empty input is only the end code 256, which gives the two bytes 0x00 0x01 that lzwRoundTrip
    // expects.
    if (input.isEmpty()) {
        bits.Put(256, 9);
        return bits.Take();
    }
    // Maps a (prefix code, next byte) pair to the code of the longer string; the literals 0–255
    // are implied and never stored.
    std::map<std::pair<int, int>, int> dict;
    // 256, 257 and 258 serve as end, widen and restart, so the first free code is 259; the first
    // byte opens the current prefix.
    int next = 259, width = 9, prefix = quint8(input[0]);
    // Writes a code at the current width; a code that needs more bits is cut to its low bits and
    // flagged through *lost.
    auto put = [&](int code) {
        if (code >= (1 << width))
            *lost = true;
        bits.Put(code & ((1 << width) - 1), width);
    };
    // Greedy matching: the prefix grows while (prefix, byte) is known; otherwise the prefix is
    // emitted and matching starts again from the byte.
    for (qsizetype k = 1; k < input.size(); ++k) {
        const int c = quint8(input[k]);
        const auto it = dict.find({prefix, c});
        if (it != dict.end()) {
            prefix = it->second;
            continue;
        }
        // 4095 is the largest 12-bit code and the last entry made; once it is taken, the restart
        // below fires straight after the prefix is written.
        if (next <= 4095)
            dict[{prefix, c}] = next++;
        // Width follows the emitted codes, not the dictionary size, and rises at most one step per
        // code; it widens when the prefix reaches the width's all-ones value, e.g. 511 at 9 bits.
        // A prefix of 1030 at 9 bits widens only to 10 and is lost.
        if (prefix >= (1 << width) - 1 && width < 12) {
            put(257);
            ++width;
        }
        put(prefix);
        prefix = c;
        // The restart code goes out at the current width; the dictionary is then emptied and codes
        // go back to 9 bits.
        if (next > 4095) {
            put(258);
            dict.clear();
            next = 259;
            width = 9;
        }
    }
    // The last prefix gets the same single widening before the end code.
    if (prefix >= (1 << width) - 1 && width < 12) {
        put(257);
        ++width;
    }
    put(prefix);
    put(256);
    return bits.Take();
}

// An alphabet of 256 or more gives any byte; a smaller one gives the first letters from 'a', e.g.
// 4 gives only a–d and 1 gives a run of 'a'.
QByteArray RandomBytes(QRandomGenerator &g, int size, int alphabet)
{
    QByteArray a(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        a[i] = char(alphabet >= 256 ? g.bounded(256) : 'a' + g.bounded(alphabet));
    return a;
}

// Wraps a body and parameter elements in the package layout the tests load. The body goes in as
// is, so callers pass it through Escaped where it must stand as XML text. arg(body, params) fills
// both in one pass, so a % in the body is never taken for a placeholder.
QString Description(const QString &body, const QString &params)
{
    return QStringLiteral("<Package CPU_Priority=\"2\"><Param_Info Name=\"Test\" Code=\"T1\"><Body>%1</Body>%2"
                          "</Param_Info></Package>")
        .arg(body, params);
}

// Replaces <, >, & and " with entities, which XML text also accepts.
QString Escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

class TstOpParams : public QObject
{
    Q_OBJECT

private slots:
    // ---------------------------------------------------------------- LZW

    void lzwRoundTrip_data()
    {
        // Sizes sit around 256, 512 and 4096 bytes, and the large ones pass the 4095-code limit so
        // restarts occur. Alphabet 1 gives long runs; 256 gives the least repetition.
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("alphabet");
        for (int size : {0, 1, 2, 3, 255, 256, 511, 512, 1000, 4096, 5000, 20000, 100000, 300000})
            for (int alphabet : {1, 4, 26, 256})
                QTest::addRow("%d bytes of %d", size, alphabet) << size << alphabet;
    }

    // Compress then Decompress must return the input with no error and a complete stream.
    void lzwRoundTrip()
    {
        QFETCH(int, size);
        QFETCH(int, alphabet);
        // The seed depends only on the row, so each row reruns with the same input.
        QRandomGenerator g(quint32(size * 31 + alphabet));
        const QByteArray input = RandomBytes(g, size, alphabet);
        const QByteArray stream = Lz::Compress(input);
        const Lz::TDecodeResult r = Lz::Decompress(stream);
        QVERIFY2(r.Error.isEmpty(), qPrintable(r.Error));
        QVERIFY(r.Complete);
        QCOMPARE(r.Data, input);
        // The empty stream is checked byte for byte: the end code's low eight bits give 0x00, and
        // its ninth bit, 1, fills the last byte.
        if (size == 0)
            QCOMPARE(stream, QByteArray("\x00\x01", 2)); // 256 alone in 9 bits
    }

    // Random inputs whose codes need more than one widening: the writer that
    // widens once loses them, ours gives them back; where one widening is
    // enough both streams are the same bytes and read back alike.
    void lzwRepeatedWidening()
    {
        // Counts seeds where the once-widening writer lost a code and seeds where both writers
        // agreed; at least one of each is required, so both branches run.
        int lostOnce = 0, sameStreams = 0;
        for (quint32 seed = 1; seed <= 60; ++seed) {
            QRandomGenerator g(seed);
            // Inputs of 1597 to 7320 arbitrary bytes repeat little, so many literals go out while
            // the dictionary grows, and a later long match can need two widenings at once.
            const QByteArray input = RandomBytes(g, 1500 + int(seed) * 97, 256);
            bool lost = false;
            const QByteArray once = CompressWideningOnce(input, &lost);
            const QByteArray ours = Lz::Compress(input);
            const Lz::TDecodeResult r = Lz::Decompress(ours);
            QVERIFY(r.Complete);
            QCOMPARE(r.Data, input);
            // When a code was lost the streams must differ; when none was, Lz::Compress must give
            // the same bytes. So our writer departs from the other only where one widening is not
            // enough.
            if (lost) {
                ++lostOnce;
                QVERIFY(once != ours);
            } else {
                ++sameStreams;
                QCOMPARE(once, ours);
            }
        }
        QVERIFY(lostOnce > 0);
        QVERIFY(sameStreams > 0);
    }

    // Streams of a writer that widens once per code stay readable.
    void lzwWidenOnceStreamsRead()
    {
        QRandomGenerator g(99);
        // An eight-letter alphabet makes long matches common; for these inputs no code is expected
        // to need a second widening, and the reader must accept that writer's streams.
        for (int size : {600, 5000, 100000}) {
            const QByteArray input = RandomBytes(g, size, 8);
            bool lost = false;
            const QByteArray once = CompressWideningOnce(input, &lost);
            QVERIFY(!lost);
            const Lz::TDecodeResult r = Lz::Decompress(once);
            QVERIFY(r.Complete);
            QCOMPARE(r.Data, input);
        }
    }

    // Each row holds the codes to write, the bytes expected before the refusal and a piece of the
    // expected error text.
    void lzwRefusals_data()
    {
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QByteArray>("decoded");
        QTest::addColumn<QString>("error");
        // After just two literals, 300 lies past the reader's next free code; "AB" is still
        // delivered.
        QTest::newRow("beyond the next free code")
            << QList<int>{'A', 'B', 300, 256} << QByteArray("AB") << "beyond the next free code";
        // 259 as the very first code has no string behind it yet.
        QTest::newRow("first code not a literal") << QList<int>{259, 256} << QByteArray() << "where a byte is expected";
        // 258 restarts the dictionary, so the next code must be a byte, and 262 is not one.
        QTest::newRow("after a restart not a literal")
            << QList<int>{'A', 258, 262, 256} << QByteArray("A") << "where a byte is expected";
        // Four widenings from 9 bits would ask for 13; the fourth 257 and the end code are written
        // at 12 bits.
        QTest::newRow("widening past 12 bits")
            << QList<int>{'A', 257, 257, 257, 257, 256} << QByteArray("A") << "past 12 bits";
    }

    void lzwRefusals()
    {
        QFETCH(QList<int>, codes);
        QFETCH(QByteArray, decoded);
        QFETCH(QString, error);
        // Writes the codes as a writer would: each 257 goes out at the old width and widens the
        // codes after it, never past 12.
        TBits bits;
        int width = 9;
        for (int code : codes) {
            bits.Put(code & ((1 << width) - 1), width);
            if (code == 257 && width < 12)
                ++width;
        }
        // Every refusal must report an error, leave Complete false and keep the bytes decoded
        // before the bad code.
        const Lz::TDecodeResult r = Lz::Decompress(bits.Take());
        QVERIFY2(r.Error.contains(error), qPrintable(r.Error));
        QVERIFY(!r.Complete);
        QCOMPARE(r.Data, decoded);
    }

    // Input that stops early: what was decoded is there, but the stream is incomplete.
    void lzwTruncated()
    {
        // 900 bytes of a three-byte pattern compress into long matches, so half the stream still
        // decodes to a non-empty prefix.
        const QByteArray input = QByteArray("abcabcabcabcabcabc").repeated(50);
        const QByteArray stream = Lz::Compress(input);
        // The cut stream ends without its end code: no error is reported, but Complete stays
        // false.
        const Lz::TDecodeResult r = Lz::Decompress(stream.left(stream.size() / 2));
        QVERIFY(r.Error.isEmpty());
        QVERIFY(!r.Complete);
        QVERIFY(!r.Data.isEmpty());
        QVERIFY(input.startsWith(r.Data));
    }

    // ---------------------------------------------------------------- XML description

    void hostileValues_data()
    {
        // Rows cover quotes, CR/LF and tabs, entity text that must stay literal, markup with a
        // CDATA end, Cyrillic, characters outside the code page, surrounding blanks and empty
        // strings.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("body");
        QTest::newRow("quotes") << "O'Brien said \"hi\" ''"
                                << "begin ShowMessage('it''s'); end.";
        QTest::newRow("line breaks and tabs") << "a\r\nb\tc\nd"
                                              << "begin\r\n  x := 1;\r\nend.";
        QTest::newRow("entities in the script") << "&lt;&amp;&#91;"
                                                << "begin s := '&lt; &amp; &#91; &#93; &quot;'; end.";
        QTest::newRow("markup") << "<Param Value=\"x\"/> ]]> <!-- -->"
                                << "begin if a < b then s := '<b>&</b>'; end.";
        QTest::newRow("cyrillic") << "Скидка «Зимняя» 10%"
                                  << "begin Сообщение := 'Привет'; end.";
        QTest::newRow("outside the code page") << "€ ✓ 中文 😀"
                                               << "begin s := '✓ 😀'; end.";
        QTest::newRow("blanks kept") << "  padded  "
                                     << "  begin end.  ";
        QTest::newRow("empty") << ""
                               << "";
    }

    // A value and a script saved, compressed and read back identically, three times over.
    void hostileValues()
    {
        QFETCH(QString, value);
        QFETCH(QString, body);
        TOperationParams p(nullptr, nullptr);
        // Set before loading or saving; the tests that set it store Lz::Compress output.
        p.Compressed = true;
        p.SetXml(Description(QStringLiteral("begin end."),
                             QStringLiteral("<Param Type=\"ftString\" Name=\"Text\" Code=\"S\" Element=\"TEXTEDIT\" "
                                            "Value=\"old\"/><Param Type=\"ftInteger\" Name=\"Hidden\" Code=\"H\" "
                                            "Element=\"SPINEDIT\" Value=\"42\" Visible=\"False\"/>")));
        // The hidden item counts too; its value must survive every round even though no one edits
        // it.
        QCOMPARE(p.Items().size(), 2);
        p.FindItem(QStringLiteral("S"))->SetValue(value);
        p.SetBody(body);
        QByteArray stored;
        // In each round after the first, p has been reloaded from its own saved bytes, so it saves
        // a description parsed from its own output.
        for (int round = 0; round < 3; ++round) {
            if (round > 0)
                p.FindItem(QStringLiteral("S"))->SetValue(value); // modified again: the XML is rewritten
            QVERIFY2(p.SaveStored(stored), qPrintable(p.LastError()));
            TOperationParams back(nullptr, nullptr);
            back.Compressed = true;
            QVERIFY2(back.LoadStored(stored), qPrintable(back.LastError()));
            QCOMPARE(back.FindItem(QStringLiteral("S"))->Value, value);
            QCOMPARE(back.FindItem(QStringLiteral("H"))->Value, QStringLiteral("42"));
            QCOMPARE(back.Body(), body);
            QCOMPARE(back.Name(), QStringLiteral("Test"));
            // The body is set again after reloading, so each round saves with both the value and
            // the body freshly set.
            p.LoadStored(stored);
            p.SetBody(body);
        }
    }

    // Saving an unchanged description answers the stored bytes as they were.
    void unchangedSaveKeepsBytes()
    {
        // The type is given as the number "3" rather than a name, and the body holds a newline and
        // a placeholder.
        const QString xml =
            Description(Escaped(QStringLiteral("const X = :X;\nbegin end.")),
                        QStringLiteral("<Param Type=\"3\" Name=\"X\" Code=\"X\" Element=\"SPINEDIT\" Value=\"7\"/>"));
        // Written by hand, in a layout our writer would not produce.
        const QByteArray stored = Lz::Compress(QByteArray("   ") + xml.toLatin1() + QByteArray("\n\n"));
        TOperationParams p(nullptr, nullptr);
        p.Compressed = true;
        QVERIFY(p.LoadStored(stored));
        QCOMPARE(p.Items().size(), 1);
        QByteArray out;
        QVERIFY(p.SaveStored(out));
        QCOMPARE(out, stored);
    }

    // A stream without its end or refused by the reader: damaged, nothing parsed.
    void damagedStoredText()
    {
        const QByteArray stored = Lz::Compress(
            Description(QStringLiteral("begin end."), QStringLiteral("<Param Type=\"1\" Name=\"A\" Code=\"A\" "
                                                                     "Element=\"TEXTEDIT\" Value=\"x\"/>"))
                .toLatin1());
        TOperationParams p(nullptr, nullptr);
        p.Compressed = true;
        // The last three bytes hold 24 bits, more than an end code of at most 12 bits, so the cut
        // stream ends without it.
        QVERIFY(!p.LoadStored(stored.left(stored.size() - 3)));
        QVERIFY(p.LastError().contains(QStringLiteral("damaged")));
        QCOMPARE(p.Items().size(), 0);
        QByteArray out;
        // A damaged text still saves, and what comes back is the bytes it was given, not an empty
        // description.
        QVERIFY(p.SaveStored(out));
        QCOMPARE(out, stored.left(stored.size() - 3)); // kept as it was
        // With four 0xFF bytes the first 9-bit code is 511, which is not a byte, so the reader
        // refuses the stream.
        QVERIFY(!p.LoadStored(QByteArray("\xff\xff\xff\xff", 4)));
        // After two failures the same object loads the intact stream and shows its parameter.
        QVERIFY(p.LoadStored(stored));
        QCOMPARE(p.Items().size(), 1);
    }

    // Parameters with a control character XML cannot hold are refused, the stored text kept.
    void unstorableCharacter()
    {
        TOperationParams p(nullptr, nullptr);
        p.Compressed = true;
        p.SetXml(
            Description(QStringLiteral("begin end."),
                        QStringLiteral("<Param Type=\"1\" Name=\"A\" Code=\"A\" Element=\"TEXTEDIT\" Value=\"x\"/>")));
        // A first successful save, so the failure below happens while stored bytes already exist.
        QByteArray before;
        QVERIFY(p.SaveStored(before));
        // BEL (0x07) is not allowed anywhere in XML 1.0, not even as a character reference.
        p.FindItem(QStringLiteral("A"))->SetValue(QStringLiteral("bell\x07"));
        QByteArray out = "unchanged";
        // The save fails, leaves the output buffer untouched, and names the parameter in quotes in
        // its error.
        QVERIFY(!p.SaveStored(out));
        QCOMPARE(out, QByteArray("unchanged"));
        QVERIFY(p.LastError().contains(QStringLiteral("\"A\"")));

        // An attribute name the code page lacks would not read back: refused too.
        p.SetXml(Description(QStringLiteral("begin end."),
                             QStringLiteral("<Param Type=\"1\" Name=\"A\" Code=\"A\" Element=\"TEXTEDIT\" Value=\"x\" "
                                            "\u4E2D=\"1\"/>")));
        QCOMPARE(p.Items().size(), 1);
        // Changing a value forces a rewrite, which meets an attribute named U+4E2D, a character
        // Windows-1251 lacks.
        p.FindItem(QStringLiteral("A"))->SetValue(QStringLiteral("y"));
        QVERIFY(!p.SaveStored(out));
        QVERIFY(p.LastError().contains(QStringLiteral("Windows-1251")));
    }

    // An XML text without Param_Info or not XML at all: no parameters, no crash.
    void notAnOperation()
    {
        // Tries an empty root, non-XML text, XML cut off inside Param_Info, and a null string.
        for (const QString &xml : {QStringLiteral("<Package/>"), QStringLiteral("plain text"),
                                   QStringLiteral("<Package><Param_Info"), QString()}) {
            TOperationParams p(nullptr, nullptr);
            p.SetXml(xml);
            QCOMPARE(p.Items().size(), 0);
            QCOMPARE(p.Body(), QString());
        }
    }

    // ---------------------------------------------------------------- scripts

    void scriptValue_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::newRow("string") << 1 << "abc" << true << "'abc'";
        // Each quote in the value is doubled inside the Pascal literal: it''s becomes 'it''''s'.
        QTest::newRow("string with quotes") << 1 << "it''s" << true << "'it''''s'";
        // Control characters leave the quotes as #code: CR LF becomes #13#10 between two quoted
        // pieces.
        QTest::newRow("string with control characters") << 1 << "a\r\nb" << true << "'a'#13#10'b'";
        // A leading control character starts the text with #9 itself, with no empty '' before it.
        QTest::newRow("string starting with a tab") << 1 << "\tx" << true << "#9'x'";
        QTest::newRow("empty string") << 1 << "" << true << "''";
        // The quote is doubled, so the whole value stays a single literal and the text after it is
        // never read as code.
        QTest::newRow("injection attempt") << 1 << "'; DeleteAll; //" << true << "'''; DeleteAll; //'";
        // Type 0, what ParamTypeFromName gives unknown names, falls back to string quoting.
        QTest::newRow("unknown type is quoted") << 0 << "x); Halt(" << true << "'x); Halt('";
        QTest::newRow("integer") << 3 << "42" << true << "42";
        QTest::newRow("negative largeint") << 25 << "-9000000000" << true << "-9000000000";
        // An empty integer becomes 0, but an integer followed by other text is refused.
        QTest::newRow("empty integer") << 3 << "" << true << "0";
        QTest::newRow("integer refused") << 3 << "4; Halt" << false << "";
        QTest::newRow("integer with a point refused") << 2 << "1.5" << false << "";
        // Floats always carry a decimal point, a comma is read as the decimal separator, and 1.236
        // is rounded to two places.
        QTest::newRow("float") << 6 << "3" << true << "3.0";
        QTest::newRow("float comma") << 6 << "2,5" << true << "2.5";
        QTest::newRow("float rounded") << 6 << "1.236" << true << "1.24";
        QTest::newRow("currency") << 7 << "-0.5" << true << "-0.5";
        QTest::newRow("float refused") << 6 << "1e" << false << "";
        QTest::newRow("boolean true") << 5 << "True" << true << "True";
        // "1" is read as True; other words such as "yes" are refused.
        QTest::newRow("boolean one") << 5 << "1" << true << "True";
        QTest::newRow("boolean false") << 5 << "false" << true << "False";
        QTest::newRow("boolean refused") << 5 << "yes" << false << "";
        // Dates become day counts from 1899-12-30: 2024-01-15 is day 45306, and 1900-01-01 is 2.0
        // in buildAndMergeScript.
        QTest::newRow("date") << 9 << "2024-01-15" << true << "45306.0";
        // Times become fractions of a day: 12:00 is 0.5, and 08:30 is 30600/86400 = 0.354166…,
        // written to ten decimals.
        QTest::newRow("time") << 10 << "12:00:00" << true << "0.5";
        QTest::newRow("time kept to the second") << 10 << "08:30:00" << true << "0.3541666667";
        // A date and time joined by a blank add up: 45306 plus 18/24 gives 45306.75.
        QTest::newRow("date-time with a blank") << 11 << "2024-01-15 18:00:00" << true << "45306.75";
        // Only year-month-day dates are accepted; dd.mm.yyyy is refused.
        QTest::newRow("date refused") << 9 << "15.01.2024" << false << "";
    }

    void scriptValue()
    {
        QFETCH(int, type);
        QFETCH(QString, value);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        QString out;
        QCOMPARE(TOperationParams::ScriptValue(type, value, out), ok);
        if (ok)
            QCOMPARE(out, text);
    }

    void splitScript_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("constSection");
        QTest::addColumn<QString>("rest");
        QTest::newRow("no const") << "begin end."
                                  << ""
                                  << "begin end.";
        // Comments in braces, after // and in nested (* *) are dropped, and "const" gets a line of
        // its own ending in \n. The // comment takes its line's \r with it, and the rest begins at
        // var.
        QTest::newRow("const with comments")
            << "const\r\n  A = 1; { note }\r\n  B = 2; // more\r\n(* x (* y *) *)var i: Integer;\r\nbegin end."
            << "const\n  A = 1; \r\n  B = 2; \n"
            << "var i: Integer;\r\nbegin end.";
        QTest::newRow("line feeds only") << "const\n  A = :A;\nbegin end."
                                         << "const\n  A = :A;\n"
                                         << "begin end.";
        // A brace inside a quoted string is not a comment; a one-line const section is split into
        // "const\n" and its declaration.
        QTest::newRow("braces in a string") << "const S = '{';\nbegin end."
                                            << "const\n S = '{';\n"
                                            << "begin end.";
    }

    // c receives the const section and r everything after it.
    void splitScript()
    {
        QFETCH(QString, script);
        QFETCH(QString, constSection);
        QFETCH(QString, rest);
        QString c, r;
        TOperationParams::SplitScript(script, c, r);
        QCOMPARE(c, constSection);
        QCOMPARE(r, rest);
    }

    // Values of every type substituted; only the first of a repeated placeholder,
    // and ":Sum" never takes the start of ":SumMax"; a value that is not a number is refused.
    void buildAndMergeScript()
    {
        TOperationParams p(nullptr, nullptr);
        const QString body = QStringLiteral(
            "const\n  Title = :Title;\n  Again = :Title;\n  SumMax = :SumMax;\n  Sum = :Sum;\n  Rate = :Rate;\n"
            "  Day = :Day;\n  Flag = :Flag;\nvar x: Integer;\nbegin\n  x := 1;\nend.");
        // The parameters come in a different order than the body uses them, and code SumMax is
        // named Max, so lookups go by code.
        p.SetXml(Description(
            Escaped(body),
            QStringLiteral(
                "<Param Type=\"ftString\" Name=\"Title\" Code=\"Title\" Element=\"TEXTEDIT\" Value=\"Bob's\"/>"
                "<Param Type=\"ftInteger\" Name=\"Sum\" Code=\"Sum\" Element=\"SPINEDIT\" Value=\"5\"/>"
                "<Param Type=\"ftInteger\" Name=\"Max\" Code=\"SumMax\" Element=\"SPINEDIT\" Value=\"9\"/>"
                "<Param Type=\"ftFloat\" Name=\"Rate\" Code=\"Rate\" Element=\"SPINEDIT\" Value=\"1,5\"/>"
                "<Param Type=\"ftDate\" Name=\"Day\" Code=\"Day\" Element=\"DATEEDIT\" Value=\"1900-01-01\"/>"
                "<Param Type=\"ftBoolean\" Name=\"Flag\" Code=\"Flag\" Element=\"TEXTEDIT\" Value=\"True\"/>")));
        // The escaped body read back must equal the original text.
        QCOMPARE(p.Body(), body);
        QString script;
        QVERIFY2(p.BuildScript(script), qPrintable(p.LastError()));
        // Title is quoted with its quote doubled and the second :Title is left as is. :SumMax
        // becomes 9, not Sum's 5 followed by "Max". 1,5 is written 1.5, and 1900-01-01 becomes day
        // 2.0.
        QCOMPARE(script, QStringLiteral(
                             "const\n  Title = 'Bob''s';\n  Again = :Title;\n  SumMax = 9;\n  Sum = 5;\n"
                             "  Rate = 1.5;\n  Day = 2.0;\n  Flag = True;\nvar x: Integer;\nbegin\n  x := 1;\nend."));
        // A value that is not an integer makes BuildScript fail, and the error names the parameter
        // in quotes.
        p.FindItem(QStringLiteral("Sum"))->SetValue(QStringLiteral("5; Halt"));
        QVERIFY(!p.BuildScript(script));
        QVERIFY(p.LastError().contains(QStringLiteral("\"Sum\"")));

        // The debugger's body replaces the old one; the placeholders stay.
        p.MergeScript(QStringLiteral("const Title = 'x';\nbegin\n  x := 2;\nend."));
        QVERIFY(p.Modified());
        QVERIFY(p.Body().startsWith(QStringLiteral("const\n  Title = :Title;")));
        QVERIFY(p.Body().endsWith(QStringLiteral("begin\n  x := 2;\nend.")));
        // A script with nothing after its const section leaves an empty begin/end block.
        p.MergeScript(QStringLiteral("const A = 1;"));
        QVERIFY(p.Body().endsWith(QStringLiteral("\nbegin\nend.")));
    }

    // ---------------------------------------------------------------- panel

    void panelEditors()
    {
        // The panel sits in a visible scroll area, so editors get real positions and can take
        // focus.
        QScrollArea box;
        box.resize(420, 700);
        box.show();
        TOperationParams p(&box, nullptr);
        int changes = 0;
        // Counts OnParamsChange signals; the count is reset after loading, so only the edits below
        // are counted.
        connect(&p, &TOperationParams::OnParamsChange, this, [&changes] { ++changes; });
        p.SetParamsReadOnly(false);
        // Covers every element kind: a lowercase element name, empty values, Min/Max, a comma
        // decimal, a sorted combo, a combo whose value matches no row, a read-only memo whose text
        // is its content, a label, a group and a hidden item.
        p.SetXml(Description(
            QStringLiteral("begin end."),
            QStringLiteral(
                "<Param Type=\"ftString\" Name=\"Text\" Code=\"T\" Element=\"textedit\" Value=\"abc\" Max=\"5\"/>"
                "<Param Type=\"ftDate\" Name=\"Date\" Code=\"D\" Element=\"DATEEDIT\" Value=\"2025-03-08\"/>"
                "<Param Type=\"ftDate\" Name=\"No date\" Code=\"D0\" Element=\"DATEEDIT\" Value=\"\"/>"
                "<Param Type=\"ftDateTime\" Name=\"When\" Code=\"DT\" Element=\"DATETIMEEDIT\" Value=\"2025-03-08 "
                "19:30:00\"/>"
                "<Param Type=\"ftTime\" Name=\"Time\" Code=\"TM\" Element=\"TIMEEDIT\" Value=\"07:15:30\"/>"
                "<Param Type=\"ftInteger\" Name=\"Count\" Code=\"N\" Element=\"SPINEDIT\" Value=\"\" Min=\"-5\" "
                "Max=\"50\"/>"
                "<Param Type=\"ftFloat\" Name=\"Rate\" Code=\"R\" Element=\"SPINEDIT\" Value=\"2,25\"/>"
                "<Param Type=\"ftInteger\" Name=\"Hall\" Code=\"C\" Element=\"COMBOBOX\" Value=\"7\" Sort=\"true\">"
                "<Value Name=\"Zeta\" Value=\"3\"/><Value Name=\"Alpha\" Value=\"7\"/></Param>"
                "<Param Type=\"ftInteger\" Name=\"Nothing\" Code=\"CN\" Element=\"COMBOBOX\" Value=\"99\">"
                "<Value Name=\"One\" Value=\"1\"/></Param>"
                "<Param Type=\"ftString\" Name=\"Note\" Code=\"M\" Element=\"MEMO\" Value=\"\" ReadOnly=\"True\">line "
                "1\nline 2</Param>"
                "<Param Type=\"ftString\" Name=\"Label\" Code=\"L\" Element=\"LABEL\" Value=\"Shown text\"/>"
                "<Param Type=\"ftString\" Name=\"Group\" Code=\"G\" Element=\"GROUP\" Value=\"\"/>"
                "<Param Type=\"ftString\" Name=\"Hidden\" Code=\"H\" Element=\"TEXTEDIT\" Value=\"keep\" "
                "Visible=\"false\"/>")));
        changes = 0;
        // Looks up an item's editor by code; items without one give null, as checked for G and H.
        auto editor = [&](const char *code) { return p.FindItem(QLatin1String(code))->Editor.data(); };
        auto *text = qobject_cast<QLineEdit *>(editor("T"));
        QVERIFY(text);
        QCOMPARE(text->text(), QStringLiteral("abc"));
        // Max on a string item sets the maximum length.
        QCOMPARE(text->maxLength(), 5);
        QVERIFY(p.FindItem(QStringLiteral("T"))->CaptionLabel);
        QCOMPARE(p.FindItem(QStringLiteral("T"))->CaptionLabel->text(), QStringLiteral("Text:"));
        auto *date = qobject_cast<QDateTimeEdit *>(editor("D"));
        QCOMPARE(date->date(), QDate(2025, 3, 8));
        // An empty date shows blank text rather than a default date.
        QCOMPARE(qobject_cast<QDateTimeEdit *>(editor("D0"))->text().trimmed(), QString());
        QCOMPARE(qobject_cast<QDateTimeEdit *>(editor("DT"))->dateTime(), QDateTime(QDate(2025, 3, 8), QTime(19, 30)));
        QCOMPARE(qobject_cast<QTimeEdit *>(editor("TM"))->time(), QTime(7, 15, 30));
        auto *spin = qobject_cast<QSpinBox *>(editor("N"));
        // An empty integer starts at 0, inside Min -5 and Max 50.
        QCOMPARE(spin->value(), 0);
        QCOMPARE(spin->minimum(), -5);
        QCOMPARE(spin->maximum(), 50);
        QCOMPARE(qobject_cast<QDoubleSpinBox *>(editor("R"))->value(), 2.25);
        auto *combo = qobject_cast<QComboBox *>(editor("C"));
        // Sort orders the rows by name, so Alpha comes before Zeta; value 7 selects Alpha.
        QCOMPARE(combo->itemText(0), QStringLiteral("Alpha")); // sorted
        QCOMPARE(combo->currentText(), QStringLiteral("Alpha"));
        // 99 matches no row, so nothing is selected.
        QCOMPARE(qobject_cast<QComboBox *>(editor("CN"))->currentIndex(), -1);
        auto *memo = qobject_cast<QPlainTextEdit *>(editor("M"));
        QCOMPARE(memo->toPlainText(), QStringLiteral("line 1\nline 2"));
        // The read-only memo has no frame and no caption.
        QCOMPARE(memo->frameShape(), QFrame::NoFrame);
        QVERIFY(!p.FindItem(QStringLiteral("M"))->CaptionLabel);
        QCOMPARE(qobject_cast<QLabel *>(editor("L"))->text(), QStringLiteral("Shown text"));
        QVERIFY(!editor("G"));
        QVERIFY(!editor("H"));
        // Building the panel does not count as a modification.
        QVERIFY(!p.Modified());
        // Editors are placed top to bottom at the left margin.
        QCOMPARE(text->x(), 5);
        QVERIFY(date->y() > text->y());

        // Each change writes the value in its text form.
        text->setFocus();
        // Typing five letters after "abc" stops at the Max of 5, giving "abcde".
        QTest::keyClicks(text, QStringLiteral("defgh"));
        QCOMPARE(p.FindItem(QStringLiteral("T"))->Value, QStringLiteral("abcde"));
        date->setDate(QDate(2026, 1, 2));
        QCOMPARE(p.FindItem(QStringLiteral("D"))->Value, QStringLiteral("2026-01-02"));
        // The minimum date-time stands for "no date" and writes an empty value.
        date->setDateTime(date->minimumDateTime());
        QCOMPARE(p.FindItem(QStringLiteral("D"))->Value, QString());
        qobject_cast<QDateTimeEdit *>(editor("DT"))->setDateTime(QDateTime(QDate(2026, 5, 1), QTime(8, 0, 5)));
        // Date-times are written in ISO form, with a T between date and time.
        QCOMPARE(p.FindItem(QStringLiteral("DT"))->Value, QStringLiteral("2026-05-01T08:00:05"));
        qobject_cast<QTimeEdit *>(editor("TM"))->setTime(QTime(23, 59, 0));
        QCOMPARE(p.FindItem(QStringLiteral("TM"))->Value, QStringLiteral("23:59:00"));
        spin->setValue(77);
        // The spin box clamps 77 to Max 50, and 50 is what gets written.
        QCOMPARE(p.FindItem(QStringLiteral("N"))->Value, QStringLiteral("50"));
        combo->setCurrentIndex(combo->findText(QStringLiteral("Zeta")));
        QCOMPARE(p.FindItem(QStringLiteral("C"))->Value, QStringLiteral("3"));
        combo->setFocus();
        // Alt+Backspace is expected to clear the combo's selection; with no row chosen, the
        // integer value written is 0.
        QTest::keyClick(combo, Qt::Key_Backspace, Qt::AltModifier);
        QCOMPARE(combo->currentIndex(), -1);
        QCOMPARE(p.FindItem(QStringLiteral("C"))->Value, QStringLiteral("0"));
        QVERIFY(p.Modified());
        // Only a lower bound is checked, at least one signal per edit above.
        QVERIFY(changes >= 8);

        // Untouched: the combo without a match and the hidden value keep theirs.
        QByteArray stored;
        // Saving and reloading shows that untouched items keep their values, the empty date stays
        // empty, and the memo's content is kept in Text.
        QVERIFY(p.SaveStored(stored));
        TOperationParams back(nullptr, nullptr);
        back.LoadStored(stored);
        QCOMPARE(back.FindItem(QStringLiteral("CN"))->Value, QStringLiteral("99"));
        QCOMPARE(back.FindItem(QStringLiteral("H"))->Value, QStringLiteral("keep"));
        QCOMPARE(back.FindItem(QStringLiteral("D0"))->Value, QString());
        QCOMPARE(back.FindItem(QStringLiteral("M"))->Text, QStringLiteral("line 1\nline 2"));

        // Read-only for every editor, whatever the item says.
        p.SetParamsReadOnly(true);
        QVERIFY(text->isReadOnly());
        QVERIFY(spin->isReadOnly());
        QVERIFY(!combo->isEnabled());
        QVERIFY(memo->isReadOnly());
    }

    // Combo rows from a query, appended after the fixed choices; a failing query leaves the fixed ones.
    void comboFromQuery()
    {
        QScrollArea box;
        box.resize(400, 300);
        TOperationParams p(&box, nullptr);
        QStringList asked;
        // The stub records each query and returns false, so it acts as a query that fails.
        p.DataQuery = [&asked](const QString &sql, QVariant &) {
            asked << sql;
            return false;
        };
        p.SetXml(Description(QStringLiteral("begin end."),
                             QStringLiteral("<Param Type=\"3\" Name=\"G\" Code=\"G\" Element=\"COMBOBOX\" Value=\"1\">"
                                            "<SQLCommand>SELECT GROUP_ID AS ID, NAME FROM GROUPS</SQLCommand>"
                                            "<Value Name=\"All\" Value=\"1\"/></Param>")));
        // Loading runs the query exactly once, with the element's SQLCommand text.
        QCOMPARE(asked, QStringList{QStringLiteral("SELECT GROUP_ID AS ID, NAME FROM GROUPS")});
        auto *combo = qobject_cast<QComboBox *>(p.FindItem(QStringLiteral("G"))->Editor.data());
        // After the failure only the fixed All row is left, and it stays selected.
        QCOMPARE(combo->count(), 1);
        QCOMPARE(combo->currentText(), QStringLiteral("All"));
    }

    void typeNames()
    {
        // Names match with or without the ft prefix and in any letter case; a numeric string is
        // taken as the code itself, and unknown text gives 0.
        QCOMPARE(ParamTypeFromName(QStringLiteral("ftInteger")), 3);
        QCOMPARE(ParamTypeFromName(QStringLiteral("datetime")), 11);
        QCOMPARE(ParamTypeFromName(QStringLiteral("FTSTRING")), 1);
        QCOMPARE(ParamTypeFromName(QStringLiteral("ftLargeint")), 25);
        QCOMPARE(ParamTypeFromName(QStringLiteral("6")), 6);
        QCOMPARE(ParamTypeFromName(QStringLiteral("nonsense")), 0);
    }
};

// QTEST_MAIN creates the application object that the widget tests need, then runs the slots.
QTEST_MAIN(TstOpParams)
#include "tst_opparams.moc"
