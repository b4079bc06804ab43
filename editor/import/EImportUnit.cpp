/*
 * Drives the transactions-import form: a template row holds a script, a text file is loaded line
 * by line, the script runs once per line to fill an in-memory preview dataset, and ticked preview
 * rows are then posted one by one through the data module. LoadSource stores each line both
 * decoded and as raw bytes plus a SHA-1 of the whole file; GenerateData and RequestKey use these
 * to tag every row with a key built from the template, the file and the line. RecordStateChanged
 * clears that loaded source whenever another template becomes current. ApplyEditingRules
 * recomputes which editors and commands are enabled from the read-only state and three rights
 * checked once at construction.
 */
#include "EImportUnit.h"

#include "SharedUtils.h"
#include "Localization.h"
#include "Log_File.h"
#include "ParentDModule.h"
#include "PsEngine.h"
#include "RunState.h"
#include "ScriptDebuggerUnit.h"
#include "ScriptFunctions.h"
#include "SharedDialogs.h"
#include "Windows1251.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QSplitter>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

const QString kScript = QStringLiteral("PASCAL_SCRIPT");
const QString kImport = QStringLiteral("Import");
const QString kPosted = QStringLiteral("Posted");
// A file larger than this is not a transactions file.
constexpr qint64 kMaxSourceBytes = 256LL << 20;
// Lines between two looks at the progress window.
constexpr int kProgressStep = 200;

// Runs on the window thread while the form is busy, so that it stays drawn.
class TBusy
{
public:
    // The wait cursor is always set; the progress window is made only for 200 or more items, and
    // appears only after 300 ms, without a cancel button, so the work cannot be interrupted from
    // it.
    TBusy(QWidget *parent, const QString &text, int total)
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (total >= kProgressStep) {
            m_dialog = std::make_unique<QProgressDialog>(text, QString(), 0, total, parent);
            m_dialog->setWindowModality(Qt::WindowModal);
            m_dialog->setMinimumDuration(300);
            m_dialog->setCancelButton(nullptr);
        }
    }
    // The progress window, if any, is freed with the object, so a scope around the work closes
    // both the cursor and the window before any message box is shown.
    ~TBusy() { QApplication::restoreOverrideCursor(); }
    void Step(int done)
    {
        // Updates only every 200th item to keep redraw cost low; with 1000 lines the bar is set at
        // 0, 200, 400, 600 and 800.
        if (m_dialog && done % kProgressStep == 0)
            m_dialog->setValue(done);
    }

private:
    std::unique_ptr<QProgressDialog> m_dialog;
};

} // namespace

