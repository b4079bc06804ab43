// The profile's Contracts page on real windows against cs_server: a contract
// created and set, printed as a draft to PDF and read back, sealed (two
// copies, the document stored with the signature) and shown from its stored
// document after the template changed, a second seal of the same contract
// refused while the profile keeps its changes, and a damaged template.

#include "ContractReport.h"
#include "ParentDModule.h"
#include "PeopleContractsPage.h"
#include "PeopleInfoFrame.h"
#include "ReportPreview.h"
#include "RunState.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QCheckBox>
#include <QPrinter>
#include <QSpinBox>
#include <QPointer>
#include <QProcess>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// User ID the fixture creates the operator with; initTestCase also makes it
// RunState().CurrentUserID, so the client and the server name the same operator.
constexpr qint32 kTester = 950;
constexpr char kPassword[] = "Popcorn1";
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// The SQL in initTestCase spells these IDs out as literals rather than binding the constants, so
// changing one here means changing the matching INSERTs too.
constexpr qint64 kOwner = 8500001, kRelative = 8500002;
// kDamagedType gets bytes that were never produced by TContractTemplate::Save, so loading it must
// fail; demoContracts excludes both IDs by literal.
constexpr qint64 kType = 8510001, kDamagedType = 8510002;
// demoContracts leaves out the seal and damaged contracts by their literal IDs when it looks for a
// demo contract, so these two numbers are repeated there.
constexpr qint64 kSealContract = 8520001, kDamagedContract = 8520002, kListContract = 8520003,
                 kForeignContract = 8520004, kOldContract = 8520005;

// Hands over the recorded message texts in the order shown and drops their other fields. cleanup
// calls it only to throw away whatever a test left behind, and the exact QCOMPAREs rely on it
// returning just the messages shown since the last call.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Runs with the next modal dialog of that name once it is up. The watch
// never blocks: dialogs opened one after another are each found.
QTimer *OnModal(const QString &name, std::function<void(QDialog *)> act)
{
    // The timer has no parent and deletes itself through deleteLater once it has acted or given
    // up. A caller that deletes it earlier must do so only while it is still waiting.
    auto *timer = new QTimer;
    // Shared so that every copy of the slot lambda counts into the same integer; a by-value int in
    // a non-mutable lambda could not be incremented.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, name, act] {
        // Polling works because exec() of the awaited dialog runs a nested event loop that keeps
        // this timer firing. Only the topmost modal widget is checked, so a dialog opened from
        // inside another needs its own OnModal, registered from the outer action.
        auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (d && d->objectName() == name && d->isVisible()) {
            // Stopped before act runs, so a modal loop started by act cannot re-enter this slot
            // and act twice.
            timer->stop();
            timer->deleteLater();
            act(d);
        } else if (++*tries > 3000) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
    return timer;
}

