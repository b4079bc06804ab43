// The NTLM security layer: a real handshake between the client and server
// contexts in one process, sealing both ways, refused log-ons and altered data.

#include "NtlmUserFile.h"
#include "SecurityLayer.h"
#include "sxProtocol.h"

#include <QTest>

#include <memory>

namespace {

// Client and server sides of one connection.
struct TPair
{
    // Drives the NTLM security layer with a client context and a server context in one process,
    // passing tokens straight from one to the other. TPair builds both sides over one package and
    // acquires only the server's inbound credentials, so each test picks the client user before
    // calling Handshake. After the handshake, Seal on one side and Unseal on the other must agree
    // record by record. Refusals are checked by status code, mostly taken from ESSPIException. The
    // user file that every log-on relies on is written once in initTestCase.
    TSSPINTLMPackage package;
    // Both credential sets hold the address of the package member, which is declared first so it
    // is built before them and destroyed after them.
    TSSPIWinNTCredentials clientCredentials{&package};
    TSSPIWinNTCredentials serverCredentials{&package};
    // The contexts are created in the constructor only after the server's credentials are
    // acquired, and as later members they are destroyed before the credentials they point at.
    std::unique_ptr<TSSPIClientContext> client;
    std::unique_ptr<TSSPIServerContext> server;

    TPair()
    {
        // Only the server side is acquired here; each test acquires the client's credentials
        // itself, with or without an explicit domain, user and password.
        serverCredentials.Acquire(TSSPICredentials::cuInbound);
        client = std::make_unique<TSSPIClientContext>(&clientCredentials);
        // Mutual authentication, confidentiality and stream mode are requested;
        // handshakeAndSealing checks that confidentiality was granted.
        client->SetRequestedAttributes(ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM);
        client->SetServerHost(QStringLiteral("127.0.0.1"));
        server = std::make_unique<TSSPIServerContext>(&serverCredentials);
    }

    // Runs the exchange as the transport does; the server's failure propagates.
    void Handshake()
    {
        QByteArray input;
        // Five rounds bound the exchange; each round feeds the client the server's previous
        // answer, starting from an empty input.
        for (int round = 0; round < 5; ++round) {
            QByteArray output;
            const quint32 status = client->Initialize(QString(), input, output);
            // An empty output means the client has nothing for the server, so the input is left as
            // it was.
            if (!output.isEmpty()) {
                QByteArray answer;
                // Accept's status is ignored; a refused log-on surfaces only as an ESSPIException
                // thrown out of Handshake, which refusedLogOn catches.
                server->Accept(output, answer);
                input = answer;
            }
            // Any status other than SEC_I_CONTINUE_NEEDED ends the exchange, whether it is success
            // or a failing code returned without a throw.
            if (status != SEC_I_CONTINUE_NEEDED)
                return;
        }
        QFAIL("handshake does not end");
    }
};

// Turns an ESSPIException from the call into its status and a normal return into SEC_E_OK; other
// exception types pass through to the test.
quint32 StatusOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const ESSPIException &e) {
        return e.Status();
    }
    return SEC_E_OK;
}

} // namespace

class TestSSPI : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void statusTexts_data();
    void statusTexts();
    void packages();
    void credentialsRules();

    void handshakeAndSealing();
    void sealedRecordSizes();
    void emptyBodyIsNotSealed();
    void refusedLogOn_data();
    void refusedLogOn();
    void alteredDataIsRefused_data();
    void alteredDataIsRefused();
    void replayIsRefused();
    void badTokens();
    void noTargetNoContext();
    void noCredentialsInFile();

private:
    TNtlmUserFile m_users;
};

void TestSSPI::initTestCase()
{
    // The file must exist before any credentials are acquired, since acquisition without names
    // takes its first entry.
    QVERIFY(m_users.Create());
    // QFAIL in initTestCase stops the whole class, since no handshake can run without the
    // mechanism.
    if (!TSSPIInterface::Instance().Available())
        QFAIL("the gss-ntlmssp mechanism is not installed (scripts/install-deps.sh)");
}

