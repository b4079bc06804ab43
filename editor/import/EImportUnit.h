#pragma once
// "Transactions import": templates whose script reads one line of a text file
// and names the account, the amount and the remark; the preview of the rows a
// file gives, and the import that posts them as manual transactions. Every
// row carries a request key made from the template, the file and the line, so
// no row is posted twice, whether "Import" is pressed again or the same file
// is generated and imported once more.

#include "DBControls.h"
#include "F_BaseSingleExUnit.h"

#include <QByteArray>
#include <QList>

class QPlainTextEdit;
class QTabWidget;
class QTableView;
class TLogFile;

class TEImportForm : public TFBaseSingleExForm
{
    Q_OBJECT
public:
    explicit TEImportForm(QWidget *parent = nullptr);
    ~TEImportForm() override;

    TDBEdit *NameDBTE = nullptr;
    QTabWidget *PagesPC = nullptr;
    QWidget *ScriptPage = nullptr, *SourcePage = nullptr, *ImportPage = nullptr;
    QPlainTextEdit *ScriptMemo = nullptr, *SourceMemo = nullptr;
    QTableView *PreviewGrid = nullptr;
    // Import, Creation_ID, Account_ID, AccountNumber, Sum, Remarks, DopInfo,
    // and ours: Line (1-based), Posted, RequestKey.
    TClientDataSet PreviewCDS;
    TDataSetModel *PreviewModel = nullptr;
    QAction *DownloadA = nullptr, *GenerateA = nullptr, *ImportA = nullptr, *DebugA = nullptr;

    // Reads a text file into the source memo, replacing it; false (and a message) when it cannot.
    bool LoadSource(const QString &fileName);
    // The lines of the loaded file as they are shown.
    int SourceLineCount() const { return int(m_lines.size()); }
    // Runs the template's script on every line; the rows it added.
    int GenerateData();
    // Posts the ticked rows not posted yet. The summary counts: ticked, successful.
    void ImportRows(int *ticked = nullptr, int *succeeded = nullptr);
    // "Debugging": the script in the debugger; true when a text was stored.
    bool Debugging();
    // Lines whose script failed in the last generation (1-based).
    const QList<int> &FailedLines() const { return m_failedLines; }

    void RecordStateChanged(bool hasRecord, bool isDeleted) override;

protected:
    void ApplyReadOnlyState() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ApplyEditingRules();
    void ScriptEdited();
    void WriteLogLine(const QString &text);
    QString RequestKey(int line) const;

    bool m_canEditScriptRight = false, m_canRunRight = false, m_canEditPreviewRight = false;
    bool m_loadingScript = false;
    qint64 m_shownTemplate = -1;
    QList<QString> m_lines;
    QList<QByteArray> m_lineBytes;
    QByteArray m_sourceDigest;
    QList<int> m_failedLines;
    TLogFile *m_log = nullptr;
};
