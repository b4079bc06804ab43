/*
 * Finds the installation root, sets and tests bit flags, and searches small lists. It also builds
 * fixed-width number and key texts, looks up field-type names, and converts variants and strings
 * while falling back to the caller's default instead of failing. The only shared state is the
 * install-root override, a string guarded by a mutex that InstallRoot checks before deriving the
 * root from the running program. Key texts split a key into prefix and sequence by kKeyPrefixBase,
 * and ParseOperationCode reverses FormatOperationCode. Date-time parsing is layered:
 * StrToDateTimeISO splits the text and delegates to StrToDateISO and StrToTimeISO, and
 * VarToDateDef tries it before the system locale.
 */
#include "SharedUtils.h"

#include "PlatformUtils.h"
#include "Windows1251.h"

#include <QCryptographicHash>

#include <QLocale>
#include <QMutex>
#include <QRegularExpression>

namespace {

// Guards g_rootOverride, which SetInstallRoot may write while InstallRoot reads it.
QMutex g_rootLock;
// Empty means no override; when set it always ends with "/".
QString g_rootOverride;

// Indexed by field-type number, so the order matters: FieldTypeByName returns positions in this
// table, and the "ftInt64" alias maps to entry 25, ftLargeint.
const char *const kFieldTypeNames[kFieldTypeCount] = {
    "ftUnknown",   "ftString",   "ftSmallint",  "ftInteger",  "ftWord",        "ftBoolean",  "ftFloat",
    "ftCurrency",  "ftBCD",      "ftDate",      "ftTime",     "ftDateTime",    "ftBytes",    "ftVarBytes",
    "ftAutoInc",   "ftBlob",     "ftMemo",      "ftGraphic",  "ftFmtMemo",     "ftParadoxOle", "ftDBaseOle",
    "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString", "ftLargeint",  "ftADT",      "ftArray",
    "ftReference", "ftDataSet",  "ftOraBlob",   "ftOraClob",  "ftVariant",     "ftInterface", "ftIDispatch",
    "ftGuid",      "ftTimeStamp", "ftFMTBcd"};

// Zero-padded to the width; longer values are kept whole.
QString Padded(qint64 n, int width)
{
    // A negative value keeps its sign in front and pads the digits to one less than the width:
    // Padded(-5, 3) gives "-05", while Padded(12345, 3) gives "12345".
    if (n < 0)
        return QLatin1Char('-') + QString::number(-n).rightJustified(width - 1, QLatin1Char('0'));
    return QString::number(n).rightJustified(width, QLatin1Char('0'));
}

bool ToInt64(const QString &text, qint64 &value)
{
    bool ok = false;
    value = text.trimmed().toLongLong(&ok);
    return ok;
}

} // namespace

QString AddFolderDelimiter(const QString &folder)
{
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/')))
        return folder;
    return folder + QLatin1Char('/');
}

