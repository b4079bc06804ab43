// users_server as a program: administration options on a temporary root, the
// server on a free loopback port, and what clients see over the message
// protocol, from a real NTLM handshake to malformed requests.

#include "FbStorage.h"
#include "SecurityLayer.h"
#include "ServerProcess.h"
#include "SharedUtils.h"
#include "Windows1251.h"
#include "sxProtocol.h"
#include "sxTCPClient.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <sys/socket.h>

namespace {

// The server listens only here, and every client and raw socket of this test connects here.
const QString kLoopback = QStringLiteral("127.0.0.1");
// The first line of both credentials files written in initTestCase, so the client's NTLM identity
// is one the server holds; secretsStayOutOfTheLog checks that its password part never reaches the
// log.
const QByteArray kNtlmLine = "CINEMA:cashier:Pop-corn 42\n";

// One answer as it came over a raw socket.
struct TRawAnswer
{
    // The three-digit code at the start of the status line, or 0 if that is not a number.
    int Status = 0;
    QByteArray MessageType;
    QByteArray MessageId;
    QByteArray Body;
};

// Reads one answer (status line, headers, Content-Length bytes of body).
bool ReadRaw(QTcpSocket &socket, TRawAnswer &answer, int timeoutMs = 15000)
{
    QByteArray buffer;
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Whatever has arrived is appended, and the header block and body are parsed again from
        // the whole buffer on each pass, so an answer split over several reads is still found.
        buffer += socket.readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            // Lines are split on '\n' only; the '\r' left at the end of each line is removed by
            // trimmed() below.
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            answer = TRawAnswer();
            answer.Status = lines.value(0).left(3).toInt();
            int length = 0;
            for (const QByteArray &l : lines.mid(1)) {
                // Names are compared in lower case; a line without ':' gives indexOf -1, so its
                // name and value are both the whole line and it matches none of the three headers.
                const QByteArray name = l.left(l.indexOf(':')).trimmed().toLower();
                const QByteArray value = l.mid(l.indexOf(':') + 1).trimmed();
                if (name == "content-length")
                    length = value.toInt();
                else if (name == "message-type")
                    answer.MessageType = value;
                else if (name == "message-id")
                    answer.MessageId = value;
            }
            // The body is complete once the buffer holds the 4 bytes of the blank line plus
            // Content-Length bytes, e.g. headers ending at 40 with length 10 need 54 bytes; until
            // then the loop reads on.
            if (buffer.size() >= end + 4 + length) {
                answer.Body = buffer.mid(end + 4, length);
                return true;
            }
        }
        if (t.elapsed() > timeoutMs)
            return false;
        // Gives up early only when nothing is buffered, nothing came within 100 ms and the socket
        // is no longer connected; a connected but quiet socket waits on until the timeout.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState &&
            socket.bytesAvailable() == 0)
            return false;
    }
}

// The server closes the connection (no more answers come).
bool WaitClosed(QTcpSocket &socket, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // Unread data is thrown away; only the connection state matters here.
        socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return true;
        socket.waitForReadyRead(100);
    }
    // One last check once the time is up.
    return socket.state() == QAbstractSocket::UnconnectedState;
}

QByteArray Request(qint32 id, const QByteArray &body)
{
    // Wraps a body in the protocol's request framing, with the current time and the sender string
    // raw-test.
    return sxProtocol::BuildRequest(id, QDateTime::currentDateTime(), QStringLiteral("raw-test"), body);
}

// An answer to a command over the protocol client.
struct TReply
{
    // False when the client could not send; the other fields then keep their defaults.
    bool Sent = false;
    int Status = 0;
    TsxResponseMessage::TMessageType Type = TsxResponseMessage::mtNone;
    QString Body;
    // Body is a list of name=value lines separated by CRLF; the text after the first '=' is
    // returned, so a value may hold '='. A missing line and an empty value both give an empty
    // string, which HasLine tells apart.
    QString Value(const QString &name) const
    {
        for (const QString &line : Body.split(QStringLiteral("\r\n")))
            if (line.section(QLatin1Char('='), 0, 0) == name)
                return line.section(QLatin1Char('='), 1);
        return QString();
    }
    bool HasLine(const QString &name) const
    {
        for (const QString &line : Body.split(QStringLiteral("\r\n")))
            if (line.contains(QLatin1Char('=')) && line.section(QLatin1Char('='), 0, 0) == name)
                return true;
        return false;
    }
};

TReply Send(TsxTCPClient &client, const QString &command)
{
    TReply r;
    // With true the command goes sealed; unsealingFailureClosesConnection shows that false sends a
    // plain body, which the server refuses after the handshake.
    r.Sent = client.SendRequest(Platform::EncodeWindows1251(command, false), true);
    // Response() is checked for null; without an answer Status stays 0 and Type mtNone.
    if (r.Sent && client.Response()) {
        r.Status = client.Response()->StatusCode();
        r.Type = client.Response()->MessageType();
        r.Body = Platform::DecodeWindows1251(client.Response()->Body());
    }
    return r;
}

QString NewGuid()
{
    // An upper-case GUID in braces; registeredClients shows a string not in GUID form refused with
    // 401.
    return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

} // namespace

