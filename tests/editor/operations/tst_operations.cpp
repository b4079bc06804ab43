// "Promotions" on real windows against cs_server: a new operation, the code's
// characters, the parameters of every editor saved and read back with hostile
// values (through the panel, the server and a fresh window), the script
// debugger on the built script, .csa export and import (each package its own
// description, a cancelled and a refused one, a damaged package in the middle),
// the sample action library configured through its dialog and the query
// callback, a library whose initialisation fails, and "Preparation for starting".

#include "ActionDLLParamsUnit.h"
#include "DialogDriver.h"
#include "EOperationParamsUnit.h"
#include "LZ.h"
#include "Log_File.h"
#include "ParentDModule.h"
#include "RemoteConnection.h"
#include "RunState.h"
#include "ScriptDebuggerUnit.h"
#include "ServerFixture.h"
#include "SharedDialogs.h"
#include "SharedUtils.h"
#include "Windows1251.h"

#include <QAction>
#include <QScopeGuard>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <Qsci/qsciscintilla.h>

#include <memory>

namespace {

// The one password shared by all three users: initTestCase hands it to the server as is, and
// Connect sends only its PasswordDigest to LogOn.
constexpr char kPassword[] = "Popcorn1";
// Given to ConnectToAppServer on every Connect, together with the fixture's port on the loopback
// address.
const QString kClassId = QStringLiteral("{0F95A798-67D9-484D-BA0F-D850D0FF6D96}");
// User ids, each passed twice: to the server's Start for the user it creates, and to Connect as
// RunState().CurrentUserID. A pair that does not match would log on one user while the client
// believes it is another.
constexpr qint32 kEditor = 930, kNoDebug = 931, kViewer = 932;

// The editor's rights. Connect copies them into RunState().RightsSet, and initTestCase gives the
// same list to the server, so client and server agree on what this user may do.
QList<int> EditorRights()
{
    QList<int> r = AllRightsButViewOnly();
    r.removeAll(48); // the view-only right of the operations
    return r;
}

// The same set without code 51. withoutDebugRight expects a user holding this set to have
// DebugAllowed() false and the debug action disabled.
QList<int> NoDebugRights()
{
    QList<int> r = EditorRights();
    r.removeAll(51);
    return r;
}

// TakeShown drains what the seam recorded, so each call returns only the boxes shown since the
// previous call. An empty result therefore asserts that no box appeared in between, and init()
// drains it so no test sees an earlier test's boxes.
QStringList ShownTexts()
{
    QStringList out;
    for (const auto &box : MessageBoxSeam::TakeShown())
        out << box.Text;
    return out;
}

// Name, code and body are escaped, while params goes in verbatim and must already be well-formed
// XML. For example, a body holding "&lt;" is written as "&amp;lt;", so a parser reads back the
// literal five characters and not "<".
QString Description(const QString &name, const QString &code, const QString &body, const QString &params)
{
    return QStringLiteral("<Package><Param_Info Name=\"%1\" Code=\"%2\"><Body>%3</Body>%4</Param_Info></Package>")
        .arg(name.toHtmlEscaped(), code.toHtmlEscaped(), body.toHtmlEscaped(), params);
}

// The const section holds the :Title and :Count placeholders that debugging expects to be filled
// in and then restored. The string literal mixes entity-like text, a tag and "]]>", all of which
// must come back byte for byte after every save.
const QString kHostileBody =
    QStringLiteral("const\n  Title = :Title;\n  Count = :Count;\nvar s: string;\nbegin\n"
                   "  s := '&lt; &amp; &#91; &#93; &quot; <b>]]>';\n  AddLogMessage(Title + s);\nend.");

// One parameter per editor kind. Choice stores 77, which none of its listed values (only 1)
// matches, so its combo opens at index -1 and the value must survive untouched. Hidden is not
// visible and its escaped ampersand reads back as "secret & kept".
QString HostileParams()
{
    return QStringLiteral(
        "<Param Type=\"ftString\" Name=\"Title\" Code=\"Title\" Element=\"TEXTEDIT\" Value=\"start\"/>"
        "<Param Type=\"ftInteger\" Name=\"Count\" Code=\"Count\" Element=\"SPINEDIT\" Value=\"3\" Min=\"0\" "
        "Max=\"100\"/>"
        "<Param Type=\"ftDateTime\" Name=\"When\" Code=\"When\" Element=\"DATETIMEEDIT\" "
        "Value=\"2025-02-03T04:05:06\"/>"
        "<Param Type=\"ftInteger\" Name=\"Choice\" Code=\"Choice\" Element=\"COMBOBOX\" Value=\"77\">"
        "<Value Name=\"One\" Value=\"1\"/></Param>"
        "<Param Type=\"ftString\" Name=\"Hidden\" Code=\"Hidden\" Element=\"TEXTEDIT\" Value=\"secret &amp; kept\" "
        "Visible=\"False\"/>");
}

// The description a stored PASCAL_SCRIPT holds.
std::unique_ptr<TOperationParams> Decode(const QByteArray &stored)
{
    // Both parents are null, so the caller owns the object alone.
    auto p = std::make_unique<TOperationParams>(nullptr, nullptr);
    // Set before LoadStored, because the stored bytes are LZ-compressed, as InsertOperation writes
    // them.
    p->Compressed = true;
    p->LoadStored(stored);
    return p;
}

// The default, Done true with an empty Name, accepts the dialog exactly as it was shown.
struct TNameAnswer
{
    // When false, the dialog is cancelled and that package is skipped.
    bool Done = true;
    QString Name; // empty: keep what the dialog shows
};

// Answers the name and code dialogs of an import in turn; records what each showed.
void AnswerNameDialogs(QList<TNameAnswer> answers, std::shared_ptr<QStringList> shown)
{
    // Ends the chain: once the answers run out, no handler is left waiting for a further dialog.
    if (answers.isEmpty())
        return;
    // WhenShown arms a handler for the next DOperationParamsForm. The answers are captured by
    // value and the lambda is mutable, so takeFirst only shortens this handler's own copy.
    WhenShown("DOperationParamsForm", [answers, shown](QDialog *d) mutable {
        // Safe only because handlers are registered under the class name of this form.
        auto *form = static_cast<TDOperationParamsForm *>(d);
        *shown << form->NameTE->text() + QLatin1Char('|') + form->CodeTE->text();
        // Before clicking, the remaining answers are re-armed, so that a dialog opened as a result
        // of the click already finds a handler waiting. A refused name in exportAndImport brings
        // the dialog up again this way.
        const TNameAnswer a = answers.takeFirst();
        AnswerNameDialogs(answers, shown);
        // An empty Name leaves the text that the import put in the dialog.
        if (!a.Name.isEmpty())
            form->NameTE->setText(a.Name);
        if (a.Done)
            form->OkBtn->click();
        else
            form->CancelBtn->click();
    });
}

} // namespace

