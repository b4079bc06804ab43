/*
 * Holds one operation's description: XML that may be LZ-compressed and is stored as Windows-1251
 * bytes, parsed into parameter items with an editor each on a panel inside the scroll area.
 * LoadStored or SetXml sets the text, and Parse rebuilds the items and editors from it. Editor
 * edits reach the item through SetValue, which calls ItemChanged; that marks the description
 * modified and emits OnParamsChange. SaveStored writes the values and the script body back into
 * the XML and encodes it again, but only when something changed. BuildScript puts the current
 * values into the constant section of the script as literals, and MergeScript swaps in a new
 * script body while keeping that section.
 */
#include "OperationParams.h"

#include "ClientDataSet.h"
#include "LZ.h"
#include "Localization.h"
#include "Log_File.h"
#include "Windows1251.h"

#include <QAbstractSpinBox>
#include <QCborValue>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDomDocument>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QKeyEvent>
#include <QSpinBox>

#include <cmath>
#include <limits>

namespace {

// Day zero of the day counts that ScriptValue writes (one day later counts as 1.0), and also the
// lowest value of the date editors, where it stands for no date.
const QDate kZeroDate(1899, 12, 30);

// A type's number is its index here: ParamTypeFromName returns the index, and BuildScript uses it
// to name the type in its error text.
const char *const kTypeNames[] = {
    "Unknown",     "String",    "Smallint",  "Integer",       "Word",     "Boolean",      "Float",
    "Currency",    "BCD",       "Date",      "Time",          "DateTime", "Bytes",        "VarBytes",
    "AutoInc",     "Blob",      "Memo",      "Graphic",       "FmtMemo",  "ParadoxOle",   "DBaseOle",
    "TypedBinary", "Cursor",    "FixedChar", "WideString",    "Largeint", "ADT",          "Array",
    "Reference",   "DataSet",   "OraBlob",   "OraClob",       "Variant",  "Interface",    "IDispatch",
    "Guid",        "TimeStamp", "FMTBcd",    "FixedWideChar", "WideMemo", "OraTimeStamp", "OraInterval"};

// The types that ScriptValue writes as whole numbers with no quotes.
bool IsIntegerType(int type)
{
    return type == pftSmallint || type == pftInteger || type == pftWord || type == pftAutoInc || type == pftLargeint;
}

// Only these types are written in the "0.0#" form; every other type that is not integer, boolean
// or date is quoted as a string.
bool IsFloatType(int type)
{
    return type == pftFloat || type == pftCurrency || type == pftBCD;
}

// "0.0#": at least one digit on each side of the point, at most two after it.
QString FloatText(double v)
{
    // The value is first rounded to two places and then one trailing zero is cut: 2.5 gives "2.50"
    // and then "2.5", 3 gives "3.00" and then "3.0", 1.25 stays "1.25".
    QString s = QString::number(v, 'f', 2);
    if (s.endsWith(QLatin1Char('0')))
        s.chop(1);
    return s;
}

// A day count exact to the millisecond (a whole day keeps the "0.0#" form).
QString DayCountText(double v)
{
    // Trailing zeros are cut but ".0" is kept: 0.25 gives "0.2500000000" and then "0.25", 2 gives
    // "2.0000000000" and then "2.0".
    QString s = QString::number(v, 'f', 10);
    while (s.endsWith(QLatin1Char('0')) && !s.endsWith(QLatin1String(".0")))
        s.chop(1);
    return s;
}

bool IsIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Characters XML 1.0 cannot carry at all, even as references.
bool HasUnstorableCharacter(const QString &text)
{
    // A valid surrogate pair is skipped as one character; a lone surrogate, a control character
    // other than tab, LF or CR, or U+FFFE/U+FFFF returns true.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            return true;
        if (c.unicode() == 0xFFFE || c.unicode() == 0xFFFF)
            return true;
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return true;
    }
    return false;
}

QByteArray EncodeXml(const QString &xml)
{
    // SetXml and SaveStored both encode through here, so every stored form uses the same code page
    // and the same options.
    return Platform::EncodeWindows1251(xml, true);
}

