/*
 * Builds the editor for operations, with a record list over MasterCDS and fields bound to its
 * columns. Each operation is either an internal script or an external csa_*.so library. A script's
 * description is shown and edited in the TOperationParams panel and stored in PASCAL_SCRIPT; a
 * library is configured through TActionDllParams. Record changes reach RecordStateChanged, which
 * redraws the panel only when the shown operation, its stored text or its mode differ from the
 * screen; panel edits flow back into the record at once and again before posting. The m_guard
 * flag, shared by every handler, keeps writes made while showing a record from being taken as user
 * edits, and operations travel to and from XML files of Package elements.
 */
#include "EOperationParamsUnit.h"

#include "ActionDLLParamsUnit.h"
#include "Localization.h"
#include "LZ.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "ScriptDebuggerUnit.h"
#include "ScriptFunctions.h"
#include "SharedDialogs.h"
#include "Windows1251.h"

#include <QAction>
#include <QApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QToolButton>
#include <QValidator>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

// Column names of the operation record; NAME, SCHEDULE_ID and CLIENT_ID are also the columns of
// the schedule and client lookup datasets.
const QString kName = QStringLiteral("NAME");
const QString kCode = QStringLiteral("CODE_NAME");
const QString kMode = QStringLiteral("OPERATION_MODE");
const QString kScript = QStringLiteral("PASCAL_SCRIPT");
const QString kPriority = QStringLiteral("CPU_PRIORITY");
const QString kFileName = QStringLiteral("FILE_NAME");
const QString kSchedule = QStringLiteral("SCHEDULE_ID");
const QString kClient = QStringLiteral("CLIENT_ID");
const QString kKey = QStringLiteral("OPERATION_PARAM_ID");
const QString kNextTime = QStringLiteral("NEXT_TIME");
const QString kLastTime = QStringLiteral("LAST_TIME");

// Rejects the whole input if any character is refused by IsOperationCodeCharacter, so a pasted
// text with one bad character is refused entirely; it never answers Intermediate, and an empty
// input is Acceptable.
class TCodeValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &) const override
    {
        for (QChar c : std::as_const(input))
            if (!IsOperationCodeCharacter(c))
                return Invalid;
        return Acceptable;
    }
};

// Reads OPERATION_MODE of the current record: 1 is an internal script and 2 an external library,
// as ShowMode and ChooseMode use them; a missing column or a null value gives 0, which shows no
// mode.
int ModeOf(const TClientDataSet &ds)
{
    const TField *f = ds.FindField(kMode);
    return f && !f->IsNull() ? f->AsInteger() : 0;
}

// An exchange file's text: its declared encoding (UTF-8) or Windows-1251.
QString DecodeExchangeFile(const QByteArray &bytes)
{
    // Only the first 100 bytes are examined, lower-cased, so the declaration test ignores case but
    // the declaration must fit in them.
    const QByteArray head = bytes.left(100).toLower();
    // A leading three-byte UTF-8 mark wins over any declaration and is dropped before decoding.
    if (head.startsWith("\xef\xbb\xbf"))
        return QString::fromUtf8(bytes.mid(3));
    // Example: a head of <?xml version="1.0" encoding="UTF-8"?> lowers to contain utf-8 before ?>,
    // so the file is read as UTF-8; a declaration naming windows-1251, or no declaration, falls
    // through to Windows-1251.
    if (head.startsWith("<?xml") && head.left(head.indexOf("?>")).contains("utf-8"))
        return QString::fromUtf8(bytes);
    return Platform::DecodeWindows1251(bytes);
}

// Trims the text and drops a leading <?xml ...?> declaration so the body can be wrapped in another
// root element; a declaration with no closing ?> leaves an empty string.
QString WithoutDeclaration(QString text)
{
    text = text.trimmed();
    if (text.startsWith(QLatin1String("<?xml"))) {
        const qsizetype end = text.indexOf(QLatin1String("?>"));
        text = end < 0 ? QString() : text.mid(end + 2).trimmed();
    }
    return text;
}

} // namespace

// Supplies the log given to the parameter panel and to libraries loaded for configuration; while
// it is unset both get no log.
std::function<TLogFile *()> TEOperationParamsForm::LogSource;

// Allows only ASCII letters and digits, the space and the punctuation listed; any other character,
// including non-ASCII letters, is refused by both validators and filtered out by
// EditOperationNameAndCode.
bool IsOperationCodeCharacter(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
        return true;
    return QStringView(u" !\"()*+,-./:;<>?[\\]_{|}").contains(c);
}

// ---------------------------------------------------------------- name and code dialog

TDOperationParamsForm::TDOperationParamsForm(QWidget *parent) : TFBaseDialogForm(parent)
{
    setObjectName(QStringLiteral("DOperationParamsForm"));
    setWindowTitle(Tr("Actions"));
    auto *grid = new QGridLayout;
    NameTE = new QLineEdit(this);
    NameTE->setObjectName(QStringLiteral("NameTE"));
    CodeTE = new QLineEdit(this);
    CodeTE->setObjectName(QStringLiteral("CodeTE"));
    // Both entries take at most 40 characters; EditOperationNameAndCode cuts its inputs to the
    // same length before showing them.
    for (QLineEdit *e : {NameTE, CodeTE})
        e->setMaxLength(40);
    CodeTE->setValidator(new TCodeValidator(CodeTE));
    grid->addWidget(new QLabel(Tr("Name:"), this), 0, 0);
    grid->addWidget(NameTE, 0, 1);
    grid->addWidget(new QLabel(Tr("Code:"), this), 1, 0);
    grid->addWidget(CodeTE, 1, 1);
    Body()->addLayout(grid);
    resize(420, sizeHint().height());
}