void TestSSPI::statusTexts_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    // The error string prints the status in hex without leading zeros: 0x00090312 becomes 0x90312,
    // while 0x8009030C keeps all eight digits.
    QTest::newRow("logon failed") << quint32(0x8009030C) << "The logon attempt failed"
                                  << "SSPI InitializeSecurityContextA returns error 0x8009030C: The logon attempt failed";
    QTest::newRow("continue") << quint32(0x00090312)
                              << "The function completed successfully, but must be called again to complete the context"
                              << "SSPI InitializeSecurityContextA returns error 0x90312: The function completed successfully, but must be called again to complete the context";
    // A code absent from the status table still yields a full message, with "Unknown error" as its
    // text.
    QTest::newRow("missing from the table") << quint32(0x80090399) << "Unknown error"
                                            << "SSPI InitializeSecurityContextA returns error 0x80090399: Unknown error";
}

void TestSSPI::statusTexts()
{
    QFETCH(quint32, status);
    QTEST(SSPIStatusText(status), "text");
    QTEST(SSPIErrorText("InitializeSecurityContextA", status), "error");
}

void TestSSPI::packages()
{
    TSSPINTLMPackage ntlm;
    QCOMPARE(ntlm.Name(), QStringLiteral("NTLM"));
    try {
        // The constructor itself throws for a package name that does not exist, so no object is
        // ever built.
        TCustomSSPIPackage other(QStringLiteral("Kerberos"));
        QFAIL("an unknown package was created");
    } catch (const ESSPIException &e) {
        QCOMPARE(e.Status(), quint32(0x80090305));
        QCOMPARE(e.Message(), QStringLiteral("SSPI QuerySecurityPackageInfoA returns error 0x80090305: "
                                             "The requested security package does not exist"));
    }
}

void TestSSPI::credentialsRules()
{
    TSSPINTLMPackage package;
    TSSPIWinNTCredentials credentials(&package);
    credentials.Release(); // never acquired: nothing happens
    QVERIFY(!credentials.Acquired());
    QVERIFY_THROWS_EXCEPTION(ESSPIException, credentials.Handle());
    // A use value outside the enumeration is refused before any acquisition takes place.
    QVERIFY_THROWS_EXCEPTION(ESSPIException, credentials.Acquire(TSSPICredentials::TUse(7)));

    credentials.Acquire(TSSPICredentials::cuOutbound);
    QVERIFY(credentials.Acquired());
    QVERIFY(credentials.Handle() != nullptr);
    try {
        // The use may not change while a handle is held; after the Release below it may.
        credentials.SetUse(TSSPICredentials::cuInbound);
        QFAIL("use changed while acquired");
    } catch (const ESSPIException &e) {
        QCOMPARE(e.Message(), QStringLiteral("Can not change credentials after handle aquired. Use Release first"));
    }
    credentials.Release();
    credentials.SetUse(TSSPICredentials::cuInbound);
    QCOMPARE(credentials.Use(), TSSPICredentials::cuInbound);
}

void TestSSPI::handshakeAndSealing()
{
    TPair p;
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound); // first entry of the user file
    p.Handshake();
    QVERIFY(p.server->Established());
    // The client name is reported as domain and user joined by a backslash, from the first entry
    // of the user file.
    QCOMPARE(p.server->ClientName(), QStringLiteral("CINEMA\\cashier"));
    QVERIFY(p.client->GrantedAttributes() & ISC_REQ_CONFIDENTIALITY);

    // Several messages each way, in turn, as requests and answers go.
    for (int i = 0; i < 3; ++i) {
        const QByteArray request = "GetRights;" + QByteArray::number(i) + ";1";
        QByteArray data, token, padding, plain;
        // Starting status at 1 shows that Seal writes SEC_E_OK itself rather than leaving the
        // variable alone.
        quint32 status = 1;
        QVERIFY(p.client->Seal(request, data, token, padding, &status));
        QCOMPARE(status, SEC_E_OK);
        // The sealed data must not carry the plain command text.
        QVERIFY(!data.contains("GetRights"));
        QVERIFY(p.server->Unseal(data, token, padding, plain, &status));
        QCOMPARE(plain, request);

        const QByteArray answer = "CARD_SYSTEM_0001\r\ncard_system_0002\r\n";
        // Alternating directions three times shows that sealing one way does not upset unsealing
        // the other way.
        QVERIFY(p.server->Seal(answer, data, token, padding, &status));
        QVERIFY(p.client->Unseal(data, token, padding, plain, &status));
        QCOMPARE(plain, answer);
    }
}

