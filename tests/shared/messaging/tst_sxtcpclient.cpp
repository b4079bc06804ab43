// The protocol client against scripted loopback peers: framing and numbering,
// answers of every shape, peers that close or go quiet, and an NTLM handshake
// with sealed commands against an acceptor of our own.

#include "NtlmUserFile.h"
#include "ScriptedPeer.h"
#include "SecurityLayer.h"
#include "sxProtocol.h"
#include "sxTCPClient.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace sxProtocol;

namespace {

// Runs TsxTCPClient against TScriptedPeer listeners on the loopback address, each given a script
// that reads requests with TRequestParser and writes chosen bytes back. Answer builds an answer
// with the given status and ID, stamped with the current time. EchoScript echoes each request's
// Message-ID, and NtlmScript plays the server side of the NTLM handshake and of sealed commands.
// It records what it unsealed in a TNtlmPeerState shared with the test under its mutex. The client
// needs host, port and terminal ID before Connect and a finished Handshake before sealed requests,
// and drops its connection when an answer cannot be read.
QByteArray Answer(int status, qint32 id, const QByteArray &body)
{
    return BuildResponse(status, id, QDateTime::currentDateTime(), body);
}

// Answers every request with its own Message-ID until the client goes.
void EchoScript(TPeerConnection &c)
{
    TRequestParser parser;
    // ReadRequest returns false once the client goes, which ends the script; echoing each
    // request's own ID lets the test check the client's numbering from the answers.
    while (c.ReadRequest(parser))
        c.Send(Answer(200, parser.MessageID(), "got " + parser.Body()));
}

void Prepare(TsxTCPClient &client, quint16 port)
{
    // A dotted address, since connectionRules shows that a host name is refused.
    client.SetHost(QStringLiteral("127.0.0.1"));
    client.SetPort(port);
    // Connect throws without a terminal ID.
    client.SetTerminalID(QStringLiteral("BOX-OFFICE-2"));
}

// The users server's side of the handshake and of sealed commands.
struct TNtlmPeerState
{
    // The script and the test body touch the same state, so every access takes this lock.
    std::mutex mutex;
    QString clientName;
    QList<QByteArray> commands; // as unsealed
    // Sent when Accept reports SEC_E_OK; the client must recognise it to count the handshake as
    // done.
    QByteArray okText = "-- HANDSHAKE ok --";
};

void NtlmScript(TPeerConnection &c, TNtlmPeerState &state)
{
    TSSPINTLMPackage package;
    TSSPIWinNTCredentials credentials(&package);
    // Each connection gets fresh credentials and a fresh server context, so a reconnect needs a
    // new handshake.
    credentials.Acquire(TSSPICredentials::cuInbound);
    TSSPIServerContext context(&credentials);
    TRequestParser parser;
    while (c.ReadRequest(parser)) {
        const qint32 id = parser.MessageID();
        // Until the context is established, every request body is a handshake token.
        if (!context.Established()) {
            QByteArray token;
            try {
                const quint32 status = context.Accept(parser.Body(), token);
                if (status == SEC_E_OK) {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    state.clientName = context.ClientName();
                }
                // The next token goes back while the exchange continues; on success okText takes
                // its place.
                c.Send(Answer(200, id, status == SEC_E_OK ? state.okText : token));
            } catch (const ESSPIException &e) {
                // A refused log-on is answered with 409 and the script ends, closing the
                // connection.
                c.Send(Answer(409, id, e.Message().toUtf8()));
                return;
            }
            // A handshake request carries no command, so the sealed branch is skipped.
            continue;
        }
        QByteArray data, token, padding, plain;
        // A body that cannot be unpacked or unsealed ends the connection after a 406.
        if (!UnpackSealed(parser.Body(), data, token, padding, nullptr) ||
            !context.Unseal(data, token, padding, plain, nullptr)) {
            c.Send(Answer(406, id, "-- cannot unseal --"));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.commands << plain;
        }
        // These three commands get plain answers; any other is answered sealed.
        if (plain == "fail") {
            c.Send(Answer(404, id, "database is down"));
        } else if (plain == "empty") {
            c.Send(Answer(200, id, QByteArray()));
        } else if (plain == "blob") {
            // The body starts with a one-byte record of type 9; mid(5) then drops the first 5-byte
            // header of an empty packed body, leaving empty token and padding records.
            c.Send(Answer(200, id, QByteArray("\x09\x01\x00\x00\x00x", 6) + PackSealed({}, {}, {}).mid(5)));
        } else {
            context.Seal("answer to " + plain + "\r\nsecond line", data, token, padding, nullptr);
            // Flipping one bit of the first data byte makes the client's Unseal fail.
            if (plain == "tamper")
                data[0] = char(data[0] ^ 0x20);
            c.Send(Answer(200, id, PackSealed(data, token, padding)));
        }
    }
}

} // namespace

class TestSxTCPClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void messageIdsAcrossReconnects();
    void answers_data();
    void answers();
    void conversionErrorReachesCaller();
    void peerClosesMidAnswer();
    void peerNeverAnswers();
    void connectionRules();

    void handshakeAndSealedCommands();
    void handshakeRefused_data();
    void handshakeRefused();

private:
    TNtlmUserFile m_users;
};

void TestSxTCPClient::initTestCase()
{
    QVERIFY(m_users.Create());
}

void TestSxTCPClient::messageIdsAcrossReconnects()
{
    TScriptedPeer peer(EchoScript);
    TsxTCPClient client;
    Prepare(client, peer.Port());
    QStringList events;
    // Each hook appends its name, so the list records the order in which the client calls them.
    client.OnBeforeConnect = [&] { events << QStringLiteral("before connect"); };
    client.OnConnected = [&] { events << QStringLiteral("connected"); };
    client.OnBeforeDisconnect = [&] { events << QStringLiteral("before disconnect"); };
    client.OnDisconnected = [&] { events << QStringLiteral("disconnected"); };

    client.Connect();
    QVERIFY(client.Active());
    QVERIFY(client.SendRequest("GetHoldingStructure;", false));
    QCOMPARE(client.Response()->MessageID(), 1);
    QCOMPARE(client.Response()->Body(), QByteArray("got GetHoldingStructure;"));
    // An empty body is still sent as a request, with Content-Length 0.
    QVERIFY(client.SendRequest(QByteArray(), false));
    QCOMPARE(client.Response()->MessageID(), 2);
    client.Disconnect();
    QVERIFY(!client.Active());
    client.Connect();
    QVERIFY(client.SendRequest("again", false));
    QCOMPARE(client.Response()->MessageID(), 3); // the counter goes on
    client.Disconnect();

    QCOMPARE(events, QStringList({"before connect", "connected", "before disconnect", "disconnected", "before connect",
                                  "connected", "before disconnect", "disconnected"}));
    const QList<QByteArray> requests = peer.Requests();
    QCOMPARE(requests.size(), 3);
    // The first request must match the header order exactly; Content-Length 20 is the length of
    // GetHoldingStructure;.
    static const QRegularExpression shape(QStringLiteral(
        "^Message-ID: 1\r\nMessage-Type: Request\r\nTime: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\r\n"
        "Terminal-ID: BOX-OFFICE-2\r\nContent-Length: 20\r\n\r\nGetHoldingStructure;$"));
    QVERIFY2(shape.match(QString::fromLatin1(requests[0])).hasMatch(), requests[0].constData());
    QVERIFY(requests[1].startsWith("Message-ID: 2\r\n"));
    QVERIFY(requests[1].endsWith("\r\nContent-Length: 0\r\n\r\n"));
    QVERIFY(requests[2].startsWith("Message-ID: 3\r\n"));
}

