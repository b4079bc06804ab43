// The template designer opened from the contract types editor against
// cs_server: a template with a variable, a field and a repeating section
// saved into the record and read back, and a damaged template opened empty
// with its message.

#include "ContractReport.h"
#include "DictionaryEditors.h"
#include "F_BaseSingleExUnit.h"
#include "ParentDModule.h"
#include "ReportDesigner.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QAction>
#include <QApplication>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

constexpr qint32 kEditor = 960;
// Used twice: as the password of the test user on the server and, through PasswordDigest, for
// LogOn. The two uses must stay on this one constant.
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// Two contract types that initTestCase inserts. The first has no DOC_BODY, and the designer must
// open it as an empty template. The second has a body that stops inside <Body>.
constexpr qint64 kEmptyType = 8610001, kDamagedType = 8610002;

// Every right but view-only and the contract types' read-only one (0061).
QList<int> EditorRights()
{
    // The same list feeds the server-side user and the client's RunState rights, so both sides
    // grant and deny the same codes.
    QList<int> rights = AllRightsButViewOnly();
    rights.removeAll(61);
    return rights;
}

QStringList ShownTexts()
{
    // Collects the texts of the message boxes that MessageBoxSeam recorded. The seam is switched
    // on in initTestCase.
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Runs with the designer once it is up.
void OnDesigner(std::function<void(TReportDesigner *)> act)
{
    // TemplateA->trigger() opens the designer modally and returns only when it closes, so the
    // action has to be queued beforehand. This timer ticks every 10 ms inside the modal loop and
    // hands the dialog to act once it is the active modal widget. After 3000 ticks (about 30 s) it
    // gives up without calling act, and the caller's own checks then fail. The timer has no parent
    // and removes itself with deleteLater in both cases.
    auto *timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        auto *d = qobject_cast<TReportDesigner *>(QApplication::activeModalWidget());
        if (d || ++*tries > 3000) {
            timer->stop();
            timer->deleteLater();
            if (d)
                act(d);
        }
    });
    timer->start(10);
}

} // namespace

class TstDesigner : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Created in initTestCase only after the server is up and its port is known. It is released in
    // cleanupTestCase.
    std::unique_ptr<TParentDM> m_dm;