// Slots run in declaration order and share one server and database. Rows made by an earlier slot
// persist, and slots that switch user reconnect as the editor before they end, so the slots after
// them run with the editor's rights.
class TstOperations : public QObject
{
    Q_OBJECT

    TServerFixture m_server;
    // Replaced on every Connect and released in cleanupTestCase.
    std::unique_ptr<TParentDM> m_dm;
    // Read once in initTestCase, then copied into RunState().DivisionID on each Connect.
    qint32 m_mainDivision = 0;
    // m_runtime serves as XDG_RUNTIME_DIR. m_files holds the log, the exported and imported
    // packages and the failing library's call record, and both directories are removed with the
    // object.
    QTemporaryDir m_runtime, m_files;
    // Reached by the forms through LogSource and by the library loading calls directly; two slots
    // read its current file to check the messages written there.
    std::unique_ptr<TLogFile> m_log;

    // Returns false only when the connection fails; the result of LogOn is not checked. Rights are
    // cleared before they are filled, so nothing is left over from the previous user.
    bool Connect(const QString &user, qint32 id, const QList<int> &rights)
    {
        // Destroys the old module first, so it is gone before the new one connects, not after.
        m_dm.reset();
        m_dm = std::make_unique<TParentDM>();
        if (!m_dm->ConnectToAppServer(0, QStringLiteral("127.0.0.1"), m_server.Port(), kClassId))
            return false;
        m_dm->Broker().LogOn(user, PasswordDigest(kPassword));
        RunState().RightsSet.clear();
        for (int code : rights)
            RunState().RightsSet.insert(TRunState::RightKey(code), true);
        RunState().CurrentUserID = id;
        RunState().DivisionID = m_mainDivision;
        RunState().AutoSaveChanges = false;
        // Called last, once the user, rights and division are in RunState.
        m_dm->OpenDictionaries();
        return true;
    }

    // The form is shown because several checks use isVisible, and in Qt a child widget is never
    // visible while its window is hidden.
    std::unique_ptr<TEOperationParamsForm> Open()
    {
        auto form = std::make_unique<TEOperationParamsForm>();
        form->show();
        return form;
    }

