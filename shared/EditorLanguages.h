#pragma once
// The editor's languages: dictionaries read from the language files beside
// the program, the current one translating every text and every window, and
// the capture of texts that had no translation.
//
// A language file: the bytes 0x04 "LNG", then the body with every byte
// inverted: LF-ended Windows-1251 lines, the name, three header pairs (a line
// of one blank, then the header extension, the character set, the source
// character set), then source and translated text in pairs. A line feed
// inside a text is written as the two characters "\n"; texts are written whole.

#include <QEvent>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QObject;
class QWidget;

// Posted to a window after it was translated (windows may refresh texts they
// build).
constexpr QEvent::Type kLanguageChangedEvent = QEvent::Type(QEvent::User + 0x2633);

struct TDictValue
{
    QString Text;
    bool Changed = false;
};

class TDictionary
{
public:
    QString Name;
    QString Extension;       // ".ENG": upper case, at most three letters after the dot
    QString HeaderExtension; // as the file's header gives it
    int CharSet = 204;
    int SourceCharSet = 204;
    QString FileName; // empty for a dictionary that has no file

    // Adding a source text already there replaces its translation.
    void Add(const QString &source, const QString &translation);
    // The entry of the trimmed text, nullptr when absent.
    const TDictValue *Find(const QString &text) const;
    // The source text whose translation is text, else text itself.
    QString SourceOf(const QString &text) const;
    int Count() const { return int(m_entries.size()); }
    const QMap<QString, TDictValue> &Entries() const { return m_entries; }
    void Clear();

    // The file's bytes to a dictionary; false with *error when the file is
    // not a language file, damaged or in another encoding (nothing kept).
    bool Parse(const QByteArray &bytes, QString *error);
    QByteArray Serialize() const;
    bool LoadFromFile(const QString &fileName, QString *error);
    bool SaveToFile(const QString &fileName, QString *error) const;

private:
    QMap<QString, TDictValue> m_entries; // by trimmed source text
    mutable QHash<QString, QString> m_reverse;
    mutable bool m_reverseBuilt = false;
};

class TDictList
{
public:
    TDictList();

    // The program's language files in folder ("<program>.<EXT>"); each file
    // refused is named in *errors (files of other kinds are not looked at).
    void LoadLanguages(const QString &folder, const QString &programName, QStringList *errors);
    // Adds a dictionary read elsewhere (tests, tools).
    void AddDictionary(const TDictionary &dictionary);

    void RegisterBuiltInLanguage(const QString &name, const QString &extension, int charSet);
    bool SelectLanguageByExtension(const QString &extension);
    // Makes index current and translates every window.
    void SelectLanguage(int index);

    int Count() const { return int(m_dicts.size()); }
    QString Name(int index) const { return m_dicts[size_t(index)]->Name; }
    QString Extension(int index) const { return m_dicts[size_t(index)]->Extension; }
    int CurrentIndex() const { return m_current; }
    const TDictionary *Dictionary(int index) const { return m_dicts[size_t(index)].get(); }
    QString BuiltInExtension() const { return m_builtInExtension; }

    // The resource-string translator: texts not found are captured.
    QString Translate(const QString &text);
    TDictionary Captured() const;

    // The capture file: the captured texts with the built-in language's
    // translations, written as "<program><built-in extension>" in folder.
    bool SaveCapturedDictionary(const QString &folder, const QString &programName, QString *error) const;

    // Translates a window and everything it owns: texts only.
    void TranslateForm(QWidget *window);
    // Class names whose objects (and what they hold) are never translated.
    QSet<QString> &Exclusions() { return m_exclusions; }

private:
    friend class TFormWalk;
    void TranslateForm(QWidget *window, const TDictionary *from);

    std::vector<std::unique_ptr<TDictionary>> m_dicts;
    int m_current = 0;
    QString m_builtInName = QStringLiteral("English"), m_builtInExtension = QStringLiteral(".ENG");
    int m_builtInCharSet = 204;
    TDictionary m_captured;
    QSet<QString> m_exclusions;
    mutable QMutex m_mutex;
};

// The editor's one list.
TDictList &Languages();
// Starts afresh (tests).
void ResetLanguages();
// Loads the program's files, registers the built-in language, selects it,
// installs the translator and the translation of windows when they are
// shown. Returns the refusals in one text (empty when none).
QString InstallEditorLanguages(const QString &folder, const QString &programName);
// Translates each window when it is shown.
void InstallFormTranslation();
