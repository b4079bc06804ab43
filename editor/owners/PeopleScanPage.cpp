/*
 * Builds the profile's Scanning page and runs one scan at a time through the shared TScanify
 * worker. StartScan disables the frame, raises the worker's request flag and starts a 500 ms
 * timer. Tick waits until the worker has dropped the request and gone idle, then drains the shared
 * scan log into LogView and, on success, hands the worker's results to ApplyResults. ApplyResults
 * writes the Passport1 fields into the master record, one documents row and the photo box.
 * Highlight colours doubtful controls and keeps their own palettes in m_highlighted for
 * ResetHighlights.
 */
#include "PeopleScanPage.h"

#include "Localization.h"
#include "ParentDModule.h"
#include "PeopleInfoFrame.h"
#include "PeopleListPages.h"
#include "PeoplePhotoBox.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString Str(const char *utf8) { return TranslateText(utf8); }

// The date a "DD.MM.YYYY" text gives; the zero date for anything else.
QDate ScannedDate(const QString &value)
{
    // The text is trimmed first, so only an exact ten-character text is parsed. Example:
    // "05.03.1990" gives day 5 from characters 0–1, month 3 from 3–4 and year 1990 from 6–9. The
    // separators at positions 2 and 5 are never checked, so "05/03/1990" parses too.
    const QString t = value.trimmed();
    if (t.size() == 10) {
        // A part that is not a number becomes 0, which makes the QDate invalid and sends the text
        // to the zero date.
        const auto number = [&](int from, int count) {
            bool ok = false;
            const int n = t.mid(from, count).toInt(&ok);
            return ok ? n : 0;
        };
        const QDate d(number(6, 4), number(3, 2), number(0, 2));
        if (d.isValid())
            return d;
    }
    // 1899-12-30 is returned for a wrong length or an impossible date such as "31.02.2000".
    return QDate(1899, 12, 30);
}

// Only the Latin letters are raised: Cyrillic written in lower case is not a sex.
QString LatinUpper(const QString &text)
{
    QString out = text;
    // Each a–z character is shifted by 32 to A–Z and every other character, Cyrillic included,
    // stays as scanned, so the comparison in ApplyResults ignores case only for Latin letters.
    for (QChar &c : out)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 32);
    return out;
}

// These are the four passport fields that go to the documents dataset instead of the master
// record. In ApplyResults, the first of them met in an item triggers the document question.
bool IsDocumentField(const QString &name)
{
    return name == QLatin1String("PP_Ser2") || name == QLatin1String("PP_Num2") || name == QLatin1String("PP_Kem")
           || name == QLatin1String("PP_Date");
}

} // namespace

TPeopleScanPage::TPeopleScanPage(TFr_PeopleInfoFrame &frame) : QObject(&frame), m_frame(frame)
{
    Page = new QWidget;
    Page->setObjectName(QStringLiteral("ScanningPage"));
    Page->setWindowTitle(Str("Scanning"));
    auto *layout = new QVBoxLayout(Page);
    LogView = new QPlainTextEdit;
    LogView->setObjectName(QStringLiteral("ScanLogView"));
    LogView->setReadOnly(true);
    LogView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogView->setContextMenuPolicy(Qt::ActionsContextMenu);
    layout->addWidget(LogView);
    ScanA = new QAction(Str("Scan"), LogView);
    ScanA->setObjectName(QStringLiteral("ScanA"));
    LogView->addAction(ScanA);
    connect(ScanA, &QAction::triggered, this, &TPeopleScanPage::StartScan);
    ScanTimer = new QTimer(this);
    ScanTimer->setInterval(500);
    connect(ScanTimer, &QTimer::timeout, this, &TPeopleScanPage::Tick);
}

// False when no worker is registered, when its library failed to initialise, or in view mode.
bool TPeopleScanPage::Available(bool view) const
{
    TScanify *worker = TScanify::Instance();
    return worker && worker->Ready() && !view;
}

void TPeopleScanPage::ClearLog() { LogView->clear(); }

