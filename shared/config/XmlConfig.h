#pragma once
// The configuration file: a Windows-1251 XML document whose root element holds
// one element per section. Each configuration unit reads and writes only its
// own sections; saves reload the file under a lock and replace it atomically,
// so sections of other units and other programs survive.

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>

#include <functional>

namespace XmlConfig {

enum class TLoadResult { Missing, Loaded, Failed };

// Parses the file. A missing file is not an error (Missing); a file that cannot
// be read or is not well-formed gives Failed with a text naming the file.
TLoadResult LoadDocument(const QString &fileName, QDomDocument &doc, QString *error);
bool ParseDocument(const QByteArray &bytes, const QString &fileName, QDomDocument &doc, QString *error);

// A new document: declaration version "1.0", encoding "windows-1251", root "XML".
QDomDocument NewDocument();

// The document as Windows-1251 bytes with a windows-1251 declaration.
QByteArray SerializeDocument(QDomDocument doc);

// Load, modify and save the file as one step under the file's lock. The
// document is read inside the lock, so a concurrent save by another program is
// never lost; a file that cannot be parsed is never overwritten.
using TModifier = std::function<bool(QDomElement &root, QString *error)>;
bool UpdateDocument(const QString &fileName, const TModifier &modify, QString *error);

// Direct children only: sections and their children are never searched deeper.
QDomElement FindChild(const QDomElement &parent, const QString &name);
QDomElement FindOrAddChild(QDomElement parent, const QString &name);
void RemoveAllChildren(QDomElement element);

// Reads attributes into settings fields. A missing attribute leaves the field
// as it is; one that does not convert leaves it too and is reported, while the
// other values are still read.
class TConfigReader
{
public:
    explicit TConfigReader(const QString &fileName) : m_fileName(fileName) {}

    void Text(const QDomElement &e, const QString &attr, QString &value);
    void Int(const QDomElement &e, const QString &attr, int &value);
    void Bool(const QDomElement &e, const QString &attr, bool &value);
    void UInt16(const QDomElement &e, const QString &attr, quint16 &value);
    void Scrambled(const QDomElement &e, const QString &attr, QString &value);

    // For values a unit checks itself (list entries and the like).
    void Bad(const QDomElement &e, const QString &attr, const QString &raw, const char *what);

    bool Ok() const { return m_errors.isEmpty(); }
    QString ErrorText() const;

private:
    QString m_fileName;
    QStringList m_errors;
};

// The reading step of every unit: parses the file and hands its root to read.
// A missing file reads nothing and is no error; values that do not convert are
// reported in *error after everything else has been read.
using TSectionReader = std::function<void(const QDomElement &root, TConfigReader &reader)>;
bool ReadConfig(const QString &fileName, const TSectionReader &read, QString *error);

void SetText(QDomElement e, const QString &attr, const QString &value);
void SetInt(QDomElement e, const QString &attr, int value);
void SetBool(QDomElement e, const QString &attr, bool value);
void SetScrambled(QDomElement e, const QString &attr, const QString &value);

// An element whose text is held as one CDATA section.
void SetCDataText(QDomElement e, const QString &text);
QString ElementText(const QDomElement &e);

// Value conversions of the file: decimal integers (also "$hex" and "0x" hex),
// booleans "1"/"0" and "true"/"false".
bool ParseConfigInt(const QString &text, int &value);
bool ParseConfigBool(const QString &text, bool &value);

// Keyless scrambling of the mail and SMS credentials: every call gives another text.
QString ScrambleText(const QString &text);
QString UnscrambleText(const QString &stored);

} // namespace XmlConfig
