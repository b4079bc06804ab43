/*
 * Translates the tool's interface from language files. Load reads an XML file into numbered
 * strings and per-class property texts. Translate swaps a built-in text for the string whose ID is
 * its 1-based place in the resource table, and TranslateForm writes property texts into named
 * objects of a form. Nothing is translated until both Enable(true) and a successful Load have
 * happened. WriteExtraction works the other way, writing the forms' non-ASCII texts and the whole
 * resource table into two files. RememberSourceTexts and RetranslateSourceTexts keep each widget's
 * first text, so a later language switch translates from the source rather than from an earlier
 * translation.
 */
#include "ConfiguratorLocalizer.h"

#include "Localization.h"
#include "SharedUtils.h"
#include "Windows1251.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>

namespace {

// An entry's index plus one is the ID that a language file's String element uses for that text.
const char8_t *const kStringTable[] = {
#include "ResourceStrings.inc"
};

// Empty until SetProgramName is called; ProgramName then falls back to the executable's name.
QString g_programName;

// Window properties a language file may set: texts only.
const char *const kTextProperties[] = {"text", "title", "windowTitle", "toolTip", "statusTip", "placeholderText"};

bool IsTextProperty(const QString &name)
{
    for (const char *p : kTextProperties)
        if (name == QLatin1String(p))
            return true;
    return false;
}

// True when any UTF-16 unit is above 127; this decides which texts WriteExtraction writes out.
bool BeyondAscii(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() >= 128)
            return true;
    return false;
}

QString LocalizerTranslate(const QString &text)
{
    return Localizer().Translate(text);
}

// Texts of an indexed list: combo items, tab titles, list lines.
QStringList ListTexts(QObject *o, const QString &name)
{
    QStringList texts;
    if (auto *c = qobject_cast<QComboBox *>(o); c && name == QLatin1String("items"))
        for (int i = 0; i < c->count(); ++i)
            texts << c->itemText(i);
    if (auto *t = qobject_cast<QTabWidget *>(o); t && name == QLatin1String("tabs"))
        for (int i = 0; i < t->count(); ++i)
            texts << t->tabText(i);
    if (auto *l = qobject_cast<QListWidget *>(o); l && name == QLatin1String("items"))
        for (int i = 0; i < l->count(); ++i)
            texts << l->item(i)->text();
    return texts;
}

// Out-of-range indexes are ignored. An object of another type, or a name other than "items" or
// "tabs", is left unchanged.
void SetListText(QObject *o, const QString &name, int index, const QString &text)
{
    if (auto *c = qobject_cast<QComboBox *>(o); c && name == QLatin1String("items") && index < c->count())
        c->setItemText(index, text);
    if (auto *t = qobject_cast<QTabWidget *>(o); t && name == QLatin1String("tabs") && index < t->count())
        t->setTabText(index, text);
    if (auto *l = qobject_cast<QListWidget *>(o); l && name == QLatin1String("items") && index < l->count())
        l->item(index)->setText(text);
}

} // namespace

QString TsxLocalizer::ProgramName()
{
    if (g_programName.isEmpty())
        return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return g_programName;
}

void TsxLocalizer::SetProgramName(const QString &name)
{
    g_programName = name;
}

const QStringList &TsxLocalizer::ResourceStrings()
{
    // Built once on the first call; later calls return the same list.
    static const QStringList table = [] {
        QStringList t;
        for (const char8_t *s : kStringTable)
            t << QString::fromUtf8(reinterpret_cast<const char *>(s));
        return t;
    }();
    return table;
}

void TsxLocalizer::Enable(bool on)
{
    m_enabled = on;
    // Turning it off also makes Translate and TranslateForm return early through m_enabled, but
    // texts already shown stay as they are.
    SetTextTranslator(on ? &LocalizerTranslate : nullptr);
}

void TsxLocalizer::ScanLanguages(const QString &folder)
{
    m_files.clear();
    const QDir dir(folder);
    // Subfolders are taken in name order. Each must be a known language abbreviation with a
    // nonzero locale ID and must hold "<sub>/<program>.<sub>", named after the program with the
    // folder name as its extension.
    for (const QString &sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const int index = TsxLanguages::IndexOfAbbreviation(sub);
        if (index < 0 || TsxLanguages::List().at(index).LocaleID == 0)
            continue;
        const QString file = dir.filePath(sub) + QLatin1Char('/') + ProgramName() + QLatin1Char('.') + sub;
        if (QFileInfo(file).isFile())
            m_files.append({file, sub.toUpper(), TsxLanguages::List().at(index).LocaleID, index});
    }
}