// All slots share one root, one database and one running server; initTestCase builds the users,
// holding objects and rights that every slot reads.
class TstUsersServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_ntlm;
    // Written in initTestCase with two entries and passed to the server with --ntlm-user-file.
    QString m_ntlmFile;  // what the server checks against
    QProcess m_server;
    quint16 m_port = 0;
    // Filled by AddUser; 0 is stored when the run failed or its output held no ID.
    QHash<QString, qint32> m_ids;     // user name -> ID
    QHash<QString, qint32> m_objects; // holding object name -> ID
    // Taken in initTestCase just before the server starts; adminListsAndStoresHashes compares a
    // fresh one with it, showing the refused administration runs changed nothing.
    QStringList m_snapshot;           // users, objects and rights once set up

    // Kept to the end of the process: the test's own database engine (which
    // looks at the hashes) holds its lock folder below it until then.
    static QString RootPath()
    {
        static QTemporaryDir root;
        return root.path();
    }

    // CS_DIST_DIR must point at the built distribution; initTestCase fails when the program is not
    // found there.
    static QString Program() { return qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/users_server"); }

    // Runs the program once with the root and the arguments; stdin gets input.
    int Run(const QStringList &args, const QByteArray &input = QByteArray(), QString *out = nullptr, QString *err = nullptr)
    {
        QProcess p;
        p.setProgram(Program());
        p.setArguments(QStringList{QStringLiteral("--root"), RootPath()} + args);
        EndWithTest(p);
        p.start();
        // The negative codes are this helper's own: -1 not started, -2 killed after two minutes,
        // -3 ended by a crash.
        if (!p.waitForStarted())
            return -1;
        // Input goes on stdin and the channel is closed at once, so a program reading a password
        // sees the end of input after it.
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return -2;
        }
        // Both channels are read only after the process ended; QProcess keeps them apart by
        // default.
        if (out)
            *out = QString::fromLocal8Bit(p.readAllStandardOutput());
        if (err)
            *err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
    }

    // An administration run that must succeed; its output.
    QString Admin(const QStringList &args, const QByteArray &input = QByteArray())
    {
        QString out, err;
        const int code = Run(args, input, &out, &err);
        // A failure is only warned about; the empty string returned makes the callers' startsWith
        // or isEmpty checks fail.
        if (code != 0)
            qWarning("users_server %s: exit %d: %s", qPrintable(args.join(QLatin1Char(' '))), code, qPrintable(err));
        return code == 0 ? out : QString();
    }

    qint32 AddUser(const QString &name, const QStringList &more, const QByteArray &password)
    {
        // A null password leaves out --password, an empty but non-null one still sends it; in both
        // cases a newline goes to stdin.
        const QString out = Admin(QStringList{QStringLiteral("--add-user"), name} + more +
                                      (password.isNull() ? QStringList() : QStringList{QStringLiteral("--password")}),
                                  password + "\n");
        // The ^ anchor needs the ID at the very start of the output.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^Added user (\\d+) ")).match(out);
        m_ids.insert(name, m.hasMatch() ? m.captured(1).toInt() : 0);
        return m_ids.value(name);
    }

    qint32 AddObject(const QString &name, qint32 parent)
    {
        const QString out = Admin({QStringLiteral("--add-object"), name, QStringLiteral("--parent"), QString::number(parent)});
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^Added holding object (\\d+) ")).match(out);
        m_objects.insert(name, m.hasMatch() ? m.captured(1).toInt() : 0);
        return m_objects.value(name);
    }

    bool StartServer()
    {
        int port = 0;
        QString error;
        // The request timeout of 2 is what stalledRequestTimesOut measures against, and the server
        // gets its own credentials file, which holds one more entry than the client's.
        if (!StartServerProcess(m_server, Program(),
                                {QStringLiteral("--root"), RootPath(), QStringLiteral("--port"), QStringLiteral("0"),
                                 QStringLiteral("--listen"), kLoopback, QStringLiteral("--ntlm-user-file"), m_ntlmFile,
                                 QStringLiteral("--request-timeout"), QStringLiteral("2")},
                                QStringLiteral("users_server listening on 127.0.0.1:"), port, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        m_port = quint16(port);
        // A banner whose port part is no number gives 0 and counts as a failure.
        return m_port != 0;
    }

    std::unique_ptr<TsxTCPClient> Client(bool handshake = true)
    {
        // Connects, then by default runs the NTLM handshake with the credentials named by
        // NTLM_USER_FILE of this process; handshakeRefused shows a wrong file making it throw.
        auto c = std::make_unique<TsxTCPClient>();
        c->SetHost(kLoopback);
        c->SetPort(m_port);
        c->SetTerminalID(QStringLiteral("test-terminal"));
        c->Connect();
        if (handshake)
            c->Handshake();
        return c;
    }

    // A client whose password for the user is confirmed, ready for GetRights.
    std::unique_ptr<TsxTCPClient> LoggedOn(const QString &user, const QString &password)
    {
        auto c = Client();
        // The digest comes before the user name; a failed log-on is only warned about, so the
        // calling test fails at its own check of the answer.
        const TReply r = Send(*c, QStringLiteral("CheckUserPassword;%1;%2").arg(PasswordDigest(password), user));
        if (r.Value(QStringLiteral("User_ID")).isEmpty())
            qWarning("log-on of %s failed: %s", qPrintable(user), qPrintable(r.Body));
        return c;
    }

    QStringList Snapshot()
    {
        // Three listings: users, holding objects and the rights of alice. Exit codes are not
        // checked, so a failing listing adds an empty part.
        QStringList parts;
        for (const QStringList &args : {QStringList{QStringLiteral("--list-users")}, QStringList{QStringLiteral("--list-objects")},
                                        QStringList{QStringLiteral("--list-rights"), QStringLiteral("alice")}}) {
            QString out;
            Run(args, QByteArray(), &out);
            parts << out;
        }
        return parts;
    }

    // Every file of the server's log ring.
    QString LogText() const
    {
        QString text;
        const QDir logs(RootPath() + QStringLiteral("/Logs"));
        // Every file matching Users_Server*.log, in name order, joined into one text.
        for (const QString &name : logs.entryList({QStringLiteral("Users_Server*.log")}, QDir::Files, QDir::Name)) {
            QFile f(logs.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }

    QTcpSocket *Raw()
    {
        // Parented to the test object; callers also hold it in a unique_ptr, which deletes it
        // first. A failed connection is only warned about and the socket is returned anyway.
        auto *s = new QTcpSocket(this);
        s->connectToHost(kLoopback, m_port);
        if (!s->waitForConnected(5000))
            qWarning("raw connection failed");
        return s;
    }

private slots:
    void initTestCase();
    void cleanupTestCase();

    // Slots run in declaration order and later ones build on earlier ones, e.g. the password
    // changePassword gives bob and the log that secretsStayOutOfTheLog reads last.
    void helpShowsAdministration();
    void adminRefusesBadInput_data();
    void adminRefusesBadInput();
    void adminListsAndStoresHashes();

    void handshakeAndCheckUserPassword();
    void checkUserPasswordRefusals_data();
    void checkUserPasswordRefusals();
    void windowsNameLookup();
    void rightsPerHoldingObject_data();
    void rightsPerHoldingObject();
    void rightsOnlyAfterPassword();
    void holdingStructure();
    void changePassword();
    void administrationWhileServing();
    void unknownCommandKeepsConnection();
    void registeredClients();

    void sealedBeforeHandshake_data();
    void sealedBeforeHandshake();
    void malformedRequests_data();
    void malformedRequests();
    void stalledRequestTimesOut();
    void handshakeRefused();
    void unsealingFailureClosesConnection();
    void slowClientBlocksNoOne();
    void secretsStayOutOfTheLog();
};

void TstUsersServer::initTestCase()
{
    // RootPath makes the temporary root on its first call.
    QVERIFY(!RootPath().isEmpty() && m_ntlm.isValid());
    QVERIFY2(QFile::exists(Program()), qPrintable(Program()));
    m_ntlmFile = m_ntlm.filePath(QStringLiteral("server-users"));
    QFile server(m_ntlmFile);
    QVERIFY(server.open(QIODevice::WriteOnly));
    server.write(kNtlmLine + "CINEMA:manager:Other secret\n");
    server.close();
    // The client's credentials: the first entry of its own file.
    const QString client = m_ntlm.filePath(QStringLiteral("client-users"));
    QFile c(client);
    QVERIFY(c.open(QIODevice::WriteOnly));
    c.write(kNtlmLine);
    c.close();
    // Set before any client is made; handshakeRefused swaps it for one handshake and puts it back.
    qputenv("NTLM_USER_FILE", client.toLocal8Bit());

    // The database is made on the first run.
    QCOMPARE(Run({QStringLiteral("--init")}), 0);
    QVERIFY(QFile::exists(RootPath() + QStringLiteral("/Data/USERS.FDB")));

    // The tree becomes a top object with two children, and a fourth top-level object moved below
    // the second child, which is then renamed; m_objects keeps the old key "South" after the
    // rename.
    QVERIFY(AddObject(QStringLiteral("Kestrel Cinemas"), 0) > 0);
    // The ';' in this name shows that a name keeps it when answers are split into fields.
    QVERIFY(AddObject(QStringLiteral("North; Hall"), m_objects.value(QStringLiteral("Kestrel Cinemas"))) > 0);
    QVERIFY(AddObject(QStringLiteral("South"), m_objects.value(QStringLiteral("Kestrel Cinemas"))) > 0);
    QVERIFY(AddObject(QStringLiteral("Annex"), 0) > 0);
    const QString annex = QString::number(m_objects.value(QStringLiteral("Annex")));
    const QString south = QString::number(m_objects.value(QStringLiteral("South")));
    QVERIFY(Admin({QStringLiteral("--move-object"), annex, QStringLiteral("--parent"), south}).startsWith(QStringLiteral("Moved holding object")));
    QVERIFY(Admin({QStringLiteral("--rename-object"), south, QStringLiteral("--name"), QStringLiteral("South Hall")})
                .startsWith(QStringLiteral("Renamed holding object")));

    // Flags 24 and the expiry date come back unchanged in the listing and in CheckUserPassword
    // answers.
    QVERIFY(AddUser(QStringLiteral("alice"),
                    {QStringLiteral("--full-name"), QStringLiteral("Alice Archer"), QStringLiteral("--windows-name"),
                     QStringLiteral("ALICE.W"), QStringLiteral("--flags"), QStringLiteral("24"), QStringLiteral("--expires"),
                     QStringLiteral("2031-01-31")},
                    "alice-pw") > 0);
    QVERIFY(AddUser(QStringLiteral("bob"), {QStringLiteral("--flags"), QStringLiteral("2")}, "bob-pw") > 0);
    QVERIFY(AddUser(QStringLiteral("carol"), {}, "carol-pw") > 0);
    // carol keeps her ID after deletion; the listing shows her as deleted and CheckUserPassword
    // refuses her.
    QVERIFY(Admin({QStringLiteral("--delete-user"), QStringLiteral("carol")}).startsWith(QStringLiteral("Deleted user")));
    // Flags 1 marks a shut-down account: its password is confirmed but it gets no rights.
    QVERIFY(AddUser(QStringLiteral("dave"), {QStringLiteral("--flags"), QStringLiteral("1")}, "dave-pw") > 0);
    // A null password sends no --password, so the listing shows "none" and every log-on of erin is
    // refused.
    QVERIFY(AddUser(QStringLiteral("erin"), {}, QByteArray()) > 0); // no password: cannot log on
    // The Cyrillic name and password go to the program as UTF-8 here and cross the wire in
    // Windows-1251 later.
    QVERIFY(AddUser(QStringLiteral("Ольга"), {QStringLiteral("--full-name"), QStringLiteral("Ольга Петрова")},
                    QStringLiteral("пароль").toUtf8()) > 0);

    const QString top = QString::number(m_objects.value(QStringLiteral("Kestrel Cinemas")));
    const QString north = QString::number(m_objects.value(QStringLiteral("North; Hall")));
    // A grant without --object lands at object 0, the whole holding, as the listing
    // "0\tCARD_SYSTEM_0001" shows.
    QVERIFY(!Admin({QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0001"), QStringLiteral("--user"), QStringLiteral("alice")}).isEmpty());
    QVERIFY(!Admin({QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0005"), QStringLiteral("--user"), QStringLiteral("alice"),
                    QStringLiteral("--object"), top})
                 .isEmpty());
    // A lower-case code and the user name in upper case are accepted; the revoke below takes 0009
    // away again, so only 0007 stays at South.
    QVERIFY(!Admin({QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0007,card_system_0009"), QStringLiteral("--user"),
                    QStringLiteral("ALICE"), QStringLiteral("--object"), south})
                 .isEmpty());
    QVERIFY(Admin({QStringLiteral("--revoke"), QStringLiteral("CARD_SYSTEM_0009"), QStringLiteral("--user"), QStringLiteral("alice"),
                   QStringLiteral("--object"), south})
                .startsWith(QStringLiteral("Revoked CARD_SYSTEM_0009")));
    QVERIFY(!Admin({QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0003"), QStringLiteral("--user"), QStringLiteral("alice"),
                    QStringLiteral("--object"), north})
                 .isEmpty());
    // dave holds a right at the whole holding, so his refusal in rightsOnlyAfterPassword comes
    // from his flags, not from missing rights.
    QVERIFY(!Admin({QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0001"), QStringLiteral("--user"), QStringLiteral("dave")}).isEmpty());

    m_snapshot = Snapshot();
    QVERIFY(StartServer());
}

void TstUsersServer::cleanupTestCase()
{
    // If the server has already ended, nothing is checked.
    if (m_server.state() != QProcess::Running)
        return;
    ::kill(pid_t(m_server.processId()), SIGTERM);
    // The server must end by itself within 20 s, with code 0, and leave "Stopped" in its log.
    QVERIFY(m_server.waitForFinished(20000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
    QVERIFY(LogText().contains(QStringLiteral("Stopped")));
}

void TstUsersServer::helpShowsAdministration()
{
    QString out;
    // Each option must appear in the help text exactly with its placeholder.
    QCOMPARE(Run({QStringLiteral("--help")}, QByteArray(), &out), 0);
    for (const char *option : {"--add-user <name>", "--change-user <name>", "--grant <codes>", "--revoke <codes>", "--add-object <name>",
                               "--rename-object <id>", "--move-object <id>", "--ntlm-user-file <file>", "--port <n>", "--listen <addr>"})
        QVERIFY2(out.contains(QLatin1String(option)), option);
    // The password is never a value on the command line.
    QVERIFY(out.contains(QStringLiteral("--password ")));
    QVERIFY(!out.contains(QStringLiteral("--password <")));
}

void TstUsersServer::adminRefusesBadInput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // Going by the rows, exit code 1 is a refusal of the data and 2 a misuse of the options; the
    // object IDs of the move row come from initTestCase.
    const QString u = QStringLiteral("--user"), o = QStringLiteral("--object");
    QTest::newRow("name taken in other case") << QStringList{QStringLiteral("--add-user"), QStringLiteral("ALICE")} << QByteArray() << 1
                                              << QStringLiteral("already exists");
    // 4 is a flag bit the program does not take; 1, 2, 8, 16 and their sum 24 are accepted
    // elsewhere.
    QTest::newRow("unknown flag bit") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), QStringLiteral("--flags"), QStringLiteral("4")}
                                      << QByteArray() << 1 << QStringLiteral("are not a sum");
    QTest::newRow("flags not a number") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), QStringLiteral("--flags"), QStringLiteral("x")}
                                        << QByteArray() << 2 << QStringLiteral("--flags takes a number");
    QTest::newRow("impossible date") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), QStringLiteral("--expires"), QStringLiteral("2030-02-30")}
                                     << QByteArray() << 2 << QStringLiteral("--expires takes a date");
    QTest::newRow("control character") << QStringList{QStringLiteral("--add-user"), QStringLiteral("fr\tank")} << QByteArray() << 1
                                       << QStringLiteral("control character");
    QTest::newRow("outside Windows-1251") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), QStringLiteral("--full-name"), QStringLiteral("弗兰克")}
                                          << QByteArray() << 1 << QStringLiteral("Windows-1251");
    // Windows names compare without case, so alice.w clashes with ALICE.W.
    QTest::newRow("Windows name taken") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), QStringLiteral("--windows-name"), QStringLiteral("alice.w")}
                                        << QByteArray() << 1 << QStringLiteral("already belongs to the user \"alice\"");
    // --password with nothing at all on stdin.
    QTest::newRow("no password on stdin") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), QStringLiteral("--password")}
                                          << QByteArray() << 1 << QStringLiteral("No password");
    QTest::newRow("unknown user") << QStringList{QStringLiteral("--change-user"), QStringLiteral("nobody"), QStringLiteral("--flags"), QStringLiteral("8")}
                                  << QByteArray() << 1 << QStringLiteral("There is no user \"nobody\"");
    QTest::newRow("nothing to change") << QStringList{QStringLiteral("--change-user"), QStringLiteral("bob")} << QByteArray() << 2
                                       << QStringLiteral("needs something to change");
    QTest::newRow("option of another action") << QStringList{QStringLiteral("--add-user"), QStringLiteral("frank"), u, QStringLiteral("bob")}
                                              << QByteArray() << 2 << QStringLiteral("--user does not go with --add-user");
    QTest::newRow("two actions") << QStringList{QStringLiteral("--list-users"), QStringLiteral("--list-objects")} << QByteArray() << 2
                                 << QStringLiteral("one administration action");
    QTest::newRow("bad right code") << QStringList{QStringLiteral("--grant"), QStringLiteral("CARD SYSTEM 1"), u, QStringLiteral("bob")}
                                    << QByteArray() << 1 << QStringLiteral("is not a right code");
    QTest::newRow("one bad code of several") << QStringList{QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0004,4X"), u, QStringLiteral("bob")}
                                             << QByteArray() << 1 << QStringLiteral("\"4X\" is not a right code");
    QTest::newRow("unknown object") << QStringList{QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0004"), u, QStringLiteral("bob"), o, QStringLiteral("999")}
                                    << QByteArray() << 1 << QStringLiteral("There is no holding object 999");
    QTest::newRow("grant without user") << QStringList{QStringLiteral("--grant"), QStringLiteral("CARD_SYSTEM_0004")} << QByteArray() << 2
                                        << QStringLiteral("needs --user");
    QTest::newRow("object not a number") << QStringList{QStringLiteral("--add-object"), QStringLiteral("X"), QStringLiteral("--parent"), QStringLiteral("one")}
                                         << QByteArray() << 2 << QStringLiteral("takes a holding object ID");
    // Annex sits below South, which sits below the top object, so moving the top below Annex would
    // make a loop.
    QTest::newRow("move below itself") << QStringList{QStringLiteral("--move-object"), QString::number(m_objects.value(QStringLiteral("Kestrel Cinemas"))),
                                                      QStringLiteral("--parent"), QString::number(m_objects.value(QStringLiteral("Annex")))}
                                       << QByteArray() << 1 << QStringLiteral("cannot move below itself");
    QTest::newRow("empty object name") << QStringList{QStringLiteral("--add-object"), QStringLiteral("  ")} << QByteArray() << 1
                                       << QStringLiteral("The object name is empty");
    QTest::newRow("rename without name") << QStringList{QStringLiteral("--rename-object"), QStringLiteral("1")} << QByteArray() << 2
                                         << QStringLiteral("needs --name");
    QTest::newRow("stray argument") << QStringList{QStringLiteral("secret")} << QByteArray() << 2 << QStringLiteral("unexpected argument");
}

void TstUsersServer::adminRefusesBadInput()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QString out, err;
    QCOMPARE(Run(args, input, &out, &err), exitCode);
    // Each refusal writes its reason to stderr and nothing to stdout.
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY(out.isEmpty());
}

