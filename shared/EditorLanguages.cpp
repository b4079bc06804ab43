/*
 * Reads, writes and applies the editor's language files, and retranslates open windows when the
 * language changes. A TDictionary holds one language as trimmed source texts mapped to
 * translations. Its file is a signature followed by inverted Windows-1251 lines holding the name,
 * header values and source/translation pairs. TDictList keeps the dictionaries with the built-in
 * language at index 0 and answers Translate under a mutex while capturing unknown texts. On a
 * switch it walks every top-level window with TFormWalk, passing the previous dictionary.
 */
#include "EditorLanguages.h"

#include "Localization.h"
#include "Windows1251.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QSaveFile>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBox>
#include <QTreeWidget>

#include <functional>

namespace {

// Every language file starts with these four bytes, written as they are; only the bytes after them
// are inverted.
const char kSignature[] = "\x04LNG";

QByteArray Inverted(QByteArray bytes)
{
    // Maps each byte b to 255 − b, so the same call both encodes and decodes.
    for (char &c : bytes)
        c = char(255 - uchar(c));
    return bytes;
}

QString ReadText(const QString &line)
{
    QString text = line;
    return text.replace(QLatin1String("\\n"), QLatin1String("\n"));
}

// Written whole: a text cut to 255 characters would never be found again.
QString WrittenText(const QString &text)
{
    QString out = text;
    return out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

// A body that reads as UTF-8 with letters beyond ASCII was not written in
// the single-byte code page its header names.
bool LooksLikeUtf8(const QByteArray &body)
{
    bool multiByte = false;
    for (qsizetype i = 0; i < body.size();) {
        const uchar c = uchar(body[i]);
        // This counts the continuation bytes the lead byte announces. A byte that cannot lead, a
        // lead below 0xC2, or a sequence running past the end means the body is not UTF-8. For
        // example, C3 A9 gives one follow byte whose top bits are 10, so the pair counts as a
        // multi-byte letter.
        const int follow = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (follow < 0 || (follow > 0 && (c < 0xC2 || i + follow >= body.size())))
            return false;
        for (int k = 1; k <= follow; ++k)
            if ((uchar(body[i + k]) & 0xC0) != 0x80)
                return false;
        multiByte = multiByte || follow > 0;
        i += follow + 1;
    }
    // Pure ASCII returns false, since it reads the same in either encoding.
    return multiByte;
}

QString Refusal(const QString &fileName, const char *reason)
{
    return FillMarks(TranslateText("The language file %s cannot be used: %s"),
                     {QDir::toNativeSeparators(fileName), TranslateText(reason)});
}

QString NormalExtension(QString extension)
{
    if (!extension.startsWith(QLatin1Char('.')))
        extension.prepend(QLatin1Char('.'));
    // The dot is kept and the result is cut to four characters, so "rus" and ".rus" give ".RUS",
    // and "html" gives ".HTM".
    return extension.left(4).toUpper();
}

// Files with these suffixes sit beside the program under its name but are never loaded as
// languages.
const char *const kSkippedExtensions[] = {".EXE", ".DLL", ".DPR", ".DOF", ".CFG", ".RES", ".INI", ".TXT"};

} // namespace

// ---------------------------------------------------------------- TDictionary

void TDictionary::Add(const QString &source, const QString &translation)
{
    // Keys are stored trimmed, so " Open " and "Open" are one entry. A blank source is ignored,
    // and a repeated source replaces the earlier translation.
    const QString key = source.trimmed();
    if (key.isEmpty())
        return;
    m_entries[key] = TDictValue{translation, false};
    m_reverseBuilt = false;
}

const TDictValue *TDictionary::Find(const QString &text) const
{
    const auto it = m_entries.constFind(text.trimmed());
    return it == m_entries.cend() ? nullptr : &it.value();
}

QString TDictionary::SourceOf(const QString &text) const
{
    // The reverse map keeps, for each non-empty translation, the first source met while iterating;
    // other sources that share that translation are not reachable from it.
    if (!m_reverseBuilt) {
        m_reverse.clear();
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
            if (!it.value().Text.isEmpty() && !m_reverse.contains(it.value().Text))
                m_reverse.insert(it.value().Text, it.key());
        m_reverseBuilt = true;
    }
    // A text that is itself a source text stays what it is.
    if (m_entries.contains(text.trimmed()))
        return text;
    return m_reverse.value(text, text);
}

void TDictionary::Clear()
{
    m_entries.clear();
    m_reverseBuilt = false;
}

bool TDictionary::Parse(const QByteArray &bytes, QString *error)
{
    if (!bytes.startsWith(QByteArray(kSignature, 4))) {
        *error = Refusal(FileName, "it is not a language file");
        return false;
    }
    // A NUL byte or valid UTF-8 with non-ASCII letters in the inverted body means the file is
    // damaged or was saved in another encoding.
    const QByteArray body = Inverted(bytes.mid(4));
    if (body.contains('\0') || LooksLikeUtf8(body)) {
        *error = Refusal(FileName, "the file is damaged or not in the Windows-1251 encoding");
        return false;
    }
    QList<QByteArray> raw = body.split('\n');
    raw.removeLast(); // not ended by LF: dropped (empty when the file ends with
                      // LF)
    QStringList lines;
    for (const QByteArray &l : raw)
        lines << Platform::DecodeWindows1251(l);
    if (lines.isEmpty() || lines.first().isEmpty()) {
        *error = Refusal(FileName, "the language has no name");
        return false;
    }
    // Parsing into a copy leaves this dictionary unchanged when any check fails. Only a fully read
    // file replaces it, and it keeps the FileName and Extension set by the caller.
    TDictionary d;
    d.FileName = FileName;
    d.Extension = Extension;
    d.Name = lines.first();
    int i = 1;
    // Up to three header values follow the name, each introduced by a line holding one space: the
    // extension (cut to eight characters), the charset and the source charset. A value that is not
    // a number leaves the default. For the lines "Russian", " ", ".RUS", " ", "204", "Open",
    // "Abrir", the loop reads two headers, stops at "Open" and leaves i at 5.
    for (int header = 0; header < 3 && i + 1 < lines.size() && lines[i] == QLatin1String(" "); ++header, i += 2) {
        const QString value = lines[i + 1];
        bool ok = false;
        const int number = value.trimmed().toInt(&ok);
        if (header == 0)
            d.HeaderExtension = value.left(8);
        else if (header == 1 && ok)
            d.CharSet = number;
        else if (header == 2 && ok)
            d.SourceCharSet = number;
    }
    // Only a charset header of 204 is accepted, the same value InstallEditorLanguages registers
    // the built-in language with.
    if (d.CharSet != 204) {
        *error = Refusal(FileName, "the file is not in the Windows-1251 encoding");
        return false;
    }
    for (; i + 1 < lines.size(); i += 2)
        d.Add(ReadText(lines[i]), ReadText(lines[i + 1]));
    *this = d;
    return true;
}

QByteArray TDictionary::Serialize() const
{
    QStringList lines{Name,
                      QStringLiteral(" "),
                      HeaderExtension.isEmpty() ? Extension : HeaderExtension,
                      QStringLiteral(" "),
                      QString::number(CharSet),
                      QStringLiteral(" "),
                      QString::number(SourceCharSet)};
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        lines << WrittenText(it.key()) << WrittenText(it.value().Text);
    QByteArray body;
    for (const QString &l : lines)
        body += Platform::EncodeWindows1251(l, false) + '\n';
    return QByteArray(kSignature, 4) + Inverted(body);
}

bool TDictionary::LoadFromFile(const QString &fileName, QString *error)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = Refusal(fileName, "it cannot be read");
        return false;
    }
    // FileName and Extension are set first because Parse copies them into the dictionary it
    // builds. A failed parse clears the file name again.
    FileName = fileName;
    Extension = NormalExtension(QFileInfo(fileName).suffix());
    const bool ok = Parse(f.readAll(), error);
    if (!ok)
        FileName.clear();
    return ok;
}

