#pragma once
// Small routines shared by the programs: installation folder, flags, names,
// key and number texts, field-type names and tolerant conversions.

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <QVariant>

// Owner, card and account keys are prefix * 10^13 + sequence.
constexpr qint64 kKeyPrefixBase = 10000000000000LL;

// Root of the installation: the parent of the folder that holds the program,
// with a trailing "/". SetInstallRoot overrides it (the servers' --root).
QString InstallRoot();
void SetInstallRoot(const QString &folder);
// The same rule for any program path.
QString InstallRootOf(const QString &programFilePath);
// Empty stays empty; a trailing "/" is kept; otherwise one is appended.
QString AddFolderDelimiter(const QString &folder);

bool HasFlags(quint64 value, quint64 mask);
// Switch 0 clears the mask's bits, 1 sets them, anything else leaves the value.
void SetFlags(quint64 &value, quint64 mask, int switchValue);
void SetFlags(int &value, int mask, int switchValue);

// A list of texts with an integer attached to each.
struct TStringObject
{
    QString Text;
    qint64 Object = 0;
};
using TStringObjectList = QList<TStringObject>;
int IndexOfObject(const TStringObjectList *list, qint64 value);
bool VarInArray(const QVariantList &array, const QVariant &value);

QString GetLocalIPAddress();
QString GetComputerNameText();
QString GetWindowsUserName();

QString IntToStrPadded(qint64 number, int width);

QString FieldTypeName(int fieldType);
int FieldTypeByName(const QString &name);
constexpr int kFieldTypeCount = 38;

// "C" + prefix (3 digits) + "." + sequence (7 digits), cut to 20 characters.
QString FormatOwnerNumber(qint64 key);
// A (2 digits) "." B (5) "." key mod 10^13 (8) "." key div 10^13 (4).
QString FormatOperationCode(int a, int b, qint64 key);
bool ParseOperationCode(const QString &text, int &a, int &b, qint64 &key);

qint64 VarToInt64Def(const QVariant &value, qint64 def);
int VarToIntDef(const QVariant &value, int def);
QDate VarToDateDef(const QVariant &value, const QDate &def);
double StrToFloatAnySep(const QString &text, double def);
QDate StrToDateISO(const QString &text, const QDate &def);
QTime StrToTimeISO(const QString &text, const QTime &def);
QDateTime StrToDateTimeISO(const QString &text, const QDateTime &def);
QString CapitalizeFirst(const QString &text);

// The form in which passwords are stored and sent: MD5 of the password's 8-bit
// characters (Windows-1251) as 32 upper-case hexadecimal digits.
QString PasswordDigest(const QString &password);
