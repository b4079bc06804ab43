/*
 * Tests the shared dialog helpers: message boxes built from the program's numeric button, icon and
 * default codes; real modal boxes answered from inside their own event loop; a seam that records
 * boxes instead of showing them; window geometry saved to and restored from an XML config; and a
 * checkable combo filled from a dataset cursor. initTestCase sets the application title, which
 * later slots expect as every box's caption. Each modal test queues a zero-delay timer before the
 * blocking ShowMessageBox call, so that the timer's lambda runs while the box is up. Slots that
 * enable the seam disable it again, so later slots get real boxes.
 */
#include "CheckCombo.h"
#include "SharedDialogs.h"
#include "XmlConfig.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// A small in-memory dataset with the cursor interface FillCheckCombo reads.
struct TRowsDataSet
{
    QList<QVariantMap> rows;
    bool active = false;
    int pos = 0;
    // Counts Open calls, so a test can check that FillCheckCombo opens a closed dataset once and
    // leaves an already open one alone.
    int opens = 0;

    bool Active() const { return active; }
    void Open()
    {
        active = true;
        ++opens;
    }
    void Close() { active = false; }
    // pos is the cursor into rows; FieldValue reads the row it points at.
    void First() { pos = 0; }
    bool Eof() const { return pos >= rows.size(); }
    void Next() { ++pos; }
    QVariant FieldValue(const QString &name) const { return rows.at(pos).value(name); }
};

// Turns each button into the number of its standard-button value and sorts the list, so a
// comparison ignores the order in which the style lays the buttons out.
QStringList ButtonTexts(QMessageBox *box)
{
    QStringList out;
    for (QAbstractButton *b : box->buttons())
        out << QString::number(box->standardButton(b));
    out.sort(); // layout order belongs to the platform style
    return out;
}

} // namespace

