// The response message, the sealed-body records, request and answer building,
// the server's request parser and the client's answer reader.

#include "sxProtocol.h"
#include "sxResponseMessage.h"
#include "sxTCPClient.h"

#include <QLocale>
#include <QTest>

#include <stdexcept>

using namespace sxProtocol;

namespace {

// Checks the text protocol pieces one at a time. TsxResponseMessage parses an answer line by line
// through its states, and PackSealed and UnpackSealed frame the three sealed-body records.
// BuildRequest, BuildResponse and FormatTime produce wire text, while TRequestParser and
// TsxAnswerReader consume bytes fed in arbitrary pieces. Record builds one sealed-body record by
// hand: a type byte, a four-byte little-endian length, then the bytes, so Record(2, "tok") gives
// 02 03 00 00 00 followed by tok. This lets tests write malformed bodies that PackSealed never
// produces. Built messages are read back through the readers so both ends are checked against each
// other.
QByteArray Record(char type, const QByteArray &bytes)
{
    QByteArray r(1, type);
    const quint32 n = quint32(bytes.size());
    r += char(n & 0xff);
    r += char((n >> 8) & 0xff);
    r += char((n >> 16) & 0xff);
    r += char((n >> 24) & 0xff);
    return r + bytes;
}

// A message that has seen a status line and waits for headers.
TsxResponseMessage WithStatus()
{
    // ParseLine on a status line moves the message from psStatusLine to psHeaders, where header
    // lines are taken.
    TsxResponseMessage m;
    m.ParseLine("200 OK");
    return m;
}

} // namespace

class TestSxMessages : public QObject
{
    Q_OBJECT

private slots:
    void statusLine_data();
    void statusLine();
    void headerLine_data();
    void headerLine();
    void conversionErrorsRaise_data();
    void conversionErrorsRaise();
    void timeValue_data();
    void timeValue();
    void bodyAndLifecycle();

    void packSealed();
    void unpackSealed_data();
    void unpackSealed();

    void buildRequest();
    void formatTimeIgnoresLocale();
    void buildResponseReadsBack_data();
    void buildResponseReadsBack();

    void requestParser_data();
    void requestParser();
    void requestParserKeepsPipelinedRequest();
    void requestParserRefusesHugeHeader();

    void answerReader_data();
    void answerReader();
};

void TestSxMessages::statusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("success") << QByteArray("200 OK") << true << 200 << "OK";
    QTest::newRow("error status") << QByteArray("404 Database access error") << true << 404 << "Database access error";
    // 409 is the highest code accepted among these rows; 410 and 301 are refused.
    QTest::newRow("last error status") << QByteArray("409 Handshake error") << true << 409 << "Handshake error";
    // Three digits are enough; the status text is then empty.
    QTest::newRow("three characters only") << QByteArray("200") << true << 200 << "";
    QTest::newRow("code 301") << QByteArray("301 Moved") << false << 0 << "";
    QTest::newRow("code 410") << QByteArray("410 Gone") << false << 0 << "";
    QTest::newRow("not a number") << QByteArray("OK 200") << false << 0 << "";
    QTest::newRow("shorter than a code") << QByteArray("20") << false << 0 << "";
}

void TestSxMessages::statusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, accepted);
    TsxResponseMessage m;
    QCOMPARE(m.ParseLine(line), accepted);
    QTEST(int(m.StatusCode()), "code");
    QTEST(m.StatusText(), "text");
    // A refused status line leaves code 0, empty text and the state unchanged, so the same message
    // can take the next line.
    QCOMPARE(m.State(), accepted ? TsxResponseMessage::psHeaders : TsxResponseMessage::psStatusLine);
}