// Decodes "%HH" byte escapes and "%%" on the UTF-8 bytes and reads the result back as UTF-8, so
// one multi-byte character may be written as several escapes. Example: "50%%" gives "50%" and
// "%2F" gives "/". A "%" followed by non-hex characters is dropped together with the two
// characters after it.
QString TsxLocalizer::Unescape(const QString &text)
{
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c != '%') {
            bytes += c;
            continue;
        }
        if (i + 1 < utf8.size() && utf8.at(i + 1) == '%') {
            bytes += '%';
            ++i;
            continue;
        }
        // Example: "ab%4" stops here and gives "ab".
        if (i + 2 >= utf8.size())
            break; // a "%" without two more characters ends the text
        bool ok = false;
        const int value = utf8.mid(i + 1, 2).toInt(&ok, 16);
        if (ok && utf8.mid(i + 1, 2).size() == 2 && isxdigit(uchar(utf8.at(i + 1))) && isxdigit(uchar(utf8.at(i + 2))))
            bytes += char(value);
        i += 2;
    }
    return QString::fromUtf8(bytes);
}

bool TsxLocalizer::Load(const QString &fileName, QString *error)
{
    // Every failure returns false and leaves the loaded language as it was, because members are
    // only assigned at the end.
    auto fail = [&](const char *text) {
        if (error)
            *error = FillMarks(TranslateText(text), {fileName});
        return false;
    };
    QFile file(fileName);
    if (!file.exists())
        return fail("File \"%s\" is not found");
    if (!file.open(QIODevice::ReadOnly))
        return fail("File \"%s\" is damaged or is not a tranlation file ");
    QDomDocument doc;
    if (!doc.setContent(file.readAll()))
        return fail("File \"%s\" is damaged or is not a tranlation file ");
    const QDomElement root = doc.documentElement();
    const QDomElement info = root.firstChildElement(QStringLiteral("Info"));
    // A missing Version counts as 1. Any other version, a missing Info element, a zero or
    // non-numeric Lang_ID, or an empty name or extension rejects the file.
    bool idOk = false, versionOk = true;
    const int id = info.attribute(QStringLiteral("Lang_ID")).toInt(&idOk);
    const int version =
        info.hasAttribute(QStringLiteral("Version")) ? info.attribute(QStringLiteral("Version")).toInt(&versionOk) : 1;
    const QString name = info.attribute(QStringLiteral("Lang_Name"));
    const QString ext = info.attribute(QStringLiteral("Lang_Ext"));
    if (info.isNull() || !idOk || id == 0 || name.isEmpty() || ext.isEmpty() || !versionOk || version != 1)
        return fail("File \"%s\" is damaged or is not a tranlation file ");

    QMap<int, QString> strings;
    QMap<QString, QList<TProperty>> forms;
    const QDomNodeList stringNodes =
        root.firstChildElement(QStringLiteral("Resource_Strings")).elementsByTagName(QStringLiteral("String"));
    const QDomNodeList propertyNodes =
        root.firstChildElement(QStringLiteral("RCData")).elementsByTagName(QStringLiteral("Property"));
    // Progress counts strings, then properties, against one total: a file with 3 strings and 2
    // properties reports 1..3 of 5, then 4 and 5 of 5.
    const int total = stringNodes.size() + propertyNodes.size();
    for (int i = 0; i < stringNodes.size(); ++i) {
        const QDomElement e = stringNodes.at(i).toElement();
        bool ok = false;
        const int sid = e.attribute(QStringLiteral("ID")).toInt(&ok);
        const QString text = Unescape(e.text());
        // IDs outside 1..65535 and empty texts are skipped; a repeated ID keeps the later text.
        if (ok && sid >= 1 && sid <= 65535 && !text.isEmpty())
            strings.insert(sid, text);
        if (OnProgress)
            OnProgress(i + 1, total);
    }
    for (int i = 0; i < propertyNodes.size(); ++i) {
        const QDomElement e = propertyNodes.at(i).toElement();
        const QString form = e.attribute(QStringLiteral("Form")).trimmed();
        const QString path = e.attribute(QStringLiteral("Property")).trimmed();
        const QString text = Unescape(e.text());
        if (!form.isEmpty() && !path.isEmpty() && !text.isEmpty())
            forms[form.toLower()].append({path, text});
        if (OnProgress)
            OnProgress(stringNodes.size() + i + 1, total);
    }
    // Assigned only after both passes, so a file that is read only partly never replaces the
    // previous language.
    m_strings = strings;
    m_forms = forms;
    m_version = version;
    m_languageId = id;
    m_languageName = name;
    m_languageExt = ext;
    m_loaded = true;
    return true;
}

