// Scanned passports in the profile: what a recognised document writes into
// the owner, his photo and his documents, the highlighting by confidence, the
// document question, and the worker's scans through the scanning library,
// on real windows against cs_server.

#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "PeopleListPages.h"
#include "PeoplePhotoBox.h"
#include "PassportPage.h"
#include "PeopleScanPage.h"
#include "PhotoImage.h"
#include "RunState.h"
#include "Scanify.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QDateEdit>
#include <QImageReader>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

namespace {

// The user id, login name and password must match on both sides: initTestCase registers them with
// the server fixture and then logs the data module on with the same name and a digest of the same
// password.
constexpr qint32 kTester = 948;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// The ids are fixed so that initTestCase can insert the rows by id. kOwner gets an unblocked
// document, kLockedOwner gets only a blocked one, and kEmptyOwner gets none. Those three cases
// drive the document question.
constexpr qint64 kOwner = 8710001, kLockedOwner = 8710002, kEmptyOwner = 8710003;
constexpr qint64 kPassportType = 8710100;
constexpr qint64 kDocument = 8710200, kLockedDocument = 8710201;
// This is the BIRTHDAY value the data rows expect whenever the scanned birth text is not read as a
// date, as in the short-date and impossible-date rows.
const QDate kZeroDate(1899, 12, 30);

// TakeShown drains the seam, so each call both returns the recorded message texts and clears them.
// A second call right after returns an empty list.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// The confidence defaults to 0. sexAndDates shows that a 0 leaves a control unhinted, while 1 and
// 2 give the two highlight colours.
TScanFieldItem Field(const char *name, const QString &value, quint8 confidence = 0)
{
    TScanFieldItem f;
    f.Name = QString::fromLatin1(name);
    f.Value = value;
    f.Confidence = confidence;
    return f;
}

// A passport as the library would give it, in the worker's field order.
TScanResultItem Passport(const QString &sex = QStringLiteral("ЖЕН"), const QString &birth = QStringLiteral("12.04.1985"),
                         const QByteArray &photo = {})
{
    // Only PP_Name (1) and PP_BirthDate (2) carry a confidence, which gives sexAndDates one field
    // of each highlight. The birth place and issuing authority are empty on purpose, and
    // documentQuestion checks that the empty authority reaches PRODUCED as given.
    TScanResultItem item;
    item.FormName = QStringLiteral("Passport1");
    item.Fields = {Field("PP_SurName", QStringLiteral("СЕМЁНОВА")),
                   Field("PP_Name", QStringLiteral("ЮЛИЯ"), 1),
                   Field("PP_SecName", QStringLiteral("ЩЕРБАКОВНА")),
                   Field("PP_Sex", sex),
                   Field("PP_BirthDate", birth, 2),
                   Field("PP_BirthPlace", QString()),
                   Field("PP_Ser2", QStringLiteral("45 08")),
                   Field("PP_Num2", QStringLiteral("123456")),
                   Field("PP_Kem", QString()),
                   Field("PP_Date", QStringLiteral("20.05.2005"))};
    // The photo field is appended only when bytes are passed. Passport() with its defaults
    // therefore has no photo field at all, which otherFormsAndNoPhoto relies on to see PHOTO left
    // alone. The image itself travels in Stream, not in the file name.
    if (!photo.isEmpty()) {
        TScanFieldItem f = Field("photo", QStringLiteral("/nowhere/photo.png"));
        f.Stream = photo;
        item.Fields.append(f);
    }
    return item;
}

// Builds a real 600×900 image for the photo path to decode. photoAndSave checks only the resulting
// JPEG's format, byte cap and size, never these pixels.
QByteArray PngPortrait()
{
    QImage img(600, 900, QImage::Format_RGB32);
    img.fill(QColor(200, 190, 170));
    QPainter p(&img);
    p.setBrush(QColor(120, 80, 60));
    p.drawEllipse(150, 150, 300, 400);
    p.end();
    // The image is encoded into memory through QBuffer, so no file is written for it.
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

} // namespace

// One server, data module and top-level window are shared by every test function, and initTestCase
// seeds them once. Each test opens its own frame, and changes that a test saves stay on the server
// for the tests declared after it.
class TstScanning : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // This member is created only after the seed rows exist. It holds the connection that every
    // frame's datasets go through.
    std::unique_ptr<TParentDM> m_dm;
    // The shared parent window. Each frame is resized to it so that its controls are laid out and
    // visible during the checks.
    std::unique_ptr<QWidget> m_window;
    // The temporary directory holds workerScans' program directory, scanning api directory and
    // rendered pages. All of it is removed with the test object.
    QTemporaryDir m_dir;