TEImportForm::TEImportForm(QWidget *parent) : TFBaseSingleExForm(parent)
{
    setObjectName(QStringLiteral("EImportForm"));
    setWindowTitle(Tr("Transactions import"));
    resize(1180, 720);
    MasterCDS.SetProviderName(QStringLiteral("ImportsDSP"));
    KeyFieldName = QStringLiteral("IMPORT_ID");
    ObjectType = 23;
    RightCode = QStringLiteral("CARD_SYSTEM_0041");
    SoftDelete = true;
    AutoFitLastColumn = true;
    m_log = ScriptDebuggerLog();

    if (TParentDM *dm = TParentDM::Instance()) {
        const qint32 user = RunState().CurrentUserID;
        // A failing check is only logged, and the rights it did not reach stay false, which
        // disables script editing, running or preview editing.
        try {
            m_canEditScriptRight = dm->CheckRight(user, QStringLiteral("CARD_SYSTEM_0042"));
            m_canRunRight = dm->CheckRight(user, QStringLiteral("CARD_SYSTEM_0052"));
            m_canEditPreviewRight = dm->CheckRight(user, QStringLiteral("CARD_SYSTEM_0053"));
        } catch (const std::exception &e) {
            WriteLogLine(QString::fromUtf8(e.what()));
        }
    }

    NameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NAME"));
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameDBTE->setMaxLength(100);
    NameEdit = NameDBTE;
    AddEditor(Tr("Name:"), NameDBTE);
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);

    DownloadA = new QAction(Tr("Download"), this);
    DownloadA->setObjectName(QStringLiteral("DownloadA"));
    GenerateA = new QAction(Tr("Generate the data"), this);
    GenerateA->setObjectName(QStringLiteral("GenerateA"));
    ImportA = new QAction(Tr("Import"), this);
    ImportA->setObjectName(QStringLiteral("ImportA"));
    DebugA = new QAction(Tr("Debugging"), this);
    DebugA->setObjectName(QStringLiteral("DebugA"));
    // Each command runs inside Guard, and DownloadA loads the file only when the dialog returned a
    // name.
    connect(DownloadA, &QAction::triggered, this, [this] {
        Guard([this] {
            const QString file = QFileDialog::getOpenFileName(
                this, Tr("Download"), InstallRoot(), Tr("Text-based document (*.txt);;All files (*)"), nullptr,
                QFileDialog::DontUseNativeDialog);
            if (!file.isEmpty())
                LoadSource(file);
        });
    });
    connect(GenerateA, &QAction::triggered, this, [this] { Guard([this] { GenerateData(); }); });
    connect(ImportA, &QAction::triggered, this, [this] { Guard([this] { ImportRows(); }); });
    connect(DebugA, &QAction::triggered, this, [this] { Guard([this] { Debugging(); }); });

    PagesPC = new QTabWidget;
    PagesPC->setObjectName(QStringLiteral("PagesPC"));
    // Builds one tab page with a vertical layout and, when a command is given, a text-only button
    // for it above the page's content.
    auto page = [this](const QString &title, QAction *command) {
        auto *w = new QWidget;
        auto *l = new QVBoxLayout(w);
        if (command) {
            auto *bar = new QHBoxLayout;
            auto *b = new QToolButton;
            b->setDefaultAction(command);
            b->setToolButtonStyle(Qt::ToolButtonTextOnly);
            bar->addWidget(b);
            bar->addStretch(1);
            l->addLayout(bar);
        }
        PagesPC->addTab(w, title);
        return w;
    };
    ScriptPage = page(Tr("Script"), DebugA);
    ScriptMemo = new QPlainTextEdit;
    ScriptMemo->setObjectName(QStringLiteral("ScriptMemo"));
    ScriptMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    ScriptMemo->setFont(QFont(QStringLiteral("Monospace")));
    // Double-clicks on both memo viewports are caught in eventFilter to start debugging or a
    // download.
    ScriptMemo->viewport()->installEventFilter(this);
    ScriptPage->layout()->addWidget(ScriptMemo);
    // Every keystroke is passed on to ScriptEdited, which writes it into the template's script
    // field.
    connect(ScriptMemo, &QPlainTextEdit::textChanged, this, [this] { ScriptEdited(); });

    SourcePage = page(Tr("Source data"), DownloadA);
    SourceMemo = new QPlainTextEdit;
    SourceMemo->setObjectName(QStringLiteral("SourceMemo"));
    SourceMemo->setReadOnly(true);
    SourceMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    SourceMemo->viewport()->installEventFilter(this);
    SourcePage->layout()->addWidget(SourceMemo);

    ImportPage = page(Tr("Import"), nullptr);
    if (auto *bar = new QHBoxLayout) {
        for (QAction *a : {GenerateA, ImportA}) {
            auto *b = new QToolButton;
            b->setDefaultAction(a);
            b->setToolButtonStyle(Qt::ToolButtonTextOnly);
            bar->addWidget(b);
        }
        bar->addStretch(1);
        static_cast<QVBoxLayout *>(ImportPage->layout())->addLayout(bar);
    }
    auto def = [](const char *name, TFieldType type, int size = 0) {
        TFieldDef d;
        d.Name = QString::fromLatin1(name);
        d.DataType = type;
        d.Size = size;
        return d;
    };
    // Line, Posted and RequestKey are the columns GenerateData and ImportRows rely on to find the
    // source line and to skip rows already posted; AccountNumber and Remarks are sized 22 and 255,
    // the lengths values are cut to before they are stored.
    PreviewCDS.FieldDefs() = {def("Import", ftSmallint),        def("Creation_ID", ftInteger),
                              def("Account_ID", ftLargeint),    def("AccountNumber", ftString, 22),
                              def("Sum", ftCurrency),           def("Remarks", ftString, 255),
                              def("DopInfo", ftBlob),           def("Line", ftInteger),
                              def("Posted", ftSmallint),        def("Result", ftString, 255),
                              def("RequestKey", ftString, 64)};
    PreviewCDS.CreateDataSet();
    PreviewGrid = new QTableView;
    PreviewGrid->setObjectName(QStringLiteral("PreviewGrid"));
    PreviewModel = new TDataSetModel(&PreviewCDS, this);
    PreviewGrid->setModel(PreviewModel);
    PreviewModel->AttachView(PreviewGrid);
    PreviewGrid->horizontalHeader()->setStretchLastSection(true);
    ImportPage->layout()->addWidget(PreviewGrid);
    // The pages take the room the editors leave.
    QVBoxLayout *controls = ControlLayout();
    // Inserts the pages before the layout's last item with stretch 1, then sets that last item's
    // stretch to 0, so only the pages grow.
    controls->insertWidget(controls->count() - 1, PagesPC, 1);
    controls->setStretch(controls->count() - 1, 0);

    MasterPM->addSeparator();
    MasterPM->addAction(DebugA);

    CreateForm();
    SplitterP->setSizes({300, 880});
    // Called last, once the actions, memos and preview model it touches all exist.
    ApplyEditingRules();
}