// The code is first stripped of characters IsOperationCodeCharacter refuses, e.g. "A-1 é" is shown
// as "A-1 ". Name and code change only when the dialog is accepted; on false both stay as given.
bool EditOperationNameAndCode(QString &name, QString &code, QWidget *parent)
{
    TDOperationParamsForm dialog(parent);
    dialog.NameTE->setText(name.left(40));
    QString typed;
    for (QChar c : std::as_const(code))
        if (IsOperationCodeCharacter(c))
            typed += c;
    dialog.CodeTE->setText(typed.left(40));
    if (!dialog.Execute())
        return false;
    name = dialog.NameTE->text();
    code = dialog.CodeTE->text();
    return true;
}

// ---------------------------------------------------------------- library names

QStringList TLibraryNameCombo::LibraryNames()
{
    // Lists csa_*.so files, sorted by name, in the folder TActionDllParams loads from, so each
    // name offered is a bare file name the loader accepts.
    return QDir(TActionDllParams::ProgramFolder()).entryList({QStringLiteral("csa_*.so")}, QDir::Files, QDir::Name);
}

// Refills the list each time it opens so libraries added to the folder appear. Signals are blocked
// so clearing and refilling do not reach currentTextChanged and ChooseLibrary; a typed name not in
// the folder is put back as edit text.
void TLibraryNameCombo::showPopup()
{
    const QString text = currentText();
    blockSignals(true);
    clear();
    addItems(LibraryNames());
    setCurrentIndex(findText(text));
    if (currentIndex() < 0)
        setEditText(text);
    blockSignals(false);
    QComboBox::showPopup();
}

// ---------------------------------------------------------------- editor

