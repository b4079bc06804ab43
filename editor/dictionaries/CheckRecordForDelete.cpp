/*
 * Decides whether a dictionary record may be deleted. CheckRecordForDelete asks the data module's
 * CS_Check_For_Delete for the record's references. When that yields readable rows, it loads them
 * into TCheckRecordForDeleteForm, whose grid lists each reference with its link count. Otherwise
 * it falls back to a plain yes/no question. A hook set through SetCheckForDeleteHook takes the
 * place of the modal run, so a test can inspect the filled window and answer for the operator.
 */
#include "CheckRecordForDelete.h"

#include "DataSetModel.h"
#include "Localization.h"
#include "ParentDModule.h"
#include "SharedDialogs.h"

#include <QCborValue>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// A function-local static, so the hook exists on first use; while it is empty the window runs
// modally.
std::function<bool(TCheckRecordForDeleteForm &)> &Hook()
{
    static std::function<bool(TCheckRecordForDeleteForm &)> hook;
    return hook;
}

bool AskPlain()
{
    // Only a Yes answer allows the delete; any other result refuses it.
    return ShowMessageBox(TranslateText("Are you sure you want to delete the entry?"), mbYesNo, miQuestion, 2) == mrYes;
}

} // namespace

void SetCheckForDeleteHook(std::function<bool(TCheckRecordForDeleteForm &)> hook)
{
    Hook() = std::move(hook);
}

TCheckRecordForDeleteForm::TCheckRecordForDeleteForm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CheckRecordForDeleteForm"));
    setWindowTitle(TranslateText("Confirmation of record deletion"));
    auto *root = new QVBoxLayout(this);
    auto *head = new QHBoxLayout;
    auto *picture = new QLabel(this);
    picture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    head->addWidget(picture, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    auto *attention = new QLabel(TranslateText("Attention!"), this);
    QFont bold = attention->font();
    bold.setBold(true);
    attention->setFont(bold);
    texts->addWidget(attention);
    // The text is translated with its \r breaks and only then turned into newlines, so the
    // translation key keeps the \r form.
    auto *text = new QLabel(TranslateText("The record, you want to delete has links to other references and/or "
                                          "accumulative tables.\r\rDelete record?")
                                .replace(QLatin1Char('\r'), QLatin1Char('\n')),
                            this);
    text->setWordWrap(true);
    texts->addWidget(text);
    head->addLayout(texts, 1);
    root->addLayout(head);

    Grid = new QTableView(this);
    Grid->setObjectName(QStringLiteral("CheckForDeleteGrid"));
    Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid->horizontalHeader()->setFont(bold);
    Grid->verticalHeader()->hide();
    root->addWidget(Grid, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    OkBtn = new QPushButton(TranslateText("OK"), this);
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(TranslateText("Cancel"), this);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    root->addLayout(buttons);
    resize(440, 260);
}

TCheckRecordForDeleteForm::~TCheckRecordForDeleteForm()
{
    // The grid's model outlives the dataset.
    QObject::disconnect(&CheckForDeleteCDS, nullptr, nullptr, nullptr);
}

bool TCheckRecordForDeleteForm::LoadData(const QVariant &data)
{
    // The answer must be a list whose first item holds the CBOR-encoded field definitions and
    // whose second holds the row packet; further items are ignored.
    const QVariantList parts = data.toList();
    if (parts.size() < 2)
        return false;
    TFieldDefs defs;
    QString why;
    if (!DecodeFieldDefs(QCborValue::fromCbor(parts[0].toByteArray()), defs, &why))
        return false;
    try {
        // A packet that does not fit the definitions throws, and the throw is turned into an
        // unreadable answer instead of reaching the caller.
        CheckForDeleteCDS.LoadFromPacket(defs, parts[1].toByteArray());
    } catch (const std::exception &) {
        return false;
    }
    // Both shown fields must exist, since the model's columns and the role hook look them up by
    // name.
    if (!CheckForDeleteCDS.FindField(QStringLiteral("Message")) || !CheckForDeleteCDS.FindField(QStringLiteral("Count")))
        return false;
    auto *model = new TDataSetModel(&CheckForDeleteCDS, this);
    TModelColumn message;
    message.FieldName = QStringLiteral("Message");
    message.Title = TranslateText("Reference / table");
    TModelColumn count;
    count.FieldName = QStringLiteral("Count");
    count.Title = TranslateText("Quantity of links");
    count.Alignment = Qt::AlignRight | Qt::AlignVCenter;
    model->SetColumns({message, count});
    model->SetRoleHook([this](int row, int column, int role) -> QVariant {
        // The server's texts are translated like every other text of the window.
        if (column == 0 && role == Qt::DisplayRole)
            return TranslateText(CheckForDeleteCDS.ViewValue(row, CheckForDeleteCDS.FieldIndex(QStringLiteral("Message"))).toString());
        return QVariant();
    });
    Grid->setModel(model);
    // The widths are set after setModel, because the header has no sections to size before the
    // model gives it columns.
    Grid->setColumnWidth(0, 270);
    Grid->setColumnWidth(1, 129);
    return true;
}

bool CheckRecordForDelete(int objectType, qint64 id, QWidget *parent)
{
    // A record without a positive type or key is not sent to the server; only the plain question
    // is asked.
    if (objectType <= 0 || id <= 0)
        return AskPlain();
    TParentDM *dm = TParentDM::Instance();
    QVariant data;
    // Without a data module, or when the check call returns true, no window is shown and the plain
    // question decides.
    if (!dm || dm->CS_Check_For_Delete(objectType, id, data))
        return AskPlain();
    TCheckRecordForDeleteForm form(parent);
    // An answer that cannot be read also falls back to the plain question rather than refusing the
    // delete.
    if (!form.LoadData(data))
        return AskPlain();
    // The hook gets the filled window instead of exec, and its return value becomes the result;
    // the window is not shown then.
    if (Hook())
        return Hook()(form);
    return form.exec() == QDialog::Accepted;
}