TEImportForm::~TEImportForm()
{
    // The preview dataset is a member, so it is emptied and closed here before the form's widgets
    // and model go away.
    if (PreviewCDS.Active()) {
        PreviewCDS.EmptyDataSet();
        PreviewCDS.Close();
    }
}

void TEImportForm::WriteLogLine(const QString &text)
{
    try {
        // A failing log write is swallowed so that a log problem never stops generation or an
        // import midway.
        WriteLog(m_log, 1, text);
    } catch (const ELogFileError &) {
    }
}

void TEImportForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseSingleExForm::RecordStateChanged(hasRecord, isDeleted);
    // ScriptMemo is null until the constructor has made it, and nothing below can run before then.
    if (!ScriptMemo)
        return;
    // Keeps ScriptEdited from writing the text being loaded back into the record as an edit.
    m_loadingScript = true;
    const QString script = hasRecord && MasterCDS.Active() ? MasterCDS.FieldValue(kScript).toString() : QString();
    // Setting the text only when it differs avoids a textChanged signal and a cursor reset on
    // every record refresh.
    if (ScriptMemo->toPlainText() != script)
        ScriptMemo->setPlainText(script);
    m_loadingScript = false;
    // No record gives -1, so moving to an empty dataset also clears the source.
    const qint64 key = hasRecord ? CurrentKey() : -1;
    if (key != m_shownTemplate) {
        // Another template: its own source file.
        m_shownTemplate = key;
        // The lines, raw bytes and digest belong to the file loaded for the previous template;
        // clearing them keeps GenerateData from running one template's script on another's file
        // and keys from mixing templates. The preview rows are left as they are.
        m_lines.clear();
        m_lineBytes.clear();
        m_sourceDigest.clear();
        SourceMemo->clear();
    }
    ApplyEditingRules();
}

void TEImportForm::ApplyReadOnlyState() { ApplyEditingRules(); }