void TstUsersServer::adminListsAndStoresHashes()
{
    // The refusals before changed nothing.
    QCOMPARE(Snapshot(), m_snapshot);
    QString out;
    QCOMPARE(Run({QStringLiteral("--list-users")}, QByteArray(), &out), 0);
    // Columns are tab-separated: ID, name, full name, Windows name, flags, expiry or "never",
    // password "set" or "none", and "live" or "deleted".
    QVERIFY2(out.contains(QStringLiteral("%1\talice\tAlice Archer\tALICE.W\t24\t2031-01-31\tset\tlive").arg(m_ids.value(QStringLiteral("alice")))),
             qPrintable(out));
    // Users added without --flags list flags 0.
    QVERIFY(out.contains(QStringLiteral("%1\tcarol\t\t\t0\tnever\tset\tdeleted").arg(m_ids.value(QStringLiteral("carol")))));
    QVERIFY(out.contains(QStringLiteral("%1\terin\t\t\t0\tnever\tnone\tlive").arg(m_ids.value(QStringLiteral("erin")))));

    QCOMPARE(Run({QStringLiteral("--list-rights"), QStringLiteral("alice")}, QByteArray(), &out), 0);
    const QString south = QString::number(m_objects.value(QStringLiteral("South")));
    // Each rights line is object ID, tab, code; the revoked 0009 is nowhere.
    QVERIFY2(out.contains(QStringLiteral("0\tCARD_SYSTEM_0001\n")) && out.contains(south + QStringLiteral("\tCARD_SYSTEM_0007\n")) &&
                 !out.contains(QStringLiteral("CARD_SYSTEM_0009")),
             qPrintable(out));

    // Passwords are kept as slow salted hashes, never as the digest.
    QString error;
    TStorageSettings s;
    s.Root = RootPath() + QLatin1Char('/');
    s.DatabaseName = s.Root + QStringLiteral("Data/USERS.FDB");
    // The test's own embedded engine opens the users database directly while the server still
    // runs.
    QVERIFY2(FbStorage::PrepareEmbedded(s.Root, &error), qPrintable(error));
    {
        QSqlDatabase db;
        QVERIFY2(FbStorage::OpenConnection(s, QStringLiteral("check"), db, &error), qPrintable(error));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT USER_NAME, PASSWORD_HASH FROM USERS WHERE PASSWORD_HASH IS NOT NULL")));
        int rows = 0;
        while (q.next()) {
            ++rows;
            // Every stored hash is in the encoded argon2id form.
            QVERIFY(q.value(1).toString().startsWith(QStringLiteral("$argon2id$")));
        }
        // Five users were given a password in initTestCase (alice, bob, carol, dave, Ольга), and
        // carol keeps her hash after deletion; erin has none.
        QVERIFY(rows >= 5);
        db.close();
    }
    // The connection is closed inside its scope first, so no QSqlDatabase copy is alive when
    // CloseConnection removes it.
    FbStorage::CloseConnection(QStringLiteral("check"));
}

