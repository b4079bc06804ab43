/*
 * Fills contract templates with holder data, and stores, reads, lays out, prints and exports the
 * result. WriteBody and ReadBody wrap HTML in a small XML envelope whose root name and format
 * attribute tell templates and prepared contracts apart. TPreparer walks a template: Expand cuts
 * out Begin/End sections and repeats each body once per row of the named list, keeping the current
 * row of each data set in m_context. Fields replaces [Variable x] and [Set.Field] markers and
 * records unknown markers as warnings. Both resolve names through the static table in
 * THolderData::Layout, and printing and PDF export both end in TPreparedContract::Render.
 */
#include "ContractReport.h"

#include <QAbstractTextDocumentLayout>
#include <QDate>
#include <QFont>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <memory>

namespace {

const QString kTemplateRoot = QStringLiteral("ContractTemplate");
const QString kPreparedRoot = QStringLiteral("PreparedContract");
const QString kFormat = QStringLiteral("1");

// The HTML goes in as the text of Body, so the writer escapes it. The root name and the format
// attribute let ReadBody reject any other document, for example <ContractTemplate
// format="1"><Body>…</Body></ContractTemplate>.
QByteArray WriteBody(const QString &root, const QString &html)
{
    QByteArray bytes;
    QXmlStreamWriter w(&bytes);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(root);
    w.writeAttribute(QStringLiteral("format"), kFormat);
    w.writeTextElement(QStringLiteral("Body"), html);
    w.writeEndElement();
    w.writeEndDocument();
    return bytes;
}

// The body of one of our documents; false with the reason when it is not one.
bool ReadBody(const QByteArray &bytes, const QString &root, QString &html, QString &why)
{
    QXmlStreamReader r(bytes);
    // The root name must match exactly, so a prepared contract's bytes are refused as a template
    // and the other way round.
    if (!r.readNextStartElement() || r.name() != root) {
        why = QStringLiteral("not a document of this program");
        return false;
    }
    // A missing attribute reads as an empty value, which also fails this comparison.
    if (r.attributes().value(QStringLiteral("format")) != kFormat) {
        why = QStringLiteral("a format this program does not know");
        return false;
    }
    // Only the first Body is kept. Later Body elements and unknown children are skipped rather
    // than treated as errors.
    bool found = false;
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String("Body") && !found) {
            html = r.readElementText();
            found = true;
        } else {
            r.skipCurrentElement();
        }
    }
    // The loop above also stops on malformed XML, so the error is checked only after it.
    if (r.hasError()) {
        why = r.errorString();
        return false;
    }
    if (!found) {
        why = QStringLiteral("it has no body");
        return false;
    }
    return true;
}

// An invalid or null value gives empty text. Dates are written day first with dots and a
// four-digit year, and date-times add the hour and minute.
QString Text(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return QString();
    switch (v.typeId()) {
    case QMetaType::QDate: return v.toDate().toString(QStringLiteral("dd.MM.yyyy"));
    case QMetaType::QDateTime: return v.toDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm"));
    default: return v.toString();
    }
}