bool TDictionary::SaveToFile(const QString &fileName, QString *error) const
{
    QSaveFile f(fileName);
    // QSaveFile replaces the target only on commit, so a failed write leaves the old file in
    // place.
    if (!f.open(QIODevice::WriteOnly) || f.write(Serialize()) < 0 || !f.commit()) {
        *error = FillMarks(TranslateText("The language file %s cannot be written: %s"),
                           {QDir::toNativeSeparators(fileName), f.errorString()});
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ the walk

// Translates the texts of one window. Each translated text keeps on its object
// the source text and what was written, so that any language, the built-in one
// included, is reached again; a text the program changed since then is taken
// back to its source through the language it was written in.
class TFormWalk
{
public:
    TFormWalk(TDictList &list, const TDictionary *from) : m_list(list), m_from(from) {}

    void Window(QWidget *window)
    {
        // The window and all its descendant widgets are visited. Actions from widgets and actions
        // that are children of the window go into one set, so an action shared by a menu and a
        // toolbar is translated once.
        QList<QWidget *> widgets{window};
        widgets += window->findChildren<QWidget *>();
        QSet<QAction *> actions;
        for (QWidget *w : widgets) {
            if (Excluded(w))
                continue;
            Widget(w);
            for (QAction *a : w->actions())
                actions.insert(a);
        }
        for (QAction *a : window->findChildren<QAction *>())
            actions.insert(a);
        for (QAction *a : actions)
            Action(a);
    }

private:
    bool Excluded(QObject *o) const
    {
        // The check climbs from the object up to and including its window: the lngSkip property or
        // an excluded class anywhere on that path skips the object, while parents above the window
        // do not count.
        for (QObject *p = o; p; p = p->parent()) {
            if (p->property("lngSkip").toBool())
                return true;
            for (const QString &name : m_list.m_exclusions)
                if (p->inherits(name.toLatin1().constData()))
                    return true;
            if (p->isWidgetType() && static_cast<QWidget *>(p)->isWindow())
                break;
        }
        return false;
    }

    void Text(QObject *o, const QByteArray &key, const QString &current,
              const std::function<void(const QString &)> &set)
    {
        if (current.isEmpty())
            return;
        const QByteArray cacheName = "lng:" + key;
        // The cache property holds the source, the written text and a 0/1 flag. While the object
        // still shows the written text, its source comes from the cache; otherwise the program set
        // a new text, which the previous language maps back to its source. For example, a button
        // cached as "Open", "Abrir", "1" that still shows "Abrir" keeps the source "Open".
        const QStringList cache = o->property(cacheName.constData()).toStringList();
        QString source;
        bool changed = false;
        if (cache.size() == 3 && cache[1] == current) {
            source = cache[0];
            changed = cache[2] == QLatin1String("1");
        } else {
            source = m_from ? m_from->SourceOf(current) : current;
            changed = source != current;
        }
        if (source.size() <= 1 || source == o->objectName())
            return;
        const QString translated = m_list.Translate(source);
        // When nothing translates and nothing was ever changed, only the cache is recorded, with
        // flag 0, and the setter is not called.
        if (translated == source && !changed && current == source) {
            o->setProperty(cacheName.constData(), QStringList{source, current, QStringLiteral("0")});
            return;
        }
        // The setter runs only on a real difference. Flag 1 makes a later switch back to the
        // source language rewrite the text too.
        if (translated != current)
            set(translated);
        o->setProperty(cacheName.constData(), QStringList{source, translated, QStringLiteral("1")});
    }

    void Widget(QWidget *w)
    {
        // The else-if chain gives each widget at most one main text, while lists, trees and item
        // views are checked independently after it.
        if (w->isWindow() || qobject_cast<QDockWidget *>(w))
            Text(w, "windowTitle", w->windowTitle(), [w](const QString &t) { w->setWindowTitle(t); });
        Text(w, "toolTip", w->toolTip(), [w](const QString &t) { w->setToolTip(t); });
        Text(w, "statusTip", w->statusTip(), [w](const QString &t) { w->setStatusTip(t); });
        Text(w, "whatsThis", w->whatsThis(), [w](const QString &t) { w->setWhatsThis(t); });
        if (auto *l = qobject_cast<QLabel *>(w))
            Text(w, "text", l->text(), [l](const QString &t) { l->setText(t); });
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            Text(w, "text", b->text(), [b](const QString &t) { b->setText(t); });
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            Text(w, "title", g->title(), [g](const QString &t) { g->setTitle(t); });
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            Text(w, "placeholderText", e->placeholderText(), [e](const QString &t) { e->setPlaceholderText(t); });
        else if (auto *tabs = qobject_cast<QTabWidget *>(w))
            for (int i = 0; i < tabs->count(); ++i) {
                Text(w, "tab" + QByteArray::number(i), tabs->tabText(i),
                     [tabs, i](const QString &t) { tabs->setTabText(i, t); });
                Text(w, "tabTip" + QByteArray::number(i), tabs->tabToolTip(i),
                     [tabs, i](const QString &t) { tabs->setTabToolTip(i, t); });
            }
        else if (auto *bar = qobject_cast<QTabBar *>(w); bar && !qobject_cast<QTabWidget *>(bar->parentWidget()))
            for (int i = 0; i < bar->count(); ++i)
                Text(w, "tab" + QByteArray::number(i), bar->tabText(i),
                     [bar, i](const QString &t) { bar->setTabText(i, t); });
        else if (auto *box = qobject_cast<QToolBox *>(w))
            for (int i = 0; i < box->count(); ++i)
                Text(w, "item" + QByteArray::number(i), box->itemText(i),
                     [box, i](const QString &t) { box->setItemText(i, t); });
        else if (auto *c = qobject_cast<QComboBox *>(w); c && !c->isEditable())
            // setItemText keeps the current index.
            for (int i = 0; i < c->count(); ++i)
                Text(w, "item" + QByteArray::number(i), c->itemText(i),
                     [c, i](const QString &t) { c->setItemText(i, t); });
        if (auto *list = qobject_cast<QListWidget *>(w))
            for (int i = 0; i < list->count(); ++i) {
                QListWidgetItem *item = list->item(i);
                Text(w, "item" + QByteArray::number(i), item->text(), [item](const QString &t) { item->setText(t); });
            }
        if (auto *tree = qobject_cast<QTreeWidget *>(w)) {
            // n numbers every cell depth-first across all columns and levels, so the keys follow
            // the tree's layout. A two-column root with one single-column child gives node0, node1
            // and node2.
            int n = 0;
            std::function<void(QTreeWidgetItem *)> walk = [&](QTreeWidgetItem *item) {
                for (int c = 0; c < item->columnCount(); ++c, ++n)
                    Text(w, "node" + QByteArray::number(n), item->text(c),
                         [item, c](const QString &t) { item->setText(c, t); });
                for (int i = 0; i < item->childCount(); ++i)
                    walk(item->child(i));
            };
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                walk(tree->topLevelItem(i));
        }
        if (auto *view = qobject_cast<QAbstractItemView *>(w); view && !qobject_cast<QHeaderView *>(w))
            Headers(view);
    }

    // Column titles: the model is asked and told; models of ours take the title.
    void Headers(QAbstractItemView *view)
    {
        QAbstractItemModel *model = view->model();
        if (!model)
            return;
        // The cache sits on the model, so a model shared by several views is written at most once
        // per switch.
        for (int s = 0; s < model->columnCount(); ++s)
            Text(model, "header" + QByteArray::number(s), model->headerData(s, Qt::Horizontal).toString(),
                 [model, s](const QString &t) { model->setHeaderData(s, Qt::Horizontal, t); });
    }

    void Action(QAction *a)
    {
        if (a->isSeparator() || Excluded(a) || (a->menu() && Excluded(a->menu())))
            return;
        const QString text = a->text();
        Text(a, "text", text, [a](const QString &t) { a->setText(t); });
        // A tool tip that is the text itself follows the text.
        QString plain = a->text();
        plain.remove(QLatin1Char('&'));
        // An action whose tool tip equals its new or old text with the ampersands removed keeps
        // that tip following the text, instead of getting a translation of its own.
        if (a->toolTip() != plain && a->toolTip() != QString(text).remove(QLatin1Char('&')))
            Text(a, "toolTip", a->toolTip(), [a](const QString &t) { a->setToolTip(t); });
        Text(a, "statusTip", a->statusTip(), [a](const QString &t) { a->setStatusTip(t); });
    }

    TDictList &m_list;
    const TDictionary *m_from;
};

// ------------------------------------------------------------------ TDictList

TDictList::TDictList()
{
    // Qt's own pickers name days and months from the locale.
    m_exclusions = {QStringLiteral("QCalendarWidget"), QStringLiteral("QTipLabel"), QStringLiteral("QFileDialog"),
                    QStringLiteral("QsciScintilla"), QStringLiteral("QAbstractSpinBox")};
}

void TDictList::LoadLanguages(const QString &folder, const QString &programName, QStringList *errors)
{
    QStringList extensions;
    QHash<QString, QString> files; // extension -> the file as it is named
    const QDir dir(folder);
    // Only files named exactly <program>.<EXT>, with a one- to three-character suffix, count. Each
    // extension is taken once, uppercased with its dot.
    for (const QFileInfo &fi : dir.entryInfoList({programName + QStringLiteral(".*")}, QDir::Files)) {
        if (fi.completeBaseName() != programName || fi.suffix().isEmpty() || fi.suffix().size() > 3)
            continue; // not "<program>.<EXT>"
        const QString ext = QLatin1Char('.') + fi.suffix().toUpper();
        bool skipped = false;
        for (const char *s : kSkippedExtensions)
            skipped = skipped || ext == QLatin1String(s);
        if (!skipped && !extensions.contains(ext)) {
            extensions << ext;
            files.insert(ext, fi.filePath());
        }
    }
    if (extensions.removeAll(m_builtInExtension) > 0)
        extensions.prepend(m_builtInExtension);
    for (const QString &ext : extensions) {
        auto d = std::make_unique<TDictionary>();
        QString error;
        if (d->LoadFromFile(files.value(ext), &error))
            m_dicts.push_back(std::move(d));
        else
            errors->append(error);
    }
    // Index 0 must hold the built-in language. When no file supplied it, an empty dictionary with
    // the built-in name, extension and charset is put in front.
    if (m_dicts.empty() || m_dicts.front()->Extension != m_builtInExtension) {
        auto d = std::make_unique<TDictionary>();
        d->Name = m_builtInName;
        d->Extension = m_builtInExtension;
        d->CharSet = m_builtInCharSet;
        m_dicts.insert(m_dicts.begin(), std::move(d));
    }
}

void TDictList::AddDictionary(const TDictionary &dictionary)
{
    m_dicts.push_back(std::make_unique<TDictionary>(dictionary));
}

void TDictList::RegisterBuiltInLanguage(const QString &name, const QString &extension, int charSet)
{
    QString ext = extension;
    if (ext.isEmpty() || ext == QLatin1String("."))
        return;
    if (ext.startsWith(QLatin1Char('.')))
        ext.remove(0, 1);
    // "rus" and ".rus" both become ".RUS". An empty or dot-only extension registers nothing.
    ext = QLatin1Char('.') + ext.left(3).toUpper();
    size_t at = 0;
    while (at < m_dicts.size() && m_dicts[at]->Extension != ext)
        ++at;
    if (at == m_dicts.size()) {
        m_dicts.push_back(std::make_unique<TDictionary>());
        m_dicts.back()->Extension = ext;
    }
    TDictionary &d = *m_dicts[at];
    // A language loaded from a file keeps its own name, while the charset is always replaced.
    if (d.FileName.isEmpty())
        d.Name = name;
    d.CharSet = charSet;
    // The chosen dictionary is swapped to index 0, and the entry it displaces is dropped when it
    // has no file. Example: in [placeholder, .ENG, .RUS], registering .RUS swaps to [.RUS, .ENG,
    // placeholder] and then erases the placeholder.
    if (at != 0) {
        std::swap(m_dicts[0], m_dicts[at]);
        if (m_dicts[at]->FileName.isEmpty())
            m_dicts.erase(m_dicts.begin() + qsizetype(at));
    }
    m_builtInName = name;
    m_builtInExtension = ext;
    m_builtInCharSet = charSet;
}

bool TDictList::SelectLanguageByExtension(const QString &extension)
{
    const QString ext = NormalExtension(extension);
    for (int i = 0; i < Count(); ++i)
        if (m_dicts[size_t(i)]->Extension == ext) {
            SelectLanguage(i);
            return true;
        }
    return false;
}

void TDictList::SelectLanguage(int index)
{
    if (index == m_current || index < 0 || index >= Count())
        return;
    // The dictionary being left is passed to the walk so that texts it wrote can be traced back to
    // their sources.
    const TDictionary *from = m_dicts[size_t(m_current)].get();
    m_current = index;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    for (QWidget *w : QApplication::topLevelWidgets())
        TranslateForm(w, from);
}

QString TDictList::Translate(const QString &text)
{
    if (text.isEmpty() || m_dicts.empty())
        return text;
    QMutexLocker lock(&m_mutex);
    // A found entry with an empty translation gives the text back. A text that is not found is
    // added once to the captured dictionary with an empty translation and returned unchanged.
    if (const TDictValue *v = m_dicts[size_t(m_current)]->Find(text))
        return v->Text.isEmpty() ? text : v->Text;
    if (!m_captured.Find(text))
        m_captured.Add(text, QString());
    return text;
}

TDictionary TDictList::Captured() const
{
    QMutexLocker lock(&m_mutex);
    return m_captured;
}

bool TDictList::SaveCapturedDictionary(const QString &folder, const QString &programName, QString *error) const
{
    const TDictionary *found = nullptr;
    for (const auto &d : m_dicts)
        if (!found && d->Extension == m_builtInExtension)
            found = d.get();
    if (!found && !m_dicts.empty())
        found = m_dicts.front().get();
    TDictionary out;
    const TDictionary captured = Captured();
    // Captured texts go in first with empty translations, and the chosen dictionary's entries then
    // overwrite them, so existing translations survive. For example, a captured "Save" plus an
    // entry "Save" → "Guardar" writes "Save" → "Guardar".
    for (auto it = captured.Entries().cbegin(); it != captured.Entries().cend(); ++it)
        out.Add(it.key(), QString());
    if (found)
        for (auto it = found->Entries().cbegin(); it != found->Entries().cend(); ++it)
            out.Add(it.key(), it.value().Text);
    // Name and charset come from the found dictionary only when it is the built-in one. The source
    // charset is always the built-in one.
    const bool same = found && found->Extension == m_builtInExtension;
    out.Extension = m_builtInExtension;
    out.Name = same ? found->Name : m_builtInName;
    out.CharSet = same ? found->CharSet : m_builtInCharSet;
    out.SourceCharSet = m_builtInCharSet;
    return out.SaveToFile(QDir(folder).filePath(programName + m_builtInExtension), error);
}

void TDictList::TranslateForm(QWidget *window)
{
    // Passing the current dictionary as the previous one lets texts set since the last walk be
    // traced back through the language now shown.
    TranslateForm(window, m_dicts.empty() ? nullptr : m_dicts[size_t(m_current)].get());
}

void TDictList::TranslateForm(QWidget *window, const TDictionary *from)
{
    // Windows of an excluded class are skipped as a whole. The event is posted, so the window
    // receives it only after the walk has returned.
    if (!window || m_dicts.empty() || m_exclusions.contains(QLatin1String(window->metaObject()->className())))
        return;
    TFormWalk(*this, from).Window(window);
    QCoreApplication::postEvent(window, new QEvent(kLanguageChangedEvent));
}

// ------------------------------------------------------------------ the
// editor's list

namespace {

std::unique_ptr<TDictList> g_languages;

QString TranslateThroughLanguages(const QString &text)
{
    return Languages().Translate(text);
}

class TShowTranslator : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        // Every top-level window except menus is translated as it is shown. Returning false lets
        // the show event continue normally.
        if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget *>(o)->isWindow() &&
            !qobject_cast<QMenu *>(o))
            Languages().TranslateForm(static_cast<QWidget *>(o));
        return false;
    }
};

