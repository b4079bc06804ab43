// A real server on a free loopback port, clients over TCP, and bad input on
// raw sockets.

#include "Log_File.h"
#include "RemoteConnection.h"
#include "RemoteServer.h"
#include "RemoteTestRegistry.h"

#include <QCborArray>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>

namespace {

// kBig is 2^53 + 1, the first integer a double cannot hold exactly; it is passed through calls to
// check that integers keep all their bits on the wire instead of being rounded through floating
// point.
constexpr qint64 kBig = (qint64(1) << 53) + 1; // not exact as a double
// Set as the server's maximum frame size in init, so the "frame over the limit" row can build a
// body exactly one byte longer.
constexpr qint64 kServerFrameLimit = 64 * 1024;
constexpr int kWaitMs = 30000; // only against hanging; never reached when things work

// A client that writes whatever bytes it is given.
class TRawClient
{
public:
    // Connects synchronously; a failed connection is not raised here, it only shows as Connected()
    // returning false, which the tests check.
    explicit TRawClient(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(kWaitMs);
    }

    bool Connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // Loops until Qt's write buffer is empty, because without a running event loop the socket only
    // writes inside waitForBytesWritten; a false return on timeout or error ends the loop.
    void Send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(kWaitMs)) {
        }
    }

    // The next reply; empty when the connection ends first.
    QCborMap Reply()
    {
        // A frame already complete in the decoder is returned before anything more is read, so two
        // replies arriving in one read come back one per call; a frame split across reads is fed
        // piece by piece until Next reports a whole one.
        for (;;) {
            QCborMap body;
            if (m_decoder.Next(body) == TFrameDecoder::Frame)
                return body;
            // Blocks only when nothing is unread; a timeout or a closed connection ends Reply with
            // an empty map, which closeEndsTheConnection relies on.
            if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(kWaitMs))
                return {};
            m_decoder.Feed(m_socket.readAll());
        }
    }

    QCborMap Ask(const QCborMap &request)
    {
        Send(EncodeFrame(request));
        return Reply();
    }

    // True when the socket is already unconnected or the peer closes it within kWaitMs.
    bool WaitClosedByPeer()
    {
        return m_socket.state() == QAbstractSocket::UnconnectedState || m_socket.waitForDisconnected(kWaitMs);
    }

    QTcpSocket &Socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    TFrameDecoder m_decoder;
};

// Builds a frame by hand as a 4-byte big-endian length followed by the body, e.g. a 3-byte body
// gets the prefix 00 00 00 03; used for bodies that are not a CBOR map made by EncodeFrame, such
// as undecodable bytes or an oversized body.
QByteArray Frame(const QByteArray &body)
{
    QByteArray f(4, '\0');
    const quint32 n = quint32(body.size());
    f[0] = char(n >> 24);
    f[1] = char(n >> 16);
    f[2] = char(n >> 8);
    f[3] = char(n);
    return f + body;
}

// Runs the action and returns the code of the ERemoteError it throws, or 0 when nothing is thrown;
// other exception types pass through to the test, and the error message goes to text when one is
// given.
int CodeOf(const std::function<void()> &action, QString *text = nullptr)
{
    try {
        action();
    } catch (const ERemoteError &e) {
        if (text)
            *text = e.Message();
        return e.Code();
    }
    return 0;
}

} // namespace

class TstRemoteServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recordsInPacketsWithContinuation();
    void applyWithErrors_data();
    void applyWithErrors();
    void callWritesBackInOutArguments();
    void failingCalls_data();
    void failingCalls();
    void onlyOpenOperationsBeforeLogOn();
    void badInputOnRawSocket_data();
    void badInputOnRawSocket();
    void truncatedFrameThenCloseKeepsTheServerAndNoDigestIsLogged();
    void closeEndsTheConnection();
    void twoSessionsAtOnce();
    void stopEndsSessionsAndClosesTheirCursors();
    void connectFailures();
    void timeOutDropsTheConnection();

private:
    // Opens a new socket connection to the fixture's server and logs on with the registered user,
    // so each call is a separate session.
    std::unique_ptr<TRemoteConnection> LoggedOn();

    std::unique_ptr<TProviderRegistry> m_registry;
    std::unique_ptr<TTestState> m_state;
    // Built on a reference to *m_registry, so cleanup resets it before the state and the registry.
    std::unique_ptr<TRemoteServer> m_server;
};

