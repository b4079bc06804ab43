// Card reads in the editor, end to end: a real main window against cs_server,
// reads made by the device libraries (the serial one over a pseudo-terminal,
// the test one through its FIFO), the card mask, the owner's profile or the
// card creation offer, reads during a modal window and libraries at fault.

#include "BaseFrame.h"
#include "DCreateCardsUnit.h"
#include "DeviceTestKit.h"
#include "DialogDriver.h"
#include "IODevicesUnit.h"
#include "IodLibrary.h"
#include "LogOnDriver.h"
#include "Log_File.h"
#include "MainForm.h"
#include "PeopleInfoFrame.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_CardSystem.h"
#include "cfg_Editor.h"

#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr char kPassword[] = "Popcorn1";

// The profiles open in the editor, by owner.
QList<qint64> OpenProfiles()
{
    QList<qint64> owners;
    for (const TFrameItem &item : TFramesList::Instance().Items())
        if (auto *frame = qobject_cast<TFr_PeopleInfoFrame *>(item.Frame.data()))
            owners << frame->PeopleID();
    return owners;
}

bool ContainsPart(const QStringList &lines, const QString &part)
{
    for (const QString &l : lines)
        if (l.contains(part))
            return true;
    return false;
}

} // namespace

class TstCardReads : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    QList<MessageBoxSeam::TShownBox> m_boxes;

    QString Fifo() const { return TServerFixture::Root() + QStringLiteral("Config/iod_test.fifo"); }

    // The libraries in the root's Bin/, the devices switched on and the mask.
    bool Prepare(TServerFixture &server, const QStringList &devices, const QString &mask,
                 const QHash<QString, QString> &serial = {})
    {
        if (!server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}))
            return false;
        const QString bin = server.Root() + QStringLiteral("Bin/");
        for (const char *file : {"iod_host", "iod_test.so", "iod_serial.so"}) {
            QFile::remove(bin + file);
            if (!QFile::link(DeviceLibraryFolder() + file, bin + file))
                return false;
        }
        TCardSystemSettings &s = cfg_CardSystem::CardSystemSettings;
        s.Enabled_IODevices = devices;
        s.Auth_Server.Card_Mask = mask;
        QString error;
        if (!cfg_CardSystem::SaveConfig(server.ConfigFile(), &error))
            return false;
        QFile::remove(Fifo());
        if (!WriteTestDeviceConfig(server.ConfigFile(), Fifo()))
            return false;
        if (!serial.isEmpty())
            return IodWriteSettings(server.ConfigFile(), "IO_Devices", "iod_serial", serial, error);
        return true;
    }

    std::unique_ptr<TMainForm> StartEditor(TServerFixture &server)
    {
        SetInstallRoot(server.Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        TFramesList::Instance().Clear();
        auto form = std::make_unique<TMainForm>();
        AnswerLogOn(QStringLiteral("cashier"), QString::fromLatin1(kPassword));
        if (!form->Startup())
            return nullptr;
        form->show();
        return form;
    }

    // A card of the installation's department with an owner.
    static qint64 Card(TServerFixture &server, qint64 *owner)
    {
        const qint64 code = server
                                .Scalar(QStringLiteral("SELECT FIRST 1 CARD_CODE FROM CARDS WHERE PEOPLE_ID > 0 "
                                                       "AND DELETED = 0 AND DIVISION_ID = 1 ORDER BY CARD_CODE"))
                                .toLongLong();
        *owner = server.Scalar(QStringLiteral("SELECT PEOPLE_ID FROM CARDS WHERE CARD_CODE = ?"), {code}).toLongLong();
        return code;
    }

    void Read(const QString &text) { QVERIFY(SendTestCommand(Fifo(), QStringLiteral("read ") + text)); }

    // Every box shown so far (the seam hands each out once).
    QList<MessageBoxSeam::TShownBox> &Boxes()
    {
        m_boxes += MessageBoxSeam::TakeShown();
        return m_boxes;
    }

    QStringList EditorLog(TMainForm &form) { return LogTexts(form.Log()->CurrentFilePath()); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        MessageBoxSeam::Enable(true);
    }

    void init()
    {
        MessageBoxSeam::Enable(false);
        MessageBoxSeam::Enable(true);
        m_boxes.clear();
    }

    // Start-up with a serial reader and a device that is not there; a line on
    // the serial port opens the owner's profile; the close stops the devices.
    void serialReadOpensOwner()
    {
        TPseudoTerminal pty;
        QVERIFY(pty.Ok());
        TServerFixture server;
        QVERIFY2(Prepare(server, {"iod_serial.so", "iod_absent.so"}, QString(),
                         {{"Port", pty.SlaveName()}, {"Speed", "19200"}, {"Line_Ending", "CR"}}),
                 qPrintable(server.Error()));
        qint64 owner = 0;
        const qint64 card = Card(server, &owner);
        QVERIFY(card > 0 && owner > 0);
        const QString digits = QString::number(card);
        cfg_CardSystem::CardSystemSettings.Auth_Server.Card_Mask = QString(digits.size(), '#');
        QVERIFY(cfg_CardSystem::SaveConfig(server.ConfigFile()));
        auto form = StartEditor(server);
        QVERIFY(form);
        QVERIFY(Boxes().isEmpty());
        QVERIFY(pty.Write(digits.toLatin1() + "\r"));
        QTRY_COMPARE(OpenProfiles(), QList<qint64>{owner});
        const QString logFile = form->Log()->CurrentFilePath();
        const QString devicesLog = form->DevicesEngine()->Log()->CurrentFilePath();
        MessageBoxSeam::QueueAnswer(mrYes); // the open tab
        QVERIFY(form->close());
        form.reset();
        const QStringList log = LogTexts(logFile);
        const QStringList expected{"    IO Devices Initialization",
                                   "        Initialize iod_serial.so",
                                   "        ... iod_serial.so initialized",
                                   "        Initialize iod_absent.so",
                                   "        ... iod_absent.so initialization failed. Error = ",
                                   "    Card Reader: " + digits,
                                   "    Message Form destroy",
                                   "    IO Devices destroy"};
        QVERIFY2(MissingInOrder(log, expected) == -1, qPrintable(log.join('\n')));
        const QStringList devices = LogTexts(devicesLog);
        QVERIFY2(MissingInOrder(devices, {"    Device \"Serial card reader\" enabled successful",
                                          "    Device \"Serial card reader\" disabled successful",
                                          "***** IO Devices Engine Stopped *****"}) == -1,
                 qPrintable(devices.join('\n')));
    }

    // The card mask: a formula after "=", a character mask, no mask; a read
    // that does not fit, and a formula whose result is no number, open nothing.
    void cardMasks()
    {
        TServerFixture server;
        QVERIFY2(Prepare(server, {"iod_test.so"}, QString()), qPrintable(server.Error()));
        qint64 owner = 0;
        const QString digits = QString::number(Card(server, &owner));
        QVERIFY(digits.size() >= 2);
        const int half = int(digits.size()) / 2;
        const QString hyphenMask = QString(half, '#') + '-' + QString(digits.size() - half, '#');
        auto form = StartEditor(server);
        QVERIFY(form);
        const struct
        {
            QString Mask, Read;
            bool Opens;
        } cases[] = {
            {"=copy(Value, 3, " + QString::number(digits.size()) + ")", "XX" + digits + "YY", true},
            {"**" + QString(digits.size(), '#') + "**", "XX" + digits + "YY", true},
            {hyphenMask, digits.left(half) + '-' + digits.mid(half), true},
            {hyphenMask, digits.left(half) + '_' + digits.mid(half), false},
            {QString(digits.size(), '#'), digits + '0', false},
            {"=copy(Value, 1, 3)", "ABC" + digits, false},
            {QString(), digits, false},
        };
        for (const auto &c : cases) {
            cfg_CardSystem::CardSystemSettings.Auth_Server.Card_Mask = c.Mask;
            const qsizetype before = EditorLog(*form).count("    Card Reader: " + c.Read);
            Read(c.Read);
            QTRY_COMPARE(EditorLog(*form).count("    Card Reader: " + c.Read), before + 1);
            QCoreApplication::processEvents();
            QVERIFY2(OpenProfiles() == (c.Opens ? QList<qint64>{owner} : QList<qint64>{}),
                     qPrintable(c.Mask + " " + c.Read));
            QVERIFY(Boxes().isEmpty());
            if (c.Opens)
                QVERIFY(form->CloseAllProfileTabs());
        }
        QVERIFY(ContainsPart(EditorLog(*form), "    Card Reader: \"ABC\" is not a card number"));
    }

    // A card without owner, an unknown card with and without the right to create
    // cards.
    void unknownAndOwnerlessCards()
    {
        TServerFixture server;
        QVERIFY2(Prepare(server, {"iod_test.so"}, "=Value"), qPrintable(server.Error()));
        // A card issued without a holder.
        const qint64 ownerless = 777000111222LL;
        QVERIFY2(server.Exec("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, "
                             "DIVISION_ID, UPDATE_DATE) "
                             "VALUES (?, NULL, 1, 1, CURRENT_TIMESTAMP)",
                             {ownerless}),
                 qPrintable(server.Error()));
        auto form = StartEditor(server);
        QVERIFY(form);
        Read(QString::number(ownerless));
        QTRY_COMPARE(Boxes().size(), 1);
        QCOMPARE(m_boxes[0].Text, QString("Card %1 does not have a card holder!").arg(ownerless));

        const qint64 unknown = 987654321012LL;
        QString offered;
        MessageBoxSeam::QueueAnswer(mrYes);
        WhenShown("DCreateCardsForm", [&offered](QDialog *d) {
            auto *form = qobject_cast<TDCreateCardsForm *>(d);
            offered = form ? form->FromE->text() : QStringLiteral("not the card creation window");
            d->reject();
        });
        Read(QString::number(unknown));
        QTRY_COMPARE(Boxes().size(), 2);
        QCOMPARE(m_boxes[1].Text, QString("Card %1 is not found!\r\rOpen card creation window?").arg(unknown));
        QCOMPARE(m_boxes[1].Buttons, int(mbYesNo));
        QTRY_VERIFY(!offered.isEmpty());
        QCOMPARE(offered.remove(' '), QString::number(unknown));

        // Without the right to create cards (or with view-only) the box only tells.
        RunState().RightsSet[TRunState::RightKey(30)] = false;
        Read(QString::number(unknown));
        QTRY_COMPARE(Boxes().size(), 3);
        QCOMPARE(m_boxes[2].Text, QString("Card %1 is not found!").arg(unknown));
        QCOMPARE(m_boxes[2].Buttons, int(mbOK));
        QVERIFY(OpenProfiles().isEmpty());
    }

    // A read while a modal window is open waits and is handled once, after it
    // closes.
    void readDuringModalDialog()
    {
        TServerFixture server;
        QVERIFY2(Prepare(server, {"iod_test.so"}, "=Value"), qPrintable(server.Error()));
        qint64 owner = 0;
        const qint64 card = Card(server, &owner);
        auto form = StartEditor(server);
        QVERIFY(form);
        QDialog modal(form.get());
        modal.setWindowModality(Qt::ApplicationModal);
        modal.show();
        QTRY_VERIFY(QApplication::activeModalWidget() == &modal);
        Read(QString::number(card));
        QTest::qWait(700);
        QVERIFY(OpenProfiles().isEmpty());
        QVERIFY(!EditorLog(*form).contains("    Card Reader: " + QString::number(card)));
        modal.close();
        QTRY_COMPARE(OpenProfiles(), QList<qint64>{owner});
        QTest::qWait(500);
        QCOMPARE(OpenProfiles(), QList<qint64>{owner});
        QCOMPARE(EditorLog(*form).count("    Card Reader: " + QString::number(card)), 1);
    }

    // A library that crashes or hangs is switched off: one message, a log
    // line, and the editor goes on reading other input.
    void faultyLibrary_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::newRow("crash") << QStringList{"crash"};
        QTest::newRow("hang") << QStringList{"hang", "read 1"};
        QTest::newRow("flood") << QStringList{"flood 300"};
        QTest::newRow("not text") << QStringList{"hex 31329833"};
    }
    void faultyLibrary()
    {
        QFETCH(QStringList, commands);
        TServerFixture server;
        // No card mask: reads that get through before the switch-off are ignored,
        // so no creation offer for an unknown number can stay open under load.
        QVERIFY2(Prepare(server, {"iod_test.so"}, QString()), qPrintable(server.Error()));
        auto form = StartEditor(server);
        QVERIFY(form);
        for (const QString &c : commands)
            QVERIFY(SendTestCommand(Fifo(), c));
        QTRY_COMPARE_WITH_TIMEOUT(Boxes().size(), 1, 8000);
        QVERIFY2(m_boxes[0].Text.startsWith("The card reader iod_test.so has been switched off."),
                 qPrintable(m_boxes[0].Text));
        QTest::qWait(300);
        QCOMPARE(Boxes().size(), 1);
        QVERIFY(ContainsPart(EditorLog(*form), "    Card Reader: iod_test.so switched off"));
        QVERIFY(ContainsPart(LogTexts(form->DevicesEngine()->Log()->CurrentFilePath()), ": switched off"));
        // The window still works.
        form->OpenOwnerProfile(0);
        QTRY_COMPARE(OpenProfiles().size(), 1);
    }
};

QTEST_MAIN(TstCardReads)
#include "tst_cardreads.moc"