QString TsxLocalizer::Translate(const QString &text) const
{
    if (!m_enabled || !m_loaded)
        return text;
    // Maps each resource text to its ID; if the table holds the same text twice, the later ID
    // wins.
    static const QHash<QString, int> ids = [] {
        QHash<QString, int> h;
        const QStringList &t = ResourceStrings();
        for (int i = 0; i < t.size(); ++i)
            h.insert(t.at(i), i + 1);
        return h;
    }();
    const int id = ids.value(text);
    // Texts missing from the table, and IDs the file does not translate, come back unchanged.
    const QString translation = id ? m_strings.value(id) : QString();
    return translation.isEmpty() ? text : translation;
}

void TsxLocalizer::TranslateForm(QWidget *form) const
{
    if (!m_enabled || !m_loaded || !form)
        return;
    static const QRegularExpression indexed(QStringLiteral("^([^\\[]*)\\[(\\d+)\\]$"));
    // Walks from the form's own class up through its bases and stops at the first class whose name
    // starts with "Q", so texts given for a base form also apply to forms derived from it.
    for (const QMetaObject *mo = form->metaObject(); mo && !QByteArray(mo->className()).startsWith('Q');
         mo = mo->superClass()) {
        const QList<TProperty> entries = m_forms.value(QString::fromLatin1(mo->className()).toLower());
        for (const TProperty &p : entries) {
            const QStringList segments = p.Path.split(QLatin1Char('.'));
            if (segments.size() != 2)
                continue; // only an object's own text
            // The first segment may name the form itself or any descendant; when several objects
            // share the name, the one findChild returns is used.
            QObject *target = segments[0] == form->objectName()
                                  ? form
                                  : form->findChild<QObject *>(segments[0], Qt::FindChildrenRecursively);
            if (!target)
                continue;
            const QString last = segments[1];
            // An indexed name such as "items[2]" sets one list entry. A plain name is set only
            // when it is a text property whose current value is a string, so no other kind of
            // property can be overwritten.
            if (const QRegularExpressionMatch m = indexed.match(last); m.hasMatch())
                SetListText(target, m.captured(1), m.captured(2).toInt(), p.Text);
            else if (!last.contains(QLatin1Char('[')) && IsTextProperty(last) &&
                     target->property(last.toLatin1().constData()).typeId() == QMetaType::QString)
                target->setProperty(last.toLatin1().constData(), p.Text);
        }
    }
}