QString InstallRootOf(const QString &programFilePath)
{
    if (programFilePath.isEmpty())
        return QString();
    // Keeps the folder with its slash, so "/opt/app/bin/prog" gives "/opt/app/bin/"; a path
    // without any slash gives an empty folder and so the root "/".
    QString folder = programFilePath.left(programFilePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    // Continuing the example, "/opt/app/bin" is cut at its last slash, which gives "/opt/app/".
    const int cut = folder.lastIndexOf(QLatin1Char('/'));
    // A program in "/" or one level below it has "/" as its root, never a relative path.
    return AddFolderDelimiter(cut > 0 ? folder.left(cut) : QStringLiteral("/"));
}

QString InstallRoot()
{
    {
        // The lock is released before the default is derived, so the platform call never runs
        // under it.
        QMutexLocker lock(&g_rootLock);
        if (!g_rootOverride.isEmpty())
            return g_rootOverride;
    }
    return InstallRootOf(Platform::ProgramFilePath());
}

void SetInstallRoot(const QString &folder)
{
    QMutexLocker lock(&g_rootLock);
    // An empty folder leaves the override empty, which brings back the root derived from the
    // program path.
    g_rootOverride = AddFolderDelimiter(folder);
}

bool HasFlags(quint64 value, quint64 mask)
{
    // True only when every bit of the mask is set, so an empty mask always gives true.
    return (value & mask) == mask;
}

void SetFlags(quint64 &value, quint64 mask, int switchValue)
{
    if (switchValue == 0)
        value &= ~mask;
    else if (switchValue == 1)
        value |= mask;
}

void SetFlags(int &value, int mask, int switchValue)
{
    if (switchValue == 0)
        value &= ~mask;
    else if (switchValue == 1)
        value |= mask;
}

int IndexOfObject(const TStringObjectList *list, qint64 value)
{
    if (!list)
        return -1;
    // Returns the first matching position, so duplicate numbers resolve to the earliest item; a
    // null list gives -1.
    for (int i = 0; i < list->size(); ++i)
        if (list->at(i).Object == value)
            return i;
    return -1;
}

bool VarInArray(const QVariantList &array, const QVariant &value)
{
    for (const QVariant &v : array)
        if (v == value)
            return true;
    return false;
}

QString GetLocalIPAddress()
{
    return Platform::FirstIPv4OfHost();
}

QString GetComputerNameText()
{
    return Platform::ComputerName();
}

QString GetWindowsUserName()
{
    // Long names are returned whole rather than cut.
    return Platform::LoginUserName();
}

QString IntToStrPadded(qint64 number, int width)
{
    return Padded(number, width);
}

QString FieldTypeName(int fieldType)
{
    // Numbers outside 0..kFieldTypeCount-1 give an empty string instead of reading the table.
    if (fieldType < 0 || fieldType >= kFieldTypeCount)
        return QString();
    return QString::fromLatin1(kFieldTypeNames[fieldType]);
}

int FieldTypeByName(const QString &name)
{
    if (name.isEmpty())
        return 0;
    // Names starting with a lower-case "f" are taken as full names and all others get "ft" in
    // front. Both "Integer" and "ftInteger" give 3, and case is ignored.
    const QString full = name.startsWith(QLatin1Char('f')) ? name : QStringLiteral("ft") + name;
    if (full.compare(QLatin1String("ftInt64"), Qt::CaseInsensitive) == 0)
        return 25;
    for (int i = 0; i < kFieldTypeCount; ++i)
        if (full.compare(QLatin1String(kFieldTypeNames[i]), Qt::CaseInsensitive) == 0)
            return i;
    // Unknown names give 0, the ftUnknown entry, as an empty name does.
    return 0;
}

QString FormatOwnerNumber(qint64 key)
{
    // The prefix is key div 10^13 and the sequence key mod 10^13: 12 * 10^13 + 345 gives
    // "C012.0000345". Wider parts are kept whole, then the text is cut to 20 characters.
    const QString text = QStringLiteral("C") + Padded(key / kKeyPrefixBase, 3) + QLatin1Char('.') +
                         Padded(key % kKeyPrefixBase, 7);
    return text.left(20);
}

QString FormatOperationCode(int a, int b, qint64 key)
{
    // For a=1, b=23 and a key of 2 * 10^13 + 77 this gives "01.00023.00000077.0002"; here the
    // sequence comes before the prefix.
    return Padded(a, 2) + QLatin1Char('.') + Padded(b, 5) + QLatin1Char('.') + Padded(key % kKeyPrefixBase, 8) +
           QLatin1Char('.') + Padded(key / kKeyPrefixBase, 4);
}

bool ParseOperationCode(const QString &text, int &a, int &b, qint64 &key)
{
    // At most four parts: whatever follows the third dot is the fourth part.
    QStringList parts;
    QString rest = text;
    // Only the first three dots split the text, and each part is trimmed.
    while (parts.size() < 3) {
        const int dot = rest.indexOf(QLatin1Char('.'));
        if (dot < 0)
            break;
        parts << rest.left(dot).trimmed();
        rest = rest.mid(dot + 1);
    }
    parts << rest.trimmed();

    qint64 v = 0;
    // A part that is not a number or does not fit in int becomes 0.
    a = (parts.size() > 0 && ToInt64(parts[0], v) && v >= INT_MIN && v <= INT_MAX) ? int(v) : 0;
    b = (parts.size() > 1 && ToInt64(parts[1], v) && v >= INT_MIN && v <= INT_MAX) ? int(v) : 0;
    key = 0;
    qint64 low = 0, high = 0;
    // Tracing "01.00023.00000077.0002": low is 77 and high is 2, giving 2 * 10^13 + 77. With only
    // three parts the third is the whole key, so "1.2.500" gives 500.
    if (parts.size() > 2 && ToInt64(parts[2], low)) {
        if (parts.size() < 4)
            key = low;
        else if (ToInt64(parts[3], high) && high >= 0 && high < LLONG_MAX / kKeyPrefixBase)
            key = low + high * kKeyPrefixBase;
    }
    // Succeeds only when all three values are positive; the outputs are filled in even on failure.
    return a > 0 && b > 0 && key > 0;
}

qint64 VarToInt64Def(const QVariant &value, qint64 def)
{
    if (!value.isValid() || value.isNull())
        return def;
    bool ok = false;
    qint64 v = 0;
    // Strings are read as whole integers only, so "12.5" gives the default, not 12.
    if (value.typeId() == QMetaType::QString)
        v = value.toString().trimmed().toLongLong(&ok);
    else if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double d = value.toDouble();
        // The range check keeps qRound64 inside qint64. Inside that range, halves round away from
        // zero, so 2.5 gives 3.
        ok = d > -9.2e18 && d < 9.2e18;
        v = qRound64(d);
    } else
        v = value.toLongLong(&ok);
    return ok ? v : def;
}