    // Types text key by key (any script): what the editor's validator drops never arrives.
    static void Type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        // Select-all followed by Delete clears the old text through the editor itself, so this
        // also goes through the form's editing path.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        // Key_unknown with the character as the event text lets any script through the same
        // validator that real typing meets.
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }

    // Moves MasterCDS to the row with this NAME and returns false if there is none, so callers
    // wrap it in QVERIFY.
    static bool Locate(TEOperationParamsForm &form, const QString &name)
    {
        return form.MasterCDS.Locate(QStringLiteral("NAME"), name);
    }

    // Reads only rows not marked deleted. An absent row gives a null QByteArray, which the import
    // checks use to show that a package was not saved.
    QByteArray Stored(const QString &name)
    {
        return m_server
            .Scalar(QStringLiteral("SELECT PASCAL_SCRIPT FROM OPERATION_PARAMS WHERE NAME = ? AND DELETED = 0"), {name})
            .toByteArray();
    }

    // A live internal-script operation made directly in the database.
    qint64 InsertOperation(const QString &name, const QString &code, const QString &xml, const QVariant &schedule = {})
    {
        // The key comes from the server's generator, not from the database fixture.
        const qint64 key = m_dm->CS_Get_Next_ID(25);
        // Mode 1 is the internal-script mode, and priority 3 is the value that newOperation finds
        // stored for "Medium". The description is encoded as Windows-1251 and then LZ-compressed,
        // the form that Decode reverses.
        const bool ok = m_server.Exec(
            QStringLiteral(
                "INSERT INTO OPERATION_PARAMS (OPERATION_PARAM_ID, NAME, CODE_NAME, OPERATION_MODE, PASCAL_SCRIPT, "
                "CPU_PRIORITY, SCHEDULE_ID, DELETED) VALUES (?, ?, ?, 1, ?, 3, ?, 0)"),
            {key, name, code, Lz::Compress(Platform::EncodeWindows1251(xml, true)), schedule});
        // 0 marks a failed insert, and callers compare the result with > 0.
        return ok ? key : 0;
    }

    // Overwrites an existing file of the same name (importWithDamagedPackage writes "bad.csa"
    // twice) and returns an empty path if the open fails or the write is short.
    QString WriteFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_files.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        QVERIFY(m_files.isValid());
        // Set before the server starts, so anything that uses a runtime directory keeps to a
        // private temporary one.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Three users with their own ids and rights; on failure the fixture's error text becomes
        // the assertion message.
        QVERIFY2(m_server.Start({TTestUser{kEditor, QStringLiteral("ops_editor"), kPassword, EditorRights()},
                                 TTestUser{kNoDebug, QStringLiteral("ops_nodebug"), kPassword, NoDebugRights()},
                                 TTestUser{kViewer, QStringLiteral("ops_viewer"), kPassword, AllRightsButViewOnly()}}),
                 qPrintable(m_server.Error()));
        // Enabled before any window opens: from then on, the slots read the shown boxes through
        // ShownTexts and answer the next box with QueueAnswer.
        MessageBoxSeam::Enable(true);
        // The main, non-deleted division. Connect puts it into RunState, and the assertion below
        // requires that one exists.
        m_mainDivision =
            m_server.Scalar(QStringLiteral("SELECT FIRST 1 DIVISION_ID FROM DIVISIONS WHERE MAIN = 1 AND DELETED = 0"))
                .toInt();
        QVERIFY(m_mainDivision > 0);
        QVERIFY(Connect(QStringLiteral("ops_editor"), kEditor, EditorRights()));
        // The Logs folder has to exist before TLogFile is given a path inside it.
        QDir().mkpath(m_files.filePath(QStringLiteral("Logs")));
        m_log = std::make_unique<TLogFile>(m_files.filePath(QStringLiteral("Logs/ops.log")), 1024, 1, 0, 1, false);
        // The lambda captures this, so cleanupTestCase clears it before the object goes away.
        TEOperationParamsForm::LogSource = [this] { return m_log.get(); };
        // The sample library sits in the install tree's Bin/, as in a real installation.
        TActionDllParams::SetProgramFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/../dist/Bin"));
    }

    // Discards boxes left over from the previous slot, so every slot starts with an empty record.
    void init() { MessageBoxSeam::TakeShown(); }

    void cleanupTestCase()
    {
        // Cleared before the module is released, so nothing can reach the log through a dangling
        // capture.
        TEOperationParamsForm::LogSource = nullptr;
        m_dm.reset();
    }

    // The demo's operations: an internal script shows its panel (the combo
    // filled by the server's query), an external module shows none.
    void demoOperations()
    {
        auto form = Open();
        QVERIFY(!form->IsReadOnly());
        QCOMPARE(form->windowTitle(), QStringLiteral("Promotions"));
        // The window must fit a 1280 by 800 screen.
        QVERIFY(form->width() <= 1280 && form->height() <= 800);
        QVERIFY(Locate(*form, QStringLiteral("Двойные бонусы в день рождения")));
        QCOMPARE(form->ModeCB->currentText(), QStringLiteral("Internal script"));
        // The mode of a stored operation is fixed; only the external-module row enables the file
        // name and configuration controls.
        QVERIFY(!form->ModeCB->isEnabled());
        QVERIFY(form->ParamsSB->isVisible());
        QVERIFY(!form->FileNameCB->isEnabled());
        QCOMPARE(form->PriorityCB->currentText(), QStringLiteral("Medium"));
        QVERIFY(form->DebugA->isEnabled());
        QVERIFY(form->ExportA->isEnabled());
        // Editor is dereferenced with data() and cast; qobject_cast gives null for the wrong
        // widget kind, which the next check catches.
        auto *group = qobject_cast<QComboBox *>(form->Params->FindItem(QStringLiteral("CardGroup"))->Editor.data());
        QVERIFY(group);
        QVERIFY(group->findText(QStringLiteral("Все карты")) >= 0);
        // The combo is filled by the server's query, and the stored choice selects the all-cards
        // group.
        QCOMPARE(group->currentText(), QStringLiteral("Все карты"));
        QVERIFY(form->Params->FindItem(QStringLiteral("Rate"))->Editor->isEnabled());

        QVERIFY(Locate(*form, QStringLiteral("Бонус за первый сеанс")));
        // Index 1 is the external-module mode, the mode newOperation sees stored as 2.
        QCOMPARE(form->ModeCB->currentIndex(), 1);
        QVERIFY(!form->ParamsSB->isVisible());
        QVERIFY(form->FileNameCB->isEnabled());
        QCOMPARE(form->FileNameCB->currentText(), QStringLiteral("csa_sample.so"));
        QVERIFY(form->ConfigBTN->isEnabled());
        QVERIFY(!form->DebugA->isEnabled());
        QVERIFY(!form->ExportA->isEnabled());
        // The list of library names must include the sample that the operation above refers to.
        QVERIFY(TLibraryNameCombo::LibraryNames().contains(QStringLiteral("csa_sample.so")));
    }

    // A new operation is an external module of priority "Medium"; the code
    // takes only its characters; the name and code rules.
    void newOperation()
    {
        auto form = Open();
        // AddRecordA leaves the data set in insert state, with the defaults checked below.
        form->AddRecordA->trigger();
        QCOMPARE(form->MasterCDS.State(), dsInsert);
        QCOMPARE(form->ModeCB->currentIndex(), 1);
        QCOMPARE(form->PriorityCB->currentText(), QStringLiteral("Medium"));
        QVERIFY(!form->ParamsSB->isVisible());
        // The surrounding spaces are typed, but the database lookup below uses the trimmed name,
        // so saving trims it.
        Type(form->NameDBTE, QStringLiteral("  Скидка выходного дня  "));
        Type(form->CodeDBTE, QStringLiteral("WEEK=END#1%Ж_{x}"));
        QCOMPARE(form->CodeDBTE->text(), QStringLiteral("WEEKEND1_{x}"));
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        // Traced: mode 2 (external module), priority 3 ("Medium") and the filtered code give
        // "2/3/WEEKEND1_{x}".
        QCOMPARE(m_server
                     .Scalar(QStringLiteral("SELECT OPERATION_MODE || '/' || CPU_PRIORITY || '/' || CODE_NAME FROM "
                                            "OPERATION_PARAMS WHERE NAME = ?"),
                             {QStringLiteral("Скидка выходного дня")})
                     .toString(),
                 QStringLiteral("2/3/WEEKEND1_{x}"));

        // A twin name and a twin code are refused.
        form->AddRecordA->trigger();
        // The name repeats the row saved above. The refusal leaves the same insert record open, so
        // the name and code are retyped into it rather than into a new one.
        Type(form->NameDBTE, QStringLiteral("Скидка выходного дня"));
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("There is the following event in the list!")});
        Type(form->NameDBTE, QStringLiteral("Другая скидка"));
        Type(form->CodeDBTE, QStringLiteral("WEEKEND1_{x}"));
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(),
                 QStringList{QStringLiteral("The event with the following code already exists in the list!")});
        // Drops the refused insert, so no half-made row is left for later slots.
        form->CancelChangesA->trigger();
        // Priority follows the box.
        QVERIFY(Locate(*form, QStringLiteral("Скидка выходного дня")));
        // The priority chosen through the form is what gets stored, 5 here.
        form->ChoosePriority(5);
        form->SaveChangesA->trigger();
        QCOMPARE(m_server
                     .Scalar(QStringLiteral("SELECT CPU_PRIORITY FROM OPERATION_PARAMS WHERE NAME = ?"),
                             {QStringLiteral("Скидка выходного дня")})
                     .toInt(),
                 5);
    }

    // Each row runs hostileValues once. Its tag goes into the operation's name and code, so the
    // rows never collide. The last row holds characters that Windows-1251 cannot encode, yet they
    // must still come back equal.
    void hostileValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("quotes") << QStringLiteral("O'Brien \"x\" ''");
        QTest::newRow("tab") << QStringLiteral("a\tb");
        QTest::newRow("entities") << QStringLiteral("&lt;&amp;&#91;");
        QTest::newRow("markup") << QStringLiteral("<Param Value=\"x\"/> ]]>");
        QTest::newRow("cyrillic") << QStringLiteral("Скидка «Зимняя» 10%");
        QTest::newRow("outside the code page") << QStringLiteral("€ ✓ 😀");
    }

    // A value typed into the panel, saved through cs_server, read back by a
    // fresh window; the script with entity-like texts unchanged after every
    // save; the untouched combo and the hidden value keep theirs.
    void hostileValues()
    {
        QFETCH(QString, value);
        // The data tag makes the name unique per row.
        const QString name = QStringLiteral("Hostile %1").arg(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(InsertOperation(name, QStringLiteral("H_") + QString::fromLatin1(QTest::currentDataTag()),
                                Description(name, QStringLiteral("HX"), kHostileBody, HostileParams())) > 0);
        // The second round opens what the first saved and saves it again. Appending the round
        // number makes each save carry a new value.
        for (int round = 0; round < 2; ++round) {
            auto form = Open();
            QVERIFY(Locate(*form, name));
            QVERIFY(form->ParamsSB->isVisible());
            auto *title = qobject_cast<QLineEdit *>(form->Params->FindItem(QStringLiteral("Title"))->Editor.data());
            QVERIFY(title);
            title->setFocus();
            title->selectAll();
            // Replaces the whole text. The state check that follows shows that the change reached
            // the data set and put it into edit.
            title->insert(value + QString::number(round));
            QCOMPARE(form->MasterCDS.State(), dsEdit);
            auto *count = qobject_cast<QSpinBox *>(form->Params->FindItem(QStringLiteral("Count"))->Editor.data());
            // 40 and 41 lie inside the declared range of 0 to 100.
            count->setValue(40 + round);
            form->SaveChangesA->trigger();
            QCOMPARE(ShownTexts(), QStringList{});

            // Read straight from the database and decoded apart from any window, so this checks
            // what was actually stored.
            const auto stored = Decode(Stored(name));
            QCOMPARE(stored->FindItem(QStringLiteral("Title"))->Value, value + QString::number(round));
            QCOMPARE(stored->FindItem(QStringLiteral("Count"))->Value, QString::number(40 + round));
            // The combo that was never touched keeps the value that matches none of its items.
            QCOMPARE(stored->FindItem(QStringLiteral("Choice"))->Value, QStringLiteral("77"));
            QCOMPARE(stored->FindItem(QStringLiteral("Hidden"))->Value, QStringLiteral("secret & kept"));
            QCOMPARE(stored->FindItem(QStringLiteral("When"))->Value, QStringLiteral("2025-02-03T04:05:06"));
            // The body, entity-like texts included, must be identical after every save.
            QCOMPARE(stored->Body(), kHostileBody);
        }
        // A fresh window shows what the last round saved.
        auto form = Open();
        QVERIFY(Locate(*form, name));
        QCOMPARE(qobject_cast<QLineEdit *>(form->Params->FindItem(QStringLiteral("Title"))->Editor.data())->text(),
                 value + QStringLiteral("1"));
        // -1 because 77 matches no item in the combo.
        QCOMPARE(
            qobject_cast<QComboBox *>(form->Params->FindItem(QStringLiteral("Choice"))->Editor.data())->currentIndex(),
            -1);
        QCOMPARE(
            qobject_cast<QDateTimeEdit *>(form->Params->FindItem(QStringLiteral("When"))->Editor.data())->dateTime(),
            QDateTime(QDate(2025, 2, 3), QTime(4, 5, 6)));
        // Opening and leaving an operation writes nothing.
        const QByteArray before = Stored(name);
        form->SaveChangesA->trigger();
        QCOMPARE(Stored(name), before);
    }

    // A stored description that does not decode: a clear error, nothing changed.
    void damagedStoredDescription()
    {
        const QString name = QStringLiteral("Damaged description");
        // Encoded as UTF-8 here, unlike InsertOperation, because only the damage matters in this
        // slot.
        const QByteArray good = Lz::Compress(
            Description(name, QStringLiteral("DMG"), QStringLiteral("begin end."), HostileParams()).toUtf8());
        // Dropping the last 4 bytes of the compressed stream leaves data that cannot be decoded.
        const QByteArray damaged = good.left(good.size() - 4);
        const qint64 key = m_dm->CS_Get_Next_ID(25);
        QVERIFY(m_server.Exec(QStringLiteral("INSERT INTO OPERATION_PARAMS (OPERATION_PARAM_ID, NAME, OPERATION_MODE, "
                                             "PASCAL_SCRIPT, CPU_PRIORITY, DELETED) VALUES (?, ?, 1, ?, 3, 0)"),
                              {key, name, damaged}));
        auto form = Open();
        QVERIFY(Locate(*form, name));
        QVERIFY(form->ParamsErrorL->isVisible());
        QVERIFY(form->ParamsErrorL->text().contains(QStringLiteral("damaged")));
        // No editors are built from a description that fails to decode.
        QCOMPARE(form->Params->Items().size(), 0);
        // Changing only the priority and saving must still write back the damaged bytes unchanged.
        form->ChoosePriority(1);
        form->SaveChangesA->trigger();
        QCOMPARE(Stored(name), damaged);
    }

    // "Debugging" opens the debugger on the script with the values put in; the
    // edited body comes back and keeps the placeholders of the constant section.
    void debugging()
    {
        const QString name = QStringLiteral("Debugged operation");
        QVERIFY(InsertOperation(name, QStringLiteral("DBG"),
                                Description(name, QStringLiteral("DBG"), kHostileBody, HostileParams())) > 0);
        auto form = Open();
        QVERIFY(Locate(*form, name));
        QVERIFY(form->DebugA->isEnabled());
        QString shown;
        // A zero-delay timer runs once the event loop turns, which here happens inside the
        // debugger that DebugA opens. The check of shown after trigger shows that trigger returns
        // only once the debugger is closed. The debugger is found as the visible top-level widget
        // of its class.
        QTimer::singleShot(0, [&shown] {
            TScriptDebuggerForm *debugger = nullptr;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *f = qobject_cast<TScriptDebuggerForm *>(w); f && f->isVisible())
                    debugger = f;
            QVERIFY(debugger);
            shown = debugger->Editor()->text();
            debugger->Editor()->setText(
                QStringLiteral("const Title = 'x';\nbegin\n  AddLogMessage('new body &amp;');\nend."));
            // Queued before close, so the question the closing debugger asks is answered yes. Its
            // text is read later, after the save.
            MessageBoxSeam::QueueAnswer(mrYes);
            debugger->close();
        });
        form->DebugA->trigger();
        // The debugger gets the placeholders filled with the panel values: the string as 'start'
        // in quotes and the number as a bare 3.
        QVERIFY2(shown.startsWith(QStringLiteral("const\n  Title = 'start';\n  Count = 3;\nvar s: string;")),
                 qPrintable(shown));
        QCOMPARE(form->MasterCDS.State(), dsEdit);
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Save changes?")});
        // Traced: the edited "const Title = 'x';" is replaced by the original placeholder section,
        // and the var line, missing from the edited text, leaves an empty line before begin.
        QCOMPARE(Decode(Stored(name))->Body(),
                 QStringLiteral(
                     "const\n  Title = :Title;\n  Count = :Count;\n\nbegin\n  AddLogMessage('new body &amp;');\nend."));
    }

    // Without CARD_SYSTEM_0051 there is no debugging and the panel is read-only.
    void withoutDebugRight()
    {
        // Switches to the user without code 51 for this slot only.
        QVERIFY(Connect(QStringLiteral("ops_nodebug"), kNoDebug, NoDebugRights()));
        auto form = Open();
        QVERIFY(Locate(*form, QStringLiteral("Двойные бонусы в день рождения")));
        QVERIFY(!form->DebugAllowed());
        QVERIFY(!form->DebugA->isEnabled());
        QVERIFY(form->ExportA->isEnabled());
        // Without debugging, the panel's editors are read-only.
        QVERIFY(
            qobject_cast<QLineEdit *>(form->Params->FindItem(QStringLiteral("Greeting"))->Editor.data())->isReadOnly());
        // The window is destroyed before the editor reconnects, so it never outlives the module it
        // was opened under.
        form.reset();
        QVERIFY(Connect(QStringLiteral("ops_editor"), kEditor, EditorRights()));
    }

    // Export writes the current description in Packages; importing three
    // packages asks three times, a cancelled one is skipped, a twin name is
    // refused with the name and code and asked again with the package's own,
    // and each imported operation carries its own description.
    void exportAndImport()
    {
        auto form = Open();
        QVERIFY(Locate(*form, QStringLiteral("Двойные бонусы в день рождения")));
        const QString exported = m_files.filePath(QStringLiteral("birthday.csa"));
        // Export of the located operation; on success a single box is shown.
        QVERIFY(form->ExportOperation(exported));
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Export is successfully completed")});
        QFile file(exported);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The exported file is Windows-1251, so it is decoded before the text checks.
        const QString text = Platform::DecodeWindows1251(file.readAll());
        QVERIFY(text.contains(QStringLiteral("<Packages>")));
        QVERIFY(text.contains(QStringLiteral("Двойные бонусы в день рождения")));

        // Three packages. The first gets CPU_Priority 1 through the replace, the second is to be
        // cancelled, and the third reuses the name of an existing operation.
        const QString packages =
            QStringLiteral("<Packages>") +
            QString(Description(QStringLiteral("Пакет А"), QStringLiteral("PA"), QStringLiteral("begin end."),
                                QStringLiteral(
                                    "<Param Type=\"1\" Name=\"A\" Code=\"A\" Element=\"TEXTEDIT\" Value=\"alpha\"/>")))
                .replace(QStringLiteral("<Package>"), QStringLiteral("<Package CPU_Priority=\"1\">")) +
            Description(
                QStringLiteral("Пакет Б"), QStringLiteral("PB"), QStringLiteral("begin end."),
                QStringLiteral("<Param Type=\"1\" Name=\"B\" Code=\"B\" Element=\"TEXTEDIT\" Value=\"beta\"/>")) +
            Description(
                QStringLiteral("Двойные бонусы в день рождения"), QStringLiteral("PC"), QStringLiteral("begin end."),
                QStringLiteral("<Param Type=\"1\" Name=\"C\" Code=\"C\" Element=\"TEXTEDIT\" Value=\"gamma\"/>")) +
            QStringLiteral("</Packages>");
        const QString path = WriteFile(QStringLiteral("three.csa"), Platform::EncodeWindows1251(packages, true));
        // The window shows an operation with a description of its own before the import.
        QVERIFY(Locate(*form, QStringLiteral("Сгорание неактивных бонусов")));
        auto shown = std::make_shared<QStringList>();
        // Four answers for three packages: accept A, cancel B, accept C under its own name
        // (refused as a twin), then accept C again renamed as a copy.
        AnswerNameDialogs({TNameAnswer{}, TNameAnswer{false, {}}, TNameAnswer{},
                           TNameAnswer{true, QStringLiteral("Двойные бонусы (копия)")}},
                          shown);
        form->ImportOperations(path);
        // The third and fourth entries are equal because the refused dialog opens again showing
        // the package's own name and code.
        QCOMPARE(*shown, (QStringList{QStringLiteral("Пакет А|PA"), QStringLiteral("Пакет Б|PB"),
                                      QStringLiteral("Двойные бонусы в день рождения|PC"),
                                      QStringLiteral("Двойные бонусы в день рождения|PC")}));
        // The refusal names the operation and its code on separate CRLF lines, followed by an
        // empty line and the message.
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Двойные бонусы в день рождения\r\nPC\r\n\r\n"
                                                          "There is the following event in the list!")});
        form->SaveChangesA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        const auto a = Decode(Stored(QStringLiteral("Пакет А")));
        QCOMPARE(a->Name(), QStringLiteral("Пакет А"));
        QCOMPARE(a->FindItem(QStringLiteral("A"))->Value, QStringLiteral("alpha"));
        // "1/1": priority 1 from the package attribute, mode 1 for an internal script.
        QCOMPARE(m_server
                     .Scalar(QStringLiteral(
                                 "SELECT CPU_PRIORITY || '/' || OPERATION_MODE FROM OPERATION_PARAMS WHERE NAME = ?"),
                             {QStringLiteral("Пакет А")})
                     .toString(),
                 QStringLiteral("1/1"));
        // The cancelled package was never saved.
        QVERIFY(Stored(QStringLiteral("Пакет Б")).isNull());
        const auto c = Decode(Stored(QStringLiteral("Двойные бонусы (копия)")));
        QCOMPARE(c->FindItem(QStringLiteral("C"))->Value, QStringLiteral("gamma"));
        // The copy holds only its own parameter, not A's.
        QVERIFY(!c->FindItem(QStringLiteral("A")));
    }

    // A damaged package in the middle: the ones before it stay, the message names it.
    void importWithDamagedPackage()
    {
        auto form = Open();
        // This file declares UTF-8 and is written as UTF-8, whereas the export uses Windows-1251.
        const QString packages = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Packages>") +
                                 Description(QStringLiteral("Первый из трёх"), QStringLiteral("F1"),
                                             QStringLiteral("begin end."), QString()) +
                                 QStringLiteral("<Package CPU_Priority=\"2\"><NotAnOperation/></Package>") +
                                 Description(QStringLiteral("Третий из трёх"), QStringLiteral("F3"),
                                             QStringLiteral("begin end."), QString()) +
                                 QStringLiteral("</Packages>");
        const QString path = WriteFile(QStringLiteral("damaged.csa"), packages.toUtf8());
        auto shown = std::make_shared<QStringList>();
        // One answer is enough: only the first package reaches the dialog, since the second is
        // damaged and the third is never asked about.
        AnswerNameDialogs({TNameAnswer{}}, shown);
        form->ImportOperations(path);
        QCOMPARE(*shown, QStringList{QStringLiteral("Первый из трёх|F1")});
        const QStringList messages = ShownTexts();
        QCOMPARE(messages.size(), 1);
        // Packages are counted from 1, so the damaged middle one is package 2.
        QVERIFY2(messages[0].startsWith(QStringLiteral("Package 2 of the file is damaged")), qPrintable(messages[0]));
        form->SaveChangesA->trigger();
        QVERIFY(!Stored(QStringLiteral("Первый из трёх")).isNull());
        // The import stops at the damaged package, so the third is never stored.
        QVERIFY(Stored(QStringLiteral("Третий из трёх")).isNull());

        // Not an exchange file at all.
        for (const QByteArray &bytes : {QByteArray("<Other><Package/></Other>"), QByteArray("not xml <<<")}) {
            form->ImportOperations(WriteFile(QStringLiteral("bad.csa"), bytes));
            QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Faulty format of the import file!")});
        }
    }

    // "...": the sample library's dialog lists the card groups through the
    // query callback and hands back the new configuration.
    void libraryConfiguration()
    {
        auto form = Open();
        QVERIFY(Locate(*form, QStringLiteral("Бонус за первый сеанс")));
        QStringList groups;
        QString owners;
        // Controls are found by object name, so the dialog's names must stay exactly as written
        // here.
        WhenShown("CsaSampleDialog", [&](QDialog *d) {
            auto *group = d->findChild<QComboBox *>(QStringLiteral("GroupCB"));
            for (int i = 0; i < group->count(); ++i)
                groups << group->itemText(i);
            owners = d->findChild<QLabel *>(QStringLiteral("OwnersL"))->text();
            // Selects the all-cards group by its text, looked up among the entries the query
            // callback supplied.
            group->setCurrentIndex(group->findText(QStringLiteral("Все карты")));
            d->findChild<QSpinBox *>(QStringLiteral("PercentSE"))->setValue(25);
            d->findChild<QLineEdit *>(QStringLiteral("MessageE"))->setText(QStringLiteral("Добро пожаловать"));
            d->accept();
        });
        form->ConfigBTN->click();
        QVERIFY(groups.contains(QStringLiteral("Все карты")));
        // The owners label must hold a plain integer.
        bool number = false;
        owners.toInt(&number);
        QVERIFY2(number, qPrintable(owners));
        // Accepting the dialog puts the new configuration into the record, which is what the edit
        // state shows.
        QCOMPARE(form->MasterCDS.State(), dsEdit);
        form->SaveChangesA->trigger();
        const QString group = m_server
                                  .Scalar(QStringLiteral("SELECT FIRST 1 GROUP_ID FROM GROUPS WHERE NAME = ?"),
                                          {QStringLiteral("Все карты")})
                                  .toString();
        // For an external module the column holds the configuration as uncompressed UTF-8
        // key=value lines, with the group written as its id from GROUPS.
        QCOMPARE(
            QString::fromUtf8(m_server
                                  .Scalar(QStringLiteral("SELECT PASCAL_SCRIPT FROM OPERATION_PARAMS WHERE NAME = ?"),
                                          {QStringLiteral("Бонус за первый сеанс")})
                                  .toByteArray()),
            QStringLiteral("CardGroup=%1\nBonusPercent=25\nMessage=Добро пожаловать").arg(group));
        QVERIFY(QFile(m_log->CurrentFilePath()).open(QIODevice::ReadOnly));
    }

    // A library is loaded only by a bare name of the program's folder; one
    // whose initialisation failed is not called again in the run.
    void libraryLoading()
    {
        // Kept so the scope guard below can restore it.
        const QString sample = TActionDllParams::ProgramFolder();
        {
            // Scoped so that this instance is destroyed before the next load.
            TActionDllParams p(1);
            p.LoadActionLibrary(QStringLiteral("csa_sample.so"), QStringLiteral("Config"), m_log.get());
            QVERIFY(p.Loaded());
            QVERIFY(p.Initialized());
            QVERIFY(p.Configurable());
            QVERIFY(p.Description().contains(QStringLiteral("Birthday bonus")));
        }
        // Refused: a relative path with a folder, a full path even to the same file, a file that
        // is missing, and an empty name. Only a bare name in the program folder loads.
        for (const QString &name : {QStringLiteral("../Bin/csa_sample.so"), sample + QStringLiteral("/csa_sample.so"),
                                    QStringLiteral("csa_missing.so"), QString()}) {
            TActionDllParams p(1);
            p.LoadActionLibrary(name, QStringLiteral("Config"), m_log.get());
            QVERIFY2(!p.Loaded(), qPrintable(name));
            QString config = QStringLiteral("kept");
            // A library that is not loaded has its dialog refused, and the configuration passed in
            // is left as it was.
            QVERIFY(!p.ShowLibraryConfigDialog(nullptr, config, {}));
            QCOMPARE(config, QStringLiteral("kept"));
        }

        const QString calls = m_files.filePath(QStringLiteral("testfail.calls"));
        // csa_testfail appends one line per call to this file.
        qputenv("CSA_TESTFAIL_LOG", QFile::encodeName(calls));
        TActionDllParams::SetProgramFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/actions"));
        // Restores the sample folder when the function returns, including an early return from a
        // failed check.
        auto restore = qScopeGuard([sample] { TActionDllParams::SetProgramFolder(sample); });
        const qint64 key = m_dm->CS_Get_Next_ID(25);
        // Mode 2 with the failing library as its file.
        QVERIFY(m_server.Exec(
            QStringLiteral("INSERT INTO OPERATION_PARAMS (OPERATION_PARAM_ID, NAME, OPERATION_MODE, FILE_NAME, "
                           "PASCAL_SCRIPT, CPU_PRIORITY, DELETED) VALUES (?, ?, 2, 'csa_testfail.so', ?, 3, 0)"),
            {key, QStringLiteral("Failing library"), QByteArray("A=1")}));
        auto form = Open();
        QVERIFY(Locate(*form, QStringLiteral("Failing library")));
        // The first click calls CSA_Initialize, which fails. The second must not call the library
        // at all, so the record of calls shows only "init", with no dialog and no finalize.
        form->ConfigBTN->click();
        form->ConfigBTN->click();
        // No configuration was accepted, so the record never left browse state.
        QCOMPARE(form->MasterCDS.State(), dsBrowse);
        QFile f(calls);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList{QStringLiteral("init")});
        QFile log(m_log->CurrentFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString lines = QString::fromUtf8(log.readAll());
        // The error text comes from the library's CSA_LastErrorText.
        QVERIFY(
            lines.contains(QStringLiteral("Library not initialized. Error text - \"no licence for this terminal\"")));
        QVERIFY(lines.contains(QStringLiteral("its initialization failed earlier in this run")));
        // Written when one of the names rejected in the loop above was loaded.
        QVERIFY(lines.contains(QStringLiteral("!   Error load library: file not found (\"")));
    }

    // "Preparation for starting": without a schedule nothing changes; with one
    // the monitor's classifier and the next start are set.
    void preparationForStarting()
    {
        const qint64 client =
            m_server.Scalar(QStringLiteral("SELECT FIRST 1 CLIENT_ID FROM CLIENTS WHERE CLIENT_TYPE = 'SERVICE'"))
                .toLongLong();
        QVERIFY(client > 0);
        // Upserts the monitor classifier as the first service client.
        QVERIFY(m_server.Exec(
            QStringLiteral("UPDATE OR INSERT INTO SERVER_SETTINGS (NAME, INT_VALUE) VALUES ('MONITOR_CLIENT_ID', ?) "
                           "MATCHING (NAME)"),
            {client}));
        const QString name = QStringLiteral("Unscheduled operation");
        QVERIFY(InsertOperation(name, QStringLiteral("UNS"),
                                Description(name, QStringLiteral("UNS"), QStringLiteral("begin end."), {})) > 0);
        auto form = Open();
        QVERIFY(Locate(*form, name));
        // Without a schedule, preparing shows a request for one and changes nothing.
        form->PrepareA->trigger();
        QCOMPARE(ShownTexts(), QStringList{QStringLiteral("Устаноовите какое нибудь расписание выполнения акции!")});
        QCOMPARE(form->MasterCDS.State(), dsBrowse);
        QVERIFY(form->MasterCDS.FieldByName(QStringLiteral("NEXT_TIME"))->IsNull());

        const qint64 schedule =
            m_server.Scalar(QStringLiteral("SELECT FIRST 1 SCHEDULE_ID FROM SCHEDULES WHERE DELETED = 0")).toLongLong();
        // The schedule is set through the data set and posted, so PrepareA sees it.
        form->MasterCDS.Edit();
        form->MasterCDS.FieldByName(QStringLiteral("SCHEDULE_ID"))->SetValue(schedule);
        form->MasterCDS.Post();
        form->PrepareA->trigger();
        QCOMPARE(ShownTexts(), QStringList{});
        form->SaveChangesA->trigger();
        // Preparing sets CLIENT_ID to the monitor client and fills in NEXT_TIME.
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT CLIENT_ID FROM OPERATION_PARAMS WHERE NAME = ?"), {name})
                     .toLongLong(),
                 client);
        QVERIFY(
            !m_server.Scalar(QStringLiteral("SELECT NEXT_TIME FROM OPERATION_PARAMS WHERE NAME = ?"), {name}).isNull());

        QVERIFY(form->NextTimeDTE->dateTime() > form->NextTimeDTE->minimumDateTime());

        // The next start is typed with its time; the lowest value clears it.
        const QDateTime when(QDate(2026, 3, 1), QTime(9, 15, 30));
        form->NextTimeDTE->setDateTime(when);
        // The data set keeps the seconds that were typed.
        QCOMPARE(form->MasterCDS.FieldByName(QStringLiteral("NEXT_TIME"))->AsDateTime(), when);
        form->SaveChangesA->trigger();
        QCOMPARE(m_server.Scalar(QStringLiteral("SELECT NEXT_TIME FROM OPERATION_PARAMS WHERE NAME = ?"), {name})
                     .toDateTime(),
                 when);
        // The editor's minimum stands for no value: it makes the field null rather than a date.
        form->NextTimeDTE->setDateTime(form->NextTimeDTE->minimumDateTime());
        QVERIFY(form->MasterCDS.FieldByName(QStringLiteral("NEXT_TIME"))->IsNull());
        // Cancelling brings back the saved time.
        form->CancelChangesA->trigger();
        QCOMPARE(form->NextTimeDTE->dateTime(), when);
        QCOMPARE(form->LastTimeDTE->text().trimmed(), QString());

        // A monitor classifier that is not in the list.
        QVERIFY(m_server.Exec(
            QStringLiteral("UPDATE SERVER_SETTINGS SET INT_VALUE = -5 WHERE NAME = 'MONITOR_CLIENT_ID'")));
        form->PrepareA->trigger();
        QVERIFY(ShownTexts().value(0).startsWith(QStringLiteral("Не получилось установить классификатор!")));
    }

    // The view-only right: the window opens read-only, and the server refuses
    // an apply whatever the client sends.
    void viewOnlyRight()
    {
        // The viewer's rights leave out nothing but the view-only one.
        QVERIFY(Connect(QStringLiteral("ops_viewer"), kViewer, AllRightsButViewOnly()));
        {
            auto form = Open();
            QVERIFY(form->IsReadOnly());
            QVERIFY(Locate(*form, QStringLiteral("Двойные бонусы в день рождения")));
            QVERIFY(!form->DebugA->isEnabled());
            QVERIFY(!form->ImportA->isEnabled());
            QVERIFY(form->Params->ParamsReadOnly());
        }
        // A raw data set on the broker's provider, going around the window, so the server's own
        // check is what gets tested.
        TClientDataSet ds;
        ds.SetRemoteServer(&m_dm->Broker());
        ds.SetProviderName(QStringLiteral("OperationParamsDSP"));
        ds.Open();
        QVERIFY(ds.Locate(QStringLiteral("NAME"), QStringLiteral("Бонус за первый сеанс")));
        const int before = ds.FieldByName(QStringLiteral("CPU_PRIORITY"))->AsInteger();
        ds.Edit();
        // Toggling between 0 and 1 always gives a value different from before.
        ds.FieldByName(QStringLiteral("CPU_PRIORITY"))->SetValue(before == 0 ? 1 : 0);
        ds.Post();
        // The refusal may come back as reconcile errors (a count above zero) or as an exception;
        // the unchanged database value below is the check that decides.
        try {
            QVERIFY(ds.ApplyUpdates(0) > 0);
        } catch (const std::exception &) {
            // Refused as a whole: as good as a reconcile error.
        }
        QCOMPARE(m_server
                     .Scalar(QStringLiteral("SELECT CPU_PRIORITY FROM OPERATION_PARAMS WHERE NAME = ?"),
                             {QStringLiteral("Бонус за первый сеанс")})
                     .toInt(),
                 before);
        // The editor reconnects so any slot after this one runs with the editor's rights.
        QVERIFY(Connect(QStringLiteral("ops_editor"), kEditor, EditorRights()));
    }
};

// Builds the QApplication the widgets need and runs the private slots in declaration order.
QTEST_MAIN(TstOperations)
#include "tst_operations.moc"