TEOperationParamsForm::TEOperationParamsForm(QWidget *parent) : TFBaseSingleExForm(parent)
{
    setObjectName(QStringLiteral("EOperationParamsForm"));
    setWindowTitle(Tr("Promotions"));
    resize(1100, 700);
    MasterCDS.SetProviderName(QStringLiteral("OperationParamsDSP"));
    RightCode = QStringLiteral("CARD_SYSTEM_0048");
    SoftDelete = true;
    AutoFitLastColumn = false;
    ObjectType = 25;
    KeyFieldName = kKey;
    SortColumnIndex = 0;

    // Without the data module the lookup datasets stay closed, debugging stays disallowed and the
    // panel gets no DataQuery.
    TParentDM *dm = TParentDM::Instance();
    if (dm) {
        for (auto [ds, provider] :
             {std::pair{&SchedulesCDS, "SchedulesListDSP"}, std::pair{&ClientsCDS, "ClientsListDSP"}}) {
            ds->SetRemoteServer(&dm->Broker());
            ds->SetProviderName(QLatin1String(provider));
            ds->SetReadOnly(true);
        }
        // The debugging right is checked once, here; RecordStateChanged also uses it to decide
        // whether the panel's parameters may be edited.
        m_debugAllowed = dm->CheckRight(RunState().CurrentUserID, QStringLiteral("CARD_SYSTEM_0051"));
        SchedulesCDS.Open();
        ClientsCDS.Open();
    }

    auto *fields = new QWidget(MasterControlP);
    auto *grid = new QGridLayout(fields);
    grid->setContentsMargins(0, 0, 0, 0);
    int row = 0;
    // Puts the label in column 0 and the editor in column 1, with an optional extra widget to the
    // editor's right on the same line; row advances by one per call.
    auto addRow = [&](const QString &label, QWidget *editor, QWidget *extra = nullptr) {
        grid->addWidget(new QLabel(label, fields), row, 0);
        if (extra) {
            auto *line = new QHBoxLayout;
            line->addWidget(editor, 1);
            line->addWidget(extra);
            grid->addLayout(line, row, 1);
        } else {
            grid->addWidget(editor, row, 1);
        }
        ++row;
    };
    NameDBTE = new TDBEdit(&MasterCDS, kName, fields);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    addRow(Tr("Name:"), NameDBTE);
    CodeDBTE = new TDBEdit(&MasterCDS, kCode, fields);
    CodeDBTE->setObjectName(QStringLiteral("CodeDBTE"));
    CodeDBTE->setValidator(new TCodeValidator(CodeDBTE));
    addRow(Tr("Code:"), CodeDBTE);
    ModeCB = new QComboBox(fields);
    ModeCB->setObjectName(QStringLiteral("ModeCB"));
    ModeCB->addItems({Tr("Internal script"), Tr("External module (csa_*.so)")});
    // The mode follows the record: new operations are libraries, imported ones scripts.
    ModeCB->setEnabled(false);
    addRow(Tr("Mode:"), ModeCB);
    FileNameCB = new TLibraryNameCombo(fields);
    FileNameCB->setObjectName(QStringLiteral("FileNameCB"));
    FileNameCB->setEditable(true);
    ConfigBTN = new QToolButton(fields);
    ConfigBTN->setObjectName(QStringLiteral("ConfigBTN"));
    ConfigBTN->setText(QStringLiteral("..."));
    addRow(Tr("File name:"), FileNameCB, ConfigBTN);
    ScheduleLCB = new TDBLookupCombo(&MasterCDS, kSchedule, fields);
    ScheduleLCB->setObjectName(QStringLiteral("ScheduleLCB"));
    ScheduleLCB->FillFrom(SchedulesCDS, kSchedule, kName);
    addRow(Tr("Schedule:"), ScheduleLCB);
    ClientLCB = new TDBLookupCombo(&MasterCDS, kClient, fields);
    ClientLCB->setObjectName(QStringLiteral("ClientLCB"));
    // An empty first choice with a null value lets the classifier be left unset.
    ClientLCB->AddChoice(QString(), QVariant());
    ClientLCB->FillFrom(ClientsCDS, kClient, kName);
    addRow(Tr("Classifier:"), ClientLCB);
    PriorityCB = new QComboBox(fields);
    PriorityCB->setObjectName(QStringLiteral("PriorityCB"));
    // The index of the chosen item is what CPU_PRIORITY stores, so the order matters: 0 is Real
    // time, 3 Medium (the value new and imported operations get), 5 Low.
    PriorityCB->addItems(
        {Tr("Real time"), Tr("High"), Tr("Above the average"), Tr("Medium"), Tr("Below the average"), Tr("Low")});
    addRow(Tr("Execution priority:"), PriorityCB);
    // Both edits use their lowest allowed value, shown blank through the special value text, for a
    // null field: ShowTimes sets it for null and the NextTimeDTE handler turns it back into null.
    for (QDateTimeEdit **edit : {&NextTimeDTE, &LastTimeDTE}) {
        *edit = new QDateTimeEdit(fields);
        (*edit)->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        (*edit)->setMinimumDateTime(QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
        (*edit)->setSpecialValueText(QStringLiteral(" "));
    }
    NextTimeDTE->setObjectName(QStringLiteral("NextTimeDTE"));
    NextTimeDTE->setCalendarPopup(true);
    LastTimeDTE->setObjectName(QStringLiteral("LastTimeDTE"));
    // The last execution time is for display only.
    LastTimeDTE->setReadOnly(true);
    LastTimeDTE->setButtonSymbols(QAbstractSpinBox::NoButtons);
    addRow(Tr("Time of the next execution:"), NextTimeDTE);
    addRow(Tr("Time of the last execution:"), LastTimeDTE);
    // Writes NEXT_TIME only for a user change: writes made by ShowTimes run under m_guard and are
    // ignored, as are changes with no record or without the right to modify.
    connect(NextTimeDTE, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime &value) {
        if (m_guard || !CanModify() || MasterCDS.RecordCount() == 0)
            return;
        Guard([this, value] {
            EnsureEditing();
            TField *f = MasterCDS.FieldByName(kNextTime);
            // The lowest value (an entry cleared or not a date) is no time at all.
            f->SetValue(value <= NextTimeDTE->minimumDateTime() ? QVariant() : QVariant(value));
        });
    });
    grid->setColumnStretch(1, 1);
    ControlLayout()->addWidget(fields);

    ParamsErrorL = new QLabel(MasterControlP);
    ParamsErrorL->setObjectName(QStringLiteral("ParamsErrorL"));
    ParamsErrorL->setWordWrap(true);
    ParamsErrorL->setStyleSheet(QStringLiteral("color: #b00000"));
    ParamsErrorL->hide();
    ControlLayout()->addWidget(ParamsErrorL);
    ParamsSB = new QScrollArea(MasterControlP);
    ParamsSB->setObjectName(QStringLiteral("ParamsSB"));
    ParamsSB->setMinimumHeight(260);
    ControlLayout()->addWidget(ParamsSB, 1);
    // The base's stretch moves below the parameters: they take the room when
    // shown, the stretch when an external module hides them.
    for (int i = 0; i < ControlLayout()->count(); ++i)
        if (ControlLayout()->itemAt(i)->spacerItem()) {
            // takeAt hands the removed item over to the caller, so it is deleted here; only the
            // first spacer found is removed.
            delete ControlLayout()->takeAt(i);
            break;
        }
    // With ParamsSB at stretch 1 before this stretch, the scroll area takes the spare room while
    // shown.
    ControlLayout()->addStretch(0);
    // The panel receives the log once, here; setting LogSource later does not reach it.
    Params = new TOperationParams(ParamsSB, LogSource ? LogSource() : nullptr, this);
    Params->Compressed = true;
    if (dm)
        Params->DataQuery = [dm](const QString &sql, QVariant &packet) {
            return dm->CS_Get_Data_By_Query(sql, packet);
        };
    connect(Params, &TOperationParams::OnParamsChange, this, [this] {
        if (m_guard)
            return;
        // The record goes into edit state under the guard (the panel being
        // edited is not shown again) and takes the description at once, so the
        // change counts as an edit of the record.
        m_guard = true;
        Guard([this] {
            EnsureEditing();
            // Only a script record whose panel reports changes takes the new description; if
            // EnsureEditing could not start an edit the state is still browse and nothing is
            // written. m_shownStored is updated so RecordStateChanged does not take the saved text
            // for an outside change and reload the panel.
            if (MasterCDS.State() != dsBrowse && ModeOf(MasterCDS) == 1 && Params->Modified()) {
                QByteArray stored;
                // A failed save leaves the field as it was; MasterBeforePost tries again and
                // refuses the post with the panel's error.
                if (Params->SaveStored(stored)) {
                    MasterCDS.FieldByName(kScript)->SetValue(stored);
                    m_shownStored = stored;
                }
            }
        });
        m_guard = false;
    });

    AddColumn(kName, Tr("Name"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);

    DebugA = new QAction(Tr("Debugging"), this);
    DebugA->setObjectName(QStringLiteral("DebugA"));
    ExportA = new QAction(Tr("Export"), this);
    ExportA->setObjectName(QStringLiteral("ExportA"));
    ImportA = new QAction(Tr("Import"), this);
    ImportA->setObjectName(QStringLiteral("ImportA"));
    PrepareA = new QAction(Tr("Preparation for starting"), this);
    PrepareA->setObjectName(QStringLiteral("PrepareA"));
    MasterPM->addSeparator();
    // The four commands go at the end of the record list's popup menu, after a separator.
    for (QAction *a : {DebugA, ExportA, ImportA, PrepareA})
        MasterPM->addAction(a);
    connect(DebugA, &QAction::triggered, this, [this] { Guard([this] { DebugScript(); }); });
    connect(PrepareA, &QAction::triggered, this, [this] { Guard([this] { PrepareOperationStart(); }); });
    // The handler checks the action itself, so a trigger while it is disabled does nothing.
    connect(ExportA, &QAction::triggered, this, [this] {
        if (!ExportA->isEnabled())
            return;
        TParentDM *dm = TParentDM::Instance();
        if (!dm)
            return;
        // The data module's shared save dialog is prepared with csa before it opens; only the
        // first selected file is used.
        dm->PrepareFileDialogs(QStringLiteral("csa"));
        QFileDialog *dialog = dm->SaveDlg();
        if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
            const QString name = dialog->selectedFiles().first();
            Guard([this, name] { ExportOperation(name); });
        }
    });
    connect(ImportA, &QAction::triggered, this, [this] {
        if (!ImportA->isEnabled())
            return;
        TParentDM *dm = TParentDM::Instance();
        if (!dm)
            return;
        dm->PrepareFileDialogs(QStringLiteral("csa"));
        QFileDialog *dialog = dm->OpenDlg();
        if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
            const QString name = dialog->selectedFiles().first();
            Guard([this, name] { ImportOperations(name); });
        }
    });
    // activated is sent only for a user's choice, not for setCurrentIndex from ShowMode or
    // RecordStateChanged, so mode and priority are written only when the user picks them.
    connect(ModeCB, &QComboBox::activated, this, [this](int index) { Guard([this, index] { ChooseMode(index); }); });
    connect(PriorityCB, &QComboBox::activated, this,
            [this](int index) { Guard([this, index] { ChoosePriority(index); }); });
    // currentTextChanged is also sent by setEditText in ShowOperation, hence the m_guard check
    // before anything is written.
    connect(FileNameCB, &QComboBox::currentTextChanged, this, [this](const QString &text) {
        if (!m_guard)
            Guard([this, text] { ChooseLibrary(text); });
    });
    connect(ConfigBTN, &QToolButton::clicked, this, [this] { Guard([this] { ConfigureLibrary(); }); });

    CreateForm();
}