void TstRemoteServer::init()
{
    // A fresh registry, state and server for each test function, so counters such as ClosedCursors
    // and SessionsStarted start from zero in each.
    m_registry = std::make_unique<TProviderRegistry>();
    m_state = std::make_unique<TTestState>();
    SetUpRegistry(*m_registry, *m_state);
    m_server = std::make_unique<TRemoteServer>(*m_registry);
    m_server->SetMaxFrameSize(kServerFrameLimit);
    // Port 0 lets the system pick a free port; Port() then reports the one bound.
    QVERIFY2(m_server->Start(QHostAddress::LocalHost, 0), qPrintable(m_server->LastError()));
    QVERIFY(m_server->Port() != 0);
}

void TstRemoteServer::cleanup()
{
    // Gives Release up to 100 permits before the server is destroyed, so a handler waiting on it
    // can return and its session can end.
    m_state->Release.release(100); // nothing may stay blocked in a handler
    m_server.reset();
    m_state.reset();
    m_registry.reset();
}

std::unique_ptr<TRemoteConnection> TstRemoteServer::LoggedOn()
{
    auto c = std::make_unique<TRemoteConnection>();
    c->Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server->Port());
    c->LogOn(QString::fromLatin1(kUser), QString::fromLatin1(kDigest));
    return c;
}

void TstRemoteServer::recordsInPacketsWithContinuation()
{
    auto c = LoggedOn();
    // Asks for 4 rows at a time from cursor 0; the provider name in lower case still finds
    // ItemsDSP, and the first reply carries the field definitions, rows 1 to 4 and a cursor for
    // the rest.
    TRecordsRequest q{QStringLiteral("itemsdsp"), {}, 4, 0};
    TRecordsReply r = c->GetRecords(q);
    QCOMPARE(EncodeFieldDefs(r.Fields), EncodeFieldDefs(ItemFields()));
    QCOMPARE(RowIds(r), QList<qint64>({1, 2, 3, 4}));
    QCOMPARE(r.Count, 4);
    QVERIFY(r.More);
    QVERIFY(r.Cursor != 0);
    QList<qint64> all = RowIds(r);
    // Each continuation hands the returned cursor back until More is false; the cursor is then
    // finished, so using it again is a bad request.
    while (r.More) {
        q.Cursor = r.Cursor;
        r = c->GetRecords(q);
        all += RowIds(r);
    }
    QCOMPARE(all.size(), 10);
    QCOMPARE(all.last(), 10);
    // The finished cursor cannot be continued.
    QCOMPARE(CodeOf([&] { c->GetRecords(q); }), int(reBadRequest));

    // Parameters reach the provider; -1 fetches everything.
    TRecordsRequest p{QStringLiteral("ItemsDSP"), c->GetParams(QStringLiteral("ItemsDSP")), -1, 0};
    // The first parameter set to 8 makes the provider return only items from 8 up, which with -1
    // as the packet size is 8, 9 and 10 in one reply.
    p.Params[0].Value = qint64(8);
    QCOMPARE(RowIds(c->GetRecords(p)), QList<qint64>({8, 9, 10}));

    // A cursor closed by the client is dropped by the provider and gone.
    q.Cursor = 0;
    // A new first packet of 4 leaves its cursor open; closing it from the client makes the
    // provider count one closed cursor and the server forget the number.
    const TRecordsReply first = c->GetRecords(q);
    c->CloseCursor(first.Cursor);
    QCOMPARE(m_state->Items->ClosedCursors.load(), 1);
    q.Cursor = first.Cursor;
    QCOMPARE(CodeOf([&] { c->GetRecords(q); }), int(reBadRequest));
}

