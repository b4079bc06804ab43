/*
 * Reads and writes XML configuration files that are saved in Windows-1251. LoadDocument checks
 * that the file exists, reads its bytes and hands them to ParseDocument, which decodes them by
 * their declared or guessed encoding before parsing. UpdateDocument locks the file, loads it or
 * starts from NewDocument, lets a caller's modifier change the root element, and writes what
 * SerializeDocument produces. ReadConfig instead gives the root to a section reader whose
 * TConfigReader helpers fill the caller's variables and collect unreadable values as error text.
 * Scrambled attributes pass through ScrambleText and UnscrambleText, and SetCDataText with
 * ElementText round-trips text held in CDATA sections.
 */
#include "XmlConfig.h"

#include "PlatformUtils.h"
#include "Windows1251.h"

#include <QDomProcessingInstruction>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringConverter>

namespace XmlConfig {

namespace {

// Used both for new documents and by SerializeDocument, so every saved file declares Windows-1251.
const QString kDeclaration = QStringLiteral("version=\"1.0\" encoding=\"windows-1251\"");

// The declared encoding decides; files without one are UTF-8 only when they
// decode as such and are not plain ASCII, else Windows-1251.
QString DecodeFileText(const QByteArray &bytes)
{
    static const QRegularExpression decl(QStringLiteral("^\\s*<\\?xml[^>]*encoding\\s*=\\s*[\"']([^\"']+)[\"']"),
                                         QRegularExpression::CaseInsensitiveOption);
    QByteArray body = bytes;
    // A leading UTF-8 byte-order mark settles the encoding and is dropped before decoding.
    if (body.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(body.mid(3));
    // Only the first 200 bytes are searched for a declaration. They are read as Latin-1 so that
    // every byte maps to a character.
    const auto m = decl.match(QString::fromLatin1(body.left(200)));
    if (m.hasMatch()) {
        const QString enc = m.captured(1).toLower();
        if (enc == QLatin1String("utf-8") || enc == QLatin1String("utf8"))
            return QString::fromUtf8(body);
        // Any declared encoding other than UTF-8 is decoded as Windows-1251.
        return Platform::DecodeWindows1251(body);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString asUtf8 = utf8.decode(body);
    bool ascii = true;
    for (const char c : body)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    // Pure ASCII goes to Windows-1251, which decodes it the same way. Bytes above 0x7F that are
    // not valid UTF-8 are taken as Windows-1251 text.
    if (!ascii && !utf8.hasError())
        return asUtf8;
    return Platform::DecodeWindows1251(body);
}

// CDATA cannot carry character references; a CDATA section the code page
// cannot hold is written as an ordinary (escaped) text node instead.
void DemoteUnencodableCData(QDomNode node)
{
    for (QDomNode child = node.firstChild(); !child.isNull();) {
        // The next sibling is saved first, because replacing the child takes it out of the list
        // being walked.
        QDomNode next = child.nextSibling();
        if (child.isCDATASection()) {
            const QString text = child.toCDATASection().data();
            if (!Platform::FitsWindows1251(text))
                node.replaceChild(node.ownerDocument().createTextNode(text), child);
        } else if (child.hasChildNodes()) {
            DemoteUnencodableCData(child);
        }
        child = next;
    }
}

} // namespace

bool ParseDocument(const QByteArray &bytes, const QString &fileName, QDomDocument &doc, QString *error)
{
    QString msg;
    int line = 0, column = 0;
    QDomDocument parsed;
    // Parsing goes into a local document so the caller's doc stays untouched on any failure;
    // namespace processing is off.
    if (!parsed.setContent(DecodeFileText(bytes), false, &msg, &line, &column)) {
        if (error)
            *error = QStringLiteral("The configuration file \"%1\" is not well-formed XML: %2 (line %3, column %4)")
                         .arg(fileName, msg)
                         .arg(line)
                         .arg(column);
        return false;
    }
    // A document without a root element is rejected even when the parser accepted it.
    if (parsed.documentElement().isNull()) {
        if (error)
            *error = QStringLiteral("The configuration file \"%1\" has no root element").arg(fileName);
        return false;
    }
    doc = parsed;
    return true;
}

TLoadResult LoadDocument(const QString &fileName, QDomDocument &doc, QString *error)
{
    // A missing file is reported apart from failures and leaves error untouched, so callers can
    // treat it as empty.
    if (!QFileInfo::exists(fileName))
        return TLoadResult::Missing;
    QByteArray bytes;
    if (!Platform::ReadFileBytes(fileName, bytes, error))
        return TLoadResult::Failed;
    return ParseDocument(bytes, fileName, doc, error) ? TLoadResult::Loaded : TLoadResult::Failed;
}

QDomDocument NewDocument()
{
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"), kDeclaration));
    // The root element is named "XML"; the sections go under it.
    doc.appendChild(doc.createElement(QStringLiteral("XML")));
    return doc;
}

QByteArray SerializeDocument(QDomDocument doc)
{
    // The bytes are Windows-1251, so the declaration must say so. It is written
    // by hand: the DOM's own writer refuses encodings it does not know.
    doc = doc.cloneNode(true).toDocument();
    QDomNode first = doc.firstChild();
    if (first.isProcessingInstruction() && first.toProcessingInstruction().target() == QLatin1String("xml"))
        doc.removeChild(first);
    DemoteUnencodableCData(doc);
    // Nested elements are indented by two spaces.
    const QString text = QStringLiteral("<?xml ") + kDeclaration + QStringLiteral("?>\n") + doc.toString(2);
    return Platform::EncodeWindows1251(text, true);
}

bool UpdateDocument(const QString &fileName, const TModifier &modify, QString *error)
{
    // The lock is taken before reading, so this call's read, modification and write all run under
    // it. When the lock cannot be taken, nothing is read or written.
    Platform::TFileLock lock(fileName);
    if (!lock.Lock(error))
        return false;

    QDomDocument doc;
    switch (LoadDocument(fileName, doc, error)) {
    case TLoadResult::Missing:
        doc = NewDocument();
        break;
    case TLoadResult::Failed: {
        // An empty file holds nothing to lose; anything else unreadable stays as it is.
        QByteArray bytes;
        // The file is read a second time without error text. Only an empty or whitespace-only file
        // is replaced with a new document.
        if (Platform::ReadFileBytes(fileName, bytes, nullptr) && bytes.trimmed().isEmpty()) {
            doc = NewDocument();
            break;
        }
        // The loader's message, when one was asked for, gets this note appended.
        if (error)
            *error += QStringLiteral("; the file was left unchanged");
        return false;
    }
    case TLoadResult::Loaded:
        break;
    }
    QDomElement root = doc.documentElement();
    // A modifier that returns false stops the update before anything is written; it may set error
    // itself.
    if (!modify(root, error))
        return false;
    // The new content is written with permissions 0600, which give read and write access to the
    // owner only.
    return Platform::WriteFileAtomically(fileName, SerializeDocument(doc), error, 0600);
}

QDomElement FindChild(const QDomElement &parent, const QString &name)
{
    if (parent.isNull())
        return QDomElement();
    // Only direct children are searched, tag names compare case-sensitively, and the first match
    // wins.
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() == name)
            return e;
    return QDomElement();
}

QDomElement FindOrAddChild(QDomElement parent, const QString &name)
{
    QDomElement e = FindChild(parent, name);
    if (e.isNull()) {
        // A missing child is appended after its siblings.
        e = parent.ownerDocument().createElement(name);
        parent.appendChild(e);
    }
    return e;
}

void RemoveAllChildren(QDomElement element)
{
    // Removes child nodes of every kind, text and CDATA included, not only elements.
    while (!element.firstChild().isNull())
        element.removeChild(element.firstChild());
}

bool ParseConfigInt(const QString &text, int &value)
{
    const QString t = text.trimmed();
    bool ok = false;
    qint64 v = 0;
    // "$1F" and "0x1F" both read as hexadecimal 31; any other text is read as decimal.
    if (t.startsWith(QLatin1Char('$')))
        v = t.mid(1).toLongLong(&ok, 16);
    else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        v = t.mid(2).toLongLong(&ok, 16);
    else
        v = t.toLongLong(&ok, 10);
    // Text that is out of range or does not parse leaves value unchanged and returns false.
    if (!ok || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    value = int(v);
    return true;
}

bool ParseConfigBool(const QString &text, bool &value)
{
    const QString t = text.trimmed();
    // Accepts "true" and "false" in any case, otherwise any integer form, with non-zero meaning
    // true; "yes" is rejected.
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        value = true;
        return true;
    }
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        value = false;
        return true;
    }
    int n = 0;
    if (!ParseConfigInt(t, n))
        return false;
    value = n != 0;
    return true;
}

void TConfigReader::Bad(const QDomElement &e, const QString &attr, const QString &raw, const char *what)
{
    // An entry reads, for example: Server/@Port = "x" is not a port number (0 to 65535).
    m_errors << QStringLiteral("%1/@%2 = \"%3\" is not %4").arg(e.tagName(), attr, raw, QLatin1String(what));
}

QString TConfigReader::ErrorText() const
{
    if (m_errors.isEmpty())
        return QString();
    return QStringLiteral("The configuration file \"%1\" holds values that were not read: %2")
        .arg(m_fileName, m_errors.join(QStringLiteral("; ")));
}

void TConfigReader::Text(const QDomElement &e, const QString &attr, QString &value)
{
    // An empty attribute still sets value to an empty string; only an absent attribute keeps the
    // caller's default.
    if (!e.isNull() && e.hasAttribute(attr))
        value = e.attribute(attr);
}

void TConfigReader::Int(const QDomElement &e, const QString &attr, int &value)
{
    if (e.isNull() || !e.hasAttribute(attr))
        return;
    const QString raw = e.attribute(attr);
    // On a bad value the caller's value is left as it was and the problem is recorded, so the
    // other attributes are still read.
    if (!ParseConfigInt(raw, value))
        Bad(e, attr, raw, "an integer");
}

void TConfigReader::Bool(const QDomElement &e, const QString &attr, bool &value)
{
    if (e.isNull() || !e.hasAttribute(attr))
        return;
    const QString raw = e.attribute(attr);
    if (!ParseConfigBool(raw, value))
        Bad(e, attr, raw, "a boolean");
}

void TConfigReader::UInt16(const QDomElement &e, const QString &attr, quint16 &value)
{
    if (e.isNull() || !e.hasAttribute(attr))
        return;
    const QString raw = e.attribute(attr);
    int v = 0;
    // Hexadecimal forms work here too, so "$FFFF" gives 65535; negative or larger numbers are
    // recorded as bad.
    if (!ParseConfigInt(raw, v) || v < 0 || v > 65535)
        Bad(e, attr, raw, "a port number (0 to 65535)");
    else
        value = quint16(v);
}

void TConfigReader::Scrambled(const QDomElement &e, const QString &attr, QString &value)
{
    if (!e.isNull() && e.hasAttribute(attr))
        value = UnscrambleText(e.attribute(attr));
}

bool ReadConfig(const QString &fileName, const TSectionReader &read, QString *error)
{
    QDomDocument doc;
    switch (LoadDocument(fileName, doc, error)) {
    case TLoadResult::Missing:
        // A missing file counts as success, and every value keeps its default.
        return true;
    case TLoadResult::Failed:
        return false;
    case TLoadResult::Loaded:
        break;
    }
    TConfigReader reader(fileName);
    // The reader records bad values instead of stopping, so values that parsed are applied even
    // when false is returned.
    read(doc.documentElement(), reader);
    if (!reader.Ok() && error)
        *error = reader.ErrorText();
    return reader.Ok();
}

void SetText(QDomElement e, const QString &attr, const QString &value)
{
    e.setAttribute(attr, value);
}

void SetInt(QDomElement e, const QString &attr, int value)
{
    e.setAttribute(attr, QString::number(value));
}

void SetBool(QDomElement e, const QString &attr, bool value)
{
    // Written as "1" or "0", which ParseConfigBool reads back.
    e.setAttribute(attr, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void SetScrambled(QDomElement e, const QString &attr, const QString &value)
{
    e.setAttribute(attr, ScrambleText(value));
}

void SetCDataText(QDomElement e, const QString &text)
{
    RemoveAllChildren(e);
    // "]]>" would end the section early and leave the file unreadable, so the
    // text is split there over two sections; the element's text is unchanged.
    QDomDocument doc = e.ownerDocument();
    // Each "]]>" is split after its "]]". For "a]]>b" the sections are "a]]" and ">b", which read
    // back as "a]]>b".
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(QLatin1String("]]>")); at >= 0; at = text.indexOf(QLatin1String("]]>"), from)) {
        e.appendChild(doc.createCDATASection(text.mid(from, at + 2 - from)));
        from = at + 2;
    }
    e.appendChild(doc.createCDATASection(text.mid(from)));
}

QString ElementText(const QDomElement &e)
{
    // text() joins the text of all descendants, so split CDATA sections come back as one string.
    return e.text();
}

namespace {

QString TrimControls(const QString &s)
{
    int b = 0, n = s.size();
    // Characters up to 0x20, spaces and control characters alike, are stripped from both ends.
    while (b < n && s.at(b).unicode() <= 0x20)
        ++b;
    while (n > b && s.at(n - 1).unicode() <= 0x20)
        --n;
    return s.mid(b, n - b);
}

} // namespace

QString ScrambleText(const QString &text)
{
    // Characters are taken as 8-bit codes of the file's code page.
    const QByteArray plain = Platform::EncodeWindows1251(text, false);
    QByteArray bytes;
    bytes.reserve(plain.size() * 2);
    auto *rng = QRandomGenerator::global();
    for (const char c : plain) {
        // Each byte is stored as a pair: the byte XORed with a random value from 0 to 254, then
        // that value. The same text therefore scrambles differently each time and doubles in
        // length.
        const auto r = static_cast<unsigned char>(rng->bounded(255));
        bytes.append(char(static_cast<unsigned char>(c) ^ r));
        bytes.append(char(r));
    }
    // Base64 broken into lines of 64 characters with CR LF, as stored by the system.
    const QByteArray b64 = bytes.toBase64();
    QByteArray lines;
    // A three-character text gives six bytes and eight Base64 characters on one line; longer
    // results are broken every 64 characters.
    for (int i = 0; i < b64.size(); i += 64) {
        if (i > 0)
            lines.append("\r\n");
        lines.append(b64.mid(i, 64));
    }
    return TrimControls(QString::fromLatin1(lines));
}

QString UnscrambleText(const QString &stored)
{
    if (stored.isEmpty())
        return QString();
    // fromBase64 skips the line breaks.
    const QByteArray bytes = QByteArray::fromBase64(stored.toLatin1());
    QByteArray plain;
    plain.reserve(bytes.size() / 2);
    // Each pair is XORed back into one byte, and a trailing odd byte is ignored.
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        plain.append(char(static_cast<unsigned char>(bytes[i]) ^ static_cast<unsigned char>(bytes[i + 1])));
    // The result is trimmed, so leading and trailing spaces of the original text do not survive a
    // round trip.
    return TrimControls(Platform::DecodeWindows1251(plain));
}

} // namespace XmlConfig