void TstUsersServer::handshakeAndCheckUserPassword()
{
    auto c = Client(false);
    QVERIFY(!c->HandshakeDone());
    c->Handshake();
    QVERIFY(c->HandshakeDone());
    // A client registration is answered before any user has logged on.
    QVERIFY(Send(*c, QStringLiteral("RegClient;Kestrum Vistrano;TESTPC;%1").arg(NewGuid())).Type == TsxResponseMessage::mtResponse);

    // The name is matched without case: "Alice" finds alice, and the answer gives the stored name.
    const TReply r = Send(*c, QStringLiteral("CheckUserPassword;%1;Alice").arg(PasswordDigest(QStringLiteral("alice-pw"))));
    QVERIFY(r.Sent);
    QCOMPARE(r.Status, 200);
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    // The exact answer: six lines, in this order.
    QCOMPARE(r.Body, QStringLiteral("User_ID=%1\r\nFlags=24\r\nDate=2031-01-31\r\nName=alice\r\nFullName=Alice Archer\r\nNameWindows=ALICE.W")
                         .arg(m_ids.value(QStringLiteral("alice"))));

    // Names and digests cross the wire in Windows-1251.
    const TReply cyrillic = Send(*c, QStringLiteral("CheckUserPassword;%1;ольга").arg(PasswordDigest(QStringLiteral("пароль"))));
    QCOMPARE(cyrillic.Value(QStringLiteral("Name")), QStringLiteral("Ольга"));
    QCOMPARE(cyrillic.Value(QStringLiteral("FullName")), QStringLiteral("Ольга Петрова"));
    // A user without an expiry gets an empty Date value.
    QCOMPARE(cyrillic.Value(QStringLiteral("Date")), QString());

    // A shut-down account is still answered; the client refuses it by its flags.
    const TReply shut = Send(*c, QStringLiteral("CheckUserPassword;%1;dave").arg(PasswordDigest(QStringLiteral("dave-pw"))));
    QCOMPARE(shut.Value(QStringLiteral("Flags")), QStringLiteral("1"));
}

