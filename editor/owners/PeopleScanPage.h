#pragma once
// The profile's Scanning page: the scan log, the "Scan" command and the
// timer that waits for the scanning worker and copies a recognised passport
// into the owner, his photo and one of his documents.

#include "Scanify.h"

#include <QObject>
#include <QPalette>

class QAction;
class QPlainTextEdit;
class QTimer;
class QWidget;
class TFr_PeopleInfoFrame;

class TPeopleScanPage : public QObject
{
    Q_OBJECT

public:
    explicit TPeopleScanPage(TFr_PeopleInfoFrame &frame);

    QWidget *Page = nullptr;
    QPlainTextEdit *LogView = nullptr;
    QAction *ScanA = nullptr;
    QTimer *ScanTimer = nullptr;

    // Shown when the worker is ready and the profile may edit.
    bool Available(bool view) const;
    void ClearLog();
    // The frame is disabled while a scan is pending: no apply, no cancel.
    bool ScanPending() const { return m_pending; }
    void StartScan();
    // Copies recognised documents into the profile (the worker's results).
    void ApplyResults(const TScanResultList &results);
    // The highlighted controls back to their own colours, without hints.
    void ResetHighlights();

private:
    void Tick();
    void Highlight(QWidget *control, quint8 confidence);
    // The document question of one recognised item: true when its document
    // fields may be written.
    bool PrepareDocument();

    TFr_PeopleInfoFrame &m_frame;
    bool m_pending = false;
    QList<QPair<QWidget *, QPalette>> m_highlighted;
};