void TstRemoteServer::applyWithErrors_data()
{
    QTest::addColumn<int>("maxErrors");
    QTest::addColumn<bool>("committed");
    QTest::addColumn<QStringList>("names"); // of items 1 and 2, then whether 100 exists
    // With maxErrors 0 the one bad row rolls back the whole delta: item 1 keeps its old name and
    // the insert of ID 100 is gone.
    QTest::newRow("0 errors allowed: nothing is kept") << 0 << false << QStringList{"Item 1", "Item 2", "no 100"};
    // -1 allows any number of errors, so rows 31 and 33 are applied and only row 32 fails.
    QTest::newRow("any errors allowed: the good rows are kept") << -1 << true << QStringList{"one", "Item 2", "has 100"};
}

void TstRemoteServer::applyWithErrors()
{
    QFETCH(int, maxErrors);
    QFETCH(bool, committed);
    QFETCH(QStringList, names);
    auto c = LoggedOn();
    // Builds a modified-row delta: the key goes in OldValues to find the row, the new name in
    // NewValues.
    auto modify = [](qint64 rowId, qint64 id, const QString &name) {
        TDeltaRow r;
        r.RowId = rowId;
        r.Status = usModified;
        r.OldValues = QCborMap{{QStringLiteral("ID"), id}};
        r.NewValues = QCborMap{{QStringLiteral("NAME"), name}};
        return r;
    };
    TDeltaRow insert;
    insert.RowId = 33;
    insert.Status = usInserted;
    insert.NewValues = QCborMap{{QStringLiteral("ID"), 100}, {QStringLiteral("NAME"), QStringLiteral("new")}};
    // Row 32 sets NAME to "bad", which the provider refuses; its error carries the row id, the
    // status, a message naming the value and the row's current stored values.
    const TApplyReply reply =
        c->ApplyUpdates(QStringLiteral("ItemsDSP"), {modify(31, 1, QStringLiteral("one")), modify(32, 2, QStringLiteral("bad")), insert}, maxErrors);
    QCOMPARE(reply.Committed, committed);
    QCOMPARE(reply.ErrorCount, 1);
    QCOMPARE(reply.Errors.size(), 1);
    QCOMPARE(reply.Errors[0].RowId, 32);
    QCOMPARE(reply.Errors[0].Status, usModified);
    QVERIFY(reply.Errors[0].Message.contains(QLatin1String("bad")));
    QCOMPARE(reply.Errors[0].CurrentValues.value(QStringLiteral("NAME")).toString(), QStringLiteral("Item 2"));

    // Reads the provider's items directly, to see what was really written apart from what the
    // reply says.
    const QList<TItem> items = m_state->Items->Items();
    const bool has100 = std::any_of(items.begin(), items.end(), [](const TItem &i) { return i.Id == 100; });
    QCOMPARE((QStringList{items[0].Name, items[1].Name, has100 ? "has 100" : "no 100"}), names);
}

void TstRemoteServer::callWritesBackInOutArguments()
{
    auto c = LoggedOn();
    const QDate day(2024, 2, 28);
    const QDateTime at(QDate(2024, 12, 31), QTime(23, 59, 59, 123));
    // Mirror writes back into the list: the date and the date-time move one day on, the string
    // comes back reversed, and the two nulls receive kBig - 1 and a list of mixed types, while the
    // first integer is left as it was.
    QVariantList args{kBig, day, at, QStringLiteral("карта"), QVariant(), QVariant()};
    const QVariant result = c->Call(QStringLiteral("Mirror"), args);
    // The result kBig + 1 shows an integer past 2^53 surviving both directions without rounding.
    QCOMPARE(result.toLongLong(), kBig + 1);
    QCOMPARE(args.size(), 6);
    QCOMPARE(args[0].toLongLong(), kBig);
    QCOMPARE(args[1], QVariant(QDate(2024, 2, 29)));
    QCOMPARE(args[2], QVariant(at.addDays(1)));
    QCOMPARE(args[3], QVariant(QStringLiteral("атрак")));
    QCOMPARE(args[4], QVariant(kBig - 1));
    QCOMPARE(args[5], QVariant(QVariantList{QTime(12, 34, 56, 789), QByteArray("\x00\x01", 2), true, 2.5}));

    // Sum adds a nested list, an int, a bool counted as 1 and a double, so 1 + 2.5 + kBig + 2 + 1
    // + 0.5; a null is accepted in the last slot.
    QVariantList sum{QVariantList{1, 2.5, kBig}, 2, true, 0.5, QVariant()};
    QCOMPARE(c->Call(QStringLiteral("Sum"), sum).toDouble(), 1 + 2.5 + double(kBig) + 2 + 1 + 0.5);
    // Arguments come back typed by the server: the int 2 returns as a 64-bit integer.
    QCOMPARE(sum[1], QVariant(qint64(2)));
}