void TPeopleScanPage::StartScan()
{
    TScanify *worker = TScanify::Instance();
    if (!worker || !worker->Ready())
        return;
    // A request still waiting to be picked up, or a worker loop in the middle of a scan, means
    // another scan owns the worker.
    if (worker->ScanRequested() || !worker->Idle()) {
        ShowMessageBox(Str("Scanning is in progress!"), mbOK, miError);
        return;
    }
    // Start and Reset are optional hooks and are called only when set.
    if (TScanProgress::Start)
        TScanProgress::Start();
    LogView->appendPlainText(QString());
    m_pending = true;
    // The frame is disabled before the flag is raised, so the record cannot change while the
    // worker may deliver results. Tick re-enables it.
    m_frame.setEnabled(false);
    worker->SetScanRequested(true);
    ScanTimer->start();
}

void TPeopleScanPage::Tick()
{
    TScanify *worker = TScanify::Instance();
    if (!worker) {
        // The worker is gone with the run: nothing more will come.
        ScanTimer->stop();
        m_pending = false;
        m_frame.setEnabled(true);
        return;
    }
    // The worker stores its result before it clears the request and marks itself idle, so once
    // neither holds, LastResult and Results are final.
    if (worker->ScanRequested() || !worker->Idle())
        return;
    for (const QString &line : ScanLog::Take())
        LogView->appendPlainText(line);
    LogView->verticalScrollBar()->setValue(LogView->verticalScrollBar()->maximum());
    if (TScanProgress::Reset)
        TScanProgress::Reset();
    m_pending = false;
    m_frame.setEnabled(true);
    // Only a successful scan stops the timer and applies results.
    if (worker->LastResult()) {
        ScanTimer->stop();
        ApplyResults(worker->Results());
    }
}

void TPeopleScanPage::Highlight(QWidget *control, quint8 confidence)
{
    if (!control)
        return;
    // A control's palette is saved only the first time it is highlighted, so a later call cannot
    // save a highlight colour as the original.
    bool known = false;
    for (const auto &entry : std::as_const(m_highlighted))
        known = known || entry.first == control;
    if (!known)
        m_highlighted.append({control, control->palette()});
    QPalette p = control->palette();
    QString hint;
    // Confidence 1 paints yellow and 2 or more paints red. Confidence 0 restores the saved palette
    // and, with an empty hint, clears the tooltip.
    if (confidence == 1) {
        p.setColor(QPalette::Base, QColor(255, 255, 128));
        hint = Str("The field was recognized with the suspect");
    } else if (confidence >= 2) {
        p.setColor(QPalette::Base, QColor(255, 128, 128));
        hint = Str("The field was recognized with the error");
    } else {
        for (const auto &entry : std::as_const(m_highlighted))
            if (entry.first == control)
                p = entry.second;
    }
    control->setPalette(p);
    control->setToolTip(hint);
}

void TPeopleScanPage::ResetHighlights()
{
    for (const auto &[control, palette] : std::as_const(m_highlighted)) {
        control->setPalette(palette);
        control->setToolTip(QString());
    }
    m_highlighted.clear();
}

bool TPeopleScanPage::PrepareDocument()
{
    // Without a true Has(71), no document is touched and the caller skips the document fields.
    if (!m_frame.Has(71))
        return false;
    // The documents page is brought forward before the question, so the user sees which row is
    // meant.
    m_frame.Pages->setCurrentWidget(m_frame.ListPages->Page[TPeopleListPages::plDocuments]);
    TClientDataSet &docs = m_frame.DocumentsCDS;
    if (!docs.Active() || docs.ReadOnly())
        return false;
    docs.CheckBrowseMode();
    // Editing is offered only for an existing row that is neither blocked nor deleted. An empty,
    // blocked or deleted current row, or a No, appends a new row, and the method still returns
    // true.
    const bool usable = !docs.IsEmpty() && docs.FieldValue(QStringLiteral("BLOCKED")).toInt() == 0
                        && docs.FieldValue(QStringLiteral("DELETED")).toInt() == 0;
    if (usable
        && ShowMessageBox(Str("Edit the current document?\r\rThe new document will be added in case of deny."), mbYesNo,
                          miInformation)
               == mrYes)
        docs.Edit();
    else
        docs.Append();
    return true;
}

