/*
 * Shows a prepared contract page by page in a QPrintPreviewWidget, which asks for each repaint
 * through paintRequested and gets it from m_doc.Render on the dialog's own printer. The mode
 * chosen at construction hides and disables commands: printing only in Draft, saving only in View,
 * and loading in View and Stored. SaveTo and LoadFrom check the mode again, so direct calls obey
 * the same rule. Show is the one place that replaces the document: it stores it, fills the warning
 * line and asks the widget to render again. The QPrinter is created here, edited by the page setup
 * dialog and deleted in the destructor.
 */
#include "ReportPreview.h"

#include "Localization.h"
#include "SharedDialogs.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPageSetupDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QSaveFile>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

QString Str(const char *text) { return TranslateText(text); }

const char *kPreparedFilter = "Prepared contracts (*.cpd)";

} // namespace

TReportPreview::TReportPreview(const TPreparedContract &doc, TMode mode, QWidget *parent)
    : QDialog(parent), m_doc(doc), m_mode(mode)
{
    setObjectName(QStringLiteral("ReportPreview"));
    setWindowTitle(Str("Preview"));
    // 15 mm margins on each side of the page.
    m_printer = new QPrinter(QPrinter::HighResolution);
    m_printer->setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QToolBar(this);
    layout->addWidget(bar);
    WarningL = new QLabel(this);
    WarningL->setObjectName(QStringLiteral("WarningL"));
    WarningL->setWordWrap(true);
    WarningL->setStyleSheet(QStringLiteral("color: darkred"));
    layout->addWidget(WarningL);
    PreviewW = new QPrintPreviewWidget(m_printer, this);
    layout->addWidget(PreviewW, 1);
    // Renders m_doc as it is at paint time, so m_doc must be replaced before any updatePreview.
    connect(PreviewW, &QPrintPreviewWidget::paintRequested, this, [this](QPrinter *printer) { m_doc.Render(printer); });

    auto add = [&](const char *text, auto handler) {
        QAction *a = bar->addAction(Str(text));
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    LoadA = add("Open", [this] {
        const QString name = QFileDialog::getOpenFileName(this, Str("Open"), QString(), Str(kPreparedFilter));
        if (!name.isEmpty())
            LoadFrom(name);
    });
    SaveA = add("Save", [this] {
        const QString name = QFileDialog::getSaveFileName(this, Str("Save"), QString(), Str(kPreparedFilter));
        if (!name.isEmpty())
            SaveTo(name);
    });
    PrintA = add("Print", [this] { ContractPrinting::Print(m_doc, 1, this); });
    ExportA = add("Export to PDF", [this] {
        const QString name =
            QFileDialog::getSaveFileName(this, Str("Export to PDF"), QString(), Str("PDF files (*.pdf)"));
        if (!name.isEmpty())
            ExportPdf(name);
    });
    bar->addSeparator();
    ZoomInA = add("Zoom in", [this] { PreviewW->zoomIn(); });
    ZoomOutA = add("Zoom out", [this] { PreviewW->zoomOut(); });
    FitA = add("Page width", [this] { PreviewW->fitToWidth(); });
    PageSetupA = add("Page setup", [this] {
        QPageSetupDialog dialog(m_printer, this);
        // The preview is redrawn only on accept, when the dialog has applied the new page settings
        // to m_printer.
        if (dialog.exec() == QDialog::Accepted)
            PreviewW->updatePreview();
    });
    bar->addSeparator();
    FirstA = add("First page", [this] { PreviewW->setCurrentPage(1); });
    PriorA = add("Previous page", [this] { PreviewW->setCurrentPage(PreviewW->currentPage() - 1); });
    NextA = add("Next page", [this] { PreviewW->setCurrentPage(PreviewW->currentPage() + 1); });
    LastA = add("Last page", [this] { PreviewW->setCurrentPage(PreviewW->pageCount()); });

    // Commands a mode does not offer are not there at all.
    PrintA->setVisible(mode == Draft);
    PrintA->setEnabled(mode == Draft);
    SaveA->setVisible(mode == View);
    SaveA->setEnabled(mode == View);
    LoadA->setVisible(mode != Draft);
    LoadA->setEnabled(mode != Draft);
    // Show assigns m_doc again, but it is needed here to fill the warning line and trigger the
    // first render.
    Show(doc);
    resize(1000, 720);
}

TReportPreview::~TReportPreview() { delete m_printer; }

int TReportPreview::PageCount() const { return PreviewW->pageCount(); }

void TReportPreview::Show(const TPreparedContract &doc)
{
    m_doc = doc;
    // Unknown field names are listed comma-separated: Warnings "A.X" and "B.Y" give "...: A.X,
    // B.Y". With no warnings the line is emptied and hidden.
    WarningL->setText(doc.Warnings.isEmpty() ? QString()
                                             : Str("These fields of the template name nothing and print empty: %1")
                                                   .arg(doc.Warnings.join(QStringLiteral(", "))));
    WarningL->setVisible(!doc.Warnings.isEmpty());
    PreviewW->updatePreview();
}

bool TReportPreview::ExportPdf(const QString &fileName)
{
    QString error;
    if (m_doc.ExportPdf(fileName, &error))
        return true;
    ShowMessageBox(error, mbOK, miError);
    return false;
}

bool TReportPreview::SaveTo(const QString &fileName)
{
    if (m_mode != View)
        return false;
    const QByteArray bytes = m_doc.Save();
    QSaveFile file(fileName);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a short
    // write or a failed commit leaves any existing file as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    ShowMessageBox(Str("The file %1 cannot be written: %2").arg(fileName, file.errorString()), mbOK, miError);
    return false;
}

bool TReportPreview::LoadFrom(const QString &fileName)
{
    // Draft refuses; otherwise loading replaces the shown document only when both reading and
    // parsing succeed.
    if (m_mode == Draft)
        return false;
    QFile file(fileName);
    QString error;
    TPreparedContract doc;
    // Read errors get a full sentence; parse errors from Load get the file name in front, so
    // "a.cpd: " is followed by Load's text.
    if (!file.open(QIODevice::ReadOnly))
        error = Str("The file %1 cannot be read: %2").arg(fileName, file.errorString());
    else if (!TPreparedContract::Load(file.readAll(), doc, &error))
        error = fileName + QStringLiteral(": ") + error;
    if (!error.isEmpty()) {
        ShowMessageBox(error, mbOK, miError);
        return false;
    }
    // A failed load returns before this call, so the current document stays on screen.
    Show(doc);
    return true;
}