void TstUsersServer::checkUserPasswordRefusals_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("digest");
    // Every row must get the same answer, body "0", so an unknown or deleted user looks like a
    // wrong password.
    QTest::newRow("wrong password") << QStringLiteral("alice") << PasswordDigest(QStringLiteral("wrong"));
    QTest::newRow("unknown user") << QStringLiteral("nobody") << PasswordDigest(QStringLiteral("alice-pw"));
    QTest::newRow("deleted user") << QStringLiteral("carol") << PasswordDigest(QStringLiteral("carol-pw"));
    QTest::newRow("user without password") << QStringLiteral("erin") << PasswordDigest(QString());
    // A plain password where the digest should be.
    QTest::newRow("not a digest") << QStringLiteral("alice") << QStringLiteral("alice-pw");
    QTest::newRow("empty name") << QString() << PasswordDigest(QStringLiteral("alice-pw"));
}

void TstUsersServer::checkUserPasswordRefusals()
{
    QFETCH(QString, user);
    QFETCH(QString, digest);
    auto c = Client();
    QElapsedTimer t;
    t.start();
    const TReply r = Send(*c, QStringLiteral("CheckUserPassword;%1;%2").arg(digest, user));
    QCOMPARE(r.Status, 200);
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    QCOMPARE(r.Body, QStringLiteral("0"));
    // Guessing costs time, more with each failure of the connection.
    QVERIFY(t.elapsed() >= 900);
    t.restart();
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;%2").arg(digest, user)).Body, QStringLiteral("0"));
    // The second failure on the same connection waits at least 1.9 s, about twice the first.
    QVERIFY(t.elapsed() >= 1900);
}

void TstUsersServer::windowsNameLookup()
{
    auto c = Client();
    // The lookup is case-insensitive: alice.w finds ALICE.W.
    const TReply r = Send(*c, QStringLiteral("GetUserNameFromWindowsName;alice.w"));
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    QCOMPARE(r.Value(QStringLiteral("User_ID")), QString::number(m_ids.value(QStringLiteral("alice"))));
    QCOMPARE(r.Value(QStringLiteral("Flags")), QStringLiteral("24"));
    QCOMPARE(r.Value(QStringLiteral("Name")), QStringLiteral("alice"));
    // The line is there, and empty: a digest never leaves the server.
    QVERIFY(r.HasLine(QStringLiteral("Password")));
    QCOMPARE(r.Value(QStringLiteral("Password")), QString());
    QVERIFY(!r.Body.contains(PasswordDigest(QStringLiteral("alice-pw"))));

    const TReply unknown = Send(*c, QStringLiteral("GetUserNameFromWindowsName;nobody"));
    QCOMPARE(unknown.Status, 200);
    QCOMPARE(unknown.Type, TsxResponseMessage::mtResponse);
    // An unknown Windows name still gets a 200 response, only without a User_ID line.
    QVERIFY(!unknown.HasLine(QStringLiteral("User_ID")));
    // The connection stays in step after an answer with nothing to seal.
    QCOMPARE(Send(*c, QStringLiteral("GetUserNameFromWindowsName;ALICE.W")).Value(QStringLiteral("Name")), QStringLiteral("alice"));
}

void TstUsersServer::rightsPerHoldingObject_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("rights");
    // Rights hold at their object and below it; object 0 is the whole holding.
    QTest::newRow("whole holding") << QString() << QStringLiteral("CARD_SYSTEM_0001");
    QTest::newRow("top object") << QStringLiteral("Kestrel Cinemas") << QStringLiteral("CARD_SYSTEM_0001\r\nCARD_SYSTEM_0005");
    // Rights add up along the parents: Annex, moved below South, gets 0001 from the whole holding,
    // 0005 from the top and 0007 from South, where 0009 was revoked.
    QTest::newRow("moved below south") << QStringLiteral("Annex") << QStringLiteral("CARD_SYSTEM_0001\r\nCARD_SYSTEM_0005\r\nCARD_SYSTEM_0007");
    // North gets its own 0003 and its parents' rights, but nothing granted at its sibling South.
    QTest::newRow("brother object") << QStringLiteral("North; Hall") << QStringLiteral("CARD_SYSTEM_0001\r\nCARD_SYSTEM_0003\r\nCARD_SYSTEM_0005");
    // Object 999 does not exist, so only the right held at the whole holding is given.
    QTest::newRow("unknown object") << QStringLiteral("999") << QStringLiteral("CARD_SYSTEM_0001");
}

void TstUsersServer::rightsPerHoldingObject()
{
    QFETCH(QString, object);
    QFETCH(QString, rights);
    // Rows name an object by its key in m_objects; an unknown key falls back to its number, so
    // "999" asks for object 999 and an empty row for 0.
    const qint32 id = object.isEmpty() ? 0 : m_objects.value(object, object.toInt());
    auto c = LoggedOn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
    const TReply r = Send(*c, QStringLiteral("GetRights;%1;%2").arg(m_ids.value(QStringLiteral("alice"))).arg(id));
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    QCOMPARE(r.Body, rights);
}

void TstUsersServer::rightsOnlyAfterPassword()
{
    const QString alice = QString::number(m_ids.value(QStringLiteral("alice")));
    auto c = Client();
    // Not for anyone who asks: only for a user whose password this connection showed.
    TReply r = Send(*c, QStringLiteral("GetRights;%1;0").arg(alice));
    QCOMPARE(r.Type, TsxResponseMessage::mtError);
    QCOMPARE(r.Status, 401);
    QVERIFY(r.Body.contains(QStringLiteral("password")));
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;bob").arg(PasswordDigest(QStringLiteral("bob-pw")))).Value(QStringLiteral("Name")),
             QStringLiteral("bob"));
    // Showing bob's password does not open alice's rights.
    QCOMPARE(Send(*c, QStringLiteral("GetRights;%1;0").arg(alice)).Type, TsxResponseMessage::mtError);
    // A shut-down account shows its password but gets no rights.
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;dave").arg(PasswordDigest(QStringLiteral("dave-pw")))).Value(QStringLiteral("Name")),
             QStringLiteral("dave"));
    // dave's password was right, but his flags 1 keep his rights back.
    QCOMPARE(Send(*c, QStringLiteral("GetRights;%1;0").arg(m_ids.value(QStringLiteral("dave")))).Type, TsxResponseMessage::mtError);
    // Bad fields are refused the same way, and the connection goes on.
    for (const QString &bad : {QStringLiteral("GetRights;x;0"), QStringLiteral("GetRights;%1").arg(alice), QStringLiteral("GetRights;%1;-1").arg(alice)}) {
        r = Send(*c, bad);
        QCOMPARE(r.Status, 401);
        QCOMPARE(r.Type, TsxResponseMessage::mtError);
    }
    // bob showed his password on this connection above; his empty rights come as a response, not
    // as an error.
    r = Send(*c, QStringLiteral("GetRights;%1;0").arg(m_ids.value(QStringLiteral("bob"))));
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    QCOMPARE(r.Body, QString()); // bob holds no right
}