TEOperationParamsForm::~TEOperationParamsForm()
{
    // The panel's editors report to Params while the window's children go.
    disconnect(Params, nullptr, this, nullptr);
}

// The title is set again after the base's showEvent, so the window reads Promotions whatever the
// base did on show.
void TEOperationParamsForm::showEvent(QShowEvent *e)
{
    TFBaseSingleExForm::showEvent(e);
    setWindowTitle(Tr("Promotions"));
}

void TEOperationParamsForm::Refuse(const QString &message, QWidget *focus)
{
    // During an import the import shows the refusal with the package's name and code.
    if (m_importing)
        throw EDataSetError(message);
    RefuseWith(message, focus);
}

// Starts an edit only from browse state, with the right to modify and a current record; in insert
// or edit it does nothing, and without the right the record stays in browse, which callers such as
// the OnParamsChange handler test afterwards.
void TEOperationParamsForm::EnsureEditing()
{
    if (MasterCDS.State() == dsBrowse && CanModify() && MasterCDS.RecordCount() > 0)
        MasterCDS.Edit();
}

// The file name is editable only for a library operation (mode 2), and the mode box stays disabled
// whatever the read-only state.
void TEOperationParamsForm::ApplyReadOnlyState()
{
    const bool ro = IsReadOnly();
    FileNameCB->setEnabled(!ro && ModeOf(MasterCDS) == 2);
    PriorityCB->setEnabled(!ro);
    ModeCB->setEnabled(false);
}