void TstRemoteServer::failingCalls_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Fail's argument picks what is thrown: the server's own error keeps its code and text, a
    // std::exception becomes reServer with its message, anything else becomes reServer with a
    // generic text.
    QTest::newRow("server's own error") << "Fail" << QVariantList{0} << int(reAccessDenied) << "no right to fail";
    QTest::newRow("std exception") << "Fail" << QVariantList{1} << int(reServer) << "table is locked";
    QTest::newRow("anything thrown") << "Fail" << QVariantList{2} << int(reServer) << "Unknown error";
    QTest::newRow("unknown method") << "CS_Nothing" << QVariantList{} << int(reUnknownMethod) << "CS_Nothing";
    // The second argument is a string where a number is needed; arguments are counted from 1,
    // hence "argument 2".
    QTest::newRow("wrong type") << "Sum" << QVariantList{QVariantList(), QStringLiteral("2"), true, 0.5, QVariant()} << int(reBadArguments) << "argument 2";
    // Mirror needs 6 arguments, so a single one is refused by count.
    QTest::newRow("too few") << "Mirror" << QVariantList{kBig} << int(reBadArguments) << "1 arguments given, 6 expected";
    // A null in the third slot is refused, while Sum accepts one in the fifth.
    QTest::newRow("null for an in argument") << "Sum" << QVariantList{QVariantList(), 1, QVariant(), 0.5, QVariant()} << int(reBadArguments) << "argument 3";
}

void TstRemoteServer::failingCalls()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(int, code);
    QFETCH(QString, text);
    auto c = LoggedOn();
    QString message;
    QCOMPARE(CodeOf([&] { c->Call(method, args); }, &message), code);
    QVERIFY2(message.contains(text), qPrintable(message));
    // After any failed call the session stays connected and logged on, answering WhoAmI with user
    // 7.
    QVERIFY(c->Connected());
    QVariantList none;
    QCOMPARE(c->Call(QStringLiteral("WhoAmI"), none).toLongLong(), 7);
}

void TstRemoteServer::onlyOpenOperationsBeforeLogOn()
{
    TRemoteConnection c;
    c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server->Port());
    QVariantList none;
    // Version and the PublicDSP provider work without log-on; ItemsDSP, apply on any provider and
    // other calls answer reNotLoggedOn.
    QCOMPARE(c.Call(QStringLiteral("Version"), none).toInt(), 504004);
    QCOMPARE(RowIds(c.GetRecords({QStringLiteral("PublicDSP"), {}, -1, 0})).size(), 3);
    QCOMPARE(CodeOf([&] { c.GetRecords({QStringLiteral("ItemsDSP"), {}, -1, 0}); }), int(reNotLoggedOn));
    QCOMPARE(CodeOf([&] { c.ApplyUpdates(QStringLiteral("PublicDSP"), {}, 0); }), int(reNotLoggedOn));
    QCOMPARE(CodeOf([&] { c.Call(QStringLiteral("WhoAmI"), none); }), int(reNotLoggedOn));
    // A wrong digest is refused and leaves the connection not logged on.
    QCOMPARE(CodeOf([&] { c.LogOn(QString::fromLatin1(kUser), QStringLiteral("guess")); }), int(reAccessDenied));
    QCOMPARE(CodeOf([&] { c.Call(QStringLiteral("WhoAmI"), none); }), int(reNotLoggedOn));
    const TLogonInfo info = c.LogOn(QString::fromLatin1(kUser), QString::fromLatin1(kDigest));
    QVERIFY(info == (TLogonInfo{7, QStringLiteral("alice"), QStringLiteral("Alice Example"), 5}));
    QCOMPARE(c.Call(QStringLiteral("WhoAmI"), none).toLongLong(), 7);
    // A failed log-on ends the previous one.
    QCOMPARE(CodeOf([&] { c.LogOn(QString::fromLatin1(kUser), QStringLiteral("guess")); }), int(reAccessDenied));
    QCOMPARE(CodeOf([&] { c.Call(QStringLiteral("WhoAmI"), none); }), int(reNotLoggedOn));
}