void TestSxMessages::headerLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("messageId");
    QTest::addColumn<int>("contentLength");
    QTest::addColumn<int>("remaining");
    const int none = TsxResponseMessage::mtNone;
    // Header names and the Message-Type value match in any letter case; a type value other than
    // Error or Response leaves mtNone, yet the line is still accepted.
    QTest::newRow("type error in lower case") << QByteArray("Message-Type: error") << true << int(TsxResponseMessage::mtError) << 0 << 0 << 0;
    QTest::newRow("type response, name in other case") << QByteArray("message-type: RESPONSE") << true << int(TsxResponseMessage::mtResponse) << 0 << 0 << 0;
    QTest::newRow("other type value") << QByteArray("Message-Type: Request") << true << none << 0 << 0 << 0;
    // The value is trimmed before conversion, and Message-ID must be positive: 0 and -3 are
    // refused and leave the ID at 0.
    QTest::newRow("message id") << QByteArray("Message-ID:  12 ") << true << none << 12 << 0 << 0;
    QTest::newRow("message id 0") << QByteArray("Message-ID: 0") << false << none << 0 << 0 << 0;
    QTest::newRow("negative message id") << QByteArray("Message-ID: -3") << false << none << 0 << 0 << 0;
    // Remaining starts equal to Content-Length and counts down as body bytes arrive.
    QTest::newRow("content length") << QByteArray("Content-Length: 7") << true << none << 0 << 7 << 7;
    // A negative length is accepted but stored as 0, which then ends the message at the blank
    // line, as answerReader shows.
    QTest::newRow("negative content length") << QByteArray("Content-Length: -5") << true << none << 0 << 0 << 0;
    // 16777217 is over the length limit, so the line is refused and nothing is stored.
    QTest::newRow("content length over the limit") << QByteArray("Content-Length: 16777217") << false << none << 0 << 0 << 0;
    QTest::newRow("unknown header") << QByteArray("X-Server: users") << true << none << 0 << 0 << 0;
    QTest::newRow("no colon") << QByteArray("Content-Length 7") << false << none << 0 << 0 << 0;
    // Only the first colon separates name from value, so a colon inside the value is kept.
    QTest::newRow("value with a colon") << QByteArray("X-Note: a:b") << true << none << 0 << 0 << 0;
}

void TestSxMessages::headerLine()
{
    QFETCH(QByteArray, line);
    TsxResponseMessage m = WithStatus();
    QTEST(m.ParseLine(line), "accepted");
    QTEST(int(m.MessageType()), "type");
    QTEST(int(m.MessageID()), "messageId");
    QTEST(int(m.ContentLength()), "contentLength");
    QTEST(int(m.Remaining()), "remaining");
}

void TestSxMessages::conversionErrorsRaise_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("message");
    // Values that do not convert throw std::runtime_error rather than returning false, quoting the
    // offending text; an empty value and one past the int range fail the same way.
    QTest::newRow("message id") << QByteArray("Message-ID: 1x") << "'1x' is not a valid integer value";
    QTest::newRow("content length") << QByteArray("Content-Length: ") << "'' is not a valid integer value";
    QTest::newRow("content length too big for an integer") << QByteArray("Content-Length: 99999999999") << "'99999999999' is not a valid integer value";
    // A Time value whose length differs from the expected format throws, unlike the bad values in
    // timeValue, which fall back to defaults.
    QTest::newRow("time of another length") << QByteArray("Time: 2024-5-6") << "Invalid date-time format (2024-5-6)";
}

void TestSxMessages::conversionErrorsRaise()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, message);
    TsxResponseMessage m = WithStatus();
    try {
        m.ParseLine(line);
        QFAIL("no error raised");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), message);
    }
}

void TestSxMessages::timeValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time"); // invalid: the current time of day
    QTest::newRow("date and time") << "2024-05-06 07:08:09" << QDate(2024, 5, 6) << QTime(7, 8, 9);
    QTest::newRow("trimmed") << "  2024-05-06 07:08:09 " << QDate(2024, 5, 6) << QTime(7, 8, 9);
    QTest::newRow("date only") << "2024-05-06" << QDate(2024, 5, 6) << QTime(0, 0);
    // A date-only value that does not form a date yields the zero date 1899-12-30 at midnight.
    QTest::newRow("invalid date only: zero date") << "2024-13-01" << QDate(1899, 12, 30) << QTime(0, 0);
    // With a time part present, an impossible date falls back to today's date while the time is
    // kept.
    QTest::newRow("30 February: today") << "2010-02-30 10:00:00" << QDate::currentDate() << QTime(10, 0);
    // A field that is not a number counts as 0, so xx:30:00 reads as 00:30.
    QTest::newRow("non-numbers count as 0") << "2024-05-06 xx:30:00" << QDate(2024, 5, 6) << QTime(0, 30);
    // An hour out of range gives the current time of day on the parsed date.
    QTest::newRow("invalid time: now") << "2024-05-06 25:00:00" << QDate(2024, 5, 6) << QTime();
}