void TEOperationParamsForm::ShowTimes()
{
    // A record being inserted counts as present even while RecordCount is still 0.
    const bool hasRecord = MasterCDS.Active() && (MasterCDS.RecordCount() > 0 || MasterCDS.State() == dsInsert);
    for (auto [edit, field] : {std::pair{NextTimeDTE, kNextTime}, std::pair{LastTimeDTE, kLastTime}}) {
        const TField *f = hasRecord ? MasterCDS.FindField(field) : nullptr;
        // A missing column or a null value shows the lowest value, which appears blank.
        const QDateTime value = f && !f->IsNull() ? f->AsDateTime() : edit->minimumDateTime();
        // The value is set only when it differs, so no dateTimeChanged is sent for an unchanged
        // time.
        if (edit->dateTime() != value)
            edit->setDateTime(value);
    }
    // The next time is editable only with a record, the right to modify and a form that is not
    // read-only.
    NextTimeDTE->setReadOnly(!hasRecord || !CanModify() || IsReadOnly());
}

// Maps the stored mode to the combo index (1 to 0, 2 to 1, anything else to none) and sets what
// shows: the parameter panel only for scripts, the file name and configuration button only for
// libraries and then only when editable.
void TEOperationParamsForm::ShowMode(int mode)
{
    const bool editable = CanModify() && !IsReadOnly();
    if (mode == 1) {
        ModeCB->setCurrentIndex(0);
        FileNameCB->setEnabled(false);
        ConfigBTN->setEnabled(false);
        ParamsSB->show();
    } else if (mode == 2) {
        ModeCB->setCurrentIndex(1);
        FileNameCB->setEnabled(editable);
        ConfigBTN->setEnabled(editable);
        ParamsSB->hide();
    } else {
        ModeCB->setCurrentIndex(-1);
        FileNameCB->setEnabled(false);
        ConfigBTN->setEnabled(false);
        ParamsSB->hide();
    }
    if (mode != 1)
        ParamsErrorL->hide();
}

// Puts the current record into the editors. For a script the stored description is loaded into the
// panel; m_shownStored keeps the loaded bytes so RecordStateChanged can spot later outside
// changes, and a description that fails to load sets m_shownDamaged and shows its error above the
// panel. For other modes the panel is emptied.
void TEOperationParamsForm::ShowOperation()
{
    const int mode = ModeOf(MasterCDS);
    ShowMode(mode);
    const TField *file = MasterCDS.FindField(kFileName);
    FileNameCB->setEditText(file ? file->AsString() : QString());
    if (mode == 1) {
        const QByteArray stored = MasterCDS.FieldByName(kScript)->AsBytes();
        m_shownStored = stored;
        m_shownDamaged = !Params->LoadStored(stored);
        ParamsErrorL->setText(Params->LastError());
        ParamsErrorL->setVisible(m_shownDamaged);
    } else {
        m_shownStored.clear();
        m_shownDamaged = false;
        Params->SetXml(QString());
    }
}

// Called when the current record or its state changes: updates the commands, redraws the panel
// only on the conditions below so edits in it are not thrown away, and, unless m_guard is set,
// refreshes priority and times.
void TEOperationParamsForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseSingleExForm::RecordStateChanged(hasRecord, isDeleted);
    if (!DebugA)
        return;
    const int mode = hasRecord ? ModeOf(MasterCDS) : 0;
    const bool deleteOn = DeleteRecordA->isEnabled();
    // Import needs the add command enabled and at least one row, and is off on a deleted row.
    ImportA->setEnabled(AddRecordA->isEnabled() && MasterCDS.RecordCount() > 0 && !isDeleted);
    // Export and debugging apply only to a script operation that can be deleted and modified;
    // debugging also needs the right checked at construction.
    const bool scriptCommands = deleteOn && CanModify() && !IsReadOnly() && mode == 1;
    ExportA->setEnabled(scriptCommands);
    DebugA->setEnabled(scriptCommands && m_debugAllowed);
    PrepareA->setEnabled(hasRecord && !isDeleted && CanModify());
    if (!m_guard) {
        const qint64 key = hasRecord ? CurrentKey() : 0;
        const QByteArray stored =
            hasRecord && MasterCDS.FindField(kScript) ? MasterCDS.FieldByName(kScript)->AsBytes() : QByteArray();
        // Another operation; this one read again (saved elsewhere, undone) while
        // its panel holds no edits; or its edits were cancelled.
        const bool cancelled = MasterCDS.State() == dsBrowse && Params->Modified();
        // The last test catches a mode change: a script with the panel hidden, or another mode
        // with it shown. Example: undo turns mode 1 back to 2 on the same record; the panel is
        // still shown, so false equals false and the record is redrawn.
        if (key != m_shownKey || cancelled || (!Params->Modified() && mode == 1 && stored != m_shownStored) ||
            (mode == 1) == ParamsSB->isHidden()) {
            // Redrawing runs under m_guard so the panel's change signal and currentTextChanged
            // from setEditText do not write back; the flag is cleared again if showing throws.
            m_guard = true;
            try {
                m_shownKey = key;
                if (hasRecord)
                    ShowOperation();
                else
                    ShowMode(0);
            } catch (...) {
                m_guard = false;
                throw;
            }
            m_guard = false;
        }
        // Priority and times are put on screen on every unguarded change, not only on a redraw; a
        // null or missing priority clears the combo.
        m_guard = true;
        const TField *priority = hasRecord ? MasterCDS.FindField(kPriority) : nullptr;
        PriorityCB->setCurrentIndex(priority && !priority->IsNull() ? priority->AsInteger() : -1);
        ShowTimes();
        m_guard = false;
    }
    // Parameters can be edited only if the record can be deleted and modified, debugging is
    // allowed and the form is not read-only, so a user without the debugging right sees script
    // parameters but cannot change them.
    Params->SetParamsReadOnly(!deleteOn || !m_debugAllowed || !CanModify() || IsReadOnly());
}