void TEImportForm::ApplyEditingRules()
{
    if (!ScriptMemo || !DeleteRecordA)
        return;
    // The record counts as editable while deleting is allowed and the form is not read-only; each
    // right then narrows that.
    const bool editable = DeleteRecordA->isEnabled() && !IsReadOnly();
    ScriptMemo->setReadOnly(!(editable && m_canEditScriptRight));
    for (QAction *a : {DownloadA, GenerateA, ImportA})
        a->setEnabled(editable && m_canRunRight);
    // Debugging needs only a current record: without the edit right the debugger is opened
    // read-only.
    DebugA->setEnabled(MasterCDS.Active() && MasterCDS.RecordCount() > 0);
    const bool previewEditable = !IsReadOnly() && m_canEditPreviewRight;
    auto column = [&](const char *field, const QString &title, bool editable, bool check = false) {
        TModelColumn c;
        c.FieldName = QString::fromLatin1(field);
        c.Title = title;
        c.Editable = editable && previewEditable;
        c.CheckBox = check;
        return c;
    };
    // Only the Import tick, Sum and Remarks can be edited, and only with the preview right; Posted
    // shows as a check box but stays read-only.
    PreviewModel->SetColumns({column("Import", QStringLiteral(" "), true, true),
                              column("Line", Tr("Line"), false),
                              column("Creation_ID", Tr("Department ID "), false),
                              column("Account_ID", Tr("Account ID "), false),
                              column("AccountNumber", Tr("Account number"), false),
                              column("Sum", Tr("Sum"), true),
                              column("Remarks", Tr("Comment"), true),
                              column("Posted", Tr("Posted"), false, true),
                              column("Result", Tr("Result"), false)});
}

void TEImportForm::ScriptEdited()
{
    // Returns while a record's text is being loaded, without the edit right, or when there is no
    // record unless one is being inserted.
    if (m_loadingScript || ScriptMemo->isReadOnly() || !MasterCDS.Active()
        || (MasterCDS.RecordCount() == 0 && MasterCDS.State() != dsInsert))
        return;
    const QString text = ScriptMemo->toPlainText();
    // An unchanged text returns here so that no edit state is started on the dataset.
    if (MasterCDS.FieldValue(kScript).toString() == text)
        return;
    // Guard catches a failure to enter edit mode or to set the field.
    Guard([&] {
        if (MasterCDS.State() != dsEdit && MasterCDS.State() != dsInsert)
            MasterCDS.Edit();
        MasterCDS.FieldByName(kScript)->SetValue(text);
    });
}

bool TEImportForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        // A double-click is consumed only when the matching command is enabled; otherwise it goes
        // to the base class and acts as usual.
        if (watched == ScriptMemo->viewport() && DebugA->isEnabled()) {
            DebugA->trigger();
            return true;
        }
        if (watched == SourceMemo->viewport() && DownloadA->isEnabled()) {
            DownloadA->trigger();
            return true;
        }
    }
    return TFBaseSingleExForm::eventFilter(watched, event);
}

bool TEImportForm::Debugging()
{
    if (!MasterCDS.Active() || MasterCDS.RecordCount() == 0)
        return false;
    QString script = MasterCDS.FieldValue(kScript).toString();
    const bool readOnly = ScriptMemo->isReadOnly();
    // A cancelled debugger, or a read-only one, stores nothing and returns false.
    if (!ShowScriptDebugger(ImportScript, script, MasterCDS.FieldValue(QStringLiteral("NAME")).toString(), readOnly)
        || readOnly)
        return false;
    if (MasterCDS.State() != dsEdit && MasterCDS.State() != dsInsert)
        MasterCDS.Edit();
    MasterCDS.FieldByName(kScript)->SetValue(script);
    // Reloads the memo from the field under m_loadingScript, so the stored text shows without
    // being written back again.
    RecordStateChanged(true, IsCurrentDeleted());
    return true;
}

