#pragma once
// The preview of a prepared contract on Qt's printing support. The mode
// decides the commands: a draft can be printed, a view cannot, a stored
// (sealed) document can neither be printed nor saved.

#include "ContractReport.h"

#include <QDialog>

class QAction;
class QLabel;
class QPrintPreviewWidget;
class QPrinter;

class TReportPreview : public QDialog
{
    Q_OBJECT
public:
    enum TMode { Draft, View, Stored };
    TReportPreview(const TPreparedContract &doc, TMode mode, QWidget *parent = nullptr);
    ~TReportPreview() override;

    TMode Mode() const { return m_mode; }
    const TPreparedContract &Document() const { return m_doc; }
    int PageCount() const;

    QAction *LoadA = nullptr, *SaveA = nullptr, *PrintA = nullptr, *ExportA = nullptr, *ZoomInA = nullptr,
            *ZoomOutA = nullptr, *FitA = nullptr, *PageSetupA = nullptr, *FirstA = nullptr, *PriorA = nullptr,
            *NextA = nullptr, *LastA = nullptr;
    QLabel *WarningL = nullptr;
    QPrintPreviewWidget *PreviewW = nullptr;

    // The commands (tests call them as the buttons do).
    bool ExportPdf(const QString &fileName);
    bool SaveTo(const QString &fileName);
    bool LoadFrom(const QString &fileName);

private:
    void Show(const TPreparedContract &doc);
    TPreparedContract m_doc;
    TMode m_mode;
    QPrinter *m_printer = nullptr;
};
