// Group changes of cards and owners on real windows (offscreen) against
// cs_server on a copy of the template database: the two parameter dialogs,
// the search tabs' commands from the selection to the database, a run that
// fails part-way, and what the server refuses.

#include "DCardParamsUnit.h"
#include "DPeopleParamsUnit.h"
#include "DataSetModel.h"
#include "DialogDriver.h"
#include "GroupChange.h"
#include "GroupPicker.h"
#include "LogOnDriver.h"
#include "MainForm.h"
#include "ParentDModule.h"
#include "RemoteConnection.h"
#include "RunState.h"
#include "SearchPages.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "cfg_Editor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

namespace {

// Every test user is created with this password, and every logon in these tests sends its digest.
constexpr char kPassword[] = "Popcorn1";
constexpr qint64 kGiftType = 990001; // a third account type (debit), for rows added in the dialog
// Id of the operator the form logs on as; the card tests also expect it as USER_ID of the
// transactions that the group change writes.
constexpr qint32 kCashier = 100;

// Opens the picker's tree, makes the node whose key is id current and confirms it with Return. If
// the model is not a TDataSetTreeModel, QVERIFY fails and returns from this helper only; the
// calling test still records the failure.
void ChooseGroup(TGroupPicker *picker, qint64 id)
{
    picker->ShowTree();
    auto *model = qobject_cast<TDataSetTreeModel *>(picker->Tree()->model());
    QVERIFY(model);
    picker->Tree()->setCurrentIndex(model->IndexOfKey(id));
    QTest::keyClick(picker->Tree(), Qt::Key_Return);
}

// A parameter set is a list of these [flag, value] pairs; the flag marks a value that is shared or
// switched on.
QVariant Pair(bool flag, const QVariant &value)
{
    return QVariantList{flag, value};
}

// Builds the ten-position owner set with every position unflagged and null, then flags the given
// 1-based positions. For example {{8, "Poster"}} sets element 7 to [true, "Poster"]. A position
// outside 1..10 would index past the list.
QVariantList OwnerSet(const QList<QPair<int, QVariant>> &flagged)
{
    QVariantList set(10, Pair(false, QVariant()));
    for (const auto &[position, value] : flagged)
        set[position - 1] = Pair(true, value);
    return set;
}

// Builds one eight-position account element. Position 1 always carries the type but stays
// unflagged unless position 1 is listed. AccountElement(t, {{3, 1}}) gives [[false, t], [false,
// null], [true, 1], then five unflagged nulls].
QVariant AccountElement(qint64 type, const QList<QPair<int, QVariant>> &flagged)
{
    QVariantList set(8, Pair(false, QVariant()));
    set[0] = Pair(false, type);
    for (const auto &[position, value] : flagged)
        set[position - 1] = Pair(true, value);
    return set;
}

// [flag, value] of a position (from 1).
QPair<bool, QVariant> At(const QVariant &set, int position)
{
    // A missing position, or a set that is not a list, gives {false, invalid}, because
    // QList::value falls back to a default value.
    const QVariantList pair = set.toList().value(position - 1).toList();
    return {pair.value(0).toBool(), pair.value(1)};
}

// Accepts both an invalid QVariant and a typed null, so a check passes whichever form the null
// arrives in.
bool IsNull(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

} // namespace

// All tests share one server database and one logged-on main form, and they run in declaration
// order. Tests that change rows pick different slices of the department's rows through OwnRows'
// skip, or restore what they changed, so a later test still finds the data it expects.
class TestGroupChange : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;
    // Copy of the template database with the three test users; Scalar and Exec reach its database
    // directly, beside the form's own connection.
    TServerFixture m_server;
    std::unique_ptr<TMainForm> m_form;
    // Ids looked up in initTestCase; each must be positive or the whole run stops there.
    qint64 m_cardGroup = 0, m_ownerGroup = 0, m_bonusType = 0, m_discountType = 0, m_unpayType = 0;

    // Both pages hold every row after initTestCase's LoadAll, which the row helpers below rely on.
    TSearchPage *Cards() const { return m_form->CardsSearchPage(); }
    TSearchPage *Owners() const { return m_form->PeoplesSearchPage(); }

    // Rows of the installation's department, from the skip-th one on.
    static QList<int> OwnRows(TSearchPage *page, int count, int skip)
    {
        // Because of short-circuit evaluation, skip is counted down only on rows of the run
        // state's department. With skip 3 the first three such rows are passed over and the 4th,
        // 5th and 6th are taken, stopping once count rows are found.
        TClientDataSet &ds = page->SearchCDS();
        const int division = ds.FieldIndex("DIVISION_ID");
        QList<int> rows;
        for (int r = 0; r < ds.RecordCount() && rows.size() < count; ++r)
            if (ds.ViewValue(r, division).toInt() == RunState().DivisionID && skip-- <= 0)
                rows << r;
        return rows;
    }