    // The frame is parented, sized and shown before Open runs, so palettes, tooltips and tab
    // visibility are read from a live widget. A failed Open returns null, which every caller
    // checks with QVERIFY before going on.
    std::unique_ptr<TFr_PeopleInfoFrame> Open(qint64 owner, int mode = pmEdit)
    {
        auto frame = std::make_unique<TFr_PeopleInfoFrame>(m_window.get());
        frame->resize(m_window->size());
        frame->show();
        if (!frame->Open(mode, owner))
            return nullptr;
        return frame;
    }

    // Writes straight into the global run state, so a change lasts for later tests until it is set
    // again. cleanup relies on this to restore code 71.
    void SetRight(int code, bool on) { RunState().RightsSet.insert(TRunState::RightKey(code), on); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("sc_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        // With the seam enabled, message boxes are recorded rather than waiting for a user. Tests
        // read the recorded texts through ShownTexts and queue answers in advance with
        // QueueAnswer.
        MessageBoxSeam::Enable(true);
        // The division is read from the global stored parameter, so the seeded people land in the
        // same division that RunState is given later.
        const int division = m_server
                                 .Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                         "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL")
                                 .toInt();
        // Three owners are seeded, each with L_NAME set to its label and FULL_NAME set to the
        // label plus " Olga". The login is built from the id, and the group is the lowest-id
        // undeleted group matching the query. Tests then compare "Empty" to prove that nothing was
        // written.
        for (const auto &[id, name] : {std::pair{kOwner, "Scan"}, std::pair{kLockedOwner, "Locked"},
                                       std::pair{kEmptyOwner, "Empty"}}) {
            const QString sql = QStringLiteral(
                                    "INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, "
                                    "FULL_NAME, SEX, MARRITAL_STATUS, FLAGS) VALUES (%1, %2, (SELECT FIRST 1 GROUP_ID "
                                    "FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0 ORDER BY GROUP_ID), 'C000.%1', "
                                    "'%3', 'Olga', '%3 Olga', 1, 0, 0)")
                                    .arg(id)
                                    .arg(division)
                                    .arg(QString::fromLatin1(name));
            QVERIFY2(m_server.Exec(sql), qPrintable(m_server.Error()));
        }
        // Seeds one document type, an unblocked document with an issuing authority for kOwner, and
        // a blocked document for kLockedOwner. Any failing insert stops the whole test case with
        // the server's error.
        for (const QString &sql :
             {QStringLiteral("INSERT INTO DOCUMENT_TYPES (DOCUMENT_TYPE_ID, NAME, DELETED) VALUES (%1, 'SC passport', 0)")
                  .arg(kPassportType),
              QStringLiteral("INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, "
                             "PRODUCED, BLOCKED, DELETED) VALUES (%1, %2, %3, '11 11', '000001', 'Old office', 0, 0)")
                  .arg(kDocument)
                  .arg(kOwner)
                  .arg(kPassportType),
              QStringLiteral("INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, "
                             "BLOCKED, DELETED) VALUES (%1, %2, %3, '22 22', '000002', 1, 0)")
                  .arg(kLockedDocument)
                  .arg(kLockedOwner)
                  .arg(kPassportType)})
            QVERIFY2(m_server.Exec(sql), qPrintable(m_server.Error()));
        m_dm = std::make_unique<TParentDM>();
        // Connects only after seeding and logs on with the user registered at Start. Dictionaries
        // are opened afterwards, once the rows they might read exist.
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        m_dm->Broker().LogOn(QStringLiteral("sc_tester"), PasswordDigest(kPassword));
        // The client rights are cleared and then set to the same list the server user was given.
        // The client's checks and the server's therefore agree, and no right left from earlier
        // code survives.
        RunState().RightsSet.clear();
        for (int code : AllRightsButViewOnly())
            SetRight(code, true);
        RunState().DivisionID = division;
        RunState().CurrentUserID = kTester;
        m_dm->OpenDictionaries();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1200, 780);
        m_window->show();
    }

    // Runs after every data row. It drops any message texts still recorded and turns code 71 back
    // on after sexAndDates switched it off, so later tests do not inherit either one.
    void cleanup()
    {
        ShownTexts();
        SetRight(71, true);
    }

    // The rows show that only upper-case "ЖЕН"/"МУЖ" map to 1/0, and any other text stores a null
    // sex. A dd.mm.yyyy date may carry surrounding blanks. A date without leading zeros, or one
    // that does not exist, stores kZeroDate.
    void sexAndDates_data()
    {
        QTest::addColumn<QString>("sex");
        QTest::addColumn<QString>("birth");
        QTest::addColumn<QVariant>("storedSex");
        QTest::addColumn<QDate>("storedBirth");
        QTest::newRow("female") << QStringLiteral("ЖЕН") << QStringLiteral("12.04.1985") << QVariant(1)
                                << QDate(1985, 4, 12);
        QTest::newRow("male, blanks around the date") << QStringLiteral("МУЖ") << QStringLiteral(" 05.03.1970 ")
                                                      << QVariant(0) << QDate(1970, 3, 5);
        QTest::newRow("lower-case Cyrillic is no sex") << QStringLiteral("муж") << QStringLiteral("05.03.1970")
                                                       << QVariant() << QDate(1970, 3, 5);
        QTest::newRow("short date is the zero date") << QStringLiteral("M") << QStringLiteral("5.3.1970")
                                                     << QVariant() << kZeroDate;
        QTest::newRow("impossible date") << QStringLiteral("ЖЕН") << QStringLiteral("31.02.1990") << QVariant(1)
                                         << kZeroDate;
    }

    // The owner's fields, his sex and birthday from a recognised passport,
    // each highlighted control coloured and hinted by its confidence.
    void sexAndDates()
    {
        QFETCH(QString, sex);
        QFETCH(QString, birth);
        QFETCH(QVariant, storedSex);
        QFETCH(QDate, storedBirth);
        // The code is switched off before the frame opens. The check after the highlights confirms
        // that no document row was made and no question was asked.
        SetRight(71, false);
        auto f = Open(kEmptyOwner);
        QVERIFY(f);
        f->ScanPage->ApplyResults({Passport(sex, birth)});
        TClientDataSet &m = f->MasterCDS();
        QCOMPARE(m.FieldValue(QStringLiteral("L_NAME")).toString(), QStringLiteral("СЕМЁНОВА"));
        QCOMPARE(m.FieldValue(QStringLiteral("F_NAME")).toString(), QStringLiteral("ЮЛИЯ"));
        QCOMPARE(m.FieldValue(QStringLiteral("M_NAME")).toString(), QStringLiteral("ЩЕРБАКОВНА"));
        // Nullness is compared first because toInt() of a null value is 0, which would let the
        // null rows pass as male.
        QCOMPARE(m.FieldValue(QStringLiteral("SEX")).isNull(), storedSex.isNull());
        if (!storedSex.isNull())
            QCOMPARE(m.FieldValue(QStringLiteral("SEX")).toInt(), storedSex.toInt());
        // The combo index mirrors the stored sex, for example "ЖЕН" gives 1. It is -1 when no sex
        // was stored.
        QCOMPARE(f->SexBox->currentIndex(), storedSex.isNull() ? -1 : storedSex.toInt());
        QCOMPARE(m.FieldValue(QStringLiteral("BIRTHDAY")).toDate(), storedBirth);
        // The first variant of the full name is chosen.
        QCOMPARE(m.FieldValue(QStringLiteral("FULL_NAME")).toString(), f->FullNameBox->itemText(0));
        QVERIFY(!f->FullNameBox->itemText(0).isEmpty());

        // The confidence maps to the highlight as follows. 0 gives no tooltip. 1 gives the yellow
        // base and the suspect hint. 2 gives the red base and the error hint.
        QCOMPARE(f->LastNameEdit->toolTip(), QString());
        QCOMPARE(f->FirstNameEdit->palette().color(QPalette::Base), QColor(255, 255, 128));
        QCOMPARE(f->FirstNameEdit->toolTip(), QStringLiteral("The field was recognized with the suspect"));
        QCOMPARE(f->BirthdayEdit->palette().color(QPalette::Base), QColor(255, 128, 128));
        QCOMPARE(f->BirthdayEdit->toolTip(), QStringLiteral("The field was recognized with the error"));
        // No right to documents: none touched and nothing asked.
        QVERIFY(ShownTexts().isEmpty());
        QCOMPARE(f->DocumentsCDS.RecordCount(), 0);
        // A cancel takes the highlights away.
        f->CancelChanges();
        QCOMPARE(f->BirthdayEdit->toolTip(), QString());
        QVERIFY(f->BirthdayEdit->palette().color(QPalette::Base) != QColor(255, 128, 128));
    }

    // Another form fills nothing; an empty photo leaves PHOTO alone.
    void otherFormsAndNoPhoto()
    {
        auto f = Open(kEmptyOwner);
        QVERIFY(f);
        TScanResultItem other = Passport();
        // Only the form name differs from a real passport, so the unchanged L_NAME and the clean
        // Modified() state come from the form check alone.
        other.FormName = QStringLiteral("DriverLicense");
        f->ScanPage->ApplyResults({other});
        QCOMPARE(f->MasterCDS().FieldValue(QStringLiteral("L_NAME")).toString(), QStringLiteral("Empty"));
        QVERIFY(!f->Modified()); // nothing to save, nothing asked at close
        f->CancelChanges();
        // After the cancel, the same passport without a photo field is applied again. It fills the
        // owner but must not clear or replace PHOTO.
        f->ScanPage->ApplyResults({Passport()});
        QVERIFY(f->MasterCDS().FieldValue(QStringLiteral("PHOTO")).toByteArray().isEmpty());
        QCOMPARE(ShownTexts().size(), 0); // no documents yet: a new row without a question
        // kEmptyOwner has no documents, so the passport data goes into a newly inserted row with
        // no box shown.
        QCOMPARE(f->DocumentsCDS.State(), dsInsert);
        f->CancelChanges();
    }

    void documentQuestion_data()
    {
        QTest::addColumn<qint64>("owner");
        QTest::addColumn<int>("answer"); // 0: no question expected
        QTest::addColumn<bool>("appended");
        // The answer is queued for the question box, and 0 means no box may appear. kLockedOwner's
        // only document is blocked, so it always gets a new row and is never asked.
        QTest::newRow("usable document, Yes edits it") << kOwner << int(mrYes) << false;
        QTest::newRow("usable document, No adds one") << kOwner << int(mrNo) << true;
        QTest::newRow("locked document: a new one, unasked") << kLockedOwner << 0 << true;
    }

    // The passport's series, number and date go into the current document or a new one.
    void documentQuestion()
    {
        QFETCH(qint64, owner);
        QFETCH(int, answer);
        QFETCH(bool, appended);
        auto f = Open(owner);
        QVERIFY(f);
        // The count is taken before applying. After Post, an edit leaves it unchanged and an
        // append adds exactly one row.
        const int before = f->DocumentsCDS.RecordCount();
        // The answer must be queued before ApplyResults, because the question is asked inside that
        // call.
        if (answer)
            MessageBoxSeam::QueueAnswer(answer);
        f->ScanPage->ApplyResults({Passport()});
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), answer ? 1 : 0);
        if (answer)
            QCOMPARE(shown.first(), QStringLiteral("Edit the current document?\r\rThe new document will be added in case of deny."));
        // In every row the documents page becomes current, whether the document was edited or
        // appended.
        QCOMPARE(f->Pages->currentWidget(), f->ListPages->Page[TPeopleListPages::plDocuments]);
        TClientDataSet &d = f->DocumentsCDS;
        QCOMPARE(d.State(), appended ? dsInsert : dsEdit);
        QCOMPARE(d.FieldValue(QStringLiteral("SERIES")).toString(), QStringLiteral("45 08"));
        QCOMPARE(d.FieldValue(QStringLiteral("DOC_NUMBER")).toString(), QStringLiteral("123456"));
        // The issue date text "20.05.2005" is stored as the date 2005-05-20 in OFFERED.
        QCOMPARE(d.FieldValue(QStringLiteral("OFFERED")).toDate(), QDate(2005, 5, 20));
        // An empty issuing authority is written as given.
        QCOMPARE(d.FieldValue(QStringLiteral("PRODUCED")).toString(), QString());
        // A new row has no type, so one is set before Post. The edited row keeps the type it was
        // seeded with.
        if (appended)
            d.FieldByName(QStringLiteral("DOCUMENT_TYPE"))->SetValue(kPassportType);
        d.Post();
        QCOMPARE(d.RecordCount(), before + (appended ? 1 : 0));
        // The frame is left without pending changes, so the next row opens kOwner's document list
        // afresh.
        f->CancelChanges();
    }

    // The scanned portrait goes through the photo's crop and encoding, and the
    // whole passport is saved with the owner.
    void photoAndSave()
    {
        // Test functions run in declaration order, so documentQuestion has already used
        // kLockedOwner. This test saves to the server, so from here on kLockedOwner holds the
        // scanned surname and the new document.
        auto f = Open(kLockedOwner);
        QVERIFY(f);
        f->ScanPage->ApplyResults({Passport(QStringLiteral("ЖЕН"), QStringLiteral("12.04.1985"), PngPortrait())});
        const QByteArray jpeg = f->MasterCDS().FieldValue(QStringLiteral("PHOTO")).toByteArray();
        // kPhotoMaxBytes caps the encoded photo. An empty array would mean that the stream was
        // ignored.
        QVERIFY(!jpeg.isEmpty() && jpeg.size() <= kPhotoMaxBytes);
        QBuffer buffer;
        buffer.setData(jpeg);
        QImageReader reader(&buffer);
        // QImageReader detects the format from the bytes themselves, so this proves JPEG encoding
        // rather than a pass-through of the PNG.
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.read().size(), QSize(kPhotoWidth, kPhotoHeight));
        // The passport went into a new document row, which needs a type before Save can succeed.
        f->DocumentsCDS.FieldByName(QStringLiteral("DOCUMENT_TYPE"))->SetValue(kPassportType);
        // On failure the message lists every recorded box text, which is where save errors
        // surface.
        QVERIFY2(f->Save(), qPrintable(ShownTexts().join(QLatin1Char('\n'))));
        QCOMPARE(m_server.Scalar("SELECT L_NAME FROM PEOPLE WHERE PEOPLE_ID = ?", {kLockedOwner}).toString(),
                 QStringLiteral("СЕМЁНОВА"));
        QCOMPARE(m_server.Scalar("SELECT BIRTHDAY FROM PEOPLE WHERE PEOPLE_ID = ?", {kLockedOwner}).toDate(),
                 QDate(1985, 4, 12));
        QCOMPARE(m_server.Scalar("SELECT DOC_NUMBER FROM DOCUMENTS WHERE PEOPLE_ID = ? AND SERIES = '45 08'",
                                 {kLockedOwner})
                     .toString(),
                 QStringLiteral("123456"));
        // The server's byte length must equal the client's JPEG size, so the photo is stored
        // exactly as encoded.
        QCOMPARE(m_server.Scalar("SELECT OCTET_LENGTH(PHOTO) FROM PEOPLE WHERE PEOPLE_ID = ?", {kLockedOwner}).toInt(),
                 int(jpeg.size()));
        // The highlights go with the save.
        QCOMPARE(f->BirthdayEdit->toolTip(), QString());
    }

    // The worker through the scanning library: the operator picks a rendered
    // passport page as an image file, the profile is filled on a real window
    // and saved; a page without a zone fails with its log lines and leaves the
    // profile usable; nothing of the pages stays on disk.
    void workerScans()
    {
        // The trailing slash matters because file names are appended to this path by plain string
        // concatenation.
        const QString programDir = m_dir.filePath(QStringLiteral("Bin/"));
        const QString apiDir = m_dir.filePath(QStringLiteral("api"));
        QVERIFY(QDir().mkpath(programDir) && QDir().mkpath(apiDir));
        // The library comes from CS_DIST_DIR and is linked into the program directory, so the
        // worker finds it beside its ini files.
        const QString library = qEnvironmentVariable("CS_DIST_DIR") + QStringLiteral("/Bin/scproxy.so");
        QVERIFY2(QFile::exists(library), qPrintable(library));
        QVERIFY(QFile::link(library, programDir + QStringLiteral("scproxy.so")));
        {
            QSettings api(programDir + QStringLiteral("scapi.ini"), QSettings::IniFormat);
            api.setValue(QStringLiteral("Scanner/Source"), QString());
            api.setValue(QStringLiteral("Scanner/Resolution"), 300);
            QSettings proxy(programDir + QStringLiteral("ScProxy.ini"), QSettings::IniFormat);
            // The proxy's api path points at apiDir, which the end of the test scans for leftover
            // page files.
            proxy.setValue(QStringLiteral("Paths/ScApiPath"), apiDir);
        }
        PassportData data;
        data.SurName = QStringLiteral("ЖУРАВЛЁВА");
        data.Name = QStringLiteral("ЮЛИЯ");
        data.SecName = QStringLiteral("ЩЕРБАКОВНА");
        data.Male = false;
        data.BirthDate = QDate(1985, 4, 12);
        data.Series = QStringLiteral("4508");
        data.Number = QStringLiteral("123456");
        data.IssueDate = QDate(2005, 5, 20);
        data.Subdivision = QStringLiteral("770-001");
        const QString page = m_dir.filePath(QStringLiteral("passport.png"));
        QVERIFY(RenderPassportPage(data).save(page));
        // The blank page is a copy of the same data with only NoZone set, so its failure comes
        // from the missing zone alone.
        PassportData blank = data;
        blank.NoZone = true;
        const QString noZone = m_dir.filePath(QStringLiteral("nozone.png"));
        QVERIFY(RenderPassportPage(blank).save(noZone));

        TScanify worker(programDir);
        // The worker must report Ready before it is installed as the shared instance and started.
        QVERIFY(worker.Ready());
        TScanify::SetInstance(&worker);
        // The chooser captures chosen by reference, so assigning it before each trigger selects
        // the page that scan reads. offered records the source list the worker presented.
        QString chosen = page;
        QStringList offered;
        TScanify::SetSourceChooser([&](const QStringList &sources) {
            offered = sources;
            return QStringLiteral("file:") + chosen;
        });
        // The guard unhooks the chooser and the instance on every exit, including a failed
        // QVERIFY. Both refer to locals of this function.
        auto cleanupWorker = qScopeGuard([&] {
            TScanify::SetSourceChooser(nullptr);
            TScanify::SetInstance(nullptr);
        });
        worker.start();

        auto f = Open(kEmptyOwner);
        QVERIFY(f);
        QVERIFY(f->Pages->isTabVisible(f->Pages->indexOf(f->ScanPage->Page)));
        // The wait lasts up to 120 s until the frame is enabled again, no scan request is pending
        // and the worker is idle. All three are needed before the next step is safe.
        auto waitIdle = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(f->isEnabled() && !worker.ScanRequested() && worker.Idle(), 120000);
        };

        // A page without a zone: the scan fails, the profile stays as it was.
        chosen = noZone;
        f->ScanPage->ScanA->trigger();
        QVERIFY(!f->isEnabled());
        // While it runs: no second scan, no save.
        f->ScanPage->ScanA->trigger();
        QVERIFY(!f->Save());
        QCOMPARE(ShownTexts(), (QStringList{"Scanning is in progress!", "Please wait, scanning is in progress!"}));
        waitIdle();
        QVERIFY(offered.contains(QStringLiteral("Image file")));
        const QString log = f->ScanPage->LogView->toPlainText();
        // The log's opening line and its failure line are checked as exact Russian texts, so
        // changing either message breaks this test.
        QVERIFY2(log.startsWith(QStringLiteral("Подключение Scanify API...")), qPrintable(log.left(200)));
        QVERIFY2(log.contains(QStringLiteral("ScPackageRecog() завершилась с ошибкой!")), qPrintable(log));
        QVERIFY(f->ScanPage->ScanTimer->isActive()); // a failed scan keeps the timer
        QCOMPARE(f->MasterCDS().FieldValue(QStringLiteral("L_NAME")).toString(), QStringLiteral("Empty"));

        // The passport.
        chosen = page;
        f->ScanPage->ScanA->trigger();
        waitIdle();
        QTRY_VERIFY_WITH_TIMEOUT(!f->ScanPage->ScanTimer->isActive(), 5000);
        TClientDataSet &m = f->MasterCDS();
        QCOMPARE(m.FieldValue(QStringLiteral("L_NAME")).toString(), data.SurName);
        QCOMPARE(m.FieldValue(QStringLiteral("F_NAME")).toString(), data.Name);
        QCOMPARE(m.FieldValue(QStringLiteral("M_NAME")).toString(), data.SecName);
        // Male false gives SEX 1, the same stored value as "ЖЕН" in sexAndDates.
        QCOMPARE(m.FieldValue(QStringLiteral("SEX")).toInt(), 1);
        QCOMPARE(m.FieldValue(QStringLiteral("BIRTHDAY")).toDate(), data.BirthDate);
        QCOMPARE(f->LastNameEdit->text(), data.SurName);
        const QByteArray jpeg = m.FieldValue(QStringLiteral("PHOTO")).toByteArray();
        QVERIFY(!jpeg.isEmpty() && jpeg.size() <= kPhotoMaxBytes);
        QCOMPARE(QImage::fromData(jpeg).size(), QSize(kPhotoWidth, kPhotoHeight));
        TClientDataSet &d = f->DocumentsCDS;
        // kEmptyOwner had no documents, so the scan appends a row without asking.
        QCOMPARE(d.State(), dsInsert);
        QCOMPARE(d.FieldValue(QStringLiteral("SERIES")).toString(), QStringLiteral("45 08"));
        QCOMPARE(d.FieldValue(QStringLiteral("DOC_NUMBER")).toString(), data.Number);
        QCOMPARE(d.FieldValue(QStringLiteral("OFFERED")).toDate(), data.IssueDate);
        d.FieldByName(QStringLiteral("DOCUMENT_TYPE"))->SetValue(kPassportType);
        QVERIFY2(f->Save(), qPrintable(ShownTexts().join(QLatin1Char('\n'))));
        QCOMPARE(m_server.Scalar("SELECT L_NAME FROM PEOPLE WHERE PEOPLE_ID = ?", {kEmptyOwner}).toString(), data.SurName);
        QCOMPARE(m_server.Scalar("SELECT DOC_NUMBER FROM DOCUMENTS WHERE PEOPLE_ID = ?", {kEmptyOwner}).toString(),
                 data.Number);
        // The page's picture and the package are gone.
        const QStringList left = QDir(apiDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString &entry : left)
            QVERIFY2(QDir(apiDir + QStringLiteral("/") + entry)
                         .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                         .isEmpty(),
                     qPrintable(entry));
        // The frame is released before the worker is terminated, and both happen before the scope
        // guard clears the shared instance.
        f.reset();
        worker.TerminateAndWait();
    }
};

QTEST_MAIN(TstScanning)
#include "tst_scanning.moc"