// Escaping keeps values containing < or & from breaking the markup, and newlines become <br/>
// because HTML would collapse them: "A&B\nC" gives "A&amp;B<br/>C".
QString Html(const QVariant &v) { return Text(v).toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br/>")); }

class TPreparer
{
public:
    // Variable keys are lowercased here and in Fields, so [Variable contractname] finds
    // "ContractName". The holder row goes into the context so that Holder fields and sections
    // nested in Holder find it directly. The data is held by reference and must outlive the
    // preparer.
    TPreparer(const THolderData &data, const QVariantMap &variables) : m_data(data)
    {
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            m_variables.insert(it.key().toLower(), it.value());
        m_context.insert(QStringLiteral("Holder"), &m_data.Holder);
    }

    QString Expand(const QString &text)
    {
        // A marker alone in its paragraph takes the paragraph with it, so
        // sections repeat whole paragraphs.
        static const QRegularExpression begin(
            QStringLiteral(R"((<p[^>]*>\s*(?:<span[^>]*>)?)?\[Begin\s+(\w+)\]((?:</span>)?\s*</p>)?)"),
            QRegularExpression::CaseInsensitiveOption);
        QString out;
        qsizetype pos = 0;
        while (true) {
            const QRegularExpressionMatch m = begin.match(text, pos);
            if (!m.hasMatch()) {
                out += Fields(text.mid(pos));
                return out;
            }
            // Group 1 holds the opening paragraph tags, group 2 the name and group 3 the closing
            // tags. For "<p>[Begin Addresses]</p>" both tag groups are present, so the whole
            // paragraph vanishes and the body starts after </p>. With only the closing tags
            // present, they become the start of the body and repeat with each row.
            const bool wrapped = m.capturedLength(1) > 0 && m.capturedLength(3) > 0;
            const qsizetype start = wrapped ? m.capturedStart(0) : m.capturedStart(0) + m.capturedLength(1);
            const qsizetype bodyStart = wrapped || m.capturedLength(3) == 0 ? m.capturedEnd(0) : m.capturedStart(3);
            out += Fields(text.mid(pos, start - pos));
            const QString name = m.captured(2);
            const QRegularExpression end(
                QStringLiteral(R"((<p[^>]*>\s*(?:<span[^>]*>)?)?\[End\s+%1\]((?:</span>)?\s*</p>)?)")
                    .arg(QRegularExpression::escape(name)),
                QRegularExpression::CaseInsensitiveOption);
            // The search starts after the Begin marker, and the first End with the same name, in
            // any case, closes the section.
            const QRegularExpressionMatch e = end.match(text, bodyStart);
            // The Begin marker is dropped with a warning and the text after it is expanded as
            // ordinary text.
            if (!e.hasMatch()) {
                Warn(QStringLiteral("[Begin %1]").arg(name));
                pos = bodyStart;
                continue;
            }
            // The End pattern has only two groups, so group 2 holds its closing tags. When only
            // the opening tags are present, they stay in the body and the closing tags are output
            // after the section.
            const bool endWrapped = e.capturedLength(1) > 0 && e.capturedLength(2) > 0;
            const qsizetype bodyEnd = endWrapped ? e.capturedStart(0) : e.capturedStart(0) + e.capturedLength(1);
            const QString body = text.mid(bodyStart, bodyEnd - bodyStart);
            pos = endWrapped || e.capturedLength(2) == 0 ? e.capturedEnd(0) : e.capturedStart(2);
            // An unknown data set, or one without a list such as Holder, yields a warning, and the
            // whole body is dropped because pos is already past End.
            const TReportDataSet *ds = THolderData::DataSet(name);
            if (!ds || ds->ListName.isEmpty()) {
                Warn(QStringLiteral("[Begin %1]").arg(name));
                continue;
            }
            // The parent row is the row of the enclosing section when there is one, otherwise the
            // parent set's first row. Without a parent row the section quietly produces nothing.
            const TReportRow *parent = m_context.value(ds->Parent);
            if (!parent)
                parent = FirstRow(ds->Parent);
            if (!parent)
                continue;
            // Each row is set as the current row of its data set while the body is expanded
            // recursively, so nested sections and fields read that row. The previous entry is then
            // put back.
            const QList<TReportRow> rows = parent->Lists.value(ds->ListName);
            for (const TReportRow &row : rows) {
                const TReportRow *saved = m_context.value(ds->Name);
                m_context.insert(ds->Name, &row);
                out += Expand(body);
                m_context.insert(ds->Name, saved);
            }
        }
    }

    QStringList Warnings() const { return m_warnings; }

private:
    // Each marker is recorded once, however often it occurs.
    void Warn(const QString &marker)
    {
        if (!m_warnings.contains(marker))
            m_warnings << marker;
    }

    // A list used outside its section reads its first row.
    const TReportRow *FirstRow(const QString &dataSet)
    {
        // The row in the context wins. Otherwise the chain is followed up through the parents,
        // taking the first row of each list. For example, PeopleCards goes to Peoples and then to
        // Holder, giving the first card of the first relative. An empty list along the way gives
        // null.
        if (const TReportRow *row = m_context.value(dataSet))
            return row;
        const TReportDataSet *ds = THolderData::DataSet(dataSet);
        if (!ds || ds->ListName.isEmpty())
            return nullptr;
        const TReportRow *parent = FirstRow(ds->Parent);
        if (!parent)
            return nullptr;
        auto it = parent->Lists.constFind(ds->ListName);
        return it == parent->Lists.constEnd() || it->isEmpty() ? nullptr : &it->first();
    }

    QString Fields(const QString &text)
    {
        // Group 1 is a variable name; groups 2 and 3 are the data set and the field.
        static const QRegularExpression field(QStringLiteral(R"(\[(?:Variable\s+(\w+)|(\w+)\.(\w+))\])"),
                                              QRegularExpression::CaseInsensitiveOption);
        QString out;
        qsizetype pos = 0;
        for (auto it = field.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            out += text.mid(pos, m.capturedStart(0) - pos);
            pos = m.capturedEnd(0);
            // An unknown variable produces nothing in the text and only a warning.
            if (m.capturedLength(1) > 0) {
                const QString name = m.captured(1).toLower();
                if (m_variables.contains(name))
                    out += Html(m_variables.value(name));
                else
                    Warn(m.captured(0));
                continue;
            }
            // The data set is found case-insensitively, by its short or its FR_DB name. The field
            // is then matched case-insensitively to the spelling in the layout, which is the key
            // used in Values.
            const TReportDataSet *ds = THolderData::DataSet(m.captured(2));
            QString fieldName;
            if (ds)
                for (const QString &f : ds->Fields)
                    if (f.compare(m.captured(3), Qt::CaseInsensitive) == 0)
                        fieldName = f;
            if (fieldName.isEmpty()) {
                Warn(m.captured(0));
                continue;
            }
            // A known field with no row, or with no value in the row, expands to empty text
            // without a warning.
            if (const TReportRow *row = FirstRow(ds->Name))
                out += Html(row->Values.value(fieldName));
        }
        out += text.mid(pos);
        return out;
    }

    const THolderData &m_data;
    QHash<QString, QVariant> m_variables;
    QHash<QString, const TReportRow *> m_context;
    QStringList m_warnings;
};

// The full name is the short name with "FR_DB" in front, for example "FR_DBAddresses".
TReportDataSet Set(const char *name, const char *list, const char *parent, const QStringList &fields)
{
    return {QString::fromLatin1(name), QStringLiteral("FR_DB") + QString::fromLatin1(name), QString::fromLatin1(list),
            QString::fromLatin1(parent), fields};
}

} // namespace