void TestSxMessages::timeValue()
{
    QFETCH(QTime, time);
    QFETCH(QString, value);
    // Taking the time before the call brackets the result: it must lie no more than a second
    // before this mark and not after the moment of the check.
    const QTime before = QTime::currentTime();
    const QDateTime t = TsxResponseMessage::ParseTime(value);
    QTEST(t.date(), "date");
    if (time.isValid()) {
        QCOMPARE(t.time(), time);
    } else {
        QVERIFY(t.time().secsTo(before) <= 1);
        QVERIFY(t.time().secsTo(QTime::currentTime()) >= 0);
    }
}

void TestSxMessages::bodyAndLifecycle()
{
    TsxResponseMessage m = WithStatus();
    QVERIFY(m.ParseLine("Content-Length: 0"));
    m.StartBody(); // nothing to read: stays in the headers
    QCOMPARE(m.State(), TsxResponseMessage::psHeaders);

    QVERIFY(m.ParseLine("Content-Length: 5"));
    m.StartBody();
    QCOMPARE(m.State(), TsxResponseMessage::psBody);
    // Body lines are taken raw, line feed included, so "ab\n" uses 3 of the 5 bytes and leaves 2.
    QVERIFY(m.ParseLine("ab\n"));
    QCOMPARE(m.Remaining(), 2);
    // Only the 2 bytes still due are taken; EXTRA is dropped and the message becomes complete.
    QVERIFY(m.ParseLine("cdEXTRA"));
    QCOMPARE(m.State(), TsxResponseMessage::psComplete);
    QCOMPARE(m.Body(), QByteArray("ab\ncd"));
    QVERIFY(!m.ParseLine("more")); // a complete message takes nothing

    // SetBody sets Content-Length to the body's size, 10 bytes here.
    m.SetBody("plain text");
    QCOMPARE(m.ContentLength(), 10);
    // Clear returns the message to its first state with no status and no body.
    m.Clear();
    QCOMPARE(m.State(), TsxResponseMessage::psStatusLine);
    QCOMPARE(m.StatusCode(), 0);
    QVERIFY(m.Body().isEmpty());
}

void TestSxMessages::packSealed()
{
    const QByteArray body = PackSealed(QByteArray(10, 'd'), QByteArray(16, 't'), QByteArray());
    QCOMPARE(body.size(), 41);
    // Records come in type order 1 data, 2 token, 3 padding, each with a little-endian length:
    // 0x0a for the 10 data bytes, 0x10 for the 16 token bytes.
    QVERIFY(body.startsWith(QByteArray("\x01\x0a\x00\x00\x00", 5) + QByteArray(10, 'd') + QByteArray("\x02\x10\x00\x00\x00", 5)));
    QVERIFY(body.endsWith(QByteArray("\x03\x00\x00\x00\x00", 5)));
    // Three empty records still take their 5-byte headers, 15 bytes in all.
    QCOMPARE(PackSealed({}, {}, {}).size(), 15);

    QByteArray data, token, padding;
    QVERIFY(UnpackSealed(body, data, token, padding, nullptr));
    QCOMPARE(data, QByteArray(10, 'd'));
    QCOMPARE(token, QByteArray(16, 't'));
    QVERIFY(padding.isEmpty());
}

void TestSxMessages::unpackSealed_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("error");
    const QByteArray t = Record(2, "tok"), p = Record(3, "");
    // Records may come in any order; each fills the output of its type.
    QTest::newRow("records in another order") << p + t + Record(1, "x") << true << QByteArray("x") << "";
    // Exactly three records are read; a repeated type overwrites the earlier one, and a missing
    // type is no error, as here with no padding record.
    QTest::newRow("repeated type replaces the earlier") << Record(1, "first") + Record(1, "second") + t << true << QByteArray("second") << "";
    // Type 4 and, in the next row, type 0 both fail the whole body.
    QTest::newRow("unknown type") << Record(1, "x") + Record(4, "y") + p << false << QByteArray() << "Unknown blob type: 4";
    QTest::newRow("type 0") << Record(0, "") + t + p << false << QByteArray() << "Unknown blob type: 0";
    // Fewer than three records fail even when each record is whole.
    QTest::newRow("two records") << Record(1, "x") + t << false << QByteArray() << "Sealed body is cut short";
    // left(7) keeps the 5-byte header and 2 of the 3 padding bytes, so the declared length 3 runs
    // past the end of the body.
    QTest::newRow("length beyond the body") << Record(1, "x") + t + Record(3, "pad").left(7) << false << QByteArray()
                                            << "Sealed record of type 3 is longer than the body";
    // A length of 0xffffffff is refused like any other length that runs past the body.
    QTest::newRow("huge length") << QByteArray("\x01\xff\xff\xff\xff", 5) << false << QByteArray()
                                 << "Sealed record of type 1 is longer than the body";
    // Anything after the third record makes the body invalid.
    QTest::newRow("bytes after the records") << Record(1, "x") + t + p + "z" << false << QByteArray()
                                             << "Sealed body has bytes after its records";
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << "Sealed body is cut short";
}

