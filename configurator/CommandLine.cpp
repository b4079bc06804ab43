/*
 * Keeps each argument twice at the same index, once as given and once as an upper-case copy
 * without its leading mark, so a match found in the copy reads its value from the original.
 */
#include "CommandLine.h"

namespace {
bool HasSwitchMark(const QString &arg)
{
    return arg.startsWith(QLatin1Char('-')) || arg.startsWith(QLatin1Char('/'));
}
QString Stripped(const QString &arg)
{
    return HasSwitchMark(arg) ? arg.mid(1) : arg;
}
} // namespace

TCommandLine::TCommandLine(const QStringList &arguments) : m_raw(arguments)
{
    for (const QString &arg : arguments)
        m_params << Stripped(arg).toUpper();
}

bool TCommandLine::HasSwitch(const QString &name) const
{
    for (const QString &arg : m_raw)
        if (HasSwitchMark(arg) && arg.mid(1).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool TCommandLine::NamedValue(const QString &name, QString &value) const
{
    const QString prefix = name.toUpper() + QLatin1Char('=');
    for (int i = 0; i < m_params.size(); ++i) {
        if (m_params.at(i).startsWith(prefix)) {
            // Example: "-Database=D:\Base.fdb" matches the prefix "DATABASE=" and yields
            // "D:\Base.fdb" from the raw text, with its case kept.
            value = Stripped(m_raw.at(i)).mid(prefix.size());
            return true;
        }
    }
    return false;
}