// A new operation starts as a library (mode 2, combo index 1) with Medium priority (3), both
// written under the guard.
void TEOperationParamsForm::MasterAfterInsert()
{
    m_guard = true;
    ModeCB->setCurrentIndex(1);
    MasterCDS.FieldByName(kMode)->SetValue(2);
    MasterCDS.FieldByName(kPriority)->SetValue(3);
    PriorityCB->setCurrentIndex(3);
    m_guard = false;
}

void TEOperationParamsForm::ChooseMode(int index)
{
    if (m_guard || !CanModify())
        return;
    m_guard = true;
    try {
        EnsureEditing();
        // Maps the combo index back to the stored mode: 0 gives 1, 1 gives 2, and any other index
        // gives 0, stored as null.
        const int mode = index == 0 ? 1 : index == 1 ? 2 : 0;
        if (mode == 0)
            MasterCDS.FieldByName(kMode)->SetValue(QVariant());
        else
            MasterCDS.FieldByName(kMode)->SetValue(mode);
        ShowMode(mode);
    } catch (...) {
        m_guard = false;
        throw;
    }
    m_guard = false;
}

void TEOperationParamsForm::ChoosePriority(int index)
{
    // A cleared combo (index -1) writes nothing.
    if (m_guard || !CanModify() || index < 0)
        return;
    EnsureEditing();
    MasterCDS.FieldByName(kPriority)->SetValue(index);
}

void TEOperationParamsForm::ChooseLibrary(const QString &fileName)
{
    // Only a library operation takes a file name; a name equal to the stored one does not start an
    // edit.
    if (m_guard || !CanModify() || ModeOf(MasterCDS) != 2)
        return;
    if (MasterCDS.FieldByName(kFileName)->AsString() == fileName)
        return;
    EnsureEditing();
    // An empty name is stored as null.
    MasterCDS.FieldByName(kFileName)->SetValue(fileName.isEmpty() ? QVariant() : QVariant(fileName));
}

// Checks the record before it is posted, in insert or edit only: a name is required, the name and
// the code must not repeat, and panel edits are stored; each failure goes through Refuse.
void TEOperationParamsForm::MasterBeforePost()
{
    const TDataSetState state = MasterCDS.State();
    if (state != dsInsert && state != dsEdit)
        return;
    const QString name = TrimFieldValue(MasterCDS, kName);
    if (name.isEmpty())
        Refuse(Tr("The name of the event was not defined!"),
               NameDBTE->isEnabled() && NameDBTE->isVisible() ? NameDBTE : nullptr);
    if (IsLiveRecord(MasterCDS) && FindDuplicate(MasterCDS, kKey, true, {kName}))
        Refuse(Tr("There is the following event in the list!"), NameDBTE);
    // The comparison below is exact, so codes differing only in case are both allowed.
    const QString code = MasterCDS.FieldByName(kCode)->AsString();
    if (!MasterCDS.FieldByName(kCode)->IsNull()) {
        // Among live operations of another key, the same code exactly.
        const qint64 key = CurrentKey();
        const int fCode = MasterCDS.FieldIndex(kCode), fKey = MasterCDS.FieldIndex(kKey),
                  fDeleted = MasterCDS.FieldIndex(QStringLiteral("DELETED"));
        // The record itself is known by its key (while inserting, the current
        // row is where it goes, not the record).
        for (int r = 0; r < MasterCDS.ViewCount(); ++r) {
            // Deleted rows and the row with this record's key are skipped; the key is read as text
            // and converted, so a key set as "105" by an import matches CurrentKey 105.
            if (MasterCDS.ViewValue(r, fDeleted).toInt() != 0 ||
                MasterCDS.ViewValue(r, fKey).toString().toLongLong() == key)
                continue;
            // A null code never clashes, so any number of operations can have no code.
            if (!MasterCDS.ViewValue(r, fCode).isNull() && MasterCDS.ViewValue(r, fCode).toString() == code)
                Refuse(Tr("The event with the following code already exists in the list!"), CodeDBTE);
        }
    }
    // Panel edits not yet written by the OnParamsChange handler are stored here; a description
    // that cannot be saved stops the post with the panel's error.
    if (ModeOf(MasterCDS) == 1 && Params->Modified()) {
        QByteArray stored;
        if (!Params->SaveStored(stored))
            Refuse(Tr("The description of the operation cannot be saved: %1").arg(Params->LastError()), nullptr);
        MasterCDS.FieldByName(kScript)->SetValue(stored);
        m_shownStored = stored;
    }
}

