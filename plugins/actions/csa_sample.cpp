// A sample action library: a birthday bonus for the owners of one card group.
// Its configuration is "key=value" lines (CardGroup, BonusPercent, Message);
// the dialog lists the card groups through the host's query callback and
// counts the owners of the chosen group the same way.

#include "ActionLibrary.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#define CSA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool g_initialized = false;
// CSA_LastErrorText returns a pointer into this buffer, so it lives at file scope; each failure
// overwrites the previous text.
QByteArray g_lastError;
QByteArray g_config; // the text the host reads after an accepted dialog
QByteArray g_description = QByteArrayLiteral("Birthday bonus for a card group (sample action library)");

// Lines with no "=" or with "=" first are skipped. The key is the trimmed part before the first
// "=", and the value is the trimmed rest, so "Message = Hi = you" gives Message -> "Hi = you". For
// a repeated key, the last line wins.
QMap<QString, QString> ParseConfig(const QString &text)
{
    QMap<QString, QString> values;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return values;
}

// Rows of an answer without its header line, each split in fields.
QList<QStringList> Rows(const CsaVariant &answer)
{
    QList<QStringList> rows;
    if (answer.Kind != 1 || !answer.Text)
        return rows;
    const QStringList lines = QString::fromUtf8(answer.Text).split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i)
        rows << lines[i].split(QLatin1Char('\t'));
    return rows;
}

} // namespace

CSA_EXPORT bool CSA_Initialize(const char *mode, const unsigned char *logFolder)
{
    (void)logFolder;
    // A missing mode is refused. "Config" is refused outside a window application; other modes
    // pass without one.
    if (!mode || !*mode) {
        g_lastError = "No mode given";
        return false;
    }
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()) && qstrcmp(mode, "Config") == 0) {
        g_lastError = "The configuration dialog needs a window application";
        return false;
    }
    g_initialized = true;
    return true;
}

CSA_EXPORT bool CSA_Finalize()
{
    g_initialized = false;
    return true;
}

CSA_EXPORT const char *CSA_Description()
{
    // The text lives in a library-wide buffer, so the pointer stays valid after return.
    return g_description.constData();
}

CSA_EXPORT const char *CSA_LastErrorText()
{
    return g_lastError.constData();
}

CSA_EXPORT bool CSA_ShowConfigDialog(void *mainWindow, CsaQueryCallback query, const char **config)
{
    // Without a place for the new text there is nothing to hand back; a null *config counts as an
    // empty configuration.
    if (!config)
        return false;
    const QMap<QString, QString> current = ParseConfig(QString::fromUtf8(*config ? *config : ""));

    QDialog dialog(static_cast<QWidget *>(mainWindow));
    dialog.setObjectName(QStringLiteral("CsaSampleDialog"));
    dialog.setWindowTitle(QStringLiteral("Birthday bonus"));
    auto *form = new QFormLayout(&dialog);
    auto *group = new QComboBox(&dialog);
    group->setObjectName(QStringLiteral("GroupCB"));
    auto *percent = new QSpinBox(&dialog);
    percent->setObjectName(QStringLiteral("PercentSE"));
    percent->setRange(0, 100);
    percent->setSuffix(QStringLiteral(" %"));
    // BonusPercent defaults to 10. A non-numeric value converts to 0, and the spin box clamps
    // values to its 0–100 range.
    percent->setValue(current.value(QStringLiteral("BonusPercent"), QStringLiteral("10")).toInt());
    auto *message = new QLineEdit(current.value(QStringLiteral("Message")), &dialog);
    message->setObjectName(QStringLiteral("MessageE"));
    auto *owners = new QLabel(&dialog);
    owners->setObjectName(QStringLiteral("OwnersL"));
    form->addRow(QStringLiteral("Card group:"), group);
    form->addRow(QStringLiteral("Bonus:"), percent);
    form->addRow(QStringLiteral("Greeting:"), message);
    form->addRow(QStringLiteral("Cards in the group:"), owners);
    message->setMinimumWidth(320); // the greeting is a sentence

    CsaVariant answer{0, 0, 0, nullptr};
    if (query) {
        // Each group shows its NAME and keeps its ID as item data; rows with fewer than two fields
        // are skipped.
        query(&answer, "SELECT GROUP_ID AS ID, NAME FROM GROUPS WHERE GROUP_TYPE = 1 AND DELETED = 0 ORDER BY NAME");
        for (const QStringList &row : Rows(answer))
            if (row.size() >= 2)
                group->addItem(row[1], row[0]);
    }
    // findData gives -1 when the stored CardGroup is missing or unknown, so no group is selected
    // and count leaves the label empty.
    group->setCurrentIndex(group->findData(current.value(QStringLiteral("CardGroup"))));
    // Runs once now and again on each selection change. The id is parsed as an integer before it
    // goes into the SQL, so only a number reaches the query; an answer with no rows shows "?".
    auto count = [&] {
        owners->clear();
        bool ok = false;
        const qint64 id = group->currentData().toString().toLongLong(&ok);
        if (!query || !ok)
            return;
        CsaVariant n{0, 0, 0, nullptr};
        query(&n, QStringLiteral("SELECT COUNT(*) AS N FROM CARDS WHERE GROUP_ID = %1").arg(id).toUtf8().constData());
        const QList<QStringList> rows = Rows(n);
        owners->setText(rows.isEmpty() ? QStringLiteral("?") : rows[0].value(0));
    };
    // The connection is tied to the dialog and ends with it.
    QObject::connect(group, &QComboBox::currentIndexChanged, &dialog, count);
    count();

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The group is saved by its id, not its name. simplified() turns line breaks in the greeting
    // into blanks, so the text keeps one key per line.
    g_config = QStringLiteral("CardGroup=%1\nBonusPercent=%2\nMessage=%3")
                   .arg(group->currentData().toString())
                   .arg(percent->value())
                   .arg(message->text().simplified())
                   .toUtf8();
    *config = g_config.constData();
    return true;
}

// Run by the promotions service, not by the editor.
CSA_EXPORT void CSA_Run()
{
}
// An empty entry point: the service finds the name, but the call does nothing.
CSA_EXPORT void CSA_Stop()
{
}
CSA_EXPORT void CSA_ClearBuffer()
{
}