bool TsxLocalizer::WriteExtraction(const QString &folder, const QList<QWidget *> &forms, QString *error)
{
    // Writes "<folder>/<program>.lrc" and "<folder>/<program>.lrs", removing any old file of that
    // name before writing it.
    const QString base = AddFolderDelimiter(folder) + ProgramName();
    QByteArray lrc;
    for (QWidget *form : forms) {
        const QString cls = QString::fromLatin1(form->metaObject()->className());
        // Only forms whose class name starts with "T" are written, and within them only objects
        // that have a name, which TranslateForm needs to find them.
        if (!cls.startsWith(QLatin1Char('T')))
            continue;
        QList<QObject *> objects{form};
        objects += form->findChildren<QObject *>();
        for (QObject *o : objects) {
            if (o->objectName().isEmpty())
                continue;
            for (const char *p : kTextProperties) {
                const QVariant v = o->property(p);
                // Each line holds the class, "object.property", the length in UTF-16 units and the
                // text, separated by tabs and ended with CR LF, encoded as Windows-1251.
                if (v.typeId() == QMetaType::QString && BeyondAscii(v.toString()))
                    lrc += Platform::EncodeWindows1251(cls + QLatin1Char('\t') + o->objectName() + QLatin1Char('.') +
                                                           QLatin1String(p) + QLatin1Char('\t') +
                                                           QString::number(v.toString().size()) + QLatin1Char('\t') +
                                                           v.toString() + QStringLiteral("\r\n"),
                                                       false);
            }
            for (const char *list : {"items", "tabs"}) {
                const QStringList texts = ListTexts(o, QLatin1String(list));
                // A list is written whole, with every index, as soon as one of its entries is
                // non-ASCII.
                if (!std::any_of(texts.begin(), texts.end(), BeyondAscii))
                    continue;
                for (int i = 0; i < texts.size(); ++i)
                    lrc += Platform::EncodeWindows1251(cls + QLatin1Char('\t') + o->objectName() + QLatin1Char('.') +
                                                           QLatin1String(list) + QStringLiteral("[%1]").arg(i) +
                                                           QLatin1Char('\t') + QString::number(texts[i].size()) +
                                                           QLatin1Char('\t') + texts[i] + QStringLiteral("\r\n"),
                                                       false);
            }
        }
    }
    QString lrs;
    const QStringList &table = ResourceStrings();
    // Each line holds the ID, length and text of one resource string; every entry is written,
    // whatever its characters.
    for (int i = 0; i < table.size(); ++i)
        lrs += QStringLiteral("%1\t%2\t%3\r\n").arg(i + 1).arg(table[i].size()).arg(table[i]);
    QByteArray lrsBytes;
    // The .lrs text is stored as UTF-16 little-endian, low byte first, without a byte-order mark.
    for (QChar c : lrs) {
        lrsBytes += char(c.unicode() & 0xFF);
        lrsBytes += char(c.unicode() >> 8);
    }
    for (const auto &[suffix, bytes] : {std::pair{".lrc", lrc}, std::pair{".lrs", lrsBytes}}) {
        QFile file(base + QLatin1String(suffix));
        file.remove();
        // Stops at the first failure, so when the .lrc cannot be written the .lrs file is never
        // touched.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            if (error)
                *error = file.errorString() + QStringLiteral(": ") + file.fileName();
            return false;
        }
    }
    return true;
}

TsxLocalizer &Localizer()
{
    // Created on first use and shared by every caller.
    static TsxLocalizer localizer;
    return localizer;
}

void RememberSourceTexts(QWidget *root)
{
    QList<QWidget *> widgets{root};
    widgets += root->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        // A widget keeps the text it had when first seen, so calling this again after a
        // translation does not record translated text as the source.
        if (w->property("csSource").isValid())
            continue;
        if (auto *l = qobject_cast<QLabel *>(w))
            w->setProperty("csSource", l->text());
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            w->setProperty("csSource", b->text());
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            w->setProperty("csSource", g->title());
        else if (auto *c = qobject_cast<QComboBox *>(w); c && !c->isEditable() && c->count() > 0)
            w->setProperty("csSource", ListTexts(c, QStringLiteral("items")));
        else if (auto *t = qobject_cast<QTabWidget *>(w))
            w->setProperty("csSource", ListTexts(t, QStringLiteral("tabs")));
    }
}

void RetranslateSourceTexts(QWidget *root)
{
    QList<QWidget *> widgets{root};
    widgets += root->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        const QVariant source = w->property("csSource");
        // Widgets never passed to RememberSourceTexts are left as they are.
        if (!source.isValid())
            continue;
        if (auto *l = qobject_cast<QLabel *>(w))
            l->setText(TranslateText(source.toString()));
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            b->setText(TranslateText(source.toString()));
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            g->setTitle(TranslateText(source.toString()));
        else {
            const QStringList texts = source.toStringList();
            const char *list = qobject_cast<QTabWidget *>(w) ? "tabs" : "items";
            // Lists whose entry count changed since they were remembered are left untranslated, so
            // no index can point at the wrong entry.
            if (ListTexts(w, QLatin1String(list)).size() == texts.size())
                for (int i = 0; i < texts.size(); ++i)
                    SetListText(w, QLatin1String(list), i, TranslateText(texts[i]));
        }
    }
}
