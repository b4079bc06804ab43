#pragma once
// The settings tool's translation: texts are called by number (the program's
// string table), window texts by the path of the property they sit in.
// Language files: <root>/Lang/<ABBR>/<program>.<ABBR>.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "SystemLanguages.h"

#include <functional>

class QWidget;

struct TsxLangFile
{
    QString FileName;
    QString Abbreviation;
    int LocaleID = 0;
    int LanguageIndex = -1;
};

class TsxLocalizer
{
public:
    // The program's file name without folder (the language files are named after it).
    static QString ProgramName();
    static void SetProgramName(const QString &name);
    // The string table: texts numbered from 1.
    static const QStringList &ResourceStrings();

    bool Enabled() const { return m_enabled; }
    void Enable(bool on);
    bool Loaded() const { return m_loaded; }
    int LanguageID() const { return m_languageId; }
    QString LanguageName() const { return m_languageName; }

    // Fills LangFiles() from the sub-folders of folder named by abbreviations.
    void ScanLanguages(const QString &folder);
    const QList<TsxLangFile> &LangFiles() const { return m_files; }

    // Reads a language file; false with *error ("... is not found", "... is
    // damaged ...") leaving what was loaded before.
    bool Load(const QString &fileName, QString *error);
    // A progress callback (position, total) while loading.
    std::function<void(int, int)> OnProgress;

    // The translation of a text of the string table, or the text itself.
    QString Translate(const QString &text) const;
    // Applies the window-text entries of the widget's class and its ancestors.
    void TranslateForm(QWidget *form) const;

    // Escaped text of a language file to plain text.
    static QString Unescape(const QString &text);

    // The translators' files in folder: "<program>.lrc" (window texts with
    // characters beyond ASCII, Windows-1251) and "<program>.lrs" (the string
    // table, UTF-16LE). forms: the windows whose texts are listed.
    static bool WriteExtraction(const QString &folder, const QList<QWidget *> &forms, QString *error);

private:
    struct TProperty
    {
        QString Path;
        QString Text;
    };
    bool m_enabled = false;
    bool m_loaded = false;
    int m_version = 0;
    int m_languageId = 0;
    QString m_languageName;
    QString m_languageExt;
    QMap<int, QString> m_strings;
    QMap<QString, QList<TProperty>> m_forms; // by class name, lower case
    QList<TsxLangFile> m_files;
};

TsxLocalizer &Localizer();

// Window texts as written in the program, kept on the widgets so that a
// change of language can translate them again.
void RememberSourceTexts(QWidget *root);
void RetranslateSourceTexts(QWidget *root);