void TestSxTCPClient::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("piece"); // 0: in one write
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("body");
    const int response = TsxResponseMessage::mtResponse, error = TsxResponseMessage::mtError;
    const QByteArray head = "200 OK\r\nMessage-ID: 1\r\nMessage-Type: Response\r\nTime: 2024-01-02 03:04:05\r\n";
    QTest::newRow("200 with Content-Length 0") << head + "Content-Length: 0\r\n\r\n" << 0 << true << 200 << response << QByteArray();
    QTest::newRow("line feeds inside the body, one receive")
        << head + "Content-Length: 12\r\n\r\nline1\r\n\nl3\r\n" << 0 << true << 200 << response << QByteArray("line1\r\n\nl3\r\n");
    QTest::newRow("answer in small pieces") << head + "Content-Length: 300\r\n\r\n" + QByteArray(300, 'b') << 7 << true
                                            << 200 << response << QByteArray(300, 'b');
    QTest::newRow("blank lines before the status line") << "\r\n\r\n" + head + "Content-Length: 2\r\n\r\nok" << 0 << true << 200
                                                       << response << QByteArray("ok");
    QTest::newRow("error status keeps its body")
        << QByteArray("404 Database access error\r\nMessage-ID: 1\r\nMessage-Type: Error\r\nContent-Length: 7\r\n\r\nno base")
        << 0 << true << 404 << error << QByteArray("no base");
    QTest::newRow("Content-Length -5") << head + "Content-Length: -5\r\n\r\n" << 0 << true << 200 << response << QByteArray();
    // The status line parsed, so the code stays 200 although the answer fails.
    QTest::newRow("header without a colon") << head + "Content-Length 2\r\n\r\nok" << 0 << false << 200 << response << QByteArray();
    // A refused status line leaves the status code at 0.
    QTest::newRow("status 500") << QByteArray("500 Internal\r\nContent-Length: 0\r\n\r\n") << 0 << false << 0 << 0 << QByteArray();
    // 20000000 is over the body limit, so the answer fails at its headers.
    QTest::newRow("body over the limit") << head + "Content-Length: 20000000\r\n\r\n" << 0 << false << 200 << response << QByteArray();
}

void TestSxTCPClient::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, piece);
    QFETCH(bool, ok);
    // The peer answers one request, whole or in pieces, then waits for the client to close.
    TScriptedPeer peer([&](TPeerConnection &c) {
        TRequestParser parser;
        if (!c.ReadRequest(parser))
            return;
        if (piece > 0)
            c.SendInPieces(answer, piece);
        else
            c.Send(answer);
        c.WaitForClose(); // the answer must be complete without the peer closing
    });
    TsxTCPClient client;
    Prepare(client, peer.Port());
    // A 5-second timeout against the 3-second check below shows that each answer ended by its
    // framing, not by the timeout.
    client.SetTimeout(5000);
    client.Connect();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.SendRequest("GetRights;1;1", false), ok);
    QVERIFY(timer.elapsed() < 3000);
    QCOMPARE(client.Active(), ok); // a failed read drops the connection
    QTEST(int(client.Response()->StatusCode()), "status");
    if (ok) {
        QTEST(int(client.Response()->MessageType()), "type");
        QTEST(client.Response()->Body(), "body");
        QCOMPARE(client.Response()->State(), TsxResponseMessage::psComplete);
    }
}

void TestSxTCPClient::conversionErrorReachesCaller()
{
    TScriptedPeer peer([](TPeerConnection &c) {
        TRequestParser parser;
        // The Message-ID value sent back is not a number.
        if (c.ReadRequest(parser))
            c.Send("200 OK\r\nMessage-ID: one\r\n\r\n");
        c.WaitForClose();
    });
    TsxTCPClient client;
    Prepare(client, peer.Port());
    client.Connect();
    // The conversion error is thrown out of SendRequest rather than turned into a false return,
    // yet the connection is still dropped.
    try {
        client.SendRequest("x", false);
        QFAIL("no error raised");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("'one' is not a valid integer value"));
    }
    QVERIFY(!client.Active());
}

void TestSxTCPClient::peerClosesMidAnswer()
{
    TScriptedPeer peer([](TPeerConnection &c) {
        TRequestParser parser;
        // The peer sends 9 of the promised 100 body bytes, then its script returns and the
        // connection closes.
        if (c.ReadRequest(parser))
            c.Send("200 OK\r\nMessage-ID: 1\r\nContent-Length: 100\r\n\r\nonly part");
    });
    TsxTCPClient client;
    Prepare(client, peer.Port());
    client.Connect();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.SendRequest("x", false));
    // Seeing the close must end the read at once, not after the timeout.
    QVERIFY2(timer.elapsed() < 3000, "the read waited for bytes that could not come");
    QVERIFY(!client.Active());
    // The connection was dropped, so a further request returns false without sending.
    QVERIFY(!client.SendRequest("y", false));
}