bool TEImportForm::LoadSource(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        ShowMessageBox(Tr("The file %1 cannot be read: %2").arg(fileName, file.errorString()), mbOK, miError);
        return false;
    }
    // The size is checked before reading, so a file over 256 MiB is never loaded into memory.
    if (file.size() > kMaxSourceBytes) {
        ShowMessageBox(Tr("The file %1 is too large for an import.").arg(fileName), mbOK, miError);
        return false;
    }
    QByteArray bytes = file.readAll();
    // A zero byte marks a binary file, which is refused before anything is decoded.
    if (bytes.contains('\0')) {
        ShowMessageBox(Tr("The file %1 is not a text file.").arg(fileName), mbOK, miError);
        return false;
    }
    // A UTF-8 byte-order mark is dropped, so neither the first line nor the file digest depend on
    // it.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // UTF-8 when the bytes are; the older systems' Windows-1251 otherwise.
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The whole file is decoded only to learn whether it is valid UTF-8; each line is then decoded
    // again on its own with the chosen encoding.
    const QString whole = utf8.decode(bytes);
    const bool isUtf8 = !utf8.hasError();
    QList<QString> lines;
    QList<QByteArray> lineBytes;
    // The raw bytes of each line are kept besides its text, for DopInfo and the request key; a
    // '\r' before the '\n' is cut off, so "a\r\nb\n" gives the lines "a" and "b" plus an empty
    // last piece.
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        lineBytes.append(line);
        lines.append(isUtf8 ? QString::fromUtf8(line) : Platform::DecodeWindows1251(line));
    }
    // That empty piece after a final newline is dropped; earlier empty lines stay, since each one
    // is a line the script runs on.
    if (!lines.isEmpty() && lineBytes.last().isEmpty()) {
        lines.removeLast();
        lineBytes.removeLast();
    }
    // All state is replaced only here, after every check has passed, so a refused file leaves the
    // previous source intact.
    m_lines = lines;
    m_lineBytes = lineBytes;
    m_sourceDigest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
    SourceMemo->setPlainText(QStringList(lines).join(QLatin1Char('\n')));
    WriteLogLine(QStringLiteral("Import source %1: %2 lines%3")
                     .arg(fileName)
                     .arg(lines.size())
                     .arg(isUtf8 ? QString() : QStringLiteral(", read as Windows-1251")));
    PagesPC->setCurrentWidget(SourcePage);
    return true;
}

QString TEImportForm::RequestKey(int line) const
{
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(QByteArray::number(CurrentKey()));
    h.addData(QByteArrayView("\n"));
    h.addData(m_sourceDigest);
    h.addData(QByteArray::number(line));
    h.addData(QByteArrayView("\n"));
    h.addData(m_lineBytes.value(line - 1));
    return QStringLiteral("imp:") + QString::fromLatin1(h.result().toHex());
}