// Nothing is written unless the master dataset is open and writable. Items of other forms are
// skipped, and asked and documentAllowed are reset per item, so each passport item asks the
// document question at most once. An exception stops the remaining fields, but applied is set
// before any field is written, so whatever was stored before it is still shown.
void TPeopleScanPage::ApplyResults(const TScanResultList &results)
{
    TClientDataSet &m = m_frame.MasterCDS();
    if (!m.Active() || m.ReadOnly())
        return;
    bool applied = false;
    try {
        for (const TScanResultItem &item : results) {
            if (item.FormName != QLatin1String("Passport1"))
                continue;
            applied = true;
            m_frame.EnsureEdit();
            bool asked = false, documentAllowed = false;
            TClientDataSet &docs = m_frame.DocumentsCDS;
            for (const TScanFieldItem &f : item.Fields) {
                const QString &n = f.Name;
                if (IsDocumentField(n)) {
                    if (!asked) {
                        asked = true;
                        documentAllowed = PrepareDocument();
                    }
                    // A dataset left outside edit or insert after the question means the document
                    // fields have nowhere to go.
                    if (!documentAllowed || (docs.State() != dsEdit && docs.State() != dsInsert))
                        continue;
                    // PP_Date is the only document field left, so the final else writes OFFERED
                    // through ScannedDate. Document fields get no highlight.
                    if (n == QLatin1String("PP_Ser2"))
                        docs.FieldByName(QStringLiteral("SERIES"))->SetValue(f.Value);
                    else if (n == QLatin1String("PP_Num2"))
                        docs.FieldByName(QStringLiteral("DOC_NUMBER"))->SetValue(f.Value);
                    else if (n == QLatin1String("PP_Kem"))
                        docs.FieldByName(QStringLiteral("PRODUCED"))->SetValue(f.Value);
                    else
                        docs.FieldByName(QStringLiteral("OFFERED"))->SetValue(ScannedDate(f.Value));
                    continue;
                }
                m_frame.EnsureEdit();
                if (n == QLatin1String("PP_SurName")) {
                    m.FieldByName(QStringLiteral("L_NAME"))->SetValue(f.Value);
                    Highlight(m_frame.LastNameEdit, f.Confidence);
                } else if (n == QLatin1String("PP_Name")) {
                    m.FieldByName(QStringLiteral("F_NAME"))->SetValue(f.Value);
                    Highlight(m_frame.FirstNameEdit, f.Confidence);
                } else if (n == QLatin1String("PP_SecName")) {
                    m.FieldByName(QStringLiteral("M_NAME"))->SetValue(f.Value);
                    Highlight(m_frame.MiddleNameEdit, f.Confidence);
                } else if (n == QLatin1String("PP_Sex")) {
                    const QString sex = LatinUpper(f.Value);
                    // An empty QVariant leaves SEX unset for any value other than the two
                    // literals. The first literal maps to 0 and the second to 1.
                    QVariant value; // nothing selected
                    if (sex == QStringLiteral("МУЖ"))
                        value = 0;
                    else if (sex == QStringLiteral("ЖЕН"))
                        value = 1;
                    m.FieldByName(QStringLiteral("SEX"))->SetValue(value);
                    Highlight(m_frame.SexBox, f.Confidence);
                } else if (n == QLatin1String("PP_BirthDate")) {
                    m.FieldByName(QStringLiteral("BIRTHDAY"))->SetValue(ScannedDate(f.Value));
                    Highlight(m_frame.BirthdayEdit, f.Confidence);
                } else if (n == QLatin1String("photo") && !f.Stream.isEmpty()) {
                    // The scanned portrait goes through the same crop and encoding as any picture.
                    QImage picture;
                    // loadFromData detects the format from the bytes, and StorePicture shows its
                    // own message when it fails.
                    if (picture.loadFromData(f.Stream))
                        m_frame.PhotoBox->StorePicture(picture);
                    else
                        ShowMessageBox(Str("The scanned portrait cannot be read."), mbOK, miError);
                }
            }
        }
    } catch (const std::exception &e) {
        TParentDM::ShowError(QString::fromUtf8(e.what()));
    }
    if (!applied)
        return; // nothing recognised as a passport: the profile stays as it was
    // The written master fields reach the widgets only through RecordToControls, and SetModified
    // marks the profile as changed.
    m_frame.RecordToControls();
    m_frame.SetModified(true);
    if (m_frame.FullNameBox->count() > 0)
        m_frame.FullNameBox->setCurrentIndex(0);
}