// Loads the record's library only for its dialog, in Config mode, and unloads it afterwards. For a
// library PASCAL_SCRIPT holds its configuration, read and written as UTF-8, and the record changes
// only when the dialog is accepted.
void TEOperationParamsForm::ConfigureLibrary()
{
    if (!ConfigBTN->isEnabled() || ModeOf(MasterCDS) != 2)
        return;
    TActionDllParams library(CurrentKey());
    library.LoadActionLibrary(MasterCDS.FieldByName(kFileName)->AsString(), QStringLiteral("Config"),
                              LogSource ? LogSource() : nullptr);
    QString config = QString::fromUtf8(MasterCDS.FieldByName(kScript)->AsBytes());
    TParentDM *dm = TParentDM::Instance();
    // The library's queries go to the data module while the dialog is open; without one every
    // query answers false.
    const bool accepted = library.ShowLibraryConfigDialog(this, config, [dm](const QString &query, QVariant &packet) {
        return dm && dm->CS_Get_Data_By_Query(query, packet);
    });
    library.UnloadActionLibrary();
    if (!accepted)
        return;
    EnsureEditing();
    MasterCDS.FieldByName(kScript)->SetValue(config.toUtf8());
}

// Builds the script from the panel and opens the debugger over it. EnsureEditing runs under the
// guard so the state change it causes does not redraw the panel; the guard is off again for
// MergeScript, so the panel's change signal stores the merged description in the record.
void TEOperationParamsForm::DebugScript()
{
    if (!DebugA->isEnabled())
        return;
    QString script;
    if (!Params->BuildScript(script)) {
        ShowMessageBox(Params->LastError(), mbOK, miError);
        return;
    }
    if (!ShowScriptDebugger(OperationScript, script, MasterCDS.FieldByName(kName)->AsString(),
                            Params->ParamsReadOnly()))
        return;
    m_guard = true;
    try {
        EnsureEditing();
    } catch (...) {
        m_guard = false;
        throw;
    }
    m_guard = false;
    Params->MergeScript(script);
}

// Wraps the panel's XML in a Packages root, the element ImportOperations looks for, and parses it
// both to check it and to reindent it with one space. QSaveFile replaces the target only on
// commit, so a failed write leaves an existing file as it was.
bool TEOperationParamsForm::ExportOperation(const QString &fileName)
{
    QDomDocument doc;
    const QString xml =
        QStringLiteral("<Packages>") + WithoutDeclaration(Params->GetXml()) + QStringLiteral("</Packages>");
    if (!doc.setContent(xml)) {
        ShowMessageBox(Tr("The description of the operation is damaged and cannot be exported"), mbOK, miError);
        return false;
    }
    QSaveFile file(fileName);
    // The declaration is written by hand: the body has none, since WithoutDeclaration removed the
    // panel's.
    const QByteArray bytes = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n") +
                             Platform::EncodeWindows1251(doc.toString(1), true);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        ShowMessageBox(Tr("The file %1 cannot be written: %2").arg(fileName, file.errorString()), mbOK, miError);
        return false;
    }
    ShowMessageBox(Tr("Export is successfully completed"), mbOK, miInformation);
    return true;
}