QPointer<TShowTranslator> g_showTranslator;

} // namespace

TDictList &Languages()
{
    if (!g_languages)
        g_languages = std::make_unique<TDictList>();
    return *g_languages;
}

void ResetLanguages()
{
    // The translator hook is removed before the list is replaced with a fresh, empty one.
    SetTextTranslator(nullptr);
    g_languages = std::make_unique<TDictList>();
}

void InstallFormTranslation()
{
    // QPointer turns null if the filter object is destroyed, so the filter is installed once while
    // it lives and can be installed again after that.
    if (!g_showTranslator && QCoreApplication::instance()) {
        g_showTranslator = new TShowTranslator(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(g_showTranslator);
    }
}

QString InstallEditorLanguages(const QString &folder, const QString &programName)
{
    TDictList &list = Languages();
    QStringList errors;
    // Files are loaded before the built-in language is registered, so registration can move a
    // loaded .RUS file to index 0 and drop a file-less entry it displaces.
    list.LoadLanguages(folder, programName, &errors);
    list.RegisterBuiltInLanguage(QStringLiteral("Russian"), QStringLiteral(".RUS"), 204);
    list.SelectLanguageByExtension(QStringLiteral(".RUS"));
    SetTextTranslator(&TranslateThroughLanguages);
    InstallFormTranslation();
    // Load failures come back one per line; an empty string means every language file found was
    // read.
    return errors.join(QLatin1Char('\n'));
}
