/*
 * This is the table-customizing editor. Master rows are tables from TablesDSP and nested detail
 * rows are their fields; adding and deleting are hidden and names, types and sizes are read-only,
 * so operators change captions, notes and flag bits. It also holds a four-answer question dialog
 * with a replaceable answer hook, and XML export and import of table definitions in windows-1251.
 * ImportTables first checks the whole file and then walks its tables and fields. It asks about
 * each existing table or field, appends new ones, and cancels every pending change on a cancel or
 * an error. Saving happens once at the end when auto-save is on.
 */
#include "DictionaryEditors.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "RunState.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDomDocument>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTableView>
#include <QVBoxLayout>

namespace {

QString Tr(const char *text)
{
    return TranslateText(text);
}

std::function<TDTableAndFieldReplaceForm::TAnswer(const QString &)> &Hook()
{
    // A process-wide answer source. While it is set, Ask returns its answer without showing any
    // dialog.
    static std::function<TDTableAndFieldReplaceForm::TAnswer(const QString &)> hook;
    return hook;
}

int IntAttr(const QDomElement &e, const char *name)
{
    // A missing or non-numeric attribute yields 0, because toInt returns 0 on failure.
    return e.attribute(QLatin1String(name)).trimmed().toInt();
}

QString IntText(const TField *f)
{
    // Null is written as "0", so a null survives export and a later IntAttr read as 0.
    return f->IsNull() ? QStringLiteral("0") : QString::number(f->AsLargeInt());
}

// An import that cannot go on; the text names the file and the line.
struct EImportError
{
    // The message shown to the operator. It is thrown and caught only inside ImportTables.
    QString Text;
};

} // namespace

// ---------------------------------------------------------------- question dialog

