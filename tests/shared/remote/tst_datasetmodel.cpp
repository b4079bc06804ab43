/*
 * Tests a table model and a tree model that sit over client datasets and keep the dataset cursor
 * and a Qt view in step. The table model is given columns by field, and a column can carry a
 * title, a lookup into another dataset or a check-box flag. The tree model builds its hierarchy
 * from a key field and a parent-key field. Each test shows a real view, drives changes from the
 * view side and from the dataset side, and checks that the model, the cursor and the current index
 * agree afterwards.
 */
#include "DataSetModel.h"
#include "MemoryAppServer.h"

#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTreeView>

namespace {

// Builds a group hierarchy with edge cases for the tree: group 1 is a root with a null parent, 2
// and 3 are its children, 4 is under 2, groups 5 and 6 form a cycle, and 7 points at parent 99,
// which does not exist.
void MakeGroups(TClientDataSet &d)
{
    d.FieldDefs() = {TFieldDef{"GROUP_ID", ftLargeint}, TFieldDef{"PARENT_ID", ftLargeint}, TFieldDef{"NAME", ftString, 60}};
    d.CreateDataSet();
    d.AppendRecord({1, QVariant(), "All"});
    d.AppendRecord({2, 1, "Gold"});
    d.AppendRecord({3, 1, "Silver"});
    d.AppendRecord({4, 2, "Gold VIP"});
    d.AppendRecord({5, 6, "Loop A"}); // 5 and 6 point at each other
    d.AppendRecord({6, 5, "Loop B"});
    d.AppendRecord({7, 99, "Orphan"});
    d.MergeChangeLog();
}

} // namespace