void TstRemoteServer::badInputOnRawSocket_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The id the error reply must carry: 0 when the frame could not be read as a request with an
    // id, otherwise the request's own id 5.
    QTest::addColumn<qint64>("id");
    QTest::addColumn<int>("code");
    const QString id = QStringLiteral("id"), op = QStringLiteral("op");
    auto frame = [](const QCborMap &m) { return EncodeFrame(m); };
    QTest::newRow("bad CBOR") << Frame(QByteArray::fromHex("ffffff")) << qint64(0) << int(reBadRequest);
    QTest::newRow("not a map") << Frame(QCborValue(QCborArray{1}).toCbor()) << qint64(0) << int(reBadRequest);
    // One byte over the limit set in init.
    QTest::newRow("frame over the limit") << Frame(QByteArray(kServerFrameLimit + 1, 'z')) << qint64(0) << int(reTooLarge);
    QTest::newRow("no id") << frame({{op, "close"}}) << qint64(0) << int(reBadRequest);
    QTest::newRow("unknown op") << frame({{id, 5}, {op, "shutdown"}}) << qint64(5) << int(reBadRequest);
    QTest::newRow("unknown provider") << frame({{id, 5}, {op, "records"}, {"provider", "NopeDSP"}}) << qint64(5) << int(reUnknownProvider);
    QTest::newRow("unknown method") << frame({{id, 5}, {op, "call"}, {"method", "Nope"}}) << qint64(5) << int(reUnknownMethod);
    // Five plain integers do not match Sum's argument types.
    QTest::newRow("wrong argument types") << frame({{id, 5}, {op, "call"}, {"method", "Sum"}, {"args", QCborArray{1, 2, 3, 4, 5}}})
                                          << qint64(5) << int(reBadArguments);
    QTest::newRow("delta that does not decode")
        << frame({{id, 5}, {op, "apply"}, {"provider", "ItemsDSP"}, {"delta", QCborArray{QCborMap{{"id", "x"}}}}}) << qint64(5) << int(reBadDelta);
    // A cursor number the server never handed out is treated like a finished one.
    QTest::newRow("cursor never given out") << frame({{id, 5}, {op, "records"}, {"provider", "ItemsDSP"}, {"cursor", 424242}}) << qint64(5)
                                            << int(reBadRequest);
}

void TstRemoteServer::badInputOnRawSocket()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, id);
    QFETCH(int, code);
    TRawClient raw(m_server->Port());
    QVERIFY(raw.Connected());
    // Logs on over the raw socket first, so the bad input reaches request parsing and dispatch,
    // not the log-on check.
    QVERIFY(raw.Ask(EncodeLogonRequest(1, QString::fromLatin1(kUser), QString::fromLatin1(kDigest))).value(QStringLiteral("ok")).toBool());

    raw.Send(bytes);
    const QCborMap reply = raw.Reply();
    TReplyHeader h;
    QVERIFY(DecodeReplyHeader(reply, h, nullptr));
    QVERIFY(!h.Ok);
    QCOMPARE(h.Id, id);
    QCOMPARE(h.Code, code);
    QVERIFY(!h.Error.isEmpty());

    // The same connection goes on, and so does another one.
    const QCborMap next = raw.Ask(EncodeCallRequest(6, QStringLiteral("WhoAmI"), {}));
    QCOMPARE(next.value(QStringLiteral("id")).toInteger(), 6);
    QCOMPARE(next.value(QStringLiteral("result")).toInteger(), 7);
    QVariantList none;
    QCOMPARE(LoggedOn()->Call(QStringLiteral("WhoAmI"), none).toLongLong(), 7);
}