TDTableAndFieldReplaceForm::TDTableAndFieldReplaceForm(const QString &text, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(Tr("Updating of data on tables"));
    auto *root = new QVBoxLayout(this);
    // The messages use "\r\r" as paragraph breaks, and these become newlines for the label.
    auto *label = new QLabel(QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')), this);
    label->setWordWrap(true);
    root->addWidget(label);
    auto *buttons = new QHBoxLayout;
    const struct
    {
        const char *Caption;
        TAnswer Answer;
    } choices[] = {{"Yes", taYes}, {"Yes for all", taYesForAll}, {"No", taNo}, {"No for all", taNoForAll}};
    for (const auto &c : choices) {
        auto *b = new QPushButton(Tr(c.Caption), this);
        const TAnswer answer = c.Answer;
        // Each button records its answer and accepts. Closing the dialog any other way rejects it,
        // which Ask turns into taCancelled.
        connect(b, &QPushButton::clicked, this, [this, answer] {
            m_answer = answer;
            accept();
        });
        buttons->addWidget(b);
    }
    root->addLayout(buttons);
}

TDTableAndFieldReplaceForm::TAnswer TDTableAndFieldReplaceForm::Ask(const QString &text, QWidget *parent)
{
    if (Hook())
        return Hook()(text);
    TDTableAndFieldReplaceForm form(text, parent);
    return form.exec() == QDialog::Accepted ? form.Answer() : taCancelled;
}

void TDTableAndFieldReplaceForm::SetHook(std::function<TAnswer(const QString &)> hook)
{
    Hook() = std::move(hook);
}

TDTableAndFieldReplaceForm::TAnswer AskAddFieldsToTable(const QString &tableName, QWidget *parent)
{
    // The message has a single %s, which becomes the table name.
    return TDTableAndFieldReplaceForm::Ask(
        Tr("There is the table %s in the list.\r\rDo you want to add fields?").replace(QStringLiteral("%s"), tableName),
        parent);
}

TDTableAndFieldReplaceForm::TAnswer AskUpdateField(const QString &tableName, const QString &fieldName, QWidget *parent)
{
    QString text = Tr("The field %s.%s already exists in the list.\r\rDo you want to update information on the field?");
    // Each step replaces the first remaining %s, so the table comes first and the field second.
    // For example "%s.%s" becomes "ORDERS.%s" and then "ORDERS.AMOUNT".
    text.replace(text.indexOf(QStringLiteral("%s")), 2, tableName);
    text.replace(text.indexOf(QStringLiteral("%s")), 2, fieldName);
    return TDTableAndFieldReplaceForm::Ask(text, parent);
}

// ---------------------------------------------------------------- editor

TETablesForm::TETablesForm(QWidget *parent) : TFBaseDualExForm(parent)
{
    setObjectName(QStringLiteral("ETablesForm"));
    setWindowTitle(Tr("Table customizing"));
    MasterCDS.SetProviderName(QStringLiteral("TablesDSP"));
    KeyFieldName = QStringLiteral("TABLE_ID");
    ObjectType = 34;
    RightCode = QStringLiteral("CARD_SYSTEM_0077");
    // Both levels soft-delete. Field rows are the nested dataset in TABLEFIELDSQ, and their keys
    // come from the server.
    SoftDelete = true;
    AutoFitLastColumn = true;
    SortColumnIndex = 0;
    DetailSoftDelete = true;
    DetailObjectType = 35;
    DetailKeyFieldName = QStringLiteral("FIELD_ID");
    NestedFieldName = QStringLiteral("TABLEFIELDSQ");
    DetailKeysFromServer = true;
    NameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NAME"), MasterDataP);
    NameDBTE->setObjectName(QStringLiteral("NameDBTE"));
    NameEdit = NameDBTE;
    AddMasterEditor(Tr("Name:"), NameDBTE);
    TableNameDBTE = new TDBEdit(&MasterCDS, QStringLiteral("TABLE_NAME"), MasterDataP);
    AddMasterEditor(Tr("Table:"), TableNameDBTE);
    NotesDBTE = new TDBEdit(&MasterCDS, QStringLiteral("NOTES"), MasterDataP);
    AddMasterEditor(Tr("Comment:"), NotesDBTE);
    LoggingCB = new QCheckBox(Tr("Turn on logging mode"), MasterDataP);
    MasterDataP->layout()->addWidget(LoggingCB);
    connect(LoggingCB, &QCheckBox::toggled, this, [this](bool on) {
        if (m_updating || !CanModify())
            return;
        Guard([=, this] {
            if (MasterCDS.State() == dsBrowse)
                MasterCDS.Edit();
            TField *flags = MasterCDS.FieldByName(QStringLiteral("FLAGS"));
            const int v = flags->IsNull() ? 0 : flags->AsInteger();
            // Only bit 1 of the master FLAGS is switched, and the other bits are kept. For
            // example, FLAGS 9 unchecked becomes 8, and 0 checked becomes 1.
            flags->SetValue(on ? (v | 1) : (v & ~1));
        });
    });
    AddColumn(QStringLiteral("NAME"), Tr("Name"));
    AddColumn(QStringLiteral("TABLE_NAME"), Tr("Table"));
    AddColumn(QStringLiteral("DELETED"), QString(), false);
    AddDetailColumn(QStringLiteral("NAME"), Tr("Name"));
    AddDetailColumn(QStringLiteral("FIELD_NAME"), Tr("Field"), true, false);
    // The type column shows the Name from FieldTypeCDS found by ID. The column is added only when
    // a data module exists.
    if (TParentDM *dm = TParentDM::Instance()) {
        TModelColumn type;
        type.FieldName = QStringLiteral("FIELD_TYPE");
        type.Title = Tr("Type");
        type.LookupDataSet = &dm->FieldTypeCDS;
        type.LookupKeyField = QStringLiteral("ID");
        type.LookupResultField = QStringLiteral("Name");
        DetailModel->AddColumn(type);
    }
    AddDetailColumn(QStringLiteral("FIELD_SIZE"), Tr("Size"), true, false);
    AddDetailColumn(QStringLiteral("IsLoging"), Tr("Log"), true, false);
    AddDetailColumn(QStringLiteral("IsPrimaryKey"), Tr("Key"), true, false);
    AddDetailColumn(QStringLiteral("NOTES"), Tr("Comment"));
    AddDetailColumn(QStringLiteral("DELETED"), QString(), false, false);
    // "Log" and "Key" as check boxes over FLAGS; "Log" is the one the operator switches.
    DetailModel->SetRoleHook([this](int row, int column, int role) -> QVariant {
        const QString field = DetailModel->Columns()[column].FieldName;
        // Bit 1 is the log flag and bit 8 the key flag. For example, FLAGS 9 checks both boxes.
        const int bit = field == QLatin1String("IsLoging") ? 1 : field == QLatin1String("IsPrimaryKey") ? 8 : 0;
        if (bit == 0)
            return QVariant();
        if (role == Qt::DisplayRole)
            return QString();
        if (role == Qt::CheckStateRole)
            return (DetailCDS.ViewValue(row, DetailCDS.FieldIndex(QStringLiteral("FLAGS"))).toInt() & bit) ? Qt::Checked
                                                                                                         : Qt::Unchecked;
        return QVariant();
    });
    connect(DetailGrid, &QTableView::clicked, this, [this](const QModelIndex &index) {
        // Only the Log column reacts to clicks, and only when the detail is writable. Key stays
        // display-only.
        if (DetailModel->Columns()[index.column()].FieldName != QLatin1String("IsLoging") || DetailCDS.ReadOnly())
            return;
        Guard([this] {
            if (DetailCDS.State() == dsBrowse)
                DetailCDS.Edit();
            TField *flags = DetailCDS.FieldByName(QStringLiteral("FLAGS"));
            // XOR flips bit 1 and keeps the other bits. The row is posted at once.
            flags->SetValue((flags->IsNull() ? 0 : flags->AsInteger()) ^ 1);
            DetailCDS.Post();
        });
    });
    CreateDualForm();
    // Rows are never added or deleted by hand, only by import.
    for (QAction *a : {AddRecordA, DeleteRecordA, RestoreRecordA, AddDetailRecordA, DeleteDetailRecordA, RestoreDetailRecordA})
        a->setVisible(false);
    // These fields are locked after CreateDualForm, when they exist. Import unlocks them briefly
    // to write its values.
    if (TField *f = MasterCDS.FindField(QStringLiteral("TABLE_NAME")))
        f->SetReadOnly(true);
    for (const char *name : {"FIELD_NAME", "FIELD_TYPE", "FIELD_SIZE"})
        if (TField *f = DetailCDS.FindField(QLatin1String(name)))
            f->SetReadOnly(true);
    TableNameDBTE->setReadOnly(true);

    ImportA = new QAction(Tr("Import"), this);
    ExportA = new QAction(Tr("Export"), this);
    ExportAllA = new QAction(Tr("Export of all tables"), this);
    MasterPM->addSeparator();
    MasterPM->addAction(ImportA);
    MasterPM->addAction(ExportA);
    MasterPM->addAction(ExportAllA);
    // Set once at construction from the user's rights.
    ImportA->setEnabled(CanModify());
    // Uses the data module's shared dialogs prepared for "cst" files and passes on the first
    // selected file. Without a data module nothing happens.
    auto chooseAndRun = [this](bool save, const std::function<void(const QString &)> &run) {
        TParentDM *dm = TParentDM::Instance();
        if (!dm)
            return;
        dm->PrepareFileDialogs(QStringLiteral("cst"));
        QFileDialog *dialog = save ? dm->SaveDlg() : dm->OpenDlg();
        if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            run(dialog->selectedFiles().constFirst());
    };
    connect(ExportA, &QAction::triggered, this, [=, this] {
        chooseAndRun(true, [this](const QString &f) {
            if (ExportTables(f, false))
                ShowMessageBox(Tr("Export is successfully completed"), mbOK, miInformation);
        });
    });
    connect(ExportAllA, &QAction::triggered, this, [=, this] {
        chooseAndRun(true, [this](const QString &f) {
            if (ExportTables(f, true))
                ShowMessageBox(Tr("Export is successfully completed"), mbOK, miInformation);
        });
    });
    connect(ImportA, &QAction::triggered, this, [=, this] {
        // A failed import cancels every pending change, so unsaved edits are first either saved or
        // dropped on the operator's answer. Cancel stops the import.
        if (MasterCDS.ChangeCount() > 0) {
            const int answer = ShowMessageBox(Tr("Save changes?"), mbYesNoCancel, miInformation);
            if (answer == mrCancel)
                return;
            Guard([=, this] { answer == mrYes ? SaveChanges() : CancelChanges(); });
        }
        chooseAndRun(false, [this](const QString &f) {
            if (ImportTables(f))
                ShowMessageBox(Tr("Import is successfully completed"), mbOK, miInformation);
        });
    });
}

void TETablesForm::RecordStateChanged(bool hasRecord, bool isDeleted)
{
    TFBaseDualExForm::RecordStateChanged(hasRecord, isDeleted);
    if (!LoggingCB || m_updating)
        return;
    m_updating = true;
    const TField *flags = MasterCDS.FindField(QStringLiteral("FLAGS"));
    // m_updating keeps setChecked from writing FLAGS back through the toggled handler.
    LoggingCB->setChecked(hasRecord && flags && !flags->IsNull() && (flags->AsInteger() & 1));
    LoggingCB->setEnabled(hasRecord && CanModify() && !isDeleted);
    m_updating = false;
}

bool TETablesForm::ExportTables(const QString &fileName, bool all)
{
    // Produces <Tables><Table ...><Fields><Field .../></Fields></Table></Tables>, with attribute
    // names that ImportTables reads back.
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                    QStringLiteral("version=\"1.0\" encoding=\"windows-1251\"")));
    QDomElement root = doc.createElement(QStringLiteral("Tables"));
    doc.appendChild(root);
    // Export of one table uses the form's current key. Without a current key, or when it cannot be
    // found, the method returns false and writes no file.
    const qint64 current = CurrentKey();
    auto writeTable = [&](TClientDataSet &tables) {
        QDomElement t = doc.createElement(QStringLiteral("Table"));
        t.setAttribute(QStringLiteral("Name"), tables.FieldByName(QStringLiteral("NAME"))->AsString());
        t.setAttribute(QStringLiteral("Table_Name"), tables.FieldByName(QStringLiteral("TABLE_NAME"))->AsString());
        t.setAttribute(QStringLiteral("Flags"), IntText(tables.FieldByName(QStringLiteral("FLAGS"))));
        t.setAttribute(QStringLiteral("Notes"), tables.FieldByName(QStringLiteral("NOTES"))->AsString());
        QDomElement fields = doc.createElement(QStringLiteral("Fields"));
        TClientDataSet rows;
        // Opens the table row's nested TABLEFIELDSQ rows as their own dataset.
        rows.SetDataSetField(&tables, NestedFieldName);
        rows.Open();
        for (rows.First(); !rows.Eof(); rows.Next()) {
            // Fields marked deleted are left out of the file.
            if (rows.FieldByName(QStringLiteral("DELETED"))->AsInteger() != 0)
                continue;
            QDomElement f = doc.createElement(QStringLiteral("Field"));
            f.setAttribute(QStringLiteral("Name"), rows.FieldByName(QStringLiteral("NAME"))->AsString());
            f.setAttribute(QStringLiteral("Field_Name"), rows.FieldByName(QStringLiteral("FIELD_NAME"))->AsString());
            f.setAttribute(QStringLiteral("Field_Type"), IntText(rows.FieldByName(QStringLiteral("FIELD_TYPE"))));
            f.setAttribute(QStringLiteral("Field_Size"), IntText(rows.FieldByName(QStringLiteral("FIELD_SIZE"))));
            f.setAttribute(QStringLiteral("Flags"), IntText(rows.FieldByName(QStringLiteral("FLAGS"))));
            f.setAttribute(QStringLiteral("Notes"), rows.FieldByName(QStringLiteral("NOTES"))->AsString());
            fields.appendChild(f);
        }
        rows.Close();
        t.appendChild(fields);
        root.appendChild(t);
    };
    MasterCDS.CheckBrowseMode();
    TClientDataSet tables;
    // A cloned cursor walks the tables without moving the form's current record.
    tables.CloneCursor(&MasterCDS, false, false);
    if (all) {
        for (tables.First(); !tables.Eof(); tables.Next())
            writeTable(tables);
    } else {
        if (current <= 0 || !tables.Locate(KeyFieldName, current))
            return false;
        writeTable(tables);
    }
    QSaveFile file(fileName);
    QStringEncoder encode("windows-1251");
    // Encodes to windows-1251 to match the declaration, indented by 2.
    const QByteArray bytes = encode.isValid() ? QByteArray(encode(doc.toString(2))) : doc.toString(2).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        ShowMessageBox(Tr("The file %1 cannot be written: %2").arg(fileName, file.errorString()), mbOK, miError);
        return false;
    }
    return true;
}