int VarToIntDef(const QVariant &value, int def)
{
    const qint64 v = VarToInt64Def(value, qint64(def));
    // A value outside int gives the default rather than a truncated number.
    return (v < INT_MIN || v > INT_MAX) ? def : int(v);
}

QDate VarToDateDef(const QVariant &value, const QDate &def)
{
    if (!value.isValid() || value.isNull())
        return def;
    switch (value.typeId()) {
    case QMetaType::QDate:
        return value.toDate().isValid() ? value.toDate() : def;
    case QMetaType::QDateTime:
        return value.toDateTime().isValid() ? value.toDateTime().date() : def;
    case QMetaType::QString: {
        // ISO form (date, optionally with a time) is tried first, then the system locale's short
        // date format.
        const QDateTime dt = StrToDateTimeISO(value.toString(), QDateTime());
        if (dt.isValid())
            return dt.date();
        const QDate d = QLocale::system().toDate(value.toString().trimmed(), QLocale::ShortFormat);
        return d.isValid() ? d : def;
    }
    default:
        return def;
    }
}

double StrToFloatAnySep(const QString &text, double def)
{
    QString t = text.trimmed();
    // Commas become dots, so "1,5" gives 1.5. Text with both signs, such as "1,234.5", becomes
    // "1.234.5" and gives the default.
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = QLocale::c().toDouble(t, &ok);
    return ok ? v : def;
}

QDate StrToDateISO(const QString &text, const QDate &def)
{
    // Years take 1 to 4 digits and months and days 1 to 2; a well-formed but impossible date such
    // as month 2, day 30 gives the default.
    static const QRegularExpression re(QStringLiteral("^(\\d{1,4})-(\\d{1,2})-(\\d{1,2})$"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return def;
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    return d.isValid() ? d : def;
}

QTime StrToTimeISO(const QString &text, const QTime &def)
{
    // Seconds are optional and count as 0 when absent. Fractions, zones and out-of-range values
    // such as "25:00" give the default.
    static const QRegularExpression re(QStringLiteral("^(\\d{1,2}):(\\d{1,2})(?::(\\d{1,2}))?$"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return def;
    const QTime t(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).isEmpty() ? 0 : m.captured(3).toInt());
    return t.isValid() ? t : def;
}

QDateTime StrToDateTimeISO(const QString &text, const QDateTime &def)
{
    const QString t = text.trimmed();
    // The date and time may be separated by "T" or, when there is none, by the first space.
    int cut = t.indexOf(QLatin1Char('T'));
    if (cut < 0)
        cut = t.indexOf(QLatin1Char(' '));
    const QDate date = StrToDateISO(cut < 0 ? t : t.left(cut), QDate());
    if (!date.isValid())
        return def;
    // A date alone means midnight; a time part that does not parse rejects the whole text instead
    // of being dropped.
    if (cut < 0)
        return QDateTime(date, QTime(0, 0));
    const QTime time = StrToTimeISO(t.mid(cut + 1), QTime());
    return time.isValid() ? QDateTime(date, time) : def;
}

QString CapitalizeFirst(const QString &text)
{
    if (text.isEmpty())
        return text;
    return text.left(1).toUpper() + text.mid(1);
}

QString PasswordDigest(const QString &password)
{
    // The digest is taken over the Windows-1251 bytes rather than UTF-8, and the hex text is
    // upper-cased.
    const QByteArray bytes = Platform::EncodeWindows1251(password, false);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}