void TstRemoteServer::truncatedFrameThenCloseKeepsTheServerAndNoDigestIsLogged()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logName = dir.filePath(QStringLiteral("server.log"));
    {
        // A log of its own in a temporary folder, given to a second server on the same registry,
        // so the logged text can be read back after both are destroyed.
        TLogFile log(logName, 1024, rlRequests, 0, 1, false);
        TRemoteServer server(*m_registry, &log);
        QVERIFY(server.Start(QHostAddress::LocalHost, 0));
        {
            TRawClient raw(server.Port());
            QVERIFY(raw.Ask(EncodeLogonRequest(1, QString::fromLatin1(kUser), QString::fromLatin1(kDigest))).value(QStringLiteral("ok")).toBool());
            // A wrong digest: the log must show a refusal but neither this digest nor the right
            // one.
            QVERIFY(!raw.Ask(EncodeLogonRequest(2, QString::fromLatin1(kUser), QStringLiteral("wrong-digest-4711"))).value(QStringLiteral("ok")).toBool());
            // A name that tries to forge a log line.
            QVERIFY(!raw.Ask(EncodeLogonRequest(3, QStringLiteral("x\r\n01.01.2000 00:00:00.000> forged"), QStringLiteral("d")))
                         .value(QStringLiteral("ok")).toBool());
            // Only the first 9 bytes go out, the 4-byte length and the start of the body, so the
            // socket closes mid-frame when raw leaves scope.
            raw.Send(EncodeFrame(EncodeCallRequest(4, QStringLiteral("Version"), {})).left(9));
        } // closed inside the frame
        TRemoteConnection c;
        c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), server.Port());
        QVariantList none;
        QCOMPARE(c.Call(QStringLiteral("Version"), none).toInt(), 504004);
        c.Close();
        // Both sessions end on their own (not by Stop), so the first sees its cut frame.
        QTRY_COMPARE_WITH_TIMEOUT(server.SessionCount(), 0, kWaitMs);
        server.Stop();
    }
    QFile f(logName);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY2(text.contains("truncated frame"), text.constData());
    QVERIFY(text.contains("logged on as user 7"));
    QVERIFY(text.contains("refused"));
    QVERIFY(!text.contains(kDigest));
    QVERIFY(!text.contains("wrong-digest-4711"));
    // The forged name reaches the log, but its line break does not start a new line that reads
    // like a log entry.
    QVERIFY(text.contains("forged"));
    QVERIFY(!text.contains("\n01.01.2000"));
}

void TstRemoteServer::closeEndsTheConnection()
{
    TRawClient raw(m_server->Port());
    // A close request and a call go out in one write: only the close is answered, then the server
    // drops the socket.
    raw.Send(EncodeFrame(EncodeCloseRequest(3)) + EncodeFrame(EncodeCallRequest(4, QStringLiteral("Version"), {})));
    const QCborMap reply = raw.Reply();
    QCOMPARE(reply.value(QStringLiteral("id")).toInteger(), 3);
    QVERIFY(reply.value(QStringLiteral("ok")).toBool());
    QVERIFY(raw.Reply().isEmpty()); // nothing after close is answered
    QVERIFY(raw.WaitClosedByPeer());

    auto c = LoggedOn();
    c->Close();
    QVERIFY(!c->Connected());
    QVariantList none;
    // After a client-side Close, calls fail with reConnection instead of reopening.
    QCOMPARE(CodeOf([&] { c->Call(QStringLiteral("Version"), none); }), int(reConnection));
}

void TstRemoteServer::twoSessionsAtOnce()
{
    auto a = LoggedOn();
    auto b = LoggedOn();
    QVariantList none;
    QVERIFY(a->Call(QStringLiteral("SameThread"), none).toBool());
    QVERIFY(b->Call(QStringLiteral("SameThread"), none).toBool());

    // Each waits inside its handler for the other: only parallel sessions
    // meet. A connection belongs to one thread, so the other one has its own.
    QVariant metA;
    // LoggedOn runs inside the thread, so that connection is made and used on that thread only; a
    // thrown error is stored as its text, which then fails the comparison with true.
    std::thread other([&] {
        try {
            QVariantList args;
            metA = LoggedOn()->Call(QStringLiteral("Meet"), args);
        } catch (const ERemoteError &e) {
            metA = e.Message();
        }
    });
    QVariantList args;
    const QVariant metB = b->Call(QStringLiteral("Meet"), args);
    other.join();
    QCOMPARE(metA, QVariant(true));
    QCOMPARE(metB, QVariant(true));

    // A cursor belongs to its session.
    const TRecordsReply first = a->GetRecords({QStringLiteral("ItemsDSP"), {}, 3, 0});
    QCOMPARE(CodeOf([&] { b->GetRecords({QStringLiteral("ItemsDSP"), {}, 3, first.Cursor}); }), int(reBadRequest));
    b->CloseCursor(first.Cursor); // not b's: nothing happens
    // The cursor is still a's after b's attempts and continues with rows 4 to 6.
    QCOMPARE(RowIds(a->GetRecords({QStringLiteral("ItemsDSP"), {}, 3, first.Cursor})), QList<qint64>({4, 5, 6}));
}