int TEImportForm::GenerateData()
{
    // Checked again here so that a direct call follows the same rights and state as the button.
    if (!GenerateA->isEnabled())
        return 0;
    // Posts any pending edit of the preview before rows are counted or appended.
    PreviewCDS.CheckBrowseMode();
    if (PreviewCDS.RecordCount() > 0) {
        const int answer =
            ShowMessageBox(Tr("The preview already holds %1 rows.\r\rClear them before the data are generated?")
                               .arg(PreviewCDS.RecordCount()),
                           mbYesNoCancel, miQuestion);
        // Cancel, or an answer of 0, stops with nothing changed; No keeps the old rows and appends
        // the new ones after them.
        if (answer == mrCancel || answer == 0)
            return 0;
        if (answer == mrYes)
            PreviewCDS.EmptyDataSet();
    }
    m_failedLines.clear();
    TParentDM *dm = TParentDM::Instance();
    ps::TPsScript engine;
    TImportLineState state;
    // The script works through the state object registered here; each line resets it, sets Line
    // and then reads AccountId, Sum and Remark back from it.
    RegisterScriptFunctions(engine, ImportScript, m_log, nullptr, dm, &state);
    // One compilation serves every line: the text is the same for all of them.
    const bool compiled = engine.Compile(MasterCDS.FieldValue(kScript).toString());
    // Caches each account lookup by ID, so a file with many lines for one account asks the data
    // module once.
    QHash<qint64, QPair<bool, QString>> accounts;
    int added = 0;
    {
        TBusy busy(this, Tr("Generating the data..."), int(m_lines.size()));
        for (int i = 0; i < m_lines.size(); ++i) {
            busy.Step(i);
            state = TImportLineState();
            state.Line = m_lines[i];
            WriteLogLine(QStringLiteral("PS_Compile..."));
            if (!compiled) {
                WriteLogLine(QStringLiteral("Compiled failed"));
                for (const ps::TPsMessage &m : engine.Messages())
                    WriteLogLine(QStringLiteral("Msg: ") + m.Text);
                // When the script did not compile, every line is counted as failed and logged with
                // the compiler's messages.
                m_failedLines.append(i + 1);
                continue;
            }
            WriteLogLine(QStringLiteral("Succesfully Compiled"));
            if (!engine.Execute()) {
                const ps::TPsRunError &e = engine.LastError();
                WriteLogLine(QStringLiteral("Execute failed"));
                WriteLogLine(QStringLiteral("Runtime Error: %1 at [%2:%3] bytecode pos:%4:%5")
                                 .arg(e.Text)
                                 .arg(e.Line)
                                 .arg(e.Col)
                                 .arg(e.Proc)
                                 .arg(e.Pos));
                m_failedLines.append(i + 1);
                continue;
            }
            WriteLogLine(QStringLiteral("Succesfully Execute"));
            // An AccountId of -1 gives no row, yet the line is not counted as failed.
            if (state.AccountId == -1)
                continue;
            if (!accounts.contains(state.AccountId)) {
                QString code, typeName;
                qint32 typeId = 0, accountClass = 0;
                double balance = 0;
                const bool exists =
                    dm && dm->CS_Get_People_Account_Info(state.AccountId, code, typeId, typeName, balance, accountClass);
                accounts.insert(state.AccountId, {exists, code});
            }
            const auto &[exists, code] = accounts.value(state.AccountId);
            PreviewCDS.Append();
            PreviewCDS.FieldByName(kImport)->SetValue(exists ? 1 : 0);
            PreviewCDS.FieldByName(QStringLiteral("Account_ID"))->SetValue(state.AccountId);
            PreviewCDS.FieldByName(QStringLiteral("AccountNumber"))->SetValue(code.left(22));
            PreviewCDS.FieldByName(QStringLiteral("Sum"))->SetValue(state.Sum);
            PreviewCDS.FieldByName(QStringLiteral("Remarks"))->SetValue(state.Remark.left(255));
            // The line's raw bytes are stored as the row's DopInfo, and ImportRows sends them with
            // the transaction.
            PreviewCDS.FieldByName(QStringLiteral("DopInfo"))->SetValue(m_lineBytes.value(i));
            PreviewCDS.FieldByName(QStringLiteral("Line"))->SetValue(i + 1);
            PreviewCDS.FieldByName(kPosted)->SetValue(0);
            PreviewCDS.FieldByName(QStringLiteral("RequestKey"))->SetValue(RequestKey(i + 1));
            PreviewCDS.Post();
            ++added;
        }
    }
    PagesPC->setCurrentWidget(ImportPage);
    PreviewGrid->resizeColumnsToContents();
    if (!m_failedLines.isEmpty()) {
        QStringList shown;
        // Lists at most 20 line numbers: with 25 failed lines the message shows the first 20 and
        // then "...".
        for (int n : m_failedLines.mid(0, 20))
            shown << QString::number(n);
        if (m_failedLines.size() > 20)
            shown << QStringLiteral("...");
        ShowMessageBox(Tr("The script could not read %1 of %2 lines (lines %3); nothing was made of them. The log "
                          "holds the errors.")
                           .arg(m_failedLines.size())
                           .arg(m_lines.size())
                           .arg(shown.join(QStringLiteral(", "))),
                       mbOK, miWarning);
    }
    return added;
}