void TestSxMessages::unpackSealed()
{
    QFETCH(QByteArray, body);
    // data starts as "old"; on failure it must come back empty, and on success hold the unpacked
    // data.
    QByteArray data("old"), token, padding;
    QString error;
    QTEST(UnpackSealed(body, data, token, padding, &error), "ok");
    QTEST(data, "data");
    QFETCH(bool, ok);
    // The error text is checked only when unpacking fails.
    if (!ok)
        QTEST(error, "error");
}

void TestSxMessages::buildRequest()
{
    const QDateTime at(QDate(2024, 1, 2), QTime(3, 4, 5));
    // The headers come in a fixed order, Message-ID, Message-Type, Time, Terminal-ID,
    // Content-Length, and a blank line ends them even with no body.
    QCOMPARE(BuildRequest(7, at, QStringLiteral("KASSA-1"), QByteArray()),
             QByteArray("Message-ID: 7\r\nMessage-Type: Request\r\nTime: 2024-01-02 03:04:05\r\n"
                        "Terminal-ID: KASSA-1\r\nContent-Length: 0\r\n\r\n"));
    // A line break in the terminal name cannot add a header of its own.
    const QByteArray injected = BuildRequest(1, at, QStringLiteral("T\r\nContent-Length: 99"), "body");
    // The CR and LF are removed from the terminal name, so its text stays on the Terminal-ID line
    // and the real Content-Length of 4 follows.
    QVERIFY(injected.contains("Terminal-ID: TContent-Length: 99\r\nContent-Length: 4\r\n\r\nbody"));
    QVERIFY(injected.endsWith("\r\n\r\nbody"));
}

void TestSxMessages::formatTimeIgnoresLocale()
{
    const QLocale saved;
    // A default locale with digits of its own would change locale-aware formatting; FormatTime's
    // text must not change.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    const QString text = FormatTime(QDateTime(QDate(2024, 12, 31), QTime(23, 5, 9)));
    // The default is put back before the check, so a failure cannot leave the locale set for later
    // tests.
    QLocale::setDefault(saved);
    QCOMPARE(text, QStringLiteral("2024-12-31 23:05:09"));
}

void TestSxMessages::buildResponseReadsBack_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("messageId");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("type");
    QTest::newRow("response") << 200 << 5 << QByteArray("User_ID=1\r\nName=a") << false << int(TsxResponseMessage::mtResponse);
    // The error flag makes the answer an Error message even with status 200.
    QTest::newRow("error text with status 200") << 200 << 6 << QByteArray("no such user") << true << int(TsxResponseMessage::mtError);
    // A status other than 200 makes the message type Error without the flag.
    QTest::newRow("error status") << 404 << 7 << QByteArray("database down") << false << int(TsxResponseMessage::mtError);
    // The reader refuses Message-ID 0, so for this answer to read back complete it has to be built
    // without that header.
    QTest::newRow("no Message-ID to give back") << 405 << 0 << QByteArray() << false << int(TsxResponseMessage::mtError);
}

void TestSxMessages::buildResponseReadsBack()
{
    QFETCH(int, status);
    QFETCH(int, messageId);
    QFETCH(QByteArray, body);
    QFETCH(bool, error);
    const QByteArray bytes = BuildResponse(status, messageId, QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7)), body, error);
    // StatusLine gives the first line that every built answer must start with.
    QVERIFY(bytes.startsWith(StatusLine(status).toLatin1() + "\r\n"));
    TsxResponseMessage m;
    TsxAnswerReader reader(m);
    QCOMPARE(reader.Feed(bytes), TsxAnswerReader::arComplete);
    QCOMPARE(int(m.StatusCode()), status);
    QCOMPARE(int(m.MessageID()), messageId);
    QTEST(int(m.MessageType()), "type");
    // The time round-trips at whole-second precision.
    QCOMPARE(m.Time(), QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7)));
    QCOMPARE(m.Body(), body);
}