void TestSSPI::sealedRecordSizes()
{
    TPair p;
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound);
    p.Handshake();
    QByteArray data, token, padding;
    QVERIFY(p.client->Seal("0123456789", data, token, padding, nullptr));
    // Sealed data is as long as the plain text, 10 bytes here, and the token is 16 bytes.
    QCOMPARE(data.size(), 10);
    QCOMPARE(token.size(), 16);
    QVERIFY(padding.isEmpty());
    const QByteArray body = sxProtocol::PackSealed(data, token, padding);
    // Three records with a 5-byte header each: 15 + 10 data bytes + 16 token bytes = 41, the last
    // record being padding with length 0.
    QCOMPARE(body.size(), 41);
    QVERIFY(body.endsWith(QByteArray("\x03\x00\x00\x00\x00", 5)));

    QByteArray d, t, pad, plain;
    QVERIFY(sxProtocol::UnpackSealed(body, d, t, pad, nullptr));
    QVERIFY(p.server->Unseal(d, t, pad, plain, nullptr));
    QCOMPARE(plain, QByteArray("0123456789"));
}

void TestSSPI::emptyBodyIsNotSealed()
{
    TPair p;
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound);
    p.Handshake();
    // The buffers start non-empty to show that a refused Seal clears all three.
    QByteArray data("x"), token("y"), padding("z");
    quint32 status = SEC_E_OK;
    QVERIFY(!p.client->Seal(QByteArray(), data, token, padding, &status));
    // An empty plain text is refused through the status argument and a false return, not an
    // exception.
    QCOMPARE(status, SEC_E_UNSUPPORTED_FUNCTION);
    QVERIFY(data.isEmpty() && token.isEmpty() && padding.isEmpty());
    // The refusal leaves the context in step.
    QByteArray plain;
    // A Seal and Unseal after the refusal still match, so the refused call did not advance either
    // side.
    QVERIFY(p.client->Seal("after", data, token, padding, &status));
    QVERIFY(p.server->Unseal(data, token, padding, plain, &status));
    QCOMPARE(plain, QByteArray("after"));
}

void TestSSPI::refusedLogOn_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // The first row differs only in letter case from the password the other two rows use.
    QTest::newRow("wrong password") << "CINEMA" << "cashier" << "pop-corn 42";
    QTest::newRow("unknown user") << "CINEMA" << "usher" << "Pop-corn 42";
    QTest::newRow("password of another user") << "CINEMA" << "manager" << "Pop-corn 42";
}

void TestSSPI::refusedLogOn()
{
    QFETCH(QString, domain);
    QFETCH(QString, user);
    QFETCH(QString, password);
    TPair p;
    // Explicit domain, user and password take the place of the first entry of the user file.
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound, domain, user, password);
    try {
        p.Handshake();
        QFAIL("the server accepted the log-on");
    } catch (const ESSPIException &e) {
        QCOMPARE(e.Status(), SEC_E_LOGON_DENIED);
        QCOMPARE(e.Message(), QStringLiteral("SSPI AcceptSecurityContext returns error 0x8009030C: The logon attempt failed"));
        // The error message must not echo any password text.
        QVERIFY(!e.Message().contains(QStringLiteral("Pop-corn")));
    }
    QVERIFY(!p.server->Established());
    // After a refused log-on the server holds neither a partial context nor a client name.
    QVERIFY(!p.server->HasContext());
    QVERIFY(p.server->ClientName().isEmpty());
}

void TestSSPI::alteredDataIsRefused_data()
{
    QTest::addColumn<int>("part"); // 0 data, 1 token, 2 padding added, 3 data and token swapped
    QTest::newRow("data") << 0;
    QTest::newRow("token") << 1;
    QTest::newRow("padding added") << 2;
    QTest::newRow("records swapped") << 3;
}

void TestSSPI::alteredDataIsRefused()
{
    TPair p;
    // The manager entry is used, so a log-on other than the file's first entry is shown to work
    // too.
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound, QStringLiteral("CINEMA"), QStringLiteral("manager"),
                                QStringLiteral("Other secret"));
    p.Handshake();
    QCOMPARE(p.server->ClientName(), QStringLiteral("CINEMA\\manager"));
    QByteArray data, token, padding, plain("stale");
    // Here the server seals and the client unseals.
    QVERIFY(p.server->Seal("User_ID=7\r\nName=manager", data, token, padding, nullptr));
    QFETCH(int, part);
    // Part 0 flips the lowest bit of the fourth data byte, 1 flips the top bit of the last of the
    // 16 token bytes, 2 adds a padding byte where none was, 3 swaps data and token.
    switch (part) {
    case 0: data[3] = char(data[3] ^ 0x01); break;
    case 1: token[15] = char(token[15] ^ 0x80); break;
    case 2: padding = "x"; break;
    default: std::swap(data, token); break;
    }
    // Unseal's return value is dropped, so only a thrown failing status passes the next check.
    const quint32 status = StatusOf([&] { p.client->Unseal(data, token, padding, plain, nullptr); });
    QVERIFY2(SSPIFailed(status), qPrintable(QString::number(status, 16)));
    // plain starts as "stale", so this shows that a refused Unseal clears the output.
    QVERIFY(plain.isEmpty());
}