class TstDataSetModel : public QObject
{
    Q_OBJECT
private slots:
    void tableWithLookupAndCursorSync()
    {
        TClientDataSet groups;
        MakeGroups(groups);
        TClientDataSet cards;
        cards.FieldDefs() = {TFieldDef{"CARD_CODE", ftLargeint}, TFieldDef{"GROUP_ID", ftLargeint},
                             TFieldDef{"ACTIVE", ftBoolean}, TFieldDef{"ISSUED", ftDate}};
        cards.CreateDataSet();
        // 9007199254740993 is 2^53+1, so reading it back exactly as text at the first data check
        // proves the value never went through a double.
        cards.AppendRecord({9007199254740993LL, 2, true, QDate(2024, 5, 1)});
        cards.AppendRecord({100, 3, false, QVariant()});
        cards.AppendRecord({101, 42, true, QVariant()});

        TDataSetModel model(&cards);
        // Each entry is a field name, then an optional title, lookup dataset, lookup key field and
        // shown field, then a flag. The test reads the column whose flag is true through
        // Qt::CheckStateRole.
        model.SetColumns({{"CARD_CODE", "Card"},
                          {"GROUP_ID", "Group", &groups, "GROUP_ID", "NAME"},
                          {"ACTIVE", QString(), nullptr, {}, {}, true},
                          {"ISSUED"}});
        QTableView view;
        model.AttachView(&view);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString("Card"));
        // The ISSUED column has no title, so its header falls back to the field name.
        QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QString("ISSUED"));
        QCOMPARE(model.data(model.index(0, 0)).toString(), QString("9007199254740993"));
        QCOMPARE(model.data(model.index(0, 1)).toString(), QString("Gold"));
        QCOMPARE(model.data(model.index(2, 1)).toString(), QString()); // no such group
        QCOMPARE(model.data(model.index(0, 2), Qt::CheckStateRole).toInt(), int(Qt::Checked));
        // The date shows as day.month.year with zero padding: QDate(2024, 5, 1) gives
        // "01.05.2024".
        QCOMPARE(model.data(model.index(0, 3)).toString(), QString("01.05.2024"));

        // The lookup follows changes of the looked-up data.
        groups.Locate("GROUP_ID", 2);
        groups.Edit();
        groups.FieldByName("NAME")->SetValue("Platinum");
        groups.Post();
        QCOMPARE(model.data(model.index(0, 1)).toString(), QString("Platinum"));

        // View -> cursor and cursor -> view.
        view.setCurrentIndex(model.index(2, 0));
        // RecNo counts from 1, so row index 2 is record 3.
        QCOMPARE(cards.RecNo(), 3);
        cards.First();
        QCOMPARE(view.currentIndex().row(), 0);

        // Editing through the grid edits the current record.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // Setting data on row 1 first moves the cursor to record 2 and puts it in edit state, and
        // the change is only stored by the Post that follows.
        QVERIFY(model.setData(model.index(1, 2), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(cards.State(), dsEdit);
        QCOMPARE(cards.RecNo(), 2);
        cards.Post();
        QVERIFY(cards.FieldByName("ACTIVE")->AsBoolean());
        QVERIFY(!changed.isEmpty());
        QVERIFY(!model.setData(model.index(1, 1), 5)); // lookups are not edited

        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // The cursor is on record 2 (card 100), so that card is deleted, and the model reports the
        // change as a reset.
        cards.Delete();
        QCOMPARE(model.rowCount(), 2);
        QVERIFY(!reset.isEmpty());
        // Of the two cards left, only 9007199254740993 is active and in group 2. Card 101 is
        // active but in group 42, so one row remains.
        cards.SetFilter("ACTIVE = TRUE AND GROUP_ID = 2");
        cards.SetFiltered(true);
        QCOMPARE(model.rowCount(), 1);
    }

    // A grid on a dataset whose fields came from the server survives closing
    // and reopening it (the fields' definitions go with the data).
    void closeAndReopenUnderAGrid()
    {
        // An in-memory server table of five owners feeds the dataset, so the field definitions
        // come from the server when the dataset opens.
        TMemoryAppServer server;
        TMemTable &t = server.Tables["OwnersDSP"];
        t.Fields = {TFieldDef{"PEOPLE_ID", ftLargeint}, TFieldDef{"NAME", ftString, 60}};
        for (int i = 0; i < 5; ++i)
            t.Rows.push_back(TMemRow{{qint64(i + 1), QStringLiteral("Owner %1").arg(i)}, {}});
        TClientDataSet owners;
        owners.SetRemoteServer(&server);
        owners.SetProviderName("OwnersDSP");
        owners.Open();
        TDataSetModel model(&owners);
        model.SetColumns({{"PEOPLE_ID", "Key"}, {"NAME", "Name"}});
        QTableView view;
        model.AttachView(&view);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setCurrentIndex(model.index(2, 1));
        // Closing with a current index set must leave zero rows and invalid data rather than stale
        // records.
        owners.Close();
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.data(model.index(0, 1)).isValid());
        QTest::qWait(20); // the view repaints on a closed dataset
        owners.Open();
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(model.data(model.index(4, 1)).toString(), QString("Owner 4"));
    }

    void treeByParentKey()
    {
        TClientDataSet groups;
        MakeGroups(groups);
        TDataSetTreeModel model(&groups, "GROUP_ID", "PARENT_ID", "NAME");
        QTreeView view;
        model.AttachView(&view);
        QStringList roots;
        for (int i = 0; i < model.rowCount(); ++i)
            roots << model.index(i, 0).data().toString();
        // Orphan becomes a root because its parent 99 is missing. In the 5/6 cycle, Loop B is made
        // a root and Loop A stays below it, so the cycle is broken at exactly one point.
        QCOMPARE(roots, QStringList({"All", "Loop B", "Orphan"})); // the loop is cut once
        const QModelIndex all = model.index(0, 0);
        QCOMPARE(model.rowCount(all), 2);
        const QModelIndex gold = model.IndexOfKey(2);
        QCOMPARE(model.parent(gold), all);
        QCOMPARE(model.rowCount(gold), 1);
        // The result includes the key of the given node itself (1) and all its descendants, in no
        // fixed order, hence the sort before comparing.
        QVariantList below = model.KeysBelow(all);
        std::sort(below.begin(), below.end(), [](const QVariant &a, const QVariant &b) { return a.toLongLong() < b.toLongLong(); });
        QCOMPARE(below, QVariantList({1, 2, 3, 4}));

        // Selecting a node in the view moves the dataset cursor to that record, and Locate at the
        // next steps moves the view's current index the other way.
        view.setCurrentIndex(model.IndexOfKey(4));
        QCOMPARE(groups.FieldByName("NAME")->AsString(), QString("Gold VIP"));
        groups.Locate("GROUP_ID", 3);
        QCOMPARE(view.currentIndex(), model.IndexOfKey(3));

        // A record appended with parent 4 must show up as a new child of Gold VIP without
        // rebuilding the test's model.
        groups.AppendRecord({8, 4, "Gold VIP+"});
        QCOMPARE(model.rowCount(model.IndexOfKey(4)), 1);
    }
};

// The GUI test main is used because the tests show real table and tree views.
QTEST_MAIN(TstDataSetModel)
#include "tst_datasetmodel.moc"