class TstSharedDialogs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { SetApplicationTitle(QString::fromUtf8("Редактор карт")); }

    // The first three columns are BuildMessageBox's integer codes; the last three are the Qt
    // values expected back. The default code is a 1-based position: 2 in a Yes/No set picks No, 3
    // in Abort/Retry/Ignore picks Ignore, and 4, beyond two buttons, falls back to the first
    // button, Yes. Button set 9 falls back to a lone Ok.
    void messageBoxShape_data()
    {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<QList<int>>("standard");
        QTest::addColumn<int>("qicon");
        QTest::addColumn<int>("defaultStandard");
        using B = QMessageBox;
        QTest::newRow("yes/no question, No default") << 4 << 4 << 2 << QList<int>{B::Yes, B::No} << int(B::Question) << int(B::No);
        QTest::newRow("abort/retry/ignore") << 0 << 0 << 3 << QList<int>{B::Abort, B::Retry, B::Ignore} << int(B::Warning) << int(B::Ignore);
        QTest::newRow("ok") << 1 << 5 << 0 << QList<int>{B::Ok} << int(B::Critical) << int(B::Ok);
        QTest::newRow("unknown set is ok") << 9 << 7 << 2 << QList<int>{B::Ok} << int(B::Critical) << int(B::Ok);
        QTest::newRow("ok/cancel info") << 2 << 3 << 1 << QList<int>{B::Ok, B::Cancel} << int(B::Information) << int(B::Ok);
        QTest::newRow("retry/cancel") << 3 << 1 << 2 << QList<int>{B::Retry, B::Cancel} << int(B::Warning) << int(B::Cancel);
        QTest::newRow("yes/no/cancel, no icon") << 5 << 8 << 3 << QList<int>{B::Yes, B::No, B::Cancel} << int(B::NoIcon) << int(B::Cancel);
        QTest::newRow("default beyond buttons") << 4 << 2 << 4 << QList<int>{B::Yes, B::No} << int(B::Information) << int(B::Yes);
    }
    void messageBoxShape()
    {
        QFETCH(int, buttons);
        QFETCH(int, icon);
        QFETCH(int, defaultButton);
        QFETCH(QList<int>, standard);
        QFETCH(int, qicon);
        QFETCH(int, defaultStandard);
        // The box is only built, never executed, so its properties can be read and it is deleted
        // at scope end.
        std::unique_ptr<QMessageBox> box(BuildMessageBox("text", buttons, icon, defaultButton));
        QCOMPARE(box->windowTitle(), QString::fromUtf8("Редактор карт"));
        QCOMPARE(int(box->icon()), qicon);
        QStringList expected;
        for (int s : standard)
            expected << QString::number(s);
        expected.sort();
        QCOMPARE(ButtonTexts(box.get()), expected);
        QCOMPARE(int(box->standardButton(box->defaultButton())), defaultStandard);
    }

    // A real box, answered by clicking its button.
    void messageBoxReturnsPressedButton()
    {
        // ShowMessageBox blocks in the box's modal loop; this timer fires inside that loop, finds
        // the box as the active modal widget and clicks No.
        QTimer::singleShot(0, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            box->button(QMessageBox::No)->click();
        });
        QCOMPARE(ShowMessageBox("Delete?", mbYesNo, miQuestion, 2), int(mrNo));
        QTimer::singleShot(0, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            // Escape on a Yes/No/Cancel box is expected to give mrCancel, with no default position
            // passed.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(ShowMessageBox("", mbYesNoCancel, miQuestion), int(mrCancel));
    }

    // A short message still leaves room for the whole caption; a stay-on-top
    // window (the splash) steps aside while the box is up and comes back after.
    void shortMessageOverSplash()
    {
        // A frameless, stay-on-top tool window plays the splash that could otherwise cover the
        // box.
        QWidget splash(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
        splash.resize(200, 100);
        splash.show();
        int width = 0, captionWidth = 0;
        bool splashShown = true;
        // Captures by reference because the width, caption width and splash visibility are read
        // inside the box's loop and checked only after ShowMessageBox returns.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            width = box->width();
            captionWidth = box->fontMetrics().horizontalAdvance(box->windowTitle());
            splashShown = splash.isVisible();
            box->button(QMessageBox::Ok)->click();
        });
        ShowMessageBox("Select user!", mbOK, miError);
        // Even for a short text the box must be more than 100 pixels wider than its caption's
        // text, e.g. a 180-pixel caption needs a box wider than 280.
        QVERIFY2(width > captionWidth + 100, qPrintable(QStringLiteral("%1 / %2").arg(width).arg(captionWidth)));
        QVERIFY(!splashShown);
        QVERIFY(splash.isVisible());
    }

    void seamAnswersWithoutShowing()
    {
        // With the seam on, ShowMessageBox shows nothing: it returns queued answers in order, then
        // the box's default, here position 2 of Yes/No, mrNo.
        MessageBoxSeam::Enable(true);
        MessageBoxSeam::QueueAnswer(mrRetry);
        QCOMPARE(ShowMessageBox("first", mbRetryCancel, miError), int(mrRetry));
        QCOMPARE(ShowMessageBox("second", mbYesNo, miQuestion, 2), int(mrNo)); // none queued: default
        // TakeShown hands over every recorded box with its text, caption and answer, and empties
        // the record, as the later isEmpty check shows.
        const auto shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0].Text, QString("first"));
        QCOMPARE(shown[0].Caption, QString::fromUtf8("Редактор карт"));
        QCOMPARE(shown[1].Answer, int(mrNo));
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        MessageBoxSeam::Enable(false);
    }

    void windowPosition()
    {
        QTemporaryDir dir;
        // The Config subfolder does not exist yet; the save is still expected to succeed.
        const QString cfg = dir.filePath("Config/Config.xml");
        QMainWindow w;
        w.setObjectName("MainForm");
        w.move(40, 50);
        w.resize(640, 480);
        // The first save records the normal bounds, 640x480 at 40,50, before the window is
        // maximised.
        QVERIFY(SaveWindowPosition(cfg, "CARD_SYSTEM_Editor", &w));

        // Maximised: only the state is written, the normal bounds stay.
        w.setWindowState(Qt::WindowMaximized);
        QVERIFY(SaveWindowPosition(cfg, "CARD_SYSTEM_Editor", &w));
        QDomDocument doc;
        QCOMPARE(XmlConfig::LoadDocument(cfg, doc, nullptr), XmlConfig::TLoadResult::Loaded);
        // The entry sits under a section element named by the second argument, in a child named
        // after the window's objectName.
        const QDomElement e = XmlConfig::FindChild(XmlConfig::FindChild(doc.documentElement(), "CARD_SYSTEM_Editor"), "MainForm");
        QCOMPARE(e.attribute("State"), QString("2"));
        QCOMPARE(e.attribute("Width"), QString("640"));
        QCOMPARE(e.attribute("Left"), QString("40"));

        QMainWindow other;
        other.setObjectName("MainForm");
        other.resize(100, 100);
        // A different window with the same objectName gets the maximised state back; clearing that
        // state reveals the stored normal bounds.
        LoadWindowPosition(cfg, "CARD_SYSTEM_Editor", &other);
        QVERIFY(other.windowState().testFlag(Qt::WindowMaximized));
        other.setWindowState(Qt::WindowNoState);
        QCOMPARE(other.size(), QSize(640, 480));
        QCOMPARE(other.pos(), QPoint(40, 50));
    }

    void windowPositionMissingOrBad()
    {
        QTemporaryDir dir;
        const QString cfg = dir.filePath("Config.xml");
        QWidget w;
        w.setObjectName("EditForm");
        w.resize(300, 200);
        // A missing config file leaves the window as it is.
        LoadWindowPosition(cfg, "CARD_SYSTEM_Editor", &w); // no file
        QCOMPARE(w.size(), QSize(300, 200));
        QFile f(cfg);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Width cannot be parsed but Height can; the load applies Height alone, so each attribute
        // is taken on its own.
        f.write("<XML><CARD_SYSTEM_Editor><EditForm Width=\"wide\" Height=\"250\"/></CARD_SYSTEM_Editor></XML>");
        f.close();
        LoadWindowPosition(cfg, "CARD_SYSTEM_Editor", &w);
        QCOMPARE(w.size(), QSize(300, 250));
        // A section that is not in the file changes nothing.
        LoadWindowPosition(cfg, "Other_Section", &w);
        QCOMPARE(w.size(), QSize(300, 250));
    }

    void windowPositionSaveErrorIsShown()
    {
        QTemporaryDir dir;
        const QString cfg = dir.filePath("Config.xml");
        QFile f(cfg);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Truncated XML makes the save fail; the seam catches the error box, which must name the
        // file and carry the error icon and a single OK button.
        f.write("<XML><broken");
        f.close();
        QWidget w;
        w.setObjectName("MainForm");
        MessageBoxSeam::Enable(true);
        QVERIFY(!SaveWindowPosition(cfg, "CARD_SYSTEM_Editor", &w));
        const auto shown = MessageBoxSeam::TakeShown();
        MessageBoxSeam::Enable(false);
        QCOMPARE(shown.size(), 1);
        QVERIFY(shown[0].Text.contains(cfg));
        QCOMPARE(shown[0].Icon, int(miError));
        QCOMPARE(shown[0].Buttons, int(mbOK));
    }

    void fillCheckCombo()
    {
        TCheckComboBox combo;
        combo.AddItem(1, "old one");
        combo.AddItem(9, "gone");
        // Both old items, tags 1 and 9, start checked, to show which checks survive a refill.
        combo.SetChecked(0, true);
        combo.SetChecked(1, true);
        TRowsDataSet ds;
        ds.rows = {{{"ID", 1}, {"NAME", "One"}, {"DELETED", 0}},
                   {{"ID", 2}, {"NAME", "Two"}, {"DELETED", 1}},
                   {{"ID", 3}, {"NAME", "Three"}, {"DELETED", 0}}};
        // Rows with a nonzero DELETED are skipped, so tag 2 is dropped and the items become tags 1
        // and 3. Item 9 disappears with its check; tag 1 comes back and stays checked; tag 3 is
        // new and unchecked. The closed dataset is opened once and closed again.
        FillCheckCombo(&combo, ds, "ID", "NAME", true);
        QCOMPARE(combo.ItemCount(), 2);
        QCOMPARE(combo.ItemTag(0), 1LL);
        QCOMPARE(combo.ItemDescription(0), QString("One"));
        QVERIFY(combo.Checked(0)); // an item that stays keeps its check
        QCOMPARE(combo.ItemTag(1), 3LL);
        QCOMPARE(combo.CheckedTags(), QList<qint64>{1});
        QCOMPARE(combo.CheckedText(), QString("One"));
        QVERIFY(!ds.Active());
        QCOMPARE(ds.opens, 1);

        // Without a DELETED field every record counts; an open dataset stays open.
        TRowsDataSet plain;
        plain.active = true;
        plain.rows = {{{"ID", 4}, {"NAME", "Four"}}};
        // The refill replaces every earlier item, leaving only tag 4.
        FillCheckCombo(&combo, plain, "ID", "NAME", false);
        QCOMPARE(combo.ItemCount(), 1);
        QCOMPARE(combo.ItemTag(0), 4LL);
        QVERIFY(plain.Active());
        QCOMPARE(plain.opens, 0);
    }

    void checkComboClickTogglesAndStaysOpen()
    {
        TCheckComboBox combo;
        // The third argument is the short text that CheckedText joins, e.g. "10, 20", instead of
        // the description.
        combo.AddItem(10, "Ten", "10");
        combo.AddItem(20, "Twenty", "20");
        combo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&combo));
        QSignalSpy spy(&combo, &TCheckComboBox::CheckedChanged);
        combo.showPopup();
        QAbstractItemView *view = combo.view();
        QTRY_VERIFY(view->isVisible());
        const QRect r = view->visualRect(combo.model()->index(1, 0));
        // A click on row 1 inside the popup toggles its check, emits CheckedChanged exactly once
        // and, as the following checks require, keeps the popup open.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
        QVERIFY(combo.Checked(1));
        QCOMPARE(spy.count(), 1);
        QVERIFY(view->isVisible());
        QCOMPARE(combo.CheckedText(), QString("20"));
        // SetCheckedTags checks items by tag rather than by row.
        combo.SetCheckedTags({10, 20});
        QCOMPARE(combo.CheckedText(), QString("10, 20"));
    }
};

QTEST_MAIN(TstSharedDialogs)
#include "tst_shareddialogs.moc"