void TestSSPI::replayIsRefused()
{
    TPair p;
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound);
    p.Handshake();
    QByteArray data, token, padding, plain;
    QVERIFY(p.client->Seal("ChangePassword;1;A;B", data, token, padding, nullptr));
    QVERIFY(p.server->Unseal(data, token, padding, plain, nullptr));
    // Unsealing the same record a second time fails with SEC_E_MESSAGE_ALTERED, so a replayed
    // command is not accepted.
    QCOMPARE(StatusOf([&] { p.server->Unseal(data, token, padding, plain, nullptr); }), SEC_E_MESSAGE_ALTERED);
}

void TestSSPI::badTokens()
{
    TPair p;
    QByteArray output;
    // Malformed tokens are refused with SEC_E_INVALID_TOKEN, and the output stays empty.
    QCOMPARE(StatusOf([&] { p.server->Accept(QByteArray(), output); }), SEC_E_INVALID_TOKEN);
    QCOMPARE(StatusOf([&] { p.server->Accept("NTLMSSP\0garbage", output); }), SEC_E_INVALID_TOKEN);
    QVERIFY(output.isEmpty());

    // A client answered with rubbish instead of a challenge.
    p.clientCredentials.Acquire(TSSPICredentials::cuOutbound);
    // The client's first call, with no input, starts the context and yields a token for the
    // server.
    QCOMPARE(p.client->Initialize(QString(), {}, output), SEC_I_CONTINUE_NEEDED);
    QVERIFY(!output.isEmpty());
    // A second call fed something other than a challenge throws, and the next line shows that the
    // client dropped its context.
    QCOMPARE(StatusOf([&] { p.client->Initialize(QString(), "-- not a challenge --", output); }), SEC_E_INVALID_TOKEN);
    QVERIFY(!p.client->HasContext());
}

void TestSSPI::noTargetNoContext()
{
    TSSPINTLMPackage package;
    TSSPIWinNTCredentials credentials(&package);
    credentials.Acquire(TSSPICredentials::cuOutbound);
    TSSPIClientContext context(&credentials);
    context.SetRequestedAttributes(ISC_REQ_CONFIDENTIALITY);
    QByteArray output, data, token, padding;
    // With no server host set and an empty target, Initialize fails with this status and creates
    // no context, so the Seal below throws.
    QCOMPARE(StatusOf([&] { context.Initialize(QString(), {}, output); }), quint32(0x80090303));
    QVERIFY_THROWS_EXCEPTION(ESSPIException, context.Seal("x", data, token, padding, nullptr));

    TSSPIWinNTCredentials unacquired(&package);
    TSSPIClientContext noCredentials(&unacquired);
    // Credentials never acquired make Initialize throw even when a target is given.
    QVERIFY_THROWS_EXCEPTION(ESSPIException, noCredentials.Initialize(QStringLiteral("host@127.0.0.1"), {}, output));
}

void TestSSPI::noCredentialsInFile()
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("none"));
    QFile f(empty);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // NTLM_USER_FILE points at an empty file for the one acquisition below.
    qputenv("NTLM_USER_FILE", empty.toLocal8Bit());
    TSSPINTLMPackage package;
    TSSPIWinNTCredentials credentials(&package);
    const quint32 status = StatusOf([&] { credentials.Acquire(TSSPICredentials::cuOutbound); });
    // The variable is restored before the checks, so a failing QCOMPARE cannot leave the empty
    // file in force for later tests.
    qputenv("NTLM_USER_FILE", m_users.Path().toLocal8Bit());
    QCOMPARE(status, SEC_E_NO_CREDENTIALS);
    // The failed acquisition leaves the credentials unacquired.
    QVERIFY(!credentials.Acquired());
}

QTEST_GUILESS_MAIN(TestSSPI)
#include "tst_sspi.moc"