void TstUsersServer::holdingStructure()
{
    auto c = Client();
    const TReply r = Send(*c, QStringLiteral("GetHoldingStructure;"));
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    const qint32 top = m_objects.value(QStringLiteral("Kestrel Cinemas"));
    const qint32 north = m_objects.value(QStringLiteral("North; Hall"));
    const qint32 south = m_objects.value(QStringLiteral("South"));
    const qint32 annex = m_objects.value(QStringLiteral("Annex"));
    // Parents before their children; a name keeps its ";".
    QCOMPARE(r.Body, QStringLiteral("%1;0;Kestrel Cinemas\r\n%2;%1;North; Hall\r\n%3;%1;South Hall\r\n%4;%3;Annex").arg(top).arg(north).arg(south).arg(annex));
}

void TstUsersServer::changePassword()
{
    const QString bob = QString::number(m_ids.value(QStringLiteral("bob")));
    const QString oldDigest = PasswordDigest(QStringLiteral("bob-pw"));
    const QString newDigest = PasswordDigest(QStringLiteral("bob-new"));
    auto c = Client();
    // bob was made with flags 2, the "must change password" flag that the change below clears.
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;bob").arg(oldDigest)).Value(QStringLiteral("Flags")), QStringLiteral("2"));

    // A wrong old password.
    TReply r = Send(*c, QStringLiteral("ChangePassword;%1;%2;%3").arg(bob, PasswordDigest(QStringLiteral("guess")), newDigest));
    QCOMPARE(r.Type, TsxResponseMessage::mtError);
    QVERIFY(r.Body.contains(QStringLiteral("old password")));
    // A new digest that is not 32 hexadecimal digits.
    r = Send(*c, QStringLiteral("ChangePassword;%1;%2;not-a-digest").arg(bob, oldDigest));
    QCOMPARE(r.Type, TsxResponseMessage::mtError);
    QVERIFY(r.Body.contains(QStringLiteral("32 hexadecimal")));
    // No new digest at all.
    r = Send(*c, QStringLiteral("ChangePassword;%1;%2").arg(bob, oldDigest));
    QCOMPARE(r.Type, TsxResponseMessage::mtError);
    // Nothing of the refused ones took.
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;bob").arg(oldDigest)).Value(QStringLiteral("Flags")), QStringLiteral("2"));

    // The new digest in lower case is accepted, and the check below uses it in its own case, so
    // hex digits are taken in either case.
    r = Send(*c, QStringLiteral("ChangePassword;%1;%2;%3").arg(bob, oldDigest, newDigest.toLower()));
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    // "Must change password" is cleared; the new password works, the old no longer.
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;bob").arg(newDigest)).Value(QStringLiteral("Flags")), QStringLiteral("0"));
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;bob").arg(oldDigest)).Body, QStringLiteral("0"));
}

void TstUsersServer::administrationWhileServing()
{
    // gina is added while the server runs, through the same database.
    QVERIFY(AddUser(QStringLiteral("gina"), {}, "gina-1") > 0);
    const QString id = QString::number(m_ids.value(QStringLiteral("gina")));
    auto c = Client();
    QCOMPARE(Send(*c, QStringLiteral("CheckUserPassword;%1;gina").arg(PasswordDigest(QStringLiteral("gina-1")))).Value(QStringLiteral("User_ID")), id);

    QString out, err;
    // Every field changes in one run; the user is found as "GINA", and the new password comes on
    // stdin.
    QCOMPARE(Run({QStringLiteral("--change-user"), QStringLiteral("GINA"), QStringLiteral("--name"), QStringLiteral("gina.r"),
                  QStringLiteral("--full-name"), QStringLiteral("Gina Rowe"), QStringLiteral("--windows-name"), QStringLiteral("gina.w"),
                  QStringLiteral("--flags"), QStringLiteral("16"), QStringLiteral("--expires"), QStringLiteral("2020-01-01"),
                  QStringLiteral("--password")},
                 "gina-2\n", &out, &err),
             0);
    // The summary line names each change.
    QCOMPARE(out.trimmed(), QStringLiteral("Changed user %1 \"gina.r\": full name \"Gina Rowe\", Windows name \"gina.w\", flags 16, "
                                           "expires 2020-01-01, password set (new password)")
                                .arg(id));
    // The running server answers from the changed user at once.
    auto fresh = Client();
    const TReply r = Send(*fresh, QStringLiteral("CheckUserPassword;%1;gina.r").arg(PasswordDigest(QStringLiteral("gina-2"))));
    QCOMPARE(r.Body, QStringLiteral("User_ID=%1\r\nFlags=16\r\nDate=2020-01-01\r\nName=gina.r\r\nFullName=Gina Rowe\r\nNameWindows=gina.w").arg(id));
    // Expired: the password is confirmed, the rights are not given.
    QCOMPARE(Send(*fresh, QStringLiteral("GetRights;%1;0").arg(id)).Status, 401);
    QCOMPARE(Send(*fresh, QStringLiteral("GetUserNameFromWindowsName;GINA.W")).Value(QStringLiteral("User_ID")), id);

    // The deletion takes effect in the running server at once.
    QCOMPARE(Run({QStringLiteral("--delete-user"), QStringLiteral("gina.r")}), 0);
    QCOMPARE(Send(*fresh, QStringLiteral("CheckUserPassword;%1;gina.r").arg(PasswordDigest(QStringLiteral("gina-2")))).Body, QStringLiteral("0"));
    QVERIFY(!Send(*fresh, QStringLiteral("GetUserNameFromWindowsName;gina.w")).HasLine(QStringLiteral("User_ID")));
    // A deleted user's Windows name is free again; restoring him then is refused.
    QVERIFY(AddUser(QStringLiteral("hugo"), {QStringLiteral("--windows-name"), QStringLiteral("Gina.W")}, QByteArray()) > 0);
    QCOMPARE(Run({QStringLiteral("--restore-user"), QStringLiteral("gina.r")}, QByteArray(), &out, &err), 1);
    QVERIFY2(err.contains(QStringLiteral("already belongs to the user \"hugo\"")), qPrintable(err));
    // An empty --windows-name clears hugo's, so restoring gina then works and her last password is
    // accepted again.
    QCOMPARE(Run({QStringLiteral("--change-user"), QStringLiteral("hugo"), QStringLiteral("--windows-name"), QString()}), 0);
    QCOMPARE(Run({QStringLiteral("--restore-user"), QStringLiteral("gina.r")}), 0);
    QCOMPARE(Send(*fresh, QStringLiteral("CheckUserPassword;%1;gina.r").arg(PasswordDigest(QStringLiteral("gina-2")))).Value(QStringLiteral("Name")),
             QStringLiteral("gina.r"));
}

void TstUsersServer::unknownCommandKeepsConnection()
{
    auto c = Client();
    // An unknown name, an empty command and control bytes each get 403 "Unknown command", and the
    // connection stays usable.
    for (const QString &bad : {QStringLiteral("DropAllUsers;"), QStringLiteral(";"), QStringLiteral("\x01\x02;;;")}) {
        const TReply r = Send(*c, bad);
        QVERIFY(r.Sent);
        QCOMPARE(r.Status, 403);
        QCOMPARE(r.Type, TsxResponseMessage::mtError);
        QVERIFY(r.Body.startsWith(QStringLiteral("Unknown command")));
    }
    QCOMPARE(Send(*c, QStringLiteral("GetHoldingStructure;")).Type, TsxResponseMessage::mtResponse);
}