    // Selects the rows one after another (the selection order).
    static void Select(TSearchPage *page, const QList<int> &rows)
    {
        // The current index is set to the first row before anything is selected; rows must not be
        // empty. Each row is then added with its own select call, which gives the selection order
        // the page later reports.
        QTableView *grid = page->Grid();
        grid->clearSelection();
        grid->setCurrentIndex(grid->model()->index(rows.first(), 0));
        for (int r : rows)
            grid->selectionModel()->select(grid->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Reads the page's key field on a grid row; the row must exist.
    static qint64 KeyOf(TSearchPage *page, int row)
    {
        TClientDataSet &ds = page->SearchCDS();
        return ds.ViewValue(row, ds.FieldIndex(page->KeyFieldName())).toLongLong();
    }

    // Linear search over the grid; -1 when the key is not loaded.
    static int RowOfKey(TSearchPage *page, qint64 key)
    {
        for (int r = 0; r < page->SearchCDS().RecordCount(); ++r)
            if (KeyOf(page, r) == key)
                return r;
        return -1;
    }

    // Gives an invalid QVariant when the key is not in the grid, so a comparison against it fails
    // instead of crashing.
    static QVariant Value(TSearchPage *page, qint64 key, const char *field)
    {
        TClientDataSet &ds = page->SearchCDS();
        const int row = RowOfKey(page, key);
        return row < 0 ? QVariant() : ds.ViewValue(row, ds.FieldIndex(QString::fromLatin1(field)));
    }

    // Runs the query through the fixture's direct database access, so it shows what is stored, not
    // what the grid shows.
    QVariant Scalar(const QString &sql, const QVariantList &values = {}) { return m_server.Scalar(sql, values); }

    // Ok is set only when the call returned. Code and Error come from an ERemoteError. Args is
    // copied after the call, so the tests read the values the call wrote back into its arguments;
    // it stays empty when the call throws.
    struct TCall
    {
        bool Ok = false;
        int Code = 0;
        QString Error;
        QVariant Result;
        QVariantList Args;
    };

    // A call as another user on a connection of its own.
    TCall CallAs(const QString &user, const QString &method, QVariantList args)
    {
        TCall out;
        TRemoteConnection c;
        try {
            c.Open(0, QStringLiteral("127.0.0.1"), m_server.Port());
            c.LogOn(user, PasswordDigest(QString::fromLatin1(kPassword)));
            out.Result = c.Call(method, args);
            out.Ok = true;
            out.Args = args;
        } catch (const ERemoteError &e) {
            out.Code = e.Code();
            out.Error = e.Message();
        }
        c.Close();
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Points the runtime directory at a temporary one for this run.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Message boxes are collected rather than shown, so the tests can read and empty them
        // through TakeShown.
        MessageBoxSeam::Enable(true);
        // The watcher has the cashier's rights plus right 2, the right the tests switch on in the
        // run state to make the operator view-only.
        QList<int> viewer = AllRightsButViewOnly();
        viewer << 2;
        // Three operators: the cashier with every right the fixture grants short of view-only, the
        // watcher (view-only), and the clerk with only the listed rights.
        QVERIFY2(m_server.Start({TTestUser{kCashier, "cashier", kPassword, AllRightsButViewOnly()},
                                 TTestUser{101, "watcher", kPassword, viewer},
                                 TTestUser{102, "clerk", kPassword, {1, 25, 26, 28, 29}}}),
                 qPrintable(m_server.Error()));
        // Adds an account type of class 3, so a row added in the owner dialog has a type that no
        // owner holds and that differs from the bonus and discount types.
        QVERIFY(m_server.Exec("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, DELETED) "
                              "VALUES (?, 'Gift account', 1, 3, 0)",
                              {kGiftType}));
        // The card group is the lowest-id type-1 group that has a parent; the owner group is the
        // highest-id type-2 group.
        m_cardGroup =
            Scalar("SELECT MIN(GROUP_ID) FROM GROUPS WHERE GROUP_TYPE = 1 AND PARENT_ID IS NOT NULL").toLongLong();
        m_ownerGroup = Scalar("SELECT MAX(GROUP_ID) FROM GROUPS WHERE GROUP_TYPE = 2").toLongLong();
        // The lowest-id types of classes 1 and 2 serve as the bonus and discount types.
        m_bonusType = Scalar("SELECT MIN(ACCOUNT_TYPE_ID) FROM ACCOUNT_TYPES WHERE ACCOUNT_CLASS = 1").toLongLong();
        m_discountType = Scalar("SELECT MIN(ACCOUNT_TYPE_ID) FROM ACCOUNT_TYPES WHERE ACCOUNT_CLASS = 2").toLongLong();
        m_unpayType = Scalar("SELECT MIN(UNPAY_TYPE_ID) FROM UNPAY_TYPES").toLongLong();
        QVERIFY(m_cardGroup > 0 && m_ownerGroup > 0 && m_bonusType > 0 && m_discountType > 0 && m_unpayType > 0);

        // The server's root must be set and the run state reset before the form exists. LastUserID
        // is cleared, and the logon answer is queued before Startup, which asks for it.
        SetInstallRoot(m_server.Root());
        ResetRunState();
        cfg_Editor::LastUserID = 0;
        m_form = std::make_unique<TMainForm>();
        AnswerLogOn(QStringLiteral("cashier"), QString::fromLatin1(kPassword));
        QVERIFY(m_form->Startup());
        m_form->show();
        // Delivers the events posted while showing the form before the pages load their rows.
        QCoreApplication::sendPostedEvents(m_form.get());
        Cards()->LoadAll(nullptr);
        Owners()->LoadAll(nullptr);
        // Checks that the card grid holds every card in the database, which OwnRows and RowOfKey
        // depend on.
        QCOMPARE(Cards()->SearchCDS().RecordCount(), Scalar("SELECT COUNT(*) FROM CARDS").toInt());
    }

    void cleanupTestCase()
    {
        // Closes the form before destroying it, then empties any boxes still collected.
        if (m_form)
            m_form->close();
        m_form.reset();
        MessageBoxSeam::TakeShown();
    }

    void init()
    {
        // Each test starts with no leftover boxes and with the operator not view-only;
        // dialogsConfirmOnly switches right 2 on for its own part.
        MessageBoxSeam::TakeShown();
        RunState().RightsSet.insert(TRunState::RightKey(2), false);
    }

    // The card dialog: what it shows for the values it is given and what it gives back.
    void cardDialog_data()
    {
        // A status of -1 means the cards differ in status, and a group of -1 means they differ in
        // group; these are also the values StoreValues returns for mixed.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<double>("issued");
        QTest::addColumn<int>("group"); // 1000: the test's card group
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("outStatus");
        QTest::addColumn<QString>("outReason");
        QTest::addColumn<double>("outIssued");
        QTest::addColumn<int>("outGroup");
        // An issued value of 0.0 stands for a mixed date and comes back as kEmptyDateValue.
        const double day = 45000; // 15.03.2023
        QTest::newRow("mixed status stays mixed") << -1 << "" << 0.0 << -1 << "" << -1 << "" << kEmptyDateValue << -1;
        QTest::newRow("canceled cards show their reason") << 3 << "Lost" << day << -1 << "" << 3 << "Lost" << day << -1;
        QTest::newRow("an active card's reason is not shown") << 1 << "Old" << day << -1 << "" << 1 << "" << day << -1;
        QTest::newRow("switching to Active drops the reason")
            << 3 << "Lost" << 0.0 << -1 << "active" << 1 << "" << kEmptyDateValue << -1;
        QTest::newRow("an emptied date gives -700000")
            << 1 << "" << day << -1 << "clear issued" << 1 << "" << kEmptyDateValue << -1;
        // Group 0 and a negative group both show an empty box and come back as -1, like a mixed
        // group.
        QTest::newRow("group 0 stays empty") << 1 << "" << 0.0 << 0 << "" << 1 << "" << kEmptyDateValue << -1;
        QTest::newRow("a negative group stays empty") << 1 << "" << 0.0 << -7 << "" << 1 << "" << kEmptyDateValue << -1;
        QTest::newRow("a shared group shows") << 1 << "" << 0.0 << 1000 << "" << 1 << "" << kEmptyDateValue << 1000;
        QTest::newRow("a chosen group") << -1 << "" << 0.0 << -1 << "choose group" << -1 << "" << kEmptyDateValue
                                        << 1000;
    }

    void cardDialog()
    {
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(double, issued);
        QFETCH(int, group);
        QFETCH(QString, action);
        QFETCH(int, outStatus);
        QFETCH(QString, outReason);
        QFETCH(double, outIssued);
        QFETCH(int, outGroup);
        // Maps the data rows' placeholder 1000 to the real card group on the way in and on the way
        // out.
        const auto real = [this](int g) { return g == 1000 ? qint32(m_cardGroup) : g; };
        TDCardParamsForm dialog(m_form.get());
        dialog.LoadValues(status, issued, 0, reason, real(group));
        // The status combo holds statuses from 1 at index 0, so status 3 shows index 2; a mixed -1
        // shows no entry.
        QCOMPARE(dialog.StatusCB->currentIndex(), status == -1 ? -1 : status - 1);
        // The reason field is enabled and filled only for statuses 3 and 4; for other statuses it
        // stays empty even when a reason is passed.
        QCOMPARE(dialog.ReasonEdit->isEnabled(), status == 3 || status == 4);
        QCOMPARE(dialog.ReasonEdit->text(), status == 3 || status == 4 ? reason : QString());
        QCOMPARE(dialog.GroupBox->Text().isEmpty(), group != 1000);
        // An expiry of 0 is passed in, so the expiry field is empty and StoreValues gives
        // kEmptyDateValue.
        QVERIFY(dialog.ExpiresEdit->IsEmpty());
        if (action == "active")
            dialog.StatusCB->setCurrentIndex(0);
        else if (action == "clear issued")
            dialog.IssuedEdit->Clear();
        else if (action == "choose group")
            ChooseGroup(dialog.GroupBox, m_cardGroup);
        qint32 s = 0, g = 0;
        double i = 0, e = 0;
        // Starts the reason as "unset" so the test sees that StoreValues writes the reason even
        // when it is empty.
        QString r = QStringLiteral("unset");
        dialog.StoreValues(s, i, e, r, g);
        QCOMPARE(s, outStatus);
        QCOMPARE(r, outReason);
        QCOMPARE(i, outIssued);
        QCOMPARE(e, kEmptyDateValue);
        QCOMPARE(g, real(outGroup));
    }

    // Values go back only when confirmed; view-only operators cannot confirm either dialog.
    void dialogsConfirmOnly()
    {
        qint32 status = 1, group = qint32(m_cardGroup);
        double issued = 45000, expires = 0;
        QString reason;
        // The handler runs when the dialog appears. It changes the status, then cancels, so
        // EditCardParams must return false and leave status at 1.
        WhenShown("DCardParamsForm", [](QDialog *d) {
            auto *form = static_cast<TDCardParamsForm *>(d);
            form->StatusCB->setCurrentIndex(3);
            form->CancelBtn->click();
        });
        QVERIFY(!EditCardParams(status, issued, expires, reason, group, m_form.get()));
        QCOMPARE(status, 1);

        // With right 2 on the operator is view-only: OK is disabled, Return does not confirm, and
        // the status combo still shows the card's status but cannot change.
        RunState().RightsSet.insert(TRunState::RightKey(2), true);
        WhenShown("DCardParamsForm", [](QDialog *d) {
            auto *form = static_cast<TDCardParamsForm *>(d);
            QVERIFY(!form->OkBtn->isEnabled());
            QCOMPARE(form->StatusCB->currentIndex(), 0);
            QVERIFY(!form->StatusCB->isEnabled());
            QVERIFY(!form->GroupBox->Text().isEmpty());
            QTest::keyClick(form, Qt::Key_Return);
        });
        QVERIFY(!EditCardParams(status, issued, expires, reason, group, m_form.get()));
        // Owner set with sex 1 and source "Poster" shared; the view-only dialog must show them but
        // allow no switch, no added row and no including of account rows.
        QVariant owner = OwnerSet({{1, 1}, {8, "Poster"}});
        QVariant accounts = QVariantList{AccountElement(m_bonusType, {})};
        WhenShown("DPeopleParamsForm", [](QDialog *d) {
            auto *form = static_cast<TDPeopleParamsForm *>(d);
            QVERIFY(!form->OkBtn->isEnabled());
            QCOMPARE(form->SexCB->currentIndex(), 1);
            QCOMPARE(form->SourceEdit->text(), QString("Poster"));
            QVERIFY(!form->SexChk->isEnabled() && !form->InsertBtn->isEnabled());
            QVERIFY(!(form->AccountsGrid->model()->flags(form->AccountsGrid->model()->index(0, 0)) &
                      Qt::ItemIsUserCheckable));
        });
        QVERIFY(!EditOwnerParams(owner, accounts, m_form.get()));
        // The refused dialog wrote nothing back: position 1 still holds [true, 1].
        QCOMPARE(At(owner, 1), qMakePair(true, QVariant(1)));
        RunState().RightsSet.insert(TRunState::RightKey(2), false);
    }

    // The owner dialog shows only what the server flagged, and sends back the
    // switched positions; the rest keep what came.
    void ownerDialogOwnerSet()
    {
        TDPeopleParamsForm d(m_form.get());
        // From the checks below: position 1 is sex, 2 marital status, 3 language, 4 group, 5
        // automatic transfer, 6 mailing, 7 SMS, 8 source, 9 notes and 10 the non-payer type.
        const QVariantList in = OwnerSet({{1, 1},
                                          {3, 1049},
                                          {4, m_ownerGroup},
                                          {5, true},
                                          {6, false},
                                          {8, "Cinema site"},
                                          {9, QVariant()},
                                          {10, m_unpayType}});
        QVariantList withUnflagged = in;
        withUnflagged[1] = Pair(false, 1); // family status: not shared
        d.LoadParams(withUnflagged, QVariantList{});
        QCOMPARE(d.SexCB->currentIndex(), 1);
        QCOMPARE(d.MaritalCB->currentIndex(), -1);
        QCOMPARE(d.LanguageCB->currentData().toInt(), 1049);
        QVERIFY(!d.GroupBox->Text().isEmpty());
        // Flag values show as combo indexes: true gives index 1, false gives index 0, and the
        // unflagged SMS position shows -1.
        QCOMPARE(d.AutoTransferCB->currentIndex(), 1);
        QCOMPARE(d.MailingCB->currentIndex(), 0);
        QCOMPARE(d.SmsCB->currentIndex(), -1);
        QCOMPARE(d.SourceEdit->text(), QString("Cinema site"));
        // A flagged null note shows as an empty field.
        QVERIFY(d.NotesEdit->text().isEmpty());
        QCOMPARE(d.UnpayTypeCB->currentData().toLongLong(), m_unpayType);
        // A shared value shows with its switch off, and its editor stays disabled until the switch
        // is turned on.
        for (QCheckBox *c : {d.SexChk, d.SourceChk, d.UnpayTypeChk})
            QVERIFY(!c->isChecked());
        QVERIFY(!d.SexCB->isEnabled() && !d.SourceEdit->isEnabled() && !d.GroupBox->isEnabled());

        // Blanks only and a language switched on with none chosen send null;
        // a cleared non-payer box sends null too.
        d.SourceChk->setChecked(true);
        QVERIFY(d.SourceEdit->isEnabled());
        d.SourceEdit->setText("   ");
        d.LanguageChk->setChecked(true);
        d.LanguageCB->setCurrentIndex(-1);
        d.UnpayTypeChk->setChecked(true);
        d.UnpayTypeCB->setCurrentIndex(0);
        d.SexChk->setChecked(true);
        // Sex switched on with index 0 sends value 0 (position 1 below). The group is switched on
        // without a new choice, so it sends the group it showed.
        d.SexCB->setCurrentIndex(0);
        d.GroupChk->setChecked(true);
        QVariant owner, accounts;
        d.StoreParams(owner, accounts);
        // The owner set always comes back with all ten positions.
        QCOMPARE(owner.toList().size(), 10);
        QCOMPARE(At(owner, 8).first, true);
        QVERIFY(IsNull(At(owner, 8).second));
        QCOMPARE(At(owner, 3).first, true);
        QVERIFY(IsNull(At(owner, 3).second));
        QCOMPARE(At(owner, 10).first, true);
        QVERIFY(IsNull(At(owner, 10).second));
        QCOMPARE(At(owner, 1), qMakePair(true, QVariant(0)));
        QCOMPARE(At(owner, 4), qMakePair(true, QVariant(m_ownerGroup)));
        // Switched off: the flag is false and the value is what came.
        QCOMPARE(At(owner, 5), qMakePair(false, QVariant(true)));
        // The unflagged marital status comes back unflagged with the 1 it came with.
        QCOMPARE(At(owner, 2), qMakePair(false, QVariant(1)));
        // No account rows came in and none were added, so no account elements go back.
        QVERIFY(accounts.toList().isEmpty());
    }

    // Account rows: include and "Add" give the sign of the type, a row added in
    // the dialog cannot be excluded and is the only kind deleted, a repeated
    // type is refused, and "Unlock" sends position 3 = 0 without a reason.
    void ownerDialogAccounts()
    {
        TDPeopleParamsForm d(m_form.get());
        // The first row is the bonus type, blocked, with reason "Debt" and automatic levels on
        // (positions 3, 4 and 8 fill BLOCKED, BLOCK_REASON and AUTO_CHANGE_LEVELS). The second is
        // the discount type with a flagged null block, which shows as mixed.
        d.LoadParams(OwnerSet({}), QVariantList{AccountElement(m_bonusType, {{3, 1}, {4, "Debt"}, {8, 1}}),
                                                AccountElement(m_discountType, {{3, QVariant()}})});
        QAbstractItemModel *m = d.AccountsGrid->model();
        QCOMPARE(m->rowCount(), 2);
        TClientDataSet &rows = d.AccountsCDS;
        // The field checks read the dataset's current record, so the first row is made current.
        rows.First();
        QCOMPARE(rows.FieldValue("BLOCKED").toInt(), 1);
        QCOMPARE(rows.FieldValue("BLOCK_REASON").toString(), QString("Debt"));
        QCOMPARE(rows.FieldValue("AUTO_CHANGE_LEVELS").toInt(), 1);
        QCOMPARE(d.BlockedCB->currentIndex(), 1);
        // A server row that is not included cannot have its block switched or be deleted.
        QVERIFY(!d.BlockedChk->isEnabled() && !d.DeleteBtn->isEnabled());
        // Not included: "Add" cannot be set yet.
        QVERIFY(!(m->flags(m->index(0, TDPeopleParamsForm::acAdd)) & Qt::ItemIsUserCheckable));
        // Including the row comes first; only then does "Add" become checkable, and both must
        // take.
        QVERIFY(m->setData(m->index(0, TDPeopleParamsForm::acInclude), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(m->setData(m->index(0, TDPeopleParamsForm::acAdd), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(d.BlockedChk->isEnabled() && d.AutoLevelsChk->isEnabled());
        d.BlockedChk->setChecked(true);
        QVERIFY(d.BlockedCB->isEnabled() && d.BlockReasonEdit->isEnabled());
        d.BlockedCB->setCurrentIndex(0); // Unlock
        QVERIFY(!d.BlockReasonEdit->isEnabled());
        // Setting data on the second row also makes it the current record, so the field read below
        // is that row's.
        QVERIFY(m->setData(m->index(1, TDPeopleParamsForm::acInclude), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(rows.FieldValue("BLOCKED").toInt(), -1); // the second row, mixed

        // A row of its own: its type only, no excluding, and a repeated type refused.
        d.InsertBtn->click();
        QCOMPARE(m->rowCount(), 3);
        QVERIFY(d.DeleteBtn->isEnabled());
        QVERIFY(!(m->flags(m->index(2, TDPeopleParamsForm::acInclude)) & Qt::ItemIsUserCheckable));
        QVERIFY(!m->setData(m->index(2, TDPeopleParamsForm::acInclude), Qt::Unchecked, Qt::CheckStateRole));
        QVERIFY(m->flags(m->index(2, TDPeopleParamsForm::acType)) & Qt::ItemIsEditable);
        QVERIFY(!d.AutoLevelsChk->isEnabled());
        // The bonus type is already in the list, so the edit shows one box and leaves the row's
        // type at 0; the gift type is then accepted without a box.
        QVERIFY(m->setData(m->index(2, TDPeopleParamsForm::acType), m_bonusType, Qt::EditRole));
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].Text, QString("The following account type alrady exists in the list!"));
        QCOMPARE(rows.FieldValue("ACCOUNT_TYPE_ID").toLongLong(), 0);
        QVERIFY(m->setData(m->index(2, TDPeopleParamsForm::acType), kGiftType, Qt::EditRole));
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        // A server row cannot be deleted; an added one goes without a question.
        d.InsertBtn->click();
        QCOMPARE(m->rowCount(), 4);
        d.DeleteBtn->click();
        QCOMPARE(m->rowCount(), 3);
        d.AccountsGrid->setCurrentIndex(m->index(0, 1));
        QVERIFY(!d.DeleteBtn->isEnabled());
        d.DeleteAccountRow();
        QCOMPARE(m->rowCount(), 3);
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());

        QVariant owner, accounts;
        d.StoreParams(owner, accounts);
        const QVariantList sets = accounts.toList();
        QCOMPARE(sets.size(), 3);
        // An included row sends its type positive with "Add" and negative without it; for example
        // a type id 12 would go as -12.
        QCOMPARE(At(sets[0], 1), qMakePair(true, QVariant(m_bonusType))); // Add: positive
        QCOMPARE(At(sets[0], 3), qMakePair(true, QVariant(0)));           // Unlock
        QCOMPARE(At(sets[0], 4).first, false);
        QCOMPARE(At(sets[0], 8).first, false);
        QCOMPARE(At(sets[1], 1), qMakePair(true, QVariant(-m_discountType))); // no Add: negative
        QCOMPARE(At(sets[1], 3).first, false);
        // The added row sends its own type and position 8 as 0.
        QCOMPARE(At(sets[2], 1), qMakePair(true, QVariant(kGiftType))); // added here
        QCOMPARE(At(sets[2], 8), qMakePair(true, QVariant(0)));         // "Ban" as added
        // Positions 2, 5, 6 and 7 are never flagged in any element.
        for (const QVariant &set : sets)
            for (int reserved : {2, 5, 6, 7})
                QCOMPARE(At(set, reserved).first, false);
    }

    // Three cards through the command: the values chosen change, the mixed ones
    // stay each card's own, the status change leaves its transactions and the
    // grid shows the result.
    void cardsGroupChange()
    {
        // Page 1 is the cards tab, where the card command acts on the selection.
        m_form->PageControl()->setCurrentIndex(1);
        // The department's first three cards; the failing test takes the next three, so the two
        // runs do not touch each other's cards.
        const QList<int> rows = OwnRows(Cards(), 3, 0);
        QCOMPARE(rows.size(), 3);
        QList<qint64> cards;
        for (int r : rows)
            cards << KeyOf(Cards(), r);
        // Two issue dates and two groups among them: those are mixed.
        QVERIFY(m_server.Exec("UPDATE CARDS SET OFFERED = DATEADD(DAY, 1, OFFERED), GROUP_ID = ? WHERE CARD_CODE = ?",
                              {m_cardGroup + 1, cards[1]}));
        // Rereads the grid so the selection and the dialog see the changed values.
        Cards()->RefreshRows();
        Select(Cards(), rows);
        // Remembered so the test can show that the mixed fields keep each card's own value after
        // the run.
        const QVariant groupBefore = Scalar("SELECT GROUP_ID FROM CARDS WHERE CARD_CODE = ?", {cards[1]});
        const QVariant issuedBefore = Scalar("SELECT OFFERED FROM CARDS WHERE CARD_CODE = ?", {cards[1]});
        QAction *command = m_form->FindAction("CardsGroupChangeA");
        QVERIFY(command->isEnabled());
        bool shown = false;
        // Index 3 is status 4, which needs a reason. Only status, reason and expiry are set; issue
        // date and group stay mixed, so they are not sent.
        WhenShown("DCardParamsForm", [&](QDialog *dlg) {
            auto *d = static_cast<TDCardParamsForm *>(dlg);
            shown = true;
            QCOMPARE(d->StatusCB->currentIndex(), 0); // all active
            QVERIFY(d->IssuedEdit->IsEmpty());        // mixed
            QCOMPARE(d->ExpiresEdit->Value(), QDate(2029, 12, 31));
            QVERIFY(d->GroupBox->Text().isEmpty()); // mixed
            d->StatusCB->setCurrentIndex(3);
            d->ReasonEdit->setText("Stolen");
            d->ExpiresEdit->SetValue(QDate(2031, 6, 30));
            d->OkBtn->click();
        });
        command->trigger();
        QVERIFY(shown);
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        for (qint64 card : cards) {
            QCOMPARE(Scalar("SELECT STATUS FROM CARDS WHERE CARD_CODE = ?", {card}).toInt(), 4);
            QCOMPARE(Scalar("SELECT LOCK_REASON FROM CARDS WHERE CARD_CODE = ?", {card}).toString(), QString("Stolen"));
            QCOMPARE(Scalar("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {card}).toDate(), QDate(2031, 6, 30));
            // Each card must get exactly one transaction of operation type 7, written by the
            // cashier, with no account and with a time.
            QCOMPARE(
                Scalar("SELECT COUNT(*) FROM TRANSACTIONS WHERE CARD_CODE = ? AND OPERATION_TYPE = 7 AND USER_ID = ?"
                       " AND ACCOUNT_ID IS NULL AND TRANSACTION_TIME IS NOT NULL",
                       {card, kCashier})
                    .toInt(),
                1);
            QCOMPARE(Value(Cards(), card, "CARD_STATUS").toInt(), 4);
        }
        // The mixed fields are unchanged: the second card keeps its own group and issue date, and
        // the first card's group still differs from it.
        QCOMPARE(Scalar("SELECT GROUP_ID FROM CARDS WHERE CARD_CODE = ?", {cards[1]}), groupBefore);
        QCOMPARE(Scalar("SELECT OFFERED FROM CARDS WHERE CARD_CODE = ?", {cards[1]}), issuedBefore);
        QVERIFY(Scalar("SELECT GROUP_ID FROM CARDS WHERE CARD_CODE = ?", {cards[0]}) != groupBefore);
        // The selection survives the refresh, in its order.
        QCOMPARE(Cards()->SelectedKeys(), cards);

        // Back to active: the reason goes, and each card gets an "active" transaction.
        WhenShown("DCardParamsForm", [](QDialog *dlg) {
            auto *d = static_cast<TDCardParamsForm *>(dlg);
            QCOMPARE(d->ReasonEdit->text(), QString("Stolen"));
            d->StatusCB->setCurrentIndex(0);
            d->OkBtn->click();
        });
        command->trigger();
        for (qint64 card : cards) {
            QVERIFY(Scalar("SELECT LOCK_REASON FROM CARDS WHERE CARD_CODE = ?", {card}).isNull());
            QCOMPARE(
                Scalar("SELECT COUNT(*) FROM TRANSACTIONS WHERE CARD_CODE = ? AND OPERATION_TYPE = 8", {card}).toInt(),
                1);
        }
    }

    // A card deleted while the dialog was open: the cards before it change,
    // the rest do not, the operator is told which card and how many, and the
    // grid is read again.
    void cardsGroupChangeFailsPartWay()
    {
        m_form->PageControl()->setCurrentIndex(1);
        // Skips the three cards the previous test used and takes the 4th to 6th card of the
        // department.
        const QList<int> rows = OwnRows(Cards(), 3, 3);
        QCOMPARE(rows.size(), 3);
        QList<qint64> cards;
        for (int r : rows)
            cards << KeyOf(Cards(), r);
        Select(Cards(), rows);
        WhenShown("DCardParamsForm", [&](QDialog *dlg) {
            auto *d = static_cast<TDCardParamsForm *>(dlg);
            // Deletes the second card after the dialog has opened, so the refusal comes from the
            // run itself.
            QVERIFY(m_server.Exec("UPDATE CARDS SET DELETED = 1 WHERE CARD_CODE = ?", {cards[1]}));
            // Index 1 is status 2, the status the first card ends with.
            d->StatusCB->setCurrentIndex(1); // Inactive
            d->OkBtn->click();
        });
        m_form->FindAction("CardsGroupChangeA")->trigger();
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].Icon, int(miError));
        // One error box names the deleted card and the counts. Only the card before it changed;
        // the card after it keeps status 1 and has no transactions, so the run stops at the
        // failing card.
        QVERIFY2(shown[0].Text.contains(QString::number(cards[1])) && shown[0].Text.contains("is deleted") &&
                     shown[0].Text.contains("Cards changed: 1; not changed: 2."),
                 qPrintable(shown[0].Text));
        QCOMPARE(Scalar("SELECT STATUS FROM CARDS WHERE CARD_CODE = ?", {cards[0]}).toInt(), 2);
        QCOMPARE(Scalar("SELECT STATUS FROM CARDS WHERE CARD_CODE = ?", {cards[1]}).toInt(), 1);
        QCOMPARE(Scalar("SELECT STATUS FROM CARDS WHERE CARD_CODE = ?", {cards[2]}).toInt(), 1);
        QCOMPARE(Scalar("SELECT COUNT(*) FROM TRANSACTIONS WHERE CARD_CODE = ?", {cards[2]}).toInt(), 0);
        QCOMPARE(Value(Cards(), cards[0], "CARD_STATUS").toInt(), 2);
        // Restores the card for the tests that follow.
        QVERIFY(m_server.Exec("UPDATE CARDS SET DELETED = 0 WHERE CARD_CODE = ?", {cards[1]}));
    }

    // The batches of a large run: each a call of its own, a refused card in a
    // later batch keeps the batches before, and the progress may stop the run.
    void cardRunsInBatches()
    {
        TParentDM &dm = *m_form->DataModule();
        QList<qint64> cards;
        // The 7th to 9th cards of the department, left alone by the two card tests before.
        for (int row : OwnRows(Cards(), 3, 6))
            cards << KeyOf(Cards(), row);
        QCOMPARE(cards.size(), 3);
        TCardChange change;
        change.Expires = QDate(2032, 1, 31);
        // A card that does not exist after the three real ones, and one more after it.
        TCardChangeOutcome out = ChangeCardParams(dm, cards + QList<qint64>{1, cards[0]}, change);
        QCOMPARE(out.Changed, 3);
        QCOMPARE(out.NotChanged, 2);
        QCOMPARE(out.FailedCard, 1);
        QVERIFY2(out.Error.contains("does not exist"), qPrintable(out.Error));
        QCOMPARE(Scalar("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {cards[2]}).toDate(), QDate(2032, 1, 31));
        // Stopped before the second batch.
        int calls = 0;
        change.Expires = QDate(2033, 1, 31);
        // kCardsPerCall copies of the first card plus the second card make kCardsPerCall + 1
        // cards, one more than a batch holds.
        QList<qint64> many(kCardsPerCall, cards[0]);
        many << cards[1];
        // The callback returns false once done reaches total - 1. The test expects two calls and a
        // cancelled run after the first batch, so the second card, alone in the next batch, keeps
        // the expiry from the first run.
        out = ChangeCardParams(dm, many, change, [&calls](int done, int total) {
            ++calls;
            return done < total - 1;
        });
        QCOMPARE(calls, 2);
        QVERIFY(out.Cancelled);
        QCOMPARE(out.Changed, kCardsPerCall);
        QCOMPARE(out.NotChanged, 1);
        QCOMPARE(Scalar("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {cards[0]}).toDate(), QDate(2033, 1, 31));
        QCOMPARE(Scalar("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {cards[1]}).toDate(), QDate(2032, 1, 31));
    }

    // Three owners through the command: mixed values shown as such and left
    // alone, the switched ones set, an account type added to every owner and
    // the existing accounts locked with a reason.
    void peoplesGroupChange()
    {
        // Page 0 is the owners tab.
        m_form->PageControl()->setCurrentIndex(0);
        const QList<int> rows = OwnRows(Owners(), 3, 0);
        QCOMPARE(rows.size(), 3);
        QList<qint64> owners;
        for (int r : rows)
            owners << KeyOf(Owners(), r);
        // Sex and FLAGS differ across the three owners, while SOURCE is the same for all, so the
        // dialog must show the first two as mixed and the source as shared.
        const QList<int> sex = {0, 1, 1}, flags = {0, 1, 5};
        for (int i = 0; i < 3; ++i)
            QVERIFY(m_server.Exec("UPDATE PEOPLE SET SEX = ?, FLAGS = ?, SOURCE = 'Poster' WHERE PEOPLE_ID = ?",
                                  {sex[i], flags[i], owners[i]}));
        // Blocking only the first owner's accounts makes the bonus row's block mixed (-1).
        QVERIFY(m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BLOCKED = 1, BLOCK_REASON = 'Old' WHERE PEOPLE_ID = ?",
                              {owners[0]}));
        // None of the three owners has a discount account yet, so the added row must create one
        // for each.
        QCOMPARE(Scalar("SELECT COUNT(*) FROM PEOPLE_ACCOUNTS WHERE ACCOUNT_TYPE_ID = ? AND PEOPLE_ID IN (?, ?, ?)",
                        {m_discountType, owners[0], owners[1], owners[2]})
                     .toInt(),
                 0);
        Select(Owners(), rows);
        QAction *command = m_form->FindAction("PeoplesGroupChangeA");
        QVERIFY(command->isEnabled());
        bool shown = false;
        WhenShown("DPeopleParamsForm", [&](QDialog *dlg) {
            auto *d = static_cast<TDPeopleParamsForm *>(dlg);
            shown = true;
            QCOMPARE(d->SexCB->currentIndex(), -1);
            QCOMPARE(d->AutoTransferCB->currentIndex(), -1);
            QCOMPARE(d->SmsCB->currentIndex(), -1);
            QCOMPARE(d->SourceEdit->text(), QString("Poster"));
            QAbstractItemModel *m = d->AccountsGrid->model();
            QCOMPARE(m->rowCount(), 1);
            QCOMPARE(d->AccountsCDS.FieldValue("ACCOUNT_TYPE_ID").toLongLong(), m_bonusType);
            QCOMPARE(d->AccountsCDS.FieldValue("BLOCKED").toInt(), -1);
            // Mailing switched on with index 1 sets bit 2 of FLAGS and keeps the other bits: 0
            // becomes 2, 1 becomes 3 and 5 becomes 7.
            d->MailingChk->setChecked(true);
            d->MailingCB->setCurrentIndex(1);
            d->GroupChk->setChecked(true);
            ChooseGroup(d->GroupBox, m_ownerGroup);
            // Includes the bonus row, blocks it with a typed reason, then adds a row of the
            // discount type.
            QVERIFY(m->setData(m->index(0, TDPeopleParamsForm::acInclude), Qt::Checked, Qt::CheckStateRole));
            d->BlockedChk->setChecked(true);
            d->BlockedCB->setCurrentIndex(1);
            QTest::keyClicks(d->BlockReasonEdit, "Fraud check");
            d->InsertBtn->click();
            QVERIFY(m->setData(m->index(1, TDPeopleParamsForm::acType), m_discountType, Qt::EditRole));
            d->OkBtn->click();
        });
        command->trigger();
        QVERIFY(shown);
        QVERIFY(MessageBoxSeam::TakeShown().isEmpty());
        // New account keys lie above prefix * 10^13, so with a prefix of 3 an id must exceed
        // 30000000000000.
        const qint64 prefix = Scalar("SELECT INT_VALUE FROM SERVER_SETTINGS WHERE NAME = 'KEY_PREFIX'").toLongLong();
        for (int i = 0; i < 3; ++i) {
            const qint64 o = owners[i];
            // Sex was left mixed, so each owner keeps its own value.
            QCOMPARE(Scalar("SELECT SEX FROM PEOPLE WHERE PEOPLE_ID = ?", {o}).toInt(), sex[i]);
            QCOMPARE(Scalar("SELECT FLAGS FROM PEOPLE WHERE PEOPLE_ID = ?", {o}).toInt(), flags[i] | 2);
            QCOMPARE(Scalar("SELECT GROUP_ID FROM PEOPLE WHERE PEOPLE_ID = ?", {o}).toLongLong(), m_ownerGroup);
            QCOMPARE(Scalar("SELECT SOURCE FROM PEOPLE WHERE PEOPLE_ID = ?", {o}).toString(), QString("Poster"));
            QCOMPARE(Scalar("SELECT BLOCKED FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                            {o, m_bonusType})
                         .toInt(),
                     1);
            QCOMPARE(Scalar("SELECT BLOCK_REASON FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                            {o, m_bonusType})
                         .toString(),
                     QString("Fraud check"));
            // The new discount account: a key of the installation, the type's first level (0 without levels),
            // transfer as the owner's flag 1.
            QVERIFY(Scalar("SELECT PEOPLE_ACCOUNT_ID FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                           {o, m_discountType})
                        .toLongLong() > prefix * 10000000000000LL);
            const qint64 firstLevel = Scalar("SELECT FIRST 1 ACCOUNT_LEVEL_ID FROM ACCOUNT_LEVELS WHERE ACCOUNT_TYPE_ID = ? "
                                             "AND DELETED = 0 ORDER BY LEVEL_NO", {m_discountType}).toLongLong();
            QCOMPARE(Scalar("SELECT ACCOUNT_LEVEL_ID FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                            {o, m_discountType})
                         .toLongLong(),
                     firstLevel);
            QCOMPARE(
                Scalar("SELECT AUTO_CHANGE_LEVELS FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                       {o, m_discountType})
                    .toInt(),
                0); // added with "Ban"
            QCOMPARE(Scalar("SELECT BLOCKED FROM PEOPLE_ACCOUNTS WHERE PEOPLE_ID = ? AND ACCOUNT_TYPE_ID = ?",
                            {o, m_discountType})
                         .toInt(),
                     0);
            // The grid was reread after the run, so it shows the new group.
            QCOMPARE(Value(Owners(), o, "GROUP_ID").toLongLong(), m_ownerGroup);
        }
    }

    // An owner moved to another department while the dialog was open: nothing
    // changes for anybody, the operator hears which owner, the grid is read again.
    void peoplesGroupChangeRefused()
    {
        m_form->PageControl()->setCurrentIndex(0);
        // The 4th to 6th owners of the department, untouched by peoplesGroupChange.
        const QList<int> rows = OwnRows(Owners(), 3, 3);
        QList<qint64> owners;
        for (int r : rows)
            owners << KeyOf(Owners(), r);
        // The refusal names the owner by login, so the login is read before the run.
        const QString login = Scalar("SELECT LOGIN FROM PEOPLE WHERE PEOPLE_ID = ?", {owners[1]}).toString();
        const QVariant notes = Scalar("SELECT NOTES FROM PEOPLE WHERE PEOPLE_ID = ?", {owners[0]});
        Select(Owners(), rows);
        WhenShown("DPeopleParamsForm", [&](QDialog *dlg) {
            auto *d = static_cast<TDPeopleParamsForm *>(dlg);
            // Moves the second owner to department 2 after the dialog has opened.
            QVERIFY(m_server.Exec("UPDATE PEOPLE SET DIVISION_ID = 2 WHERE PEOPLE_ID = ?", {owners[1]}));
            d->NotesChk->setChecked(true);
            d->NotesEdit->setText("Never seen");
            d->OkBtn->click();
        });
        m_form->FindAction("PeoplesGroupChangeA")->trigger();
        const QList<MessageBoxSeam::TShownBox> shown = MessageBoxSeam::TakeShown();
        QCOMPARE(shown.size(), 1);
        // Unlike the card run, the owner run keeps nothing: the counts read 0 changed and 3 not
        // changed.
        QVERIFY2(shown[0].Text.contains(login) && shown[0].Text.contains("another department") &&
                     shown[0].Text.contains("Owners changed: 0; not changed: 3."),
                 qPrintable(shown[0].Text));
        // The first owner, placed before the refused one, also keeps its notes, and no owner got
        // the new text.
        QCOMPARE(Scalar("SELECT NOTES FROM PEOPLE WHERE PEOPLE_ID = ?", {owners[0]}), notes);
        QCOMPARE(Scalar("SELECT COUNT(*) FROM PEOPLE WHERE NOTES = 'Never seen'").toInt(), 0);
        // The reread grid already shows the owner in department 2.
        QCOMPARE(Value(Owners(), owners[1], "DIVISION_ID").toInt(), 2);
        // Moves the owner back for the tests that follow.
        QVERIFY(m_server.Exec("UPDATE PEOPLE SET DIVISION_ID = 1 WHERE PEOPLE_ID = ?", {owners[1]}));
    }

    // What the server refuses, whatever a client sends: rights, departments and values.
    void serverRefuses_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args"); // which arguments, see below
        QTest::addColumn<int>("code");     // 0: answered, false
        QTest::addColumn<QString>("text");
        // The clerk lacks the right the message names; the watcher has rights but is view-only.
        QTest::newRow("cards without 0037") << "clerk"
                                            << "CS_Change_Card_Params"
                                            << "own card" << int(reAccessDenied) << "0037";
        QTest::newRow("cards when view only") << "watcher"
                                              << "CS_Change_Card_Params"
                                              << "own card" << int(reAccessDenied) << "only view";
        // The only row whose call is answered rather than refused: the result is false and the
        // refused card comes back in the arguments.
        QTest::newRow("a card of another department") << "cashier"
                                                      << "CS_Change_Card_Params"
                                                      << "own and foreign cards" << 0 << "another department";
        QTest::newRow("an unknown card alone") << "cashier"
                                               << "CS_Change_Card_Params"
                                               << "unknown card" << int(reServer) << "does not exist";
        QTest::newRow("an unknown status") << "cashier"
                                           << "CS_Change_Card_Params"
                                           << "status 7" << int(reBadArguments) << "status";
        QTest::newRow("an owner group for cards") << "cashier"
                                                  << "CS_Change_Card_Params"
                                                  << "owner group" << int(reBadArguments) << "not a group of cards";
        // A reason of 256 characters, one past the 255 the message names.
        QTest::newRow("a reason too long") << "cashier"
                                           << "CS_Change_Card_Params"
                                           << "long reason" << int(reBadArguments) << "255";
        QTest::newRow("owners without 0096") << "clerk"
                                             << "CS_Change_People_Params"
                                             << "read" << int(reAccessDenied) << "0096";
        // With the same rights the watcher may read (serverReadsSharedValues); writing notes is
        // refused.
        QTest::newRow("owners written when view only") << "watcher"
                                                       << "CS_Change_People_Params"
                                                       << "notes" << int(reAccessDenied) << "only view";
        QTest::newRow("an owner of another department")
            << "cashier"
            << "CS_Change_People_Params"
            << "foreign read" << int(reAccessDenied) << "another department";
        QTest::newRow("an account type twice") << "cashier"
                                               << "CS_Change_People_Params"
                                               << "type twice" << int(reBadArguments) << "twice";
        // 70000 is sent as the language to be refused as out of range.
        QTest::newRow("a language out of range") << "cashier"
                                                 << "CS_Change_People_Params"
                                                 << "language" << int(reBadArguments) << "language";
        // Notes of 1001 characters, one past the 1000 the message names.
        QTest::newRow("notes too long") << "cashier"
                                        << "CS_Change_People_Params"
                                        << "long notes" << int(reBadArguments) << "1000";
        QTest::newRow("an unknown non-payer type") << "cashier"
                                                   << "CS_Change_People_Params"
                                                   << "unpay" << int(reBadArguments) << "non-payer";
        QTest::newRow("a card group for owners") << "cashier"
                                                 << "CS_Change_People_Params"
                                                 << "card group" << int(reBadArguments) << "not a group of owners";
    }

    void serverRefuses()
    {
        QFETCH(QString, user);
        QFETCH(QString, method);
        QFETCH(QString, args);
        QFETCH(int, code);
        QFETCH(QString, text);
        // The own card is the highest card of an owner in department 1, the foreign card one in
        // department 2, and the foreign owner is the highest owner of department 3.
        const qint64 ownCard = Scalar("SELECT MAX(C.CARD_CODE) FROM CARDS C JOIN PEOPLE P ON P.PEOPLE_ID = C.PEOPLE_ID "
                                      "WHERE P.DIVISION_ID = 1")
                                   .toLongLong();
        const qint64 foreignCard =
            Scalar("SELECT MAX(C.CARD_CODE) FROM CARDS C JOIN PEOPLE P ON P.PEOPLE_ID = C.PEOPLE_ID "
                   "WHERE P.DIVISION_ID = 2")
                .toLongLong();
        const qint64 ownOwner = Scalar("SELECT MAX(PEOPLE_ID) FROM PEOPLE WHERE DIVISION_ID = 1").toLongLong();
        const qint64 foreignOwner = Scalar("SELECT MAX(PEOPLE_ID) FROM PEOPLE WHERE DIVISION_ID = 3").toLongLong();
        // Values before the call, compared at the end to show that a refused call keeps nothing.
        const QVariant expiryBefore = Scalar("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {ownCard});
        const QVariant notesBefore = Scalar("SELECT NOTES FROM PEOPLE WHERE PEOPLE_ID = ?", {ownOwner});
        QVariantList a;
        if (method == "CS_Change_Card_Params") {
            QVariant cards = ownCard;
            if (args == "own and foreign cards")
                cards = QVariantList{ownCard, foreignCard};
            else if (args == "unknown card")
                cards = qint64(5);
            // Six card arguments in this order: the cards (one code or a list), status, issue
            // date, expiry, group and reason. Each "status 7", "owner group" and "long reason" row
            // changes exactly one of them.
            a = {cards,
                 args == "status 7" ? 7 : -1,
                 QVariant(),
                 QDate(2035, 1, 1),
                 args == "owner group" ? qint32(m_ownerGroup) : -1,
                 args == "long reason" ? QString(256, QLatin1Char('x')) : QString()};
        } else {
            QVariantList owner = OwnerSet({});
            QVariantList accounts;
            if (args == "notes")
                owner = OwnerSet({{9, "Refused"}});
            else if (args == "type twice")
                accounts = {AccountElement(m_bonusType, {}), AccountElement(-m_bonusType, {})};
            else if (args == "language")
                owner = OwnerSet({{3, 70000}});
            else if (args == "long notes")
                owner = OwnerSet({{9, QString(1001, QLatin1Char('n'))}});
            else if (args == "unpay")
                owner = OwnerSet({{10, qint64(987654)}});
            else if (args == "card group")
                owner = OwnerSet({{4, m_cardGroup}});
            // Flags position 1 of each account element, so the "type twice" row sends the bonus
            // type with both signs switched on, and the server refuses it as one type given twice.
            for (QVariant &e : accounts) {
                QVariantList set = e.toList();
                set[0] = Pair(true, At(e, 1).second);
                e = set;
            }
            // Four owner arguments: a read flag (true for "read" and "foreign read"), the owner
            // list, the owner set and the account elements.
            a = {args.endsWith("read"), QVariantList{args == "foreign read" ? foreignOwner : ownOwner}, owner,
                 accounts};
        }
        const TCall r = CallAs(user, method, a);
        // The answered case: Args[0] comes back as a list holding 1, the foreign card and the
        // reason text.
        if (code == 0) {
            QVERIFY2(r.Ok, qPrintable(r.Error));
            QCOMPARE(r.Result.toBool(), false);
            const QVariantList refused = r.Args.value(0).toList();
            QCOMPARE(refused.value(0).toInt(), 1);
            QCOMPARE(refused.value(1).toLongLong(), foreignCard);
            QVERIFY2(refused.value(2).toString().contains(text), qPrintable(refused.value(2).toString()));
        } else {
            QVERIFY(!r.Ok);
            QCOMPARE(r.Code, code);
            QVERIFY2(r.Error.contains(text), qPrintable(r.Error));
        }
        // Nothing of a refused call is kept.
        QCOMPARE(Scalar("SELECT EXP_DATE FROM CARDS WHERE CARD_CODE = ?", {ownCard}), expiryBefore);
        QCOMPARE(Scalar("SELECT NOTES FROM PEOPLE WHERE PEOPLE_ID = ?", {ownOwner}), notesBefore);
    }

    // Read mode: the values every owner shares and one element per account type;
    // a view-only operator may read; a write without any switch changes nothing.
    void serverReadsSharedValues()
    {
        // Owners no other test changes (they take the first rows of the grid).
        const QList<qint64> owners = {
            Scalar("SELECT MAX(PEOPLE_ID) FROM PEOPLE WHERE DIVISION_ID = 1 AND SEX = 0").toLongLong(),
            Scalar("SELECT MAX(PEOPLE_ID) FROM PEOPLE WHERE DIVISION_ID = 1 AND SEX = 1").toLongLong()};
        // Gives both owners the same language and notes and no non-payer type, and the same
        // account block and levels, so reading reports those values as shared.
        QVERIFY(m_server.Exec(
            "UPDATE PEOPLE SET LANG = 1049, NOTES = 'Same', UNPAY_TYPE_ID = NULL WHERE PEOPLE_ID IN (?, ?)",
            {owners[0], owners[1]}));
        QVERIFY(
            m_server.Exec("UPDATE PEOPLE_ACCOUNTS SET BLOCKED = 0, AUTO_CHANGE_LEVELS = 1 WHERE PEOPLE_ID IN (?, ?)",
                          {owners[0], owners[1]}));
        // Read mode takes null sets and fills Args[2] and Args[3]; the view-only watcher is
        // allowed to read.
        const TCall r = CallAs("watcher", "CS_Change_People_Params",
                               {true, QVariantList{owners[0], owners[1]}, QVariant(), QVariant()});
        QVERIFY2(r.Ok, qPrintable(r.Error));
        const QVariant set = r.Args.value(2);
        QCOMPARE(set.toList().size(), 10);
        QCOMPARE(At(set, 1).first, false); // one man, one woman
        QCOMPARE(At(set, 3), qMakePair(true, QVariant(qint64(1049))));
        QCOMPARE(At(set, 9), qMakePair(true, QVariant("Same")));
        QCOMPARE(At(set, 10).first, true); // neither has one
        QVERIFY(IsNull(At(set, 10).second));
        const QVariantList accounts = r.Args.value(3).toList();
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(At(accounts[0], 1).second.toLongLong(), m_bonusType);
        // Shared account values come back flagged: position 3 as BLOCKED 0 and position 8 as
        // AUTO_CHANGE_LEVELS 1.
        QCOMPARE(At(accounts[0], 3), qMakePair(true, QVariant(qint64(0))));
        QCOMPARE(At(accounts[0], 8), qMakePair(true, QVariant(qint64(1))));

        // The values as read, every switch off: nothing is written.
        QVariantList off;
        // Copies every owner value as read with its flag off.
        for (const QVariant &pair : set.toList())
            off << Pair(false, pair.toList().value(1));
        const QVariant updated = Scalar("SELECT UPDATE_DATE FROM PEOPLE WHERE PEOPLE_ID = ?", {owners[0]});
        // The owner set is sent with every flag off and the account elements as read; an unchanged
        // UPDATE_DATE shows the owner row was not written.
        const TCall w =
            CallAs("cashier", "CS_Change_People_Params", {false, QVariantList{owners[0]}, off, r.Args.value(3)});
        QVERIFY2(w.Ok, qPrintable(w.Error));
        QCOMPARE(Scalar("SELECT UPDATE_DATE FROM PEOPLE WHERE PEOPLE_ID = ?", {owners[0]}), updated);
        QCOMPARE(Scalar("SELECT NOTES FROM PEOPLE WHERE PEOPLE_ID = ?", {owners[0]}).toString(), QString("Same"));
    }
};

// Qt runs the private slots in declaration order, which the shared database state between the
// tests depends on.
QTEST_MAIN(TestGroupChange)
#include "tst_groupchange.moc"