// ------------------------------------------------------------------ holder data

const QList<TReportDataSet> &THolderData::Layout()
{
    // The table is built once, on the first call. The People* sets read the same list names as the
    // holder's sets, but from a Peoples row.
    static const QList<TReportDataSet> layout = [] {
        const QStringList person = {"PeopleID", "Login", "LName", "FName", "MName", "FullName", "Birthday"};
        const QStringList contacts = {"ContactID", "ContactTypeID", "ContactType", "Contact", "Remarks"};
        const QStringList addresses = {"AddressID", "AddressTypeID", "AddressType",  "CountryID", "Country",
                                       "ZIP",       "RegionCode",    "Region",       "City",      "Street",
                                       "House",     "Building",      "Appartaments", "Extended"};
        const QStringList cards = {"CardCode",    "Status",         "Offered",       "Expired",
                                   "Owner_ID",    "Owner_Login",    "Owner_LName",   "Owner_FName",
                                   "Owner_MName", "Owner_FullName", "Owner_Birthday"};
        const QStringList documents = {"DocumentID", "DocumentTypeID", "DocumentType", "Series",
                                       "Number",     "Produced",       "Offered"};
        const QStringList peoples = {"PeopleID", "RelativeTypeID", "RelativeType", "Trusted",  "Login",
                                     "LName",    "FName",          "MName",        "FullName", "Birthday"};
        return QList<TReportDataSet>{Set("Holder", "", "", person),
                                     Set("Contacts", "Contacts", "Holder", contacts),
                                     Set("Addresses", "Addresses", "Holder", addresses),
                                     Set("Cards", "Cards", "Holder", cards),
                                     Set("Documents", "Documents", "Holder", documents),
                                     Set("Peoples", "Peoples", "Holder", peoples),
                                     Set("PeopleContacts", "Contacts", "Peoples", contacts),
                                     Set("PeopleAddresses", "Addresses", "Peoples", addresses),
                                     Set("PeopleCards", "Cards", "Peoples", cards),
                                     Set("PeopleDocuments", "Documents", "Peoples", documents),
                                     Set("PeoplePeoples", "Peoples", "Peoples", peoples)};
    }();
    return layout;
}

// The search is a linear, case-insensitive scan, and the first match wins. The pointer refers into
// the static table and stays valid for the whole run.
const TReportDataSet *THolderData::DataSet(const QString &name)
{
    for (const TReportDataSet &ds : Layout())
        if (ds.Name.compare(name, Qt::CaseInsensitive) == 0 || ds.FullName.compare(name, Qt::CaseInsensitive) == 0)
            return &ds;
    return nullptr;
}