void TestSxMessages::requestParser_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("errorStatus");
    QTest::addColumn<QByteArray>("body");
    const QDateTime at(QDate(2024, 1, 2), QTime(3, 4, 5));
    const int complete = TRequestParser::rpComplete, error = TRequestParser::rpError, more = TRequestParser::rpNeedMore;
    QTest::newRow("request with line feeds in the body")
        << BuildRequest(3, at, QStringLiteral("T"), "GetRights;1;2\r\n\n") << complete << 0 << QByteArray("GetRights;1;2\r\n\n");
    QTest::newRow("empty body") << BuildRequest(1, at, QStringLiteral("T"), {}) << complete << 0 << QByteArray();
    QTest::newRow("blank lines first") << "\r\n\r\n" + BuildRequest(2, at, QStringLiteral("T"), "x") << complete << 0 << QByteArray("x");
    // chopped(2) holds back the last two body bytes, so the parser still needs more and the body
    // so far is abcd.
    QTest::newRow("body still coming") << BuildRequest(2, at, QStringLiteral("T"), "abcdef").chopped(2) << more << 0 << QByteArray("abcd");
    // Error statuses seen here: 405 for a missing Message-ID, 401 for values that do not convert
    // or are out of range, 402 for a missing or non-request type, 400 for lines without a colon
    // and over-limit lengths.
    QTest::newRow("no Message-ID") << QByteArray("Message-Type: Request\r\nContent-Length: 0\r\n\r\n") << error << 405 << QByteArray();
    // The error comes at the header line itself, before any blank line arrives.
    QTest::newRow("Message-ID 0") << QByteArray("Message-ID: 0\r\n") << error << 401 << QByteArray();
    QTest::newRow("answer type") << QByteArray("Message-ID: 1\r\nMessage-Type: Response\r\n\r\n") << error << 402 << QByteArray();
    QTest::newRow("no type") << QByteArray("Message-ID: 1\r\n\r\n") << error << 402 << QByteArray();
    QTest::newRow("header without a colon") << QByteArray("Message-ID 1\r\n") << error << 400 << QByteArray();
    QTest::newRow("length not a number") << QByteArray("Message-ID: 1\r\nContent-Length: ten\r\n") << error << 401 << QByteArray();
    QTest::newRow("negative length") << QByteArray("Message-ID: 1\r\nContent-Length: -1\r\n") << error << 401 << QByteArray();
    QTest::newRow("length over the limit") << QByteArray("Message-ID: 1\r\nContent-Length: 16777217\r\n") << error << 400 << QByteArray();
    QTest::newRow("bad time") << QByteArray("Message-ID: 1\r\nTime: yesterday\r\n") << error << 401 << QByteArray();
    // The type value matches in any letter case, and with no Content-Length the request completes
    // with an empty body.
    QTest::newRow("no length: empty body") << QByteArray("Message-ID: 1\r\nMessage-Type: request\r\n\r\n") << complete << 0 << QByteArray();
}

void TestSxMessages::requestParser()
{
    QFETCH(QByteArray, bytes);
    // Whole, and byte by byte: the result must not depend on how bytes arrive.
    for (int piece : {int(bytes.size()) + 1, 1}) {
        TRequestParser parser;
        TRequestParser::TResult result = TRequestParser::rpNeedMore;
        // Feeding stops at the first result other than rpNeedMore, so bytes after an error or a
        // complete request are never fed.
        for (qsizetype at = 0; at < bytes.size() && result == TRequestParser::rpNeedMore; at += piece)
            result = parser.Feed(bytes.mid(at, piece));
        QTEST(int(result), "result");
        QTEST(parser.ErrorStatus(), "errorStatus");
        QTEST(parser.Body(), "body");
    }
}