void TstUsersServer::registeredClients()
{
    const QString guid = NewGuid();
    const QString reg = QStringLiteral("RegClient;Kestrum Vistrano v 5.4.0.0;TESTPC;%1").arg(guid);
    auto first = Client();
    auto second = Client();
    QCOMPARE(Send(*first, reg).Type, TsxResponseMessage::mtResponse);
    // One client's identifier is not another connection's to take or withdraw.
    QCOMPARE(Send(*second, reg).Type, TsxResponseMessage::mtError);
    QCOMPARE(Send(*second, QStringLiteral("UnRegClient;%1").arg(guid)).Type, TsxResponseMessage::mtError);

    QCOMPARE(Send(*first, QStringLiteral("UnRegClient;%1").arg(guid)).Type, TsxResponseMessage::mtResponse);
    // The second withdrawal is refused: the registration is already gone.
    QCOMPARE(Send(*first, QStringLiteral("UnRegClient;%1").arg(guid)).Type, TsxResponseMessage::mtError);
    QCOMPARE(Send(*second, reg).Type, TsxResponseMessage::mtResponse);

    // A connection that ends takes its registration with it.
    second->Disconnect();
    bool taken = false;
    // The server drops the registration once it notices the close; polled for up to 5 s (50 × 100
    // ms).
    for (int i = 0; i < 50 && !taken; ++i) {
        taken = Send(*first, reg).Type == TsxResponseMessage::mtResponse;
        if (!taken)
            QThread::msleep(100);
    }
    QVERIFY(taken);
    QVERIFY(LogText().contains(QStringLiteral("client %1 dropped with its connection").arg(guid)));

    // A GUID not in GUID form, and then a request missing one field, both get 401.
    QCOMPARE(Send(*first, QStringLiteral("RegClient;Kestrum Vistrano;TESTPC;not-a-guid")).Status, 401);
    QCOMPARE(Send(*first, QStringLiteral("RegClient;Kestrum Vistrano;%1").arg(NewGuid())).Status, 401);
}

void TstUsersServer::sealedBeforeHandshake_data()
{
    QTest::addColumn<QByteArray>("body");
    // The sealed framing, with a dummy 16-byte token and no padding.
    QTest::newRow("sealed records") << sxProtocol::PackSealed("GetHoldingStructure;", QByteArray(16, 'x'), QByteArray());
    QTest::newRow("plain command") << QByteArray("GetHoldingStructure;");
}

void TstUsersServer::sealedBeforeHandshake()
{
    QFETCH(QByteArray, body);
    std::unique_ptr<QTcpSocket> s(Raw());
    // Two requests in a row: each gets 408 with its own Message-ID echoed back.
    for (qint32 id : {1, 2}) {
        s->write(Request(id, body));
        TRawAnswer a;
        QVERIFY(ReadRaw(*s, a));
        QCOMPARE(a.Status, 408);
        QCOMPARE(a.MessageType, QByteArray("Error"));
        QCOMPARE(a.MessageId, QByteArray::number(id));
        QCOMPARE(a.Body, QByteArray(sxProtocol::kHandshakeNotCompleted));
    }
    // The connection stays: the handshake may still follow.
    QCOMPARE(s->state(), QAbstractSocket::ConnectedState);

    // So does the protocol client's own check before it sends.
    auto c = Client(false);
    // The protocol client throws rather than send a sealed request before its handshake.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, c->SendRequest("GetHoldingStructure;", true));
}

void TstUsersServer::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("halfClose");
    QTest::addColumn<int>("status");

    const QByteArray time = "Time: 2024-05-06 10:11:12\r\n";
    // Going by the rows: 400 when the framing itself cannot be read, 401 for a header value that
    // is invalid, 402 for the wrong message type and 405 for a missing Message-ID.
    QTest::newRow("header without colon") << QByteArray("Message-ID: 1\r\nMessage-Type Request\r\nContent-Length: 0\r\n\r\n") << false << 400;
    QTest::newRow("Content-Length not a number") << QByteArray("Message-ID: 1\r\nMessage-Type: Request\r\nContent-Length: ten\r\n\r\n") << false << 401;
    QTest::newRow("negative Content-Length") << QByteArray("Message-ID: 1\r\nMessage-Type: Request\r\nContent-Length: -5\r\n\r\n") << false << 401;
    QTest::newRow("Content-Length too large") << QByteArray("Message-ID: 1\r\nMessage-Type: Request\r\nContent-Length: 999999999\r\n\r\n") << false << 400;
    QTest::newRow("no Message-ID") << QByteArray("Message-Type: Request\r\n" + time + "Content-Length: 0\r\n\r\n") << false << 405;
    QTest::newRow("Message-ID not a number") << QByteArray("Message-ID: one\r\nMessage-Type: Request\r\nContent-Length: 0\r\n\r\n") << false << 401;
    QTest::newRow("answer sent as request") << QByteArray("Message-ID: 1\r\nMessage-Type: Response\r\nContent-Length: 0\r\n\r\n") << false << 402;
    QTest::newRow("bad time") << QByteArray("Message-ID: 1\r\nMessage-Type: Request\r\nTime: yesterday\r\nContent-Length: 0\r\n\r\n") << false << 401;
    // halfClose rows end the sending side, so the server sees the end of input instead of waiting
    // for the rest.
    QTest::newRow("body cut short") << QByteArray("Message-ID: 1\r\nMessage-Type: Request\r\nContent-Length: 100\r\n\r\nshort") << true << 400;
    QTest::newRow("headers cut short") << QByteArray("Message-ID: 1\r\nMessage-Type: Req") << true << 400;
    // The explicit length of 13 keeps the embedded zero bytes.
    QTest::newRow("binary garbage") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 13) << false << 400;
    // Just over the header limit, so that the server has read all of it when it answers.
    QTest::newRow("endless header line") << QByteArray(64 * 1024 + 1, 'A') << false << 400;
}

void TstUsersServer::malformedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, halfClose);
    QFETCH(int, status);

    // Another client's connection, open before and after.
    auto other = Client();
    std::unique_ptr<QTcpSocket> s(Raw());
    s->write(request);
    s->flush();
    if (halfClose) {
        s->waitForBytesWritten(1000);
        ::shutdown(int(s->socketDescriptor()), SHUT_WR);
    }
    TRawAnswer a;
    QVERIFY(ReadRaw(*s, a));
    QCOMPARE(a.Status, status);
    QCOMPARE(a.MessageType, QByteArray("Error"));
    // Where its next request would begin is unknown: that connection ends ...
    QVERIFY(WaitClosed(*s));
    // ... and the others go on.
    QCOMPARE(Send(*other, QStringLiteral("GetHoldingStructure;")).Type, TsxResponseMessage::mtResponse);
    // A new connection is also accepted after the refused one.
    auto fresh = Client();
    QCOMPARE(Send(*fresh, QStringLiteral("GetHoldingStructure;")).Type, TsxResponseMessage::mtResponse);
}

void TstUsersServer::stalledRequestTimesOut()
{
    // idle sends nothing, while stalled sends its headers and 9 of the 50 announced body bytes.
    std::unique_ptr<QTcpSocket> idle(Raw());
    std::unique_ptr<QTcpSocket> stalled(Raw());
    stalled->write("Message-ID: 1\r\nMessage-Type: Request\r\nContent-Length: 50\r\n\r\nonly part");
    stalled->flush();
    QElapsedTimer t;
    t.start();
    TRawAnswer a;
    QVERIFY(ReadRaw(*stalled, a));
    QCOMPARE(a.Status, 400);
    // The server's 2 s request timeout: the answer comes no sooner than 1.5 s.
    QVERIFY(t.elapsed() >= 1500);
    QVERIFY(WaitClosed(*stalled));
    // A connection that sent nothing yet is not a stalled request: it stays.
    QCOMPARE(idle->state(), QAbstractSocket::ConnectedState);
    // The idle connection is still usable: a sealed body before the handshake gets the usual 408.
    idle->write(Request(1, sxProtocol::PackSealed("x", QByteArray(16, 'x'), QByteArray())));
    QVERIFY(ReadRaw(*idle, a));
    QCOMPARE(a.Status, 408);
}