const QStringList &THolderData::VariableNames()
{
    static const QStringList names = {"ContractName", "Login", "L_Name", "F_Name", "M_Name", "Full_Name", "BirthDay"};
    return names;
}

THolderData THolderData::Sample()
{
    // Dates are counted back from today; 9125 days is 25 years of 365 days. The relative gets no
    // Peoples list, so PeoplePeoples sections come out empty, and the sample cards have no Owner_
    // values.
    const QDate today = QDate::currentDate();
    auto person = [&](TReportRow &row) {
        row.Values = {{"PeopleID", "1234567"},
                      {"Login", "C001.1234567"},
                      {"LName", "Surname"},
                      {"FName", "Name "},
                      {"MName", "Patronymic"},
                      {"FullName", "Full name"},
                      {"Birthday", today.addDays(-9125)}};
    };
    auto lists = [&](TReportRow &row) {
        TReportRow contact, address, card, document;
        contact.Values = {{"ContactID", "1"},
                          {"ContactTypeID", 1},
                          {"ContactType", "Office phone"},
                          {"Contact", "+0(123) 456-789"},
                          {"Remarks", "from 09:00 to 20:00"}};
        address.Values = {{"AddressID", "1"},      {"AddressTypeID", 1},
                          {"AddressType", "Home"}, {"CountryID", 1},
                          {"Country", "Country"},  {"ZIP", "012345"},
                          {"RegionCode", "01"},    {"Region", "Region"},
                          {"City", "Location"},    {"Street", "Kraynyaya St."},
                          {"House", "1"},          {"Building", QString::fromUtf8("Bld. А")},
                          {"Appartaments", "1"},   {"Extended", ""}};
        card.Values = {{"CardCode", "00012345"},
                       {"Status", "Active"},
                       {"Offered", today.addDays(-365)},
                       {"Expired", today.addDays(365)}};
        document.Values = {{"DocumentID", "1"},
                           {"DocumentTypeID", 1},
                           {"DocumentType", "Passport"},
                           {"Series", "12 34"},
                           {"Number", "567890"},
                           {"Produced", "Department of Internal Affairs of the location"},
                           {"Offered", today.addDays(-3650)}};
        row.Lists[QStringLiteral("Contacts")] = {contact};
        row.Lists[QStringLiteral("Addresses")] = {address};
        row.Lists[QStringLiteral("Cards")] = {card};
        row.Lists[QStringLiteral("Documents")] = {document};
    };
    THolderData data;
    person(data.Holder);
    lists(data.Holder);
    TReportRow relative;
    person(relative);
    relative.Values.insert(QStringLiteral("RelativeTypeID"), 1);
    relative.Values.insert(QStringLiteral("RelativeType"), QStringLiteral("Relative"));
    relative.Values.insert(QStringLiteral("Trusted"), 1);
    lists(relative);
    data.Holder.Lists[QStringLiteral("Peoples")] = {relative};
    return data;
}

QVariantMap THolderData::SampleVariables()
{
    return {{"ContractName", "Contract abc12345"},
            {"Login", "C001.1234567"},
            {"L_Name", "Surname"},
            {"F_Name", "Name "},
            {"M_Name", "Patronymic"},
            {"Full_Name", "Full name"},
            {"BirthDay", QDate::currentDate().addDays(-9125)}};
}

// ------------------------------------------------------------------ template

bool TContractTemplate::Load(const QByteArray &bytes, TContractTemplate &out, QString *error)
{
    // The output is cleared first, so an empty input gives an empty template and reports success.
    out = TContractTemplate();
    if (bytes.isEmpty())
        return true;
    QString why;
    if (!ReadBody(bytes, kTemplateRoot, out.Html, why)) {
        // ReadBody may already have written the body before it failed on an error later in the
        // XML, so the output is cleared again.
        out = TContractTemplate();
        if (error)
            *error = QStringLiteral("The contract template cannot be read: it is not a template of this program "
                                    "or it is damaged (%1).")
                         .arg(why);
        return false;
    }
    return true;
}

QByteArray TContractTemplate::Save() const { return WriteBody(kTemplateRoot, Html); }

TContractTemplate TContractTemplate::Starter()
{
    TContractTemplate t;
    t.Html = QStringLiteral("<html><body><h2 align=\"center\">[Variable ContractName]</h2>"
                            "<p>Holder: [Holder.FullName], customer number [Holder.Login], born [Holder.Birthday].</p>"
                            "<p>Addresses:</p><p>[Begin Addresses]</p>"
                            "<p>[Addresses.ZIP], [Addresses.City], [Addresses.Street] [Addresses.House]</p>"
                            "<p>[End Addresses]</p></body></html>");
    return t;
}

