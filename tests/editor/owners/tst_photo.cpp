// The owner's photo: Lanczos rescaling, the JPEG that fits PHOTO, the crop
// editor's 3:4 frame, the "Photo selection" dialog without cameras, and the
// profile's photo menu on real windows against cs_server.

#include "DFotoUnit.h"
#include "ImageEditPanel.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "PeoplePhotoBox.h"
#include "PhotoImage.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QFileDialog>
#include <QImageReader>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVideoWidget>

namespace {

constexpr qint32 kTester = 947;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
constexpr qint64 kOwner = 8700001;

QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Fills every byte of each row with random values from a generator seeded by `seed`, so the same
// seed always gives the same picture and a failing row can be reproduced. Format_RGB888 has three
// bytes per pixel, so `w * 3` covers the pixels of a row and leaves any scan-line padding
// untouched.
QImage Noise(int w, int h, quint32 seed)
{
    QImage img(w, h, QImage::Format_RGB888);
    QRandomGenerator gen(seed);
    for (int y = 0; y < h; ++y) {
        uchar *line = img.scanLine(y);
        for (int x = 0; x < w * 3; ++x)
            line[x] = uchar(gen.bounded(256));
    }
    return img;
}

// The next modal window gets the callback (a file dialog or the photo dialog).
template <typename T> void OnModal(std::function<void(T *)> act)
{
    // The zero-delay timer runs only once the caller's trigger or exec call has entered the modal
    // event loop. This is why callers arm it before the action that opens the window. If the
    // active modal widget is not a `T`, the callback does nothing and the window stays open.
    QTimer::singleShot(0, qApp, [act] {
        if (auto *w = qobject_cast<T *>(QApplication::activeModalWidget()))
            act(w);
    });
}

// Checks that the bytes are non-empty, no larger than kPhotoMaxBytes, recognised as JPEG from
// their content, and decoded at exactly kPhotoWidth by kPhotoHeight. A failed QVERIFY here returns
// only from this helper; the calling test still records the failure.
void CheckPortrait(const QByteArray &jpeg)
{
    QVERIFY(!jpeg.isEmpty());
    QVERIFY2(jpeg.size() <= kPhotoMaxBytes, qPrintable(QString::number(jpeg.size())));
    QBuffer buffer;
    buffer.setData(jpeg);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    QCOMPARE(reader.read().size(), QSize(kPhotoWidth, kPhotoHeight));
}

} // namespace

// The tests share one server fixture, one data module logged on as kTester, one visible parent
// window and one temporary directory. All of them are set up once in initTestCase.
class TstPhoto : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Owns the connection to the fixture's application server; frames opened by Open read and save
    // through it.
    std::unique_ptr<TParentDM> m_dm;
    // Visible 1200 x 780 parent for every frame, so that widgets, menus and dialogs run on real,
    // shown windows.
    std::unique_ptr<QWidget> m_window;
    // Receives the picture files written by loadThroughMenu; it is removed with the test object.
    QTemporaryDir m_dir;

    // The frame is made a child of m_window, resized to it and shown before Open is called. A null
    // return tells the caller that opening kOwner in `mode` failed, which each test checks with
    // QVERIFY.
    std::unique_ptr<TFr_PeopleInfoFrame> Open(int mode = pmEdit)
    {
        auto frame = std::make_unique<TFr_PeopleInfoFrame>(m_window.get());
        frame->resize(m_window->size());
        frame->show();
        if (!frame->Open(mode, kOwner))
            return nullptr;
        return frame;
    }

    // Reads PHOTO straight from the database instead of through the frame, so it shows only what
    // Save actually wrote.
    QByteArray StoredPhoto()
    {
        return m_server.Scalar("SELECT PHOTO FROM PEOPLE WHERE PEOPLE_ID = ?", {kOwner}).toByteArray();
    }

    // Arms the file-dialog callback before triggering LoadA, because the trigger blocks inside the
    // dialog until the callback accepts `file`.
    static void LoadThroughMenu(TPeoplePhotoBox &box, const QString &file)
    {
        OnModal<QFileDialog>([file](QFileDialog *d) {
            d->selectFile(file);
            static_cast<QDialog *>(d)->accept();
        });
        box.LoadA->trigger();
    }