void TEOperationParamsForm::ImportOperations(const QString &fileName)
{
    if (!ImportA->isEnabled())
        return;
    // Pending changes are saved or dropped first, as the user chooses; Cancel ends without
    // importing.
    if (MasterCDS.ChangeCount() > 0 || MasterCDS.State() != dsBrowse) {
        switch (ShowMessageBox(Tr("Save changes?"), mbYesNoCancel, miInformation)) {
        case mrYes:
            SaveChanges();
            break;
        case mrNo:
            CancelChanges();
            break;
        default:
            return;
        }
    }
    // A path that is not a regular file ends the import without a message.
    if (!QFileInfo(fileName).isFile())
        return;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        ShowMessageBox(Tr("The file %1 cannot be read: %2").arg(fileName, file.errorString()), mbOK, miError);
        return;
    }
    QDomDocument doc;
    // The body is wrapped in an XML root so its own top element is found as the first child; e.g.
    // an exported <?xml ...?><Packages>...</Packages> becomes <XML><Packages>...</Packages></XML>.
    const QString text =
        QStringLiteral("<XML>") + WithoutDeclaration(DecodeExchangeFile(file.readAll())) + QStringLiteral("</XML>");
    const QDomElement packages =
        doc.setContent(text) ? doc.documentElement().firstChildElement(QStringLiteral("Packages")) : QDomElement();
    if (packages.isNull()) {
        ShowMessageBox(Tr("Faulty format of the import file!"), mbOK, miError);
        return;
    }
    TParentDM *dm = TParentDM::Instance();
    // The list is updated in one batch under a wait cursor; m_guard keeps the panel changes made
    // by SetXml from reaching the record, and m_importing makes Refuse throw. All four are undone
    // on both exits.
    BeginMasterUpdate();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_guard = true;
    m_importing = true;
    int number = 0;
    try {
        for (QDomElement package = packages.firstChildElement(QStringLiteral("Package")); !package.isNull();
             package = package.nextSiblingElement(QStringLiteral("Package"))) {
            ++number;
            const QDomElement info = package.firstChildElement(QStringLiteral("Param_Info"));
            bool priorityOk = true;
            const QString priorityText = package.attribute(QStringLiteral("CPU_Priority")).trimmed();
            // A missing CPU_Priority means 3; text that is not a number from 0 to 5 marks the
            // package damaged, and the loop stops there, leaving the packages before it imported.
            const int priority = priorityText.isEmpty() ? 3 : priorityText.toInt(&priorityOk);
            if (info.isNull() || !priorityOk || priority < 0 || priority > 5) {
                ShowMessageBox(
                    Tr("Package %1 of the file is damaged (%2) and was not imported; the packages before it "
                       "were imported.")
                        .arg(number)
                        .arg(info.isNull() ? Tr("it has no Param_Info") : Tr("its CPU_Priority is not 0 to 5")),
                    mbOK, miError);
                break;
            }
            // Each package takes a new key before its dialog opens; a key below 1, or no data
            // module, stops the import.
            const qint64 key = dm ? dm->CS_Get_Next_ID(25) : 0;
            if (key < 1) {
                ShowMessageBox(Tr("ID obtaining error"), mbOK, miError);
                break;
            }
            // The package element alone is serialized with indent 1 and loaded into the panel,
            // which gives its name, its code and the stored form written to PASCAL_SCRIPT.
            QString packageXml;
            {
                QTextStream out(&packageXml);
                package.save(out, 1);
            }
            Params->SetXml(packageXml);
            QByteArray stored;
            Params->SaveStored(stored);
            const QString packageName = Params->Name(), packageCode = Params->Code();
            QString name = packageName, code = packageCode;
            // Asks for name and code until the row posts or the dialog is cancelled; a cancel
            // skips the package, which keeps the key it already took. After a failed post the
            // dialog reopens with the package's own name and code.
            while (true) {
                if (!EditOperationNameAndCode(name, code, this))
                    break;
                try {
                    MasterCDS.Append();
                    MasterCDS.FieldByName(kKey)->SetValue(QString::number(key));
                    MasterCDS.FieldByName(kPriority)->SetValue(priority);
                    MasterCDS.FieldByName(kMode)->SetValue(1);
                    MasterCDS.FieldByName(kNextTime)->SetValue(QVariant());
                    MasterCDS.FieldByName(kLastTime)->SetValue(QVariant());
                    MasterCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
                    // Name and code are cut to the field sizes.
                    MasterCDS.FieldByName(kName)->SetValue(name.left(MasterCDS.FieldByName(kName)->Size()));
                    MasterCDS.FieldByName(kCode)->SetValue(code.left(MasterCDS.FieldByName(kCode)->Size()));
                    MasterCDS.FieldByName(kScript)->SetValue(stored);
                    // An exception from Append through Post is shown below with the name and code,
                    // and the dialog opens again.
                    MasterCDS.Post();
                    break;
                } catch (const std::exception &e) {
                    ShowMessageBox(name + QStringLiteral("\r\n") + code + QStringLiteral("\r\n\r\n") +
                                       QString::fromUtf8(e.what()),
                                   mbOK, miError);
                    // Only this package's row goes: the ones imported before it stay.
                    if (MasterCDS.State() == dsInsert || MasterCDS.State() == dsEdit)
                        MasterCDS.Cancel();
                    name = packageName;
                    code = packageCode;
                }
            }
        }
    } catch (...) {
        m_importing = false;
        m_guard = false;
        QApplication::restoreOverrideCursor();
        EndMasterUpdate();
        throw;
    }
    m_importing = false;
    m_guard = false;
    QApplication::restoreOverrideCursor();
    EndMasterUpdate();
    // No key is -1 (no record gives 0), so the next RecordStateChanged redraws the panel from the
    // record instead of the last imported package.
    m_shownKey = -1;
    UpdateActionsState();
}

// Sets the operation up to run: the classifier the server reports must be in the client list and
// the record must name a schedule found in the schedule list; then CLIENT_ID takes that classifier
// and NEXT_TIME the server's current date.
void TEOperationParamsForm::PrepareOperationStart()
{
    TParentDM *dm = TParentDM::Instance();
    if (!dm || !PrepareA->isEnabled())
        return;
    const qint32 client = dm->CS_Check_Monitor_Client_ID();
    // A classifier of zero or below, or one missing from ClientsCDS, stops with an error before
    // anything is written.
    if (client <= 0 || !ClientsCDS.Locate(kClient, client)) {
        ShowMessageBox(Tr("Не получилось установить классификатор!\r\n\r\nТребуется проверить наличие в "
                          "списках классификатора и установки его в конфигураторе сервера"),
                       mbOK, miError);
        return;
    }
    const TField *schedule = MasterCDS.FieldByName(kSchedule);
    if (schedule->IsNull() || !SchedulesCDS.Locate(kSchedule, schedule->AsLargeInt())) {
        ShowMessageBox(Tr("Устаноовите какое нибудь расписание выполнения акции!"), mbOK, miError);
        return;
    }
    EnsureEditing();
    MasterCDS.FieldByName(kClient)->SetValue(client);
    MasterCDS.FieldByName(kNextTime)->SetValue(dm->CS_Get_System_Date());
}
