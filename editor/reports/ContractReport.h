#pragma once
// Contract templates and prepared contracts. A template is rich text (HTML)
// with named fields such as [Holder.LName] or [Variable ContractName] and
// repeating sections [Begin Addresses] ... [End Addresses] over the lists of
// the holder data; preparing it with the data gives the final text, which is
// what a sealed contract stores and prints from then on.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class QPagedPaintDevice;
class QPrinter;
class QTextDocument;

// One row of report data: named values and the lists nested in it.
struct TReportRow
{
    QVariantMap Values;
    QMap<QString, QList<TReportRow>> Lists; // "Contacts", "Addresses", ...
};

// The data sets a template can name, with their fields in order.
struct TReportDataSet
{
    QString Name;     // as a template names it: "Holder", "Addresses", "PeopleCards", ...
    QString FullName; // "FR_DBHolder", "FR_DBAddresses", ...
    QString ListName; // the nested list it reads ("Addresses"); empty for the holder row
    QString Parent;   // the data set it is nested in
    QStringList Fields;
};

// The holder data of a contract: one row for the contract's owner with the
// items the contract covers. ZIP codes are text (leading zeros, letters) and
// names are kept whole.
struct THolderData
{
    TReportRow Holder;

    static const QList<TReportDataSet> &Layout();
    static const TReportDataSet *DataSet(const QString &name);
    // The variables a template may name.
    static const QStringList &VariableNames();
    // One row of each list, with the sample values of the template designer.
    static THolderData Sample();
    static QVariantMap SampleVariables();
};

struct TContractTemplate
{
    QString Html;

    // Our own format; false with a message when the bytes are not a template
    // of ours or are damaged (the template is then empty). Empty bytes give an
    // empty template.
    static bool Load(const QByteArray &bytes, TContractTemplate &out, QString *error);
    QByteArray Save() const;
    // A new template with a heading and a few fields, as a starting point.
    static TContractTemplate Starter();
};

struct TPreparedContract
{
    QString Html;
    QStringList Warnings; // the fields that name nothing, each once

    // The bytes stored in a sealed contract; they print the same whatever
    // later happens to the template.
    QByteArray Save() const;
    static bool Load(const QByteArray &bytes, TPreparedContract &out, QString *error);

    // A document laid out for the device's page.
    QTextDocument *NewDocument(QPagedPaintDevice *device) const;
    int PageCount(QPagedPaintDevice *device) const;
    // Pages of every copy, one after another; false when the device cannot be painted on.
    bool Render(QPagedPaintDevice *device, int copies = 1) const;
    bool ExportPdf(const QString &fileName, QString *error = nullptr) const;
};

// The template filled with the data and the variables.
TPreparedContract PrepareContract(const TContractTemplate &tpl, const THolderData &data, const QVariantMap &variables);

// Printing on paper. Tests set the hook to send the pages to a PDF file
// instead: it sets up the printer and no print dialog is shown.
namespace ContractPrinting {
std::function<void(QPrinter &)> &PrinterHook();
// The print dialog (copies preset) unless the hook is set; true when the pages went out.
bool Print(const TPreparedContract &doc, int copies, QWidget *parent);
} // namespace ContractPrinting