private slots:
    void initTestCase()
    {
        QVERIFY2(m_server.Start({TTestUser{kEditor, QStringLiteral("tpl_editor"), kPassword, EditorRights()}}),
                 qPrintable(m_server.Error()));
        MessageBoxSeam::Enable(true);
        // The first live main division becomes RunState().DivisionID. The test stops if there is
        // none.
        const qint32 main =
            m_server.Scalar("SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0").toInt();
        QVERIFY(main > 0);
        QVERIFY(m_server.Exec(
            "INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, DELETED) VALUES (?, 'AA designed', 0)", {kEmptyType}));
        QVERIFY(m_server.Exec(
            "INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, DOC_BODY, DELETED) VALUES (?, 'AA damaged', ?, 0)",
            {kDamagedType, QByteArray("<ContractTemplate format=\"1\"><Body>cut")}));
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        m_dm->Broker().LogOn(QStringLiteral("tpl_editor"), PasswordDigest(kPassword));
        // The client-side rights mirror EditorRights code by code, so the form's actions agree
        // with what the server allows. AutoSaveChanges is off so the designer's change stays
        // pending in MasterCDS until SaveChangesA posts it.
        RunState().RightsSet.clear();
        for (int code : EditorRights())
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().CurrentUserID = kEditor;
        RunState().DivisionID = main;
        RunState().AutoSaveChanges = false;
        // Dictionaries open last, after log-on and after the run state is filled.
        m_dm->OpenDictionaries();
    }

    void cleanupTestCase() { m_dm.reset(); }

    void savesTemplateWithFieldAndSection()
    {
        TEContractTypesForm form;
        form.show();
        QVERIFY(form.MasterCDS.Locate("CONTRACT_TYPE_ID", kEmptyType));
        // Both checks depend on right 61 being left out of EditorRights.
        QVERIFY(form.TemplateA->isEnabled());
        QVERIFY(!form.MasterCDS.ReadOnly());
        QString sample;
        QStringList warnings;
        bool saved = false;
        // Armed before trigger, for the reason given at OnDesigner. The designer builds a
        // variable, literal text and a field, then a section whose body is one field. The section
        // starts a new line, as the expected sample shows.
        OnDesigner([&](TReportDesigner *d) {
            QVERIFY(d->TextE->toPlainText().isEmpty());
            d->InsertVariable("ContractName");
            d->TextE->textCursor().insertText(" for ");
            d->InsertField("Holder", "FullName");
            d->InsertSection("Addresses");
            d->InsertField("Addresses", "Street");
            // SamplePrepared fills each placeholder with a sample value. Here the test expects
            // "Contract abc12345", "Full name" and one address row, with no warnings.
            const TPreparedContract prepared = d->SamplePrepared();
            sample = QTextDocumentFragment::fromHtml(prepared.Html).toPlainText();
            warnings = prepared.Warnings;
            // Save writes only into the current record. accept closes the dialog so that trigger
            // returns, and the record is then still in dsEdit.
            saved = d->Save();
            d->accept();
        });
        form.TemplateA->trigger();
        QVERIFY(saved);
        QCOMPARE(warnings, QStringList());
        QCOMPARE(sample, QStringLiteral("Contract abc12345 for Full name\nKraynyaya St."));
        QCOMPARE(form.MasterCDS.State(), dsEdit);
        // Posting to the server must raise no message box.
        form.SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList());
        TContractTemplate stored;
        // Reads the stored DOC_BODY back and fills it with real data. This proves the variable,
        // field and section survived the round trip.
        QVERIFY(TContractTemplate::Load(
            m_server.Scalar("SELECT DOC_BODY FROM CONTRACT_TYPES WHERE CONTRACT_TYPE_ID = ?", {kEmptyType})
                .toByteArray(),
            stored, nullptr));
        THolderData data;
        data.Holder.Values = {{"FullName", "Ann Example"}};
        // Two Addresses rows make the section print twice, one street per line.
        data.Holder.Lists["Addresses"] = {TReportRow{{{"Street", "First St."}}, {}},
                                          TReportRow{{{"Street", "Second St."}}, {}}};
        const TPreparedContract printed = PrepareContract(stored, data, {{"ContractName", "No. 1"}});
        QCOMPARE(QTextDocumentFragment::fromHtml(printed.Html).toPlainText(),
                 QStringLiteral("No. 1 for Ann Example\nFirst St.\nSecond St."));
    }

    void damagedTemplateOpensEmpty()
    {
        TEContractTypesForm form;
        form.show();
        QVERIFY(form.MasterCDS.Locate("CONTRACT_TYPE_ID", kDamagedType));
        // Sentinel. If the designer never appears, the callback does not run, text stays "unset"
        // and the emptiness check fails.
        QString text = QStringLiteral("unset");
        OnDesigner([&](TReportDesigner *d) {
            text = d->TextE->toPlainText();
            // Rejecting must leave the record untouched, checked below as browse state and no
            // pending changes.
            d->reject();
        });
        form.TemplateA->trigger();
        QVERIFY(text.isEmpty());
        const QStringList shown = ShownTexts();
        // Exactly one message box is expected, and its text must mention the damage.
        QVERIFY2(shown.size() == 1 && shown[0].contains("damaged"), qPrintable(shown.join(" | ")));
        QCOMPARE(form.MasterCDS.State(), dsBrowse);
        QCOMPARE(form.MasterCDS.ChangeCount(), 0);
    }
};

QTEST_MAIN(TstDesigner)
#include "tst_designer.moc"
