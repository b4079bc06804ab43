// The owner and card search tabs on real windows (offscreen) against cs_server
// on a copy of the template database: filters from the group trees, paging,
// the department rule, loading everything, the actions and the saved layout.

#include "DataSetModel.h"
#include "MainForm.h"
#include "GroupPicker.h"
#include "PeopleInfoFrame.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SearchPages.h"
#include "LogOnDriver.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Editor.h"

#include <QAbstractButton>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

namespace {

// The password given to the one test user in every fixture start, and the one StartEditor supplies
// at log-on; the two must agree or Startup reports failure.
constexpr char kPassword[] = "Popcorn1";
// ownerSearchByGroups inserts this group under root + 1 and maps the offset 100 in its data rows
// to it, so the id only has to stay clear of the template's own group ids.
constexpr qint64 kExtraGroup = 900001; // under the first child of the owners' root

// Joins the ids with bare commas in list order, so {5, 7, 9} gives "5,7,9" and an empty list gives
// an empty string; the same text serves as the expected filter value and as the body of an SQL IN
// list.
QString Ids(const QList<qint64> &ids)
{
    QStringList out;
    for (qint64 id : ids)
        out << QString::number(id);
    return out.join(QLatin1Char(','));
}

} // namespace

// Each test slot starts its own TServerFixture and its own editor window, so nothing but m_runtime
// and the message-box seam carries from one slot to the next.
class TestSearch : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;

    // The steps run in this order: point the install root at the fixture, reset run state, forget
    // the last user, build the form, set the log-on answer, then run Startup. The form is returned
    // even when Startup fails, so the caller can check *started and the unique_ptr still destroys
    // the window.
    std::unique_ptr<TMainForm> StartEditor(TServerFixture &server, bool *started)
    {
        SetInstallRoot(server.Root());
        ResetRunState();
        // Cleared so that a user remembered from an earlier start in the same process does not
        // carry over; desktopLayout starts the editor twice against one server.
        cfg_Editor::LastUserID = 0;
        auto form = std::make_unique<TMainForm>();
        AnswerLogOn(QStringLiteral("cashier"), QString::fromLatin1(kPassword));
        *started = form->Startup();
        if (*started)
            form->show();
        // Flushes events posted to the form during start-up, so a test's first checks see a
        // settled window and not a half-built one.
        QCoreApplication::sendPostedEvents(form.get());
        return form;
    }

    static qint64 RootGroup(TServerFixture &server)
    {
        // The owners' tree root is the one type-2 group with no parent. The tests add small
        // offsets to this id (root + 1, + 2, + 3), so they rely on the template's owner groups
        // having consecutive ids after the root.
        return server.Scalar("SELECT GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND PARENT_ID IS NULL").toLongLong();
    }

    // Turns a group key into the tree model's index through IndexOfKey, so a key the tree lacks
    // gives whatever index IndexOfKey returns for it.
    static QModelIndex GroupIndex(TSearchPage *page, qint64 id) { return page->TreeModel()->IndexOfKey(id); }

    static void SelectGroups(TSearchPage *page, const QList<qint64> &ids)
    {
        // Replaces the whole tree selection: the old one is cleared first, then each group is
        // added as a full row in the given order.
        QItemSelectionModel *s = page->Tree()->selectionModel();
        s->clearSelection();
        for (qint64 id : ids)
            s->select(GroupIndex(page, id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // The tests treat DIVISION_ID 1 as the logged-in user's own department and every other value
    // as another department.
    static int DivisionOfRow(TSearchPage *page, int row)
    {
        TClientDataSet &ds = page->SearchCDS();
        // Reads through ViewValue, so the row number is a position in the grid's view order and
        // not in the dataset's storage order.
        return ds.ViewValue(row, ds.FieldIndex("DIVISION_ID")).toInt();
    }

private slots:
    void initTestCase()
    {
        // All later slots need a usable temporary directory for the runtime path, so a failure
        // here stops the whole run.
        QVERIFY(m_runtime.isValid());
        // Points XDG_RUNTIME_DIR at a directory of this run's own, so the offscreen windows do not
        // depend on the environment the tests run in.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        MessageBoxSeam::Enable(true);
    }

    void init()
    {
        // Turning the seam off and on again before each test gives every slot a fresh seam, and
        // Escape is released so a key left held cannot stop the next test's fetches.
        MessageBoxSeam::Enable(false);
        MessageBoxSeam::Enable(true);
        EscapeKey::SetHeld(false);
    }

    // The filter sent for the selected groups, and the total and rows the server gives for it.
    void ownerSearchByGroups_data()
    {
        QTest::addColumn<QList<int>>("selected"); // offsets from the root group; 100: the extra group
        QTest::addColumn<bool>("subgroups");
        // The comma-separated group list that BuildFilter must send, in that order; an empty list
        // means the expected value is an empty string.
        QTest::addColumn<QList<int>>("sent");
        // With sub-groups off, a single group sends only itself.
        QTest::newRow("group without sub-groups") << QList<int>{1} << false << QList<int>{1};
        // Depth first in the tree's order (by name: "VIP" before the Cyrillic one): a child,
        // its descendants, then the next child.
        QTest::newRow("root with sub-groups") << QList<int>{0} << true << QList<int>{0, 2, 3, 1, 100};
        // An inner node sends itself followed by its one child.
        QTest::newRow("inner node with sub-groups") << QList<int>{2} << true << QList<int>{2, 3};
        // With two groups selected the expected value is empty, and the count below then has no
        // WHERE clause, so it runs over every owner.
        QTest::newRow("two nodes") << QList<int>{1, 2} << true << QList<int>{};
    }

    void ownerSearchByGroups()
    {
        QFETCH(QList<int>, selected);
        QFETCH(bool, subgroups);
        QFETCH(QList<int>, sent);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        // Read once per test, since the offsets in the data rows only mean something relative to
        // this id.
        const qint64 root = RootGroup(server);
        // Type 2 and DELETED 0 put the new group into the owners' tree as a live child of root +
        // 1.
        QVERIFY(server.Exec("INSERT INTO GROUPS (GROUP_ID, PARENT_ID, GROUP_TYPE, NAME, DELETED) VALUES (?, ?, 2, 'Children', 0)",
                            {kExtraGroup, root + 1}));
        // Some owners in the extra group, so that it counts.
        QVERIFY(server.Exec("UPDATE PEOPLE SET GROUP_ID = ? WHERE GROUP_ID = ? AND MOD(PEOPLE_ID, 4) = 0",
                            {kExtraGroup, root + 1}));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *page = form->PeoplesSearchPage();
        QVERIFY(page);
        // Set after start-up and just before BuildFilter, so the switch only shapes this test's
        // filter and not the search that Startup already ran.
        RunState().DataSubgroup = subgroups;
        // Offset 100 stands for the extra group and any other offset is added to the root: with
        // root 10, offset 2 gives group 12.
        auto id = [root](int offset) { return offset == 100 ? kExtraGroup : root + offset; };
        QList<qint64> selectedIds, sentIds;
        for (int o : selected)
            selectedIds << id(o);
        for (int o : sent)
            sentIds << id(o);
        SelectGroups(page, selectedIds);
        const QVariantList filter = page->BuildFilter().toList();
        // Exactly one filter entry must come back, a pair of the key PEOPLE_GROUP and the
        // comma-joined ids.
        QCOMPARE(filter.size(), 1);
        QCOMPARE(filter[0].toList(), (QVariantList{"PEOPLE_GROUP", Ids(sentIds)}));

        form->RunOwnerSearch();
        // With root 10 and sent {1}, the query becomes "SELECT COUNT(*) FROM PEOPLE WHERE GROUP_ID
        // IN (11)"; with nothing sent it counts every owner.
        const QString where = sentIds.isEmpty() ? QString() : QStringLiteral(" WHERE GROUP_ID IN (%1)").arg(Ids(sentIds));
        const int expected = server.Scalar("SELECT COUNT(*) FROM PEOPLE" + where).toInt();
        QVERIFY(expected > 0);
        QCOMPARE(page->Total(), expected);
        TClientDataSet &ds = page->SearchCDS();
        // Only the first packet of 100 rows is loaded, so an expected total of 37 gives 37 rows
        // and a total of 300 gives 100.
        QCOMPARE(ds.RecordCount(), std::min(expected, 100));
        // Each loaded row's GROUP_ID must be one of the sent groups; the check is skipped when
        // nothing was sent, since then any group is allowed.
        if (!sentIds.isEmpty())
            for (int row = 0; row < ds.RecordCount(); ++row)
                QVERIFY(sentIds.contains(ds.ViewValue(row, ds.FieldIndex("GROUP_ID")).toLongLong()));
        // The first row is current and selected (or, of another department, only current).
        QCOMPARE(page->Grid()->currentIndex().row(), 0);
        // The footer shows loaded rows, then the server's total, e.g. "100 / 300".
        QCOMPARE(page->Footer()->text(), QStringLiteral("%1 / %2").arg(ds.RecordCount()).arg(expected));
        // Takes and checks any boxes shown, so a search that only looked right but complained
        // would still fail here.
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        form->close();
    }

    // Start-up runs both searches; scrolling to the end fetches packet after
    // packet; "Load all" brings the rest; Escape held stops both.
    void pagingAndLoadAll()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *owners = form->PeoplesSearchPage();
        TSearchPage *cards = form->CardsSearchPage();
        // Exactly the two fixed search tabs exist after start-up, tagged -1 for owners and -2 for
        // cards; profile tabs opened later get tags of 100000 or more.
        QCOMPARE(form->PageControl()->count(), 2);
        QCOMPARE(form->PageControl()->widget(0)->property("tag").toInt(), -1);
        QCOMPARE(form->PageControl()->widget(1)->property("tag").toInt(), -2);
        // The demo's owners have a card each; printed gift cards wait without owners.
        const int allCards = server.Scalar("SELECT COUNT(*) FROM CARDS").toInt();
        // More than 300 cards, so the cards search is paged as well and "Load all" has more than
        // one packet to bring in.
        QVERIFY(allCards > 300);
        // Both searches have already run during start-up, so each footer shows a first packet of
        // 100 against its server total.
        QCOMPARE(owners->Footer()->text(), QString("100 / 300"));
        QCOMPARE(cards->Footer()->text(), QString("100 / %1").arg(allCards));
        // Lets layout events settle, so the scroll calls below act on a grid of its final size.
        QCoreApplication::processEvents();

        // Escape held: scrolling to the end fetches nothing.
        EscapeKey::SetHeld(true);
        // With Escape held, reaching the bottom must not fetch: the count stays at 100.
        owners->Grid()->scrollToBottom();
        QCOMPARE(owners->SearchCDS().RecordCount(), 100);
        EscapeKey::SetHeld(false);
        owners->Grid()->scrollToTop();

        // A selection survives the packet that comes in below it.
        owners->Grid()->selectAll();
        const int selectedBefore = owners->SelectedCount();
        QVERIFY(selectedBefore > 0);
        // Each scroll to the bottom brings one more packet of 100: 100, then 200, then 300. A
        // fourth scroll at 300 of 300 has nothing left to fetch.
        owners->Grid()->scrollToBottom();
        QCOMPARE(owners->SearchCDS().RecordCount(), 200);
        QCOMPARE(owners->Footer()->text(), QString("200 / 300"));
        QCOMPARE(owners->SelectedCount(), selectedBefore);
        owners->Grid()->scrollToBottom();
        QCOMPARE(owners->SearchCDS().RecordCount(), 300);
        owners->Grid()->scrollToBottom();
        QCOMPARE(owners->SearchCDS().RecordCount(), 300);

        // Load all on the cards tab, with Escape first.
        form->PageControl()->setCurrentIndex(1);
        QAction *download = form->FindAction("CardsDownloadA");
        // The cards' "Load all" action must be on while the cards tab is current and rows remain
        // unloaded.
        QVERIFY(download->isEnabled());
        EscapeKey::SetHeld(true);
        // Escape held during "Load all" stops it before any packet comes in, so the count stays at
        // the first packet's 100.
        download->trigger();
        QCOMPARE(cards->SearchCDS().RecordCount(), 100);
        EscapeKey::SetHeld(false);
        // With Escape released, one trigger loads every remaining packet. The footer then reads
        // total over total, and the progress bar is back at its minimum.
        download->trigger();
        QCOMPARE(cards->SearchCDS().RecordCount(), allCards);
        QCOMPARE(cards->Footer()->text(), QString("%1 / %1").arg(allCards));
        QCOMPARE(form->StatusProgress()->value(), form->StatusProgress()->minimum());
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        form->close();
    }

    // A fetch that fails ends "Load all" with a message instead of looping.
    void loadAllStopsOnFailure()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *owners = form->PeoplesSearchPage();
        QCOMPARE(owners->SearchCDS().RecordCount(), 100);
        // The server goes down after the first packet has loaded, so the next fetch inside "Load
        // all" fails.
        server.Stop();
        form->FindAction("PeoplesDownloadA")->trigger();
        // A failed fetch adds no rows and ends the loop; exactly one box is shown, with text that
        // begins "Loading stopped".
        QCOMPARE(owners->SearchCDS().RecordCount(), 100);
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].Text.startsWith("Loading stopped"), qPrintable(shown[0].Text));
        QCOMPARE(form->StatusProgress()->value(), form->StatusProgress()->minimum());
        form->close();
        // Drains any boxes raised while the form closes with no server behind it.
        MessageBoxSeam::TakeShown();
    }

    // Rows of other departments are red and stay out of every selection, "Select all" included.
    void departmentRule_data()
    {
        // The tab index doubles as the choice of page: 0 is owners, 1 is cards.
        QTest::addColumn<int>("tab");
        QTest::newRow("owners") << 0;
        QTest::newRow("cards") << 1;
    }

    void departmentRule()
    {
        QFETCH(int, tab);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        form->PageControl()->setCurrentIndex(tab);
        TSearchPage *page = tab == 0 ? form->PeoplesSearchPage() : form->CardsSearchPage();
        QTableView *grid = page->Grid();
        int own = 0, other = -1;
        // For every loaded row, counts own-department rows, remembers the first row of another
        // department, and checks that column 1 is red exactly when the row is not the user's own.
        for (int row = 0; row < page->SearchCDS().RecordCount(); ++row) {
            const bool mine = DivisionOfRow(page, row) == 1;
            own += mine ? 1 : 0;
            if (!mine && other < 0)
                other = row;
            const QVariant colour = grid->model()->index(row, 1).data(Qt::ForegroundRole);
            // A missing foreground colour counts as not red, so own rows may have no
            // ForegroundRole at all.
            QCOMPARE(colour.isValid() && colour.value<QColor>() == QColor(Qt::red), !mine);
        }
        // The first packet must hold both kinds of row, or the checks below would prove nothing.
        QVERIFY(own > 0 && other >= 0);

        QVERIFY(page->SelectAllButton()->isEnabled());
        // "Select all" selects only own-department rows: the selected count equals own, and every
        // selected row has division 1.
        page->SelectAllButton()->click();
        QCOMPARE(page->SelectedCount(), own);
        for (const QModelIndex &i : grid->selectionModel()->selectedRows())
            QCOMPARE(DivisionOfRow(page, i.row()), 1);
        grid->clearSelection();
        // Selecting a row of another department directly leaves the selection empty.
        grid->selectRow(other);
        QCOMPARE(page->SelectedCount(), 0);
        form->close();
    }

    // The actions follow the tab, the current row and the rights.
    void updateActions_data()
    {
        QTest::addColumn<QList<int>>("rights");
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("ownRow");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");
        // The base rights for most rows; the view-only row adds right 2 to this set.
        const QList<int> all = AllRightsButViewOnly();
        // Each row gives the rights, the tab, whether the current row is in the user's department,
        // then the action names that must be on and those that must be off.
        QTest::newRow("owners, own row") << all << 0 << true
                                         << QStringList{"PeopleAddA", "PeopleEditA", "PeopleViewA", "PeoplesGroupChangeA",
                                                        "PeoplesPropertiesA", "PeoplesSearchA", "CardsSearchA", "PeoplesDownloadA"}
                                         << QStringList{"CardsGroupChangeA", "CardsPropertiesA", "PeopleSaveChangesA",
                                                        "PeopleCancelChangesA", "PeopleRefreshA", "CardsDownloadA"};
        QTest::newRow("owners, other department") << all << 0 << false
                                                  << QStringList{"PeopleAddA", "PeopleViewA"}
                                                  << QStringList{"PeopleEditA", "PeoplesGroupChangeA", "PeoplesPropertiesA"};
        QTest::newRow("cards, own row") << all << 1 << true
                                        << QStringList{"PeopleEditA", "PeopleViewA", "CardsGroupChangeA", "CardsPropertiesA",
                                                       "CardsDownloadA"}
                                        << QStringList{"PeopleAddA", "PeoplesGroupChangeA", "PeoplesPropertiesA",
                                                       "PeopleRefreshA", "PeoplesDownloadA"};
        QTest::newRow("cards, other department") << all << 1 << false << QStringList{"PeopleViewA"}
                                                 << QStringList{"PeopleEditA", "CardsGroupChangeA", "CardsPropertiesA"};
        // Appending right 2 to the full set turns Add and Edit off while View and the group change
        // stay on.
        QTest::newRow("owners, view only") << (QList<int>(all) << 2) << 0 << true
                                           << QStringList{"PeopleViewA", "PeoplesGroupChangeA"}
                                           << QStringList{"PeopleAddA", "PeopleEditA"};
        // With only rights 1, 25 and 26, the two search actions are the only ones left on.
        QTest::newRow("owners, no rights to edit or view") << QList<int>{1, 25, 26} << 0 << true
                                                           << QStringList{"PeoplesSearchA", "CardsSearchA"}
                                                           << QStringList{"PeopleAddA", "PeopleEditA", "PeopleViewA",
                                                                          "PeoplesGroupChangeA", "PeoplesPropertiesA"};
    }

    void updateActions()
    {
        QFETCH(QList<int>, rights);
        QFETCH(int, tab);
        QFETCH(bool, ownRow);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, rights}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        form->PageControl()->setCurrentIndex(tab);
        TSearchPage *page = tab == 0 ? form->PeoplesSearchPage() : form->CardsSearchPage();
        // Picks the first loaded row whose department matches ownRow; the test fails if the first
        // packet has no such row.
        int row = -1;
        for (int r = 0; r < page->SearchCDS().RecordCount() && row < 0; ++r)
            if ((DivisionOfRow(page, r) == 1) == ownRow)
                row = r;
        QVERIFY(row >= 0);
        // Clearing first, then setting the current index and selecting that one row, leaves
        // exactly one selected row for the action rules to see.
        page->Grid()->clearSelection();
        page->Grid()->setCurrentIndex(page->Grid()->model()->index(row, 0));
        page->Grid()->selectRow(row);
        // A command whose window the editor lacks stays off whatever the rule says.
        for (const QString &name : enabled)
            QVERIFY2(form->FindAction(name)->isEnabled() == form->CommandAvailable(name), qPrintable(name));
        for (const QString &name : disabled)
            QVERIFY2(!form->FindAction(name)->isEnabled(), qPrintable(name));
        // Two selected rows: no single owner to open.
        if (ownRow && enabled.contains("PeopleViewA")) {
            int second = -1;
            for (int r = row + 1; r < page->SearchCDS().RecordCount() && second < 0; ++r)
                if (DivisionOfRow(page, r) == 1)
                    second = r;
            page->Grid()->selectionModel()->select(page->Grid()->model()->index(second, 0),
                                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
            QCOMPARE(page->SelectedCount(), 2);
            QVERIFY(!form->FindAction("PeopleViewA")->isEnabled());
            QVERIFY(!form->FindAction("PeopleEditA")->isEnabled());
        }
        form->close();
    }

    // Opening from the owners grid: another department's owner opens read-only,
    // a second edit of an open owner activates its tab, an unknown mode is refused.
    void openOwnerProfile()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *page = form->PeoplesSearchPage();
        QTabWidget *pages = form->PageControl();
        // Finds the first own-department row and the first row of another department; both are
        // needed below.
        int own = -1, other = -1;
        for (int r = 0; r < page->SearchCDS().RecordCount(); ++r) {
            const bool mine = DivisionOfRow(page, r) == 1;
            if (mine && own < 0)
                own = r;
            if (!mine && other < 0)
                other = r;
        }
        QVERIFY(own >= 0 && other >= 0);
        // Returns the profile frame inside the tab at index, or null when there is no such tab.
        auto profileAt = [pages](int index) {
            return pages->widget(index) ? pages->widget(index)->findChild<TFr_PeopleInfoFrame *>() : nullptr;
        };

        // Asking for mode 1 on another department's owner opens a third tab in mode 2 (read-only),
        // makes it current and shows "View" with a mode icon in the status bar.
        page->Grid()->setCurrentIndex(page->Grid()->model()->index(other, 0));
        form->OpenOwnerProfile(1);
        QCOMPARE(pages->count(), 3);
        QVERIFY(pages->widget(2)->property("tag").toInt() >= 100000);
        QCOMPARE(pages->currentIndex(), 2);
        QVERIFY(profileAt(2));
        QCOMPARE(profileAt(2)->Mode(), 2);
        QVERIFY(!pages->tabText(2).isEmpty());
        QCOMPARE(form->StatusPanel(4)->text(), QString("View"));
        QVERIFY(!form->StatusModeIcon()->pixmap().isNull());
        // The group trees hold their redraws while a profile is on top.
        TParentDM *dm = TParentDM::Instance();
        QVERIFY(dm->PeoplesGroupsCDS.ControlsDisabled() && dm->CardsGroupsCDS.ControlsDisabled());
        // An unchanged read-only profile still allows Refresh but has nothing to save.
        QVERIFY(form->FindAction("PeopleRefreshA")->isEnabled());
        QVERIFY(!form->FindAction("PeopleSaveChangesA")->isEnabled());

        // Leaving the profile for the owners tab lets the group trees redraw again and clears the
        // mode text and icon.
        pages->setCurrentIndex(0);
        QVERIFY(!dm->PeoplesGroupsCDS.ControlsDisabled() && !dm->CardsGroupsCDS.ControlsDisabled());
        QVERIFY(form->StatusPanel(4)->text().isEmpty());
        QVERIFY(form->StatusModeIcon()->pixmap().isNull());
        // Mode 1 on an own-department owner opens a fourth tab for editing and shows "Edit".
        page->Grid()->setCurrentIndex(page->Grid()->model()->index(own, 0));
        form->OpenOwnerProfile(1);
        QCOMPARE(pages->count(), 4);
        QCOMPARE(profileAt(3)->Mode(), 1);
        QCOMPARE(form->StatusPanel(4)->text(), QString("Edit"));
        pages->setCurrentIndex(0);
        // Asking again for the same owner from the owners tab adds no tab; it makes the existing
        // profile tab 3 current.
        form->OpenOwnerProfile(1);
        QCOMPARE(pages->count(), 4);
        QCOMPARE(pages->currentIndex(), 3);

        // Mode 7 is refused with one message box and no new tab.
        form->OpenOwnerProfile(7);
        QCOMPARE(MessageBoxSeam::TakeShown().size(), 1);
        QCOMPARE(pages->count(), 4);

        // Unchanged profiles close without a question; the fixed tabs cannot be closed.
        QVERIFY(!form->CloseProfileTab(0));
        QVERIFY(form->CloseProfileTab(3));
        // What remains are two unchanged profiles, so closing them all asks nothing and leaves
        // only the two fixed tabs.
        QVERIFY(form->CloseAllProfileTabs());
        QCOMPARE(pages->count(), 2);
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        form->close();
    }

    // Double-clicking a row opens the owner for editing with 0028, read-only
    // with 0029 only, not at all without either; another department's owner
    // opens read-only whatever is held.
    void doubleClickOpens_data()
    {
        QTest::addColumn<QList<int>>("removed");
        QTest::addColumn<bool>("ownRow");
        QTest::addColumn<int>("mode"); // -1: nothing opens
        // Removing 28 and 29 from the full set is what the 0028 and 0029 in the comment above
        // refer to.
        QTest::newRow("edit right") << QList<int>{} << true << 1;
        QTest::newRow("view right only") << QList<int>{28} << true << 2;
        QTest::newRow("neither") << QList<int>{28, 29} << true << -1;
        QTest::newRow("other department") << QList<int>{} << false << 2;
    }

    void doubleClickOpens()
    {
        QFETCH(QList<int>, removed);
        QFETCH(bool, ownRow);
        QFETCH(int, mode);
        // Starts from the full set and takes out each removed right; removeAll drops every copy of
        // it.
        QList<int> rights = AllRightsButViewOnly();
        for (int r : removed)
            rights.removeAll(r);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, rights}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *page = form->PeoplesSearchPage();
        QTabWidget *pages = form->PageControl();
        int row = -1;
        for (int r = 0; r < page->SearchCDS().RecordCount() && row < 0; ++r)
            if ((DivisionOfRow(page, r) == 1) == ownRow)
                row = r;
        QVERIFY(row >= 0);
        QTableView *grid = page->Grid();
        const QModelIndex cell = grid->model()->index(row, 1);
        // Scrolled into view first, so the centre of visualRect lies inside the viewport.
        grid->scrollTo(cell);
        const QPoint at = grid->visualRect(cell).center();
        // A single click first makes the row current, then a double-click at the same point opens
        // it.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
        // Mode -1 means no tab is added. Otherwise a third tab holds a profile in the expected
        // mode for the PEOPLE_ID of the clicked row.
        if (mode < 0) {
            QCOMPARE(pages->count(), 2);
        } else {
            QCOMPARE(pages->count(), 3);
            auto *profile = pages->widget(2)->findChild<TFr_PeopleInfoFrame *>();
            QVERIFY(profile);
            QCOMPARE(profile->Mode(), mode);
            QCOMPARE(profile->PeopleID(), page->SearchCDS().ViewValue(row, page->SearchCDS().FieldIndex("PEOPLE_ID")).toLongLong());
        }
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        // Closes every profile before the window itself, so closing the form has no open profile
        // to ask about.
        QVERIFY(form->CloseAllProfileTabs());
        form->close();
    }

    // A modified profile asked on close: Cancel keeps the tab, No drops the
    // change, Yes saves it; the surname on the server tells which.
    void closeModifiedProfile_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("saved");
        // The answer is stored as an int from the mr* values and handed to the seam for the one
        // question that closing asks.
        QTest::newRow("cancel") << int(mrCancel) << false << false;
        QTest::newRow("no") << int(mrNo) << true << false;
        QTest::newRow("yes") << int(mrYes) << true << true;
    }

    void closeModifiedProfile()
    {
        QFETCH(int, answer);
        QFETCH(bool, closed);
        QFETCH(bool, saved);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *page = form->PeoplesSearchPage();
        int own = -1;
        for (int r = 0; r < page->SearchCDS().RecordCount() && own < 0; ++r)
            if (DivisionOfRow(page, r) == 1)
                own = r;
        QVERIFY(own >= 0);
        page->Grid()->setCurrentIndex(page->Grid()->model()->index(own, 0));
        // FieldValue reads the dataset's current record, so this relies on setting the grid's
        // current index having moved the dataset to row own.
        const qint64 key = page->SearchCDS().FieldValue("PEOPLE_ID").toLongLong();
        form->OpenOwnerProfile(1);
        QTabWidget *pages = form->PageControl();
        QCOMPARE(pages->count(), 3);
        auto *frame = pages->widget(2)->findChild<TFr_PeopleInfoFrame *>();
        QVERIFY(frame);
        // Focus, clearing and typed keys go through the edit the way an operator would;
        // processEvents then lets the change handlers mark the frame as modified.
        frame->LastNameEdit->setFocus();
        frame->LastNameEdit->clear();
        QTest::keyClicks(frame->LastNameEdit, "Zimina");
        QCoreApplication::processEvents();
        QVERIFY(frame->Modified());
        QVERIFY(form->FindAction("PeopleSaveChangesA")->isEnabled());
        MessageBoxSeam::QueueAnswer(answer);
        // Cancel keeps the tab; No and Yes close it. Either way exactly one question is shown.
        QCOMPARE(form->CloseProfileTab(2), closed);
        QCOMPARE(pages->count(), closed ? 2 : 3);
        QCOMPARE(MessageBoxSeam::TakeShown().size(), 1);
        // Trimmed so that trailing spaces in the stored surname do not decide the comparison; the
        // new surname reaches the server only on Yes.
        const QString surname = server.Scalar("SELECT L_NAME FROM PEOPLE WHERE PEOPLE_ID = ?", {key}).toString().trimmed();
        QCOMPARE(surname == "Zimina", saved);
        // After Cancel the tab is still open and modified, so No is queued so that
        // CloseAllProfileTabs drops the change instead of asking with nothing queued.
        if (!closed) {
            MessageBoxSeam::QueueAnswer(mrNo);
            QVERIFY(form->CloseAllProfileTabs());
        }
        form->close();
        MessageBoxSeam::TakeShown();
    }

    // Ctrl held on a tab's close button closes every other profile tab too.
    void ctrlCloseClosesOthers()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *page = form->PeoplesSearchPage();
        QTabWidget *pages = form->PageControl();
        // Three read-only profiles from rows 0, 1 and 2. Going back to the owners tab before each
        // keeps the current row in the owners grid, and the profiles land in tabs 2 to 4.
        for (int r = 0; r < 3; ++r) {
            pages->setCurrentIndex(0);
            page->Grid()->setCurrentIndex(page->Grid()->model()->index(r, 0));
            form->OpenOwnerProfile(2);
        }
        QCOMPARE(pages->count(), 5);
        // The fixed tab 0 has no close button on its right side.
        QVERIFY(!pages->tabBar()->tabButton(0, QTabBar::RightSide));
        auto *close = qobject_cast<QAbstractButton *>(pages->tabBar()->tabButton(3, QTabBar::RightSide));
        QVERIFY(close);
        QTest::keyPress(pages->tabBar(), Qt::Key_Control, Qt::ControlModifier);
        // Some platforms report no held Ctrl from a synthetic key press, and without it the click
        // would close only one tab.
        if (!(QApplication::queryKeyboardModifiers() & Qt::ControlModifier))
            QSKIP("this platform does not report a held Ctrl");
        // Clicking tab 3's close button with Ctrl held closes all three profiles, leaving the two
        // fixed tabs with owners current.
        close->click();
        QTest::keyRelease(pages->tabBar(), Qt::Key_Control);
        QCOMPARE(pages->count(), 2);
        QCOMPARE(pages->currentIndex(), 0);
        form->close();
    }

    // No stored layout: both trees closed, 250 wide when opened; a changed layout comes back for the user.
    void desktopLayout()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        // A user with no stored layout gets both trees closed and a tree width of 250.
        QVERIFY(!form->PeoplesSearchPage()->TreeOpen());
        QVERIFY(!form->CardsSearchPage()->TreeOpen());
        QCOMPARE(form->PeoplesSearchPage()->TreeWidth(), 250);
        form->PeoplesSearchPage()->TreeButton()->click();
        QVERIFY(form->PeoplesSearchPage()->TreeOpen());
        // Lets layout run after the tree opens, so the widget's real width can be checked against
        // the stored 250.
        QCoreApplication::processEvents();
        QCOMPARE(form->PeoplesSearchPage()->Tree()->width(), 250);
        for (TSearchPage *page : {form->PeoplesSearchPage(), form->CardsSearchPage()})
            QCOMPARE(page->Tree()->model()->headerData(0, Qt::Horizontal).toString(), QString("Groups"));
        // A tree width of 320 and a surname column of 222 are the changes that must come back for
        // the same user.
        form->PeoplesSearchPage()->SetTreeWidth(320);
        const int surname = form->PeoplesSearchPage()->ColumnOf("L_NAME");
        form->PeoplesSearchPage()->Grid()->setColumnWidth(surname, 222);
        QCoreApplication::processEvents();
        form->close();
        // Posted events are flushed after close and the first window is destroyed before the
        // second start, so the layout is saved before it is read again.
        QCoreApplication::sendPostedEvents(form.get());
        form.reset();

        // Same server, same user: the owners tree comes back open at 320, the cards tree stays
        // closed at 250, and the surname column is 222 again.
        form = StartEditor(server, &started);
        QVERIFY(started);
        QVERIFY(form->PeoplesSearchPage()->TreeOpen());
        QVERIFY(!form->CardsSearchPage()->TreeOpen());
        QCoreApplication::processEvents();
        QCOMPARE(form->PeoplesSearchPage()->TreeWidth(), 320);
        QCOMPARE(form->CardsSearchPage()->TreeWidth(), 250);
        // Column widths the operator set come back too.
        QCOMPARE(form->PeoplesSearchPage()->Grid()->columnWidth(surname), 222);
        form->close();
    }

    // At 1280 x 800 with both trees open: nothing asks for more width than the
    // screen has, the trees keep their width and the grid's columns fill it.
    void fitsSmallScreen()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        // Both trees are opened before the resize, so the width check covers the widest layout.
        for (TSearchPage *page : {form->PeoplesSearchPage(), form->CardsSearchPage()})
            page->SetTreeOpen(true);
        form->resize(1280, 800);
        for (int tab : {0, 1}) {
            form->PageControl()->setCurrentIndex(tab);
            QCoreApplication::processEvents();
            // The minimum size hint must fit in 1280, or the window could not stay exactly 1280
            // wide.
            QVERIFY2(form->minimumSizeHint().width() <= 1280, qPrintable(QString::number(form->minimumSizeHint().width())));
            QCOMPARE(form->width(), 1280);
            TSearchPage *page = tab == 0 ? form->PeoplesSearchPage() : form->CardsSearchPage();
            QCOMPARE(page->Tree()->width(), 250);
            QTableView *grid = page->Grid();
            // Sums the widths of the visible columns; with a viewport of 900 and columns that add
            // up to 880, the check below fails.
            int used = 0;
            for (int c = 0; c < grid->model()->columnCount(); ++c)
                if (!grid->isColumnHidden(c))
                    used += grid->columnWidth(c);
            QVERIFY2(used >= grid->viewport()->width(), qPrintable(QStringLiteral("%1 of %2").arg(used).arg(grid->viewport()->width())));
            // The full-name column must fit a long three-part name in the grid's own font.
            const int fullName = page->ColumnOf("FULL_NAME");
            QVERIFY(grid->columnWidth(fullName) >= grid->fontMetrics().horizontalAdvance("Иванова Александра Сергеевна"));
        }
        form->close();
    }

    // A click on a column header sorts the loaded rows by it and shows it; a
    // second click turns the order round. Right click opens the grid's menu,
    // and an empty grid says so.
    void gridHeaderMenuAndEmpty()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *page = form->PeoplesSearchPage();
        QTableView *grid = page->Grid();
        QHeaderView *header = grid->horizontalHeader();
        // The grid starts sorted by section 0.
        QCOMPARE(header->sortIndicatorSection(), 0);
        const int surname = page->ColumnOf("L_NAME");
        TClientDataSet &ds = page->SearchCDS();
        const int field = ds.FieldIndex("L_NAME");
        // Reads L_NAME for every loaded row in view order, so it shows the order the grid
        // presents.
        auto column = [&] {
            QStringList v;
            for (int r = 0; r < ds.RecordCount(); ++r)
                v << ds.ViewValue(r, field).toString();
            return v;
        };
        // A stable, case-insensitive sort of a copy: {"b", "A", "a"} ascending gives {"A", "a",
        // "b"}, since "A" and "a" tie and keep their order.
        auto sorted = [](QStringList v, bool descending) {
            std::stable_sort(v.begin(), v.end(), [descending](const QString &a, const QString &b) {
                const int c = a.compare(b, Qt::CaseInsensitive);
                return descending ? c > 0 : c < 0;
            });
            return v;
        };
        // Five pixels into the surname section at half the header's height, so the click lands on
        // that section and not on its edge.
        const QPoint at(header->sectionViewportPosition(surname) + 5, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(header->sortIndicatorSection(), surname);
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        // After the first click the loaded rows are in ascending order; after the second they are
        // descending.
        QCOMPARE(column(), sorted(column(), false));
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(column(), sorted(column(), true));
        // Descending must differ from ascending, which needs at least two distinct surnames in the
        // loaded rows.
        QVERIFY(column() != sorted(column(), false));
        // The grid model shows the rows in the dataset's order.
        QCOMPARE(page->GridModel()->CellValue(0, surname).toString(), column().first());

        // Emitting the signal directly opens the grid's menu as the active popup, without a real
        // right click.
        emit grid->customContextMenuRequested(QPoint(10, 10));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QStringList names;
        for (QAction *a : menu->actions())
            names << a->objectName();
        // The menu must hold these five actions among its items.
        for (const char *name : {"PeopleViewA", "PeopleEditA", "PeopleAddA", "PeoplesDownloadA", "SelectAllHoldersA"})
            QVERIFY2(names.contains(name), name);
        menu->close();

        // Empty: the grid's text shows where rows would be.
        auto inked = [grid] {
            const QImage image = grid->viewport()->grab().toImage();
            const QColor base = image.pixelColor(image.width() - 2, image.height() - 2);
            int count = 0;
            for (int y = 0; y < std::min(image.height(), 40); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += image.pixelColor(x, y) != base;
            return count;
        };
        // Closing the dataset empties the grid; more than 20 differing pixels show that something
        // is drawn where rows would be.
        ds.Close();
        QCoreApplication::processEvents();
        QVERIFY(inked() > 20);
        form->close();
    }

    // A saved profile shows in both grids at once: the name and the group it was saved with.
    void savedOwnerShowsInGrids()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *owners = form->PeoplesSearchPage(), *cards = form->CardsSearchPage();
        // An owner of this department that the cards grid shows too.
        int row = -1, cardRow = -1;
        qint64 key = 0;
        TClientDataSet &cds = cards->SearchCDS();
        // Looks for an own-department owner whose PEOPLE_ID is also among the loaded card rows;
        // row is set only once such a card row has been found.
        for (int r = 0; r < owners->SearchCDS().RecordCount() && row < 0; ++r) {
            if (DivisionOfRow(owners, r) != 1)
                continue;
            key = owners->SearchCDS().ViewValue(r, owners->SearchCDS().FieldIndex("PEOPLE_ID")).toLongLong();
            for (int c = 0; c < cds.RecordCount() && cardRow < 0; ++c)
                if (cds.ViewValue(c, cds.FieldIndex("PEOPLE_ID")).toLongLong() == key)
                    cardRow = c;
            if (cardRow >= 0)
                row = r;
        }
        QVERIFY(row >= 0);
        owners->Grid()->setCurrentIndex(owners->Grid()->model()->index(row, 0));
        form->OpenOwnerProfile(1);
        auto *frame = form->PageControl()->currentWidget()->findChild<TFr_PeopleInfoFrame *>();
        QVERIFY(frame);
        // The id of the owners' group named 'VIP Gold', used both to pick it and to check what was
        // saved.
        const qint64 group = server.Scalar("SELECT GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND NAME = 'VIP Gold'").toLongLong();
        frame->LastNameEdit->setFocus();
        frame->LastNameEdit->clear();
        QTest::keyClicks(frame->LastNameEdit, "Zimina");
        // Emitting Chosen stands for picking the group in the frame's group box, with its id and
        // name.
        emit frame->GroupBox->Chosen(group, QStringLiteral("VIP Gold"));
        // Saving must show no box, and the server must then hold the new group for this owner.
        form->FindAction("PeopleSaveChangesA")->trigger();
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        QCOMPARE(server.Scalar("SELECT GROUP_ID FROM PEOPLE WHERE PEOPLE_ID = ?", {key}).toLongLong(), group);
        TDataSetModel *om = owners->GridModel();
        int shown = -1;
        // Finds the owner's row by PEOPLE_ID; if the id appears more than once, the last match
        // wins.
        for (int r = 0; r < om->rowCount(); ++r)
            if (owners->SearchCDS().ViewValue(r, owners->SearchCDS().FieldIndex("PEOPLE_ID")).toLongLong() == key)
                shown = r;
        QVERIFY(shown >= 0);
        // The grid shows the new surname, and the GROUP_ID column shows the group's name and not
        // its id.
        QCOMPARE(om->CellValue(shown, owners->ColumnOf("L_NAME")).toString(), QString("Zimina"));
        QCOMPARE(om->CellValue(shown, owners->ColumnOf("GROUP_ID")).toString(), QString("VIP Gold"));
        // The cards dataset shows the saved surname on the row found before.
        QCOMPARE(cds.ViewValue(cardRow, cds.FieldIndex("L_NAME")).toString(), QString("Zimina"));
        // Nothing is left to save in the grids' own data.
        QCOMPARE(owners->SearchCDS().ChangeCount(), 0);
        QCOMPARE(cds.ChangeCount(), 0);
        form->close();
    }

    // Closing a profile goes back to the tab the operator opened it from.
    void closingProfileGoesBack()
    {
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, AllRightsButViewOnly()}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        QTabWidget *pages = form->PageControl();
        // A profile opened from the owners tab goes back to tab 0 when it closes.
        pages->setCurrentIndex(0);
        form->OpenOwnerProfile(2);
        QCOMPARE(pages->count(), 3);
        QVERIFY(form->CloseProfileTab(2));
        QCOMPARE(pages->currentIndex(), 0);
        // From the cards tab, with another profile opened and left in between.
        pages->setCurrentIndex(0);
        form->OpenOwnerProfile(2);
        // From the cards tab, row 5 of the cards grid opens a fourth tab. Closing it returns to
        // the cards tab and not to the profile tab visited in between.
        pages->setCurrentIndex(1);
        form->CardsSearchPage()->Grid()->setCurrentIndex(form->CardsSearchPage()->Grid()->model()->index(5, 0));
        form->OpenOwnerProfile(2);
        QCOMPARE(pages->count(), 4);
        QCOMPARE(pages->currentIndex(), 3);
        QVERIFY(form->CloseProfileTab(3));
        QCOMPARE(pages->currentIndex(), 1);
        form->close();
    }

    // The PIN column shows only with right 0078 or 0079.
    void pinColumn_data()
    {
        QTest::addColumn<QList<int>>("rights");
        QTest::addColumn<bool>("shown");
        // Without 78 or 79 the PIN column is hidden; either right alone shows it.
        QTest::newRow("without") << QList<int>{1, 25, 26} << false;
        QTest::newRow("0078") << QList<int>{1, 25, 26, 78} << true;
        QTest::newRow("0079") << QList<int>{1, 25, 26, 79} << true;
    }

    void pinColumn()
    {
        QFETCH(QList<int>, rights);
        QFETCH(bool, shown);
        TServerFixture server;
        QVERIFY2(server.Start({TTestUser{100, "cashier", kPassword, rights}}), qPrintable(server.Error()));
        bool started = false;
        auto form = StartEditor(server, &started);
        QVERIFY(started);
        TSearchPage *cards = form->CardsSearchPage();
        // The column is looked up by field name, so the check follows CARD_PIN wherever it sits in
        // the grid.
        QCOMPARE(!cards->Grid()->isColumnHidden(cards->ColumnOf("CARD_PIN")), shown);
        form->close();
    }
};

// QTEST_MAIN supplies main() and runs every private slot in order; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestSearch)
#include "tst_search.moc"