void TEImportForm::ImportRows(int *tickedOut, int *succeededOut)
{
    if (!ImportA->isEnabled())
        return;
    // Saves a pending edit in the grid, such as a changed sum or tick, before the rows are read.
    PreviewCDS.CheckBrowseMode();
    TParentDM *dm = TParentDM::Instance();
    const int remembered = PreviewCDS.CurrentRow();
    int ticked = 0, succeeded = 0;
    QString stopped;
    const int fImport = PreviewCDS.FieldIndex(kImport), fPosted = PreviewCDS.FieldIndex(kPosted);
    {
        TBusy busy(this, Tr("Import of transactions..."), PreviewCDS.RecordCount());
        try {
            for (int row = 0; row < PreviewCDS.RecordCount(); ++row) {
                busy.Step(row);
                // Only ticked rows not yet marked Posted are sent, so pressing Import again skips
                // the rows already posted.
                if (PreviewCDS.ViewValue(row, fImport).toInt() != 1 || PreviewCDS.ViewValue(row, fPosted).toInt() == 1)
                    continue;
                ++ticked;
                // Row indexes start at 0 and record numbers at 1, so row 0 is record 1.
                PreviewCDS.SetRecNo(row + 1);
                const QByteArray line = PreviewCDS.FieldValue(QStringLiteral("DopInfo")).toByteArray();
                // The details carry the raw line, its byte length and the row's request key.
                const QVariantList details{true, qint64(line.size()), line,
                                           PreviewCDS.FieldValue(QStringLiteral("RequestKey")).toString()};
                QString error;
                const bool ok = dm
                                && dm->CS_Add_Manual_Transaction(
                                    PreviewCDS.FieldValue(QStringLiteral("Account_ID")).toLongLong(),
                                    RunState().CurrentUserID, 2, PreviewCDS.FieldValue(QStringLiteral("Remarks")).toString(),
                                    details, PreviewCDS.FieldValue(QStringLiteral("Sum")).toDouble(), error);
                // The mark goes on at once: a later run never sends the row again.
                PreviewCDS.Edit();
                // A refusal stores the data module's error text, cut to the 255 characters the
                // Result column holds.
                PreviewCDS.FieldByName(QStringLiteral("Result"))->SetValue(ok ? Tr("Posted") : error.left(255));
                if (ok) {
                    PreviewCDS.FieldByName(kPosted)->SetValue(1);
                    ++succeeded;
                }
                PreviewCDS.Post();
                if (!ok)
                    WriteLogLine(QStringLiteral("Import: line %1 refused: %2")
                                     .arg(PreviewCDS.FieldValue(QStringLiteral("Line")).toInt())
                                     .arg(error));
            }
        } catch (const std::exception &e) {
            // Any exception ends the loop; rows handled before it keep their results, and a row
            // left in edit mode is cancelled.
            stopped = QString::fromUtf8(e.what());
            if (PreviewCDS.State() == dsEdit)
                PreviewCDS.Cancel();
        }
    }
    // Brings the grid back to the row that was current before the loop moved the cursor through
    // it.
    if (remembered >= 0 && remembered < PreviewCDS.RecordCount())
        PreviewCDS.SetRecNo(remembered + 1);
    PreviewGrid->resizeColumnsToContents(); // the results are in
    if (tickedOut)
        *tickedOut = ticked;
    if (succeededOut)
        *succeededOut = succeeded;
    // The message's own %s places, filled in order.
    QString summary = Tr("Total amount of transactions: %s\r  successfully completed: %s\r  unsuccessfully completed: %s");
    for (int value : {ticked, succeeded, ticked - succeeded}) {
        // Each %s is replaced in turn: with 5 rows ticked and 3 posted it becomes 5, 3 and 2. If a
        // translation has fewer %s places, the remaining values are left out.
        const qsizetype at = summary.indexOf(QStringLiteral("%s"));
        if (at >= 0)
            summary.replace(at, 2, QString::number(value));
    }
    ShowMessageBox(summary, mbOK, miError);
    if (!stopped.isEmpty())
        ShowMessageBox(Tr("The import stopped: %1\r\rThe rows marked \"Posted\" were posted; the others were not.")
                           .arg(stopped),
                       mbOK, miError);
}