void TestSxTCPClient::peerNeverAnswers()
{
    TScriptedPeer peer([](TPeerConnection &c) {
        TRequestParser parser;
        if (c.ReadRequest(parser))
            c.Send("200 OK\r\nContent-Le"); // and then nothing
        c.WaitForClose();
    });
    TsxTCPClient client;
    Prepare(client, peer.Port());
    // A short timeout, since the half-sent header line never completes.
    client.SetTimeout(300);
    client.Connect();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.SendRequest("x", false));
    // The read must last close to the 300 ms timeout, yet end well inside the 3-second bound.
    QVERIFY(timer.elapsed() >= 250);
    QVERIFY(timer.elapsed() < 3000);
    QVERIFY(!client.Active());
}

void TestSxTCPClient::connectionRules()
{
    TScriptedPeer peer(EchoScript);
    TsxTCPClient client;
    QVERIFY(!client.SendRequest("x", false)); // not active
    client.SetHost(QStringLiteral("127.0.0.1"));
    client.SetPort(peer.Port());
    try {
        client.Connect();
        QFAIL("connected without a terminal");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Terminal ID not specified"));
    }
    client.SetTerminalID(QStringLiteral("T"));
    client.Connect();
    client.Connect(); // already active: nothing happens
    QVERIFY(client.Active());
    // Host, port and terminal ID each refuse a change while connected.
    for (const auto &change : std::initializer_list<std::function<void()>>{
             [&] { client.SetHost(QStringLiteral("127.0.0.2")); }, [&] { client.SetPort(1); },
             [&] { client.SetTerminalID(QStringLiteral("U")); }}) {
        try {
            change();
            QFAIL("changed while active");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Connection is active"));
        }
    }
    try {
        // A sealed request before Handshake throws instead of going out as plain text.
        client.SendRequest("GetRights;1;1", true);
        QFAIL("sealed before the handshake");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Heed handshake"));
    }
    client.Disconnect();

    // A port nobody listens on, and a host name (only dotted addresses are taken).
    quint16 closedPort = 0;
    {
        // The listener is destroyed at the end of this block, so nothing listens on its port
        // afterwards.
        TScriptedPeer gone([](TPeerConnection &) {});
        closedPort = gone.Port();
    }
    TsxTCPClient refused;
    Prepare(refused, closedPort);
    try {
        refused.Connect();
        QFAIL("connected to a closed port");
    } catch (const EsxSocketError &e) {
        QCOMPARE(e.Code(), ECONNREFUSED);
        // The socket error carries the system code, and its message is built from that code.
        QCOMPARE(e.Message(), QStringLiteral("Connect error\r\n\r\nError code: %1").arg(ECONNREFUSED));
    }
    QVERIFY(!refused.Active());
    refused.SetHost(QStringLiteral("localhost"));
    QVERIFY_THROWS_EXCEPTION(EsxSocketError, refused.Connect());
}