void TstRemoteServer::stopEndsSessionsAndClosesTheirCursors()
{
    auto a = LoggedOn();
    auto b = LoggedOn();
    // A packet of 2 leaves a's cursor open with More set, for Stop to close.
    QVERIFY(a->GetRecords({QStringLiteral("ItemsDSP"), {}, 2, 0}).More);
    m_server->Stop();
    QVERIFY(!m_server->IsListening());
    // Stop ended both sessions and the one open cursor was closed by the provider.
    QCOMPARE(m_state->SessionsStarted.load(), 2);
    QCOMPARE(m_state->SessionsEnded.load(), 2);
    QCOMPARE(m_state->Items->ClosedCursors.load(), 1);
    QVariantList none;
    QString text;
    QCOMPARE(CodeOf([&] { b->Call(QStringLiteral("Version"), none); }, &text), int(reConnection));
    QVERIFY(!b->Connected());

    TRemoteConnection c;
    // Once stopped the port accepts no connections, so Open fails with reConnection.
    QCOMPARE(CodeOf([&] { c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), m_server->Port()); }), int(reConnection));
}

void TstRemoteServer::connectFailures()
{
    // A port nobody listens on.
    QTcpServer probe;
    // Binding port 0 and closing again gives a port that was free a moment ago and has no listener
    // afterwards.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 freePort = probe.serverPort();
    probe.close();

    TRemoteConnection c;
    QString text;
    QCOMPARE(CodeOf([&] { c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), freePort); }, &text), int(reConnection));
    QVERIFY2(text.contains(QStringLiteral("127.0.0.1:%1").arg(freePort)), qPrintable(text));
    QVERIFY(!c.Connected());
    // A connection kind other than ckSocket, port 0 and an empty host are each refused with
    // reConnection.
    QCOMPARE(CodeOf([&] { c.Open(5, QStringLiteral("127.0.0.1"), m_server->Port()); }), int(reConnection));
    QCOMPARE(CodeOf([&] { c.Open(TRemoteConnection::ckSocket, QStringLiteral("127.0.0.1"), 0); }), int(reConnection));
    QCOMPARE(CodeOf([&] { c.Open(TRemoteConnection::ckSocket, QString(), m_server->Port()); }), int(reConnection));
    QVariantList none;
    // After the failed opens the connection stays closed and calls fail the same way.
    QCOMPARE(CodeOf([&] { c.Call(QStringLiteral("Version"), none); }), int(reConnection));

    // The port of a running server is taken.
    TRemoteServer second(*m_registry);
    QVERIFY(!second.Start(QHostAddress::LocalHost, m_server->Port()));
    QVERIFY(!second.LastError().isEmpty());
}

void TstRemoteServer::timeOutDropsTheConnection()
{
    auto c = LoggedOn();
    // A 200 ms reply timeout; Block does not return until Release gets a permit, so the call gives
    // up with "no reply" and drops the connection.
    c->SetTimeout(200);
    QVariantList none;
    QString text;
    QCOMPARE(CodeOf([&] { c->Call(QStringLiteral("Block"), none); }, &text), int(reConnection));
    QVERIFY2(text.contains(QLatin1String("no reply")), qPrintable(text));
    QVERIFY(!c->Connected());
    // Frees the handler still waiting on the server so its session can end; a new session then
    // works.
    m_state->Release.release();
    QCOMPARE(LoggedOn()->Call(QStringLiteral("WhoAmI"), none).toLongLong(), 7);
}

QTEST_GUILESS_MAIN(TstRemoteServer)
#include "tst_remoteserver.moc"