// Alt+Backspace clears a combo box's choice.
class TComboClearFilter : public QObject
{
public:
    using QObject::QObject;
    // BuildEditors installs this on each COMBOBOX editor with the combo as its parent. Setting the
    // index to -1 fires currentIndexChanged, and that handler stores "0" as the item's value. All
    // other keys pass through unchanged.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            auto *combo = qobject_cast<QComboBox *>(watched);
            if (combo && key->key() == Qt::Key_Backspace && (key->modifiers() & Qt::AltModifier)) {
                combo->setCurrentIndex(-1);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// A leading "ft" is ignored, so "ftString" and "string" both give 1. A plain number such as "6" is
// returned as it is, even when it is past the table. A negative number or an unknown name gives
// pftUnknown.
int ParamTypeFromName(const QString &name)
{
    QString n = name.trimmed();
    if (n.startsWith(QLatin1String("ft"), Qt::CaseInsensitive))
        n = n.mid(2);
    for (int i = 0; i < int(std::size(kTypeNames)); ++i)
        if (n.compare(QLatin1String(kTypeNames[i]), Qt::CaseInsensitive) == 0)
            return i;
    bool ok = false;
    const int number = n.toInt(&ok);
    return ok && number >= 0 ? number : pftUnknown;
}

// Every editor's change handler ends here. Parse sets m_owner, and the owner then marks the
// description modified and signals it.
void TOperationParamsItem::SetValue(const QString &value)
{
    Value = value;
    if (m_owner)
        m_owner->ItemChanged(this);
}

TOperationParams::TOperationParams(QScrollArea *box, TLogFile *log, QObject *parent)
    : QObject(parent), m_box(box), m_log(log)
{
}

TOperationParams::~TOperationParams()
{
    // Frees the items together with their captions and editors. The panel itself stays inside the
    // scroll area.
    Clear();
}

void TOperationParams::Log(const QString &text)
{
    // With no log the line is dropped without any error.
    if (!m_log)
        return;
    try {
        m_log->Log(0, text);
    } catch (const std::exception &) {
        // A log that cannot be written loses the line, never the operation.
    }
}

void TOperationParams::Clear()
{
    // Each editor is deleted before its item, because the editor's change lambdas hold the raw
    // item pointer; deleting the editor removes those connections. m_xml, m_stored and the panel
    // are kept.
    for (TOperationParamsItem *item : std::as_const(m_items)) {
        delete item->CaptionLabel.data();
        delete item->Editor.data();
        delete item;
    }
    m_items.clear();
    m_name.clear();
    m_code.clear();
    m_body.clear();
}

// Returns the first match only. With duplicate codes, SaveStored writes the first item's value
// into every Param that has that code.
TOperationParamsItem *TOperationParams::FindItem(const QString &code) const
{
    for (TOperationParamsItem *item : m_items)
        if (item->Code == code)
            return item;
    return nullptr;
}

// m_stored keeps the bytes exactly as given, even damaged ones, so an unmodified SaveStored hands
// them back unchanged. Empty input is not decompressed and yields an empty description.
bool TOperationParams::LoadStored(const QByteArray &stored)
{
    m_stored = stored;
    m_lastError.clear();
    QByteArray bytes = stored;
    if (Compressed && !stored.isEmpty()) {
        const Lz::TDecodeResult r = Lz::Decompress(stored);
        // Input that stops before the end code is refused just like a bad code. The panel is then
        // emptied by parsing an empty text, and the error stays in m_lastError.
        if (!r.Error.isEmpty() || !r.Complete) {
            m_lastError = TranslateText("The stored description of the operation is damaged: %1")
                              .arg(r.Error.isEmpty() ? TranslateText("it ends before its end") : r.Error);
            Log(QStringLiteral("!!! Error OperationParams.Initialize: ") + m_lastError);
            m_xml.clear();
            Parse();
            return false;
        }
        bytes = r.Data;
    }
    m_xml = Platform::DecodeWindows1251(bytes);
    Parse();
    return true;
}

void TOperationParams::SetXml(const QString &xml)
{
    // Parse leaves the description unmodified, so the stored bytes are rebuilt here; an unmodified
    // SaveStored then returns this text and not the one that was loaded before.
    m_xml = xml;
    m_lastError.clear();
    Parse();
    // The stored form is this description's own, never the one loaded before.
    const QByteArray bytes = EncodeXml(m_xml.trimmed());
    m_stored = Compressed ? Lz::Compress(bytes) : bytes;
    emit OnParamsChange(this, this);
}

void TOperationParams::Parse()
{
    // Only text that starts with '<' is read; any other text leaves no items and reports nothing.
    // An XML error is logged and not thrown, and the items built before it stay. top is the
    // running y position on the panel.
    Clear();
    const QString xml = m_xml.trimmed();
    int top = 0;
    try {
        if (xml.startsWith(QLatin1Char('<'))) {
            QDomDocument doc;
            QString why;
            int line = 0, column = 0;
            if (!doc.setContent(xml, &why, &line, &column))
                throw std::runtime_error(
                    QStringLiteral("%1 (line %2, column %3)").arg(why).arg(line).arg(column).toStdString());
            const QDomElement info = doc.documentElement().firstChildElement(QStringLiteral("Param_Info"));
            if (!info.isNull()) {
                m_name = info.attribute(QStringLiteral("Name"));
                m_code = info.attribute(QStringLiteral("Code"));
                m_body = info.firstChildElement(QStringLiteral("Body")).text();
                // An empty attribute gives the default. "true" in any case, "1" or "-1" count as
                // true, and any other text counts as false, so Visible="no" hides the item.
                auto boolAttr = [](const QDomElement &e, const QString &name, bool def) {
                    const QString v = e.attribute(name).trimmed();
                    if (v.isEmpty())
                        return def;
                    return v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1") ||
                           v == QLatin1String("-1");
                };
                for (QDomElement p = info.firstChildElement(QStringLiteral("Param")); !p.isNull();
                     p = p.nextSiblingElement(QStringLiteral("Param"))) {
                    // The item is listed before its fields and editor are filled in, so if
                    // anything throws partway, Clear still frees it.
                    auto *item = new TOperationParamsItem;
                    item->m_owner = this;
                    m_items << item;
                    item->Type = ParamTypeFromName(p.attribute(QStringLiteral("Type")));
                    item->Name = p.attribute(QStringLiteral("Name"));
                    item->Code = p.attribute(QStringLiteral("Code"));
                    // Upper-cased so that BuildEditors can compare the kind against fixed
                    // upper-case words.
                    item->Element = p.attribute(QStringLiteral("Element")).trimmed().toUpper();
                    item->Value = p.attribute(QStringLiteral("Value"));
                    item->ReadOnly = boolAttr(p, QStringLiteral("ReadOnly"), false);
                    item->Visible = boolAttr(p, QStringLiteral("Visible"), true);
                    item->Max = p.attribute(QStringLiteral("Max"));
                    item->Min = p.attribute(QStringLiteral("Min"));
                    item->Sort = p.attribute(QStringLiteral("Sort"));
                    item->SQLCommand = p.firstChildElement(QStringLiteral("SQLCommand")).text();
                    // Only the direct text and CDATA children are joined, not the text inside
                    // Value or SQLCommand children; a MEMO shows this.
                    for (QDomNode n = p.firstChild(); !n.isNull(); n = n.nextSibling())
                        if (n.isText() || n.isCDATASection())
                            item->Text += n.nodeValue();
                    for (QDomElement v = p.firstChildElement(QStringLiteral("Value")); !v.isNull();
                         v = v.nextSiblingElement(QStringLiteral("Value")))
                        item->Values << TValuesItem{v.attribute(QStringLiteral("Name")),
                                                    v.attribute(QStringLiteral("Value"))};
                    // Each editor is placed below the previous one; BuildEditors returns the next
                    // free y.
                    top = BuildEditors(*item, top);
                }
            }
        }
    } catch (const std::exception &e) {
        Log(QStringLiteral("!!! Error OperationParams.Initialize: ") + QString::fromUtf8(e.what()));
    }
    // The editors are all new, so the current read-only state is applied to them again.
    SetParamsReadOnly(m_readOnly);
    if (m_box && m_panel) {
        // The panel gets the height of its content plus 4. When everything fits in the viewport,
        // captions and editors are widened to the viewport width less 10; when a scroll bar is
        // needed they keep the widths they were built with.
        m_panel->resize(m_box->viewport()->width(), top + 4);
        if (top < m_box->viewport()->height()) {
            const int width = m_box->viewport()->width() - 10;
            for (TOperationParamsItem *item : std::as_const(m_items)) {
                if (item->CaptionLabel)
                    item->CaptionLabel->resize(width, item->CaptionLabel->height());
                if (item->Editor)
                    item->Editor->resize(width, item->Editor->height());
            }
        }
    }
    // The description counts as unmodified after loading. The editors are given their first values
    // before their change handlers are connected, so building them marks nothing.
    m_modified = false;
}

int TOperationParams::BuildEditors(TOperationParamsItem &item, int top)
{
    // Hidden items and a form with no scroll area take no space and get no editor. They stay in
    // m_items, so they still reach the script and the saved XML.
    if (!item.Visible || !m_box)
        return top;
    // The panel is made once, on the first visible item. It is not resizable, so it keeps the size
    // that Parse gives it.
    if (!m_panel) {
        m_panel = new QWidget;
        m_panel->setObjectName(QStringLiteral("OperationParamsPanel"));
        m_box->setWidget(m_panel);
        m_box->setWidgetResizable(false);
    }
    QWidget *panel = m_panel;
    const int boxWidth = m_box->viewport()->width();
    const QString &kind = item.Element;
    // A GROUP takes no space and has no caption.
    if (kind == QLatin1String("GROUP"))
        return top;
    // Every kind other than LABEL and MEMO gets a caption, unknown kinds included. An unknown kind
    // keeps its caption and its height, but has no editor.
    if (kind != QLatin1String("LABEL") && kind != QLatin1String("MEMO")) {
        auto *caption = new QLabel(item.Name + QLatin1Char(':'), panel);
        caption->setObjectName(QStringLiteral("Caption_") + item.Code);
        caption->move(5, top + 2);
        caption->resize(boxWidth - 10, caption->sizeHint().height());
        caption->show();
        item.CaptionLabel = caption;
        top += 2 + caption->height();
    }
    // Captured by the change lambdas. It stays valid because Clear deletes each editor before its
    // item.
    TOperationParamsItem *it = &item;
    QWidget *editor = nullptr;
    if (kind == QLatin1String("TEXTEDIT")) {
        auto *e = new QLineEdit(item.Value, panel);
        bool ok = false;
        // Max is a length limit here, and only when it is a positive integer.
        const int max = item.Max.toInt(&ok);
        if (ok && max > 0)
            e->setMaxLength(max);
        // textEdited fires only for the operator's typing, not for text set by code.
        connect(e, &QLineEdit::textEdited, this, [it](const QString &t) { it->SetValue(t); });
        editor = e;
    } else if (kind == QLatin1String("DATEEDIT") || kind == QLatin1String("DATETIMEEDIT")) {
        const bool withTime = kind == QLatin1String("DATETIMEEDIT");
        auto *e = new QDateTimeEdit(panel);
        e->setDisplayFormat(withTime ? QStringLiteral("dd.MM.yyyy HH:mm:ss") : QStringLiteral("dd.MM.yyyy"));
        e->setCalendarPopup(true);
        // The lowest date stands for "no date" and shows empty.
        e->setMinimumDateTime(QDateTime(kZeroDate, QTime(0, 0)));
        e->setSpecialValueText(QStringLiteral(" "));
        // A DATEEDIT reads only the date part of the value. A value that is unreadable or not
        // after day zero starts at the minimum, which shows empty.
        const QDateTime v = withTime ? ReadDateTime(item.Value) : QDateTime(ReadDate(item.Value), QTime(0, 0));
        e->setDateTime(v.isValid() && v.date() > kZeroDate ? v : e->minimumDateTime());
        connect(e, &QDateTimeEdit::dateTimeChanged, this, [it, e, withTime](const QDateTime &dt) {
            // Going back to the minimum clears the value. Otherwise a date is stored as yyyy-MM-dd
            // and a date-time as yyyy-MM-ddTHH:mm:ss, the same forms that ReadDate and
            // ReadDateTime accept.
            if (dt <= e->minimumDateTime() || !dt.isValid())
                it->SetValue(QString());
            else
                it->SetValue(withTime ? dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                                      : dt.date().toString(QStringLiteral("yyyy-MM-dd")));
        });
        editor = e;
    } else if (kind == QLatin1String("TIMEEDIT")) {
        auto *e = new QTimeEdit(panel);
        e->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        e->setSpecialValueText(QStringLiteral(" "));
        e->setAccelerated(true);
        // An unreadable time starts at midnight. Any change is stored as HH:mm:ss and is never
        // cleared.
        const QTime t = ReadTime(item.Value);
        e->setTime(t.isValid() ? t : QTime(0, 0));
        connect(e, &QTimeEdit::timeChanged, this,
                [it](const QTime &t) { it->SetValue(t.toString(QStringLiteral("HH:mm:ss"))); });
        editor = e;
    } else if (kind == QLatin1String("SPINEDIT")) {
        // Only pftFloat gets a decimal box. Currency, BCD and every other type get a whole-number
        // box.
        if (item.Type == pftFloat) {
            auto *e = new QDoubleSpinBox(panel);
            e->setDecimals(4);
            // The range defaults to ±1e12, and Min and Max replace it only when they read as
            // numbers. An unreadable Value starts at 0, and setValue keeps the value inside the
            // range.
            double lo = -1e12, hi = 1e12, v = 0;
            if (!item.Min.isEmpty())
                ReadNumber(item.Min, lo);
            if (!item.Max.isEmpty())
                ReadNumber(item.Max, hi);
            e->setRange(lo, hi);
            ReadNumber(item.Value, v);
            e->setValue(v);
            connect(e, &QDoubleSpinBox::valueChanged, this, [it](double d) { it->SetValue(QString::number(d)); });
            editor = e;
        } else {
            auto *e = new QSpinBox(panel);
            int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
            // Only pftInteger uses Min and Max; other types keep the full int range. A Value that
            // is not an integer starts at 0.
            if (item.Type == pftInteger) {
                bool ok = false;
                if (const int m = item.Min.trimmed().toInt(&ok); ok)
                    lo = m;
                if (const int m = item.Max.trimmed().toInt(&ok); ok)
                    hi = m;
            }
            e->setRange(lo, hi);
            e->setValue(item.Value.trimmed().toInt());
            connect(e, &QSpinBox::valueChanged, this, [it](int v) { it->SetValue(QString::number(v)); });
            editor = e;
        }
        static_cast<QAbstractSpinBox *>(editor)->setAccelerated(true);
    } else if (kind == QLatin1String("COMBOBOX")) {
        auto *e = new QComboBox(panel);
        for (const TValuesItem &v : std::as_const(item.Values))
            e->addItem(v.Name, v.Value);
        // The query result is expected as a list: the CBOR field definitions first, then the row
        // packet. Rows with ID and NAME fields are added after the fixed Values. A failed query
        // leaves only the fixed Values, and the error is logged.
        if (!item.SQLCommand.trimmed().isEmpty() && DataQuery) {
            QVariant packet;
            try {
                if (DataQuery(item.SQLCommand, packet)) {
                    const QVariantList parts = packet.toList();
                    TFieldDefs defs;
                    QString why;
                    if (parts.size() >= 2 &&
                        DecodeFieldDefs(QCborValue::fromCbor(parts[0].toByteArray()), defs, &why)) {
                        TClientDataSet rows;
                        rows.LoadFromPacket(defs, parts[1].toByteArray());
                        TField *id = rows.FindField(QStringLiteral("ID"));
                        TField *name = rows.FindField(QStringLiteral("NAME"));
                        if (id && name)
                            for (rows.First(); !rows.Eof(); rows.Next())
                                e->addItem(name->AsString(), id->AsString());
                    }
                }
            } catch (const std::exception &ex) {
                Log(QStringLiteral("!!! Error OperationParams.Initialize: ") + QString::fromUtf8(ex.what()));
            }
        }
        // Sorting happens before the current entry is looked up, so the lookup sees the sorted
        // order.
        if (item.Sort.trimmed().compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            e->model()->sort(0);
        // The current entry is found by its data (the ID or the Value), not by the text shown. No
        // match leaves the box empty.
        int found = -1;
        for (int i = 0; i < e->count() && found < 0; ++i)
            if (e->itemData(i).toString() == item.Value)
                found = i;
        e->setCurrentIndex(found);
        e->installEventFilter(new TComboClearFilter(e));
        connect(e, &QComboBox::currentIndexChanged, this,
                [it, e](int index) { it->SetValue(index < 0 ? QStringLiteral("0") : e->itemData(index).toString()); });
        editor = e;
    } else if (kind == QLatin1String("MEMO")) {
        auto *e = new QPlainTextEdit(item.Text, panel);
        if (item.ReadOnly)
            e->setFrameShape(QFrame::NoFrame);
        // Lines are the newlines plus one. From two lines up the height is fixed: three lines at a
        // spacing of 16 with a 1 px frame give int(3.5 × 16) + 2 = 58.
        const int lines = int(item.Text.count(QLatin1Char('\n'))) + 1;
        if (lines >= 2)
            e->setFixedHeight(int((lines + 0.5) * QFontMetrics(e->font()).lineSpacing()) + 2 * e->frameWidth());
        editor = e;
    } else if (kind == QLatin1String("LABEL")) {
        // A LABEL shows the Value as plain text and takes no caption.
        editor = new QLabel(item.Value, panel);
    } else {
        return top;
    }
    // Object names follow the parameter code, so editors can be found by code.
    editor->setObjectName(QStringLiteral("Param_") + item.Code);
    editor->move(5, top + 1);
    // Editors start 20 px narrower than captions; Parse widens both to the same width when the
    // panel fits.
    editor->resize(boxWidth - 30, editor->sizeHint().height());
    // The fixed height set above is also the minimum height, so it replaces the memo's size hint.
    if (kind == QLatin1String("MEMO") && editor->minimumHeight() > 0)
        editor->resize(boxWidth - 30, editor->minimumHeight());
    editor->show();
    item.Editor = editor;
    if (item.ReadOnly) {
        if (auto *line = qobject_cast<QLineEdit *>(editor))
            line->setReadOnly(true);
    }
    // 1 px above the editor and 3 px below it.
    return top + 1 + editor->height() + 3;
}

void TOperationParams::SetParamsReadOnly(bool readOnly)
{
    // The state is remembered so that Parse can apply it to new editors. A combo box has no
    // read-only mode, so it is disabled instead; labels are left as they are.
    m_readOnly = readOnly;
    for (TOperationParamsItem *item : std::as_const(m_items)) {
        QWidget *e = item->Editor;
        if (!e)
            continue;
        if (auto *line = qobject_cast<QLineEdit *>(e))
            line->setReadOnly(readOnly);
        else if (auto *spin = qobject_cast<QAbstractSpinBox *>(e))
            spin->setReadOnly(readOnly);
        else if (auto *memo = qobject_cast<QPlainTextEdit *>(e))
            memo->setReadOnly(readOnly);
        else if (auto *combo = qobject_cast<QComboBox *>(e))
            combo->setEnabled(!readOnly);
    }
}

void TOperationParams::ItemChanged(TOperationParamsItem *item)
{
    // SaveStored rebuilds the XML only after this has run. The signal passes the changed editor,
    // or null when there is no item.
    m_modified = true;
    emit OnParamsChange(this, item ? item->Editor.data() : nullptr);
}

bool TOperationParams::SaveStored(QByteArray &stored)
{
    m_lastError.clear();
    // An unchanged description returns the stored bytes as they were loaded or set, byte for byte.
    if (!m_modified) {
        stored = m_stored;
        return true;
    }
    try {
        const QString xml = m_xml.trimmed();
        if (!xml.startsWith(QLatin1Char('<')))
            throw std::runtime_error(TranslateText("The operation has no description to write").toStdString());
        QDomDocument doc;
        QString why;
        if (!doc.setContent(xml, &why))
            throw std::runtime_error(why.toStdString());
        QDomElement info = doc.documentElement().firstChildElement(QStringLiteral("Param_Info"));
        if (info.isNull())
            throw std::runtime_error(TranslateText("The description has no Param_Info element").toStdString());
        // The checks come before any change, so a failure leaves m_xml, m_stored and the modified
        // flag as they were, and stored untouched.
        if (HasUnstorableCharacter(m_body))
            throw std::runtime_error(
                TranslateText("The script holds a control character that cannot be stored").toStdString());
        // The script goes in as it stands: the writer escapes it, so texts such
        // as "&lt;" inside it come back unchanged after any number of saves.
        for (QDomElement b = info.firstChildElement(QStringLiteral("Body")); !b.isNull();
             b = info.firstChildElement(QStringLiteral("Body")))
            info.removeChild(b);
        // Every earlier Body is removed; the next Body is read again each time, because a removed
        // node ends the sibling walk. The one new Body then goes at the end of Param_Info.
        QDomElement body = doc.createElement(QStringLiteral("Body"));
        body.appendChild(doc.createTextNode(m_body));
        info.appendChild(body);
        for (QDomElement p = info.firstChildElement(QStringLiteral("Param")); !p.isNull();
             p = p.nextSiblingElement(QStringLiteral("Param"))) {
            // A Param with no item of its code keeps its old Value attribute.
            const TOperationParamsItem *item = FindItem(p.attribute(QStringLiteral("Code")));
            if (!item)
                continue;
            if (HasUnstorableCharacter(item->Value))
                throw std::runtime_error(
                    TranslateText("The value of \"%1\" holds a control character that cannot be stored")
                        .arg(item->Name)
                        .toStdString());
            p.setAttribute(QStringLiteral("Value"), item->Value);
        }
        // Written with an indent of one space and trimmed, the same trimming that SetXml applies.
        const QString written = doc.toString(1).trimmed();
        const QByteArray bytes = EncodeXml(written);
        // A name the code page lacks cannot become a character reference: such
        // a description would not read back, so it is not written.
        QDomDocument check;
        if (!check.setContent(Platform::DecodeWindows1251(bytes)))
            throw std::runtime_error(
                TranslateText("The description holds names that Windows-1251 cannot store").toStdString());
        // State changes only after every check has passed.
        m_xml = written;
        m_modified = false;
        m_stored = Compressed ? Lz::Compress(bytes) : bytes;
        stored = m_stored;
        return true;
    } catch (const std::exception &e) {
        m_lastError = QString::fromUtf8(e.what());
        Log(QStringLiteral("!!! Error OperationParams.SetBuffer: ") + m_lastError);
        return false;
    }
}

// ------------------------------------------------------------------ scripts

void TOperationParams::SplitScript(const QString &script, QString &constSection, QString &rest)
{
    // Scans outside comments and string literals. The text after the first whole word "const" and
    // before the first "var" or "begin" becomes the constant section, with its comments dropped
    // and its string literals kept. Text before "const" is dropped. With no const, the constant
    // section is empty and rest runs from var/begin, or is the whole script when neither appears.
    // With const but no var/begin, rest is empty.
    const QString &s = script;
    const qsizetype n = s.size();
    qsizetype constStart = -1, end = -1;
    QString kept; // the constant section without its comments
    auto wordAt = [&](qsizetype i, QLatin1String word) {
        return i + word.size() <= n && QStringView(s).mid(i, word.size()).compare(word, Qt::CaseInsensitive) == 0;
    };
    qsizetype i = 0;
    while (i < n && end < 0) {
        const QChar c = s[i];
        // Comments: { }, (* *) (both nested) and // to the end of the line.
        if (c == QLatin1Char('{') || (c == QLatin1Char('(') && i + 1 < n && s[i + 1] == QLatin1Char('*'))) {
            // Both comment kinds share one depth, so "{ (* }" is still open. An unclosed comment
            // runs to the end of the script.
            int depth = 0;
            while (i < n) {
                if (s[i] == QLatin1Char('{')) {
                    ++depth;
                    ++i;
                } else if (s[i] == QLatin1Char('(') && i + 1 < n && s[i + 1] == QLatin1Char('*')) {
                    ++depth;
                    i += 2;
                } else if (s[i] == QLatin1Char('}')) {
                    --depth;
                    ++i;
                } else if (s[i] == QLatin1Char('*') && i + 1 < n && s[i + 1] == QLatin1Char(')')) {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
                if (depth == 0)
                    break;
            }
            continue;
        }
        if (c == QLatin1Char('/') && i + 1 < n && s[i + 1] == QLatin1Char('/')) {
            while (i < n && s[i] != QLatin1Char('\n') && s[i] != QLatin1Char('\r'))
                ++i;
            continue;
        }
        if (c == QLatin1Char('\'')) {
            // A string literal is copied whole: braces inside it are no comments.
            const qsizetype from = i++;
            while (i < n && s[i] != QLatin1Char('\''))
                ++i;
            // An unclosed literal runs to the end of the script.
            i = qMin(i + 1, n);
            if (constStart >= 0)
                kept += s.mid(from, i - from);
            continue;
        }
        // "const" counts only after a space, newline, tab or the start of the text, and only when
        // followed by whitespace or the end.
        if (constStart < 0 && wordAt(i, QLatin1String("const")) &&
            (i == 0 || s[i - 1] == QLatin1Char(' ') || s[i - 1] == QLatin1Char('\n') ||
             s[i - 1] == QLatin1Char('\t')) &&
            (i + 5 == n || s[i + 5] == QLatin1Char(' ') || s[i + 5] == QLatin1Char('\r') ||
             s[i + 5] == QLatin1Char('\n') || s[i + 5] == QLatin1Char('\t'))) {
            constStart = i + 5;
            i += 5;
            continue;
        }
        if (wordAt(i, QLatin1String("var")) || wordAt(i, QLatin1String("begin"))) {
            end = i;
            break;
        }
        if (constStart >= 0)
            kept += c;
        ++i;
    }
    if (constStart < 0) {
        constSection.clear();
        rest = end >= 0 ? s.mid(end) : s;
        return;
    }
    rest = end >= 0 ? s.mid(end) : QString();
    auto dropBreak = [](QString &t, bool leading) {
        const QString crlf = QStringLiteral("\r\n"), lf = QStringLiteral("\n");
        if (leading) {
            if (t.startsWith(crlf))
                t.remove(0, 2);
            else if (t.startsWith(lf))
                t.remove(0, 1);
        } else {
            if (t.endsWith(crlf))
                t.chop(2);
            else if (t.endsWith(lf))
                t.chop(1);
        }
    };
    dropBreak(kept, true);
    dropBreak(kept, false);
    kept += QLatin1Char('\n');
    // For "const\n  A = :Sum;\nbegin end." the kept text "\n  A = :Sum;\n" loses one break at each
    // end and gets one "\n" added, which gives "const\n  A = :Sum;\n" and rest "begin end.". When
    // the kept text is blank it is returned without the word "const".
    constSection = kept.trimmed().isEmpty() ? kept : QStringLiteral("const\n") + kept;
}

QString TOperationParams::QuotedLiteral(const QString &value)
{
    // Characters below 0x20 are written as #n outside the quotes, and quotes are doubled: "it's"
    // followed by LF gives 'it''s'#10. Empty text gives ''.
    QString out;
    bool open = false;
    for (QChar c : value) {
        if (c.unicode() < 0x20) {
            if (open) {
                out += QLatin1Char('\'');
                open = false;
            }
            out += QLatin1Char('#') + QString::number(c.unicode());
            continue;
        }
        if (!open) {
            out += QLatin1Char('\'');
            open = true;
        }
        if (c == QLatin1Char('\''))
            out += QLatin1Char('\'');
        out += c;
    }
    if (open)
        out += QLatin1Char('\'');
    return out.isEmpty() ? QStringLiteral("''") : out;
}

bool TOperationParams::ReadNumber(const QString &text, double &value)
{
    // A comma is read as the decimal point, so "2,5" reads as 2.5. Infinite or NaN values are
    // refused, and on failure value is not changed.
    QString t = text.trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

QDate TOperationParams::ReadDate(const QString &text)
{
    // Only the first ten characters are read, so a value with a time after it still gives its
    // date.
    return QDate::fromString(text.trimmed().left(10), QStringLiteral("yyyy-MM-dd"));
}

QTime TOperationParams::ReadTime(const QString &text)
{
    return QTime::fromString(text.trimmed(), QStringLiteral("HH:mm:ss"));
}

QDateTime TOperationParams::ReadDateTime(const QString &text)
{
    QString t = text.trimmed();
    // A space between date and time is accepted as well as 'T'. A date alone reads as midnight.
    if (t.size() > 10 && t[10] == QLatin1Char(' '))
        t[10] = QLatin1Char('T');
    QDateTime dt = QDateTime::fromString(t, QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (!dt.isValid() && t.size() == 10)
        dt = QDateTime(ReadDate(t), QTime(0, 0));
    return dt;
}

bool TOperationParams::ScriptValue(int type, const QString &value, QString &text)
{
    const QString v = value.trimmed();
    // Empty gives 0. Any other text must read as a 64-bit integer, and is then written trimmed, as
    // it was typed.
    if (IsIntegerType(type)) {
        if (v.isEmpty()) {
            text = QStringLiteral("0");
            return true;
        }
        bool ok = false;
        v.toLongLong(&ok);
        if (ok)
            text = v;
        return ok;
    }
    if (IsFloatType(type)) {
        double d = 0;
        // Empty gives "0.0"; "2,5" gives "2.5".
        if (!v.isEmpty() && !ReadNumber(v, d))
            return false;
        text = FloatText(d);
        return true;
    }
    if (type == pftBoolean) {
        const QString l = v.toLower();
        if (l == QLatin1String("true") || l == QLatin1String("1") || l == QLatin1String("-1"))
            text = QStringLiteral("True");
        else if (l == QLatin1String("false") || l == QLatin1String("0") || l.isEmpty())
            text = QStringLiteral("False");
        else
            return false;
        return true;
    }
    // Dates become day counts from kZeroDate, and times become fractions of a day: "12:00:00"
    // gives 0.5, and "06:00:00" gives 0.25. Empty gives "0.0".
    if (type == pftDate || type == pftTime || type == pftDateTime) {
        double days = 0;
        if (!v.isEmpty()) {
            if (type == pftDate) {
                const QDate d = ReadDate(v);
                if (!d.isValid())
                    return false;
                days = double(kZeroDate.daysTo(d));
            } else if (type == pftTime) {
                const QTime t = ReadTime(v);
                if (!t.isValid())
                    return false;
                days = t.msecsSinceStartOfDay() / 86400000.0;
            } else {
                const QDateTime dt = ReadDateTime(v);
                if (!dt.isValid())
                    return false;
                days = double(kZeroDate.daysTo(dt.date())) + dt.time().msecsSinceStartOfDay() / 86400000.0;
            }
        }
        text = DayCountText(days);
        return true;
    }
    // Every other type is quoted as a string, without trimming.
    text = QuotedLiteral(value);
    return true;
}

// Works on a copy of the body, so m_body keeps its placeholders. Items without a code are skipped.
// The first value that cannot be written stops the build, with m_lastError set.
bool TOperationParams::BuildScript(QString &script)
{
    m_lastError.clear();
    QString constSection, rest;
    SplitScript(m_body, constSection, rest);
    for (const TOperationParamsItem *item : std::as_const(m_items)) {
        if (item->Code.isEmpty())
            continue;
        QString text;
        if (!ScriptValue(item->Type, item->Value, text)) {
            m_lastError = TranslateText("The value \"%1\" of \"%2\" is not a valid %3")
                              .arg(item->Value, item->Name,
                                   item->Type < int(std::size(kTypeNames)) ? QLatin1String(kTypeNames[item->Type])
                                                                           : QLatin1String("value"));
            return false;
        }
        // The placeholder is a whole word: ":Sum" never takes the start of ":SumMax".
        const QString placeholder = QLatin1Char(':') + item->Code;
        // Only the first whole-word match in the constant section is replaced. In ":SumMax + :Sum"
        // the match at ":SumMax" is followed by 'M' and skipped, so only the last ":Sum" takes the
        // value. The rest of the script is never searched.
        for (qsizetype at = constSection.indexOf(placeholder); at >= 0;
             at = constSection.indexOf(placeholder, at + 1)) {
            const qsizetype after = at + placeholder.size();
            if (after < constSection.size() && IsIdentChar(constSection[after]))
                continue;
            constSection.replace(at, placeholder.size(), text);
            break;
        }
    }
    // The result is the constant section and the rest, each trimmed, joined by one newline.
    script = constSection.trimmed() + QLatin1Char('\n') + rest.trimmed();
    return true;
}

void TOperationParams::MergeScript(const QString &newScript)
{
    // The current constant section, its placeholders included, survives; it passed through
    // SplitScript, so its comments are gone. Only the new script's part from var/begin is used,
    // and when it has none the body becomes an empty "begin end.".
    QString currentConst, currentRest, newConst, newRest;
    SplitScript(m_body, currentConst, currentRest);
    SplitScript(newScript, newConst, newRest);
    if (!newRest.trimmed().isEmpty())
        m_body = currentConst + QLatin1Char('\n') + newRest;
    else
        m_body = currentConst + QStringLiteral("\nbegin\nend.");
    // The new body must reach the next save.
    m_modified = true;
    emit OnParamsChange(this, this);
}