// ------------------------------------------------------------------ prepared contract

TPreparedContract PrepareContract(const TContractTemplate &tpl, const THolderData &data, const QVariantMap &variables)
{
    TPreparer p(data, variables);
    TPreparedContract doc;
    doc.Html = p.Expand(tpl.Html);
    doc.Warnings = p.Warnings();
    return doc;
}

QByteArray TPreparedContract::Save() const { return WriteBody(kPreparedRoot, Html); }

bool TPreparedContract::Load(const QByteArray &bytes, TPreparedContract &out, QString *error)
{
    out = TPreparedContract();
    QString why;
    // Unlike a template, an empty stored contract counts as a failure.
    if (bytes.isEmpty())
        why = QStringLiteral("it is empty");
    if (!why.isEmpty() || !ReadBody(bytes, kPreparedRoot, out.Html, why)) {
        out = TPreparedContract();
        if (error)
            *error = QStringLiteral("The stored contract document cannot be read (%1).").arg(why);
        return false;
    }
    return true;
}

QTextDocument *TPreparedContract::NewDocument(QPagedPaintDevice *device) const
{
    // The caller owns the returned document. The default font is set before the HTML so that it
    // applies wherever the HTML sets none.
    auto *doc = new QTextDocument;
    doc->setDefaultFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    doc->setHtml(Html);
    doc->documentLayout()->setPaintDevice(device);
    // The page size is the device's paintable area in its own pixels, so the layout breaks into
    // pages exactly as the device will print them.
    doc->setPageSize(device->pageLayout().paintRectPixels(device->logicalDpiX()).size());
    return doc;
}

int TPreparedContract::PageCount(QPagedPaintDevice *device) const
{
    // A whole layout is built and discarded just to count its pages.
    std::unique_ptr<QTextDocument> doc(NewDocument(device));
    return doc->pageCount();
}

bool TPreparedContract::Render(QPagedPaintDevice *device, int copies) const
{
    QPainter p;
    if (!p.begin(device))
        return false;
    std::unique_ptr<QTextDocument> doc(NewDocument(device));
    const QSizeF page = doc->pageSize();
    const int pages = doc->pageCount();
    // A copy count below 1 is taken as 1. Every page after the first starts a new page, so 3 pages
    // and 2 copies give 6 pages and 5 calls to newPage.
    for (int c = 0; c < qMax(copies, 1); ++c)
        for (int i = 0; i < pages; ++i) {
            if (c > 0 || i > 0)
                device->newPage();
            p.save();
            // Shifting the painter up by i page heights and drawing only that slice puts page i at
            // the top of the current sheet.
            p.translate(0, -i * page.height());
            doc->drawContents(&p, QRectF(0, i * page.height(), page.width(), page.height()));
            p.restore();
        }
    return p.end();
}

bool TPreparedContract::ExportPdf(const QString &fileName, QString *error) const
{
    QPdfWriter writer(fileName);
    // The PDF is 300 dpi A4 portrait with 15 mm margins; these settings apply before Render lays
    // out the pages.
    writer.setResolution(300);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(15, 15, 15, 15),
                                     QPageLayout::Millimeter));
    writer.setCreator(QStringLiteral("velmora"));
    // Render fails when the painter cannot begin, for example when the file cannot be opened, and
    // this is reported as a write error.
    if (Render(&writer))
        return true;
    if (error)
        *error = QStringLiteral("The file %1 cannot be written.").arg(fileName);
    return false;
}

// ------------------------------------------------------------------ printing

std::function<void(QPrinter &)> &ContractPrinting::PrinterHook()
{
    // The hook is empty until set, and it lives for the whole run.
    static std::function<void(QPrinter &)> hook;
    return hook;
}

bool ContractPrinting::Print(const TPreparedContract &doc, int copies, QWidget *parent)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    // With the hook set, the hook prepares the printer, no dialog is shown, and the copies
    // argument is used as given.
    if (PrinterHook()) {
        PrinterHook()(printer);
    } else {
        printer.setCopyCount(copies);
        QPrintDialog dialog(&printer, parent);
        // If the dialog is cancelled, nothing is printed and false is returned.
        if (dialog.exec() != QDialog::Accepted)
            return false;
        copies = printer.copyCount();
        printer.setCopyCount(1); // the copies are laid out here, whatever the driver does
    }
    return doc.Render(&printer, copies);
}