// "-" sends pdftotext's output to stdout, and -layout keeps each printed line's words in order, so
// a whole template line such as the ZIP/city/street sentence can be matched as one string. A
// process that fails to start or runs over 30 seconds yields an empty string, so the contains
// checks fail instead of hanging.
QString PdfText(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
    if (!p.waitForFinished(30000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Serialises HTML the way the program stores a template in CONTRACT_TYPES.DOC_BODY, so the tests
// write templates in the program's own format rather than raw HTML.
QByteArray Template(const QString &html)
{
    TContractTemplate t;
    t.Html = html;
    return t.Save();
}

// Each [Begin X]…[End X] block repeats its inner paragraph once for each item chosen in the
// setting dialog. [Holder.Nothing] appears twice in a row, so the single warning the draft test
// expects shows that an unknown field is reported once, not once per occurrence.
const QString kHtml = QStringLiteral(
    "<html><body><p>Contract [Variable ContractName] for [Holder.FullName] ([Holder.Login])</p>"
    "<p>[Begin Addresses]</p><p>ZIP [Addresses.ZIP] city [Addresses.City] street [Addresses.Street]</p><p>[End "
    "Addresses]</p>"
    "<p>[Begin Contacts]</p><p>Contact [Contacts.Contact] ([Contacts.ContactType])</p><p>[End Contacts]</p>"
    "<p>[Begin Documents]</p><p>Document [Documents.DocumentType] [Documents.Series] [Documents.Number]</p><p>[End "
    "Documents]</p>"
    "<p>[Begin Peoples]</p><p>Relative [Peoples.FullName], [Peoples.RelativeType]</p><p>[End Peoples]</p>"
    "<p>Nothing: [Holder.Nothing][Holder.Nothing]</p></body></html>");

} // namespace

// m_server is declared first, so C++ destroys it last: the window, the data module and the frames
// are gone before the server fixture stops.
class TstContracts : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Connected and logged on once in initTestCase; every frame and the stored-parameter reads in
    // periodSetting go through it.
    std::unique_ptr<TParentDM> m_dm;
    // Parent of every profile frame, so the frames are real shown widgets with a size.
    std::unique_ptr<QWidget> m_window;
    // Holds the PDFs the tests write; a QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir m_dir;
    // Read from the global stored parameters; both test people are inserted into this division.
    qint32 m_division = 0;

    // Opens kOwner's profile in edit mode and switches to the Contracts tab. It returns nullptr
    // when Open fails, so every caller QVERIFYs the result. When the returned pointer goes out of
    // scope the frame is deleted and removed from m_window; periodSetting relies on that close to
    // store its settings.
    std::unique_ptr<TFr_PeopleInfoFrame> Open()
    {
        auto frame = std::make_unique<TFr_PeopleInfoFrame>(m_window.get());
        frame->resize(m_window->size());
        frame->show();
        if (!frame->Open(pmEdit, kOwner))
            return nullptr;
        frame->Pages->setCurrentWidget(frame->ContractsPage->Page);
        return frame;
    }

    // Reads one value straight from the server's database, bypassing the client datasets, so
    // checks see what was actually stored.
    QVariant Value(const QString &sql, const QVariantList &values = {}) { return m_server.Scalar(sql, values); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The single operator gets every right except view-only; on failure the fixture's error
        // becomes the message.
        QVERIFY2(m_server.Start({TTestUser{kTester, QStringLiteral("ct_tester"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        // From here on, message boxes are recorded and answered from the queued answers instead of
        // blocking the test.
        MessageBoxSeam::Enable(true);
        m_division = Value("SELECT INTEGER_VALUE FROM STORED_PARAMS WHERE SECTION_NAME = 'GLOBAL' AND PARAM_NAME = "
                           "'DIVISION ID' AND USER_ID IS NULL")
                         .toInt();
        QVERIFY(m_division > 0);
        // Any live group of type 2 will do; only the owner gets one.
        const qint64 group =
            Value("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE GROUP_TYPE = 2 AND DELETED = 0").toLongLong();
        QVERIFY(group > 0);
        // The owner has two contacts of the same type, so the second can be left unchecked in the
        // draft, and two documents, the second blocked, so the setting dialog lists one. The kin
        // is linked as a trusted relative, and the card is what the second operator checks in the
        // seal test.
        const QStringList setup = {
            QStringLiteral(
                "INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, M_NAME, FULL_NAME,"
                " BIRTHDAY, SEX, MARRITAL_STATUS) VALUES (8500001, %1, %2, 'C000.8500001', 'Contractor', 'Connie',"
                " 'Q', 'Contractor Connie Quentinella-Longname', '1980-05-06', 1, 0)")
                .arg(m_division)
                .arg(group),
            QStringLiteral(
                "INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, LOGIN, L_NAME, F_NAME, FULL_NAME, SEX, MARRITAL_STATUS)"
                " VALUES (8500002, %1, 'C000.8500002', 'Kin', 'Kate', 'Kin Kate', 1, 0)")
                .arg(m_division),
            "INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (8530001, 'Ruritania', 0)",
            "INSERT INTO ADDRESS_TYPES (ADDRESS_TYPE_ID, NAME, DELETED) VALUES (8530002, 'Home CT', 0)",
            "INSERT INTO CITIES (CITY_ID, COUNTRY_ID, NAME, DELETED) VALUES (8530003, 8530001, 'Strelsau', 0)",
            "INSERT INTO STREETS (STREET_ID, CITY_ID, NAME, DELETED) VALUES (8530004, 8530003, 'Castle Lane', 0)",
            "INSERT INTO CONTACT_TYPES (CONTACT_TYPE_ID, NAME, FLAGS, DELETED) VALUES (8530005, 'Mail CT', 1, 0)",
            "INSERT INTO DOCUMENT_TYPES (DOCUMENT_TYPE_ID, NAME, DELETED) VALUES (8530006, 'Passport CT', 0)",
            "INSERT INTO RELATIVE_TYPES (RELATIVE_TYPE_ID, NAME, DELETED) VALUES (8530007, 'Sister CT', 0)",
            "INSERT INTO ADDRESSES (ADDRESS_ID, PEOPLE_ID, ADDRESS_TYPE, COUNTRY, ZIP, CITY, STREET, HOUSE, DELETED)"
            " VALUES (8540001, 8500001, 8530002, 8530001, '01234', 8530003, 8530004, '7', 0)",
            "INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, DELETED)"
            " VALUES (8540002, 8500001, 8530005, 'connie@example.org', 0)",
            "INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, DELETED)"
            " VALUES (8540003, 8500001, 8530005, 'second@example.org', 0)",
            "INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, BLOCKED, DELETED)"
            " VALUES (8540004, 8500001, 8530006, 'AB', '123456', 0, 0)",
            "INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, BLOCKED, DELETED)"
            " VALUES (8540005, 8500001, 8530006, 'ZZ', '999999', 1, 0)",
            "INSERT INTO RELATIVES (RELATIVE_ID, PEOPLE_ID, RELATIVE_TYPE, LINK_ID, BLOCKED, TRUSTED, DELETED)"
            " VALUES (8540006, 8500001, 8530007, 8500002, 0, 1, 0)",
            "INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, STATUS, OFFERED, EXP_DATE, DELETED) VALUES (750000001, 8500001, "
            "1,"
            " '2026-01-10', '2028-01-10', 0)",
        };
        // Each statement runs on its own, and a failure reports that statement's SQL with the
        // server error.
        for (const QString &sql : setup)
            QVERIFY2(m_server.Exec(sql), qPrintable(sql + ": " + m_server.Error()));
        // The serialised template is bound as a parameter because it is binary data.
        QVERIFY(m_server.Exec(
            "INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, DOC_BODY, DELETED) VALUES (?, 'CT form', ?, 0)",
            {kType, Template(kHtml)}));
        QVERIFY(m_server.Exec(
            "INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, DOC_BODY, DELETED) VALUES (?, 'CT damaged', ?, 0)",
            {kDamagedType, QByteArray("\x01\x02 not a template")}));
        // The seal and damaged contracts are offered today, so the period filter never hides them.
        for (const auto &[id, type] : {std::pair{kSealContract, kType}, std::pair{kDamagedContract, kDamagedType}})
            QVERIFY(
                m_server.Exec("INSERT INTO CONTRACTS (CONTRACT_ID, PEOPLE_ID, CONTRACT_TYPE, NAME, OFFERED, EXP_DATE,"
                              " BLOCKED, DELETED) VALUES (?, 8500001, ?, ?, CURRENT_DATE, CURRENT_DATE, 0, 0)",
                              {id, type, QStringLiteral("CT-%1").arg(id)}));
        // No OFFERED date: periodSetting expects a contract without a start date to stay listed
        // under any period.
        QVERIFY(m_server.Exec("INSERT INTO CONTRACTS (CONTRACT_ID, PEOPLE_ID, CONTRACT_TYPE, NAME, BLOCKED, DELETED)"
                              " VALUES (?, 8500001, ?, 'CT list', 0, 0)",
                              {kListContract, kType}));
        // Owned by the kin and tied to the owner through the CONTRACT_PEOPLES row below, with the
        // owner as LINK_ID; listCommands finds it in the owner's profile and expects Foreign().
        QVERIFY(m_server.Exec("INSERT INTO CONTRACTS (CONTRACT_ID, PEOPLE_ID, CONTRACT_TYPE, NAME, BLOCKED, DELETED)"
                              " VALUES (?, 8500002, ?, 'CT of the kin', 0, 0)",
                              {kForeignContract, kType}));
        // Offered in 2020, so it falls outside any period of up to 365 days.
        QVERIFY(m_server.Exec(
            "INSERT INTO CONTRACTS (CONTRACT_ID, PEOPLE_ID, CONTRACT_TYPE, NAME, OFFERED, BLOCKED, DELETED)"
            " VALUES (?, 8500001, ?, 'CT old', '2020-01-01', 0, 0)",
            {kOldContract, kType}));
        QVERIFY(m_server.Exec(
            "INSERT INTO CONTRACT_PEOPLES (CONTRACT_ID, LINK_ID, PEOPLE_ID, DELETED) VALUES (?, 8500001, 8500002, 0)",
            {kForeignContract}));
        // The class ID is passed as it stands; the connection goes to the local fixture's port.
        m_dm = std::make_unique<TParentDM>();
        QVERIFY2(m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId),
                 qPrintable(m_dm->LastError()));
        // Logs on with the password digest rather than the plain password.
        m_dm->Broker().LogOn(QStringLiteral("ct_tester"), PasswordDigest(kPassword));
        // The client's rights are set to the same codes the fixture gave the server user, so
        // client-side enabling of actions matches what the server allows.
        RunState().RightsSet.clear();
        for (int code : AllRightsButViewOnly())
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().DivisionID = m_division;
        RunState().CurrentUserID = kTester;
        // Dictionaries are opened only after logon.
        m_dm->OpenDictionaries();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1200, 760);
        m_window->show();
    }

    // Runs after every test: pending message texts are discarded, and the printer hook is reset so
    // one test's redirect to a PDF file cannot carry into the next.
    void cleanup()
    {
        ShownTexts();
        ContractPrinting::PrinterHook() = nullptr;
    }

    // A new contract without a name takes its identifier; the setting dialog
    // preselects every contact (no contact links yet) and never offers a locked
    // document; the draft shows the chosen items in its PDF and names the
    // field that names nothing once.
    void draftPrintToPdf()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleContractsPage &p = *frame->ContractsPage;
        QVERIFY(p.AddA->isEnabled());
        // The new row is posted with a type but no name, so the name the server stores comes from
        // the ID.
        p.Add();
        frame->ContractsCDS.FieldByName("CONTRACT_TYPE")->SetValue(kType);
        frame->ContractsCDS.Post();
        QVERIFY(frame->Save());
        const qint64 id = frame->ContractsCDS.FieldValue("CONTRACT_ID").toLongLong();
        QVERIFY(id > 0);
        QCOMPARE(Value("SELECT NAME FROM CONTRACTS WHERE CONTRACT_ID = ?", {id}).toString(), QString::number(id));
        // OFFERED is left unset by the test, so a date of today comes from the program.
        QCOMPARE(Value("SELECT OFFERED FROM CONTRACTS WHERE CONTRACT_ID = ?", {id}).toDate(), QDate::currentDate());
        QVERIFY(p.DraftA->isEnabled());

        // An unsaved edit answered "No": the edit stays unsaved and nothing is printed.
        frame->MasterCDS().Edit();
        frame->MasterCDS().FieldByName("SOURCE")->SetValue("unsaved source");
        frame->MasterCDS().Post();
        MessageBoxSeam::QueueAnswer(mrNo);
        bool opened = false;
        // The watch is expected never to fire. It is deleted after a short wait; left alive, it
        // would keep polling and reject the next DContractParamsForm the Yes branch opens.
        QTimer *watch = OnModal("DContractParamsForm", [&](QDialog *d) {
            opened = true;
            d->reject();
        });
        p.Print(TPeopleContractsPage::pmDraft);
        QCOMPARE(ShownTexts(), QStringList{"Save changes?"});
        QTest::qWait(50);
        delete watch;
        QVERIFY(!opened);
        QVERIFY(frame->Modified());
        QCOMPARE(frame->MasterCDS().FieldValue("SOURCE").toString(), QStringLiteral("unsaved source"));
        // "Yes" saves, then the draft.
        MessageBoxSeam::QueueAnswer(mrYes);
        const QString pdf = m_dir.filePath("draft.pdf");
        // -1 marks "callback never ran", so a dialog that never appeared fails the counts rather
        // than matching them by chance.
        int contactsChecked = -1, documents = -1;
        QStringList warnings;
        // Initial values are the opposite of the expected ones, so a preview that was never
        // inspected fails the checks.
        bool printShown = false, saveShown = true;
        // The checked contacts are counted before anything changes, so the count reflects the
        // dialog's preselection. Then the first address, document and relative are checked and the
        // second contact is unchecked.
        OnModal("DContractParamsForm", [&](QDialog *d) {
            auto *form = static_cast<TDContractParamsForm *>(d);
            contactsChecked = 0;
            for (int r = 0; r < form->ContactsG->rowCount(); ++r)
                contactsChecked += form->ContactsG->item(r, 0)->checkState() == Qt::Checked;
            documents = form->DocumentsG->rowCount();
            for (QTableWidget *g : {form->AddressesG, form->DocumentsG, form->CustomersG})
                g->item(0, 0)->setCheckState(Qt::Checked);
            form->ContactsG->item(1, 0)->setCheckState(Qt::Unchecked);
            // Registered only once the params form is up, so it waits for the preview, which opens
            // after that form is accepted.
            OnModal("ReportPreview", [&](QDialog *v) {
                auto *preview = static_cast<TReportPreview *>(v);
                warnings = preview->Document().Warnings;
                printShown = preview->PrintA->isVisible();
                saveShown = preview->SaveA->isVisible();
                preview->ExportPdf(pdf);
                v->reject();
            });
            // Accepted last, after the preview watch is running.
            d->accept();
        });
        p.Print(TPeopleContractsPage::pmDraft);
        QCOMPARE(ShownTexts(), QStringList{"Save changes?"});
        QCOMPARE(contactsChecked, 2);
        QCOMPARE(documents, 1);
        QCOMPARE(warnings, QStringList{"[Holder.Nothing]"});
        QVERIFY(printShown);
        QVERIFY(!saveShown);
        // An empty result from pdftotext makes every check below fail and shows the text it got.
        const QString text = PdfText(pdf);
        for (const QString &expected :
             {QStringLiteral("Contract %1 for Contractor Connie Quentinella-Longname (C000.8500001)").arg(id),
              QStringLiteral("ZIP 01234 city Strelsau street Castle Lane"),
              QStringLiteral("Contact connie@example.org (Mail CT)"), QStringLiteral("Document Passport CT AB 123456"),
              QStringLiteral("Relative Kin Kate, Sister CT")})
            QVERIFY2(text.contains(expected), qPrintable(expected + " not in:\n" + text));
        QVERIFY(!text.contains("second@example.org"));
        QVERIFY(!text.contains("999999"));
        // The Yes answer saved the profile with the edited value rather than reverting it.
        QCOMPARE(frame->MasterCDS().FieldValue("SOURCE").toString(), QStringLiteral("unsaved source"));
        // View of an unsealed contract shows a fresh document that cannot be printed but can be saved.
        if (frame->Modified())
            MessageBoxSeam::QueueAnswer(mrYes);
        // Set opposite to what a View preview should show.
        printShown = true;
        saveShown = false;
        OnModal("DContractParamsForm", [&](QDialog *d) {
            OnModal("ReportPreview", [&](QDialog *v) {
                auto *preview = static_cast<TReportPreview *>(v);
                printShown = preview->PrintA->isVisible();
                saveShown = preview->SaveA->isVisible();
                v->reject();
            });
            d->accept();
        });
        // ViewA is checked here, and the Print call below is what that action runs.
        QVERIFY(p.ViewA->isEnabled());
        p.Print(TPeopleContractsPage::pmShow);
        QVERIFY(!printShown);
        QVERIFY(saveShown);
        ShownTexts();
        // The choices are links of the contract, saved with the profile (the view above saved them).
        QVERIFY(!frame->Modified());
        // The rows on the server are the proof that the choices were saved as contract links.
        QCOMPARE(Value("SELECT COUNT(*) FROM CONTRACT_ADDRESSES WHERE CONTRACT_ID = ? AND ADDRESS_ID = 8540001 AND "
                       "DELETED = 0",
                       {id})
                     .toInt(),
                 1);
        // One contact link only: the second contact was unchecked in the dialog.
        QCOMPARE(Value("SELECT COUNT(*) FROM CONTRACT_CONTACTS WHERE CONTRACT_ID = ? AND DELETED = 0", {id}).toInt(),
                 1);
        QCOMPARE(
            Value("SELECT COUNT(*) FROM CONTRACT_PEOPLES WHERE CONTRACT_ID = ? AND LINK_ID = 8500002", {id}).toInt(),
            1);
    }

    // Sealing prints two copies and stores the document with the signature;
    // a later View shows the stored pages after the template changed, and
    // neither prints nor saves. A second operator's seal of the same contract
    // is refused by the server and his profile keeps its changes.
    void sealViewAndSecondSeal()
    {
        // Both frames load the profile before the seal, so the second holds the contract's
        // unsealed row, as another operator's open profile would.
        auto first = Open();
        auto second = Open();
        QVERIFY(first && second);
        for (auto *f : {first.get(), second.get()})
            QVERIFY(f->ContractsCDS.Locate("CONTRACT_ID", kSealContract));
        TPeopleContractsPage &p = *first->ContractsPage;
        QVERIFY(p.SealA->isEnabled());
        const QString printed = m_dir.filePath("sealed.pdf");
        // The hook turns the physical print into a PDF file; the path is captured by value, so the
        // lambda does not depend on this local.
        ContractPrinting::PrinterHook() = [printed](QPrinter &printer) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(printed);
        };
        // Accepting the setting dialog as it opens seals with the preselected choices.
        OnModal("DContractParamsForm", [](QDialog *d) { d->accept(); });
        p.Print(TPeopleContractsPage::pmSeal);
        QCOMPARE(ShownTexts(), QStringList());
        // Two copies show as two occurrences of the contract line in one PDF.
        QCOMPARE(PdfText(printed).count(QStringLiteral("Contract CT-%1").arg(kSealContract)), 2);
        QVERIFY(!Value("SELECT SIGNATURE FROM CONTRACTS WHERE CONTRACT_ID = ?", {kSealContract}).isNull());
        // Kept to prove later that the stored document never changes.
        const QByteArray stored =
            Value("SELECT DOC_BODY FROM CONTRACTS WHERE CONTRACT_ID = ?", {kSealContract}).toByteArray();
        QVERIFY(!stored.isEmpty());
        // Sealing saved its own changes; the profile is not left modified.
        QVERIFY(!first->Modified());

        // The template is changed only on the server, so a View that still shows the old text must
        // come from the contract's stored document.
        QVERIFY(m_server.Exec("UPDATE CONTRACT_TYPES SET DOC_BODY = ? WHERE CONTRACT_TYPE_ID = ?",
                              {Template("<p>CHANGED TEMPLATE [Holder.FullName]</p>"), kType}));
        QVERIFY(first->ContractsCDS.Locate("CONTRACT_ID", kSealContract));
        QVERIFY(p.Sealed());
        QVERIFY(!p.DraftA->isEnabled());
        QVERIFY(!p.DeleteA->isEnabled());
        QVERIFY(p.ViewA->isEnabled());
        const QString viewed = m_dir.filePath("viewed.pdf");
        bool printShown = true, saveShown = true;
        // No params watch is set here: for a sealed contract, View is expected to go straight to
        // the preview.
        OnModal("ReportPreview", [&](QDialog *v) {
            auto *preview = static_cast<TReportPreview *>(v);
            // Visible or enabled: either one counts as offering the action.
            printShown = preview->PrintA->isVisible() || preview->PrintA->isEnabled();
            saveShown = preview->SaveA->isVisible() || preview->SaveA->isEnabled();
            preview->ExportPdf(viewed);
            v->reject();
        });
        p.Print(TPeopleContractsPage::pmShow);
        QVERIFY(!printShown);
        QVERIFY(!saveShown);
        const QString text = PdfText(viewed);
        QVERIFY2(text.contains(QStringLiteral("Contract CT-%1").arg(kSealContract)), qPrintable(text));
        QVERIFY(!text.contains("CHANGED"));

        // The second operator still sees the contract unsealed.
        TPeopleContractsPage &q = *second->ContractsPage;
        QVERIFY(!q.Sealed());
        // Captures this to build the path when it is called; the output goes to a separate file so
        // it cannot overwrite sealed.pdf.
        ContractPrinting::PrinterHook() = [this](QPrinter &printer) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(m_dir.filePath("second.pdf"));
        };
        // Checking a card gives the second profile a change that has not been saved, and that
        // change must survive the refusal.
        OnModal("DContractParamsForm", [](QDialog *d) {
            static_cast<TDContractParamsForm *>(d)->CardsG->item(0, 0)->setCheckState(Qt::Checked);
            d->accept();
        });
        q.Print(TPeopleContractsPage::pmSeal);
        const QStringList shown = ShownTexts();
        // Two messages in order: the server's refusal, then the notice that the contract was not
        // sealed.
        QVERIFY2(shown.size() == 2 && shown[0].contains("sealed already")
                     && shown[1].startsWith("The contract was not sealed"),
                 qPrintable(shown.join(" | ")));
        QVERIFY(second->Modified());
        QVERIFY(second->ContractsCDS.Locate("CONTRACT_ID", kSealContract));
        // The second profile's row stays unsealed locally as well.
        QVERIFY(second->ContractsCDS.FieldValue("SIGNATURE").isNull());
        QVERIFY(second->ContractCardsCDS.Locate("CARD_CODE", 750000001));
        // The refused seal did not replace the stored document.
        QCOMPARE(Value("SELECT DOC_BODY FROM CONTRACTS WHERE CONTRACT_ID = ?", {kSealContract}).toByteArray(), stored);
        // Discards the second profile's pending changes.
        second->CancelChanges();

        // Nor can a client that sends a cleared seal take it away.
        TClientDataSet &c = first->ContractsCDS;
        QVERIFY(c.Locate("CONTRACT_ID", kSealContract));
        // The fields are cleared on the client and posted, so the server receives a contract row
        // without its seal.
        c.Edit();
        c.FieldByName("SIGNATURE")->Clear();
        c.FieldByName("DOC_BODY")->Clear();
        c.Post();
        QVERIFY(!first->Save());
        QVERIFY2(ShownTexts().join(" ").contains("sealed already"), "no refusal");
        // Drops the refused edit, so the frame closes without pending changes.
        first->CancelChanges();
        QCOMPARE(Value("SELECT DOC_BODY FROM CONTRACTS WHERE CONTRACT_ID = ?", {kSealContract}).toByteArray(), stored);
    }

    // The demo's contract types print without a field that names nothing, and
    // its sealed contract holds a document that loads.
    void demoContracts()
    {
        // The two types this test inserted are excluded by literal ID, leaving only the types that
        // already came with the database.
        const int types = Value("SELECT COUNT(*) FROM CONTRACT_TYPES WHERE DOC_BODY IS NOT NULL AND CONTRACT_TYPE_ID "
                                "NOT IN (8510001, 8510002)")
                              .toInt();
        QVERIFY(types >= 2);
        // Each template is read on its own with OFFSET i, ordered by ID, so every counted type is
        // loaded once.
        for (int i = 0; i < types; ++i) {
            TContractTemplate t;
            QString error;
            QVERIFY2(
                TContractTemplate::Load(
                    Value(QStringLiteral("SELECT DOC_BODY FROM CONTRACT_TYPES WHERE DOC_BODY IS NOT NULL"
                                         " AND CONTRACT_TYPE_ID NOT IN (8510001, 8510002) ORDER BY CONTRACT_TYPE_ID"
                                         " OFFSET %1 ROWS FETCH NEXT 1 ROWS ONLY")
                              .arg(i))
                        .toByteArray(),
                    t, &error),
                qPrintable(error));
            // Sample holder data stands in for a profile, so each template is checked apart from
            // the test people.
            const TPreparedContract doc = PrepareContract(t, THolderData::Sample(), THolderData::SampleVariables());
            QCOMPARE(doc.Warnings, QStringList());
            // Text from the sample data must reach the output, which shows that the template's
            // fields were filled.
            QVERIFY(doc.Html.contains("Kraynyaya St.") || doc.Html.contains("00012345"));
        }
        // A sealed contract that came with the database: the contracts this test sealed or damaged
        // are excluded.
        TPreparedContract sealed;
        QVERIFY(TPreparedContract::Load(Value("SELECT FIRST 1 DOC_BODY FROM CONTRACTS WHERE SIGNATURE IS NOT NULL AND "
                                              "CONTRACT_ID NOT IN (8520001, 8520002)")
                                            .toByteArray(),
                                        sealed, nullptr));
        QVERIFY(!sealed.Html.isEmpty());
    }

    // The list's commands: a type is required, delete and restore ask and
    // mark, a deleted contract is hidden until deleted records are shown and
    // cannot be edited, a locked one cannot be sealed, and a contract of
    // another owner offers only View.
    void listCommands()
    {
        auto frame = Open();
        QVERIFY(frame);
        TPeopleContractsPage &p = *frame->ContractsPage;
        TClientDataSet &c = frame->ContractsCDS;
        // A new row without a type: Post must throw, show the message and stay in insert state.
        p.Add();
        QVERIFY_THROWS_EXCEPTION(EDataSetError, c.Post());
        QCOMPARE(ShownTexts(), QStringList{"Agreement type was not defined!"});
        QCOMPARE(c.State(), dsInsert);
        // The insert is cancelled first, then the profile's changes, so the frame is clean for the
        // steps below.
        c.Cancel();
        frame->CancelChanges();

        QVERIFY(c.Locate("CONTRACT_ID", kForeignContract));
        QVERIFY(p.Foreign());
        for (QAction *a : {p.DeleteA, p.LockA, p.SealA, p.DraftA})
            QVERIFY2(!a->isEnabled(), qPrintable(a->text()));
        QVERIFY(p.ViewA->isEnabled());

        QVERIFY(c.Locate("CONTRACT_ID", kListContract));
        QVERIFY(p.DeleteA->isEnabled() && !p.RestoreA->isEnabled() && p.ShowDeletedA->isEnabled());
        // Yes answers the delete question that SetDeleted asks.
        MessageBoxSeam::QueueAnswer(mrYes);
        p.SetDeleted(true);
        QCOMPARE(ShownTexts(), QStringList{"Delete the agreement?"});
        // While deleted records are hidden, the deleted contract can no longer be found in the
        // dataset.
        QVERIFY(!c.Locate("CONTRACT_ID", kListContract));
        QVERIFY(!p.ShowDeletedA->isEnabled());
        QVERIFY(frame->Save());
        QCOMPARE(Value("SELECT DELETED FROM CONTRACTS WHERE CONTRACT_ID = ?", {kListContract}).toInt(), 1);
        // Triggering the action is what sets the frame's ShowDeleted, checked next.
        p.ShowDeletedA->trigger();
        QVERIFY(frame->ShowDeleted());
        QVERIFY(c.Locate("CONTRACT_ID", kListContract));
        QVERIFY(!p.DeleteA->isEnabled() && p.RestoreA->isEnabled() && !p.SealA->isEnabled());
        c.Edit();
        c.FieldByName("REMARKS")->SetValue("changed while deleted");
        // Editing a deleted contract fails at Post, not at Edit.
        QVERIFY_THROWS_EXCEPTION(EDataSetError, c.Post());
        QCOMPARE(ShownTexts(), QStringList{"Editing of deleted records is prohibited"});
        c.Cancel();
        MessageBoxSeam::QueueAnswer(mrYes);
        p.SetDeleted(false);
        QCOMPARE(ShownTexts(), QStringList{"Restore entry?"});
        QCOMPARE(c.FieldValue("DELETED").toInt(), 0);
        MessageBoxSeam::QueueAnswer(mrYes);
        // Blocking keeps Draft available but takes away Seal and offers Unlock.
        p.SetBlocked(true);
        QCOMPARE(ShownTexts(), QStringList{"Block the agreement?"});
        QVERIFY(!p.SealA->isEnabled() && p.UnlockA->isEnabled() && p.DraftA->isEnabled());
        // "No" leaves the lock as it is.
        MessageBoxSeam::QueueAnswer(mrNo);
        // No is queued for the unlock question, so BLOCKED stays 1.
        p.SetBlocked(false);
        QCOMPARE(c.FieldValue("BLOCKED").toInt(), 1);
        // The saved row shows both the restore and the block.
        QVERIFY(frame->Save());
        QCOMPARE(Value("SELECT BLOCKED FROM CONTRACTS WHERE CONTRACT_ID = ?", {kListContract}).toInt(), 1);
        QCOMPARE(Value("SELECT DELETED FROM CONTRACTS WHERE CONTRACT_ID = ?", {kListContract}).toInt(), 0);
        ShownTexts();
        // Deleted records are hidden again before the frame closes.
        frame->SetShowDeleted(false);
    }

    // "Display the last" days limits the list as the server reads it, and the
    // choice is stored for the user when the profile closes.
    void periodSetting()
    {
        {
            // Scoped so the frame is destroyed at the closing brace, which is when the period
            // settings are stored.
            auto frame = Open();
            QVERIFY(frame);
            TPeopleContractsPage &p = *frame->ContractsPage;
            QVERIFY(frame->ContractsCDS.Locate("CONTRACT_ID", kOldContract));
            // 7 is the default day count, and filtering starts unchecked, so the old contract is
            // listed.
            QCOMPARE(p.DayCountSE->value(), 7);
            p.DayEnabledCB->setChecked(true);
            // Turning the filter on takes effect at once: the 2020 contract drops out of the list.
            QVERIFY(!frame->ContractsCDS.Locate("CONTRACT_ID", kOldContract));
            QVERIFY(frame->ContractsCDS.Locate("CONTRACT_ID", kListContract)); // no start date: always shown
            // 3650 is clamped to the spin box's maximum of 365.
            p.DayCountSE->setValue(365 * 10);
            QCOMPARE(p.DayCountSE->value(), 365);
        }
        // The default passed is the opposite of the expected value, so the check passes only if a
        // value was actually stored.
        QVERIFY(m_dm->GetParamBool("PROFILE", "Contract_Show_DayEnabled", true, false));
        QCOMPARE(m_dm->GetParamInt("PROFILE", "Contract_Show_DayCount", true, 7), 365);
        {
            // A new frame reads the stored choice back.
            auto frame = Open();
            QVERIFY(frame);
            QVERIFY(frame->ContractsPage->DayEnabledCB->isChecked());
            frame->ContractsPage->DayEnabledCB->setChecked(false);
            QVERIFY(frame->ContractsCDS.Locate("CONTRACT_ID", kOldContract));
        }
        // Default true this time, so only a stored false passes.
        QVERIFY(!m_dm->GetParamBool("PROFILE", "Contract_Show_DayEnabled", true, true));
    }

    // A template that is not ours stops the printing with its message.
    void damagedTemplate()
    {
        auto frame = Open();
        QVERIFY(frame);
        QVERIFY(frame->ContractsCDS.Locate("CONTRACT_ID", kDamagedContract));
        bool previewShown = false;
        // The setting dialog is accepted, so the failure must come from the template and not from
        // a cancelled dialog.
        OnModal("DContractParamsForm", [](QDialog *d) { d->accept(); });
        // A QPointer because the watch may already have deleted itself; deleting a null pointer
        // below is then harmless.
        QPointer<QTimer> watch = OnModal("ReportPreview", [&](QDialog *v) {
            previewShown = true;
            v->reject();
        });
        frame->ContractsPage->Print(TPeopleContractsPage::pmDraft);
        QTest::qWait(50);
        delete watch.data();
        QVERIFY(!previewShown);
        const QStringList shown = ShownTexts();
        // Exactly one message, and no preview: the template's load error stops the printing.
        QVERIFY2(shown.size() == 1 && shown[0].contains("not a template of this program"),
                 qPrintable(shown.join(" | ")));
        frame->CancelChanges();
    }
};

// QTEST_MAIN provides the QApplication the widgets and modal dialogs need.
QTEST_MAIN(TstContracts)
#include "tst_contracts.moc"
