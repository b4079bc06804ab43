#pragma once
// The contract template designer: the template's text with its fields and
// sections, a list of what a template can name, a preview with sample data.
// Where the template is read from and written to is the caller's: open and
// save go through the two routes.

#include "ContractReport.h"

#include <QDialog>

#include <functional>

class QAction;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

class TReportDesigner : public QDialog
{
    Q_OBJECT
public:
    explicit TReportDesigner(QWidget *parent = nullptr);

    // The template's bytes (empty: an empty template).
    std::function<QByteArray()> OpenRoute;
    // Stores the bytes; false when they could not be stored (the route has said why).
    std::function<bool(const QByteArray &)> SaveRoute;
    bool ReadOnly = false;

    QTextEdit *TextE = nullptr;
    QTreeWidget *FieldsTV = nullptr;
    QAction *OpenA = nullptr, *SaveA = nullptr, *PreviewA = nullptr, *InsertA = nullptr, *BoldA = nullptr,
            *ItalicA = nullptr, *UnderlineA = nullptr, *CenterA = nullptr;

    // The commands (tests call them as the buttons do).
    void Open();
    bool Save();
    void InsertField(const QString &dataSet, const QString &field);
    void InsertVariable(const QString &name);
    // Begin and end paragraphs of a repeating section at the cursor.
    void InsertSection(const QString &dataSet);
    TPreparedContract SamplePrepared() const;
    TContractTemplate Template() const;

private:
    void InsertItem(QTreeWidgetItem *item);
    void FillFields();
};