void TestSxTCPClient::handshakeAndSealedCommands()
{
    TNtlmPeerState state;
    TScriptedPeer peer([&](TPeerConnection &c) { NtlmScript(c, state); });
    TsxTCPClient client;
    Prepare(client, peer.Port());
    client.Connect();
    client.Handshake();
    QVERIFY(client.HandshakeDone()); // the OK text came in other letter case
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        QCOMPARE(state.clientName, QStringLiteral("CINEMA\\cashier"));
    }

    // The sealed command must reach the peer unchanged, and its sealed answer comes back as plain
    // text.
    QVERIFY(client.SendRequest("CheckUserPassword;0CC175B9C0F1B6A831C399E269772661;cashier", true));
    QCOMPARE(client.Response()->StatusCode(), 200);
    QCOMPARE(client.Response()->Body(),
             QByteArray("answer to CheckUserPassword;0CC175B9C0F1B6A831C399E269772661;cashier\r\nsecond line"));
    // After unsealing, Content-Length matches the plain body, not the sealed one.
    QCOMPARE(client.Response()->ContentLength(), client.Response()->Body().size());
    QVERIFY(!peer.Requests().last().contains("CheckUserPassword")); // sealed on the wire

    // A 404 answered in plain text is taken as it is, not unsealed.
    QVERIFY(client.SendRequest("fail", true));
    QCOMPARE(client.Response()->StatusCode(), 404);
    QCOMPARE(client.Response()->MessageType(), TsxResponseMessage::mtError);
    QCOMPARE(client.Response()->Body(), QByteArray("database is down"));

    QVERIFY(client.SendRequest("empty", true)); // an empty answer comes plain
    QVERIFY(client.Response()->Body().isEmpty());

    try {
        // Sealing an empty body fails before anything is sent, so the peer never records it, as
        // the final list shows.
        client.SendRequest(QByteArray(), true);
        QFAIL("an empty body was sealed");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("Error encrypt message: CODE: $80090302, TEXT: The function requested is not supported"));
    }
    // This refusal leaves the connection open, unlike a failed read.
    QVERIFY(client.Active());

    QVERIFY(client.SendRequest("GetRights;3;1", true));
    QCOMPARE(client.Response()->Body(), QByteArray("answer to GetRights;3;1\r\nsecond line"));

    QVERIFY(!client.SendRequest("blob", true)); // record type 9
    // An answer body that cannot be unpacked makes SendRequest return false and drops the
    // connection.
    QVERIFY(!client.Active());

    // A new connection runs a new handshake; an altered answer is refused.
    client.Connect();
    QVERIFY(!client.HandshakeDone());
    client.Handshake();
    try {
        client.SendRequest("tamper", true);
        QFAIL("an altered answer was unsealed");
    } catch (const ESSPIException &e) {
        QCOMPARE(e.Status(), SEC_E_MESSAGE_ALTERED);
        // The altered answer raises ESSPIException from the client's unseal, and the connection is
        // dropped.
        QVERIFY(e.Message().startsWith(QStringLiteral("SSPI DecryptMessage returns error 0x8009030F")));
    }
    QVERIFY(!client.Active());
    std::lock_guard<std::mutex> lock(state.mutex);
    // Every command that reached the peer over both connections, in the order sent.
    QCOMPARE(state.commands, QList<QByteArray>({"CheckUserPassword;0CC175B9C0F1B6A831C399E269772661;cashier", "fail",
                                                "empty", "GetRights;3;1", "blob", "tamper"}));
}

void TestSxTCPClient::handshakeRefused_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: the peer closes
    QTest::addColumn<QString>("message");
    QTest::newRow("409") << Answer(409, 1, "-- Handshake not completed --")
                         << "Handshake error.\r\n\r\nServer reply: -- Handshake not completed --";
    // The message is the fixed prefix followed by the answer body, which is empty when the peer
    // closes without answering.
    QTest::newRow("closed") << QByteArray() << "Handshake error.\r\n\r\nServer reply: ";
}

void TestSxTCPClient::handshakeRefused()
{
    QFETCH(QByteArray, answer);
    TScriptedPeer peer([&](TPeerConnection &c) {
        TRequestParser parser;
        // With an empty answer the script returns right after reading the first token, closing the
        // connection.
        if (c.ReadRequest(parser) && !answer.isEmpty()) {
            c.Send(answer);
            c.WaitForClose();
        }
    });
    TsxTCPClient client;
    Prepare(client, peer.Port());
    client.Connect();
    try {
        client.Handshake();
        QFAIL("handshake passed");
    } catch (const std::runtime_error &e) {
        QTEST(QString::fromUtf8(e.what()), "message");
    }
    // A refused handshake leaves HandshakeDone false.
    QVERIFY(!client.HandshakeDone());
}

QTEST_GUILESS_MAIN(TestSxTCPClient)
#include "tst_sxtcpclient.moc"