void TstUsersServer::handshakeRefused()
{
    // A client whose NTLM password the server's file does not hold.
    const QString wrong = m_ntlm.filePath(QStringLiteral("wrong-users"));
    QFile f(wrong);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("CINEMA:cashier:not the password\n");
    f.close();
    // The variable is put back right after the attempt, before any check that could end this slot
    // early.
    const QByteArray previous = qgetenv("NTLM_USER_FILE");
    qputenv("NTLM_USER_FILE", wrong.toLocal8Bit());
    auto c = Client(false);
    QString message;
    try {
        c->Handshake();
    } catch (const std::exception &e) {
        message = QString::fromUtf8(e.what());
    }
    qputenv("NTLM_USER_FILE", previous);
    QVERIFY2(message.startsWith(QStringLiteral("Handshake error.\r\n\r\nServer reply: ")), qPrintable(message));
    QVERIFY(!c->HandshakeDone());
    // 409 is the status of a refused handshake.
    QCOMPARE(c->Response()->StatusCode(), 409);

    // A token that is no NTLM message at all.
    std::unique_ptr<QTcpSocket> s(Raw());
    // A first message whose body is no NTLM token also gets 409, and the server closes the
    // connection.
    s->write(Request(1, "hello, server"));
    TRawAnswer a;
    QVERIFY(ReadRaw(*s, a));
    QCOMPARE(a.Status, 409);
    QVERIFY(WaitClosed(*s));
    QVERIFY(LogText().contains(QStringLiteral("handshake refused")));
}

void TstUsersServer::unsealingFailureClosesConnection()
{
    // The handshake by hand, so that the sealed bodies can be looked at and spoiled.
    TSSPINTLMPackage package;
    TSSPIWinNTCredentials credentials(&package);
    credentials.Acquire(TSSPICredentials::cuOutbound);
    TSSPIClientContext context(&credentials);
    context.SetRequestedAttributes(ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM);
    context.SetServerHost(kLoopback);
    std::unique_ptr<QTcpSocket> s(Raw());
    qint32 id = 0;
    QByteArray input;
    TRawAnswer a;
    // At most five rounds: each output token goes out as a request body, and the answer's body is
    // the next round's input, until the server answers with the handshake OK body.
    for (int round = 0; round < 5; ++round) {
        QByteArray output;
        const quint32 status = context.Initialize(QString(), input, output);
        if (!output.isEmpty()) {
            s->write(Request(++id, output));
            QVERIFY(ReadRaw(*s, a));
            QCOMPARE(a.Status, 200);
            input = a.Body;
            if (a.Body == sxProtocol::kHandshakeOK)
                break;
        }
        // SEC_I_CONTINUE_NEEDED asks for another round; any other status ends the loop, and the
        // check after it decides.
        if (status != SEC_I_CONTINUE_NEEDED)
            break;
    }
    QCOMPARE(a.Body, QByteArray(sxProtocol::kHandshakeOK));

    // The answer to a sealed request is three sealed records.
    QByteArray data, token, padding, plain;
    quint32 status = 0;
    QVERIFY(context.Seal("GetHoldingStructure;", data, token, padding, &status));
    s->write(Request(++id, sxProtocol::PackSealed(data, token, padding)));
    QVERIFY(ReadRaw(*s, a));
    QCOMPARE(a.Status, 200);
    QCOMPARE(a.MessageType, QByteArray("Response"));
    // The answer splits into data, token and padding, and the object name must not show in the
    // sealed bytes.
    QVERIFY(sxProtocol::UnpackSealed(a.Body, data, token, padding, nullptr));
    QVERIFY(!a.Body.contains("Kestrel"));
    QVERIFY(context.Unseal(data, token, padding, plain, &status));
    QVERIFY(plain.startsWith(QByteArray::number(m_objects.value(QStringLiteral("Kestrel Cinemas"))) + ";0;Kestrel Cinemas"));

    // Altered on the way: refused, and the connection closed.
    QVERIFY(context.Seal("GetHoldingStructure;", data, token, padding, &status));
    // Flipping one bit of the first data byte makes the record fail to unseal.
    data[0] = char(data[0] ^ 0x20);
    // Connected before the spoiled request, to show that this client outlives the refused
    // connection.
    auto other = Client();
    s->write(Request(++id, sxProtocol::PackSealed(data, token, padding)));
    QVERIFY(ReadRaw(*s, a));
    QCOMPARE(a.Status, 406);
    QCOMPARE(a.MessageType, QByteArray("Error"));
    QVERIFY(WaitClosed(*s));
    QCOMPARE(Send(*other, QStringLiteral("GetHoldingStructure;")).Type, TsxResponseMessage::mtResponse);

    // A plain body once the handshake is done is no sealed request either.
    QVERIFY(other->SendRequest("GetHoldingStructure;", false));
    QCOMPARE(other->Response()->StatusCode(), 406);
    QVERIFY(!other->SendRequest("GetHoldingStructure;", false));
}

void TstUsersServer::slowClientBlocksNoOne()
{
    auto slow = Client();
    auto quick = Client();
    const QString guess = QStringLiteral("CheckUserPassword;%1;alice").arg(PasswordDigest(QStringLiteral("x")));
    // slow has now failed once, so its next wrong guess waits about two seconds.
    QCOMPARE(Send(*slow, guess).Body, QStringLiteral("0"));
    std::unique_ptr<QTcpSocket> stalled(Raw());
    // A stalled partial request is open at the same time.
    stalled->write("Message-ID: 1\r\nMessage-Type: Request\r\nContent-Length: 50\r\n\r\n");
    stalled->flush();
    // A second wrong password keeps its own connection waiting two seconds, no one else.
    std::atomic<bool> slowAnswered{false};
    TReply slowReply;
    std::thread guessing([&] {
        slowReply = Send(*slow, guess);
        slowAnswered = true;
    });
    // Gives the second guess time to reach the server before quick asks.
    QThread::msleep(300);
    const TReply r = Send(*quick, QStringLiteral("GetHoldingStructure;"));
    // Read before the join: quick must have been answered while slow was still waiting.
    const bool quickFirst = !slowAnswered;
    guessing.join();
    QCOMPARE(r.Type, TsxResponseMessage::mtResponse);
    QCOMPARE(slowReply.Body, QStringLiteral("0"));
    QVERIFY(quickFirst);
}

void TstUsersServer::secretsStayOutOfTheLog()
{
    // Runs last, so the log holds every earlier slot's traffic and all administration runs.
    const QString log = LogText();
    QVERIFY(log.contains(QStringLiteral("handshake done, client")));
    QVERIFY(log.contains(QStringLiteral("Administration: Added user")));
    for (const char *password : {"alice-pw", "bob-pw", "bob-new", "carol-pw", "dave-pw"}) {
        const QString digest = PasswordDigest(QLatin1String(password));
        // Digests are searched without case, since the server takes them in either case.
        QVERIFY2(!log.contains(digest, Qt::CaseInsensitive), password);
        QVERIFY2(!log.contains(QLatin1String(password)), password);
    }
    // The password part of kNtlmLine must not appear either.
    QVERIFY(!log.contains(QStringLiteral("Pop-corn")));
}

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstUsersServer)
#include "tst_usersserver.moc"