void TestSxMessages::requestParserKeepsPipelinedRequest()
{
    const QDateTime at(QDate(2024, 1, 2), QTime(3, 4, 5));
    TRequestParser parser;
    // Two requests arrive in one Feed; only the first is returned and the rest stays buffered.
    QCOMPARE(parser.Feed(BuildRequest(1, at, QStringLiteral("Касса"), "one") + BuildRequest(2, at, QStringLiteral("T"), "two")),
             TRequestParser::rpComplete);
    QCOMPARE(parser.MessageID(), 1);
    // The non-ASCII terminal name survives the round trip through BuildRequest and the parser.
    QCOMPARE(parser.TerminalID(), QStringLiteral("Касса"));
    QCOMPARE(parser.Time(), at);
    QCOMPARE(parser.Body(), QByteArray("one"));
    // Reset drops the first request but keeps the buffered bytes, so an empty Feed completes the
    // second.
    parser.Reset();
    QCOMPARE(parser.Feed(QByteArray()), TRequestParser::rpComplete);
    QCOMPARE(parser.MessageID(), 2);
    QCOMPARE(parser.Body(), QByteArray("two"));
}

void TestSxMessages::requestParserRefusesHugeHeader()
{
    TRequestParser parser;
    TRequestParser::TResult result = TRequestParser::rpNeedMore;
    // Lines of 'x' with no line end must be refused with 400 within 100 KiB rather than buffered
    // without bound.
    for (int i = 0; i < 100 && result == TRequestParser::rpNeedMore; ++i)
        result = parser.Feed(QByteArray(1024, 'x'));
    QCOMPARE(result, TRequestParser::rpError);
    QCOMPARE(parser.ErrorStatus(), 400);
    // After Reset the junk is gone and a fresh request parses from the start.
    parser.Reset();
    QCOMPARE(parser.Feed(BuildRequest(4, QDateTime::currentDateTime(), QStringLiteral("T"), "ok")), TRequestParser::rpComplete);
}

void TestSxMessages::answerReader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("body");
    const int complete = TsxAnswerReader::arComplete, failed = TsxAnswerReader::arFailed, more = TsxAnswerReader::arNeedMore;
    const QByteArray head = "200 OK\r\nMessage-Type: Response\r\nMessage-ID: 1\r\n";
    QTest::newRow("Content-Length 0 completes at the blank line") << head + "Content-Length: 0\r\n\r\n" << complete << QByteArray();
    QTest::newRow("no Content-Length") << head + "\r\n" << complete << QByteArray();
    // A negative length counts as none, so the message ends at the blank line.
    QTest::newRow("Content-Length -5 completes") << head + "Content-Length: -5\r\n\r\n" << complete << QByteArray();
    QTest::newRow("line feeds inside the body") << head + "Content-Length: 9\r\n\r\na\r\nb\n\nc\r\n" << complete << QByteArray("a\r\nb\n\nc\r\n");
    QTest::newRow("blank lines before the status line") << "\r\n\n" + head + "Content-Length: 2\r\n\r\nok" << complete << QByteArray("ok");
    // Bare line feeds end lines just as CR LF does.
    QTest::newRow("bare line feeds") << QByteArray("200 OK\nContent-Length: 2\n\nok") << complete << QByteArray("ok");
    QTest::newRow("header without a colon") << head + "Content-Length 2\r\n\r\nok" << failed << QByteArray();
    QTest::newRow("status 301") << QByteArray("301 Moved\r\n\r\n") << failed << QByteArray();
    // A body that stops early leaves the reader waiting, with the bytes so far already in the
    // body.
    QTest::newRow("body cut short") << head + "Content-Length: 10\r\n\r\nabc" << more << QByteArray("abc");
    // 70000 header bytes with no line end exceed the reader's limit and fail instead of waiting.
    QTest::newRow("headers never end") << head + QByteArray(70000, 'h') << failed << QByteArray();
}

void TestSxMessages::answerReader()
{
    QFETCH(QByteArray, bytes);
    // Each input is fed whole, in 130-byte pieces and byte by byte, and must give the same result
    // every way.
    for (int piece : {int(bytes.size()) + 1, 130, 1}) {
        TsxResponseMessage m;
        TsxAnswerReader reader(m);
        TsxAnswerReader::TResult result = TsxAnswerReader::arNeedMore;
        for (qsizetype at = 0; at < bytes.size() && result == TsxAnswerReader::arNeedMore; at += piece)
            result = reader.Feed(bytes.mid(at, piece));
        QTEST(int(result), "result");
        QTEST(m.Body(), "body");
    }
}

QTEST_GUILESS_MAIN(TestSxMessages)
#include "tst_sxmessages.moc"