bool TETablesForm::ImportTables(const QString &fileName)
{
    if (!CanModify())
        return false;
    TParentDM *dm = TParentDM::Instance();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        ShowMessageBox(Tr("The file %1 cannot be read: %2").arg(fileName, file.errorString()), mbOK, miError);
        return false;
    }
    const QByteArray bytes = file.readAll();
    const QByteArray head = bytes.left(200).toLower();
    QString text;
    // The encoding is chosen by looking for "windows-1251" in the first 200 bytes, lowercased,
    // which covers the XML declaration. Anything else is read as UTF-8.
    if (head.contains("windows-1251")) {
        QStringDecoder decode("windows-1251");
        text = decode.isValid() ? QString(decode(bytes)) : QString::fromLatin1(bytes);
    } else {
        text = QString::fromUtf8(bytes);
    }
    QDomDocument doc;
    QString why;
    int line = 0, column = 0;
    // A parse failure reports the file, line, column and parser message.
    if (!doc.setContent(text, false, &why, &line, &column)) {
        ShowMessageBox(Tr("Faulty format of the import file!") + QStringLiteral("\r\n\r\n") +
                           Tr("%1, line %2, column %3: %4").arg(fileName).arg(line).arg(column).arg(why),
                       mbOK, miError);
        return false;
    }
    QDomElement tablesE = doc.documentElement();
    // Accepts either a Tables root or a Tables element directly under the root.
    if (tablesE.tagName() != QLatin1String("Tables"))
        tablesE = tablesE.firstChildElement(QStringLiteral("Tables"));
    if (tablesE.isNull()) {
        ShowMessageBox(Tr("Faulty format of the import file!"), mbOK, miError);
        return false;
    }
    const qint64 current = CurrentKey();
    m_importing = true;
    const bool autoSave = RunState().AutoSaveChanges;
    // One apply for the whole file: nothing is saved row by row while it is read.
    RunState().AutoSaveChanges = false;
    BeginMasterUpdate();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool ok = true;
    QString failure;
    try {
        // The whole file is checked before anything changes.
        for (QDomElement t = tablesE.firstChildElement(QStringLiteral("Table")); !t.isNull();
             t = t.nextSiblingElement(QStringLiteral("Table"))) {
            const QString tableName = t.attribute(QStringLiteral("Table_Name")).trimmed();
            QVariant known;
            if (dm)
                dm->CS_Get_Field_List(tableName, known);
            // Every table must be known to the database, meaning CS_Get_Field_List returns a
            // non-empty list. Without a data module every table fails.
            if (tableName.isEmpty() || known.toList().isEmpty())
                throw EImportError{Tr("%1, line %2: the table \"%3\" does not exist in the database")
                                       .arg(fileName)
                                       .arg(t.lineNumber())
                                       .arg(tableName)};
            QSet<QString> seen;
            for (QDomElement f = t.firstChildElement(QStringLiteral("Fields")).firstChildElement(QStringLiteral("Field"));
                 !f.isNull(); f = f.nextSiblingElement(QStringLiteral("Field"))) {
                // Duplicates are compared after trimming and upper-casing, so "Amount" and "
                // AMOUNT" clash.
                const QString name = f.attribute(QStringLiteral("Field_Name")).trimmed().toUpper();
                if (seen.contains(name))
                    throw EImportError{Tr("%1, line %2: the field \"%3\" is repeated in the table \"%4\"")
                                           .arg(fileName)
                                           .arg(f.lineNumber())
                                           .arg(f.attribute(QStringLiteral("Field_Name")), tableName)};
                seen.insert(name);
            }
        }
        // Table answers persist across tables. "No for all" sets forAll and clears yes, so every
        // later existing table is left without field changes and without further questions.
        bool tablesForAll = false, tablesYes = false;
        for (QDomElement t = tablesE.firstChildElement(QStringLiteral("Table")); !t.isNull() && ok;
             t = t.nextSiblingElement(QStringLiteral("Table"))) {
            const QString tableName = t.attribute(QStringLiteral("Table_Name")).trimmed();
            bool importFields = true;
            // Existing tables are matched by TABLE_NAME without regard to case.
            if (MasterCDS.Locate(QStringLiteral("TABLE_NAME"), tableName, loCaseInsensitive)) {
                if (!tablesForAll) {
                    const auto answer = AskAddFieldsToTable(tableName, this);
                    if (answer == TDTableAndFieldReplaceForm::taCancelled) {
                        ok = false;
                        break;
                    }
                    tablesForAll = answer == TDTableAndFieldReplaceForm::taYesForAll ||
                                   answer == TDTableAndFieldReplaceForm::taNoForAll;
                    tablesYes = answer == TDTableAndFieldReplaceForm::taYes ||
                                answer == TDTableAndFieldReplaceForm::taYesForAll;
                }
                importFields = tablesYes;
            } else {
                // A new table needs a server ID of at least 1; otherwise the whole import stops.
                const qint64 id = dm ? dm->CS_Get_Next_ID(34) : 0;
                if (id < 1)
                    throw EImportError{Tr("ID obtaining error")};
                MasterCDS.Append();
                MasterCDS.FieldByName(QStringLiteral("TABLE_ID"))->SetValue(id);
                MasterCDS.FieldByName(QStringLiteral("NAME"))->SetValue(t.attribute(QStringLiteral("Name")));
                TField *tn = MasterCDS.FieldByName(QStringLiteral("TABLE_NAME"));
                tn->SetReadOnly(false);
                tn->SetValue(tableName);
                tn->SetReadOnly(true);
                MasterCDS.FieldByName(QStringLiteral("FLAGS"))->SetValue(IntAttr(t, "Flags"));
                MasterCDS.FieldByName(QStringLiteral("NOTES"))->SetValue(t.attribute(QStringLiteral("Notes")));
                MasterCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
                MasterCDS.Post();
            }
            if (!importFields)
                continue;
            // The fields belong to the table now current: its own key, whether it was there or new.
            const qint64 tableKey = CurrentKey();
            // Field answers start over for each table.
            bool fieldsForAll = false, fieldsYes = false;
            for (QDomElement f = t.firstChildElement(QStringLiteral("Fields")).firstChildElement(QStringLiteral("Field"));
                 !f.isNull(); f = f.nextSiblingElement(QStringLiteral("Field"))) {
                const QString fieldName = f.attribute(QStringLiteral("Field_Name")).trimmed();
                // Sets every imported column except FIELD_NAME. The locked type and size are
                // opened only around their writes.
                auto fill = [&] {
                    for (const char *name : {"FIELD_TYPE", "FIELD_SIZE"})
                        DetailCDS.FieldByName(QLatin1String(name))->SetReadOnly(false);
                    DetailCDS.FieldByName(QStringLiteral("NAME"))->SetValue(f.attribute(QStringLiteral("Name")));
                    DetailCDS.FieldByName(QStringLiteral("FIELD_TYPE"))->SetValue(IntAttr(f, "Field_Type"));
                    DetailCDS.FieldByName(QStringLiteral("FIELD_SIZE"))->SetValue(IntAttr(f, "Field_Size"));
                    DetailCDS.FieldByName(QStringLiteral("FLAGS"))->SetValue(IntAttr(f, "Flags"));
                    DetailCDS.FieldByName(QStringLiteral("NOTES"))->SetValue(f.attribute(QStringLiteral("Notes")));
                    DetailCDS.FieldByName(QStringLiteral("DELETED"))->SetValue(0);
                    for (const char *name : {"FIELD_TYPE", "FIELD_SIZE"})
                        DetailCDS.FieldByName(QLatin1String(name))->SetReadOnly(true);
                };
                // Filtering is off while searching and writing, so Locate also sees rows the
                // filter hides.
                DetailCDS.SetFiltered(false);
                const bool exists = DetailCDS.Locate(QStringLiteral("FIELD_NAME"), fieldName, loCaseInsensitive);
                if (exists) {
                    if (!fieldsForAll) {
                        const auto answer = AskUpdateField(tableName, fieldName, this);
                        if (answer == TDTableAndFieldReplaceForm::taCancelled) {
                            ok = false;
                            break;
                        }
                        fieldsForAll = answer == TDTableAndFieldReplaceForm::taYesForAll ||
                                       answer == TDTableAndFieldReplaceForm::taNoForAll;
                        fieldsYes = answer == TDTableAndFieldReplaceForm::taYes ||
                                    answer == TDTableAndFieldReplaceForm::taYesForAll;
                    }
                    if (!fieldsYes)
                        continue;
                    DetailCDS.Edit();
                    fill();
                    DetailCDS.Post();
                } else {
                    DetailCDS.Append();
                    TField *fn = DetailCDS.FieldByName(QStringLiteral("FIELD_NAME"));
                    fn->SetReadOnly(false);
                    fn->SetValue(fieldName);
                    fn->SetReadOnly(true);
                    // The new field is tied to the table's key taken above.
                    DetailCDS.FieldByName(QStringLiteral("TABLE_ID"))->SetValue(tableKey);
                    fill();
                    DetailCDS.Post(); // the key comes from the server in the detail's post step
                }
                // Filtering is restored after each field and each table, and again after the try
                // block, so an exception cannot leave it off.
                DetailCDS.SetFiltered(true);
            }
            DetailCDS.SetFiltered(true);
        }
    } catch (const EImportError &e) {
        ok = false;
        failure = e.Text;
    } catch (const std::exception &e) {
        ok = false;
        failure = QString::fromUtf8(e.what());
    }
    DetailCDS.SetFiltered(true);
    QApplication::restoreOverrideCursor();
    EndMasterUpdate();
    RunState().AutoSaveChanges = autoSave;
    m_importing = false;
    if (!ok) {
        // Every early end drops what the import changed, and what was unsaved before it.
        try {
            // Errors while cancelling are ignored so that position restore and the message still
            // happen.
            CancelChanges();
        } catch (const std::exception &) {
        }
        // Nothing is shown for a dialog cancel, which leaves failure empty, or for the abort text.
        if (!failure.isEmpty() && failure != AbortErrorText())
            ShowMessageBox(failure, mbOK, miError);
        // Returns to the table that was current before the import.
        LocateKey(current);
        return false;
    }
    if (autoSave)
        Guard([this] { SaveChanges(); });
    LocateKey(current);
    // True when nothing is left pending after the save, or when auto-save is off and the changes
    // wait for the operator.
    return MasterCDS.ChangeCount() == 0 || !autoSave;
}