private slots:
    // Enabling MessageBoxSeam makes message boxes be recorded for ShownTexts rather than shown.
    // This must happen before any test triggers a message.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("ph_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        MessageBoxSeam::Enable(true);
        // The default division is the GLOBAL parameter stored without a user; both the owner row
        // and RunState use it.
        const int division = m_server
                                 .Scalar("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND "
                                         "PARAM_NAME = 'DIVISION ID' AND USER_ID IS NULL")
                                 .toInt();
        // The owner is placed in the lowest-numbered non-deleted group with GROUP_TYPE 2. If no
        // such group exists, the subquery yields null for GROUP_ID.
        const QString sql =
            QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX, "
                           "MARRITAL_STATUS, FLAGS) VALUES (%1, %2, (SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE "
                           "GROUP_TYPE = 2 AND DELETED = 0 ORDER BY GROUP_ID), 'C000.8700001', 'Picture', 'Petra', "
                           "'Picture Petra', 1, 0, 0)")
                .arg(kOwner)
                .arg(division);
        QVERIFY2(m_server.Exec(sql), qPrintable(m_server.Error()));
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        // Logs on with the digest of kPassword, not the plain text given to the fixture.
        m_dm->Broker().LogOn(QStringLiteral("ph_tester"), PasswordDigest(kPassword));
        // The client-side rights are rebuilt from the same codes granted to ph_tester on the
        // server, so checks on both sides agree.
        RunState().RightsSet.clear();
        for (int code : AllRightsButViewOnly())
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().DivisionID = division;
        RunState().CurrentUserID = kTester;
        // Dictionaries are opened after logon and after RunState is filled.
        m_dm->OpenDictionaries();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1200, 780);
        m_window->show();
    }

    // Drains any message boxes a test left behind, so the next test's ShownTexts starts empty.
    void cleanup() { ShownTexts(); }

    // exactCorners is true only where (target - 1) / (source - 1) is a whole number: 7 to 7 gives
    // 1, and 5 to 9 and 4 to 7 give 2. Every row with a one-pixel source is false, so the division
    // in resample never runs with a zero divisor.
    void resample_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<bool>("exactCorners");
        QTest::newRow("same size is a copy") << QSize(7, 5) << QSize(7, 5) << true;
        QTest::newRow("doubled keeps the source pixels") << QSize(5, 4) << QSize(9, 7) << true;
        QTest::newRow("shrunk") << QSize(300, 400) << QSize(150, 200) << false;
        QTest::newRow("one pixel up") << QSize(1, 1) << QSize(4, 3) << false;
        QTest::newRow("down to one pixel") << QSize(8, 6) << QSize(1, 1) << false;
        QTest::newRow("wide to tall") << QSize(40, 10) << QSize(10, 40) << false;
    }

    // Every size comes out as asked; where target points fall on source pixels
    // (scale 1 and 2) those pixels come through unchanged.
    void resample()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(bool, exactCorners);
        const QImage src = Noise(source.width(), source.height(), 7);
        QImage dst(target, QImage::Format_RGB888);
        QVERIFY(ResampleBitmap(src, dst, Lanczos3Filter, 3.0));
        QCOMPARE(dst.size(), target);
        if (exactCorners) {
            // Example: width 5 to 9 gives sx = (9 - 1) / (5 - 1) = 2, so source column 4 is
            // checked at target column 8, the last one.
            const int sx = (target.width() - 1) / (source.width() - 1), sy = (target.height() - 1) / (source.height() - 1);
            for (int y = 0; y < source.height(); ++y)
                for (int x = 0; x < source.width(); ++x)
                    QCOMPARE(dst.pixel(x * sx, y * sy), src.pixel(x, y));
        }
        // A flat grey stays close to itself (the weights are not normalised).
        QImage grey(source, QImage::Format_RGB888);
        // The grey pass reuses `dst`, which already has the target size. Every red value must lie
        // within 12 of 128.
        grey.fill(QColor(128, 128, 128));
        QVERIFY(ResampleBitmap(grey, dst, Lanczos3Filter, 3.0));
        for (int y = 0; y < dst.height(); ++y)
            for (int x = 0; x < dst.width(); ++x)
                QVERIFY2(qAbs(qRed(dst.pixel(x, y)) - 128) <= 12, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    }

    void resampleEmptySource()
    {
        QImage dst(10, 10, QImage::Format_RGB888);
        QString error;
        // A zero-width source must fail and report the error text through the optional
        // out-parameter.
        QVERIFY(!ResampleBitmap(QImage(0, 5, QImage::Format_RGB888), dst, Lanczos3Filter, 3.0, &error));
        QCOMPARE(error, QString("Source bitmap too small"));
    }

    // Noise needs a low quality and still fits; the highest fitting quality is taken;
    // a limit nothing meets gives the message and leaves the bytes alone.
    void bisection()
    {
        // The result is the highest fitting quality: random noise compresses badly and fits only
        // below 50, and quality + 1, saved the same way, must go over kPhotoMaxBytes.
        const QImage noise = Noise(kPhotoWidth, kPhotoHeight, 11);
        QByteArray jpeg;
        int quality = 0;
        QVERIFY(EncodePhotoJpeg(noise, jpeg, nullptr, kPhotoMaxBytes, &quality));
        QVERIFY(quality >= 1 && quality < 50);
        CheckPortrait(jpeg);
        QByteArray next;
        QBuffer buffer(&next);
        buffer.open(QIODevice::WriteOnly);
        noise.save(&buffer, "JPEG", quality + 1);
        QVERIFY(next.size() > kPhotoMaxBytes);

        QImage flat(kPhotoWidth, kPhotoHeight, QImage::Format_RGB888);
        flat.fill(Qt::gray);
        // A flat grey picture fits at the top quality of 100.
        QVERIFY(EncodePhotoJpeg(flat, jpeg, nullptr, kPhotoMaxBytes, &quality));
        QCOMPARE(quality, 100);

        QByteArray kept("kept");
        QString error;
        // With a 100-byte limit even the lowest quality fails, and the output array keeps its
        // previous bytes.
        QVERIFY(!EncodePhotoJpeg(noise, kept, &error, 100));
        QCOMPARE(kept, QByteArray("kept"));
        QCOMPARE(error, QString("The photo does not fit into 100 bytes even at the lowest JPEG quality."));
    }

    // The editor's size, the first frame, and a frame dragged by its corners keeps 3:4
    // with the opposite corner in place.
    void cropFrame()
    {
        CImageEditPanel editor;
        editor.show();
        editor.LoadPicture(Noise(1200, 1600, 3));
        // The editor scales the picture to a height of 600. A 1200 x 1600 picture gives 1200 * 600
        // / 1600 = 450 wide, and 1600 x 1200 gives 800.
        QCOMPARE(editor.size(), QSize(450, 600));
        editor.LoadPicture(Noise(1600, 1200, 3));
        QCOMPARE(editor.size(), QSize(800, 600));
        // The first frame is 225 x 300, centred in 800 x 600: (800 - 225) / 2 = 287 after
        // truncation, and (600 - 300) / 2 = 150.
        QCOMPARE(editor.Frame(), QRect(287, 150, 225, 300));
        QVERIFY(editor.UseCoefficient);

        int changes = 0;
        connect(&editor, &CImageEditPanel::OnImageChange, &editor, [&changes] { ++changes; });
        const QRect before = editor.Frame();
        // Pressing 2 pixels inside the top-left corner grabs that corner. Dragging it up and left
        // must grow the frame around the fixed bottom-right corner.
        QTest::mousePress(&editor, Qt::LeftButton, {}, before.topLeft() + QPoint(2, 2));
        QTest::mouseMove(&editor, before.topLeft() + QPoint(-60, -20));
        QTest::mouseRelease(&editor, Qt::LeftButton, {}, before.topLeft() + QPoint(-60, -20));
        QRect r = editor.Frame();
        QCOMPARE(r.bottomRight(), before.bottomRight());
        QVERIFY(r.width() > before.width());
        QCOMPARE(r.width(), qRound(r.height() * 0.75));
        QVERIFY(changes > 0);

        // The bottom-right corner pulled far out stays inside the editor.
        const QRect top = editor.Frame();
        // The bottom-right corner is dragged to the editor's last pixel. The frame may grow only
        // as far as it stays inside and keeps width = round(height * 0.75).
        QTest::mousePress(&editor, Qt::LeftButton, {}, top.bottomRight() - QPoint(2, 2));
        QTest::mouseMove(&editor, QPoint(799, 599));
        QTest::mouseRelease(&editor, Qt::LeftButton, {}, QPoint(799, 599));
        r = editor.Frame();
        QCOMPARE(r.topLeft(), top.topLeft());
        QVERIFY(QRect(0, 0, 800, 600).contains(r));
        QCOMPARE(r.width(), qRound(r.height() * 0.75));

        // Moving by the middle keeps the size and stays inside.
        const QRect moved = editor.Frame();
        // A drag from the centre far past the top-left moves the whole frame, which stops at (0,
        // 0) with its size unchanged.
        QTest::mousePress(&editor, Qt::LeftButton, {}, moved.center());
        QTest::mouseMove(&editor, moved.center() + QPoint(-1000, -1000));
        QTest::mouseRelease(&editor, Qt::LeftButton, {}, moved.center());
        QCOMPARE(editor.Frame(), QRect(QPoint(0, 0), moved.size()));
        QCOMPARE(editor.Output().size(), QSize(kPhotoWidth, kPhotoHeight));
    }

    // On a large picture the frame is cut from the full-size picture: a one-pixel
    // checkerboard survives there, while the displayed copy has blurred it.
    void cutFromFullPicture()
    {
        // Neighbouring pixels alternate between black and white, so any smoothing turns them into
        // middle greys.
        QImage board(1600, 1200, QImage::Format_RGB888);
        for (int y = 0; y < board.height(); ++y)
            for (int x = 0; x < board.width(); ++x)
                board.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        CImageEditPanel editor;
        editor.LoadPicture(board);
        // 150 x 200 from the full picture means a frame of 75 x 100 on the display (f = 2).
        editor.SetFrame(QRect(100, 100, 75, 100));
        const QImage out = editor.Output();
        int extremes = 0;
        for (int x = 10; x < 20; ++x)
            extremes += qRed(out.pixel(x, 50)) < 30 || qRed(out.pixel(x, 50)) > 225;
        // All ten sampled pixels of row 50 must stay near black or white (red below 30 or above
        // 225). Cut from the blurred display copy, they would fall in between.
        QCOMPARE(extremes, 10);
    }

    // Without a camera the dialog has only its "Photo" page; a frame fed in ends as the portrait.
    void dialogWithoutCamera()
    {
        // The test runs only on a machine with no video input, where the dialog must show its
        // camera-less layout.
        if (!QMediaDevices::videoInputs().isEmpty())
            QSKIP("this machine has a video input");
        {
            TDFotoForm form;
            form.show();
            QCOMPARE(form.windowTitle(), QString("Photo selection"));
            QCOMPARE(form.Pages->count(), 1);
            QVERIFY(!form.Pages->tabBar()->isVisible());
            QVERIFY(!form.Preview->isVisible());
            QVERIFY(!form.SnapshotButton->isEnabled());
            QVERIFY(form.width() <= 1280 && form.height() <= 800);
            // A 640 x 480 frame is fed in as if it came from a camera. At a height of 600 the
            // editor becomes 640 * 600 / 480 = 800 wide.
            form.TakeSnapshot(Noise(640, 480, 5));
            QCOMPARE(form.Editor->size(), QSize(800, 600));
            QCOMPARE(form.Pages->currentWidget(), form.PhotoPage);
        }
        // Confirmed: an empty picture becomes a blank portrait; cancelled: nothing changes.
        QByteArray jpeg;
        OnModal<TDFotoForm>([](TDFotoForm *f) { f->OkButton->click(); });
        QVERIFY(EditPhoto(jpeg));
        CheckPortrait(jpeg);
        // Copy of the confirmed portrait, to show that Cancel leaves the array byte-for-byte
        // unchanged.
        const QByteArray kept = jpeg;
        OnModal<TDFotoForm>([](TDFotoForm *f) { f->CancelButton->click(); });
        QVERIFY(!EditPhoto(jpeg));
        QCOMPARE(jpeg, kept);
    }

    // A PNG, a damaged file and a large noisy JPEG through the menu; the photo
    // saved with the owner comes back as a 150 x 200 JPEG.
    void loadThroughMenu()
    {
        const QString png = m_dir.filePath("face.png"), bad = m_dir.filePath("broken.jpg"),
                      big = m_dir.filePath("big.jpg");
        QVERIFY(Noise(900, 1200, 1).save(png, "PNG"));
        // A 3000 x 2000 noise picture saved at quality 98 gives a large file that must be scaled
        // and re-encoded to fit the limit.
        QVERIFY(Noise(3000, 2000, 2).save(big, "JPEG", 98));
        {
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The content cannot be decoded as a picture, so loading it must show exactly one
            // message.
            f.write("\xFF\xD8\xFF\xE0 this is not a picture");
        }
        auto frame = Open();
        QVERIFY(frame);
        TPeoplePhotoBox &box = *frame->PhotoBox;
        LoadThroughMenu(box, png);
        QCOMPARE(ShownTexts(), QStringList{});
        // Before Save, the loaded portrait lives only in the frame's master dataset field.
        const QByteArray fromPng = frame->MasterCDS().FieldValue("PHOTO").toByteArray();
        CheckPortrait(fromPng);
        QVERIFY(!box.pixmap().isNull());

        LoadThroughMenu(box, bad);
        const QStringList shown = ShownTexts();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("The file \"" + bad + "\" is not a picture that can be read"), qPrintable(shown[0]));
        // The failed load must leave the previously loaded PNG portrait in the field.
        QCOMPARE(frame->MasterCDS().FieldValue("PHOTO").toByteArray(), fromPng);
        QVERIFY2(frame->Save(), qPrintable(ShownTexts().join(" | ")));
        QCOMPARE(StoredPhoto(), fromPng);

        LoadThroughMenu(box, big);
        QCOMPARE(ShownTexts(), QStringList{});
        QVERIFY2(frame->Save(), qPrintable(ShownTexts().join(" | ")));
        const QByteArray stored = StoredPhoto();
        CheckPortrait(stored);
        // A stored value different from the PNG's bytes shows that the large JPEG replaced it.
        QVERIFY(stored != fromPng);

        // Saved to a file, the bytes are the stored ones.
        const QString out = m_dir.filePath("out.jpg");
        OnModal<QFileDialog>([out](QFileDialog *d) {
            d->selectFile(out);
            static_cast<QDialog *>(d)->accept();
        });
        // SaveA writes the current bytes to the chosen file without re-encoding; they must equal
        // what the database holds.
        box.SaveA->trigger();
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), stored);

        // Deleted and saved: the field is empty.
        box.DeleteA->trigger();
        QVERIFY2(frame->Save(), qPrintable(ShownTexts().join(" | ")));
        QVERIFY(StoredPhoto().isEmpty());
    }

    // The "Photo" entry: confirmed stores the new portrait, cancelled leaves the record alone.
    void photoEntry()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeoplePhotoBox &box = *frame->PhotoBox;
        OnModal<TDFotoForm>([](TDFotoForm *f) { f->CancelButton->click(); });
        box.PhotoA->trigger();
        // After Cancel, the dataset is still in browse state, so no edit was started.
        QCOMPARE(frame->MasterCDS().State(), dsBrowse);
        OnModal<TDFotoForm>([](TDFotoForm *f) {
            f->TakeSnapshot(Noise(640, 480, 9));
            f->OkButton->click();
        });
        box.PhotoA->trigger();
        QVERIFY2(frame->Save(), qPrintable(ShownTexts().join(" | ")));
        CheckPortrait(StoredPhoto());
    }

    // In View mode the menu offers only copy and save.
    void viewMode()
    {
        // Opens a view-mode frame and an edit-mode frame of the same owner side by side. The order
        // of the visible actions is part of the comparison.
        auto frame = Open(pmView);
        QVERIFY(frame);
        QStringList offered;
        for (QAction *a : frame->PhotoBox->actions())
            if (a->isVisible())
                offered << a->text();
        QCOMPARE(offered, (QStringList{"Copy", "Save..."}));
        auto edit = Open(pmEdit);
        QVERIFY(edit);
        offered.clear();
        for (QAction *a : edit->PhotoBox->actions())
            if (a->isVisible())
                offered << a->text();
        QCOMPARE(offered, (QStringList{"Cut", "Copy", "Paste", "Delete", "Load...", "Save...", "Photo"}));
    }
};

// QTEST_MAIN creates the QApplication that the widget and dialog tests need before any test runs.
QTEST_MAIN(TstPhoto)
#include "tst_photo.moc"
